/*
 * Drives the shim that wraps a bus module's function table, using a table whose entries only note
 * their calls and arguments. Control runs from a module object to its factory, from there to the
 * table and its handle entry, and then through the wrapper's operations; the tests compare the
 * recorded calls with exact lists. The opposite direction is tested by calling the reply and
 * delivery entries by hand, as a module would. The recording state is static, so it has to be
 * cleared before each test.
 */
#include "platform/messaging/tests/messaging_fakes.h"

namespace message_bus_shim_test {

using namespace messaging_fakes;
using Orvik::Message;
using Orvik::MessageBusFunctions;
using Orvik::MODULE_STATUS;
namespace abi = host::bus::abi;

// A module whose entries record their calls in order.
struct Module {
    // Table entries are plain function pointers that carry no object, so everything they record
    // has to live in static members.
    static inline std::vector<std::string> calls;
    // Returned by get_handle. Any value but 0 also leaves the caller's handle unwritten.
    static inline MODULE_STATUS get_handle_status = 0;
    static inline bool create_null = false;
    // Name, sender and data of the latest publish or request; each such call overwrites the
    // previous three.
    static inline std::vector<std::u16string> strings;
    static inline std::int64_t timeout = 0;
    // The reply entry and context from the latest request, kept so that a test can play the module
    // and answer later. reset() leaves these two and the timeout alone, so read them only after a
    // request in the same test.
    static inline abi::ReplyEntry reply_entry = nullptr;
    static inline void* reply_context = nullptr;
    // Only the address matters: it gives the tests a non-null handle.
    static inline int handle_storage = 0;

    static void reset() {
        calls.clear();
        get_handle_status = 0;
        create_null = false;
        strings.clear();
    }
    static abi::Status get_handle(abi::Handle* h) {
        calls.push_back("get_handle");
        if (get_handle_status == 0) *h = &handle_storage;
        return get_handle_status;
    }
    static abi::Status release(abi::Handle) {
        calls.push_back("release");
        // Fails on purpose, so that destroying the wrapper takes the path that logs a warning.
        return abi::MODULE_STATUS_INVALID_HANDLE;
    }
    static abi::Status publish(abi::Handle, void*, const char16_t* n, const char16_t* s, const char16_t* d) {
        calls.push_back("publish");
        strings = {n, s, d};
        return 0;
    }
    static abi::Status publish2(abi::Handle, void*, const char16_t* n, const char16_t* s, const char16_t* d) {
        calls.push_back("publish2");
        strings = {n, s, d};
        return 0;
    }
    static abi::Status request(abi::Handle, std::uint64_t, void* ctx, abi::ReplyEntry entry, void*, const char16_t* n,
                               const char16_t* s, const char16_t* d, std::int64_t t) {
        calls.push_back("request");
        strings = {n, s, d};
        timeout = t;
        reply_entry = entry;
        reply_context = ctx;
        return 0;
    }
    static abi::Status request2(abi::Handle h, std::uint64_t i, void* ctx, abi::ReplyEntry entry, void* hd,
                                const char16_t* n, const char16_t* s, const char16_t* d, std::int64_t t) {
        request(h, i, ctx, entry, hd, n, s, d, t);
        // request() has just appended "request"; renaming that last element keeps one record per
        // call while sharing the capture code.
        calls.back() = "request2";
        return 0;
    }
    static std::uint32_t subscribe(abi::Handle, void*, abi::DeliveryEntry, const char16_t* n) {
        calls.push_back("subscribe " + utf8(n));
        // The two subscribing entries return different fixed ids, 7 here and 8 for patterns, so a
        // test can tell from the result which one was reached.
        return 7;
    }
    static std::uint32_t subscribe_pattern(abi::Handle, void*, abi::DeliveryEntry, const char16_t* n) {
        calls.push_back("pattern " + utf8(n));
        return 8;
    }
    static abi::Status unsubscribe(abi::Handle, std::uint32_t id) {
        calls.push_back("unsubscribe " + std::to_string(id));
        return 0;
    }
    static abi::Status unregister(abi::Handle, abi::ReplyEntry) {
        calls.push_back("unregister");
        return 0;
    }
    // The order is positional and must follow the fields of MessageBusFunctions. Several entries
    // share a signature, such as publish and publish2, so swapping them would still compile and
    // show up only in the recorded names.
    static inline const MessageBusFunctions table = {&get_handle, &release,   &publish,     &request,
                                                     &subscribe,  &subscribe_pattern, &unsubscribe, &unregister,
                                                     &publish2,   &request2};
    static void* create_object(std::uint32_t version) {
        calls.push_back("create " + std::to_string(version));
        // Any version but 2001000 gets null, the same answer as create_null. The cast is needed
        // because the factory returns a plain void*; the table itself is const and must not be
        // written through it.
        return create_null || version != 2001000 ? nullptr : const_cast<MessageBusFunctions*>(&table);
    }
};

// Hands out the recording factory, which lets MessageBusLib run its whole binding sequence against
// the static table.
class FakeModule : public Orvik::MessageBusModule {
public:
    CreateObjectFn createObject() override { return &Module::create_object; }
};

class MessageBusShim : public ::testing::Test {
protected:
    void SetUp() override { Module::reset(); }
};

TEST_F(MessageBusShim, BindingFailuresThrowWithTheirTexts) {
    LogWatch log;
    Module::create_null = true;
    try {
        Orvik::MessageBusLib lib(std::make_shared<FakeModule>(), nullptr);
        FAIL() << "bound";
    } catch (const Orvik::ModuleException& e) {
        EXPECT_STREQ(e.what(), "Failed to get message bus functions object");
    }
    // The list is exact, so it also shows that binding stopped at the null table, before any
    // handle was asked for.
    EXPECT_EQ(Module::calls, std::vector<std::string>{"create 2001000"});  // entry 0 never called
    EXPECT_TRUE(log.has(u"Failed to get message bus functions object. Throwing ModuleException."));

    // Clears create_null as well as the calls, so the next attempt gets a table and can fail one
    // step later, at the handle.
    Module::reset();
    Module::get_handle_status = abi::MODULE_STATUS_NOT_SUPPORTED;
    EXPECT_THROW(Orvik::MessageBusLib(std::make_shared<FakeModule>(), nullptr), Orvik::ModuleException);
    EXPECT_TRUE(log.has(u"Failed to get message bus handle. Error code: MODULE_STATUS_NOT_SUPPORTED(2147483649). "
                        u"Throwing ModuleException."))
        << log.dump();
    EXPECT_EQ(Module::calls, (std::vector<std::string>{"create 2001000", "get_handle"}));  // nothing released

    // The implementation class is built directly here, with one argument null at a time, so each
    // check is reached on its own.
    EXPECT_THROW(Orvik::MessageBusShimImpl(nullptr, &Module::table), Orvik::ModuleException);
    EXPECT_TRUE(log.has(u"Invalid message bus handle. Throwing ModuleException."));
    EXPECT_THROW(Orvik::MessageBusShimImpl(&Module::handle_storage, nullptr), Orvik::ModuleException);
    EXPECT_TRUE(log.has(u"Invalid message bus functions object. Throwing ModuleException."));
}

TEST_F(MessageBusShim, OperationsReachTheirEntries) {
    LogWatch log;
    {
        Orvik::MessageBusLib lib(std::make_shared<FakeModule>(), nullptr);
        auto m = Message::create(u"Name", u"Sender", u"Data");
        // The second argument picks the entry: false goes to publish, true to publish2. The final
        // call list confirms both.
        EXPECT_EQ(lib.publish(m, false), 0u);
        EXPECT_EQ(lib.publish(m, true), 0u);
        EXPECT_EQ(Module::strings, (std::vector<std::u16string>{u"Name", u"Sender", u"Data"}));
        // Null messages are refused before the table is reached: neither this call nor the next
        // adds anything to the final list.
        EXPECT_EQ(lib.publish(nullptr, false), abi::MODULE_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(lib.request(nullptr, 0, nullptr, 10ms, false), abi::MODULE_STATUS_INVALID_PARAMETER);
        // A null reply context is accepted, unlike a null message. The timeout reaches the entry
        // as a count of milliseconds, 1234.
        EXPECT_EQ(lib.request(m, 3, nullptr, 1234ms, true), 0u);
        EXPECT_EQ(Module::timeout, 1234);
        EXPECT_EQ(lib.subscribe(u"Topic", nullptr), 7u);
        EXPECT_EQ(lib.subscribeFilter(u"^T", nullptr), 8u);
        lib.unsubscribe(7);
        // Drops "create 2001000" and "get_handle", the two calls made by binding. At this point
        // eight are recorded, so six remain; leaving the block destroys lib, which adds
        // "unregister" and "release". Subscription 8 gets no unsubscribe call of its own.
        Module::calls.erase(Module::calls.begin(), Module::calls.begin() + 2);
    }
    EXPECT_EQ(Module::calls, (std::vector<std::string>{"publish", "publish2", "request2", "subscribe Topic",
                                                       "pattern ^T", "unsubscribe 7", "unregister", "release"}));
    // The release entry's failure is a warning.
    EXPECT_TRUE(log.has(u"Failed to release message bus. Error code MODULE_STATUS_INVALID_HANDLE(2147483655)."))
        << log.dump();
}

TEST_F(MessageBusShim, RepliesAndDeliveriesBecomeMessages) {
    Orvik::MessageBusShimImpl shim(&Module::handle_storage, &Module::table);
    std::vector<std::tuple<std::uint64_t, Message::Ptr_t, MODULE_STATUS>> got;
    Orvik::ReplyCallbackObject reply = [&](std::uint64_t i, const Message::Ptr_t& m, MODULE_STATUS s) {
        got.emplace_back(i, m, s);
        return abi::MODULE_STATUS_SUCCESS;
    };
    auto m = Message::create(u"Q", u"", u"");
    ASSERT_EQ(shim.request(m, 9, &reply, 100ms, false), 0u);
    // The context must come back as the very pointer that was passed in, because the reply entry
    // finds the callback through it.
    ASSERT_EQ(Module::reply_context, &reply);
    // A failure: an empty message, the strings not read.
    EXPECT_EQ(Module::reply_entry(Module::reply_context, 9, nullptr, nullptr, nullptr, nullptr,
                                  abi::MODULE_STATUS_TIMEOUT),
              0u);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<1>(got[0]), nullptr);
    EXPECT_EQ(std::get<2>(got[0]), abi::MODULE_STATUS_TIMEOUT);
    // A reply: the strings and a copy of its header.
    auto answer = stamped(u"A", u"data", "settings manager", 0, 4);
    EXPECT_EQ(Module::reply_entry(&reply, 9, answer->getHeader(), u"A", u"", u"data", 0), 0u);
    ASSERT_EQ(got.size(), 2u);
    auto rebuilt = std::get<1>(got[1]);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->getUserData(), u"data");
    EXPECT_EQ(rebuilt->getSender(), Orvik::currentModuleFileName());  // an empty sender is ours
    // The header is copied and not recomputed. The answer was created with the sender "sender",
    // giving a total length of 114 + 2 * (1 + 6 + 4) = 136, and the rebuilt message keeps that
    // length although its sender is now the program's name.
    EXPECT_EQ(std::memcmp(rebuilt->getHeader(), answer->getHeader(), 108), 0);
    // With a null context there is no callback to run, so the entry answers with an error status.
    EXPECT_EQ(Module::reply_entry(nullptr, 9, answer->getHeader(), u"A", u"", u"", 0),
              abi::MODULE_STATUS_INVALID_PARAMETER);

    // A delivery with a version 1 header: version 2, 8 bytes longer, session 0.
    Orvik::MessageHeader v1 = *answer->getHeader();
    v1.version = 1;
    const std::uint32_t delivered_length = v1.total_length;
    Orvik::MessageHeader seen{};
    Orvik::DeliveryCallback deliver = [&](Message::Ptr_t msg) {
        seen = *msg->getHeader();
        // An unusual status, to show that the entry passes the callback's own result back to the
        // module.
        return abi::MODULE_STATUS_NOT_FOUND;
    };
    EXPECT_EQ(Orvik::MessageBusShimImpl::deliveryEntry(&deliver, &v1, u"A", u"s", u"d"), abi::MODULE_STATUS_NOT_FOUND);
    // (Packed fields are read by value.)
    EXPECT_EQ(std::uint16_t{seen.version}, 2);
    EXPECT_EQ(std::uint32_t{seen.total_length}, delivered_length + 8);
    EXPECT_EQ(std::uint32_t{seen.extension.session_id}, 0u);
    // A callback that throws answers the module MODULE_STATUS_UNKNOWN_EXCEPTION.
    Orvik::DeliveryCallback throws = [](Message::Ptr_t) -> MODULE_STATUS { throw std::runtime_error("x"); };
    EXPECT_EQ(Orvik::MessageBusShimImpl::deliveryEntry(&throws, &v1, u"A", u"s", u"d"),
              abi::MODULE_STATUS_UNKNOWN_EXCEPTION);
}

}  // namespace message_bus_shim_test
