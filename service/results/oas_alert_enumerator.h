// The on-access alert enumerator of a user's session (CVyrObAnnAlert behind IQvObOASAlert)
// and the session prompts that keep one per session and tell the session's handler of new
// alerts. The session's reader fetches copies of alert records with Next and Get, deletes
// items with Remove; a repeated detection of an object is merged into the item the session
// already has. Each enumerator holds at most a bounded number of items: when it is full,
// the oldest item goes, so a session whose reader never reads cannot grow the service.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/qvgensettings/suite_api.h"
#include "service/results/egx_event.h"

namespace halvo {

// Policy name → feature id (1 on-access, 6 instant messaging, 8 e-mail, 13 buffer
// overflow, 24 early launch); none for an empty or unknown name. Case is ignored.
std::optional<std::uint32_t> feature_from_policy(std::u16string_view policy);

struct alert_item {
    std::uint32_t feature = 0;
    std::uint32_t cleans = 0;
    std::uint32_t deletes = 0;
    std::uint32_t quarantines = 0;
    std::uint32_t trusts = 0;
    // A task-memory cell holding the record pointer: qvsuite::OASAlertRecord for features
    // 1, 6, 8 and 13, qvsuite::ElamRecord for 24.
    void** record = nullptr;

    qvsuite::OASAlertRecord* alert() const {
        return record && feature != 24 ? static_cast<qvsuite::OASAlertRecord*>(*record) : nullptr;
    }
};

// Counts a status in the item's outcome counters (2, 8 clean; 5, 9 delete; 4, 13
// quarantine; 10 trust).
void count_status(alert_item& item, std::uint32_t status);
// Builds the item of an event; false (nothing left allocated) for an unknown policy, a
// missing object or infection name, or no memory.
bool build_item(const EGX::egx_event& event, alert_item& item);
// Frees the record, its strings and infections and the cell; the feature becomes 0.
void free_item(alert_item& item);
// Frees a record handed out by Next or Get (the caller's side).
void free_alert_record(qvsuite::OASAlertRecord* record);
// "[Feature: 1][Alert: [ID: 1][Type: 5]...]"
std::u16string describe(const alert_item& item);
std::u16string describe(const qvsuite::OASAlertRecord* record);

class CVyrObAnnAlert final : public qvsuite::IQvObOASAlert {
public:
    static constexpr std::size_t kDefaultMaxItems = 256;

    explicit CVyrObAnnAlert(std::size_t max_items = kDefaultMaxItems);
    CVyrObAnnAlert(const CVyrObAnnAlert&) = delete;
    CVyrObAnnAlert& operator=(const CVyrObAnnAlert&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE Next(DWORD support, LONG* kind, qvsuite::OASAlertRecord** record, LONG* status) override;
    HRESULT STDMETHODCALLTYPE Reset() override;
    HRESULT STDMETHODCALLTYPE Get(LONG id, DWORD support, LONG* kind, qvsuite::OASAlertRecord** record,
                                  LONG* status) override;
    HRESULT STDMETHODCALLTYPE Remove(LONG id, LONG* status) override;
    HRESULT STDMETHODCALLTYPE PerformAction(LONG id, DWORD action, LONG* status) override;

    // Adds the event as a new item or merges it into the oldest item of the same object.
    // `notify` is true when a new item was added while no read was in progress; `id`, when
    // given, receives the new item's id.
    bool NewEvent(const EGX::egx_event& event, bool* notify, std::uint32_t* feature, LONG* id = nullptr);

    // Tests and traces.
    std::size_t size() const;
    std::vector<alert_item> snapshot_counters() const;  // counters and feature, newest first (record not copied)

private:
    ~CVyrObAnnAlert();
    using list = std::list<alert_item>;
    HRESULT fill(const LONG* id, DWORD support, LONG* kind, qvsuite::OASAlertRecord** record, LONG* status);
    list::iterator find_locked(LONG id);
    bool is_unique(alert_item& item, const EGX::egx_event& event);

    mutable std::mutex lock_;
    list items_;  // newest at the front
    list::iterator read_;
    bool read_set_ = false;
    std::uint32_t last_id_ = 0;
    std::atomic<ULONG> refs_{0};
    std::size_t max_items_;
};

// The session's handler of new alerts in the suite's user interface.
using IQvObOASEvent = qvsuite::IQvObOASEvent;

class SessionPrompts {
public:
    explicit SessionPrompts(std::size_t max_items_per_session = CVyrObAnnAlert::kDefaultMaxItems);
    ~SessionPrompts();
    SessionPrompts(const SessionPrompts&) = delete;
    SessionPrompts& operator=(const SessionPrompts&) = delete;

    // Adds the event to the session's enumerator (made on first use) and hands out the
    // enumerator with a reference. True only when a new item was added and the session's
    // reader should be told (`id`, when given, is then the new item's).
    bool Locate(const EGX::egx_event& event, std::uint32_t session, std::uint32_t* feature,
                CVyrObAnnAlert** enumerator, LONG* id = nullptr);
    // Calls the handler's OnNewAlert with the enumerator.
    bool Notify(std::uint32_t session, IQvObOASEvent* handler, CVyrObAnnAlert* enumerator);

    // The session's enumerator with a reference, or null (tests).
    CVyrObAnnAlert* find(std::uint32_t session);

private:
    CVyrObAnnAlert* get_or_create(std::uint32_t session);

    std::mutex lock_;
    std::vector<std::uint32_t> sessions_;
    std::vector<CVyrObAnnAlert*> enumerators_;
    std::size_t max_items_;
};

namespace detail {
// "Runtime check has failed [First: ...][Second: ...][File: ...][Line: ...][extra]...]" to
// the locked log stream at `level`.
void runtime_check(std::uint32_t level, bool first, bool second, const char16_t* file, int line,
                   std::initializer_list<std::u16string_view> values = {});
// The plain null-pointer and result checks: the same line through the service's logger at
// level 4, the values as "true" or "false".
void format_runtime_check_message(bool first, bool second, const char16_t* file, int line);
}  // namespace detail

}  // namespace halvo
