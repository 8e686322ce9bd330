/*
 * Runs background scans and turns the paths they find into report-only requests, judged on a
 * descriptor opened here where that is possible. DoFullScan and DoPreinstallScan claim scanning_,
 * put a fresh scanner behind owner_, start it with ScanCallback and block until it ends. Meanwhile
 * scan_path runs on the scanner's side, queues one request at a time and waits for its result.
 * Pause, resume and cancel come from other threads and meet the start under mutex_; tickets decide
 * which full scan a cancel covers. stop_ frees a waiting callback and must be set before the
 * scanner's own Cancel, which waits for that callback.
 */
#include "service/reputation/bgscan/ztk_l2bl_scanner.h"

#include <fcntl.h>

#include <algorithm>

#include "host/fs/open.h"
#include "host/path/drives.h"
#include "host/toolhelp/toolhelp.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/file_classification.h"
#include "service/Utils/service_folders.h"
#include "service/Utils/telemetry_helper.h"
#include "service/ondemandscan/ods_events.h"
#include "service/onaccess/sensor_bridge_descriptor.h"
#include "service/reputation/ztk/ztk_installer.h"

namespace halvo {

namespace {

// Constructing this object registers the component during static initialisation.
const RegisterComponent<ZtkL2blScannerComponent> kRegisterZtkL2bl(kZtkL2blScannerComponent);

// The install step's pre-install scan: this component, made directly (no scan queue:
// it only logs what it finds).
struct PreinstallScan final : IZtkPreinstallScan {
    // Nothing here calls its Initialize, so queue_ stays null and scan_path returns right after
    // its log line.
    ZtkL2blScannerComponent component;
    bool DoPreinstallScan(std::uint32_t timeout_ms) override { return component.DoPreinstallScan(timeout_ms); }
};
// The value itself has no use: initialising it runs the lambda that sets the maker. Each call of
// the maker builds a new component with its own state.
const bool kPreinstallMakerSet = [] {
    set_preinstall_scan_maker([] { return std::make_unique<PreinstallScan>(); });
    return true;
}();

constexpr const char16_t* kTextsModule = u"orqres.dll";

// The background scan reports what it finds and repairs nothing: no repair bit is allowed.
constexpr std::uint64_t kReportOnly = 1;

// A found file as the scan opened it: the engine judges this descriptor and never opens
// the path again.
class held_file_request final : public CODSFileSensorEvent, public IObjectDescriptor {
public:
    // The constructor is private, so make_shared cannot be used and the object is created with
    // new.
    static std::shared_ptr<held_file_request> create(host::fs::UniqueFd fd) {
        std::shared_ptr<held_file_request> e(new held_file_request(std::move(fd)));
        e->self_ = e;
        return e;
    }
    // Lent, not given away: the descriptor belongs to the request and lives as long as it does, so
    // a caller must not close it.
    int GetObjectDescriptor() const override { return fd_.get(); }

private:
    explicit held_file_request(host::fs::UniqueFd fd) : fd_(std::move(fd)) {}
    host::fs::UniqueFd fd_;
};

// The file at `path`, opened with the rights of the scan's thread (a user's scan: that
// user's; the service's: with no link in any folder). Empty when it cannot be opened;
// `gone` tells that nothing is there any more.
host::fs::UniqueFd open_found_file(const char16_t* path, bool& gone) {
    std::error_code ec;
    const host::LinuxPath linux_path = host::path::to_linux(host::WinPath(path), ec);
    host::fs::UniqueFd fd;
    // Skipped when the path could not be converted; ec then still holds that error for the checks
    // below.
    if (!ec) fd = host::fs::open_user_regular(linux_path, O_RDONLY, ec);
    const auto code = static_cast<DWORD>(ec.value());
    // A missing file and a missing folder on the way to it both count as gone. The caller logs
    // that case itself, so only other failures are logged here.
    gone = !fd && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND);
    if (!fd && !gone) KOL_LOG(3, u"Cannot open '%s' for its scan: %hs", path, ec.message().c_str());
    return fd;
}

std::uint32_t service_parent_pid() {
    PROCESSENTRY32W entry{};
    if (!shared::get_process_info(GetCurrentProcessId(), entry)) {
        KOL_LOG(4, u"Failed to get parent process information");
        return 0;
    }
    return entry.th32ParentProcessID;
}

}  // namespace

std::uint32_t ZtkLb2lApi::Load() {
    // Keeps a scanner that is already there. A scanner accepts Initialize only once, so a new scan
    // needs a new ZtkLb2lApi and not a second Load.
    if (!scanner_) scanner_ = make_();
    return 0;
}

std::uint32_t ZtkLb2lApi::Initialize(std::uint32_t calling_pid, std::uint32_t busy_factor, bool flag,
                                     rvn::L2blScanCallback callback, void* context, std::uint32_t set_mask,
                                     bool estimate, std::uint32_t max_age_days) {
    if (!scanner_) return rvn::kL2blNotReady;
    std::uint32_t rc =
        scanner_->Initialize(calling_pid, busy_factor, flag, callback, context, set_mask, estimate, max_age_days);
    // Any refusal by the scanner is also sent to telemetry; a call made before Load returned above
    // and is not.
    if (rc != 0) TelemetryHelper::send_kol_state_error(telemetry_component::ztk_scanner, telemetry_reason::startup, rc);
    return rc;
}

bool ZtkLb2lApi::WaitForCompletion(std::uint32_t milliseconds) {
    return scanner_ ? scanner_->WaitForCompletion(milliseconds) : false;
}
std::uint32_t ZtkLb2lApi::Resume() { return scanner_ ? scanner_->Resume() : rvn::kL2blNotReady; }
std::uint32_t ZtkLb2lApi::Pause() { return scanner_ ? scanner_->Pause() : rvn::kL2blNotReady; }
std::uint32_t ZtkLb2lApi::Cancel() { return scanner_ ? scanner_->Cancel() : rvn::kL2blNotReady; }
std::uint64_t ZtkLb2lApi::GetTotalItems() { return scanner_ ? scanner_->GetTotalItems() : 0; }
std::uint32_t ZtkLb2lApi::GetScannedCount() { return scanner_ ? scanner_->GetScannedCount() : 0; }

// stop_ is a manual-reset event, initially unset: once set it releases every wait until a scan
// start resets it. Only dependencies left empty get a default, so a test can replace just some of
// them.
ZtkL2blScannerComponent::ZtkL2blScannerComponent(ZtkL2blDeps deps)
    : deps_(std::move(deps)), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!deps_.make_scanner) deps_.make_scanner = [] { return std::make_unique<rvn::L2blScanner>(); };
    if (!deps_.settings)
        deps_.settings = [] { return get_typed_component<ISettingsManager>(kSettingsManagerComponent); };
    if (!deps_.make_progress) deps_.make_progress = [] { return std::make_shared<CODSScanProgress>(); };
    if (!deps_.make_texts) deps_.make_texts = [] { return shared::KolRuntimeMui::CreateInstance(kTextsModule); };
    if (!deps_.parent_pid) deps_.parent_pid = service_parent_pid;
    // Loaded here so that text() works before Initialize. If it fails, texts come out empty.
    texts_ = deps_.make_texts();
}

ZtkL2blScannerComponent::~ZtkL2blScannerComponent() {
    // The highest possible ticket covers whatever scan is running.
    CancelScan(~std::uint64_t{0});
    // The scanner goes with its owner, once no caller holds the owner any more.
    std::shared_ptr<ZtkLb2lApi> owner;
    {
        std::lock_guard g(mutex_);
        // Moved out under the lock but released only when the destructor ends, with mutex_ free
        // again, since a callback still finishing may need that mutex.
        owner = std::move(owner_);
    }
}

bool ZtkL2blScannerComponent::Initialize(ManagerRef manager) {
    auto m = manager.lock();
    // The scan queue is a singleton that lives as long as the process: held, not owned.
    auto* queue = m ? dynamic_cast<IScanQueue*>(m->GetSingleton(u"Scan Queue Component")) : nullptr;
    if (!queue) {
        KOL_LOG(4, u"Could not get scanqueue component.");
        return false;
    }
    // The empty deleter makes the shared pointer a plain reference: dropping the last copy does
    // not destroy the singleton.
    queue_ = std::shared_ptr<IScanQueue>(queue, [](IScanQueue*) {});
    return CreateRuntimeMUIInstance();
}

bool ZtkL2blScannerComponent::CreateRuntimeMUIInstance() {
    auto texts = deps_.make_texts();
    if (!texts) {
        KOL_LOG(4, u"Failed to create runtime mui wrapper");
        return false;
    }
    std::lock_guard g(mutex_);
    // Replaced only on success, so a failed load leaves the earlier texts in place.
    texts_ = std::move(texts);
    return true;
}

bool ZtkL2blScannerComponent::LoadLb2lAPI() {
    auto owner = std::make_shared<ZtkLb2lApi>(deps_.make_scanner);
    owner->Load();
    std::shared_ptr<ZtkLb2lApi> old;
    {
        std::lock_guard g(mutex_);
        // Until Initialize runs, the new scanner answers not ready, so a pause in that time is
        // remembered. The old one is let go after the lock is released, and a caller that copied
        // the pointer keeps it alive.
        old = std::exchange(owner_, std::move(owner));
    }
    return true;
}

std::shared_ptr<ZtkLb2lApi> ZtkL2blScannerComponent::owner() const {
    std::lock_guard g(mutex_);
    return owner_;
}

std::uint32_t ZtkL2blScannerComponent::GetCpuBusyFactorValue() {
    auto settings = deps_.settings();
    std::int32_t value = 0;
    // Without a settings manager the value stays 0, the same as when the setting is absent.
    if (settings) {
        setting_value v;
        if (!settings->GetValue(u"CpuBusyFactor", v)) {
            // Unset is the usual case, not an error: no throttling. The store itself logs a
            // read that failed.
            KOL_LOG(1, u"Cpu busy factor not set: no throttling");
            return 0;
        }
        value = static_cast<std::int32_t>(v.number);
    }
    KOL_LOG(1, u"value of Cpu busy factor is %ld ", value);
    return static_cast<std::uint32_t>(value);
}

std::u16string ZtkL2blScannerComponent::text(std::uint32_t id) const {
    // Takes mutex_ itself, and that mutex is not recursive, so text() must not be called with it
    // held. DoFullScan therefore sends its status messages outside its locked blocks.
    std::lock_guard g(mutex_);
    return texts_ ? texts_->LoadString(id, 0) : std::u16string();
}

void ZtkL2blScannerComponent::DoFullScan(std::uint32_t process_id, std::uint64_t ticket) {
    KOL_LOG(1, u"Starting L2BL scan");
    bool refused;
    {
        std::lock_guard g(mutex_);
        // Test and claim happen under one lock, so of two simultaneous starts only one finds
        // false. A refused start must not clear the flag, which belongs to the running scan.
        refused = scanning_;
        scanning_ = true;
    }
    if (refused) {
        KOL_LOG(2, u"An L2BL scan is already running: not starting another");
        // Whoever asked for this scan learns that it did not start.
        if (auto progress = deps_.make_progress())
            progress->SendScanStatus(static_cast<std::int32_t>(scan_status_state::stopped), text(kTextStartFailed));
        return;
    }
    LoadLb2lAPI();
    std::shared_ptr<CODSScanProgress> progress;
    {
        std::lock_guard g(mutex_);
        // Made once and reused by later full scans. It can be null, hence the checks before each
        // use.
        if (!progress_) progress_ = deps_.make_progress();
        progress = progress_;
    }
    if (progress) progress->BeginScan(u"", 0, u"");
    const std::uint32_t busy_factor = GetCpuBusyFactorValue();
    // This copy keeps the scanner alive through the long wait below, even if owner_ is replaced.
    auto api = owner();
    if (deps_.before_start) deps_.before_start();
    std::uint32_t rc = 0;
    bool cancelled_early;
    {
        // The cancel check and the start share one lock. A cancel comes either before it and is
        // seen in cancelled_through_, or after it and finds a started scanner. With a gap between
        // them, ResetEvent could wipe out a cancel that had just set the event.
        std::lock_guard g(mutex_);
        // A cancel that came since this scan was asked for (its launch can reach us after
        // the cancel does) ends it before it starts.
        cancelled_early = ticket <= cancelled_through_;
        // With cancelled_through_ at 5, tickets 4 and 5 end here, while ticket 6 starts.
        if (cancelled_early) {
            scanning_ = false;
        } else {
            running_ = ticket;
            // An earlier cancel may have left the event set, and then each callback of this scan
            // would return without queuing its file.
            ResetEvent(stop_.get());
            // Called with mutex_ held, while scan_path needs that mutex for its first step. A
            // callback that comes early waits until this block ends, so the start must not wait
            // for a callback.
            rc = api->Initialize(process_id, busy_factor, true, &ScanCallback, this, kFullScanSetMask, true,
                                 kFullScanMaxAgeDays);
            if (rc == 0 && pause_remembered_) {
                KOL_LOG(3, u"Pause message was last received before L2bl scan started. Pausing scan now.");
                api->Pause();
                // Used up here, so that the next scan does not start paused as well.
                pause_remembered_ = false;
            }
        }
    }
    if (cancelled_early) {
        KOL_LOG(3, u"L2BL scan cancelled before it started");
        if (progress) progress->SendScanStatus(static_cast<std::int32_t>(scan_status_state::cancelled), text(kTextCancelled));
        return;
    }
    if (rc != 0) {
        KOL_LOG(4, u"Error starting L2BL in full mode: %d,", static_cast<std::int32_t>(rc));
        if (progress) progress->SendScanStatus(static_cast<std::int32_t>(scan_status_state::stopped), text(kTextStartFailed));
        // Locked only after the status was sent, because text() takes the same mutex.
        std::lock_guard g(mutex_);
        scanning_ = false;
        running_ = 0;
        return;
    }
    KOL_LOG(3, u"Started LB2BL FullScan check");
    // Has no time limit: it ends when the scan has finished or a cancel has stopped it.
    api->WaitForCompletion(0xFFFFFFFF);
    const std::uint32_t scanned = api->GetScannedCount();
    bool cancelled;
    {
        std::lock_guard g(mutex_);
        // The wait ends the same way after a cancel as after a finished scan, so the ticket is
        // compared again to choose the status.
        cancelled = ticket <= cancelled_through_;
    }
    if (progress) {
        if (cancelled)
            progress->SendScanStatus(static_cast<std::int32_t>(scan_status_state::cancelled), text(kTextCancelled));
        else
            progress->SendScanStatus(static_cast<std::int32_t>(scan_status_state::finished), text(kTextFinished));
    }
    KOL_LOG(3, u"L2BL scan completed, files scanned = %u", scanned);
    std::lock_guard g(mutex_);
    // Cleared last: a new scan cannot get in and begin its progress before this one has sent its
    // final status.
    scanning_ = false;
    running_ = 0;
}

// Works without a ticket, so running_ stays 0 and CancelScan stops this scan whatever ticket it is
// given. A remembered pause is not applied here.
bool ZtkL2blScannerComponent::DoPreinstallScan(std::uint32_t milliseconds) {
    {
        std::lock_guard g(mutex_);
        if (scanning_) {
            KOL_LOG(2, u"An L2BL scan is already running: not starting another");
            return false;
        }
        scanning_ = true;
    }
    LoadLb2lAPI();
    const std::uint32_t parent = deps_.parent_pid();
    auto api = owner();
    std::uint32_t rc;
    {
        std::lock_guard g(mutex_);
        ResetEvent(stop_.get());
        // Mask 9 is 1 + 8, so two sets are walked. The estimate is off, and the parent process id
        // is passed as the caller's.
        rc = api->Initialize(parent, 0, true, &ScanCallback, this, kPreinstallSetMask, false, kPreinstallMaxAgeDays);
    }
    bool completed = false;
    if (rc != 0) {
        KOL_LOG(4, u"Error starting L2BL preinstall check");
    } else {
        KOL_LOG(1, u"Started LB2BL install check");
        completed = api->WaitForCompletion(milliseconds);
        if (completed) {
            KOL_LOG(3, u"L2BL scan completed, files scanned = %u", api->GetScannedCount());
        } else {
            KOL_LOG(4, u"Error waiting for scan to complete");
            // The order matters: Cancel waits for the path in progress, whose callback may be
            // waiting without limit for a result. Setting the event first ends that wait.
            SetEvent(stop_.get());
            api->Cancel();
        }
    }
    std::lock_guard g(mutex_);
    scanning_ = false;
    return completed;
}

std::uint64_t ZtkL2blScannerComponent::ScanCallback(const char16_t* path, void* context) {
    // The context is the component given to Initialize, which must therefore outlive the scanner's
    // threads; the destructor cancels the scan for that reason.
    static_cast<ZtkL2blScannerComponent*>(context)->scan_path(path);
    return 0;
}

void ZtkL2blScannerComponent::scan_path(const char16_t* path) {
    KOL_LOG(1, u"Received LB2BL scan result for '%s'", path);
    std::shared_ptr<IScanQueue> queue;
    std::shared_ptr<ZtkLb2lApi> api;
    std::shared_ptr<CODSScanProgress> progress;
    {
        // Only the pointers are copied under the lock. Holding it while waiting for a result would
        // block PauseScan, ResumeScan and CancelScan for as long as the file takes.
        std::lock_guard g(mutex_);
        queue = queue_;
        api = owner_;
        progress = progress_;
    }
    if (!queue || !api) return;
    // A cancelled scan hands nothing more to the queue.
    if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) return;
    bool gone = false;
    host::fs::UniqueFd fd = open_found_file(path, gone);
    if (gone) {
        KOL_LOG(3, u"Skip scan '%s' because it no longer exists", path);
        return;
    }
    // A file that cannot be opened still goes to the queue, which opens it under the same
    // rules and answers that it could not be judged.
    const int kind = fd ? shared::IsPEOrEicarDescriptor(fd.get(), true) : 3;
    // The kind had to be read first, because the move empties fd. From here the request owns the
    // descriptor, and being shared it can outlive this call if the wait is given up.
    std::shared_ptr<CODSFileSensorEvent> request =
        fd ? held_file_request::create(std::move(fd)) : CODSFileSensorEvent::create();
    request->Init(std::u16string(path), 0);
    request->SetActionMask(kReportOnly);
    // Only kind 2 sets the flag. The 3 used for a file that was not opened says nothing about its
    // content, so it leaves the flags alone.
    if (kind == 2) request->SetRequestFlags(request->GetRequestFlags() | kNotPeFileFlag);
    queue->HandleFileEvent(request, false);
    // The stop event ends the wait when the scan is cancelled; such a wait counts nothing.
    if (!request->WaitForScanResult(stop_.get(), INFINITE)) return;
    if (progress) {
        // Refreshed before the status goes out, as the total can change while sets are still being
        // enumerated.
        progress->total_files = api->GetTotalItems();
        progress->SendScanStatus(static_cast<std::int32_t>(scan_status_state::progress), path);
        progress->HandleScanResult(path, request);
    }
}

bool ZtkL2blScannerComponent::PauseScan() {
    std::lock_guard g(mutex_);
    // Not ready also covers a scanner that is loaded but not yet started. DoFullScan starts under
    // the same mutex, so a pause reaches either the running scanner or the flag that the start
    // reads.
    if (!owner_ || owner_->Pause() == rvn::kL2blNotReady) {
        KOL_LOG(3, u"Remembering paused state. L2BL scanner has not yet started.");
        pause_remembered_ = true;
    }
    KOL_LOG(1, u"L2Bl Scan Paused");
    return true;
}

bool ZtkL2blScannerComponent::ResumeScan() {
    std::lock_guard g(mutex_);
    // Before a start there is nothing to resume, so this only takes back a remembered pause.
    if (!owner_ || owner_->Resume() == rvn::kL2blNotReady) {
        KOL_LOG(3, u"Remembering resumed state. L2BL scanner has not yet started.");
        pause_remembered_ = false;
    }
    KOL_LOG(1, u"L2Bl Scan Resumed");
    return true;
}

void ZtkL2blScannerComponent::CancelScan(std::uint64_t ticket) {
    KOL_LOG(1, u"L2Bl Shutdown started");
    std::shared_ptr<ZtkLb2lApi> api;
    {
        // The remembered ticket only grows, so a late cancel with a lower number does not take
        // back a higher one.
        std::lock_guard g(mutex_);
        // Remembered for a scan asked for before it that has not started: it ends at once.
        cancelled_through_ = std::max(cancelled_through_, ticket);
        // With ticket 7 running, a cancel for 5 stops here, while one for 7 or 9 goes on. When no
        // full scan runs, running_ is 0 and the cancel always goes on, which also reaches a
        // pre-install scan.
        if (running_ > ticket) {
            KOL_LOG(3, u"L2Bl cancel of an earlier scan: the running scan goes on");
            return;
        }
        // Releases a request the queue never completes, so the scanner's threads can end.
        SetEvent(stop_.get());
        // A pause meant for the cancelled scan must not hold the next one.
        pause_remembered_ = false;
        api = owner_;
    }
    // Called without mutex_: Cancel waits for the path being scanned, and scan_path may need that
    // mutex to get to its end, so holding it here could block both.
    if (api) api->Cancel();
    KOL_LOG(1, u"L2Bl Shutdown completed");
}

bool ZtkL2blScannerComponent::pause_remembered() const {
    std::lock_guard g(mutex_);
    return pause_remembered_;
}

}  // namespace halvo
