// The scan queue's file job up to the scanners: the verdict cache, the prescan and the trust
// decisions that may answer before any scanner runs.
#include "service/onaccess/scan_queue.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <exception>

#include <fcntl.h>
#include <poll.h>

#include "host/dwta/dwta.h"
#include "host/fs/dir.h"
#include "host/fs/open.h"
#include "host/process/impersonation.h"
#include "host/sensor/episode_limiter.h"
#include "host/text/case.h"
#include "platform/core/fs_utils.h"
#include "platform/core/verified_loader.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/Utils/event_dispatcher.h"
#include "service/Utils/impersonate_for_process.h"
#include "service/Utils/process_control.h"
#include "service/Utils/telemetry.h"
#include "service/Utils/telemetry_helper.h"
#include "service/onaccess/pending_behaviour.h"
#include "service/onaccess/sensor_bridge_descriptor.h"
#include "service/onaccess/scan_queue_stages.h"

namespace halvo {

using namespace scan_queue_stage;

// ----------------------------------------------------------------------------------------
// The file job

void ScanQueue::ScanFile(std::shared_ptr<IFileSensorEvent> event) {
    const std::u16string path = event->GetObjectPath();
    KOL_LOG(1, u"Scanning file '%ls' objectType '%ls' initiator '%ls'", path,
            scan_object_type_name(event->GetObjectType()), event->GetProcessPath());
    ScanResult result;
    const bool on_demand = is_on_demand(*event);
    // Impersonation belongs to this thread, while scanner calls run on the runner's threads. The
    // run state carries the requester along with the event, behind the mutex those threads also
    // take.
    if (auto who = host::process::thread_impersonation()) {
        auto& st = event->RunState();
        std::lock_guard lock(st.mutex);
        st.requester = std::move(who);
    }
    // Comes before the cache look-up and the claim of a held image scan: cached_verdict reads the
    // identity this stores, and take_image_scan compares the identity of the event's descriptor.
    take_scanned_identity(*event, path);

    // The engine's scan, started ahead: at the program's start whose image this is, or
    // beside the prescan's trust decisions. Dropped when the scan ends without selecting it.
    std::unique_ptr<scanner_call> ahead = take_image_scan(event);
    // The guard holds a reference to the pointer, not the call it held at construction. A call the
    // prescan starts later is therefore covered too, and one run_scanners has taken leaves the
    // pointer empty, so nothing is dropped. It works on each return below.
    struct drop_unless_taken {
        ScanQueue& queue;
        const std::shared_ptr<IFileSensorEvent>& event;
        std::unique_ptr<scanner_call>& call;
        ~drop_unless_taken() {
            if (call) queue.drop_ahead(event, *call);
        }
    } drop{*this, event, ahead};

    // Cache-only road: files that are not executable images, and memory streams.
    if ((event->GetRequestFlags() & request_bits::not_pe) || event->GetObjectType() == scan_object_type::istream) {
        const std::int64_t start = now_ns();
        auto [error, kind] = cached_verdict(*event, path);
        // A failed look-up counts as unknown, so the reputation below never comes from a kind the
        // cache did not deliver.
        if (error) kind = verdict_kind::unknown;
        result.timing_step = 1;
        result.step_duration = now_ns() - start;
        result.set(scanner_type::KolCache);
        result.reputation = reputation_of_verdict_kind(kind);
        result.reputation_from_cache = true;
        // Only a stored clean verdict spares the engine: an unknown one (what an
        // unconvicted file without a trusted reputation is stored as) is scanned again.
        if (error || kind != verdict_kind::clean) {
            KOL_LOG(1, u"Only scanning with Engrix.");
            // The entry is built by hand instead of being picked from file_scanners_, so neither
            // should_scan nor the engine switches tested further down have a say on this road.
            const Entry entry{scanner_type::RiRiduda, engine_};
            // The pending bit and the started count must stand before the call can return:
            // give_up_now completes a scanner only while its bit is pending, and a call that
            // returned first would not be counted.
            expect(event, {entry});
            event->AddScanStarted();
            // Starts a call of its own. An image scan taken above is not used on this road; the
            // guard drops it on return.
            scan_file_with_timeout(event, entry);
        } else {
            KOL_LOG(1, u"skipping '%ls' from kol_cache: rep = %u (%u)", path, result.reputation, kind);
            run_final(event, result);
        }
        return;
    }

    // Each kind of scan has its own prescan switch, and the native filter can bring in a single
    // path while that switch is off. With the on-access switch off, an on-access file still gets
    // the prescan if the enabled filter matches its path.
    if ((!on_demand && switches_.oas_prescan_enabled) || (on_demand && switches_.enable_ods_trust_scan) ||
        (native_filter_.enabled() && !path.empty() && native_filter_.filter(path))) {
        // The callback runs only when the prescan gets as far as its trust scan, so an answer from
        // the look-ups before it starts no engine call. A scan already taken from the program's
        // start is kept rather than doubled.
        if (prescan(event, result, [&] {
                if (!ahead) ahead = start_ahead(event);
            })) {
            KOL_LOG(1, u"Got reputation during prescan (RVN cache, trust scan): isTrusted='%ls' isFinal='%ls'",
                    result.reputation >= 85 ? u"Yes" : u"No", result.final ? u"Yes" : u"No");
            run_final(event, result);
            return;
        }
    } else if (GetFinalReputation(event, result)) {
        // Unlike the prescan branch, there is no run_final here: GetFinalReputation has already
        // called it when it returns true.
        KOL_LOG(1, u"Got final reputation for RVN without scanning file '%ls'", path);
        return;
    }

    // The switch that fits the kind of scan decides, and it removes the signature engine by its
    // scanner kind, whatever type its entry is listed under. The other scanners still run.
    const bool skip_engine =
        (!on_demand && !switches_.av_engine_oas_scan_enabled) || (on_demand && !switches_.av_engine_ods_scan_enabled);
    std::vector<Entry> selected;
    for (const auto& entry : file_scanners_) {
        if (skip_engine && entry.second->GetScannerKind() == IFileScanner::kSignatureEngine) {
            KOL_LOG(1, u"Skipping AVEngine scan for item");
            continue;
        }
        if (result.has(entry.first)) {
            KOL_LOG(1, u"Skipping scanner, have the result already.  scanner=%d, file=%ls",
                    static_cast<int>(entry.first), path);
            continue;
        }
        if (entry.second->should_scan(event)) selected.push_back(entry);
    }
    // With no scanner started, no returning call would ever complete the event, so it is finished
    // here.
    if (selected.empty()) {
        KOL_LOG(1, u"No scanners have been configured in the scan queue, completing scan...");
        run_final(event, result);
        return;
    }
    // Both are set for the whole selection before the first call starts. With two scanners the
    // count is 2; were it raised one by one, a quick first scanner could bring it to zero and
    // trigger the final steps while the second had not begun.
    expect(event, selected);
    event->SetScansStarted(static_cast<std::int32_t>(selected.size()));
    run_scanners(event, selected, &ahead);
}

void ScanQueue::take_scanned_identity(IFileSensorEvent& event, const std::u16string& path) {
    // A descriptor the event already has goes first. Otherwise the file is opened here, except for
    // a memory stream, which has no file to open and so ends up without an identity.
    int fd = scanned_descriptor(event);
    if (fd < 0 && event.GetObjectType() != scan_object_type::istream) fd = hold_scanned_file(event, path);
    // Only the file the scanners judge has an identity: taken by the path, it could be
    // another file than the one judged, which would inherit its verdict.
    std::optional<kol_file_identity> identity;
    if (fd >= 0) identity = cache_->identify(path, fd);
    auto& st = event.RunState();
    std::lock_guard lock(st.mutex);
    // Assigned even when empty, so an event without a descriptor does not keep an identity from
    // before.
    st.scanned = std::move(identity);
}

int ScanQueue::hold_scanned_file(IFileSensorEvent& event, const std::u16string& path) {
    std::error_code ec;
    const host::LinuxPath file = host::fs::to_linux(host::WinPath(path), ec);
    host::fs::UniqueFd fd;
    if (!ec) fd = host::fs::open_user_regular(file, O_RDONLY, ec);
    // A path that could not be converted and a file that could not be opened both end here, with
    // the reason in ec. The scan itself goes on; it only lacks an identity.
    if (!fd) {
        KOL_LOG(1, u"'%ls' could not be opened for its scan: %hs", path, ec.message().c_str());
        return -1;
    }
    auto& st = event.RunState();
    std::lock_guard lock(st.mutex);
    // The first descriptor stored wins, and its number is returned even if this call opened
    // another, so users of the event share one open file. The run state owns it; callers must not
    // close it.
    if (!st.opened) st.opened = std::make_shared<const host::fs::UniqueFd>(std::move(fd));
    return st.opened->get();
}

std::pair<std::error_code, std::uint32_t> ScanQueue::cached_verdict(IFileSensorEvent& event,
                                                                   const std::u16string& path) {
    // Copied under the lock and used after it, so the run state is not locked while the cache
    // works. The path alone is asked only when no identity was taken.
    std::optional<kol_file_identity> scanned;
    {
        auto& st = event.RunState();
        std::lock_guard lock(st.mutex);
        scanned = st.scanned;
    }
    return scanned ? cache_->get_identified(path, *scanned) : cache_->get(path);
}

// Expects take_scanned_identity to have run. On false the result is untouched and the caller scans
// the process; on true the event has its result and its answer, and the caller goes on to
// run_final.
bool ScanQueue::answer_judged_image(const std::shared_ptr<IFileSensorEvent>& event, const std::u16string& path,
                                    ScanResult& result) {
    // Only for the very file the start opened: a path may name another file by now.
    const auto* held = dynamic_cast<const IObjectDescriptor*>(event.get());
    // A file that hold_scanned_file opened by its path does not qualify; the descriptor must come
    // with the event itself.
    if (!held || held->GetObjectDescriptor() < 0) return false;
    std::optional<kol_file_identity> scanned;
    {
        auto& st = event->RunState();
        std::lock_guard lock(st.mutex);
        scanned = st.scanned;
    }
    if (!scanned) return false;
    const std::int64_t start = now_ns();
    auto [error, kind] = cache_->get_identified(path, *scanned);
    // Nothing stored for it (never judged, judged incompletely, or changed since), or
    // convicted: scanned.
    if (error || kind == verdict_kind::dirty) return false;
    // A stored unknown gets here as well as a stored clean. On ScanFile's cache-only road the same
    // unknown would start the engine.
    result = ScanResult{};
    result.timing_step = 6;
    result.step_duration = now_ns() - start;
    result.set(scanner_type::KolCache);
    result.reputation = reputation_of_verdict_kind(kind);
    result.reputation_from_cache = true;
    KOL_LOG(1, u"Program image '%ls' unchanged since it was judged: rep = %u from kol_cache", path, result.reputation);
    event->AddScanResult(result);
    answer_process(event, result);
    return true;
}

// Uses the identity taken when the scan began, not a new one: after a change during the scan, a
// new one would describe content the scanners may not have read.
std::error_code ScanQueue::store_verdict(IFileSensorEvent& event, const std::u16string& path,
                                         std::uint32_t reputation) {
    std::optional<kol_file_identity> scanned;
    {
        auto& st = event.RunState();
        std::lock_guard lock(st.mutex);
        scanned = st.scanned;
    }
    if (scanned) return cache_->set(path, reputation, *scanned);
    // Whatever an earlier run stored for the path goes with it.
    KOL_LOG(1, u"Not caching the verdict of '%ls': its identity when the scan started is unknown", path);
    cache_->erase(path);
    // Leaving a verdict uncached is no error to the caller.
    return {};
}

// Asks the cheapest sources first: the RVN query, the verdict cache, then the trust scan. True
// means the caller can finish with the result; false sends the file to the scanners, with the
// result's scanner bits telling ScanFile which of them to skip.
bool ScanQueue::prescan(const std::shared_ptr<IFileSensorEvent>& event, ScanResult& result,
                        const std::function<void()>& before_trust_scan) {
    struct add_on_return {
        IFileSensorEvent& event;
        ScanResult& result;
        // Reads the result through a reference at the moment of return, so the event gets the last
        // state once, including the one the trust scan puts in its place.
        ~add_on_return() { event.AddScanResult(result); }
    } guard{*event, result};
    const std::u16string path = event->GetObjectPath();

    if (rvn_) {
        const std::int64_t start = now_ns();
        rvn_->ScanFile(event, result, RvnInterface::kModeQuery);
        result.timing_step = 1;
        result.step_duration = now_ns() - start;
        if (result.final) {
            KOL_LOG(1, u"Got final RVN reputation %u from cache for '%ls'", result.reputation, path);
            return true;
        }
    }

    {
        const std::int64_t start = now_ns();
        auto [error, kind] = cached_verdict(*event, path);
        if (error) kind = verdict_kind::unknown;
        result.timing_step = 6;
        result.step_duration = now_ns() - start;
        result.set(scanner_type::KolCache);
        // Overwrites a reputation the RVN query left without making it final.
        result.reputation = reputation_of_verdict_kind(kind);
        result.reputation_from_cache = true;
        // The bound is inclusive: 85 ends the prescan here, 84 goes on to the trust scan. The
        // result is not marked final by this.
        if (result.reputation >= 85) {
            KOL_LOG(1, u"trusting '%ls' from kol_cache: rep = %u (%u)", path, result.reputation, kind);
            return true;
        }
    }

    const auto dot = path.rfind(u'.');
    bool supported = false;
    if (dot != std::u16string::npos) {
        // The extension keeps its dot, and case does not count: "setup.EXE" matches ".exe". A dot
        // in a folder name gives a tail such as ".d\tool", which matches nothing.
        const std::u16string_view ext = std::u16string_view(path).substr(dot);
        for (const char16_t* t : {u".exe", u".dll", u".msi", u".cab"})
            supported = supported || host::text::equals_nocase(ext, t);
    }
    // An ELF image is an executable image as much as a PE image is.
    if (settings_.enable_trust_scan_filter && !supported) supported = is_elf_image(path.c_str());
    // An unsupported file gets past this test only when the filter is off; the trust scan is then
    // told so by its third argument.
    if (settings_.enable_trust_scan_filter && !supported) {
        KOL_LOG(1, u"Not trust scanning '%ls', file is of an unsupported type", path);
        return false;
    }

    if (before_trust_scan) before_trust_scan();
    const std::int64_t start = now_ns();
    // The file the access opened, not whatever the path names now (nor one more open of it).
    const trust_answer trust = TrustScanFile(path, event->GetSource(), !supported, scanned_descriptor(*event));
    const std::int64_t took = now_ns() - start;
    // No answer is not the engine's "unknown": the reputation module would build a verdict
    // of the file on it, and keep it after the engine is back.
    if (!trust.judged) {
        KOL_LOG(3, u"'%ls' got no answer from the trust scan, scanning", path);
        return false;
    }
    if (trust.trusted)
        KOL_LOG(1, u"'%ls' is trusted by trust scan; is_trusted_installer=%ls", path,
                trust.trusted_installer ? u"true" : u"false");
    else
        KOL_LOG(1, u"'%ls' is not trusted by trust scan", path);

    // The trust scan's answer replaces the look-ups' (the fresh result of the second query).
    ScanResult second;
    if (rvn_) rvn_->ScanFile(event, second, RvnInterface::kModeSecondQuery);
    second.timing_step = 2;
    second.step_duration = took;
    // These fields are set after the second query, so they override what it wrote, and before
    // UpdateReputationWithList, which is to work on the trust scan's answer. An installer mark
    // outranks plain trust.
    second.set(scanner_type::EngrixTrustDat);
    second.reputation = trust.trusted_installer ? reputation::trusted_installer
                        : trust.trusted         ? reputation::known_clean
                                                : reputation::unknown;
    if (rvn_ && !rvn_->UpdateReputationWithList(event, second))
        KOL_LOG(4, u"Failed to update RVN with trust scan result.");
    // Must precede the assignment, which would otherwise lose the bits of the earlier look-ups:
    // with the cache's bit in one and the trust scan's in the other, both survive.
    second.scanners |= result.scanners;
    result = second;

    // Tested after the list update, which is handed this result and may have settled it. A
    // reputation of 85 or more that is not final is finalized through RVN first.
    if (result.final || result.reputation >= 85) {
        if (!result.final && rvn_) rvn_->finalize_reputation(event);
        if (trust.trusted_installer) event->SetTrustedInstaller();
        KOL_LOG(1, u"Trusting '%ls' based on trust scan", path);
        return true;
    }
    KOL_LOG(1, u"'%ls' rep %u not final, scanning", path, result.reputation);
    return false;
}

bool ScanQueue::GetFinalReputation(const std::shared_ptr<IFileSensorEvent>& event, ScanResult& result) {
    if (rvn_) {
        const std::int64_t start = now_ns();
        rvn_->ScanFile(event, result, RvnInterface::kModeQuery);
        result.timing_step = 1;
        result.step_duration = now_ns() - start;
    } else {
        KOL_LOG(4, u"RVN not available, unable to get final reputations");
    }
    // Added before the count is read below, so this result is included in it.
    event->AddScanResult(result);
    // With three file scanners, needed is 4: the event is finished at four results or four scanner
    // bits, even if the reputation is not final.
    const auto needed = file_scanners_.size() + 1;
    if (result.final || event->GetResultCount() >= needed ||
        static_cast<std::size_t>(std::popcount(result.scanners)) >= needed) {
        run_final(event, result);
        return true;
    }
    return false;
}

trust_answer ScanQueue::TrustScanFile(const std::u16string& path, std::uint32_t source, bool unsupported_type,
                                      int fd) {
    // A negative fd means the event has no open file; the path is then all that names it.
    return engine_->ScanFileTrust(path, source, unsupported_type, fd);
}

}  // namespace halvo
