// Names the reputation binding's log lines print.
#include <string>
#include <utility>

#include "service/reputation/rvn_api.h"

namespace halvo {

namespace {

// Joins the names with a separator and drops the last separator; an empty list stays
// empty (nothing to drop).
std::u16string join_dropping_last(std::u16string joined, std::size_t separator) {
    // The size test matters for an empty list: 0 - 2 would wrap to a huge position and erase would
    // throw. For "CacheOnly |", 11 characters long, it erases from position 9 and leaves
    // "CacheOnly".
    if (joined.size() >= separator) joined.erase(joined.size() - separator);
    return joined;
}

}  // namespace

// Names come out in table order. A bit that is not in the table leaves no trace, so flags with
// only such bits give an empty string, just as 0 does.
std::u16string query_flag_names(std::uint32_t flags) {
    static const std::pair<std::uint32_t, const char16_t*> kNames[] = {
        {rvn_query::cache_only, u"CacheOnly"},
        {rvn_query::suppress_cloud, u"SuppressCloud"},
        {rvn_query::allow_background_scan, u"AllowBackgroundScan"}};
    std::u16string joined;
    for (const auto& [bit, name] : kNames)
        if (flags & bit) joined += std::u16string(name) + u" |";
    // 2 is the length of " |" and must change with it.
    return join_dropping_last(joined, 2);
}

// Unlike query_flag_names, this shows bits it has no name for: each set bit yields one entry, from
// lowest to highest. 0x11 gives "AllowRepair, unknown", since 0x10 is not in the table, and 0
// gives an empty string.
std::u16string reputation_flag_names(std::uint64_t flags) {
    static const std::pair<std::uint64_t, const char16_t*> kNames[] = {
        {0x1, u"AllowRepair"},
        {0x2, u"DisallowRepair"},
        {0x4, u"DisallowBlock"},
        {0x8, u"RepIsSilent"},
        {0x40, u"RepTelemetryOnly"},
        {0x80, u"RepIsCloudDisabled"},
        {0x100, u"RepFromAdminFileRep"},
        {0x200, u"RepFromAdminCertRep"},
        {0x400, u"RepFromKtnFileRep"},
        {0x800, u"RepFromKtnCertRep"},
        {0x1000, u"RepFromDwt"},
        {0x2000, u"RepFromOEMCheckpoint"},
        {0x4000, u"RepTrackInternetFiles"},
        {0x8000, u"RepContentInterpreter"},
        {0x100000, u"RepSuppressEvents"},
        {0x200000, u"RepPreventPrompt"},
        {0x1000000, u"FromCache"},
        {0x2000000, u"RepIsFinal"},
        {0x4000000, u"RepSetOverride"},
        {0x8000000, u"RepCloudDependent"},
        {0x10000000, u"RepContentLookupFailed"}};
    std::u16string joined;
    for (unsigned bit = 0; bit < 64; ++bit) {
        // The one must be 64 bits wide: shifting a plain int by 32 or more is undefined, and the
        // loop goes up to bit 63.
        const std::uint64_t value = std::uint64_t{1} << bit;
        if (!(flags & value)) continue;
        const char16_t* name = u"unknown";
        // The whole table is searched without a break; as its values are distinct, at most one
        // entry replaces "unknown".
        for (const auto& [v, n] : kNames)
            if (v == value) name = n;
        joined += std::u16string(name) + u", ";
    }
    return join_dropping_last(joined, 2);
}

// Returns string literals, so the caller can keep the pointer and must not free it. Value 1 has no
// name here and falls to the default, like anything above 9.
const char16_t* attribute_type_name(std::uint32_t type) {
    switch (type) {
        case 0: return u"ATTR_TYPE_NONE";
        case 2: return u"ATTR_TYPE_INT32";
        case 3: return u"ATTR_TYPE_INT64";
        case 4: return u"ATTR_TYPE_UINT32";
        case 5: return u"ATTR_TYPE_UINT64";
        case 6: return u"ATTR_TYPE_WSTRING";
        case 7: return u"ATTR_TYPE_CSTRING";
        case 8: return u"ATTR_TYPE_BUFFER";
        case 9: return u"ATTR_TYPE_INT32_LIST";
        default: return u"unknown";
    }
}

// Matches the whole id, not parts of it: 0x200A94 and 0x205A94 are separate entries, for the Ktn
// reputation and for its original response. The table is searched in turn, so new entries can go
// anywhere as long as their ids are distinct.
const char16_t* attribute_id_name(std::uint32_t id) {
    static const std::pair<std::uint32_t, const char16_t*> kNames[] = {
        {0x200168, u"RVN_ITEM_ID_FILE_SHA1"},
        {0x200268, u"RVN_ITEM_ID_FILE_MD5"},
        {0x200368, u"RVN_ITEM_ID_FILE_SHA256"},
        {0x200465, u"RVN_ITEM_ID_FILE_TYPE_MASK"},
        {0x2005A6, u"RVN_ITEM_ID_NAME"},
        {0x2006A4, u"RVN_ITEM_ID_LOCAL_REPUTATION"},
        {0x200A94, u"RVN_ITEM_ID_KTN_FILE_REPUTATION"},
        {0x200C94, u"RVN_ITEM_ID_ZTK_REPUTATION"},
        {0x2010A2, u"RVN_ITEM_ID_ZTK_NETWORK_STATUS"},
        {0x201294, u"RVN_ITEM_ID_KTN_PREVALENCE"},
        {0x2016A4, u"RVN_ITEM_ID_FILE_SIGNED_BITS"},
        {0x2031A4, u"RVN_ITEM_ID_PARENT_LOCAL_REPUTATION"},
        {0x2034A4, u"RVN_ITEM_ID_ACTOR_PROCESS_ID"},
        {0x2036A4, u"RVN_ITEM_ID_ACTOR_LOCAL_REPUTATION"},
        {0x2037A8, u"RVN_ITEM_ID_ACTOR_MD5"},
        {0x2038A8, u"RVN_ITEM_ID_ACTOR_SHA1"},
        {0x204AA5, u"RVN_ITEM_ID_VERSION_OS"},
        {0x204BA5, u"RVN_ITEM_ID_VERSION_CONTENT"},
        {0x205925, u"RVN_ITEM_ID_FILE_SIZE_BYTES"},
        {0x205A94, u"RVN_ITEM_ID_KTN_FILE_REPUTATION_ORIGINAL_RESPONSE"},
        {0x205CA4, u"RVN_ITEM_ID_DWT_VALIDATION_STATE"},
        {0x205DA4, u"RVN_ITEM_ID_DWT_TRUST_PRIVILEGES"},
        {0x2071A4, u"RVN_ITEM_ID_SERVER_SCANNED"},
        {0x207865, u"RVN_ITEM_ID_FILE_DATA_ATTRIBUTES_MASK"},
        {0x209DA6, u"RVN_ITEM_ID_ACTOR_NAME"},
        {0x20CEA4, u"RVN_ITEM_ID_ENGRIX_TRUST_BITS_MASK"},
        {0x20D1A4, u"RVN_ITEM_ID_TELEMETRY_SENT"},
        {0x407D95, u"RVN_ITEM_ID_FILE_PREVALANCE_FSEEN"},
        {0x407E95, u"RVN_ITEM_ID_FILE_PREVALANCE_LSEEN"},
        {0x407F94, u"RVN_ITEM_ID_FILE_PREVALANCE_LPREV"},
        {0x408094, u"RVN_ITEM_ID_FILE_PREVALANCE_PPREV"},
        {0x408194, u"RVN_ITEM_ID_FILE_PREVALANCE_APREV"},
        {0x408298, u"RVN_ITEM_ID_FILE_PREVALANCE_GPREV"}};
    for (const auto& [v, n] : kNames)
        if (v == id) return n;
    return u"unknown";
}

// The kind is the index into the table, so the order of the names is fixed by the values: 0 is
// "Pid" and 3 is "IP".
const char16_t* target_kind_name(std::int32_t kind) {
    static const char16_t* const kNames[] = {u"Pid",  u"Path", u"Url",       u"IP",
                                             u"Cert", u"Hash", u"Telemetry", u"ContentSignature"};
    // `kind` is signed, so both ends are tested before indexing: -1 and 8 give "Unknown". The 8 is
    // the table's length and has to grow with it.
    return kind >= 0 && kind < 8 ? kNames[kind] : u"Unknown";
}

}  // namespace halvo
