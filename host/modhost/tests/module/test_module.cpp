// A platform module for the module host's tests: reports each entry point on stderr,
// answers "modhost.test.ping" with "modhost.test.pong" (the same payload) over the bus
// handle its host gave it, and calls the module manager when it starts; it reports its
// user type read from the process token as the virus-scan module does, through the host
// layer of the program that loaded it (it carries none of its own). With
// HALVO_TEST_MODULE_HANG_STOP set, StopModule never returns.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/modhost/module_abi.h"
#include "host/process/token.h"
#include "host/sync/sync.h"

namespace {

namespace abi = host::modhost::abi;
namespace busabi = host::bus::abi;

// Supplies the module side of the host's function table: CreateObject hands out kFunctions, and
// the handle new_module returns is a TestModule that the later calls cast back.
// initialize_module_v2 has to succeed before start_module and stop_module, because it stores the
// manager callback, bus table and subscription they use. Pings reach on_ping with the same object
// as context, and the pong leaves through the stored bus table. destroy_module frees the object,
// so it must be the last call on a handle.
struct TestModule {
    std::u16string name;
    void* manager_context = nullptr;
    abi::ManagerCallback manager = nullptr;
    busabi::Handle bus = nullptr;
    const busabi::MessageBusFunctions* fn = nullptr;
    std::uint32_t subscription = 0;
};

// Each UTF-16 unit from 0x80 up prints as one '?', so a surrogate pair gives two. The host tests
// search stderr for these lines, so changing the wording or spacing breaks them.
void report(const char* what, const std::u16string& detail = u"") {
    std::string narrow;
    for (char16_t c : detail) narrow += c < 0x80 ? static_cast<char>(c) : '?';
    std::fprintf(stderr, "test-module: %s %s\n", what, narrow.c_str());
}

// Counts UTF-16 units without the terminator. Null counts as 0, which lets on_ping size a missing
// payload before it substitutes an empty string.
std::size_t units(const char16_t* s) {
    std::size_t n = 0;
    while (s && s[n]) ++n;
    return n;
}

template <typename T>
void put(unsigned char* h, std::size_t at, T v) {
    // Copied bytewise because the header is a plain byte array with no alignment promised for T.
    // Callers name T explicitly, so the field's width does not depend on the constant's type.
    std::memcpy(h + at, &v, sizeof v);
}

busabi::Status on_ping(void* ctx, const void*, const char16_t*, const char16_t*, const char16_t* data) {
    auto* m = static_cast<TestModule*>(ctx);
    const char16_t* name = u"modhost.test.pong";
    const char16_t* sender = u"ModHostTestModule";
    unsigned char header[busabi::kHeaderSize] = {};
    put<std::uint16_t>(header, busabi::kOffKind, busabi::kHeaderKind);
    // Lengths are in bytes and leave out terminators: for the payload "p-1" the units are 17 + 17
    // + 3 = 37, so 74 is added to the base.
    put<std::uint32_t>(header, busabi::kOffTotalLength,
                       static_cast<std::uint32_t>(busabi::kTotalLengthBase + 2 * (units(name) + units(sender) + units(data))));
    put<std::uint16_t>(header, busabi::kOffVersion, busabi::kHeaderVersion);
    put<std::uint16_t>(header, busabi::kOffExtCode, busabi::kExtCode);
    put<std::uint16_t>(header, busabi::kOffExtSize, busabi::kExtSize);
    return m->fn->publish(m->bus, header, name, sender, data ? data : u"");
}

abi::Status new_module(abi::ModuleHandle* out, const char16_t* name) {
    if (!out) return busabi::MODULE_STATUS_INVALID_PARAMETER;
    // Allocated only after the out pointer is checked, so a refused call leaves nothing to free.
    // Ownership passes to the host until it calls destroy_module.
    auto* m = new TestModule();
    m->name = name ? name : u"";
    report("NewModule", m->name);
    *out = m;
    return 0;
}

abi::Status destroy_module(abi::ModuleHandle h) {
    report("DestroyModule");
    delete static_cast<TestModule*>(h);
    return 0;
}

abi::Status initialize_module(abi::ModuleHandle, const char16_t*, const char16_t*, std::uint32_t, const char16_t* const*,
                              const char16_t* const*, void*, abi::ManagerCallback) {
    // The host test asserts that this text is absent from stderr, so a host that falls back to
    // slot 2 fails there.
    report("InitializeModule (the host must use the second form)");
    return busabi::MODULE_STATUS_NOT_SUPPORTED;
}

abi::Status initialize_module_v2(abi::ModuleHandle h, const char16_t* name, const char16_t*, std::uint32_t,
                                 const char16_t* const*, const char16_t* const*, void* manager_context,
                                 abi::ManagerCallback manager, busabi::Handle bus,
                                 const busabi::MessageBusFunctions* fn) {
    auto* m = static_cast<TestModule*>(h);
    // Checked before any field is written, so a refused call leaves the object as new_module made
    // it.
    if (!m || !bus || !fn || !manager) return busabi::MODULE_STATUS_INVALID_PARAMETER;
    m->manager_context = manager_context;
    m->manager = manager;
    // Stored before subscribing, since on_ping reads both and a ping may arrive as soon as the
    // subscription exists.
    m->bus = bus;
    m->fn = fn;
    m->subscription = fn->subscribe(bus, m, &on_ping, u"modhost.test.ping");
    report(m->subscription ? "InitializeModuleV2 subscribed" : "InitializeModuleV2 not subscribed", name ? name : u"");
    return m->subscription ? 0 : busabi::MODULE_STATUS_UNSUCCESSFUL;
}

// 0 standard user, 1 administrator (Administrators enabled), 2 filtered administrator; -1
// when the token could not be read.
int user_type() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return -1;
    DWORD size = 0;
    // This call is expected to fail; it is made only for the buffer size it writes. A size still 0
    // afterwards skips the lookup and leaves the answer at -1.
    GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
    std::string buffer(size, '\0');
    PSID admins = nullptr;
    int type = -1;
    if (size && GetTokenInformation(token, TokenGroups, buffer.data(), size, &size) &&
        AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                 0, 0, 0, 0, &admins)) {
        const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
        type = 0;
        // Stops at the first match, as type is then 1 or 2. A group present but not enabled gives
        // 2.
        for (DWORD i = 0; i < groups->GroupCount && type == 0; ++i)
            if (EqualSid(groups->Groups[i].Sid, admins)) type = (groups->Groups[i].Attributes & SE_GROUP_ENABLED) ? 1 : 2;
        FreeSid(admins);
    }
    CloseHandle(token);
    return type;
}

abi::Status start_module(abi::ModuleHandle h) {
    auto* m = static_cast<TestModule*>(h);
    // The 7 is what the host test looks for in the log as "module manager called (7)". The call
    // precedes the report, so it has already been made once "StartModule" shows up.
    m->manager(m->manager_context, nullptr, 7, nullptr);
    report(("StartModule user-type " + std::to_string(user_type())).c_str());
    return 0;
}

abi::Status stop_module(abi::ModuleHandle h) {
    report("StopModule");
    // The loop is needed because pause returns after a handled signal. The hang comes before the
    // unsubscribe, so the subscription is still in place.
    if (std::getenv("HALVO_TEST_MODULE_HANG_STOP"))
        for (;;) ::pause();
    auto* m = static_cast<TestModule*>(h);
    m->fn->unsubscribe(m->bus, m->subscription);
    return 0;
}

abi::Status uninitialize_module(abi::ModuleHandle) {
    report("UninitializeModule");
    return 0;
}

abi::Status direct_message(abi::ModuleHandle, const void*, const char16_t*, const char16_t*, const char16_t*) { return 0; }

// Filled by position, so the order must match ModuleFunctions: the second initialize form sits in
// slot 7, away from the first in slot 2.
const abi::ModuleFunctions kFunctions = {new_module,  destroy_module,      initialize_module, start_module,
                                         stop_module, uninitialize_module, direct_message,    initialize_module_v2};

}  // namespace

extern "C" __attribute__((visibility("default"))) const abi::ModuleFunctions* CreateObject() { return &kFunctions; }
extern "C" __attribute__((visibility("default"))) std::uint32_t GetVersionNum() { return 1000000; }
extern "C" __attribute__((visibility("default"))) const char* GetVersionStr() { return "1.0.0"; }
// Nothing to release: the table CreateObject returns is static.
extern "C" __attribute__((visibility("default"))) std::uint32_t ReleaseObject(void*) { return 0; }
