// Resource data of executable images: the PE resource directory (type, name,
// language, data) read from a PE file, from an ELF file of ours that carries the
// same bytes in a note, or from a module loaded in this process.
//
// Every read is bounds-checked against the bytes that exist: a malformed image
// gives a Win32 error code, never a read outside its bytes. Functions return
// ERROR_SUCCESS (0) or that code:
//   ERROR_BAD_EXE_FORMAT          not a PE or ELF image, or malformed headers;
//   ERROR_RESOURCE_DATA_NOT_FOUND an image without resource data;
//   ERROR_RESOURCE_TYPE_NOT_FOUND, ERROR_RESOURCE_NAME_NOT_FOUND,
//   ERROR_RESOURCE_LANG_NOT_FOUND the lookup found no such resource;
//   ERROR_INVALID_DATA            a malformed resource directory or data entry;
//   ERROR_READ_FAULT              the file could not be read (it shrank, say).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/win/types.h"

namespace host::resources {

// Bytes to parse.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Copies n bytes at offset; false when any of them lies outside or cannot be read.
    virtual bool read(std::uint64_t offset, void* out, std::size_t n) const = 0;
    // The bytes themselves when the source is memory; null for a file.
    virtual const std::byte* memory() const { return nullptr; }
};

// Bytes in memory; `keep` holds whatever owns them.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::span<const std::byte> bytes, std::shared_ptr<const void> keep = {})
        : bytes_(bytes), keep_(std::move(keep)) {}
    std::uint64_t size() const override { return bytes_.size(); }
    bool read(std::uint64_t offset, void* out, std::size_t n) const override;
    const std::byte* memory() const override { return bytes_.data(); }

private:
    std::span<const std::byte> bytes_;
    std::shared_ptr<const void> keep_;
};

// A regular file opened read-only (never a FIFO or a device). Reads use pread, so a
// file that shrinks while it is read gives a read error, never a fault.
class FileSource final : public ByteSource {
public:
    // Null, with the Win32 code in `error`, when the file cannot be opened.
    static std::shared_ptr<FileSource> open(const std::filesystem::path& path, DWORD& error);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, void* out, std::size_t n) const override;

private:
    FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    int fd_;
    std::uint64_t size_;
};

// The resource directory of one image, and how RVAs map to bytes of the source.
struct ResourceSection {
    struct Range {
        std::uint32_t rva = 0;
        std::uint32_t size = 0;
        std::uint64_t offset = 0;  // in the source
    };
    std::shared_ptr<const ByteSource> source;
    std::uint64_t root = 0;    // offset of the root directory in the source
    std::uint64_t extent = 0;  // bytes from the root on that the directory may use
    std::uint32_t root_rva = 0;
    std::vector<Range> ranges;

    // The source offset of [rva, rva + size), when those bytes exist.
    std::optional<std::uint64_t> offset_of(std::uint32_t rva, std::uint32_t size) const;
};

DWORD open_pe_resources(std::shared_ptr<const ByteSource> source, ResourceSection& out);
DWORD open_elf_resources(std::shared_ptr<const ByteSource> source, ResourceSection& out);
// PE or ELF, told apart by the first bytes.
DWORD open_image_resources(std::shared_ptr<const ByteSource> source, ResourceSection& out);
DWORD open_file_resources(const std::filesystem::path& path, ResourceSection& out);
// A module loaded in this process, given the address its ELF header is mapped at;
// null is the main program. ERROR_MOD_NOT_FOUND when no loaded module starts there.
DWORD open_loaded_module_resources(const void* base, ResourceSection& out);
// The address of the mapped ELF header of the loaded module that holds `address`;
// null when no loaded module holds it.
const void* loaded_module_base(const void* address);

// How our ELF programs and libraries carry resource data: one note, owner
// "Halvo.rsrc", type 1, in an allocated note section (.note.halvo.rsrc) that a
// PT_NOTE segment covers. Its descriptor is this header followed by `size` bytes:
// the .rsrc section of a resource-only PE image made from the same source, which
// the header's `rva` places as it was in that image.
namespace note {
inline constexpr std::string_view kOwner = "Halvo.rsrc";  // namesz 11: the same layout for 4- and 8-aligned notes
inline constexpr std::uint32_t kType = 1;
inline constexpr char kMagic[4] = {'H', 'R', 'S', 'C'};
inline constexpr std::uint32_t kVersion = 1;
struct Header {
    char magic[4];
    std::uint32_t version;
    std::uint32_t rva;
    std::uint32_t size;
};
static_assert(sizeof(Header) == 16);
}  // namespace note

// A resource type or name: an integer id (MAKEINTRESOURCE, or "#123") or a string,
// compared without regard to case.
class ResourceName {
public:
    ResourceName() = default;
    ResourceName(WORD id) : id_(id) {}  // NOLINT: ids read naturally as names
    ResourceName(std::u16string_view name);
    // From a Win32 argument: an integer resource or a zero-terminated string.
    static ResourceName from_win32(LPCWSTR p);
    // A name as a resource directory stores it (no "#123" reading).
    static ResourceName from_directory(std::u16string name);

    bool is_id() const { return id_.has_value(); }
    WORD id() const { return id_.value_or(0); }
    const std::u16string& name() const { return name_; }
    bool operator==(const ResourceName& o) const = default;

private:
    std::optional<WORD> id_;
    std::u16string name_;
};

// One resource: where its bytes are and what it is.
struct ResourceEntry {
    ResourceName type, name;
    WORD language = 0;
    std::uint32_t rva = 0;
    DWORD size = 0;
    DWORD code_page = 0;
    std::uint64_t offset = 0;       // of the data in the source
    std::uint64_t entry_offset = 0; // of the data entry in the source (identifies the resource)
};

// The language chosen when none is asked for: neutral, user default, system default,
// English (United States), English neutral; else the first the directory lists.
inline constexpr WORD kDefaultLanguages[] = {0x0000, 0x0400, 0x0800, 0x0409, 0x0009};

// With no language, the default choice above. With a language, that language only,
// except LANG_NEUTRAL (0), which makes the default choice.
DWORD find_resource(const ResourceSection& section, const ResourceName& type, const ResourceName& name,
                    std::optional<WORD> language, ResourceEntry& out);
// The first resource of a type, whatever its name, in the default language choice.
DWORD find_first_resource(const ResourceSection& section, const ResourceName& type, ResourceEntry& out);
// Every resource in directory order; `visit` returns false to stop. A directory
// that would make the walk visit more than a million entries is malformed.
DWORD enumerate_resources(const ResourceSection& section, const std::function<bool(const ResourceEntry&)>& visit);
DWORD read_resource(const ResourceSection& section, const ResourceEntry& entry, std::vector<std::byte>& out);

}  // namespace host::resources
