/*
 * Serves the Win32 resource, string, version and image calls from parsed resource directories. A
 * module handle is turned into a cached Image, its directory is searched, and the hit becomes a
 * Record whose address is the HRSRC; image handles are the same addresses. Later calls look that
 * address up among the live records before using it, so dropping an image retires its handles. One
 * mutex guards the caches and records, while the resolver and translator callbacks run outside it.
 * The version calls cache nothing and work in the caller's buffer.
 */
#include "host/resources/resources.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "host/text/utf.h"
#include "host/win/errors.h"

namespace host::resources {
namespace {

struct Image;

// One resource found in an image; an HRSRC (and an image handle) points at it.
struct Record {
    // The image owns its records, so this back pointer holds for as long as the record exists.
    Image* image = nullptr;
    ResourceEntry entry;
    const std::byte* data = nullptr;  // once loaded
    std::vector<std::byte> owned;     // the copy of a file-backed image's bytes
};

// The section is filled in before the image enters a cache and is not changed afterwards, so
// lookups read it without the lock; `dropped` and `records` change only with the lock held.
// Lookups hold a shared pointer, so an image dropped in the middle of one stays in memory until it
// ends.
struct Image {
    ResourceSection section;
    DWORD error = ERROR_SUCCESS;  // ERROR_RESOURCE_DATA_NOT_FOUND for an image without resources
    bool dropped = false;
    ModuleLocation location;      // of an image the resolver named
    // One record per data entry, so finding the same resource twice gives the same HRSRC.
    std::map<std::uint64_t, std::unique_ptr<Record>> records;  // by data entry
};

struct State {
    std::mutex mu;
    std::map<const void*, std::shared_ptr<Image>> loaded;  // by module base; null: the main program
    std::map<HMODULE, std::shared_ptr<Image>> resolved;
    std::map<HMODULE, std::shared_ptr<Image>> data_modules;
    // The records of all images still cached, whichever map holds them.
    std::unordered_set<const Record*> live;
    ModuleResolver resolver;
    PathTranslator translator;
};

// Never destroyed: resources may be asked for while static objects go away.
State& state() {
    static State* s = new State;
    return *s;
}

// Gives an empty resource a non-null address, so that null from load means failure only.
constexpr std::byte kEmpty[1] = {};
constexpr char kSignature[4] = {'F', 'E', '2', 'X'};

bool is_tagged(HMODULE h) { return (reinterpret_cast<std::uintptr_t>(h) & 1) != 0; }

// Called with the lock held.
void drop(State& st, const std::shared_ptr<Image>& image) {
    // Both steps are needed: the mark stops a lookup in progress from adding records, and the
    // erasing makes handles already given out fail. This must run before the image is released,
    // because it reads the records' addresses.
    image->dropped = true;
    for (const auto& [offset, record] : image->records) st.live.erase(record.get());
}

template <typename Map, typename Key>
void erase_image(State& st, Map& map, const Key& key) {
    auto it = map.find(key);
    if (it == map.end()) return;
    drop(st, it->second);
    map.erase(it);
}

// A module loaded in this process (null: the main program), read from its memory.
// ERROR_MOD_NOT_FOUND when no loaded module starts at `base`. The cached image is
// checked against what is mapped now, so a module loaded where another was cannot be
// read through the other's image.
std::shared_ptr<Image> loaded_image(const void* base, DWORD& error) {
    ResourceSection sec;
    // Done on every lookup, before the cache is consulted: it tells whether a module starts at
    // `base` now and gives the root address that the cached image is compared with.
    if ((error = open_loaded_module_resources(base, sec))) return nullptr;
    const std::byte* root = sec.source->memory() + sec.root;
    auto& st = state();
    std::lock_guard lock(st.mu);
    if (auto it = st.loaded.find(base); it != st.loaded.end()) {
        const ResourceSection& cached = it->second->section;
        if (cached.source->memory() + cached.root == root) return it->second;
        drop(st, it->second);
        st.loaded.erase(it);
    }
    auto image = std::make_shared<Image>();
    image->section = std::move(sec);
    st.loaded.emplace(base, image);
    return image;
}

std::shared_ptr<Image> resolved_image(HMODULE h, DWORD& error) {
    auto& st = state();
    ModuleResolver resolver;
    {
        // Copied so that the resolver runs without the lock. The mutex is not recursive, so a
        // resolver that called forget_module under it would lock it twice.
        std::lock_guard lock(st.mu);
        resolver = st.resolver;
    }
    std::optional<ModuleLocation> where;
    if (resolver) where = resolver(h);
    std::lock_guard lock(st.mu);
    auto it = st.resolved.find(h);
    // Reused only while the resolver names the same location. When the handle value now means
    // another file, or nothing, the old image and its HRSRCs are dropped below.
    if (it != st.resolved.end() && where && it->second->location == *where) return it->second;
    if (it != st.resolved.end()) {
        drop(st, it->second);
        st.resolved.erase(it);
    }
    if (!where) {
        error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    auto image = std::make_shared<Image>();
    image->location = *where;
    if (!where->bytes.empty())
        error = open_image_resources(std::make_shared<MemorySource>(where->bytes), image->section);
    else
        error = open_file_resources(where->file, image->section);
    // Failures are not cached, so the next lookup tries again.
    if (error) return nullptr;
    st.resolved.emplace(h, image);
    return image;
}

std::shared_ptr<Image> image_for(HMODULE h, DWORD& error) {
    auto& st = state();
    // A tagged handle that is not in the map was not made here; it goes on to the steps below,
    // since the resolver may know it.
    if (is_tagged(h)) {
        std::lock_guard lock(st.mu);
        if (auto it = st.data_modules.find(h); it != st.data_modules.end()) return it->second;
    }
    // Only ERROR_MOD_NOT_FOUND leads on to the resolver. Any other error, such as a loaded module
    // without resource data, is the final answer.
    if (auto image = loaded_image(h, error); image || error != ERROR_MOD_NOT_FOUND) return image;
    return resolved_image(h, error);
}

HRSRC find(HMODULE h, LPCWSTR type, LPCWSTR name, std::optional<WORD> language) {
    DWORD error = ERROR_SUCCESS;
    auto image = image_for(h, error);
    if (!image) {
        SetLastError(error);
        return nullptr;
    }
    if (image->error) {
        SetLastError(image->error);
        return nullptr;
    }
    ResourceEntry e;
    if ((error = find_resource(image->section, ResourceName::from_win32(type), ResourceName::from_win32(name),
                               language, e))) {
        SetLastError(error);
        return nullptr;
    }
    auto& st = state();
    std::lock_guard lock(st.mu);
    // The search above ran without the lock, so the image may have been dropped meanwhile. A
    // record added now would be listed as live but die with the local `image` pointer.
    if (image->dropped) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The first find of an entry creates an empty slot here and fills it below; later finds reuse
    // the record and its address.
    auto& record = image->records[e.entry_offset];
    if (!record) {
        record = std::make_unique<Record>();
        record->image = image.get();
        record->entry = std::move(e);
        st.live.insert(record.get());
    }
    return reinterpret_cast<HRSRC>(record.get());
}

// Called with the lock held: the record's bytes, read on first use.
const std::byte* load(Record* r, DWORD& error) {
    if (r->data) return r->data;
    if (r->entry.size == 0) return r->data = kEmpty;
    const ResourceSection& sec = r->image->section;
    // Images in memory hand out pointers into the source itself; only a file's bytes are copied
    // into the record.
    if (const std::byte* m = sec.source->memory()) return r->data = m + r->entry.offset;
    if ((error = read_resource(sec, r->entry, r->owned))) return nullptr;
    return r->data = r->owned.data();
}

// The set compares addresses only, so `p` may be stale or arbitrary: it is not dereferenced unless
// it is listed.
Record* live_record(State& st, const void* p) {
    auto* r = static_cast<const Record*>(p);
    return st.live.count(r) ? const_cast<Record*>(r) : nullptr;
}

// For example, "\\?\C:\app\x.dll" loses its prefix, then "C:", and becomes "/app/x.dll". "D:\x",
// "C:x" and "C:/x" give nullopt, because only drive C followed by a backslash is accepted.
std::optional<std::filesystem::path> default_translate(std::u16string_view p) {
    if (p.starts_with(u"\\\\?\\")) p.remove_prefix(4);
    if (!p.empty() && p[0] == u'/') return std::filesystem::path(host::text::to_utf8(p));
    if (p.size() >= 3 && (p[0] == u'C' || p[0] == u'c') && p[1] == u':' && p[2] == u'\\') {
        std::string s = host::text::to_utf8(p.substr(2));
        std::replace(s.begin(), s.end(), '\\', '/');
        return std::filesystem::path(s);
    }
    return std::nullopt;
}

// The version block of a file named by a system path; the last error on failure.
bool read_block(LPCWSTR file, std::vector<std::byte>& block) {
    if (!file) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    auto path = translate_path(std::u16string_view(file, host::text::wcslen16(file)));
    if (!path) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    if (DWORD e = read_version_resource(*path, block)) {
        SetLastError(e);
        return false;
    }
    return true;
}

// The value VerQueryValue* asks for; the block's own length bounds the search.
template <typename Char>
bool query(LPCVOID block, const Char* sub_block, LPVOID* value, VersionValue& v) {
    if (!block || !sub_block || !value) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::u16string sub;
    if constexpr (std::is_same_v<Char, char>)
        sub = host::text::to_utf16(sub_block);
    else
        sub.assign(sub_block, host::text::wcslen16(sub_block));
    // A version block starts with its total length as a WORD. It is copied out with memcpy because
    // the caller's buffer need not be aligned. The value returned points into that buffer and
    // lasts no longer than it does.
    WORD length;
    std::memcpy(&length, block, 2);
    const auto* b = static_cast<const std::byte*>(block);
    if (DWORD e = query_version_value({b, length}, sub, v)) {
        SetLastError(e);
        return false;
    }
    *value = const_cast<std::byte*>(b + v.offset);
    return true;
}

}  // namespace

ModuleResolver set_module_resolver(ModuleResolver resolver) {
    auto& st = state();
    std::lock_guard lock(st.mu);
    std::swap(st.resolver, resolver);
    // These images came from the previous resolver's answers, so the HRSRCs found through them
    // stop working here.
    for (auto& [h, image] : st.resolved) drop(st, image);
    st.resolved.clear();
    return resolver;
}

void forget_module(HMODULE module) {
    auto& st = state();
    std::lock_guard lock(st.mu);
    erase_image(st, st.resolved, module);
    // Null stands for the main program, whose cached image is kept.
    if (module) erase_image(st, st.loaded, static_cast<const void*>(module));
}

PathTranslator set_path_translator(PathTranslator translator) {
    auto& st = state();
    std::lock_guard lock(st.mu);
    std::swap(st.translator, translator);
    return translator;
}

std::optional<std::filesystem::path> translate_path(std::u16string_view system_path) {
    PathTranslator t;
    {
        auto& st = state();
        std::lock_guard lock(st.mu);
        // Copied so that the translator is called without the lock and may itself use the
        // functions here.
        t = st.translator;
    }
    return t ? t(system_path) : default_translate(system_path);
}

HMODULE open_resource_module(const std::filesystem::path& file) {
    auto image = std::make_shared<Image>();
    DWORD e = open_file_resources(file, image->section);
    // An image without resource data still gets a handle; the code is kept in the image, and each
    // later find on the handle reports it.
    if (e && e != ERROR_RESOURCE_DATA_NOT_FOUND) {
        SetLastError(e);
        return nullptr;
    }
    image->error = e;
    // Objects are at least 8-aligned, so the low bit is free to mark our handles.
    auto h = reinterpret_cast<HMODULE>(reinterpret_cast<std::uintptr_t>(image.get()) | 1);
    auto& st = state();
    std::lock_guard lock(st.mu);
    st.data_modules.emplace(h, std::move(image));
    return h;
}

BOOL close_resource_module(HMODULE module) {
    auto& st = state();
    std::lock_guard lock(st.mu);
    if (!st.data_modules.count(module)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Every HRSRC and image handle found in this module becomes invalid, and bytes copied from its
    // file are freed once no lookup holds the image.
    erase_image(st, st.data_modules, module);
    return TRUE;
}

bool is_resource_module(HMODULE module) {
    auto& st = state();
    std::lock_guard lock(st.mu);
    return st.data_modules.count(module) != 0;
}

HMODULE module_from_address(const void* address) {
    return reinterpret_cast<HMODULE>(const_cast<void*>(loaded_module_base(address)));
}

std::optional<std::span<const std::byte>> image_bytes(HANDLE image) {
    auto& st = state();
    std::lock_guard lock(st.mu);
    Record* r = live_record(st, image);
    // `data` is set by the first load, so a resource that was found but not yet loaded gives
    // nullopt.
    if (!r || !r->data) return std::nullopt;
    return std::span<const std::byte>(r->data, r->entry.size);
}

}  // namespace host::resources

using namespace host::resources;

// The name comes before the type here, the reverse of FindResourceExW, hence the swapped
// arguments.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) { return find(module, type, name, std::nullopt); }

HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language) {
    return find(module, type, name, language);
}

// The module argument is ignored, because the record leads to its own image. Loading again returns
// the same address.
HGLOBAL LoadResource(HMODULE, HRSRC resource) {
    auto& st = state();
    std::lock_guard lock(st.mu);
    Record* r = live_record(st, resource);
    if (!r) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    DWORD error = ERROR_SUCCESS;
    const std::byte* p = load(r, error);
    if (!p) SetLastError(error);
    return const_cast<std::byte*>(p);
}

// LoadResource already returns the address of the bytes, so there is nothing left to lock.
LPVOID LockResource(HGLOBAL data) { return data; }

DWORD SizeofResource(HMODULE, HRSRC resource) {
    auto& st = state();
    std::lock_guard lock(st.mu);
    Record* r = live_record(st, resource);
    if (!r) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // An empty resource also gives 0; only the failure above sets the last error.
    return r->entry.size;
}

BOOL FreeResource(HGLOBAL) { return FALSE; }

INT LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, INT buffer_max) {
    if (!buffer || buffer_max < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Failures below then leave an empty string. With buffer_max 0 the buffer is a place for a
    // pointer, so no terminator is written.
    if (buffer_max > 0) buffer[0] = 0;
    // Checked before the block number is cast to WORD, which would otherwise wrap a large id round
    // to another string's block.
    if (id > 0xFFFF) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    // Id 100 is in block 100 / 16 + 1 = 7, at entry 100 % 16 = 4.
    HRSRC block = find(instance, RT_STRING, MAKEINTRESOURCEW(static_cast<WORD>(id / 16 + 1)), std::nullopt);
    if (!block) return 0;
    const auto* data = static_cast<const std::byte*>(LoadResource(instance, block));
    if (!data) return 0;
    const std::size_t size = SizeofResource(instance, block);
    // Sixteen counted strings; an empty one is absent.
    std::size_t pos = 0;
    WORD len = 0;
    for (UINT i = 0;; ++i) {
        // `pos` never passes `size`, because each advance is checked first, so the unsigned
        // subtraction cannot wrap.
        if (size - pos < 2) {
            SetLastError(ERROR_INVALID_DATA);
            return 0;
        }
        std::memcpy(&len, data + pos, 2);
        pos += 2;
        if (std::size_t{len} * 2 > size - pos) {
            SetLastError(ERROR_INVALID_DATA);
            return 0;
        }
        // Stops with `len` and `pos` describing the wanted string; otherwise its text is skipped
        // to reach the next count.
        if (i == id % 16) break;
        pos += std::size_t{len} * 2;
    }
    if (len == 0) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    const auto* text = reinterpret_cast<const WCHAR*>(data + pos);
    if (buffer_max == 0) {
        const WCHAR* p = text;
        std::memcpy(buffer, &p, sizeof p);  // the buffer argument is really a pointer's place
        return len;
    }
    // One place is kept for the terminator: a 10-character string with buffer_max 5 gives 4
    // characters, a zero, and the result 4.
    const INT n = std::min<INT>(len, buffer_max - 1);
    std::memcpy(buffer, text, static_cast<std::size_t>(n) * 2);
    buffer[n] = 0;
    return n;
}

DWORD GetFileVersionInfoSizeW(LPCWSTR file, LPDWORD handle) {
    if (handle) *handle = 0;
    std::vector<std::byte> block;
    if (!read_block(file, block)) return 0;
    return version_buffer_size(block.size());
}

// Reads the file again, as nothing is kept from GetFileVersionInfoSizeW; the handle argument is
// ignored.
BOOL GetFileVersionInfoW(LPCWSTR file, DWORD, DWORD length, LPVOID data) {
    if (!data || length == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::byte> block;
    if (!read_block(file, block)) return FALSE;
    auto* out = static_cast<std::byte*>(data);
    // An 800-byte block in a 500-byte buffer is cut to 500 bytes and its first WORD becomes 500,
    // which is the bound later queries use.
    const std::size_t n = std::min<std::size_t>(block.size(), length);
    std::memcpy(out, block.data(), n);
    if (n < block.size() && n >= 2) {
        // Truncated: the block must not claim bytes the buffer lacks.
        const WORD w = static_cast<WORD>(n);
        std::memcpy(out, &w, 2);
    }
    if (length >= block.size() + sizeof kSignature) std::memcpy(out + block.size(), kSignature, sizeof kSignature);
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR sub_block, LPVOID* value, PUINT length) {
    VersionValue v;
    if (!query(block, sub_block, value, v)) return FALSE;
    if (length) *length = v.length;
    return TRUE;
}

BOOL VerQueryValueA(LPCVOID block, LPCSTR sub_block, LPVOID* value, PUINT length) {
    VersionValue v;
    if (!query(block, sub_block, value, v)) return FALSE;
    // Only text is converted; a binary value is returned in place, as in VerQueryValueW.
    if (!v.text) {
        if (length) *length = v.length;
        return TRUE;
    }
    // Converted text is written behind the block, so the caller's memory must be writable although
    // the parameter is const.
    auto* b = const_cast<std::byte*>(static_cast<const std::byte*>(block));
    WORD size;
    std::memcpy(&size, b, 2);
    if (std::memcmp(b + size, kSignature, sizeof kSignature) != 0) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    std::u16string text(v.length, u'\0');
    std::memcpy(text.data(), b + v.offset, text.size() * 2);
    // Cuts the text at its first zero. Without one, find returns npos, the largest size, and min
    // keeps the whole text.
    text.resize(std::min(text.size(), text.find(u'\0')));
    // UTF-8 can need more room than UTF-16. Two CJK characters and a zero take 6 bytes in UTF-16
    // but 3 + 3 + 1 = 7 in UTF-8, which fails below.
    const std::string utf8 = host::text::to_utf8(text);
    // The value's UTF-16 bytes mark its slot in the scratch space behind the block.
    if (utf8.size() + 1 > std::size_t{v.length} * 2) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The slot mirrors the value's offset: in a 400-byte block, a value at offset 100 goes to 400
    // + 4 + 100 = 504. Asking for the same value again rewrites the same slot.
    std::byte* slot = b + size + sizeof kSignature + v.offset;
    std::memcpy(slot, utf8.c_str(), utf8.size() + 1);
    *value = slot;
    // The length counts the terminating zero.
    if (length) *length = static_cast<UINT>(utf8.size() + 1);
    return TRUE;
}

// Of the flags only LR_LOADFROMFILE matters, and it is refused; the requested width and height are
// ignored.
HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, INT, INT, UINT flags) {
    if (flags & LR_LOADFROMFILE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    LPCWSTR rt = type == IMAGE_BITMAP ? RT_BITMAP
                 : type == IMAGE_ICON ? RT_GROUP_ICON
                 : type == IMAGE_CURSOR ? RT_GROUP_CURSOR
                                        : nullptr;
    if (!rt) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!instance) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    HRSRC r = FindResourceW(instance, name, rt);
    // Loading here sets the record's data, without which image_bytes would return nothing for the
    // handle.
    if (!r || !LoadResource(instance, r)) return nullptr;
    return r;
}

HICON LoadIconW(HINSTANCE instance, LPCWSTR name) {
    return static_cast<HICON>(LoadImageW(instance, name, IMAGE_ICON, 0, 0, LR_SHARED | LR_DEFAULTSIZE));
}

HBITMAP LoadBitmapW(HINSTANCE instance, LPCWSTR name) {
    return static_cast<HBITMAP>(LoadImageW(instance, name, IMAGE_BITMAP, 0, 0, LR_SHARED));
}

BOOL DestroyIcon(HICON icon) { return DeleteObject(icon); }

// Only checks that the handle is live. The record stays, because repeated loads share one handle,
// which therefore still works after this returns TRUE.
BOOL DeleteObject(HGDIOBJ object) {
    auto& st = state();
    std::lock_guard lock(st.mu);
    if (!live_record(st, object)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
