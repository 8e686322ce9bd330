// RoZidiziClient: the signature engine's client library (libRoZidiziClient.so) and the
// records it exchanges with its callers. The engine itself runs in the service vyrcore;
// the library talks to it over an AF_UNIX socket under the run-time folder and hands it
// every file to scan as an open descriptor. Every operation returns a 32-bit code, 0 for
// success. Byte layouts are fixed: they cross the library boundary.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/win/guid.h"

#if defined(ROZIDIZI_BUILDING)
#define ROZIDIZI_API extern "C" __attribute__((visibility("default")))
#else
#define ROZIDIZI_API extern "C"
#endif

using AV_HCONTEXT = void*;
using AV_HSCANNER = void*;
using AV_HPOLICY = void*;
using AV_HBACKUP = void*;
using AV_Error = std::uint32_t;

// ---- Result codes ------------------------------------------------------------------
inline constexpr AV_Error AVE_SUCCESS = 0;
inline constexpr AV_Error AVE_NOT_CONNECTED = 0xA7F40001;     // the engine service cannot be reached
inline constexpr AV_Error AVE_CONNECTION_LOST = 0xA7F40002;   // the engine service went away during the call
inline constexpr AV_Error AVE_INVALID_ARG = 0xA7F40003;
inline constexpr AV_Error AVE_INVALID_HANDLE = 0xA7F40004;
inline constexpr AV_Error AVE_NO_MEMORY = 0xA7F40005;
inline constexpr AV_Error AVE_ACCESS_DENIED = 0xA7F40006;     // the peer is not the engine service, or a file was refused
inline constexpr AV_Error AVE_FILE_OPEN = 0xA7F40007;         // the object to scan could not be opened
inline constexpr AV_Error AVE_TERMINATED = 0xA7F40008;        // AVScannerTerminateScan ended the scan
inline constexpr AV_Error AVE_NOT_FOUND = 0xA7F40009;         // no such data item, backup or policy value
inline constexpr AV_Error AVE_START_FAILED = 0xA7F4000A;
inline constexpr AV_Error AVE_TIMEOUT = 0xA7F4000B;
inline constexpr AV_Error AVE_PROTOCOL = 0xA7F4000C;          // a malformed answer from the engine service
inline constexpr AV_Error AVE_IO = 0xA7F4000D;                // a file operation of a repair or backup failed
inline constexpr AV_Error AVE_UPDATE_FAILED = 0xA7F4000E;     // new content did not load; the old content serves
inline constexpr AV_Error AVE_NOT_READY = 0xA7F4000F;         // the engine is still loading its content
inline constexpr AV_Error AVE_BUFFER_TOO_SMALL = 0xA7F40010;
// The engine service's exit code while a signature database it was told to load did not
// load (it serves its own content without it).
inline constexpr AV_Error AVE_DATABASE_NOT_LOADED = 0xA7F40011;
inline constexpr AV_Error AVE_NO_TRUST = 0xA7F40238;          // no trust information for the object
inline constexpr AV_Error AVE_DEFAULT_POLICY_CHANGED = 0xA7F40507;  // the attribute went to the default policy

// ---- Engine and server states --------------------------------------------------------
enum AV_State : std::int32_t {
    AVS_CRASH = 0,
    AVS_SHUTDOWN = 1,
    AVS_CONFIGCHANGED = 2,
    AVS_ENGDATUPDATE = 3,
    AVS_INITIALIZED = 4,
    AVS_CLIENT_STATE_CHANGE = 5,
    AVS_MISSING_CONTENT = 6,
    AVS_CORRUPT_CONTENT = 7,
    AVS_INITIALIZE_FAILED = 8,
    AVS_INITIALIZING = 9,
    AVS_RESTARTED = 10,
};

// What the state-change callback receives: the state at offset 4.
struct AV_StateEvent {
    std::uint32_t size;  // sizeof(AV_StateEvent)
    std::int32_t state;  // AV_State
};
static_assert(sizeof(AV_StateEvent) == 8 && offsetof(AV_StateEvent, state) == 4);
using AV_StateChangeCallback = std::uint32_t (*)(const AV_StateEvent* event, void* cookie);

// ---- Policies --------------------------------------------------------------------------
inline constexpr std::uint32_t AV_POLICY_ATTRIBUTE_KIND = 16;
inline constexpr std::uint32_t AV_POLICY_KTN_LOOKUP_LEVEL = 3;   // per profile
inline constexpr std::uint32_t AV_POLICY_TARGET_MEMORY = 122;    // GLOBAL
inline constexpr std::uint32_t AV_POLICY_SCAN_MODE = 128;        // GLOBAL: 0 NORMAL (full set), 2 GRAPHENE (light set)
inline constexpr std::uint32_t AV_POLICY_TRV3 = 150;             // GLOBAL: non-zero when TRV3 is offered
inline constexpr std::uint32_t AV_POLICY_ACTION = 200;           // per profile: 0 report, 1 clean, 2 back up and delete

// The value an attribute points to: its first u32 is the number.
struct AV_PolicyValue {
    std::uint32_t m_Integer;
    std::uint32_t reserved[3];
};
static_assert(sizeof(AV_PolicyValue) == 16);

struct AV_PolicyAttribute {
    std::uint32_t kind;  // AV_POLICY_ATTRIBUTE_KIND
    std::uint32_t id;
    void* value;         // at least a u32; AVPolicyGetAttribute allocates 16 bytes when null
};
static_assert(sizeof(AV_PolicyAttribute) == 16 && offsetof(AV_PolicyAttribute, value) == 8);

// ---- Scan objects ----------------------------------------------------------------------
struct AV_ContextIdList {
    std::uint32_t size;  // 16
    std::uint32_t count;
    const std::uint32_t* ids;
};
static_assert(sizeof(AV_ContextIdList) == 16 && offsetof(AV_ContextIdList, ids) == 8);

inline constexpr std::uint32_t AV_FILE_HAS_FD = 1;  // flags: `fd` names the file, the path only labels it
struct AV_FileDescriptor {
    std::uint32_t size;   // 32
    std::uint32_t flags;  // 0, or AV_FILE_HAS_FD: scan the caller's open descriptor
    const char16_t* path;
    std::int32_t fd;
    std::uint32_t reserved[3];
};
static_assert(sizeof(AV_FileDescriptor) == 32 && offsetof(AV_FileDescriptor, path) == 8 &&
              offsetof(AV_FileDescriptor, fd) == 16);

struct AV_StreamDescriptor {  // inner record of a memory-stream object
    std::uint32_t size;       // 24
    std::uint32_t reserved0;
    void* stream;             // an IStream*
    void* reserved1;
};
static_assert(sizeof(AV_StreamDescriptor) == 24 && offsetof(AV_StreamDescriptor, stream) == 8);
struct AV_StreamObject {  // outer record
    std::uint32_t size;   // 24
    std::uint32_t reserved0;
    void* reserved1;
    const AV_StreamDescriptor* inner;
};
static_assert(sizeof(AV_StreamObject) == 24 && offsetof(AV_StreamObject, inner) == 16);

struct AV_ProcessDescriptor {
    std::uint32_t pid;
    std::uint32_t reserved[7];
};
static_assert(sizeof(AV_ProcessDescriptor) == 32);

// Object kinds (three u32 at 4, 8, 12): file 2,2,1; memory stream 2,1,0; process 7,0,0; rootkit 6,0,0.
struct AV_ScanObject {
    std::uint32_t size;  // 40
    std::uint32_t kind[3];
    const void* descriptor;
    const AV_ContextIdList* context_ids;  // null when empty
    std::uint64_t reserved;
};
static_assert(sizeof(AV_ScanObject) == 40 && offsetof(AV_ScanObject, descriptor) == 16 &&
              offsetof(AV_ScanObject, context_ids) == 24);

enum AV_EventSource : std::uint32_t { AVE_ODS = 1, AVE_SCRIPTSCANNER = 4 };

enum AV_FinalResult : std::uint32_t {
    AVF_RESULT_NOTSCANNED = 0,
    AVF_RESULT_CLEAN = 1,
    AVF_RESULT_INFECTED = 2,
    AVF_RESULT_REPAIRED = 3,
    AVF_RESULT_REPAIRFAILED = 4,
    AVF_RESULT_DELETED = 5,
    AVF_RESULT_DELETEFAILED = 6,
    AVF_RESULT_MOVED = 7,
    AVF_RESULT_MOVEFAILED = 8,
    AVF_RESULT_NOPERMISSION = 9,
    AVF_RESULT_NOTFOUND = 10,
    AVF_RESULT_SHARINGVIOLATION = 11,
    AVF_RESULT_PRESCANNEEDED = 12,
    AVF_RESULT_DELETEONREBOOT = 13,
    AVF_RESULT_PENDING_DELETE = 16,
};

// Engine object types.
enum AV_ObjectType : std::uint32_t {
    AVO_BOOTSECTOR = 0, AVO_PARTITIONSECTOR = 1, AVO_FILE = 2, AVO_PROCESS = 3, AVO_REGISTRY32 = 5, AVO_REGISTRY64 = 6,
};

// Engine virus types (what the callers map): 1 malware, 2 potentially unwanted, 14 test file.
inline constexpr std::uint32_t AV_VIRUS_TYPE_MALWARE = 1;
inline constexpr std::uint32_t AV_VIRUS_TYPE_PUA = 2;
inline constexpr std::uint32_t AV_VIRUS_TYPE_TEST = 14;  // not given by this engine

// ---- Scan events -------------------------------------------------------------------------
struct AV_ObjectInfo {
    std::uint8_t reserved0[24];
    const char16_t* display_name;  // at 24
};
static_assert(offsetof(AV_ObjectInfo, display_name) == 24 && sizeof(AV_ObjectInfo) == 32);

struct AV_Detection {
    std::uint8_t reserved0[8];
    const char16_t* virus_name;  // at 8
    std::int32_t virus_type;     // at 16
    std::int32_t cleanable;      // at 20
    std::int32_t ktn_enabled;    // at 24
    std::uint32_t reserved1;
};
static_assert(offsetof(AV_Detection, virus_name) == 8 && offsetof(AV_Detection, virus_type) == 16 &&
              offsetof(AV_Detection, cleanable) == 20 && offsetof(AV_Detection, ktn_enabled) == 24 &&
              sizeof(AV_Detection) == 32);

struct AV_ScanEvent {
    std::uint32_t size;  // sizeof(AV_ScanEvent)
    std::uint8_t reserved0[36];
    const AV_ObjectInfo* object;       // at 40
    const AV_Detection* detection;     // at 48, null for a scanning notice without finding
    std::uint8_t reserved1[8];
    const GUID* backup_id;             // at 64, null when no backup was made
    std::uint8_t reserved2[64];
    std::int32_t event_value;          // at 136
    std::uint8_t reserved3[12];
    std::uint32_t object_type;         // at 152 (AV_ObjectType)
    std::uint8_t reserved4[12];
    std::uint32_t detect_type;         // at 168: 2 file detection, 3 process detection
    std::uint32_t access_type;         // at 172
};
static_assert(offsetof(AV_ScanEvent, object) == 40 && offsetof(AV_ScanEvent, detection) == 48 &&
              offsetof(AV_ScanEvent, backup_id) == 64 && offsetof(AV_ScanEvent, event_value) == 136 &&
              offsetof(AV_ScanEvent, object_type) == 152 && offsetof(AV_ScanEvent, detect_type) == 168 &&
              offsetof(AV_ScanEvent, access_type) == 172 && sizeof(AV_ScanEvent) == 176);

// Event kinds given to the scan-event callback: 0 a detection, 1 a scanning notice.
using AV_ScanEventCallback = std::uint32_t (*)(const AV_ScanEvent* event, void* cookie, std::uint32_t kind);

struct AV_IORequest {
    std::uint32_t size;
    std::uint32_t action;  // at 4
};
static_assert(offsetof(AV_IORequest, action) == 4);
using AV_IOActionCallback = std::uint32_t (*)(const AV_IORequest* request, void* cookie);

// ---- TRV3 records -------------------------------------------------------------------------
inline constexpr std::uint32_t AV_CALLBACK_TYPE_TRELVANE = 3;
inline constexpr std::uint32_t AV_TRV3_CONTEXT_ID_FILE = 0x8803;
inline constexpr std::uint32_t AV_TRV3_CONTEXT_ID_PROCESS = 0x8804;

struct AV_Trv3DetectionRecord {
    std::uint32_t size;  // 40
    std::uint8_t reserved0[12];
    const char16_t* content_id;      // at 16
    const char16_t* detection_name;  // at 24
    std::uint64_t attribute;         // at 32
};
static_assert(offsetof(AV_Trv3DetectionRecord, content_id) == 16 &&
              offsetof(AV_Trv3DetectionRecord, detection_name) == 24 &&
              offsetof(AV_Trv3DetectionRecord, attribute) == 32 && sizeof(AV_Trv3DetectionRecord) == 40);

struct AV_Trv3TelemetryRecord {
    std::uint32_t size;          // 24
    std::uint32_t attribute_id;  // at 4
    std::uint32_t data_size;     // at 8
    std::uint32_t reserved;
    const void* data;            // at 16
};
static_assert(offsetof(AV_Trv3TelemetryRecord, attribute_id) == 4 &&
              offsetof(AV_Trv3TelemetryRecord, data_size) == 8 && offsetof(AV_Trv3TelemetryRecord, data) == 16 &&
              sizeof(AV_Trv3TelemetryRecord) == 24);

struct AV_Trv3RecordList {
    std::uint32_t size;   // 16
    std::uint32_t count;  // at 4
    const void* const* records;  // at 8: AV_Trv3DetectionRecord* or AV_Trv3TelemetryRecord*
};
static_assert(offsetof(AV_Trv3RecordList, count) == 4 && offsetof(AV_Trv3RecordList, records) == 8);
using AV_Trv3Callback = bool (*)(const AV_Trv3RecordList* detections, const AV_Trv3RecordList* telemetry,
                                 void* user_context);

// ---- Signature names -----------------------------------------------------------------------
struct AV_StringList {
    std::uint32_t size;  // 16
    std::uint32_t count;
    const char16_t* const* strings;
};
static_assert(sizeof(AV_StringList) == 16 && offsetof(AV_StringList, strings) == 8);

// ---- Trust ---------------------------------------------------------------------------------
struct AV_TrustRequest {
    std::uint32_t size;  // 24
    std::uint32_t kind0;  // 2
    std::uint32_t kind1;  // 2
    std::uint32_t reserved;
    const AV_FileDescriptor* file;  // at 16
};
static_assert(sizeof(AV_TrustRequest) == 24 && offsetof(AV_TrustRequest, file) == 16);

struct AV_TrustFlags {
    std::uint32_t size;   // 8
    std::uint32_t flags;  // at 4
};
static_assert(offsetof(AV_TrustFlags, flags) == 4);

struct AV_TrustInfo {
    std::uint32_t size;         // 16
    std::uint32_t object_type;  // at 4
    const AV_TrustFlags* trust; // at 8
};
static_assert(offsetof(AV_TrustInfo, object_type) == 4 && offsetof(AV_TrustInfo, trust) == 8);

// ---- Versions ------------------------------------------------------------------------------
inline constexpr std::uint32_t AV_VERSION_KIND_ENGINE = 1;
inline constexpr std::uint32_t AV_VERSION_KIND_CONTENT = 0x10006;

struct AV_VersionRecord {
    std::uint32_t size;   // 16
    std::uint32_t kind;   // at 4
    std::uint32_t major;  // at 8
    std::uint32_t minor;  // at 12
};
static_assert(sizeof(AV_VersionRecord) == 16 && offsetof(AV_VersionRecord, major) == 8);

struct AV_EngineInstance {
    std::uint32_t size;  // 32
    std::uint32_t reserved;
    const AV_VersionRecord* engine;            // at 8
    std::uint32_t content_count;               // at 16
    std::uint32_t reserved1;
    const AV_VersionRecord* const* contents;   // at 24
};
static_assert(offsetof(AV_EngineInstance, engine) == 8 && offsetof(AV_EngineInstance, content_count) == 16 &&
              offsetof(AV_EngineInstance, contents) == 24 && sizeof(AV_EngineInstance) == 32);

// The instance array is given twice (at 8 and at 16): readers of either offset find it.
struct AV_VersionInfo {
    std::uint32_t size;            // 24
    std::uint32_t instance_count;  // at 4
    const AV_EngineInstance* const* instances;   // at 8
    const AV_EngineInstance* const* instances2;  // at 16, the same array
};
static_assert(offsetof(AV_VersionInfo, instance_count) == 4 && offsetof(AV_VersionInfo, instances) == 8 &&
              offsetof(AV_VersionInfo, instances2) == 16 && sizeof(AV_VersionInfo) == 24);

// ---- Backups -------------------------------------------------------------------------------
struct AV_BackupUserData {
    std::uint32_t size;  // 32
    std::uint32_t value[3];
    void* pointer;       // at 16
    std::uint64_t reserved;
};
static_assert(sizeof(AV_BackupUserData) == 32 && offsetof(AV_BackupUserData, pointer) == 16);

struct AV_BackupStart {
    std::uint32_t size;             // 560
    std::uint32_t virus_type;       // at 4
    std::uint32_t detection_kind;   // at 8
    char16_t detection_name[260];   // at 12
    std::uint32_t reserved0;
    const AV_BackupUserData* user;  // at 536
    std::uint8_t reserved1[16];
};
static_assert(offsetof(AV_BackupStart, detection_name) == 12 && offsetof(AV_BackupStart, user) == 536 &&
              sizeof(AV_BackupStart) == 560);

inline constexpr std::uint32_t AV_BACKUP_ENTRY_FILE = 1;  // 2 to 5: registry entries
// flags of a file entry: `fd` is the caller's open descriptor of the file, whose bytes are
// kept; `first` only names it.
inline constexpr std::uint32_t AV_BACKUP_FILE_HAS_FD = 1;
struct AV_BackupNotify {
    std::uint32_t size;  // 88
    std::uint32_t kind;  // at 4
    const char16_t* first;   // at 8
    const char16_t* second;  // at 16
    std::uint32_t flags;     // at 24: 0, or AV_BACKUP_FILE_HAS_FD
    std::int32_t fd;         // at 28
    std::uint8_t reserved[56];
};
static_assert(offsetof(AV_BackupNotify, kind) == 4 && offsetof(AV_BackupNotify, first) == 8 &&
              offsetof(AV_BackupNotify, second) == 16 && offsetof(AV_BackupNotify, flags) == 24 &&
              offsetof(AV_BackupNotify, fd) == 28 && sizeof(AV_BackupNotify) == 88);

struct AV_CustomStream {
    std::uint32_t size;       // 552
    GUID backup_id;           // at 4
    std::uint32_t data_size;  // at 20, bytes
    const void* data;         // at 24
    char16_t name[260];       // at 32
};
static_assert(offsetof(AV_CustomStream, backup_id) == 4 && offsetof(AV_CustomStream, data_size) == 20 &&
              offsetof(AV_CustomStream, data) == 24 && offsetof(AV_CustomStream, name) == 32 &&
              sizeof(AV_CustomStream) == 552);

// ---- Point-product data ids ------------------------------------------------------------------
inline constexpr std::uint32_t AV_PP_BEHAVIOUR_CLOUD_CONFIG = 14201;
inline constexpr std::uint32_t AV_PP_REPUTATION_SETTINGS = 14202;

// ---- Operations --------------------------------------------------------------------------------
ROZIDIZI_API AV_Error AVRoZidiziStartService(std::uint32_t flags);
ROZIDIZI_API AV_Error AVRoZidiziStopService();
ROZIDIZI_API AV_Error AVInitialize(AV_HCONTEXT* context, std::uint32_t version);
ROZIDIZI_API AV_Error AVUnInitialize(AV_HCONTEXT context);
ROZIDIZI_API AV_Error AVGetSystemState(std::uint32_t* config_state, std::uint32_t* server_state);
ROZIDIZI_API AV_Error AVSetStateChangeCallback(AV_HCONTEXT context, AV_StateChangeCallback callback, void* cookie);
ROZIDIZI_API AV_Error AVPolicyBeginUpdate(AV_HPOLICY* handle);
ROZIDIZI_API AV_Error AVPolicyEndUpdate(AV_HPOLICY handle);
ROZIDIZI_API AV_Error AVPolicySetAttribute(AV_HPOLICY handle, const char16_t* policy, const AV_PolicyAttribute* attr);
ROZIDIZI_API AV_Error AVPolicyGetAttribute(const char16_t* policy, AV_PolicyAttribute* attr);
ROZIDIZI_API AV_Error AVPolicyFreePolicyAttribute(AV_PolicyAttribute* attr);
ROZIDIZI_API AV_Error AVScannerGetInterface(AV_HSCANNER* scanner, const char16_t* profile);
ROZIDIZI_API AV_Error AVScannerRelease(AV_HSCANNER scanner);
ROZIDIZI_API AV_Error AVScannerSetCallbacks(AV_HSCANNER scanner, AV_ScanEventCallback event_callback, void* unused,
                                            AV_IOActionCallback io_callback, void* cookie);
ROZIDIZI_API AV_Error AVScannerSetCallbackEx(AV_HSCANNER scanner, std::uint32_t type, void* callback, void* cookie);
ROZIDIZI_API AV_Error AVScannerScan(AV_HSCANNER scanner, const AV_ScanObject* object, std::uint32_t* final_result,
                                    std::uint32_t source, std::uint32_t reserved);
ROZIDIZI_API AV_Error AVScannerTerminateScan(AV_HSCANNER scanner);
ROZIDIZI_API AV_Error AVScannerDeleteFile(AV_HSCANNER scanner, const char16_t* path, const char16_t* detection_name,
                                          std::uint32_t virus_type, std::uint32_t* final_state);
ROZIDIZI_API AV_Error AVScannerDisableSignatures(const AV_StringList* names);
ROZIDIZI_API AV_Error AVGetTrustInfo(const AV_TrustRequest* request, AV_TrustInfo** info, std::uint32_t direct);
ROZIDIZI_API AV_Error AVFreeTrustInfo(AV_TrustInfo* info);
ROZIDIZI_API AV_Error AVGetVersionInfo(AV_VersionInfo** info);
ROZIDIZI_API AV_Error AVFreeVersionInfo(AV_VersionInfo* info);
ROZIDIZI_API AV_Error AVGetPointProductData(std::uint32_t id, std::uint32_t* size, void* buffer);
ROZIDIZI_API AV_Error AVBackupStart(AV_HBACKUP* handle, const AV_BackupStart* start);
ROZIDIZI_API AV_Error AVBackupNotifyEx(AV_HBACKUP handle, const AV_BackupNotify* entry);
ROZIDIZI_API AV_Error AVBackupEnd(AV_HBACKUP handle, GUID* backup_id);
ROZIDIZI_API AV_Error AVBackupInitialize(AV_HBACKUP* handle);
ROZIDIZI_API AV_Error AVBackupSetCustomStream(AV_HBACKUP handle, const AV_CustomStream* stream);
ROZIDIZI_API AV_Error AVBackupRelease(AV_HBACKUP handle);
ROZIDIZI_API AV_Error AVUpdate(std::uint32_t major, std::uint32_t minor, std::uint32_t cleanup_level,
                               std::uint32_t mode);

// Extra export: how the library turns the system's Windows paths into Linux paths. By
// default "C:" is "/" (the default drive map); a program with its own map passes its
// translation here before the first scan. The function returns false for a path it
// cannot translate.
using AV_PathTranslator = bool (*)(const char16_t* windows_path, char* linux_path, std::size_t capacity);
ROZIDIZI_API AV_Error AVSetPathTranslator(AV_PathTranslator translator);
// Extra export: the pacing of restarts of an engine this process keeps running (first
// wait, and the longest wait after repeated failures; each failure doubles the wait).
ROZIDIZI_API AV_Error AVSetRestartBackoff(std::uint32_t first_ms, std::uint32_t max_ms);
