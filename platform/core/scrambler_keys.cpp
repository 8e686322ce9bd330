// The scrambling keys of stored settings, all in one place.
//
// Scrambling keeps settings such as the logging switch and the module block list from
// being read or edited by accident; it is not protection. These keys ship inside the
// program, so anyone who has it can unscramble every value. Never log them, and never
// use them (or the scrambler) for anything that must stay secret.
//
// Changing a key makes every value stored under the old one unreadable (a scrambled
// registry value then reads as damaged, a protected ini entry as absent).
#include "platform/core/scrambler.h"

namespace Keelbase::scrambler_keys {

std::string_view registry() { return "{6E7C6C33-5F4A-4327-8AFA-FAB804C7EA82}"; }
std::string_view ini() { return "{5C4A7480-9F51-442C-888E-0725DF683C64}"; }
std::string_view default_key() { return "{DA64D6AB-EB6E-4A8D-AE3D-5A40D9815F16}"; }

}  // namespace Keelbase::scrambler_keys
