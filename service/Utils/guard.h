// The access-protection client: opens the guard device BRAXONNT and adds exception rules
// to the access-control sensor's policy so that this thread may change the product's
// protected files and keys; and CAutoTrust, which does that for the product's own places
// for one scope.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/win/guid.h"
#include "host/win/types.h"

namespace halvo {

// A target object of a rule as it stood when it was added to the rule in a role.
struct access_target {
    DWORD reset_value = 0;
    std::u16string pattern;
    DWORD kind = 0;
    std::uint64_t id = 0;
    DWORD id_value = 0;
    DWORD access_mask = 0;
    DWORD mode = 0;
};

// One rule, in the order its calls build it.
struct access_rule {
    std::u16string name;               // cut after 129 characters, as its bounded buffer is
    std::array<std::uint8_t, 16> id{};  // MD5 of the whole name's UTF-16 bytes
    std::vector<std::pair<int, access_target>> targets;  // (role, target)
    std::array<DWORD, 3> options{};
    DWORD action = 0;
};

// The sensor's control object as the client uses it. The service, which owns the sensor,
// installs the loader (install_sensor_access_control); without one the client works
// without rules, as it does where the library is missing.
class access_control {
public:
    virtual ~access_control() = default;  // releases the control (and unloads its library)
    virtual HRESULT add_policy(const GUID& policy_id, std::u16string_view name, DWORD flags) = 0;
    virtual HRESULT add_rule(const GUID& policy_id, const access_rule& rule) = 0;
    virtual HRESULT remove_policy(const GUID& policy_id) = 0;
};
using access_control_loader = std::function<std::unique_ptr<access_control>(const GUID& client_id)>;
// Replaces the loader (empty: none); returns the previous one.
access_control_loader set_access_control_loader(access_control_loader loader);

// How the guard device is opened (path, access); host/guard's device by default. Tests
// replace it to stand for a machine without the device.
using guard_device_opener = std::function<HANDLE(const WCHAR* path, ACCESS_MASK access)>;
guard_device_opener set_guard_device_opener(guard_device_opener opener);

class access_protection_client;

// Null when neither a guard handle nor a control object could be had.
access_protection_client* create_access_protection_client();
// kind: 1 folder tree ("...\**"), 2 registry tree, 3 services registry tree, 4 executable.
bool add_access_exception(access_protection_client* client, DWORD kind, const WCHAR* resource);
void access_protection_client_release(access_protection_client* client);

namespace shared {

// Holds one access-protection client for a scope; releasing it removes the exceptions.
class CAutoTrust {
public:
    CAutoTrust() : client_(create_access_protection_client()) {}
    ~CAutoTrust() { access_protection_client_release(client_); }
    CAutoTrust(const CAutoTrust&) = delete;
    CAutoTrust& operator=(const CAutoTrust&) = delete;
    access_protection_client* client() const { return client_; }

    // Exceptions for the product's folders (ProgramData, Program Files and Program Files
    // (x86), each with "\Tarvex", and System: the tree with kind 1, its executables with
    // kind 4) and registry trees; true when every one was added.
    static bool TrustTarvex(access_protection_client* client);

private:
    access_protection_client* client_;
};

}  // namespace shared
}  // namespace halvo
