/*
 * Shows the service's alerts at the alert manager over the message bus and handles each answer in
 * its own way. The ransom-guard alert blocks its caller until the user answers, the script-blocked
 * alert is only shown, and an on-access alert is kept in a list until a callback reports its
 * answer. The free entry points build the bus, client and texts and hand them by reference to
 * functions in detail, which also accept parts made elsewhere. The script throttle keeps its state
 * in the settings, so it must run before that alert is built; the on-access list lives in one
 * object under its mutex.
 */
#include "service/results/alert_kinds.h"

#include <atomic>
#include <chrono>

#include "host/text/case.h"
#include "host/win/errors.h"
#include "platform/messaging/message_bus_client.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "service/Utils/language.h"
#include "service/Utils/perf_scope.h"
#include "service/Utils/time_helpers.h"
#include "service/results/alert_request.h"
#include "service/results/infection_alerter.h"

namespace halvo {

namespace {

// Support articles the alert bodies link to.
constexpr std::u16string_view kXrgArticle = u"https://support.tarvex.example/kb/ransom-guard";
constexpr std::u16string_view kAmsiMemoryArticle = u"https://support.tarvex.example/kb/blocked-memory-scripts";

const int_setting kXrgTimeout{u"hexward_alert_timeout_seconds", 900};
const int_setting kScriptTimeout{u"amsi_memory_scan_alert_timeout_seconds", 15};
const int_setting kOasTimeout{u"oas_alert_timeout_seconds", 900};
constexpr std::int32_t kOasAlertPriority = 3;
// In minutes: count_script_detection multiplies it by 600,000,000 units of 100 ns. The default of
// 2880 is 48 hours without a detection.
const int_setting kReenableInterval{u"amsi_memory_scan_alert_reenable_interval", 2880};
const int_setting kDetectionsInPeriod{u"amsi_memory_scan_detections_in_period", 0};
// Seconds since 1970 as an unsigned 32-bit value: good until 2106.
const ulong_setting kLastDetection{u"amsi_memory_scan_last_detection_epoch", 0};

// Owns the loader for as long as the texts are in use, and hides it behind alert_texts so that the
// showing code also works with other text sources.
class mui_alert_texts final : public detail::alert_texts {
public:
    explicit mui_alert_texts(std::unique_ptr<shared::KolRuntimeMui> mui) : mui_(std::move(mui)) {}
    std::u16string LoadStringW(UINT id) override { return mui_->LoadString(id, 0); }

private:
    std::unique_ptr<shared::KolRuntimeMui> mui_;
};

// A null `settings` makes a fetcher just for this read; `own` keeps it alive until the value is
// out. Negative values become 0, because a plain cast would turn -1 into 4294967295 seconds.
std::uint32_t timeout_seconds(const int_setting& s, settings_fetcher* settings) {
    std::shared_ptr<settings_fetcher> own;
    if (!settings) {
        own = make_kol_settings_fetcher();
        settings = own.get();
    }
    const std::int32_t v = s.read_from(settings);
    return v < 0 ? 0u : static_cast<std::uint32_t>(v);
}

struct alert_parts {
    std::shared_ptr<Orvik::MessageBus> bus;
    std::unique_ptr<Hkp::AlertManagerClient> client;
    std::unique_ptr<detail::alert_texts> texts;
};

// A bus client, a manager client over it and the language texts; empty parts are logged.
alert_parts make_alert_parts() {
    alert_parts p;
    p.bus = std::shared_ptr<Orvik::MessageBus>(Orvik::MessageBusClient::getInstance());
    // The client shares ownership of the bus, so the bus has to be set first. This pointer is
    // never null, which is why the callers test only the texts and the bus.
    p.client = std::make_unique<Hkp::AlertManagerClient>(p.bus);
    p.texts = detail::make_alert_texts();
    return p;
}

}  // namespace

namespace detail {

std::unique_ptr<alert_texts> make_alert_texts() {
    auto mui = shared::KolRuntimeMui::CreateInstance(u"orqres.dll");
    if (!mui) return nullptr;
    return std::make_unique<mui_alert_texts>(std::move(mui));
}

// The search resumes behind each inserted value. Replacing "x" with "xx" in "axb" finds index 1,
// gives "axxb" and goes on at index 3, so the loop ends although the value holds the placeholder.
void replace_all(std::u16string& text, std::u16string_view placeholder, std::u16string_view value, bool ignore_case) {
    // An empty placeholder would match at every position and the loop would never end.
    if (placeholder.empty()) return;
    std::size_t at = 0;
    for (;;) {
        at = ignore_case ? host::text::find_nocase(text, placeholder, at) : text.find(placeholder, at);
        if (at == std::u16string::npos || at > text.size()) return;
        text.replace(at, placeholder.size(), value);
        at += value.size();
    }
}

// Copies the text into a second string and, at each position, tries the placeholders in list
// order; the first match wins. With program "a{file}" and file "b", "{program}: {file}" becomes
// "a{file}: b", since inserted values go to the output and are not scanned.
void replace_placeholders(std::u16string& text,
                          std::initializer_list<std::pair<std::u16string_view, std::u16string_view>> values) {
    std::u16string out;
    std::size_t at = 0;
    while (at < text.size()) {
        bool replaced = false;
        for (const auto& [placeholder, value] : values) {
            if (!placeholder.empty() && host::text::starts_with_nocase(std::u16string_view(text).substr(at), placeholder)) {
                out += value;
                at += placeholder.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[at++];
    }
    text = std::move(out);
}

// Works character by character, so the ampersand of an entity just written is not quoted again:
// "<" gives "&lt;" and not "&amp;lt;". Text that is already quoted must not be passed in, or it is
// quoted twice.
std::u16string html_quote(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        switch (c) {
            case u'&': out += u"&amp;"; break;
            case u'<': out += u"&lt;"; break;
            case u'>': out += u"&gt;"; break;
            case u'"': out += u"&quot;"; break;
            case u'\'': out += u"&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

const char16_t* xrg_action_name(std::int32_t action) {
    switch (action) {
        case kXrgDefaultAction: return u"default_action";
        case kXrgQuarantine: return u"quarantine";
        case kXrgTrust: return u"trust";
        default: return u"unknown";
    }
}

std::u16string load_xrg_content(alert_texts& texts, std::u16string_view program, std::u16string_view file) {
    std::u16string body = texts.LoadStringW(alert_text_id::xrg_body);
    // Paths are the outside world's text: quoted, so a name cannot add markup.
    const std::u16string link = u"\"" + std::u16string(kXrgArticle) + u"\"";
    // The list holds views of temporary strings, which live until this statement ends; building
    // the list in a variable beforehand would leave the views dangling. The link goes in unquoted
    // because it is a constant and brings its own quotation marks.
    replace_placeholders(body, {{u"{program}", html_quote(program)}, {u"{file}", html_quote(file)}, {u"{xrg_link}", link}});
    KOL_LOG(1, u"[XRG] Alert Content: '%s'", body);
    return body;
}

// Blocks the calling thread: shows the alert, checks its early state, then waits for the user.
// Each way out after the request is built goes through `finish`, so the log names an action for
// failures too, as the default action, while the caller gets the error itself.
result<std::int32_t> show_xrg_alert_impl(alert_texts& texts, Hkp::AlertManagerClient& client, Orvik::MessageBus& bus,
                                         std::u16string_view program, std::u16string_view file,
                                         settings_fetcher* settings) {
    kol_perf_scope scope({u"XRG Alert", std::u16string(program)});
    const std::int64_t start = kol_perf_scope::now_ns();
    auto finish = [&](result<std::int32_t> r) {
        KOL_LOG(3, u"[XRG] returning action '%s' for %s (%s)", xrg_action_name(r.ok() ? r.value : kXrgDefaultAction),
                program, file);
        return r;
    };
    // The button numbers are the kXrg action constants, the same ones xrg_action_name turns into
    // log text, so the numbers and their labels must stay paired.
    alert_request request(u"xrg", load_xrg_content(texts, program, file), texts.LoadStringW(alert_text_id::xrg_title),
                          kAlertTypeId, u"", timeout_seconds(kXrgTimeout, settings),
                          {{kXrgQuarantine, texts.LoadStringW(alert_text_id::xrg_quarantine)},
                           {kXrgTrust, texts.LoadStringW(alert_text_id::xrg_trust)}},
                          {});
    if (std::error_code ec = request.show_async(client, bus)) return finish(make_error_result<std::int32_t>(ec));
    // A suppressed or failed alert will get no answer, so both leave here instead of sitting out
    // the whole alert time-out. Any other state goes on to the wait for the user.
    switch (request.handle()->poll_for(10000)) {
        case Hkp::AlertState::Suppressed:
            return finish(make_error_result<std::int32_t>(make_kol_error_code(kol_errc::feature_disabled)));
        case Hkp::AlertState::Failed:
            return finish(make_error_result<std::int32_t>(std::make_error_code(std::errc::interrupted)));
        default: break;
    }
    KOL_LOG(3, u"Showing XRG alert for '%s' took %s", program, format_duration(kol_perf_scope::now_ns() - start));
    return finish(request.wait_for_user_action_impl());
}

std::u16string load_script_blocked_content(alert_texts& texts, bool repeated) {
    std::u16string body =
        texts.LoadStringW(repeated ? alert_text_id::script_body_repeated : alert_text_id::script_body);
    replace_all(body, u"{amsi_memory_link}", u"\"" + std::u16string(kAmsiMemoryArticle) + u"\"", true);
    KOL_LOG(1, u"AMSI Memory Alert Content: '%s'", body);
    return body;
}

std::u16string load_script_blocked_title(alert_texts& texts, bool repeated) {
    return texts.LoadStringW(repeated ? alert_text_id::script_title_repeated : alert_text_id::script_title);
}

// Returns once the alert is shown or refused and does not wait for an answer. A `times_shown` of 0
// picks the first wording, any other value the repeated one, for title and body alike.
std::error_code show_script_blocked_alert_impl(alert_texts& texts, Hkp::AlertManagerClient& client,
                                               Orvik::MessageBus& bus, std::u16string_view object_path,
                                               std::int32_t times_shown, settings_fetcher* settings) {
    kol_perf_scope scope({u"File-less Script Alert", std::u16string(object_path)});
    KOL_LOG(3, u"Showing AMSI memory detection alert from '%s', # times_shown: %d", object_path, times_shown);
    const bool repeated = times_shown != 0;
    alert_request request(u"fileless", load_script_blocked_content(texts, repeated),
                          load_script_blocked_title(texts, repeated), kAlertTypeId,
                          texts.LoadStringW(alert_text_id::script_type_description),
                          timeout_seconds(kScriptTimeout, settings),
                          {{1, texts.LoadStringW(alert_text_id::script_action)}},
                          {{0, texts.LoadStringW(alert_text_id::script_option)}});
    const std::error_code ec = request.show_async(client, bus);
    KOL_LOG(3, u"%hs Showed script blocked alert for '%s'", ec.message(), object_path);
    return ec;
}

// Counts detections, skipped ones included. With the defaults and no history the old period has
// expired: the count is reset, 1 is stored and 0 returned. The next detection within 48 hours
// stores 2 and returns 1, the third stores 3 and returns none.
std::optional<std::int32_t> count_script_detection(settings_fetcher& settings, std::uint64_t now_seconds) {
    std::int32_t count = kDetectionsInPeriod.read_from(&settings);
    // Must be read before the new time is stored below, or the period would seem to start now and
    // never expire. As every detection renews that time, the period ends only after a full
    // interval without one.
    const std::uint64_t last = kLastDetection.read_from(&settings);
    const std::int64_t minutes = kReenableInterval.read_from(&settings);
    settings.set_ulong(kLastDetection.name, static_cast<std::uint32_t>(now_seconds));
    // In 100 ns units, in 64 bits: seconds × 10^7 and minutes × 6·10^8 cannot wrap.
    const std::int64_t expires = static_cast<std::int64_t>(last) * 10'000'000 + minutes * 600'000'000;
    // Strictly less: a detection exactly one interval after the last still belongs to the old
    // period.
    if (expires < static_cast<std::int64_t>(now_seconds) * 10'000'000) {
        KOL_LOG(3, u"Last detection period expired. Resetting # of detections in period to 1");
        count = 0;
    }
    // Stops at INT32_MAX, since adding one there would overflow a signed value. `count` itself
    // stays the number before this detection, which the test below relies on.
    settings.set_int(kDetectionsInPeriod.name, count < INT32_MAX ? count + 1 : count);
    if (count < 2) return count;
    KOL_LOG(3, u"Number of detections in this period: %d. Skipping alert.", count);
    return std::nullopt;
}

}  // namespace detail

// The flag is shared with the answer callback, which holds its own reference, so setting it stays
// valid whatever happens to this entry.
struct oas_manager_alerts::waiting_alert {
    std::unique_ptr<detail::alert_request> request;
    std::shared_ptr<std::atomic<bool>> answered;
};

oas_manager_alerts::oas_manager_alerts() = default;

oas_manager_alerts::oas_manager_alerts(std::unique_ptr<detail::alert_texts> texts,
                                       std::unique_ptr<Hkp::AlertManagerClient> client,
                                       std::shared_ptr<Orvik::MessageBus> bus, settings_fetcher* settings)
    : texts_(std::move(texts)), client_(std::move(client)), bus_(std::move(bus)), settings_(settings), made_(true) {}

// Defined here because destroying the list needs the complete waiting_alert. The list is the last
// member and so goes first, while the client and the bus still exist.
oas_manager_alerts::~oas_manager_alerts() = default;

// Called with the mutex held. The parts are made once, and `made_` is set before the attempt, so
// later calls only test what the first one got. Parts handed to the constructor are tested but
// never replaced.
bool oas_manager_alerts::ready() {
    if (!made_) {
        made_ = true;
        alert_parts p = make_alert_parts();
        texts_ = std::move(p.texts);
        client_ = std::move(p.client);
        bus_ = std::move(p.bus);
    }
    return texts_ && client_ && bus_;
}

// Drops answered entries before counting, so it changes the list and needs the lock.
std::size_t oas_manager_alerts::waiting() {
    std::lock_guard lock(mutex_);
    std::erase_if(waiting_, [](const waiting_alert& w) { return w.answered->load(); });
    return waiting_.size();
}

// Holds the mutex throughout, so the limit test and the insertion are one step for concurrent
// callers. `answered` is hooked up only after the alert was accepted; on an error or a suppressed
// alert it is not called.
std::error_code oas_manager_alerts::show(std::u16string_view path, std::u16string_view threat, UINT outcome,
                                         std::function<void(const std::u16string& answer)> answered) {
    std::lock_guard lock(mutex_);
    // Answered alerts go here, on the caller's thread, never from their own answer's callback.
    std::erase_if(waiting_, [](const waiting_alert& w) { return w.answered->load(); });
    if (waiting_.size() >= kMaxWaiting) {
        KOL_LOG(2, u"%zu on-access alerts wait for an answer: the alert of '%s' is not shown", waiting_.size(), path);
        return std::make_error_code(std::errc::no_buffer_space);
    }
    if (!ready()) return make_kol_error_code(kol_errc::component_init_failed);
    const std::u16string outcome_text = texts_->LoadStringW(outcome);
    // The path is shortened before it is quoted, as a cut afterwards could split an entity. Path
    // and threat come from outside and are quoted; the library's own texts go in as they are.
    const std::u16string content = detail::html_quote(shorten_alert_path(path)) +
                                   texts_->LoadStringW(alert_text::after_path) + outcome_text + u": " +
                                   detail::html_quote(threat);
    auto request = std::make_unique<detail::alert_request>(
        u"oas", content, texts_->LoadStringW(alert_text::title) + outcome_text, detail::kAlertTypeId, u"",
        timeout_seconds(kOasTimeout, settings_), detail::alert_request::numbered_texts{{1, texts_->LoadStringW(alert_text::action)}},
        detail::alert_request::numbered_texts{});
    // Behind the service's other alerts: a run of unanswered detections never keeps the
    // ransom guard's question from being shown.
    request->set_priority(kOasAlertPriority);
    if (std::error_code ec = request->show_async(*client_, *bus_)) return ec;
    // A refused or suppressed alert gets no answer to wait for; suppression is the
    // administrators' choice, no failure.
    switch (request->handle()->alert()->state()) {
        case Hkp::AlertState::Failed: return std::make_error_code(std::errc::interrupted);
        case Hkp::AlertState::Suppressed:
            KOL_LOG(1, u"The on-access alert of '%s' is suppressed at the alert manager", path);
            return {};
        default: break;
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // The flag is set after the handler returns, so the entry and its request are not dropped
    // while it runs. An empty handler is skipped, because calling one would throw.
    request->handle()->on_answer([flag, answered = std::move(answered)](const std::u16string& answer) {
        if (answered) answered(answer);
        flag->store(true);
    });
    KOL_LOG(3, u"The on-access alert of '%s' waits at the alert manager as '%s'", path,
            request->handle()->alert()->instanceId());
    // An answer that came before this line is no problem: the flag is already set, and the next
    // show or waiting call removes the entry.
    waiting_.push_back({std::move(request), std::move(flag)});
    return {};
}

// Passes no settings, so the time-out is read through a fetcher made for that one read. The parts
// are locals of this function and outlive the blocking call that borrows them.
result<std::int32_t> show_xrg_alert(std::u16string_view program, std::u16string_view file) {
    alert_parts p = make_alert_parts();
    if (!p.texts || !p.bus) {
        // Without texts or a bus there is nothing to ask the user with.
        KOL_LOG(3, u"[XRG] returning action '%s' for %s (%s)", detail::xrg_action_name(kXrgDefaultAction), program, file);
        return make_error_result<std::int32_t>(make_kol_error_code(kol_errc::component_init_failed));
    }
    return detail::show_xrg_alert_impl(*p.texts, *p.client, *p.bus, program, file);
}

std::error_code show_script_blocked_alert(std::u16string_view object_path) {
    auto settings = make_kol_settings_fetcher();
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // The throttle comes first, so a skipped detection makes no bus client and loads no texts. The
    // same fetcher later supplies the alert's time-out.
    auto times_shown = detail::count_script_detection(*settings, static_cast<std::uint64_t>(now.count()));
    if (!times_shown) return std::error_code(0, std::system_category());
    alert_parts p = make_alert_parts();
    if (!p.texts || !p.bus) return make_kol_error_code(kol_errc::component_init_failed);
    return detail::show_script_blocked_alert_impl(*p.texts, *p.client, *p.bus, object_path, *times_shown,
                                                  settings.get());
}

// Reports nothing to its caller: a missing alert and the final state appear only in the log.
void show_third_party_av_alert() {
    const Hkp::AlertInfo info(detail::kThirdPartyAvTypeId, u"Yss", {u"coreui"}, Hkp::AlertContent{}.toJson(), -1);
    Hkp::AlertManagerClient client(nullptr);
    std::shared_ptr<Hkp::Alert> alert = client.requestAndShowAlert(info, 30000);
    KOL_LOG(3, u"[3rd_party_av] alert manager returned alert %#p", static_cast<const void*>(alert.get()));
    if (!alert) return;
    // Bounded: a manager that never closes the alert must not hold this thread for ever.
    const Hkp::AlertState state = alert->waitFor(detail::kThirdPartyAvWaitMs);
    KOL_LOG(3, u"[3rd_party_av] alert::waitFor returned %d", static_cast<std::int32_t>(state));
}

}  // namespace halvo
