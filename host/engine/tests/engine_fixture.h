// Shared helpers of the engine tests: a private root with a running vyrcore, Windows
// forms of test paths, scans that collect what the callbacks report, and a small zip
// writer for archives made at test time.
#pragma once

#include <signal.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/engine/rozidizi.h"
#include "host/text/utf.h"
#include "testing/testing.h"

namespace engine_fixture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The EICAR string, which virus scanners detect by agreement although it does no harm. The doubled
// backslash stands for a single byte.
inline const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// Relies on the library's default drive map, where "C:" is "/": /tmp/a.bin becomes C:\tmp\a.bin.
// The path must be absolute, since a relative one would get no backslash after the colon.
inline std::u16string win_path(const fs::path& p) {
    std::u16string out = u"C:";
    for (char16_t c : host::text::to_utf16(p.string())) out += c == u'/' ? u'\\' : c;
    return out;
}

// A zip archive holding the given members, stored without compression.
inline std::string make_zip(const std::vector<std::pair<std::string, std::string>>& members) {
    // Zip wants the central directory after all members, so its entries gather in `central` while
    // headers and data go straight to `out`.
    std::string out, central;
    // Zip numbers are little-endian, so the low byte goes first: 0x0403 is written as 03 04.
    auto u16 = [](std::string& s, unsigned v) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>((v >> 8) & 0xFF);
    };
    auto u32 = [&](std::string& s, unsigned long v) {
        u16(s, static_cast<unsigned>(v & 0xFFFF));
        u16(s, static_cast<unsigned>((v >> 16) & 0xFFFF));
    };
    for (const auto& [name, data] : members) {
        unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
        // Taken before the local header is appended, because the central entry must point at that
        // header's start. After a first member with a 5-byte name and 10 bytes of data, the second
        // starts at 30 + 5 + 10 = 45.
        unsigned long offset = out.size();
        u32(out, 0x04034b50);
        u16(out, 10); u16(out, 0); u16(out, 0); u16(out, 0); u16(out, 0);
        // The two sizes, compressed and uncompressed, are equal because members are stored as they
        // are.
        u32(out, crc); u32(out, data.size()); u32(out, data.size());
        u16(out, static_cast<unsigned>(name.size())); u16(out, 0);
        out += name;
        out += data;
        u32(central, 0x02014b50);
        u16(central, 20); u16(central, 10); u16(central, 0); u16(central, 0); u16(central, 0); u16(central, 0);
        u32(central, crc); u32(central, data.size()); u32(central, data.size());
        u16(central, static_cast<unsigned>(name.size())); u16(central, 0); u16(central, 0); u16(central, 0);
        u16(central, 0); u32(central, 0); u32(central, offset);
        central += name;
    }
    unsigned long cd_offset = out.size();
    out += central;
    u32(out, 0x06054b50);
    u16(out, 0); u16(out, 0);
    // These counts are 16 bits wide, so an archive can hold at most 65535 members.
    u16(out, static_cast<unsigned>(members.size())); u16(out, static_cast<unsigned>(members.size()));
    u32(out, central.size()); u32(out, cd_offset); u16(out, 0);
    return out;
}

// Serves as the cookie of both callbacks during one scan. Lists and the count grow with each
// report, while the single-value fields keep what the latest detection gave.
struct ScanOutcome {
    AV_Error error = 0;
    std::uint32_t final_result = 0;
    int detections = 0;
    std::u16string virus_name, display_name;
    std::int32_t virus_type = 0;
    std::uint32_t object_type = 0;
    bool has_backup = false;
    GUID backup{};
    std::vector<std::pair<std::u16string, std::uint64_t>> trv3_ids;  // content id, attribute
    std::vector<std::pair<std::uint32_t, std::string>> trv3_telemetry;
};

inline std::uint32_t on_scan_event(const AV_ScanEvent* ev, void* cookie, std::uint32_t kind) {
    auto* o = static_cast<ScanOutcome*>(cookie);
    // Scanning notices carry no finding, so they must not raise the detection count.
    if (kind != 0) return 1;
    ++o->detections;
    if (ev->detection && ev->detection->virus_name) o->virus_name = ev->detection->virus_name;
    if (ev->detection) o->virus_type = ev->detection->virus_type;
    if (ev->object && ev->object->display_name) o->display_name = ev->object->display_name;
    o->object_type = ev->object_type;
    if (ev->backup_id) {
        o->has_backup = true;
        // Copies the GUID itself, so the outcome does not depend on how long the event lives.
        o->backup = *ev->backup_id;
    }
    return 1;
}

inline bool on_trv3(const AV_Trv3RecordList* dets, const AV_Trv3RecordList* tels, void* cookie) {
    auto* o = static_cast<ScanOutcome*>(cookie);
    // A null list counts as empty, so a report may bring detections, telemetry or both.
    for (std::uint32_t i = 0; dets && i < dets->count; ++i) {
        auto* d = static_cast<const AV_Trv3DetectionRecord*>(dets->records[i]);
        o->trv3_ids.emplace_back(d->content_id, d->attribute);
    }
    for (std::uint32_t i = 0; tels && i < tels->count; ++i) {
        auto* t = static_cast<const AV_Trv3TelemetryRecord*>(tels->records[i]);
        // Built with an explicit length, so zero bytes inside the data are kept.
        o->trv3_telemetry.emplace_back(t->attribute_id,
                                       std::string(static_cast<const char*>(t->data), t->data_size));
    }
    return true;
}

struct ScanOptions {
    const char16_t* profile = u"KOLODSSCAN";
    std::vector<std::uint32_t> context_ids;
    bool trv3 = false;
    // Negative means scan by path; 0 is a valid descriptor and is used.
    int fd = -1;  // scan this descriptor (the path then only labels it)
};

// The callbacks write into `o` by address, so the scanner is released before `o` is returned. If
// no scanner is given, the error returns with final_result still 0, AVF_RESULT_NOTSCANNED.
inline ScanOutcome scan_file(const std::u16string& path, const ScanOptions& opt = {}) {
    ScanOutcome o;
    AV_HSCANNER h = nullptr;
    o.error = AVScannerGetInterface(&h, opt.profile);
    if (o.error) return o;
    AVScannerSetCallbacks(h, on_scan_event, nullptr, nullptr, &o);
    if (opt.trv3) AVScannerSetCallbackEx(h, AV_CALLBACK_TYPE_TRELVANE, reinterpret_cast<void*>(&on_trv3), &o);
    AV_FileDescriptor file{sizeof(AV_FileDescriptor), 0, path.c_str(), -1, {}};
    if (opt.fd >= 0) {
        file.flags = AV_FILE_HAS_FD;
        file.fd = opt.fd;
    }
    AV_ContextIdList ids{sizeof(AV_ContextIdList), static_cast<std::uint32_t>(opt.context_ids.size()),
                         opt.context_ids.data()};
    // Kind 2,2,1 marks a file object, and the context list must be null when there are no ids.
    AV_ScanObject obj{sizeof(AV_ScanObject), {2, 2, 1}, &file, opt.context_ids.empty() ? nullptr : &ids, 0};
    o.error = AVScannerScan(h, &obj, &o.final_result, AVE_ODS, 0);
    AVScannerRelease(h);
    return o;
}

// A private root with vyrcore started through the library, ready to scan.
class EngineEnv {
public:
    EngineEnv() {
        started_ = AVRoZidiziStartService(1) == 0;
        // Waits only after a successful start, so a failed one does not cost the 30 seconds.
        if (started_) ready_ = wait_state(AVS_INITIALIZED, 30s);
    }
    // Runs before the members are destroyed, so the engine is told to stop while its private root
    // still exists.
    ~EngineEnv() { AVRoZidiziStopService(); }
    bool ready() const { return started_ && ready_; }

    // A failing call counts as "not yet", so this can be used while the engine is still
    // unreachable.
    static bool wait_state(std::uint32_t wanted, std::chrono::milliseconds timeout) {
        return halvo::testing::eventually(
            [&] {
                std::uint32_t config = 0, server = 0;
                return AVGetSystemState(&config, &server) == 0 && server == wanted;
            },
            timeout, 20ms);
    }

    // Reads the lock file anew on each call, so it gives the new pid after a restart. The result
    // is 0 when the file is missing or holds no number; check for that before sending a signal.
    pid_t daemon_pid() const {
        std::ifstream in(root_.run() / "vyrcore.lock");
        pid_t pid = 0;
        in >> pid;
        return pid;
    }
    const halvo::testing::PrivateRoot& root() const { return root_; }
    fs::path update_dir() const { return root_.data() / "engine/update"; }

    // Puts a content file where the next AVUpdate finds it.
    void stage_update(const std::string& name, const std::string& data) const {
        halvo::testing::write_file(update_dir() / name, data);
        // Sets mode 0644 whatever the umask, so an engine running under another user can read the
        // file.
        fs::permissions(update_dir() / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                 fs::perms::others_read);
    }

private:
    halvo::testing::PrivateRoot root_;
    bool started_ = false, ready_ = false;
};

// Records the states the library reports to a context.
struct StateLog {
    // Guards `states`, as the callback can add to it while a test polls seen().
    std::mutex m;
    std::vector<std::int32_t> states;
    // Static, to fit the library's plain function pointer; the log arrives as the cookie and must
    // outlive its registration.
    static std::uint32_t callback(const AV_StateEvent* ev, void* cookie) {
        auto* self = static_cast<StateLog*>(cookie);
        std::lock_guard lock(self->m);
        self->states.push_back(ev->state);
        return 1;
    }
    void clear() {
        std::lock_guard lock(m);
        states.clear();
    }
    // Searches everything since the last clear(), so a test that repeats a crash must clear first
    // or it would find the earlier state.
    bool seen(std::int32_t s) {
        std::lock_guard lock(m);
        return std::find(states.begin(), states.end(), s) != states.end();
    }
};

}  // namespace engine_fixture
