// The scan program of one running process: its verdict is the process object's
// reputation, which cached image attributes and outside reputation lists shape.
#pragma once

#include "reputation/provider/model/programs/scan_program.h"

// Cached attributes are loaded during construction, so await_verdict answers from the object at
// once, and only a list update runs the rules.
class ProcessScanProgram final : public ScanProgram {
public:
    ProcessScanProgram(std::shared_ptr<Rvn::IRvnBaseObject> object, const Rvn::FullEventRecord& event,
                       Rvn::IAttributeBag* bag, rvn_provider::IEngineHost* owner, std::u16string key,
                       std::uint32_t event_id, ProgramClock clock);

    bool await_verdict(Result& result) override;
    std::uint32_t apply_reputation_list(const Rvn::ReputationUpdateRecord* const* list, std::uint64_t count,
                                        std::uint32_t* flags, std::uint32_t option, Result* result,
                                        Result* previous) override;
    bool export_cache_entries(HashPaths::FileRepEntryBuilder& file, HashPaths::FileParentRepEntry& parent) override;
    // File entries change nothing here; cached knowledge comes in through load_cached_attributes
    // instead.
    void import_cache_entries(const HashPaths::FileRepEntry&, const HashPaths::FileParentRepEntry*) override {}
    void fill_result(Result& result, bool with_sources, bool with_attributes) override;
    // Returns false on every path, so the inherited finish_with_history gives a null bag and
    // false.
    bool finish(std::uint32_t* reason) override;

private:
    void load_cached_attributes();
};
