/*
 * Reads version facts from the registry anew at each call; nothing is cached. GetContentVersion is
 * the base for the content version: the text form and the full-content test both call it and turn
 * its failure into an empty string or false. get_orq_build_number stands apart, with a fixed key
 * under HKEY_LOCAL_MACHINE and its own error report.
 */
#include "service/Utils/versions.h"

#include "host/registry/registry.h"
#include "host/text/format.h"
#include "host/win/errors.h"
#include "platform/core/registry_key.h"
#include "service/Utils/module_helpers.h"
#include "service/Utils/seams.h"
#include "service/Utils/service_folders.h"
#include "service/Utils/utils_log.h"

namespace halvo::shared {

bool GetContentVersion(DWORD& major, DWORD& minor) {
    auto c = shared_constants();
    if (!c) return false;
    Keelbase::CRegKey key;
    LSTATUS rc = key.Open(c->root_key, c->content_key, KEY_QUERY_VALUE);
    if (rc != ERROR_SUCCESS) {
        UTILS_LOG(4, u"Failed to open registry, ret = %lu.", static_cast<DWORD>(rc));
        return false;
    }
    DWORD read_major = 0;
    rc = key.QueryDWORDValue(u"dwContentMajorVersion", read_major);
    if (rc != ERROR_SUCCESS) {
        UTILS_LOG(4, u"Failed to get REDiredaz version, ret = %lu.", static_cast<DWORD>(rc));
        return false;
    }
    DWORD read_minor = 0;
    rc = key.QueryDWORDValue(u"dwContentMinorVersion", read_minor);
    if (rc != ERROR_SUCCESS) {
        UTILS_LOG(4, u"Failed to get rediredaz version ret=%lu", static_cast<DWORD>(rc));
        return false;
    }
    // The outputs are written only here, after both reads, so a failure such as a missing minor
    // value leaves the caller's variables as they were.
    major = read_major;
    minor = read_minor;
    return true;
}

std::u16string get_content_version_string() {
    DWORD major = 0, minor = 0;
    if (!GetContentVersion(major, minor)) return {};
    return host::text::format(u"%lu.%lu", major, minor);
}

bool IsFullContent() {
    DWORD major = 0, minor = 0;
    if (!GetContentVersion(major, minor)) {
        UTILS_LOG(4, u"couldn't get content version");
        return false;
    }
    UTILS_LOG(3, u"Content Version: %lu.%lu", major, minor);
    // Both parts must match: 0.5 gives false, while 0.6 and 1.5 give true.
    return !(major == 0 && minor == 5);
}

std::u16string get_orq_build_number() {
    WCHAR buffer[32] = {};
    // The size is passed in bytes, not characters: 32 characters of 2 bytes make 64.
    DWORD bytes = sizeof buffer;
    LSTATUS rc = SHGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings\\Substitute", u"build",
                             nullptr, buffer, &bytes);
    if (rc != ERROR_SUCCESS) {
        utils::report_error(std::error_code(rc, experimental::Keelbase::win32_category()),
                            u"SHGetValueW(HKEY_LOCAL_MACHINE, substitute_key, L\"build\", nullptr, buffer, &size)");
        return {};
    }
    // A stored text without its terminator may fill the buffer.
    std::size_t n = 0;
    while (n < 31 && buffer[n]) ++n;
    return std::u16string(buffer, n);
}

}  // namespace halvo::shared
