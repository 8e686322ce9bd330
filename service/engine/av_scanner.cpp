#include "service/engine/av_scanner.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>

#include "host/text/utf.h"
#include "platform/messaging/json_parser.h"
#include "service/ComponentManager/component.h"
#include "service/ComponentManager/consumer_bus.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "service/Utils/error_categories.h"
#include "service/Utils/event_dispatcher.h"
#include "service/engine/quarantine.h"

namespace RIRidudaScan {

namespace {

struct final_result_row {
    const char16_t* name;
    std::uint32_t action_state;
    std::uint32_t final_status;
};

constexpr final_result_row kFinalResults[] = {
    {u"AVF_RESULT_NOTSCANNED", 1, 6},       {u"AVF_RESULT_CLEAN", 1, 1},
    {u"AVF_RESULT_INFECTED", 1, 1},         {u"AVF_RESULT_REPAIRED", 5, 1},
    {u"AVF_RESULT_REPAIRFAILED", 6, 5},     {u"AVF_RESULT_DELETED", 4, 1},
    {u"AVF_RESULT_DELETEFAILED", 6, 5},     {u"AVF_RESULT_MOVED", 4, 1},
    {u"AVF_RESULT_MOVEFAILED", 6, 5},       {u"AVF_RESULT_NOPERMISSION", 6, 3},
    {u"AVF_RESULT_NOTFOUND", 1, 1},         {u"AVF_RESULT_SHARINGVIOLATION", 1, 4},
    {u"AVF_RESULT_PRESCANNEEDED", 7, 2},    {u"AVF_RESULT_DELETEONREBOOT", 7, 2},
    {u"Unknown", 1, 7},                     {u"Unknown", 1, 7},
    {u"AVF_RESULT_PENDING_DELETE", 7, 2},
};
constexpr final_result_row kUnknownResult = {u"Unknown", 1, 7};

const final_result_row& final_row(std::uint32_t value) {
    return value < std::size(kFinalResults) ? kFinalResults[value] : kUnknownResult;
}

struct trust_bit {
    std::uint32_t bit;
    const char16_t* name;
};
constexpr trust_bit kTrustBits[] = {
    {0x40, u"white_file"},
    {0x100, u"interpreter"},
    {0x200, u"scan_writes"},
    {0x400, u"white_updater"},
    {0x1000, u"interpretable"},
    {0x20000, u"no_event_scan"},
    {0x40000, u"no_trust_scan"},
    {0x80000, u"smoothwrite_wait"},
    {0x100000, u"quiet_proc_start"},
    {0x200000, u"white_by_white_updater"},
    {0x800000, u"cloud_trust_checked"},
    {0x1000000, u"oas_off"},
    {0x80000000u, u"installer"},
};

constexpr std::uint32_t kWhiteFile = 0x40, kInterpreter = 0x100, kWhiteUpdater = 0x400,
                        kWhiteByWhiteUpdater = 0x200000, kInstaller = 0x80000000u;

// Copies at most `max_units` units and a terminator, never splitting a surrogate pair.
void copy_name(char16_t* out, std::size_t max_units, const char16_t* in) {
    std::size_t n = 0;
    if (in)
        while (n < max_units && in[n]) ++n;
    if (n == max_units && in[n] && n > 0 && in[n - 1] >= 0xD800 && in[n - 1] <= 0xDBFF) --n;
    if (n) std::memcpy(out, in, n * sizeof(char16_t));
    out[n] = 0;
}

}  // namespace

const char16_t* final_result_name(std::uint32_t final_result) { return final_row(final_result).name; }

void map_final_result(std::uint32_t final_result, AmAvDetectionInfo& record) {
    const auto& row = final_row(final_result);
    record.action_state = row.action_state;
    record.final_status = row.final_status;
    if (final_result == AVF_RESULT_PRESCANNEEDED) record.prescan_needed = 1;
}

void map_detection(std::uint32_t detect_type, const AV_Detection* detection, std::int32_t event_value,
                   AmAvDetectionInfo* record, const GUID* backup_id) {
    if (!record) {
        KOL_LOG(4, u"AmAvDetectionInfo is null.");
        return;
    }
    record->event_value = event_value;
    record->backup_id = backup_id ? *backup_id : GUID{};
    if (detection) {
        copy_name(record->detection_name, 255, detection->virus_name);
        const std::int32_t vt = detection->virus_type;
        if (vt == 0) {
            record->malware_type = EMT_NONE;
            record->reputation = 1;
        } else if (vt == 1) {
            record->malware_type = EMT_MALWARE;
            record->reputation = 1;
        } else if ((vt >= 2 && vt <= 8) || vt == 10) {
            record->malware_type = EMT_PUO;
            record->reputation = 1;
        } else if (vt == 14) {
            record->malware_type = EMT_TEST;
            record->reputation = 1;
        } else {
            record->malware_type = EMT_UNKNOWN;
            record->reputation = 50;
        }
    }
    switch (detect_type) {
        case 0:
        case 1: record->detect_type = 0; break;
        case 2: record->detect_type = 1; break;
        case 3:
            record->detect_type = 2;
            record->reputation = 15;
            break;
        case 4:
        case 5:
            record->detect_type = 4;
            record->reputation = 15;
            break;
        case 7:
            record->detect_type = 0;
            record->malware_type = EMT_HEURISTIC;
            record->reputation = 99;
            break;
        case 8:
        case 9:
        case 10:
            record->detect_type = 1;
            record->reputation = 1;
            break;
        default:
            record->detect_type = 5;
            record->reputation = 50;
            break;
    }
}

const char16_t* engine_state_name(std::int32_t state) {
    static constexpr const char16_t* kNames[] = {
        u"AVS_CRASH",           u"AVS_SHUTDOWN",       u"AVS_CONFIGCHANGED",      u"AVS_ENGDATUPDATE",
        u"AVS_INITIALIZED",     u"AVS_CLIENT_STATE_CHANGE", u"AVS_MISSING_CONTENT", u"AVS_CORRUPT_CONTENT",
        u"AVS_INITIALIZE_FAILED", u"AVS_INITIALIZING",  u"AVS_RESTARTED",
    };
    return state >= 0 && state < static_cast<std::int32_t>(std::size(kNames)) ? kNames[state] : u"";
}

std::uint32_t malware_type_to_virus_type(std::uint32_t malware_type) {
    switch (malware_type) {
        case 1: return 1;
        case 6: return 14;
        case 12: return 2;
    }
    return 0;
}

std::uint32_t detect_type_to_detection_kind(std::int32_t detect_type) {
    return detect_type >= 0 && detect_type <= 5 ? static_cast<std::uint32_t>(detect_type) + 1 : 1;
}

std::u16string trust_flags_text(std::uint32_t flags) {
    std::u16string out;
    for (const auto& b : kTrustBits) {
        if (!(flags & b.bit)) continue;
        if (!out.empty()) out += u" | ";
        out += b.name;
    }
    return out;
}

const char16_t* object_type_name(std::uint32_t object_type) {
    switch (object_type) {
        case 0: return u"AVO_BOOTSECTOR";
        case 1: return u"AVO_PARTITIONSECTOR";
        case 2: return u"AVO_FILE";
        case 3: return u"AVO_PROCESS";
        case 5: return u"AVO_REGISTRY32";
        case 6: return u"AVO_REGISTRY64";
    }
    return u"unknown";
}

trust_scan_result evaluate_trust(const std::u16string& path, std::uint32_t object_type, std::uint32_t flags,
                                 const msft_predicate& predicate) {
    trust_scan_result r;
    if (object_type != AVO_FILE) {
        KOL_LOG(4, u"Unsupported object type '%s'", object_type_name(object_type));
        return r;
    }
    r.flags = flags;
    r.trusted = (flags & (kWhiteFile | kWhiteByWhiteUpdater | kWhiteUpdater)) != 0;
    if (flags & kWhiteUpdater) {
        r.trusted_installer = true;
        KOL_LOG(6, u"%s will be treated as trusted installer because it has flag white_updater", path);
    } else if ((flags & kWhiteFile) && !(predicate && predicate(path))) {
        if (flags & kInterpreter) {
            KOL_LOG(6, u"%s is a white_file interpreter, will NOT be trusted to avoid dangerous trust propagation",
                    path);
        } else {
            r.trusted_installer = true;
            KOL_LOG(6, u"%s will be treated as trusted installer because it has flag white_file and not from msft",
                    path);
        }
    } else if ((flags & kWhiteFile) && (flags & kInstaller)) {
        r.trusted_installer = true;
        KOL_LOG(6, u"%s will be treated as trusted installer because it has flags white_file and installer", path);
    }
    return r;
}

const char16_t* rvn_scanner_name(std::uint32_t scanner_id) {
    switch (scanner_id) {
        case 0x1011: return u"Rvn Scanner";
        case 0x1021: return u"AV Engine";
        case 0x1030: return u"Ztk Scanner";
        case 0x1041: return u"Kestrin Behavioural";
        case 0x1050: return u"Kestrin Static";
        case 0x1060: return u"Rvn Cache";
        case 0x1070: return u"Cloud Reputation";
        case 0x1081: return u"Enterprise Reputation";
        case 0x1091: return u"Trelvane";
        case 0x10A1: return u"AMSI";
        case 0x10B1: return u"Script Scanner";
    }
    return u"Unknown";
}

}  // namespace RIRidudaScan

namespace halvo {

using namespace RIRidudaScan;

namespace {

constexpr const char* kGroup = "riridudascan";
constexpr const char* kStateSource = "ririduda scan";
constexpr std::uint16_t kStateChangeEvent = 2, kBadSignatureEvent = 3, kTrv3StateEvent = 6;
constexpr std::uint32_t kEngineScannerId = 0x1021;

std::error_code engine_code(AV_Error e) { return {static_cast<int>(e), engrix_category()}; }

// The twelve context-id lists, in their fixed order.
enum list_index : int {
    kListEvent, kListOds, kListMemory, kListDatRepairOas, kListDatRepairOds, kListRootkit, kListRootkit0,
    kListProcess, kListPathRepairOas, kListPathRepairOds, kListEmail, kListTrust, kListCount
};

int list_of(const char16_t* profile) {
    if (profile == KOLEVENTSCAN) return kListEvent;
    if (profile == KOLODSSCAN) return kListOds;
    if (profile == KOLDATREPAIROAS) return kListDatRepairOas;
    if (profile == KOLDATREPAIRODS) return kListDatRepairOds;
    if (profile == KOLROOTKITSCAN) return kListRootkit;
    if (profile == KOLPROCESSSCAN) return kListProcess;
    if (profile == KOLPATHREPAIROAS) return kListPathRepairOas;
    if (profile == KOLPATHREPAIRODS) return kListPathRepairOds;
    if (profile == KOLEMAILSCAN) return kListEmail;
    if (profile == KOLODSTRUSTSCAN) return kListTrust;
    return -1;
}

struct trv3_row {
    int list;
    std::uint32_t id;
};
constexpr trv3_row kTrv3Rows[] = {
    {kListEvent, AV_TRV3_CONTEXT_ID_FILE},           {kListOds, AV_TRV3_CONTEXT_ID_FILE},
    {kListProcess, AV_TRV3_CONTEXT_ID_PROCESS},      {kListEmail, AV_TRV3_CONTEXT_ID_FILE},
    {kListPathRepairOas, AV_TRV3_CONTEXT_ID_PROCESS}, {kListPathRepairOds, AV_TRV3_CONTEXT_ID_PROCESS},
    {kListDatRepairOas, AV_TRV3_CONTEXT_ID_PROCESS}, {kListDatRepairOds, AV_TRV3_CONTEXT_ID_PROCESS},
};

constexpr const char16_t* kKtnProfiles[] = {KOLODSSCAN,      KOLEVENTSCAN,    KOLPATHREPAIROAS,
                                            KOLPATHREPAIRODS, KOLDATREPAIROAS, KOLDATREPAIRODS,
                                            KOLPROCESSSCAN,  KOLROOTKITSCAN,  KOLEMAILSCAN};

const char16_t* io_action_name(std::uint32_t action) {
    switch (action) {
        case 1: return u"AVC_IO_ALTERNATE_NAME";
        case 2: return u"AVC_IO_CHANGE_FILE";
        case 5: return u"AVC_IO_CLOSE";
        case 6: return u"AVC_IO_DELETE";
        case 8: return u"AVC_IO_MOVE_FILE";
        case 9: return u"AVC_IO_PATH_NAME";
        case 28: return u"AVC_IO_IS_OPEN";
        case 29: return u"AVC_IO_FILE_ATTRIBUTE";
    }
    return nullptr;
}

const char16_t* scan_object_name(std::uint32_t object_type) {
    switch (object_type) {
        case 0: return u"AVO_BOOTSECTOR";
        case 1: return u"AVO_PARTITIONSECTOR";
        case 2: return u"AVO_FILE";
    }
    return u"OTHER";
}

const bool_setting kEnableTrv3{u"enable_trelvane_v3", true};
const detail::setting_handle_with_constraints<std::int32_t, std::int32_t> kOdsThreadCount{
    {u"ods_thread_count", 4}, [](const std::int32_t& v) { return v >= 1 && v <= 16; }};

}  // namespace

// The context-id lists: each published as an immutable snapshot, so a scan copies a
// list while the TRV3 handling replaces it.
struct AVScanner::lists {
    mutable std::mutex mutex;
    std::array<std::shared_ptr<const std::vector<std::uint32_t>>, kListCount> ids;

    lists() {
        for (auto& l : ids) l = std::make_shared<const std::vector<std::uint32_t>>();
        ids[kListMemory] = std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{0x9021});
        ids[kListRootkit0] = std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{0xF020});
    }
    std::shared_ptr<const std::vector<std::uint32_t>> get(int index) const {
        if (index < 0) return std::make_shared<const std::vector<std::uint32_t>>();
        std::lock_guard lock(mutex);
        return ids[index];
    }
};

// One engine scanner handle for one scan.
class av_scan_context {
public:
    av_scan_context(const AVScanner& owner, const char16_t* target, const char16_t* profile, AmAvDetectionInfo* record)
        : owner_(owner), target_(target), profile_(profile), record_(record) {}
    ~av_scan_context() {
        if (handle_) {
            const AV_Error e = owner_.engine().AVScannerRelease(handle_);
            if (e) KOL_REPORT(engine_code(e), u"::AVScannerRelease(m_handle)");
        }
    }
    av_scan_context(const av_scan_context&) = delete;
    av_scan_context& operator=(const av_scan_context&) = delete;

    AV_HSCANNER handle() const { return handle_; }
    const char16_t* target() const { return target_; }
    AmAvDetectionInfo* record() const { return record_; }

    static std::uint32_t ScanEventCallback(const AV_ScanEvent* event, void* cookie, std::uint32_t kind);
    static std::uint32_t ClientIOActionCallback(const AV_IORequest* request, void* cookie);
    static bool trelvane_callback(const AV_Trv3RecordList* detections, const AV_Trv3RecordList* telemetry,
                                  void* user_context);

private:
    friend class AVScanner;
    const AVScanner& owner_;
    const char16_t* target_;
    const char16_t* profile_;
    AmAvDetectionInfo* record_;
    AV_HSCANNER handle_ = nullptr;
};

namespace {

void log_av_scan_event(const AV_ScanEvent* event) {
    const char16_t* name = event->object ? event->object->display_name : nullptr;
    if (!name || !*name) return;
    KOL_LOG(1, u"AVEngine Scanning [ObjectType: %s][AccessType: %d][DetectType: %d][DisplayName: %s]",
            scan_object_name(event->object_type), static_cast<std::int32_t>(event->access_type),
            static_cast<std::int32_t>(event->detect_type), name);
    if (const AV_Detection* d = event->detection)
        KOL_LOG(3, u"AVEngine detected :- [VirusName: %s][VirusType: %d][KtnEnabled: %d][Cleanable: %d]",
                d->virus_name ? d->virus_name : u"", d->virus_type, d->ktn_enabled, d->cleanable);
}

std::size_t read_detection_records(const AV_Trv3RecordList* list, av_scan_context& ctx) {
    AmAvDetectionInfo* record = ctx.record();
    if (!list || !list->records) {
        KOL_LOG(4, u"detection_record_list is nullptr or invalid");
        return record ? record->trv3_detections.size() : 0;
    }
    for (std::uint32_t i = 0; i < list->count; ++i) {
        const auto* r = static_cast<const AV_Trv3DetectionRecord*>(list->records[i]);
        if (!r || !r->content_id) continue;
        std::string narrow;
        if (!host::text::to_utf8_strict(r->content_id, narrow)) {
            KOL_LOG(4, u"Unable to convert Engrix content ID '%s' from wide to narrow characters: %d", r->content_id,
                    84);  // EILSEQ as the Windows C runtime numbers it
            continue;
        }
        if (narrow.size() > 255) {  // the record's id holds 255 bytes: cut at a character
            std::size_t n = 255;
            while (n > 0 && (static_cast<unsigned char>(narrow[n]) & 0xC0) == 0x80) --n;
            narrow.resize(n);
        }
        KOL_LOG(1, u"Added content id '%hs' to scan context for '%s'", narrow, ctx.target() ? ctx.target() : u"");
        if (record)
            record->trv3_detections.push_back(
                {r->detection_name ? std::u16string(r->detection_name) : std::u16string(), std::move(narrow),
                 r->attribute});
    }
    return record ? record->trv3_detections.size() : 0;
}

std::size_t read_telemetry_records(const AV_Trv3RecordList* list, av_scan_context& ctx) {
    AmAvDetectionInfo* record = ctx.record();
    if (!list) return record ? record->trv3_telemetry.size() : 0;
    if (!list->records) {
        KOL_LOG(4, u"telemetry_record_list is nullptr or invalid");
        return record ? record->trv3_telemetry.size() : 0;
    }
    for (std::uint32_t i = 0; i < list->count; ++i) {
        const auto* t = static_cast<const AV_Trv3TelemetryRecord*>(list->records[i]);
        if (!t || !t->data || t->data_size == 0) continue;
        const auto* bytes = static_cast<const std::uint8_t*>(t->data);
        if (record) record->trv3_telemetry.push_back({t->attribute_id, {bytes, bytes + t->data_size}});
        KOL_LOG(1, u"Added trv3 telemetry data, Attribute id : '%u'", t->attribute_id);
    }
    return record ? record->trv3_telemetry.size() : 0;
}

}  // namespace

std::uint32_t av_scan_context::ScanEventCallback(const AV_ScanEvent* event, void* cookie, std::uint32_t kind) {
    if (!cookie) {
        KOL_LOG(4, u"cookie is null.");
        return 1;
    }
    if (!event) {
        KOL_LOG(4, u"AV_ScanEvent is null.");
        return 1;
    }
    if (kind != 0) {
        log_av_scan_event(event);
        return 1;
    }
    if (event->object_type != AVO_FILE && event->object_type != AVO_PROCESS) return 0;
    auto* ctx = static_cast<av_scan_context*>(cookie);
    map_detection(event->detect_type, event->detection, event->event_value, ctx->record_, event->backup_id);
    return 1;
}

std::uint32_t av_scan_context::ClientIOActionCallback(const AV_IORequest* request, void*) {
    if (!request) return 0;
    const char16_t* name = io_action_name(request->action);
    if (!name) {
        KOL_LOG(4, u"AVEngine ClientIOActionCallback requested unknown IO Action = %d",
                static_cast<std::int32_t>(request->action));
        name = u"Unknown";
    }
    KOL_LOG(1, u"AVScanner::ClientIOActionCallback(%s) -> false", name);
    return 0;
}

bool av_scan_context::trelvane_callback(const AV_Trv3RecordList* detections, const AV_Trv3RecordList* telemetry,
                                        void* user_context) {
    if (!user_context) {
        KOL_LOG(4, u"Missing user context in callback.");
        return false;
    }
    try {
        auto& ctx = *static_cast<av_scan_context*>(user_context);
        // Read first: a log call whose level is off evaluates nothing.
        const std::size_t detection_count = read_detection_records(detections, ctx);
        KOL_LOG(1, u"Read %zu trv3_detection_records", detection_count);
        const std::size_t telemetry_count = read_telemetry_records(telemetry, ctx);
        KOL_LOG(1, u"Read %zu trv3_telemetry_records", telemetry_count);
        return true;
    } catch (const std::exception& e) {
        KOL_LOG(4, u"Unexpected standard exception in TRv3 callback: '%hs'", e.what());
    } catch (...) {
        KOL_LOG(4, u"Unexpected non-standard exception in TRv3 callback");
    }
    return false;
}

engine_scan_record to_engine_scan_record(const AmAvDetectionInfo& info) {
    engine_scan_record r;
    r.lead[0] = info.header;
    r.lead[1] = info.detect_type;
    r.lead[2] = info.malware_type;
    r.lead[3] = info.action_state;
    r.name = info.detection_name;
    r.info[0] = info.engine_major;
    r.info[1] = info.engine_minor;
    r.info[2] = info.content_major;
    r.info[3] = info.content_minor;
    r.info[4] = static_cast<std::uint32_t>(info.event_value);
    r.info[5] = info.reserved;
    r.info[6] = info.prescan_needed;
    r.info[7] = info.reputation;
    r.info[8] = info.final_status;
    std::memcpy(r.extra.data(), &info.backup_id, sizeof(GUID));
    for (const auto& t : info.trv3_detections) r.trv3.push_back({t.name, host::text::to_utf16(t.content_id), t.attributes});
    r.trv3_telemetry = info.trv3_telemetry;
    return r;
}

// ---- The object --------------------------------------------------------------------------

AVScanner& AVScanner::instance() {
    // Never destroyed: it is bound to the engine library, the bus and the dispatcher,
    // which other modules' exit-time destruction may already have taken down.
    static AVScanner* scanner = new AVScanner;
    return *scanner;
}

AVScanner::AVScanner() : AVScanner(dependencies{}) {}

AVScanner::AVScanner(dependencies deps) : deps_(std::move(deps)), lists_(std::make_unique<lists>()) {
    auto fetcher = settings();
    max_tracked_ = kOdsThreadCount.read_from(fetcher.get());
}

AVScanner::~AVScanner() {
    // The library must not call back into a gone object.
    unload();
    wait_trv3_messages();
    if (trv3_cookie_) get_event_dispatcher()->unsubscribe(kTrv3StateEvent, trv3_cookie_);
    if (bad_signature_cookie_) get_event_dispatcher()->unsubscribe(kBadSignatureEvent, bad_signature_cookie_);
    if (subscriber_) subscriber_->Unsubscribe(u"kol.enable_trv3");
    wait_trv3_messages();  // a message that came in while the subscription ended
}

const engine::rozidizi_functions& AVScanner::engine() const {
    return deps_.engine ? *deps_.engine : engine::rozidizi();
}

std::shared_ptr<settings_fetcher> AVScanner::settings() {
    return deps_.settings ? deps_.settings : make_kol_settings_fetcher();
}

bool AVScanner::initialized() const {
    std::lock_guard lock(mutex_);
    return initialized_;
}

std::error_code AVScanner::initialize(msft_predicate predicate) {
    std::lock_guard lock(mutex_);
    if (initialized_) return {};
    predicate_ = std::move(predicate);
    tracked_.clear();
    tracked_.reserve(static_cast<std::size_t>(max_tracked_));

    auto* dispatcher = get_event_dispatcher();
    if (bad_signature_cookie_) dispatcher->unsubscribe(kBadSignatureEvent, bad_signature_cookie_);
    bad_signature_cookie_ = dispatcher->subscribe(kGroup, kBadSignatureEvent, "rvn bad signatures",
                                                  [this](void* data, const char*) {
                                                      if (data)
                                                          disable_bad_signatures(
                                                              *static_cast<const bad_signature_event*>(data));
                                                  });
    if (trv3_cookie_) dispatcher->unsubscribe(kTrv3StateEvent, trv3_cookie_);
    trv3_cookie_ = dispatcher->subscribe(kGroup, kTrv3StateEvent, "trv3 state change",
                                         [this](void*, const char*) { update_trv3_state(); });

    const auto& av = engine();
    if (AV_Error e = av.AVInitialize(&context_, 0x10000))
        return KOL_REPORT(engine_code(e), u"::AVInitialize(&m_hContext, 0x10000)");
    if (AV_Error e = av.AVSetStateChangeCallback(context_, &StateChangeEventCallback, this))
        return KOL_REPORT(engine_code(e), u"::AVSetStateChangeCallback(m_hContext, StateChangeEventCallback, this)");

    update_trv3_state();

    if (!subscriber_) {
        subscriber_ = deps_.subscriber ? deps_.subscriber()
                                       : get_typed_component<IMessageBusSubscriber>(kSubscriberComponent);
        if (subscriber_ &&
            !subscriber_->SubscribeVerified(u"kol.enable_trv3",
                                            [this](const std::optional<host::bus::SenderIdentity>& sender,
                                                   const std::u16string& payload) { on_trv3_message(sender, payload); }))
            KOL_LOG(4, u"Unable to subscribe to '%s'", u"kol.enable_trv3");
        if (!subscriber_) KOL_LOG(3, u"No message bus subscriber; '%s' is not followed", u"kol.enable_trv3");
    }
    initialized_ = true;
    return {};
}

std::error_code AVScanner::unload() {
    {
        std::lock_guard lock(mutex_);
        if (!initialized_) return {};
        KOL_LOG(3, u"Calling AVUnInitialize");
        if (AV_Error e = engine().AVUnInitialize(context_)) KOL_REPORT(engine_code(e), u"::AVUnInitialize(m_hContext)");
        context_ = nullptr;
        if (bad_signature_cookie_) get_event_dispatcher()->unsubscribe(kBadSignatureEvent, bad_signature_cookie_);
        bad_signature_cookie_ = 0;
        tracked_.clear();
        initialized_ = false;
    }
    // Outside the object mutex: the handling may need what a caller of ours holds.
    wait_trv3_messages();
    return {};
}

std::uint32_t AVScanner::StateChangeEventCallback(const AV_StateEvent* event, void* cookie) {
    if (!event || !cookie) return 1;
    auto* self = static_cast<AVScanner*>(cookie);
    std::int32_t state = event->state;
    KOL_LOG(1, u"Engine state change :'%s'", engine_state_name(state));
    {
        std::lock_guard lock(self->versions_mutex_);
        self->versions_ = {};
        ++self->versions_generation_;
    }
    if (state < 0 || state > 10) state = 11;
    get_event_dispatcher()->raise(kStateSource, kStateChangeEvent, &state);
    return 1;
}

std::shared_ptr<av_scan_context> AVScanner::make_av_scan_context(const char16_t* profile, const char16_t* target,
                                                                 AmAvDetectionInfo* record, std::uint32_t source,
                                                                 bool io_callback) {
    const auto& av = engine();
    auto ctx = std::make_shared<av_scan_context>(*this, target, profile, record);
    if (AV_Error e = av.AVScannerGetInterface(&ctx->handle_, profile)) {
        KOL_LOG(4, u"AVScannerGetInterface '%s' failed : 0x%.8x.", profile, e);
        ctx->handle_ = nullptr;
    }
    if (AV_Error e = av.AVScannerSetCallbacks(ctx->handle_, &av_scan_context::ScanEventCallback, nullptr,
                                              io_callback ? &av_scan_context::ClientIOActionCallback : nullptr,
                                              ctx.get()))
        KOL_REPORT(engine_code(e), u"::AVScannerSetCallbacks(m_handle, ScanEventCallback, nullptr, io_callback, this)");
    if (trv3() == trv3_state::enabled) {
        KOL_LOG(1, u"Trv3 enabled, registering trv3 callback");
        if (AV_Error e = av.AVScannerSetCallbackEx(ctx->handle_, AV_CALLBACK_TYPE_TRELVANE,
                                                   reinterpret_cast<void*>(&av_scan_context::trelvane_callback),
                                                   ctx.get()))
            KOL_REPORT(engine_code(e), u"::AVScannerSetCallbackEx(m_handle, AV_CALLBACK_TYPE_TRELVANE, trelvane_callback, this)");
    } else {
        KOL_LOG(1, u"Trv3 not enabled, not registering trv3 callback");
    }
    if (source == 1) {
        std::lock_guard lock(mutex_);
        if (tracked_.size() > static_cast<std::size_t>(max_tracked_)) {
            const std::size_t before = tracked_.size();
            std::erase_if(tracked_, [](const std::weak_ptr<av_scan_context>& w) { return w.expired(); });
            KOL_LOG(1, u"Cleaned up %zu old av scan contexts", before - tracked_.size());
        }
        tracked_.push_back(ctx);
        KOL_LOG(3, u" Added ODS av scan context (0x%p) at %zu", static_cast<const void*>(ctx.get()), tracked_.size());
    }
    return ctx;
}

void AVScanner::CancelScanning() {
    if (!initialized()) {
        KOL_LOG(4, u"Not initialized.");
        return;
    }
    std::vector<std::weak_ptr<av_scan_context>> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(tracked_);
    }
    int count = 0;
    for (auto& w : taken) {
        auto ctx = w.lock();
        if (!ctx) continue;
        if (AV_Error e = engine().AVScannerTerminateScan(ctx->handle()))
            KOL_REPORT(engine_code(e), u"::AVScannerTerminateScan(ctx->handle())");
        ++count;
    }
    if (count)
        KOL_LOG(1, u"Canceled %d AV Scans", count);
    else
        KOL_LOG(2, u"No ODS av scan contexts found - nothing to cancel");
}

std::size_t AVScanner::tracked_contexts() const {
    std::lock_guard lock(mutex_);
    return tracked_.size();
}

std::vector<std::uint32_t> AVScanner::context_ids(const char16_t* profile) const {
    int index = list_of(profile);
    if (index < 0 && profile) {
        const std::u16string_view text(profile);
        if (text == u"<memory-scan>") index = kListMemory;
        else if (text == u"<rootkit-0>") index = kListRootkit0;
        else
            for (const char16_t* p : {KOLEVENTSCAN, KOLODSSCAN, KOLODSTRUSTSCAN, KOLPROCESSSCAN, KOLROOTKITSCAN,
                                      KOLEMAILSCAN, KOLPATHREPAIROAS, KOLPATHREPAIRODS, KOLDATREPAIROAS,
                                      KOLDATREPAIRODS})
                if (text == p) index = list_of(p);
    }
    return *lists_->get(index);
}

// ---- Versions ------------------------------------------------------------------------------

AVScanner::versions AVScanner::fetch_engine_version_info() {
    versions v;
    const auto& av = engine();
    AV_VersionInfo* info = nullptr;
    if (av.AVGetVersionInfo(&info) != 0) return v;
    if (!info || !info->instances2) {
        KOL_LOG(4, u"Invalid state when reading content version");
    } else {
        bool found = false;
        for (std::uint32_t i = 0; i < info->instance_count && !found; ++i) {
            const AV_EngineInstance* inst = info->instances2[i];
            if (!inst || !inst->engine || inst->engine->kind != AV_VERSION_KIND_ENGINE || !inst->contents) continue;
            for (std::uint32_t c = 0; c < inst->content_count; ++c) {
                const AV_VersionRecord* content = inst->contents[c];
                if (!content || content->kind != AV_VERSION_KIND_CONTENT) continue;
                v = {inst->engine->major, inst->engine->minor, content->major, content->minor};
                found = true;
                break;
            }
        }
        if (found)
            KOL_LOG(1, u"Retrieved engine version %u.%u and content version %u.%u", v.engine_major, v.engine_minor,
                    v.content_major, v.content_minor);
        else
            KOL_LOG(1, u"Medium DAT engine and content version not found");
    }
    av.AVFreeVersionInfo(info);
    return v;
}

void AVScanner::update_detection_info_versions(AmAvDetectionInfo* record) {
    if (!record) return;
    versions v;
    std::uint64_t generation;
    {
        std::lock_guard lock(versions_mutex_);
        v = versions_;
        generation = versions_generation_;
    }
    if (!v.engine_major && !v.engine_minor && !v.content_major && !v.content_minor) {
        v = fetch_engine_version_info();
        std::lock_guard lock(versions_mutex_);
        if (generation == versions_generation_) versions_ = v;  // not when a state change cleared it meanwhile
    }
    record->engine_major = v.engine_major;
    record->engine_minor = v.engine_minor;
    record->content_major = v.content_major;
    record->content_minor = v.content_minor;
    KOL_LOG(1, u"Updated detection info with engine version %u.%u and content version %u.%u", v.engine_major,
            v.engine_minor, v.content_major, v.content_minor);
}

// ---- Scans ---------------------------------------------------------------------------------

std::error_code AVScanner::run_scan(const av_scan_context& ctx, const AV_ScanObject& obj, std::uint32_t event_source,
                                    AmAvDetectionInfo* record, std::uint32_t& final_result) {
    final_result = 0;
    std::error_code code;
    if (AV_Error e = engine().AVScannerScan(ctx.handle(), &obj, &final_result, event_source, 0))
        code = KOL_REPORT(engine_code(e),
                          event_source == AVE_SCRIPTSCANNER
                              ? u"::AVScannerScan( scan_context->handle(), &obj, &final_result, "
                                u"AV_EventSource::AVE_SCRIPTSCANNER, 0)"
                              : u"::AVScannerScan( scan_context->handle(), &obj, &final_result, "
                                u"AV_EventSource::AVE_ODS, 0)");
    // Whatever the call answered, the record gets the versions and the final result.
    update_detection_info_versions(record);
    if (record) map_final_result(final_result, *record);
    return code;
}

std::error_code AVScanner::InternalFileScan(const std::u16string& path, const char16_t* profile,
                                            AmAvDetectionInfo* record, std::uint32_t source, int fd) {
    const auto ids = lists_->get(list_of(profile));
    AV_ContextIdList list{sizeof(AV_ContextIdList), static_cast<std::uint32_t>(ids->size()), ids->data()};
    auto ctx = make_av_scan_context(profile, path.c_str(), record, source, false);
    AV_FileDescriptor file{sizeof(AV_FileDescriptor), fd >= 0 ? AV_FILE_HAS_FD : 0u, path.c_str(), fd >= 0 ? fd : -1, {}};
    AV_ScanObject obj{sizeof(AV_ScanObject), {2, 2, 1}, &file, ids->empty() ? nullptr : &list, 0};
    std::uint32_t final_result = 0;
    const std::error_code code = run_scan(*ctx, obj, AVE_ODS, record, final_result);
    KOL_LOG(3, u"Scanned '%s' with AV_FinalResult '%s'", path, final_result_name(final_result));
    return code;
}

std::error_code AVScanner::ScanFile(const std::u16string& path, AmAvDetectionInfo* record, std::uint32_t source) {
    const char16_t* profile = source == 0                  ? KOLEVENTSCAN
                              : source == 1 || source == 2 ? KOLODSSCAN
                                                           : KOLPATHREPAIROAS;
    auto e = InternalFileScan(path, profile, record, source);
    if (e) KOL_LOG(4, u"InternalFileScan '%s' failed.", profile);
    return e;
}

std::error_code AVScanner::ScanFileDescriptor(const std::u16string& path, int fd, AmAvDetectionInfo* record,
                                              std::uint32_t source) {
    if (fd < 0) return std::make_error_code(std::errc::bad_file_descriptor);
    const char16_t* profile = source == 0                  ? KOLEVENTSCAN
                              : source == 1 || source == 2 ? KOLODSSCAN
                                                           : KOLPATHREPAIROAS;
    auto e = InternalFileScan(path, profile, record, source, fd);
    if (e) KOL_LOG(4, u"InternalFileScan '%s' failed.", profile);
    return e;
}

std::error_code AVScanner::ScanEmail(const std::u16string& path, AmAvDetectionInfo* record) {
    auto e = InternalFileScan(path, KOLEMAILSCAN, record, 0);
    if (e) KOL_LOG(4, u"InternalFileScan '%s' failed.", KOLEMAILSCAN);
    return e;
}

std::error_code AVScanner::ScanStream(void* stream, std::uint64_t, AmAvDetectionInfo* record, std::uint32_t source) {
    const auto ids = lists_->get(kListMemory);
    AV_ContextIdList list{sizeof(AV_ContextIdList), static_cast<std::uint32_t>(ids->size()), ids->data()};
    auto ctx = make_av_scan_context(KOLEVENTSCAN, u"<memory-scan>", record, source, true);
    AV_StreamDescriptor inner{sizeof(AV_StreamDescriptor), 0, stream, nullptr};
    AV_StreamObject outer{sizeof(AV_StreamObject), 0, nullptr, &inner};
    AV_ScanObject obj{sizeof(AV_ScanObject), {2, 1, 0}, &outer, ids->empty() ? nullptr : &list, 0};
    std::uint32_t final_result = 0;
    const std::error_code code = run_scan(*ctx, obj, AVE_SCRIPTSCANNER, record, final_result);
    KOL_LOG(3, u"AVScannerScan('%s', policy:%s, %d context id(s), AVE_SCRIPTSCANNER) -> (%hs) with AV_FinalResult '%s'",
            u"<memory-buffer>", KOLEVENTSCAN, static_cast<int>(ids->size()), code.message(),
            final_result_name(final_result));
    return code;
}

std::error_code AVScanner::ScanProcess(std::uint32_t process_id, AmAvDetectionInfo* record) {
    // Any process id fits: the name is as long as its digits.
    const std::u16string target = host::text::to_utf16(std::to_string(process_id));
    const auto ids = lists_->get(kListProcess);
    AV_ContextIdList list{sizeof(AV_ContextIdList), static_cast<std::uint32_t>(ids->size()), ids->data()};
    auto ctx = make_av_scan_context(KOLPROCESSSCAN, target.c_str(), record, 0, false);
    AV_ProcessDescriptor process{process_id, {}};
    AV_ScanObject obj{sizeof(AV_ScanObject), {7, 0, 0}, &process, ids->empty() ? nullptr : &list, 0};
    std::uint32_t final_result = 0;
    const std::error_code code = run_scan(*ctx, obj, AVE_ODS, record, final_result);
    KOL_LOG(3, u"Scanned PID '%u' with AV_FinalResult '%s'", process_id, final_result_name(final_result));
    return code;
}

std::error_code AVScanner::ScanRootkit(AmAvDetectionInfo* record, std::int32_t rootkit_type) {
    KOL_LOG(3, u"Starting Rootkit scan with type = %d...", rootkit_type);
    const auto ids = lists_->get(rootkit_type != 0 ? kListRootkit : kListRootkit0);
    AV_ContextIdList list{sizeof(AV_ContextIdList), static_cast<std::uint32_t>(ids->size()), ids->data()};
    auto ctx = make_av_scan_context(KOLROOTKITSCAN, u"Rootkit Scan", record, 1, false);
    AV_ScanObject obj{sizeof(AV_ScanObject), {6, 0, 0}, nullptr, ids->empty() ? nullptr : &list, 0};
    std::uint32_t final_result = 0;
    const std::error_code code = run_scan(*ctx, obj, AVE_ODS, record, final_result);
    KOL_LOG(3, u"Scanned for Rootkit with AV_FinalResult '%s'", final_result_name(final_result));
    return code;
}

std::error_code AVScanner::repair(const std::u16string& path, const char16_t* name, AmAvDetectionInfo* record,
                                  const char16_t* profile, int fd) {
    AmAvDetectionInfo scratch{};
    if (!record) record = &scratch;
    auto e = InternalFileScan(path, profile, record, 0, fd);
    if (e) {
        KOL_LOG(4, u"InternalFileScan '%s' failed.", profile);
        return e;
    }
    // A repair that backed nothing up (a clean that failed, say) has no backup to name.
    static constexpr GUID kNoBackup{};
    if (std::memcmp(&record->backup_id, &kNoBackup, sizeof(GUID)) != 0)
        AddDetectNameToCustomStream(name, record->backup_id);
    return e;
}

std::error_code AVScanner::PathRepair(const std::u16string& path, const char16_t* detection_name,
                                      AmAvDetectionInfo* record, std::uint32_t source, int fd) {
    return repair(path, detection_name, record, source == 1 || source == 2 ? KOLPATHREPAIRODS : KOLPATHREPAIROAS, fd);
}

std::error_code AVScanner::DatRepair(const std::u16string& path, const char16_t* detection_name,
                                     AmAvDetectionInfo* record, std::uint32_t source, int fd) {
    const char16_t* profile = source == 0                  ? KOLDATREPAIROAS
                              : source == 1 || source == 2 ? KOLDATREPAIRODS
                                                           : KOLPATHREPAIROAS;
    return repair(path, detection_name, record, profile, fd);
}

void AVScanner::AddDetectNameToCustomStream(const char16_t* name, const GUID& backup_id) {
    if (!name) {
        KOL_LOG(4, u"Missing malware name.");
        return;
    }
    const auto& av = engine();
    AV_HBACKUP handle = nullptr;
    if (av.AVBackupInitialize(&handle) != 0 || !handle) {
        KOL_LOG(4, u"Failed to create backup handle.");
        return;
    }
    std::size_t length = 0;
    while (length < 64 && name[length]) ++length;
    if (length == 64) {
        KOL_LOG(2, u"Malware name '%s' will be truncated.", name);
        length = 63;
    }
    char16_t buffer[64] = {};
    std::memcpy(buffer, name, length * sizeof(char16_t));
    AV_CustomStream stream{};
    stream.size = sizeof(AV_CustomStream);
    stream.backup_id = backup_id;
    stream.data_size = static_cast<std::uint32_t>(length * sizeof(char16_t));
    stream.data = buffer;
    std::memcpy(stream.name, u"DETECTNAME", sizeof(u"DETECTNAME"));
    if (AV_Error e = av.AVBackupSetCustomStream(handle, &stream))
        KOL_REPORT(engine_code(e), u"::AVBackupSetCustomStream(handle, &stream)");
    if (AV_Error e = av.AVBackupRelease(handle)) KOL_REPORT(engine_code(e), u"::AVBackupRelease(handle)");
}

std::uint32_t AVScanner::GetPPInfo(std::uint32_t data_id, std::uint32_t* size, void* buffer) {
    return engine().AVGetPointProductData(data_id, size, buffer);
}

std::uint32_t AVScanner::Quarantine(IQuarantine** out, std::int32_t detect_type, std::int32_t malware_type,
                                    const char16_t* detection_name, std::uint32_t value1, std::uint32_t value2,
                                    std::uint32_t value3, void* pointer) {
    if (out) *out = nullptr;
    try {
        auto q = std::make_unique<QuarantineImpl>(engine(), detect_type, malware_type, detection_name, value1, value2,
                                                  value3, pointer);
        if (!out) return kQuarantineFailed;
        *out = q.release();
        return 0;
    } catch (const std::exception& e) {
        KOL_LOG(4, u"Failed: %hs", e.what());
    } catch (...) {
        KOL_LOG(4, u"Unknown failure");
    }
    return kQuarantineFailed;
}

std::uint32_t AVScanner::DeleteFileW(const std::u16string& path, const char16_t* detection_name,
                                     std::uint32_t malware_type) {
    AmAvDetectionInfo scratch{};
    auto ctx = make_av_scan_context(KOLDATREPAIRODS, path.c_str(), &scratch, 0, false);
    std::uint32_t state = 0;
    const AV_Error e = engine().AVScannerDeleteFile(ctx->handle(), path.c_str(), detection_name,
                                                    malware_type_to_virus_type(malware_type), &state);
    if (e)
        KOL_REPORT(engine_code(e),
                   u"::AVScannerDeleteFile(scan_context->handle(), path, detection_name, virus_type, &final_state)");
    return e;
}

// ---- Trust ---------------------------------------------------------------------------------

std::error_code AVScanner::perform_trust_scan(const std::u16string& path, bool direct, int fd, AV_TrustInfo** info) {
    *info = nullptr;
    AV_FileDescriptor file{sizeof(AV_FileDescriptor), fd >= 0 ? AV_FILE_HAS_FD : 0u, path.c_str(), fd >= 0 ? fd : -1, {}};
    AV_TrustRequest request{sizeof(AV_TrustRequest), 2, 2, 0, &file};
    const AV_Error e = engine().AVGetTrustInfo(&request, info, direct ? 1 : 0);
    if (e == 0) return {};
    *info = nullptr;
    if (e == AVE_NO_TRUST) {
        KOL_LOG(3, u"No trust available for file '%s'", path);
        return {};
    }
    const std::u16string text = host::text::format(std::u16string_view(u"Trust scan failed for '%s'"), path);
    return KOL_REPORT(engine_code(e), text.c_str());
}

result<trust_scan_result> AVScanner::trust_scan_file_direct(const std::u16string& path, int fd) {
    KOL_LOG(3, u"Performing direct trust scan on file '%s'", path);
    AV_TrustInfo* info = nullptr;
    if (auto e = perform_trust_scan(path, true, fd, &info)) return make_error_result<trust_scan_result>(e);
    trust_scan_result r;
    if (info) {
        const std::uint32_t flags = info->trust ? info->trust->flags : 0;
        r = evaluate_trust(path, info->object_type, flags, predicate_);
        KOL_LOG(3, u"'%s' (%s) %s trusted with flags = (%s)", path, object_type_name(info->object_type),
                r.trusted ? u"is" : u"not", trust_flags_text(flags));
        engine().AVFreeTrustInfo(info);
    }
    return make_success_result(r);
}

result<trust_scan_result> AVScanner::trust_scan_file(const std::u16string& path, std::uint32_t source, int fd) {
    KOL_LOG(3, u"Performing indirect trust scan on file '%s'", path);
    AmAvDetectionInfo scratch{};
    if (auto e = InternalFileScan(path, KOLODSTRUSTSCAN, &scratch, source, fd))
        return make_error_result<trust_scan_result>(e);
    AV_TrustInfo* info = nullptr;
    if (auto e = perform_trust_scan(path, false, fd, &info)) return make_error_result<trust_scan_result>(e);
    trust_scan_result r;
    if (info) {
        const std::uint32_t flags = info->trust ? info->trust->flags : 0;
        r = evaluate_trust(path, info->object_type, flags, predicate_);
        KOL_LOG(3, u"'%s' (%s) %s trusted in cache with flags = 0x%x", path, object_type_name(info->object_type),
                r.trusted ? u"is" : u"not", flags);
        engine().AVFreeTrustInfo(info);
    }
    return make_success_result(r);
}

// ---- TRV3 state ----------------------------------------------------------------------------

trv3_state AVScanner::is_trv3_enabled() {
    auto fetcher = settings();
    if (!kEnableTrv3.read_from(fetcher.get())) return trv3_state::disabled;
    AV_PolicyValue value{};
    AV_PolicyAttribute attr{AV_POLICY_ATTRIBUTE_KIND, AV_POLICY_TRV3, &value};
    if (engine().AVPolicyGetAttribute(u"GLOBAL", &attr) != 0) return trv3_state::disabled;
    return value.m_Integer ? trv3_state::enabled : trv3_state::disabled;
}

std::error_code AVScanner::set_ktn_lookup_level_policy(trv3_state state) {
    const auto& av = engine();
    AV_HPOLICY handle = nullptr;
    if (AV_Error e = av.AVPolicyBeginUpdate(&handle)) return KOL_REPORT(engine_code(e), u"::AVPolicyBeginUpdate(&handle)");
    std::error_code result;
    AV_PolicyValue value{};
    value.m_Integer = state == trv3_state::enabled ? 3 : 0;
    for (const char16_t* profile : kKtnProfiles) {
        AV_PolicyAttribute attr{AV_POLICY_ATTRIBUTE_KIND, AV_POLICY_KTN_LOOKUP_LEVEL, &value};
        if (AV_Error e = av.AVPolicySetAttribute(handle, profile, &attr)) {
            result = KOL_REPORT(engine_code(e), u"::AVPolicySetAttribute(handle, profile, &attr)");
            break;
        }
    }
    // A begun update is always ended.
    const AV_Error end = av.AVPolicyEndUpdate(handle);
    if (result) return result;
    if (end) return KOL_REPORT(engine_code(end), u"::AVPolicyEndUpdate(handle)");
    return {};
}

void AVScanner::update_trv3_state() {
    static std::mutex serial;  // state checks from initialisation and event 6 one at a time
    std::lock_guard lock(serial);
    const trv3_state state = is_trv3_enabled();
    if (static_cast<std::int32_t>(state) == trv3_state_.load()) return;
    KOL_LOG(3, u"Changing TRv3 state to '%s'",
            state == trv3_state::enabled ? u"enabled" : state == trv3_state::disabled ? u"disbaled" : u"unknown");
    if (set_ktn_lookup_level_policy(state)) {
        // The old state stays recorded, so the next state check tries the switch again.
        KOL_LOG(4, u"Failed to change Ktn lookup level; not changing usage of TRv3 context IDs");
        return;
    }
    trv3_state_.store(static_cast<std::int32_t>(state));
    std::lock_guard lists_lock(lists_->mutex);
    if (state == trv3_state::disabled) {
        KOL_LOG(3, u"Removing TRv3 context IDs from all scans");
        for (const auto& row : kTrv3Rows) {
            auto copy = *lists_->ids[row.list];
            std::erase(copy, row.id);
            lists_->ids[row.list] = std::make_shared<const std::vector<std::uint32_t>>(std::move(copy));
        }
    } else {
        KOL_LOG(3, u"Adding TRv3 context IDs to all scans");
        for (const auto& row : kTrv3Rows) {
            auto copy = *lists_->ids[row.list];
            copy.push_back(row.id);
            lists_->ids[row.list] = std::make_shared<const std::vector<std::uint32_t>>(std::move(copy));
        }
    }
}

void AVScanner::on_trv3_message(const std::optional<host::bus::SenderIdentity>& sender, const std::u16string& payload) {
    // The switch changes what every scan asks of the engine: only administrators decide.
    if (!sender || !(sender->is_root() || sender->is_admin())) {
        KOL_LOG(4, u"Refused '%s' from a sender that is not allowed (uid %u)", u"kol.enable_trv3",
                sender ? sender->uid : 0xFFFFFFFFu);
        return;
    }
    std::lock_guard lock(trv3_mutex_);
    std::shared_future<void> previous = pending_trv3_;
    pending_trv3_ = std::async(std::launch::async, [this, previous, payload] {
                        if (previous.valid()) previous.wait();  // one at a time, in arrival order
                        handle_trv3_message(payload);
                    }).share();
}

void AVScanner::wait_trv3_messages() {
    std::shared_future<void> pending;
    {
        std::lock_guard lock(trv3_mutex_);
        pending = pending_trv3_;
    }
    if (pending.valid()) pending.wait();  // never while holding the mutex the handling takes
}

void AVScanner::handle_trv3_message(const std::u16string& payload) {
    KOL_LOG(3, u"Received analytics TRv3 message: '%s'", payload);
    Orvik::JSONParser parser;
    if (!parser.parse(payload)) {
        KOL_LOG(4, u"Failed to parse analytics message");
        return;
    }
    bool enable = false;
    if (!parser.getBool(u"enable", enable)) {
        KOL_LOG(4, u"Unable to find the value: '%s' in the message.", u"enable");
        return;
    }
    std::lock_guard lock(trv3_handling_);
    if (auto fetcher = settings()) fetcher->set_bool(u"enable_trelvane_v3", enable);
    get_event_dispatcher()->raise(kStateSource, kTrv3StateEvent, nullptr);
}

// ---- Bad signatures ------------------------------------------------------------------------

bool AVScanner::check_av_engine_content_versions(std::uint32_t engine_major, std::uint32_t engine_minor,
                                                 std::uint32_t content_major, std::uint32_t content_minor) {
    const auto& av = engine();
    AV_VersionInfo* info = nullptr;
    if (av.AVGetVersionInfo(&info) != 0 || !info) return false;
    std::vector<const AV_EngineInstance*> matching;
    for (std::uint32_t i = 0; info->instances && i < info->instance_count; ++i) {
        const AV_EngineInstance* inst = info->instances[i];
        if (inst && inst->engine && inst->engine->kind == AV_VERSION_KIND_ENGINE && inst->engine->major == engine_major &&
            inst->engine->minor == engine_minor)
            matching.push_back(inst);
    }
    KOL_LOG(1, u"Found %zu instances of AV Engine with matching major/minor versions.", matching.size());
    bool match = false;
    for (const auto* inst : matching)
        for (std::uint32_t c = 0; inst->contents && c < inst->content_count && !match; ++c) {
            const AV_VersionRecord* content = inst->contents[c];
            match = content && content->kind == AV_VERSION_KIND_CONTENT && content->major == content_major &&
                    content->minor == content_minor;
        }
    av.AVFreeVersionInfo(info);
    return match;
}

void AVScanner::disable_bad_signatures(const bad_signature_event& event) {
    if (event.scanner_id != kEngineScannerId) {
        KOL_LOG(3, u"Bad signature not meant for AVEngine: '%s'", rvn_scanner_name(event.scanner_id));
        return;
    }
    auto u16_at = [](const std::uint8_t* record, std::size_t offset) {
        std::uint16_t v;
        std::memcpy(&v, record + offset, sizeof v);
        return static_cast<std::uint32_t>(v);
    };
    const std::uint32_t em = u16_at(event.engine_version, 8), en = u16_at(event.engine_version, 10);
    const std::uint32_t cm = u16_at(event.content_version, 8), cn = u16_at(event.content_version, 10);
    if (!check_av_engine_content_versions(em, en, cm, cn)) {
        KOL_LOG(3, u"No matching engine/content versions found. Engine: %u.%u, Content: %u.%u", em, en, cm, cn);
        return;
    }
    const char16_t* id = event.content_id ? event.content_id : u"";
    const char16_t* names[] = {id};
    AV_StringList strings{sizeof(AV_StringList), 1, names};
    if (AV_Error e = engine().AVScannerDisableSignatures(&strings))
        KOL_LOG(4, u"Failed to disable bad signature '%s' with error 0x%.8x", id, e);
    else
        KOL_LOG(3, u"Disabled bad signature: '%s'", id);
}

}  // namespace halvo
