/*
 * Runs the platform's services in one process: settings, product definitions and alerts over the
 * bus, and, as the options ask, the registry endpoint, surrogate, telemetry, scheduler and setting
 * notices. start() takes a lock, loads the bus module, opens a client per bus service and
 * subscribes handlers, then starts the rest. Handlers pass each message to the manager concerned
 * and send back its answer. tick() publishes setting changes and a pending definitions refresh.
 * stop() undoes all this in an order that keeps whatever a running callback uses alive until it is
 * over.
 */
#include "host/platform/platform_service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/log/log.h"
#include "host/paths/paths.h"
#include "host/text/utf.h"

namespace host::platform {

namespace abi = host::bus::abi;
using host::bus::Client;
using host::bus::Message;

namespace {

constexpr std::string_view kLog = "platform";

std::string status_text(abi::Status st) { return std::string(abi::status_name(st)) + "(" + std::to_string(st) + ")"; }

// Names the sender for log lines; without an identity from the bus, it makes no claim about who
// sent the message.
std::string from(const Message& m) {
    auto id = m.identity();
    return id ? "uid " + std::to_string(id->uid) + " (pid " + std::to_string(id->pid) + ")" : "an unverified sender";
}

}  // namespace

PlatformService::PlatformService(Options options) : options_(std::move(options)) {}

PlatformService::~PlatformService() { stop(); }

// A failure is logged and not returned, so callers cannot tell whether the message went out.
void PlatformService::publish(Client& bus, const std::u16string& topic, const std::u16string& body,
                              const std::u16string& sender) {
    Message m = Message::make(topic, body, sender);
    abi::Status st = bus.publish(m);
    if (st != abi::MODULE_STATUS_SUCCESS)
        host::log::warning(kLog, "cannot publish \"" + host::text::to_utf8(topic) + "\": " + status_text(st));
}

bool PlatformService::start(std::string& error) {
    // Makes a second start() a restart: the old lock and clients are released first, or the lock
    // below would be refused by our own descriptor.
    stop();
    // One service per root: the lock comes before anything is served.
    auto lock_path = host::paths::run_dir() / "halvo-platformd.lock";
    // The error is left unread because the open below fails, and reports why, if the directory is
    // not there.
    std::error_code ec;
    std::filesystem::create_directories(lock_path.parent_path(), ec);
    // O_CLOEXEC keeps the descriptor, and with it the lock, from passing to programs this process
    // executes; O_NOFOLLOW refuses a symbolic link in place of the file.
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) {
        error = "cannot open " + lock_path.string() + ": " + std::strerror(errno);
        return false;
    }
    // LOCK_NB makes a second service fail at once instead of waiting. The lock lasts as long as
    // the descriptor stays open, so the file's mere presence means nothing.
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        error = "another platform service is running";
        stop();
        return false;
    }
    auto path = options_.bus_module.empty() ? host::bus::Module::default_path() : options_.bus_module;
    std::string why;
    module_ = host::bus::Module::load(path, why);
    if (!module_) {
        error = "cannot load the bus module " + path.string() + ": " + why;
        return false;
    }
    // Only root may claim the reserved names; anyone else still serves, unnamed (the
    // requesters do not ask who answers; subscribers that check the name will refuse).
    const bool root = ::geteuid() == 0;
    if (!root) host::log::warning(kLog, "not root: serving without the reserved service names");
    // The service name travels through the process environment, so it must be set anew just before
    // each open, and the opens must follow one another, not overlap.
    auto open_as = [&](const char* service, std::unique_ptr<Client>& out) {
        host::paths::set_environment("HALVO_BUS_SERVICE", std::string(root ? service : ""));
        abi::Status st = abi::MODULE_STATUS_SUCCESS;
        out = Client::open(module_, st);
        if (!out) error = std::string("cannot open the bus as \"") + service + "\": " + status_text(st);
        return out != nullptr;
    };
    if (!open_as(kSettingsServiceName, settings_bus_) || !open_as(kProductDefinitionServiceName, pd_bus_)) {
        stop();
        return false;
    }

    // Handlers hold the raw clients: a client stays whole until its last callback is over
    // (while its owner is being reset, the owner already reads as empty).
    Client* settings_bus = settings_bus_.get();
    Client* pd_bus = pd_bus_.get();
    for (const auto& topic : SettingsManager::topics()) {
        if (!settings_bus_->subscribe(topic, [this, settings_bus](const Message& m) {
                serve_settings(*settings_bus, m);
                return abi::MODULE_STATUS_SUCCESS;
            })) {
            error = "cannot subscribe to \"" + host::text::to_utf8(topic) + "\"";
            stop();
            return false;
        }
    }
    if (!pd_bus_->subscribe(kPdRequestTopic, [this, pd_bus](const Message& m) {
            serve_product_definition(*pd_bus, m);
            return abi::MODULE_STATUS_SUCCESS;
        })) {
        error = "cannot subscribe to \"PDMgr.PDSettings.Request\"";
        stop();
        return false;
    }
    if (options_.alerts) {
        if (!open_as(kAlertServiceName, alert_bus_)) {
            stop();
            return false;
        }
        Client* alert_bus = alert_bus_.get();
        // Created before any subscription, because serve_alerts uses alerts_ without checking it
        // and a message may arrive as soon as a topic is subscribed.
        alerts_ = std::make_unique<AlertManager>(
            [this, alert_bus](const std::u16string& topic, const std::u16string& body, const std::u16string& sender) {
                publish(*alert_bus, topic, body, sender);
            });
        auto serve = [this, alert_bus](const Message& m) {
            serve_alerts(*alert_bus, m);
            return abi::MODULE_STATUS_SUCCESS;
        };
        bool ok = true;
        // The subscribe call stands left of && so that it runs even when ok is already false: if
        // the first topic fails, the others are still subscribed, and without root the manager
        // goes on with those that succeeded.
        for (const auto& topic : AlertManager::topics()) ok = alert_bus_->subscribe(topic, serve) != 0 && ok;
        // Show and delete topics name the alert: a pattern, which needs an administrator.
        ok = alert_bus_->subscribe_pattern(AlertManager::pattern(), serve) != 0 && ok;
        if (!ok) {
            if (root) {
                error = "cannot subscribe the alert manager";
                stop();
                return false;
            }
            host::log::warning(kLog, "not root: the alert manager shows no alerts");
        }
    }
    // The callback sets the flag before calling tick(), which sends a refresh only when it finds
    // the flag set.
    if (LSTATUS st = definitions_.watch([this] {
            refresh_pending_ = true;
            tick();
        })) {
        error = "cannot watch the product definitions: error " + std::to_string(st);
        stop();
        return false;
    }
    if (options_.registry_endpoint && !endpoint_.start({}, why)) {
        error = "registry endpoint: " + why;
        stop();
        return false;
    }
    // S_FALSE, for a thread already initialised, counts as success and also needs a matching
    // CoUninitialize. On failure the flag stays false, so stop() does not undo a call that took no
    // effect. COM counts per thread, so stop() belongs on the thread that ran start().
    if (options_.telemetry || options_.surrogate) com_initialised_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    if (options_.surrogate) {
        if (HRESULT hr = surrogate_.start(); FAILED(hr)) {
            error = "cannot register the surrogate host: " + std::string(host::win::hresult_name(hr));
            stop();
            return false;
        }
    }
    if (options_.telemetry) {
        if (HRESULT hr = telemetry_.start({}); FAILED(hr)) {
            // "0x", eight digits and the terminator take 11 of the 16 characters.
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
            error = "cannot register the telemetry server: " + std::string(code) + " " +
                    std::string(host::win::hresult_name(hr));
            stop();
            return false;
        }
    }
    if (options_.scheduler) {
        if (::geteuid() != 0) {
            // Lacking root is no failure here: start() goes on and the other services run.
            host::log::warning(kLog, "not root: the task scheduler runs no tasks");
        } else if (LSTATUS st = scheduler_.start()) {
            error = "cannot start the task scheduler: error " + std::to_string(st);
            stop();
            return false;
        }
    }
    if (options_.setting_notices) {
        // Unlike the services above, a failure here only costs the change notices, so start()
        // still succeeds.
        if (LSTATUS st = notices_.start())
            host::log::warning(kLog, "the configuration store is not watched: error " + std::to_string(st));
    }
    // Whoever asked before we were here asks again.
    refresh_pending_ = true;
    tick();
    return true;
}

void PlatformService::tick() {
    if (settings_bus_) {
        for (const auto& c : notices_.poll()) {
            // The setting's name goes into the topic and its section into the body: a change of
            // "Level" in "Log" is published as "kol.setting_changed.Level" with the body "Log".
            Message m = Message::make(u"kol.setting_changed." + c.name, c.section);
            if (abi::Status st = settings_bus_->publish(m); st != abi::MODULE_STATUS_SUCCESS)
                host::log::warning(kLog, "cannot publish the change of \"" + host::text::to_utf8(c.name) + "\": " +
                                             status_text(st));
        }
    }
    // The client is checked first, so the flag is not cleared while there is nothing to publish
    // with. The exchange clears it before publishing: a change that arrives meanwhile sets it
    // again and gets its own refresh, while several changes before one tick share a single
    // message.
    if (!pd_bus_ || !refresh_pending_.exchange(false)) return;
    Message m = Message::make(kPdRefreshTopic, u"");
    abi::Status st = pd_bus_->publish(m);
    // Setting the flag again leaves the retry to the next tick(); after another error the refresh
    // is logged and dropped.
    if (st == abi::MODULE_STATUS_APP_SERVICE_UNAVAILABLE) refresh_pending_ = true;  // no broker yet: later
    else if (st != abi::MODULE_STATUS_SUCCESS)
        host::log::warning(kLog, "cannot publish \"PDMgr.PDString.Refresh\": " + status_text(st));
}

// Also serves a start() that failed halfway and repeated calls, so each step must accept a part
// that was not started. The sources of work stop first, then the bus clients go, then what their
// handlers used.
void PlatformService::stop() {
    scheduler_.stop();
    notices_.stop();
    telemetry_.stop();
    surrogate_.stop();
    // Comes after telemetry and surrogate have stopped, since both rely on COM.
    if (com_initialised_) CoUninitialize();
    com_initialised_ = false;
    endpoint_.stop();
    definitions_.stop();
    if (alerts_) alerts_->stop();  // its timer publishes no more
    settings_bus_.reset();  // waits for running handlers
    pd_bus_.reset();
    alert_bus_.reset();
    // Freed only after its client: until the client's reset returns, a handler may still be inside
    // alerts_->handle().
    alerts_.reset();
    module_.reset();
    // The lock goes last, so another service cannot start while parts of this one still run. The
    // -1 keeps a repeated stop() from closing a descriptor number that has since been reused.
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
}

void PlatformService::serve_settings(Client& bus, const Message& m) {
    if (!m.is_request()) {
        host::log::verbose(kLog, "ignored \"" + host::text::to_utf8(m.name) + "\" published by " + from(m) +
                                     ": the settings manager answers requests");
        return;
    }
    // Whatever the manager publishes through the callback during this call goes out ahead of the
    // reply.
    auto answer = settings_.handle(m.name, m.data, m.identity(),
                                   [&](const std::u16string& topic, const std::u16string& body) {
                                       publish(bus, topic, body);
                                   });
    abi::Status st = bus.reply(m, answer.name, answer.body);
    if (st != abi::MODULE_STATUS_SUCCESS)
        host::log::warning(kLog, "cannot answer \"" + host::text::to_utf8(m.name) + "\" of " + from(m) + ": " +
                                     status_text(st));
}

void PlatformService::serve_alerts(Client& bus, const Message& m) {
    // Plain messages are passed on too, since an alert can be deleted by a publish; the manager
    // then returns no answer and nothing is sent.
    auto answer = alerts_->handle(m.name, m.data, m.is_request(), m.identity());
    if (!answer) return;
    abi::Status st = bus.reply(m, answer->name, answer->body);
    if (st != abi::MODULE_STATUS_SUCCESS)
        host::log::warning(kLog, "cannot answer \"" + host::text::to_utf8(m.name) + "\" of " + from(m) + ": " +
                                     status_text(st));
}

void PlatformService::serve_product_definition(Client& bus, const Message& m) {
    std::u16string body = definitions_.response(m.data);
    // An empty body means the request named no usable id; even a true request then gets no reply,
    // only a log line here.
    if (body.empty()) {
        host::log::warning(kLog, "ignored a product-definition request without a usable id from " + from(m));
        return;
    }
    if (m.is_request()) {
        abi::Status st = bus.reply(m, kPdResponseTopic, body);
        if (st != abi::MODULE_STATUS_SUCCESS)
            host::log::warning(kLog, "cannot answer a product-definition request of " + from(m) + ": " + status_text(st));
        return;
    }
    // A request that came as a plain publish has no one to reply to, so its answer is published on
    // the response topic for the subscribers.
    publish(bus, kPdResponseTopic, body);
}

}  // namespace host::platform
