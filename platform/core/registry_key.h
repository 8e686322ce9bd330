// Registry key objects: every registry access of the service goes through CRegKey.
//
// A CRegKey forwards each operation to a shared implementation object; several key
// objects may share one, and the key is closed when the last of them goes.
// CObfuscatedRegKey stores every value as a scrambled REG_BINARY block ("QVRG" header,
// MD5 damage check, payload scrambled with the registry key of scrambler_keys.cpp);
// all typed operations work on it unchanged. Scrambling hides values from casual
// reading only.
//
// Results are Win32 codes (0 = ERROR_SUCCESS); nothing here throws for registry errors
// or logs. One key object (and the objects sharing its implementation) is used by one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/crypto/scrambler.h"
#include "host/registry/registry.h"
#include "host/win/guid.h"
#include "host/win/types.h"

namespace Keelbase {

using SECURITY_INFORMATION = DWORD;
using PSECURITY_DESCRIPTOR = void*;

// Stored format of a scrambled value (host/crypto/scrambler.h).
using host::crypto::protected_value_header;

namespace internal {

// Talks to the registry; holds the key handle, the view bits and the delete-on-close mark.
class CRegKeyImpl {
public:
    CRegKeyImpl() = default;
    virtual ~CRegKeyImpl();
    CRegKeyImpl(const CRegKeyImpl&) = delete;
    CRegKeyImpl& operator=(const CRegKeyImpl&) = delete;

    // The two raw operations; every typed operation below is built on them.
    virtual LSTATUS QueryValue(LPCWSTR name, DWORD* type, void* data, DWORD* bytes);
    virtual LSTATUS SetValue(LPCWSTR name, DWORD type, const void* data, DWORD bytes);

    virtual LSTATUS SetGUIDValue(LPCWSTR name, REFGUID guid);
    virtual LSTATUS SetBinaryValue(LPCWSTR name, const void* data, DWORD bytes);
    virtual LSTATUS SetDWORDValue(LPCWSTR name, DWORD value);
    virtual LSTATUS SetQWORDValue(LPCWSTR name, ULONGLONG value);
    virtual LSTATUS SetStringValue(LPCWSTR name, LPCWSTR value, DWORD type = REG_SZ);
    // `list`: strings each with its zero, ending with an empty string.
    virtual LSTATUS SetMultiStringValue(LPCWSTR name, LPCWSTR list);
    virtual LSTATUS QueryGUIDValue(LPCWSTR name, GUID& guid);
    virtual LSTATUS QueryBinaryValue(LPCWSTR name, void* data, DWORD* bytes);
    virtual LSTATUS QueryDWORDValue(LPCWSTR name, DWORD& value);
    virtual LSTATUS QueryQWORDValue(LPCWSTR name, ULONGLONG& value);
    virtual LSTATUS QueryStringValue(LPCWSTR name, std::u16string& value);
    // `chars`: the buffer's room in characters; on success the characters with the zero.
    virtual LSTATUS QueryStringValue(LPCWSTR name, LPWSTR buffer, ULONG* chars);
    virtual LSTATUS QueryMultiStringValue(LPCWSTR name, LPWSTR buffer, ULONG* chars);
    // Keys carry owner and read/write rules here, not security descriptors:
    // ERROR_NOT_SUPPORTED after the argument checks.
    virtual LSTATUS GetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor, DWORD* bytes);
    virtual LSTATUS SetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor);
    virtual LSTATUS Create(HKEY parent, LPCWSTR subkey, LPWSTR klass = nullptr, DWORD options = REG_OPTION_NON_VOLATILE,
                           REGSAM sam = KEY_READ | KEY_WRITE, const SECURITY_ATTRIBUTES* attributes = nullptr,
                           DWORD* disposition = nullptr);
    virtual LSTATUS Open(HKEY parent, LPCWSTR subkey, REGSAM sam = KEY_READ | KEY_WRITE);
    virtual LSTATUS Close();
    virtual LSTATUS Flush();
    virtual HKEY Detach();
    // Takes the handle; one held before is not closed.
    virtual void Attach(HKEY key);
    virtual LSTATUS EnumKey(DWORD index, LPWSTR name, DWORD* chars, FILETIME* last_write = nullptr);
    virtual LSTATUS NotifyChangeKeyValue(BOOL watch_subtree, DWORD filter, HANDLE event, BOOL asynchronous = TRUE);
    virtual LSTATUS DeleteSubKey(LPCWSTR subkey);
    virtual LSTATUS RecurseDeleteKey(LPCWSTR subkey);
    virtual LSTATUS DeleteValue(LPCWSTR name);
    // Makes the key (and its subkeys when asked) readable by everyone; never grants
    // writing. Returns an error whenever a key's rules could not be changed or a subkey
    // could not be reached (the other subkeys are still done).
    virtual LSTATUS GrantEveryoneFullAccess(bool include_subkeys);
    virtual void SetDeleteOnClose(bool on);
    virtual bool GetDeleteOnClose() const;

    HKEY handle() const { return key_; }
    DWORD view_bits() const { return view_; }

protected:
    LSTATUS Adopt(HKEY key, REGSAM sam);

    HKEY key_ = nullptr;
    DWORD view_ = 0;  // sam & (KEY_WOW64_32KEY | KEY_WOW64_64KEY)
    bool delete_on_close_ = false;
};

}  // namespace internal

// Replaces the two raw operations with the scrambled block format.
class CObfuscatedRegKeyImpl : public internal::CRegKeyImpl {
public:
    CObfuscatedRegKeyImpl();  // the registry key of scrambler_keys.cpp
    // The platform's protected values under the key its setting chose (host/crypto's
    // encode_platform_value and value_key.h).
    explicit CObfuscatedRegKeyImpl(std::string platform_key)
        : scrambler_key_(std::move(platform_key)), platform_(true) {}
    LSTATUS QueryValue(LPCWSTR name, DWORD* type, void* data, DWORD* bytes) override;
    LSTATUS SetValue(LPCWSTR name, DWORD type, const void* data, DWORD bytes) override;

private:
    std::string scrambler_key_;
    bool platform_ = false;
};

class CRegKey {
public:
    CRegKey();
    // Shares `impl`; an empty one gets a new plain implementation.
    explicit CRegKey(std::shared_ptr<internal::CRegKeyImpl> impl);
    CRegKey(const CRegKey&) = default;  // shares the implementation
    CRegKey& operator=(const CRegKey&) = default;
    // Drops this object's reference: the key closes when its last holder goes.
    virtual ~CRegKey();

    virtual LSTATUS QueryValue(LPCWSTR name, DWORD* type, void* data, DWORD* bytes);
    virtual LSTATUS SetValue(LPCWSTR name, DWORD type, const void* data, DWORD bytes);
    virtual LSTATUS SetGUIDValue(LPCWSTR name, REFGUID guid);
    virtual LSTATUS SetBinaryValue(LPCWSTR name, const void* data, DWORD bytes);
    virtual LSTATUS SetDWORDValue(LPCWSTR name, DWORD value);
    virtual LSTATUS SetQWORDValue(LPCWSTR name, ULONGLONG value);
    virtual LSTATUS SetStringValue(LPCWSTR name, LPCWSTR value, DWORD type = REG_SZ);
    virtual LSTATUS SetMultiStringValue(LPCWSTR name, LPCWSTR list);
    virtual LSTATUS QueryGUIDValue(LPCWSTR name, GUID& guid);
    virtual LSTATUS QueryBinaryValue(LPCWSTR name, void* data, DWORD* bytes);
    virtual LSTATUS QueryDWORDValue(LPCWSTR name, DWORD& value);
    virtual LSTATUS QueryQWORDValue(LPCWSTR name, ULONGLONG& value);
    virtual LSTATUS QueryStringValue(LPCWSTR name, std::u16string& value);
    virtual LSTATUS QueryStringValue(LPCWSTR name, LPWSTR buffer, ULONG* chars);
    virtual LSTATUS QueryMultiStringValue(LPCWSTR name, LPWSTR buffer, ULONG* chars);
    virtual LSTATUS GetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor, DWORD* bytes);
    virtual LSTATUS SetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor);
    virtual LSTATUS Create(HKEY parent, LPCWSTR subkey, LPWSTR klass = nullptr, DWORD options = REG_OPTION_NON_VOLATILE,
                           REGSAM sam = KEY_READ | KEY_WRITE, const SECURITY_ATTRIBUTES* attributes = nullptr,
                           DWORD* disposition = nullptr);
    virtual LSTATUS Open(HKEY parent, LPCWSTR subkey, REGSAM sam = KEY_READ | KEY_WRITE);
    virtual LSTATUS Flush();
    virtual LSTATUS EnumKey(DWORD index, LPWSTR name, DWORD* chars, FILETIME* last_write = nullptr);
    virtual LSTATUS NotifyChangeKeyValue(BOOL watch_subtree, DWORD filter, HANDLE event, BOOL asynchronous = TRUE);
    virtual LSTATUS DeleteSubKey(LPCWSTR subkey);
    virtual LSTATUS RecurseDeleteKey(LPCWSTR subkey);
    virtual LSTATUS DeleteValue(LPCWSTR name);
    virtual LSTATUS GrantEveryoneFullAccess(bool include_subkeys);

    // Closes the key for every holder of the implementation.
    LSTATUS Close();
    void Attach(HKEY key);
    void SetDeleteOnClose(bool on);
    HKEY GetHandle() const;
    const std::shared_ptr<internal::CRegKeyImpl>& impl() const { return impl_; }

private:
    std::shared_ptr<internal::CRegKeyImpl> impl_;
};

class CObfuscatedRegKey : public CRegKey {
public:
    CObfuscatedRegKey();
    explicit CObfuscatedRegKey(std::string platform_key);  // see CObfuscatedRegKeyImpl
};

// The scrambled block for a value, and the value back from a block: exposed for tools
// that show or edit scrambled values. encode gives 0 or ERROR_ENCRYPTION_FAILED /
// ERROR_NOT_ENOUGH_MEMORY; decode gives 0 or ERROR_INVALID_DATA (not a valid block) /
// ERROR_DECRYPTION_FAILED, the stored type and the payload as stored (UTF-8 for
// REG_SZ and REG_MULTI_SZ).
LSTATUS encode_protected_value(DWORD type, const std::string& payload, std::string& block);
LSTATUS decode_protected_value(const void* block, std::size_t size, DWORD* type, std::string* payload);

}  // namespace Keelbase
