/*
 * Checks two helpers for module status codes: the lookup from a number to its printable name, and
 * the wrapper that runs a callable and still returns a status when the callable throws. The first
 * test probes the edges of the named numbers; the second compares what the wrapper returns for
 * lambdas and for a function object.
 */
#include <stdexcept>

#include "platform/messaging/module_status.h"

namespace module_status_test {

using namespace Orvik;

TEST(ModuleStatus, NamesFollowTheTableAndUnknownNumbersHaveOne) {
    struct {
        MODULE_STATUS status;
        std::u16string_view name;
    } cases[] = {
        {0, u"MODULE_STATUS_SUCCESS"},
        {0x80000001u, u"MODULE_STATUS_NOT_SUPPORTED"},
        {0x8000000Au, u"MODULE_STATUS_NOT_FOUND"},
        {0x8000000Fu, u"MODULE_STATUS_UNKNOWN_EXCEPTION"},
        {MODULE_STATUS_SESSION_INVALID, u"MODULE_STATUS_SESSION_INVALID"},
        {MODULE_STATUS_SESSION_INVALID + 1, u"MODULE_STATUS_UNKNOWN"},
        {0x80000000u, u"MODULE_STATUS_UNKNOWN"},
        {MODULE_STATUS_INVALID_STATE - 1, u"MODULE_STATUS_UNKNOWN"},
        {MODULE_STATUS_INVALID_STATE, u"MODULE_STATUS_INVALID_STATE"},
        {MODULE_STATUS_INVALID_STATE + 1, u"MODULE_STATUS_UNKNOWN"},
        {0x00000001u, u"MODULE_STATUS_UNKNOWN"},
        {0xFFFFFFFFu, u"MODULE_STATUS_UNKNOWN"},
    };
    for (const auto& c : cases) {
        const char16_t* name = moduleStatusName(c.status);
        // Has to stop the test on failure, because the next line builds a string view from the
        // pointer, which is undefined for null.
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::u16string_view(name), c.name) << std::hex << c.status;
    }
    // This number stands apart from the others, so its neighbours 0x800000FE and 0x80000100 are in
    // the table as unknown.
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, 0x800000FFu);
}

TEST(ModuleStatus, GuardedCallPassesStatusesAndTurnsAnyThrowIntoUnknownException) {
    EXPECT_EQ(callNoThrow([] { return MODULE_STATUS_TIMEOUT; }), 0x8000000Du);
    EXPECT_EQ(callNoThrow([] { return MODULE_STATUS_SUCCESS; }), 0u);
    // An int does not derive from std::exception, so a handler for that class alone would let it
    // through.
    EXPECT_EQ(callNoThrow([]() -> MODULE_STATUS { throw 42; }), 0x8000000Fu);
    EXPECT_EQ(callNoThrow([]() -> MODULE_STATUS { throw std::runtime_error("x"); }), MODULE_STATUS_UNKNOWN_EXCEPTION);

    // What the callable changed before it threw stays changed; its arguments are the
    // caller's own objects.
    int touched = 0;
    MODULE_STATUS s = callNoThrow([&]() -> MODULE_STATUS {
        touched = 7;
        throw "text";
    });
    EXPECT_EQ(s, MODULE_STATUS_UNKNOWN_EXCEPTION);
    EXPECT_EQ(touched, 7);

    // A callable object that is copied into the holder keeps working.
    struct Counter {
        // A pointer, so that a copy of the object still counts into the test's own variable.
        int* calls;
        MODULE_STATUS operator()() const {
            ++*calls;
            return MODULE_STATUS_PARTIAL_SUCCESS;
        }
    };
    int calls = 0;
    Counter counter{&calls};
    EXPECT_EQ(callNoThrow(counter), MODULE_STATUS_PARTIAL_SUCCESS);
    EXPECT_EQ(calls, 1);
}

}  // namespace module_status_test
