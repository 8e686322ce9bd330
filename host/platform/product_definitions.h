// The product-definition manager: the value of each product feature switch.
//
// A requester publishes "PDMgr.PDSettings.Request" with the bare feature id as its
// text ("usb_scanning"); the manager publishes "PDMgr.PDSettings.Response" with
// {"id": id, "value": value} ("0", "1", "2"; empty when the feature has no definition).
// After any change of the definitions, and once when it comes up, the manager publishes
// "PDMgr.PDString.Refresh", and requesters ask again.
//
// State: one value per feature id under HKLM\SOFTWARE\Halvo\Platform\ProductDefinitions
// (REG_SZ, or REG_DWORD read as its decimal text); administrators edit it with halvo-reg.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/registry/registry.h"

namespace host::platform {

inline constexpr const char16_t* kProductDefinitionsKey = u"SOFTWARE\\Halvo\\Platform\\ProductDefinitions";
inline constexpr const char16_t* kPdRequestTopic = u"PDMgr.PDSettings.Request";
inline constexpr const char16_t* kPdResponseTopic = u"PDMgr.PDSettings.Response";
inline constexpr const char16_t* kPdRefreshTopic = u"PDMgr.PDString.Refresh";

class ProductDefinitions {
public:
    ProductDefinitions();
    ~ProductDefinitions();  // stops watching
    ProductDefinitions(const ProductDefinitions&) = delete;
    ProductDefinitions& operator=(const ProductDefinitions&) = delete;

    // The response body for a request's text; empty when the text is not an id at all
    // (empty, too long, holding a zero), which gets no response.
    std::u16string response(std::u16string_view id) const;

    // Calls `on_change` (on the registry's watcher thread) after each change under the
    // definitions' key, until stop(). Makes the key when it is missing. Returns a
    // Win32 status.
    LSTATUS watch(std::function<void()> on_change);
    // After it returns, `on_change` is not running and will not run again.
    void stop();

private:
    struct Watch;
    std::shared_ptr<Watch> watch_;
};

}  // namespace host::platform
