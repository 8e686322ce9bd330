#include "service/Utils/file_md5.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "host/fs/dir.h"
#include "host/fs/open.h"
#include "host/fs/stat.h"
#include "host/win/errors.h"
#include "platform/core/md5.h"
#include "service/Utils/error_categories.h"
#include "service/Utils/utils_log.h"
#include "service/Utils/seams.h"

namespace halvo::md5 {
namespace {

std::mutex& source_mutex() {
    static std::mutex m;
    return m;
}
trust_digest_source& source() {
    static trust_digest_source s;
    return s;
}

template <class Out>
Out hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    Out out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(static_cast<typename Out::value_type>(kDigits[b >> 4]));
        out.push_back(static_cast<typename Out::value_type>(kDigits[b & 15]));
    }
    return out;
}

bytes_result failure(std::error_code code, std::u16string_view expression) {
    return make_error_result<std::vector<std::uint8_t>>(utils::report_error(code, expression));
}

// The trust library's codes are the system core's.
std::error_code kernix_error(DWORD code) { return std::error_code(static_cast<int>(code), kernix_category()); }

}  // namespace

trust_digest_source set_trust_digest_source(trust_digest_source s) {
    std::lock_guard lock(source_mutex());
    return std::exchange(source(), std::move(s));
}

bytes_result calculate_md5_using_dwt(std::u16string_view path) {
    UTILS_LOG(3, u"Attempting to calculate the MD5 for '%s'", path);
    trust_digest_source s;
    {
        std::lock_guard lock(source_mutex());
        s = source();
    }
    if (!s) return make_error_result<std::vector<std::uint8_t>>(kernix_error(ERROR_MOD_NOT_FOUND));
    bytes_result r;
    try {
        r = s(path);
    } catch (...) {
        r = make_error_result<std::vector<std::uint8_t>>(kernix_error(ERROR_GEN_FAILURE));
    }
    if (r.code) {
        utils::report_error(r.code, u"GetFileImageHash");
        r.value.clear();
    } else if (r.value.size() != 16) {
        return failure(kernix_error(ERROR_INVALID_DATA), u"GetFileImageHash");
    }
    return r;
}

namespace {
std::atomic<std::uint64_t> g_bytes_hashed{0};

// Digests by the file's identity (device, inode, change time, size). The behaviour
// engine asks for the image's digest at every start of a program it watches: a program
// started again and again is read once while it stays as it was. An identity is kept only
// once settled (a later change must show in it) and when the file read the same after
// the read as before it.
class kept_digests {
public:
    bool find(const host::fs::FileIdentity& id, std::vector<std::uint8_t>& out) {
        std::lock_guard lock(mutex_);
        const auto it = digests_.find(id);
        if (it == digests_.end()) return false;
        out.assign(it->second.begin(), it->second.end());
        return true;
    }
    void keep(const host::fs::FileIdentity& id, const std::uint8_t* digest) {
        std::lock_guard lock(mutex_);
        if (digests_.size() >= kMax) digests_.clear();  // bounded; the next asks read again
        std::copy(digest, digest + 16, digests_[id].begin());
    }

private:
    static constexpr std::size_t kMax = 1024;
    std::mutex mutex_;
    std::unordered_map<host::fs::FileIdentity, std::array<std::uint8_t, 16>, host::fs::FileIdentityHash> digests_;
};

kept_digests& kept() {
    static kept_digests k;
    return k;
}

// A descriptor its holder may read through (not O_PATH, not write-only): a kept digest
// answers only what a read would have.
bool readable(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && !(flags & O_PATH) && (flags & O_ACCMODE) != O_WRONLY;
}
}  // namespace

std::uint64_t bytes_hashed() { return g_bytes_hashed.load(std::memory_order_relaxed); }

bytes_result calculate_md5_of_descriptor(int fd) {
    host::fs::FileIdentity before;
    std::error_code ec;
    const bool known = readable(fd) && host::fs::identity_of(fd, before, ec) && before.settled();
    if (std::vector<std::uint8_t> digest; known && kept().find(before, digest))
        return make_success_result(std::move(digest));
    Keelbase::md5_context ctx;
    Keelbase::md5_init(&ctx);
    std::uint8_t chunk[4096];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return failure(host::win::make_win32_error(host::win::win32_from_errno(errno)),
                           u"fread_s failed to read from the target file");
        if (n == 0) break;
        Keelbase::md5_update(&ctx, chunk, static_cast<std::uint32_t>(n));
        g_bytes_hashed.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        at += n;
    }
    Keelbase::md5_final(&ctx);
    host::fs::FileIdentity after;
    if (known && host::fs::identity_of(fd, after, ec) && after == before) kept().keep(before, ctx.digest);
    return make_success_result(std::vector<std::uint8_t>(ctx.digest, ctx.digest + 16));
}

bytes_result calculate_md5_using_keelbase(std::u16string_view path) {
    UTILS_LOG(3, u"Attempting to calculate the MD5 for '%s' using keelbase", path);
    std::error_code ec;
    host::LinuxPath file = host::fs::to_linux(host::WinPath(path), ec);
    host::fs::UniqueFd fd;
    if (!ec) fd = host::fs::open_user_regular(file, O_RDONLY, ec);
    if (!fd) return failure(host::win::make_win32_error(static_cast<DWORD>(ec.value())),
                            u"_wfsopen failed to open target file");
    return calculate_md5_of_descriptor(fd.get());
}

bytes_result calculate_md5(std::u16string_view path, int fd) {
    // The file the caller judged: neither the trust library nor an open goes by the path.
    if (fd >= 0) {
        UTILS_LOG(3, u"Calculating the MD5 of the descriptor held for '%s'", path);
        return calculate_md5_of_descriptor(fd);
    }
    if (bytes_result r = calculate_md5_using_dwt(path); !r.code) return r;
    bytes_result r = calculate_md5_using_keelbase(path);
    if (r.code) UTILS_LOG(4, u"Unable to get MD5 hash via Dwt or by explicitly calculating it.");
    return r;
}

std::string to_hex_string(std::span<const std::uint8_t, 16> digest) { return hex<std::string>(digest); }

std::u16string digest_to_wide_hex_string(std::span<const std::uint8_t, 16> digest) {
    return hex<std::u16string>(digest);
}

std::string vector_to_hex_string(const std::vector<std::uint8_t>& bytes) {
    return bytes.size() == 16 ? hex<std::string>(bytes) : std::string();
}

std::u16string to_wide_hex_string(std::span<const std::uint8_t> bytes) {
    return bytes.size() == 16 ? hex<std::u16string>(bytes) : std::u16string();
}

}  // namespace halvo::md5
