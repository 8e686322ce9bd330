// The signature engine's preparation before the install components run: the engine
// content update flag, the scan mode the installed content allows, the engine service
// stopped, files of earlier versions removed; and, on web installs with full content
// whose behaviour scanner static content is missing, a content update asked for after
// the upgrade. Nothing here fails the install: every problem is logged.
#pragma once

#include <cstdint>

namespace halvo::detail {

// "av_engine_require_dat_update" stays true after it only when the engine reports
// missing or corrupt content (then the engine goes to scan mode 2).
void ensure_compatible_content();
// True when the engine took the GLOBAL scan mode (0 normal, 2 graphene).
bool set_policy_mode(std::uint32_t mode);
// The obsolete files of the install folder; one that cannot go now goes at the next boot.
void delete_obsolete_files();
// "product_upgrade_require_dat_update" when the static content cannot be found.
void enable_vq_static_dat_content();
// Logs whether "enabledscanneroverride" holds "88476|true".
void verify_static_policy_enabled();

}  // namespace halvo::detail
