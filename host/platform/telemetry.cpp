/*
 * Takes telemetry events over COM and appends each as one line of UTF-8 JSON to a file that is
 * rotated by size. TelemetryServer registers a Factory, whose TelemetryObjects pass their events
 * to one shared TelemetryLog. The log checks and rewrites the event first, then opens, rotates and
 * writes the file under its mutex. Factory and objects share ownership of the log, so it outlives
 * a server stop for as long as one of them remains.
 */
#include "host/platform/telemetry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "host/log/log.h"
#include "host/paths/paths.h"
#include "host/platform/internal.h"

namespace host::platform {

namespace {

constexpr std::string_view kLog = "telemetry";

using Utf8Writer = rapidjson::Writer<rapidjson::StringBuffer, detail::JsonEncoding, rapidjson::UTF8<>>;

// Reference counting for the COM classes below. The count starts at 0, so whoever creates an
// object must take a reference before passing it on; the release that returns to 0 deletes it.
template <typename... Itfs>
class Object : public Itfs... {
public:
    virtual ~Object() = default;
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.add(); }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = refs_.release();
        if (n == 0) delete this;
        return n;
    }

private:
    host::com::RefCount refs_{0};
};

class TelemetryObject final : public Object<ITelemetryEvents> {
public:
    explicit TelemetryObject(std::shared_ptr<TelemetryLog> log) : log_(std::move(log)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != ITelemetryEvents::iid) return E_NOINTERFACE;
        *ppv = static_cast<ITelemetryEvents*>(this);
        AddRef();
        return S_OK;
    }
    // Only the event text is used; the other two arguments are ignored. Its length comes from the
    // BSTR itself, so an embedded NUL does not cut the event short.
    HRESULT STDMETHODCALLTYPE TrackEvent(BSTR, BSTR event_json, BSTR) override {
        if (!event_json) return E_INVALIDARG;
        HRESULT hr = log_->write(std::u16string_view(event_json, SysStringLen(event_json)));
        if (hr == E_INVALIDARG) {
            auto caller = host::com::current_caller();
            host::log::warning(kLog, "refused an event that is not one JSON object from uid " +
                                         (caller ? std::to_string(caller->uid) : std::string("?")));
        }
        return hr;
    }

private:
    std::shared_ptr<TelemetryLog> log_;
};

// Answers the plain class-object interface and the maker's own.
class Factory final : public Object<IClassFactory, IQvClassFactory> {
public:
    explicit Factory(std::shared_ptr<TelemetryLog> log) : log_(std::move(log)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Both bases contain an IUnknown, and COM identity requires the same pointer for every
        // IUnknown query, so it is always answered through IClassFactory.
        if (riid == IID_IUnknown || riid == IID_IClassFactory) *ppv = static_cast<IClassFactory*>(this);
        else if (riid == IQvClassFactory::iid) *ppv = static_cast<IQvClassFactory*>(this);
        else return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return Object::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return Object::Release(); }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer) return CLASS_E_NOAGGREGATION;
        return CreateInstance(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // The local pointer keeps the object alive during the query. On success the caller holds
        // its own reference; on failure the object is deleted when this one goes.
        host::com::ComPtr<TelemetryObject> o(new TelemetryObject(log_));
        return o->QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    std::shared_ptr<TelemetryLog> log_;
};

}  // namespace

// The open file and its running size, both guarded by the mutex. An fd of -1 means "not open", and
// the next write then opens the file.
struct TelemetryLog::State {
    Options options;
    std::mutex mutex;
    int fd = -1;
    std::uint64_t size = 0;

    ~State() {
        if (fd >= 0) ::close(fd);
    }
    bool open_file() {
        std::error_code ec;
        std::filesystem::create_directories(options.file.parent_path(), ec);
        // Appends to an existing file, creates a new one readable by its owner only, and fails if
        // the last path component is a symbolic link. An error from creating the folders is not
        // checked above because it shows up here.
        fd = ::open(options.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            host::log::error(kLog, "cannot open " + options.file.string() + ": " + std::strerror(errno));
            return false;
        }
        struct stat st{};
        // Counting starts from what is already in the file, so the size limit also holds across
        // restarts.
        size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        return true;
    }
};

TelemetryLog::TelemetryLog(Options options) : state_(std::make_unique<State>()) {
    if (options.file.empty()) options.file = host::paths::data_dir() / "telemetry" / "events.jsonl";
    state_->options = std::move(options);
}

TelemetryLog::~TelemetryLog() = default;

const std::filesystem::path& TelemetryLog::file() const { return state_->options.file; }

HRESULT TelemetryLog::write(std::u16string_view json) {
    // The limit counts UTF-16 units of the incoming text, not the bytes written later.
    if (json.size() > state_->options.max_event) return E_INVALIDARG;
    detail::JsonDocument doc;
    if (!detail::parse_object(json, doc)) return E_INVALIDARG;
    rapidjson::StringBuffer out;
    // Writing the parsed document anew drops the sender's line breaks and escapes those inside
    // strings, so an event always fills exactly one line. This happens before the lock, so a large
    // event does not hold up other writers.
    Utf8Writer w(out);
    if (!doc.Accept(w)) return E_INVALIDARG;  // a lone surrogate has no UTF-8 form
    std::string line(out.GetString(), out.GetSize());
    line.push_back('\n');

    std::lock_guard<std::mutex> lock(state_->mutex);
    State& s = *state_;
    if (s.fd < 0 && !s.open_file()) return STG_E_WRITEFAULT;
    // With max_bytes 1000 and 950 bytes in the file, a 50-byte line still fits (1000) and a
    // 60-byte line rotates first (1010). An empty file is never rotated, so a line longer than the
    // limit is still written.
    if (s.size > 0 && s.size + line.size() > s.options.max_bytes) {
        // The full file becomes "<file>.1" (replacing the one before) and a new one starts.
        ::close(s.fd);
        s.fd = -1;
        std::filesystem::path old = s.options.file;
        old += ".1";
        // If the rename fails, open_file reopens the same file and reads its size again; the event
        // is still appended, and the next write that exceeds the limit tries to rotate again.
        if (::rename(s.options.file.c_str(), old.c_str()) != 0)
            host::log::warning(kLog, "cannot rotate " + s.options.file.string() + ": " + std::strerror(errno));
        if (!s.open_file()) return STG_E_WRITEFAULT;
    }
    // One write per line with O_APPEND: lines of concurrent writers never mix.
    std::size_t done = 0;
    // write may take only part of the line or be interrupted by a signal; the loop goes on from
    // the first byte not yet written.
    while (done < line.size()) {
        ssize_t n = ::write(s.fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            host::log::error(kLog, "cannot write " + s.options.file.string() + ": " + std::strerror(errno));
            ::close(s.fd);
            // The size has not been advanced for bytes already written, so the file is closed and
            // the next event reopens it and takes the true size from disk.
            s.fd = -1;
            return STG_E_WRITEFAULT;
        }
        done += static_cast<std::size_t>(n);
    }
    s.size += line.size();
    return S_OK;
}

TelemetryServer::TelemetryServer() = default;

TelemetryServer::~TelemetryServer() { stop(); }

// Does not touch the log file, which is opened by the first event; a bad path therefore shows up
// in write, not here. The caller rule is set before the class is registered, so it applies from
// the first activation.
HRESULT TelemetryServer::start(TelemetryLog::Options options) {
    stop();
    log_ = std::make_shared<TelemetryLog>(std::move(options));
    host::com::set_class_caller_rule(CLSID_TelemetryServer, host::com::CallerRule::any_user());
    host::com::ComPtr<Factory> factory(new Factory(log_));
    HRESULT hr = CoRegisterClassObject(CLSID_TelemetryServer, static_cast<IClassFactory*>(factory.get()),
                                       CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie_);
    if (FAILED(hr)) {
        cookie_ = 0;
        // Without a registration nobody can reach the log, so the server returns to its stopped
        // state.
        log_.reset();
    }
    return hr;
}

// Revokes the class before dropping the log. Objects already handed out keep their own share of it
// and can go on writing.
void TelemetryServer::stop() {
    if (cookie_) CoRevokeClassObject(cookie_);
    cookie_ = 0;
    log_.reset();
}

}  // namespace host::platform
