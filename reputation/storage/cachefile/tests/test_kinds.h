// Stand-ins for the cache's eight entry kinds, with the bodies the cache writes: what the
// tests and the fuzz target save and load through the reader and writer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "reputation/storage/cachefile/cache_file.h"

namespace cachefile_test {

// Holds a cache as a map from key to owned entry and carries it to and from a cache file. For
// saving, each kind gets a write body under a two-letter tag; for loading, the same tag gets a
// read body that fills a new entry and puts it in the map. The two bodies of a kind must take the
// same parts in the same order, so a change to one needs the same change in the other. A separate
// helper turns raw plain bytes into a finished file without the writer. The virtual destructor
// lets the map delete each kind through the base pointer.
struct Entry {
    virtual ~Entry() = default;
};
struct FileHashEntry : Entry {
    std::set<std::string> members;
};
// Adds no data, but being a type of its own lets it be registered under its own tag while sharing
// the bodies written for its base.
struct CertHashEntry : FileHashEntry {};
struct RepBlock {
    std::uint8_t reputation = 0;
    std::uint8_t state = 0;
    // Fills the gap before created: 1 + 1 + 6 bytes put it at offset 8, for 16 in total with no
    // hidden padding.
    std::uint8_t reserved[6] = {};
    std::uint64_t created = 0;
};
static_assert(sizeof(RepBlock) == 16);
struct IPRepEntry : Entry {
    RepBlock block;
    HashPaths::AttributeMap attributes;
};
struct HashRepEntry : IPRepEntry {};
struct CertRepEntry : IPRepEntry {
    std::map<std::string, std::uint16_t> files;
};
struct ScanHistoryBlock {
    std::uint16_t first_day = 0;
    std::uint16_t scan_flags = 0;
    std::uint8_t days_seen = 0;
    std::uint8_t last_reputation = 0;
    std::uint8_t count = 0;
    // Brings the small fields to 2 + 2 + 1 + 1 + 1 + 1 = 8 bytes, so usn follows without padding.
    std::uint8_t reserved = 0;
    std::uint64_t usn = 0;
};
static_assert(sizeof(ScanHistoryBlock) == 16);
struct ScanHistoryEntry : Entry {
    ScanHistoryBlock block;
};
// The block and attributes come from the second base; Entry is there so that the map can own it.
struct FileEntry : Entry, HashPaths::FileRepEntry {};
struct ParentEntry : Entry, HashPaths::FileParentRepEntry {};

using Cache = std::map<std::string, std::unique_ptr<Entry>>;

inline void add_writers(CacheFileWriter& w) {
    auto set = [](CacheFileWriter& w, const FileHashEntry& e) { w.write_strings(e.members); };
    w.add_kind<FileHashEntry>("FH", set);
    w.add_kind<CertHashEntry>("CH", set);
    auto rep = [](CacheFileWriter& w, const IPRepEntry& e) {
        w.write_block(e.block);
        w.write_attributes(e.attributes);
    };
    w.add_kind<IPRepEntry>("IP", rep);
    w.add_kind<HashRepEntry>("HR", rep);
    w.add_kind<CertRepEntry>("CR", std::function<void(CacheFileWriter&, const CertRepEntry&)>(
                                       [rep](CacheFileWriter& w, const CertRepEntry& e) {
                                           // The block and attributes go before the files, the
                                           // order in which the CR read body takes them.
                                           rep(w, e);
                                           w.write_string_u16_map(e.files);
                                       }));
    w.add_kind<ScanHistoryEntry>("SH", [](CacheFileWriter& w, const ScanHistoryEntry& e) { w.write_block(e.block); });
    w.add_kind<FileEntry>("FR", [](CacheFileWriter& w, const FileEntry& e) {
        w.write_block(e.block);
        w.write_attributes(e.attributes);
    });
    w.add_kind<ParentEntry>("PR", [](CacheFileWriter& w, const ParentEntry& e) { w.write_block(e.block); });
}

// Makes the read body for one kind. The closure keeps a reference to the cache, so the map must
// outlive the reader, while the body is copied. The entry joins the map only after its body has
// returned, so a body that throws adds nothing.
template <class E, class Body>
CacheFileReader::Body make_reader(Cache& cache, Body body) {
    return [&cache, body](CacheFileReader& r, std::string key) {
        auto e = std::make_unique<E>();
        body(r, *e);
        cache.emplace(std::move(key), std::move(e));  // a repeated key keeps the first
    };
}

inline void add_readers(CacheFileReader& r, Cache& cache) {
    auto set = [](CacheFileReader& r, FileHashEntry& e) {
        r.read_strings([&](std::string s) { e.members.insert(std::move(s)); });
    };
    r.add_kind("FH", make_reader<FileHashEntry>(cache, set));
    r.add_kind("CH", make_reader<CertHashEntry>(cache, set));
    auto rep = [](CacheFileReader& r, IPRepEntry& e) {
        r.read_block(e.block);
        r.read_attributes(e.attributes);
    };
    r.add_kind("IP", make_reader<IPRepEntry>(cache, rep));
    r.add_kind("HR", make_reader<HashRepEntry>(cache, rep));
    r.add_kind("CR", make_reader<CertRepEntry>(cache, [rep](CacheFileReader& r, CertRepEntry& e) {
                   rep(r, e);
                   r.read_string_u16_map([&](std::string s, std::uint16_t v) { e.files.emplace(std::move(s), v); });
               }));
    r.add_kind("SH", make_reader<ScanHistoryEntry>(cache, [](CacheFileReader& r, ScanHistoryEntry& e) {
                   r.read_block(e.block);
               }));
    r.add_kind("FR", make_reader<FileEntry>(cache, [](CacheFileReader& r, FileEntry& e) {
                   r.read_block(e.block);
                   r.read_attributes(e.attributes);
               }));
    r.add_kind("PR", make_reader<ParentEntry>(cache, [](CacheFileReader& r, ParentEntry& e) {
                   r.read_block(e.block);
               }));
}

// The file a plain stream makes: each 4096-byte block scrambled from state 0, then the
// seal of those bytes.
inline std::string sealed_file(std::string plain, CacheFileScrambleKey key = builtin_scramble_key(),
                               const CacheFileSealKey& seal_key = builtin_seal_key()) {
    // 5000 bytes make two runs, one of 4096 and one of 904; an empty stream makes none.
    for (std::size_t at = 0; at < plain.size(); at += 4096)
        CFileObfAdaptor::Apply(key, 0, reinterpret_cast<std::uint8_t*>(plain.data() + at),
                               std::min<std::size_t>(4096, plain.size() - at));
    // Taken after the loop because the seal covers the scrambled bytes; it is then appended
    // unscrambled.
    const auto seal = cache_file_seal(seal_key, plain.data(), plain.size());
    plain.append(reinterpret_cast<const char*>(seal.data()), seal.size());
    return plain;
}

struct Outcome {
    int result = -1;
    std::string text;
};

inline Outcome save(const std::u16string& path, const Cache& cache, std::uint64_t last_change_time,
                    CacheFileScrambleKey key = builtin_scramble_key()) {
    CacheFileStream stream(path, CacheFileStream::Mode::Write, key);
    CacheFileWriter writer(stream);
    // The kinds must be known before save_cache_file runs the callback that writes the entries.
    add_writers(writer);
    Outcome o;
    o.result = save_cache_file(
        writer, last_change_time,
        [&](CacheFileWriter& w) {
            // The map yields its keys in sorted order, so insertion order does not affect the
            // file. Each pointer must be non-null, as it is dereferenced here.
            for (const auto& [k, e] : cache) w.write_entry(k, *e);
        },
        &o.text);
    return o;
}

// Adds to the given cache without clearing it: a key already there keeps its old entry, and
// nothing here takes back entries added before a failing result.
inline Outcome load(const std::u16string& path, Cache& cache, std::uint64_t& last_change_time,
                    CacheFileScrambleKey key = builtin_scramble_key()) {
    CacheFileStream stream(path, CacheFileStream::Mode::Read, key);
    CacheFileReader reader(stream);
    add_readers(reader, cache);
    Outcome o;
    o.result = load_cache_file(reader, last_change_time, &o.text);
    return o;
}

}  // namespace cachefile_test
