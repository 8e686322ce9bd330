// The behaviour engine library's interface (libKstScanner.so, "KstScanner.dll"): its
// exports, the records that cross it by layout and the callback messages. One header for
// both sides: the engine stand-in in host/kestrin and the service's binding.
// Little-endian, pointers 8 bytes; every record ends with its own size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrin_abi {

// ---- records ------------------------------------------------------------------------------

struct static_reputation {
    std::uint32_t zero0;
    std::int32_t classification;  // 0 known clean, 1 known dirty, 2 unknown, 3 no network
    char16_t detection_name[256];
    std::uint32_t engine_major;
    std::uint32_t engine_minor;
    std::uint32_t content_major;
    std::uint32_t content_minor;
    std::int32_t reputation_score;
    std::uint32_t scan_time;
    std::uint32_t zero1;
    std::uint32_t size;  // 552
};
static_assert(sizeof(static_reputation) == 552);
static_assert(offsetof(static_reputation, classification) == 4);
static_assert(offsetof(static_reputation, detection_name) == 8);
static_assert(offsetof(static_reputation, engine_major) == 520);
static_assert(offsetof(static_reputation, reputation_score) == 536);
static_assert(offsetof(static_reputation, scan_time) == 540);
static_assert(offsetof(static_reputation, size) == 548);

#pragma pack(push, 4)
struct process_info {
    const char* md5_text;  // 32 upper-case hexadecimal digits
    std::int32_t ktn_value;
    std::uint32_t zero0;
    char16_t text[260];
    std::uint64_t zero1;
    std::uint64_t zero2;
    std::uint32_t one;   // 1
    std::uint32_t size;  // 560
};
#pragma pack(pop)
static_assert(sizeof(process_info) == 560);
static_assert(offsetof(process_info, ktn_value) == 8);
static_assert(offsetof(process_info, text) == 16);
static_assert(offsetof(process_info, zero1) == 536);
static_assert(offsetof(process_info, one) == 552);
static_assert(offsetof(process_info, size) == 556);

#pragma pack(push, 4)
struct detection_item {
    std::uint32_t value0;
    std::uint32_t value1;       // input
    std::uint32_t item_number;  // input
    char16_t object[260];
    char16_t untouched[260];
    std::uint32_t value2;
    std::uint32_t process_id;
    std::uint32_t zero;
    const char16_t* text;  // owned by the engine; may be null
    std::uint32_t size;    // 1080
    std::uint32_t unused;
};
#pragma pack(pop)
static_assert(sizeof(detection_item) == 1080);
static_assert(offsetof(detection_item, object) == 12);
static_assert(offsetof(detection_item, value2) == 1052);
static_assert(offsetof(detection_item, process_id) == 1056);
static_assert(offsetof(detection_item, text) == 1064);
static_assert(offsetof(detection_item, size) == 1072);

// The engine's callback: (message, parameter, data) -> handled.
using callback_fn = std::uint8_t (*)(std::uint16_t message, std::uint64_t parameter, void* data);

// What the engine calls in the program that loaded it (path translation and the loader's
// module names live there, never in a copy inside the engine). The program exports
// `halvo_kestrin_host` (host/kestrin's host_table.cpp); the engine finds it by name.
struct host_table {
    std::uint32_t size;  // sizeof(host_table)
    std::uint32_t zero;
    // A system path to a Linux path into out (at most `capacity` bytes with the zero);
    // false when it has none or it does not fit.
    bool (*to_linux)(const char16_t* path, char* out, std::size_t capacity);
    // A Linux path to the system's form (at most `capacity` units with the zero).
    bool (*to_system)(const char* path, char16_t* out, std::size_t capacity);
    // The Linux path of the file of the module holding `address`.
    bool (*module_path)(const void* address, char* out, std::size_t capacity);
};
extern "C" {
using halvo_kestrin_host_fn = const host_table* (*)();
}

#pragma pack(push, 2)
struct init_parameters {
    std::uint32_t memory_limit;
    std::uint32_t thread_limit;
    std::uint32_t log_level;
    char16_t monitored_process_list[1024];
    char16_t proxy_server[1024];
    char16_t proxy_authorization[1024];
    std::uint32_t zero0;
    std::uint64_t reserved[4];
    callback_fn callback;
    std::uint8_t no_cloud_lookup;
    std::uint8_t zero1;
    char16_t trace_file[1024];
    char16_t md5[1024];
    char16_t file_name_with_path[1024];
    std::uint16_t zero2;
    std::uint32_t scan_options;
    std::uint32_t product_id;
    char16_t server_name[260];
    std::uint8_t is_production_cloud;
    std::uint8_t zero3;
    char16_t static_model_path[260];
    char16_t cert_file_path[260];
    char16_t log_file_path[4096];
    std::uint16_t zero4;
    std::int32_t lssvm_level;
    std::uint32_t size;  // 22120
};
#pragma pack(pop)
static_assert(sizeof(init_parameters) == 22120);
static_assert(offsetof(init_parameters, proxy_server) == 2060);
static_assert(offsetof(init_parameters, proxy_authorization) == 4108);
static_assert(offsetof(init_parameters, reserved) == 6160);
static_assert(offsetof(init_parameters, callback) == 6192);
static_assert(offsetof(init_parameters, no_cloud_lookup) == 6200);
static_assert(offsetof(init_parameters, trace_file) == 6202);
static_assert(offsetof(init_parameters, md5) == 8250);
static_assert(offsetof(init_parameters, file_name_with_path) == 10298);
static_assert(offsetof(init_parameters, scan_options) == 12348);
static_assert(offsetof(init_parameters, product_id) == 12352);
static_assert(offsetof(init_parameters, server_name) == 12356);
static_assert(offsetof(init_parameters, is_production_cloud) == 12876);
static_assert(offsetof(init_parameters, static_model_path) == 12878);
static_assert(offsetof(init_parameters, cert_file_path) == 13398);
static_assert(offsetof(init_parameters, log_file_path) == 13918);
static_assert(offsetof(init_parameters, lssvm_level) == 22112);
static_assert(offsetof(init_parameters, size) == 22116);

// ---- callback messages and their data -----------------------------------------------------

enum message : std::uint16_t {
    KSTM_FILEHASH = 1025,
    KSTM_QUERYDENYREPAIR = 1026,
    KSTM_TRACINGCOMPLETE = 1027,
    KSTM_KTNLOOKUPRESULT = 1028,
    KSTM_DETECTION = 1029,
    KSTM_POSTREMEDIATION = 1030,
    KSTM_CLOUDCONNECTIVITY_STATUS = 1035,
};

struct file_hash_data {
    std::uint32_t kind;  // 0 MD5, 1 SHA-1, 2 SHA-256
    char hash[100];
    const char16_t* path;
};
static_assert(offsetof(file_hash_data, hash) == 4 && offsetof(file_hash_data, path) == 104);

struct query_deny_repair_data {  // parameter: the object type
    const char* detection_name;
    const char16_t* object_name;
    std::uint32_t process_id;
    std::int32_t detection_type;  // 2 identified, 3 like known
};
static_assert(offsetof(query_deny_repair_data, process_id) == 16 && offsetof(query_deny_repair_data, detection_type) == 20);

enum object_type : std::uint64_t {
    OBJECT_INVALID = 0,
    OBJECT_FILE = 1,
    OBJECT_REGISTRYVALUE32 = 2,
    OBJECT_REGISTRYKEY32 = 3,
    OBJECT_REGISTRYVALUE64 = 4,
    OBJECT_REGISTRYKEY64 = 5,
    OBJECT_PROCESSFILE = 6,
};

struct tracing_complete_data {
    std::uint32_t process_id;
    char16_t path[260];
    std::int32_t result;  // 8: the process ended
    std::uint32_t engine_major;
    std::uint32_t engine_minor;
};
static_assert(offsetof(tracing_complete_data, path) == 4 && offsetof(tracing_complete_data, result) == 524 &&
              offsetof(tracing_complete_data, engine_minor) == 532);
inline constexpr std::int32_t KST_PROCESSTERMINATED = 8;

struct ktn_lookup_data {
    const char16_t* path;
    std::uint32_t value;
};
static_assert(offsetof(ktn_lookup_data, value) == 8);

struct detection_data {
    std::uint32_t handle;
    std::uint32_t process_id;
    std::uint8_t silent;
    std::uint32_t written;  // the service writes 4
    const char16_t* detection_name;
    std::uint64_t reserved0;
    const char16_t* object_name;
    const char16_t* attribute_file_name;
    std::uint64_t reserved1;
    std::uint32_t engine_major;
    std::uint32_t engine_minor;
};
static_assert(offsetof(detection_data, silent) == 8 && offsetof(detection_data, written) == 12 &&
              offsetof(detection_data, detection_name) == 16 && offsetof(detection_data, object_name) == 32 &&
              offsetof(detection_data, attribute_file_name) == 40 && offsetof(detection_data, engine_major) == 56 &&
              offsetof(detection_data, engine_minor) == 60);

struct cloud_status_data {
    std::uint8_t connected;
};

// ---- exports ------------------------------------------------------------------------------

extern "C" {
using KestrinSetup_fn = std::int32_t (*)(const char16_t* install_folder);
using KestrinInitialize_fn = std::int32_t (*)(const init_parameters* parameters);
using KestrinStart_fn = std::int32_t (*)();
using KestrinStop_fn = std::int32_t (*)(std::uint32_t stop_code);
using KestrinUninitialize_fn = std::int32_t (*)();
using KestrinUninstall_fn = std::int32_t (*)(const char16_t* install_folder);
using KestrinRemoveProcessByPID_fn = std::int32_t (*)(std::uint32_t pid);
using KestrinRemediateProcessByPID_fn = std::int32_t (*)(std::uint32_t pid);
using KestrinGetDetectionItem_fn = std::int32_t (*)(detection_item* item);
using KestrinPerformRemediation_fn = std::int32_t (*)(std::uint32_t handle);
using KestrinGetStaticReputation_fn = std::int32_t (*)(const char16_t* path, const char* md5, std::uint32_t rvn_rep,
                                                       std::uint32_t ktn_rep, static_reputation* out,
                                                       std::int32_t file_type);
using KestrinAddProcessByPIDEx_fn = std::int32_t (*)(std::uint32_t pid, const process_info* info);
}

// Engine results used by the stand-in (values of the service's "vq_error").
enum result : std::int32_t {
    RC_SUCCESS = 0,
    RC_GENERIC = 1,
    RC_SETUP_NOT_DONE = 16,
    RC_SETUP_FAILED = 17,
    RC_INVALID_HANDLE = 20,
    RC_PROCESS_NOT_PRESENT = 22,
    RC_INVALID_PARAMETER = 24,
    RC_PROCESS_NOT_FOUND = 26,
    RC_FAILED_TO_REMEDIATE = 30,
    RC_ALREADY_STARTED = 34,
    RC_INVALID_PATH = 37,
};

}  // namespace kestrin_abi
