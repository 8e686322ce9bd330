// The profiler stand-in: a few deterministic features of a file (its PE headers, its
// metadata, its place) and of a process (/proc). Every call works on its own arguments
// only, so calls for different objects run at once.
#include "reputation/server/profiler/profiler.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "host/path/drives.h"
#include "reputation/engine/values.h"
#include "reputation/runtime/rvn_rts.h"
#include "reputation/utils/pe_file.h"

namespace Rvn {
namespace {

// Returned when the item block can't be allocated, when computing throws, and by the two reserved
// slots; the feature getters return 0 on success.
constexpr std::uint32_t kFailed = 0xC0310021;
constexpr std::uint32_t kInvalidArgument = 0xC0310023;

// The second number groups entries by the call that yields them: 0 for GetStaticFileFeatures, 1
// for GetFileEnvironmentFeatures. A feature added to either call needs its row here too, as
// callers learn the list from this table.
const RvnProfilerFeature kFileFeatures[] = {
    {RVN_ITEM_ID_PROFILE_FEATURE_FILE_SIZE, 0},
    {RVN_ITEM_ID_PROFILE_FEATURE_FILE_ATTRIBUTES, 0},
    {RVN_ITEM_ID_PROFILE_FEATURE_FILE_CREATE_TIME, 0},
    {RVN_ITEM_ID_PROFILE_FEATURE_FILE_PE_TIME, 0},
    {RVN_ITEM_ID_PROFILE_FEATURE_PACKED_HEURISTIC, 0},
    {RVN_ITEM_ID_PROFILE_FEATURE_PUBLIC_PACKER_TYPE, 0},
    {RVN_ITEM_ID_PROFILE_FEATURE_APPENDED_DATA_SIZE, 0},
    {RVN_ITEM_ID_PROFILE_FEATURE_OVERLAY_SIZE, 0},
    {RVN_ITEM_ID_PROFILE_FEATURE_PHYSICAL_SECTION_RATIOS, 0},
    {RVN_ITEM_ID_PROFILE_FEATURE_VIRTUAL_SECTION_RATIOS, 0},
    {RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_SECTIONS, 0},
    {RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_FUNCTION_IMPORTS, 0},
    {RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_DLL_IMPORTS, 0},
    {RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_FUNCTION_EXPORTS, 0},
    {RVN_ITEM_ID_PROFILE_FEATURE_INITIALIZED_DATA_SECTION_SIZE, 0},
    {RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, 0},
    {RVN_ITEM_ID_PROFILE_FEATURE_API_USAGE, 0},
    {RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK, 0},
    {RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK, 0},
    {RVN_ITEM_ID_PROFILE_FEATURE_ADD_REMOVE_PROGRAMS, 1},
    {RVN_ITEM_ID_PROFILE_FEATURE_FILE_REGISTERED_AS_A_SERVICE, 1},
    {RVN_ITEM_ID_PROFILE_FEATURE_AUTO_RUN_ENABLED, 1},
    {RVN_ITEM_ID_PROFILE_FEATURE_INTERNET_ZONE, 1},
};
const RvnProfilerFeature kProcessFeatures[] = {
    {RVN_ITEM_ID_PROFILE_FEATURE_PROCESS_MASK, 2},
    {RVN_ITEM_ID_PROFILE_FEATURE_WINDOWS_APP, 2},
};

// Two-step protocol: with a null features pointer only the needed count is written, then the
// caller comes back with a buffer and its capacity in count. A capacity of 30 for the 23 file
// features is lowered to 23; a capacity of 10 returns 0 and copies nothing. Here 1 means success,
// unlike the feature getters, where 0 does.
std::uint32_t Serve(RvnProfilerFeatureArray* array, const RvnProfilerFeature* list, std::uint32_t count) {
    if (!array) return 0;
    if (!array->features) {
        array->count = count;
        return 1;
    }
    if (array->count < count) return 0;
    std::copy(list, list + count, array->features);
    array->count = count;
    return 1;
}

using Entries = std::vector<std::pair<std::uint32_t, std::uint64_t>>;

// One RvnAlloc block: the count, then the entries.
std::uint32_t Hand(const Entries& entries, RvnProfilerItemList* out) {
    // The caller is given a pointer 8 bytes into this block, so the address to free is the one 8
    // bytes before entries.
    auto* block = static_cast<std::uint8_t*>(RvnAlloc(8 + entries.size() * sizeof(RvnItem)));
    if (!block) return kFailed;
    const std::uint64_t count = entries.size();
    std::memcpy(block, &count, 8);
    auto* items = reinterpret_cast<RvnItem*>(block + 8);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The block is untyped memory, so each item is constructed in place before its fields are
        // set.
        RvnItem* item = new (items + i) RvnItem{};
        item->id = entries[i].first;
        item->value.set_uint64(entries[i].second);
    }
    // Written last, so a failed allocation leaves the caller's list untouched.
    out->count = count;
    out->entries = items;
    return 0;
}

// Device and inode together name a file whatever path leads to it, so links and differently
// spelled paths still compare equal.
struct Identity {
    bool ok = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

// stat follows symbolic links, which is what turns /proc/<pid>/exe into the identity of the image
// itself. An empty path or a failed stat gives ok = false.
Identity IdentityOf(const std::string& linux_path) {
    struct stat st {};
    if (linux_path.empty() || ::stat(linux_path.c_str(), &st) != 0) return {};
    return {true, st.st_dev, st.st_ino};
}

// Both sides must be ok, otherwise two failed lookups, both 0/0, would count as the same file.
bool SameFile(const Identity& a, const Identity& b) { return a.ok && b.ok && a.dev == b.dev && a.ino == b.ino; }

// An empty result stands for a null, empty or unconvertible path; IdentityOf and StaticFeatures
// both take it as no file to look up.
std::string LinuxPathOf(IRvnFileStream* stream) {
    const char16_t* path = stream->GetPath();
    if (!path || !*path) return {};
    std::error_code ec;
    auto p = host::path::to_linux(host::WinPath(path), ec);
    return ec ? std::string() : p.str();
}

// Upper-cased A-Z only, backslashes as separators.
std::u16string Folded(const char16_t* path) {
    std::u16string s = path ? path : u"";
    for (char16_t& c : s) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
        if (c == u'/') c = u'\\';
    }
    return s;
}

// Bits: 0x8 for system folders, 0x10 for temporary ones, 0x100 for a downloads folder.
// Z:/tmp/Downloads/a.exe folds to Z:\TMP\DOWNLOADS\A.EXE and gives 0x110. A null path gives 0.
std::uint64_t LocationMask(const char16_t* path) {
    const std::u16string p = Folded(path);
    // Drops a drive prefix such as Z: so that the folder tests start at the root backslash. This
    // is a view into p, which must outlive it.
    const std::u16string_view rest = p.size() > 2 && p[1] == u':' ? std::u16string_view(p).substr(2) : p;
    auto under = [&](std::u16string_view folder) { return rest.starts_with(folder); };
    std::uint64_t mask = 0;
    if (under(u"\\USR\\") || under(u"\\BIN\\") || under(u"\\SBIN\\") || under(u"\\LIB\\") || under(u"\\LIB64\\"))
        mask |= 0x8;
    if (under(u"\\TMP\\") || under(u"\\VAR\\TMP\\") || under(u"\\DEV\\SHM\\")) mask |= 0x10;
    // Searched anywhere in the path, since a downloads folder usually sits below a user's home and
    // not at the root.
    if (p.find(u"\\DOWNLOADS\\") != std::u16string::npos) mask |= 0x100;
    return mask;
}

// Percent (1 to 100) of `whole` that `part` is; at least 1 so that every byte of a ratio
// word is set.
std::uint64_t Percent(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) return 1;
    // The division truncates, so 3 of 1000 becomes 0 and is lifted to 1. The upper bound holds
    // when header fields claim more than the whole.
    return std::clamp<std::uint64_t>(part * 100 / whole, 1, 100);
}

constexpr DWORD kScnCode = 0x20, kScnInitialised = 0x40, kScnExecute = 0x20000000, kScnWrite = 0x80000000;

// Filled twice by StaticFeatures: once with sizes on disk against the file size, once with sizes
// in memory against SizeOfImage.
struct Shares {
    std::uint64_t headers = 0, code = 0, data = 0, resources = 0, whole = 0;
};

// Five bytes, low to high: headers, code, initialised data, resources, the rest.
std::uint64_t RatioWord(const Shares& s) {
    const std::uint64_t known = s.headers + s.code + s.data + s.resources;
    // Header sizes can add up to more than the whole; the test keeps the unsigned subtraction from
    // wrapping.
    const std::uint64_t rest = s.whole > known ? s.whole - known : 0;
    // Each percentage is at most 100 and so stays inside its byte. With headers 1024, code 4096,
    // data 2048, no resources and a whole of 8192, the bytes are 12, 50, 25, 1 and 12, giving
    // 0x0C0119320C.
    return Percent(s.headers, s.whole) | Percent(s.code, s.whole) << 8 | Percent(s.data, s.whole) << 16 |
           Percent(s.resources, s.whole) << 24 | Percent(rest, s.whole) << 32;
}

bool SectionNamed(const IMAGE_SECTION_HEADER& s, const char* name) {
    // A section name of full length has no terminator in the header; the ninth byte supplies it
    // for strcmp.
    char text[9] = {};
    std::memcpy(text, s.Name, 8);
    return std::strcmp(text, name) == 0;
}

// Converts Unix time to Windows file time, which counts 100 ns ticks from 1601; the delta is the
// seconds from 1601 to 1970. One second and 500 ns after the epoch gives 116444736010000005. Times
// before 1970 become 0.
std::uint64_t FileTimeOf(const struct statx_timestamp& t) {
    constexpr std::uint64_t kEpochDelta = 11644473600ull;
    if (t.tv_sec < 0) return 0;
    return (static_cast<std::uint64_t>(t.tv_sec) + kEpochDelta) * 10000000ull + t.tv_nsec / 100;
}

// The image file of a process and its parent and owner, from /proc.
struct ProcessFacts {
    bool alive = false;
    Identity image;
    std::uint32_t parent = 0;
    // Stays at this value when no Uid line was read, so an unknown owner is not mistaken for root,
    // which is 0.
    std::uint32_t uid = 0xFFFFFFFF;
};

// The image file of a process alone (no status read: it is asked per scanned file).
Identity ImageOf(std::uint32_t pid) {
    return pid == 0 ? Identity{} : IdentityOf("/proc/" + std::to_string(pid) + "/exe");
}

// alive means that the status file could be opened. The image is looked up separately and may be
// not ok for a live process, so test the two independently.
ProcessFacts FactsOf(std::uint32_t pid) {
    ProcessFacts f;
    if (pid == 0) return f;
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream status(dir + "/status");
    if (!status) return f;
    f.alive = true;
    std::string line;
    while (std::getline(status, line)) {
        // The offsets 5 and 4 are the label lengths; strtoul skips the tab that follows.
        if (line.starts_with("PPid:")) f.parent = static_cast<std::uint32_t>(std::strtoul(line.c_str() + 5, nullptr, 10));
        // The line holds the real, effective, saved and filesystem ids; strtoul stops after the
        // first, so this is the real uid.
        if (line.starts_with("Uid:")) f.uid = static_cast<std::uint32_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
    }
    f.image = ImageOf(pid);
    return f;
}

class Profiler final : public IRvnProfiler {
public:
    std::uint32_t AddRef() override { return ++refs_; }
    std::uint32_t Release() override {
        // The count is kept in a local because refs_ is gone after the delete, and so that only
        // the call that reached 0 deletes.
        const std::uint32_t left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    std::uint32_t Reserved3() override { return kFailed; }
    void SetIOManager(Ztk::Client::ZtkIOManager* manager) override { io_.store(manager); }
    std::uint32_t GetFileFeatureList(RvnProfilerFeatureArray* array) override {
        return Serve(array, kFileFeatures, std::size(kFileFeatures));
    }
    std::uint32_t GetProcessFeatureList(RvnProfilerFeatureArray* array) override {
        return Serve(array, kProcessFeatures, std::size(kProcessFeatures));
    }
    std::uint32_t GetStaticFileFeatures(IRvnFileStream* stream, std::uint32_t pid, CPEFile* pe,
                                        RvnProfilerItemList* out) override {
        // pe is dereferenced inside the lambda, which Guard runs only after its null checks.
        // Capturing by reference is fine because Guard calls it before returning.
        return Guard(stream, pe, out, [&] { return StaticFeatures(stream, pid, *pe); });
    }
    // Bits: 0x1 when actor is the target's parent, 0x2 when the target's real uid is 0, 0x4 when
    // its image is the stream's file; all three give 7. A target that has already exited gives a
    // mask of 0 and still counts as success.
    std::uint32_t GetProcessFeatures(IRvnFileStream* stream, std::uint32_t target, std::uint32_t actor, CPEFile* pe,
                                     RvnProfilerItemList* out) override {
        return Guard(stream, pe, out, [&] {
            const ProcessFacts facts = FactsOf(target);
            std::uint64_t mask = 0;
            if (facts.alive && actor != 0 && facts.parent == actor) mask |= 0x1;
            if (facts.alive && facts.uid == 0) mask |= 0x2;
            if (SameFile(facts.image, IdentityOf(LinuxPathOf(stream)))) mask |= 0x4;
            return Entries{{RVN_ITEM_ID_PROFILE_FEATURE_PROCESS_MASK, mask}};
        });
    }
    std::uint32_t GetWindowsAppFeature(IRvnFileStream* stream, std::uint32_t, std::uint32_t, CPEFile* pe,
                                       RvnProfilerItemList* out) override {
        return Guard(stream, pe, out, [&] {
            // In the PE format subsystem 2 is a Windows GUI program and 3 a console one; others,
            // such as native, report 0.
            const WORD subsystem = pe->GetNtHeaders()->OptionalHeader.Subsystem;
            return Entries{{RVN_ITEM_ID_PROFILE_FEATURE_WINDOWS_APP, subsystem == 2 || subsystem == 3 ? 1u : 0u}};
        });
    }
    std::uint32_t Reserved10() override { return kFailed; }
    std::uint32_t GetFileEnvironmentFeatures(IRvnFileStream* stream, std::uint32_t, std::uint32_t, CPEFile* pe,
                                             RvnProfilerItemList* out) override {
        // Nothing on this platform registers programs, services, auto-runs or zones.
        return Guard(stream, pe, out, [] {
            return Entries{{RVN_ITEM_ID_PROFILE_FEATURE_ADD_REMOVE_PROGRAMS, 0},
                           {RVN_ITEM_ID_PROFILE_FEATURE_FILE_REGISTERED_AS_A_SERVICE, 0},
                           {RVN_ITEM_ID_PROFILE_FEATURE_AUTO_RUN_ENABLED, 0},
                           {RVN_ITEM_ID_PROFILE_FEATURE_INTERNET_ZONE, 0}};
        });
    }

private:
    // Shared frame of the feature getters: check the pointers, then the PE, then compute and hand
    // over the items. The null checks must come before IsValid. Exceptions, such as a failed
    // allocation in a vector or string, end here as kFailed instead of crossing the interface.
    template <class F>
    std::uint32_t Guard(IRvnFileStream* stream, CPEFile* pe, RvnProfilerItemList* out, F&& compute) {
        if (!out || !stream || !pe) return kInvalidArgument;
        if (!pe->IsValid()) return kInvalidArgument;
        try {
            return Hand(compute(), out);
        } catch (...) {
            return kFailed;
        }
    }

    // Collects the values from the PE headers, the file's metadata and its path, in the order of
    // the group 0 rows in kFileFeatures.
    static Entries StaticFeatures(IRvnFileStream* stream, std::uint32_t pid, CPEFile& pe) {
        const std::uint64_t size = stream->GetSize();
        const IMAGE_NT_HEADERS64& nt = *pe.GetNtHeaders();
        const DWORD count = pe.GetNumberOfSections();
        const IMAGE_SECTION_HEADER* sections = pe.GetSectionHeaders();
        // When false, the section loop is skipped and the static mask, packed score, overlay and
        // both ratio words stay 0.
        const bool is_pe = nt.Signature != 0 && sections;

        Shares physical, virtual_;
        physical.whole = size;
        virtual_.whole = nt.OptionalHeader.SizeOfImage;
        physical.headers = virtual_.headers = nt.OptionalHeader.SizeOfHeaders;
        std::uint64_t mask = 0, data_size = 0, packed = 0;
        const DWORD entry = nt.OptionalHeader.AddressOfEntryPoint;
        // An entry point of 0 means that the image has none, as some DLLs do, so it must not count
        // as lying outside code.
        bool entry_executable = entry == 0;
        for (DWORD i = 0; is_pe && i < count; ++i) {
            const IMAGE_SECTION_HEADER& s = sections[i];
            const std::uint64_t raw = s.SizeOfRawData, virt = s.Misc.VirtualSize;
            const bool resources = SectionNamed(s, ".rsrc");
            // The order of the tests matters: an executable .rsrc counts as code, and .rsrc is
            // tested before initialised data because it normally carries that flag too. Sections
            // that match none end up in the rest byte of the ratio word.
            if (s.Characteristics & (kScnCode | kScnExecute)) {
                physical.code += raw;
                virtual_.code += virt;
            } else if (resources) {
                physical.resources += raw;
                virtual_.resources += virt;
            } else if (s.Characteristics & kScnInitialised) {
                physical.data += raw;
                virtual_.data += virt;
            }
            // Goes by name alone, apart from the split above, so a .data section marked executable
            // is counted both here and as code.
            if (SectionNamed(s, ".data")) data_size += raw;
            // The packed score gains 4 for each section that is both writable and executable.
            // Three sections, the last of them writable, executable and holding the entry point,
            // score 4 + 2 = 6.
            if ((s.Characteristics & kScnExecute) && (s.Characteristics & kScnWrite)) {
                mask |= 0x80;
                packed += 4;
            }
            // The larger of the two sizes covers sections whose virtual size is 0 or below the raw
            // size. The 64-bit type keeps the sum from wrapping at 4 GB.
            if (entry >= s.VirtualAddress && entry < s.VirtualAddress + std::max<std::uint64_t>(virt, raw) &&
                (s.Characteristics & (kScnCode | kScnExecute))) {
                entry_executable = true;
                // An entry point in the last of several sections adds 2.
                if (i + 1 == count && count > 1) packed += 2;
            }
        }
        if (is_pe) {
            if (!entry_executable) {
                mask |= 0x1;
                packed += 2;
            }
            // Static mask bits: 0x2 for a DLL, 0x400 for a CLR header (directory 14), 0x800 for
            // the native subsystem, 0x8000 for no resource directory (directory 2).
            if (nt.FileHeader.Characteristics & IMAGE_FILE_DLL) mask |= 0x2;
            if (nt.OptionalHeader.DataDirectory[14].VirtualAddress != 0) mask |= 0x400;
            if (nt.OptionalHeader.Subsystem == 1) mask |= 0x800;
            if (nt.OptionalHeader.DataDirectory[2].VirtualAddress == 0) mask |= 0x8000;
        }

        // Bytes behind the last section: the symbol table and a signature are the linker's
        // and the signer's; anything else is overlay, anything behind a signature appended.
        const std::uint64_t end = pe.GetEndOfRawData();
        // With a size of 10000, section data ending at 8000 and a signature of 600 bytes at 9000,
        // overlay is 1000 and appended is 400. Without the signature, overlay is 2000 and appended
        // 0.
        std::uint64_t overlay_end = size, appended = 0;
        const IMAGE_DATA_DIRECTORY& certificates = nt.OptionalHeader.DataDirectory[4];
        // Unlike the other directories, this one holds a file offset, so it can be compared with
        // end directly.
        if (certificates.VirtualAddress != 0 && certificates.VirtualAddress >= end) {
            overlay_end = std::min<std::uint64_t>(overlay_end, certificates.VirtualAddress);
            const std::uint64_t signed_end = std::uint64_t{certificates.VirtualAddress} + certificates.Size;
            appended = size > signed_end ? size - signed_end : 0;
        }
        // The overlay stops at whichever comes first, symbol table or signature. A table that
        // starts before end lies within the section data and is ignored.
        if (nt.FileHeader.PointerToSymbolTable != 0 && nt.FileHeader.PointerToSymbolTable >= end)
            overlay_end = std::min<std::uint64_t>(overlay_end, nt.FileHeader.PointerToSymbolTable);
        const std::uint64_t overlay = is_pe && overlay_end > end ? overlay_end - end : 0;

        // May be null, so each use tests it; the import counts and API bits are then 0.
        IImportAddressTable* imports = pe.GetImportTable();
        std::uint64_t api = 0;
        // One hit is enough: 0x40 for functions that reach into other processes, 0x10 for the
        // keyboard and hook functions below.
        for (const char* name : {"WriteProcessMemory", "CreateRemoteThread", "VirtualAllocEx"})
            if (imports && imports->HasFunction(name, 0)) api |= 0x40;
        for (const char* name : {"SetWindowsHookExA", "SetWindowsHookExW", "GetAsyncKeyState"})
            if (imports && imports->HasFunction(name, 0)) api |= 0x10;

        const std::string linux_path = LinuxPathOf(stream);
        std::uint64_t attributes = 0, created = 0;
        struct statx sx {};
        if (!linux_path.empty() &&
            ::statx(AT_FDCWD, linux_path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
            // Bit 0x1 means that no one has write permission: mode 0444 sets it, 0644 does not.
            // Bit 0x2 marks a name with a leading dot, hidden by Unix custom.
            if ((sx.stx_mode & 0222) == 0) attributes |= 0x1;
            const std::size_t slash = linux_path.rfind('/');
            if (linux_path.compare(slash == std::string::npos ? 0 : slash + 1, 1, ".") == 0) attributes |= 0x2;
            // Not every filesystem records a birth time; stx_mask tells whether one was returned,
            // and the inode change time stands in otherwise.
            created = FileTimeOf((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime);
        }
        std::uint64_t environment = 0;
        // Set when the given process runs from the very file being profiled; pid 0 means no
        // process.
        if (pid != 0 && SameFile(ImageOf(pid), IdentityOf(linux_path))) environment |= 0x1;

        return Entries{
            {RVN_ITEM_ID_PROFILE_FEATURE_FILE_SIZE, size},
            {RVN_ITEM_ID_PROFILE_FEATURE_FILE_ATTRIBUTES, attributes},
            {RVN_ITEM_ID_PROFILE_FEATURE_FILE_CREATE_TIME, created},
            {RVN_ITEM_ID_PROFILE_FEATURE_FILE_PE_TIME, nt.FileHeader.TimeDateStamp},
            {RVN_ITEM_ID_PROFILE_FEATURE_PACKED_HEURISTIC, packed},
            {RVN_ITEM_ID_PROFILE_FEATURE_PUBLIC_PACKER_TYPE, 0},
            {RVN_ITEM_ID_PROFILE_FEATURE_APPENDED_DATA_SIZE, appended},
            {RVN_ITEM_ID_PROFILE_FEATURE_OVERLAY_SIZE, overlay},
            {RVN_ITEM_ID_PROFILE_FEATURE_PHYSICAL_SECTION_RATIOS, is_pe ? RatioWord(physical) : 0},
            {RVN_ITEM_ID_PROFILE_FEATURE_VIRTUAL_SECTION_RATIOS, is_pe ? RatioWord(virtual_) : 0},
            {RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_SECTIONS, count},
            {RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_FUNCTION_IMPORTS, imports ? imports->GetFunctionCount() : 0},
            {RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_DLL_IMPORTS, imports ? imports->GetModuleCount() : 0},
            {RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_FUNCTION_EXPORTS, pe.GetNumberOfExportedFunctions()},
            {RVN_ITEM_ID_PROFILE_FEATURE_INITIALIZED_DATA_SECTION_SIZE, data_size},
            {RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, mask},
            {RVN_ITEM_ID_PROFILE_FEATURE_API_USAGE, api},
            {RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK, environment},
            {RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK, LocationMask(stream->GetPath())},
        };
    }

    // Starts at 1: the creator owns the first reference and gives it up with Release.
    std::atomic<std::uint32_t> refs_{1};
    // Borrowed; files are read through the streams handed in.
    std::atomic<Ztk::Client::ZtkIOManager*> io_{nullptr};
};

}  // namespace
}  // namespace Rvn

// The caller receives one reference, or null when memory runs out, since the nothrow form keeps an
// exception from leaving this C entry point.
extern "C" __attribute__((visibility("default"))) Rvn::IRvnProfiler* CreateIRvnProfiler(std::uint32_t) {
    return new (std::nothrow) Rvn::Profiler();
}
