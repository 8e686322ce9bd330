/*
 * Turns the scan pipeline's numeric codes into fixed names for logs, and reduces engine
 * reputations to the set of values the pipeline works with. Every lookup has a fallback for values
 * it does not know, so unexpected numbers still give a valid string or a usable reputation.
 */
#include "service/onaccess/scan_types.h"

namespace halvo {

const char16_t* scan_object_type_name(scan_object_type type) {
    switch (type) {
        case scan_object_type::none: return u"none";
        case scan_object_type::process: return u"process";
        case scan_object_type::file: return u"file";
        case scan_object_type::section: return u"section";
        case scan_object_type::istream: return u"istream";
        case scan_object_type::unsupported: return u"unsupported";
    }
    // Reached when the value matches no enumerator, which a cast from a raw number can produce.
    return u"unknown";
}

const char16_t* scan_source_name(std::uint32_t source) {
    switch (source) {
        case 0: return u"OAS";
        case 1: return u"ODS";
        case 2: return u"AMSI";
    }
    return u"Unknown";
}

const char16_t* scan_reaction_name(scan_reaction reaction) {
    switch (reaction) {
        case scan_reaction::ALLOW: return u"ALLOW";
        case scan_reaction::NONE: return u"NONE";
        case scan_reaction::BLOCK: return u"BLOCK";
        case scan_reaction::RESTRICT: return u"RESTRICT";
        case scan_reaction::PARTIAL_REPAIR: return u"PARTIAL_REPAIR";
        case scan_reaction::COMPLETE_REPAIR: return u"COMPLETE_REPAIR";
        case scan_reaction::REPAIR_FAILED: return u"REPAIR_FAILED";
        case scan_reaction::BLACKLIST: return u"BLACKLIST";
        case scan_reaction::WHITELIST: return u"WHITELIST";
        case scan_reaction::IGNORED: return u"IGNORED";
    }
    return u"UNKNOWN";
}

const char16_t* scan_result_state_name(std::int32_t state) {
    // Indexed directly by the state's value, so the order must match scan_result_state; 4 gives
    // "QUARANTINED".
    static const char16_t* const names[] = {u"ALLOWED",     u"NONE",     u"BLOCKED",  u"RESTRICTED",
                                            u"QUARANTINED", u"CLEANED",  u"DETECTED", u"BLACKLISTED",
                                            u"WHITELISTED", u"IGNORED"};
    // Both ends are checked because the parameter is signed and a negative index would read before
    // the table.
    if (state < 0 || state > 9) return u"UNKNOWN";
    return names[state];
}

const char16_t* scanner_type_name(std::uint32_t kind) {
    switch (kind) {
        case 0: return u"Rvn";
        case 1: return u"RiRiduda";
        case 2: return u"Kestrin";
        case 3: return u"Ztk";
        case 4: return u"Kestrin Static";
        case 5: return u"Engrix Trust Dat";
        case 99: return u"Unknown";
    }
    // Kind 6, the verdict cache, ends here as well.
    return u"Invalid";
}

// Values are not rounded to a neighbour: 14 becomes 50, and so no longer counts as dirty, while 15
// stays dirty.
std::uint32_t reputation::map(std::uint32_t value) {
    switch (value) {
        case 0:
        case 1:
        case 15:
        case 30:
        case 70:
        case 85:
        case 99:
        case 100: return value;
    }
    return 50;
}

}  // namespace halvo
