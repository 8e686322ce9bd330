// The story graph's entities and events as flat byte images: a fixed header, then the
// texts and arrays it addresses by offsets from the image start. One image is both the
// object in memory and the value the graph store keeps under the object's id, so an
// object read from the store is a view on the stored bytes.
//
// Readers never read outside the image: a header field past the end of a short image
// reads as 0; an offset of 0 or at/after the end reads as absent; an array or text that
// starts inside but does not end inside (count x record size, a missing terminator)
// raises FlatImageError. Writers act on an owned buffer only (attribute_index() first).
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "reputation/engine/values.h"
#include "reputation/provider/base/records.h"

namespace NSystemGraph {

class ISnapshot;
class CEntity;

using AttributeMap = std::map<std::uint32_t, Rvn::RvnComplexItem>;
using Image = std::shared_ptr<const std::vector<std::uint8_t>>;

// A damaged image: an array or text that begins inside the image and ends outside it.
class FlatImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class MainComponentType : std::uint32_t { PROCESS = 0, FILE = 1, AMSI_BUFFER = 2 };

// Header offsets of an entity image.
namespace entity_at {
inline constexpr std::uint64_t kLength = 0, kTimestamp = 8, kType = 16, kComponent = 24,
                               kCreatingEvent = 40, kMainFile = 48, kName = 56, kTerminated = 64,
                               kSlotCount = 72, kSlots = 80, kHeader = 96;
}
// Header offsets of an event image.
namespace event_at {
inline constexpr std::uint64_t kLength = 0, kTimestamp = 8, kActor = 16, kTarget = 24, kKind = 32,
                               kActorProviderCount = 40, kActorProviders = 48, kActorInitialTrust = 56,
                               kActorFinalTrust = 58, kTargetProviderCount = 64, kTargetProviders = 72,
                               kTargetInitialTrust = 80, kTargetFinalTrust = 82, kEventSlotCount = 88,
                               kEventSlots = 96, kActorSlotCount = 104, kActorSlots = 112,
                               kTargetSlotCount = 120, kTargetSlots = 128, kHeader = 136;
}

// One attribute as stored (24 bytes).
struct AttributeSlot {
    std::uint32_t id = 0;
    std::uint8_t type = 0;
    std::uint8_t unused[3] = {};
    std::uint64_t length = 0;
    std::uint64_t value = 0;  // the scalar, or the payload's offset
};
static_assert(sizeof(AttributeSlot) == 24);

// One provider's opinion of one side of an event as stored (48 bytes).
struct ProviderRecord {
    std::uint16_t provider_id = 0;
    std::uint16_t trust = 0;
    std::uint32_t unused = 0;
    double confidence = 0;
    double weight = 0;
    std::uint32_t status = 0;
    std::uint32_t unused2 = 0;
    std::uint64_t name = 0;     // offset of a narrow text
    std::uint64_t content = 0;  // offset of a narrow text
};
static_assert(sizeof(ProviderRecord) == 48);

inline constexpr std::uint64_t kAttributeSlotSize = sizeof(AttributeSlot);
inline constexpr std::uint64_t kProviderRecordSize = sizeof(ProviderRecord);
// The AMSI buffer record of an entity: name offset, size, SHA-256 text offset.
inline constexpr std::uint64_t kAmsiRecordSize = 24;

struct AmsiBufferComponent {
    std::u16string name;
    std::uint64_t size = 0;
    std::u16string sha256;
};

// What bytes 24-39 of an entity stand for, by type: the process key, the file path, or
// the AMSI buffer's name, size and SHA-256 text.
struct MainComponent {
    Rvn::QPID process{};
    std::u16string path;
    AmsiBufferComponent buffer;
};

// One provider's opinion of one side of an event, as the event collector gathers it:
// provider id (kind), its trust (reputation), confidence and weight, flags, name and
// content (detail).
struct ProviderOpinion {
    std::uint16_t kind = 0;
    std::uint16_t reputation = 0;
    double first_weight = 1.0;
    double second_weight = 1.0;
    std::uint32_t flags = 0;
    std::string name;
    std::string detail;
};

// One side of an event as the event writer takes it. Providers are written in this order.
struct EntityContext {
    const AttributeMap* attributes = nullptr;
    std::vector<ProviderOpinion> providers;
    std::uint16_t initial_trust = 0;
    std::uint16_t final_trust = 0;
};

// The event collector's record of one side (attributes, scanners, reputations at creation
// and at submission) as an entity context.
template <class Part>
EntityContext entity_context(const Part& part) {
    EntityContext c;
    c.attributes = &part.attributes;
    c.initial_trust = part.reputation_at_creation;
    c.final_trust = part.reputation_at_submission;
    c.providers = part.scanners;
    return c;
}

// The event's own part: its kind, time stamp and attributes.
struct EventRecord {
    std::uint32_t kind = 0;
    std::uint64_t timestamp = 0;
    const AttributeMap* attributes = nullptr;
};

class CFlatStorage;

// A record inside an image. The image must outlive the view unless `owner` (whatever
// holds the image) is set.
class ImageRecordView {
public:
    ImageRecordView(const CFlatStorage& image, std::uint64_t offset, std::shared_ptr<const void> owner = {})
        : owner(std::move(owner)), image_(&image), offset_(offset) {}
    const CFlatStorage& Image() const { return *image_; }
    std::uint64_t Offset() const { return offset_; }

    std::shared_ptr<const void> owner;

protected:
    const CFlatStorage* image_;
    std::uint64_t offset_;
};

// One attribute slot.
class SlotView : public ImageRecordView {
public:
    using ImageRecordView::ImageRecordView;
    std::uint32_t Id() const;
    std::uint8_t Type() const;
    std::uint64_t Length() const;
    std::uint64_t Value() const;
};

// One provider record.
class ProviderRecordView : public ImageRecordView {
public:
    using ImageRecordView::ImageRecordView;
    std::uint16_t ProviderId() const;
    std::uint16_t Trust() const;
    double Confidence() const;
    double Weight() const;
    std::uint32_t Status() const;
    // Empty when absent; FlatImageError when the text has no terminator inside the image.
    std::string Name() const;
    std::string Content() const;
};

// Owns or views one image.
class CFlatStorage {
public:
    virtual ~CFlatStorage() = default;

    // A view of `length` stored bytes, kept mapped by the snapshot and/or `keeper`.
    CFlatStorage(std::uint64_t key, const std::uint8_t* data, std::uint64_t length, std::uint64_t header,
                 std::shared_ptr<ISnapshot> snapshot, std::shared_ptr<const void> keeper = {});
    // A view of bytes held in memory.
    CFlatStorage(std::uint64_t key, Image image, std::uint64_t header);
    // A view stays a view of the same bytes; an owned image is copied.
    CFlatStorage(const CFlatStorage& other);
    CFlatStorage& operator=(const CFlatStorage&) = delete;

    std::uint64_t Key() const { return key_; }
    const std::uint8_t* Data() const { return data_; }
    std::uint64_t Length() const { return length_; }
    std::uint64_t Cursor() const { return cursor_; }
    bool IsView() const { return owned_.empty(); }
    const std::shared_ptr<ISnapshot>& Snapshot() const { return snapshot_; }
    void SetSnapshot(std::shared_ptr<ISnapshot> snapshot) { snapshot_ = std::move(snapshot); }

    // A header field; 0 past the end of a short image.
    template <typename T>
    T Read(std::uint64_t offset) const {
        if (offset > length_ || length_ - offset < sizeof(T)) return 0;
        T v;
        std::memcpy(&v, data_ + offset, sizeof(T));
        return v;  // the store and this host are both little-endian
    }

    // `count` records from `offset`: none when the offset is absent; FlatImageError when
    // the array does not lie wholly inside.
    std::vector<SlotView> GetSlots(std::uint64_t count, std::uint64_t offset) const;
    std::vector<ProviderRecordView> GetProviderRecords(std::uint64_t count, std::uint64_t offset) const;
    // Texts with their terminator inside the image; empty when absent, FlatImageError when
    // the terminator is missing.
    std::u16string ReadWide(std::uint64_t offset) const;
    std::string ReadNarrow(std::uint64_t offset) const;
    // Whether [offset, offset + size) lies inside the image (offset 0 counts as absent).
    bool Inside(std::uint64_t offset, std::uint64_t size) const;

private:
    template <class View>
    std::vector<View> Records(std::uint64_t count, std::uint64_t offset, std::uint64_t size, const char* what) const;

protected:
    CFlatStorage(std::uint64_t key, std::uint64_t header);  // an owned, empty image

    std::shared_ptr<ISnapshot> snapshot_;
    std::shared_ptr<const void> keeper_;
    std::uint64_t size_offset_ = 0;
    std::uint64_t cursor_ = 0;
    std::uint64_t length_ = 0;
    std::vector<std::uint8_t> owned_;
    const std::uint8_t* data_ = nullptr;
    std::uint64_t key_ = 0;
};

// The writers of an image. They write into the owned buffer, growing it exactly to what
// each write needs; call attribute_index() on a view first.
class CAttributeStorage : public CFlatStorage {
public:
    using CFlatStorage::CFlatStorage;

    void SetU64(std::uint64_t value, std::uint64_t offset);
    void SetU32(std::uint32_t value, std::uint64_t offset);
    void SetU16(std::uint16_t value, std::uint64_t offset);
    void SetU8(std::uint8_t value, std::uint64_t offset);
    std::uint64_t AppendBytes(std::uint64_t count, const void* bytes);
    std::uint64_t AppendWide(std::uint64_t count, const char16_t* units);
    std::uint64_t AppendU32Array(std::uint64_t count, const std::uint32_t* values);
    std::uint64_t AppendSlots(std::uint64_t count, const AttributeSlot* slots);
    std::uint64_t AppendProviderRecords(std::uint64_t count, const ProviderRecord* records);
    AttributeSlot MakeSlot(std::uint32_t id, const Rvn::RvnComplexItem& item);
    // Count at `count_offset`, payloads, then the slot array; its offset, 0 for no map.
    std::uint64_t WriteAttributes(std::uint64_t count_offset, const AttributeMap* map);
    void WriteProviders(std::uint64_t count_offset, std::uint64_t array_offset, std::uint64_t initial_offset,
                        std::uint64_t final_offset, const EntityContext& context);
    void WriteMainComponent(MainComponentType type, const MainComponent& component);
    void RebuildEntity(MainComponentType type, const MainComponent& component, const std::u16string& name,
                       const AttributeMap& attributes);
    void RebuildFrom(const AttributeMap& attributes, const CEntity& source);

    // Copy on write: a view copies its bytes into the owned buffer. The data pointer.
    std::uint8_t* attribute_index();
    // The owned bytes when they are the whole image (what the store puts), else empty.
    std::vector<std::uint8_t> attribute_list() const;

protected:
    // Resizes the owned buffer to `size` bytes (zero-filled) and rewrites the length word.
    void Resize(std::uint64_t size);
    std::uint8_t* Reserve(std::uint64_t offset, std::uint64_t width);
};

class CEntityBase {};

class CEntity : public CAttributeStorage, public CEntityBase {
public:
    static constexpr std::uint64_t kImageSize = entity_at::kHeader;

    CEntity(std::uint64_t id, std::uint64_t timestamp, MainComponentType type, const MainComponent& component,
            std::uint64_t creating_event, std::uint64_t main_file, const AttributeMap& attributes);
    // Views.
    CEntity(std::uint64_t id, Image image) : CAttributeStorage(id, std::move(image), kImageSize) {}
    CEntity(std::uint64_t id, const std::uint8_t* data, std::uint64_t length, std::shared_ptr<ISnapshot> snapshot,
            std::shared_ptr<const void> keeper = {})
        : CAttributeStorage(id, data, length, kImageSize, std::move(snapshot), std::move(keeper)) {}
    CEntity(const CEntity&) = default;

    std::uint64_t Id() const { return Key(); }
    std::uint64_t Timestamp() const { return Read<std::uint64_t>(entity_at::kTimestamp); }
    std::uint32_t Type() const { return Read<std::uint32_t>(entity_at::kType); }
    std::uint64_t CreationEvent() const { return Read<std::uint64_t>(entity_at::kCreatingEvent); }
    std::uint64_t MainFile() const { return Read<std::uint64_t>(entity_at::kMainFile); }
    bool Terminated() const { return Read<std::uint8_t>(entity_at::kTerminated) != 0; }
    void SetTerminated() { SetU8(1, entity_at::kTerminated); }

    std::vector<SlotView> GetAttributeSlots() const;
    // PROCESS: the key; FILE: the path; AMSI_BUFFER: the buffer record; else nothing.
    MainComponent GetMainComponent() const;
    AmsiBufferComponent GetAmsiBufferComponent() const;
    // The name; without one, the path of the main file when it is a stored FILE entity.
    std::u16string get_name() const;
    // The main file entity through the snapshot; null without id, snapshot or entity.
    std::shared_ptr<CEntity> GetMainFile() const;
    // A FILE's path or an AMSI buffer's name; other types are left as they are.
    void ReplaceMainComponent(const std::u16string& text);

    // The rewriters of the privacy filter; each rebuilds the image.
    // Drops every attribute whose id the set lacks.
    void KeepAllowedItems(const std::set<std::uint32_t>& allowed);
    // Overwrites the value of the attribute with that id; an absent id adds nothing.
    void SetItem(std::uint32_t id, const Rvn::RvnComplexItem& value);
    // Stores the text as the entity's own name.
    void SetName(const std::u16string& name);
};

class CEvent : public CAttributeStorage {
public:
    static constexpr std::uint64_t kImageSize = event_at::kHeader;

    CEvent(std::uint64_t id, std::uint64_t actor, std::uint64_t target, const EventRecord& record,
           const EntityContext& actor_context, const EntityContext& target_context);
    // Views.
    CEvent(std::uint64_t id, Image image) : CAttributeStorage(id, std::move(image), kImageSize) {}
    CEvent(std::uint64_t id, const std::uint8_t* data, std::uint64_t length, std::shared_ptr<ISnapshot> snapshot,
           std::shared_ptr<const void> keeper = {})
        : CAttributeStorage(id, data, length, kImageSize, std::move(snapshot), std::move(keeper)) {}
    CEvent(const CEvent&) = default;

    std::uint64_t Id() const { return Key(); }
    std::uint64_t Time() const { return Read<std::uint64_t>(event_at::kTimestamp); }
    std::uint64_t Actor() const { return Read<std::uint64_t>(event_at::kActor); }
    std::uint64_t Target() const { return Read<std::uint64_t>(event_at::kTarget); }
    std::uint32_t Type() const { return Read<std::uint32_t>(event_at::kKind); }
    std::uint16_t InitialActorReputation() const { return Read<std::uint16_t>(event_at::kActorInitialTrust); }
    std::uint16_t FinalActorReputation() const { return Read<std::uint16_t>(event_at::kActorFinalTrust); }
    std::uint16_t InitialTargetReputation() const { return Read<std::uint16_t>(event_at::kTargetInitialTrust); }
    std::uint16_t FinalTargetReputation() const { return Read<std::uint16_t>(event_at::kTargetFinalTrust); }

    std::vector<SlotView> GetEventAttributeSlots() const;
    std::vector<SlotView> GetActorAttributeSlots() const;
    std::vector<SlotView> GetTargetAttributeSlots() const;
    std::vector<ProviderRecordView> GetActorProviders() const;
    std::vector<ProviderRecordView> GetTargetProviders() const;

    // Cuts the image at its first attribute array and writes the three maps anew; an
    // event without any attribute array is left unchanged.
    void ReplaceAttributes(const AttributeMap& event, const AttributeMap& actor, const AttributeMap& target);

    // The privacy filter's lists: 0 the actor side's, 1 the target side's, 2 the event's own.
    static constexpr int kActorList = 0, kTargetList = 1, kEventList = 2;
    AttributeMap ListItems(int list) const;
    // Drops, in each list, every attribute whose id the set lacks.
    void KeepAllowedItems(const std::set<std::uint32_t>& allowed);
    // Overwrites the value of the attribute with that id in one list; an absent id adds nothing.
    void SetItem(int list, std::uint32_t id, const Rvn::RvnComplexItem& value);
};

// The slots as an attribute map. A slot whose type is not its id's raises the type-check
// error (std::runtime_error); a payload that cannot be copied gives an item without a value.
AttributeMap ReadAttributeItems(const std::vector<SlotView>& slots);

// The status of a provider's opinion: the side's final trust, the provider's trust and flags.
std::uint32_t ProviderStatus(std::uint16_t final_trust, std::uint16_t trust, std::uint32_t flags);

}  // namespace NSystemGraph
