/*
 * Keeps a list of alerts per user session for a COM client and decides when that client must be
 * told of a new one. Locate gets the session's enumerator and passes the event to NewEvent, which
 * folds it into a matching alert or puts a new item at the front; Notify then hands the enumerator
 * to the client's handler. Next walks from the oldest item at the back towards the newest, Get
 * looks up by id, and both give out copies. One lock guards each enumerator's list and read
 * position, another the session table.
 */
#include "service/results/oas_alert_enumerator.h"

#include <cstring>
#include <new>

#include "host/com/com.h"
#include "host/text/case.h"
#include "host/text/format.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/results/locked_log_stream.h"

namespace halvo {

using qvsuite::ElamRecord;
using qvsuite::OASAlertRecord;
using qvsuite::OASInfection;

namespace {

// The temporary stream lives until the end of the full statement, so everything inserted after the
// macro becomes one log entry, flushed at the semicolon.
#define ALERT_TRACE(level_)                                                                                    \
    locked_log_stream(static_cast<ETWLogging::LogLevel>(level_), HALVO_LOG_SITE_FILE, HALVO_LOG_SITE_FUNCTION, \
                      __LINE__)
// Nothing is tested here: the call site has already found the failure, and the two flags are just
// printed. Further arguments become the list of extra values; __VA_OPT__ drops the comma when
// there are none.
#define ALERT_CHECK(level_, first_, second_, ...) \
    detail::runtime_check((level_), (first_), (second_), HALVO_LOG_SITE_FILE, __LINE__ __VA_OPT__(, {__VA_ARGS__}))

#define PLAIN_CHECK(first_, second_) \
    detail::format_runtime_check_message((first_), (second_), HALVO_LOG_SITE_FILE, __LINE__)

// Features whose items hold an alert record that may be copied to a reader, found by a nonzero id
// and merged with later events. Items of features 13 and 24 are listed too, but fail this test.
bool copyable_feature(std::uint32_t feature) { return feature == 1 || feature == 6 || feature == 8; }

// Uses the COM task allocator, because the strings end up in records that a COM client receives
// and frees. "ab" takes three units, the last being the terminator; an empty text gives a valid
// empty string, so null means only that memory ran out.
WCHAR* dup_string(std::u16string_view text) {
    auto* out = static_cast<WCHAR*>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (!out) return nullptr;
    if (!text.empty()) std::memcpy(out, text.data(), text.size() * sizeof(WCHAR));
    out[text.size()] = 0;
    return out;
}
// A null text stays null, so callers must compare source and result to tell an absent text from a
// failed allocation.
WCHAR* dup_string(const WCHAR* text) {
    return text ? dup_string(std::u16string_view(text)) : nullptr;
}

void free_infections(OASInfection* infections, DWORD count) {
    if (!infections) return;
    for (DWORD i = 0; i < count; ++i) {
        CoTaskMemFree(infections[i].name);
        CoTaskMemFree(infections[i].hash_list);
    }
    CoTaskMemFree(infections);
}

// A copy of an alert record with a null process name, as the reader is handed it.
OASAlertRecord* copy_for_reader(const OASAlertRecord& from) {
    auto* out = static_cast<OASAlertRecord*>(CoTaskMemAlloc(sizeof(OASAlertRecord)));
    if (!out) return nullptr;
    // Zeroed first, so that free_alert_record can release a half-filled copy; process_name is left
    // null by this.
    std::memset(out, 0, sizeof(*out));
    out->id = from.id;
    out->object_type = from.object_type;
    out->status = from.status;
    out->file_name = dup_string(from.file_name);
    bool ok = !from.file_name || out->file_name;
    if (ok && from.infection_count && from.infections) {
        const SIZE_T bytes = sizeof(OASInfection) * from.infection_count;
        out->infections = static_cast<OASInfection*>(CoTaskMemAlloc(bytes));
        ok = out->infections != nullptr;
        if (ok) {
            // The array is zeroed before the count is set: if a string copy fails midway, the
            // cleanup walks all entries and meets null pointers in those not yet filled.
            std::memset(out->infections, 0, bytes);
            out->infection_count = from.infection_count;
            for (DWORD i = 0; ok && i < from.infection_count; ++i) {
                const OASInfection& src = from.infections[i];
                OASInfection& dst = out->infections[i];
                dst.type = src.type;
                dst.cleanable = src.cleanable;
                dst.name = dup_string(src.name);
                dst.hash_list = dup_string(src.hash_list);
                // A field counts as failed only when the source had a text and the copy has none.
                ok = (!src.name || dst.name) && (!src.hash_list || dst.hash_list);
            }
        }
    }
    if (!ok) {
        free_alert_record(out);
        return nullptr;
    }
    return out;
}

std::u16string u16(const WCHAR* text) { return text ? std::u16string(text) : std::u16string(u"(null)"); }

}  // namespace

namespace detail {

void format_runtime_check_message(bool first, bool second, const char16_t* file, int line) {
    KOL_LOG(4, u"Runtime check has failed [First: %s][Second: %s][File: %s][Line: %d]\r\n",
            first ? u"true" : u"false", second ? u"true" : u"false", file, line);
}

void runtime_check(std::uint32_t level, bool first, bool second, const char16_t* file, int line,
                   std::initializer_list<std::u16string_view> values) {
    locked_log_stream out(static_cast<ETWLogging::LogLevel>(level), file, u"runtime_check", line);
    out << u"Runtime check has failed [First: " << first << u"][Second: " << second << u"][File: "
        << (file ? file : u"") << u"][Line: " << line;
    for (auto v : values) out << u"][" << v;
    out << u"]";
}

}  // namespace detail

// Case is ignored and the order of the tests matters: suffixes are tried before the "OAS" prefix,
// so "OAS_BOF" gives 13 and plain "OAS" gives 1. An empty or unknown policy gives no feature, and
// build_item then refuses the event.
std::optional<std::uint32_t> feature_from_policy(std::u16string_view policy) {
    using namespace host::text;
    if (policy.empty()) return std::nullopt;
    if (ends_with_nocase(policy, u"IM")) return 6;
    if (ends_with_nocase(policy, u"EMAIL")) return 8;
    if (ends_with_nocase(policy, u"BOF")) return 13;
    if (equals_nocase(policy, u"ELAM")) return 24;
    if (starts_with_nocase(policy, u"OAS") || ends_with_nocase(policy, u"ODS") || equals_nocase(policy, u"DEFAULT"))
        return 1;
    return std::nullopt;
}

// Adds the status to the item's counters; a status without a case changes none. Status 2 adds one
// to cleans, while 0 and 1 leave the counters as they are.
void count_status(alert_item& item, std::uint32_t status) {
    switch (status) {
        case 2:
        case 8: ++item.cleans; break;
        case 5:
        case 9: ++item.deletes; break;
        case 4:
        case 13: ++item.quarantines; break;
        case 10: ++item.trusts; break;
        default: break;
    }
}

// Releases the record with its strings and infection array. Null members are fine, as
// CoTaskMemFree ignores null, so partly built records can be passed in.
void free_alert_record(OASAlertRecord* record) {
    if (!record) return;
    CoTaskMemFree(record->file_name);
    CoTaskMemFree(record->process_name);
    free_infections(record->infections, record->infection_count);
    CoTaskMemFree(record);
}

// An item owns two levels: a small allocated cell and the record the cell points to. The feature
// decides the record's type, so it must still be set when this runs; it is cleared last. A second
// call finds a null cell and frees nothing.
void free_item(alert_item& item) {
    if (item.record) {
        if (item.feature == 24) {
            if (auto* elam = static_cast<ElamRecord*>(*item.record)) {
                CoTaskMemFree(elam->file_name);
                CoTaskMemFree(elam);
            }
        } else {
            free_alert_record(static_cast<OASAlertRecord*>(*item.record));
        }
        CoTaskMemFree(item.record);
        item.record = nullptr;
    }
    item.feature = 0;
}

// Fills the item with a newly allocated record for the event. The old contents are overwritten
// without being freed, so the item passed in must own nothing. On failure everything allocated so
// far is released and the item is left with feature 0 and no record. The record's id is not set
// here: NewEvent assigns it under the list lock.
bool build_item(const EGX::egx_event& event, alert_item& item) {
    item = alert_item{};
    const auto feature = feature_from_policy(event.Policy);
    if (!feature) {
        ALERT_CHECK(4, false, true, event.Policy);
        return false;
    }
    // Set before any allocation, because free_item picks the record type by it on the failure
    // paths below.
    item.feature = *feature;
    item.record = static_cast<void**>(CoTaskMemAlloc(sizeof(void*)));
    if (!item.record) {
        ALERT_CHECK(4, false, true);
        item.feature = 0;
        return false;
    }
    *item.record = nullptr;
    if (item.feature == 24) {
        auto* elam = static_cast<ElamRecord*>(CoTaskMemAlloc(sizeof(ElamRecord)));
        if (!elam) {
            ALERT_CHECK(4, false, true);
            free_item(item);
            return false;
        }
        std::memset(elam, 0, sizeof(*elam));
        *item.record = elam;
        elam->file_name = dup_string(event.ObjName);
        if (!elam->file_name) {
            ALERT_CHECK(4, false, true);
            free_item(item);
            return false;
        }
        count_status(item, static_cast<std::uint32_t>(event.StatusType));
        return true;
    }
    // Other than for feature 24, both an object name and an infection name are required; the log
    // entry shows which of them was empty.
    if (event.ObjName.empty() || event.InfectName.empty()) {
        ALERT_CHECK(4, event.ObjName.empty(), event.InfectName.empty());
        free_item(item);
        return false;
    }
    auto* record = static_cast<OASAlertRecord*>(CoTaskMemAlloc(sizeof(OASAlertRecord)));
    if (!record) {
        ALERT_CHECK(4, false, true);
        free_item(item);
        return false;
    }
    std::memset(record, 0, sizeof(*record));
    *item.record = record;
    record->object_type = static_cast<WORD>(event.ObjectType);
    record->status = static_cast<DWORD>(event.StatusType);
    record->file_name = dup_string(event.ObjName);
    // An event without a process name leaves the field null, which the check below does not take
    // for a failed allocation.
    if (!event.ProcessName.empty()) record->process_name = dup_string(event.ProcessName);
    record->infections = static_cast<OASInfection*>(CoTaskMemAlloc(sizeof(OASInfection)));
    if (record->infections) {
        std::memset(record->infections, 0, sizeof(OASInfection));
        record->infection_count = 1;
        record->infections[0].type = static_cast<WORD>(event.VirusType);
        record->infections[0].name = dup_string(event.InfectName);
    }
    // The allocations above are checked together here; this works because the record was zeroed
    // and the count is 1 only when the array exists.
    if (!record->file_name || (!event.ProcessName.empty() && !record->process_name) || !record->infections ||
        !record->infections[0].name) {
        ALERT_CHECK(4, false, true);
        free_item(item);
        return false;
    }
    count_status(item, static_cast<std::uint32_t>(event.StatusType));
    return true;
}

std::u16string describe(const OASAlertRecord* record) {
    if (!record) return u"(null)";
    // Packed fields are copied out before they are formatted (no references to them).
    const DWORD id = record->id, status = record->status, count = record->infection_count;
    const WORD type = record->object_type;
    std::u16string out = host::text::format(u"[ID: %lu][Type: %hu][Status: %lu][Filename: %s][Process: %s][Count: %lu]",
                                            id, type, status, u16(record->file_name), u16(record->process_name), count);
    // The array pointer is tested too, so a record without infections prints just its header part.
    for (DWORD i = 0; record->infections && i < count; ++i) {
        const WORD infection_type = record->infections[i].type;
        const LONG cleanable = record->infections[i].cleanable;
        out += host::text::format(u"[Type: %hu][Cleanable: %d][Name: %s]", infection_type, cleanable,
                                  u16(record->infections[i].name));
    }
    return out;
}

std::u16string describe(const alert_item& item) {
    std::u16string record;
    if (item.feature == 24 && item.record && *item.record) {
        const auto* elam = static_cast<ElamRecord*>(*item.record);
        const DWORD id = elam->id;
        record = host::text::format(u"[ID: %lu][Filename: %s]", id, u16(elam->file_name));
    } else {
        record = describe(item.alert());
    }
    return host::text::format(u"[Feature: %lu][Alert: %s]", item.feature, record);
}

// ---- the enumerator ----

CVyrObAnnAlert::CVyrObAnnAlert(std::size_t max_items) : read_(items_.end()), max_items_(max_items ? max_items : 1) {}

CVyrObAnnAlert::~CVyrObAnnAlert() {
    ALERT_TRACE(1) << u"Attempting to remove details";
    for (auto& item : items_) free_item(item);
}

HRESULT CVyrObAnnAlert::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == qvsuite::IQvObOASAlert::iid) {
        *ppv = static_cast<qvsuite::IQvObOASAlert*>(this);
        // The reference is counted for the caller, who must release it.
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CVyrObAnnAlert::AddRef() { return ++refs_; }

ULONG CVyrObAnnAlert::Release() {
    // The new count is kept in a local, because refs_ no longer exists after the delete.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
}

HRESULT CVyrObAnnAlert::Reset() {
    ALERT_TRACE(1) << u"Attempting to reset alerts";
    return E_NOTIMPL;
}

// The caller must hold the lock. Id 0 stands for the oldest item, of whatever feature; other ids
// are searched from the oldest on, among copyable features only. The end iterator means not found.
CVyrObAnnAlert::list::iterator CVyrObAnnAlert::find_locked(LONG id) {
    if (items_.empty()) return items_.end();
    if (id == 0) return std::prev(items_.end());
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        const OASAlertRecord* record = copyable_feature(it->feature) ? it->alert() : nullptr;
        // A reverse iterator's base is one place past its element, so one step back gives the
        // element itself.
        if (record && record->id == static_cast<DWORD>(id)) return std::prev(it.base());
    }
    return items_.end();
}

// Shared body of Next and Get: a null id means step to the next item. Apart from null output
// pointers, the outcome is told through *status with S_OK, and *record stays null unless the
// status is kAlertDone. The record handed out is a separate copy made with the COM task allocator,
// so removing the item later does not affect it.
HRESULT CVyrObAnnAlert::fill(const LONG* id, DWORD support, LONG* kind, OASAlertRecord** record, LONG* status) {
    if (!kind || !record || !status) {
        PLAIN_CHECK(false, true);
        return E_FAIL;
    }
    const LONG not_found = id ? qvsuite::kAlertNotFound : qvsuite::kAlertNoFurtherItem;
    *kind = 1;
    *record = nullptr;
    // Bit 0 of the support flags is required; without it the call ends before the read position
    // moves.
    if (!(support & 1)) {
        ALERT_CHECK(2, false, true, host::text::format(u"%lu", support));
        *status = qvsuite::kAlertUnsupportedFlags;
        return S_OK;
    }
    std::lock_guard lock(lock_);
    if (items_.empty()) {
        ALERT_CHECK(2, false, true);
        *status = not_found;
        return S_OK;
    }
    ALERT_TRACE(1) << u"Filling data [ID: " << (id ? *id : -1) << u"][Support: " << support << u"]";
    list::iterator found = items_.end();
    if (id) {
        found = find_locked(*id);
        if (found == items_.end()) ALERT_CHECK(2, false, true, host::text::format(u"%d", *id));
    } else {
        // New items go to the front, so reading starts at the back and steps towards the front.
        // With ids 1, 2 and 3 added in turn, three calls find 1, 2 and 3.
        if (!read_set_)
            found = std::prev(items_.end());
        else if (read_ != items_.begin())
            found = std::prev(read_);
        // Past the newest item the position becomes unset: this call reports no further item, the
        // next one starts again at the oldest, and NewEvent asks for a notification again.
        read_set_ = found != items_.end();
        read_ = found;
    }
    if (found == items_.end()) {
        *status = not_found;
        return S_OK;
    }
    ALERT_TRACE(1) << u"Retrieving alert " << describe(*found);
    const OASAlertRecord* source = copyable_feature(found->feature) ? found->alert() : nullptr;
    OASAlertRecord* copy = source ? copy_for_reader(*source) : nullptr;
    if (!copy) {
        ALERT_CHECK(4, false, true);
        *status = not_found;
        return S_OK;
    }
    *record = copy;
    *status = qvsuite::kAlertDone;
    return S_OK;
}

HRESULT CVyrObAnnAlert::Next(DWORD support, LONG* kind, OASAlertRecord** record, LONG* status) {
    ALERT_TRACE(1) << u"Attempting to switch to next alert";
    return fill(nullptr, support, kind, record, status);
}

HRESULT CVyrObAnnAlert::Get(LONG id, DWORD support, LONG* kind, OASAlertRecord** record, LONG* status) {
    ALERT_TRACE(1) << u"Attempting to retrieve alert info";
    return fill(&id, support, kind, record, status);
}

// Takes the item out of the list and frees it; id 0 removes the oldest. A missing id is answered
// with S_OK and kAlertNotFound.
HRESULT CVyrObAnnAlert::Remove(LONG id, LONG* status) {
    ALERT_TRACE(1) << u"Attempting to remove alert [ID: " << id << u"]";
    if (!status) {
        PLAIN_CHECK(false, true);
        return E_INVALIDARG;
    }
    *status = qvsuite::kAlertNotFound;
    std::lock_guard lock(lock_);
    auto it = find_locked(id);
    if (it == items_.end()) {
        ALERT_CHECK(2, false, true, host::text::format(u"%d", id));
        return S_OK;
    }
    if (read_set_ && read_ == it) {
        // Erasing would leave the read position dangling. It moves back to the next older item, so
        // the following Next still reaches the item newer than the removed one. If no older item
        // exists the position is unset, and Next starts at the back, which is that same newer
        // item.
        read_ = std::next(it);
        read_set_ = read_ != items_.end();
    }
    // Described before free_item, which releases the strings that the text is made from.
    ALERT_TRACE(1) << u"Removing item " << describe(*it);
    *status = qvsuite::kAlertDone;
    free_item(*it);
    items_.erase(it);
    return S_OK;
}

// Looks the item up by the same id rules as Get and logs it with the requested action. The list is
// left unchanged, and both a found and a missing id give S_OK with kAlertNoAction.
HRESULT CVyrObAnnAlert::PerformAction(LONG id, DWORD action, LONG* status) {
    ALERT_TRACE(1) << u"Attempting to take an action for alert [ID: " << id << u"][Action: " << action << u"]";
    if (!status) {
        PLAIN_CHECK(false, true);
        return E_INVALIDARG;
    }
    *status = qvsuite::kAlertNoAction;
    std::lock_guard lock(lock_);
    auto it = find_locked(id);
    if (it == items_.end()) {
        ALERT_CHECK(2, false, true, host::text::format(u"%d", id));
        return S_OK;
    }
    ALERT_TRACE(1) << u"Action taken on item " << describe(*it);
    ALERT_CHECK(2, false, true, host::text::format(u"%lu", action));
    return S_OK;
}

// More than a test: when the item already covers the event's object, the event is merged into it
// and the result is false. True means that this item does not match and was not changed. The
// caller must hold the lock, since a merge can reallocate the record's infection array.
bool CVyrObAnnAlert::is_unique(alert_item& item, const EGX::egx_event& event) {
    if (!copyable_feature(item.feature)) {
        ALERT_TRACE(3) << u"Unsupported feature";
        return true;
    }
    if (!item.record) {
        ALERT_TRACE(4) << u"Null alert";
        return true;
    }
    OASAlertRecord* record = item.alert();
    if (!record) {
        ALERT_TRACE(4) << u"Null infections";
        return true;
    }
    if (record->object_type != static_cast<WORD>(event.ObjectType)) {
        ALERT_TRACE(3) << u"Unmatched infection type";
        return true;
    }
    if (!record->infections) {
        ALERT_TRACE(4) << u"Null infection list";
        return true;
    }
    // The file name has to match exactly, including upper and lower case.
    if (!record->file_name || std::u16string_view(record->file_name) != event.ObjName) {
        ALERT_TRACE(3) << u"Unmatched infection file name";
        return true;
    }
    bool matched = false;
    // Infections are compared by type alone, so an event of a type already listed adds no entry
    // even when its infection name differs.
    for (DWORD i = 0; i < record->infection_count; ++i)
        if (record->infections[i].type == static_cast<WORD>(event.VirusType)) matched = true;
    if (matched) {
        ALERT_TRACE(3) << u"Matched infection type";
    } else {
        ALERT_TRACE(1) << u"Merging infection details";
        WCHAR* name = dup_string(event.InfectName);
        // The name is copied first, so once the array has grown nothing else can fail. A failed
        // reallocation leaves the old array valid; the record then keeps it, and just the new name
        // is freed.
        auto* grown = name ? static_cast<OASInfection*>(
                                 CoTaskMemRealloc(record->infections, sizeof(OASInfection) * (record->infection_count + 1)))
                           : nullptr;
        if (!grown) {
            CoTaskMemFree(name);
            ALERT_CHECK(4, false, true);
        } else {
            record->infections = grown;
            // The count has not been raised yet, so it is the index of the new last entry: with
            // one infection listed, the second goes to index 1.
            OASInfection& added = grown[record->infection_count];
            added.type = static_cast<WORD>(event.VirusType);
            added.name = name;
            added.cleanable = 0;
            added.hash_list = nullptr;
            ++record->infection_count;
            count_status(item, static_cast<std::uint32_t>(event.StatusType));
        }
    }
    // The status only goes up: an alert at 2 becomes 4 after an event with 4, and a later event
    // with 1 leaves it at 4. This also applies when no infection was added.
    if (static_cast<LONG>(record->status) < event.StatusType) record->status = static_cast<DWORD>(event.StatusType);
    return false;
}

// Returns true when the event is in the list, merged or new, and false when it could not be
// recorded. *notify tells whether the reader must be called. After a merge, *feature and *id are
// left as the caller set them, so they are meaningful only for a new item.
bool CVyrObAnnAlert::NewEvent(const EGX::egx_event& event, bool* notify, std::uint32_t* feature, LONG* id) {
    if (!notify || !feature) {
        ALERT_CHECK(4, notify != nullptr, feature != nullptr);
        return false;
    }
    *notify = true;
    {
        std::lock_guard lock(lock_);
        for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
            if (!is_unique(*it, event)) {
                ALERT_TRACE(1) << u"Not unique infection " << event.to_string();
                *notify = false;
                return true;
            }
        }
    }
    // The record is built without holding the lock, so its allocations do not hold up readers.
    alert_item item;
    if (!build_item(event, item)) {
        ALERT_CHECK(4, false, true);
        return false;
    }
    *feature = item.feature;
    std::lock_guard lock(lock_);
    // Numbered under the same lock as the insertion, so ids rise from the back of the list to the
    // front.
    ++last_id_;
    if (item.feature == 24)
        static_cast<ElamRecord*>(*item.record)->id = last_id_;
    else
        item.alert()->id = last_id_;
    if (id) *id = static_cast<LONG>(last_id_);
    ALERT_TRACE(1) << u"Completed new event " << describe(item);
    // The list entry takes over the record; the local item must not be freed after this.
    items_.push_front(item);
    // A session whose reader never reads must not grow the list without end: the oldest
    // item goes. A read position on it becomes unset, so the next Next starts at the item
    // that followed it.
    while (items_.size() > max_items_) {
        auto oldest = std::prev(items_.end());
        KOL_LOG(2, u"Session alert list is full (%zu items), dropping the oldest: %s", max_items_, describe(*oldest));
        // Cleared before the erase, while the iterator can still be compared. With a limit of 2
        // and two items held, the push makes three and one pass of the loop drops the oldest.
        if (read_set_ && read_ == oldest) read_set_ = false;
        free_item(*oldest);
        items_.erase(oldest);
    }
    // Replaces a position that may refer to an item erased just above. A reader in the middle of
    // the list reaches the new item through Next, so it needs no notification; with no position
    // set, one is asked for.
    if (!read_set_) read_ = items_.end();
    *notify = !read_set_;
    return true;
}

std::size_t CVyrObAnnAlert::size() const {
    std::lock_guard lock(lock_);
    return items_.size();
}

std::vector<alert_item> CVyrObAnnAlert::snapshot_counters() const {
    std::lock_guard lock(lock_);
    std::vector<alert_item> out;
    for (const auto& item : items_) {
        alert_item copy = item;
        // The copies carry the feature and counters only. The record stays owned by the list, so a
        // copied pointer could outlive it.
        copy.record = nullptr;
        out.push_back(copy);
    }
    return out;
}

// ---- session prompts ----

SessionPrompts::SessionPrompts(std::size_t max_items_per_session) : max_items_(max_items_per_session) {}

// Disconnects remote clients from each enumerator, then drops the table's references. A client in
// this process that still holds a reference keeps its enumerator alive.
SessionPrompts::~SessionPrompts() {
    std::vector<CVyrObAnnAlert*> held;
    {
        std::lock_guard lock(lock_);
        for (auto* e : enumerators_) {
            const HRESULT hr = CoDisconnectObject(e, 0);
            report_error(make_windows_error_code(hr), u"::CoDisconnectObject(pSavedAlert, 0)", HALVO_LOG_SITE_FILE,
                         HALVO_LOG_SITE_FUNCTION, __LINE__);
        }
        // The references are moved out and released after the lock is left, because a last Release
        // runs the enumerator's destructor.
        held.swap(enumerators_);
        sessions_.clear();
    }
    for (auto* e : held) e->Release();
}

// The two vectors run in parallel: the enumerator at an index belongs to the session at the same
// index, so they must be changed together. The result carries a reference that the caller must
// release.
CVyrObAnnAlert* SessionPrompts::get_or_create(std::uint32_t session) {
    std::lock_guard lock(lock_);
    for (std::size_t i = 0; i < sessions_.size(); ++i) {
        if (sessions_[i] == session) {
            enumerators_[i]->AddRef();
            return enumerators_[i];
        }
    }
    auto* created = new (std::nothrow) CVyrObAnnAlert(max_items_);
    if (!created) {
        ALERT_CHECK(4, false, true);
        return nullptr;
    }
    // This reference belongs to the table, the second one below to the caller. The check for 2
    // relies on a new object starting at 0.
    created->AddRef();
    sessions_.push_back(session);
    enumerators_.push_back(created);
    const ULONG refs = created->AddRef();
    if (refs != 2) {
        ALERT_CHECK(5, false, true, host::text::format(u"%lu", refs));
        created->Release();
        return nullptr;
    }
    return created;
}

// Unlike get_or_create, this makes nothing for an unknown session and returns null; a found
// enumerator again carries a reference for the caller.
CVyrObAnnAlert* SessionPrompts::find(std::uint32_t session) {
    std::lock_guard lock(lock_);
    for (std::size_t i = 0; i < sessions_.size(); ++i) {
        if (sessions_[i] == session) {
            enumerators_[i]->AddRef();
            return enumerators_[i];
        }
    }
    return nullptr;
}

// True means that the session's handler should now be notified. False covers failures as well as
// events recorded without a need to notify, such as a merged one. In either case a non-null
// *enumerator holds a reference that the caller must release.
bool SessionPrompts::Locate(const EGX::egx_event& event, std::uint32_t session, std::uint32_t* feature,
                            CVyrObAnnAlert** enumerator, LONG* id) {
    ALERT_TRACE(1) << u"Attempting to setup event [Session: " << session << u"]";
    if (!feature || !enumerator) {
        ALERT_CHECK(4, feature != nullptr, enumerator != nullptr);
        return false;
    }
    *enumerator = get_or_create(session);
    if (!*enumerator) {
        ALERT_CHECK(4, false, true);
        return false;
    }
    bool notify = false;
    if (!(*enumerator)->NewEvent(event, &notify, feature, id)) {
        ALERT_CHECK(4, false, true);
        return false;
    }
    return notify;
}

bool SessionPrompts::Notify(std::uint32_t session, IQvObOASEvent* handler, CVyrObAnnAlert* enumerator) {
    if (!handler) {
        ALERT_CHECK(4, false, true);
        return false;
    }
    DWORD pid = 0;
    HRESULT hr = handler->GetHandlerProcessId(&pid);
    // The process id is used only in log texts, so failing to get it does not stop the
    // notification.
    if (FAILED(hr)) ALERT_CHECK(4, false, true, host::text::format(u"%lu", session));
    if (!enumerator) {
        ALERT_CHECK(4, false, true);
        return false;
    }
    ALERT_TRACE(1) << u"Attempting to initiate notification [ProcessID: " << pid << u"][Session: " << session << u"]";
    // The handler is given the enumerator itself and fetches the alerts through it. The caller's
    // reference is not released here, whatever the result.
    hr = handler->OnNewAlert(enumerator);
    if (FAILED(hr)) {
        ALERT_CHECK(4, false, true, host::text::format(u"%lu", pid), host::text::format(u"%lu", session));
        return false;
    }
    return true;
}

}  // namespace halvo
