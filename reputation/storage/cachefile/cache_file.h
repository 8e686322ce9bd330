// The hash-path reputation cache file ("60PR"): the stream over the scrambled, blocked
// file, and the reader and writer the cache's load and save drive. The cache owns its
// entries and their classes; this layer owns the bytes: header, entry list, strings,
// counted lists, typed values and attribute maps, and the rules for errors and results.
//
// A save writes a temporary beside the file, flushes it to disk and renames it over the
// file: a failed or interrupted save leaves the previous file as it was. A load never
// deletes or changes the file, whatever it finds in it.
//
// The file ends in a seal: HMAC-SHA-256 of every byte before it, as on disk, under the
// seal key. A load checks it before it parses anything; a file without a good seal does
// not load (ERROR_INVALID_DATA, "Bad seal").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include "host/win/types.h"
#include "reputation/storage/file_rep_entry.h"
#include "reputation/storage/files/file_layers.h"

namespace host::fs {
class FileReplacement;
}

// The scrambling constants (files/file_layers.h) come from the registry value below; the
// built-in value when it is absent or not 3 bytes.
// HKLM "SOFTWARE\Tarvex\Ztk", value "CacheFileScrambleKey", REG_BINARY of 3 bytes
// {multiplier, increment, replacement}.
inline constexpr char16_t kCacheFileSettingsKey[] = u"SOFTWARE\\Tarvex\\Ztk";
inline constexpr char16_t kCacheFileScrambleValue[] = u"CacheFileScrambleKey";
CacheFileScrambleKey builtin_scramble_key();
CacheFileScrambleKey read_scramble_key();

// The seal's key: a scrambled REG_BINARY of 16 bytes, HKLM "SOFTWARE\Tarvex\Ztk", value
// "CacheFileSealKey"; absent or of another size, the built-in value. Never logged.
using CacheFileSealKey = std::array<std::uint8_t, 16>;
inline constexpr char16_t kCacheFileSealValue[] = u"CacheFileSealKey";
inline constexpr std::size_t kCacheFileSealSize = 32;
const CacheFileSealKey& builtin_seal_key();
CacheFileSealKey read_seal_key();
// The seal of `n` bytes (for tools and tests that make files by hand).
std::array<std::uint8_t, kCacheFileSealSize> cache_file_seal(const CacheFileSealKey& key, const void* bytes,
                                                             std::size_t n);

// The two kind letters as a little-endian u16 ("FR" → 0x5246). Anything but exactly two
// non-zero characters: std::invalid_argument "Invalid identification string".
std::uint16_t cache_kind_tag(const char* identification);

// The open cache file. Read mode opens an existing regular file without following a link
// and checks its seal; write mode writes a new temporary (mode 0600) that `close(false)`
// seals and puts in place. Both refuse a folder or file that another user owns or may
// write (ERROR_ACCESS_DENIED).
// Stream errors are std::system_error ("Open", "Close", "Read", "Write", "Seek") and
// std::runtime_error "IFile missing"; `io_error()` keeps the Win32 code behind the last
// one (0 when the bytes simply ran out).
class CacheFileStream {
public:
    enum class Mode { Read, Write };

    // `path` is a Windows path. The keys default to the registry settings; given a scramble
    // key alone, the built-in seal key serves.
    CacheFileStream(std::u16string path, Mode mode);
    CacheFileStream(std::u16string path, Mode mode, CacheFileScrambleKey key);
    CacheFileStream(std::u16string path, Mode mode, CacheFileScrambleKey key, const CacheFileSealKey& seal);
    ~CacheFileStream();  // an open write that was not closed is abandoned
    CacheFileStream(const CacheFileStream&) = delete;
    CacheFileStream& operator=(const CacheFileStream&) = delete;

    // Opens the file and builds the layers; again does nothing.
    void ensure_open();
    // Read mode: releases the file. Write mode: flushes; unless `failed`, makes the new
    // file durable and renames it over the path, else drops it. Always releases the layers
    // and the handle before it throws.
    void close(bool failed);

    void read(void* bytes, std::size_t n);  // exactly n bytes
    void write(const void* bytes, std::size_t n);
    void seek(std::uint64_t position);
    std::uint64_t tell();
    // Read mode: the bytes before the seal.
    std::uint64_t size();
    bool is_open() const { return top_ != nullptr; }

    const std::u16string& path() const { return path_; }
    Mode mode() const { return mode_; }
    std::uint32_t io_error() const { return io_error_; }

private:
    void fail_io(const char* what, int errc_value, std::uint32_t win32);
    int open_folder(std::error_code& ec);
    void check_seal(int fd);
    bool write_seal(int fd);

    std::u16string path_;
    Mode mode_;
    CacheFileScrambleKey key_;
    CacheFileSealKey seal_key_;
    std::uint64_t data_size_ = 0;  // read mode: the bytes before the seal
    HANDLE handle_ = nullptr;
    std::unique_ptr<host::fs::FileReplacement> replacement_;
    std::unique_ptr<CObfuscatedDiskFile> top_;
    std::uint32_t io_error_ = 0;
};

// Writes the format into a stream. Entry classes register with their two letters; an
// entry is written by its exact dynamic class (a class without a writer:
// std::out_of_range "Missing writer functor").
class CacheFileWriter {
public:
    explicit CacheFileWriter(CacheFileStream& stream) : stream_(stream) {}

    template <class Entry>
    void add_kind(const char* identification, std::function<void(CacheFileWriter&, const Entry&)> body) {
        static_assert(std::is_polymorphic_v<Entry>, "entries are found by their dynamic class");
        const std::uint16_t tag = cache_kind_tag(identification);
        writers_[std::type_index(typeid(Entry))] = {
            tag, [body = std::move(body)](CacheFileWriter& w, const void* e) { body(w, *static_cast<const Entry*>(e)); }};
    }
    // Key, tag and body of one entry; counts it.
    template <class Base>
    void write_entry(std::string_view key, const Base& entry) {
        write_entry_erased(key, typeid(entry), dynamic_cast<const void*>(&entry));
    }
    std::uint32_t entries_written() const { return entries_; }

    // Little-endian fields.
    void write_u8(std::uint8_t v) { write_bytes(&v, 1); }
    void write_u16(std::uint16_t v);
    void write_u32(std::uint32_t v);
    void write_u64(std::uint64_t v);
    void write_bytes(const void* bytes, std::size_t n) { stream_.write(bytes, n); }
    // A fixed block byte for byte (the entry blocks are laid out as on disk).
    template <class Block>
    void write_block(const Block& block) {
        static_assert(std::is_trivially_copyable_v<Block>);
        write_bytes(&block, sizeof block);
    }
    // u16 length and the bytes; over 65535 bytes: std::range_error "Object is too large".
    void write_string(std::string_view text);
    // A counted list: `begin_list` writes a zero count, `end_list` writes the real one
    // there and returns to the end.
    std::uint64_t begin_list();
    void end_list(std::uint64_t placeholder, std::uint32_t count);
    // The type byte and data; a value that holds nothing or has a type outside 2..8:
    // std::invalid_argument (see the .cpp for the texts).
    void write_value(const Rvn::RvnComplexItem& value);
    // The records of the values that hold something and have a type 2..8, by key.
    void write_attributes(const HashPaths::AttributeMap& attributes);
    // A counted list of strings in the container's order.
    template <class Strings>
    void write_strings(const Strings& strings) {
        const std::uint64_t at = begin_list();
        std::uint32_t n = 0;
        for (const auto& s : strings) {
            write_string(s);
            ++n;
        }
        end_list(at, n);
    }
    // A counted list of {string, u16} in the container's order.
    template <class Map>
    void write_string_u16_map(const Map& map) {
        const std::uint64_t at = begin_list();
        std::uint32_t n = 0;
        for (const auto& [text, value] : map) {
            write_string(text);
            write_u16(static_cast<std::uint16_t>(value));
            ++n;
        }
        end_list(at, n);
    }
    CacheFileStream& stream() { return stream_; }

private:
    void write_entry_erased(std::string_view key, const std::type_info& type, const void* entry);

    struct Kind {
        std::uint16_t tag;
        std::function<void(CacheFileWriter&, const void*)> body;
    };
    CacheFileStream& stream_;
    std::unordered_map<std::type_index, Kind> writers_;
    std::uint32_t entries_ = 0;
};

// Reads the format from a stream. A kind's reader reads the body of one entry and puts
// it where it belongs (it gets the entry's key); a tag without reader: std::out_of_range
// "Missing reader functor". Counts in the file are never trusted for an allocation:
// lists are read element by element and end at the first missing byte.
class CacheFileReader {
public:
    using Body = std::function<void(CacheFileReader&, std::string key)>;
    explicit CacheFileReader(CacheFileStream& stream) : stream_(stream) {}

    void add_kind(const char* identification, Body body) { readers_[cache_kind_tag(identification)] = std::move(body); }
    // Key, tag and body of one entry.
    void read_entry();

    std::uint8_t read_u8();
    std::uint16_t read_u16();
    std::uint32_t read_u32();
    std::uint64_t read_u64();
    void read_bytes(void* bytes, std::size_t n) { stream_.read(bytes, n); }
    template <class Block>
    void read_block(Block& block) {
        static_assert(std::is_trivially_copyable_v<Block>);
        read_bytes(&block, sizeof block);
    }
    // The text up to its first zero byte.
    std::string read_string();
    // A typed value of attribute `id`: the id's low four bits give its type (the type byte
    // must agree: std::invalid_argument "Invalid RvnComplexType").
    void read_value(std::uint32_t id, Rvn::RvnComplexItem& value);
    // Records inserted under their keys; a repeated key keeps its first record.
    void read_attributes(HashPaths::AttributeMap& attributes);
    // A counted list of strings, each handed to `add` (e.g. a set's insert).
    void read_strings(const std::function<void(std::string)>& add);
    // A counted list of {string, u16}.
    void read_string_u16_map(const std::function<void(std::string, std::uint16_t)>& add);
    CacheFileStream& stream() { return stream_; }

private:
    CacheFileStream& stream_;
    std::map<std::uint16_t, Body> readers_;
};

// The whole save: "60PR", `last_change_time`, the entries that `write_entries` writes
// with `writer.write_entry`, their count; then the file is put in place. 0 on success;
// else the Win32 error (ERROR_INVALID_DATA for what the format refuses) and the file
// keeps its previous content. `error_text` (may be null) gets "<kinds>: '<message>'".
int save_cache_file(CacheFileWriter& writer, std::uint64_t last_change_time,
                    const std::function<void(CacheFileWriter&)>& write_entries, std::string* error_text);

// The whole load: header, `last_change_time` (handed over as soon as it is read, even if
// a later step fails), every entry through the registered readers, nothing after the
// last. 0 on success; ERROR_FILE_NOT_FOUND (2) only when there is no file;
// ERROR_INVALID_DATA for a file that is not a well-formed cache file; else the I/O error.
// The file stays on disk in every case. The caller empties its cache on failure.
int load_cache_file(CacheFileReader& reader, std::uint64_t& last_change_time, std::string* error_text);
