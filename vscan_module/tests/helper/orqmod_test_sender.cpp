// Publishes (topic, payload) pairs in order over one bus connection, as one sender:
// orqmod_test_sender <topic> <payload> [<topic> <payload>]...
#include <cstdio>
#include <string>

#include "host/text/utf.h"
#include "platform/messaging/message_bus_client.h"

int main(int argc, char** argv) {
    if (argc < 3 || argc % 2 == 0) return 2;
    auto bus = Orvik::MessageBusClient::getInstance();
    if (!bus) return 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        auto m = Orvik::Message::create(host::text::to_utf16(argv[i]), u"", host::text::to_utf16(argv[i + 1]));
        const auto status = m ? bus->publish(m) : Orvik::MODULE_STATUS_NO_MEMORY;
        if (status != Orvik::MODULE_STATUS_SUCCESS) {
            std::printf("status=%u at %s\n", status, argv[i]);
            return 1;
        }
    }
    return 0;
}
