// The scan queue's scanner jobs: which scanners run, in turns or together, with their
// time-outs and give-ups; and process events.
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
// Running scanners

void ScanQueue::expect(const std::shared_ptr<IFileSensorEvent>& event, const std::vector<Entry>& selected) {
    auto& st = event->RunState();
    std::lock_guard lock(st.mutex);
    for (const auto& e : selected) st.pending |= scanner_bit(e.first);
}

void ScanQueue::invoke_scanner(const std::shared_ptr<IFileSensorEvent>& event, const Entry& entry) {
    guarded_call(event, entry.first, [&] { entry.second->ScanFile(event); });
}

void ScanQueue::guarded_call(const std::shared_ptr<IFileSensorEvent>& event, scanner_type kind,
                             const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        KOL_LOG(4, u"Scanner '%ls' failed on '%ls': %hs", scanner_type_name(std::uint32_t(kind)),
                event->GetObjectPath(), e.what());
    } catch (...) {
        KOL_LOG(4, u"Scanner '%ls' failed on '%ls'", scanner_type_name(std::uint32_t(kind)), event->GetObjectPath());
    }
}

// ----------------------------------------------------------------------------------------
// The engine's scan ahead of its selection

namespace {
// How long a program start's scan of its image waits for the image's open to take it.
constexpr auto kImageScanBound = std::chrono::seconds(2);
// Starts' scans held at once at most (the oldest goes first).
constexpr std::size_t kHeldImages = 32;

// The engine's entry among the file scanners when it scans ahead; null else.
const ScanQueue::Entry* ahead_engine(const std::vector<ScanQueue::Entry>& scanners) {
    const auto entry = std::find_if(scanners.begin(), scanners.end(),
                                    [](const ScanQueue::Entry& e) { return e.first == scanner_type::RiRiduda; });
    return entry == scanners.end() || !entry->second->scans_ahead() ? nullptr : &*entry;
}

// The identity of the file the event's scanners judge (its descriptor's), as it is now.
bool judged_identity(IFileSensorEvent& event, host::fs::FileIdentity& out) {
    const int fd = scanned_descriptor(event);
    std::error_code ec;
    return fd >= 0 && host::fs::identity_of(fd, out, ec);
}
}  // namespace

std::unique_ptr<ScanQueue::scanner_call> ScanQueue::start_ahead(const std::shared_ptr<IFileSensorEvent>& event) {
    // Only where the engine would start together with the reputation scanner anyway: its
    // answer is handled in its turn either way.
    if (!settings_.scan_engine_ahead || !settings_.start_independent_scanners_together) return nullptr;
    // An access waits for its answer; a custom scan keeps several files in flight instead,
    // and a scan ahead the prescan makes moot would only cost it.
    if (is_on_demand(*event) || !switches_.av_engine_oas_scan_enabled) return nullptr;
    const Entry* entry = ahead_engine(file_scanners_);
    if (!entry || !entry->second->should_scan(event)) return nullptr;
    auto call = std::make_unique<scanner_call>(start_call(event, *entry, std::make_shared<held_scan>()));
    if (call->refused || !call->ticket) {
        drop_ahead(event, *call);
        return nullptr;
    }
    return call;
}

bool ScanQueue::scan_ahead(const std::shared_ptr<IFileSensorEvent>& event, const Entry& entry, held_scan& held,
                           std::shared_ptr<IFileSensorEvent>& taker) {
    IFileScanner::ahead_delivery deliver;
    guarded_call(event, entry.first, [&] { deliver = entry.second->ScanAhead(event); });
    {
        std::lock_guard lock(held.mutex);
        if (held.now == held_scan::state::running) {
            held.delivery = std::move(deliver);
            held.now = held_scan::state::done;
            return false;
        }
        if (held.now != held_scan::state::taken) return false;  // dropped: never delivered
        taker = held.taker;
    }
    if (deliver) guarded_call(taker, entry.first, [&] { deliver(taker); });
    return true;
}

void ScanQueue::take_ahead(const std::shared_ptr<IFileSensorEvent>& event, scanner_call& call) {
    const std::shared_ptr<held_scan> held = std::move(call.held);
    IFileScanner::ahead_delivery deliver;
    bool done = false;
    {
        std::lock_guard lock(held->mutex);
        done = held->now == held_scan::state::done;
        if (done) deliver = std::move(held->delivery);
        held->now = held_scan::state::taken;
        held->taker = event;
    }
    if (!done) return;  // the call delivers as it returns
    if (deliver) guarded_call(event, call.kind, [&] { deliver(event); });
    // As a call that returned: without an answer it answered with nothing.
    give_up(event, call.kind);
}

void ScanQueue::drop_ahead(const std::shared_ptr<IFileSensorEvent>& event, scanner_call& call, bool wait) {
    IFileScanner::ahead_delivery held;
    if (call.held) {
        std::lock_guard lock(call.held->mutex);
        call.held->now = held_scan::state::dropped;
        held = std::move(call.held->delivery);
    }
    if (call.refused) return;
    if (!call.ticket || runner_.Withdraw(call.ticket)) {
        {
            std::lock_guard lock(call.slots->mutex);
            --call.slots->counts[call.kind].in_flight;
        }
        call.slots->freed.notify_all();
        return;
    }
    if (wait) await_call(event, call);
}

void ScanQueue::scan_image_ahead(const std::shared_ptr<IFileSensorEvent>& event) {
    if (!settings_.scan_engine_ahead || !settings_.start_independent_scanners_together) return;
    if (is_on_demand(*event) || !switches_.av_engine_oas_scan_enabled) return;
    // Only the very file the start opened, by its identity then: the open's file job
    // takes the scan only for that same file, unchanged.
    host::fs::FileIdentity identity;
    if (!judged_identity(*event, identity)) return;
    const Entry* entry = ahead_engine(file_scanners_);
    if (!entry) return;
    held_image image{identity, std::chrono::steady_clock::now(),
                     std::make_unique<scanner_call>(start_call(event, *entry, std::make_shared<held_scan>()))};
    if (image.call->refused || !image.call->ticket) {
        drop_ahead(event, *image.call, false);
        return;
    }
    KOL_LOG(1, u"Scanning the image '%ls' of a program's start ahead of its open", event->GetObjectPath());
    std::vector<held_image> dropped;
    {
        std::lock_guard lock(held_images_mutex_);
        drop_stale_images_locked(dropped);
        // A start of the same file replaces the scan held for it.
        for (auto it = held_images_.begin(); it != held_images_.end();) {
            if (it->identity.same_file(identity) || held_images_.size() >= kHeldImages) {
                dropped.push_back(std::move(*it));
                it = held_images_.erase(it);
            } else {
                ++it;
            }
        }
        held_images_.push_back(std::move(image));
    }
    for (auto& d : dropped) drop_ahead(event, *d.call, false);
}

std::unique_ptr<ScanQueue::scanner_call> ScanQueue::take_image_scan(const std::shared_ptr<IFileSensorEvent>& event) {
    std::vector<held_image> dropped;
    std::unique_ptr<scanner_call> taken;
    {
        std::lock_guard lock(held_images_mutex_);
        if (held_images_.empty()) return nullptr;
        drop_stale_images_locked(dropped);
        host::fs::FileIdentity identity;
        if (judged_identity(*event, identity)) {
            const auto it = std::find_if(held_images_.begin(), held_images_.end(),
                                         [&](const held_image& h) { return h.identity.same_file(identity); });
            if (it != held_images_.end()) {
                // Changed since the start: the scan judged other bytes.
                if (it->identity == identity)
                    taken = std::move(it->call);
                else
                    dropped.push_back(std::move(*it));
                held_images_.erase(it);
            }
        }
    }
    for (auto& d : dropped) drop_ahead(event, *d.call, false);
    if (taken) {
        KOL_LOG(1, u"Taking the engine's scan of '%ls' begun at its program's start", event->GetObjectPath());
        // Its time-out counts from now, as a call started now would.
        taken->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(taken->timeout);
    }
    return taken;
}

void ScanQueue::drop_stale_images_locked(std::vector<held_image>& dropped) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = held_images_.begin(); it != held_images_.end();) {
        if (now - it->started >= kImageScanBound) {
            dropped.push_back(std::move(*it));
            it = held_images_.erase(it);
        } else {
            ++it;
        }
    }
}

namespace {
bool in_turns(const scan_run_state& st, std::uint64_t bits) {
    for (scanner_type kind : st.turns)
        if (bits & scanner_bit(kind)) return true;
    return false;
}
}  // namespace

bool scan_queue_stage::before_its_turn(const scan_run_state& st, std::uint64_t bits) {
    return !st.turns.empty() && !(bits & scanner_bit(st.turns.front())) && in_turns(st, bits);
}

bool ScanQueue::give_up(const std::shared_ptr<IFileSensorEvent>& event, scanner_type kind, int reason,
                        std::int64_t timeout) {
    auto& st = event->RunState();
    {
        std::lock_guard lock(st.mutex);
        const std::uint64_t bit = scanner_bit(kind);
        // Dropped, or its answer is being handled in its turn (the call's return is moot).
        if ((st.dropped | st.answering) & bit) return false;
        if (before_its_turn(st, bit)) {
            st.early.push_back({kind, false, {}, reason, timeout});
            return false;
        }
    }
    return give_up_now(event, kind, reason, timeout);
}

bool ScanQueue::give_up_now(const std::shared_ptr<IFileSensorEvent>& event, scanner_type kind, int reason,
                            std::int64_t timeout) {
    const bool report = reason != 0 && !event->IsInfectionSeen();
    if (report) {
        report_scan_error(hooks_, result_source_to_telemetry_component(kind), telemetry_reason::file_scan, 1460);
        if (reason == 1)  // a refusal was logged as it happened, rate-limited
            KOL_LOG(4, u"Scanner '%ls' reached timeout of %lld milliseconds on '%ls', moving on without result",
                    scanner_type_name(std::uint32_t(kind)), timeout, event->GetObjectPath());
    }
    auto& st = event->RunState();
    const std::uint64_t bit = scanner_bit(kind);
    bool counted = false;
    {
        std::lock_guard lock(st.mutex);
        if (report) st.timeout_reported = true;
        if (st.pending & bit) {
            st.pending &= ~bit;
            st.given_up |= bit;
            st.incomplete = true;
            counted = true;
        }
    }
    if (counted && event->SetScanCompleted() <= 0) final_steps(event, ScanResult{});
    take_turn(event, bit);
    return report;
}

void ScanQueue::take_turn(const std::shared_ptr<IFileSensorEvent>& event, std::uint64_t bits) {
    auto& st = event->RunState();
    std::vector<ScanResult> late;
    std::optional<scan_run_state::early_item> next;
    {
        std::lock_guard lock(st.mutex);
        if (st.turns.empty() || !(bits & scanner_bit(st.turns.front()))) return;
        const scanner_type done = st.turns.front();
        st.turns.erase(st.turns.begin());
        // What else came from the scanner whose turn ends (an answer after its give-up)
        // is late, as it would have been in turn.
        for (auto it = st.early.begin(); it != st.early.end();) {
            if (it->kind != done) {
                ++it;
                continue;
            }
            if (it->answer) late.push_back(std::move(it->result));
            it = st.early.erase(it);
        }
        if (!st.turns.empty()) {
            const scanner_type kind = st.turns.front();
            if (event->GetScansStarted() == 0) {
                // The scan ended: in turn this scanner would never have started.
                st.dropped |= scanner_bit(kind);
                std::erase_if(st.early, [&](const auto& e) { return e.kind == kind; });
                next = scan_run_state::early_item{kind, false, {}, -1, 0};
            } else {
                for (auto it = st.early.begin(); it != st.early.end(); ++it)
                    if (it->kind == kind) {
                        next = std::move(*it);
                        st.early.erase(it);
                        if (next->answer) st.answering |= scanner_bit(kind);
                        break;
                    }
            }
        }
    }
    for (const ScanResult& r : late) handle_answer(event, r);
    if (!next) return;
    if (next->reason < 0)
        take_turn(event, scanner_bit(next->kind));
    else if (next->answer) {
        handle_answer(event, next->result);
        {
            std::lock_guard lock(st.mutex);
            st.answering &= ~scanner_bit(next->kind);
        }
        take_turn(event, scanner_bit(next->kind));
    } else {
        give_up_now(event, next->kind, next->reason, next->timeout);
    }
}

std::size_t ScanQueue::together_from(const std::shared_ptr<IFileSensorEvent>& event,
                                     const std::vector<Entry>& selected, std::size_t first) const {
    // Only the reputation scanner and the signature engine read nothing another scanner
    // answers; a process's scanners are the reputation and behaviour static ones.
    const auto independent = [](scanner_type kind) {
        return kind == scanner_type::Ztk || kind == scanner_type::RiRiduda;
    };
    std::size_t end = first + 1;
    if (!settings_.start_independent_scanners_together || event->GetObjectType() == scan_object_type::process ||
        !independent(selected[first].first))
        return end;
    while (end < selected.size() && independent(selected[end].first)) ++end;
    return end;
}

void ScanQueue::run_scanners(const std::shared_ptr<IFileSensorEvent>& event, const std::vector<Entry>& selected,
                             std::unique_ptr<scanner_call>* ahead) {
    bool timed_out = false;
    const bool blocking = event->IsBlocking();
    // The call started ahead stands for its scanner's new one.
    const auto begin_call = [&](const Entry& entry) {
        if (ahead && *ahead && (*ahead)->kind == entry.first) {
            scanner_call call = std::move(**ahead);
            ahead->reset();
            return call;
        }
        return start_call(event, entry);
    };
    for (std::size_t i = 0; i < selected.size();) {
        // A non-blocking event's scanners run as well, each bounded by its time-out; only
        // a blocking requester is released early.
        const std::size_t end = together_from(event, selected, i);
        if (end == i + 1) {
            scanner_call call = begin_call(selected[i]);
            const bool timed = finish_call(event, call);
            timed_out = (blocking && timed) || timed_out;
        } else {
            auto& st = event->RunState();
            {
                std::lock_guard lock(st.mutex);
                st.turns.clear();
                for (std::size_t k = i; k < end; ++k) st.turns.push_back(selected[k].first);
                st.timeout_reported = false;
            }
            // The call started ahead, when not first in turn, is taken before the others
            // start: an answer it already has waits for its turn, so the scanner that
            // answers last handles both and finishes on its own thread, without waking
            // this one.
            std::vector<scanner_call> calls(end - i);
            std::vector<bool> begun(end - i, false);
            for (std::size_t k = i + 1; k < end; ++k)
                if (ahead && *ahead && (*ahead)->kind == selected[k].first) {
                    calls[k - i] = begin_call(selected[k]);
                    begun[k - i] = true;
                    if (calls[k - i].held) take_ahead(event, calls[k - i]);
                }
            for (std::size_t k = i; k < end; ++k)
                if (!begun[k - i]) calls[k - i] = begin_call(selected[k]);
            for (auto& call : calls) finish_call(event, call);
            std::lock_guard lock(st.mutex);
            timed_out = (blocking && st.timeout_reported) || timed_out;
        }
        i = end;
        if (event->GetScansStarted() == 0) break;
    }
    if (!timed_out || event->IsInfectionSeen()) return;
    const bool watch = kestrin_ && event->GetObjectType() == scan_object_type::process && event->IsOnline() &&
                       (event->GetActionMask() & action_bits::behaviour_monitoring);
    KOL_LOG(3, u"Releasing event early - scanner timeout detected and no infected results so far.");
    // A scanner timed out: the image is not judged.
    release_then_watch(event, [&] { event->SignalCompletion(); },
                       watch ? [this](const auto& e) { watch_process(e, {}, false, false); }
                             : std::function<void(const std::shared_ptr<IFileSensorEvent>&)>());
}

bool ScanQueue::scan_file_with_timeout(const std::shared_ptr<IFileSensorEvent>& event, const Entry& entry) {
    scanner_call call = start_call(event, entry);
    return finish_call(event, call);
}

ScanQueue::scanner_call ScanQueue::start_call(const std::shared_ptr<IFileSensorEvent>& event, const Entry& entry,
                                              std::shared_ptr<held_scan> held) {
    scanner_call out;
    const bool ahead = held != nullptr;
    out.held = held;
    const scanner_type kind = out.kind = entry.first;
    const std::int64_t timeout = out.timeout = std::max<std::int64_t>(entry.second->GetTimeout(), 0);
    const auto deadline = out.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    const std::shared_ptr<slot_table> slots = out.slots = slots_;

    // A slot of this scanner's share of the runner.
    bool& refused = out.refused;
    {
        std::unique_lock lock(slots->mutex);
        slot_table::count& c = slots->counts[kind];
        const bool got = slots->freed.wait_until(lock, ahead ? std::chrono::steady_clock::now() : deadline, [&] {
            return c.in_flight < hung_limit_ || c.hung >= hung_limit_;
        });
        if (got && c.in_flight < hung_limit_) {
            ++c.in_flight;
        } else if (ahead) {
            refused = true;  // the scan in its turn waits for a slot as any
        } else {
            refused = true;
            // Each refusal leaves the access to the other scanners (the requester counts it
            // as a time-out); a saturated scanner refuses many, so the log is rate-limited.
            static host::sensor::EpisodeLimiter refusals;
            std::uint64_t held_back = 0;
            if (refusals.due(held_back))
                KOL_LOG(4, u"Scanner '%ls' has %lu jobs running past their time-out; not scanning '%ls' with it (%llu "
                        u"more not logged)",
                        scanner_type_name(std::uint32_t(kind)), c.hung, event->GetObjectPath(),
                        static_cast<unsigned long long>(held_back));
        }
    }
    if (!refused) {
        auto claim = out.claim = std::make_shared<slot_table::claim>();
        std::weak_ptr<gate> weak_gate = gate_;
        // The call keeps what it uses alive and reaches this queue only through the gate:
        // an abandoned call may return after the queue is gone.
        auto call = [this, weak_gate, slots, claim, event, entry, held = std::move(held)] {
            // A scan ahead whose answer is held (or dropped) has not returned as a call yet;
            // one taken returns to the event that took it.
            bool returned = true;
            std::shared_ptr<IFileSensorEvent> to = event;
            if (held)
                returned = scan_ahead(event, entry, *held, to);
            else
                invoke_scanner(event, entry);
            {
                std::lock_guard lock(slots->mutex);
                slot_table::count& c = slots->counts[entry.first];
                --c.in_flight;
                if (claim->abandoned) --c.hung;
                claim->done = true;
            }
            slots->freed.notify_all();
            if (auto g = weak_gate.lock()) {
                std::shared_lock lock(g->mutex);
                // A scanner that returned without answering has answered with nothing.
                if (g->open && returned) give_up(to, entry.first);
            }
        };
        out.ticket = runner_.Submit(std::move(call));
    }
    return out;
}

bool ScanQueue::finish_call(const std::shared_ptr<IFileSensorEvent>& event, scanner_call& c) {
    if (c.held) take_ahead(event, c);
    if (!c.refused && await_call(event, c)) return false;
    return give_up(event, c.kind, c.refused ? 2 : 1, c.timeout);
}

bool ScanQueue::await_call(const std::shared_ptr<IFileSensorEvent>& event, scanner_call& c) {
    const scanner_type kind = c.kind;
    const std::shared_ptr<slot_table>& slots = c.slots;
    {
        const scanner_job_runner::ticket& ticket = c.ticket;
        const std::shared_ptr<slot_table::claim>& claim = c.claim;
        const scanner_job_runner::outcome outcome =
            ticket ? runner_.Wait(ticket, c.deadline) : scanner_job_runner::outcome::cancelled;
        if (outcome == scanner_job_runner::outcome::finished) return true;
        if (outcome == scanner_job_runner::outcome::cancelled) {
            // The call never ran and never will: its slot is free again.
            if (!ticket) KOL_LOG(2, u"Failed to queue %hs job!", "priority");
            {
                std::lock_guard lock(slots->mutex);
                --slots->counts[kind].in_flight;
            }
            slots->freed.notify_all();
        } else {
            {
                std::lock_guard lock(slots->mutex);
                if (!claim->done) {
                    claim->abandoned = true;
                    ++slots->counts[kind].hung;
                }
            }
            slots->freed.notify_all();
            if (outcome == scanner_job_runner::outcome::abandoned)
                KOL_LOG(4,
                        u"Scanner '%ls' still runs on '%ls' past its time-out; its thread is left to it and "
                        u"replaced (%lu threads left to hung scans)",
                        scanner_type_name(std::uint32_t(kind)), event->GetObjectPath(), runner_.abandoned());
            else
                KOL_LOG(4,
                        u"Scanner '%ls' still runs on '%ls' past its time-out; its thread is left to it and not "
                        u"replaced: %lu threads are left to hung scans",
                        scanner_type_name(std::uint32_t(kind)), event->GetObjectPath(), runner_.abandoned());
        }
    }
    return false;
}

void ScanQueue::HandleOASProcessEvent(std::shared_ptr<IFileSensorEvent> event) {
    ScanResult cached;
    if (start_answered_from_cache(event, cached))
        run_final(event, cached);
    else
        scan_process(event);
}

bool ScanQueue::start_answered_from_cache(const std::shared_ptr<IFileSensorEvent>& event, ScanResult& cached) {
    KOL_LOG(1, u"Handling OAS Process Event");
    if (rvn_) event->SetOnline(rvn_->update_online_status());
    // The image's verdict is stored against the file as the start found it, and only an
    // image changed since it was judged is scanned again.
    const std::u16string path = event->GetObjectPath();
    take_scanned_identity(*event, path);
    return answer_judged_image(event, path, cached);
}

void ScanQueue::scan_process(std::shared_ptr<IFileSensorEvent> event) {
    // The image's open follows the start's answer: the engine's scan of the image overlaps
    // the start's judgement, and the open's file job takes it.
    scan_image_ahead(event);
    std::vector<Entry> selected;
    for (const auto& entry : process_scanners_)
        if (entry.second->should_scan(event)) selected.push_back(entry);
    if (selected.empty()) {
        KOL_LOG(1, u"No process scanners have been configured in the scan queue, completing scan...");
        run_final(event, ScanResult{});
        return;
    }
    expect(event, selected);
    event->SetScansStarted(static_cast<std::int32_t>(selected.size()));
    run_scanners(event, selected);
}

}  // namespace halvo
