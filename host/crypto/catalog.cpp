/*
 * Finds which catalogs list a file's digest, working directly on the catalog folder with no index
 * or cache. An admin context only remembers a subsystem; a file is hashed to a member digest, and
 * the enumeration opens the subsystem's folder, reads its catalogs in name order and returns a
 * context for the next one that lists the digest. Passing that context back continues the search
 * and releases it. Folders and catalogs are checked through their open descriptors, and a catalog
 * that fails a check is passed over. Signatures are not examined here.
 */
#include "host/crypto/catalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "host/crypto/cng.h"
#include "host/crypto/wincrypt.h"
#include "host/fs/fd.h"
#include "host/fs/fileio.h"
#include "host/paths/paths.h"
#include "host/text/case.h"
#include "host/trust/embedded.h"
#include "host/trust/system_path.h"
#include "host/trust/trust.h"
#include "host/win/errors.h"

namespace host::crypto {
namespace {

constexpr std::size_t kMaxCatalogSize = std::size_t{16} << 20;
constexpr std::string_view kHeader = "halvo catalog 1";

// What an HCATADMIN points at. It holds no open folder, so each enumeration sees the catalogs as
// they are at that moment.
struct Admin {
    GUID subsystem;
};

// What an HCATINFO points at: the name is where the next enumeration resumes, and the path is what
// CryptCATCatalogInfoFromContext reports.
struct CatInfo {
    std::string name;  // the file name in the subsystem's folder
    std::filesystem::path path;
};

// Returns the given value so that calls answering BOOL and calls answering a handle can share it.
template <class T>
T fail(DWORD code, T value) {
    SetLastError(code);
    return value;
}

// Only root or this process's user may have written it.
bool owned_safely(const struct stat& st) {
    // Mode 0644 passes; 0664 fails on the group's write bit, whoever the owner is.
    return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens a folder of the catalog tree without following a link; -1 when it is unsafe.
fs::UniqueFd open_folder(int at, const char* name) {
    // The folder is opened first and checked through its descriptor, so the folder that was
    // checked is the one used afterwards, even if the name is replaced in between.
    fs::UniqueFd fd(openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !owned_safely(st)) return fs::UniqueFd();
    return fd;
}

// Goes down one level at a time, opening each folder relative to the descriptor above it, so that
// catroot and the subsystem's folder each pass open_folder's checks. An empty descriptor means
// some level was missing or refused.
fs::UniqueFd open_subsystem_folder(const GUID& subsystem) {
    const std::filesystem::path root = catalog_root();
    fs::UniqueFd parent(open(root.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return parent;
    fs::UniqueFd catroot = open_folder(parent.get(), root.filename().c_str());
    if (!catroot) return catroot;
    return open_folder(catroot.get(), host::win::format_guid_narrow(subsystem).c_str());
}

// The catalog's text, or nullopt when the file is missing, unsafe or too large.
std::optional<std::string> read_catalog(int folder, const std::string& name) {
    // O_NONBLOCK keeps a FIFO of this name from hanging the open; the regular-file test below then
    // refuses it.
    fs::UniqueFd fd(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !owned_safely(st) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxCatalogSize)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        // Reaching the end early means the file shrank after fstat. It is refused, because the
        // rest of the string would still be zero bytes.
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return text;
}

// Takes either case and gives -1 for anything else: 'b' and 'B' both give 11.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// SHA-256 of the file's bytes from offset 0; 0 or the Windows error.
DWORD plain_digest(int fd, Sha256& out) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return ERROR_NOT_ENOUGH_MEMORY;
    std::vector<unsigned char> buffer(65536);
    off_t at = 0;
    for (;;) {
        // Reads at an explicit offset, so the position of the caller's handle neither matters nor
        // moves.
        ssize_t n = pread(fd, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return host::win::win32_from_errno(errno);
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
        at += n;
    }
    unsigned size = 0;
    return EVP_DigestFinal_ex(ctx.get(), out.data(), &size) == 1 ? 0 : ERROR_NOT_ENOUGH_MEMORY;
}

// A PE image's Authenticode digest through host/trust's reader of embedded signatures
// (installed by the program); nullopt when there is no reader or the file is no image
// it can open.
std::optional<DWORD> image_digest(int fd, Sha256& out) {
    // Three outcomes: nullopt sends member_digest on to the plain digest, 0 means out is filled,
    // and another value is the error to report.
    const host::trust::EmbeddedSignatureReader reader = host::trust::embedded_signature_reader();
    if (!reader) return std::nullopt;
    struct stat st {};
    if (fstat(fd, &st) != 0) return host::win::win32_from_errno(errno);
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > host::trust::kMaxFileSize) return std::nullopt;
    std::uint8_t magic[2] = {};
    auto content = host::trust::descriptor_content(fd, static_cast<std::uint64_t>(st.st_size));
    if (!content->read(0, magic, sizeof magic) || magic[0] != 'M' || magic[1] != 'Z') return std::nullopt;
    auto container = reader(content);
    std::vector<std::uint8_t> digest;
    if (!container) return std::nullopt;
    // Once the reader has opened the image there is no way back to the plain digest: a failure
    // here is an error, so an image is not looked up under the wrong kind of digest.
    if (!container->digest(host::trust::DigestAlgorithm::Sha256, digest) || digest.size() != out.size())
        return ERROR_READ_FAULT;
    std::copy(digest.begin(), digest.end(), out.begin());
    return 0;
}

DWORD member_digest(int fd, Sha256& out) {
    char magic[2] = {};
    ssize_t n;
    do n = pread(fd, magic, 2, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return host::win::win32_from_errno(errno);
    // A file shorter than two bytes, even an empty one, skips this and gets the plain digest.
    if (n == 2 && magic[0] == 'M' && magic[1] == 'Z')
        if (auto image = image_digest(fd, out)) return *image;
    return plain_digest(fd, out);
}

}  // namespace

std::filesystem::path catalog_root() { return host::paths::data_dir() / "catroot"; }

std::filesystem::path catalog_folder(const GUID& subsystem) {
    return catalog_root() / host::win::format_guid_narrow(subsystem);
}

std::optional<std::vector<Sha256>> parse_catalog(std::string_view text) {
    std::vector<Sha256> members;
    bool header = false;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline still counts: find gives npos, the line is all that
        // remains, and the text becomes empty, which ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!header) {
            // The header must be the very first line; even a blank line or a comment before it
            // rejects the text.
            if (line != kHeader) return std::nullopt;
            header = true;
            continue;
        }
        if (line.empty() || line.front() == '#') continue;
        // The size is tested first so that line[64] exists when it is read. A line of exactly 64
        // characters passes, as does a longer one with a space or tab after the digits; 65 digits
        // in a row do not.
        if (line.size() < 64 || (line.size() > 64 && line[64] != ' ' && line[64] != '\t')) return std::nullopt;
        Sha256 digest{};
        for (std::size_t i = 0; i < 32; ++i) {
            int hi = hex_value(line[2 * i]), lo = hex_value(line[2 * i + 1]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // The high digit comes first: "3f" gives 3 << 4 | 15, which is 63.
            digest[i] = static_cast<std::uint8_t>(hi << 4 | lo);
        }
        members.push_back(digest);
    }
    // Empty text never meets the header and is no catalog, while a header alone is a valid catalog
    // with no members.
    if (!header) return std::nullopt;
    return members;
}

}  // namespace host::crypto

using namespace host::crypto;

// Clears *admin before the other checks, so a failed call leaves null there. On success the caller
// owns the context and gives it back through CryptCATAdminReleaseContext.
BOOL CryptCATAdminAcquireContext2(HCATADMIN* admin, const GUID* subsystem, LPCWSTR hash_algorithm,
                                  const void* strong_hash_policy, DWORD flags) {
    if (!admin) return fail(ERROR_INVALID_PARAMETER, FALSE);
    *admin = nullptr;
    if (strong_hash_policy || flags != 0) return fail(ERROR_INVALID_PARAMETER, FALSE);
    if (hash_algorithm && !host::text::equals_ascii_nocase(std::u16string_view(hash_algorithm),
                                                           std::u16string_view(BCRYPT_SHA256_ALGORITHM)))
        return fail(NTE_BAD_ALGID, FALSE);
    try {
        *admin = new Admin{subsystem ? *subsystem : DRIVER_ACTION_VERIFY};
    } catch (const std::bad_alloc&) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
    return TRUE;
}

BOOL CryptCATAdminAcquireContext(HCATADMIN* admin, const GUID* subsystem, DWORD flags) {
    return CryptCATAdminAcquireContext2(admin, subsystem, nullptr, nullptr, flags);
}

BOOL CryptCATAdminReleaseContext(HCATADMIN admin, DWORD flags) {
    if (!admin || flags != 0) return fail(ERROR_INVALID_PARAMETER, FALSE);
    delete static_cast<Admin*>(admin);
    return TRUE;
}

BOOL CryptCATAdminCalcHashFromFileHandle(HANDLE file, DWORD* size, BYTE* hash, DWORD flags) {
    if (!size || flags != 0) return fail(ERROR_INVALID_PARAMETER, FALSE);
    // Comes before the handle is looked at, so a size query succeeds in reporting 32 whatever the
    // file handle is.
    if (!hash || *size < 32) {
        *size = 32;
        return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    }
    int fd = host::fs::fd_from_handle(file);
    if (fd < 0) return fail(ERROR_INVALID_HANDLE, FALSE);
    Sha256 digest{};
    try {
        if (DWORD error = member_digest(fd, digest)) return fail(error, FALSE);
    } catch (const std::bad_alloc&) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
    // Copied only after the whole digest has succeeded, so a read error leaves the caller's buffer
    // untouched.
    std::memcpy(hash, digest.data(), 32);
    *size = 32;
    return TRUE;
}

BOOL CryptCATAdminCalcHashFromFileHandle2(HCATADMIN admin, HANDLE file, DWORD* size, BYTE* hash, DWORD flags) {
    // The context is only tested for null; the digest does not depend on its subsystem.
    if (!admin) return fail(ERROR_INVALID_PARAMETER, FALSE);
    return CryptCATAdminCalcHashFromFileHandle(file, size, hash, flags);
}

HCATINFO CryptCATAdminEnumCatalogFromHash(HCATADMIN admin, BYTE* hash, DWORD size, DWORD flags, HCATINFO* previous) {
    if (!admin || !hash || flags != 0) return fail<HCATINFO>(ERROR_INVALID_PARAMETER, nullptr);
    std::string after;
    // The name is copied before the context is deleted. This happens ahead of the remaining
    // checks, so the previous context is used up even when the call then finds nothing, and the
    // caller's variable is null to prevent a second release.
    if (previous && *previous) {
        auto* prev = static_cast<CatInfo*>(*previous);
        after = prev->name;
        delete prev;
        *previous = nullptr;
    }
    // Catalogs list only 32-byte digests, so one of another length is simply not found.
    if (size != 32) return fail<HCATINFO>(ERROR_NOT_FOUND, nullptr);
    Sha256 wanted{};
    std::memcpy(wanted.data(), hash, 32);
    try {
        const GUID subsystem = static_cast<Admin*>(admin)->subsystem;
        host::fs::UniqueFd folder = open_subsystem_folder(subsystem);
        if (!folder) return fail<HCATINFO>(ERROR_NOT_FOUND, nullptr);
        std::vector<std::string> names;
        {
            // The directory stream takes over the descriptor it is given and closedir closes it.
            // The duplicate leaves folder open for read_catalog below.
            DIR* dir = fdopendir(dup(folder.get()));
            if (!dir) return fail<HCATINFO>(ERROR_NOT_FOUND, nullptr);
            while (dirent* e = readdir(dir)) {
                std::string name = e->d_name;
                // Needs at least one character before the suffix, so a bare ".cat" is left out;
                // "x.cat.sig" is left out because it ends in ".sig".
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cat") == 0) names.push_back(std::move(name));
            }
            closedir(dir);
        }
        // readdir promises no order, and resuming by name works only if every call goes through
        // the names in the same one.
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            // Compares names, not positions, so the search resumes correctly even if the previous
            // catalog has since been deleted. After "b.cat", "a.cat" and "b.cat" are skipped and
            // "c.cat" is next.
            if (!after.empty() && name <= after) continue;
            auto text = read_catalog(folder.get(), name);
            if (!text) continue;
            auto members = parse_catalog(*text);
            if (!members || std::find(members->begin(), members->end(), wanted) == members->end()) continue;
            // The caller owns this context and must either release it or pass it back as previous,
            // but not both.
            return new CatInfo{name, catalog_folder(subsystem) / name};
        }
    } catch (const std::bad_alloc&) {
        return fail<HCATINFO>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
    return fail<HCATINFO>(ERROR_NOT_FOUND, nullptr);
}

BOOL CryptCATCatalogInfoFromContext(HCATINFO catalog, CATALOG_INFO* info, DWORD flags) {
    if (!catalog || !info || flags != 0 || info->cbStruct != sizeof(CATALOG_INFO))
        return fail(ERROR_INVALID_PARAMETER, FALSE);
    std::error_code ec;
    auto path = host::trust::system_path_from_linux(static_cast<CatInfo*>(catalog)->path, ec);
    if (!path) return fail(ec.value() ? static_cast<DWORD>(ec.value()) : ERROR_PATH_NOT_FOUND, FALSE);
    // The terminator needs a place too: with MAX_PATH of 260, the longest path that fits has 259
    // characters.
    if (path->size() >= MAX_PATH) return fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    std::memcpy(info->wszCatalogFile, path->data(), path->size() * sizeof(WCHAR));
    info->wszCatalogFile[path->size()] = u'\0';
    return TRUE;
}

// For a context that was not passed back to the enumeration, which deletes the one it receives.
// The admin context is only tested for null.
BOOL CryptCATAdminReleaseCatalogContext(HCATADMIN admin, HCATINFO catalog, DWORD flags) {
    if (!admin || !catalog || flags != 0) return fail(ERROR_INVALID_PARAMETER, FALSE);
    delete static_cast<CatInfo*>(catalog);
    return TRUE;
}
