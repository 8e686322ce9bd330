/*
 * Keeps an on/off setting in step with answers received over the bus, and passes the names of
 * setting-change messages to a callback. The constructor loads the stored state, subscribes to the
 * refresh and response topics, then publishes a request; a refresh message sends that request
 * again. A response counts when its verified sender is the expected root service and its id equals
 * this setting's name, and it then updates the flag in memory and the store. is_enabled lets a
 * master value in the store override that flag.
 */
#include "service/ComponentManager/controlled_setting.h"

#include <rapidjson/document.h>
#include <rapidjson/encodings.h>

#include <chrono>

#include "platform/messaging/message.h"
#include "platform/messaging/message_bus_client.h"
#include "host/text/format.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/error_categories.h"

namespace halvo {

namespace {
void report_status(std::uint32_t status, const char16_t* what) {
    // __LINE__ is the line of this call, so reports from all callers carry the same location and
    // the text in `what` tells them apart.
    report_error(std::error_code(static_cast<int>(status), module_category()), what, u"controlled_setting",
                 u"halvo::controlled_setting", __LINE__);
}
}  // namespace

bool is_product_definition_manager(const std::optional<host::bus::SenderIdentity>& sender) {
    // Both tests are needed: a process that has the service name without root is refused, as is a
    // root process under another name. A message without a stamp is refused too.
    return sender && sender->is_root() && sender->service() == kProductDefinitionManager;
}

controlled_setting::controlled_setting(std::u16string name, std::shared_ptr<settings_fetcher> fetcher, bool connect)
    : name_(std::move(name)), fetcher_(fetcher ? std::move(fetcher) : make_kol_settings_fetcher()) {
    auto persisted = fetcher_->get_bool(name_ + u"_enabled");
    // A negative status leaves the setting off, whatever value came with it.
    enabled_ = persisted.status >= 0 && persisted.value;
    // client_ then stays null: the object answers from the store and the flag, and
    // request_product_definition returns without publishing.
    if (!connect) return;
    client_ = Orvik::MessageBusClient::getInstance();
    if (!client_) {
        KOL_LOG(4, u"Failed to get MessageBus instance for controlled setting '%s'", name_.c_str());
        return;
    }
    // The handler holds a bare `this`, so the object must stay at its address until the destructor
    // has unsubscribed. The destructor rebuilds the alias from the topic and name_, so name_ must
    // not change.
    auto st = client_->subscribe(kPdRefresh, kPdRefresh + name_, [this](Orvik::Message::Ptr_t) {
        request_product_definition();
        return Orvik::MODULE_STATUS_SUCCESS;
    });
    refresh_subscribed_ = st == Orvik::MODULE_STATUS_SUCCESS;
    report_status(st, u"subscribe(PDMgr.PDString.Refresh)");
    // Only the broker-stamped identity in the delivered header says who answered.
    st = client_->subscribe(kPdResponse, kPdResponse + name_, [this](Orvik::Message::Ptr_t m) {
        if (m) process_product_definition_response(host::bus::sender_of(m->getHeader()), m->getUserData());
        return Orvik::MODULE_STATUS_SUCCESS;
    });
    response_subscribed_ = st == Orvik::MODULE_STATUS_SUCCESS;
    report_status(st, u"subscribe(PDMgr.PDSettings.Response)");
    // Follows the response subscription, so that an answer can't arrive before there is a handler
    // for it.
    request_product_definition();
}

controlled_setting::~controlled_setting() {
    if (client_) {
        // An alias the bus did not accept is not withdrawn, which would report a second error for
        // the same failure.
        if (refresh_subscribed_)
            report_status(client_->unsubscribe(kPdRefresh + name_), u"unsubscribe(PDMgr.PDString.Refresh)");
        if (response_subscribed_)
            report_status(client_->unsubscribe(kPdResponse + name_), u"unsubscribe(PDMgr.PDSettings.Response)");
        client_.reset();  // no delivery runs past this point
    }
}

void controlled_setting::request_product_definition() {
    KOL_LOG(3, u"Requesting product definition for '%s' setting", name_.c_str());
    if (!client_) return;
    report_status(client_->publish(Orvik::Message::create(kPdRequest, u"KOL Controlled Setting", name_)),
                  u"publish(PDMgr.PDSettings.Request)");
}

void controlled_setting::process_product_definition_response(const std::optional<host::bus::SenderIdentity>& sender,
                                                             const std::u16string& text) {
    // Nothing of a payload is logged before its sender is known, and then only at the
    // most verbose level.
    if (!is_product_definition_manager(sender)) {
        KOL_LOG(4, u"Product definition response from an unauthorised sender refused (uid %u, pid %u)",
                sender ? sender->uid : 0xFFFFFFFFu, sender ? sender->pid : 0u);
        return;
    }
    KOL_LOG(1, u"Received product definition response: '%s'", text.c_str());
    using Doc = rapidjson::GenericDocument<rapidjson::UTF16<char16_t>>;
    Doc doc;
    doc.Parse(text.c_str());
    if (doc.HasParseError() || !doc.IsObject()) {
        KOL_LOG(4, u"Failed to parse product definition response");
        return;
    }
    auto id = doc.FindMember(u"id");
    if (id == doc.MemberEnd() || !id->value.IsString()) {
        KOL_LOG(4, u"Product definition response doesn't have the field: '%s'.", u"id");
        return;
    }
    std::u16string id_text(id->value.GetString(), id->value.GetStringLength());
    // Every setting listens on the same response topic, so answers meant for other names are
    // normal here and are logged at the lowest level.
    if (id_text != name_) {
        KOL_LOG(1, u"Unrelated PDMgr message '%s'. Doesn't correspond to subscription for '%s'.", id_text.c_str(),
                name_.c_str());
        return;
    }
    auto value = doc.FindMember(u"value");
    if (value == doc.MemberEnd() || !value->value.IsString() || value->value.GetStringLength() == 0) {
        KOL_LOG(3, u"Product definition response doesn't have the field: '%s' or is empty.", u"value");
        return;
    }
    std::u16string v(value->value.GetString(), value->value.GetStringLength());
    // The value has to be the JSON string "0" or "1"; a bare true, a number or "true" leaves the
    // setting as it was.
    if (v != u"0" && v != u"1") {
        KOL_LOG(4, u"Product definition value: '%s' is invalid.", v.c_str());
        return;
    }
    bool now = v == u"1";
    // The exchange succeeds when the flag holds the opposite value, so the store is written on a
    // change and not on a repeat. With the flag true, a first "0" turns it off and saves false; a
    // second "0" finds false where it expects true and writes nothing. The strong form is needed
    // because the weak one may fail without cause and lose the change.
    bool expected = !now;
    if (enabled_.compare_exchange_strong(expected, now)) fetcher_->set_bool(name_ + u"_enabled", now);
}

bool controlled_setting::is_enabled() {
    try {
        auto master = fetcher_->get_bool(name_ + u"_master_enabled");
        // A readable master value wins in both directions: false turns off a setting whose flag is
        // true, and true turns on one whose flag is false. The flag counts when the master value
        // can't be read.
        if (master.status >= 0) return master.value;
        return enabled_;
    } catch (...) {
        KOL_LOG(4, u"Unexpected exception during fetching of setting - reverting to disabled.");
        return false;
    }
}

}  // namespace halvo

namespace halvo {
namespace {
class settings_change_monitor_impl final : public settings_change_monitor {
public:
    // The alias is the steady clock's tick count in decimal. It is kept in alias_ because the
    // destructor has to unsubscribe with the same text.
    explicit settings_change_monitor_impl(std::function<void(const std::u16string&)> callback)
        : alias_(host::text::format(u"%llu", static_cast<unsigned long long>(
                                                  std::chrono::steady_clock::now().time_since_epoch().count()))) {
        client_ = Orvik::MessageBusClient::getInstance();
        // The monitor is still built without a client; its callback is then not called, and the
        // log line is the sign of it.
        if (!client_) {
            KOL_LOG(4, u"Failed to get MessageBus instance for on_setting_changed '%s'", u"*");
            return;
        }
        // The pattern "kol.setting_changed" "." "*", as the bus searches it.
        auto st = client_->subscribeFilter(u"kol.setting_changed.*", alias_,
                                           [cb = std::move(callback)](Orvik::Message::Ptr_t m) {
                                               // The callback gets the whole message name, prefix
                                               // included, and no payload, so a listener has to cut
                                               // out the setting's name and read the new value
                                               // itself.
                                               if (m && cb) cb(m->getName());
                                               return Orvik::MODULE_STATUS_SUCCESS;
                                           });
        subscribed_ = st == Orvik::MODULE_STATUS_SUCCESS;
        if (!subscribed_)
            report_error(std::error_code(static_cast<int>(st), module_category()),
                         u"Failed to subscribe to settings update message", u"controlled_setting",
                         u"halvo::make_settings_change_monitor", __LINE__);
    }
    ~settings_change_monitor_impl() override {
        // Runs before client_ is destroyed, while the bus can still be told to drop the handler.
        if (client_ && subscribed_) client_->unsubscribe(alias_);
    }

private:
    std::u16string alias_;
    std::unique_ptr<Orvik::MessageBus> client_;
    bool subscribed_ = false;
};
}  // namespace

std::unique_ptr<settings_change_monitor> make_settings_change_monitor(
    std::function<void(const std::u16string& message_name)> callback) {
    return std::make_unique<settings_change_monitor_impl>(std::move(callback));
}

}  // namespace halvo
