/*
 * Checks who may be the process's one logging handler and who hears of it when a request is
 * refused. CLogger holds that handler for the whole process, so the fixture clears it around its
 * tests. Recorder stands in as a handler and keeps what it is told, together with the handler
 * registered at that moment. Refusals show up both as a return code and as a report, and the tests
 * look at both. The default handler is checked by capturing standard error.
 */
#include "platform/core/internal_logger.h"

#include "host/text/utf.h"
#include "host/win/errors.h"
#include "testing/testing.h"

namespace internal_logger_test {

using Keelbase::CLogger;

struct Recorder : Keelbase::ILoggingHandler {
    struct Report {
        DWORD kind;
        std::u16string file, function, text;
        INT line;
        Keelbase::ILoggingHandler* registered_then;  // what other threads' reports reached meanwhile
    };
    std::vector<Report> reports;
    void Log(DWORD kind, const WCHAR* file, const WCHAR* function, INT line, const WCHAR* text) override {
        // The strings are copied because the pointers belong to the caller, and null becomes empty
        // since a string cannot be built from a null pointer. Handler() is called from inside Log,
        // so the logger must allow that while it is reporting.
        reports.push_back({kind, file ? file : u"", function ? function : u"", text ? text : u"", line, CLogger::Handler()});
    }
};

std::string narrow(const std::u16string& s) { return host::text::to_utf8(s); }

// Starts every test with no handler registered and leaves none behind.
struct InternalLogger : ::testing::Test {
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        // Unregistering needs the very handler that is registered, so it is asked for first. With
        // none registered the call is skipped, as it would be an error.
        if (auto* h = CLogger::Handler()) CLogger::UnregisterHandler(h);
    }
};

TEST_F(InternalLogger, RegistrationKeepsTheFirstNonDefaultHandler) {
    Recorder a, b;
    EXPECT_EQ(CLogger::RegisterHandler(&Keelbase::CDefaultLoggingHandler::instance()), 0u);
    EXPECT_EQ(CLogger::RegisterHandler(&a), 0u);  // over the default: allowed
    EXPECT_EQ(CLogger::RegisterHandler(&a), 0u);  // the same again
    // Once a handler other than the default is in place, another one is refused, and the refusal
    // is reported to the one that stays.
    EXPECT_EQ(CLogger::RegisterHandler(&b), ERROR_INVALID_STATE);
    EXPECT_EQ(CLogger::Handler(), &a);
    ASSERT_EQ(a.reports.size(), 1u);
    const auto& r = a.reports[0];
    EXPECT_EQ(r.kind, 2u);
    EXPECT_EQ(r.file, u"Logging\\internal_logging");
    EXPECT_EQ(r.function, u"Keelbase::CLogger::RegisterHandler");
    // The message shows the low 32 bits of an address as eight digits: 0x7FFC12345678 appears as
    // 0x12345678.
    auto low = [](const void* p) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p)); };
    char tail[80];
    std::snprintf(tail, sizeof tail, "Registered Logging Handler 0x%08X cannot be replaced with 0x%08X", low(&a),
                  low(&b));
    EXPECT_NE(narrow(r.text).find(tail), std::string::npos) << narrow(r.text);
    // The text starts with the system's message for 5023, line break and all.
    EXPECT_EQ(narrow(r.text).rfind("The group or resource is not in the correct state", 0), 0u) << narrow(r.text);
    EXPECT_NE(narrow(r.text).find(".\r\n: Registered"), std::string::npos);
    EXPECT_TRUE(b.reports.empty());

    // A null handler is refused as well, and the registered one hears of it in a second report.
    EXPECT_EQ(CLogger::RegisterHandler(nullptr), ERROR_INVALID_PARAMETER);
    ASSERT_EQ(a.reports.size(), 2u);
    EXPECT_NE(narrow(a.reports[1].text).find("Cannot Register (NULL) handler"), std::string::npos);
}

TEST_F(InternalLogger, UnregisteringWithNothingRegisteredTellsTheHandlerItself) {
    Recorder a;
    // With nobody registered, the handler named in the request is the one that gets the report.
    EXPECT_EQ(CLogger::UnregisterHandler(&a), ERROR_INVALID_STATE);
    EXPECT_EQ(CLogger::Handler(), nullptr);
    ASSERT_EQ(a.reports.size(), 1u);
    EXPECT_EQ(a.reports[0].function, u"Keelbase::CLogger::UnregisterHandler");
    EXPECT_NE(narrow(a.reports[0].text).find("but none are registered"), std::string::npos);
    // Telling it never made it the registered handler, not even for a moment.
    EXPECT_EQ(a.reports[0].registered_then, nullptr);
}

TEST_F(InternalLogger, UnregisteringTheWrongHandlerTellsBothAndKeepsTheRegisteredOne) {
    Recorder registered, other;
    ASSERT_EQ(CLogger::RegisterHandler(&registered), 0u);
    EXPECT_EQ(CLogger::UnregisterHandler(&other), ERROR_INVALID_STATE);
    EXPECT_EQ(CLogger::Handler(), &registered);
    ASSERT_EQ(registered.reports.size(), 1u);
    ASSERT_EQ(other.reports.size(), 1u);
    EXPECT_EQ(registered.reports[0].text, other.reports[0].text);
    // While the requested handler hears of it, reports from elsewhere still reach the registered one.
    EXPECT_EQ(other.reports[0].registered_then, &registered);
    EXPECT_NE(narrow(other.reports[0].text).find("Failed to Unregister Logging handler (requested handler 0x"),
              std::string::npos);
    // A refused null request leaves the registration alone, so the proper request after it still
    // succeeds.
    EXPECT_EQ(CLogger::UnregisterHandler(nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CLogger::UnregisterHandler(&registered), 0u);
    EXPECT_EQ(CLogger::Handler(), nullptr);
}

TEST_F(InternalLogger, AReportWithoutAHandlerGoesToTheDefaultOneOnStandardError) {
    halvo::testing::FdCapture err;
    EXPECT_EQ(CLogger::Report(1, u"dir\\file.cpp", u"ns::f", 12, u"value %d of %s", 7, u"seven"), 0u);
    // Reporting with nothing registered installs the default handler, which stays registered
    // afterwards.
    EXPECT_EQ(CLogger::Handler(), &Keelbase::CDefaultLoggingHandler::instance());
    EXPECT_EQ(err.finish(), "dir\\file.cpp(12): [INFO]: [ns::f]: value 7 of seven\n");
}

TEST_F(InternalLogger, DefaultHandlerLinesByKind) {
    struct Case {
        DWORD kind;
        const char* expected;
    };
    // Kind 0 prints nothing at all, while a kind without a name of its own is still printed, as
    // UNKNOWN.
    const Case cases[] = {{0, ""},
                          {1, "f.cpp(3): [INFO]: [g]: text\n"},
                          {2, "f.cpp(3): [ERROR]: [g]: text\n"},
                          {7, "f.cpp(3): [UNKNOWN]: [g]: text\n"}};
    for (const Case& c : cases) {
        // A capture of its own for each case keeps one case's output out of the next comparison.
        halvo::testing::FdCapture err;
        Keelbase::CDefaultLoggingHandler::instance().Log(c.kind, u"f.cpp", u"g", 3, u"text");
        EXPECT_EQ(err.finish(), c.expected) << c.kind;
    }
}

TEST(InternalLoggerMessages, SystemMessageKeepsItsLineBreak) {
    // 87 is ERROR_INVALID_PARAMETER. The line break is part of the text, which is why joined
    // reports carry it in the middle.
    EXPECT_EQ(Keelbase::system_message(87), u"The parameter is incorrect.\r\n");
}

}  // namespace internal_logger_test
