// The enterprise reputation server back-end (0x201): lookups, reports and attribute
// lists go to the server's client library Qrc; its pushed changes, connection state and
// log lines come back as change records, connectivity 2 or 0, and trace messages. It
// keeps the last change time in memory and in the registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "host/loader/loader.h"
#include "communicator/enterprise/qrc/qrc.h"
#include "reputation/interfaces/communicator_interface.h"

namespace Rvn {

inline constexpr std::uint32_t kQrxFlagsUnknown = 7;
inline constexpr std::uint32_t kQrxNoChangePage = 8;
inline constexpr std::uint32_t kQrxNoControl = 9;
inline constexpr std::uint32_t kQrxReconfigureNoControl = 10;
inline constexpr std::uint32_t kQrxFailed = 11;

// Seconds between two registry writes of the change time that are not forced.
inline constexpr std::int64_t kQrxRegistryWriteInterval = 900;

// A control code of the client library as the back-end returns it.
std::uint32_t MapQrcCode(std::uint32_t code);

class QrxCommunicator final : public IZtkServerCommunication,
                              private Qrc_Control::Qrx_LogMessageReporter,
                              private Qrc_Control::Qrx_ConnectionStateReporter,
                              private Qrc_Control::Qrx_ReputationChangeReporter {
public:
    // Seconds since 1970 (the registry throttle's clock).
    using Clock = std::function<std::int64_t()>;
    explicit QrxCommunicator(Clock clock = {});

    std::uint32_t AddRef() override;
    std::uint32_t Release() override;
    std::uint32_t Init(const void* const* configuration, void* cache_front) override;
    std::uint32_t Update(const void* const* configuration) override;
    void Stop() override;
    std::uint32_t GetStatus() override;
    std::uint64_t GetLastReputationChangeTime() override;
    std::uint32_t SetLastChangeTime(std::uint64_t time, bool force) override;
    std::uint32_t Lookup(std::uint32_t count, ZtkLookupRequest* items, std::uint32_t flags,
                         std::uint32_t* status) override;
    std::uint32_t SetConnectivityCallback(const ZtkCallbackRecord* record) override;
    std::uint32_t SetPathCallback(const ZtkCallbackRecord* record) override;
    std::uint32_t SendStatistics(const ZtkStatisticEntry* entries, std::uint64_t count) override;
    std::uint32_t SetChangeCallback(const ZtkCallbackRecord* record) override;
    std::uint32_t CallBackend(std::uint32_t backend, const void* payload) override;
    std::uint32_t GetReputationChanges(std::uint64_t since, ComplexItemArray* files, ComplexItemArray* certificates,
                                       std::uint64_t* new_time, std::uint8_t* truncated) override;
    std::uint32_t LookupUrl(const char* url, std::uint16_t* reputation, std::int32_t* ttl) override;
    std::uint32_t SendReport(const char* report) override;

    std::uint32_t page_size() const { return page_size_.load(); }
    std::uint32_t change_budget() const { return change_budget_.load(); }

private:
    ~QrxCommunicator();

    // A counted reference to the control object, or null.
    class ControlRef {
    public:
        explicit ControlRef(Qrc_Control* c = nullptr) : c_(c) {}
        ControlRef(ControlRef&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
        ControlRef(const ControlRef&) = delete;
        ControlRef& operator=(const ControlRef&) = delete;
        ~ControlRef() {
            if (c_) c_->Release();
        }
        Qrc_Control* operator->() const { return c_; }
        Qrc_Control* get() const { return c_; }
        explicit operator bool() const { return c_ != nullptr; }

    private:
        Qrc_Control* c_;
    };
    ControlRef Control() const;

    std::uint32_t ApplySettings(Qrc_Control& control, const void* const* configuration);
    std::uint32_t BatchLookup(Qrc_Control& control, std::uint32_t count, ZtkLookupRequest* items,
                              std::uint64_t& new_time);
    std::uint32_t Report(Qrc_Control& control, std::uint32_t count, ZtkLookupRequest* items);
    template <class Object>
    void SubmissionCheck(Object& object, const char16_t* path);
    ZtkCallbackRecord Callback(const ZtkCallbackRecord& which) const;

    void OnLogMessage(std::uint32_t level, const char16_t* text) override;
    void OnConnectionStateChange(std::uint32_t old_state, std::uint32_t new_state) override;
    void OnReputationChange(std::uint32_t kind, Qrc_Object* changed, Qrc_Object* second, Qrc_Object* first) override;
    void ReputationChange(std::uint32_t kind, Qrc_Object* changed, Qrc_Object* second, Qrc_Object* first);

    std::atomic<std::uint32_t> references_{1};
    mutable std::mutex control_lock_;  // the library handle and the control object
    HMODULE library_ = nullptr;        // our own load, freed by us only
    Qrc_Control* control_ = nullptr;

    mutable std::mutex callbacks_lock_;
    ZtkCallbackRecord change_callback_;
    ZtkCallbackRecord connectivity_callback_;
    ZtkCallbackRecord submission_callback_;

    // The known change time and the last registry write change together.
    std::mutex times_lock_;
    std::uint64_t last_change_time_ = 0;
    std::int64_t last_registry_write_ = 0;
    Clock clock_;

    std::atomic<std::uint32_t> page_size_{0};
    std::atomic<std::uint32_t> change_budget_{100};
};

// A new back-end with one reference.
IZtkServerCommunication* CreateQrxCommunicator();
// Puts the back-end's creator into the facade's factory table (0x201); once is enough.
void RegisterQrxCommunicator();

}  // namespace Rvn
