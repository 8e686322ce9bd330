// The engine client component ("Engrix Client Interface Component"): keeps the service's
// own engine context, makes sure the engine service runs, reports its health to the
// repair server and switches the engine between its memory modes (NORMAL: the full
// signature set, needed by scans and repairs; GRAPHENE: low memory).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "host/engine/rozidizi.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "service/onaccess/engine_client.h"

namespace halvo {

enum class engine_scan_mode : std::uint32_t { NORMAL = 0, GRAPHENE = 2, UNKNOWN = 99 };
// "NORMAL", "GRAPHENE", else "UNKNOWN".
const char16_t* scan_mode_name(std::uint32_t mode);

inline constexpr const char16_t* kEngrixComponentName = u"Engrix Client Interface Component";

// The engine client operations of the component and of the content update's light
// engine object.
class IEngrixInterface : public EngrixInterface {
public:
    virtual std::error_code start_engrix_service(const std::u16string& reason, std::uint32_t suppress_repair) = 0;
    virtual bool StopEngrixService(const std::u16string& reason) = 0;
    virtual bool get_point_product_data(std::uint32_t id, std::vector<std::uint8_t>& bytes) = 0;
    // What the engine scanner component calls: its own reason, repair not suppressed.
    std::error_code start_engrix_service() override {
        return start_engrix_service(u"RIRidudaScannerComponent", 0);
    }
};

// What the engine service monitor drives: the mode switch and the mode in force.
class IEngineModeSwitch {
public:
    virtual ~IEngineModeSwitch() = default;
    // Flag bit 1 (2) selects the policy route, else the registry route. True when the
    // mode is in force; false when the switch failed or was held back (no NORMAL while
    // a content update is pending).
    virtual bool set_scan_mode(std::uint32_t mode, std::uint32_t flags) = 0;
    virtual std::uint32_t current_scan_mode() const = 0;
};

// How components report their state to the repair server's status table: 1 RUNNING,
// 2 ERROR_OCCURRED (with the error), -1 STOPPED. The report goes to the table
// (YssKolRepairHelpers::notify_status); a notifier set here takes it instead (tests).
using component_status_notifier =
    std::function<void(const std::u16string& component, int status, const std::error_code& error)>;
component_status_notifier set_component_status_notifier(component_status_notifier notifier);
void notify_component_status(const std::u16string& component, int status, const std::error_code& error);
void notify_component_running(const std::u16string& component, const std::u16string& text);

// The settings section "KOL" the engine parts read and write (tests put their own
// fetcher in place; empty: the service's).
using engine_settings_source = std::function<std::shared_ptr<settings_fetcher>()>;
engine_settings_source set_engine_settings_source(engine_settings_source source);
std::shared_ptr<settings_fetcher> engine_settings();

// One open engine policy update; ended when it goes if nobody finished it.
class av_policy_updater : public component_interface {
public:
    virtual std::error_code set(const char16_t* key, std::uint32_t attribute_id, std::uint32_t value) = 0;
    virtual std::error_code finish() = 0;
};
class av_policy_updater_impl final : public av_policy_updater {
public:
    av_policy_updater_impl();
    ~av_policy_updater_impl() override;
    bool is_ready() const override { return !begin_.value(); }
    std::error_code status() const override { return {}; }
    std::error_code set(const char16_t* key, std::uint32_t attribute_id, std::uint32_t value) override;
    std::error_code finish() override;

private:
    std::error_code begin_;
    AV_HPOLICY handle_ = nullptr;
    bool finished_ = false;
};
// A begun update, or none when the engine refused to begin one.
std::shared_ptr<av_policy_updater> make_av_policy_updater();

class EngrixClientComponent : public IEngrixInterface, public IEngineModeSwitch {
public:
    EngrixClientComponent();
    ~EngrixClientComponent() override;

    std::u16string GetName() const override { return kEngrixComponentName; }
    void Shutdown() override;
    std::error_code start_engrix_service(const std::u16string& reason, std::uint32_t suppress_repair) override;
    using IEngrixInterface::start_engrix_service;
    bool StopEngrixService(const std::u16string& reason) override;
    bool get_point_product_data(std::uint32_t, std::vector<std::uint8_t>&) override { return false; }

    bool Initialize(ManagerRef manager);
    virtual std::error_code StartAndInit(std::uint32_t suppress_repair);
    bool set_scan_mode(std::uint32_t mode, std::uint32_t flags) override;
    std::uint32_t current_scan_mode() const override { return scan_mode_; }
    virtual bool set_scan_mode_in_registry(std::uint32_t mode, std::uint32_t target_memory);
    virtual std::error_code set_scan_mode_in_policy(std::uint32_t mode, std::uint32_t target_memory);

    bool initialized() const { return initialized_; }
    AV_HCONTEXT context() const { return context_.get(); }

private:
    void do_repair(const char16_t* text, std::uint32_t suppress_repair, const std::error_code& error);
    void report_engine_service_status(bool running_when_clean);
    void release_context() { context_.reset(); }

    struct context_deleter {
        void operator()(void* context) const;
    };
    std::unique_ptr<void, context_deleter> context_;
    HANDLE abort_event_ = nullptr;
    std::mutex start_mutex_;
    // Read by scan threads and the monitor while the start or a switch writes them.
    std::atomic<bool> initialized_{false};
    std::atomic<std::uint32_t> scan_mode_{static_cast<std::uint32_t>(engine_scan_mode::UNKNOWN)};
    std::uint32_t graphene_target_memory_;
    std::uint32_t normal_target_memory_;
};

}  // namespace halvo
