// A cache front for the engine host's tests: the file resets it was asked for (by the
// name cache's view of the file), what its reputation map was given and its flushes.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "reputation/engine/providers/host/name_cache.h"
#include "reputation/interfaces/neighbours.h"
#include "reputation/storage/hashpaths/reputation_map.h"
#include "reputation/storage/hashpaths/tests/null_reputation_map.h"
#include "reputation/storage/front/tests/null_front.h"

namespace engine_host_tests {

// Writes each overridden call down as a line of text instead of keeping reputations; the other
// calls fall to the null map. Set lines name a key by its first byte, so keys that a test wants to
// tell apart must differ there.
class MapDouble final : public Rvn::testing::NullReputationMap {
public:
    // Keys starting with 9 and 4 and the value 85 give "cert 9 file 4 85".
    void SetCertFileReputation(const std::uint8_t* cert, const std::uint8_t* file, std::uint16_t value) override {
        std::lock_guard g(mutex);
        stored.push_back("cert " + std::to_string(cert[0]) + " file " + std::to_string(file[0]) + " " +
                         std::to_string(value));
    }
    // The digest comes without a length, so the 20 bytes of a SHA-1 are filled in and the line
    // reads "cert 20".
    void RemoveCertReputation(const std::uint8_t* sha1) override { note("cert", sha1, 20); }
    void RemoveIpReputation(const std::u16string& address) override {
        std::lock_guard g(mutex);
        removed.push_back("ip " + std::string(address.begin(), address.end()));
    }
    // The hash must not be empty, since its first byte is read unchecked.
    void SetHashReputation(std::span<const std::uint8_t> hash, std::uint16_t reputation, std::int32_t cls,
                           const Rvn::ReputationAttributeMap& map) override {
        std::lock_guard g(mutex);
        stored.push_back("hash " + std::to_string(hash[0]) + " " + std::to_string(reputation) + " class " +
                         std::to_string(cls) + " attrs " + std::to_string(map.size()));
    }
    void RemoveHashReputation(std::span<const std::uint8_t> hash) override { note("hash", hash.data(), hash.size()); }

    // "<what> <byte count>"
    void note(const char* what, const std::uint8_t*, std::size_t size) {
        // Takes the lock itself; a caller already holding this non-recursive mutex must not call
        // it.
        std::lock_guard g(mutex);
        removed.push_back(std::string(what) + " " + std::to_string(size));
    }
    std::mutex mutex;
    std::vector<std::string> removed;
    std::vector<std::string> stored;  // what was set, by first key byte
};

// Records file resets and counts flushes, with answers a test can set through with_map and
// reset_answer. Its own mutex guards resets; the map has a separate one.
class FrontDouble final : public Rvn::testing::NullCacheFront {
public:
    Rvn::IRvnReputationMap* reputation_map() override { return with_map ? &map : nullptr; }
    // "path <path>" or "key <first byte>" per reset.
    bool reset_file(const rvn_provider::NameCacheTarget& target, const char16_t* path) override {
        std::lock_guard g(mutex);
        // A target of kind 0 is named by its key and path is not read, so it may be null; for
        // other kinds path must be a terminated string.
        std::string seen = target.kind == 0 ? "key " + std::to_string(target.file_key[0])
                                            : "path " + std::string(path, path + std::char_traits<char16_t>::length(path));
        if (target.kind == 1 && target.path != path) seen += " (another path)";
        resets.push_back(seen);
        // The request is recorded before the answer is given, so refused resets are listed too.
        return reset_answer;
    }

    void attach_listeners(rvn_provider::IReputationListeners* attached) override { listeners = attached; }
    bool flush() override {
        ++flushes;
        return true;
    }

    MapDouble map;
    rvn_provider::IReputationListeners* listeners = nullptr;
    bool with_map = true;
    bool reset_answer = true;
    // Atomic because flush() counts without taking the mutex.
    std::atomic<int> flushes{0};
    std::mutex mutex;
    std::vector<std::string> resets;
};

}  // namespace engine_host_tests
