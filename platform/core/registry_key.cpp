#include "platform/core/registry_key.h"

#include <bit>
#include <cstring>
#include <new>
#include <vector>

#include "host/crypto/scrambler.h"
#include "host/registry/store.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "platform/core/scrambler.h"

namespace Keelbase {

// Numbers and UTF-16 text are handed to the registry as their bytes in memory, so the byte order
// of the machine is the stored one.
static_assert(std::endian::native == std::endian::little, "stored formats are little-endian");

namespace {

std::size_t multi_length(LPCWSTR list) {
    // Characters up to and including the final empty string's zero.
    std::size_t n = 0;
    // For "ab", "c" and the closing empty string the steps are 3, 2 and 1, so the result is 6. An
    // empty list gives 1.
    for (;;) {
        std::size_t len = host::text::wcslen16(list + n);
        n += len + 1;
        if (len == 0) return n;
    }
}

// A null name and an empty one give the same string here, so callers test name itself when they
// need to pass null on.
std::string ansi_name(LPCWSTR name) {
    return name ? host::text::to_utf8(std::u16string_view(name, host::text::wcslen16(name))) : std::string();
}

}  // namespace

// ---- Plain implementation ------------------------------------------------------------

namespace internal {

// The qualified call says openly which Close runs: during destruction the parts of a derived class
// are already gone. It also carries out a pending delete-on-close.
CRegKeyImpl::~CRegKeyImpl() { CRegKeyImpl::Close(); }

LSTATUS CRegKeyImpl::QueryValue(LPCWSTR name, DWORD* type, void* data, DWORD* bytes) {
    return RegQueryValueExW(key_, name, nullptr, type, static_cast<LPBYTE>(data), bytes);
}

LSTATUS CRegKeyImpl::SetValue(LPCWSTR name, DWORD type, const void* data, DWORD bytes) {
    // The typed setters rely on this test too: null data or a length of zero is refused, so a
    // value without data cannot be written here.
    if (!data || bytes == 0) return ERROR_INVALID_PARAMETER;
    return RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data), bytes);
}

LSTATUS CRegKeyImpl::SetGUIDValue(LPCWSTR name, REFGUID guid) {
    std::u16string text = host::win::format_guid(guid);
    return SetStringValue(name, text.c_str(), REG_SZ);
}

LSTATUS CRegKeyImpl::SetBinaryValue(LPCWSTR name, const void* data, DWORD bytes) {
    return SetValue(name, REG_BINARY, data, bytes);
}

// The address of the parameter is enough, since the bytes are consumed before the call returns.
LSTATUS CRegKeyImpl::SetDWORDValue(LPCWSTR name, DWORD value) { return SetValue(name, REG_DWORD, &value, 4); }

LSTATUS CRegKeyImpl::SetQWORDValue(LPCWSTR name, ULONGLONG value) { return SetValue(name, REG_QWORD, &value, 8); }

LSTATUS CRegKeyImpl::SetStringValue(LPCWSTR name, LPCWSTR value, DWORD type) {
    if (!value) return ERROR_INVALID_DATA;
    // The closing zero is stored as part of the value: "ab" is 3 characters and 6 bytes.
    // QueryStringValue refuses text without it.
    std::size_t chars = host::text::wcslen16(value) + 1;
    // Keeps the byte count within a DWORD: 0x7FFFFFFF characters make 0xFFFFFFFE bytes, and one
    // more would wrap to 0.
    if (chars > 0x7FFFFFFFu) return ERROR_INVALID_PARAMETER;
    return SetValue(name, type, value, static_cast<DWORD>(chars * 2));
}

LSTATUS CRegKeyImpl::SetMultiStringValue(LPCWSTR name, LPCWSTR list) {
    if (!list) return ERROR_INVALID_DATA;
    std::size_t chars = multi_length(list);
    if (chars > 0x7FFFFFFFu) return ERROR_INVALID_PARAMETER;
    return SetValue(name, REG_MULTI_SZ, list, static_cast<DWORD>(chars * 2));
}

LSTATUS CRegKeyImpl::QueryGUIDValue(LPCWSTR name, GUID& guid) {
    // Cleared first, so every failure below leaves an all-zero GUID and not the caller's old
    // value.
    guid = GUID{};
    char16_t buf[64];
    ULONG chars = 64;
    if (LSTATUS r = QueryStringValue(name, buf, &chars)) return r;
    // The count includes the closing zero. The braced form of a GUID has 38 characters, so chars
    // is 39 and the view covers 38; a count of 0 must not be reduced further.
    std::u16string_view text(buf, chars ? chars - 1 : 0);
    if (text.empty() || text.front() != u'{') return ERROR_INVALID_DATA;
    auto parsed = host::win::parse_guid(text);
    if (!parsed) return ERROR_INVALID_DATA;
    guid = *parsed;
    return ERROR_SUCCESS;
}

// bytes is the room on entry and the stored size on return. The type is only known after the read,
// so with ERROR_INVALID_DATA the buffer may already have been written.
LSTATUS CRegKeyImpl::QueryBinaryValue(LPCWSTR name, void* data, DWORD* bytes) {
    if (!key_) return ERROR_INVALID_PARAMETER;
    DWORD type = 0;
    if (LSTATUS r = QueryValue(name, &type, data, bytes)) return r;
    return type == REG_BINARY ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

LSTATUS CRegKeyImpl::QueryDWORDValue(LPCWSTR name, DWORD& value) {
    if (!key_) return ERROR_INVALID_PARAMETER;
    // Reading into a local leaves value untouched on failure. With room for 4 bytes, longer data
    // ends in ERROR_MORE_DATA, and the type test then refuses other kinds of value that happen to
    // fit.
    DWORD type = 0, v = 0, bytes = 4;
    if (LSTATUS r = QueryValue(name, &type, &v, &bytes)) return r;
    if (type != REG_DWORD) return ERROR_INVALID_DATA;
    value = v;
    return ERROR_SUCCESS;
}

LSTATUS CRegKeyImpl::QueryQWORDValue(LPCWSTR name, ULONGLONG& value) {
    if (!key_) return ERROR_INVALID_PARAMETER;
    DWORD type = 0, bytes = 8;
    ULONGLONG v = 0;
    if (LSTATUS r = QueryValue(name, &type, &v, &bytes)) return r;
    if (type != REG_QWORD) return ERROR_INVALID_DATA;
    value = v;
    return ERROR_SUCCESS;
}

// Asks for the size with a null buffer first, then reads into a buffer of that size. If the value
// grows between the two calls, the second one returns the error and value keeps its old text.
LSTATUS CRegKeyImpl::QueryStringValue(LPCWSTR name, std::u16string& value) {
    ULONG chars = 0;
    if (LSTATUS r = QueryStringValue(name, nullptr, &chars)) return r;
    std::vector<char16_t> buf;
    try {
        // At least one character, so that the second call gets a real buffer in which it can put
        // the zero of an empty value.
        buf.resize(chars ? chars : 1);
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    }
    chars = static_cast<ULONG>(buf.size());
    if (LSTATUS r = QueryStringValue(name, buf.data(), &chars)) return r;
    // Cut at the first zero, so text behind an embedded zero is dropped.
    value.assign(buf.data(), host::text::wcslen16(buf.data()));  // the buffer ends with a zero now
    return ERROR_SUCCESS;
}

LSTATUS CRegKeyImpl::QueryStringValue(LPCWSTR name, LPWSTR buffer, ULONG* chars) {
    if (!key_ || !chars) return ERROR_INVALID_PARAMETER;
    ULONG room = *chars;
    // Room is counted in characters and the registry counts bytes; above 0x7FFFFFFF the doubled
    // number would overflow, so it is capped at the largest even DWORD.
    DWORD bytes = room > 0x7FFFFFFFu ? 0xFFFFFFFEu : room * 2;
    *chars = 0;
    DWORD type = 0;
    // chars was set to 0 just before, so a failure, ERROR_MORE_DATA included, does not report the
    // needed size. A caller who wants it passes a null buffer.
    if (LSTATUS r = QueryValue(name, &type, buffer, &bytes)) return r;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
    if (buffer) {
        // Must come before the test of the last character, whose index would wrap below zero for
        // an empty value. The caller gets an empty string and a count of 0.
        if (bytes == 0) {
            if (room) buffer[0] = 0;
            return ERROR_SUCCESS;
        }
        // Callers read up to the zero, so an odd length or a missing zero is refused. For "ab"
        // bytes is 6 and buffer[2] has to be 0.
        if (bytes % 2 != 0 || buffer[bytes / 2 - 1] != 0) return ERROR_INVALID_DATA;
    }
    *chars = bytes / 2;
    return ERROR_SUCCESS;
}

LSTATUS CRegKeyImpl::QueryMultiStringValue(LPCWSTR name, LPWSTR buffer, ULONG* chars) {
    if (!chars) return ERROR_INVALID_PARAMETER;
    // A list needs room for the zero of its last string and the zero that closes the list.
    if (buffer && *chars < 2) return ERROR_INSUFFICIENT_BUFFER;
    DWORD bytes = *chars > 0x7FFFFFFFu ? 0xFFFFFFFEu : *chars * 2;
    *chars = 0;
    DWORD type = 0;
    if (LSTATUS r = QueryValue(name, &type, buffer, &bytes)) return r;
    if (type != REG_MULTI_SZ) return ERROR_INVALID_DATA;
    if (buffer) {
        if (bytes % 2 != 0 || bytes < 2 || buffer[bytes / 2 - 1] != 0) return ERROR_INVALID_DATA;
        // A list holding strings ends in two zeros: for the single string "a" bytes is 6, and
        // buffer[2] and buffer[1] are tested. Two bytes, a lone zero, pass as the empty list.
        if (bytes >= 4 && buffer[bytes / 2 - 2] != 0) return ERROR_INVALID_DATA;
    }
    *chars = bytes / 2;
    return ERROR_SUCCESS;
}

// The arguments are checked first, so a wrong call is told apart from the ERROR_NOT_SUPPORTED that
// a correct one gets. SetKeySecurity does the same.
LSTATUS CRegKeyImpl::GetKeySecurity(SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, DWORD* bytes) {
    if (!key_ || !bytes) return ERROR_INVALID_PARAMETER;
    return ERROR_NOT_SUPPORTED;
}

LSTATUS CRegKeyImpl::SetKeySecurity(SECURITY_INFORMATION, PSECURITY_DESCRIPTOR descriptor) {
    if (!key_ || !descriptor) return ERROR_INVALID_PARAMETER;
    return ERROR_NOT_SUPPORTED;
}

// Takes ownership of an opened handle after closing the one held before. The result is that of the
// closing; the new key is in place whatever it says.
LSTATUS CRegKeyImpl::Adopt(HKEY key, REGSAM sam) {
    LSTATUS r = Close();
    key_ = key;
    // Only the view bits are kept: DeleteSubKey and RecurseDeleteKey need them to work in the same
    // 32-bit or 64-bit view the key was opened in.
    view_ = sam & (KEY_WOW64_32KEY | KEY_WOW64_64KEY);
    // Close leaves the flag alone when no key was held, so it is reset here; a flag set before
    // Open or Create does not reach the new key.
    delete_on_close_ = false;
    return r;
}

LSTATUS CRegKeyImpl::Create(HKEY parent, LPCWSTR subkey, LPWSTR klass, DWORD options, REGSAM sam,
                            const SECURITY_ATTRIBUTES* attributes, DWORD* disposition) {
    HKEY h = nullptr;
    DWORD d = 0;
    LSTATUS r = RegCreateKeyExW(parent, subkey, 0, klass, options, sam, attributes, &h, &d);
    // Written on failure too, then as 0 unless the call has set it.
    if (disposition) *disposition = d;
    if (r != ERROR_SUCCESS) return r;
    return Adopt(h, sam);
}

LSTATUS CRegKeyImpl::Open(HKEY parent, LPCWSTR subkey, REGSAM sam) {
    HKEY h = nullptr;
    LSTATUS r = RegOpenKeyExW(parent, subkey, 0, sam, &h);
    // The new key is opened before the old one is given up, so a failed Open leaves the object on
    // its former key.
    if (r != ERROR_SUCCESS) return r;
    return Adopt(h, sam);
}

LSTATUS CRegKeyImpl::Close() {
    if (!key_) {
        view_ = 0;
        return ERROR_SUCCESS;
    }
    if (delete_on_close_) {
        // Deleting works through the open handle and so has to come before RegCloseKey.
        SHDeleteKeyW(key_, u"");
        delete_on_close_ = false;
    }
    LSTATUS r = RegCloseKey(key_);
    // Forgotten even when closing failed, so that the handle is not closed a second time by the
    // destructor.
    key_ = nullptr;
    view_ = 0;
    return r;
}

LSTATUS CRegKeyImpl::Flush() {
    if (!key_) return ERROR_INVALID_PARAMETER;
    return RegFlushKey(key_);
}

// The caller now owns the handle and must close it. Clearing the delete flag goes with this: the
// key is no longer this object's to delete.
HKEY CRegKeyImpl::Detach() {
    HKEY h = key_;
    key_ = nullptr;
    view_ = 0;
    delete_on_close_ = false;
    return h;
}

// The object will close this handle, but does not close one it already holds, so call Close first.
// The view of a foreign handle is not known; view_ is 0 and deletions use the default view.
void CRegKeyImpl::Attach(HKEY key) {
    key_ = key;
    view_ = 0;
    delete_on_close_ = false;
}

// chars is the room with the closing zero on entry and the length without it on return, so it has
// to be set again before each call.
LSTATUS CRegKeyImpl::EnumKey(DWORD index, LPWSTR name, DWORD* chars, FILETIME* last_write) {
    if (!key_) return ERROR_INVALID_PARAMETER;
    FILETIME local{};
    return RegEnumKeyExW(key_, index, name, chars, nullptr, nullptr, nullptr, last_write ? last_write : &local);
}

LSTATUS CRegKeyImpl::NotifyChangeKeyValue(BOOL watch_subtree, DWORD filter, HANDLE event, BOOL asynchronous) {
    if (!key_) return ERROR_INVALID_PARAMETER;
    return RegNotifyChangeKeyValue(key_, watch_subtree, filter, event, asynchronous);
}

LSTATUS CRegKeyImpl::DeleteSubKey(LPCWSTR subkey) {
    if (!key_ || !subkey) return ERROR_INVALID_PARAMETER;
    // RegDeleteKeyExW does not remove a key that still has subkeys; RecurseDeleteKey empties it
    // first.
    return RegDeleteKeyExW(key_, subkey, view_, 0);
}

LSTATUS CRegKeyImpl::RecurseDeleteKey(LPCWSTR subkey) {
    if (!key_) return ERROR_INVALID_PARAMETER;
    CRegKeyImpl child;
    // The view bits are passed down, so the whole branch is opened and deleted in the view of this
    // key.
    if (LSTATUS r = child.Open(key_, subkey, view_ | KEY_READ | KEY_WRITE)) return r;
    for (;;) {
        char16_t name[256];
        DWORD chars = 256;
        // Index 0 each time: the pass before has deleted the first subkey and the next one has
        // moved into its place. Counting upwards would skip every second subkey.
        if (child.EnumKey(0, name, &chars) != ERROR_SUCCESS) break;
        // Returning at once also keeps the loop finite, since a subkey that cannot be deleted
        // would come back at index 0 for ever.
        if (LSTATUS r = child.RecurseDeleteKey(name)) return r;
    }
    // Closed before the deletion, because a key with open handles is only marked as deleted until
    // the last handle goes.
    child.Close();
    return DeleteSubKey(subkey);
}

LSTATUS CRegKeyImpl::DeleteValue(LPCWSTR name) {
    if (!key_ || !name) return ERROR_INVALID_PARAMETER;
    return RegDeleteValueW(key_, name);
}

namespace {

// Everyone may read `key`; its owner and write rule stay as they are.
LSTATUS grant_read(HKEY key, bool include_subkeys) {
    host::registry::KeyAttributes attributes;
    if (LSTATUS r = host::registry::get_key_attributes(key, &attributes)) return r;
    // Rules are written only when they differ, so a key that everyone may read already needs no
    // right to change it.
    if (attributes.rules.read != host::registry::Access::Everyone) {
        host::registry::KeyRules rules = attributes.rules;
        rules.read = host::registry::Access::Everyone;
        if (LSTATUS r = host::registry::set_key_rules(key, rules, false)) return r;
    }
    if (!include_subkeys) return ERROR_SUCCESS;
    // A subkey that cannot be opened is passed over so that the others are still done,
    // and its error is the result: the caller learns that not everything was granted.
    LSTATUS skipped = ERROR_SUCCESS;
    // Counting upwards works here, unlike in RecurseDeleteKey, because no subkey is removed on the
    // way.
    for (DWORD index = 0;; ++index) {
        char16_t name[256] = {};
        DWORD chars = 256;
        LSTATUS r = RegEnumKeyExW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS) return skipped;
        if (r != ERROR_SUCCESS) return r;
        HKEY child = nullptr;
        r = RegOpenKeyExW(key, name, 0, KEY_READ, &child);
        if (r != ERROR_SUCCESS) {
            if (skipped == ERROR_SUCCESS) skipped = r;
            continue;
        }
        r = grant_read(child, true);
        // Closed before the result is looked at, so that the handle is not lost on the early
        // return.
        RegCloseKey(child);
        if (r != ERROR_SUCCESS) return r;
    }
}

}  // namespace

// Grants reading only, whatever the name suggests: the work is done by grant_read.
LSTATUS CRegKeyImpl::GrantEveryoneFullAccess(bool include_subkeys) {
    if (!key_) return ERROR_INVALID_PARAMETER;
    return grant_read(key_, include_subkeys);
}

// Call it after Open, Create or Attach, as each of them resets the flag.
void CRegKeyImpl::SetDeleteOnClose(bool on) { delete_on_close_ = on; }

bool CRegKeyImpl::GetDeleteOnClose() const { return delete_on_close_; }

}  // namespace internal

// ---- Scrambled implementation --------------------------------------------------------

CObfuscatedRegKeyImpl::CObfuscatedRegKeyImpl() : scrambler_key_(scrambler_keys::registry()) {}

// Turns the data into a payload, encodes it together with its type and stores the block as
// REG_BINARY. The type the caller gave therefore lives inside the block and comes back from
// QueryValue.
LSTATUS CObfuscatedRegKeyImpl::SetValue(LPCWSTR name, DWORD type, const void* data, DWORD bytes) {
    if (!data || bytes == 0) return ERROR_INVALID_PARAMETER;
    std::string payload;
    const auto* wide = static_cast<const char16_t*>(data);
    if (type == REG_SZ) {
        // The text up to its zero (looked for within the caller's length only), then a zero.
        std::size_t limit = bytes / 2, len = 0;
        while (len < limit && wide[len] != 0) ++len;
        // For "ab" with its zero bytes is 6, limit 3 and len 2, so the payload is three bytes.
        // Text without a zero is taken up to limit.
        payload = host::text::to_utf8(std::u16string_view(wide, len));
        payload += '\0';
    } else if (type == REG_MULTI_SZ) {
        // Each string with its zero, then one more zero, within the caller's length.
        std::size_t limit = bytes / 2, pos = 0;
        while (pos < limit) {
            std::size_t len = 0;
            while (pos + len < limit && wide[pos + len] != 0) ++len;
            // An empty string ends the list, and whatever the caller has behind it is not stored.
            if (len == 0) break;
            payload += host::text::to_utf8(std::u16string_view(wide + pos, len));
            payload += '\0';
            // If the last string has no zero, pos ends one past limit; the loop condition is a
            // less-than and still stops.
            pos += len + 1;
        }
        payload += '\0';
    } else {
        // Other types, REG_EXPAND_SZ among them, are stored byte for byte without conversion to
        // UTF-8.
        payload.assign(static_cast<const char*>(data), bytes);
    }
    std::string block;
    // platform_ selects the block format, and QueryValue selects its decoder by the same flag, so
    // a value has to be read by the kind of key that wrote it.
    const LSTATUS encoded = platform_ ? host::crypto::encode_platform_value(scrambler_key_, type, payload, block)
                                      : host::crypto::encode_protected_value(scrambler_key_, type, payload, block);
    if (encoded != ERROR_SUCCESS) return encoded;
    std::string narrow = ansi_name(name);
    return RegSetValueExA(key_, name ? narrow.c_str() : nullptr, 0, REG_BINARY,
                          reinterpret_cast<const BYTE*>(block.data()), static_cast<DWORD>(block.size()));
}

// Reads the block, decodes it and gives the data back in the form SetValue received. With bytes
// null only the type is reported; with data null only the size.
LSTATUS CObfuscatedRegKeyImpl::QueryValue(LPCWSTR name, DWORD* type, void* data, DWORD* bytes) {
    if (!type && !bytes) return ERROR_INVALID_PARAMETER;
    std::string narrow = ansi_name(name);
    LPCSTR n = name ? narrow.c_str() : nullptr;
    std::vector<std::uint8_t> raw(256);
    DWORD raw_type = 0, size = static_cast<DWORD>(raw.size());
    LSTATUS r = RegQueryValueExA(key_, n, nullptr, &raw_type, raw.data(), &size);
    // The first read tries 256 bytes. On ERROR_MORE_DATA size holds the length needed, so one
    // repeat with exactly that room follows; if the value has grown again, its error is returned.
    if (r == ERROR_MORE_DATA) {
        try {
            raw.resize(size);
        } catch (const std::bad_alloc&) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        r = RegQueryValueExA(key_, n, nullptr, &raw_type, raw.data(), &size);
    }
    if (r != ERROR_SUCCESS) return r;
    // A value written by the plain implementation under another type ends here and is not passed
    // off as a decoded one.
    if (raw_type != REG_BINARY) return ERROR_INVALID_DATA;
    DWORD stored_type = 0;
    std::string plain;
    auto decode = platform_ ? &host::crypto::decode_platform_value : &host::crypto::decode_protected_value;
    if (LSTATUS v = decode(scrambler_key_, raw.data(), size, &stored_type, bytes ? &plain : nullptr)) return v;
    // Set before the data is copied, so the type is valid even when ERROR_MORE_DATA follows.
    if (type) *type = stored_type;
    if (!bytes) return ERROR_SUCCESS;
    auto* out = static_cast<char16_t*>(data);
    if (stored_type == REG_SZ) {
        std::u16string text = host::text::to_utf16(plain);
        std::size_t need = text.size() * 2;
        if (need > 0xFFFFFFFFu) return ERROR_INVALID_DATA;
        // Room is counted in whole UTF-16 units, and the needed size is reported before the room
        // is tested, so a caller can retry. A text of 3 units needs 6 bytes; 5 bytes give a room
        // of 2 and ERROR_MORE_DATA.
        DWORD room = *bytes / 2;
        *bytes = static_cast<DWORD>(need);
        if (!data) return ERROR_SUCCESS;
        if (text.size() > room) return ERROR_MORE_DATA;
        std::memcpy(out, text.data(), need);
        return ERROR_SUCCESS;
    }
    if (stored_type == REG_MULTI_SZ) {
        std::u16string all;
        std::string_view rest(plain);
        // Splits at the zeros and converts piece by piece. An empty piece is the end mark, and a
        // last piece without a zero is still taken.
        while (!rest.empty()) {
            auto zero = rest.find('\0');
            std::string_view piece = rest.substr(0, zero);
            if (piece.empty()) break;
            all += host::text::to_utf16(piece);
            all += u'\0';
            rest = zero == std::string_view::npos ? std::string_view() : rest.substr(zero + 1);
        }
        all += u'\0';
        std::size_t need = all.size() * 2;
        if (need > 0xFFFFFFFFu) return ERROR_INVALID_DATA;
        DWORD room = *bytes;
        *bytes = static_cast<DWORD>(need);
        if (!data) return ERROR_SUCCESS;
        if (need > room) {
            // A buffer that is too small is zeroed, so a caller who ignores the error finds an
            // empty list and no stale text.
            std::memset(data, 0, room);
            return ERROR_MORE_DATA;
        }
        std::memcpy(out, all.data(), need);
        return ERROR_SUCCESS;
    }
    DWORD room = *bytes;
    *bytes = static_cast<DWORD>(plain.size());
    if (!data) return ERROR_SUCCESS;
    // Nothing is copied when the room is short; the size needed is already in bytes.
    if (room < plain.size()) return ERROR_MORE_DATA;
    std::memcpy(data, plain.data(), plain.size());
    return ERROR_SUCCESS;
}

// ---- Front ---------------------------------------------------------------------------

CRegKey::CRegKey() : impl_(std::make_shared<internal::CRegKeyImpl>()) {}

// A null implementation is replaced by a plain one, so the forwarding methods below can use impl_
// without a test.
CRegKey::CRegKey(std::shared_ptr<internal::CRegKeyImpl> impl)
    : impl_(impl ? std::move(impl) : std::make_shared<internal::CRegKeyImpl>()) {}

// Only the reference goes: other holders keep using the key, and the implementation
// closes it when the last reference is dropped.
CRegKey::~CRegKey() = default;

// From here on the front only passes calls along; argument checks and results are those of the
// implementation, plain or scrambled.
LSTATUS CRegKey::QueryValue(LPCWSTR name, DWORD* type, void* data, DWORD* bytes) {
    return impl_->QueryValue(name, type, data, bytes);
}
LSTATUS CRegKey::SetValue(LPCWSTR name, DWORD type, const void* data, DWORD bytes) {
    return impl_->SetValue(name, type, data, bytes);
}
LSTATUS CRegKey::SetGUIDValue(LPCWSTR name, REFGUID guid) { return impl_->SetGUIDValue(name, guid); }
LSTATUS CRegKey::SetBinaryValue(LPCWSTR name, const void* data, DWORD bytes) {
    return impl_->SetBinaryValue(name, data, bytes);
}
LSTATUS CRegKey::SetDWORDValue(LPCWSTR name, DWORD value) { return impl_->SetDWORDValue(name, value); }
LSTATUS CRegKey::SetQWORDValue(LPCWSTR name, ULONGLONG value) { return impl_->SetQWORDValue(name, value); }
LSTATUS CRegKey::SetStringValue(LPCWSTR name, LPCWSTR value, DWORD type) {
    return impl_->SetStringValue(name, value, type);
}
LSTATUS CRegKey::SetMultiStringValue(LPCWSTR name, LPCWSTR list) { return impl_->SetMultiStringValue(name, list); }
LSTATUS CRegKey::QueryGUIDValue(LPCWSTR name, GUID& guid) { return impl_->QueryGUIDValue(name, guid); }
LSTATUS CRegKey::QueryBinaryValue(LPCWSTR name, void* data, DWORD* bytes) {
    return impl_->QueryBinaryValue(name, data, bytes);
}
LSTATUS CRegKey::QueryDWORDValue(LPCWSTR name, DWORD& value) { return impl_->QueryDWORDValue(name, value); }
LSTATUS CRegKey::QueryQWORDValue(LPCWSTR name, ULONGLONG& value) { return impl_->QueryQWORDValue(name, value); }
LSTATUS CRegKey::QueryStringValue(LPCWSTR name, std::u16string& value) {
    return impl_->QueryStringValue(name, value);
}
LSTATUS CRegKey::QueryStringValue(LPCWSTR name, LPWSTR buffer, ULONG* chars) {
    return impl_->QueryStringValue(name, buffer, chars);
}
LSTATUS CRegKey::QueryMultiStringValue(LPCWSTR name, LPWSTR buffer, ULONG* chars) {
    return impl_->QueryMultiStringValue(name, buffer, chars);
}
LSTATUS CRegKey::GetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor, DWORD* bytes) {
    return impl_->GetKeySecurity(info, descriptor, bytes);
}
LSTATUS CRegKey::SetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor) {
    return impl_->SetKeySecurity(info, descriptor);
}
LSTATUS CRegKey::Create(HKEY parent, LPCWSTR subkey, LPWSTR klass, DWORD options, REGSAM sam,
                        const SECURITY_ATTRIBUTES* attributes, DWORD* disposition) {
    return impl_->Create(parent, subkey, klass, options, sam, attributes, disposition);
}
LSTATUS CRegKey::Open(HKEY parent, LPCWSTR subkey, REGSAM sam) { return impl_->Open(parent, subkey, sam); }
LSTATUS CRegKey::Flush() { return impl_->Flush(); }
LSTATUS CRegKey::EnumKey(DWORD index, LPWSTR name, DWORD* chars, FILETIME* last_write) {
    return impl_->EnumKey(index, name, chars, last_write);
}
LSTATUS CRegKey::NotifyChangeKeyValue(BOOL watch_subtree, DWORD filter, HANDLE event, BOOL asynchronous) {
    return impl_->NotifyChangeKeyValue(watch_subtree, filter, event, asynchronous);
}
LSTATUS CRegKey::DeleteSubKey(LPCWSTR subkey) { return impl_->DeleteSubKey(subkey); }
LSTATUS CRegKey::RecurseDeleteKey(LPCWSTR subkey) { return impl_->RecurseDeleteKey(subkey); }
LSTATUS CRegKey::DeleteValue(LPCWSTR name) { return impl_->DeleteValue(name); }
LSTATUS CRegKey::GrantEveryoneFullAccess(bool include_subkeys) {
    return impl_->GrantEveryoneFullAccess(include_subkeys);
}

// Acts on the shared implementation: other holders of it lose the key as well, which dropping a
// CRegKey does not do to them.
LSTATUS CRegKey::Close() { return impl_->Close(); }
void CRegKey::Attach(HKEY key) { impl_->Attach(key); }
void CRegKey::SetDeleteOnClose(bool on) { impl_->SetDeleteOnClose(on); }
HKEY CRegKey::GetHandle() const { return impl_->handle(); }

// Only the implementation differs from a plain CRegKey, so code that takes a CRegKey, such as a
// block list lookup, works with scrambled values unchanged.
CObfuscatedRegKey::CObfuscatedRegKey() : CRegKey(std::make_shared<CObfuscatedRegKeyImpl>()) {}
CObfuscatedRegKey::CObfuscatedRegKey(std::string platform_key)
    : CRegKey(std::make_shared<CObfuscatedRegKeyImpl>(std::move(platform_key))) {}

}  // namespace Keelbase
