// The request the on-demand engine keeps for one accepted scan.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "host/process/impersonation.h"

namespace halvo {

// Scan kinds of "kol.start_scan".
enum KolScanType : std::int32_t {
    kol_full_scan = 0,
    kol_quick_scan = 1,
    kol_removable_scan = 2,
    kol_custom_scan = 3,
    kol_scheduled_scan = 8,
    kol_no_scan = 7,
};

// The kinds a request may ask for; kol_no_scan and the numbers between are none.
constexpr bool is_known_scan_kind(std::int32_t kind) {
    return kind == kol_full_scan || kind == kol_quick_scan || kind == kol_removable_scan || kind == kol_custom_scan ||
           kind == kol_scheduled_scan;
}

struct SCAN_INPUT {
    std::u16string location;
    std::u16string extension;
    std::u16string sender_id;
    std::int32_t kind = kol_no_scan;
    std::int32_t calling_process = 0;
    // True when no exclusion rule matches the file or folder name; empty: no rules.
    std::function<bool(const char16_t* path)> exclusion_test;
    std::uint64_t resolutions_allowed = ~std::uint64_t{0};
    // The user the scan enumerates and reads files as; none: the service itself. Fixed
    // when the request is accepted, from the broker's view of the sender, so a requester
    // that exits at once cannot leave its scan to run with the service's rights.
    std::optional<host::process::Credentials> run_as;
};

}  // namespace halvo
