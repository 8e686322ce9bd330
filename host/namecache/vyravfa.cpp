// vyravfa: the name cache over the shared store, and stealth file access.
#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string_view>

#include "host/namecache/files.h"
#include "host/namecache/namecache.h"
#include "host/namecache/store.h"
#include "host/win/errors.h"
#include "host/win/library_object.h"

namespace {

using host::namecache::Store;
using host::namecache::Target;

// Names this library to pin_library.
struct ThisLibrary {};

using host::win::Counted;

// A caller's address of a file. Paths: UTF-16, `size` bytes with the terminator, which
// must be the last unit and the only NUL. Keys: 4 bytes, or 8 whose high half is 0.
DWORD parse_target(DWORD kind, DWORD size, const void* address, Target& target, std::u16string_view* path = nullptr) {
    if (!address) return ERROR_INVALID_PARAMETER;
    if (kind == kNameCacheByPath) {
        // Sizes count bytes including the terminator, so 4 is the shortest path (one character and
        // its NUL) and an odd size cannot be whole units. The upper bound is tested before the
        // buffer is read.
        if (size % 2 != 0 || size < 4 || size > (kNameCacheMaxPathChars + 1) * 2) return ERROR_INVALID_PARAMETER;
        const auto* units = static_cast<const char16_t*>(address);
        // Both the length without the terminator and the terminator's index: a size of 10 gives n
        // = 4, so units 0 to 3 are the path and unit 4 must be NUL.
        std::size_t n = size / 2 - 1;
        if (units[n] != 0) return ERROR_INVALID_PARAMETER;
        std::u16string_view p(units, n);
        // An inner NUL would give the path two meanings, one for code that goes by the size and
        // one for code that stops at the NUL, so it is refused rather than cut.
        if (p.find(u'\0') != std::u16string_view::npos) return ERROR_INVALID_PARAMETER;
        // The view points into the caller's buffer and lasts no longer than it. It is set before
        // the identity lookup, so a set path does not mean that the parse succeeded.
        if (path) *path = p;
        target.by_key = false;
        return host::namecache::identity_of_path(p, target.file);
    }
    if (kind == kNameCacheByKey) {
        // The bytes are copied with memcpy because the address carries no promise of alignment.
        // The 4-byte form is widened through k32, so both sizes meet the same range test.
        std::uint64_t key = 0;
        if (size == 4) {
            std::uint32_t k32 = 0;
            std::memcpy(&k32, address, 4);
            key = k32;
        } else if (size == 8) {
            std::memcpy(&key, address, 8);
        } else {
            return ERROR_INVALID_PARAMETER;
        }
        // A key of a valid size that cannot name a file is "not found", not a bad parameter. An
        // 8-byte key of 0x100000005 stops here; the cast below would otherwise turn it into key 5.
        if (key == 0 || key > 0xFFFFFFFFu) return ERROR_FILE_NOT_FOUND;
        target.by_key = true;
        target.key = static_cast<std::uint32_t>(key);
        return 0;
    }
    return ERROR_INVALID_PARAMETER;
}

// Bounds the record array before a span is built over it. A null array is accepted when the count
// is 0.
DWORD check_records(DWORD count, const void* records) {
    if (count > kNameCacheMaxRecords || (count && !records)) return ERROR_INVALID_PARAMETER;
    return 0;
}

// A null result means failure, with the reason in `status`; callers test the pointer and hand the
// status back.
std::shared_ptr<Store> store(DWORD& status) { return host::namecache::default_store(status); }

// Checks the records, resolves the target and then gets the store, so a malformed call never
// reaches the store. The store answers the attributes in place through the span, while the file
// reference passes through a local copy.
DWORD cache_query(DWORD kind, DWORD size, const void* address, NameCacheFileRef* ref, DWORD count,
                  NameCacheAttribute* attributes) {
    if (DWORD rc = check_records(count, attributes)) return rc;
    // `ref` is input as well as output: its type on entry says whether the caller wants an MD5.
    bool want_md5 = ref && ref->type == kNameCacheRefMd5;
    Target target;
    std::u16string_view path;
    // `path` is filled for path targets and stays empty for keys, which is why the MD5 step below
    // tests by_key.
    if (DWORD rc = parse_target(kind, size, address, target, &path)) return rc;
    DWORD status = 0;
    auto s = store(status);
    if (!s) return status;
    // Built locally, so a failed query leaves the caller's reference, including the type it asked
    // for, as it was.
    NameCacheFileRef out{};
    if (DWORD rc = s->query(target, &out, std::span<NameCacheAttribute>(attributes, count))) return rc;
    // The MD5 is an extra, not a condition of success. When it cannot be had, the type stays as
    // the store's query left it and the call still returns 0, so a caller must look at the type
    // before using md5.
    if (want_md5 && !target.by_key && host::namecache::md5_of_path(path, target.file, out.md5))
        out.type = kNameCacheRefMd5;
    if (ref) *ref = out;
    return 0;
}

// Takes the same steps as cache_query, with no MD5 work. `queried` is the reference from an
// earlier query and goes to the store unchecked; it is null when the call comes through
// AvFiltQuery::SetAttributes.
DWORD cache_write(DWORD kind, DWORD size, const void* address, const NameCacheFileRef* queried, DWORD count,
                  const NameCacheAttribute* attributes) {
    if (DWORD rc = check_records(count, attributes)) return rc;
    Target target;
    if (DWORD rc = parse_target(kind, size, address, target)) return rc;
    DWORD status = 0;
    auto s = store(status);
    if (!s) return status;
    return s->write(target, queried, std::span<const NameCacheAttribute>(attributes, count));
}

// Resolves the target exactly as a query does, so an entry can be named for deletion by path or by
// key. A path whose identity cannot be found returns that error and erases nothing.
DWORD cache_delete(DWORD kind, DWORD size, const void* address) {
    Target target;
    if (DWORD rc = parse_target(kind, size, address, target)) return rc;
    DWORD status = 0;
    auto s = store(status);
    return s ? s->erase(target) : status;
}

// Works on an attribute id rather than a file, so there is no target to parse; the id is passed to
// the store as given.
DWORD cache_reset(DWORD attribute_id) {
    DWORD status = 0;
    auto s = store(status);
    return s ? s->reset(attribute_id) : status;
}

// The descriptor is required and passed by reference, hence the null test before the dereference.
// At most 16 values are accepted, and a null array needs a count of 0.
DWORD cache_define(DWORD attribute_id, const NameCacheAttributeDescriptor* descriptor, DWORD count,
                   const DWORD* values) {
    if (!descriptor || count > 16 || (count && !values)) return ERROR_INVALID_PARAMETER;
    DWORD status = 0;
    auto s = store(status);
    return s ? s->define(attribute_id, *descriptor) : status;
}

// Keeps no state of its own: the methods forward to the cache_ helpers above, which AvFiltQuery
// uses too, so a rule changed in a helper changes for both interfaces. The reserved operations
// hold their places in the interface and refuse with a status instead of acting.
class NameCacheApi final : public Counted<NameCacheApi, INameCacheApi> {
public:
    DWORD Reserved2() override { return ERROR_NOT_SUPPORTED; }
    DWORD FileCacheDelete(DWORD kind, DWORD size, const void* address) override {
        return cache_delete(kind, size, address);
    }
    DWORD FileCacheReset(DWORD attribute_id) override { return cache_reset(attribute_id); }
    DWORD FileCacheQuery(DWORD kind, DWORD size, const void* address, NameCacheFileRef* result, DWORD count,
                         NameCacheAttribute* attributes) override {
        return cache_query(kind, size, address, result, count, attributes);
    }
    DWORD FileCacheWriteEx(DWORD kind, DWORD size, const void* address, const NameCacheFileRef* queried, DWORD count,
                           const NameCacheAttribute* attributes) override {
        return cache_write(kind, size, address, queried, count, attributes);
    }
    DWORD Reserved7() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved8() override { return ERROR_NOT_SUPPORTED; }
    DWORD AddAttribute(DWORD attribute_id, const NameCacheAttributeDescriptor* descriptor, DWORD count,
                       const DWORD* values) override {
        return cache_define(attribute_id, descriptor, count, values);
    }
};

class AvFiltQuery final : public Counted<AvFiltQuery, IAvFiltQuery> {
public:
    DWORD Reserved2() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved3() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved4() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved5() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved6() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved7() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved8() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved9() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved10() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved11() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved12() override { return ERROR_NOT_SUPPORTED; }
    DWORD ResetAttribute(DWORD attribute_id) override { return cache_reset(attribute_id); }
    DWORD GetAttributes(DWORD key_type, DWORD key_length, const void* key, const AvFiltQueryOptions*, DWORD count,
                        NameCacheAttribute* attributes) override {
        // This interface has no place for a file reference, so null is passed: no MD5 is computed
        // and the caller gets the attributes alone.
        return cache_query(key_type, key_length, key, nullptr, count, attributes);
    }
    DWORD SetAttributes(DWORD key_type, DWORD key_length, const void* key, void*, DWORD count,
                        const NameCacheAttribute* attributes) override {
        // With no earlier reference to pass on, the store gets null for `queried`.
        return cache_write(key_type, key_length, key, nullptr, count, attributes);
    }
    DWORD FileCacheDelete(DWORD key_type, DWORD key_length, const void* key) override {
        return cache_delete(key_type, key_length, key);
    }
    DWORD Reserved17() override { return ERROR_NOT_SUPPORTED; }
    DWORD ConfigureAttribute(DWORD attribute_id, const NameCacheAttributeDescriptor* descriptor, DWORD count,
                             const DWORD* values) override {
        return cache_define(attribute_id, descriptor, count, values);
    }
};

namespace stealth = host::namecache::stealth;

// A path of at most `length` characters that ends there (a longer one is refused, never
// cut short).
DWORD counted_path(LPCWSTR path, DWORD length, std::u16string_view& out) {
    // The length is tested before the path is read, so a huge count is refused without touching
    // the text.
    if (!path || length == 0) return ERROR_INVALID_PARAMETER;
    if (length > kNameCacheMaxPathChars) return ERROR_FILENAME_EXCED_RANGE;
    std::u16string_view p(path, length);
    std::size_t nul = p.find(u'\0');
    // Two forms are accepted: a NUL within the count, which ends the path there, or a NUL right
    // after it. For a buffer holding "C:\a" and its NUL, a length of 4 finds path[4] zero and
    // passes, 10 is cut to 4 characters, and 3 fails because path[3] is 'a'. A caller whose count
    // holds no NUL must therefore own one readable unit beyond it.
    if (nul != std::u16string_view::npos) p = p.substr(0, nul);
    else if (path[length] != 0) return ERROR_FILENAME_EXCED_RANGE;
    // A path that starts with NUL has a nonzero count but no characters.
    if (p.empty()) return ERROR_INVALID_PARAMETER;
    out = p;
    return 0;
}

// For callers that give no length. The result is a view of the caller's string, without the
// terminator.
DWORD terminated_path(LPCWSTR path, std::u16string_view& out) {
    if (!path) return ERROR_INVALID_PARAMETER;
    // The count stops one past the limit, which is enough to tell a path that just fits from one
    // too long without walking an unterminated string to its end.
    std::size_t n = 0;
    while (path[n] && n <= kNameCacheMaxPathChars) ++n;
    if (n > kNameCacheMaxPathChars) return ERROR_FILENAME_EXCED_RANGE;
    if (n == 0) return ERROR_INVALID_PARAMETER;
    out = std::u16string_view(path, n);
    return 0;
}

// File access by handle over the stealth functions. This interface carries handles as signed
// 64-bit values and those functions take unsigned ones, so handles are cast on the way in and out
// with their bits unchanged.
class AvFiltControl final : public Counted<AvFiltControl, IAvFiltControl> {
public:
    DWORD Reserved2() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved3() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved4() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved5() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved6() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved7() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved8() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved9() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved10() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved11() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved12() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved13() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved14() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved15() override { return ERROR_NOT_SUPPORTED; }
    DWORD Open(LPCWSTR path, DWORD access, DWORD share, DWORD disposition, DWORD options, LONGLONG* handle) override {
        std::u16string_view p;
        if (!handle) return ERROR_INVALID_PARAMETER;
        if (DWORD rc = terminated_path(path, p)) return rc;
        // The handle is received in a local and copied out after success, so a failed open leaves
        // the caller's variable alone.
        std::uint64_t h = 0;
        if (DWORD rc = stealth::open(p, access, share, disposition, options, h)) return rc;
        *handle = static_cast<LONGLONG>(h);
        return 0;
    }
    DWORD Reserved17() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved18() override { return ERROR_NOT_SUPPORTED; }
    DWORD GetPosition(LONGLONG handle, ULONGLONG* position) override {
        if (!position) return ERROR_INVALID_PARAMETER;
        return stealth::position(static_cast<std::uint64_t>(handle), *position);
    }
    DWORD SetPosition(LONGLONG handle, ULONGLONG position) override {
        return stealth::set_position(static_cast<std::uint64_t>(handle), position);
    }
    DWORD Read(LONGLONG handle, void* buffer, DWORD length, DWORD* bytes_read) override {
        std::uint64_t done = 0;
        DWORD rc = stealth::read(static_cast<std::uint64_t>(handle), buffer, length, done);
        // Stored before the status is decided, so the caller learns how many bytes arrived even
        // when the call ends in an error or at the end of the file.
        if (bytes_read) *bytes_read = static_cast<DWORD>(done);
        // A short read counts as the end even when it brought data: asking for 4096 bytes with 100
        // left gives 100 bytes and ERROR_HANDLE_EOF. StealthRead below answers the same case with
        // 0, so the two cannot share this step. A request for 0 bytes returns 0.
        if (rc == 0 && done < length) return ERROR_HANDLE_EOF;  // the engine's end-of-file answer
        return rc;
    }
    DWORD Write(LONGLONG handle, const void* buffer, DWORD length, DWORD* bytes_written) override {
        std::uint64_t done = 0;
        DWORD rc = stealth::write(static_cast<std::uint64_t>(handle), buffer, length, done);
        // The count is handed over on failure too, so a partly done write can be seen.
        if (bytes_written) *bytes_written = static_cast<DWORD>(done);
        return rc;
    }
    DWORD GetSize(LONGLONG handle, ULONGLONG* size) override {
        if (!size) return ERROR_INVALID_PARAMETER;
        return stealth::size(static_cast<std::uint64_t>(handle), *size);
    }
    DWORD Reserved24() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved25() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved26() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved27() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved28() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved29() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved30() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved31() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved32() override { return ERROR_NOT_SUPPORTED; }
    DWORD Reserved33() override { return ERROR_NOT_SUPPORTED; }
    DWORD Close(LONGLONG handle) override { return stealth::close(static_cast<std::uint64_t>(handle)); }
};

// For operations that report their result twice, as the return value and through an optional
// pointer; passing both through here keeps them equal.
DWORD with_status(DWORD rc, DWORD* status) {
    if (status) *status = rc;
    return rc;
}

// The same stealth functions as AvFiltControl, under other conventions: paths come with a length
// and go through counted_path, handles are unsigned, and some operations repeat their result
// through a status pointer.
class StealthIoApi final : public Counted<StealthIoApi, IStealthIoApi> {
public:
    DWORD StealthCreate(LPCWSTR path, DWORD path_length, ULONG_PTR, ULONG_PTR, DWORD access, DWORD share,
                        DWORD disposition, DWORD options, ULONG_PTR, ULONG_PTR, ULONGLONG* handle) override {
        std::u16string_view p;
        if (!handle) return ERROR_INVALID_PARAMETER;
        if (DWORD rc = counted_path(path, path_length, p)) return rc;
        std::uint64_t h = 0;
        if (DWORD rc = stealth::open(p, access, share, disposition, options, h)) return rc;
        *handle = h;
        return 0;
    }
    DWORD StealthClose(ULONGLONG handle, DWORD* status) override { return with_status(stealth::close(handle), status); }
    DWORD StealthDelete(LPCWSTR path, DWORD path_length, ULONG_PTR, ULONG_PTR) override {
        std::u16string_view p;
        // The path is reduced to its checked form first, so a path longer than its count says is
        // refused instead of removing the file named by its first part.
        if (DWORD rc = counted_path(path, path_length, p)) return rc;
        return stealth::remove(p);
    }
    DWORD StealthRead(ULONGLONG handle, void* buffer, DWORD length, ULONGLONG* bytes_read) override {
        std::uint64_t done = 0;
        DWORD rc = stealth::read(handle, buffer, length, done);
        if (bytes_read) *bytes_read = done;
        // The end is reported when nothing at all was read. With 100 bytes left, a read of 4096
        // returns 0 with 100 bytes, and the next one returns ERROR_HANDLE_EOF. The length test
        // keeps an empty request from looking like the end.
        if (rc == 0 && done == 0 && length > 0) return ERROR_HANDLE_EOF;
        return rc;
    }
    DWORD StealthWrite(ULONGLONG handle, const void* buffer, DWORD length, ULONGLONG* bytes_written) override {
        std::uint64_t done = 0;
        DWORD rc = stealth::write(handle, buffer, length, done);
        if (bytes_written) *bytes_written = done;
        return rc;
    }
    DWORD StealthGetSize(ULONGLONG handle, ULONGLONG* size, DWORD* status) override {
        // The refusal goes through with_status as well, so a caller that looks only at `status`
        // does not miss it.
        if (!size) return with_status(ERROR_INVALID_PARAMETER, status);
        return with_status(stealth::size(handle, *size), status);
    }
    DWORD StealthSetOffset(ULONGLONG handle, ULONGLONG offset, DWORD* status) override {
        return with_status(stealth::set_position(handle, offset), status);
    }
};

}  // namespace

// Makes a new object for an exact, case-sensitive interface name. Failures here are HRESULT values
// cast to DWORD, unlike the Win32 codes the objects' own methods return, and they leave `*out`
// untouched.
extern "C" __attribute__((visibility("default"))) DWORD NotComDllGetInterface(LPCSTR interface_name, void** out) {
    if (!interface_name || !out) return static_cast<DWORD>(E_INVALIDARG);
    std::string_view name(interface_name);
    // The caller will use this pointer as the named interface, so each branch converts to that
    // interface before the type is lost in void*. Converting the class pointer directly could give
    // a different address if the base layout changed.
    void* made = nullptr;
    if (name == "NAMECACHEAPI")
        made = static_cast<INameCacheApi*>(new (std::nothrow) NameCacheApi);
    else if (name == "AvFiltQuery2")
        made = static_cast<IAvFiltQuery*>(new (std::nothrow) AvFiltQuery);
    else if (name == "AvFiltControl6")
        made = static_cast<IAvFiltControl*>(new (std::nothrow) AvFiltControl);
    else if (name == "StealthIoApi")
        made = static_cast<IStealthIoApi*>(new (std::nothrow) StealthIoApi);
    else
        return static_cast<DWORD>(E_NOINTERFACE);
    // One test serves the four branches: a failed nothrow new yields null, and the cast keeps it
    // null.
    if (!made) return static_cast<DWORD>(E_OUTOFMEMORY);
    // Reached once an object exists, so unknown names and failed allocations do not pin. It comes
    // before the pointer is handed out because the object's code lives in this library.
    host::win::pin_library<ThisLibrary>();
    *out = made;
    return 0;
}

// Sets the path translation, or clears it when `calls` or its to_linux is null. A structure larger
// than the one known here is accepted, a smaller one refused, since to_linux might lie beyond its
// end.
extern "C" __attribute__((visibility("default"))) DWORD VyravfaAttach(const VyravfaHostCalls* calls) {
    if (calls && calls->size < sizeof(VyravfaHostCalls)) return ERROR_INVALID_PARAMETER;
    host::namecache::attach_translation(calls ? calls->to_linux : nullptr);
    return 0;
}
