/*
 * Turns messages from the service's bus into file scans and settings broadcasts. GetInstance looks
 * a topic up in the registry, builds its handler and returns it once its subscription stands. A
 * scan request is parsed by MessageWrapper, passes a chain of refusals that end in the answer "not
 * scanned", has the rights for its scan chosen, and goes to ScanFile, which opens the file, queues
 * it and waits for the verdict. A settings update reads the on-access switch afresh, remakes the
 * zero-boot key and broadcasts the switch. Scan requests share a list of running events, kept
 * under its own mutex.
 */
#include "service/onaccess/message_handlers.h"

#include <exception>

#include <fcntl.h>

#include "host/fs/fileio.h"
#include "host/fs/open.h"
#include "host/path/drives.h"
#include "host/process/identity.h"
#include "host/process/impersonation.h"
#include "host/registry/registry.h"
#include "host/sync/sync.h"
#include "host/text/utf.h"
#include "service/ComponentManager/answer_sender.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/Utils/impersonate_for_process.h"
#include "service/onaccess/scan_queue.h"

namespace halvo {

namespace {

constexpr const char16_t* kZeroBootKey = u"SOFTWARE\\Tarvex\\Volatile\\ZeroBoot";

// Gives the text of a JSON object with one number in it, for example "rts" with value 1. Callers
// nest that text as a "payload" member through setJson, so it arrives there as an object and not
// as a quoted string.
std::u16string int_payload(const char16_t* name, std::int32_t value) {
    Orvik::JSONParser p;
    p.setInt(name, value);
    return p.toString();
}

IScanQueue* default_scan_queue() { return get_typed_singleton_component<IScanQueue>(u"Scan Queue Component"); }

}  // namespace

// Keeps "off" apart from "cannot be read". The settings broadcast depends on the difference: false
// is announced as rts 0, while an empty result sends nothing at all.
std::optional<bool> read_oas_enabled() {
    auto settings = get_settings_manager();
    if (!settings) return std::nullopt;
    bool value = false;
    if (!settings->GetBoolValue(u"OASEnabled", value)) return std::nullopt;
    return value;
}

// ----------------------------------------------------------------------------------------
// The request wrapper

bool MessageWrapper::Initialize(const std::u16string& text, const std::optional<host::bus::SenderIdentity>& sender) {
    // Until a sender id is read, an answer goes out with an empty one.
    answer_.clear();
    answer_.setString(u"sender_id", u"");
    if (!request_.parse(text)) {
        KOL_LOG(4, u"Failed to parse json message, %s", text);
        return false;
    }
    if (!request_.readString(u"sender_id", sender_id_)) {
        KOL_LOG(4, u"Failed to get string sender id");
        return false;
    }
    answer_.clear();
    // A bridge's or the module's id is answered only to its owner.
    answer_.setString(u"sender_id", answer_sender_id(sender_id_, sender));
    return true;
}

// The nested value comes back as text, so the caller needs a second parser for it. An absent
// payload gives empty text, which the scan handler turns down like a request without "filepath".
std::u16string MessageWrapper::payload() {
    std::u16string out;
    if (!request_.getValueAsString(u"payload", out)) return {};
    return out;
}

// The answer keeps the "sender_id" that Initialize put there, so this also works after a failed
// Initialize, when the id is the empty one.
std::u16string MessageWrapper::answer_with_payload(const std::u16string& payload_json) {
    answer_.setJson(u"payload", payload_json.c_str());
    return answer_.toString();
}

// ----------------------------------------------------------------------------------------
// The handler base and its registry

MessageHandler::MessageHandler(std::u16string topic, Subscriber subscriber, Publisher publisher)
    : topic_(std::move(topic)), subscriber_(std::move(subscriber)), publisher_(std::move(publisher)) {}

MessageHandler::~MessageHandler() = default;

bool MessageHandler::Initialise() { return Subscribe(); }

// The callback holds a bare `this`, so a subscription must not outlive the handler. The base
// version passes on the text alone; a handler that must know who sent the message overrides this,
// as ScanFileHandler does.
bool MessageHandler::Subscribe() {
    if (!subscriber_) {
        KOL_LOG(4, u"Subscriber not initialised.");
        return false;
    }
    const bool ok = subscriber_->Subscribe(topic_, [this](const std::u16string& payload) {
        KOL_LOG(1, u"Received %s message: '%s'", topic_, payload);
        OnMessageReceived(payload);
    });
    if (!ok) {
        KOL_LOG(4, u"Failed to subscribe to %s", topic_);
        // Dropping the subscriber makes the failure final: another call to Subscribe stops at the
        // null check above.
        subscriber_.reset();
        return false;
    }
    return true;
}

// Responses and broadcasts both end here, so a missing publisher or a failed send is logged in one
// place, even when the handler ignores the result.
bool MessageHandler::publish(const char16_t* topic, const std::u16string& text) {
    if (!publisher_) {
        KOL_LOG(4, u"Publisher not initialised.");
        return false;
    }
    KOL_LOG(1, u"Publishing %s message: '%s'", topic, text);
    if (!publisher_->Publish(topic, text)) {
        KOL_LOG(4, u"Failed to publish message '%s' of type '%s'", text, topic);
        return false;
    }
    return true;
}

bool MessageHandler::PublishResponse(const std::u16string& text) { return publish(kCoreResponseTopic, text); }

bool MessageHandler::PublishBroadcast(const std::u16string& text) { return publish(kCoreBroadcastTopic, text); }

// The map is built on the first call, and the language lets concurrent first callers wait for
// that. The reference handed out is mutable and has no lock of its own, so adding an entry must
// not overlap a lookup.
std::unordered_map<std::u16string, MessageHandler::Factory>& message_handler_registry() {
    static std::unordered_map<std::u16string, MessageHandler::Factory> registry = [] {
        std::unordered_map<std::u16string, MessageHandler::Factory> r;
        // No dependencies are passed here, so the constructor fills in the service's own scan
        // queue and settings reader.
        r[kScanFileTopic] = [](const std::u16string& topic, MessageHandler::Subscriber s, MessageHandler::Publisher p) -> std::unique_ptr<MessageHandler> {
            return std::make_unique<ScanFileHandler>(topic, std::move(s), std::move(p));
        };
        r[u"Settings Manager Update"] = [](const std::u16string& topic, MessageHandler::Subscriber s, MessageHandler::Publisher p) -> std::unique_ptr<MessageHandler> {
            return std::make_unique<SettingsBroadcastHandler>(topic, std::move(s), std::move(p));
        };
        // "kol.pause_scan", "kol.resume_scan", "kol.start_scan" and "kol.stop_scan" are
        // served by the on-demand scan component; no handler here.
        return r;
    }();
    return registry;
}

std::shared_ptr<MessageHandler> MessageHandler::GetInstance(const std::u16string& topic, Subscriber subscriber,
                                                            Publisher publisher) {
    if (!subscriber || !publisher) {
        KOL_LOG(4, u"Failed to get instance of handler, null message bus subscriber or publisher passed in.");
        return nullptr;
    }
    auto& registry = message_handler_registry();
    auto it = registry.find(topic);
    if (it == registry.end()) {
        KOL_LOG(4, u"Failed to create message handler. Unsupported message type (%s).", topic);
        return nullptr;
    }
    std::unique_ptr<MessageHandler> handler = it->second(topic, std::move(subscriber), std::move(publisher));
    // Initialise is virtual, so the settings handler makes its own checks here first. Subscribing
    // is the last step in both versions, so a handler refused by an earlier check is destroyed
    // without having handed its `this` to the bus.
    if (!handler || !handler->Initialise()) return nullptr;
    return std::shared_ptr<MessageHandler>(std::move(handler));
}

// ----------------------------------------------------------------------------------------
// "kol.scan_file"

ScanFileHandler::ScanFileHandler(std::u16string topic, Subscriber subscriber, Publisher publisher,
                                 scan_file_deps deps)
    : MessageHandler(std::move(topic), std::move(subscriber), std::move(publisher)),
      deps_(std::move(deps)) {
    // Each member is defaulted by itself, so a caller may replace the queue and still read the
    // real setting, or the reverse.
    if (!deps_.scan_queue) deps_.scan_queue = default_scan_queue;
    if (!deps_.oas_enabled) deps_.oas_enabled = read_oas_enabled;
    // TRUE asks for manual reset and FALSE for an unsignalled start. With this handle passed as
    // the cancel event, a scan's wait ends by its result or by the timeout.
    cancel_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

ScanFileHandler::~ScanFileHandler() {
    if (cancel_) CloseHandle(cancel_);
}

// Uses SubscribeVerified where the base uses Subscribe, because the choice of rights rests on the
// identity delivered beside the text, not on what the text says about its sender.
bool ScanFileHandler::Subscribe() {
    if (!subscriber_) {
        KOL_LOG(4, u"Subscriber not initialised.");
        return false;
    }
    const bool ok = subscriber_->SubscribeVerified(
        topic_, [this](const std::optional<host::bus::SenderIdentity>& sender, const std::u16string& payload) {
            KOL_LOG(1, u"Received %s message: '%s'", topic_, payload);
            OnVerifiedMessage(sender, payload);
        });
    if (!ok) {
        KOL_LOG(4, u"Failed to subscribe to %s", topic_);
        subscriber_.reset();
        return false;
    }
    return true;
}

// The wrapper already carries the asker's id, so just the value is added: a refusal goes out with
// a payload whose "scanfile_result" is 4.
void ScanFileHandler::answer(MessageWrapper& request, std::int32_t value) {
    PublishResponse(request.answer_with_payload(int_payload(u"scanfile_result", value)));
}

void ScanFileHandler::OnMessageReceived(const std::u16string& message) { OnVerifiedMessage(std::nullopt, message); }

// Every return below follows exactly one answer, and the last line hands that duty to ScanFile.
// Keep this when adding a check: a path that returns silently leaves the asker waiting.
void ScanFileHandler::OnVerifiedMessage(const std::optional<host::bus::SenderIdentity>& sender,
                                        const std::u16string& message) {
    MessageWrapper request;
    if (!request.Initialize(message, sender)) {
        // Answered all the same, so that no asker waits on a request that was never read.
        KOL_LOG(4, u"Failed to parse message, %s. Answering not scanned.", message);
        answer(request, scanfile_not_scanned);
        return;
    }
    Orvik::JSONParser payload;
    std::u16string path;
    if (!payload.parse(request.payload()) || !payload.readString(u"filepath", path) || path.empty()) {
        KOL_LOG(4, u"Invalid value for field 'filepath' in message: %s", message);
        answer(request, scanfile_not_scanned);
        return;
    }
    // Comes after the path is read, so the log can name the file, and before the code below that
    // dereferences `sender`.
    if (!sender) {
        KOL_LOG(4, u"Scan request for '%s' from an unknown sender; not scanning", path);
        answer(request, scanfile_not_scanned);
        return;
    }
    // Read anew for each request, so a changed setting applies from the next one. Unreadable and
    // off get the same answer and differ in the log.
    const std::optional<bool> oas = deps_.oas_enabled();
    if (!oas) {
        KOL_LOG(4, u"Initialise: Failed to get the settings manager.");
        answer(request, scanfile_not_scanned);
        return;
    }
    if (!*oas) {
        KOL_LOG(4, u"OAS Disabled, So skipping download file scan: %s", message);
        answer(request, scanfile_not_scanned);
        return;
    }
    // An early test for presence alone. ScanFile fetches the queue again and also asks whether it
    // has started.
    IScanQueue* queue = deps_.scan_queue();
    if (!queue) {
        KOL_LOG(4, u"Failed to create scan queue pointer");
        answer(request, scanfile_not_scanned);
        return;
    }
    // A missing pid is logged but not refused. It stays 0, which means the service's own rights
    // when the service asks; for another sender it is replaced below by the sender's pid.
    std::int32_t pid = 0;
    const bool has_pid = payload.getInt(u"callingpid", pid);
    if (!has_pid) KOL_LOG(4, u"Failed to get pid.");

    // Whose rights the scan uses: the service may name any process (0: its own); anyone
    // else only its own process.
    const bool from_service = sender->service() == kServiceBusName && (sender->flags & host::bus::kSenderService);
    // A negative number wraps: -1 becomes 4294967295, which the comparison below then refuses like
    // another foreign pid.
    std::uint32_t process_id = static_cast<std::uint32_t>(pid);
    if (!from_service) {
        // With a sender of pid 500, a request naming 500 or no pid goes on as 500, while one
        // naming 501 or 0 is refused. So an ordinary sender cannot ask for the service's rights by
        // sending 0.
        if (has_pid && process_id != sender->pid) {
            KOL_LOG(4, u"Scan request for '%s' names process %u, but came from process %u; not scanning", path,
                    process_id, sender->pid);
            answer(request, scanfile_not_scanned);
            return;
        }
        process_id = sender->pid;
    }
    // For a request from the service the start time stays empty, and ScanFile then skips that
    // comparison.
    scan_rights rights{process_id, std::nullopt, std::nullopt};
    if (!from_service) {
        // Checked again while the user's rights are held.
        rights.start_time = sender->start_time;
        // A published request need not wait for its scan: once its process has ended (its
        // pid may be another's by now), the scan takes the user and group the broker saw.
        if (host::process::start_time(static_cast<pid_t>(process_id)) != sender->start_time) {
            KOL_LOG(3, u"Process %u that asked to scan '%s' has ended; scanning as its user %u", process_id, path,
                    sender->uid);
            // The 0 does not mean the service's own rights here, because ScanFile looks at
            // `sender` before the pid. For a sender seen as user 1000 and group 1000 the scan runs
            // with that pair.
            rights = {0, std::nullopt, std::pair{sender->uid, sender->gid}};
        }
    }

    auto event = std::make_shared<ScanFileEvent>();
    // A failed Init drops the event, so the one null check below covers it.
    if (!event->Init(path, rights.process_id)) event.reset();
    if (!event) {
        KOL_LOG(4, u"Failed to create FileSensorEvent pointer");
        answer(request, scanfile_not_scanned);
        return;
    }
    ScanFile(std::move(event), rights, request);
}

// Reserves a slot, takes the rights, opens the file, hands it over and then waits. The
// impersonation objects live inside the try block, so the borrowed rights are given up before the
// wait and before an answer is published.
void ScanFileHandler::ScanFile(std::shared_ptr<ScanFileEvent> event, const scan_rights& rights,
                               MessageWrapper& request) {
    if (!event) {
        KOL_LOG(4, u"Failed to create FileSensorEvent pointer");
        answer(request, scanfile_not_scanned);
        return;
    }
    IScanQueue* queue = deps_.scan_queue();
    if (!queue || !queue->IsStarted()) {
        KOL_LOG(4, u"Failed to create scan queue pointer");
        answer(request, scanfile_not_scanned);
        return;
    }
    // The slot is taken before the file is opened, so each failure from here to the handover must
    // give it back through forget().
    if (!admit(event)) {
        KOL_LOG(4, u"Too many file scans running; not scanning '%s'", event->GetObjectPath());
        answer(request, scanfile_not_scanned);
        return;
    }
    // The scan is the queue's own work, so the queue's stop ends it; this thread only
    // hands it over with the user's rights (the queue's job takes them from it).
    bool handed = false;
    // An exception leaves `handed` false, so it meets the failed cases in the cleanup below: the
    // slot is freed and the request still answered. `as_sender` is declared after `as_user` and so
    // is undone first.
    try {
        ImpersonateForProcess as_user(rights.process_id);
        std::optional<host::process::ImpersonationScope> as_sender;
        if (rights.sender) as_sender.emplace(host::process::Credentials{rights.sender->first, rights.sender->second, {}});
        // Three cases: a recorded user and group need an active scope; pid 0 is the service itself
        // and has nothing to prove; another pid must be impersonated and, if a start time is
        // given, still have it. The time is compared after the rights are taken because the pid
        // may have passed to a new process since OnVerifiedMessage looked: recorded 7000 and now
        // 9000 means refusal.
        const bool rights_ok =
            rights.sender ? as_sender->active()
                          : rights.process_id == 0 ||
                                (as_user.impersonating() &&
                                 (!rights.start_time ||
                                  host::process::start_time(static_cast<pid_t>(rights.process_id)) == *rights.start_time));
        if (!rights_ok) {
            KOL_LOG(4, u"Cannot take the rights of process %u to scan '%ls'; not scanning", rights.process_id,
                    event->GetObjectPath());
        } else {
            // Opened once, with the user's rights (never through /proc, never on a link
            // while acting as the service): the scanners judge this descriptor, so a name
            // swapped afterwards leads them nowhere else.
            std::error_code ec;
            // A name that cannot be translated sets `ec`, which skips the open and ends in the
            // same refusal as a file the user may not open.
            const host::LinuxPath file = host::path::to_linux(host::WinPath(event->GetObjectPath()), ec);
            host::fs::UniqueFd fd;
            if (!ec) fd = host::fs::open_user_regular(file, O_RDONLY, ec);
            if (ec) {
                KOL_LOG(4, u"Process %u cannot open '%ls' (%d); not scanning", rights.process_id,
                        event->GetObjectPath(), ec.value());
            } else {
                // Must come before the handover, since a scanner may ask for the descriptor as
                // soon as the queue has the event. The event owns it from here on, so it stays
                // open while someone still holds the event.
                event->hold(std::move(fd));
                handed = queue->HandleFileEvent(event, true);
            }
        }
    } catch (const std::exception& e) {
        KOL_LOG(4, u"Scan of '%ls' failed: %hs", event->GetObjectPath(), e.what());
    } catch (...) {
        KOL_LOG(4, u"Scan of '%ls' failed", event->GetObjectPath());
    }
    if (!handed) {
        forget(event);
        answer(request, scanfile_not_scanned);
        return;
    }
    // After a timeout the event is left in the running list on purpose: the scan may still be
    // going on and must count against max_scans. With the default, the asker hears "not scanned"
    // after 10 seconds, and a later admit() drops the event once it has completed.
    if (!event->WaitForScanResult(cancel_, deps_.wait_ms)) {
        KOL_LOG(4, u"Scan of '%ls' did not finish in %lu ms", event->GetObjectPath(), deps_.wait_ms);
        answer(request, scanfile_not_scanned);
        return;
    }
    answer(request, result_of(*event));
}

// Polls the listed events with a zero wait, drops the completed ones and then counts. With a limit
// of 8 and 8 listed, two of them completed, 6 remain and the new one makes 7. One lock covers the
// whole step, so two requests cannot both take the last slot.
bool ScanFileHandler::admit(const std::shared_ptr<IFileSensorEvent>& event) {
    std::lock_guard lock(running_mutex_);
    std::erase_if(running_, [](const auto& e) { return e->WaitForScanResult(nullptr, 0); });
    if (running_.size() >= deps_.max_scans) return false;
    running_.push_back(event);
    return true;
}

// Compares pointers, so another event for the same path stays, and an event no longer listed is no
// error.
void ScanFileHandler::forget(const std::shared_ptr<IFileSensorEvent>& event) {
    std::lock_guard lock(running_mutex_);
    std::erase(running_, event);
}

// First settles whether something was found, then maps the reaction to an answer. A repair
// reaction counts as found whatever the reputation; otherwise the reputation must lie in 1 to 15,
// so 0 and 16 do not count.
std::int32_t ScanFileHandler::result_of(IFileSensorEvent& event) {
    const ScanResult final = event.GetFinalResult();
    bool incomplete;
    {
        auto& st = event.RunState();
        // The flag is copied under the run state's mutex, and the block ends the lock before the
        // getters below are called.
        std::lock_guard lock(st.mutex);
        incomplete = st.incomplete;
    }
    const std::uint32_t rep = event.GetFinalReputationValue();
    const scan_reaction reaction = event.GetReaction();
    const bool infected = reaction == scan_reaction::PARTIAL_REPAIR || reaction == scan_reaction::COMPLETE_REPAIR ||
                          (rep >= 1 && rep <= 15);
    if (!infected) {
        // Asked only when nothing was found: one scanner's detection stands even if another gave
        // no answer, but "not detected" needs at least one scanner and a complete run.
        if (final.scanners == 0 || incomplete) return scanfile_not_scanned;
        return scanfile_not_detected;
    }
    switch (reaction) {
        case scan_reaction::RESTRICT:
        case scan_reaction::PARTIAL_REPAIR: return scanfile_restricted;
        case scan_reaction::COMPLETE_REPAIR: return scanfile_repaired;
        // Reached with a reputation of 1 to 15 and a reaction that neither restricts nor repairs.
        default: return scanfile_detected;
    }
}

// ----------------------------------------------------------------------------------------
// "Settings Manager Update"

void shared::QvBootDelaySvcHelperWrapper::CreateZeroBootVolatileKey() {
    KOL_LOG(1, u"Disable zero boot...");
    // Deleted first because RegCreateKeyExW opens a key that already exists and then ignores the
    // volatile option. The result is not checked, as the key may well be absent.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kZeroBootKey);
    HKEY key = nullptr;
    const LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kZeroBootKey, 0, nullptr, REG_OPTION_VOLATILE,
                                      KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, nullptr, &key, nullptr);
    if (r != ERROR_SUCCESS) {
        KOL_LOG(4, u"CreateZeroBootVolatileKey failed to call RegCreateKeyEx to create volatile key %s, lRet = %ld",
                kZeroBootKey, static_cast<LONG>(r));
        return;
    }
    // No value is written; the handle is not needed once the key exists.
    RegCloseKey(key);
}

SettingsBroadcastHandler::SettingsBroadcastHandler(std::u16string topic, Subscriber subscriber, Publisher publisher,
                                                   settings_broadcast_deps deps)
    : MessageHandler(std::move(topic), std::move(subscriber), std::move(publisher)), deps_(std::move(deps)) {
    // own_settings_ remembers that the default reader is in use. Initialise then insists on a
    // settings manager, which a reader supplied by the caller may not need.
    if (!deps_.oas_enabled) {
        deps_.oas_enabled = read_oas_enabled;
        own_settings_ = true;
    }
    if (!deps_.make_boot_delay_helper)
        deps_.make_boot_delay_helper = [] { return std::make_unique<shared::QvBootDelaySvcHelperWrapper>(); };
}

bool SettingsBroadcastHandler::Initialise() {
    if (!ComponentManager::Instance()) {
        KOL_LOG(4, u"Failed to initialise settings broadcast message handler, no component manager");
        return false;
    }
    if (own_settings_ && !get_settings_manager()) {
        KOL_LOG(4, u"Failed to initialise settings broadcast message handler, no message bus settings manager component");
        return false;
    }
    // Made before subscribing, since a message may arrive as soon as the subscription stands and
    // OnMessageReceived uses the helper.
    boot_delay_ = deps_.make_boot_delay_helper();
    return Subscribe();
}

// The name of the setting does not matter for the first broadcast: each readable update sends
// "settings_update", with rts 1 or 0. When the switch cannot be read, the key is left alone too.
void SettingsBroadcastHandler::OnMessageReceived(const std::u16string& setting_name) {
    const std::optional<bool> oas = deps_.oas_enabled();
    if (!oas) {
        KOL_LOG(4, u"Failed to get settings from settings manager. Broadcast message not sent.");
        return;
    }
    const std::int32_t rts = *oas ? 1 : 0;
    if (boot_delay_) boot_delay_->CreateZeroBootVolatileKey();
    Orvik::JSONParser payload;
    payload.setInt(u"rts", rts);
    // A constant, not a setting that was read.
    payload.setInt(u"alerts", 1);
    Orvik::JSONParser message;
    message.setString(u"msg_type", u"settings_update");
    message.setJson(u"payload", payload.toString().c_str());
    PublishBroadcast(message.toString());
    send_device_status(setting_name, rts);
}

// A second message, sent just for an exact "OASEnabled". It takes the caller's rts instead of
// reading again, so both broadcasts report the same state.
void SettingsBroadcastHandler::send_device_status(const std::u16string& setting_name, std::int32_t rts) {
    if (setting_name != u"OASEnabled") return;
    Orvik::JSONParser message;
    message.setString(u"msg_type", u"device_status_update");
    message.setJson(u"payload", int_payload(u"rts", rts).c_str());
    PublishBroadcast(message.toString());
}

}  // namespace halvo
