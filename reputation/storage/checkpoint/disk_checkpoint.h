// Disk checkpoints: for every fixed drive, its change journal's id and next update
// sequence number at the moment the checkpoint was taken, kept in the registry. A file
// whose number is below the drive's recorded next number, in that same journal, was last
// changed before the checkpoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "reputation/engine/providers/attributes/services.h"

namespace rvn_checkpoint {

inline constexpr char16_t kCheckpointKey[] = u"SOFTWARE\\Tarvex\\Ztk";
inline constexpr char16_t kDiskCheckpointValue[] = u"DiskCheckpoint";
inline constexpr char16_t kOemCheckpointValue[] = u"OEMDiskCheckpoint";
inline constexpr char16_t kCreateTimeValue[] = u"CheckpointCreateTime";

// One drive's record, as the registry value holds it (an array of these).
struct CheckpointRecord {
    std::uint32_t drive = 0;  // 0 for A … 25 for Z
    std::uint32_t pad0 = 0;
    std::uint64_t journal_id = 0;
    std::uint64_t next_usn = 0;
    std::uint8_t valid = 0;
    std::uint8_t pad1[7] = {};
};
static_assert(sizeof(CheckpointRecord) == 32);
static_assert(offsetof(CheckpointRecord, journal_id) == 8);
static_assert(offsetof(CheckpointRecord, next_usn) == 16);
static_assert(offsetof(CheckpointRecord, valid) == 24);

// Index 0 is the disk checkpoint the module takes, 1 the OEM one it only reads.
inline constexpr int kDisk = 0;
inline constexpr int kOem = 1;

// Host settings 59 (maximum age, seconds) and 60 (compare files whose number is 0 too).
struct CheckpointSettings {
    std::int64_t max_age_seconds = 1209600;
    bool compare_zero_usn = false;
};
void set_checkpoint_settings(const CheckpointSettings& settings);
// Seconds since 1970; tests set their own clock (null: the system clock).
void set_checkpoint_clock(std::function<std::int64_t()> now);

// Each takes the one checkpoint lock for its whole run.
bool create_disk_checkpoint(const std::u16string& subkey);
bool load_checkpoint(const std::u16string& subkey, const std::u16string& value_name, int index);
bool is_file_unchanged(const std::u16string& path, int index);
bool verify_checkpoint(int index);
bool invalidate_checkpoint(int index);
// The start-up step: takes the disk checkpoint when there is none and writes the create
// time once; otherwise applies the age rule.
void init_disk_checkpoint();
void check_checkpoint_age();
// The records of a checkpoint as they are in memory (tests, traces).
std::vector<CheckpointRecord> checkpoint_records(int index);

// What the file-attribute provider asks: loads both checkpoints at construction and
// re-checks the journals at most once per period (0: on every call).
class CDiskCheckpointCache final : public Rvn::ICheckpointCache {
public:
    explicit CDiskCheckpointCache(std::uint32_t revalidation_period_seconds = 3600,
                                  const std::u16string& subkey = kCheckpointKey);
    bool IsEnabled() const { return enabled_; }
    bool Revalidate();
    bool HasDiskCheckpoint() override { return IsEnabled(); }
    void refresh() override { Revalidate(); }
    bool IsUnchangedSinceDiskCheckpoint(const std::u16string& path) override;
    bool IsUnchangedSinceOemCheckpoint(const std::u16string& path) override;

private:
    std::uint32_t period_;
    bool enabled_;
    std::int64_t next_revalidation_ = 0;
    bool disk_usable_;
    bool oem_usable_;
};

}  // namespace rvn_checkpoint
