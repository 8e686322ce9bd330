// A provider double for the suspicious-file rules' tests and benchmark: profile features
// and cloud, sandbox and enterprise answers of file objects, per object from a table, as a
// provider registered with the real data provider host computes them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "reputation/engine/item_ids.h"
#include "reputation/engine/providers/host/data_provider.h"
#include "reputation/provider/model/objects/reputation_objects.h"

namespace suspicious_test {

using namespace Rvn;

// The member written follows the type the id names, so item.id has to be set before the call. A
// table value is 64 bits wide; for a 32-bit id only its low 32 bits survive.
inline void set_value(RvnItem& item, std::uint64_t value) {
    switch (item_type(item.id)) {
        case ATTR_TYPE_INT32: item.value.set_int32(static_cast<std::int32_t>(value)); break;
        case ATTR_TYPE_UINT32: item.value.set_uint32(static_cast<std::uint32_t>(value)); break;
        default: item.value.set_uint64(value); break;
    }
}

// Attributes a provider computes for file objects: profile features and the cloud,
// sandbox and enterprise answers, per object from the test's table.
class ProviderDouble {
public:
    // These are the ids register_with announces to the host. A test that puts a further id in its
    // table has to add it here as well. The process command line is not among them, so the fixture
    // sets that on the process object.
    static constexpr std::uint32_t kIds[] = {
        RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK,
        RVN_ITEM_ID_PROFILE_FEATURE_API_USAGE, RVN_ITEM_ID_PROFILE_FEATURE_PACKED_HEURISTIC,
        RVN_ITEM_ID_PROFILE_FEATURE_FILE_ATTRIBUTES, RVN_ITEM_ID_PROFILE_FEATURE_FILE_SIZE,
        RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK, RVN_ITEM_ID_PROFILE_FEATURE_PROCESS_MASK,
        RVN_ITEM_ID_PROFILE_FEATURE_ADD_REMOVE_PROGRAMS, RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_SECTIONS,
        RVN_ITEM_ID_PROFILE_FEATURE_NUMBER_OF_FUNCTION_IMPORTS, RVN_ITEM_ID_PROFILE_FEATURE_FILE_REGISTERED_AS_A_SERVICE,
        RVN_ITEM_ID_PROFILE_FEATURE_INSTALLERTYPE, RVN_ITEM_ID_PROFILE_FEATURE_FILE_CREATE_TIME,
        RVN_ITEM_ID_PROFILE_FEATURE_FILE_PE_TIME, RVN_ITEM_ID_PROFILE_FEATURE_APPENDED_DATA_SIZE,
        RVN_ITEM_ID_CXQ_FILE_REPUTATION, RVN_ITEM_ID_VRD_REPUTATION, RVN_ITEM_ID_NWQ_FILE_REPUTATION,
        RVN_ITEM_ID_KTN_FILE_REPUTATION, RVN_ITEM_ID_KTN_FILE_REPUTATION_ORIGINAL_RESPONSE, RVN_ITEM_ID_ZTK_REPUTATION,
        RVN_ITEM_ID_KTN_CERTIFICATE_REVOKED, RVN_ITEM_ID_ENTERPRISE_SIZE, RVN_ITEM_ID_ZTK_NETWORK_STATUS,
        RVN_ITEM_ID_FILE_SIGNED_BITS, RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION, RVN_ITEM_ID_PARENT_LOCAL_REPUTATION,
        RVN_ITEM_ID_PARENT_IS_INTERNET_FACING_PROCESS, RVN_ITEM_ID_FILE_PREVALANCE_FSEEN,
        RVN_ITEM_ID_FILE_PREVALANCE_PPREV, RVN_ITEM_ID_ZTK_PREVALENCE};

    // Meant to be called once per object: a second call would append the ids again. The record
    // points into attributes_ and carries this as user data, so the double has to stay in place
    // while the host may call it.
    void register_with(IRvnDataProviderHost& host) {
        for (std::uint32_t id : kIds) attributes_.push_back({id, item_type(id)});
        RvnDataProviderRegistrationType record;
        record.provider_number = 20;
        record.callback = &ProviderDouble::callback;
        record.key_id = RVN_ITEM_ID_NAME;
        record.object_kind = kObjectFile;
        // Taken after the loop, because growing the vector could move its storage and leave an
        // earlier pointer dangling.
        record.attributes = attributes_.data();
        record.count = static_cast<std::uint32_t>(attributes_.size());
        record.user_data = this;
        registered = host.RegisterProvider(&record) == kProviderDone;
    }
    // The values an object's provider call answers; threads may set and drop objects
    // while others collect.
    void set(IRvnBaseObject* object, std::map<std::uint32_t, std::uint64_t> values) {
        std::lock_guard guard(lock_);
        // Replaces the object's whole table instead of merging into it. The key is the address, so
        // an entry stays until erase or a new set for that address.
        values_[object] = std::move(values);
    }
    void erase(IRvnBaseObject* object) {
        std::lock_guard guard(lock_);
        values_.erase(object);
    }
    bool registered = false;

private:
    // Static so that it fits the record's function pointer; user brings back the object
    // register_with stored.
    static std::uint32_t callback(void* user, RuleRunRecord*, RvnItem, std::uint64_t, IRvnBaseObject* object,
                                  IRvnFileStream*, RvnProviderDetails*, std::uint32_t* count, RvnItem** items) {
        auto* self = static_cast<ProviderDouble*>(user);
        // Held until the return, since found and the loop refer into values_, which set and erase
        // may change from other threads.
        std::lock_guard guard(self->lock_);
        const auto found = self->values_.find(object);
        // An object with no values is not an error: the answer is the same 0, with count and items
        // left untouched.
        if (found == self->values_.end() || found->second.empty()) return 0;
        *items = ComplexItemArray::allocate(found->second.size());
        std::uint32_t n = 0;
        for (const auto& [id, value] : found->second) {
            (*items)[n].id = id;
            // Relies on the id assigned just above, from which set_value picks the type.
            set_value((*items)[n], value);
            ++n;
        }
        *count = n;
        return 0;
    }
    std::vector<RvnProviderAttribute> attributes_;
    std::mutex lock_;
    std::map<IRvnBaseObject*, std::map<std::uint32_t, std::uint64_t>> values_;
};

}  // namespace suspicious_test
