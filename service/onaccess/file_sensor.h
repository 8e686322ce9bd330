// The file sensor component: binds the service to the access sensor's control library
// vyrpyxa. It installs and removes the service's sensor policy, starts and stops event
// reporting with the sensor bridge, switches the policy's rule groups, turns e-mail
// scanning on when an e-mail client runs, keeps the trusted-installer state of
// processes in the sensor, drives the ransomware model and raises the bridge's scan
// requests to its owner.
//
// The control library is reached through `pyx_control`, one object per control; the
// default maker loads the library through the verified loader and asks its
// NotComDllGetInterface for "PyxControl5" down to "PyxControl". Tests put a double in.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "host/sensor/pyx_control.h"
#include "host/win/guid.h"
#include "host/win/types.h"
#include "service/onaccess/file_sensor_event.h"
#include "service/onaccess/hexward.h"

namespace halvo {

class PyxEventReporter;
class IScanQueue;
class user_folders_monitor;

// The sensor's point product and the service's policy.
inline constexpr GUID kPyxProductId = {0xE179F170, 0x519B, 0x469D, {0xAF, 0x72, 0xBF, 0x56, 0xE2, 0xB1, 0xEE, 0xD7}};
inline constexpr GUID kPyxPolicyId = {0x478174C4, 0x37EA, 0x4BC8, {0xA4, 0x15, 0x87, 0xB1, 0x57, 0xDC, 0xC4, 0xCC}};
inline constexpr const char16_t* kPyxSensorGroup = u"CONSUMER_KOL_SENSOR";
inline constexpr const char16_t* kPyxEmailGroup = u"CONSUMER_KOL_EMAILSCAN";
inline constexpr const char* kTrustedInstallerState = "TRUSTED_INSTALLER_PROCESS";
inline constexpr std::uint32_t kPyxReportMatchType = 8;

// The sensor's event object as the bridge reads it: what the scan request reads
// (pyx_sensor_event) and the few things only the bridge asks.
class pyx_event_object : public pyx_sensor_event {
public:
    virtual std::uint32_t report_type() const = 0;
    virtual std::uint64_t access_mask() const = 0;
    virtual std::uint32_t target_process_id() const = 0;
    // The accessed file's descriptor, owned by the event; -1 when there is none.
    virtual int object_descriptor() const { return -1; }
    // Whether the access waits for the answer (a start a mark let go on does not).
    virtual bool waits() const = 0;
};

// A report-event builder of the control.
class pyx_report_builder {
public:
    virtual ~pyx_report_builder() = default;
    virtual void prepare() = 0;
    virtual DWORD set_reporter_threads(std::uint32_t count, std::uint32_t second) = 0;
    virtual DWORD add_match_type(std::uint32_t type) = 0;
};

// One control object of the library; destroying it releases it.
class pyx_control {
public:
    virtual ~pyx_control() = default;
    virtual DWORD delete_policy(const GUID& policy) = 0;
    virtual DWORD enable_group(const GUID& policy, const std::u16string& group, bool enable) = 0;
    virtual DWORD add_policy(const std::string& xml_utf8) = 0;
    virtual DWORD stop_reporting() = 0;
    virtual DWORD get_report_builder(std::unique_ptr<pyx_report_builder>& out) = 0;
    // The reporter is held by the control until stop_reporting returns.
    virtual DWORD start_reporting(std::shared_ptr<PyxEventReporter> reporter, pyx_report_builder& builder) = 0;
    virtual DWORD set_process_state(std::uint32_t pid, const std::string& name, std::uint64_t value) = 0;
    virtual DWORD get_process_state(std::uint32_t pid, const std::string& name, std::uint64_t& value) = 0;
    // Ignore marks: the accesses `what` names (PYX_IGNORE_*) of a file allowed from a
    // cached verdict raise no events until it is modified, the mark is dropped or the
    // kernel evicts it. 0 when the library keeps none.
    virtual DWORD add_ignore_mark(int fd, DWORD what) {
        (void)fd;
        (void)what;
        return 0;
    }
    virtual DWORD remove_ignore_mark(int fd) {
        (void)fd;
        return 0;
    }
    virtual DWORD clear_ignore_marks() { return 0; }
    // The library's watchdog: an event still undecided after this is allowed.
    virtual DWORD set_answer_timeout(std::uint32_t milliseconds) {
        (void)milliseconds;
        return 0;
    }
    // A point product's own policy built in code: `build` fills the library's builders,
    // then the policy is added. ERROR_NOT_SUPPORTED where the library has no builders.
    using policy_build = std::function<void(IPyxPolicyBuilder&, IPyxRuleBuilder&, IPyxMatchSetBuilder&)>;
    virtual DWORD add_built_policy(const policy_build& build) {
        (void)build;
        return ERROR_NOT_SUPPORTED;
    }
    // Process-state bits of a process by id; `previous` may be null.
    virtual DWORD set_process_state_bits(std::uint32_t pid, const std::u16string& name, std::uint64_t value,
                                         std::uint64_t* previous) {
        (void)pid, (void)name, (void)value, (void)previous;
        return ERROR_NOT_SUPPORTED;
    }
    // Events of the process are allowed at once while it is exempt.
    virtual DWORD exempt_process(std::uint32_t pid, bool exempt) {
        (void)pid, (void)exempt;
        return ERROR_NOT_SUPPORTED;
    }
    // Reporting with `threads` reporter threads; the reporter is held until stop_reporting.
    virtual DWORD start_report_events(std::shared_ptr<::PyxEventReporter> reporter, DWORD match_types,
                                      DWORD report_kinds, DWORD threads) {
        (void)reporter, (void)match_types, (void)report_kinds, (void)threads;
        return ERROR_NOT_SUPPORTED;
    }
};

// Makes a control for the product: the control, or null and a Win32 code.
using pyx_control_maker = std::function<std::unique_ptr<pyx_control>(const GUID& product, DWORD& error)>;
// Replaces the maker (empty: the library through the loader); returns the previous one.
pyx_control_maker set_pyx_control_maker(pyx_control_maker maker);

// `create_pyx_control`: the newest control interface the library offers.
std::unique_ptr<pyx_control> create_pyx_control(const GUID& product, DWORD& error);

// Makes the access-protection client (service/Utils/guard.h) reach the sensor through a
// control of this library made for the client's id. The sensor tells processes, not
// threads: an exception rule naming a thread of this process exempts the whole process
// while any client's exception policy stands.
void install_sensor_access_control();

// An installable part of the service (the install manager's "-i" and "-u"). The text of
// Uninstall is not used.
class IInstallable {
public:
    virtual ~IInstallable() = default;
    virtual DWORD Install(const std::u16string& text) = 0;
    virtual DWORD Uninstall(const std::u16string& text) = 0;
    virtual DWORD Reinstall(const std::u16string& text) = 0;
};

class IFileSensor {
public:
    using EventHandler = std::function<void(std::shared_ptr<PyxFileSensorEvent>, bool high_priority)>;
    using RvnHandler = std::function<void(const PyxFileSensorEvent&)>;

    virtual ~IFileSensor() = default;
    virtual DWORD Start(bool enable) = 0;
    virtual DWORD Stop() = 0;
    // Switches the sensor group with a fresh control: 0, or 1627.
    virtual DWORD EnableDisableSensor(bool enable) = 0;
    virtual bool EnableDisable(pyx_control& control, bool enable) = 0;
    virtual bool raise(std::shared_ptr<PyxFileSensorEvent> event, bool high_priority) = 0;
    virtual bool reputation_event(const PyxFileSensorEvent& event) = 0;
    virtual bool on_email_client_start(const pyx_event_object& event) = 0;
    virtual HANDLE shutdown_event() const = 0;
    virtual std::error_code set_trusted_installer_process_state(std::uint32_t pid, const std::u16string& path,
                                                                std::uint64_t depth) = 0;
    virtual std::error_code get_trusted_installer_process_state(std::uint32_t pid, const std::u16string& path,
                                                                std::uint64_t& depth) = 0;
    // Hands a started process to the ransomware model: its id, image path, the image's
    // descriptor and the process's pidfd as the start saw them (each -1 when none; lent
    // for the call).
    virtual void monitor_process(std::uint32_t process_id, const std::u16string& path, int image_fd, int pidfd) = 0;
    // Tells the ransomware model, before the start's answer, of a start that is to be
    // handed over: its writes wait for the hand-over.
    virtual void expect_monitor(std::uint32_t process_id, int pidfd) = 0;
    virtual bool enable_hexward(model_type model) = 0;
    virtual void disable_hexward() = 0;
    virtual void on_hexward_detection(const hexward_detection_info& info) = 0;
    // A file allowed from a verdict that is cached: its later accesses `what` names
    // (PYX_IGNORE_*) skip the service until it changes or the marks are dropped.
    virtual void add_ignore_mark(int fd, DWORD what) = 0;
    virtual void remove_ignore_mark(int fd) = 0;
    // Drops every ignore mark: 0, or 1627 when reporting does not run.
    virtual DWORD clear_ignore_marks() = 0;
};

// The running e-mail clients' executable names; a Linux program has no ".exe", so a
// name matches with or without it.
bool is_email_client_name(std::u16string_view name);

class PyxFileSensor final : public IFileSensor, public IInstallable {
public:
    // Without handlers: the install manager's use (install and remove the policy).
    PyxFileSensor();
    PyxFileSensor(EventHandler on_event, RvnHandler on_rvn);
    // Does not stop reporting: the owner calls Stop first.
    ~PyxFileSensor() override;
    PyxFileSensor(const PyxFileSensor&) = delete;
    PyxFileSensor& operator=(const PyxFileSensor&) = delete;

    DWORD Start(bool enable) override;
    DWORD Stop() override;
    DWORD EnableDisableSensor(bool enable) override;
    bool EnableDisable(pyx_control& control, bool enable) override;
    bool raise(std::shared_ptr<PyxFileSensorEvent> event, bool high_priority) override;
    bool reputation_event(const PyxFileSensorEvent& event) override;
    bool on_email_client_start(const pyx_event_object& event) override;
    HANDLE shutdown_event() const override;
    std::error_code set_trusted_installer_process_state(std::uint32_t pid, const std::u16string& path,
                                                        std::uint64_t depth) override;
    std::error_code get_trusted_installer_process_state(std::uint32_t pid, const std::u16string& path,
                                                        std::uint64_t& depth) override;
    void monitor_process(std::uint32_t process_id, const std::u16string& path, int image_fd, int pidfd) override;
    void expect_monitor(std::uint32_t process_id, int pidfd) override;
    bool enable_hexward(model_type model) override;
    void disable_hexward() override;
    void on_hexward_detection(const hexward_detection_info& info) override;
    void add_ignore_mark(int fd, DWORD what) override;
    void remove_ignore_mark(int fd) override;
    // Drops every ignore mark (verdict-cache reset, content update); 0, or 1627 when
    // reporting does not run. While reporting runs, an engine state change that brings
    // new content or configuration (dispatcher event 2, states 2 and 3) drops them too.
    DWORD clear_ignore_marks() override;

    DWORD Install(const std::u16string& policy) override;
    DWORD Uninstall(const std::u16string& text = {}) override;
    DWORD Reinstall(const std::u16string& policy) override;

    DWORD increase_pyx_threads(pyx_report_builder& builder);
    void ApplyOASExclusions();
    void turn_on_emailscan_if_needed(pyx_control& control);
    void turn_off_emailscan(pyx_control& control);
    // The e-mail group switch; without a control one is made and released.
    bool EnableDisableGroup(bool enable, pyx_control* control);

    // Makes the bridge when reporting starts; by default the bridge over the "Scan Queue
    // Component" with the setting "OASScanTimeoutMS". Tests put their own in.
    using reporter_maker = std::function<std::shared_ptr<PyxEventReporter>(PyxFileSensor* sensor)>;
    void set_reporter_maker(reporter_maker maker);

    // Whether reporting runs (for the owner's and tests' checks).
    bool reporting() const;
    std::shared_ptr<PyxEventReporter> reporter() const;
    bool email_monitoring() const { return email_monitoring_.load(); }

    // What turn_on_emailscan_if_needed lists: the running processes' executable names
    // (pid, name). Tests put their own list in; empty restores /proc.
    using process_lister = std::function<std::vector<std::pair<std::uint32_t, std::u16string>>()>;
    static process_lister set_process_lister(process_lister lister);

private:
    std::unique_ptr<pyx_control> make_control();

    mutable std::mutex mutex_;  // the control, reporter and folders monitor
    HANDLE shutdown_ = nullptr;
    std::shared_ptr<PyxEventReporter> reporter_;
    std::unique_ptr<pyx_control> control_;
    reporter_maker reporter_maker_;
    EventHandler on_event_;
    RvnHandler on_rvn_;
    std::atomic<bool> email_monitoring_{false};
    hexward_binding hexward_;
    std::shared_ptr<user_folders_monitor> folders_monitor_;
    std::atomic<std::uint64_t> engine_state_cookie_{0};  // dispatcher event 2 while reporting
};

// Drops the ignore marks of the running sensor component (the one the exit handler
// holds); for the verdict-cache reset and the content update. 0 when none runs.
DWORD clear_sensor_ignore_marks();

// The exit handler's record: the component "shutdown_pyx" stops at process exit.
struct pyx_sensor_state {
    std::recursive_mutex mutex;  // held by the handler while it stops the component
    PyxFileSensor* sensor = nullptr;
    bool registered = false;
    static pyx_sensor_state& instance();
};

// The install step of the install manager's "-i" and "-u": installs the sensor policy
// (the service program's XML resource 102, or `policy` when given) or removes it.
// A Win32 code; 1627 when the control library is not there.
DWORD install_sensor_policy(const std::u16string& policy = {});
DWORD uninstall_sensor_policy();
// The service program's sensor policy (XML resource 102 of the running program), as
// wide text; empty when the program carries none.
std::u16string load_sensor_policy_resource();

}  // namespace halvo
