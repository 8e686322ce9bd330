// The cloud reputation service's address and client credentials when the host gives
// none, and the host's credential scrambling (its constants are the host's, kept with
// the host's scrambler). Nothing here is traced.
#include <cstdint>
#include <string>

#include "platform/core/registry_key.h"
#include "reputation/engine/config/client_configuration.h"
#include "platform/core/client_scrambling.h"

namespace Rvn {
namespace {

constexpr const char16_t* kZtkKey = u"SOFTWARE\\Tarvex\\Ztk";
// The deployment's defaults; id and key in the host's scrambled form.
constexpr const char16_t* kDefaultServer = u"ktn.halvo.invalid";
constexpr char16_t kDefaultClientId[] = {0x7A53, 0x3DEA, 0x3DE7, 0x3DFD, 0x3DE4, 0x3DA6, 0x3DE7, 0x3DE2, 0x3DE5, 0x3DFE,
                                         0x3DF3, 0x3DA6, 0x3DE8, 0x3DE7, 0x3DE2, 0x3DEE, 0x3DE5, 0x3DFF, 0};
constexpr char16_t kDefaultClientKey[] = {0x7A53, 0x3DEA, 0x3DE7, 0x3DFD, 0x3DE4, 0x3DA6, 0x3DE7,
                                          0x3DE2, 0x3DE5, 0x3DFE, 0x3DF3, 0x3DA6, 0x3DEF, 0x3DEE,
                                          0x3DED, 0x3DEA, 0x3DFE, 0x3DE7, 0x3DFF, 0};

// A scrambled registry value of the Ztk key (plain after reading), false when absent.
bool read_scrambled(const char16_t* name, std::u16string& out) {
    Keelbase::CObfuscatedRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kZtkKey, KEY_READ) != 0) return false;
    return key.QueryStringValue(name, out) == 0 && !out.empty();
}

void credential_default(const char16_t* name, const char16_t* builtin, TemporaryWString& out) {
    out.wipe();
    if (read_scrambled(name, out.text())) return;
    unscramble_setting_text(2, builtin, out);
}

}  // namespace

void unscramble_host_text(std::u16string& text) { halvo::unscramble_client_text(text); }

std::u16string cloud_server_default() {
    std::u16string server;
    return read_scrambled(u"KtnServer", server) ? server : std::u16string(kDefaultServer);
}

void cloud_client_id_default(TemporaryWString& out) { credential_default(u"KtnClientId", kDefaultClientId, out); }

void cloud_client_key_default(TemporaryWString& out) { credential_default(u"KtnClientKey", kDefaultClientKey, out); }

}  // namespace Rvn
