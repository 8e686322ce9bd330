// The service's one binding of the reputation provider library: loads libRvnProvider.so
// from the install folder through the verified load, binds "CreateFactory", makes the
// provider (version 204), starts it with the 64-byte configuration block, keeps its
// configuration current, saves its cache on a quick exit, and passes every query and
// update of the service through one readiness gate.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <vector>

#include "host/win/types.h"
#include "reputation/interfaces/rvn_provider.h"
#include "reputation/provider/base/update_record.h"
#include "service/onaccess/file_sensor_event.h"
#include "service/onaccess/scan_result.h"

namespace halvo {

class ISettingsManager;

class ReputationObserver;
class ZtkSettings;
class IMessageBusSubscriber;
class settings_change_monitor;
struct hexward_detection_info;

inline constexpr const char16_t* kRvnComponentName = u"RvnComponent";

// Win32 codes the binding answers.
inline constexpr std::uint32_t kRvnNotReady = 21;          // ERROR_NOT_READY
inline constexpr std::uint32_t kRvnFileGone = 2;           // ERROR_FILE_NOT_FOUND
inline constexpr std::uint32_t kRvnInvalidEvent = 87;      // ERROR_INVALID_PARAMETER
inline constexpr std::uint32_t kRvnFunctionFailed = 1627;  // ERROR_FUNCTION_FAILED

// Provider codes the binding tells apart.
inline constexpr Rvn::RepErrorType kRepFileNoLongerExists = 0xC0300039;

// Query flags.
namespace rvn_query {
inline constexpr std::uint32_t cache_only = 1;
inline constexpr std::uint32_t allow_background_scan = 2;
inline constexpr std::uint32_t suppress_cloud = 4;
}  // namespace rvn_query

// The provider library's module, kept loaded once bound (the service never unloads it:
// its runtime's allocations outlive any one object).
struct rvn_module_holder {
    HMODULE module = nullptr;
};

// A counted provider reference; released when the holder goes.
struct rvn_provider_holder {
    IRvnProvider_Internal* provider = nullptr;
    rvn_provider_holder() = default;
    rvn_provider_holder(const rvn_provider_holder&) = delete;
    rvn_provider_holder& operator=(const rvn_provider_holder&) = delete;
    ~rvn_provider_holder() {
        if (provider) provider->Release();
    }
};

// Loads the two reputation libraries the service uses from its install folder.
class ZtkHelpers {
public:
    virtual ~ZtkHelpers() = default;
    virtual std::error_code LoadRvnProvider(rvn_module_holder& holder) { return LoadRvnModule(u"RvnProvider.dll", holder); }
    virtual std::error_code LoadZtkScanner(rvn_module_holder& holder) { return LoadRvnModule(u"ZtkScanner.dll", holder); }

    static std::error_code LoadRvnModule(const char16_t* name, rvn_module_holder& holder);
    static bool GetFullPath(const char16_t* name, std::u16string& path);
};

// What InitializeZtkScanner needs of the reputation scanner component: its start with a
// provider reference (taken over once it binds its library's factory) and the helpers.
class IZtkScannerStart {
public:
    virtual ~IZtkScannerStart() = default;
    virtual bool Initialize(rvn_provider_holder& provider, ZtkHelpers& helpers) = 0;
};

// A query's answer: the code and the provider's result with one reference for the caller.
struct rvn_query_result {
    std::uint32_t code = 0;
    IRvnProviderV1::Result* result = nullptr;
};

// The owner of a provider result reference.
struct rvn_result_ref {
    IRvnProviderV1::Result* result = nullptr;
    rvn_result_ref() = default;
    explicit rvn_result_ref(IRvnProviderV1::Result* r) : result(r) {}
    rvn_result_ref(const rvn_result_ref&) = delete;
    rvn_result_ref& operator=(const rvn_result_ref&) = delete;
    ~rvn_result_ref() { reset(); }
    void reset(IRvnProviderV1::Result* r = nullptr) {
        if (result) result->Release();
        result = r;
    }
    IRvnProviderV1::Result* operator->() const { return result; }
    explicit operator bool() const { return result != nullptr; }
};

// The scan pipeline's view of a provider answer.
rvn_module_result to_module_result(const IRvnProviderV1::Result& result);

class RvnApi {
public:
    RvnApi();
    virtual ~RvnApi();
    RvnApi(const RvnApi&) = delete;
    RvnApi& operator=(const RvnApi&) = delete;

    virtual bool Initialize();
    virtual bool Initialize(std::unique_ptr<ReputationObserver> observer);
    // The load step: 0, the Windows error of the export lookup, or 1627.
    virtual std::uint32_t InitializeLoad();
    virtual void Shutdown();
    virtual std::uint32_t GetReputation(const std::shared_ptr<IFileSensorEvent>& event, std::uint32_t flags,
                                        rvn_result_ref& out);
    virtual rvn_query_result get_reputation(std::uint32_t process_id, std::uint32_t flags);
    virtual rvn_query_result get_reputation(const std::u16string& path, std::uint32_t flags);
    virtual bool IsInitialized(std::uint32_t& status);
    virtual bool SystemPowerStateChange(int type);
    virtual bool UpdateTargetReputationWithList(const std::shared_ptr<IFileSensorEvent>& event,
                                                const Rvn::ReputationUpdateRecord* const* records, std::uint64_t count,
                                                rvn_result_ref& out, const std::uint32_t* update_flags,
                                                Rvn::IAttributeBag* bag);
    virtual bool update_livgard_target_reputation(const Rvn::Target& target, const Rvn::ReputationUpdateRecord& record);
    virtual bool ClearReputation(const std::shared_ptr<IFileSensorEvent>& event);
    virtual bool SetReputation(const std::shared_ptr<IFileSensorEvent>& event, std::uint32_t reputation);
    virtual bool InitializeZtkScanner(IZtkScannerStart& scanner);
    virtual bool forward_system_event(const IFileSensorEvent& event);
    virtual bool finalize_reputation(const std::shared_ptr<IFileSensorEvent>& event);
    virtual bool update_online_status(bool force);

    std::error_code update_reputation(const hexward_detection_info& detection);
    void update_rvn_config(const std::u16string& reason);
    Rvn::IAttributeBag* create_attribute_bag();

    // The steady clock in nanoseconds; tests put their own in its place.
    using clock_fn = std::int64_t (*)();
    void set_clock(clock_fn clock) {
        clock_ = clock;
        last_online_query_ = clock_();
    }

private:
    std::error_code initialize_reputataion_provider_sdk(const Rvn::ConfigBlock& block);
    void register_quick_exit_handler();
    // The readiness gate: a held shared lock, or 21 with none.
    std::uint32_t can_get_reputation(std::shared_lock<std::shared_mutex>& lock);
    void build_configuration(Rvn::ConfigBlock& block);
    rvn_query_result do_get_reputation_result(IRvnProvider_Internal* provider, const Rvn::Target& target,
                                              const void* record, std::uint32_t flags, const std::u16string& path);
    void set_rvn_online_status(IFileSensorEvent& event, const IRvnProviderV1::Result& result);
    // The online state with the provider the caller holds (null: the last state).
    bool query_online_status(bool force, IRvnProvider_Internal* provider);
    // The settings manager the online state's interval is read through, made once: every
    // program start asks for that state.
    std::shared_ptr<ISettingsManager> interval_settings();
    // The interval in seconds, read now and kept for the starts that follow.
    std::int64_t reread_online_interval();
    void on_setting_changed(const std::u16string& name);
    // The provider while it is held; used by the calls the design leaves ungated.
    IRvnProvider_Internal* held_provider();

    rvn_module_holder module_;
    Rvn::IFactory* factory_ = nullptr;
    std::atomic<IRvnProvider_Internal*> provider_{nullptr};
    // The observer is counted: the provider's pool may still hold it for a call in
    // flight, so the binding drops its reference rather than deleting it.
    struct observer_release {
        void operator()(ReputationObserver* observer) const;
    };
    std::unique_ptr<ReputationObserver, observer_release> observer_;
    std::shared_mutex lock_;
    std::atomic<bool> online_{true};
    std::atomic<std::int64_t> last_online_query_{0};
    std::shared_ptr<IMessageBusSubscriber> bus_subscriber_;
    std::unique_ptr<ZtkSettings> settings_;
    std::unique_ptr<ZtkHelpers> helpers_;
    std::uint64_t detection_cookie_ = 0;
    std::uint64_t safety_cookie_ = 0;
    // One configuration rebuild at a time: the block points into the settings object.
    std::mutex rebuild_mutex_;
    // The settings bags handed over with the blocks: the provider keeps the block it
    // accepted and takes no reference, so its bag is released only after it is gone.
    std::vector<Rvn::IAttributeBag*> handed_bags_;
    void release_handed_bags();
    void keep_only_applied_bag(bool applied);
    clock_fn clock_;
    std::mutex interval_settings_mutex_;
    std::shared_ptr<ISettingsManager> interval_settings_;
    // The online state's interval as last read, kept while the settings' change notices
    // arrive (the service's own writes, and the platform's notice of any other); without
    // them it is read at every start.
    std::atomic<std::int64_t> online_interval_s_{0};
    std::atomic<bool> online_interval_kept_{false};
    bool interval_subscribed_ = false;
    std::unique_ptr<settings_change_monitor> settings_monitor_;
};

// Names of the log lines.
std::u16string query_flag_names(std::uint32_t flags);
std::u16string reputation_flag_names(std::uint64_t flags);
const char16_t* attribute_type_name(std::uint32_t type);
const char16_t* attribute_id_name(std::uint32_t id);
const char16_t* target_kind_name(std::int32_t kind);

// A path target as queries and updates pass it: the path, the name-cache context of the
// event it came with (0: none), and an attribute bag.
inline Rvn::Target path_target(const char16_t* path, std::uint64_t context = 0, Rvn::IAttributeBag* bag = nullptr) {
    Rvn::Target t;
    t.kind = Rvn::kTargetPath;
    t.identifier = reinterpret_cast<std::uintptr_t>(path);
    t.context = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(context));
    t.bag = bag;
    return t;
}

// The answer's attribute with the cloud's own reputation of the file, and its bit that
// excludes the file from scanning.
inline constexpr std::uint32_t kKtnOriginalResponseKey = 0x205A;
inline constexpr std::uint32_t kKtnExclusionBit = 0x40000;

// The MD5 digest of an answer (16 bytes), empty when the answer has none.
std::vector<std::uint8_t> get_rvn_file_md5(const IRvnProviderV1::Result& result);
// 0 online, 1 offline, 2 another value, 3 no usable attribute.
int get_rvn_network_status(Rvn::IAttributeBag* bag, std::uint64_t flags);

}  // namespace halvo
