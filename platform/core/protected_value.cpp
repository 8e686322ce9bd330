// The scrambled block of a registry value ("QVRG"), apart from the key classes: a library
// that only decodes a setting links these bytes without the registry calls of the keys.
// The block itself is host/crypto's; the core library's values use its registry key.
#include "host/crypto/scrambler.h"
#include "host/win/errors.h"
#include "platform/core/registry_key.h"
#include "platform/core/scrambler.h"

namespace Keelbase {

LSTATUS encode_protected_value(DWORD type, const std::string& payload, std::string& block) {
    if (payload.empty()) return ERROR_INVALID_PARAMETER;
    return host::crypto::encode_protected_value(scrambler_keys::registry(), type, payload, block);
}

LSTATUS decode_protected_value(const void* block, std::size_t size, DWORD* type, std::string* payload) {
    return host::crypto::decode_protected_value(scrambler_keys::registry(), block, size, type, payload);
}

}  // namespace Keelbase
