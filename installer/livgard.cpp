// placeholder
#include "installer/livgard.h"

namespace halvo::installer {
std::int32_t initialize_livgard_scanner::Install() { return 0; }
std::int32_t initialize_livgard_scanner::Uninstall() { return 0; }
std::int32_t livgard_uninstall::Install() { return 0; }
std::int32_t livgard_uninstall::Uninstall() { return 0; }
}  // namespace halvo::installer
