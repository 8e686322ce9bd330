#include "host/loader/loader.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "host/loader/elf.h"
#include "host/fs/root_kept.h"
#include "host/log/log.h"
#include "host/path/names.h"
#include "host/path/path.h"
#include "host/paths/paths.h"
#include "host/resources/resources.h"
#include "host/text/case.h"
#include "host/text/utf.h"
#include "host/trust/system_path.h"
#include "host/trust/trust.h"
#include "host/win/errors.h"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace host::loader {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLog = "loader";
constexpr DWORD kSearchFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                               LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32 |
                               LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
constexpr DWORD kDataFlags =
    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE;
constexpr int kMaxDepth = 16;

#if defined(__x86_64__)
#define HALVO_MULTIARCH "x86_64-linux-gnu"
#elif defined(__aarch64__)
#define HALVO_MULTIARCH "aarch64-linux-gnu"
#endif
// Where the system's own libraries are; a bare Linux library name is loaded from here
// without our signature check, as Windows loads its system libraries.
constexpr const char* kSystemDirs[] = {"/usr/lib/" HALVO_MULTIARCH, "/lib/" HALVO_MULTIARCH, "/usr/lib64",
                                       "/lib64", "/usr/lib", "/lib"};

struct Module {
    fs::path real_path;       // canonical path of the file it was read from
    fs::path requested_path;  // absolute, lexically normal path it was asked for by
    int memfd = -1;           // sealed copy of the verified bytes; -1 for system libraries
    void* handle = nullptr;   // dlopen handle; null for data files and for images still
                              // mapped by others after their last release here
    const std::uint8_t* image = nullptr;  // read-only view of the memfd
    std::size_t image_size = 0;
    long refs = 0;
    bool pinned = false;
    bool datafile = false;
    bool verified = false;
    bool attached = false;       // its DllMain said yes to the process attach
    std::string soname;          // DT_SONAME: what the dynamic linker matches needed names with
    std::vector<fs::path> deps;  // requested paths of the libraries loaded for it
};

struct State {
    std::recursive_mutex mutex;
    std::map<std::uintptr_t, Module> modules;  // by module handle
    std::set<fs::path> loading;                // cycle guard
    std::atomic<DWORD> default_dirs{0};
};
State& state() {
    static State* s = [] {
        auto* st = new State;
        // Resource readers find the bytes of our data-file handles through us.
        host::resources::set_module_resolver([](HMODULE h) -> std::optional<host::resources::ModuleLocation> {
            auto bytes = module_image(h);
            if (bytes.empty()) return std::nullopt;
            return host::resources::ModuleLocation{{}, std::as_bytes(bytes)};
        });
        return st;
    }();
    return *s;
}

std::uintptr_t value(HMODULE h) { return reinterpret_cast<std::uintptr_t>(h); }
HMODULE handle_of(std::uintptr_t v) { return reinterpret_cast<HMODULE>(v); }
std::string fd_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

fs::path program_path() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
    return fs::path(std::string(buf, static_cast<std::size_t>(n)));
}

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

LoadResult failure(DWORD error, HRESULT trust = S_OK) { return LoadResult{nullptr, error, trust}; }

// Images mapped in the process -----------------------------------------------------------

struct Image {
    std::uintptr_t base = 0;
    std::size_t size = 0;
    std::string name;
    bool main = false;
};

int collect_image(dl_phdr_info* info, std::size_t, void* data) {
    auto* out = static_cast<std::vector<Image>*>(data);
    std::uintptr_t lo = UINTPTR_MAX, hi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        lo = std::min<std::uintptr_t>(lo, ph.p_vaddr);
        hi = std::max<std::uintptr_t>(hi, ph.p_vaddr + ph.p_memsz);
    }
    if (lo > hi) return 0;
    lo &= ~static_cast<std::uintptr_t>(::getpagesize() - 1);
    out->push_back(Image{info->dlpi_addr + lo, hi - lo, info->dlpi_name ? info->dlpi_name : "", out->empty()});
    return 0;
}

std::vector<Image> images() {
    std::vector<Image> out;
    dl_iterate_phdr(collect_image, &out);
    return out;
}

std::optional<Image> image_at(std::uintptr_t base) {
    for (Image& i : images())
        if (i.base == base) return i;
    return std::nullopt;
}

std::uintptr_t base_of(void* handle) {
    link_map* lm = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0 || !lm || !lm->l_ld) return 0;
    Dl_info info{};
    if (dladdr(lm->l_ld, &info) == 0) return 0;
    return reinterpret_cast<std::uintptr_t>(info.dli_fbase);
}

// Module table --------------------------------------------------------------------------

using Iter = std::map<std::uintptr_t, Module>::iterator;

Iter find_loaded(State& st, const fs::path& path, bool datafile) {
    // A code module serves a data-file request too, as on Windows.
    for (auto it = st.modules.begin(); it != st.modules.end(); ++it) {
        const Module& m = it->second;
        if ((m.datafile && !datafile) || (m.requested_path != path && m.real_path != path)) continue;
        return it;
    }
    return st.modules.end();
}

void release(State& st, Iter it);
void forget(State& st, Iter it);
void drop_stale(State& st, std::uintptr_t base);
Iter move_to(State& st, Iter it, std::uintptr_t base);

void release_all(State& st, const std::vector<fs::path>& paths) {
    for (const fs::path& p : paths) {
        auto it = find_loaded(st, p, false);
        if (it != st.modules.end()) release(st, it);
    }
}

LoadResult load_file(State& st, const fs::path& dir, const std::string& name, DWORD flags, int depth);

// A library's optional entry point: its own exported DllMain, never one of a library it
// needs (dlsym on a handle searches those too).
using EntryPoint = BOOL (*)(HMODULE, DWORD, void*);
constexpr DWORD kProcessDetach = 0;
constexpr DWORD kProcessAttach = 1;

EntryPoint entry_point(const Module& m, std::uintptr_t base) {
    void* sym = m.handle ? ::dlsym(m.handle, "DllMain") : nullptr;
    Dl_info info{};
    if (!sym || !::dladdr(sym, &info) || reinterpret_cast<std::uintptr_t>(info.dli_fbase) != base) return nullptr;
    return reinterpret_cast<EntryPoint>(sym);
}

// The process attach after a load; false when the library refused it.
bool attach(Iter it) {
    Module& m = it->second;
    EntryPoint entry = entry_point(m, it->first);
    if (!entry) return true;
    m.attached = true;  // a refused attach is detached too, as on Windows
    if (!entry(handle_of(it->first), kProcessAttach, nullptr)) {
        host::log::error(kLog, "DllMain of " + m.real_path.string() + " refused the process attach");
        return false;
    }
    return true;
}

void detach(Iter it) {
    Module& m = it->second;
    if (!m.attached) return;
    m.attached = false;
    if (EntryPoint entry = entry_point(m, it->first)) entry(handle_of(it->first), kProcessDetach, nullptr);
}

// One more reference; an image others kept mapped after its last release here is opened
// again (its bytes were checked when it was first loaded).
LoadResult add_ref(State& st, Iter it) {
    if (!it->second.datafile && !it->second.handle) {
        void* handle = ::dlopen(fd_name(it->second.memfd).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return failure(ERROR_MOD_NOT_FOUND);
        // Unmapped since its release (what kept it went): mapped anew, maybe elsewhere.
        if (const std::uintptr_t base = base_of(handle); base && base != it->first) it = move_to(st, it, base);
        Module& m = it->second;
        m.handle = handle;
        for (const fs::path& dep : m.deps) {
            auto d = find_loaded(st, dep, false);
            if (d != st.modules.end()) add_ref(st, d);
        }
        if (!attach(it)) {
            ++m.refs;
            release(st, it);
            return failure(ERROR_DLL_INIT_FAILED);
        }
    }
    ++it->second.refs;
    return LoadResult{handle_of(it->first), 0, S_OK};
}

void release(State& st, Iter it) {
    Module& m = it->second;
    if (m.pinned || m.refs == 0 || --m.refs > 0) return;
    std::vector<fs::path> deps = std::move(m.deps);
    if (m.datafile) {
        forget(st, it);
        return;
    }
    detach(it);
    if (m.handle) ::dlclose(m.handle);
    m.handle = nullptr;
    if (m.memfd < 0) {
        host::resources::forget_module(handle_of(it->first));
        st.modules.erase(it);
        return;
    }
    // glibc finds loaded libraries by name: while anything keeps this image mapped (a
    // library that needs it, a thread-local destructor still to run), its descriptor, and
    // so its name, must stay. The dynamic linker unmaps it later without telling us: the
    // entry may then name an address that another image comes to hold.
    if (void* still = ::dlopen(fd_name(m.memfd).c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
        ::dlclose(still);
        m.deps = deps;
        host::log::verbose(kLog, "still mapped after its last release: " + m.real_path.string());
    } else {
        forget(st, it);
    }
    release_all(st, deps);
}

void forget(State& st, Iter it) {
    const Module& m = it->second;
    host::resources::forget_module(handle_of(it->first));
    ::munmap(const_cast<std::uint8_t*>(m.image), m.image_size);
    ::close(m.memfd);
    st.modules.erase(it);
}

// A base address holds one image: an entry still there for an image released here and
// since unmapped gives its place to the image mapped there now.
void drop_stale(State& st, std::uintptr_t base) {
    auto stale = st.modules.find(base);
    if (stale != st.modules.end() && !stale->second.handle && !stale->second.datafile) forget(st, stale);
}

Iter move_to(State& st, Iter it, std::uintptr_t base) {
    drop_stale(st, base);
    host::resources::forget_module(handle_of(it->first));
    Module m = std::move(it->second);
    st.modules.erase(it);
    return st.modules.emplace(base, std::move(m)).first;
}

// Loading -------------------------------------------------------------------------------

// The folder entry a file name stands for: the exact name, else the one entry equal to
// it ignoring case (the system compares names without case; Linux keeps the real case).
std::optional<std::string> find_entry(const fs::path& dir, const std::string& name) {
    struct stat st {};
    fs::path exact = dir / name;
    if (::fstatat(AT_FDCWD, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return name;
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return std::nullopt;
    std::u16string wanted = host::text::to_utf16(name);
    std::optional<std::string> found;
    bool ambiguous = false;
    while (dirent* e = ::readdir(d)) {
        if (!host::text::equals_nocase(host::text::to_utf16(e->d_name), wanted)) continue;
        if (found) ambiguous = true;
        found = e->d_name;
    }
    ::closedir(d);
    if (ambiguous) {
        host::log::warning(kLog, "more than one file in " + dir.string() + " is named " + name + " ignoring case");
        return std::nullopt;
    }
    return found;
}

// A sealed memory file with the first `length` bytes of `content`, and a read-only view of
// it: the library is loaded from it and its signature checked over it, so that nothing can
// change what was checked. The bytes go through in pieces: the file is never held whole in
// the process's own memory.
struct SealedImage {
    int fd = -1;
    void* view = MAP_FAILED;
    std::size_t size = 0;
    int error = 0;  // errno of the failed step; EIO when the file changed while it was copied
    void drop() {
        if (view != MAP_FAILED) ::munmap(view, size);
        if (fd >= 0) ::close(fd);
        view = MAP_FAILED;
        fd = -1;
    }
};

SealedImage sealed_image(const std::string& name, trust::Content& content, std::uint64_t length) {
    SealedImage s;
    s.size = static_cast<std::size_t>(length);
    std::string label = "halvo:" + name.substr(0, 200);
    s.fd = ::memfd_create(label.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
    if (s.fd < 0 && errno == EINVAL) s.fd = ::memfd_create(label.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    auto fail = [&](int e) {
        s.drop();
        s.error = e;
        return s;
    };
    if (s.fd < 0) return fail(errno);
    std::vector<std::uint8_t> piece(std::min<std::size_t>(s.size, std::size_t{1} << 18));
    for (std::size_t done = 0; done < s.size;) {
        const std::size_t want = std::min(piece.size(), s.size - done);
        if (!content.read(done, piece.data(), want)) return fail(EIO);
        for (std::size_t put = 0; put < want;) {
            ssize_t n = ::write(s.fd, piece.data() + put, want - put);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail(n < 0 ? errno : EIO);
            put += static_cast<std::size_t>(n);
        }
        done += want;
    }
    if (::fcntl(s.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return fail(errno);
    s.view = ::mmap(nullptr, s.size, PROT_READ, MAP_SHARED, s.fd, 0);
    if (s.view == MAP_FAILED) return fail(errno);
    return s;
}

// The file as the signature check reads it: the sealed copy's bytes first, then the rest
// of the opened file, which the copy leaves out. The digest runs over both, so a check that
// passes covers the copy's bytes as they are (the rest may be read later than the copy
// was made: a file that changed meanwhile fails the digest).
class CopyThenFile final : public trust::Content {
public:
    CopyThenFile(std::shared_ptr<trust::Content> copy, std::shared_ptr<trust::Content> file)
        : copy_(std::move(copy)), file_(std::move(file)) {}
    std::uint64_t size() const override { return file_->size(); }
    bool read(std::uint64_t offset, void* buffer, std::size_t length) override {
        if (offset > size() || size() - offset < length) return false;
        auto* out = static_cast<std::uint8_t*>(buffer);
        const std::uint64_t split = copy_->size();
        if (offset < split) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, split - offset));
            if (!copy_->read(offset, out, n)) return false;
            out += n, offset += n, length -= n;
        }
        return length == 0 || file_->read(offset, out, length);
    }
    bool unchanged() const override { return copy_->unchanged() && file_->unchanged(); }
    // Part of the bytes is the copy's: they stand for no one file's stamp.
    bool current_stamp(trust::FileStamp&) const override { return false; }

private:
    std::shared_ptr<trust::Content> copy_, file_;
};

DWORD dlopen_error(const char* text) {
    std::string_view t = text ? text : "";
    if (t.find("cannot open shared object") != std::string_view::npos) return ERROR_MOD_NOT_FOUND;
    if (t.find("undefined symbol") != std::string_view::npos) return ERROR_PROC_NOT_FOUND;
    return ERROR_BAD_EXE_FORMAT;
}

// The libraries an image needs: those in its own folder go through this loader first
// (so they are checked too); those already in the process, and system libraries, are
// left to the dynamic linker. The failure, when one was refused.
std::optional<LoadResult> load_dependencies(State& st, const fs::path& dir, const fs::path& requested,
                                            const ElfDeps& elf, int depth, std::vector<fs::path>& taken) {
    for (const std::string& needed : elf.needed) {
        if (needed.find('/') != std::string::npos) continue;
        fs::path dep = (dir / needed).lexically_normal();
        LoadResult r;
        if (auto loaded = find_loaded(st, dep, false); loaded != st.modules.end()) {
            r = add_ref(st, loaded);
        } else if (void* h = ::dlopen(needed.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
            ::dlclose(h);
            continue;
        } else if (struct stat sb {}; ::fstatat(AT_FDCWD, dep.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0) {
            r = load_file(st, dir, needed, 0, depth + 1);
        } else {
            continue;
        }
        if (!r.module) {
            host::log::error(kLog, "cannot load " + requested.string() + ": its dependency " + needed +
                                       " was not loaded (" + std::string(host::win::win32_name(r.error)) + ")");
            return r;
        }
        taken.push_back(dep);
        // The dynamic linker takes the loaded copy only when its library name is the needed
        // name; otherwise it would search for another, unchecked one.
        if (st.modules.at(value(r.module)).soname != needed) {
            host::log::error(kLog, "cannot load " + requested.string() + ": its dependency " + needed +
                                       " does not carry that library name");
            return failure(ERROR_BAD_EXE_FORMAT);
        }
    }
    return std::nullopt;
}

LoadResult load_file(State& st, const fs::path& dir, const std::string& name, DWORD flags, int depth) {
    std::error_code ec;
    fs::path requested = fs::absolute(dir / name, ec).lexically_normal();
    if (ec) return failure(ERROR_PATH_NOT_FOUND);
    const bool datafile = (flags & kDataFlags) != 0;
    if (auto it = find_loaded(st, requested, datafile); it != st.modules.end()) return add_ref(st, it);
    if (depth > kMaxDepth || st.loading.count(requested)) {
        host::log::error(kLog, "refused " + requested.string() + ": its dependencies form a cycle");
        return failure(ERROR_BAD_EXE_FORMAT);
    }

    trust::SignedFile file = trust::open_signed_file(requested);
    if (file.error != 0) {
        if (file.error == ENOENT) return failure(ERROR_MOD_NOT_FOUND);
        host::log::error(kLog, "refused " + requested.string() + ": the file " + file.what);
        return failure(file.error == EFBIG ? ERROR_BAD_EXE_FORMAT : host::win::win32_from_errno(file.error));
    }
    // A root process runs a library's code only from where root alone can change it, the
    // file opened being the one the walk reached (a signed library in a folder of someone
    // else's may be an old one or a test double).
    if (!datafile && ::geteuid() == 0) {
        auto held = host::fs::open_root_kept(requested);
        if (!held || held.st.dev != static_cast<std::uint64_t>(file.dev) ||
            held.st.ino != static_cast<std::uint64_t>(file.ino)) {
            host::log::error(kLog, "refused " + requested.string() + " in a root process: " +
                                       (held ? "the file changed while it was checked" : held.why));
            return failure(ERROR_ACCESS_DISABLED_BY_POLICY);
        }
    }
    // The same file under another name (its real path) is the module already loaded.
    if (auto it = find_loaded(st, file.real_path, datafile); it != st.modules.end()) return add_ref(st, it);

    // The bytes are copied into a sealed memory file first and everything after reads that
    // copy: the check, the dependencies and the load see the same bytes.
    // A library's copy holds what the dynamic linker reads (not its debug information, which
    // may be most of the file); a data file's copy holds the whole file for its readers.
    SealedImage image;
    std::span<const std::uint8_t> bytes;
    const std::uint64_t file_size = file.opened->size();
    std::uint64_t kept = file_size;
    if (!datafile) {
        auto extent = loaded_extent([&](std::uint64_t at, void* out, std::size_t n) { return file.opened->read(at, out, n); });
        if (extent) kept = std::min(*extent, file_size);
    }
    if (file_size != 0) {
        image = sealed_image(requested.filename().string(), *file.opened, kept);
        if (image.error != 0) {
            host::log::error(kLog, "cannot load " + requested.string() + ": " +
                                       (image.error == EIO ? std::string("the file changed while it was read")
                                                           : "no memory copy of it can be made (" +
                                                                 std::string(std::strerror(image.error)) + ")"));
            return failure(image.error == EIO ? ERROR_BAD_EXE_FORMAT : host::win::win32_from_errno(image.error));
        }
        bytes = {static_cast<const std::uint8_t*>(image.view), image.size};
    }
    // The check reads the copy through its descriptor: its pages stay out of the view.
    if (image.fd >= 0)
        file.opened = std::make_shared<CopyThenFile>(trust::descriptor_content(image.fd, kept), std::move(file.opened));

    std::vector<fs::path> taken;
    std::string soname;
    if (!datafile) {
        trust::Verdict verdict = trust::verify(file);
        // Like Windows' loader, an expired signing certificate does not stop a library
        // whose signature and chain are otherwise good.
        const bool expired = verdict.status == trust::Status::Expired;
        if (expired)
            host::log::warning(kLog, "loading " + requested.string() +
                                         " although a certificate of its signature is outside its validity period "
                                         "(CERT_E_EXPIRED)");
        if (!verdict.trusted() && !expired) {
            HRESULT hr = verdict.hresult();
            host::log::error(kLog, "refused " + requested.string() + ": " + std::string(trust::describe(verdict.status)) +
                                       " (" + verdict.detail + "), " + std::string(host::win::hresult_name(hr)) + " " +
                                       hex32(static_cast<std::uint32_t>(hr)));
            image.drop();
            return failure(ERROR_INVALID_IMAGE_HASH, hr);
        }
        // The copy was cut where the headers read before the check said: the checked
        // headers must say the same (the file may have changed before the copy was made).
        if (kept < file_size) {
            auto extent = loaded_extent([&](std::uint64_t at, void* out, std::size_t n) {
                if (at > bytes.size() || bytes.size() - at < n) return false;
                std::memcpy(out, bytes.data() + at, n);
                return true;
            });
            if (!extent || *extent > kept) {
                host::log::error(kLog, "refused " + requested.string() + ": the file changed while it was read");
                image.drop();
                return failure(ERROR_BAD_EXE_FORMAT);
            }
        }
        ElfDeps elf = read_elf_deps(bytes);
        if (!elf.error.empty()) {
            host::log::error(kLog, "refused " + requested.string() + ": " + elf.error);
            image.drop();
            return failure(ERROR_BAD_EXE_FORMAT);
        }
        soname = elf.soname;
        st.loading.insert(requested);
        auto refused = load_dependencies(st, requested.parent_path(), requested, elf, depth, taken);
        st.loading.erase(requested);
        if (refused) {
            release_all(st, taken);
            image.drop();
            return *refused;
        }
    } else if (bytes.empty()) {
        return failure(ERROR_BAD_EXE_FORMAT);
    }

    Module m;
    m.real_path = file.real_path;
    m.requested_path = requested;
    m.datafile = datafile;
    m.verified = !datafile;
    m.soname = soname;
    m.deps = taken;
    m.refs = 1;
    m.memfd = image.fd;
    void* view = image.view;
    m.image = static_cast<const std::uint8_t*>(view);
    m.image_size = image.size;
    std::uintptr_t key = 0;
    if (datafile) {
        key = reinterpret_cast<std::uintptr_t>(view) | ((flags & LOAD_LIBRARY_AS_IMAGE_RESOURCE) ? 2u : 1u);
    } else {
        ::dlerror();
        m.handle = ::dlopen(fd_name(m.memfd).c_str(), RTLD_NOW | RTLD_LOCAL);
        key = m.handle ? base_of(m.handle) : 0;
        if (!key) {
            const char* why = ::dlerror();
            host::log::error(kLog, "cannot load " + requested.string() + ": " + (why ? why : "no base address"));
            if (m.handle) ::dlclose(m.handle);
            ::munmap(view, m.image_size);
            ::close(m.memfd);
            release_all(st, taken);
            return failure(dlopen_error(why));
        }
        host::log::verbose(kLog, "loaded " + m.real_path.string());
        drop_stale(st, key);
    }
    auto it = st.modules.emplace(key, std::move(m)).first;
    // Windows' order: a library that refuses the attach is detached and unloaded again.
    if (!datafile && !attach(it)) {
        release(st, it);
        return failure(ERROR_DLL_INIT_FAILED);
    }
    return LoadResult{handle_of(key), 0, S_OK};
}

bool is_system_library_name(const std::string& name) {
    if (name.rfind("lib", 0) != 0) return false;
    std::size_t so = name.find(".so");
    return so != std::string::npos && (so + 3 == name.size() || name[so + 3] == '.');
}

// A system library by its bare Linux name: from the system's folders, unchecked.
LoadResult load_system_library(State& st, const std::string& name) {
    for (const char* dir : kSystemDirs) {
        fs::path p = fs::path(dir) / name;
        struct stat sb {};
        if (::stat(p.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
        void* h = ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
        std::uintptr_t key = h ? base_of(h) : 0;
        if (!key) {
            if (h) ::dlclose(h);
            return failure(dlopen_error(::dlerror()));
        }
        auto it = st.modules.find(key);
        if (it != st.modules.end()) {
            ::dlclose(h);  // one glibc reference per module here
            return add_ref(st, it);
        }
        Module m;
        std::error_code ec;
        m.real_path = fs::canonical(p, ec);
        if (ec) m.real_path = p;
        m.requested_path = p;
        m.handle = h;
        m.refs = 1;
        st.modules.emplace(key, std::move(m));
        return LoadResult{handle_of(key), 0, S_OK};
    }
    return failure(ERROR_MOD_NOT_FOUND);
}

std::vector<fs::path> search_dirs(DWORD search, bool& system) {
    bool app = !search || (search & (LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS));
    system = !search || (search & (LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS));
    std::vector<fs::path> dirs;
    if (app) dirs.push_back(program_path().parent_path());
    if (system) {
        fs::path install = host::paths::install_dir();
        if (dirs.empty() || dirs.front() != install) dirs.push_back(install);
    }
    return dirs;
}

Iter find_by_name(State& st, const fs::path& path) {
    std::string file = library_file_name(path.filename().string());
    if (!path.has_parent_path()) {
        std::u16string wanted = host::text::to_utf16(file);
        for (auto it = st.modules.begin(); it != st.modules.end(); ++it) {
            const Module& m = it->second;
            if (m.datafile || m.refs == 0) continue;
            if (host::text::equals_nocase(host::text::to_utf16(m.requested_path.filename().string()), wanted) ||
                host::text::equals_nocase(host::text::to_utf16(m.real_path.filename().string()), wanted))
                return it;
        }
        return st.modules.end();
    }
    std::error_code ec;
    fs::path full = fs::absolute(path.parent_path() / file, ec).lexically_normal();
    auto it = find_loaded(st, full, false);
    return it != st.modules.end() && it->second.refs > 0 ? it : st.modules.end();
}

// A module not loaded here (the program, a library the dynamic linker loaded), by name.
HMODULE find_image_by_name(const fs::path& path) {
    std::string file = library_file_name(path.filename().string());
    std::u16string wanted = host::text::to_utf16(file);
    for (const Image& i : images()) {
        fs::path p = i.main ? program_path() : fs::path(i.name);
        std::error_code ec;
        bool match = path.has_parent_path()
                         ? p == fs::absolute(path.parent_path() / file, ec).lexically_normal()
                         : host::text::equals_nocase(host::text::to_utf16(p.filename().string()), wanted);
        if (match) return handle_of(i.base);
    }
    return nullptr;
}

// The Linux form of a module name the system gives: a bare name stays bare (the search
// chooses its folder), a path goes through the drive map. The file name is translated on
// its own, so that a trailing dot ("no extension") survives.
std::optional<fs::path> linux_module_name(std::u16string_view name, DWORD& error) {
    auto [folder, file] = host::path::split(name);
    const bool no_extension = !file.empty() && file.back() == u'.';
    if (no_extension) file.remove_suffix(1);
    std::string linux_file;
    if (file.empty() || !host::path::name_to_linux(file, linux_file)) {
        error = file.empty() ? ERROR_INVALID_PARAMETER : ERROR_INVALID_NAME;
        return std::nullopt;
    }
    if (no_extension) linux_file += '.';
    if (name.find_first_of(u"\\/:") == std::u16string_view::npos) return fs::path(linux_file);
    std::error_code ec;
    auto dir = host::trust::linux_path_from_system(folder.empty() ? std::u16string_view(u".") : folder, ec);
    if (!dir) {
        error = static_cast<DWORD>(ec.value());
        return std::nullopt;
    }
    return *dir / linux_file;
}

HMODULE program_module() {
    auto all = images();
    return all.empty() ? nullptr : handle_of(all.front().base);
}

}  // namespace

std::string library_file_name(std::string_view name) {
    std::string n(name);
    std::size_t dot = n.rfind('.');
    if (dot == std::string::npos) n += ".dll";
    else if (dot + 1 == n.size()) return n.substr(0, dot);
    if (n.size() > 4 && host::text::equals_ascii_nocase(std::string_view(n).substr(n.size() - 4), ".dll"))
        return "lib" + n.substr(0, n.size() - 4) + ".so";
    return n;
}

LoadResult load_library(const fs::path& path, DWORD flags) {
    if ((flags & LOAD_WITH_ALTERED_SEARCH_PATH) && (flags & kSearchFlags)) return failure(ERROR_INVALID_PARAMETER);
    std::string file = library_file_name(path.filename().string());
    if (file.empty()) return failure(ERROR_INVALID_PARAMETER);
    State& st = state();
    std::lock_guard lock(st.mutex);
    if (path.has_parent_path()) {
        fs::path dir = path.parent_path();
        auto entry = find_entry(dir, file);
        if (!entry) return failure(ERROR_MOD_NOT_FOUND);
        return load_file(st, dir, *entry, flags, 0);
    }
    DWORD search = flags & kSearchFlags;
    if (!search) search = st.default_dirs.load();
    bool system = false;
    for (const fs::path& dir : search_dirs(search, system)) {
        if (auto entry = find_entry(dir, file)) return load_file(st, dir, *entry, flags, 0);
    }
    if (system && !(flags & kDataFlags) && is_system_library_name(file)) return load_system_library(st, file);
    return failure(ERROR_MOD_NOT_FOUND);
}

std::optional<fs::path> module_path(HMODULE module) {
    if (!module) return program_path();
    {
        State& st = state();
        std::lock_guard lock(st.mutex);
        auto it = st.modules.find(value(module));
        if (it != st.modules.end()) {
            if (it->second.datafile) return std::nullopt;
            return it->second.real_path;
        }
    }
    auto image = image_at(value(module));
    if (!image) return std::nullopt;
    if (image->main) return program_path();
    return fs::path(image->name);
}

HMODULE module_from_address(const void* address) {
    Dl_info info{};
    if (!address || ::dladdr(address, &info) == 0 || !info.dli_fbase) return nullptr;
    return static_cast<HMODULE>(info.dli_fbase);
}

std::span<const std::uint8_t> module_image(HMODULE module) {
    State& st = state();
    std::lock_guard lock(st.mutex);
    auto it = st.modules.find(value(module));
    if (it == st.modules.end() || !it->second.image) return {};
    return {it->second.image, it->second.image_size};
}

std::vector<ModuleInfo> loaded_modules() {
    std::vector<Image> all = images();
    State& st = state();
    std::lock_guard lock(st.mutex);
    std::vector<ModuleInfo> out;
    for (const Image& i : all) {
        ModuleInfo info{handle_of(i.base), i.size, i.main ? program_path() : fs::path(i.name), false};
        auto it = st.modules.find(i.base);
        if (it != st.modules.end()) {
            info.path = it->second.real_path;
            info.verified = it->second.verified;
        }
        out.push_back(std::move(info));
    }
    return out;
}

}  // namespace host::loader

using namespace host::loader;

HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
    if (!lpLibFileName || hFile || !*lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    DWORD error = 0;
    auto path = linux_module_name(std::u16string_view(lpLibFileName, host::text::wcslen16(lpLibFileName)), error);
    if (!path) {
        SetLastError(error);
        return nullptr;
    }
    LoadResult r = load_library(*path, dwFlags);
    if (!r.module) SetLastError(r.error);
    return r.module;
}

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) { return LoadLibraryExW(lpLibFileName, nullptr, 0); }

BOOL FreeLibrary(HMODULE hLibModule) {
    State& st = state();
    {
        std::lock_guard lock(st.mutex);
        auto it = st.modules.find(value(hLibModule));
        if (it != st.modules.end()) {
            release(st, it);
            return TRUE;
        }
    }
    // A module not loaded here (the program, a library of the dynamic linker's): nothing to release.
    if (hLibModule && image_at(value(hLibModule))) return TRUE;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    // No ordinals in ELF.
    if (reinterpret_cast<std::uintptr_t>(lpProcName) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* sym = nullptr;
    {
        State& st = state();
        std::lock_guard lock(st.mutex);
        auto it = hModule ? st.modules.find(value(hModule)) : st.modules.end();
        if (it != st.modules.end()) {
            if (!it->second.handle) {
                SetLastError(ERROR_MOD_NOT_FOUND);
                return nullptr;
            }
            sym = ::dlsym(it->second.handle, lpProcName);
        } else {
            auto image = hModule ? image_at(value(hModule)) : image_at(value(program_module()));
            if (!image) {
                SetLastError(ERROR_MOD_NOT_FOUND);
                return nullptr;
            }
            void* h = image->main ? ::dlopen(nullptr, RTLD_LAZY) : ::dlopen(image->name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
            if (h) {
                sym = ::dlsym(h, lpProcName);
                ::dlclose(h);
            }
        }
    }
    if (!sym) SetLastError(ERROR_PROC_NOT_FOUND);
    return reinterpret_cast<FARPROC>(sym);
}

HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
    HMODULE h = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, lpModuleName, &h)) return h;
    return nullptr;
}

BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
    constexpr DWORD known = GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
    if (phModule) *phModule = nullptr;
    if (!phModule || (dwFlags & ~known) ||
        ((dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) && (dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    State& st = state();
    std::lock_guard lock(st.mutex);
    HMODULE found = nullptr;
    auto it = st.modules.end();
    if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
        found = module_from_address(lpModuleName);
        it = st.modules.find(value(found));
    } else if (!lpModuleName) {
        found = program_module();
    } else {
        DWORD error = 0;
        auto path = linux_module_name(std::u16string_view(lpModuleName, host::text::wcslen16(lpModuleName)), error);
        if (path) {
            it = find_by_name(st, *path);
            found = it != st.modules.end() ? handle_of(it->first) : find_image_by_name(*path);
        }
    }
    if (!found) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    if (it != st.modules.end()) {
        if (!(dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) && !add_ref(st, it).module) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) it->second.pinned = true;
    }
    *phModule = found;
    return TRUE;
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    auto path = module_path(hModule);
    if (!path) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    std::error_code ec;
    auto system = host::trust::system_path_from_linux(*path, ec);
    if (!system) {
        SetLastError(static_cast<DWORD>(ec.value()));
        return 0;
    }
    const std::u16string& text = *system;
    if (!lpFilename || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::size_t n = std::min<std::size_t>(text.size(), nSize - 1);
    std::copy_n(text.data(), n, lpFilename);
    lpFilename[n] = u'\0';
    if (text.size() >= nSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    return static_cast<DWORD>(n);
}

BOOL SetDefaultDllDirectories(DWORD DirectoryFlags) {
    constexpr DWORD allowed = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                              LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32 |
                              LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
    if (!DirectoryFlags || (DirectoryFlags & ~allowed)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    state().default_dirs.store(DirectoryFlags);
    return TRUE;
}
