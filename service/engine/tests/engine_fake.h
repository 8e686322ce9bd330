// A scripted stand-in for the engine client library's calls, for tests of the engine
// scanner object's own logic (mappings, lists, policies, cancellation). One instance at a
// time is current; its table routes every call to it.
#pragma once

#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "service/ComponentManager/settings_fetcher.h"
#include "service/engine/rozidizi_binding.h"

namespace engine_fake {

// What an AV_HSCANNER points to in this fake. get_interface() creates it, the callback setters
// fill it in, and release() deletes it, so no handle may be used after its release.
struct scanner_handle {
    std::u16string profile;
    AV_ScanEventCallback event_callback = nullptr;
    AV_IOActionCallback io_callback = nullptr;
    void* cookie = nullptr;
    AV_Trv3Callback trv3_callback = nullptr;
    void* trv3_cookie = nullptr;
    // Set by terminate() and read by a blocked scan, both under the engine's lock. It is not
    // cleared again, so later blocking scans on the same handle end at once.
    bool terminated = false;
};

// A copy of what one scan was asked to do, taken during the call so that tests can read it after
// the caller's scan object is gone.
struct scan_call {
    std::u16string profile;
    std::vector<std::uint32_t> context_ids;
    // The first number selects the descriptor: scan() reads a pid for 7 and a file descriptor for
    // 2.
    std::uint32_t kind[3] = {};
    std::uint32_t source = 0;
    std::uint32_t pid = 0;
    int fd = -2;  // a file's descriptor, -1 when the scan named its path
};

// A test sets the script fields before the calls and reads the record fields after them. The
// functions in the calls namespace do the work on whichever instance is current.
class FakeEngine {
public:
    // Script.
    AV_Error scan_error = 0;
    std::uint32_t final_result = AVF_RESULT_CLEAN;
    // Runs during a scan with the handle; may emit events through it.
    std::function<void(scanner_handle&)> during_scan;
    bool block_scans = false;  // scans wait until terminated (5 s at most)
    std::uint32_t trv3_policy = 1;
    AV_Error policy_get_error = 0;
    AV_Error begin_error = 0;
    // Counted from 0 over all the sets this instance has recorded, not anew for each update. An
    // index is at least 0, so -1 matches none.
    int set_attribute_fail_at = -1;  // the n-th set in an update fails
    AV_Error end_error = 0;
    AV_Error backup_start_error = 0;
    // Refused unless a test sets this to 0; only then do the object type and flags below reach the
    // caller.
    AV_Error trust_error = AVE_NO_TRUST;
    std::uint32_t trust_object_type = 2, trust_flags = 0;
    int trust_fd = -2;  // the last trust request's descriptor, -1 when it named a path
    std::uint32_t engine_version[2] = {1, 0}, content_version[2] = {1, 5};

    // Record.
    mutable std::mutex m;
    // Notified when a scan is recorded and when a handle is terminated, so a test can wait for a
    // scan to begin before cancelling it.
    std::condition_variable cv;
    std::vector<scan_call> scans;
    std::vector<std::pair<std::u16string, std::uint32_t>> policy_sets;  // profile, value
    int begins = 0, ends = 0, policy_gets = 0, backup_initializes = 0, version_reads = 0;
    std::vector<std::u16string> disabled;
    // Copied by value, so pointers inside it still lead to the caller's data. The user block is
    // therefore copied on its own into last_user.
    AV_BackupStart last_start{};
    AV_BackupUserData last_user{};
    std::vector<std::pair<std::uint32_t, std::u16string>> notified;
    std::u16string stream_name;
    std::u16string stream_data;
    GUID stream_backup{};
    // Keeps this value until delete_file() is called.
    std::uint32_t deleted_virus_type = 0xFFFFFFFF;
    // Raised by get_interface() and lowered by release(), so 0 at the end of a test means that
    // each handle was given back.
    int live_handles = 0;

    // Registers the instance, and the destructor clears the pointer, so the lifetimes of two
    // instances must not overlap.
    FakeEngine() { current() = this; }
    ~FakeEngine() { current() = nullptr; }

    // The pointer is a local static in an inline function, so all source files that include this
    // header share one.
    static FakeEngine*& current() {
        static FakeEngine* c = nullptr;
        return c;
    }
    // Defined at the end of the header, because it names the functions in calls, which themselves
    // need this class.
    static const halvo::engine::rozidizi_functions* table();

    // Returns a copy made under the lock, for tests that look while scans run on other threads.
    std::vector<scan_call> scans_seen() const {
        std::lock_guard lock(m);
        return scans;
    }
};

// Settings of the "KOL" section held in memory.
class MemorySettings final : public halvo::settings_fetcher {
public:
    std::map<std::u16string, std::int32_t> ints;
    std::map<std::u16string, bool> bools;
    mutable std::mutex m;

    bool is_ready() const override { return true; }
    std::error_code status() const override { return {}; }
    halvo::fetch_result<std::u16string> get_string(const std::u16string&) const override { return {}; }
    // A name that was never set gives a default result; one that was set gives its value with code
    // 0.
    halvo::fetch_result<std::int32_t> get_int(const std::u16string& name) const override {
        std::lock_guard lock(m);
        auto it = ints.find(name);
        if (it == ints.end()) return {};
        return {0, it->second};
    }
    halvo::fetch_result<std::uint32_t> get_ulong(const std::u16string&) const override { return {}; }
    halvo::fetch_result<bool> get_bool(const std::u16string& name) const override {
        std::lock_guard lock(m);
        auto it = bools.find(name);
        if (it == bools.end()) return {};
        return {0, it->second};
    }
    HRESULT for_each_string(const std::u16string&, const std::function<void(const std::u16string&)>&) const override {
        // This is E_FAIL: string lists are not kept here, so the callback is not run.
        return static_cast<HRESULT>(0x80004005);
    }
    halvo::fetch_result<std::vector<std::u16string>> get_string_list(const std::u16string&) const override {
        return {};
    }
    // Reports success but keeps nothing. Only integers and booleans can be read back.
    HRESULT set_string(const std::u16string&, const std::u16string&) override { return 0; }
    HRESULT set_int(const std::u16string& name, std::int32_t value) override {
        std::lock_guard lock(m);
        ints[name] = value;
        return 0;
    }
    HRESULT set_ulong(const std::u16string&, std::uint32_t) override { return 0; }
    HRESULT set_bool(const std::u16string& name, bool value) override {
        std::lock_guard lock(m);
        bools[name] = value;
        return 0;
    }
    HRESULT set_string_list(const std::u16string&, const std::vector<std::u16string>&) override { return 0; }
    // For the tests' own checks: the fallback tells a name that was never set from one set to
    // false.
    bool get(const std::u16string& name, bool fallback) const {
        std::lock_guard lock(m);
        auto it = bools.find(name);
        return it == bools.end() ? fallback : it->second;
    }
};

namespace calls {

// Needs a live FakeEngine, as it follows the current pointer without a check.
inline FakeEngine& f() { return *FakeEngine::current(); }

inline AV_Error start(std::uint32_t) { return 0; }
inline AV_Error stop() { return 0; }
inline AV_Error init(AV_HCONTEXT* c, std::uint32_t) {
    // Only the address is used, as a context handle that is not null; the integer is never read.
    static int context;
    *c = &context;
    return 0;
}
inline AV_Error uninit(AV_HCONTEXT) { return 0; }
// Reports an initialized engine at once, so callers see it as ready without a start-up phase.
inline AV_Error state(std::uint32_t* c, std::uint32_t* s) {
    *c = 0;
    *s = AVS_INITIALIZED;
    return 0;
}
// Accepts the callback but never calls it: the state does not change in this fake.
inline AV_Error state_callback(AV_HCONTEXT, AV_StateChangeCallback, void*) { return 0; }
inline AV_Error begin(AV_HPOLICY* h) {
    std::lock_guard lock(f().m);
    // A scripted failure returns before the count and the handle, so begins counts only updates
    // that were opened.
    if (f().begin_error) return f().begin_error;
    ++f().begins;
    static int policy;
    *h = &policy;
    return 0;
}
inline AV_Error end(AV_HPOLICY) {
    std::lock_guard lock(f().m);
    // Counted even when end_error makes the call fail, so a test can see that the end was
    // attempted.
    ++f().ends;
    return f().end_error;
}
inline AV_Error set_attribute(AV_HPOLICY, const char16_t* policy, const AV_PolicyAttribute* attr) {
    std::lock_guard lock(f().m);
    const int index = static_cast<int>(f().policy_sets.size());
    // Recorded before the failure check, so the set that fails is in the list too. With
    // set_attribute_fail_at = 1 the list holds two entries and the second call returned the error.
    f().policy_sets.emplace_back(policy, static_cast<const AV_PolicyValue*>(attr->value)->m_Integer);
    return index == f().set_attribute_fail_at ? AVE_INVALID_ARG : 0;
}
inline AV_Error get_attribute(const char16_t*, AV_PolicyAttribute* attr) {
    std::lock_guard lock(f().m);
    // Counts failed reads too, which lets a test tell a cached policy from one that is read again.
    ++f().policy_gets;
    if (f().policy_get_error) return f().policy_get_error;
    // The policy name and the attribute asked for play no part: each read gives trv3_policy.
    static_cast<AV_PolicyValue*>(attr->value)->m_Integer = f().trv3_policy;
    return 0;
}
// get_attribute() writes into the caller's own storage and allocates nothing, so there is nothing
// to free.
inline AV_Error free_attribute(AV_PolicyAttribute*) { return 0; }
// The new handle belongs to the caller until release().
inline AV_Error get_interface(AV_HSCANNER* h, const char16_t* profile) {
    auto* s = new scanner_handle;
    s->profile = profile;
    std::lock_guard lock(f().m);
    ++f().live_handles;
    *h = s;
    return 0;
}
// Takes only a handle made by get_interface(): it is deleted as a scanner_handle.
inline AV_Error release(AV_HSCANNER h) {
    delete static_cast<scanner_handle*>(h);
    std::lock_guard lock(f().m);
    --f().live_handles;
    return 0;
}
inline AV_Error set_callbacks(AV_HSCANNER h, AV_ScanEventCallback e, void*, AV_IOActionCallback io, void* cookie) {
    auto* s = static_cast<scanner_handle*>(h);
    s->event_callback = e;
    s->io_callback = io;
    s->cookie = cookie;
    return 0;
}
inline AV_Error set_callback_ex(AV_HSCANNER h, std::uint32_t type, void* cb, void* cookie) {
    // Only this callback type is accepted, which is what makes the cast of the untyped pointer
    // below valid.
    if (type != AV_CALLBACK_TYPE_TRELVANE) return AVE_INVALID_ARG;
    auto* s = static_cast<scanner_handle*>(h);
    s->trv3_callback = reinterpret_cast<AV_Trv3Callback>(cb);
    s->trv3_cookie = cookie;
    return 0;
}
// Notes the request, waits if the script blocks scans, runs the test's hook and then gives the
// scripted answer. A terminated scan returns before the hook and leaves final_result unwritten.
inline AV_Error scan(AV_HSCANNER h, const AV_ScanObject* obj, std::uint32_t* final_result, std::uint32_t source,
                     std::uint32_t) {
    auto* s = static_cast<scanner_handle*>(h);
    scan_call call;
    call.profile = s->profile;
    std::memcpy(call.kind, obj->kind, sizeof call.kind);
    call.source = source;
    // The context ids are optional; a scan without them is recorded with an empty list.
    if (obj->context_ids)
        call.context_ids.assign(obj->context_ids->ids, obj->context_ids->ids + obj->context_ids->count);
    if (obj->kind[0] == 7) call.pid = static_cast<const AV_ProcessDescriptor*>(obj->descriptor)->pid;
    if (obj->kind[0] == 2) {
        const auto* file = static_cast<const AV_FileDescriptor*>(obj->descriptor);
        // The descriptor counts only when the flag says there is one. Otherwise the file was named
        // by its path and -1 is recorded.
        call.fd = file->flags & AV_FILE_HAS_FD ? file->fd : -1;
    }
    {
        std::unique_lock lock(f().m);
        // Recorded and announced before any blocking, so a test can see the scan begin while it is
        // still held.
        f().scans.push_back(call);
        f().cv.notify_all();
        if (f().block_scans) {
            // Waiting gives up the lock, which lets terminate() take it and set the flag. After 5
            // seconds without that, the scan goes on and answers as usual.
            f().cv.wait_for(lock, std::chrono::seconds(5), [&] { return s->terminated; });
            if (s->terminated) return AVE_TERMINATED;
        }
    }
    // Runs with the lock released, so the hook may call functions that take it, such as
    // terminate().
    if (f().during_scan) f().during_scan(*s);
    *final_result = f().final_result;
    // The final result has been written by now even if this is an error, so a caller can be tested
    // with both.
    return f().scan_error;
}
inline AV_Error terminate(AV_HSCANNER h) {
    std::lock_guard lock(f().m);
    static_cast<scanner_handle*>(h)->terminated = true;
    f().cv.notify_all();
    return 0;
}
// Reports the object as deleted without touching any file.
inline AV_Error delete_file(AV_HSCANNER, const char16_t*, const char16_t*, std::uint32_t virus_type,
                            std::uint32_t* state) {
    f().deleted_virus_type = virus_type;
    *state = AVF_RESULT_DELETED;
    return 0;
}
inline AV_Error disable(const AV_StringList* names) {
    std::lock_guard lock(f().m);
    // The names are copied, since the list belongs to the caller.
    for (std::uint32_t i = 0; i < names->count; ++i) f().disabled.emplace_back(names->strings[i]);
    return 0;
}
inline AV_Error trust(const AV_TrustRequest* request, AV_TrustInfo** info, std::uint32_t) {
    // Noted before the scripted error is looked at, so a refused request leaves its descriptor
    // too.
    f().trust_fd = request->file->flags & AV_FILE_HAS_FD ? request->file->fd : -1;
    if (f().trust_error) return f().trust_error;
    // Two allocations, the flags and the block that points to them. The caller hands both back
    // through free_trust().
    auto* flags = new AV_TrustFlags{8, f().trust_flags};
    *info = new AV_TrustInfo{16, f().trust_object_type, flags};
    return 0;
}
// Frees the flags first, because the pointer to them lies in the block. A null block is accepted.
inline AV_Error free_trust(AV_TrustInfo* info) {
    if (info) delete info->trust;
    delete info;
    return 0;
}
// One allocation for the whole version answer: info points to the instance, which points to the
// engine and content records beside it. These pointers lead into the block itself, so it must not
// be copied or moved.
struct version_block {
    AV_VersionRecord engine, content;
    const AV_VersionRecord* contents[1];
    AV_EngineInstance instance;
    const AV_EngineInstance* instances[1];
    AV_VersionInfo info;
};
inline AV_Error versions(AV_VersionInfo** out) {
    auto* b = new version_block;
    std::lock_guard lock(f().m);
    ++f().version_reads;
    b->engine = {16, AV_VERSION_KIND_ENGINE, f().engine_version[0], f().engine_version[1]};
    b->content = {16, AV_VERSION_KIND_CONTENT, f().content_version[0], f().content_version[1]};
    b->contents[0] = &b->content;
    b->instance = {32, 0, &b->engine, 1, 0, b->contents};
    b->instances[0] = &b->instance;
    b->info = {24, 1, b->instances, b->instances};
    static_assert(offsetof(version_block, engine) == 0);
    *out = &b->info;
    return 0;
}
inline AV_Error free_versions(AV_VersionInfo* info) {
    // The caller only has the address of info, so its offset is taken off to get back to the start
    // of the block that versions() allocated.
    if (info) delete reinterpret_cast<version_block*>(reinterpret_cast<char*>(info) - offsetof(version_block, info));
    return 0;
}
inline AV_Error pp(std::uint32_t, std::uint32_t* size, void*) {
    *size = 0;
    return 0;
}
inline AV_Error backup_start(AV_HBACKUP* h, const AV_BackupStart* start) {
    if (f().backup_start_error) return f().backup_start_error;
    f().last_start = *start;
    // The user block is optional; without one, last_user keeps what it had.
    if (start->user) f().last_user = *start->user;
    static int backup;
    *h = &backup;
    return 0;
}
inline AV_Error backup_notify(AV_HBACKUP, const AV_BackupNotify* n) {
    // A null first text is recorded as an empty string, since a string cannot be built from null.
    f().notified.emplace_back(n->kind, n->first ? n->first : u"");
    return 0;
}
inline AV_Error backup_end(AV_HBACKUP, GUID* id) {
    // Fills all the bytes of the id with one pattern, so a test can recognise it when it is passed
    // on, for example in stream_backup.
    std::memset(id, 0xAB, sizeof(GUID));
    return 0;
}
inline AV_Error backup_initialize(AV_HBACKUP* h) {
    ++f().backup_initializes;
    static int backup;
    *h = &backup;
    return 0;
}
inline AV_Error custom_stream(AV_HBACKUP, const AV_CustomStream* s) {
    f().stream_name = s->name;
    // data_size counts bytes and a char16_t takes two: 10 bytes are 5 characters.
    f().stream_data.assign(static_cast<const char16_t*>(s->data), s->data_size / 2);
    f().stream_backup = s->backup_id;
    return 0;
}
inline AV_Error backup_release(AV_HBACKUP) { return 0; }
// Accepts each update without recording it.
inline AV_Error update(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) { return 0; }
inline AV_Error translator(AV_PathTranslator) { return 0; }

}  // namespace calls

inline const halvo::engine::rozidizi_functions* FakeEngine::table() {
    // The entries are matched by position, so they must follow the order of the members of
    // rozidizi_functions. Swapping two with the same signature, such as release and terminate,
    // would still compile. One table serves all instances, because the functions look up the
    // current one on each call.
    static const halvo::engine::rozidizi_functions t{
        calls::start,         calls::stop,          calls::init,           calls::uninit,
        calls::state,         calls::state_callback, calls::begin,         calls::end,
        calls::set_attribute, calls::get_attribute, calls::free_attribute, calls::get_interface,
        calls::release,       calls::set_callbacks, calls::set_callback_ex, calls::scan,
        calls::terminate,     calls::delete_file,   calls::disable,        calls::trust,
        calls::free_trust,    calls::versions,      calls::free_versions,  calls::pp,
        calls::backup_start,  calls::backup_notify, calls::backup_end,     calls::backup_initialize,
        calls::custom_stream, calls::backup_release, calls::update,        calls::translator,
    };
    return &t;
}

}  // namespace engine_fake
