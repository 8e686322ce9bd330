/*
 * Serves the settings store as a cycle of lock, load, merge and replace. Both entry points lock
 * the store's folder, shared for a read and exclusive for a write, and load() then fetches the
 * tree through the folder's descriptor. A read narrows that tree to one package when a class is
 * given. A write checks the client's document before it touches the disk, merges it into the tree
 * and renames a complete new file into place. The lock has to last from the load to the rename, or
 * two writers could start from the same tree and lose one change.
 */
#include "host/updmgr/update_settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host/fs/fd.h"  // header only: the library takes no host_fs
#include "host/paths/paths.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "host/xml/xml.h"

namespace host::updmgr {

namespace {

using host::xml::Element;

// Applies to the client's document and the stored file alike; the depth bound also keeps the
// recursion of merge() shallow.
constexpr host::xml::Limits kLimits{.max_bytes = kMaxSettingsBytes, .max_depth = 8};

HRESULT from_errno(int e) {
    if (e == EACCES || e == EPERM) return E_ACCESSDENIED;
    return HRESULT_FROM_WIN32(host::win::win32_from_errno(e));
}

// Stands in for a missing folder as well as a missing file. A first write merges into it, and so
// stores autochk 3 too unless the client sent another value for that package.
Element default_settings() {
    Element package{"package", {{"class", "default"}}, {{"autochk", {}, {}, "3"}}, ""};
    return Element{"update-setting", {}, {package}, ""};
}

const std::string* class_of(const Element& e) { return e.attribute("class"); }

// The child of `parent` that `incoming` stands for: a package by its class, another
// element by name.
Element* counterpart(Element& parent, const Element& incoming) {
    for (auto& c : parent.children) {
        if (c.name != incoming.name) continue;
        if (incoming.name == "package") {
            const std::string* a = class_of(c);
            const std::string* b = class_of(incoming);
            // A package without a class matches nothing, so merge() appends it rather than
            // overwrite another package.
            if (!a || !b || *a != *b) continue;
        }
        return &c;
    }
    return nullptr;
}

// Walks both trees by matching elements and leaves alone what the incoming tree does not mention.
// With autochk 3 stored under package default, an incoming package default holding autochk 1 has
// children, so the call recurses; autochk has none, so its text becomes 1 and its siblings stay.
void merge(Element& into, const Element& from) {
    for (const auto& c : from.children) {
        Element* mine = counterpart(into, c);
        if (!mine) {
            into.children.push_back(c);
        } else if (c.children.empty()) {
            mine->text = c.text;
            mine->attributes = c.attributes;
            mine->children.clear();
        } else {
            merge(*mine, c);
        }
    }
}

// Reads the store (the defaults when there is no file) with the store locked.
HRESULT load(int dir, Element& out) {
    // O_NONBLOCK keeps a FIFO under this name from hanging the open while the lock is held; the
    // S_ISREG test below then turns it away.
    int fd = ::openat(dir, "update-settings.xml", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT) return from_errno(errno);
        out = default_settings();
        return S_OK;
    }
    host::fs::UniqueFd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return from_errno(errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != 0) return E_ACCESSDENIED;
    if (static_cast<std::size_t>(st.st_size) > kMaxSettingsBytes) return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t have = 0;
    while (have < text.size()) {
        ssize_t n = ::read(fd, text.data() + have, text.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return from_errno(errno);
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    text.resize(have);
    auto parsed = host::xml::parse(std::string_view(text), kLimits);
    if (!parsed.ok || parsed.root.name != "update-setting") return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    out = std::move(parsed.root);
    return S_OK;
}

// The store's folder, locked (shared or exclusive) for the life of the returned descriptor.
int open_store(bool for_writing, HRESULT& hr) {
    const auto dir = update_settings_path().parent_path();
    if (for_writing && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        hr = from_errno(errno);
        return -1;
    }
    // The lock is on the folder because each write renames a new file into place: a lock on the
    // old file would not hold back someone who opens the new one.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        hr = errno == ENOENT ? S_FALSE : from_errno(errno);
        return -1;
    }
    while (::flock(fd, for_writing ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
    }
    hr = S_OK;
    return fd;
}

}  // namespace

std::filesystem::path update_settings_path() { return host::paths::data_dir() / "updmgr" / "update-settings.xml"; }

HRESULT read_update_settings(std::u16string_view package_class, std::u16string& xml) {
    HRESULT hr = S_OK;
    Element doc;
    int dir = open_store(false, hr);
    if (dir >= 0) {
        host::fs::UniqueFd held(dir);
        hr = load(dir, doc);
        if (FAILED(hr)) return hr;
    } else if (hr == S_FALSE) {
        doc = default_settings();  // nothing stored yet
    } else {
        return hr;
    }
    if (!package_class.empty()) {
        const std::string wanted = host::text::to_utf8(package_class);
        Element only{"update-setting", {}, {}, ""};
        Element probe{"package", {{"class", wanted}}, {}, ""};
        if (Element* p = counterpart(doc, probe)) only.children.push_back(*p);
        doc = std::move(only);
    }
    xml = host::text::to_utf16(host::xml::serialize(doc));
    return S_OK;
}

HRESULT write_update_settings(std::u16string_view package_class, std::u16string_view xml) {
    auto parsed = host::xml::parse(xml, kLimits);
    if (!parsed.ok) {
        // A size overrun is told from other parse failures by these words of the parser's message,
        // so the two must change together.
        return parsed.error.find("larger than") != std::string::npos ? HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE)
                                                                      : E_INVALIDARG;
    }
    if (parsed.root.name != "update-setting") return E_INVALIDARG;
    Element incoming = std::move(parsed.root);
    if (!package_class.empty()) {
        // Only the package of that class is taken.
        Element probe{"package", {{"class", host::text::to_utf8(package_class)}}, {}, ""};
        Element* p = counterpart(incoming, probe);
        if (!p) return E_INVALIDARG;
        Element only{"update-setting", {}, {*p}, ""};
        incoming = std::move(only);
    }
    HRESULT hr = S_OK;
    int dir = open_store(true, hr);
    if (dir < 0) return hr;
    host::fs::UniqueFd held(dir);
    Element doc;
    hr = load(dir, doc);
    if (FAILED(hr)) return hr;
    merge(doc, incoming);
    const std::string text = host::xml::serialize(doc);
    // Checked before anything is written, because load() refuses a larger file and the store could
    // then be neither read nor merged into.
    if (text.size() > kMaxSettingsBytes) return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
    // A new file beside the old one, renamed over it: readers see one or the other.
    const char* temp = "update-settings.xml.new";
    ::unlinkat(dir, temp, 0);
    // O_EXCL fails on an existing name, which is why a leftover of an interrupted write is
    // unlinked first; the exclusive lock keeps two writers from sharing the temporary name.
    int fd = ::openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return from_errno(errno);
    host::fs::UniqueFd file(fd);
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::unlinkat(dir, temp, 0);
            return from_errno(e);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so the final name does not come to point at content
    // that never reached the disk; a failure at either step leaves the old file in place.
    if (::fsync(fd) != 0 || ::renameat(dir, temp, dir, "update-settings.xml") != 0) {
        const int e = errno;
        ::unlinkat(dir, temp, 0);
        return from_errno(e);
    }
    return S_OK;
}

}  // namespace host::updmgr
