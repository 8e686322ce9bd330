// Whether the ransomware guard runs and with which model: the master switch (also set by
// the analytics message "kol.enable_xrg"), the feature switch and model (set by the
// product definition "hexward") and on-access scanning, delivered in order on a worker
// thread of its own to the consumer as (state, model). Changes that come over the bus
// count only from their allowed senders: the switch from root, the admin group and the
// platform's services; a product definition only from the product-definition manager.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "host/bus/identity.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "service/onaccess/hexward.h"

namespace halvo {

struct hexward_state_data {
    bool oas_enabled = true;
    bool master_enabled = true;
    bool enabled = false;
    std::uint32_t model = 0;
};

// 0 on, 1 off.
inline constexpr std::uint32_t kXrgStateOn = 0;
inline constexpr std::uint32_t kXrgStateOff = 1;

using hexward_state_handler =
    std::function<void(const hexward_state_data&, const hexward_state_callback&, settings_fetcher*)>;

struct hexward_state_deps {
    hexward_state_handler handler;
    std::shared_ptr<IMessageBusSubscriber> subscriber;
    std::shared_ptr<IMessageBusPublisher> publisher;
    std::shared_ptr<settings_fetcher> fetcher;
};

// Writes the three settings back, then calls the consumer with (state, model).
void handle_state_change(const hexward_state_data& data, const hexward_state_callback& consumer,
                         settings_fetcher* fetcher);

class hexward_state_impl final : public hexward_state {
  public:
    hexward_state_impl(hexward_state_callback consumer, hexward_state_deps deps);
    // Runs at most the item in progress; queued items are dropped. Never from the worker.
    ~hexward_state_impl() override;
    hexward_state_impl(const hexward_state_impl&) = delete;
    hexward_state_impl& operator=(const hexward_state_impl&) = delete;

    std::error_code initialize_state();

    // The shared part: the bus handlers reach it through a weak reference, so a message
    // arriving after destruction finds nothing.
    struct core;

  private:
    std::shared_ptr<core> core_;
    std::thread worker_;
};

std::pair<std::error_code, std::unique_ptr<hexward_state>> make_hexward_state_impl(
    hexward_state_callback consumer, hexward_state_deps deps);

}  // namespace halvo
