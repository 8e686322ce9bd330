// libqoblog.so: the suite's security-history library. Each accepted call appends one
// record to the history file (host/qoblog/qoblog.h); processes share the file through
// an exclusive lock per write.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "host/paths/paths.h"
#include "host/qoblog/qoblog.h"
#include "host/qvgensettings/suite_records.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace host::qoblog;

constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kInvalidData = 13;
constexpr std::uint32_t kNotReady = 21;
constexpr std::uint32_t kWriteFault = 29;

// The scan statistics record (natural alignment).
struct scan_statistics {
    std::uint32_t scan_type;
    double start;
    double end;
    std::uint32_t counts[8];  // offsets 24 to 52
    void* engine_version;     // a VARIANT's value: not kept
    const char16_t* content_date;
    std::uint32_t quarantined;
};
// Callers pass this record as raw memory, so the layout has to match theirs byte for byte. The
// offsets assume 8-byte pointers and 4 bytes of padding after scan_type; a changed field stops the
// build here.
static_assert(offsetof(scan_statistics, counts) == 24 && offsetof(scan_statistics, engine_version) == 56 &&
              offsetof(scan_statistics, content_date) == 64 && offsetof(scan_statistics, quarantined) == 72);

// Guards g_fd and g_users. It is needed beside flock because threads of one process share a single
// descriptor, and flock does not exclude users of the same open file from each other.
std::mutex g_lock;
int g_fd = -1;
unsigned g_users = 0;

// A caller's text: null stays null; longer than the limit is refused.
bool take_text(const char16_t* p, std::optional<std::u16string>& out) {
    if (!p) {
        out.reset();
        return true;
    }
    std::size_t n = 0;
    while (n <= kMaxText && p[n]) ++n;
    // The scan gives up at 32768 units, so an unterminated text is not followed further. A text of
    // 32767 units still passes, with its terminator at index 32767.
    if (n > kMaxText) return false;
    out = std::u16string(p, n);
    return true;
}

// Copies everything the record points to, so nothing in d refers to the caller's memory
// afterwards. A false return can leave d half filled; both callers then drop the entry.
bool take_detection(const qvsuite::OASAlertRecord* r, detection& d) {
    if (!r) return false;
    d.id = r->id;
    d.object_type = r->object_type;
    d.status = r->status;
    if (!take_text(r->file_name, d.file_name) || !take_text(r->process_name, d.process_name)) return false;
    const std::uint32_t count = r->infection_count;
    // The limit is tested before the array is touched, and a null array is fine as long as the
    // count is 0.
    if (count > kMaxInfections || (count && !r->infections)) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        const qvsuite::OASInfection& src = r->infections[i];
        infection inf;
        inf.type = src.type;
        inf.cleanable = src.cleanable;
        if (!take_text(src.name, inf.name) || !take_text(src.hash_list, inf.hash_list)) return false;
        d.infections.push_back(std::move(inf));
    }
    return true;
}

// FILETIME counts 100 ns steps from 1601, hence the division by 100 and the added offset to 1970.
// One second past 1970 gives 10000000 + 116444736000000000 = 116444736010000000.
std::uint64_t filetime_now() {
    using namespace std::chrono;
    const auto since_1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
    return static_cast<std::uint64_t>(since_1970) + 116444736000000000ull;
}

bool make_folders(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // An error is overlooked if the folder is there all the same.
    return !ec || std::filesystem::is_directory(folder);
}

// Returns a descriptor for appending, or -1. The emptiness test and the header write happen under
// the file lock, so of several processes starting together just one writes the header.
int open_history() {
    const auto file = history_file(host::paths::data_dir());
    if (!make_folders(file.parent_path())) return -1;
    int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    ::flock(fd, LOCK_EX);
    const auto header = file_header();
    bool fresh = ::fstat(fd, &st) == 0 && st.st_size == 0;
    if (!fresh) {
        // A file that is not ours is kept aside rather than appended to or destroyed.
        std::uint8_t have[16] = {};
        // Compares all 16 header bytes, so a file with another version number, or one shorter than
        // a header, is also set aside.
        if (::pread(fd, have, sizeof have, 0) != static_cast<ssize_t>(sizeof have) ||
            std::memcmp(have, header.data(), header.size()) != 0) {
            auto aside = file;
            aside += ".damaged";
            ::rename(file.c_str(), aside.c_str());
            ::flock(fd, LOCK_UN);
            ::close(fd);
            // The old descriptor stays with the renamed file, so the path is opened again to get a
            // new one.
            fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) return -1;
            ::flock(fd, LOCK_EX);
            // Asked again under the new lock, since another process may have created the file and
            // written its header in between.
            fresh = ::fstat(fd, &st) == 0 && st.st_size == 0;
        }
    }
    bool ok = true;
    if (fresh) ok = ::write(fd, header.data(), header.size()) == static_cast<ssize_t>(header.size());
    ::flock(fd, LOCK_UN);
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint32_t append(const entry& e) {
    const auto bytes = frame(encode(e));
    // Texts that pass their own limit can still add up to too much: sixteen of 32767 units take 16
    // * 65538 = 1048608 bytes, over the 1048576 that read_history accepts. The 12 is what frame
    // adds.
    if (bytes.size() > kMaxBody + 12) return kInvalidData;
    std::lock_guard lock(g_lock);
    if (g_fd < 0) return kNotReady;
    ::flock(g_fd, LOCK_EX);
    ssize_t n;
    // The record goes out in one write, so O_APPEND places it whole at the current end of the
    // file. An interrupted call that returned -1 wrote nothing and can be repeated.
    do n = ::write(g_fd, bytes.data(), bytes.size());
    while (n < 0 && errno == EINTR);
    ::flock(g_fd, LOCK_UN);
    return n == static_cast<ssize_t>(bytes.size()) ? 0 : kWriteFault;
}

bool is_detection_type(std::uint32_t type) { return type == 2 || (type >= 14 && type <= 20); }

}  // namespace

// Returns 1 for success and 0 for failure, the reverse of the report calls, where 0 is success. A
// failed call is not counted and needs no ObLog_Deinit; the next call tries the open again.
EXPORT std::uint32_t ObLog_Init() {
    std::lock_guard lock(g_lock);
    if (g_fd < 0) g_fd = open_history();
    if (g_fd < 0) return 0;
    ++g_users;
    return 1;
}

// The descriptor closes with the last user; surplus calls do nothing. Later reports get kNotReady
// until ObLog_Init succeeds again.
EXPORT void ObLog_Deinit() {
    std::lock_guard lock(g_lock);
    if (g_users == 0) return;
    if (--g_users == 0 && g_fd >= 0) {
        ::close(g_fd);
        g_fd = -1;
    }
}

EXPORT std::uint32_t ObLog_Report(std::uint32_t type, void* data) {
    if (!data) return kInvalidParameter;
    entry e;
    e.call = 0;
    e.type = type;
    e.time = filetime_now();
    if (type == 1 || type == 6 || is_detection_type(type)) {
        const auto* record = (type == 1 || type == 6) ? *static_cast<qvsuite::OASAlertRecord* const*>(data)
                                                      : static_cast<const qvsuite::OASAlertRecord*>(data);
        e.kind = payload_kind::detection;
        // For types 1 and 6 the address can be valid while the pointer stored there is null; that
        // counts as a bad parameter, unlike a record whose contents are refused.
        if (!take_detection(record, e.detection_record)) return record ? kInvalidData : kInvalidParameter;
    } else if (type == 0x10000002) {
        e.kind = payload_kind::summary;
        std::memcpy(e.summary, data, sizeof e.summary);
    } else if (type == 0x10000000 || type == 0x10000010) {
        const auto* s = static_cast<const scan_statistics*>(data);
        e.kind = payload_kind::statistics;
        auto& out = e.statistics_record;
        out.scan_type = s->scan_type;
        out.start = s->start;
        out.end = s->end;
        for (int i = 0; i < 8; ++i) out.counters[i] = s->counts[i];
        // The ninth counter comes from a separate field behind the two pointers, not from counts.
        out.counters[8] = s->quarantined;
        if (!take_text(s->content_date, out.content_date)) return kInvalidData;
    } else {
        return kInvalidParameter;
    }
    return append(e);
}

// The type is stored as given, without the check ObLog_Report makes, and the record is read as a
// detection whatever its value.
EXPORT std::uint32_t ObLog_RecentEvent(std::uint32_t type, void* data, std::uint8_t flag) {
    if (!data) return kInvalidParameter;
    entry e;
    e.call = 1;
    e.type = type;
    e.flag = flag;
    e.time = filetime_now();
    e.kind = payload_kind::detection;
    if (!take_detection(static_cast<const qvsuite::OASAlertRecord*>(data), e.detection_record)) return kInvalidData;
    return append(e);
}
