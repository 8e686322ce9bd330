// The Win32-shaped entry points: argument rules, buffers and sizes, the A forms.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <system_error>

#include "host/registry/endpoint_client.h"
#include "host/registry/keys.h"
#include "host/registry/watcher.h"
#include "host/text/utf.h"

namespace host::registry::detail {
namespace {

// Handles: a slot number and a generation, so that a closed handle, or a number
// that never was one, is refused without being dereferenced.
class HandleTable {
public:
    // Takes a slot freed by remove() when there is one and grows the table otherwise. Null means
    // that kMaxSlots are in use; the callers below answer that with ERROR_NOT_ENOUGH_MEMORY.
    HKEY add(KeyPtr obj) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::uint32_t slot;
        if (!free_.empty()) {
            slot = free_.back();
            free_.pop_back();
        } else {
            if (slots_.size() >= kMaxSlots) return nullptr;
            slot = static_cast<std::uint32_t>(slots_.size());
            slots_.emplace_back();
        }
        slots_[slot].obj = std::move(obj);
        // The generation fills the high half and the slot number plus one, shifted by four, the
        // low half: slot 0 at generation 1 becomes 0x0000000100000010. Adding one keeps the low
        // half from being zero, and the shift leaves four zero bits that decode() insists on.
        std::uint64_t v = (static_cast<std::uint64_t>(slots_[slot].gen) << 32) | (static_cast<std::uint64_t>(slot + 1) << 4);
        return reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(v));
    }
    // The caller gets a share in the object, so a call already under way keeps it alive when
    // another thread closes the handle. A free slot holds no object, so even a number with its
    // current generation yields null.
    KeyPtr get(HKEY h) {
        std::uint32_t slot, gen;
        if (!decode(h, &slot, &gen)) return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        if (slot >= slots_.size() || slots_[slot].gen != gen) return nullptr;
        return slots_[slot].obj;
    }
    // Empties the slot and hands the object to the caller, so that the last reference can drop
    // after the lock is released. When two threads close the same handle, the second finds a new
    // generation or an empty slot and gets null.
    KeyPtr remove(HKEY h) {
        std::uint32_t slot, gen;
        if (!decode(h, &slot, &gen)) return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        if (slot >= slots_.size() || slots_[slot].gen != gen || !slots_[slot].obj) return nullptr;
        KeyPtr obj = std::move(slots_[slot].obj);
        slots_[slot].obj.reset();
        // Raising the generation before the slot goes on the free list is what makes the old
        // handle stale: after 0x0000000100000010 is closed, the slot's next handle is
        // 0x0000000200000010. At the top it goes back to 1, since decode() refuses a high half of
        // zero.
        slots_[slot].gen = slots_[slot].gen >= 0x7FFFFFFFu ? 1 : slots_[slot].gen + 1;
        free_.push_back(slot);
        return obj;
    }

private:
    // The last slot gives a low half of 0x40000000, under the 0x80000000 bound in decode().
    // Raising this limit means checking that bound again.
    static constexpr std::size_t kMaxSlots = 1u << 26;
    // Splits a handle into slot and generation by arithmetic alone, so it needs no lock. Passing
    // here says that the form is right; get() and remove() still compare the slot range and the
    // generation.
    static bool decode(HKEY h, std::uint32_t* slot, std::uint32_t* gen) {
        auto v = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h));
        auto low = static_cast<std::uint32_t>(v), high = static_cast<std::uint32_t>(v >> 32);
        // The predefined keys can't pass: their high half is 0 or 0xFFFFFFFF, both refused here. A
        // low half of zero would turn into slot -1 in the subtraction below.
        if ((low & 0xF) || low == 0 || low >= 0x80000000u || high == 0 || high > 0x7FFFFFFFu) return false;
        *slot = (low >> 4) - 1;
        *gen = high;
        return true;
    }
    struct Slot {
        // Starts at 1 because a zero generation would make a handle that decode() rejects.
        std::uint32_t gen = 1;
        KeyPtr obj;
    };
    // Guards slots_ and free_ together; a slot index must not be on the free list while its object
    // is set.
    std::mutex mutex_;
    std::vector<Slot> slots_;
    // Indices of emptied slots, used last in, first out.
    std::vector<std::uint32_t> free_;
};

// Never destroyed: handles outlive static destruction and fork().
HandleTable& handles() {
    static HandleTable* t = new HandleTable;
    return *t;
}

// Accepts a predefined key with its upper half zero or sign-extended: 0x0000000080000002 and
// 0xFFFFFFFF80000002 both give 0x80000002. Zero stands for "not predefined", which is unambiguous
// because the range starts at 0x80000000.
std::uint32_t predefined_number(HKEY h) {
    auto v = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h));
    auto low = static_cast<std::uint32_t>(v), high = static_cast<std::uint32_t>(v >> 32);
    if ((high != 0 && high != 0xFFFFFFFFu) || low < 0x80000000u || low > 0x80000006u) return 0;
    return low;
}

}  // namespace

// This tests the number's range, not whether a key stands behind it: 0x80000004 passes here, and
// predefined_object() then answers ERROR_INVALID_HANDLE for it.
bool is_predefined(HKEY h) { return predefined_number(h) != 0; }

// Keeps the result of Caller::current() for up to ten seconds, so that calls on predefined keys
// don't each build it anew. The copy is returned while the lock is held, because another thread
// may replace the cached one.
Caller process_caller() {
    static std::mutex mutex;
    static Caller cached;
    // No cached identity yet: an id of -1 doesn't match the effective ids, so the first call fills
    // the cache.
    static uid_t cached_uid = static_cast<uid_t>(-1);
    static gid_t cached_gid = static_cast<gid_t>(-1);
    static std::chrono::steady_clock::time_point when{};
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    // A change of effective user or group takes effect at once, whatever the age of the entry.
    // Other changes to the caller can go unseen for up to ten seconds.
    if (geteuid() != cached_uid || getegid() != cached_gid || now - when > std::chrono::seconds(10)) {
        cached = Caller::current();
        cached_uid = geteuid();
        cached_gid = getegid();
        when = now;
    }
    return cached;
}

// Builds a fresh object for a predefined key from the given store and caller, so nothing here has
// to be closed or kept in the handle table. `out` is set only on success by this function's own
// branches; the 0x80000005 case leaves it to open_key().
LSTATUS predefined_object(HKEY h, const std::shared_ptr<Store>& store, const Caller& caller, KeyPtr* out) {
    auto o = std::make_shared<KeyObject>();
    o->store = store;
    o->caller = caller;
    o->sid = user_sid(caller.uid);
    o->granted = kReadRights | kWriteRights;  // the rules still decide, call by call
    switch (predefined_number(h)) {
        // This root is marked as merged and given no id of its own, unlike the cases that follow.
        case 0x80000000u: o->merged = true; break;
        case 0x80000001u: o->id = 0; break;
        case 0x80000002u: o->id = kMachineId; break;
        case 0x80000003u: o->id = kUsersId; break;
        case 0x80000005u: {
            o->id = kMachineId;
            // This key is a path under the machine root, not a root itself, so the object built
            // above serves as the base and the opened key is what the caller receives. The open
            // can fail like any other, for instance when the path is absent.
            return open_key(o, u"SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current", MAXIMUM_ALLOWED, out);
        }
        default: return ERROR_INVALID_HANDLE;
    }
    *out = std::move(o);
    return ERROR_SUCCESS;
}

// The way from a handle to an object for the entry points below. Predefined keys are recognised
// first because they have no slot in the table; they come from the endpoint when one is wanted and
// from the local store otherwise.
LSTATUS resolve(HKEY h, KeyPtr* out) {
    if (is_predefined(h)) {
        if (endpoint_client::wanted()) return endpoint_client::predefined(h, out);
        // The caller's identity is looked up again here on each use, while an object from the
        // table keeps what it was opened with.
        return predefined_object(h, default_store(), process_caller(), out);
    }
    *out = handles().get(h);
    // A handle inherited across fork() belongs to the parent's environment.
    if (!*out || owner_pid(**out) != getpid()) return ERROR_INVALID_HANDLE;
    return ERROR_SUCCESS;
}

// Passes on the null that a full table returns, so the result has to be checked before it is given
// out.
HKEY add_handle(KeyPtr obj) { return handles().add(std::move(obj)); }

// Closing a predefined key succeeds and does nothing. Other handles are checked for their owning
// process before removal, so a refused handle keeps its slot and its generation.
LSTATUS close_handle(HKEY h) {
    if (is_predefined(h)) return ERROR_SUCCESS;
    KeyPtr o = handles().get(h);
    if (!o || owner_pid(*o) != getpid()) return ERROR_INVALID_HANDLE;
    // Another thread may have closed the handle since the lookup above. The object returned by the
    // removal settles which of the two reports the close, so the notification below is sent once.
    o = handles().remove(h);
    if (!o) return ERROR_INVALID_HANDLE;
    // The raw handle value serves as the token for watches, on the remote side and in the local
    // watcher alike. existing_watcher() may give null, and then there is nothing to tell.
    if (o->remote) endpoint_client::handle_closed(reinterpret_cast<std::uintptr_t>(h));
    else if (Watcher* w = o->store->existing_watcher()) w->close_token(reinterpret_cast<std::uintptr_t>(h));
    return ERROR_SUCCESS;
}

}  // namespace host::registry::detail

using namespace host::registry;
using namespace host::registry::detail;

namespace {

// Turns exceptions into status codes at the edge of the API. It is noexcept, so an exception that
// escaped it would end the process; the final catch-all is there for that reason.
template <typename F>
LSTATUS guarded(F&& f) noexcept {
    try {
        return f();
    } catch (const std::system_error& e) {
        // An error in the Win32 category already carries a code that callers understand and passes
        // through unchanged. Numbers from other categories, such as errno values, mean something
        // else in an LSTATUS and become one I/O error.
        if (e.code().category() == host::win::win32_category()) return e.code().value();
        return ERROR_REGISTRY_IO_FAILED;
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    } catch (...) {
        return ERROR_INTERNAL_ERROR;
    }
}

// Null and the empty string become the same empty view. Callers that must tell them apart test the
// pointer first. The view borrows the caller's characters and must not outlive them.
std::u16string_view wview(LPCWSTR s) { return s ? std::u16string_view(s) : std::u16string_view(); }

// A narrow argument in wide form; null stays null.
struct Wide {
    // The conversion allocates and may throw, which is why the A forms build this inside
    // guarded(). For null, text is empty, so code that reads text directly sees null as the empty
    // name.
    explicit Wide(LPCSTR s) : null(!s), text(s ? host::text::to_utf16(s) : std::u16string()) {}
    // The pointer belongs to this object. A temporary Wide in a call's argument list lasts until
    // that call returns, which is long enough for the forwarding below.
    LPCWSTR get() const { return null ? nullptr : text.c_str(); }
    bool null;
    std::u16string text;
};

// These types hold UTF-16 text in storage; the A forms convert them, and the bytes of other types
// pass unchanged.
bool is_string_type(DWORD t) { return t == REG_SZ || t == REG_EXPAND_SZ || t == REG_MULTI_SZ; }


// Hands data to a caller's buffer the way RegQueryValueEx does.
LSTATUS deliver(DWORD type, std::string_view data, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    // The type is written before the sizes are looked at, so a caller whose buffer is too small
    // still learns it.
    if (lpType) *lpType = type;
    if (!lpcbData) return ERROR_SUCCESS;
    // The size is reported in a DWORD, and a longer value would be cut to a wrong, smaller number
    // by the cast below.
    if (data.size() > 0xFFFFFFFFu) return ERROR_INVALID_DATA;
    auto need = static_cast<DWORD>(data.size());
    if (lpData) {
        // With 10 bytes stored and room for 4, nothing is copied, the count becomes 10 and the
        // caller can try again. A null buffer skips this test and gets the size with
        // ERROR_SUCCESS.
        if (*lpcbData < need) {
            *lpcbData = need;
            return ERROR_MORE_DATA;
        }
        // An empty value may have no data pointer to copy from, so memcpy is left out for it.
        if (need) std::memcpy(lpData, data.data(), need);
    }
    *lpcbData = need;
    return ERROR_SUCCESS;
}

// Copies a name with its terminator into a buffer of *cch characters; the length
// written back leaves the terminator out.
template <typename Ch>
LSTATUS deliver_name(std::basic_string_view<Ch> name, Ch* buf, LPDWORD cch) {
    if (!buf || !cch) return ERROR_INVALID_PARAMETER;
    // Room for the terminator is required: "Path" needs a count of 5 and writes back 4. On
    // ERROR_MORE_DATA neither the buffer nor the count changes, so the needed length isn't
    // reported here.
    if (name.size() + 1 > *cch) return ERROR_MORE_DATA;
    std::memcpy(buf, name.data(), name.size() * sizeof(Ch));
    buf[name.size()] = Ch{};
    *cch = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Maps a type to its RegGetValue filter bit. An unlisted type gives 0, which matches no filter, so
// such a value gets through only when the caller allows RRF_RT_ANY.
DWORD type_mask(DWORD type) {
    switch (type) {
        case REG_NONE: return RRF_RT_REG_NONE;
        case REG_SZ: return RRF_RT_REG_SZ;
        case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
        case REG_BINARY: return RRF_RT_REG_BINARY;
        case REG_DWORD: return RRF_RT_REG_DWORD;
        case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
        case REG_QWORD: return RRF_RT_REG_QWORD;
        default: return 0;
    }
}

// RegGetValue without the buffer: the value after expansion, type restriction and
// termination.
LSTATUS get_value(HKEY hkey, LPCWSTR subkey, std::u16string_view name, DWORD flags, bool expand, DWORD* type,
                  std::string* data) {
    // The order matters in what follows: expansion changes the type, the type is then held against
    // the filter, and the terminators are added last.
    KeyPtr o;
    LSTATUS st = resolve(hkey, &o);
    if (st) return st;
    // The subkey is opened just for this read, as an object without a handle, so it goes away with
    // the local pointer and no error path has to close it.
    if (subkey && *subkey) {
        KeyPtr sub;
        st = open_key(o, wview(subkey), KEY_QUERY_VALUE, &sub);
        if (st) return st;
        o = std::move(sub);
    }
    ValueRecord v;
    st = query_value(o, name, &v);
    if (st) return st;
    *type = v.type;
    *data = std::move(v.data);
    // Expansion turns the value into REG_SZ before the filter is applied. A caller that asks for
    // RRF_RT_REG_SZ therefore receives expandable strings as well, already expanded.
    if (*type == REG_EXPAND_SZ && expand) {
        // Text after the first null is dropped before expansion, so stored terminators don't end
        // up inside the expanded string. One terminator is put back afterwards.
        std::u16string text = utf16_units(*data);
        if (auto nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
        *data = utf16_bytes(expand_environment(text));
        data->append(2, '\0');
        *type = REG_SZ;
    }
    DWORD mask = type_mask(*type);
    DWORD wanted = flags & RRF_RT_ANY;
    // By now type and data are already filled in, which lets RegGetValueW report the type along
    // with this error.
    if (wanted != RRF_RT_ANY && !(wanted & mask)) return ERROR_UNSUPPORTED_TYPE;
    // RRF_RT_DWORD and RRF_RT_QWORD are pairs that also admit REG_BINARY. Binary data is then
    // accepted if it has the size of the number: 4 bytes pass for RRF_RT_DWORD and 5 give
    // ERROR_DATATYPE_MISMATCH.
    if (*type == REG_BINARY && ((wanted == RRF_RT_DWORD && data->size() != 4) || (wanted == RRF_RT_QWORD && data->size() != 8)))
        return ERROR_DATATYPE_MISMATCH;
    if (is_string_type(*type)) {
        // An odd byte count would leave half a UTF-16 unit at the end. It is completed first
        // because the tests below step back in whole units.
        if (data->size() % 2) data->push_back('\0');
        // Tests one unit, counted from the end: 1 is the last, 2 the one before it. It is false
        // when the data is too short to have that unit.
        auto ends_nul = [&](std::size_t back) {
            return data->size() >= 2 * back && (*data)[data->size() - 2 * back] == '\0' &&
                   (*data)[data->size() - 2 * back + 1] == '\0';
        };
        if (!ends_nul(1)) data->append(2, '\0');
        // A list ends in two nulls. "a" with one null is 4 bytes and grows to 6, while an empty
        // list has just the single null from the line above, 2 bytes, and is left so.
        if (*type == REG_MULTI_SZ && data->size() > 2 && !ends_nul(2)) data->append(2, '\0');
    }
    return ERROR_SUCCESS;
}

// Refuses requests that could not match: a filter with no type in it, or one for REG_EXPAND_SZ
// alone with expansion on, since get_value() would have changed that type to REG_SZ.
LSTATUS check_get_flags(DWORD flags) {
    if (!(flags & RRF_RT_ANY)) return ERROR_INVALID_PARAMETER;
    if ((flags & RRF_RT_ANY) == RRF_RT_REG_EXPAND_SZ && !(flags & RRF_NOEXPAND))
        return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

// Clears the buffer after a failure when the caller asked for it. The size must be the one the
// caller came with: deliver() may have replaced the count by a larger needed size, and clearing
// that many bytes would run past the buffer.
LSTATUS finish_get(LSTATUS st, DWORD flags, PVOID pvData, DWORD original_size) {
    if (st != ERROR_SUCCESS && (flags & RRF_ZEROONFAILURE) && pvData && original_size)
        std::memset(pvData, 0, original_size);
    return st;
}

// The result is nulled before work starts, so a failed call leaves no old handle behind. A null
// subkey is refused here; entry points that allow one pass an empty string instead.
LSTATUS create_common(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                      PHKEY phkResult, LPDWORD lpdwDisposition) {
    if (!phkResult || !lpSubKey) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    return guarded([&]() -> LSTATUS {
        KeyPtr base, o;
        LSTATUS st = resolve(hKey, &base);
        if (st) return st;
        // A missing class and an empty one stay distinct: null reaches create_key() for the first,
        // a pointer to an empty string for the second.
        std::u16string klass = lpClass ? std::u16string(lpClass) : std::u16string();
        st = create_key(base, wview(lpSubKey), lpClass ? &klass : nullptr, dwOptions, samDesired, &o, lpdwDisposition);
        if (st) return st;
        HKEY h = add_handle(std::move(o));
        if (!h) return ERROR_NOT_ENOUGH_MEMORY;
        *phkResult = h;
        return ERROR_SUCCESS;
    });
}

// Shared by the deleting calls, which differ in the mode and in how they treat a missing subkey.
// Null reaches delete_key() as an empty path, so a caller with other rules for null must apply
// them beforehand.
LSTATUS delete_common(HKEY hKey, LPCWSTR lpSubKey, DeleteMode mode) {
    return guarded([&]() -> LSTATUS {
        KeyPtr o;
        LSTATUS st = resolve(hKey, &o);
        if (st) return st;
        return delete_key(o, wview(lpSubKey), mode);
    });
}

}  // namespace

namespace host::registry {

// Opens a key for a given store and caller instead of the process's own, and doesn't go through
// resolve() or the endpoint for its base. `predefined` must be one of the predefined keys; a
// handle from the table gives ERROR_INVALID_HANDLE. The new handle is closed with RegCloseKey like
// others.
LSTATUS open_key_as(const std::shared_ptr<Store>& store, const Caller& caller, HKEY predefined,
                    const std::u16string& subkey, REGSAM sam, HKEY* result) {
    if (!result || !store) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    return guarded([&]() -> LSTATUS {
        KeyPtr base, o;
        LSTATUS st = predefined_object(predefined, store, caller, &base);
        if (st) return st;
        st = open_key(base, subkey, sam, &o);
        if (st) return st;
        HKEY h = add_handle(std::move(o));
        if (!h) return ERROR_NOT_ENOUGH_MEMORY;
        *result = h;
        return ERROR_SUCCESS;
    });
}

}  // namespace host::registry

// ---- keys ------------------------------------------------------------------------------

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    // A null subkey is allowed here, unlike in RegCreateKeyExW, and reaches open_key() as an empty
    // path. The base object is held by `base` throughout, so closing hKey meanwhile doesn't pull
    // it away.
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    return guarded([&]() -> LSTATUS {
        KeyPtr base, o;
        LSTATUS st = resolve(hKey, &base);
        if (st) return st;
        st = open_key(base, wview(lpSubKey), samDesired, &o);
        if (st) return st;
        HKEY h = add_handle(std::move(o));
        if (!h) return ERROR_NOT_ENOUGH_MEMORY;
        *phkResult = h;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    // Null stays null through Wide, so the W form applies its own rules. Its guarded() can't cover
    // the conversion of the argument, which happens before it is entered; hence the one here.
    return guarded([&] { return RegOpenKeyExW(hKey, Wide(lpSubKey).get(), ulOptions, samDesired, phkResult); });
}

LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
    return RegOpenKeyExW(hKey, lpSubKey, 0, MAXIMUM_ALLOWED, phkResult);
}

LSTATUS RegOpenCurrentUser(REGSAM samDesired, PHKEY phkResult) {
    return RegOpenKeyExW(HKEY_CURRENT_USER, nullptr, 0, samDesired, phkResult);
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES*, PHKEY phkResult, LPDWORD lpdwDisposition) {
    return create_common(hKey, lpSubKey, lpClass, dwOptions, samDesired, phkResult, lpdwDisposition);
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES*, PHKEY phkResult, LPDWORD lpdwDisposition) {
    // Both strings are named locals because their pointers have to last for the whole create call.
    return guarded([&] {
        Wide sub(lpSubKey), klass(lpClass);
        return create_common(hKey, sub.get(), klass.get(), dwOptions, samDesired, phkResult, lpdwDisposition);
    });
}

LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
    // A null subkey is replaced by an empty one, which create_common() accepts, where the Ex form
    // would refuse null.
    return create_common(hKey, lpSubKey ? lpSubKey : u"", nullptr, 0, MAXIMUM_ALLOWED, phkResult, nullptr);
}

LSTATUS RegCloseKey(HKEY hKey) {
    return guarded([&] { return close_handle(hKey); });
}

LSTATUS RegFlushKey(HKEY hKey) {
    return guarded([&]() -> LSTATUS {
        KeyPtr o;
        LSTATUS st = resolve(hKey, &o);
        if (st) return st;
        // A remote key has its flush done through the endpoint; a local one flushes the whole
        // store it belongs to, not just this key.
        return o->remote ? endpoint_client::flush(*o) : o->store->flush();
    });
}

// ---- deleting ----------------------------------------------------------------------------

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    // Without this test, null would turn into an empty path in delete_common(). An explicitly
    // empty string does go through.
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    return delete_common(hKey, lpSubKey, DeleteMode::Key);
}

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    return guarded([&] { return RegDeleteKeyW(hKey, Wide(lpSubKey).get()); });
}

// The access mask and the reserved argument have no effect; the deletion is the same as with
// RegDeleteKeyW.
LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM, DWORD) { return RegDeleteKeyW(hKey, lpSubKey); }

LSTATUS RegDeleteKeyExA(HKEY hKey, LPCSTR lpSubKey, REGSAM, DWORD) { return RegDeleteKeyA(hKey, lpSubKey); }

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    // Without a subkey (or with an empty one) the key stays and loses its contents.
    if (!lpSubKey || !*lpSubKey) return delete_common(hKey, u"", DeleteMode::Contents);
    return delete_common(hKey, lpSubKey, DeleteMode::Tree);
}

LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
    return guarded([&] { return RegDeleteTreeW(hKey, Wide(lpSubKey).get()); });
}

LSTATUS SHDeleteKeyW(HKEY hKey, LPCWSTR pszSubKey) {
    // A missing subkey goes on as an empty path in Tree mode, whereas RegDeleteTreeW picks
    // Contents for that case.
    return delete_common(hKey, pszSubKey ? pszSubKey : u"", DeleteMode::Tree);
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    return guarded([&]() -> LSTATUS {
        KeyPtr o;
        LSTATUS st = resolve(hKey, &o);
        if (st) return st;
        return delete_value(o, wview(lpValueName));
    });
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    return guarded([&] { return RegDeleteValueW(hKey, Wide(lpValueName).get()); });
}

LSTATUS RegDeleteKeyValueW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpValueName) {
    // With no subkey the value is deleted through the caller's own handle and its rights, without
    // opening the key again with KEY_SET_VALUE.
    if (!lpSubKey || !*lpSubKey) return RegDeleteValueW(hKey, lpValueName);
    HKEY k = nullptr;
    LSTATUS st = RegOpenKeyExW(hKey, lpSubKey, 0, KEY_SET_VALUE, &k);
    if (st) return st;
    // The calls between open and close report errors as status codes and don't throw, so the
    // temporary handle is closed on both outcomes. The status is kept from the deletion, not from
    // the close.
    st = RegDeleteValueW(k, lpValueName);
    RegCloseKey(k);
    return st;
}

// ---- values --------------------------------------------------------------------------------

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
    // A buffer without a count has no known length and is refused before any lookup. A count
    // without a buffer is a valid way to ask for the size.
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    return guarded([&]() -> LSTATUS {
        KeyPtr o;
        LSTATUS st = resolve(hKey, &o);
        if (st) return st;
        ValueRecord v;
        st = query_value(o, wview(lpValueName), &v);
        if (st) return st;
        return deliver(v.type, v.data, lpType, lpData, lpcbData);
    });
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    return guarded([&]() -> LSTATUS {
        KeyPtr o;
        LSTATUS st = resolve(hKey, &o);
        if (st) return st;
        ValueRecord v;
        st = query_value(o, Wide(lpValueName).text, &v);
        if (st) return st;
        // The conversion comes before delivery so that sizes count UTF-8 bytes: "AB" stored
        // without a terminator is 4 bytes in the W form and 2 here.
        if (is_string_type(v.type)) v.data = host::text::to_utf8(utf16_units(v.data));
        return deliver(v.type, v.data, lpType, lpData, lpcbData);
    });
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
    // Null data with a size of zero is allowed and stores an empty value.
    if (!lpData && cbData) return ERROR_NOACCESS;
    return guarded([&]() -> LSTATUS {
        KeyPtr o;
        LSTATUS st = resolve(hKey, &o);
        if (st) return st;
        return set_value(o, wview(lpValueName), dwType,
                         std::string(reinterpret_cast<const char*>(lpData), lpData ? cbData : 0));
    });
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
    if (!lpData && cbData) return ERROR_NOACCESS;
    return guarded([&]() -> LSTATUS {
        KeyPtr o;
        LSTATUS st = resolve(hKey, &o);
        if (st) return st;
        std::string data(reinterpret_cast<const char*>(lpData), lpData ? cbData : 0);
        // Text is stored as UTF-16 whichever form wrote it, so a string set here can be read by
        // RegQueryValueExW. Binary data and numbers keep their bytes.
        if (is_string_type(dwType)) data = utf16_bytes(host::text::to_utf16(data));
        return set_value(o, Wide(lpValueName).text, dwType, std::move(data));
    });
}

LSTATUS RegSetValuesW(HKEY hKey, DWORD count, const REG_VALUE_WRITE* values) {
    if (count && !values) return ERROR_INVALID_PARAMETER;
    // The whole array is checked before the key is resolved, so one bad entry refuses the batch
    // with nothing written.
    for (DWORD i = 0; i < count; ++i)
        if (!values[i].data && values[i].size) return ERROR_NOACCESS;
    return guarded([&]() -> LSTATUS {
        KeyPtr o;
        LSTATUS st = resolve(hKey, &o);
        if (st) return st;
        std::vector<ValueRecord> records;
        for (DWORD i = 0; i < count; ++i)
            records.push_back({values[i].type, std::u16string(wview(values[i].name)),
                               std::string(reinterpret_cast<const char*>(values[i].data),
                                           values[i].data ? values[i].size : 0)});
        // The records own copies of the names and data and go down in a single call, which hands
        // the batch over as a unit.
        return set_values(o, std::move(records));
    });
}

LSTATUS RegSetKeyValueW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpValueName, DWORD dwType, LPCVOID lpData,
                        DWORD cbData) {
    if (!lpSubKey || !*lpSubKey) return RegSetValueExW(hKey, lpValueName, 0, dwType, static_cast<const BYTE*>(lpData), cbData);
    HKEY k = nullptr;
    // Creating instead of opening means that a missing subkey is made on the way, even if setting
    // the value fails afterwards.
    LSTATUS st = RegCreateKeyExW(hKey, lpSubKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr);
    if (st) return st;
    st = RegSetValueExW(k, lpValueName, 0, dwType, static_cast<const BYTE*>(lpData), cbData);
    RegCloseKey(k);
    return st;
}

LSTATUS RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                     LPDWORD pcbData) {
    if (pvData && !pcbData) return ERROR_INVALID_PARAMETER;
    // Remembered now because deliver() writes to the same variable; finish_get() needs the old
    // size.
    DWORD original = pcbData ? *pcbData : 0;
    LSTATUS st = check_get_flags(dwFlags);
    if (st == ERROR_SUCCESS) {
        st = guarded([&]() -> LSTATUS {
            DWORD type = REG_NONE;
            std::string data;
            LSTATUS r = get_value(hkey, lpSubKey, wview(lpValue), dwFlags, !(dwFlags & RRF_NOEXPAND), &type, &data);
            // The value was found but refused by the filter, so its type is still reported. On
            // other failures the type may never have been read, and the caller's variable is left
            // alone.
            if (r == ERROR_UNSUPPORTED_TYPE || r == ERROR_DATATYPE_MISMATCH) {
                if (pdwType) *pdwType = type;
                return r;
            }
            if (r) return r;
            return deliver(type, data, pdwType, static_cast<LPBYTE>(pvData), pcbData);
        });
    }
    return finish_get(st, dwFlags, pvData, original);
}

LSTATUS RegGetValueA(HKEY hkey, LPCSTR lpSubKey, LPCSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                     LPDWORD pcbData) {
    if (pvData && !pcbData) return ERROR_INVALID_PARAMETER;
    DWORD original = pcbData ? *pcbData : 0;
    LSTATUS st = check_get_flags(dwFlags);
    if (st == ERROR_SUCCESS) {
        st = guarded([&]() -> LSTATUS {
            DWORD type = REG_NONE;
            std::string data;
            Wide sub(lpSubKey), name(lpValue);
            LSTATUS r = get_value(hkey, sub.get(), name.text, dwFlags, !(dwFlags & RRF_NOEXPAND), &type, &data);
            if (r) return r;
            // The terminators were added as UTF-16 in get_value(), so they pass through the
            // conversion with the text and count toward the size delivered.
            if (is_string_type(type)) data = host::text::to_utf8(utf16_units(data));
            return deliver(type, data, pdwType, static_cast<LPBYTE>(pvData), pcbData);
        });
    }
    return finish_get(st, dwFlags, pvData, original);
}

LSTATUS SHGetValueW(HKEY hkey, LPCWSTR pszSubKey, LPCWSTR pszValue, LPDWORD pdwType, LPVOID pvData,
                    LPDWORD pcbData) {
    if (pvData && !pcbData) return ERROR_INVALID_PARAMETER;
    return guarded([&]() -> LSTATUS {
        DWORD type = REG_NONE;
        std::string data;
        // No type is filtered out and expandable strings are expanded, so they are reported as
        // REG_SZ.
        LSTATUS r = get_value(hkey, pszSubKey, wview(pszValue), RRF_RT_ANY, true, &type, &data);
        if (r) return r;
        return deliver(type, data, pdwType, static_cast<LPBYTE>(pvData), pcbData);
    });
}

LSTATUS SHSetValueW(HKEY hkey, LPCWSTR pszSubKey, LPCWSTR pszValue, DWORD dwType, LPCVOID pvData, DWORD cbData) {
    HKEY k = nullptr;
    LSTATUS st = RegCreateKeyExW(hkey, pszSubKey ? pszSubKey : u"", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr);
    if (st) return st;
    // Null data forces the size to zero, so a stray size stores an empty value here instead of
    // giving the ERROR_NOACCESS of RegSetValueExW.
    st = RegSetValueExW(k, pszValue, 0, dwType, static_cast<const BYTE*>(pvData), pvData ? cbData : 0);
    RegCloseKey(k);
    return st;
}

// ---- enumeration and information -----------------------------------------------------------

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPWSTR lpClass, LPDWORD lpcchClass, FILETIME* lpftLastWriteTime) {
    if (!lpName || !lpcchName || lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
    return guarded([&]() -> LSTATUS {
        KeyPtr o;
        LSTATUS st = resolve(hKey, &o);
        if (st) return st;
        MergedKey k;
        st = enum_key(o, dwIndex, &k);
        if (st) return st;
        // Both lengths are tested before either buffer is written, so a failure leaves names and
        // counts as they were. It also means that the two deliveries below have no size error left
        // to report.
        if (k.name.size() + 1 > *lpcchName) return ERROR_MORE_DATA;
        if (lpClass && k.klass.size() + 1 > *lpcchClass) return ERROR_MORE_DATA;
        deliver_name<char16_t>(k.name, lpName, lpcchName);
        if (lpClass) deliver_name<char16_t>(k.klass, lpClass, lpcchClass);
        if (lpftLastWriteTime) *lpftLastWriteTime = host::win::to_filetime(k.last_write);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPSTR lpClass,
                      LPDWORD lpcchClass, FILETIME* lpftLastWriteTime) {
    if (!lpName || !lpcchName || lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
    return guarded([&]() -> LSTATUS {
        KeyPtr o;
        LSTATUS st = resolve(hKey, &o);
        if (st) return st;
        MergedKey k;
        st = enum_key(o, dwIndex, &k);
        if (st) return st;
        // Converted before the size tests, since the counts here are UTF-8 bytes: a one-character
        // name can need more than two places with its terminator.
        std::string name = host::text::to_utf8(k.name), klass = host::text::to_utf8(k.klass);
        if (name.size() + 1 > *lpcchName) return ERROR_MORE_DATA;
        if (lpClass && klass.size() + 1 > *lpcchClass) return ERROR_MORE_DATA;
        deliver_name<char>(name, lpName, lpcchName);
        if (lpClass) deliver_name<char>(klass, lpClass, lpcchClass);
        if (lpftLastWriteTime) *lpftLastWriteTime = host::win::to_filetime(k.last_write);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegEnumKeyW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD cchName) {
    // The caller passes the count by value, so the length written back lands in this copy and is
    // dropped.
    DWORD cch = cchName;
    return RegEnumKeyExW(hKey, dwIndex, lpName, &cch, nullptr, nullptr, nullptr, nullptr);
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    return guarded([&]() -> LSTATUS {
        KeyPtr o;
        LSTATUS st = resolve(hKey, &o);
        if (st) return st;
        ValueRecord v;
        st = enum_value(o, dwIndex, &v);
        if (st) return st;
        // The name goes out before the data. If the data then doesn't fit, the name count has
        // already shrunk to the length without terminator, 4 for "Path", so a caller must set it
        // again to at least 5 before retrying.
        st = deliver_name<char16_t>(v.name, lpValueName, lpcchValueName);
        if (st) return st;
        return deliver(v.type, v.data, lpType, lpData, lpcbData);
    });
}

LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    return guarded([&]() -> LSTATUS {
        KeyPtr o;
        LSTATUS st = resolve(hKey, &o);
        if (st) return st;
        ValueRecord v;
        st = enum_value(o, dwIndex, &v);
        if (st) return st;
        // The converted name is a temporary that lasts through this call, which copies it out
        // before returning.
        st = deliver_name<char>(host::text::to_utf8(v.name), lpValueName, lpcchValueName);
        if (st) return st;
        if (is_string_type(v.type)) v.data = host::text::to_utf8(utf16_units(v.data));
        return deliver(v.type, v.data, lpType, lpData, lpcbData);
    });
}

namespace {

// One body for both forms, with the character type choosing between UTF-16 and UTF-8 lengths.
// Output pointers other than the class count may be null independently of one another.
template <typename Ch>
LSTATUS query_info_common(HKEY hKey, Ch* lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                          LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                          LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                          FILETIME* lpftLastWriteTime) {
    constexpr bool wide = sizeof(Ch) == 2;
    if (lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
    return guarded([&]() -> LSTATUS {
        KeyPtr o;
        LSTATUS st = resolve(hKey, &o);
        if (st) return st;
        KeyInfo info;
        st = query_info(o, &info);
        if (st) return st;
        // The class is the one output that can fail for size, and it goes first, so
        // ERROR_MORE_DATA leaves the other outputs unwritten. Without a buffer, the count alone
        // receives its length, less the terminator.
        if (lpClass) {
            if constexpr (wide) st = deliver_name<char16_t>(info.klass, lpClass, lpcchClass);
            else st = deliver_name<char>(host::text::to_utf8(info.klass), lpClass, lpcchClass);
            if (st) return st;
        } else if (lpcchClass) {
            *lpcchClass = wide ? static_cast<DWORD>(info.klass.size()) : static_cast<DWORD>(host::text::to_utf8(info.klass).size());
        }
        if (lpcSubKeys) *lpcSubKeys = info.subkeys;
        // The lengths leave the choice of unit to the form that was called: UTF-16 units for W,
        // UTF-8 bytes for A.
        if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = wide ? info.max_subkey : info.max_subkey_utf8;
        if (lpcbMaxClassLen) *lpcbMaxClassLen = wide ? info.max_class : info.max_class_utf8;
        if (lpcValues) *lpcValues = info.values;
        if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = wide ? info.max_value_name : info.max_value_name_utf8;
        if (lpcbMaxValueLen) *lpcbMaxValueLen = info.max_value_data;
        if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;  // keys carry rules, not descriptors
        if (lpftLastWriteTime) *lpftLastWriteTime = host::win::to_filetime(info.last_write);
        return ERROR_SUCCESS;
    });
}

}  // namespace

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         FILETIME* lpftLastWriteTime) {
    return query_info_common<char16_t>(hKey, lpClass, lpcchClass, lpReserved, lpcSubKeys, lpcbMaxSubKeyLen,
                                       lpcbMaxClassLen, lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen,
                                       lpcbSecurityDescriptor, lpftLastWriteTime);
}

LSTATUS RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         FILETIME* lpftLastWriteTime) {
    return query_info_common<char>(hKey, lpClass, lpcchClass, lpReserved, lpcSubKeys, lpcbMaxSubKeyLen,
                                   lpcbMaxClassLen, lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen,
                                   lpcbSecurityDescriptor, lpftLastWriteTime);
}
