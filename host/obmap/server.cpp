// libobmap.so: the suite's infection-map report server, in-process. A report object makes
// info objects; sending one appends its pairs as one line of the report file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/obmap/obmap.h"
#include "host/obmap/report_format.h"
#include "host/paths/paths.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using host::obmap::IQvObMapInfo;
using host::obmap::IQvObMapReport;

constexpr IID kIQvClassFactory = host::win::make_guid("FD542581-722E-45BE-BED4-62A1BE46AF03");
constexpr std::size_t kMaxPairs = 4096;
constexpr std::size_t kMaxText = 32767;
constexpr HRESULT kWriteFault = static_cast<HRESULT>(0x8003001D);  // STG_E_WRITEFAULT

// Live report and info objects, counted by the Dispatch constructor and destructor. With
// g_factory_refs it decides whether the library may be unloaded.
std::atomic<long> g_objects{0};
std::atomic<long> g_factory_refs{0};  // references to the class object handed out
// Guards g_live_infos, the addresses of the info objects now alive. They are stored as
// IQvObMapInfo pointers turned into void*, and lookups must use the same type for the addresses to
// match.
std::mutex g_live_lock;
std::set<const void*> g_live_infos;

// A BSTR keeps its length in bytes in the 4 bytes before the text: "ab" has 4 there, giving 2
// units. Going by that length keeps embedded NULs. A null BSTR is an empty string.
std::u16string from_bstr(BSTR b) {
    if (!b) return {};
    std::uint32_t bytes;
    std::memcpy(&bytes, reinterpret_cast<const char*>(b) - 4, 4);
    return std::u16string(b, bytes / 2);
}

// Reference counting and the refused dispatch operations, shared by both object classes. The count
// starts at 0, so whoever makes an object must call AddRef before anything can call Release.
template <class Itf>
class Dispatch : public Itf {
public:
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, void** info) override {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, const WCHAR**, UINT, LCID, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(LONG, REFIID, LCID, WORD, void*, void*, void*, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == Itf::iid) {
            *ppv = static_cast<Itf*>(this);
            this->AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because the object's memory is gone after the delete. The
        // virtual destructor lets that delete reach the derived class.
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

protected:
    Dispatch() { ++g_objects; }
    virtual ~Dispatch() { --g_objects; }

private:
    std::atomic<ULONG> refs_{0};
};

// An info object is listed in g_live_infos from construction to destruction, which is how
// SendVirusInfo recognises it. Its own lock guards the pairs.
class Info final : public Dispatch<IQvObMapInfo> {
public:
    Info() {
        std::lock_guard lock(g_live_lock);
        g_live_infos.insert(static_cast<IQvObMapInfo*>(this));
    }
    ~Info() override {
        std::lock_guard lock(g_live_lock);
        g_live_infos.erase(static_cast<IQvObMapInfo*>(this));
    }
    HRESULT STDMETHODCALLTYPE AddInfo(BSTR name, BSTR value) override {
        // A null name is refused, but a null value is stored as an empty one.
        if (!name) return E_INVALIDARG;
        auto n = from_bstr(name), v = from_bstr(value);
        if (n.size() > kMaxText || v.size() > kMaxText) return E_INVALIDARG;
        std::lock_guard lock(lock_);
        if (pairs_.size() >= kMaxPairs) return E_OUTOFMEMORY;
        pairs_.emplace_back(std::move(n), std::move(v));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ClearInfo() override {
        std::lock_guard lock(lock_);
        pairs_.clear();
        return S_OK;
    }
    // Returns a copy made under the lock, so formatting and writing a report do not hold up
    // AddInfo or ClearInfo.
    std::vector<std::pair<std::u16string, std::u16string>> pairs() {
        std::lock_guard lock(lock_);
        return pairs_;
    }

private:
    std::mutex lock_;
    std::vector<std::pair<std::u16string, std::u16string>> pairs_;
};

HRESULT write_report(const std::string& line) {
    const auto file = host::obmap::report_file(host::paths::data_dir());
    // The error is not looked at here: if the folder is missing, the open below fails and gives
    // the write fault.
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    // O_APPEND puts the line at the current end of the file, O_NOFOLLOW makes the open fail if the
    // file itself is a symbolic link, and a new file gets at most owner access.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return kWriteFault;
    struct stat st{};
    // A device or a pipe under this name is refused before anything is written.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        ::flock(fd, LOCK_EX);
        // The line goes out in one write under the file lock, so writers that take the lock do not
        // mix their lines. An interrupted write is repeated; a short one is reported as a fault
        // and not continued.
        ssize_t n;
        do n = ::write(fd, line.data(), line.size());
        while (n < 0 && errno == EINTR);
        ok = n == static_cast<ssize_t>(line.size());
        ::flock(fd, LOCK_UN);
    }
    ::close(fd);
    return ok ? S_OK : kWriteFault;
}

class Report final : public Dispatch<IQvObMapReport> {
public:
    HRESULT STDMETHODCALLTYPE CreateVirusInfo(IQvObMapInfo** info) override {
        if (!info) return E_POINTER;
        auto* made = new Info();
        // Takes the count from 0 to 1, the reference the caller must release.
        made->AddRef();
        *info = made;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SendVirusInfo(IQvObMapInfo* info) override {
        {
            std::lock_guard lock(g_live_lock);
            // The pointer is looked up by address and not followed, so a released object can be
            // refused. Info objects alone enter the set, which makes the cast to Info below valid.
            // The lock ends with this block, so the caller must hold its reference until the call
            // returns.
            if (!info || !g_live_infos.count(info)) return E_INVALIDARG;
        }
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&now, &tm);
        // The format yields 19 characters, the length parse_report_line demands, in UTC.
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
        return write_report(host::obmap::format_report_line(stamp, static_cast<Info*>(info)->pairs()));
    }
};

struct IQvClassFactory : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(REFIID riid, void** ppv) = 0;

protected:
    ~IQvClassFactory() = default;
};

class Factory final : public IQvClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == kIQvClassFactory) {
            *ppv = static_cast<IQvClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The factory is static, but a reference to it holds the library: DllCanUnloadNow
    // counts them, so a caller between getting the factory and creating through it never
    // finds the library gone.
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++g_factory_refs) + 1; }
    // The added 1 stands for the static object itself: after one AddRef, which returns 2, this
    // returns 1. Nothing is deleted at zero.
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--g_factory_refs) + 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        auto* report = new Report();
        // Holds the new report during QueryInterface. On success the Release below leaves the
        // caller's reference; for an unknown interface it drops the last one and frees the report.
        report->AddRef();
        const HRESULT hr = report->QueryInterface(riid, ppv);
        report->Release();
        return hr;
    }
};

Factory g_factory;

}  // namespace

// The reference handed out is counted by the factory's QueryInterface, so the library stays in use
// until the caller releases it.
EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (clsid != host::obmap::CLSID_QvObMap) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

// Both counts matter: a caller may hold the factory before any object exists, or an object after
// letting the factory go.
EXPORT HRESULT DllCanUnloadNow() { return g_objects.load() == 0 && g_factory_refs.load() == 0 ? S_OK : S_FALSE; }
EXPORT HRESULT DllRegisterServer() { return S_OK; }
EXPORT HRESULT DllUnregisterServer() { return S_FALSE; }
