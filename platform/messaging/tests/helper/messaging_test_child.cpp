// A second process on the bus for the messaging tests, over the framework itself.
//
//   messaging_test_child publish TOPIC DATA [--forge]
//   messaging_test_child subscribe NAME COUNT | subscribe-pattern PATTERN COUNT
//   messaging_test_child serve TOPIC REPLY [--silent] [--forge] [--count N]
//   messaging_test_child request TOPIC DATA TIMEOUT_MS
//   messaging_test_child settings-get NAME | settings-set NAME VALUE | settings-remove NAME
//
// "ready" goes to standard output once subscriptions stand; each delivery prints one
// line "got name=... data=... pid=... uid=... service=...". --forge writes a root
// "settings manager" identity into the header's bus data, which the broker must
// overwrite. Exit status 0 on success, 1 on failure, 2 on bad arguments.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "host/bus/identity.h"
#include "host/text/utf.h"
#include "platform/messaging/message_bus_client.h"
#include "platform/messaging/settings_manager.h"

namespace {

using namespace std::chrono_literals;
using host::text::to_utf16;
using host::text::to_utf8;

// Keeps lines whole when the main thread and a delivery callback print at the same time.
std::mutex out_mutex;

void say(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::fputs((line + "\n").c_str(), stdout);
    // Output into a pipe is normally held back until a buffer fills, so without the flush a parent
    // waiting for "ready" would not see it.
    std::fflush(stdout);
}

// A sender without a service gives a line that ends in "service=", and a message without a
// readable identity ends after its data. The word flagged is added when the service flag is set,
// whatever the service name is.
std::string describe(const Orvik::Message::Ptr_t& m) {
    std::string line = "got name=" + to_utf8(m->getName()) + " data=" + to_utf8(m->getUserData());
    if (auto id = host::bus::sender_of(m->getHeader()))
        line += " pid=" + std::to_string(id->pid) + " uid=" + std::to_string(id->uid) + " service=" +
                std::string(id->service()) + (id->flags & host::bus::kSenderService ? " flagged" : "");
    return line;
}

// Claims process 1 with the root, administrator and service flags. It changes the header in place,
// so it has to run before the message is published.
void forge(Orvik::Message& m) {
    host::bus::SenderIdentity id;
    id.layout = host::bus::kIdentityLayout;
    id.flags = host::bus::kSenderRoot | host::bus::kSenderAdmin | host::bus::kSenderService;
    id.pid = 1;
    // Copies 17 bytes with the closing zero, which service_name must have room for.
    std::strcpy(id.service_name, "settings manager");
    host::bus::stamp_identity(m.getHeader(), id);
}

bool has_flag(int argc, char** argv, const char* flag) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], flag) == 0) return true;
    return false;
}

// Stops one short of the end so that a value always follows the name; a trailing --count with
// nothing after it gives the fallback.
long option(int argc, char** argv, const char* name, long fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::strtol(argv[i + 1], nullptr, 10);
    return fallback;
}

// Counts deliveries until `count` arrived.
struct Counter {
    std::mutex mu;
    std::condition_variable cv;
    long seen = 0;
    void add() {
        std::lock_guard lock(mu);
        ++seen;
        cv.notify_all();
    }
    // The count is tested before sleeping, so deliveries that came earlier are included. False
    // means that the limit passed first.
    bool wait(long count, std::chrono::seconds limit) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, [&] { return seen >= count; });
    }
};

int run(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string cmd = argv[1];
    const std::u16string a = to_utf16(argv[2]);
    // A missing third argument becomes empty text, so settings-set with just a name sets an empty
    // value.
    const std::u16string b = argc > 3 ? to_utf16(argv[3]) : std::u16string();

    // Handled before the bus client below is created, because these commands go through the
    // settings client instead.
    if (cmd.rfind("settings-", 0) == 0) {
        auto settings = Orvik::SettingsManagerClient::getInstance();
        if (!settings) return 1;
        if (cmd == "settings-get") {
            std::u16string value;
            if (!settings->getProperty(a, value, 5000ms)) return 1;
            say("value=" + to_utf8(value));
            return 0;
        }
        if (cmd == "settings-set") return settings->setProperty(a, b, 5000ms) ? 0 : 1;
        if (cmd == "settings-remove") return settings->removeProperty(a, 5000ms) ? 0 : 1;
        return 2;
    }

    auto bus = Orvik::MessageBusClient::getInstance();
    if (!bus) return 1;

    if (cmd == "publish") {
        auto m = Orvik::Message::create(a, u"", b);
        if (has_flag(argc, argv, "--forge")) forge(*m);
        const auto status = bus->publish(m);
        say("status=" + std::to_string(status));
        return status == Orvik::MODULE_STATUS_SUCCESS ? 0 : 1;
    }
    if (cmd == "subscribe" || cmd == "subscribe-pattern") {
        if (argc < 4) return 2;
        const long count = std::strtol(argv[3], nullptr, 10);
        Counter counter;
        auto callback = [&](Orvik::Message::Ptr_t m) {
            // The line is printed before the delivery is counted, as the last count lets the
            // process exit.
            say(describe(m));
            counter.add();
            return Orvik::MODULE_STATUS_SUCCESS;
        };
        const auto status = cmd == "subscribe" ? bus->subscribe(a, callback) : bus->subscribeFilter(a, callback);
        if (status != Orvik::MODULE_STATUS_SUCCESS) {
            // The status on standard output lets the parent tell a refused subscription from too
            // few deliveries, which also exit with 1.
            say("refused " + std::to_string(status));
            return 1;
        }
        say("ready");
        return counter.wait(count, 60s) ? 0 : 1;
    }
    if (cmd == "serve") {
        const bool silent = has_flag(argc, argv, "--silent");
        const bool forged = has_flag(argc, argv, "--forge");
        // The default of 1,073,741,824 deliveries is out of reach in practice, so a server without
        // --count runs until it is killed or the 120 s limit ends it with status 1.
        const long count = option(argc, argv, "--count", 1L << 30);
        Counter counter;
        Orvik::MessageBus* client = bus.get();
        const auto status = bus->subscribe(a, [&, client](Orvik::Message::Ptr_t m) {
            say(describe(m));
            // A silent server still prints and counts the request, so a test can see that it
            // arrived although no answer follows.
            if (!silent) {
                auto reply = Orvik::Message::create(m->getName() + u".Reply", u"", b);
                if (forged) forge(*reply);
                // Without the requester's route the answer would have nothing to tie it to the
                // request.
                reply->getHeader()->reply_route = m->getHeader()->reply_route;
                Orvik::MessageHeader::setFlag(reply->getHeader(), Orvik::MessageHeader::kReplyBit);
                client->publish(reply);
            }
            counter.add();
            return Orvik::MODULE_STATUS_SUCCESS;
        });
        if (status != Orvik::MODULE_STATUS_SUCCESS) return 1;
        say("ready");
        return counter.wait(count, 120s) ? 0 : 1;
    }
    if (cmd == "request") {
        if (argc < 5) return 2;
        const std::chrono::milliseconds timeout(std::strtol(argv[4], nullptr, 10));
        std::shared_ptr<Orvik::Reply> reply;
        const auto status = bus->request(Orvik::Message::create(a, u"", b), reply, timeout);
        if (status != Orvik::MODULE_STATUS_SUCCESS) {
            say("refused " + std::to_string(status));
            return 1;
        }
        // Printed once the request is accepted, before the wait for its outcome.
        say("sent");
        // Waits for the answer or a failure. The message is read only when the outcome is READY,
        // as the other outcomes bring no answer to print.
        const auto outcome = reply->getStatus();
        say("reply status=" + std::to_string(outcome) +
            (outcome == Orvik::Reply::READY ? " data=" + to_utf8(reply->getMessage()->getUserData()) : ""));
        return outcome == Orvik::Reply::READY ? 0 : 1;
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int rc = run(argc, argv);
    // Status 2 stands for bad arguments alone, so an ordinary failure does not print the usage
    // line.
    if (rc == 2) std::fputs("usage: see the head of messaging_test_child.cpp\n", stderr);
    return rc;
}
