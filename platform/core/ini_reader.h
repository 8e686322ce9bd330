// Ini readers: an ini file parsed into memory, with protected entries (values stored
// scrambled beside a hexadecimal header line). The text-log configuration is read and
// updated through CObfuscatedIniReader.
//
// A protected entry is two lines in its section, both written as profile structures
// (hexadecimal digits and a checksum byte):
//   _<key>=<protected_ini_header, 74 digits>
//   <key>=<the scrambled bytes, 2n + 2 digits>
// Scrambling hides the value from casual reading only (see scrambler.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/win/types.h"

namespace Keelbase {

// Stored format, little-endian.
struct protected_ini_header {
    char magic[4];           // "QVRG"
    std::uint32_t version;   // 1
    std::uint32_t length;    // n, scrambled bytes
    std::uint32_t type;      // 1 text, 4 number
    std::uint32_t present;   // 1; 0 is refused
    std::uint8_t digest[16]; // MD5 of the n scrambled bytes
};
static_assert(sizeof(protected_ini_header) == 36);
static_assert(offsetof(protected_ini_header, length) == 8);
static_assert(offsetof(protected_ini_header, present) == 16);
static_assert(offsetof(protected_ini_header, digest) == 20);

inline constexpr std::uint32_t kIniText = 1;
inline constexpr std::uint32_t kIniNumber = 4;

class CBaseIniReader {
public:
    CBaseIniReader() = default;
    virtual ~CBaseIniReader() = default;
    CBaseIniReader(const CBaseIniReader&) = delete;
    CBaseIniReader& operator=(const CBaseIniReader&) = delete;

    // Reads the file (a system path). False for an empty path and when the file cannot
    // be opened; a missing file keeps the path so that later writes create it, any
    // other failure makes the reader read-only.
    virtual bool Load(std::u16string_view path);
    virtual bool GetInt(std::u16string_view section, std::u16string_view key, std::int32_t& out);
    virtual bool GetString(std::u16string_view section, std::u16string_view key, std::u16string& out);
    // "section.key"
    virtual bool GetQualifiedInt(std::u16string_view name, std::int32_t& out) = 0;
    virtual bool GetQualifiedString(std::u16string_view name, std::u16string& out) = 0;
    virtual bool GetSection(std::u16string_view section, std::map<std::u16string, std::u16string>& out) = 0;
    virtual bool SetInt(std::u16string_view section, std::u16string_view key, std::int32_t value);
    virtual bool SetString(std::u16string_view section, std::u16string_view key, std::u16string_view value);
    virtual bool AddEntry(std::u16string_view section, std::u16string_view key, std::u16string_view value,
                          bool overwrite) = 0;
    // One line (or one piece of a line longer than 1023 bytes) in the ANSI code page.
    virtual void ParseLine(std::string_view line);

    const std::u16string& path() const { return path_; }
    std::uint32_t entry_count() const { return entry_count_; }
    std::uint32_t section_count() const { return section_count_; }

protected:
    std::u16string path_;  // empty: may not write
    std::u16string current_section_;
    std::uint32_t entry_count_ = 0;
    std::uint32_t section_count_ = 0;
};

class CObfuscatedIniReader : public CBaseIniReader {
public:
    struct Entry {
        std::u16string value;
        bool decoded = false;  // read from protected storage or written through this reader
        std::int32_t type = kIniText;
    };

    ~CObfuscatedIniReader() override;

    bool Load(std::u16string_view path) override;
    bool GetQualifiedInt(std::u16string_view name, std::int32_t& out) override;
    bool GetQualifiedString(std::u16string_view name, std::u16string& out) override;
    bool GetSection(std::u16string_view section, std::map<std::u16string, std::u16string>& out) override;
    // Both write a protected entry.
    bool SetInt(std::u16string_view section, std::u16string_view key, std::int32_t value) override;
    bool SetString(std::u16string_view section, std::u16string_view key, std::u16string_view value) override;
    bool AddEntry(std::u16string_view section, std::u16string_view key, std::u16string_view value,
                  bool overwrite) override;

    // Lookups return only protected values while this is on (the default).
    void SetProtectedOnly(bool on) { protected_only_ = on; }
    bool ProtectedOnly() const { return protected_only_; }

    const Entry* FindEntry(std::u16string_view qualified_name) const;
    void DecodeProtectedEntry(std::u16string_view qualified_name, std::u16string_view header_text);
    void UpdateEntry(std::u16string_view section, std::u16string_view key, std::u16string value, std::int32_t type);
    // 0, or a Win32 code: scrambles `data` into `out` and fills the header.
    static DWORD ProtectValue(const void* data, std::uint32_t length, std::uint32_t type,
                              protected_ini_header& header, std::string& out);
    // 0, ERROR_INVALID_DATA for a digest, length or magic mismatch, 6001 when descrambling fails.
    static DWORD UnprotectValue(const protected_ini_header& header, const void* data, std::uint32_t length,
                                std::string& out);

private:
    using Section = std::unordered_map<std::u16string, Entry>;
    std::unordered_map<std::u16string, std::u16string> headers_;  // "section.key" → header text
    std::unordered_map<std::u16string, Section> sections_;
    bool protected_only_ = true;
};

// Decodes the first 36 bytes of a header line's digits; false unless the magic is "QVRG",
// the version 1 and the present flag set.
bool parse_protected_ini_header(std::u16string_view text, protected_ini_header& out);
// Two digits per byte, `count` bytes at most; stops early (true) when the text ends
// between pairs; a pair that is not hexadecimal gives 0; false when only blanks remain.
bool hex_to_bytes(std::u16string_view text, void* output, std::size_t count);

}  // namespace Keelbase
