// A cache front for tests that holds nothing and keeps nothing: every lookup misses,
// every store and mark is refused, there is no reputation map. Doubles derive from it
// and override what they watch or answer.
#pragma once

#include "reputation/interfaces/neighbours.h"

namespace Rvn::testing {

// Stateless, so one instance can serve several tests. start() is the one call that reports
// success, which lets code that needs a started front go on and meet the refusals. Output
// parameters keep the caller's values except invalidated and status, so go by the return value.
class NullCacheFront : public rvn_provider::ICacheControl {
public:
    using FileRepEntry = HashPaths::FileRepEntry;
    using Target = rvn_provider::NameCacheTarget;

    bool start() override { return true; }
    void reset() override {}
    bool read_file_entry(const rvn_provider::FileCacheKey&, const std::u16string&, FileRepEntry&) override {
        return false;
    }
    bool store_file_entry(const rvn_provider::FileCacheKey&, const std::u16string&, const FileRepEntry&) override {
        return false;
    }
    bool read_file_attribute(const rvn_provider::FileCacheKey&, const std::u16string&, std::uint32_t,
                             rvn_provider::CacheAttribute&) override {
        return false;
    }
    // False even though there is nothing to flush or purge; a test that needs either to succeed
    // overrides it.
    bool flush() override { return false; }
    bool purge_file_reputations(std::uint16_t, std::uint16_t) override { return false; }
    // Null, so code under test that reaches for the map must check it first.
    IRvnReputationMap* reputation_map() override { return nullptr; }
    bool LookupFile(const Target&, const char16_t*, FileRepEntry&, bool& invalidated) override {
        // Written on the miss too, so a caller that reads the flag after false does not see a
        // value left from an earlier lookup.
        invalidated = false;
        return false;
    }
    bool LookupFileWithHistory(const Target&, const char16_t*, FileRepEntry&, RvnItem&) override { return false; }
    bool LookupFileQuiet(const Target&, const char16_t*, FileRepEntry&) override { return false; }
    bool GetParentReputation(const char16_t*, HashPaths::FileParentRepEntry&) override { return false; }
    bool MarkFileKnown(const Target&) override { return false; }
    bool StoreFileReputation(const Target&, const char16_t*, FileRepEntry&, std::uint8_t) override { return false; }
    bool MarkFileType(const Target&, std::uint32_t) override { return false; }
    bool MarkFileWatched(const Target&, std::uint32_t) override { return false; }
    bool PutParentReputation(const void*, const char16_t*, std::uint16_t, const std::uint8_t*, const std::uint8_t*,
                             std::uint32_t) override {
        return false;
    }
    bool query_marks(const Target&, std::uint32_t&, std::uint32_t& status) override {
        // Only status is cleared; the marks argument before it stays as the caller set it.
        status = 0;
        return false;
    }
    bool reset_file(const Target&, const char16_t*) override { return false; }
    // The pointer is dropped, not kept, so listeners get no calls from this double.
    void attach_listeners(rvn_provider::IReputationListeners*) override {}
};

}  // namespace Rvn::testing
