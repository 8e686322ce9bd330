// The scan queue ("Scan Queue Component"): accepts scan request events, answers them
// from the verdict cache or the prescan, or runs the selected scanners with per-scanner
// time-outs, consolidates their answers and hands the final result on (repair, verdict
// cache, result queue).
//
// Final handling of one event runs one at a time. It is driven by the consolidated
// answers collected so far, never by whichever answer came last; a later run (an
// answer that arrives after an early finish) acts only when it escalates the verdict.
// A scanner that never answers counts as answered without a result once its call
// returns or its time-out passes, and such an event never caches a clean verdict.
//
// Every scanner call, of blocking and non-blocking events alike, runs on the scanner
// runner and is waited for no longer than the scanner's time-out. Scanners that read no
// other scanner's answer start together; their answers are handled in the list's order. A call that outlasts
// it is abandoned and its thread replaced (scan_queue_runner.h). Each scanner may have
// only a share of the runner's threads at once; an event waits for a slot no longer than
// the scanner's time-out, and not at all while every slot of that scanner is held by an
// abandoned call, so hung scanners can neither take the threads nor stall later
// decisions, and the event jobs that wait for them are never held past the time-outs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "service/ComponentManager/component.h"
#include "service/ComponentManager/consumer_bus.h"
#include "service/Utils/telemetry_names.h"
#include "service/Utils/thread_pool.h"
#include "service/onaccess/engine_scanner.h"
#include "service/onaccess/file_scanner.h"
#include "service/onaccess/file_sensor_event.h"
#include "service/onaccess/infected_pe_filter.h"
#include "service/onaccess/kestrin_scan.h"
#include "service/onaccess/kol_cache.h"
#include "service/onaccess/remediator.h"
#include "service/onaccess/rvn_interface.h"
#include "service/onaccess/scan_queue_runner.h"
#include "service/onaccess/scan_result_queue.h"
#include "service/onaccess/sensor_path_filters.h"

class IDwtValidationControl;

namespace halvo {

// One rootkit request: start (or cancel) the engine's rootkit scan; on an infection,
// optionally launch the background scan. Its completion event is signalled when handled.
struct RootKitEvent {
    bool run_background_scan = false;
    bool start = false;
    bool content_only = false;
    HANDLE completion = nullptr;  // auto-reset, owned

    RootKitEvent(bool run_background, bool start_scan, bool content);
    ~RootKitEvent();
    RootKitEvent(const RootKitEvent&) = delete;
    RootKitEvent& operator=(const RootKitEvent&) = delete;
};

// One action on the background scan of user locations: 0 launch, 1 cancel, 2 pause,
// 3 resume. The completion event belongs to whoever made the action. The queue numbers
// launches in the order they are asked for; a cancel covers those asked before it, so a
// cancel that reaches the scan late (after its scan ended) leaves the next one alone.
struct L2BLEvent {
    std::uint32_t action = 0;
    HANDLE completion = nullptr;
    std::uint32_t process_id = 0;
    std::uint64_t ticket = 0;  // set by the queue
};

// A cloud look-up of another module of the process (it crosses modules: fixed layout).
struct ktn_rep_lookup {
    const char16_t* path;
    std::uint32_t reputation;
    std::uint8_t not_found;
};
static_assert(offsetof(ktn_rep_lookup, reputation) == 8);
static_assert(offsetof(ktn_rep_lookup, not_found) == 12);

// Who may send the commands the queue serves on the bus: root, members of the admin
// group, and the named platform services (names only root connections can claim).
bool is_allowed_command_sender(const std::optional<host::bus::SenderIdentity>& sender);

// The seven scan switches, in their order.
struct scan_switches {
    bool av_engine_oas_scan_enabled = true;
    bool av_engine_ods_scan_enabled = true;
    bool av_engine_repair_enabled = true;
    bool enable_ods_trust_scan = true;
    bool oas_prescan_enabled = true;
    bool ZtkScanEnabled = true;
    bool deep_detection_enabled = true;
};

// The other settings the queue reads.
struct scan_queue_settings {
    bool enable_trust_scan_filter = false;
    bool livgard_static_enabled = false;
    bool livgard_initialize_during_section_execute = true;
    std::int32_t pool_size = 32;
    std::int32_t oas_scan_timeout_ms = 25000;
    // Scanners that read no other scanner's answer start together; off, each starts when
    // the one before it ended (the order their answers are handled in either way).
    bool start_independent_scanners_together = true;
    // The engine's scan of a file starts beside the prescan, and of a program's image at its
    // start (with the scanners started together only): its answer is taken in its turn, or
    // dropped when the prescan decides.
    bool scan_engine_ahead = true;
};

scan_switches read_scan_switches();
scan_queue_settings read_scan_queue_settings();

// The parts the queue is made of; Initialize fetches them from the component manager.
struct scan_queue_parts {
    std::shared_ptr<RvnInterface> rvn;  // the reputation component; may be missing
    std::shared_ptr<ZtkScanner> ztk;
    std::shared_ptr<RIRidudaScanner> engine;  // required
    std::shared_ptr<KestrinScan> kestrin;
    std::shared_ptr<Remediator> remediator;
    std::shared_ptr<IScanResultQueue> result_queue;       // required
    std::shared_ptr<IMessageBusSubscriber> subscriber;    // required
    std::shared_ptr<IScanLogHandler> scan_log;
    std::shared_ptr<InfectedPEFilter> infected_pe_filter;  // used when scans do not block
    std::unique_ptr<kol_cache> cache;  // null: made from its configuration
};

// The process-wide scan queue the behaviour scanner reports its detections to: the queue
// that initialised last, until it goes. False when there is none or it refused the job.
bool report_behaviour_detection(std::shared_ptr<IFileSensorEvent> event, const kestrin_detection& detection);

// The maker of the on-access scan log handler (log kind 1). The scan results subsystem
// registers it beside the scan result queue (it links against this library, not the
// other way round); without a maker the queue writes no on-access scan log. Returns the
// previous maker.
using scan_log_handler_maker = std::shared_ptr<IScanLogHandler> (*)();
scan_log_handler_maker set_scan_log_handler_maker(scan_log_handler_maker maker);

// The reboot-required message of a repair that needs a restart: stores it in the
// platform's settings manager, false when refused. The scan results subsystem, which
// owns the message, registers it (it links against this library, not the other way
// round); without one the message is not stored. Returns the previous sender.
using reboot_required_sender = bool (*)();
reboot_required_sender set_reboot_required_sender(reboot_required_sender sender);

// The suite's detection analytics event (malware name, scan source, reaction name, file
// extension), sent for every infected event the queue delivers. The suite status
// subsystem registers it; without one nothing is sent. Returns the previous sender.
using detection_analytics_sender = void (*)(const std::u16string& malware_name, const std::u16string& source,
                                            const std::u16string& reaction, const std::u16string& extension);
detection_analytics_sender set_detection_analytics_sender(detection_analytics_sender sender);

// The telemetry component a scanner kind reports under: Rvn 4, engine and trust scan 7,
// behaviour 1, Ztk 6, behaviour static 2; anything else is logged and gives 9.
telemetry_component result_source_to_telemetry_component(scanner_type kind);
// What the detection analytics event names as the source ("EMAIL ATTACHMENT" for an
// e-mail attachment, else the source's name) and as the state (the result state with the
// reaction's number; NONE of a blocking event is BLOCKED).
std::u16string detection_source_name(const IFileSensorEvent& event);
std::u16string detection_state_name(const IFileSensorEvent& event, scan_reaction reaction);

// The process-trust validation control (the platform's "DwtValidationControl2", else
// "DwtValidationControl" of vyrdwta), with one reference for the caller: 0, or the
// library's or the system's error (2 when the library was not loaded and the system
// reported none).
std::uint32_t load_dwt_validation_control(IDwtValidationControl** out);

// Calls into facilities of other subsystems that the queue makes. An empty hook takes
// the service's own facility.
struct scan_queue_hooks {
    // Default: Keelbase::file_exists.
    std::function<bool(const std::u16string& path)> file_exists;
    // Default: ProcessUtil::suspend_process through the event's pidfd.
    std::function<bool(std::uint32_t pid, int pidfd)> suspend_process;
    // Default: the "Message Bus Publisher Component".
    std::function<bool(const std::u16string& topic, const std::u16string& payload)> publish;
    // Default: the registered reboot-required sender.
    std::function<bool()> publish_reboot;
    // Default: the registered detection analytics sender.
    std::function<void(const std::u16string& malware_name, const std::u16string& source,
                       const std::u16string& reaction, const std::u16string& extension)>
        detection_analytics;
    // Defaults: the telemetry component ("KOL Telemetry Component").
    std::function<void(telemetry_component, telemetry_reason, std::uint32_t code)> telemetry_scan_error;
    std::function<void(telemetry_component, telemetry_reason, std::uint32_t code)> telemetry_state_error;
    std::function<void(telemetry_component, telemetry_reason)> telemetry_state;
    std::function<void(telemetry_component, telemetry_item_type, std::int32_t reputation, const std::u16string& name)>
        telemetry_detection;
    // Default: load_dwt_validation_control.
    std::function<std::uint32_t(IDwtValidationControl** out)> load_validation_control;
    // Withdraws the pending behaviour scan of a process that is watched although its
    // image was not judged, or that ended as its watch began, so that no quiet end marks
    // the image assumed clean. Default: the pending behaviour scans' own record (keeping
    // any mark).
    std::function<void(const std::u16string& path, std::uint32_t pid)> withdraw_pending_behaviour;
};

class IScanQueue : public IComponent {
public:
    virtual std::uint32_t Start() = 0;
    virtual bool HandleFileEvent(std::shared_ptr<IFileSensorEvent> event, bool priority) = 0;
    virtual void ScanFile(std::shared_ptr<IFileSensorEvent> event) = 0;
    virtual void SetCompletionCallback(std::function<void(std::shared_ptr<IFileSensorEvent>)> callback) = 0;
    virtual bool Initialize(ManagerRef manager) = 0;
    virtual bool IsStarted() = 0;
    // A sensor event only the reputation module is to see (a process termination).
    virtual void handle_rvn_file_event(const PyxFileSensorEvent& event) { (void)event; }
    // The file at the path was written: its cached verdict no longer holds.
    virtual void forget_verdict(const std::u16string& path) { (void)path; }
    // The requester of an event whose answer was awaited (scan_run_state::answer_awaited)
    // has answered: what waited for that runs now, then `then`, in that order, off the
    // requester's thread. A queue that keeps no such work runs `then` at once.
    virtual void answered(const std::shared_ptr<IFileSensorEvent>& event, std::function<void()> then) {
        (void)event;
        if (then) then();
    }
};

class ScanQueue final : public IScanQueue {
public:
    using Entry = std::pair<scanner_type, std::shared_ptr<IFileScanner>>;

    ScanQueue();
    ~ScanQueue() override;
    ScanQueue(const ScanQueue&) = delete;
    ScanQueue& operator=(const ScanQueue&) = delete;

    std::u16string GetName() const override { return u"Scan Queue Component"; }
    void Shutdown() override;
    std::uint32_t Start() override;
    // False when the event was refused; a refused event is completed without a detection.
    bool HandleFileEvent(std::shared_ptr<IFileSensorEvent> event, bool priority) override;
    void ScanFile(std::shared_ptr<IFileSensorEvent> event) override;
    void SetCompletionCallback(std::function<void(std::shared_ptr<IFileSensorEvent>)> callback) override;
    bool Initialize(ManagerRef manager) override;
    bool IsStarted() override { return started_.load(); }

    // Initialisation from given parts (Initialize fetches them, then calls this).
    bool initialize_impl(scan_queue_parts parts, const scan_switches& switches, const scan_queue_settings& settings);
    // Before initialize_impl.
    void set_hooks(scan_queue_hooks hooks) { hooks_ = std::move(hooks); }

    void handle_rvn_file_event(const PyxFileSensorEvent& event) override;
    void forget_verdict(const std::u16string& path) override;
    void answered(const std::shared_ptr<IFileSensorEvent>& event, std::function<void()> then) override;
    // Whether the validation control rates the file as the platform maker's own; false
    // without a control (the validation library stand-in never rates so).
    bool is_from_msft(const std::u16string& path);

    void HandleOASProcessEvent(std::shared_ptr<IFileSensorEvent> event);
    void OnScanResult(const std::shared_ptr<IFileSensorEvent>& event, const ScanResult& result);
    void HandleFinalResult(const std::shared_ptr<IFileSensorEvent>& event, ScanResult result);
    void DeliverFinalResult(const std::shared_ptr<IFileSensorEvent>& event);
    bool publish_not_cleaned_msg(const std::shared_ptr<IFileSensorEvent>& event, const ScanResult& result);
    bool publish_reboot_msg();
    bool should_update_rvn_reputation(const std::shared_ptr<IFileSensorEvent>& event, const ScanResult& result);

    // Side requests: each becomes a non-priority pool job.
    bool HandleRootkitScanEvent(std::shared_ptr<RootKitEvent> request);
    void DoRootkitScan(std::shared_ptr<RootKitEvent> request);
    bool HandleL2BLScanEvent(std::shared_ptr<L2BLEvent> action);
    void DoL2BLScanAction(const L2BLEvent& action);
    // Numbers a launch, or gives a cancel the launches asked so far.
    void stamp(L2BLEvent& action);
    bool HandleKestrinDetection(std::shared_ptr<IFileSensorEvent> event, const kestrin_detection& detection);
    void ProcessKestrinDetection(const std::shared_ptr<IFileSensorEvent>& event, const kestrin_detection& detection);
    // The cloud look-up handler of dispatcher channel 7.
    void lookup_cloud_reputation(ktn_rep_lookup& request);

    const std::vector<Entry>& file_scanners() const { return file_scanners_; }
    const std::vector<Entry>& process_scanners() const { return process_scanners_; }
    std::uint32_t pool_minimum() const { return pool_min_; }
    std::uint32_t pool_maximum() const { return pool_max_; }
    // Calls one scanner may have at once on the scanner runner: a third of its threads, so
    // that no one scanner, hung or slow, can take the threads the others need.
    std::uint32_t hung_job_limit() const { return hung_limit_; }
    const scanner_job_runner& scanner_runner() const { return runner_; }

private:
    struct slot_table;
    struct held_scan;
    struct held_image;

    // Takes the file's identity as its scan starts, from the descriptor its scanners judge:
    // the event's own, else the file its path names now, opened and held for them
    // (hold_scanned_file). None when neither can be had.
    void take_scanned_identity(IFileSensorEvent& event, const std::u16string& path);
    // Opens the file the path names (with the thread's rights, under the rules for users'
    // paths) and keeps it in the event's run state; its descriptor, or -1.
    int hold_scanned_file(IFileSensorEvent& event, const std::u16string& path);
    // Stores a verdict for the file as its scan started; without that identity none.
    std::error_code store_verdict(IFileSensorEvent& event, const std::u16string& path, std::uint32_t reputation);
    // The cached verdict of the file as the job took its identity (no second open), else
    // of the path.
    std::pair<std::error_code, std::uint32_t> cached_verdict(IFileSensorEvent& event, const std::u16string& path);
    // A program start whose image is the one already judged (same identity, taken from the
    // descriptor the event holds) and not convicted: answered from the verdict cache.
    // The answer it gave is in `result`, for the final handling that follows.
    bool answer_judged_image(const std::shared_ptr<IFileSensorEvent>& event, const std::u16string& path,
                             ScanResult& result);
    // A program start's online state, its image's identity, and the answer from the verdict
    // cache when the image is the one already judged (true; its answer in `cached`).
    bool start_answered_from_cache(const std::shared_ptr<IFileSensorEvent>& event, ScanResult& cached);
    // A program start through its process scanners.
    void scan_process(std::shared_ptr<IFileSensorEvent> event);
    // `before_trust_scan` runs once the caches have not decided, as the trust scan starts.
    bool prescan(const std::shared_ptr<IFileSensorEvent>& event, ScanResult& result,
                 const std::function<void()>& before_trust_scan = {});
    bool GetFinalReputation(const std::shared_ptr<IFileSensorEvent>& event, ScanResult& result);
    trust_answer TrustScanFile(const std::u16string& path, std::uint32_t source, bool unsupported_type, int fd);
    // One scanner call: started (a slot of its scanner's share, then the runner), then
    // waited for up to its time-out; the wait reports a time-out as scan_file_with_timeout.
    struct scanner_call;
    // `ahead`: the engine's call started ahead (beside the prescan, or at the program's
    // start), taken in place of a new one.
    void run_scanners(const std::shared_ptr<IFileSensorEvent>& event, const std::vector<Entry>& selected,
                      std::unique_ptr<scanner_call>* ahead = nullptr);
    bool scan_file_with_timeout(const std::shared_ptr<IFileSensorEvent>& event, const Entry& entry);
    // `held`: a call whose answer is held until taken (see held_scan); it takes a slot only
    // when one is free at once.
    scanner_call start_call(const std::shared_ptr<IFileSensorEvent>& event, const Entry& entry,
                            std::shared_ptr<held_scan> held = nullptr);
    bool finish_call(const std::shared_ptr<IFileSensorEvent>& event, scanner_call& call);
    // Waits for a call up to its time-out, with the slot's and the runner's bookkeeping:
    // true when it returned in time.
    bool await_call(const std::shared_ptr<IFileSensorEvent>& event, scanner_call& call);
    // The engine's call started ahead of its selection, when the engine would be selected and
    // a slot is free; else none.
    std::unique_ptr<scanner_call> start_ahead(const std::shared_ptr<IFileSensorEvent>& event);
    // On a runner thread: the scan ahead, and its answer delivered if already taken (true;
    // `taker` then names the event it went to).
    bool scan_ahead(const std::shared_ptr<IFileSensorEvent>& event, const Entry& entry, held_scan& held,
                    std::shared_ptr<IFileSensorEvent>& taker);
    // The scan selected the engine: an answer already held is delivered now, else on return.
    void take_ahead(const std::shared_ptr<IFileSensorEvent>& event, scanner_call& call);
    // The scan ended without the engine: its answer is dropped; a call not begun is
    // withdrawn, one that runs is waited for as any call (work after the answer) when
    // `wait`, else left to end on its own.
    void drop_ahead(const std::shared_ptr<IFileSensorEvent>& event, scanner_call& call, bool wait = true);
    // A program start whose image is to be judged: the engine's scan of the image begins
    // now, held for the image's file job (the open that follows the start).
    void scan_image_ahead(const std::shared_ptr<IFileSensorEvent>& event);
    // The file job's take of a start's scan of the same file, unchanged since; none else
    // (a scan of the file as it was before a change is dropped).
    std::unique_ptr<scanner_call> take_image_scan(const std::shared_ptr<IFileSensorEvent>& event);
    // Drops held scans no file job took within their bound (with the held images' lock).
    void drop_stale_images_locked(std::vector<held_image>& dropped);
    // Scanners from `first` on that may start together with it: they read no other
    // scanner's answer (the behaviour static scanner reads the cloud's reputation hint the
    // reputation scanner's answer brings, and runs on files only under deep detection).
    std::size_t together_from(const std::shared_ptr<IFileSensorEvent>& event, const std::vector<Entry>& selected,
                              std::size_t first) const;
    // A scanner's answer in its turn; `handle_answer` is what every answer goes through.
    void handle_answer(const std::shared_ptr<IFileSensorEvent>& event, const ScanResult& answer);
    // The scanner of `bits` is done (answered or given up): answers whose turn comes next
    // are handled, or dropped when the scan ended before their turn.
    void take_turn(const std::shared_ptr<IFileSensorEvent>& event, std::uint64_t bits);
    // Calls the scanner on this thread; an exception is logged and counts as no answer.
    static void invoke_scanner(const std::shared_ptr<IFileSensorEvent>& event, const Entry& entry);
    // Runs `call` for the scanner of `kind` the same way.
    static void guarded_call(const std::shared_ptr<IFileSensorEvent>& event, scanner_type kind,
                             const std::function<void()>& call);
    // Counts the scanner of `kind` as answered without an answer, if it still was expected
    // (in its turn, when it was started with others). `reason` 1 (timed out, after
    // `timeout` ms) and 2 (refused) are reported unless an infection is known by then:
    // true when reported now.
    bool give_up(const std::shared_ptr<IFileSensorEvent>& event, scanner_type kind, int reason = 0,
                 std::int64_t timeout = 0);
    bool give_up_now(const std::shared_ptr<IFileSensorEvent>& event, scanner_type kind, int reason,
                     std::int64_t timeout);
    void expect(const std::shared_ptr<IFileSensorEvent>& event, const std::vector<Entry>& selected);
    // The final steps once every expected answer is in (or given up).
    void final_steps(const std::shared_ptr<IFileSensorEvent>& event, const ScanResult& result);
    // A process's answer: suspension as its verdict asks, then the waiting start is
    // released; the behaviour watch its verdict asks for follows the answer.
    void answer_process(const std::shared_ptr<IFileSensorEvent>& event, const ScanResult& result);
    // Hands a started process to behaviour watching; `judged`: every selected scanner
    // answered. Nothing when the process has ended by then.
    void watch_process(const std::shared_ptr<IFileSensorEvent>& event, std::list<std::u16string> monitor_data,
                       bool ask_cloud, bool judged);
    // Keeps `work` for the requester's answer (true), or leaves it untouched when the answer
    // is no longer awaited. Kept before the result that wakes the requester goes out, it
    // runs before what the requester adds at its answer.
    bool keep_until_answered(const std::shared_ptr<IFileSensorEvent>& event,
                             std::function<void(const std::shared_ptr<IFileSensorEvent>&)>& work);
    // The behaviour watch after the result (`release` gives it), in the answer's order.
    void release_then_watch(const std::shared_ptr<IFileSensorEvent>& event, const std::function<void()>& release,
                            std::function<void(const std::shared_ptr<IFileSensorEvent>&)> watch);
    // One serialised run of the final handling over the consolidated answers.
    void run_final(const std::shared_ptr<IFileSensorEvent>& event, const ScanResult& trigger);
    // After a behaviour watch of a process whose image the scanners did not all judge:
    // withdraws the watch's pending scan, so its quiet end marks nothing assumed clean.
    void withhold_clean_assumption(const std::shared_ptr<IFileSensorEvent>& event);
    // Completes an event that will not be judged, without a detection.
    void complete_unjudged(const std::shared_ptr<IFileSensorEvent>& event);
    bool add_job(bool priority, std::function<void()> job);
    void guarded_job(const std::shared_ptr<IFileSensorEvent>& event, const char* what,
                     void (ScanQueue::*step)(std::shared_ptr<IFileSensorEvent>));
    void guarded_job(const std::shared_ptr<IFileSensorEvent>& event, const char* what,
                     const std::function<void()>& step);
    bool start_rvn();
    bool start_remediator();
    void on_rootkit_topic(bool start, const std::optional<host::bus::SenderIdentity>& sender);

    experimental::Keelbase::WinThreadPool pool_;
    // Scanner calls run on threads of their own: an event job waits for them, so on one
    // pool enough waiting event jobs would leave them no thread at all.
    scanner_job_runner runner_;
    std::vector<Entry> file_scanners_;
    std::vector<Entry> process_scanners_;
    std::shared_ptr<IScanResultQueue> result_queue_;
    std::shared_ptr<RvnInterface> rvn_;
    // Its absence is expected (the reputation subsystem is not built): said once.
    std::atomic<bool> rvn_absence_logged_{false};
    std::atomic<std::uint64_t> l2bl_asked_{0};  // background scan launches asked for
    std::shared_ptr<ZtkScanner> ztk_;
    std::shared_ptr<RIRidudaScanner> engine_;
    std::shared_ptr<KestrinScan> kestrin_;
    std::shared_ptr<Remediator> remediator_;
    std::shared_ptr<IScanLogHandler> scan_log_;
    std::shared_ptr<InfectedPEFilter> infected_pe_filter_;
    scan_switches switches_;
    scan_queue_settings settings_;
    std::unique_ptr<kol_cache> cache_;
    // Held shared by the sensor's reporter threads forgetting verdicts (they run outside
    // the scan jobs), exclusively while the cache is replaced.
    std::shared_mutex cache_swap_;
    filter_native_assemblies native_filter_{true};
    std::uint64_t dispatcher_cookie_ = 0;  // the cloud look-up handler on channel 7
    std::shared_ptr<IMessageBusSubscriber> subscriber_;
    std::mutex start_lock_;
    std::atomic<bool> started_{false};
    std::atomic<bool> initialized_{false};
    std::mutex callback_mutex_;
    std::function<void(std::shared_ptr<IFileSensorEvent>)> completion_callback_;
    scan_queue_hooks hooks_;
    std::uint32_t pool_min_ = 8;
    std::uint32_t pool_max_ = 32;
    std::uint32_t hung_limit_ = 1;
    std::shared_ptr<slot_table> slots_;
    // Program starts' scans of their images, until the images' opens take them.
    std::mutex held_images_mutex_;
    std::vector<held_image> held_images_;
    IDwtValidationControl* validation_ = nullptr;
    // Scanner callbacks pass this gate; Shutdown closes it so no late answer reaches a
    // queue that is going away.
    struct gate {
        std::shared_mutex mutex;
        bool open = true;
    };
    std::shared_ptr<gate> gate_ = std::make_shared<gate>();
};

}  // namespace halvo
