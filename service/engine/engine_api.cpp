/*
 * Passes scan, trust, cancel, reset and repair hand-over calls on to one engine scanner, through a
 * pointer the front only borrows. Initialize comes first; until it has taken the scanner, the
 * forwarding calls return an error. The interface's scan overloads call the richer ones, which
 * take the lock and choose the scanner call, and then convert the detection record or pack the
 * trust answer. The domain's flag outlives Uninitialize, so a domain gives out its scanner a
 * single time.
 */
#include "service/engine/engine_api.h"

#include <mutex>

#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/telemetry_helper.h"
#include "service/onaccess/scan_types.h"

namespace halvo {

namespace {

std::error_code generic(std::errc e) { return std::make_error_code(e); }

// A shared hold of the lock taken without waiting.
class try_shared {
public:
    // The standard lets try_lock_shared fail even with no exclusive holder, so a refused hold
    // means "try again", not proof that a reset is running.
    explicit try_shared(std::shared_mutex& m) : m_(m), held_(m.try_lock_shared()) {}
    ~try_shared() {
        // Unlocking a shared_mutex that this thread does not hold is undefined, so a refused hold
        // must release nothing.
        if (held_) m_.unlock_shared();
    }
    explicit operator bool() const { return held_; }

private:
    std::shared_mutex& m_;
    bool held_;
};

}  // namespace

ririduda_front_domain& ririduda_front_domain::process_wide() {
    static ririduda_front_domain domain;
    return domain;
}

RIRidudaApiImpl::RIRidudaApiImpl()
    : RIRidudaApiImpl(ririduda_front_domain::process_wide(), [] { return &AVScanner::instance(); }) {}

RIRidudaApiImpl::RIRidudaApiImpl(ririduda_front_domain& domain, ScannerSource source)
    : domain_(domain), source_(std::move(source)) {}

RIRidudaApiImpl::~RIRidudaApiImpl() = default;

std::error_code RIRidudaApiImpl::Initialize(MicrosoftPredicate predicate) {
    std::unique_lock lock(domain_.lock);
    // A repeated call keeps the scanner and the first predicate; the one passed now is dropped.
    if (scanner_) return {};
    // Another front (or this one before Uninitialize) took the scanner: this front has
    // none, and saying success would leave every scan failing without a cause.
    if (domain_.initialized_once)
        return KOL_REPORT(generic(std::errc::not_connected), u"Engine scanner already taken: not initialized");
    predicate_ = std::move(predicate);
    // Set before the source is asked, so a source that is empty or yields null still uses up the
    // domain's one turn.
    domain_.initialized_once = true;
    scanner_ = source_ ? source_() : nullptr;
    if (!scanner_) return KOL_REPORT(generic(std::errc::not_connected), u"Not initialized");
    if (auto e = scanner_->initialize(predicate_)) {
        // The cast keeps the bit pattern of a negative code: -2147467259 is sent as 0x80004005.
        TelemetryHelper::send_kol_state_error(telemetry_component::riri_duda, telemetry_reason::startup,
                             static_cast<std::uint32_t>(e.value()));
        return e;  // the scanner stays: a later Reset retries
    }
    return {};
}

void RIRidudaApiImpl::Uninitialize() {
    (void)CancelScanning();
    // The cancel above has to come first: it takes the same lock shared, which this thread cannot
    // do while holding it exclusively. This line then waits until the running scans have released
    // their shared holds.
    std::unique_lock lock(domain_.lock);
    scanner_ = nullptr;
}

std::error_code RIRidudaApiImpl::CancelScanning() {
    try_shared lock(domain_.lock);
    // The lock is tested before the pointer: scanner_ changes under the exclusive lock, so it may
    // be read only while a hold is in place.
    if (!lock || !scanner_)
        return KOL_REPORT(generic(std::errc::resource_unavailable_try_again),
                          u"Unable to cancel scan: can not get access to interface");
    scanner_->CancelScanning();
    return {};
}

std::error_code RIRidudaApiImpl::ScanFile(const std::shared_ptr<IFileSensorEvent>& event, AmAvDetectionInfo& record) {
    // A null event yields a null path and is refused with the empty path, so the code below can
    // use the event unchecked.
    const char16_t* raw = event ? event->GetObjectPath() : nullptr;
    if (!raw || !*raw) return KOL_REPORT(generic(std::errc::invalid_argument), u"Can't scan file: invalid path");
    const std::u16string path(raw);
    try_shared lock(domain_.lock);
    if (!lock || !scanner_)
        return KOL_REPORT(generic(std::errc::resource_unavailable_try_again),
                          u"Unable to scan file: can not get access to interface");
    // The email flag is tested first and wins over stream and descriptor; this route passes
    // neither the source nor a descriptor.
    if (event->GetRequestFlags() & request_bits::email_attachment) return scanner_->ScanEmail(path, &record);
    const std::uint32_t source = event->GetSource();
    if (event->GetObjectType() == scan_object_type::istream) {
        // The stream belongs to the request, which outlives the scan.
        return scanner_->ScanStream(event->GetContentStream(), event->GetContentValue(), &record, source);
    }
    // The descriptor the request carries (the file an access opened) or the one its scan
    // opened as it began: that file is judged, not whatever the path names by now.
    if (const int held = scanned_descriptor(*event); held >= 0)
        return scanner_->ScanFileDescriptor(path, held, &record, source);
    return scanner_->ScanFile(path, &record, source);
}

std::error_code RIRidudaApiImpl::ScanFile(const std::shared_ptr<IFileSensorEvent>& event, engine_scan_record& record) {
    // Zeroed first, so a scan refused before it reaches the engine still converts a defined, empty
    // record; the caller's record is overwritten on failure too.
    AmAvDetectionInfo info{};
    auto e = ScanFile(event, info);
    record = to_engine_scan_record(info);
    return e;
}

std::error_code RIRidudaApiImpl::ScanProcess() {
    try_shared lock(domain_.lock);
    if (!lock || !scanner_)
        return KOL_REPORT(generic(std::errc::resource_unavailable_try_again),
                          u"Unable to scan process: can not get access to interface");
    return generic(std::errc::function_not_supported);
}

std::error_code RIRidudaApiImpl::ScanRootkit(AmAvDetectionInfo& record, bool flag) {
    try_shared lock(domain_.lock);
    if (!lock || !scanner_)
        return KOL_REPORT(generic(std::errc::resource_unavailable_try_again),
                          u"Unable to perform rootkit scan: can not get access to interface");
    return scanner_->ScanRootkit(&record, flag ? 0 : 1);
}

std::error_code RIRidudaApiImpl::ScanRootkit(engine_scan_record& record, bool flag) {
    AmAvDetectionInfo info{};
    auto e = ScanRootkit(info, flag);
    record = to_engine_scan_record(info);
    return e;
}

result<RIRidudaScan::trust_scan_result> RIRidudaApiImpl::ScanFileTrust(const std::u16string& path, std::int32_t kind,
                                                                       int fd) {
    try_shared lock(domain_.lock);
    if (!lock || !scanner_)
        return make_error_result<RIRidudaScan::trust_scan_result>(
            KOL_REPORT(generic(std::errc::resource_unavailable_try_again),
                       u"Unable to trust scan file: can not get access to interface"));
    if (kind == 1) {
        auto r = scanner_->trust_scan_file(path, 1, fd);
        if (!r.ok()) return make_error_result<RIRidudaScan::trust_scan_result>(r.code);
        RIRidudaScan::trust_scan_result reduced;
        reduced.trusted = r.value.trusted;
        return make_success_result(reduced);
    }
    return scanner_->trust_scan_file_direct(path, fd);
}

std::error_code RIRidudaApiImpl::ScanFileTrust(const std::u16string& path, std::uint32_t kind, int fd,
                                               std::uint64_t& trust) {
    auto r = ScanFileTrust(path, static_cast<std::int32_t>(kind), fd);
    // Flags 5 with both booleans true pack to 0x10100000005: 5 in the low half, 1 << 32 and 1 <<
    // 40 above it. The value is written on failure as well, so callers must check the returned
    // code first.
    trust = static_cast<std::uint64_t>(r.value.flags) | (std::uint64_t{r.value.trusted} << 32) |
            (std::uint64_t{r.value.trusted_installer} << 40);
    return r.code.value() ? r.code : std::error_code{};
}

std::error_code RIRidudaApiImpl::Reset() {
    std::unique_lock lock(domain_.lock);
    if (!scanner_) return KOL_REPORT(generic(std::errc::not_connected), u"Not initialized");
    (void)scanner_->unload();
    // Uses the predicate kept by Initialize. The exclusive lock keeps scans out between the unload
    // and this call.
    return scanner_->initialize(predicate_);
}

std::error_code RIRidudaApiImpl::InitRepairEngine(IRemediateEngine* repair_engine, void* reputation_module) {
    std::unique_lock lock(domain_.lock);
    if (!scanner_) return KOL_REPORT(generic(std::errc::not_connected), u"Not initialized");
    // A null engine and one whose Initialize returns false give the same error. The engine
    // receives the borrowed scanner pointer itself.
    if (!repair_engine || !repair_engine->Initialize(scanner_, reputation_module))
        return generic(std::errc::state_not_recoverable);
    return {};
}

bool RIRidudaApiImpl::InitRepairEngine(void* repair_engine, void* argument) {
    // The cast selects the typed overload; passing the void pointer on would call this function
    // again without end. True means success here.
    return !InitRepairEngine(static_cast<IRemediateEngine*>(repair_engine), argument);
}

std::unique_ptr<RIRidudaApi> make_ririduda_api() { return std::make_unique<RIRidudaApiImpl>(); }

}  // namespace halvo
