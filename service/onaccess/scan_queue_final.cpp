// The scan queue's answers and final handling: the scanners' answers combined, the final
// result's actions and its delivery to the sensor and the modules.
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

namespace {

constexpr std::uint64_t kCacheBit = std::uint64_t{1} << 6;

// How strongly a result convicts: 3 a detection, 2 "might be dirty", 1 anything else. A
// reputation read from the verdict cache is advice only: it never convicts by itself.
int severity(const ScanResult& r) {
    if (r.reputation_from_cache) return 1;
    if (r.is_infected()) return 3;
    if (r.reputation == reputation::might_be_dirty) return 2;
    return 1;
}

// The final answer over every answer collected: the strongest conviction, else the most
// trusted clean answer, else the answer at hand; with the union of their scanner bits.
ScanResult consolidate(const std::vector<ScanResult>& answers, const ScanResult& trigger) {
    const ScanResult* best = nullptr;
    int best_severity = 0;
    std::uint64_t bits = trigger.scanners;
    auto consider = [&](const ScanResult& r) {
        bits |= r.scanners;
        const int s = severity(r);
        if (!best || s > best_severity) {
            best = &r;
            best_severity = s;
            return;
        }
        if (s == 1 && s == best_severity) {
            const auto rep = [](const ScanResult& x) {
                return x.reputation_from_cache && x.reputation < reputation::unknown ? reputation::unknown
                                                                                      : x.reputation;
            };
            if (rep(r) > rep(*best)) best = &r;
        }
    };
    consider(trigger);
    for (const auto& r : answers) consider(r);
    ScanResult out = *best;
    if (out.reputation_from_cache && out.reputation < reputation::unknown) out.reputation = reputation::unknown;
    out.scanners = bits;
    return out;
}

std::u16string json_escape(std::u16string_view s) {
    std::u16string out;
    for (char16_t c : s) {
        switch (c) {
            case u'"': out += u"\\\""; break;
            case u'\\': out += u"\\\\"; break;
            case u'\n': out += u"\\n"; break;
            case u'\r': out += u"\\r"; break;
            case u'\t': out += u"\\t"; break;
            default:
                if (c < 0x20) {
                    static const char16_t hex[] = u"0123456789abcdef";
                    out += u"\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::u16string to_u16(std::uint64_t v) {
    std::u16string s;
    do {
        s.insert(s.begin(), static_cast<char16_t>(u'0' + v % 10));
        v /= 10;
    } while (v);
    return s;
}

}  // namespace

// ----------------------------------------------------------------------------------------
// Answers

bool ScanQueue::should_update_rvn_reputation(const std::shared_ptr<IFileSensorEvent>& event,
                                             const ScanResult& result) {
    if (event->GetObjectType() == scan_object_type::istream) return false;
    // An answer that judged nothing is no input for a reputation: the module would keep a
    // verdict of the file built on it, and later opens would be answered from that.
    if (result.not_judged && !result.is_infected()) {
        KOL_LOG(1, u"Not updating RVN with an answer that judged nothing for '%ls'", event->GetObjectPath());
        return false;
    }
    if (result.get_rvn_update_flags() & 1) {
        KOL_LOG(3, u"Forcing RVN update due to RefreshRvnReputation flag");
        return true;
    }
    if (event->GetRequestFlags() & request_bits::not_pe) return result.is_infected();
    return true;
}

void ScanQueue::OnScanResult(const std::shared_ptr<IFileSensorEvent>& event, const ScanResult& answer) {
    if (!event) return;
    {
        auto& st = event->RunState();
        std::lock_guard lock(st.mutex);
        if (answer.scanners & st.dropped) return;  // in turn its scanner would never have run
        if (before_its_turn(st, answer.scanners)) {
            for (scanner_type kind : st.turns)
                if (answer.has(kind)) {
                    st.early.push_back({kind, true, answer, 0, 0});
                    break;
                }
            return;
        }
    }
    handle_answer(event, answer);
    take_turn(event, answer.scanners);
}

void ScanQueue::handle_answer(const std::shared_ptr<IFileSensorEvent>& event, const ScanResult& answer) {
    if (answer.is_infected()) {
        if (scan_log_) scan_log_->OnResult(event, answer);
        event->SetInfectionSeen();
    }
    // From here on the answer is what the reputation module concludes from every record it
    // holds for the object (rules, cloud, finality), merged into the scanner's answer. The
    // scanners it lists are its records' scanners, not answers: only the scanner that
    // answered is counted.
    ScanResult result = answer;
    if (rvn_ && should_update_rvn_reputation(event, result)) rvn_->UpdateReputationWithList(event, result);
    // The conclusion convicts, or settles with a final answer, what the scanners passed. It
    // never clears what a scanner convicted, and an open "unknown" leaves the scanner's own
    // judgement standing (the module answers its local verdict over other scanners' clean
    // records).
    const bool conclusive = result.is_infected() || result.final;
    if (answer.is_infected() ? !result.is_infected() : !conclusive) result = answer;
    const bool infected = result.is_infected();
    event->AddScanResult(result);

    auto& st = event->RunState();
    bool counted = false;
    bool handled = false;
    if (result.not_judged && !infected)
        KOL_LOG(2, u"Scanner '%ls' could not judge '%ls'; no clean verdict is kept", answer.scanner_names_joined(),
                event->GetObjectPath());
    {
        std::lock_guard lock(st.mutex);
        // An answer that judged nothing leaves the run as incomplete as a missing one.
        if (result.not_judged && !infected) st.incomplete = true;
        if (answer.scanners & st.pending) {
            st.pending &= ~answer.scanners;
            counted = true;
        }
        handled = st.handled;
    }
    const std::int32_t remaining = counted ? event->SetScanCompleted() : event->GetScansStarted();
    KOL_LOG(1,
            u"File scanned: '%ls', scanners: %ls, source: %ls, is_infected: %u, rvn_consolidated_rep: %u, "
            u"remaining_scans: %d",
            event->GetObjectPath(), result.scanner_names_joined(), scan_source_name(event->GetSource()),
            infected ? 1u : 0u, result.reputation, remaining);
    if (!counted) {
        // An answer after its scanner was given up, or after an early finish: handled
        // again only if it makes the verdict worse.
        if (handled) run_final(event, result);
        return;
    }

    const scan_object_type type = event->GetObjectType();
    const bool process = type == scan_object_type::process;
    bool dont_wait = false;
    if (event->IsDeepDetection()) {
        dont_wait = false;
    } else if (process && (reputation::is_dirty(result.reputation) || result.reputation > 50)) {
        event->OnFinalScanResult(result);
        dont_wait = true;
    } else if (!process && result.final) {
        dont_wait = true;
    } else if (switches_.deep_detection_enabled && !process && remaining == 1 && result.has(scanner_type::RiRiduda) &&
               result.has(scanner_type::Ztk) && !result.has(scanner_type::KestrinStatic)) {
        dont_wait = true;
    }
    const bool eligible =
        type == scan_object_type::section ||
        (is_on_demand(*event) && !(event->GetRequestFlags() & request_bits::not_pe) && type != scan_object_type::istream);
    const bool deep = switches_.deep_detection_enabled && remaining > 0 && event->IsInfectionSeen() && eligible;
    auto finish_now = [&] {
        event->SetScansStarted(0);
        {
            std::lock_guard lock(st.mutex);
            st.given_up |= st.pending;
            st.pending = 0;
        }
        run_final(event, result);
    };
    if (!deep) {
        if (dont_wait) return finish_now();
    } else if (dont_wait) {
        if (event->IsDeepDetection()) return finish_now();
        event->SetDeepDetection();
        KOL_LOG(3, u"Entering deep detection mode. Remaining scanners would not have otherwise run.");
    }
    if (remaining <= 0) final_steps(event, result);
}

void ScanQueue::final_steps(const std::shared_ptr<IFileSensorEvent>& event, const ScanResult& result) {
    const scan_object_type type = event->GetObjectType();
    bool finalize = false;
    if (type == scan_object_type::section && rvn_) {
        // A run some scanner did not judge (the engine could not start, say) finalizes
        // nothing: the module would answer its record as final at the next open, the
        // scanners would never be asked again, and the file would stay allowed for good.
        bool judged;
        {
            auto& st = event->RunState();
            std::lock_guard lock(st.mutex);
            judged = !st.incomplete;
        }
        if (judged)
            finalize = true;
        else
            KOL_LOG(1, u"Not finalizing the reputation of '%ls': a scanner gave no answer", event->GetObjectPath());
    }
    // The module's finish is no part of the answer, and follows it; a detection's comes
    // first, as its repair may clear the very record the finish would keep.
    const bool after_answer = finalize && !event->IsInfectionSeen();
    if (finalize && !after_answer) rvn_->finalize_reputation(event);
    if (type == scan_object_type::process) answer_process(event, result);
    run_final(event, result);
    if (after_answer) rvn_->finalize_reputation(event);
}

void ScanQueue::answer_process(const std::shared_ptr<IFileSensorEvent>& event, const ScanResult& result) {
    const ScanResult r = consolidate(event->GetScanResults(), result);
    const bool unknown = r.reputation == 0 || (r.reputation >= 16 && r.reputation <= 50);
    const std::uint32_t pid = event->GetObjectProcessId();
    bool watch = false;
    if (!event->IsOnline() && (unknown || !kestrin_)) {
        KOL_LOG(1, u"Not monitoring with kestrin for PID %u '%ls' (offline)", pid, event->GetObjectPath());
    } else if (kestrin_ && kestrin_->able_to_scan() && unknown &&
               (event->GetActionMask() & action_bits::behaviour_monitoring)) {
        watch = true;
    }
    if (r.is_infected() && remediator_ && (event->GetActionMask() & action_bits::block_or_first_repair)) {
        KOL_LOG(3, u"Trying to suspend process with pid %u", pid);
        // Through the pidfd taken when the process was seen: its number may name
        // another process by now.
        const int pidfd = event->GetObjectProcessDescriptor();
        if (hooks_.suspend_process)
            hooks_.suspend_process(pid, pidfd);
        else
            ProcessUtil::suspend_process(pid, pidfd);  // a failure is reported by the helper
    }
    // The start's answer waits for none of it; the children the process may start before
    // the watch begins are taken in at the engine's first look at it.
    release_then_watch(event, [&] { event->OnFinalScanResult(r); },
                       watch ? [this](const auto& e) { watch_process(e, e->GetMonitorData(), true, true); }
                             : std::function<void(const std::shared_ptr<IFileSensorEvent>&)>());
}

void ScanQueue::release_then_watch(const std::shared_ptr<IFileSensorEvent>& event,
                                   const std::function<void()>& release,
                                   std::function<void(const std::shared_ptr<IFileSensorEvent>&)> watch) {
    // Kept before the result goes out: the requester it wakes may answer at once, and what
    // it hands on at its answer (the hand-over to the ransomware model) follows the watch.
    const bool kept = watch && keep_until_answered(event, watch);
    release();
    if (watch && !kept) watch(event);
}

namespace {
// Whether the process a pidfd holds has ended; false without one (it cannot be told).
bool process_ended(int pidfd) {
    if (pidfd < 0) return false;
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}
}  // namespace

void ScanQueue::watch_process(const std::shared_ptr<IFileSensorEvent>& event, std::list<std::u16string> monitor_data,
                              bool ask_cloud, bool judged) {
    const std::u16string path = event->GetObjectPath();
    const std::uint32_t pid = event->GetObjectProcessId();
    const int pidfd = event->GetObjectProcessDescriptor();
    if (process_ended(pidfd)) {
        KOL_LOG(3, u"Not monitoring with kestrin for PID %u '%ls': it ended before its watch began", pid, path);
        return;
    }
    KOL_LOG(3, u"Starting kestrin monitor PID %u '%ls'", pid, path);
    report_state(hooks_, telemetry_component::livgard, telemetry_reason::startup);
    std::uint32_t ktn = 0;
    if (ask_cloud && (!rvn_ || !rvn_->scan_cache_for_ktn_rep(event, ktn)))
        KOL_LOG(1, u"No KTN rep found for '%ls'", path);
    kestrin_->MonitorProcess(pid, path, monitor_data, ktn);
    if (judged) {
        auto& st = event->RunState();
        std::lock_guard lock(st.mutex);
        judged = !st.incomplete;
    }
    if (!judged) {
        withhold_clean_assumption(event);
    } else if (process_ended(pidfd)) {
        // Its exit may have been told before its pending scan was recorded: a record nobody
        // ends would mark an image assumed clean that ran unwatched.
        KOL_LOG(3, u"PID %u '%ls' ended while its watch began; nothing is assumed of it", pid, path);
        if (hooks_.withdraw_pending_behaviour)
            hooks_.withdraw_pending_behaviour(path, pid);
        else
            pending_kestrin_scans::instance().remove(true, path, pid);
    }
}

bool ScanQueue::keep_until_answered(const std::shared_ptr<IFileSensorEvent>& event,
                                    std::function<void(const std::shared_ptr<IFileSensorEvent>&)>& work) {
    auto& st = event->RunState();
    std::lock_guard lock(st.mutex);
    if (!st.answer_awaited) return false;
    st.after_answer.push_back(std::move(work));
    return true;
}

void ScanQueue::answered(const std::shared_ptr<IFileSensorEvent>& event, std::function<void()> then) {
    std::vector<std::function<void(const std::shared_ptr<IFileSensorEvent>&)>> work;
    {
        auto& st = event->RunState();
        std::lock_guard lock(st.mutex);
        st.answer_awaited = false;
        work.swap(st.after_answer);
    }
    if (then) work.push_back([then = std::move(then)](const auto&) { then(); });
    if (work.empty()) return;
    std::function<void()> job = [event, work = std::move(work)] {
        for (const auto& step : work) {
            try {
                step(event);
            } catch (const std::exception& e) {
                KOL_LOG(4, u"Work after the answer for '%ls' failed: %hs", event->GetObjectPath(), e.what());
            } catch (...) {
                KOL_LOG(4, u"Work after the answer for '%ls' failed", event->GetObjectPath());
            }
        }
    };
    // Without a pool (the queue stops) it is done here, late rather than never.
    if (!add_job(true, job)) job();
}

void ScanQueue::withhold_clean_assumption(const std::shared_ptr<IFileSensorEvent>& event) {
    const std::u16string path = event->GetObjectPath();
    const std::uint32_t pid = event->GetObjectProcessId();
    KOL_LOG(3, u"Watching PID %u '%ls' without assuming it clean afterwards: its image was not judged", pid, path);
    if (hooks_.withdraw_pending_behaviour)
        hooks_.withdraw_pending_behaviour(path, pid);
    else
        pending_kestrin_scans::instance().remove(true, path, pid);
}

// ----------------------------------------------------------------------------------------
// Final handling

void ScanQueue::run_final(const std::shared_ptr<IFileSensorEvent>& event, const ScanResult& trigger) {
    auto& st = event->RunState();
    std::lock_guard final_lock(st.final_mutex);
    ScanResult r = consolidate(event->GetScanResults(), trigger);
    const int sev = severity(r);
    {
        std::lock_guard lock(st.mutex);
        if (st.handled && sev <= st.handled_rank) {
            KOL_LOG(1, u"Later answer for '%ls' does not change its verdict", event->GetObjectPath());
            return;
        }
        if (st.handled) KOL_LOG(3, u"Later answer escalates the verdict for '%ls'", event->GetObjectPath());
        st.handled = true;
        st.handled_rank = sev;
    }
    HandleFinalResult(event, std::move(r));
}

void ScanQueue::HandleFinalResult(const std::shared_ptr<IFileSensorEvent>& event, ScanResult result) {
    const std::u16string path = event->GetObjectPath();
    const bool on_demand = is_on_demand(*event);
    event->SetFinalReputationValue(result.reputation);

    const bool unknown = result.reputation == 0 || (result.reputation >= 16 && result.reputation <= 50);
    if (kestrin_ && unknown && result.monitoring_requested == 1 && !on_demand &&
        (event->GetActionMask() & action_bits::behaviour_monitoring)) {
        if (settings_.livgard_initialize_during_section_execute) {
            if (event->IsOnline()) {
                KOL_LOG(1, u"Livgard required to monitor unknown file: '%ls'", path);
                kestrin_->MonitorProcess(0, path, {}, 0);
            } else {
                KOL_LOG(2, u"Livgard can not monitor: '%ls' because it appears the system is offline.", path);
            }
        } else {
            KOL_LOG(1, u"Livgard required to monitor unknown file: '%ls' (monitoring deferred to process create).",
                    path);
        }
    }

    const bool infected = result.is_infected();
    const std::uint64_t mask = event->GetActionMask();
    if (infected && !(result.reputation_flags & rep_flags::silent) &&
        (mask & (action_bits::block_or_first_repair | action_bits::second_repair)) && remediator_ &&
        remediator_->check_remediator()) {
        const int attempts = event->GetObjectType() == scan_object_type::process ? 3 : 1;
        const std::int64_t start = now_ns();
        for (int attempt = 1; attempt <= attempts; ++attempt) {
            KOL_LOG(1, u"Repair attempt %d out of %d for object '%ls'", attempt, attempts, path);
            remediator_->RemediateFile(event, result);
            if (result.reaction != scan_reaction::REPAIR_FAILED) break;
        }
        result.repair_duration = now_ns() - start;
        KOL_LOG(3, u"Actual reaction for '%ls' : '%ls'", path, scan_reaction_name(result.reaction));
        if (result.reaction == scan_reaction::COMPLETE_REPAIR && rvn_) rvn_->ClearReputation(event);
        if (result.repair_status == 2 || result.repair_status == 4) {
            bool exists;
            {
                // Read as the requesting user where the path needs it (network paths).
                std::optional<ImpersonateForProcess> as_user;
                if (ImpersonateForProcess::impersonate_as_user(path)) as_user.emplace(event->GetInitiatorProcessId());
                exists = hooks_.file_exists ? hooks_.file_exists(path) : Keelbase::file_exists(path.c_str());
            }
            // A file already gone needs no restart message, but its detection is still
            // delivered below (alert, logs, history) with the repair's outcome.
            if (!exists) {
                KOL_LOG(3,
                        u"Reboot requested but file doesn't exist; check for multiple repair attempts. Not "
                        u"handling.");
            } else if (!on_demand) {
                KOL_LOG(2, u"Emitting Core.Antivirus.ThreatNotCleaned message as a result of failed OAS file "
                           u"remediation.");
                publish_not_cleaned_msg(event, result);
                publish_reboot_msg();
            }
        }
    }

    // Stored before the waiting open is released: a write right after that open must find
    // the verdict there to erase, not have it stored late against the new content.
    if (result.scanners != kCacheBit) {
        bool incomplete;
        {
            auto& st = event->RunState();
            std::lock_guard lock(st.mutex);
            incomplete = st.incomplete;
        }
        if (result.is_infected()) {
            // Replaces a clean verdict a first, earlier run may have stored.
            if (auto e = store_verdict(*event, path, result.reputation))
                KOL_REPORT(e, (u"unable to set rep for '" + path + u"' in kol cache").c_str());
        } else if (incomplete) {
            KOL_LOG(1, u"Not caching the verdict of '%ls': a scanner gave no answer", path);
        } else {
            const std::uint32_t rep = result.reputation ? result.reputation : reputation::unknown;
            if (auto e = store_verdict(*event, path, rep)) {
                KOL_REPORT(e, (u"unable to set rep " + to_u16(rep) + u" for '" + path + u"' in kol cache").c_str());
            }
        }
    }

    event->OnFinalScanResult(result);

    if (on_demand) {
        std::function<void(std::shared_ptr<IFileSensorEvent>)> callback;
        {
            std::lock_guard lock(callback_mutex_);
            callback = completion_callback_;
        }
        if (callback) callback(event);
    }
    if (infected_pe_filter_ && infected_pe_filter_->FilterEvent(event)) {
        KOL_LOG(1, u"not handling event, event filtered");
        return;
    }
    if (result.reaction == scan_reaction::IGNORED) {
        KOL_LOG(2, u"Not handling event due to IGNORED reaction, target = '%ls'", path);
        return;
    }
    DeliverFinalResult(event);
}

void ScanQueue::DeliverFinalResult(const std::shared_ptr<IFileSensorEvent>& event) {
    if (event->IsInfected()) {
        std::function<void(const std::u16string&, const std::u16string&, const std::u16string&,
                           const std::u16string&)>
            send = hooks_.detection_analytics;
        if (!send) {
            if (const detection_analytics_sender registered = analytics_sender().load()) send = registered;
        }
        if (send) {
            const std::u16string path = event->GetObjectPath();
            try {
                send(event->GetThreatName(), detection_source_name(*event),
                     detection_state_name(*event, event->GetReaction()), TelemetryHelper::file_extension(path));
            } catch (...) {
                KOL_LOG(4, u"Sending the detection analytics event for '%ls' failed", path);
            }
        }
    }
    if (result_queue_) result_queue_->HandleScanResult(event);
}

bool ScanQueue::publish_not_cleaned_msg(const std::shared_ptr<IFileSensorEvent>& event, const ScanResult& result) {
    const std::uint32_t id = static_cast<std::uint32_t>(result.identity[0]) |
                             (static_cast<std::uint32_t>(result.identity[1]) << 8) |
                             (static_cast<std::uint32_t>(result.identity[2]) << 16) |
                             (static_cast<std::uint32_t>(result.identity[3]) << 24);
    const bool restart = result.repair_status == 2 || result.repair_status == 4;
    const std::u16string payload = u"{\"type\":\"virus\",\"scanner\":\"OAS\",\"id\":" + to_u16(id) +
                                   u",\"names\":[\"" + json_escape(result.detection_name) + u"\"],\"locations\":[\"" +
                                   json_escape(event->GetObjectPath()) + u"\"],\"restart\":" +
                                   (restart ? u"true" : u"false") + u"}";
    const std::u16string topic = u"Core.Antivirus.ThreatNotCleaned";
    bool published;
    if (hooks_.publish) {
        published = hooks_.publish(topic, payload);
    } else {
        auto publisher = get_typed_component<IMessageBusPublisher>(u"Message Bus Publisher Component");
        if (!publisher) {
            KOL_LOG(4, u"Failed to get message bus publisher component.");
            return false;
        }
        published = publisher->Publish(topic, payload);
    }
    if (!published) {
        KOL_LOG(4, u"Failed to publish ThreatNotCleaned message.");
        return false;
    }
    return true;
}

bool ScanQueue::publish_reboot_msg() {
    bool stored = false;
    if (hooks_.publish_reboot) {
        stored = hooks_.publish_reboot();
    } else if (const reboot_required_sender send = reboot_sender().load()) {
        stored = send();
    }
    if (!stored) {
        KOL_LOG(4, u"Failed to put ThreatNotCleaned.RebootRequired in the Nodvex settings manager.");
        return false;
    }
    return true;
}

}  // namespace halvo
