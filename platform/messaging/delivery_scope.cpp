/*
 * Keeps a per-thread chain of running deliveries, linked through outer_, so a holder dropped
 * inside its own callback survives until that delivery's scope ends. Scopes must be destroyed in
 * reverse order of construction.
 */
#include "platform/messaging/delivery_scope.h"

namespace Orvik::detail {
namespace {
thread_local DeliveryScope* innermost = nullptr;
}

DeliveryScope::DeliveryScope(const void* context) : context_(context), outer_(innermost) { innermost = this; }

DeliveryScope::~DeliveryScope() {
    // Unlinked before kept_ is destroyed, so code run by a holder's destructor no longer finds
    // this scope.
    innermost = outer_;
    // kept_ goes now, after the callback returned.
}

bool DeliveryScope::keepWhileRunning(std::shared_ptr<void> holder) {
    for (DeliveryScope* s = innermost; s; s = s->outer_) {
        if (s->context_ == holder.get()) {
            s->kept_.push_back(std::move(holder));
            return true;
        }
    }
    return false;
}

}  // namespace Orvik::detail
