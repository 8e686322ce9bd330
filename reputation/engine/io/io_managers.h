// The IO managers through which file and process objects reach their files: directly, or
// through the filter library's stealth access; the lock that an object's stream shares;
// the binary reputation list carried on a process object.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "reputation/engine/files/basic_file.h"
#include "reputation/provider/model/objects/io_manager.h"
#include "reputation/storage/reputation_source.h"

class IAvFiltControl;

namespace Rvn {

class IRvnBaseObject;
struct RvnComplexItem;

struct StealthDestroy {
    void operator()(IRvnStealth* stealth) const {
        if (stealth) stealth->Destroy();
    }
};
using StealthPointer = std::unique_ptr<IRvnStealth, StealthDestroy>;

// Streams are `CBasicFile`s, opened on first use, which the caller owns.
class RvnIOManager : public IRvnIOManagerEx {
public:
    // Null: direct access.
    explicit RvnIOManager(StealthPointer stealth = nullptr) : stealth_(std::move(stealth)) {}

    IRvnFileStream* OpenStream(const char16_t* path, std::uint32_t pid) override { return OpenStreamEx(path, pid); }
    void ReleaseStream(IRvnFileStream* stream) override { delete stream; }
    IRvnFileStream* OpenStreamEx(const char16_t* path, std::uint32_t pid) override;
    IRvnFileStream* OpenSharedStream(const char16_t* path, std::uint32_t pid,
                                     std::shared_ptr<std::recursive_mutex> lock) override;

    bool stealth() const { return stealth_ != nullptr; }

protected:
    StealthPointer stealth_;
};

// The recursive mutex that an object's own stream locks with: a file's own, a process's
// image file's; null for other kinds.
std::shared_ptr<std::recursive_mutex> stream_mutex_of(IRvnBaseObject& object);

// Held around a use of an object's stream (positioning and the reads that follow it, a
// close), so that no other user's close or seek falls in between.
class StreamUse {
public:
    explicit StreamUse(IRvnBaseObject& object) : mutex_(stream_mutex_of(object)) {
        if (mutex_) lock_ = std::unique_lock(*mutex_);
    }

private:
    std::shared_ptr<std::recursive_mutex> mutex_;
    std::unique_lock<std::recursive_mutex> lock_;
};

// ---- reputation lists ----

// One record of a reputation list inside a BUFFER attribute, little-endian, 424 bytes.
// The entry's reputation lives beside it, in the attribute named by `reputation_id`.
#pragma pack(push, 1)
struct ReputationRecord {
    std::uint32_t key = 0;
    std::uint32_t reputation_id = 0;
    double first = 0.0;
    std::uint8_t reserved = 0;
    std::uint8_t pad1[7] = {};
    double second = 0.0;
    std::uint32_t flags = 0;
    char text[128] = {};
    char detail[256] = {};
    std::uint8_t pad2[4] = {};
};
#pragma pack(pop)
static_assert(sizeof(ReputationRecord) == 424);

inline constexpr std::uint32_t kMaxReputationRecords = 513;
// The attribute a process object carries its list in.
inline constexpr std::uint32_t RVN_ITEM_ID_REPUTATION_LIST = 0x2806A8;

// The attribute id of record n's reputation.
constexpr std::uint32_t reputation_attribute_id(std::uint32_t n) { return ((0x6000 + n) << 8) | 0xA8; }

// Record `counter` (which advances, also on failure); std::invalid_argument "Unable to add
// another reputation" beyond the last sequence number.
ReputationRecord make_reputation_record(const ReputationSource& entry, std::uint32_t& counter);
// The records of a list in list order; with an object, each entry's reputation is set on
// it as a 2-byte BUFFER under the record's reputation attribute id.
std::vector<ReputationRecord> build_reputation_records(const ReputationSourceSet& list, IRvnBaseObject* object,
                                                       std::uint32_t& counter);
// The list of a BUFFER item (the type-check error otherwise); a partial record at the
// end is ignored. Reputations come from the object (0 without one or without the
// attribute); details are not read back.
ReputationSourceSet parse_reputation_buffer(const RvnComplexItem& item, IRvnBaseObject* object);
ReputationSourceSet parse_reputation_records(const std::uint8_t* bytes, std::size_t count, IRvnBaseObject* object);

// The whole list as one BUFFER value (records from sequence number 0), reputations set on
// the object; false when the records do not fit one value.
bool build_reputation_buffer(const ReputationSourceSet& list, IRvnBaseObject& object, RvnComplexItem& out);

}  // namespace Rvn

namespace Ztk::Client {

// The server scanner's IO manager: always stealth access, over its own reference to the
// filter library's control.
class ZtkIOManager final : public Rvn::RvnIOManager {
public:
    // std::runtime_error "Failed to connect to filter driver." without the control.
    ZtkIOManager();
    ~ZtkIOManager() override;
    ZtkIOManager(const ZtkIOManager&) = delete;
    ZtkIOManager& operator=(const ZtkIOManager&) = delete;

private:
    IAvFiltControl* control_ = nullptr;
};

}  // namespace Ztk::Client
