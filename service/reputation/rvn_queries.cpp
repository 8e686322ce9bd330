// Reputation queries, the online state and the log lines of an answer.
#include <algorithm>
#include <cstring>

#include "host/text/case.h"
#include "host/text/utf.h"
#include "service/ComponentManager/component.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/Utils/telemetry.h"
#include "service/Utils/telemetry_helper.h"
#include "service/reputation/rvn_api.h"

namespace halvo {

namespace {

// Asks the provider for the reputation of a path, a process or a sensor event, and keeps the
// service's online state. The three query methods first pass can_get_reputation with a shared lock
// they own, then use held_provider() while that lock lives, and meet in do_get_reputation_result,
// where failures are logged and reported. The event query goes on to write the reputation, digest
// and online state into the event. The online state is shared through atomics: an answer's network
// status can set it directly, otherwise query_online_status reuses it or asks the provider again
// once the interval has passed.
constexpr std::uint32_t kMd5Key = 0x2002;
constexpr std::uint32_t kNetworkStatusKey = 0x2010;
// An answer with this bit says nothing of the network at present: get_rvn_network_status ignores
// its status attribute, and set_rvn_online_status then falls back on the kept or queried state.
constexpr std::uint64_t kFromCache = 0x1000000;

const int_setting kOnlineQueryInterval{u"rvn_online_status_query_interval_sec", 300};

// The event record of a query that has no scan event (96 bytes).
struct query_record {
    std::uint64_t size = 96;
    std::uint8_t filler[48] = {};
    std::uint32_t process_id = 0;
    std::uint8_t filler2[28] = {};
    // Borrowed, not owned: the string behind it must outlive the provider call.
    const char16_t* path = nullptr;
};
// The provider gets the record as an untyped pointer, so the layout must hold exactly: 8 + 48 puts
// process_id at 56, 56 + 4 + 28 puts path at 88, and the 8-byte pointer ends at 96. A field that
// changes size needs its filler adjusted.
static_assert(sizeof(query_record) == 96);
static_assert(offsetof(query_record, process_id) == 56);
static_assert(offsetof(query_record, path) == 88);

// Picks the getter that matches the attribute's type. A type outside 2 to 9 writes no line.
void print_rvn_attribute(const char16_t* path, Rvn::IAttribute& a) {
    const std::uint32_t id = a.GetId();
    const std::uint32_t type = a.GetType();
    const char16_t* id_name = attribute_id_name(id);
    const char16_t* type_name = attribute_type_name(type);
    switch (type) {
        case 2:
            KOL_LOG(1, u"attribute for '%s': %s [0x%x] = [%s] %lld", path, id_name, id, type_name,
                    static_cast<long long>(a.GetInt32()));
            break;
        case 3:
            KOL_LOG(1, u"attribute for '%s': %s [0x%x] = [%s] %lld", path, id_name, id, type_name,
                    static_cast<long long>(a.GetInt64()));
            break;
        case 4:
            KOL_LOG(1, u"attribute for '%s': %s [0x%x] = [%s] %llu", path, id_name, id, type_name,
                    static_cast<unsigned long long>(a.GetUInt32()));
            break;
        case 5:
            KOL_LOG(1, u"attribute for '%s': %s [0x%x] = [%s] %llu", path, id_name, id, type_name,
                    static_cast<unsigned long long>(a.GetUInt64()));
            break;
        case 6: {
            // The length is in bytes: the text ends at its terminator within them.
            const char16_t* text = a.GetWString();
            // Division drops an odd last byte, so 15 bytes give 7 units and the search for the
            // terminator stays inside the buffer.
            const std::size_t units = a.GetLength() / sizeof(char16_t);
            const std::u16string value = text ? std::u16string(text, std::find(text, text + units, u'\0')) : std::u16string();
            KOL_LOG(1, u"attribute for '%s': %s [0x%x] = [%s] '%s'", path, id_name, id, type_name, value.c_str());
            break;
        }
        case 7: {
            const char* text = a.GetString();
            // strnlen stops at the attribute's length, so text without a terminator is not read
            // beyond its end.
            const std::string value = text ? std::string(text, strnlen(text, a.GetLength())) : std::string();
            KOL_LOG(1, u"attribute for '%s': %s [0x%x] = [%s] '%hs'", path, id_name, id, type_name, value.c_str());
            break;
        }
        case 8: {
            static const char16_t kHex[] = u"0123456789abcdef";
            const auto* bytes = static_cast<const std::uint8_t*>(a.GetBuffer());
            std::u16string hex;
            // Each byte becomes two digits, high half first: 0xA3 gives 10 and 3, written "a3". A
            // null buffer gives empty text.
            for (std::uint32_t i = 0; bytes && i < a.GetLength(); ++i) {
                hex += kHex[bytes[i] >> 4];
                hex += kHex[bytes[i] & 15];
            }
            KOL_LOG(1, u"attribute for '%s': %s [0x%x] = [%s] '%s'", path, id_name, id, type_name, hex.c_str());
            break;
        }
        case 9: {
            const std::int32_t* list = a.GetInt32List();
            std::u16string text;
            // Every number is followed by the separator, the last one too: 5 and -1 are written as
            // {5, -1, }.
            for (std::uint64_t i = 0; list && i < a.GetCount(); ++i)
                text += host::text::to_utf16(std::to_string(list[i])) + u", ";
            KOL_LOG(1, u"attribute for '%s': %s [0x%x] = [%s] {%s}", path, id_name, id, type_name, text.c_str());
            break;
        }
        default: break;
    }
}

void print_reputation_flags(const char16_t* path, std::uint32_t reputation, std::uint64_t flags) {
    KOL_LOG(1, u"Rvn reputation for '%s' %u [%s]", path, reputation, reputation_flag_names(flags).c_str());
}

}  // namespace

// Keeps the flags twice, cut to 32 bits in flags and in full in reputation_flags. The scanner ids
// are copied into the vector, so they outlast the provider's result; null pointers leave their
// fields at the default.
rvn_module_result to_module_result(const IRvnProviderV1::Result& r) {
    rvn_module_result m;
    m.flags = static_cast<std::uint32_t>(r.flags);
    m.reputation_flags = r.flags;
    m.reputation = r.reputation;
    m.final = r.final_mark;
    if (r.scanner_ids) m.scanner_ids.assign(r.scanner_ids, r.scanner_ids + r.scanner_id_count);
    if (r.detection) m.message = r.detection;
    return m;
}

// An empty vector means no digest, which is why callers test for a size of 16. The bytes are a
// copy and stay valid after the result is released; of a longer buffer the first 16 are taken.
std::vector<std::uint8_t> get_rvn_file_md5(const IRvnProviderV1::Result& result) {
    Rvn::IAttribute* a = result.bag ? result.bag->FindAttribute(kMd5Key) : nullptr;
    // Only a 16-byte buffer is a digest: anything else under the id is not read.
    const void* bytes = a && a->GetType() == Rvn::ATTR_TYPE_BUFFER && a->GetLength() >= 16 ? a->GetBuffer() : nullptr;
    if (!bytes) {
        KOL_LOG(2, u"attribute RVN_ITEM_ID_FILE_MD5 not present");
        return {};
    }
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    return std::vector<std::uint8_t>(b, b + 16);
}

// Returns 0 for online, 1 for offline, 2 for a status value it does not know and 3 when there is
// no usable status. Only 0 and 1 settle the state; set_rvn_online_status treats 2 and 3 alike.
int get_rvn_network_status(Rvn::IAttributeBag* bag, std::uint64_t flags) {
    if (flags & kFromCache) {
        KOL_LOG(1, u"Attributes are from the cache -- not using RVN_ITEM_ID_ZTK_NETWORK_STATUS");
        return 3;
    }
    Rvn::IAttribute* a = bag ? bag->FindAttribute(kNetworkStatusKey) : nullptr;
    if (!a || a->GetType() != Rvn::ATTR_TYPE_INT32) {
        KOL_LOG(1, u"No RVN_ITEM_ID_ZTK_NETWORK_STATUS attribute present");
        return 3;
    }
    switch (a->GetInt32()) {
        case 1: KOL_LOG(1, u"ZTK_NETWORK_STATUS_OK -> online"); return 0;
        case 2: KOL_LOG(1, u"ZTK_NETWORK_STATUS_NO_ZTK_USED_KTN -> online"); return 0;
        case 3: KOL_LOG(3, u"ZTK_NETWORK_STATUS_NETWORK_ERROR -> offline"); return 1;
        default: return 2;
    }
}

// The caller must hold the shared lock for the whole call, and owns the result that comes back. A
// null result can come with a success code too, so the code alone does not tell whether there is
// an answer.
rvn_query_result RvnApi::do_get_reputation_result(IRvnProvider_Internal* provider, const Rvn::Target& target,
                                                  const void* record, std::uint32_t flags, const std::u16string& path) {
    IRvnProviderV1::Result* result = nullptr;
    const std::uint32_t code = provider->GetReputation(&target, record, flags, &result);
    // The top bit marks a failure; other nonzero codes pass as success. A file that has vanished
    // is logged at a lower level than other errors, but both are sent as telemetry.
    if (code & 0x80000000u) {
        if (code == kRepFileNoLongerExists)
            KOL_LOG(3, u"File '%s' does not exist any more when scanning with Rvn", path.c_str());
        else
            KOL_LOG(4, u"Error getting reputation for '%s': %u (result = null)", path.c_str(), code);
        TelemetryHelper::send_kol_scan_error(telemetry_component::rvn_scanner, telemetry_reason::get_reputation, code);
        // The provider may hand out a result together with an error. The caller is given null, so
        // nobody else could release it.
        if (result) result->Release();
        return {code, nullptr};
    }
    // The code reads as success here, so the telemetry carries 13 in its place.
    if (!result) {
        TelemetryHelper::send_kol_scan_error(telemetry_component::rvn_scanner, telemetry_reason::get_reputation, 13);
        KOL_LOG(4, u"Error getting reputation (null result returned) for '%s'", path.c_str());
    }
    return {code, result};
}

rvn_query_result RvnApi::get_reputation(const std::u16string& path, std::uint32_t flags) {
    std::shared_lock<std::shared_mutex> lock;
    // A refusal is returned as it is. "Not ready" is 21, without the top bit of a provider
    // failure, so a caller has to test for any nonzero code.
    if (std::uint32_t e = can_get_reputation(lock)) return {e, nullptr};
    KOL_LOG(1, u"Getting Rvn reputation for '%s'", path.c_str());
    const Rvn::Target target = path_target(path.c_str());
    query_record record;
    record.path = path.c_str();
    return do_get_reputation_result(held_provider(), target, &record, flags, path);
}

// The process id goes into both the target and the record, while the record's path stays null. The
// "{empty}" passed as the path appears in log lines only.
rvn_query_result RvnApi::get_reputation(std::uint32_t process_id, std::uint32_t flags) {
    std::shared_lock<std::shared_mutex> lock;
    if (std::uint32_t e = can_get_reputation(lock)) return {e, nullptr};
    KOL_LOG(1, u"Getting Rvn reputation for PID [%d]", static_cast<std::int32_t>(process_id));
    Rvn::Target target;
    target.kind = Rvn::kTargetPid;
    target.identifier = process_id;
    query_record record;
    record.process_id = process_id;
    return do_get_reputation_result(held_provider(), target, &record, flags, u"{empty}");
}

// Returns 0 when the provider answered, even if the answer holds no reputation, so the caller has
// to look at out->reputation as well.
std::uint32_t RvnApi::GetReputation(const std::shared_ptr<IFileSensorEvent>& event, std::uint32_t flags,
                                    rvn_result_ref& out) {
    std::shared_lock<std::shared_mutex> lock;
    if (std::uint32_t e = can_get_reputation(lock)) return e;
    const char16_t* raw_path = event ? event->GetObjectPath() : nullptr;
    if (!raw_path) {
        KOL_LOG(4, u"Invalid event for processing");
        return kRvnInvalidEvent;
    }
    const std::u16string path(raw_path);
    KOL_LOG(1, u"Getting Rvn reputation for '%s'", path.c_str());
    const Rvn::Target target = path_target(path.c_str(), event->GetAuxiliaryValue());
    rvn_query_result r = do_get_reputation_result(held_provider(), target, event->GetEventInfo(), flags, path);
    // From here out owns the result, and the reference taken below is valid only as long as out
    // keeps it.
    out.reset(r.result);
    if (!r.result) {
        // The event has no field of its own for the module's reputation yet: the final
        // value stands in until the scan queue sets its own.
        event->SetFinalReputationValue(50);
        // A success code without a result also ends as kRvnFunctionFailed.
        return r.code == kRepFileNoLongerExists ? kRvnFileGone : kRvnFunctionFailed;
    }
    const IRvnProviderV1::Result& result = *r.result;
    event->SetFinalReputationValue(result.reputation);
    // Reputation 0 means no verdict. The event already carries the 0, and its digest and online
    // state are left as they were.
    if (result.reputation == 0) {
        KOL_LOG(1, u"No reputation available: 0x%x", r.code);
        return 0;
    }
    print_reputation_flags(path.c_str(), result.reputation, result.flags);
    // The level is checked first so that the attributes are not walked when nothing would be
    // written.
    if (result.bag && kol_log::enabled(1))
        for (std::uint64_t i = 0; i < result.bag->GetCount(); ++i)
            if (Rvn::IAttribute* a = result.bag->GetAttribute(i)) print_rvn_attribute(path.c_str(), *a);
    set_rvn_online_status(*event, result);
    std::vector<std::uint8_t> md5 = get_rvn_file_md5(result);
    // An answer without a digest must not replace one the event already has, hence the size test.
    // Other event types are skipped.
    if (md5.size() == 16)
        if (auto* pyx = dynamic_cast<PyxFileSensorEvent*>(event.get())) pyx->SetFileMd5(std::move(md5));
    return 0;
}

void RvnApi::set_rvn_online_status(IFileSensorEvent& event, const IRvnProviderV1::Result& result) {
    const int s = get_rvn_network_status(result.bag, result.flags);
    if (s == 0 || s == 1) {
        KOL_LOG(1, u"setting online state to %hs", s == 0 ? "true" : "false");
        // last_online_query_ is not touched, so a state taken from an answer does not postpone the
        // next question to the provider.
        online_.store(s == 0, std::memory_order_relaxed);
        event.SetOnline(s == 0);
        return;
    }
    // Skips the interval only if the last state was offline and a cached answer is undecided.
    // Offline with a cached 50 asks at once; offline with a cached 1 waits for the interval.
    const bool force = !online_.load(std::memory_order_relaxed) && result.reputation == 50 && (result.flags & kFromCache);
    // The caller holds the lock shared already: the provider is held.
    event.SetOnline(query_online_status(force, held_provider()));
}

bool RvnApi::update_online_status(bool force) {
    // Never a released provider: the query waits for no one, and without the provider
    // the last state stands.
    std::shared_lock held(lock_, std::try_to_lock);
    return query_online_status(force, held.owns_lock() ? held_provider() : nullptr);
}

std::shared_ptr<ISettingsManager> RvnApi::interval_settings() {
    std::lock_guard lock(interval_settings_mutex_);
    // A lookup that finds no component leaves the pointer null, so the next call tries again.
    if (!interval_settings_) interval_settings_ = get_typed_component<ISettingsManager>(kSettingsManagerComponent);
    return interval_settings_;
}

std::int64_t RvnApi::reread_online_interval() {
    // The temporary shared pointer lives until the end of the full expression, which keeps the raw
    // pointer valid during the read.
    const std::int64_t seconds = get_setting_value(kOnlineQueryInterval, interval_settings().get());
    online_interval_s_.store(seconds, std::memory_order_relaxed);
    return seconds;
}

void RvnApi::on_setting_changed(const std::u16string& name) {
    if (host::text::equals_nocase(name, kOnlineQueryInterval.name)) reread_online_interval();
}

bool RvnApi::query_online_status(bool force, IRvnProvider_Internal* provider) {
    if (!force) {
        // A changed interval counts at the next start: its change notice reads it again.
        const std::int64_t interval = (online_interval_kept_.load(std::memory_order_acquire)
                                           ? online_interval_s_.load(std::memory_order_relaxed)
                                           : reread_online_interval()) *
                                      1000000000;
        // The clock counts nanoseconds, so 300 seconds become 300,000,000,000. With the last query
        // at 0, a clock of 299,000,000,000 reuses the state and 301,000,000,000 asks again.
        if (clock_() - last_online_query_.load(std::memory_order_relaxed) < interval) {
            KOL_LOG(1, u"using cached online state");
            return online_.load(std::memory_order_relaxed);
        }
    }
    // The query time is not updated here, so the next call that has a provider may ask straight
    // away.
    if (!provider) return online_.load(std::memory_order_relaxed);
    KOL_LOG(1, u"querying online state");
    int s = 2;
    switch (provider->GetConnectivityState()) {
        case 0: KOL_LOG(3, u"RepDisconnected -> offline"); s = 1; break;
        case 1: KOL_LOG(1, u"RepKtnConnected -> online"); s = 0; break;
        case 2: KOL_LOG(1, u"RepQrxConnected -> online"); s = 0; break;
        default: break;
    }
    // Read before the new state is stored, since the telemetry below is sent only on the change
    // from online to offline, not while the state stays offline.
    const bool was_online = online_.load(std::memory_order_relaxed);
    // Stored whatever the provider answered, so an unknown state is not asked again before the
    // interval ends either.
    last_online_query_.store(clock_(), std::memory_order_relaxed);
    bool now_online = true;
    // Only a clear disconnect counts as offline; a connectivity state outside 0 to 2 leaves s at 2
    // and counts as online.
    if (s == 1)
        now_online = false;
    else if (s != 0)
        KOL_LOG(2, u"falling back on state = online");
    online_.store(now_online, std::memory_order_relaxed);
    if (was_online && !now_online)
        if (ITelemetry* t = TelemetryHelper::get_telemetry())
            t->send_kol_state(telemetry_component::rvn_scanner, telemetry_reason::disconnected);
    return now_online;
}

}  // namespace halvo
