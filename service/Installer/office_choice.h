// At every service start: whether the AMSI provider's class is registered as an Office
// antivirus scanner (component category), and the per-user category caches cleared when
// it is registered.
#pragma once

#include <string>
#include <vector>

namespace halvo {

// Never fails its caller; every failing call is reported and the rest still runs.
void choose_ioffice();

namespace office_choice {
std::vector<std::u16string> enumerate_sids();
void purge_key(const std::u16string& path);
void clear_amsi_cache();
}  // namespace office_choice

}  // namespace halvo
