/*
 * Runs one scan request from the command line through the message bus and turns the service's
 * answers into an exit code. console_main checks the start conditions, converts the arguments,
 * parses them and calls ExecuteCommand, which publishes the request and waits on events. Bus
 * handlers run beside that wait: they set shared flags first and signal the event afterwards, and
 * the waiting side reads the flags to learn why it woke. Initialize must come before parsing,
 * since it loads the option names, and Shutdown must run before the process ends. A control event
 * can ask for a stop or remove the exclusion at any moment.
 */
#include "console/cmd_processor.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "host/path/drives.h"
#include "host/process/token.h"
#include "host/sync/sync.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "host/win/guid.h"
#include "host/win/time.h"
#include "platform/core/library_wrappers.h"
#include "platform/core/logging.h"
#include "platform/messaging/json_parser.h"
#include "service/ComponentManager/component.h"
#include "service/ComponentManager/consumer_bus.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/exit_handlers.h"
#include "service/Utils/service_folders.h"
#include "tools/tool_root.h"

namespace halvo {

namespace {

// The Global prefix makes the name visible across sessions, so a second console is noticed even
// when another user started the first.
constexpr const char16_t* kInstanceMutex = u"Global\\{14062B7C-466A-4E87-B9B3-754C54ACCC57}";
constexpr const char16_t* kRootkitMutex = u"Global\\{2746EFE6-9690-4B33-AE95-192DD6238CA3}";
constexpr std::string_view kServiceBusName = "VyrAVSvc";

// Only the protection service speaks for scans: a root connection that claimed its name.
bool from_service(const std::optional<host::bus::SenderIdentity>& sender) {
    // A message without a sender identity counts as foreign. The name alone is not enough: the
    // sender must also be root and carry the service flag.
    return sender && sender->is_root() && (sender->flags & host::bus::kSenderService) &&
           sender->service() == kServiceBusName;
}

// Drops the first and last character of the formatted GUID, so the usual braced text of 38
// characters leaves 36.
std::u16string new_guid_text() {
    std::u16string g = host::win::format_guid(host::win::new_guid());
    return g.substr(1, g.size() - 2);
}

// The tick wraps after about 49.7 days. Intervals taken as unsigned differences stay right across
// the wrap: 5 minus 0xFFFFFFFB gives 10.
std::uint32_t now_tick() { return GetTickCount(); }

// Takes the variable only when its whole text is a number: "5000" gives 5000, while "5s" or an
// empty value gives the fallback. 0xFFFFFFFF is refused because it means INFINITE to the wait
// functions. Zero is accepted and makes the wait return at once.
DWORD env_ms(const char* name, DWORD fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    return (end && *end == 0 && n <= 0xFFFFFFFEul) ? static_cast<DWORD>(n) : fallback;
}

// Option names are compared with a-z upper-cased (at most the first 8192 units).
std::u16string upper_az(std::u16string s) {
    // Only ASCII letters change, so paths and names with other letters are not altered by locale
    // rules.
    for (std::size_t k = 0; k < s.size() && k < 8192; ++k)
        if (s[k] >= u'a' && s[k] <= u'z') s[k] = static_cast<char16_t>(s[k] - u'a' + u'A');
    return s;
}

// Without a processor there is nothing to stop, and TRUE reports the event as handled, so the
// default handler does not end the process.
BOOL control_handler(DWORD event) {
    CCmdProcessor* p = CCmdProcessor::Get();
    return p ? p->OnControlEvent(event) : TRUE;
}

}  // namespace

ConsoleWaits ConsoleWaits::from_environment() {
    // Starts from the built-in waits and passes each one as its own fallback, so a variable that
    // is unset or malformed leaves that wait as it was.
    ConsoleWaits w;
    w.start = env_ms("HALVO_ODS_START_WAIT_MS", w.start);
    w.stall = env_ms("HALVO_ODS_STALL_MS", w.stall);
    w.exclusion = env_ms("HALVO_ODS_EXCLUSION_WAIT_MS", w.exclusion);
    w.scan_file = env_ms("HALVO_ODS_SCANFILE_WAIT_MS", w.scan_file);
    return w;
}

// ---- option names ----

std::vector<std::pair<std::u16string, std::int32_t>> CmdParameterNames::in_map_order() const {
    // The numbers are the codes ParseParameters switches on, and they differ from the scan kinds
    // it stores. When two names are equal, the entry listed first wins, because Initialize fills
    // the map with emplace. Codes without a case of their own, such as 9, are still known options:
    // they are refused and are never taken as another option's value.
    return {{question, 15}, {help, 16},     {full, 0},      {quick, 1},     {custom, 2},
            {registry, 3},  {rootkit, 4},   {remdrives, 6}, {recursive, 7}, {sub, 8},
            {unzip, 9},     {version, 10},  {winmem, 11},   {clean, 12},    {del, 13},
            {ext, 14},      {hide, 17},     {scanfile, 5},  {exclude_path, 19}, {exclude_ext, 18}};
}

void CmdParameterNames::load(CCmdDisplay& d) {
    // Ties each name to its text id. The names are compared with upper-cased arguments, so a text
    // holding a lower-case a to z could never match.
    struct Slot {
        std::u16string* name;
        UINT id;
    } slots[] = {{&question, 2011}, {&help, 2012},     {&full, 2013},    {&quick, 2014},     {&custom, 2015},
                 {&registry, 2016}, {&rootkit, 2017},  {&scanfile, 2018}, {&remdrives, 2019}, {&recursive, 2020},
                 {&sub, 2021},      {&unzip, 2022},    {&version, 2023},  {&winmem, 2024},    {&clean, 2025},
                 {&del, 2026},      {&ext, 2027},      {&hide, 2028},     {&exclude_ext, 2076}, {&exclude_path, 2077}};
    for (auto& s : slots) *s.name = d.text(s.id);
}

// ---- the processor ----

CCmdProcessor* CCmdProcessor::Get() {
    // The static is initialized once even when the control thread and the main thread arrive
    // together. If the display cannot be made, the null is kept and later calls return it too.
    static CCmdProcessor* processor = [] {
        auto display = CCmdDisplay::CreateInstance();
        return display ? new CCmdProcessor(std::move(display)) : nullptr;  // lives until the process ends
    }();
    return processor;
}

CCmdProcessor::CCmdProcessor(std::unique_ptr<CCmdDisplay> display) : display_(std::move(display)) {}

CCmdProcessor::~CCmdProcessor() {
    // The handlers signal these events, so they must be unsubscribed before the handles are
    // closed.
    Shutdown();
    for (HANDLE h : {scan_event_, exclusion_event_, state_event_})
        if (h) CloseHandle(h);
}

// Takes the bus apart in order: handlers first, then the publisher they may still use, then the
// bus itself. A second call finds both pointers empty and skips those steps, so the destructor may
// repeat it.
void CCmdProcessor::Shutdown() {
    std::shared_ptr<IMessageBusSubscriber> subscriber;
    {
        // The lock covers just the move. Unsubscribing under it could deadlock, because a handler
        // being waited for may need the same lock to get the publisher.
        std::lock_guard lock(bus_lock_);
        subscriber = std::move(subscriber_);
    }
    // Waits for the handlers under way, which may still publish (the dismissal after the end).
    if (subscriber) {
        for (const char16_t* t : {u"core_broadcast", u"core_response", u"kol.exclusions_modified"})
            subscriber->Unsubscribe(t);
    }
    subscriber.reset();
    std::shared_ptr<IMessageBusPublisher> publisher;
    {
        // A control event's publish under way keeps its own reference; later ones find none.
        std::lock_guard lock(bus_lock_);
        publisher = std::move(publisher_);
    }
    publisher.reset();
    // Comes after both references of this class are dropped, so the bus is not shut down under a
    // client the processor still holds.
    IMessageBus::ForceShutdown();
    // The processor lives until the process ends: the terminal gets its colours back now.
    if (display_) display_->restore_colours();
}

// Prepares what parsing and executing rely on: the events before the subscriptions that signal
// them, and the names before any argument is compared. False means the command must not run.
bool CCmdProcessor::Initialize() {
    // Manual reset and not signalled at first. Once set it stays set, so a scan that ends before
    // follow_scan starts to wait is still noticed.
    scan_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!scan_event_) {
        KOL_LOG(4, u"Problem while creating the event during Initialize...");
        return false;
    }
    exclusion_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!exclusion_event_) {
        KOL_LOG(4, u"Failed to create exclusion update event.");
        return false;
    }
    state_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!state_event_) {
        KOL_LOG(4, u"Failed to create the state answer event.");
        return false;
    }
    if (!display_) {
        KOL_LOG(4, u"Invalid CCmdDisplay class. Should be initalized.");
        return false;
    }
    names_.load(*display_);
    // The map answers option_code; emplace keeps the first code for a repeated name.
    for (auto& [name, code] : names_.in_map_order()) option_map_.emplace(name, code);
    bool ok = true;
    // A bus failure is shown to the user but does not cut the setup short: the control handler and
    // the ids are still put in place, and false is returned at the end.
    if (!CreateMsgBusClient()) {
        KOL_LOG(4, u"Problem while creating Messagebusclients during Initialize...");
        display_->show_failure();
        ok = false;
    }
    SetConsoleCtrlHandler(control_handler, TRUE);
    // Two ids, because start answers and state answers arrive on the same topic and
    // OnStartScanResponseReceived tells them apart by the id they carry.
    start_sender_id_ = new_guid_text();
    state_sender_id_ = new_guid_text();
    return ok;
}

// The result -1 marks an unknown name. ParseParameters also uses it to decide that an argument is
// a value and not an option.
std::int32_t CCmdProcessor::option_code(const std::u16string& upper) const {
    auto it = option_map_.find(upper);
    return it == option_map_.end() ? -1 : it->second;
}

// Reads the arguments into the scan kind, path, extensions and exclusions, then checks that they
// fit together. parse_status_ is 0 while the line is acceptable; -1 ends the loop and is not
// undone by the later checks. Asking for help returns true at once and skips those checks, so
// callers must look at help_shown() before they execute anything.
bool CCmdProcessor::ParseParameters(int argc, const char16_t* const* argv) {
    if (argc > 1) {
        // Names are compared upper-cased; the arguments themselves keep their case (paths
        // name Linux files).
        std::vector<std::u16string> upper;
        for (int i = 0; i < argc; ++i) upper.push_back(upper_az(argv[i]));
        // Anything that is not a known option counts as a value, even a word starting with "/" or
        // "-".
        auto next_is_value = [&](int i) { return i + 1 < argc && option_code(upper[i + 1]) == -1; };
        // Takes the next argument as the option's value and moves the index past it: with the
        // option at 2, the value is read from 3 and the loop goes on at 4. A missing value is
        // refused, and so is the same option given twice, since the field is already filled.
        auto take_value = [&](int& i, std::u16string& field, const char16_t* refusal, UINT refusal_id) {
            if (!next_is_value(i)) {
                if (refusal) display_->print(refusal);
                if (refusal_id) display_->print(display_->text(refusal_id));
                parse_status_ = -1;
            } else if (field.empty()) {
                field = argv[++i];
                parse_status_ = 0;
            } else {
                parse_status_ = -1;
            }
        };
        for (int i = 1; i < argc && parse_status_ != -1; ++i) {
            const std::u16string& arg = upper[i];
            // "--help" is the usage as every program here answers it.
            if (arg == u"--HELP") {
                display_->show_help(names_);
                help_shown_ = true;
                parse_status_ = 0;
                return true;
            }
            // Paths reach the parser converted (see convert_arguments): what still starts
            // with "/" or "-" is an option, known or not.
            if (arg.empty() || (arg.front() != u'/' && arg.front() != u'-')) {
                // Only one bare path is allowed; a second one is refused instead of replacing the
                // first.
                if (!path_.empty()) {
                    parse_status_ = -1;
                } else {
                    path_ = argv[i];
                    parse_status_ = 0;
                }
                continue;
            }
            switch (option_code(arg)) {
                case 0:
                case 1:
                    // Full and quick exclude each other and the other scan kinds. Their option
                    // codes 0 and 1 are also the scan kinds.
                    if (scan_kind_ == -1) {
                        scan_kind_ = option_code(arg);
                        parse_status_ = 0;
                    } else {
                        parse_status_ = -1;
                    }
                    break;
                case 2:
                case 5: {
                    // Here code and kind differ: option code 2 becomes kind 3 and option code 5
                    // becomes kind 6.
                    const bool custom = option_code(arg) == 2;
                    if (scan_kind_ != -1) {
                        parse_status_ = -1;
                        break;
                    }
                    scan_kind_ = custom ? 3 : 6;
                    // When a bare path came earlier, neither branch takes the value. The loop then
                    // meets it as an argument of its own and refuses the line, so two paths never
                    // pass.
                    if (!next_is_value(i)) {
                        if (custom) display_->print(display_->text(2067));
                        parse_status_ = -1;
                    } else if (path_.empty()) {
                        path_ = argv[++i];
                        parse_status_ = 0;
                    }
                    break;
                }
                case 4:
                    // The rootkit scan must stand alone. With argc 2 the option is the single
                    // argument; anything beside it refuses the line.
                    scan_kind_ = 5;
                    parse_status_ = argc == 2 ? 0 : -1;
                    break;
                case 14: take_value(i, extensions_, nullptr, 2068); break;
                case 15:
                case 16:
                    display_->show_help(names_);
                    help_shown_ = true;
                    parse_status_ = 0;
                    return true;
                // Changes no status by itself. The option alone is refused after the loop, because
                // no scan kind was set.
                case 17: hide_ = true; break;
                case 18: take_value(i, exclude_extension_, u"Invalid input for extension exclusion!!!\n", 0); break;
                case 19: take_value(i, exclude_path_, u"Invalid input for exclude path!!!\n", 0); break;
                default: parse_status_ = -1; break;
            }
        }
        // These checks wait until the whole line is read, because options may come in any order. A
        // full scan has no target, so a path refuses it; a bare path without a scan option means a
        // custom scan.
        if (scan_kind_ == 0 && !path_.empty()) parse_status_ = -1;
        if (scan_kind_ == -1 && !path_.empty()) scan_kind_ = 3;
        // Options alone ask for no scan.
        if (scan_kind_ == -1) parse_status_ = -1;
        // The extension list restricts a walk of files: the quick scan and a single file
        // have none. A single file takes no exclusion either.
        if (!extensions_.empty() && (scan_kind_ == 1 || scan_kind_ == 6)) parse_status_ = -1;
        if (scan_kind_ == 6 && (!exclude_path_.empty() || !exclude_extension_.empty())) parse_status_ = -1;
        // A scan that is not followed would drop its exclusion before the scan used it.
        if (hide_ && (!exclude_path_.empty() || !exclude_extension_.empty())) {
            KOL_LOG(3, u"An exclusion cannot be kept for a scan that is not followed (/HIDE).");
            parse_status_ = -1;
        }
    }
    // A refusal prints two lines of text and then the help page. help_shown_ is set here as well,
    // but with a false result, so it does not read as a request for help.
    if (parse_status_ == 0) return true;
    display_->line(display_->text(2041));
    display_->line(display_->text(2042));
    display_->show_help(names_);
    help_shown_ = true;
    KOL_LOG(3, u"COMMAND_REJECTED by CCmdProcessor::ParseParameters()");
    return false;
}

// ---- the bus ----

bool CCmdProcessor::CreateMsgBusClient() {
    IMessageBus::ForceInitialize();  // the creators of the two bus components, and their bridge
    auto manager = ComponentManager::Instance();
    if (!manager) {
        KOL_LOG(4, u"Can't initialize ODS Command process, no component manager");
        return false;
    }
    auto publisher = get_typed_component<IMessageBusPublisher>(kPublisherComponent, *manager);
    if (!publisher) {
        KOL_LOG(4, u"Can't initialize CmdProcessor: no message bus publisher component");
        return false;
    }
    auto subscriber = get_typed_component<IMessageBusSubscriber>(kSubscriberComponent, *manager);
    {
        // Both are stored before the subscriber is checked, so Shutdown can also let go of a
        // publisher that came alone.
        std::lock_guard lock(bus_lock_);
        publisher_ = publisher;
        subscriber_ = subscriber;
    }
    if (!subscriber) {
        KOL_LOG(4, u"Can't initialize CmdProcessor: no message bus subscriber component");
        return false;
    }
    using Handler = void (CCmdProcessor::*)(const std::u16string&);
    // Ties each topic to the method that handles it. The handlers run with this object's pointer,
    // so they must be unsubscribed before it goes away.
    const std::pair<const char16_t*, Handler> subscriptions[] = {
        {u"core_broadcast", &CCmdProcessor::OnCoreBroadcastMessageReceived},
        {u"core_response", &CCmdProcessor::OnStartScanResponseReceived},
        {u"kol.exclusions_modified", &CCmdProcessor::on_exclusion_update_acknowledge}};
    for (auto [topic, handler] : subscriptions) {
        bool ok = subscriber->SubscribeVerified(
            topic, [this, handler = handler, topic = topic](const std::optional<host::bus::SenderIdentity>& sender,
                                          const std::u16string& message) {
                // Checked before any handler sees the message, so another client on the bus can
                // neither end a wait nor set a verdict.
                if (!from_service(sender)) {
                    KOL_LOG(2, u"Ignoring '%s' that does not come from the service (pid %lu).", topic,
                            sender ? sender->pid : 0u);
                    return;
                }
                (this->*handler)(message);
            });
        if (!ok) {
            KOL_LOG(4, u"Could not listen for '%s'.", topic);
            KOL_LOG(4, u"Failed to subscribe to KOL messages");
            return false;
        }
    }
    return true;
}

// Hands out a shared reference, which keeps the publisher alive for the length of a call even when
// Shutdown empties the member meanwhile.
std::shared_ptr<IMessageBusPublisher> CCmdProcessor::publisher() {
    std::lock_guard lock(bus_lock_);
    return publisher_;
}

// False covers both a missing publisher, as after Shutdown, and a publish that failed; callers
// need not tell them apart.
bool CCmdProcessor::Publish(const std::u16string& topic, const std::u16string& payload) {
    auto publisher = this->publisher();
    if (!publisher) {
        KOL_LOG(4, u"Failed to create the publisher ");
        return false;
    }
    if (!publisher->Publish(topic, payload)) {
        KOL_LOG(4, u"Failed to publish message '%s'", payload.c_str());
        return false;
    }
    return true;
}

// Asks the service to add or remove the exclusion from the command line. Without one it returns
// before any request or wait, so scans without an exclusion lose no time here.
void CCmdProcessor::modify_exclusion_request(bool add) {
    if (exclude_path_.empty() && exclude_extension_.empty()) {
        KOL_LOG(1, u"No exclusions specified");
        return;
    }
    Orvik::JSONParser request;
    request.setBool(u"add", add);
    // The request carries one exclusion: the folder when a path was given, otherwise the
    // extension.
    request.setString(u"exclusion_type", exclude_path_.empty() ? u"extension" : u"folder");
    request.setString(u"exclusion", exclude_path_.empty() ? exclude_extension_ : exclude_path_);
    const std::u16string topic = u"kol.modify_scan_exclusions";
    const std::u16string payload = request.toString();
    auto publisher = this->publisher();
    if (publisher && publisher->Publish(topic, payload)) {
        // Set only after the request went out, so remove_exclusion does not take back something
        // that was never asked for.
        if (add) exclusion_added_ = true;
    } else {
        KOL_LOG(4, u"Failed to publish message '%s' for '%s'", topic.c_str(), payload.c_str());
    }
    WaitForSingleObject(exclusion_event_, waits_.exclusion);
}

// Both the end of ExecuteCommand and a closing console can come here, on different threads. The
// exchange lets just one of them send the removal.
void CCmdProcessor::remove_exclusion() {
    if (exclusion_added_.exchange(false)) modify_exclusion_request(false);
}

// Decides whether silence means a dead scan. With the query armed it asks the service for its
// state and answers false, giving the scan another round. If no running state came back to arm it
// again, the next call answers true.
bool CCmdProcessor::stalled() {
    if (!state_query_armed_.exchange(false)) return true;
    Orvik::JSONParser query;
    query.setString(u"sender_id", state_sender_id_);
    Publish(u"kol.ods_state", query.toString());
    return false;
}

// Asks for the engine's state and waits for the answer. The result is -1 when the request could
// not be sent, no answer came in time, or the answer held no result.
std::int32_t CCmdProcessor::query_state() {
    // The old signal and state are cleared before the request goes out. Cleared afterwards, a
    // quick answer could be wiped away; not cleared, an earlier one would be taken for the new.
    ResetEvent(state_event_);
    engine_state_ = -1;
    Orvik::JSONParser query;
    query.setString(u"sender_id", state_sender_id_);
    if (!Publish(u"kol.ods_state", query.toString())) return -1;
    WaitForSingleObject(state_event_, waits_.start);
    return engine_state_;
}

// Waits for the start answer, then for the end of the scan. Returns 3 when a scan was already
// running, 1 on failure or stall, and otherwise what ended() gives.
int CCmdProcessor::follow_scan() {
    // Signalled: the scan ended, was already running, or the console is closing.
    if (WaitForSingleObject(scan_event_, waits_.start) == WAIT_OBJECT_0) {
        // The event has several causes, so the flags decide. Already running is tested first
        // because it is also a start answer, and ended() would report it as a finished scan.
        if (start_answered_ && already_running_) {
            display_->show_already_running();
            KOL_LOG(3, u"Scan Already running");
            return 3;
        }
        if (start_answered_ || scan_ended_) return ended();
        display_->show_failure();
        KOL_LOG(4, u"KOL_START_SCAN_RESPONSE not received");
        return 1;
    }
    if (!start_answered_) {
        // The module starts nothing, and says nothing, while it follows a scan already
        // running: the service tells whether one runs. Its answer comes after any start
        // answer it sent before.
        const std::int32_t state = query_state();
        // Asked again because the start answer may have arrived while the state was being queried.
        // In that case the scan is this console's and is followed as usual.
        if (!start_answered_) {
            if (state >= 1 && state <= 4) {
                display_->show_already_running();
                KOL_LOG(3, u"Scan Already running (service state %d)", state);
                return 3;
            }
            display_->show_failure();
            KOL_LOG(4, u"KOL_START_SCAN_RESPONSE not received");
            return 1;
        }
        if (already_running_) {
            display_->show_already_running();
            return 3;
        }
    }
    for (;;) {
        // Suppose the stall wait is 60000 ms. After that much silence stalled() sends a query and
        // the loop waits another 60000. A state answer from 1 to 3 arms the query again, so a
        // living but quiet scan is asked each round; without one, the next silent round reports
        // the stall and returns 1.
        const std::uint32_t silent = now_tick() - last_progress_tick_.load();
        if (silent >= waits_.stall && stalled() && !scan_ended_) {
            display_->show_stalled();
            return 1;
        }
        if (WaitForSingleObject(scan_event_, waits_.stall) == WAIT_OBJECT_0) return ended();
    }
}

// Asks for a scan of a single file and turns the verdict into an exit code. It adds no exclusion,
// as the parser refuses one for this kind.
int CCmdProcessor::scan_file() {
    Orvik::JSONParser inner;
    inner.setString(u"filepath", path_);
    inner.setUInt(u"callingpid", GetCurrentProcessId());
    Orvik::JSONParser request;
    request.setString(u"sender_id", start_sender_id_);
    request.setJson(u"payload", inner.toString().c_str());
    KOL_LOG(3, u"Call for scanfile for thirdparty api");
    // Set before publishing, because the answer may arrive on a bus thread before Publish returns,
    // and the handler ignores answers while this is false.
    request_sent_ = true;
    if (!Publish(u"kol.scan_file", request.toString())) {
        KOL_LOG(4, u"Failed to publish message for scanfile for thirdpart api");
        display_->show_failure();
        return 1;  // a request that did not go out is no success
    }
    // The service answers once the file was scanned, or that it was not.
    WaitForSingleObject(scan_event_, waits_.scan_file);
    // The verdict tells the outcome, not the wait's result: a negative value means that no answer
    // was stored before the time ran out.
    const std::int32_t result = scan_file_result_;
    if (result < 0) {
        KOL_LOG(4, u"No answer to the scan-file request");
        display_->show_failure();
        return 1;
    }
    display_->show_scan_file_result(result);
    // Result 0 gives kExitClean, 1 to 3 give kExitFound, and 4 or more gives 1, so a file that was
    // not scanned is not reported as clean.
    if (result == 0) return kExitClean;
    return result <= 3 ? kExitFound : 1;
}

// Carries out the parsed command and returns the exit code. Rootkit and single-file requests
// return early; the other kinds add the exclusion, publish the start request and then either
// follow the scan or just report the answer.
int CCmdProcessor::ExecuteCommand() {
    if (scan_kind_ == 5) {
        // The handle is held across the publish and closed on both ways out. Code 4 says that the
        // request was sent, not that the scan found nothing.
        HANDLE guard = CreateMutexW(nullptr, FALSE, kRootkitMutex);
        if (guard || GetLastError() == 0) {
            if (Publish(u"kol.start_rootkit_scan", u"")) {
                display_->show_rootkit_result(true);
                if (guard) CloseHandle(guard);
                return 4;
            }
            KOL_LOG(4, u"Failed to send rootkit message to service");
        }
        KOL_LOG(4, u"RootKit scan cannot run now due to update");
        display_->show_rootkit_result(false);
        if (guard) CloseHandle(guard);
        return 1;
    }
    if (scan_kind_ == 6) return scan_file();
    // The destructor removes the exclusion on each return below, a failed publish included. It
    // does nothing when no exclusion was added.
    struct RemoveExclusion {
        CCmdProcessor* p;
        ~RemoveExclusion() { p->remove_exclusion(); }
    } remove_on_exit{this};
    // Comes before the start request, so the service has the exclusion, or the wait for it has run
    // out, when the scan begins.
    modify_exclusion_request(true);

    // The service gets a Windows path: "D:/data" becomes "D:\data". A bare "D:" gets a backslash,
    // because without it Windows reads the current folder of that drive and not its root.
    std::u16string target = path_;
    for (auto& c : target)
        if (c == u'/') c = u'\\';
    if (!target.empty() && target.back() == u':') target += u'\\';
    // Every scan is asked of the service itself, under this console's own id: the service
    // reads with the rights of the user who runs the console, and only the answer to this
    // id is this console's.
    std::int32_t type = -1;
    // Kinds without a case keep -1, which makes have_request false and ends in a shown failure
    // instead of a request with an invalid type.
    switch (scan_kind_) {
        case 0: type = 0; break;
        case 1: type = 1; break;
        case 3: type = 3; break;
        default: break;
    }
    Orvik::JSONParser inner;
    inner.setInt(u"type", type);
    // The location is filled for a custom scan alone; full and quick scans send it empty.
    inner.setString(u"location", scan_kind_ == 3 ? target : std::u16string());
    if (!extensions_.empty()) inner.setString(u"extension", extensions_);
    inner.setUInt(u"callingpid", GetCurrentProcessId());
    Orvik::JSONParser request;
    request.setString(u"sender_id", start_sender_id_);
    request.setJson(u"payload", inner.toString().c_str());
    const std::u16string topic = u"kol.start_scan";
    const bool have_request = type >= 0;
    // The silence is measured from the request on, not from the clock's zero.
    last_progress_tick_ = now_tick();
    // Set before publishing for the same reason as in scan_file: the answer can overtake the
    // return of Publish.
    request_sent_ = true;
    if (!have_request || !Publish(topic, request.toString())) {
        display_->show_failure();
        KOL_LOG(4, u"Cannot publish KOL_START_SCAN message.");
        return 1;
    }
    if (hide_) return answer_of_start();
    return follow_scan();
}

// Splits a bus message into its envelope and payload; the payload is fetched as text and parsed a
// second time. False comes only from an unreadable message or a missing payload. A missing id, a
// missing type or a malformed payload is logged and still gives true, so callers must cope with
// empty strings and missing fields.
bool CCmdProcessor::ParseMessageAndGetPayload(const std::u16string& message, Orvik::JSONParser& payload,
                                              std::u16string& sender_id, std::u16string& msg_type) {
    Orvik::JSONParser doc;
    if (!doc.parse(message)) {
        KOL_LOG(4, u"Failed to parse message: '%s'", message.c_str());
        return false;
    }
    std::u16string text;
    if (!doc.getValueAsString(u"payload", text)) {
        KOL_LOG(4, u"Failed to get payload, message: '%s'", message.c_str());
        return false;
    }
    if (!doc.readString(u"sender_id", sender_id)) KOL_LOG(2, u"Failed to get sender id, message: '%s'", message.c_str());
    if (!doc.readString(u"msg_type", msg_type)) KOL_LOG(2, u"Failed to get message type, message: '%s'", message.c_str());
    if (!payload.parse(text)) KOL_LOG(2, u"Failed to parse payload, payload: '%s'", text.c_str());
    return true;
}

// Builds the counts line for progress and end messages. A missing progress value is shown as 0,
// but if any of the three counts is missing the line is replaced by text 2065, so no partial
// numbers appear.
std::u16string CCmdProcessor::GetCoreBroadCastInfo(Orvik::JSONParser& payload) {
    std::int32_t progress = 0, scanned = 0, found = 0, resolved = 0;
    if (!payload.getInt(u"progress", progress)) {
        KOL_LOG(2, u"Failed to get progress");
        progress = 0;
    }
    if (!(payload.getInt(u"scanned", scanned) && payload.getInt(u"found", found) &&
          payload.getInt(u"resolved", resolved))) {
        KOL_LOG(4, u"Failed to get progress");
        return display_->text(2065);
    }
    auto num = [](std::int32_t v) { return host::text::to_utf16(std::to_string(v)); };
    return num(progress) + display_->text(2059) + display_->text(2060) + num(scanned) + display_->text(2061) +
           num(found) + display_->text(2062) + num(resolved);
}

// Picks colour and status text for a found item. A missing status is treated as 0, so the item is
// still shown, in light red.
void CCmdProcessor::GetInfectedFiles(Orvik::JSONParser& payload) {
    std::int32_t status = 0;
    if (!payload.getInt(u"status", status)) {
        KOL_LOG(4, u"Failed to get infected status from payload: '%s'", payload.toString().c_str());
        status = 0;
    }
    static constexpr struct {
        WORD colour;
        UINT id;
    } kinds[] = {{CCmdDisplay::kLightRed, 2073}, {CCmdDisplay::kLightGreen, 2074}, {CCmdDisplay::kYellow, 2075},
                 {CCmdDisplay::kLightRed, 2083}, {CCmdDisplay::kLightRed, 2141}};
    // A threat left where it is (detected only, or its repair failed: a user's scan of a
    // file the user may not remove) is shown too: it is what the user has to act on.
    if (status < 0 || status > 4) return;
    // show_infection prints in whatever colour is current, so the colour is set before the call
    // and set back after it.
    display_->set_colour(kinds[status].colour);
    display_->show_infection(payload, display_->text(kinds[status].id));
    display_->set_colour(CCmdDisplay::kBrightWhite);
}

// Shows the scan's events and signals its end. Runs on a bus thread while the main thread waits in
// follow_scan.
void CCmdProcessor::OnCoreBroadcastMessageReceived(const std::u16string& message) {
    Orvik::JSONParser payload;
    std::u16string sender_id, type;
    if (!ParseMessageAndGetPayload(message, payload, sender_id, type)) return;
    // A scan started with /HIDE is not followed: its start's answer is all it shows.
    if (hide_) return;
    // The engine runs one scan at a time and answers a start before that scan's first
    // broadcast: until the service took this console's request, and after its end, what
    // it reports belongs to another scan.
    if (!scan_started_ || scan_ended_) {
        KOL_LOG(1, u"Ignoring '%s' of a scan this console did not start", type.c_str());
        return;
    }
    if (type == u"scan_progress") {
        // The flag tells the display to put the cursor back behind an open stop question.
        display_->show_progress(GetCoreBroadCastInfo(payload), prompt_active_);
        // This tick is what follow_scan measures silence from. Progress and start messages renew
        // it; an infection message does not.
        last_progress_tick_ = now_tick();
    } else if (type == u"scan_started") {
        display_->show_started();
        last_progress_tick_ = now_tick();
    } else if (type == u"scan_infected") {
        GetInfectedFiles(payload);
    } else if (type == u"scan_finished") {
        display_->show_finished(GetCoreBroadCastInfo(payload));
        // The flag is set before the event. The other way round, the waiting thread could wake,
        // find no end recorded and report a failure.
        scan_ended_ = true;
        SetEvent(scan_event_);
    } else if (type == u"scan_stopped") {
        std::int32_t state = 0;
        // A missing state stays 0. Nothing is printed then, but the scan still counts as ended, so
        // the console does not wait until the stall limit.
        if (!payload.getInt(u"state", state)) KOL_LOG(4, u"Failed to get scan progress state");
        // A scan that could not walk its target ends so, with the service's reason as
        // its item: that reason, not the empty counts, is what the user needs.
        std::u16string reason;
        if (state == 5 && payload.readString(u"current_item", reason) && !reason.empty()) {
            scan_failed_ = true;
            display_->show_stopped(CCmdDisplay::outside(reason));
        } else if (state == 5) {
            display_->show_stopped(GetCoreBroadCastInfo(payload));
        }
        scan_ended_ = true;
        SetEvent(scan_event_);
    } else if (type == u"scan_cancelled") {
        display_->show_cancelled(GetCoreBroadCastInfo(payload));
        scan_ended_ = true;
        SetEvent(scan_event_);
    } else if (type == u"scan_saved") {
        display_->show_saved();
        scan_ended_ = true;
        SetEvent(scan_event_);
    }
}

// Handles three kinds of answers on one topic: the engine's state, a file's verdict and the answer
// to a start. The id in the message and the scan kind decide which one it is; answers to other ids
// are only logged.
void CCmdProcessor::OnStartScanResponseReceived(const std::u16string& message) {
    Orvik::JSONParser payload;
    std::u16string sender_id, type;
    if (!ParseMessageAndGetPayload(message, payload, sender_id, type)) {
        KOL_LOG(2, u"Failed to parse on start scan response");
        return;
    }
    std::int32_t result = 0;
    const bool has_result = payload.getInt(u"result", result);
    if (sender_id == state_sender_id_) {
        // A result from 1 to 3 arms the next query, so stalled() will ask again before it gives
        // up. Other results leave it unarmed, and continued silence then counts as a stall.
        if (has_result && result >= 1 && result <= 3) state_query_armed_ = true;
        // Stored before the event is set, because query_state reads it as soon as its wait ends.
        engine_state_ = has_result ? result : -1;
        SetEvent(state_event_);
    } else if (request_sent_ && scan_kind_ == 6 && sender_id == start_sender_id_) {
        // The kind is read only once the request is out: the parser set it before.
        std::int32_t verdict = 0;
        if (!payload.getInt(u"scanfile_result", verdict)) {
            KOL_LOG(4, u"'%s' is missing from the message.", u"scanfile_result");
            verdict = 4;  // never read as clean
        }
        // The verdict must be in place before the event, since scan_file takes a value still
        // negative for a missing answer.
        scan_file_result_ = verdict;
        SetEvent(scan_event_);
    } else if (request_sent_ && sender_id == start_sender_id_) {
        // The first answer only: a later one answers another client's start.
        if (start_answered_.exchange(true)) return;
        if (!has_result) {
            KOL_LOG(4, u"'%s' is missing from the message.", u"result");
        } else if (result == 0) {
            // Arms the first stall query and opens the gate in OnCoreBroadcastMessageReceived,
            // which drops broadcasts until scan_started_ is true.
            state_query_armed_ = true;
            scan_started_ = true;
            KOL_LOG(1, u"Acknowledgment received for start scan.");
            // A scan that is not followed ends its wait with the answer.
            if (hide_) SetEvent(scan_event_);
        } else if (result == 1) {
            // The running scan belongs to someone else: it is not followed or queried, and the
            // event ends the wait so that code 3 can be returned.
            state_query_armed_ = false;
            already_running_ = true;
            SetEvent(scan_event_);
            KOL_LOG(3, u"Scan Already running");
        }
    } else {
        KOL_LOG(4, u"Unknown sender id: '%s', ODS State Sender id: '%s'.", sender_id.c_str(), state_sender_id_.c_str());
    }
}

// Returns 3 when a scan was already running, 2 when the service took the request, and 1 when no
// usable answer came in time.
int CCmdProcessor::answer_of_start() {
    // Not followed, but answered: what the service did with the request is the answer.
    WaitForSingleObject(scan_event_, waits_.start);
    if (start_answered_ && already_running_) {
        display_->show_already_running();
        return 3;
    }
    // The flag is read and not the wait's result, so an answer arriving just as the time runs out
    // still counts.
    if (scan_started_) {
        display_->show_started();
        return 2;
    }
    display_->show_failure();
    KOL_LOG(4, u"KOL_START_SCAN_RESPONSE not received");
    return 1;
}

// Signals the event for a refusal or an unreadable answer too, so modify_exclusion_request need
// not sit out its full wait. The failure is only logged and the scan goes ahead.
void CCmdProcessor::on_exclusion_update_acknowledge(const std::u16string& message) {
    Orvik::JSONParser doc;
    bool success = false;
    if (!doc.parse(message))
        KOL_LOG(4, u"Failed to parse string '%s'", message.c_str());
    else if (!doc.getBool(u"success", success) || !success)
        KOL_LOG(4, u"failed to update exclusions");
    SetEvent(exclusion_event_);
}

// Runs on a thread of its own beside the main wait. Ctrl+C and Ctrl+Break ask first and keep the
// console running; closing, logoff and shutdown leave no time for a question, so the stop is sent
// at once.
BOOL CCmdProcessor::OnControlEvent(DWORD event) {
    prompt_active_ = true;
    Orvik::JSONParser stop;
    // A fresh id, different from the start and state ids, so an answer to the stop cannot be taken
    // for an answer to either of those.
    stop.setString(u"sender_id", new_guid_text());
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            // After a yes the console does not exit here; it goes on until the service reports the
            // end of the scan.
            if (display_->ask_stop(prompt_active_)) Publish(u"kol.stop_scan", stop.toString());
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The process ends after this: the machine-wide exclusion goes first.
            remove_exclusion();
            Publish(u"kol.stop_scan", stop.toString());
            // Wakes the main thread so that it can finish. FALSE passes the event on to the next
            // handler, which by default ends the process.
            SetEvent(scan_event_);
            return FALSE;
        default: return TRUE;
    }
}

// ---- entry helpers ----

std::vector<std::u16string> convert_arguments(int argc, char** argv, const CmdParameterNames& names) {
    std::vector<std::u16string> out;
    std::vector<std::u16string> options;
    for (auto& [name, code] : names.in_map_order()) options.push_back(name);
    auto is_option = [&](const std::u16string& a) {
        const std::u16string u = upper_az(a);
        for (auto& o : options)
            if (!o.empty() && o == u) return true;
        return false;
    };
    // The value after these options is a list such as ".exe,.txt"; converting it as a path would
    // spoil it.
    auto takes_list = [&](const std::u16string& a) {
        const std::u16string u = upper_az(a);
        return u == names.ext || u == names.exclude_ext;
    };
    // After these options a path must follow, so a word like "/data" is converted even when
    // nothing of that name exists.
    auto takes_path = [&](const std::u16string& a) {
        const std::u16string u = upper_az(a);
        return u == names.custom || u == names.scanfile || u == names.exclude_path;
    };
    // "/WORD" (one name below the root) or "-word" that names nothing is an option the
    // parser does not know, not a path: it is refused with the help page.
    auto unknown_option = [](const char* a) {
        // Needs a text that is not empty, since front() is read. If they do not exist, "/nosuch"
        // and "-nosuch" count as unknown options; "/home" is a path where that folder exists, and
        // "/home/x" is one in any case because of its second slash. The link itself is looked at,
        // so a dangling link still counts as existing.
        const std::string_view v(a);
        const bool option_like =
            v.front() == '-' || (v.front() == '/' && v.find('/', 1) == std::string_view::npos);
        std::error_code ec;
        return option_like && !std::filesystem::exists(std::filesystem::symlink_status(a, ec));
    };
    // The system's own form ("C:\dir", "\\server\share") is taken as it stands.
    auto windows_form = [](const std::u16string& a) {
        // The share and device forms count only with a leading backslash, because "//server/share"
        // written with slashes is also a valid Linux path. "C:" alone is accepted as a drive.
        const auto form = host::path::form(a);
        return form == host::path::PathForm::DriveAbsolute ||
               (a.size() == 2 && host::path::is_drive_letter(a[0]) && a[1] == u':') ||
               (a.front() == u'\\' && (form == host::path::PathForm::Unc || form == host::path::PathForm::LocalDevice ||
                                        form == host::path::PathForm::RootLocalDevice));
    };
    for (int i = 0; i < argc; ++i) {
        std::u16string arg = host::text::to_utf16(argv[i]);
        // The order of the tests matters: i == 0 stops the chain before out.back() is called on an
        // empty vector, and arg.empty() stops it before front() is read.
        if (i == 0 || arg.empty() || is_option(arg) || takes_list(out.back()) || windows_form(arg) ||
            (!takes_path(out.back()) && unknown_option(argv[i]))) {
            out.push_back(std::move(arg));
            continue;
        }
        std::error_code ec;
        auto win = host::path::to_windows(host::LinuxPath(std::string(argv[i])), ec);
        // When the conversion fails the argument goes on unchanged. If it starts with "/" and is
        // no option's value, the parser takes it for an unknown option and refuses the line.
        out.push_back(ec ? std::move(arg) : win.str());
    }
    return out;
}

// Looks for the Administrators group in the token of this process. A failure at any step gives
// false, so an unreadable token is treated as an ordinary user.
bool user_is_administrator() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    // The first call only asks for the size and is expected to fail; the second one fills the
    // buffer.
    GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
    // Elements of 64 bits give the alignment that TOKEN_GROUPS needs for its pointers. The size is
    // rounded up with one element to spare: 100 bytes give 14 elements, or 112 bytes.
    std::vector<std::uint64_t> buffer((size + 7) / 8 + 1);
    bool admin = false;
    if (size && GetTokenInformation(token, TokenGroups, buffer.data(), static_cast<DWORD>(buffer.size() * 8), &size)) {
        // 68 bytes hold the largest possible SID: a header of 8 bytes and 15 parts of 4 bytes.
        BYTE admins[68];
        DWORD admins_size = sizeof admins;
        if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size)) {
            auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
            for (DWORD i = 0; i < groups->GroupCount && !admin; ++i)
                admin = EqualSid(groups->Groups[i].Sid, admins) != FALSE;  // whatever its attributes
        }
    }
    CloseHandle(token);
    return admin;
}

// Runs the console and returns its exit code: 6 when the instance mutex cannot be made, 7 when
// another console runs, 5 when library loading could not be restricted, and 1 for refusals and
// failed setup. Otherwise the code comes from the help page or from ExecuteCommand.
int console_main(int argc, char** argv) {
    // A reader that goes away (a pipe to head) must not end the console before it removed
    // what it added: writes then fail, and the console follows its scan to the end.
    std::signal(SIGPIPE, SIG_IGN);
    // Called before the language library is loaded, so the restriction covers that load. The
    // result is kept and judged only after the instance and folder checks.
    const bool secure_loading = Keelbase::set_default_dll_directories();
    ETWLogging::set_logger_identity(u"Yss", u"Orbelt", nullptr, nullptr, 0);

    HANDLE instance = CreateMutexW(nullptr, FALSE, kInstanceMutex);
    if (!instance) {
        KOL_LOG(4, u"Failed to create OdsTerm mutex. Error: %lu.", GetLastError());
        return 6;
    }
    // CreateMutexW also succeeds when the name exists, and only the last error tells the two cases
    // apart. It must be read before another call can change it.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        KOL_LOG(4, u"An instance already exists, exiting...");
        // Loads the texts just for this one message. If that fails, the console still leaves with
        // code 7.
        if (auto display = CCmdDisplay::CreateInstance()) display->line(display->text(239));
        CloseHandle(instance);
        return 7;
    }
    if (!RunningFromInstallDirectory()) {
        KOL_LOG(3, u"Security check failed -- aborting further execution");
        std::fputs("vyrODS: runs only from the product's install folder (\"InstallDir\" in the registry)\n",
                   stderr);
        tools::say_where_on_failure("vyrODS", 1);
        // The guard's file goes with its last handle, not with the process.
        CloseHandle(instance);
        terminate_with_exit_handlers(1);
    }
    if (!secure_loading) {
        KOL_LOG(4, u"InitSecureDllLoading failed");
        CloseHandle(instance);
        return 5;
    }
    int code = 1;
    CCmdProcessor* processor = CCmdProcessor::Get();
    // Get() returns null when the language texts cannot be loaded. In that case, and when
    // Initialize fails, code keeps its starting value of 1.
    if (processor && processor->Initialize()) {
        // Paths are converted before the parser sees them, with the names it will use.
        auto args = convert_arguments(argc, argv, processor->names());
        // These pointers refer to the strings in args, which must stay unchanged until parsing is
        // done.
        std::vector<const char16_t*> wide;
        for (auto& a : args) wide.push_back(a.c_str());
        if (processor->ParseParameters(argc, wide.data())) {
            // A user's scan reads with the user's rights (the service acts for the sender);
            // a rootkit scan and a machine-wide exclusion are administrators' only.
            const bool excludes = !processor->exclude_path().empty() || !processor->exclude_extension().empty();
            // Tested first, so that anyone can read the help without administrator rights. Only
            // help that was asked for gets here; the page shown with a refusal comes with a false
            // result.
            if (processor->help_shown()) {
                code = kExitClean;  // the help was asked for
            } else if (!user_is_administrator() && processor->scan_kind() == 5) {
                processor->display().line(u"You don't have administrator rights to run a scan!!!");
                code = 1;  // a refusal is no success
            } else if (!user_is_administrator() && excludes) {
                processor->display().line(processor->display().text(2140));
                code = 1;
            } else {
                code = processor->ExecuteCommand();
            }
        }
    }
    // Runs after a failed Initialize as well, to release whatever part of the bus was set up and
    // to restore the colours.
    if (processor) processor->Shutdown();
    CloseHandle(instance);
    return code;
}

}  // namespace halvo
