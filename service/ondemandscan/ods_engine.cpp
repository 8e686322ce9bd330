/*
 * Turns bus messages into on-demand scans and runs them one at a time on a single engine thread. A
 * start request is checked, given the rights it will run with and queued; the thread wakes, takes
 * it and either walks files or hands a background scan to the scan queue. Pause, resume and stop
 * only change the shared state and signal, and the thread acts on what it then reads. Results
 * return on other threads and free a slot of the semaphore that throttles the walk. Initialize
 * must succeed before Start, and until Start has run scan requests are refused.
 */
#include "service/ondemandscan/ods_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "host/process/token.h"
#include "host/sync/sync.h"
#include "host/text/case.h"
#include "host/win/guid.h"
#include "platform/messaging/json_parser.h"
#include "service/ComponentManager/answer_sender.h"
#include "service/ComponentManager/constant_tables.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "service/Utils/exclusions.h"
#include "service/Utils/file_classification.h"
#include "service/Utils/scan_filters.h"
#include "service/Utils/telemetry.h"
#include "service/Utils/telemetry_helper.h"
#include "service/ondemandscan/dir_iterator.h"

namespace halvo {
namespace ods_engine_cpp {

// CreateAllSubscriber binds a handler for each of these and Stop unsubscribes the same list. A
// topic added here needs its own branch in CreateAllSubscriber, because a name that matches none
// falls through to the handler of the last entry.
constexpr const char16_t* kTopics[] = {
    u"kol.start_scan",       u"kol.stop_scan",          u"kol.pause_scan",
    u"kol.resume_scan",      u"kol.toggle_removable_drive_scan", u"kol.ods_state",
    u"kol.modify_scan_exclusions", u"kol.toggle_remember_drive_scan", u"kol.set_scan_parameters",
    u"kol.get_scan_parameters",
};

// The range matches the cases that scan_file tells apart: 0 keeps PE files, 1 keeps the others, 2
// keeps both.
bool valid_file_type(const std::int32_t& v) { return v >= 0 && v <= 2; }
// The count becomes the size of the semaphore DoScan creates, which cannot be built with a maximum
// of 0, so 1 is the lowest useful value.
bool valid_thread_count(const std::int32_t& v) { return v >= 1 && v <= 16; }

const detail::setting_handle_with_constraints<std::int32_t> kScanFileType{{u"scan_file_type_for_ods", 2},
                                                                          &valid_file_type};
const bool_setting kSkipUnknownNonPe{u"ods_skip_unknown_non_pe", false};
const detail::setting_handle_with_constraints<std::int32_t> kThreadCount{{u"ods_thread_count", 4},
                                                                         &valid_thread_count};
// on_toggle_device_listener writes the setting of the same name, so the next Initialize starts the
// listener according to the last toggle that was stored.
const bool_setting kRemovableDeviceScan{u"removable_device_scan", false};
// Read at the start of each rootkit scan, not once in Initialize, so a change applies from the
// next scan on.
const bool_setting kEnableRootkitScan{u"enable_rootkit_scan", true};

const char16_t* file_type_name(std::int32_t v) {
    switch (v) {
    case 0:
        return u"PE files only (default)";
    case 1:
        return u"Non-PE files only (testing only)";
    default:
        return u"PE and non-PE files (testing only)";
    }
}

// Adapts the service's scan queue to the interface the engine works with, so that set_parts can
// put another implementation in its place. Each call is passed straight on and its result handed
// back unchanged.
class service_scan_queue final : public ods_scan_queue {
public:
    explicit service_scan_queue(ScanQueue* q) : q_(q) {}
    std::uint32_t Start() override { return q_->Start(); }
    bool HandleFileEvent(std::shared_ptr<IFileSensorEvent> event, bool priority) override {
        return q_->HandleFileEvent(std::move(event), priority);
    }
    void set_ods_result_callback(std::function<void(std::shared_ptr<IFileSensorEvent>)> callback) override {
        q_->SetCompletionCallback(std::move(callback));
    }
    bool HandleRootkitScanEvent(std::shared_ptr<RootKitEvent> request) override {
        return q_->HandleRootkitScanEvent(std::move(request));
    }
    bool HandleL2BLScanEvent(std::shared_ptr<L2BLEvent> action) override {
        return q_->HandleL2BLScanEvent(std::move(action));
    }

private:
    // Borrowed, not owned: the queue has to outlive this adapter. It is not null, because
    // make_ods_scan_queue builds no adapter for a null queue.
    ScanQueue* q_;
};

std::u16string bool_text(bool b) { return b ? u"true" : u"false"; }

// The credentials of a sender the broker vouched for: its uid's login groups, or its
// uid and gid alone for a uid passwd does not know. None for root.
std::optional<host::process::Credentials> requester_credentials(const host::bus::SenderIdentity& sender) {
    // No credentials means no impersonation further on: the walk, the rootkit scan and the
    // background scan then run with the service's own rights.
    if (sender.uid == 0) return std::nullopt;
    if (auto who = host::process::user_credentials(sender.uid, sender.session_id)) return who;
    return host::process::Credentials{sender.uid, sender.gid, {}, sender.session_id};
}

// The user a process runs as, read now (the process may end before its scan runs):
// an empty credential for root, none when the process cannot be read.
std::optional<std::optional<host::process::Credentials>> process_credentials(DWORD pid) {
    // Query access is enough here, since the process is opened only to reach its token. A process
    // that has already ended ends up in the refusal branch of OnStartScanMessage.
    HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    if (!process) return std::nullopt;
    HANDLE token = nullptr;
    std::optional<host::process::Credentials> who;
    const bool opened = ::OpenProcessToken(process, TOKEN_QUERY, &token);
    if (opened) {
        who = host::process::token_credentials(token);
        ::CloseHandle(token);
    }
    ::CloseHandle(process);
    // Two layers of optional keep two outcomes apart. An empty outer one means the user is
    // unknown, and the request is refused; a filled outer one around an empty inner one means
    // root, and the scan runs without impersonation.
    if (!who) return std::nullopt;
    if (who->uid == 0) return std::optional<host::process::Credentials>{};
    return who;
}

// A background-scan action whose completion event lives as long as the record: the scan
// queue's job holds it too and may signal it after the engine stopped waiting.
std::shared_ptr<L2BLEvent> background_action(std::uint32_t action, std::uint32_t process) {
    // The event is auto-reset and starts unsignalled, so one successful wait uses up the signal.
    // Code that has seen the completion once cannot wait for it a second time.
    return std::shared_ptr<L2BLEvent>(new L2BLEvent{action, ::CreateEventW(nullptr, FALSE, FALSE, nullptr), process},
                                      [](L2BLEvent* e) {
                                          // Creating the event can fail and leave a null handle,
                                          // which must not be closed.
                                          if (e->completion) ::CloseHandle(e->completion);
                                          delete e;
                                      });
}

}  // namespace ods_engine_cpp
using namespace ods_engine_cpp;

// A missing queue gives a null result instead of an adapter around null, so that the check in
// Initialize catches it.
std::unique_ptr<ods_scan_queue> make_ods_scan_queue(ScanQueue* queue) {
    if (!queue) return nullptr;
    return std::make_unique<service_scan_queue>(queue);
}

CODSEngine::CODSEngine(std::shared_ptr<IMessageBusSubscriber> subscriber, std::shared_ptr<IMessageBusPublisher> publisher)
    : subscriber_(std::move(subscriber)), publisher_(std::move(publisher)) {}

// The engine thread holds a shared pointer to the engine, so the last reference may be dropped on
// that very thread. A thread cannot join itself, hence the detach in that case. The event and the
// semaphore are closed afterwards, once no other thread can still be waiting on them.
CODSEngine::~CODSEngine() {
    device_.reset();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    if (wake_) ::CloseHandle(wake_);
    if (semaphore_) ::CloseHandle(semaphore_);
}

// Call this before Initialize, which looks up only the parts still missing. A field left empty, or
// a wait of zero, keeps what the engine already has.
void CODSEngine::set_parts(parts p) {
    if (p.queue) queue_ = std::move(p.queue);
    if (p.texts) texts_ = std::move(p.texts);
    if (p.stop_wait.count() > 0) stop_wait_ = p.stop_wait;
}

std::unique_ptr<Orvik::JSONParser> CODSEngine::parse(const std::u16string& text) {
    // A parser per message: handlers run on several bus threads at once.
    auto parser = std::make_unique<Orvik::JSONParser>();
    if (!parser->parse(text)) return nullptr;
    return parser;
}

// Without a text source the result is empty, so a status message goes out with no text instead of
// failing.
std::u16string CODSEngine::text(UINT id) { return texts_ ? texts_->LoadString(id, 0) : std::u16string(); }

// Builds the engine in dependent steps and gives up at the first that fails. Bus handlers can run
// as soon as CreateAllSubscriber has returned, while helper_ may still be null, which is why the
// handlers that answer test it first. The thread comes after everything it uses: queue, progress
// and wake event.
bool CODSEngine::Initialize() {
    if (wake_) ::CloseHandle(wake_);
    // Auto-reset: a signal releases one wait, and several signals before that wait count as one.
    // Whoever wakes therefore has to look at the state and the queue, and must not take one wake
    // for one request.
    wake_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    stop_ = false;
    state_ = ods_idle;

    auto fetcher = make_kol_settings_fetcher();
    scan_file_type_ = kScanFileType.read_from(fetcher.get());
    KOL_LOG(3, u"ODS File Scan type: '%s'", file_type_name(scan_file_type_));
    skip_unknown_non_pe_ = kSkipUnknownNonPe.read_from(fetcher.get());
    SetMaxThreads(kThreadCount.read_from(fetcher.get()));

    if (!texts_) texts_ = shared::KolRuntimeMui::CreateInstance(u"orqres.dll");
    if (!texts_) {
        KOL_LOG(4, u"Failed to initialize runtime MUI.");
        return false;
    }
    if (!wake_) {
        KOL_LOG(4, u"Failed to get handle's for event");
        return false;
    }
    if (!CreateAllSubscriber()) {
        KOL_LOG(4, u"Failed to create subscriber");
        return false;
    }
    helper_ = std::make_shared<CMessageBusHelper>(publisher_);
    // A queue supplied through set_parts is kept; the component is looked up only when there is
    // none.
    if (!queue_) queue_ = make_ods_scan_queue(get_typed_singleton_component<ScanQueue>(u"Scan Queue Component"));
    if (!queue_) {
        KOL_LOG(4, u"Failed to create scan queue pointer");
        return false;
    }
    progress_ = std::make_shared<CODSScanProgress>(helper_);
    // The enumeration and the engine report into the same progress object, so the files found by
    // one and the results handled by the other end up in one set of counters.
    enumeration_.set_progress(progress_);
    {
        // Reset before the thread starts, because Stop relies on thread_done_ to know whether
        // there is a thread to wait for.
        std::lock_guard end(thread_end_lock_);
        thread_done_ = false;
        left_behind_ = false;
    }
    try {
        // The lambda owns a reference, so the engine stays alive until its thread returns, even if
        // Stop leaves the thread behind. It also means the engine must itself be held by a shared
        // pointer.
        thread_ = std::thread([self = shared_from_this()] { self->engine_thread(); });
    } catch (const std::system_error&) {
        std::lock_guard end(thread_end_lock_);
        // No thread exists that could set this later; without it Stop would sit through all its
        // waiting rounds.
        thread_done_ = true;
        KOL_LOG(4, u"Failed to create ODS Thread");
        return false;
    }
    if (!device_ && kRemovableDeviceScan.read_from(fetcher.get())) {
        KOL_LOG(3, u"Removable drive scan enabled");
        device_ = std::make_unique<callback_device>(nullptr);
        // start() returns an error, so a true value here is the failure case. A failed listener
        // does not fail Initialize: scans work without it.
        if (device_->start()) KOL_LOG(4, u"Failed to start callback device");
    }
    KOL_LOG(3, u"ODSEngine Initialized Successfully");
    return true;
}

// Binds each topic to its handler. The handlers hold weak pointers, because the engine owns the
// subscriber and strong ones would form a cycle that keeps both alive. Each locks its pointer for
// the length of the call, so the engine cannot vanish in the middle of a message.
bool CODSEngine::CreateAllSubscriber() {
    if (!subscriber_) return false;
    std::weak_ptr<CODSEngine> weak = weak_from_this();
    auto plain = [weak](void (CODSEngine::*handler)(const std::u16string&)) {
        return [weak, handler](const std::u16string& payload) {
            if (auto self = weak.lock()) ((*self).*handler)(payload);
        };
    };
    // Handlers that steer the running scan or change stored settings serve only the
    // allowed senders; a refused request that expects an answer gets result 1.
    using handler_type = void (CODSEngine::*)(const std::u16string&);
    // The optional refusal is run with the same payload in place of the handler. Without one a
    // refused message is only logged and its sender hears nothing.
    auto guarded = [weak](handler_type handler, const char16_t* topic, handler_type refusal = nullptr) {
        return [weak, handler, topic, refusal](const std::optional<host::bus::SenderIdentity>& sender,
                                               const std::u16string& payload) {
            auto self = weak.lock();
            if (!self) return;
            if (!is_allowed_command_sender(sender)) {
                KOL_LOG(2, u"Ignoring '%s' from uid %ld: not an allowed sender", topic,
                        sender ? static_cast<long>(sender->uid) : -1L);
                if (refusal) ((*self).*refusal)(payload);
                return;
            }
            ((*self).*handler)(payload);
        };
    };
    // Pause and resume also answer a refused sender, under an id it may have.
    using answering_handler = void (CODSEngine::*)(const std::u16string&, const std::optional<host::bus::SenderIdentity>&);
    auto guarded_answering = [weak](answering_handler handler, const char16_t* topic) {
        return [weak, handler, topic](const std::optional<host::bus::SenderIdentity>& sender,
                                      const std::u16string& payload) {
            auto self = weak.lock();
            if (!self) return;
            if (!is_allowed_command_sender(sender)) {
                KOL_LOG(2, u"Ignoring '%s' from uid %ld: not an allowed sender", topic,
                        sender ? static_cast<long>(sender->uid) : -1L);
                self->refuse(payload, sender);
                return;
            }
            ((*self).*handler)(payload, sender);
        };
    };
    for (const char16_t* topic : kTopics) {
        const std::u16string t(topic);
        bool ok = false;
        // This topic has no list of allowed senders: OnStartScanMessage limits the scan to the
        // rights of its sender instead.
        if (t == u"kol.start_scan") {
            ok = subscriber_->SubscribeVerified(t, [weak](const std::optional<host::bus::SenderIdentity>& sender,
                                                          const std::u16string& payload) {
                if (auto self = weak.lock()) self->OnStartScanMessage(payload, sender);
            });
            if (!ok) ok = subscriber_->Subscribe(t, [weak](const std::u16string& payload) {
                if (auto self = weak.lock()) self->OnStartScanMessage(payload);
            });
        } else if (t == u"kol.stop_scan") {
            ok = subscriber_->SubscribeVerified(t, guarded(&CODSEngine::OnStopScanMessage, topic));
        } else if (t == u"kol.pause_scan") {
            ok = subscriber_->SubscribeVerified(t, guarded_answering(&CODSEngine::OnPauseScanMessage, topic));
        } else if (t == u"kol.resume_scan") {
            ok = subscriber_->SubscribeVerified(t, guarded_answering(&CODSEngine::OnResumeScanMessage, topic));
        } else if (t == u"kol.toggle_removable_drive_scan") {
            ok = subscriber_->SubscribeVerified(t, guarded(&CODSEngine::on_toggle_device_listener, topic));
        } else if (t == u"kol.ods_state") {
            // Not guarded, since a query changes nothing; the sender is passed along so that
            // read_sender can decide which id the answer may carry.
            ok = subscriber_->SubscribeVerified(t, [weak](const std::optional<host::bus::SenderIdentity>& sender,
                                                          const std::u16string& payload) {
                if (auto self = weak.lock()) self->OnODSState(payload, sender);
            });
        } else if (t == u"kol.modify_scan_exclusions") {
            ok = subscriber_->SubscribeVerified(t, guarded(&CODSEngine::on_modify_scan_exclusions, topic,
                                                                &CODSEngine::refuse_exclusion_change));
        } else if (t == u"kol.toggle_remember_drive_scan") {
            ok = subscriber_->SubscribeVerified(t, guarded(&CODSEngine::update_drive_scan_preferance, topic));
        } else if (t == u"kol.set_scan_parameters") {
            ok = subscriber_->SubscribeVerified(t, guarded(&CODSEngine::on_set_scan_parameters, topic));
        } else {
            ok = subscriber_->Subscribe(t, plain(&CODSEngine::on_get_scan_parameters));
        }
        if (!ok) {
            KOL_LOG(4, u"Could not listen for '%s'.", topic);
            subscriber_.reset();
            return false;
        }
    }
    // Set only after every topic was bound; Stop unsubscribes only when it is set.
    subscribed_ = true;
    return true;
}

// Zero leaves the present count as it is. A new count takes effect with the next walk, because the
// semaphore is created in DoScan.
void CODSEngine::SetMaxThreads(std::int32_t count) {
    if (count == 0) return;
    max_threads_ = count;
    KOL_LOG(1, u"ODSEngine set max threads to %lu", static_cast<unsigned long>(count));
}

// Second step after Initialize: starts the scan queue and only then opens the engine to requests.
// A failing queue hands its own code to the caller and leaves started_ false, so start, pause and
// resume requests keep being answered with 1.
std::uint32_t CODSEngine::Start() {
    KOL_LOG(1, u"Starting ScanQueue fom ODS");
    if (!queue_) {
        KOL_LOG(2, u"No ScanQueue set");
        return 1627;
    }
    if (std::uint32_t rc = queue_->Start(); rc != 0) {
        KOL_LOG(4, u"Failed to start the ScanQueue for ODS: %lu", static_cast<unsigned long>(rc));
        return rc;
    }
    // On-demand results reach the engine through each event's own callback.
    queue_->set_ods_result_callback([](std::shared_ptr<IFileSensorEvent>) {});
    started_ = true;
    KOL_LOG(1, u"ScanQueue started");
    return 0;
}

// The callers pass 0 when a scan is queued, 1 for a stop, 2 for a pause, 3 for a resume and 5 at
// the end of a walk. A removable drive scan is reported as custom, because its kind was rewritten
// before it was stored; kinds outside the four cases send nothing.
void CODSEngine::send_scan_telemetry(std::uint32_t operation) {
    telemetry_scan_type type;
    switch (kind_.load()) {
    case kol_full_scan:
        type = telemetry_scan_type::full;
        break;
    case kol_quick_scan:
        type = telemetry_scan_type::quick;
        break;
    case kol_custom_scan:
        type = telemetry_scan_type::custom;
        break;
    case kol_scheduled_scan:
        type = telemetry_scan_type::scheduled;
        break;
    default:
        return;
    }
    if (ITelemetry* t = TelemetryHelper::get_telemetry())
        t->send_kol_user_scan(type, static_cast<telemetry_user_scan_operation>(operation));
}

// Checks a request in stages: readable, known kind, whose rights, engine free. Once helper_ is
// known to exist every way out sends an answer, 1 for refused and 0 for queued. lock_ is held
// throughout, so two requests cannot both find the engine idle.
void CODSEngine::OnStartScanMessage(const std::u16string& message, const std::optional<host::bus::SenderIdentity>& sender) {
    std::lock_guard lock(lock_);
    KOL_LOG(6, u"Received startscan message='%s' ", message.c_str());
    if (!helper_) {
        KOL_LOG(4, u"ODSEngine incorrectly initialized, message bus helper is nullptr");
        return;
    }
    auto json = parse(message);
    if (!json) {
        // The asker still learns that nothing was started (it cannot be named: no sender id).
        KOL_LOG(4, u"Failed to parse string");
        helper_->SendCoreResponse(u"", 1);
        return;
    }
    std::u16string sender_id;
    if (!json->readString(u"sender_id", sender_id)) KOL_LOG(2, u"Failed to get sender id");
    // A bridge's or the module's id is answered only to its owner.
    sender_id = answer_sender_id(sender_id, sender);
    std::u16string payload_text;
    std::unique_ptr<Orvik::JSONParser> payload;
    // The payload is taken out as text and parsed again by a parser of its own, so its fields are
    // read separately from those of the envelope.
    if (!json->getValueAsString(u"payload", payload_text) || !(payload = parse(payload_text))) {
        KOL_LOG(4, u"Failed to parse payload");
        helper_->SendCoreResponse(sender_id, 1);
        return;
    }
    std::int32_t type = 0, calling_pid = 0;
    std::u16string exclude_folder, exclude_ext, location, extension;
    // A failed read has two causes that must not be mixed up. With no type at all the value stays
    // 0, while a type such as "abc" becomes -1 so that the check for known kinds turns it down.
    if (!payload->getInt(u"type", type)) {
        std::u16string given;
        if (payload->getValueAsString(u"type", given)) {
            type = -1;  // there, but not a number
        } else {
            type = 0;
            KOL_LOG(2, u"Failed to get scan type");
        }
    }
    // An unknown kind asks for nothing: it is no request for a full scan of every drive.
    if (!is_known_scan_kind(type)) {
        KOL_LOG(4, u"Scan request of an unknown kind; not scanning");
        helper_->SendCoreResponse(sender_id, 1);
        return;
    }
    // Zero stands for "no process named" from here on, both in the choice of credentials and in
    // DoQuickScan.
    if (!payload->getInt(u"callingpid", calling_pid)) {
        calling_pid = 0;
        KOL_LOG(2, u"Failed to get calling pid");
    }
    if (!payload->readString(u"excludefolder", exclude_folder)) KOL_LOG(2, u"Failed to get exclusion folder string");
    if (!payload->readString(u"excludeext", exclude_ext)) KOL_LOG(2, u"Failed to get exlusion extension string");
    if (!payload->readString(u"location", location)) KOL_LOG(2, u"Failed to get scan location");
    if (!payload->readString(u"extension", extension)) KOL_LOG(2, u"Failed to get scan extensions");

    // Whatever process a request names, the scan acts for its sender; only the service
    // itself (forwarding a client's request) may name another.
    const bool from_service =
        sender && sender->is_root() && (!sender->service().empty() || sender->pid == ::GetCurrentProcessId());
    // A request sent by process 900 that names process 4 goes on as 900. One that names no process
    // does too, since its 0 also differs from 900.
    if (sender && !from_service && static_cast<std::uint32_t>(calling_pid) != sender->pid) {
        KOL_LOG(2, u"Scan request names process %ld, but comes from process %lu: using the sender",
                static_cast<long>(calling_pid), static_cast<unsigned long>(sender->pid));
        calling_pid = static_cast<std::int32_t>(sender->pid);
    }
    // A user's request enumerates and reads files with that user's rights, for every
    // kind of scan; root's runs as the service. A service relaying a user's request (the
    // virus-scan module) names that user as the broker vouched for them: their process
    // may be gone by now, and its number reused.
    std::optional<host::process::Credentials> run_as;
    std::int64_t calling_uid = -1;
    if (sender && !from_service) {
        run_as = requester_credentials(*sender);
    } else if (from_service && payload->getInt64(u"callinguid", calling_uid)) {
        // The starting values decide what a missing field means: a missing group stays -1 and is
        // refused below, while a missing session counts as 0 and passes. For user and group
        // 0xFFFFFFFF is shut out as well, because as a 32-bit id it is the reserved "no id" value.
        // What passes fits into 32 bits, so the casts lose nothing.
        std::int64_t gid = -1, session = 0;
        payload->getInt64(u"callinggid", gid);
        payload->getInt64(u"callingsession", session);
        if (calling_uid < 0 || calling_uid >= 0xFFFFFFFF || gid < 0 || gid >= 0xFFFFFFFF || session < 0 ||
            session > 0xFFFFFFFF) {
            KOL_LOG(4, u"Scan request names no valid user; not starting it");
            helper_->SendCoreResponse(sender_id, 1);
            return;
        }
        // Built only to reuse requester_credentials, so a relayed user gets the same groups as one
        // who asked directly, and a relayed uid 0 likewise gives no credentials.
        host::bus::SenderIdentity asker;
        asker.uid = static_cast<std::uint32_t>(calling_uid);
        asker.gid = static_cast<std::uint32_t>(gid);
        asker.session_id = static_cast<std::uint32_t>(session);
        run_as = requester_credentials(asker);
    } else if (calling_pid > 0 && static_cast<DWORD>(calling_pid) != ::GetCurrentProcessId()) {
        // Reached when no user came with the request, only a foreign process number. Its user is
        // read now and kept with the request, so the scan does not depend on the process still
        // running when its turn comes.
        auto who = process_credentials(static_cast<DWORD>(calling_pid));
        if (!who) {
            KOL_LOG(4, u"Cannot learn the user of process %ld; not starting its scan", static_cast<long>(calling_pid));
            if (helper_) helper_->SendCoreResponse(sender_id, 1);
            return;
        }
        run_as = std::move(*who);
    }

    if (!started_) {
        KOL_LOG(4, u"Failed to start ODSEngine, so dropping start scan message");
        helper_->SendCoreResponse(sender_id, 1);
        return;
    }
    // One scan at a time: anything but idle, including a request that is queued and not yet begun,
    // refuses the new one.
    if (state_ != ods_idle) {
        helper_->SendCoreResponse(sender_id, 1);
        return;
    }
    std::int32_t kind = type;
    // From here the engine counts as busy. Each later way out that queues nothing has to put the
    // state back to idle, as the missing drive case does, or all further scans would be refused.
    state_ = ods_queued;
    if (kind == kol_removable_scan) {
        // A removable drive is scanned as a custom scan of one location. Rewriting the kind here
        // lets the walk, the telemetry and the steering do without a case of their own for it.
        kind = kol_custom_scan;
        if (!location.empty()) {
            KOL_LOG(3, u"Alert based Removable Drive scan initiated");
        } else {
            KOL_LOG(3, u"Message Based Removable Drive scan initiated, about to get drive letter");
            // With no location in the request, the most recently recorded removable drive is used.
            // The first value is an error, so true means that no drive is known.
            auto [e, drive] = callback_device::get_most_reccent_drive();
            if (e) {
                KOL_LOG(4, u"No record of a removable drive found, exiting");
                state_ = ods_idle;
                helper_->SendCoreResponse(sender_id, 1);
                return;
            }
            location = drive;
        }
    }
    kind_ = kind;
    std::int64_t resolutions = -1;
    if (!payload->getInt64(u"resolutions_allowed", resolutions)) {
        resolutions = -1;
        KOL_LOG(2, u"Failed to get resolution value");
    }
    // The folders and extensions excluded by this request apply to this scan only. They join the
    // exclusions of exclusion_root_full_scan, the same root that on_modify_scan_exclusions
    // changes.
    scan_filter_list extra;
    split_delimited_to_filters(exclude_folder, extra, [](std::u16string item) { return make_directory_filter(item); });
    split_delimited_to_filters(exclude_ext, extra, [](std::u16string item) { return make_extension_filter(item); });
    std::shared_ptr<scan_exclusions> exclusions = make_scan_exclusions(exclusion_root_full_scan, std::move(extra));
    SCAN_INPUT input;
    input.location = location;
    input.extension = extension;
    input.sender_id = sender_id;
    input.kind = kind;
    input.calling_process = calling_pid;
    // The test holds a shared reference to the exclusions, because it is copied along with the
    // request and used on other threads long after this handler has returned. With no filter the
    // test stays empty.
    if (exclusions && exclusions->filter())
        input.exclusion_test = [exclusions](const char16_t* path) { return exclusions->filter()(path); };
    // A missing value is -1 at this point and turns into 18446744073709551615, the largest
    // unsigned 64-bit number.
    input.resolutions_allowed = static_cast<std::uint64_t>(resolutions);
    input.run_as = std::move(run_as);
    {
        // The list has its own mutex, so the engine thread can take a request without waiting for
        // a handler that holds lock_. The request goes in before the event is signalled; the other
        // way round the thread could wake, find nothing and go back to sleep.
        std::lock_guard q(queue_mutex_);
        requests_.push_back(std::move(input));
    }
    ::SetEvent(wake_);
    send_scan_telemetry(0);
    // Zero says that the scan was accepted and queued, not that it has begun. Its course is
    // reported later through status messages.
    helper_->SendCoreResponse(sender_id, 0);
}

// No value means the message could not be read or had no sender id, which is different from an id
// that is present but empty. Callers that anyone may trigger pass false for log_failure and do
// their own, sparser logging.
std::optional<std::u16string> CODSEngine::read_sender(const std::u16string& message,
                                                      const std::optional<host::bus::SenderIdentity>& sender,
                                                      bool log_failure) {
    auto json = parse(message);
    if (!json) {
        if (log_failure) KOL_LOG(4, u"Failed to parse string");
        return std::nullopt;
    }
    std::u16string sender_id;
    if (!json->readString(u"sender_id", sender_id)) {
        if (log_failure) KOL_LOG(4, u"Failed to get sender id");
        return std::nullopt;
    }
    return answer_sender_id(sender_id, sender);
}

// A request that cannot be read is still answered (refused), with an empty sender id.
void CODSEngine::steer_scan(const std::u16string& message, const std::optional<host::bus::SenderIdentity>& sender,
                            bool pause) {
    // Shared body of pause and resume. The lock keeps a stop or a second request from changing the
    // state between the test in OnPauseInternal or OnResumeInternal and the change they make.
    std::lock_guard lock(lock_);
    KOL_LOG(6, pause ? u"Received pausescan message='%s' " : u"Received resumescan message='%s' ", message.c_str());
    if (!helper_) {
        KOL_LOG(4, u"ODSEngine incorrectly initialized, message bus helper is nullptr");
        return;
    }
    const auto sender_id = read_sender(message, sender);
    if (!sender_id) {
        helper_->SendCoreResponse(u"", 1);
        return;
    }
    if (!started_) {
        KOL_LOG(4, pause ? u"ODSEngine not started, so dropping pause scan message"
                         : u"ODSEngine not started, so dropping resume scan message");
        helper_->SendCoreResponse(*sender_id, 1);
        return;
    }
    const bool ok = pause ? OnPauseInternal() : OnResumeInternal();
    // Telemetry counts only steering that took effect; pausing an already paused scan is answered
    // with 1 and not reported.
    if (ok) send_scan_telemetry(pause ? 2 : 3);
    helper_->SendCoreResponse(*sender_id, ok ? 0 : 1);
}

void CODSEngine::refuse(const std::u16string& message, const std::optional<host::bus::SenderIdentity>& sender) {
    std::lock_guard lock(lock_);
    if (!helper_) return;
    // Refusing needs no readable request: if the id cannot be had, the refusal goes out with an
    // empty one.
    helper_->SendCoreResponse(read_sender(message, sender).value_or(u""), 1);
}

void CODSEngine::OnPauseScanMessage(const std::u16string& message,
                                    const std::optional<host::bus::SenderIdentity>& sender) {
    steer_scan(message, sender, true);
}

void CODSEngine::OnResumeScanMessage(const std::u16string& message,
                                     const std::optional<host::bus::SenderIdentity>& sender) {
    steer_scan(message, sender, false);
}

// Quick and scheduled scans are steered in the background scan; the others wake the run.
void CODSEngine::steer_running_scan(std::uint32_t background_action) {
    // The engine thread sits in a wait during a background scan and would take a wake for a stop,
    // so pause and resume go to the scan queue instead. For a walk the wake makes the loop in
    // DoScan read the new state.
    if (kind_ == kol_quick_scan || kind_ == kol_scheduled_scan) {
        // Nobody waits for this action to be carried out, so it is made without the completion
        // event that background_action would add.
        auto action = std::make_shared<L2BLEvent>();
        action->action = background_action;
        action->process_id = ::GetCurrentProcessId();
        queue_->HandleL2BLScanEvent(action);
    } else {
        ::SetEvent(wake_);
    }
}

bool CODSEngine::OnPauseInternal() {
    KOL_LOG(6, u"Scanning pause has been recevied and current state=%d", state_.load());
    // A paused scan has nothing to pause: refused, and nobody is told of a pause again.
    if (state_ != ods_scanning) return false;
    // The state has to change before the wake. A thread woken first could still read "scanning",
    // take the wake for a resume and then sleep through the pause.
    state_ = ods_paused;
    steer_running_scan(2);
    return true;
}

bool CODSEngine::OnResumeInternal() {
    KOL_LOG(6, u"Scanning resume has been recevied and current state=%d", state_.load());
    // Only a paused scan can be resumed, so a stop already under way cannot be turned back into a
    // running scan.
    if (state_ != ods_paused) return false;
    state_ = ods_scanning;
    steer_running_scan(3);
    return true;
}

// Marks the scan as stopping and leaves the real work to the engine thread. The rootkit scan is
// cancelled after lock_ has been released, so the scan queue is not called while holding a lock
// that OnScanResult also needs.
void CODSEngine::OnStopScanMessage(const std::u16string& message) {
    bool stop_rootkit = false;
    {
        std::lock_guard lock(lock_);
        KOL_LOG(6, u"Received StopScan message");
        if (!helper_) {
            KOL_LOG(4, u"ODSEngine incorrectly initialized, message bus helper is nullptr");
            return;
        }
        // A request that cannot be read, or names no sender, stops nothing; its sender
        // learns that.
        auto json = parse(message);
        std::u16string sender_id;
        if (!json || !json->readString(u"sender_id", sender_id)) {
            KOL_LOG(4, json ? u"Stop request without a sender id" : u"Failed to parse string");
            helper_->SendCoreResponse(u"", 1);
            return;
        }
        if (state_ == ods_scanning || state_ == ods_paused) {
            send_scan_telemetry(1);
            // Set before the wake, because the woken thread tells a stop from a pause or resume by
            // this value alone.
            state_ = ods_stopping;
            ::SetEvent(wake_);
            stop_rootkit = true;
        } else {
            KOL_LOG(6, u"No scanning is running to stop");
        }
    }
    if (stop_rootkit) {
        cancel_rootkit_async();
        KOL_LOG(6, u"Scanning has been stopped successfully");
    }
}

// Takes no lock_, so a query does not have to wait behind a start request that is still being
// worked through.
void CODSEngine::OnODSState(const std::u16string& message, const std::optional<host::bus::SenderIdentity>& sender) {
    KOL_LOG(6, u"Received ODSState message of %zu characters", message.size());  // anyone may send one
    auto helper = helper_;
    if (!helper) {
        KOL_LOG(4, u"ODSEngine incorrectly initialized, message bus helper is nullptr");
        return;
    }
    // The state answers whoever asks under a sender id; an answer without one reaches no
    // asker, so an unreadable request gets none (anyone may send them, as fast as the
    // bus lets them through).
    if (auto sender_id = read_sender(message, sender, false)) {
        // The result field of the answer carries the number of the state here, so 0 is not the
        // "accepted" of the other answers.
        helper->SendCoreResponse(*sender_id, static_cast<std::int16_t>(state_.load()));
    } else if (auto n = unreadable_state_queries_++; n % 1024 == 0) {
        KOL_LOG(4, u"Failed to read the sender id of an ODSState message (%llu so far, from uid %ld)",
                static_cast<unsigned long long>(n + 1), sender ? static_cast<long>(sender->uid) : -1L);
    }
}

void CODSEngine::on_toggle_device_listener(const std::u16string& message) {
    KOL_LOG(1, u"Recieved on toggle device listener with message: '%s'", message.c_str());
    auto json = parse(message);
    if (!json) {
        KOL_LOG(4, u"Failed to parse message: '%s'", message.c_str());
        return;
    }
    std::u16string payload_text;
    if (!json->getValueAsString(u"payload", payload_text)) {
        KOL_LOG(4, u"Failed to get payload value");
        return;
    }
    auto payload = parse(payload_text);
    if (!payload) {
        KOL_LOG(4, u"Failed to parse payload value");
        return;
    }
    bool enable = false;
    if (!payload->getBool(u"enable", enable)) {
        KOL_LOG(4, u"Failed to get enable value");
        return;
    }
    // The choice is stored before the listener is touched, and a failure to store it is logged
    // without holding up the switch itself.
    auto fetcher = make_kol_settings_fetcher();
    if (!fetcher || fetcher->set_bool(u"removable_device_scan", enable) < 0)
        KOL_LOG(4, u"Failed to update registry to enable/disable removable drive scan");
    // A listener that already exists makes a second "enable" do nothing, so there are never two of
    // them.
    if (device_) {
        if (!enable) {
            // stop() returns an error, so success is the false case. A listener that would not
            // stop is kept, and a later "disable" can try again.
            if (!device_->stop()) {
                device_.reset();
                KOL_LOG(3, u"Disabled Removable drive scan");
            } else {
                KOL_LOG(4, u"Failed to stop removable drive scan");
            }
        }
        return;
    }
    if (enable) {
        device_ = std::make_unique<callback_device>(nullptr);
        if (!device_->start())
            KOL_LOG(3, u"Enabled removable drive scan");
        else
            KOL_LOG(4, u"Failed to start callback device");
    }
}

// Takes one flag from the payload and passes it to the stored choice. A message that lacks it
// changes nothing, and no answer is sent either way.
void CODSEngine::update_drive_scan_preferance(const std::u16string& message) {
    KOL_LOG(1, u"Recieved update drive scan preferance with message: '%s'", message.c_str());
    auto json = parse(message);
    if (!json) {
        KOL_LOG(4, u"Failed to parse message");
        return;
    }
    std::u16string payload_text;
    if (!json->getValueAsString(u"payload", payload_text)) {
        KOL_LOG(4, u"Failed to get payload value");
        return;
    }
    auto payload = parse(payload_text);
    if (!payload) {
        KOL_LOG(4, u"Failed to parse value");
        return;
    }
    bool always = false;
    if (!payload->getBool(u"always_scan", always)) {
        KOL_LOG(4, u"Failed to get always_scan value:'%s'", message.c_str());
        return;
    }
    // The call returns an error, so true means that the choice was not stored.
    if (detail::update_remember_my_choice(always)) KOL_LOG(4, u"Failed to update remember my choice");
}

// The engine keeps none of this itself. It checks that the flag is there and is a boolean, then
// broadcasts it in a newly built message, so no other field of the request is passed on.
void CODSEngine::on_set_scan_parameters(const std::u16string& message) {
    KOL_LOG(1, u"Received set scan parameters message: '%s'", message.c_str());
    if (!helper_) {
        KOL_LOG(4, u"ODSEngine incorrectly initialized, message bus helper is nullptr");
        return;
    }
    auto json = parse(message);
    if (!json) {
        KOL_LOG(4, u"Failed to parse message '%s'", message.c_str());
        return;
    }
    std::u16string sender_id, payload_text;
    if (!json->readString(u"sender_id", sender_id)) {
        KOL_LOG(2, u"Failed to get sender id");
        return;
    }
    if (!json->getValueAsString(u"payload", payload_text)) {
        KOL_LOG(4, u"Failed to get payload value");
        return;
    }
    auto payload = parse(payload_text);
    if (!payload) {
        KOL_LOG(4, u"Failed to parse payload value");
        return;
    }
    bool shutdown = false;
    if (!payload->getBool(u"shutdown_on_complete", shutdown)) {
        KOL_LOG(4, u"Failed to get '%s' value:'%s'", u"shutdown_on_complete", message.c_str());
        return;
    }
    Orvik::JSONParser out;
    out.setBool(u"shutdown_on_complete", shutdown);
    helper_->SendCoreBroadcast(u"set_scan_parameters", out);
}

void CODSEngine::on_get_scan_parameters(const std::u16string& message) {
    KOL_LOG(1, u"Recieved get scan parameters message of %zu characters",
            message.size());  // anyone may send one
    if (!helper_) {
        KOL_LOG(4, u"ODSEngine incorrectly initialized, message bus helper is nullptr");
        return;
    }
    Orvik::JSONParser out;
    out.parse(u"{}");
    helper_->SendCoreBroadcast(u"get_scan_parameters", out);
}

// Goes out directly through the publisher on a topic of its own, not as a core response, so it
// carries no sender id and only says whether the change was made.
void CODSEngine::answer_exclusion_change(bool success) {
    const std::u16string text = success ? u"{\"success\":true}" : u"{\"success\":false}";
    if (!publisher_ || !publisher_->Publish(u"kol.exclusions_modified", text))
        KOL_LOG(4, u"Failed to publish message '%s' for '%s'", u"kol.exclusions_modified", text.c_str());
}

// Matches the signature guarded expects, so that a sender who is not allowed gets the same
// negative answer as a failed change. The message is not looked at.
void CODSEngine::refuse_exclusion_change(const std::u16string&) { answer_exclusion_change(false); }

void CODSEngine::on_modify_scan_exclusions(const std::u16string& message) {
    KOL_LOG(1, u"Recieved modify scan exclusions with message: '%s'", message.c_str());
    // Every request is answered; one that cannot be read changed nothing.
    auto answer = [this](bool success) { answer_exclusion_change(success); };
    auto json = parse(message);
    if (!json) {
        KOL_LOG(4, u"Failed to parse message '%s'", message.c_str());
        return answer(false);
    }
    bool add = false;
    if (!json->getBool(u"add", add)) {
        KOL_LOG(4, u"Failed to get KOL_ADD_EXCLUSION value:'%s'", message.c_str());
        return answer(false);
    }
    std::u16string type, exclusion;
    if (!json->readString(u"exclusion_type", type) || !json->readString(u"exclusion", exclusion)) {
        KOL_LOG(4, u"Failed to get KOL_SCAN_EXCLUSION value:'%s'", message.c_str());
        return answer(false);
    }
    const std::u16string upper = host::text::to_upper(type);
    // The type is compared in upper case, so "file" and "File" both give 3 and "extension" gives
    // 4. Any other text, "folder" for example, falls to 7.
    const int kind = upper == u"FILE" ? 3 : upper == u"EXTENSION" ? 4 : 7;
    // One call serves both directions: 0 adds the exclusion and 1 removes it. An error code of 0
    // is what the asker sees as success.
    const std::error_code e = detail::add_exclusion(exclusion_root_full_scan, kind, add ? 0 : 1, exclusion);
    answer(e.value() == 0);
}

// Called by the walk for each file it hands out. It settles whether the file is only counted or
// really scanned, and blocks while too many scans are in flight, which in turn holds back the
// walk.
void CODSEngine::scan_file(const std::u16string& path, const SCAN_INPUT& request) {
    // The file as the walk found it, opened in the folder that listed it: a folder swapped
    // for a link since cannot lead the scan, or its repair, to another file. One that
    // cannot be opened so is handed on by its path, for the scan to fail on as it does.
    std::error_code ec;
    // Shared, because the scan runs after this method has returned; the descriptor closes when the
    // last holder lets go of it.
    auto file = std::make_shared<const host::fs::UniqueFd>(file_iterator::open_handed_out(path, O_RDONLY, ec));
    if (!*file) {
        KOL_LOG(3, u"'%s' could not be opened where the walk found it: %hs", path.c_str(), ec.message().c_str());
        file.reset();
    }
    // A file that could not be opened counts as 3. It is then not a PE file, and the test for
    // unknown files below, which looks for 2, leaves it alone.
    const int kind = file ? shared::IsPEOrEicarDescriptor(file->get()) : 3;
    const bool is_pe = kind == 1;
    bool count_only = false;
    // With setting 0 a text file is counted but not scanned, and with setting 1 the same happens
    // to a program. With setting 2 neither half applies, and both go on.
    if ((scan_file_type_ == 0 && !is_pe) || (scan_file_type_ == 1 && is_pe)) {
        KOL_LOG(1, u"m_ods_scan_file_type setting required to skip this file '%s'", path.c_str());
        count_only = true;
    } else if (skip_unknown_non_pe_ && kind == 2 && !shared::has_scannable_extension(path)) {
        KOL_LOG(1, u"File has no PE header and does not have an exceptional extension. Not scanning: '%s'",
                path.c_str());
        count_only = true;
    }
    if (count_only) {
        // A skipped file still counts as scanned, so that the scanned number can catch up with the
        // total. It returns before a semaphore slot is taken, because no result will come that
        // could give one back.
        if (progress_) progress_->IncrementScanned(path);
        return;
    }
    // Takes a slot that OnScanResult gives back. With four slots the fifth file waits here until
    // one of the first four has its result.
    if (semaphore_) ::WaitForSingleObject(semaphore_, INFINITE);
    KOL_LOG(1, u"About to scan file '%s'", path.c_str());
    ods_scan_item item;
    item.path = path;
    item.object_kind = 0;
    item.process = request.calling_process;
    item.is_pe = is_pe;
    item.resolutions_allowed = request.resolutions_allowed;
    // Moved only now, after the file type was read from the descriptor; from here on the item
    // holds it.
    item.file = std::move(file);
    scan_item(item);
}

// Wraps the item in an event that carries its own result callback. The callback holds the engine
// weakly, so a late result does not keep an engine alive that has otherwise been let go.
void CODSEngine::scan_item(const ods_scan_item& item) {
    auto event = CODSFileSensorEvent::create(item.file);
    std::weak_ptr<CODSEngine> weak = weak_from_this();
    event->Init(item, [weak](const std::u16string& path, std::shared_ptr<IFileSensorEvent> e) {
        if (auto self = weak.lock()) self->OnScanResult(path, e);
    });
    if (queue_) queue_->HandleFileEvent(event, false);
    if (progress_) progress_->SendScanStatus(1, item.path);
}

// Runs when a file's scan has ended. During a shutdown the result itself is dropped, but the slot
// is given back in either case: CompleteScan waits for all slots, and one that was lost would keep
// it waiting for good.
void CODSEngine::OnScanResult(const std::u16string& path, const std::shared_ptr<IFileSensorEvent>& event) {
    std::lock_guard lock(lock_);
    if (stop_ || !progress_)
        KOL_LOG(4, u"ScanProgress Pointer is null");
    else
        progress_->HandleScanResult(path, event);
    if (semaphore_) ::ReleaseSemaphore(semaphore_, 1, nullptr);
}

// Returns 0 for the wake event, 1 for the other handle and the raw wait result for a failure. When
// both are signalled the lower index wins, so 0 does not prove that the other handle is still
// unsignalled.
DWORD CODSEngine::wait_for_wake_or_handle(HANDLE other) {
    HANDLE handles[2] = {wake_, other};
    const DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) return 0;
    if (r == WAIT_OBJECT_0 + 1) return 1;
    return r;
}

// The outer loop sleeps until woken and the inner one empties the request list, since several
// signals may have merged into one wake. A wake left over from steering finds the list empty and
// leads back to sleep.
void CODSEngine::engine_thread() {
    while (!stop_) {
        if (::WaitForSingleObject(wake_, INFINITE) != WAIT_OBJECT_0) {
            KOL_LOG(4, u"ODSThread scan wait event failed with error");
            continue;
        }
        while (!stop_) {
            SCAN_INPUT request;
            {
                std::lock_guard q(queue_mutex_);
                if (requests_.empty()) break;
                // Taken off the list before it runs, so the mutex is free during a scan that may
                // last for hours.
                request = std::move(requests_.front());
                requests_.pop_front();
            }
            KOL_LOG(1, u"UUID for new ODS: '%s'", host::win::format_guid(host::win::new_guid()).c_str());
            if (request.kind == kol_quick_scan || request.kind == kol_scheduled_scan)
                DoQuickScan(request.calling_process, request.run_as);
            else
                DoScan(request);
        }
    }
    // Once the loop has ended nobody would take a request any more, so later ones have to be
    // refused.
    started_ = false;
    bool left_behind;
    {
        // Reporting the end and reading left_behind_ happen under one lock. Either Stop sees the
        // thread done and releases the run's objects, or it has already set left_behind_ and this
        // thread does it; they are neither forgotten nor released twice.
        std::lock_guard end(thread_end_lock_);
        thread_done_ = true;
        left_behind = left_behind_;
        thread_end_.notify_all();
    }
    // A stop that gave up waiting left what this thread used in place for it.
    if (left_behind) {
        std::lock_guard lock(lock_);
        release_run_objects();
    }
}

// Runs a walk from start to end: rootkit scan handed in, slots created, enumeration started, then
// a loop that serves pause, resume and stop until the walk reports its end. Each early return sets
// the state to idle, since the engine would otherwise refuse every later request.
void CODSEngine::DoScan(const SCAN_INPUT& request) {
    if (!progress_ || !helper_) {
        KOL_LOG(4, u"QueueManager or ScanProgress or MBHelper is null");
        state_ = ods_idle;
        return;
    }
    {
        std::lock_guard lock(lock_);
        // A stop that came while the request waited leaves its state; anything else begins.
        if (state_ != ods_stopping) state_ = ods_scanning;
    }
    KOL_LOG(1, u"Scan Type=%d ,Path='%s' Extension='%s'  m_ScanState=%d", request.kind, request.location.c_str(),
            request.extension.c_str(), state_.load());
    progress_->BeginScan(request.sender_id, 0, request.location);
    helper_->SendScanStarted();
    // DoRootKitScan only queues the work, so for these kinds the rootkit scan and the file walk
    // run side by side; the end of the rootkit scan is awaited after the walk.
    if (request.kind == kol_full_scan || request.kind == 5) {
        if (!DoRootKitScan(false, request.run_as)) {
            progress_->SendScanStatus(4, text(2008));
            state_ = ods_idle;
            return;
        }
    }
    // CompleteScan leaves the semaphore with all its slots taken, so each walk needs a new one.
    // For the same reason no result of the last walk can still be due on the old one.
    if (semaphore_) ::CloseHandle(semaphore_);
    semaphore_ = ::CreateSemaphoreW(nullptr, max_threads_, max_threads_, nullptr);
    if (!semaphore_) {
        KOL_LOG(4, u"Create semaphore failed. error(%ld)", static_cast<long>(::GetLastError()));
        progress_->SendScanStatus(5, text(2009));
        state_ = ods_idle;
        return;
    }
    HANDLE completion = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!completion) {
        KOL_LOG(4, u"Create event failed. error(%ld)", static_cast<long>(::GetLastError()));
        progress_->SendScanStatus(5, text(2009));
        state_ = ods_idle;
        return;
    }
    std::weak_ptr<CODSEngine> weak = weak_from_this();
    // The callback gets its own copy of the request, because it runs on the enumeration's thread
    // for each file, and it reaches the engine through a weak pointer.
    const bool started = enumeration_.start(request, [weak, request](const std::u16string& path) {
        if (auto self = weak.lock()) self->scan_file(path, request);
    }, completion);
    if (!started) {
        progress_->SendScanStatus(5, text(2009));
        ::CloseHandle(completion);
        state_ = ods_idle;
        return;
    }
    // Only the end of the walk, or a failed wait, leaves this loop. After a stop it keeps waiting
    // too, so that the walk has really ended before its results are collected.
    while (true) {
        const DWORD r = wait_for_wake_or_handle(completion);
        if (r == 0) {
            // The wake does not say why it came, so the state decides. A wake without a change is
            // harmless: in the scanning state it merely asks a running walk to resume.
            const std::int32_t s = state_.load();
            if (s == ods_stopping || stop_) {
                KOL_LOG(3, u"Scan canceled");
                enumeration_.stop();
            } else if (s == ods_paused) {
                KOL_LOG(3, u"Scan paused");
                progress_->SendScanStatus(2, u"");
                enumeration_.pause();
            } else if (s == ods_scanning) {
                KOL_LOG(3, u"Scan resumed");
                enumeration_.resume();
            }
            continue;
        }
        if (r == 1)
            KOL_LOG(3, u"Enumeration completed");
        else
            KOL_LOG(4, u"Unhandled wait result %ld, last error %ld:", static_cast<long>(r),
                    static_cast<long>(::GetLastError()));
        break;
    }
    // Must come before CompleteScan, which sends the closing status: the rootkit scan sends status
    // messages of its own that would otherwise follow it.
    wait_for_rootkit_scan_completion();
    CompleteScan();
    ::CloseHandle(completion);
    // CompleteScan may leave the state at completed; only with idle is the next request accepted.
    state_ = ods_idle;
}

void CODSEngine::CompleteScan() {
    // Holding every slot proves that no file is still being scanned. With four slots and three
    // scans in flight, one is taken at once and the other three as their results arrive.
    if (semaphore_)
        for (std::int32_t i = 0; i < max_threads_; ++i) ::WaitForSingleObject(semaphore_, INFINITE);
    // A scan paused at its very end is not finished until it is resumed or stopped.
    while (state_ == ods_paused && !stop_) ::WaitForSingleObject(wake_, 1000);
    KOL_LOG(1, u"All Scan thread completed, Total Items :%I64d ,ScannedItems=%I64d",
            static_cast<std::int64_t>(progress_->total_files.load()), static_cast<std::int64_t>(progress_->scanned.load()));
    // Exactly one closing status is sent: 4 after a stop, 5 for a shutdown or a failure, 3 for a
    // finished scan. The stop is tested first, so a stopped scan that could walk nothing is not
    // reported as failed.
    if (state_ == ods_stopping) {
        state_ = ods_idle;
        progress_->SendScanStatus(4, u"");
    } else if (stop_) {
        KOL_LOG(1, u"Shutdown Initiated by user - Total Items: %I64d ,ScannedItems=%I64d",
                static_cast<std::int64_t>(progress_->total_files.load()),
                static_cast<std::int64_t>(progress_->scanned.load()));
        progress_->SendScanStatus(5, u"");
    } else if (enumeration_.nothing_walked()) {
        // Nothing could be read: the end says so, and why, rather than read as a clean scan.
        const std::u16string reason = enumeration_.failure_reason();
        KOL_LOG(4, u"No scan target could be enumerated: %s", reason.c_str());
        state_ = ods_idle;
        // The reason follows the general text after a colon; without a reason the text stands
        // alone, with no dangling colon.
        progress_->SendScanStatus(5, reason.empty() ? text(2009) : text(2009) + u": " + reason);
    } else {
        state_ = ods_completed;
        progress_->SendScanStatus(3, u"");
    }
    // Sent for each of the endings above, a stopped scan included.
    send_scan_telemetry(5);
}

// Runs quick and scheduled scans in two parts, first a rootkit scan and then the background scan
// of the scan queue. The engine walks no files here: it hands in the work and waits for its
// completion event.
void CODSEngine::DoQuickScan(std::int32_t calling_process, const std::optional<host::process::Credentials>& requester) {
    if (!helper_ || !queue_) {
        KOL_LOG(4, u"Couldn't start Quick scan due to null pointer");
        state_ = ods_idle;
        return;
    }
    {
        std::lock_guard lock(lock_);
        if (state_ != ods_stopping) state_ = ods_scanning;
    }
    helper_->SendScanStarted();
    // The result is not looked at: if the rootkit scan is switched off or could not be handed in,
    // the wait below finds nothing running and the background scan still follows.
    DoRootKitScan(true, requester);
    wait_for_rootkit_scan_completion();
    // The comparison relies on the order of the state values and also takes in those placed after
    // ods_stopping.
    if (state_ >= ods_stopping) {
        KOL_LOG(3, u"Quick Scan Stopped before L2BL Scan");
        state_ = ods_idle;
        if (progress_) progress_->SendScanStatus(4, text(2010));
        return;
    }
    // Action 0 launches the background scan. A request that named no process has 0 here and is
    // launched under the service's own process number.
    auto launch = background_action(0, calling_process ? static_cast<std::uint32_t>(calling_process)
                                                       : ::GetCurrentProcessId());
    bool queued = false, as_requester_failed = false;
    {
        // The scan queue runs what a thread acting as a user hands in as that user: the
        // background scan walks, reads and scans with the requester's rights.
        std::optional<host::process::ImpersonationScope> as_requester;
        // The engine thread acts as the requester only inside this block. When the scope ends it
        // is the service again, before it waits and sends status messages.
        if (requester) as_requester.emplace(*requester);
        as_requester_failed = as_requester && !as_requester->active();
        if (as_requester_failed)
            KOL_LOG(4, u"QuickScan cannot act as uid %u (error %d): not starting its background scan",
                    static_cast<unsigned>(requester->uid), as_requester->error());
        else
            queued = queue_->HandleL2BLScanEvent(launch);
    }
    if (!queued) {
        // Never queued: nothing would signal the completion.
        KOL_LOG(4, u"QuickScan could not be queued");
        state_ = ods_idle;
        // Rather than run with the service's rights, the scan ends, saying so.
        if (as_requester_failed && progress_) progress_->SendScanStatus(5, text(2009));
        return;
    }
    const DWORD r = wait_for_wake_or_handle(launch->completion);
    // If the stop and the end of the scan come together, the wait reports the wake. The second
    // look, with no waiting time, finds the completion in that case.
    if (r == 1 || (r == 0 && ::WaitForSingleObject(launch->completion, 0) == WAIT_OBJECT_0)) {
        // Ended before the stop could reach it: nothing to cancel.
        KOL_LOG(3, u"QuickScan completed successfully");
    } else if (r == 0) {
        // Action 1 cancels. A wake can be read as a stop here because pause and resume of these
        // kinds do not signal the wake event.
        auto cancel = background_action(1, ::GetCurrentProcessId());
        queue_->HandleL2BLScanEvent(cancel);
        wait_for_wake_or_handle(cancel->completion);
        // The cancel may reach the background scan before its launch does; the scan is
        // over only when the launch comes back. Only the service's stop ends this wait.
        KOL_LOG(3, u"Waiting for the background scan to end");
        while (wait_for_wake_or_handle(launch->completion) == 0 && !stop_) {
        }
        KOL_LOG(3, u"QuickScan canceled by user");
    } else {
        KOL_LOG(4, u"QuickScan wait failed");
    }
    state_ = ods_idle;
}

// Hands in a cancel and returns without waiting. rootkit_ stays set, because the engine thread is
// still waiting for that scan and clears it when it is through. The mutex covers only the look at
// rootkit_, not the call into the queue.
void CODSEngine::cancel_rootkit_async() {
    {
        std::lock_guard lock(rootkit_mutex_);
        if (!rootkit_ || !queue_) return;
    }
    queue_->HandleRootkitScanEvent(std::make_shared<RootKitEvent>(false, false, false));
}

// Hands the rootkit scan to the queue and returns; wait_for_rootkit_scan_completion does the
// waiting. A scan that is switched off counts as success, and as rootkit_ stays empty that later
// wait returns at once.
bool CODSEngine::DoRootKitScan(bool dat_only, const std::optional<host::process::Credentials>& requester) {
    if (!get_setting_value(kEnableRootkitScan)) {
        KOL_LOG(3, u"Rootkit scan is disabled, not running.");
        return true;
    }
    if (!queue_ || !progress_) {
        KOL_LOG(4, u"Couldn't start rootkit scan due to null pointer");
        return false;
    }
    KOL_LOG(3, u"RootKit Scan Started");
    // Done before the first status goes out, so it does not show the counts of the scan before.
    progress_->ResetCounters();
    progress_->SendScanStatus(1, text(2006));
    auto request = std::make_shared<RootKitEvent>(false, true, dat_only);
    // Handed in as the requester: the scan queue runs it with their rights, so it opens
    // only the programs they may.
    std::optional<host::process::ImpersonationScope> as_requester;
    // The scope lasts to the end of the method and so covers the call that hands the request in.
    // If the change of user fails, nothing has been stored or queued yet.
    if (requester) as_requester.emplace(*requester);
    if (as_requester && !as_requester->active()) {
        KOL_LOG(4, u"Rootkit scan cannot act as uid %u (error %d): not running it", static_cast<unsigned>(requester->uid),
                as_requester->error());
        return false;
    }
    {
        // Stored before it is queued, so a stop that comes right after the call below finds
        // something to cancel.
        std::lock_guard lock(rootkit_mutex_);
        rootkit_ = request;
    }
    queue_->HandleRootkitScanEvent(request);
    return true;
}

// Called by the engine thread from its own wait. It hands in a cancel request and waits on the
// completion of that request, not of the scan it ends, then forgets the scan.
void CODSEngine::stop_rootkit_scan() {
    std::shared_ptr<RootKitEvent> running;
    {
        std::lock_guard lock(rootkit_mutex_);
        running = rootkit_;
    }
    if (!running) {
        KOL_LOG(1, u"Tried to stop rootkit scan, but scan was not running");
        return;
    }
    auto cancel = std::make_shared<RootKitEvent>(false, false, false);
    queue_->HandleRootkitScanEvent(cancel);
    wait_for_wake_or_handle(cancel->completion);
    {
        std::lock_guard lock(rootkit_mutex_);
        rootkit_.reset();
    }
    KOL_LOG(3, u"Stopped rootkit scan");
}

// True when the scan finished or none was running, false when a stop cut it short or the wait
// failed. Both callers go on either way and read the outcome from the state.
bool CODSEngine::wait_for_rootkit_scan_completion() {
    std::shared_ptr<RootKitEvent> running;
    {
        std::lock_guard lock(rootkit_mutex_);
        // The copy keeps the request and its completion event in existence while they are waited
        // on, even if rootkit_ is cleared meanwhile.
        running = rootkit_;
    }
    if (!running) {
        KOL_LOG(1, u"Tried to wait for rootkit scan, but scan was not running");
        return true;
    }
    DWORD r;
    // Only a stop ends the rootkit scan early; a pause or resume that wakes this wait
    // lets it go on (the run holds at its end while paused).
    while ((r = wait_for_wake_or_handle(running->completion)) == 0) {
        // The state is read afresh after each wake, so a pause followed by a stop is still seen as
        // a stop.
        if (state_ == ods_stopping || stop_) {
            stop_rootkit_scan();
            if (progress_) progress_->SendScanStatus(1, text(2007));
            return false;
        }
        if (state_ == ods_paused && progress_) progress_->SendScanStatus(2, u"");
    }
    if (r == 1) {
        {
            std::lock_guard lock(rootkit_mutex_);
            rootkit_.reset();
        }
        if (progress_) progress_->SendScanStatus(1, text(2007));
        KOL_LOG(3, u"Rootkit scan finished successfully");
        return true;
    }
    return false;
}

// Ends the engine in a fixed order: mark the stop, wake the thread, wait for it, then unsubscribe
// and release. If the thread does not end in time it is detached, and what it still uses is left
// for it to release.
void CODSEngine::Stop() {
    {
        std::lock_guard lock(lock_);
        KOL_LOG(3, u"ODS Shutdown Started.");
        state_ = ods_stopping;
        stop_ = true;
        if (wake_) ::SetEvent(wake_);
    }
    cancel_rootkit_async();
    // The engine thread's own waits end on the wake event and cancel the rootkit scan.
    // The lock is not held while waiting, so results still in flight can come back.
    bool ended;
    {
        std::unique_lock end(thread_end_lock_);
        // At most five rounds, so a wait of 2 seconds per round gives up after 10. The wake is
        // repeated after each round because the event is auto-reset and an inner wait of the scan
        // may have used up the last one.
        for (int retry = 0; !thread_done_ && retry < 5; ++retry) {
            // The condition is tested before sleeping, so a thread that ended before this point is
            // not missed.
            if (thread_end_.wait_for(end, stop_wait_, [this] { return thread_done_; })) break;
            KOL_LOG(4, u"ODSThread shutdown timeout,,retry=%d", retry);
            if (wake_) ::SetEvent(wake_);
        }
        ended = thread_done_;
        // The thread holds the engine; it lets go of the run's objects itself when it ends.
        if (!ended) left_behind_ = true;
    }
    if (thread_.joinable()) {
        if (ended) {
            thread_.join();
        } else {
            KOL_LOG(4, u"ODSThread did not end; leaving it behind");
            // The detached thread still holds a reference to the engine, so the wake event and the
            // members it uses stay valid until it returns.
            thread_.detach();
        }
    }
    started_ = false;
    std::lock_guard lock(lock_);
    if (subscriber_ && subscribed_)
        for (const char16_t* topic : kTopics) subscriber_->Unsubscribe(topic);
    subscribed_ = false;
    publisher_.reset();
    subscriber_.reset();
    // Left out when the thread is still running, since it works with these objects without holding
    // the lock.
    if (ended) release_run_objects();
    KOL_LOG(3, u"ODS Shutdown Completed.");
}

// Call it with lock_ held, and only once the engine thread no longer uses these objects. With
// helper_ gone, a handler that is still called logs this and returns.
void CODSEngine::release_run_objects() {
    progress_.reset();
    enumeration_.set_progress(nullptr);
    helper_.reset();
}

// The engine is let go first, as it was built on the two bus objects.
COnDemandScan::~COnDemandScan() {
    engine_.reset();
    subscriber_.reset();
    publisher_.reset();
}

// Fetches the two bus components and leaves the rest to initialize_with, which can also be called
// directly with other bus objects and parts.
bool COnDemandScan::Initialize(ManagerRef) {
    auto publisher = get_typed_component<IMessageBusPublisher>(kPublisherComponent);
    if (!publisher) {
        KOL_LOG(4, u"Failed to get Publisher Object from ComponentManager");
        return false;
    }
    auto subscriber = get_typed_component<IMessageBusSubscriber>(kSubscriberComponent);
    if (!subscriber) {
        KOL_LOG(4, u"Failed to get Subscriber Object from ComponentManager");
        return false;
    }
    return initialize_with(std::move(publisher), std::move(subscriber));
}

bool COnDemandScan::initialize_with(std::shared_ptr<IMessageBusPublisher> publisher,
                                    std::shared_ptr<IMessageBusSubscriber> subscriber,
                                    std::optional<CODSEngine::parts> parts) {
    publisher_ = std::move(publisher);
    subscriber_ = std::move(subscriber);
    // It has to be created as a shared object, because the engine takes shared and weak pointers
    // to itself for its thread and its handlers.
    engine_ = std::make_shared<CODSEngine>(subscriber_, publisher_);
    if (!engine_) {
        KOL_LOG(4, u"Failed to create ODS Engine");
        return false;
    }
    // Before Initialize, which would otherwise fetch the service's own queue and texts.
    if (parts) engine_->set_parts(std::move(*parts));
    if (!engine_->Initialize()) {
        KOL_LOG(4, u"Failed to intialize ODS  Engine");
        return false;
    }
    return true;
}

// Returns 1 when there is no engine, otherwise the code of the engine's own Start, where 0 is
// success.
std::uint32_t COnDemandScan::Start() {
    KOL_LOG(3, u"Going to start ODSEngine.");
    if (!engine_) return 1;
    return engine_->Start();
}

// No exception leaves this method, so a failure while stopping does not reach whoever shuts the
// component down. The engine object itself remains until the destructor.
void COnDemandScan::Shutdown() {
    if (!engine_) return;
    KOL_LOG(3, u"Going to shutdown ODSEnginee.");
    try {
        engine_->Stop();
    } catch (...) {
        KOL_LOG(4, u"Failed to stop ODSEngine.");
    }
}

namespace ods_engine_cpp {
// A static object: it is constructed when the program loads and registers the component under this
// name, with no call from elsewhere in the code.
const RegisterComponent<COnDemandScan> kRegisterOds(u"ODS Component");
}

}  // namespace halvo
