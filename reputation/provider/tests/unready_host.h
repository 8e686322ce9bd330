// The part of an engine host double that its test does not steer: each operation answers
// as the engine host does before its start (5 not ready, nothing found, nothing made or
// changed), so a double can only be less than the host, never more.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "reputation/interfaces/neighbours.h"

namespace rvn_provider::testing {

// Supplies a do-nothing answer for each engine host operation it overrides, so a test double can
// derive from it and override just the operations its test steers. It has no data members, so no
// call affects another and no order of calls matters. The return value alone tells a caller that
// nothing happened: apart from the changed flag of finalize_target, no reference or pointer
// argument is written. The override on each operation makes the build fail when a signature drifts
// from IEngineHost, instead of leaving a double that is silently bypassed.
class UnreadyHost : public IEngineHost {
  public:
    // The event handlers return a signed status and ignore the record, so a test may pass one that
    // is barely filled in.
    std::int32_t on_file_create(const EventRecordCopy&) override { return 5; }
    std::int32_t on_file_open(const EventRecordCopy&) override { return 5; }
    std::int32_t on_file_cleanup(const EventRecordCopy&) override { return 5; }
    std::int32_t on_process_launched(const EventRecordCopy&) override { return 5; }
    std::int32_t on_process_destroyed(const EventRecordCopy&) override { return 5; }
    std::int32_t on_process_written(const EventRecordCopy&) override { return 5; }
    std::int32_t on_section_create(const EventRecordCopy&) override { return 5; }

    // The result object keeps whatever the caller put in it, so a test has to look at the returned
    // 5 and not at the result's code.
    std::int32_t query_reputation(const Rvn::QPID&, const char16_t*, RvnResultImpl&, bool, bool,
                                  const void*) override {
        return 5;
    }
    // On false neither the entry nor the result has been filled; both still hold their values from
    // before the call.
    bool resolve_cached_reputation(const TargetEx&, const EventRecordCopy&, FileRepEntry&, RvnResultImpl&,
                                   bool) override {
        return false;
    }
    std::int32_t evaluate_path_query(const TargetEx&, const EventRecordCopy&, bool, bool, bool,
                                     RvnResultImpl&) override {
        return 5;
    }
    std::int32_t query_url(const TargetEx&, RvnResultImpl&, bool) override { return 5; }
    std::int32_t query_ip(const TargetEx&, RvnResultImpl&, bool, bool) override { return 5; }
    std::int32_t query_certificate(const TargetEx&, RvnResultImpl&, bool, bool) override { return 5; }
    std::int32_t query_hash(const TargetEx&, RvnResultImpl&, bool, bool) override { return 5; }
    std::int32_t query_content_signature(const TargetEx&, RvnResultImpl&, bool) override { return 5; }
    // An operation without a return value has no way to say "not ready", so it just does nothing.
    // A test that must see such a call has to override it and record it.
    void drop_scan_program(const TargetEx&) override {}
    // The provider turns this status into a result code through to_result_code, so 5 from here
    // leaves ClearReputation as 0xC0300025.
    std::uint32_t clear_target(const TargetEx&) override { return 5; }
    std::uint32_t finalize_target(const TargetEx&, std::uint32_t, IRvnProviderV1::Result*,
                                  bool& changed) override {
        // The flag is written even though nothing was done, because the provider reads it to
        // decide whether observers are told of a change. A caller that passed in true must not see
        // it survive.
        changed = false;
        return 5;
    }
    // Neither result is touched. The provider's UpdateWithList writes the code derived from the
    // status into its own result, so 5 still reaches the caller as 0xC0300025.
    std::uint32_t apply_list(const TargetEx&, const Rvn::ReputationUpdateRecord* const*, std::uint64_t,
                             std::uint32_t*, std::uint32_t, IRvnProviderV1::Result*,
                             IRvnProviderV1::Result*) override {
        return 5;
    }
    std::uint32_t take_attributes(const TargetEx&) override { return 5; }
    // With false, SetReputation keeps the file type mask the cache entry already had.
    bool file_type(const char16_t*, const void*, std::uint64_t&) override { return false; }
    void import_entry(const TargetEx&, const FileRepEntry&) override {}
    void clear_scan_programs() override {}
    void clear_processes() override {}

    bool program_attribute(const std::u16string&, bool, std::uint32_t, CacheAttribute&) override {
        return false;
    }
    void set_program_attribute(const std::u16string&, bool, const CacheAttribute&) override {}
    // An empty pointer is the only sign of failure here, so callers have to test it before use.
    std::unique_ptr<IFileObject> make_file_object(const char16_t*, const void*) override { return nullptr; }
    // The two vectors are not cleared; a caller that reuses them still sees their earlier contents
    // after the 5.
    std::uint32_t hash_file(const char16_t*, std::vector<std::uint8_t>&,
                            std::vector<std::uint8_t>&) override {
        return 5;
    }
    // The status argument stays unwritten, so only the null pointer tells the caller that no
    // object was adapted.
    std::shared_ptr<TargetEx> adapt_object(void*, std::uint32_t&) override { return nullptr; }

    std::shared_ptr<Rvn::IRvnIOManager> file_access() override { return nullptr; }
    // No attribute bag is stored through the last argument and no reference is handed over. The
    // caller has to set its pointer to null beforehand if it means to test or release it
    // afterwards.
    bool resolve_cached_path(const std::u16string&, std::uintptr_t, const Rvn::QPID&, std::uint16_t&,
                             std::uint32_t&, Rvn::IAttributeBag**) override {
        return false;
    }
    bool compute_path_reputation(const std::u16string&, std::uintptr_t, const Rvn::QPID&, std::uint16_t&,
                                 std::uint32_t&, Rvn::IAttributeBag**) override {
        return false;
    }
    bool cached_file_type_mask(const std::u16string&, std::uintptr_t, std::uint64_t&) override {
        return false;
    }
    void process_evaluation_started() override {}
    void process_evaluation_finished(std::uint64_t) override {}
    // There is no event behind this null handle, so a caller has to test it before waiting on it.
    HANDLE engine_stop_event() override { return nullptr; }
    ScanProgramTable* scan_program_table() override { return nullptr; }
    std::shared_ptr<Rvn::IRvnBaseObject> get_live_process_object(const Rvn::ProcessObjectRequest&) override {
        return nullptr;
    }
    std::shared_ptr<Rvn::IRvnBaseObject> find_process_for_request(const Rvn::ProcessObjectRequest&) override {
        return nullptr;
    }
    std::shared_ptr<Rvn::IRvnBaseObject> create_file_object(const char16_t*, const void*,
                                                            const Rvn::QPID&) override {
        return nullptr;
    }
    // The rule results behind the last pointer are not written; the returned 5 is all a caller may
    // rely on.
    std::int32_t RunRulesForEvent(Rvn::RuleRunRecord&, Rvn::IRvnBaseObject*, Rvn::IRvnBaseObject&,
                                  std::int32_t*) override {
        return 5;
    }
    void store_file_reputation(Rvn::IRvnBaseObject&, const FileCacheKey&, HashPaths::FileRepEntryBuilder&,
                               std::uint8_t) override {}
    // This return value is a class and not a status, so 5 would be taken for a real answer. Zero
    // is used here and in the other operations that return a plain number.
    std::uint32_t file_type_class(std::uint64_t) override { return 0; }
    bool lookup_file_reputation(const FileCacheKey&, const std::u16string&, HashPaths::FileRepEntryBuilder&,
                                Rvn::RvnItem*) override {
        return false;
    }
    bool lookup_parent(const std::u16string&, HashPaths::FileParentRepEntry&) override { return false; }
    void watch_file(const FileCacheKey&, std::uint32_t) override {}
    bool lookup_process(const std::u16string&, std::uint16_t&, HashPaths::AttributeMap&) override {
        return false;
    }
    std::uint32_t required_source_count() override { return 0; }
    bool host_setting(std::uint32_t) override { return false; }
    const Rvn::SourceRateTable* source_rate_table() override { return nullptr; }
    std::uint32_t connectivity_level() override { return 0; }
    bool second_version_mode() override { return false; }
    bool build_reputation_buffer(const ReputationSourceSet&, Rvn::IRvnBaseObject&,
                                 Rvn::RvnComplexItem&) override {
        return false;
    }
    bool parse_reputation_buffer(const Rvn::RvnComplexItem&, Rvn::IRvnBaseObject&,
                                 ReputationSourceSet&) override {
        return false;
    }
    bool telemetry_selects(std::uint32_t, Rvn::IRvnBaseObject&) override { return false; }
    std::uint32_t telemetry_enqueue(Rvn::IRvnBaseObject&, const ReportContext&) override { return 5; }
    std::uint32_t telemetry_report(Rvn::IRvnBaseObject&, const ReportContext&) override { return 5; }
    // The text operations give an empty string, which needs no null check from the caller.
    std::string local_verdict_text(const char*, std::uint32_t, std::uint32_t) override { return {}; }
    std::string generic_verdict_text(std::uint32_t, const std::vector<std::uint8_t>&) override { return {}; }

    bool image_cache_usable(const EventRecordCopy&) override { return false; }
    bool image_has_scan_program(const EventRecordCopy&) override { return false; }
    bool compute_file_reputation_from_cache(const EventRecordCopy&, const TargetEx&, FileRepEntry&,
                                            RvnResultImpl&) override {
        return false;
    }
    bool read_file_reputation_from_program(const TargetEx&, FileRepEntry&, RvnResultImpl&) override {
        return false;
    }
    std::uint32_t process_module_event(Rvn::IRvnBaseObject&, std::uint32_t, std::uint16_t,
                                       const std::u16string&) override {
        return 5;
    }
};

}  // namespace rvn_provider::testing
