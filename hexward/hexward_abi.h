// The binary contract between the ransomware model library (libhexward.so, hexward.dll)
// and the service that loads it: the ten exports, every record that crosses, the raw file
// I/O interface the service lends, and the callback and result codes. Both sides include
// this header; the static_asserts pin every size and offset of the 64-bit layouts.
//
// Strings are zero-terminated UTF-16 (char16_t). The records hold no C++ types, so either
// side may fill them; the one C++ type is the I/O interface, whose slots both sides take
// from this declaration (one compiler, one vtable layout).
#pragma once

#include <cstddef>
#include <cstdint>

namespace hexward {

// The context of every I/O call of the library: which file the call is for (the event's
// cookie) and whether it touches the written file for the copy or the after-change
// measurement (0) or a backup or the before-change measurement (1).
struct io_context {
    std::uint64_t cookie;
    std::uint32_t target;
    std::uint32_t reserved;
};

// Raw file I/O. Every call answers a Windows error code, 0 on success. Handles 0 and all
// ones mean "no handle"; the library presets all ones before `create`.
class stealth_io_t {
public:
    virtual ~stealth_io_t() = default;
    // access and share are Windows masks; disposition 1 opens an existing file, 3 opens
    // or creates; options are native create options (0x60).
    virtual std::uint32_t create(const char16_t* path, std::uint32_t access, std::uint32_t share,
                                 std::uint32_t disposition, std::uint32_t options, std::uint64_t* handle,
                                 const io_context* context) = 0;
    virtual std::uint32_t close(std::uint64_t handle, const io_context* context) = 0;
    virtual std::uint32_t delete_file(const char16_t* path, const io_context* context) = 0;
    // At most 64 KiB per call.
    virtual std::uint32_t read(std::uint64_t handle, void* buffer, std::uint32_t length, std::uint64_t* done,
                               const io_context* context) = 0;
    virtual std::uint32_t write(std::uint64_t handle, const void* buffer, std::uint32_t length, std::uint64_t* done,
                                const io_context* context) = 0;
    virtual std::uint32_t getsize(std::uint64_t handle, std::uint64_t* size, const io_context* context) = 0;
    // From the start of the file.
    virtual std::uint32_t seek(std::uint64_t handle, std::uint64_t offset, const io_context* context) = 0;
};

inline constexpr std::uint64_t kNoHandle = ~std::uint64_t{0};

// How files of one extension are measured and whether they are backed up.
struct partial_mode_config {
    const char16_t* extension;       // with its dot (".docx"); compared without regard to case
    std::uint32_t mode;              // 1 head, 2 tail, 4 from the start
    std::uint32_t min_partial_size;  // smaller files (and mode 0) are measured from the start only
    std::uint32_t chunk_size;        // head and tail length
    std::uint8_t backup_disabled;    // 1: never backed up
    std::uint8_t reserved[3];
};

enum entry_status : std::uint32_t {
    backup_created = 0,
    backup_failed = 1,
    pre_modification_done = 2,
    pre_modification_failed = 3,
    ignored = 4,
    pending = 5,
    queued = 6,
    not_processed = 7,
};

enum disk_report_reason : std::uint32_t {
    backup_failure = 0,
    allowance_exceeded = 3,
    capacity_exceeded = 4,
    share_exceeded = 5,
};

}  // namespace hexward

extern "C" {

struct hexward_callback_info;

using hexward_detection_fn = void (*)(const hexward_callback_info* info);
// reason, volume capacity in bytes, bytes the backups hold, entries in the file cache.
using hexward_disk_usage_fn = void (*)(std::uint32_t reason, std::uint64_t capacity, std::uint64_t usage,
                                       std::uint32_t cache_entries);
using hexward_user_event_fn = void (*)(std::uint32_t kind, const char16_t* text);
using hexward_error_fn = void (*)(std::uint32_t category, std::uint32_t operation, std::uint32_t code);

inline constexpr std::uint32_t kHexwardRevision = 2;

struct hexward_config {
    std::uint32_t revision;  // kHexwardRevision
    std::uint32_t reserved0;
    const char16_t* backup_folder;  // may hold $(Name) placeholders
    std::uint32_t model_type;       // 0 partial least squares, 1 bootstrap forest
    std::uint32_t reserved1;
    hexward_detection_fn on_detection;
    void* context;
    hexward::stealth_io_t* stealth_io;  // null: the library's own file I/O
    const hexward::partial_mode_config* partial_modes;
    std::uint32_t partial_mode_count;
    std::uint32_t max_disk_usage_kb;       // 0: no allowance check
    std::uint32_t max_disk_usage_percent;  // 0: no share check
    std::uint8_t backup_enabled;
    std::uint8_t reserved2[3];
    std::uint32_t max_initiator_size;
    std::uint32_t reserved3;
    hexward_disk_usage_fn on_disk_usage;
    hexward_user_event_fn on_user_event;  // kept, never called
    hexward_error_fn on_error;
};

struct hexward_file_event {
    std::uint32_t kind;  // 0 write, 1 rename, 2 delete, 3 create, 4 cleanup
    std::uint32_t pid;
    const char16_t* process_path;
    const char16_t* file_path;
    std::uint64_t reserved;
    hexward::stealth_io_t* stealth_io;  // in/out: null is replaced by the configured object
    std::uint64_t cookie;
    std::uint32_t remaining_writers;  // out, cleanup only
    std::uint32_t reserved1;
};

struct hexward_process_event {
    std::uint32_t type;  // 0 create, 1 terminate
    std::uint32_t pid;
    const char16_t* process_path;
};

struct hexward_notification {
    std::uint32_t type;  // 0 nothing, 1 force detection of the u32 pid `data` points to
    std::uint32_t reserved;
    const void* data;
};

// One scored file; valid only during the callback.
struct hexward_callback_info {
    std::uint64_t cookie;
    void* context;
    const char16_t* file_path;
    std::uint32_t pid;
    std::uint32_t reserved0;
    const char16_t* process_path;
    std::uint8_t detection;
    std::uint8_t reserved1[3];
    std::uint32_t score_count;
    const double* scores;
    const char16_t* backup_path;  // "" when the file has none
    std::uint32_t model_type;
    std::uint32_t reserved2;
};

// The generated formula's input: seven doubles at offsets 0, 16, ..., 96 (input i is
// values[2 * i]); the doubles between them are not read.
struct hexward_score_input {
    double values[13];
};

struct hexward_metadata_entry {
    char* buffer;
    std::uint32_t kind;
    std::uint32_t reserved;
};

// The exports, by name. The library defines them; the binding takes the pointer types.
std::uint32_t initialize(const hexward_config* config);
void shut_down();
std::uint32_t on_file_event(hexward_file_event* event);
std::uint32_t on_process_event(const hexward_process_event* event);
std::uint32_t notify_event(const hexward_notification* notification);
void score(const hexward_score_input* input, double* out);
void fillMetadataCounts(std::uint32_t* counts);  // ten values
std::uint32_t fillModelMetadata(char* b0, char* b1, char* b2, char* b3, char* b4, char* b5);
std::uint32_t fillInputMetadata(hexward_metadata_entry* entries);  // seven entries
std::uint32_t fillOutputMetadata(hexward_metadata_entry* entry);    // one entry

}  // extern "C"

using hexward_initialize_fn = decltype(&initialize);
using hexward_shut_down_fn = decltype(&shut_down);
using hexward_on_file_event_fn = decltype(&on_file_event);
using hexward_on_process_event_fn = decltype(&on_process_event);
using hexward_notify_event_fn = decltype(&notify_event);
using hexward_score_fn = decltype(&score);
using hexward_fill_counts_fn = decltype(&fillMetadataCounts);
using hexward_fill_model_fn = decltype(&fillModelMetadata);
using hexward_fill_input_fn = decltype(&fillInputMetadata);
using hexward_fill_output_fn = decltype(&fillOutputMetadata);

static_assert(sizeof(hexward::io_context) == 16 && offsetof(hexward::io_context, target) == 8);
static_assert(sizeof(hexward::partial_mode_config) == 24);
static_assert(offsetof(hexward::partial_mode_config, mode) == 8);
static_assert(offsetof(hexward::partial_mode_config, min_partial_size) == 12);
static_assert(offsetof(hexward::partial_mode_config, chunk_size) == 16);
static_assert(offsetof(hexward::partial_mode_config, backup_disabled) == 20);
static_assert(sizeof(hexward_config) == 104);
static_assert(offsetof(hexward_config, backup_folder) == 8);
static_assert(offsetof(hexward_config, model_type) == 16);
static_assert(offsetof(hexward_config, on_detection) == 24);
static_assert(offsetof(hexward_config, context) == 32);
static_assert(offsetof(hexward_config, stealth_io) == 40);
static_assert(offsetof(hexward_config, partial_modes) == 48);
static_assert(offsetof(hexward_config, partial_mode_count) == 56);
static_assert(offsetof(hexward_config, max_disk_usage_kb) == 60);
static_assert(offsetof(hexward_config, max_disk_usage_percent) == 64);
static_assert(offsetof(hexward_config, backup_enabled) == 68);
static_assert(offsetof(hexward_config, max_initiator_size) == 72);
static_assert(offsetof(hexward_config, on_disk_usage) == 80);
static_assert(offsetof(hexward_config, on_user_event) == 88);
static_assert(offsetof(hexward_config, on_error) == 96);
static_assert(sizeof(hexward_file_event) == 56);
static_assert(offsetof(hexward_file_event, pid) == 4);
static_assert(offsetof(hexward_file_event, process_path) == 8);
static_assert(offsetof(hexward_file_event, file_path) == 16);
static_assert(offsetof(hexward_file_event, stealth_io) == 32);
static_assert(offsetof(hexward_file_event, cookie) == 40);
static_assert(offsetof(hexward_file_event, remaining_writers) == 48);
static_assert(sizeof(hexward_process_event) == 16 && offsetof(hexward_process_event, process_path) == 8);
static_assert(sizeof(hexward_notification) == 16 && offsetof(hexward_notification, data) == 8);
static_assert(sizeof(hexward_callback_info) == 72);
static_assert(offsetof(hexward_callback_info, context) == 8);
static_assert(offsetof(hexward_callback_info, file_path) == 16);
static_assert(offsetof(hexward_callback_info, pid) == 24);
static_assert(offsetof(hexward_callback_info, process_path) == 32);
static_assert(offsetof(hexward_callback_info, detection) == 40);
static_assert(offsetof(hexward_callback_info, score_count) == 44);
static_assert(offsetof(hexward_callback_info, scores) == 48);
static_assert(offsetof(hexward_callback_info, backup_path) == 56);
static_assert(offsetof(hexward_callback_info, model_type) == 64);
static_assert(sizeof(hexward_score_input) == 104);
static_assert(sizeof(hexward_metadata_entry) == 16);
