// The reputation scanner as its callers see it: the scanner interface the provider's
// factory serves as object type 2 at version 200, its configuration, request and options
// records, the reference-counted result records and the scanner's result codes. The
// records cross a library boundary: layouts and slot orders are fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>

#include "reputation/engine/values.h"
#include "reputation/interfaces/records.h"
#include "reputation/provider/base/update_record.h"

namespace Ztk {

// Result codes (family 0x031; 0 is success).
inline constexpr std::uint32_t kZtkNotInitialised = 0xC0310020;
inline constexpr std::uint32_t kZtkGeneralFailure = 0xC0310021;
inline constexpr std::uint32_t kZtkInvalidParameter = 0xC0310023;
inline constexpr std::uint32_t kZtkProfilerEntryMissing = 0xC0310024;
inline constexpr std::uint32_t kZtkDependencyNotLoaded = 0xC0310025;
inline constexpr std::uint32_t kZtkCallFailed = 0xC0310026;
inline constexpr std::uint32_t kZtkRulesHostNotCreated = 0xC0310027;
inline constexpr std::uint32_t kZtkProfilerNotCreated = 0xC0310028;
inline constexpr std::uint32_t kZtkRuleRunFailed = 0xC0310029;
inline constexpr std::uint32_t kZtkNoFeatureList = 0xC031002B;
inline constexpr std::uint32_t kZtkStaticFeaturesFailed = 0xC031002C;
inline constexpr std::uint32_t kZtkEnvironmentFeaturesFailed = 0xC031002D;
inline constexpr std::uint32_t kZtkProcessFeaturesFailed = 0xC031002E;
inline constexpr std::uint32_t kZtkActorPathNotFound = 0xC031002F;
inline constexpr std::uint32_t kZtkNoRuleEvent = 0xC0310030;
inline constexpr std::uint32_t kZtkNoResources = 0xC0310032;
inline constexpr std::uint32_t kZtkInitialising = 0xC0310033;
inline constexpr std::uint32_t kZtkNotPortableExecutable = 0xC0310034;
inline constexpr std::uint32_t kZtkNoScanContext = 0xC0310035;
inline constexpr std::uint32_t kZtkAlreadyProfiled = 0xC0310036;
inline constexpr std::uint32_t kZtkWindowsAppFeatureFailed = 0xC0310037;

// The scanner id of this scanner's update records.
inline constexpr std::uint32_t kZtkScannerId = 4161;
// The interface version the factory and GetInterface serve.
inline constexpr std::uint32_t kZtkInterfaceVersion = 200;

// A file's version: size field 16, then major, minor, build, revision.
struct ZtkVersionRecord {
    std::uint64_t size = 16;
    std::uint16_t parts[4] = {};
};
static_assert(sizeof(ZtkVersionRecord) == 16);

// Attribute ids of the configuration's paths bag (wide texts).
inline constexpr std::uint32_t kZtkProfilerPathId = 1;
inline constexpr std::uint32_t kZtkContentPathId = 2;

struct ZtkScanConfiguration {
    std::uint64_t size;  // at least 88
    std::uint32_t product_id;
    std::uint32_t interface_version;
    Rvn::IAttributeBag* paths;
    std::uint64_t reserved;
    std::uint32_t security_level;
    std::uint32_t pad;
    const std::uint32_t* forced_on;
    std::uint64_t forced_on_count;
    const std::uint32_t* disabled;
    std::uint64_t disabled_count;
    const std::uint32_t* forced_evaluation;
    std::uint64_t forced_evaluation_count;
};
static_assert(sizeof(ZtkScanConfiguration) == 88);
static_assert(offsetof(ZtkScanConfiguration, paths) == 16);
static_assert(offsetof(ZtkScanConfiguration, security_level) == 32);
static_assert(offsetof(ZtkScanConfiguration, forced_on) == 40);
static_assert(offsetof(ZtkScanConfiguration, forced_evaluation_count) == 80);

// The request: the provider's compact event record (at least 96 bytes; the raw-paths
// byte exists from 104).
using ZtkScanRequest = Rvn::CompactEventRecord;
inline constexpr std::uint64_t kZtkRequestMinimum = 96;

// Options flags: no update records for the provider; no provider update at all.
inline constexpr std::uint32_t kZtkNoUpdateRecords = 0x1;
inline constexpr std::uint32_t kZtkNoProviderUpdate = 0x2;

struct ZtkScanOptions {
    std::uint64_t size;  // at least 56
    std::uint32_t flags;
    std::uint32_t pad0;
    const char16_t* command_line;
    std::uint32_t actor_process_reputation;
    std::uint32_t actor_file_reputation;
    Rvn::IAttributeBag* actor_bag;
    std::uint32_t target_reputation;
    std::uint32_t pad1;
    Rvn::IAttributeBag* target_bag;
};
static_assert(sizeof(ZtkScanOptions) == 56);
static_assert(offsetof(ZtkScanOptions, command_line) == 16);
static_assert(offsetof(ZtkScanOptions, actor_bag) == 32);
static_assert(offsetof(ZtkScanOptions, target_reputation) == 40);
static_assert(offsetof(ZtkScanOptions, target_bag) == 48);

class IZtkScanner : public Rvn::IReferenceCounted {
public:
    // One scan's verdict; callers read the members.
    class ScannerResult : public Rvn::IReferenceCounted {
    public:
        std::uint32_t rule_id = 0;
        std::uint64_t rule_flags = 0;
        char scanner_text[64] = {};
        std::uint32_t reputation = 0;
        ZtkVersionRecord profiler_version;
        ZtkVersionRecord content_version;

    protected:
        ~ScannerResult() = default;
    };

    // One rule that ran as an evaluation; each record owns its successor.
    class EvalRule : public Rvn::IReferenceCounted {
    public:
        EvalRule* next = nullptr;
        std::uint32_t reputation = 0;
        std::uint32_t rule_id = 0;
        std::uint8_t beta = 0;

    protected:
        ~EvalRule() = default;
    };

    // Item 0 is the scan's own verdict, the evaluations follow.
    class ScannerResultList : public Rvn::IReferenceCounted {
    public:
        const Rvn::ReputationUpdateRecord* const* items = nullptr;
        std::uint64_t count = 0;

    protected:
        ~ScannerResultList() = default;
    };

    // The scanned target's attributes after the scan (the bag is the result's).
    class ProfilerResult : public Rvn::IReferenceCounted {
    public:
        Rvn::IAttributeBag* bag = nullptr;

    protected:
        ~ProfilerResult() = default;
    };

    // `provider`: the caller's provider object.
    virtual std::uint32_t Initialize(Rvn::IReferenceCounted* provider, const ZtkScanConfiguration* configuration) = 0;
    virtual std::uint32_t Scan(const ZtkScanRequest* request, const ZtkScanOptions* options, ScannerResult** result,
                               EvalRule** evaluations) = 0;
    virtual std::uint32_t ScanEx(const ZtkScanRequest* request, const ZtkScanOptions* options,
                                 ScannerResultList** list, ProfilerResult** profile) = 0;
    virtual std::uint32_t Profile(const ZtkScanRequest* request, const ZtkScanOptions* options,
                                  ProfilerResult** profile) = 0;
    virtual std::uint32_t Evaluate(const ZtkScanRequest* request, const ZtkScanOptions* options,
                                   ScannerResult** result, EvalRule** evaluations) = 0;
    // Version 200: the scanner with one more reference; else null.
    virtual IZtkScanner* GetInterface(std::uint32_t version) = 0;

protected:
    ~IZtkScanner() = default;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(IZtkScanner::ScannerResult, rule_id) == 8);
static_assert(offsetof(IZtkScanner::ScannerResult, rule_flags) == 16);
static_assert(offsetof(IZtkScanner::ScannerResult, scanner_text) == 24);
static_assert(offsetof(IZtkScanner::ScannerResult, reputation) == 88);
static_assert(offsetof(IZtkScanner::ScannerResult, profiler_version) == 96);
static_assert(offsetof(IZtkScanner::ScannerResult, content_version) == 112);
static_assert(offsetof(IZtkScanner::EvalRule, next) == 8);
static_assert(offsetof(IZtkScanner::EvalRule, beta) == 24);
static_assert(offsetof(IZtkScanner::ScannerResultList, count) == 16);
static_assert(offsetof(IZtkScanner::ProfilerResult, bag) == 8);
#pragma GCC diagnostic pop

}  // namespace Ztk

namespace rvn_server {
// A new reputation scanner with one reference (the factory's type 2). Throws what its
// construction throws (no filter control: std::runtime_error).
Ztk::IZtkScanner* create_ztk_scanner();
// Installs the scanner as the provider's server-client seam unless another is installed.
void install_scanner_seam();
}  // namespace rvn_server
