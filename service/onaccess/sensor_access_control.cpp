// The access-protection client's control over the sensor library.
#include <cstring>
#include <mutex>
#include <vector>

#include "host/sync/sync.h"
#include "host/win/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/guard.h"
#include "service/onaccess/file_sensor.h"

namespace halvo {

namespace {

// Turns access-protection policies into one process-wide exemption at the access sensor. The
// installed loader builds a client around a sensor control; a policy must be added before its
// rules, and a rule naming the calling thread makes that policy hold the exemption. Clients share
// one count under one mutex: the first hold asks the sensor to exempt this process, and the last
// release withdraws it. Destroying a client releases what its policies still hold.
bool same_guid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Policies whose exception rules exempt this process, over every client of the process.
std::mutex& exemptions_mutex() {
    static std::mutex m;
    return m;
}
std::size_t& exemptions() {
    static std::size_t n = 0;
    return n;
}

class sensor_access_control final : public access_control {
public:
    explicit sensor_access_control(std::unique_ptr<pyx_control> control) : control_(std::move(control)) {}
    ~sensor_access_control() override {
        // Iterates over a copy, since remove_policy erases from policies_ and would invalidate the
        // loop's iterators.
        const std::vector<GUID> held = policies_;
        for (const GUID& policy : held) remove_policy(policy);
    }

    HRESULT add_policy(const GUID& policy_id, std::u16string_view, DWORD) override {
        known_.push_back(policy_id);
        return S_OK;
    }

    HRESULT add_rule(const GUID& policy_id, const access_rule& rule) override {
        if (!known(policy_id)) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        // Rules that end the policy with the process or thread need nothing here: the
        // sensor forgets an exempt process when it ends, and the policy goes with the client.
        bool names_this_thread = false;
        for (const auto& [role, target] : rule.targets)
            names_this_thread |= role == 1 && target.kind == 4 && target.id == GetCurrentThreadId();
        if (!names_this_thread) return S_OK;
        // A policy counts once however many of its rules match, so a single removal balances it.
        if (exempting(policy_id)) return S_OK;
        std::lock_guard lock(exemptions_mutex());
        // Only the step from 0 to 1 calls the sensor. A refusal returns before the count or
        // policies_ change, so a later rule can try again.
        if (exemptions() == 0) {
            if (const DWORD r = control_->exempt_process(GetCurrentProcessId(), true); r != 0) {
                KOL_LOG(4, u"The access sensor refused this process's exception: %lu", r);
                return HRESULT_FROM_WIN32(r);
            }
        }
        ++exemptions();
        policies_.push_back(policy_id);
        return S_OK;
    }

    HRESULT remove_policy(const GUID& policy_id) override {
        if (!exempting(policy_id)) return S_OK;
        std::erase_if(policies_, [&](const GUID& g) { return same_guid(g, policy_id); });
        std::lock_guard lock(exemptions_mutex());
        // With two holders, the first removal goes from 2 to 1 and leaves the exemption; the
        // second reaches 0 and ends it. The test for zero keeps the unsigned count from wrapping.
        if (exemptions() > 0 && --exemptions() == 0) control_->exempt_process(GetCurrentProcessId(), false);
        return S_OK;
    }

private:
    bool known(const GUID& id) const {
        for (const GUID& g : known_)
            if (same_guid(g, id)) return true;
        return false;
    }
    bool exempting(const GUID& id) const {
        for (const GUID& g : policies_)
            if (same_guid(g, id)) return true;
        return false;
    }

    std::unique_ptr<pyx_control> control_;
    std::vector<GUID> known_;
    std::vector<GUID> policies_;  // those whose exceptions hold the process's exemption
};

}  // namespace

void install_sensor_access_control() {
    set_access_control_loader([](const GUID& client_id) -> std::unique_ptr<access_control> {
        DWORD error = 0;
        std::unique_ptr<pyx_control> control = create_pyx_control(client_id, error);
        if (!control) {
            KOL_LOG(2, u"No access sensor control for the access-protection client: %lu", error);
            return nullptr;
        }
        return std::make_unique<sensor_access_control>(std::move(control));
    });
}

}  // namespace halvo
