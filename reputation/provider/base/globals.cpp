/*
 * Holds the module's shared state and its attribute id tables. The records and lists behind
 * accessors are built on first call and handed out by reference, so every caller works on the same
 * object and takes its mutex where it has one. The load time and the maps are namespace-scope
 * objects instead, filled when this library's statics are made.
 */
#include "reputation/provider/base/globals.h"

#include <ctime>

#include "host/process/ntprocess.h"
#include "host/sync/sync.h"

namespace Rvn {

// Function-local statics: a table used while another library's statics are made (the
// module's load order) exists by then.
SubmissionSet& submission_set() {
    static SubmissionSet set;
    return set;
}

namespace {
// Set while this library's statics are made; module_load_time() called from a static made earlier
// would read 0.
const std::int64_t load_time = static_cast<std::int64_t>(std::time(nullptr));
}

std::int64_t module_load_time() { return load_time; }

std::atomic<std::uint32_t>& module_connectivity() {
    static std::atomic<std::uint32_t> word{0};
    return word;
}

ComponentVersionCache& component_version_cache() {
    static ComponentVersionCache cache;
    return cache;
}

ModuleVersion& module_version() {
    static ModuleVersion version;
    return version;
}

const SystemEntryPoints& system_entry_points() {
    // The first two entries are null, so a caller has to test them before calling through them.
    static const SystemEntryPoints points{nullptr, nullptr, &::NtSuspendProcess, &::NtResumeProcess, &::NtClose};
    return points;
}

// Not in ascending order (0x4113A6 comes before 0x40FA68), so a binary search would miss ids. The
// length is part of the type: change it here and in the header together, as a list shorter than 68
// would end in zero ids.
const std::array<std::uint32_t, 68> kDefaultTelemetryAttributeIds = {
    0x200465, 0x207865, 0x2016A4, 0x2017A4, 0x201BA4, 0x201CA4, 0x20CCA6, 0x205CA4, 0x20CEA4, 0x205DA4,
    0x2063A6, 0x20C8A4, 0x20C9A4, 0x20CAA4, 0x20CBA4, 0x3001A5, 0x3002A5, 0x3003A5, 0x3005A5, 0x3006A5,
    0x300765, 0x300865, 0x300965, 0x300A65, 0x300B65, 0x300C65, 0x300DA5, 0x300E65, 0x300F65, 0x301065,
    0x301165, 0x301265, 0x301365, 0x301465, 0x301565, 0x301665, 0x3017A5, 0x3018A5, 0x3019A5, 0x301A65,
    0x301B65, 0x301C65, 0x301DA5, 0x3FFEA4, 0x3FFFA8, 0x409B93, 0x409C93, 0x409D93, 0x409EA2, 0x4113A6,
    0x40FA68, 0x40FB64, 0x40FC64, 0x40FDA8, 0x40FEA4, 0x40FFA8, 0x412CA5, 0x412DA6, 0x412EA4, 0x412FA4,
    0x4130A4, 0x4131A4, 0x4132A4, 0x4133A4, 0x4134A4, 0x4146A8, 0x415EA6, 0x415FA5,
};

const std::array<std::uint32_t, 4> kScrubbedPathAttributeIds = {0x2005A6, 0x209DA6, 0x412DA6, 0x415EA6};

const std::map<std::uint32_t, std::string> kCommandLineJsonNames = {{0x2063A6, "cmd_line_args"}};

const std::map<std::uint32_t, std::string> kFileJsonNames = {
    {0x200465, "file_type"},       {0x205925, "file_size"},    {0x200268, "md5"},
    {0x200168, "sha1"},            {0x200368, "sha256"},       {0x2047A6, "product_name"},
    {0x2046A6, "company_name"},    {0x2048A6, "product_version"}, {0x2049A6, "file_version"},
    {0x20CCA6, "original_filename"},
};

const std::map<std::uint32_t, std::u16string> kVersionResourceNames = {
    {0x2046A6, u"CompanyName"},    {0x2047A6, u"ProductName"},      {0x2048A6, u"ProductVersion"},
    {0x2049A6, u"FileVersion"},    {0x20CCA6, u"OriginalFilename"},
};

const std::vector<std::uint32_t>& json_attribute_ids() {
    static const std::vector<std::uint32_t> ids = [] {
        // Runs once, so both maps have to be filled by the first call. Gives 0x2063A6, then the
        // ten file ids ascending from 0x200168: 11 in all.
        std::vector<std::uint32_t> v;
        for (const auto& [id, name] : kCommandLineJsonNames) v.push_back(id);
        for (const auto& [id, name] : kFileJsonNames) v.push_back(id);
        return v;
    }();
    return ids;
}

const TelemetryAttributeDefaults& telemetry_attribute_defaults() {
    static const TelemetryAttributeDefaults defaults{
        {kDefaultTelemetryAttributeIds.begin(), kDefaultTelemetryAttributeIds.end()},
        {kDefaultTelemetryAttributeIds.begin(), kDefaultTelemetryAttributeIds.end()}};
    return defaults;
}

const std::set<std::uint32_t> kPathAttributeIdSet = {0x2005A6};
const std::set<std::uint32_t> kSelectionAttributeIdSet = {0x20D0A4};
const std::set<std::uint32_t> kCacheKeyAttributeIdSet = {0x2009A4};

}  // namespace Rvn
