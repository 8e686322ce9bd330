/*
 * Turns the Linux machine id into a GUID text and keeps the registry's "MachineGuid" equal to it.
 * Both the publishing and the reading side get the id through read_machine_guid, which reads the
 * start of a file and has machine_guid_from_machine_id check and reshape it. An empty string means
 * "no usable id" all the way through these helpers.
 */
#include "service/Utils/machine_id.h"

#include <fstream>

#include "host/registry/registry.h"
#include "host/win/errors.h"
#include "platform/core/registry_key.h"
#include "service/Utils/utils_log.h"

namespace halvo::shared {
namespace {

std::string read_head(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    // 64 bytes is more than the 33 a valid file can have, so a longer file still shows up as too
    // long and is refused rather than cut to fit.
    std::string text(64, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::u16string machine_guid_from_machine_id(std::string_view text) {
    // Only one line feed is dropped; an id ending in "\r\n" still has 33 characters and is
    // refused.
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.size() != 32) return {};
    bool all_zero = true;
    for (char c : text) {
        if (!is_hex(c)) return {};
        all_zero = all_zero && c == '0';
    }
    if (all_zero) return {};
    std::u16string guid;
    for (std::size_t i = 0; i < 32; ++i) {
        // The positions count digits of the source, not of the result:
        // "0123456789ABCDEF0123456789abcdef" becomes "01234567-89ab-cdef-0123-456789abcdef".
        if (i == 8 || i == 12 || i == 16 || i == 20) guid += u'-';
        char c = text[i];
        guid += static_cast<char16_t>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    }
    return guid;
}

std::u16string read_machine_guid(const std::filesystem::path& file) {
    // A named file is the only one tried; the two default places are not a fall-back for it.
    if (!file.empty()) return machine_guid_from_machine_id(read_head(file));
    for (const char* candidate : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::u16string guid = machine_guid_from_machine_id(read_head(candidate));
        if (!guid.empty()) return guid;
    }
    return {};
}

LONG publish_machine_guid(const std::filesystem::path& file) {
    std::u16string guid = read_machine_guid(file);
    if (guid.empty()) return ERROR_FILE_NOT_FOUND;
    Keelbase::CRegKey key;
    LSTATUS rc = key.Create(HKEY_LOCAL_MACHINE, kCryptographyKey, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY);
    if (rc != ERROR_SUCCESS) return rc;
    std::u16string stored;
    // An equal value is left alone, so a repeated call writes nothing. A value that cannot be read
    // counts as different and is written anew.
    if (key.QueryStringValue(u"MachineGuid", stored) == ERROR_SUCCESS && stored == guid) return ERROR_SUCCESS;
    return key.SetStringValue(u"MachineGuid", guid.c_str());
}

std::u16string GetMachineGuid() {
    Keelbase::CRegKey key;
    std::u16string guid;
    LSTATUS rc = key.Open(HKEY_LOCAL_MACHINE, kCryptographyKey, KEY_QUERY_VALUE | KEY_WOW64_64KEY);
    const bool opened = rc == ERROR_SUCCESS;
    if (opened) rc = key.QueryStringValue(u"MachineGuid", guid);
    if (rc == ERROR_SUCCESS) return guid;
    // Not published yet: the machine id is what the value will hold.
    if (rc == ERROR_FILE_NOT_FOUND) {
        // Only a missing key or value leads here. Other errors, such as denied access, are logged
        // and give an empty result instead of being hidden behind the file's id.
        guid = read_machine_guid();
        if (!guid.empty()) return guid;
    }
    if (!opened)
        UTILS_LOG(4, u"Can't open %s for reading, err=%lu", kCryptographyKey, static_cast<DWORD>(rc));
    else
        UTILS_LOG(4, u"Can't read %s from %s, err=%lu", u"MachineGuid", kCryptographyKey, static_cast<DWORD>(rc));
    return {};
}

}  // namespace halvo::shared
