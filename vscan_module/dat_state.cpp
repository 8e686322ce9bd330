// The definition (DAT) state handlers of the module object.
#include "service/ComponentManager/com_utils.h"
#include "vscan_module/log_levels.h"
#include "vscan_module/orqmod.h"
#include "vscan_module/protection_provider.h"
#include "vscan_module/update_helper.h"

namespace Orvik {

// Passes false, which switches off the early return in publishDATState, so the state is posted
// even when nothing changed.
MODULE_STATUS OrqModImpl::refreshDATState(Message::Ptr_t) {
    HALVO_LOG(kInformation, u"DAT state refresh request received");
    return publishDATState(false);
}

// Passes true, so a change of the setting posts a response only if the out-of-date flag differs
// from the remembered one.
MODULE_STATUS OrqModImpl::notifyAutoUpdateChange(Message::Ptr_t) {
    HALVO_LOG(kInformation, u"Notify auto update change");
    return publishDATState(true);
}

MODULE_STATUS OrqModImpl::publishDATState(bool only_if_changed) {
    // Declared before the provider and the task so that it is destroyed after both.
    halvo::com_utils::com_initializer com;
    if (const HRESULT hr = com.initialize(COINIT_APARTMENTTHREADED); hr < 0) {
        HALVO_LOG(kError, u"COM initialization failed. Error: 0x%.8lX", static_cast<ULONG>(hr));
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    ProtectionProvider provider;
    std::uint32_t major = 0, minor = 0;
    std::int64_t content_seconds = 0;
    bool out_of_date = false;
    if (!provider.getDATsStatus(major, minor, content_seconds, out_of_date)) {
        HALVO_LOG(kError, u"Failed to get DAT state");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // The exchange runs whatever only_if_changed says, so a forced refresh renews the remembered
    // flag too. Only this flag is compared: if true was remembered and true is read, a
    // notification ends here, even with new version numbers.
    if (dat_out_of_date_.exchange(out_of_date) == out_of_date && only_if_changed) {
        HALVO_LOG(kNormal, u"DAT-out-of-date state hasn't been changed since previous refresh");
        return MODULE_STATUS_SUCCESS;
    }
    // Stays 0 when automatic checks are off or the task cannot be loaded; neither stops the post.
    std::int64_t next_update = 0;
    if (halvo::is_auto_check_update_on()) {
        CQvTask task(u"qvupdtsk");
        if (task.Load()) next_update = task.NextRun;
        else HALVO_LOG(kError, u"Failed to get next update date. Omit nextUpdTime in response");
    }
    DATStateResponse response(major, minor, out_of_date, content_seconds, next_update);
    postMessage(response);
    return MODULE_STATUS_SUCCESS;
}

}  // namespace Orvik
