// The on-access scanner ("OAS Component"): owns the file sensor and joins it to the scan
// queue, keeps the on-access switch ("OASEnabled") in force, turns the ransomware model
// on and off as its state object says, and asks the product-definition manager whether
// removable drives are to be scanned, passing the answer on to the on-demand scanner.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/bus/identity.h"
#include "service/ComponentManager/component.h"
#include "service/Installer/service_components.h"
#include "service/onaccess/file_sensor.h"
#include "service/onaccess/hexward.h"

namespace halvo {

class IMessageBusPublisher;
class IMessageBusSubscriber;
class ISettingsManager;
class IScanQueue;

// The on-access switch as the on-access scanner last read it.
extern std::atomic<bool> oas_enabled;

// 0 not started, 2 the scan queue failed to start, 3 started.
enum class oas_state : std::int32_t { not_started = 0, queue_failed = 2, started = 3 };

inline constexpr const char16_t* kOasComponent = u"OAS Component";

// What Initialize fetches; tests give their own.
struct on_access_scanner_parts {
    // Makes the sensor with the scanner's two handlers (default: PyxFileSensor).
    std::function<std::unique_ptr<IFileSensor>(IFileSensor::EventHandler, IFileSensor::RvnHandler)> make_sensor;
    std::shared_ptr<IMessageBusSubscriber> subscriber;
    // The ransomware guard state's own: a subscriber holds one subscription per topic, and
    // the state listens to the product definitions as this component does.
    std::shared_ptr<IMessageBusSubscriber> hexward_subscriber;
    std::shared_ptr<IMessageBusPublisher> publisher;
    std::shared_ptr<ISettingsManager> settings;
    IScanQueue* queue = nullptr;
    std::shared_ptr<IComponent> engine_client;
    // Passes a process terminate to the reputation module; by default the scan queue's
    // handle_rvn_file_event.
    std::function<void(const PyxFileSensorEvent&)> forward_rvn;
};

// The service object starts it through IServiceOnAccessScanner.
class OnAccessScanner final : public IComponent, public IServiceOnAccessScanner {
public:
    using StateCallback = std::function<void(std::int32_t state, std::uint32_t error)>;

    OnAccessScanner();
    ~OnAccessScanner() override;
    OnAccessScanner(const OnAccessScanner&) = delete;
    OnAccessScanner& operator=(const OnAccessScanner&) = delete;

    std::u16string GetName() const override { return kOasComponent; }
    void Shutdown() override;
    bool Initialize(ManagerRef manager);
    // Initialize with given parts (Initialize fetches them, then calls this).
    bool initialize_impl(on_access_scanner_parts parts);
    // 21 when not initialised, else 0: a sensor that cannot start leaves on-access off
    // (logged) and the service running.
    std::uint32_t Start(StateCallback callback) override;
    std::uint32_t EnableDisable(bool on);
    void OnEvent(std::shared_ptr<PyxFileSensorEvent> event, bool high_priority);
    void on_rvn_event(const PyxFileSensorEvent& event);

    // Bus handlers.
    void on_settings_update(const std::u16string& payload);
    void on_product_definition_refresh(const std::u16string& payload);
    bool on_product_definition_response(const std::optional<host::bus::SenderIdentity>& sender,
                                        const std::u16string& payload);
    // The hexward state object's callback.
    void on_hexward_state(std::uint32_t xrg_state, model_type model);

    bool request_removable_drive_definition();
    bool publish_removable_drive_toggle(bool enable);

    oas_state state() const { return state_.load(); }
    IFileSensor* sensor() const { return sensor_.get(); }

private:
    bool create_bus_listener(std::shared_ptr<IMessageBusSubscriber> subscriber);
    bool read_oas_enabled();

    std::unique_ptr<IFileSensor> sensor_;
    std::shared_ptr<IMessageBusPublisher> publisher_;
    std::shared_ptr<IMessageBusSubscriber> subscriber_;
    std::shared_ptr<ISettingsManager> settings_;
    std::unique_ptr<hexward_state> hexward_state_;
    IScanQueue* queue_ = nullptr;
    std::atomic<oas_state> state_{oas_state::not_started};
    StateCallback callback_;
    std::mutex xrg_mutex_;  // the hexward callback arrives on bus threads
    std::uint32_t xrg_state_ = 1;
    model_type model_ = model_type::partial_least_squares;
    std::function<void(const PyxFileSensorEvent&)> forward_rvn_;
};

}  // namespace halvo
