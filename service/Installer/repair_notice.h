// The status notices the service sends to the suite's repair server ("YSS KOL Repair"):
// a component's status changed to running (1), error occurred (2, with the error) or
// stopped (-1). The repair server belongs to a later subsystem; until it lands no
// connection is set and a notice is only logged. The server's side sets the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace halvo {

class YssKolRepairHelpers {
public:
    static constexpr std::int32_t kRunning = 1;
    static constexpr std::int32_t kErrorOccurred = 2;
    static constexpr std::int32_t kStopped = -1;

    // Sends the notice unless it repeats the last status sent for that component. True
    // when it was delivered.
    static bool notify_status(const std::u16string& component, std::int32_t status, std::uint32_t error);

    // The connection to the repair server: true when the server took the notice.
    using connection = std::function<bool(const std::u16string& component, std::int32_t status, std::uint32_t error)>;
    // Replaces the connection (empty: none) and forgets the statuses sent; returns the previous.
    static connection set_connection(connection c);
};

// "RUNNING", "ERROR_OCCURRED", "STOPPED", else "UNKNOWN".
const char16_t* repair_status_name(std::int32_t status);

}  // namespace halvo
