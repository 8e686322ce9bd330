/*
 * Reads, builds and rewrites entity and event images held in one byte buffer each. Readers take a
 * count and an offset from the header and pass them through Records, which gives views that fetch
 * their fields from the image when asked. Writers append payloads at the cursor and store the
 * resulting offsets in the header, and Reserve turns a view into an owned copy before the first
 * value is written. Rewriters load what must survive, cut the image, reset the cursor and append
 * anew. A raw pointer into the buffer is valid only until the next write that resizes it.
 */
#include "reputation/storage/flat/flat_images.h"

#include "reputation/provider/base/change_record.h"
#include "reputation/provider/model/story/system_graph.h"

namespace NSystemGraph {
namespace {

// Copies bytes instead of casting the pointer, since payloads are packed without padding and a
// wide text may start at an odd offset.
template <typename T>
T load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

// ---- views ----

std::uint32_t SlotView::Id() const { return image_->Read<std::uint32_t>(offset_); }
// The offsets follow AttributeSlot: id at 0, type at 4, three unused bytes, length at 8, value at
// 16. A change to that struct has to be made here too.
std::uint8_t SlotView::Type() const { return image_->Read<std::uint8_t>(offset_ + 4); }
std::uint64_t SlotView::Length() const { return image_->Read<std::uint64_t>(offset_ + 8); }
std::uint64_t SlotView::Value() const { return image_->Read<std::uint64_t>(offset_ + 16); }

// The offsets follow ProviderRecord; bytes 4-7 and 28-31 are its unused words and are skipped.
std::uint16_t ProviderRecordView::ProviderId() const { return image_->Read<std::uint16_t>(offset_); }
std::uint16_t ProviderRecordView::Trust() const { return image_->Read<std::uint16_t>(offset_ + 2); }
double ProviderRecordView::Confidence() const { return image_->Read<double>(offset_ + 8); }
double ProviderRecordView::Weight() const { return image_->Read<double>(offset_ + 16); }
std::uint32_t ProviderRecordView::Status() const { return image_->Read<std::uint32_t>(offset_ + 24); }
// Takes two steps: the record holds the text's offset at byte 32, and the text itself lies
// elsewhere in the same image.
std::string ProviderRecordView::Name() const { return image_->ReadNarrow(image_->Read<std::uint64_t>(offset_ + 32)); }
std::string ProviderRecordView::Content() const {
    return image_->ReadNarrow(image_->Read<std::uint64_t>(offset_ + 40));
}

// ---- CFlatStorage ----

CFlatStorage::CFlatStorage(std::uint64_t key, std::uint64_t header) : cursor_(header), key_(key) {}

// Null data forces the length to 0, so header fields then read as 0 and texts and arrays as
// absent, whatever length was passed.
CFlatStorage::CFlatStorage(std::uint64_t key, const std::uint8_t* data, std::uint64_t length, std::uint64_t header,
                           std::shared_ptr<ISnapshot> snapshot, std::shared_ptr<const void> keeper)
    : snapshot_(std::move(snapshot)),
      keeper_(std::move(keeper)),
      cursor_(header),
      length_(data ? length : 0),
      data_(data),
      key_(key) {}

CFlatStorage::CFlatStorage(std::uint64_t key, Image image, std::uint64_t header)
    : cursor_(header), length_(image ? image->size() : 0), data_(image ? image->data() : nullptr), key_(key) {
    // The move comes last because the initialisers above still need the image for its size and
    // data pointer. The keeper then holds the vector that data_ points into.
    keeper_ = std::move(image);
}

// An owned image must point data_ at its own copy of the bytes, or it would dangle once the other
// object goes. This works because owned_ is declared before data_ and so is already copied when
// data_ is set. A copied view shares the keeper and the snapshot instead.
CFlatStorage::CFlatStorage(const CFlatStorage& other)
    : snapshot_(other.snapshot_),
      keeper_(other.keeper_),
      size_offset_(other.size_offset_),
      cursor_(other.cursor_),
      length_(other.length_),
      owned_(other.owned_),
      data_(owned_.empty() ? other.data_ : owned_.data()),
      key_(other.key_) {}

// Compares with the bytes left rather than adding offset and size, which could wrap around. With a
// length of 100, offset 96 and size 4 pass, while size 5 fails.
bool CFlatStorage::Inside(std::uint64_t offset, std::uint64_t size) const {
    return offset != 0 && offset < length_ && size <= length_ - offset;
}

// Turns a count and an offset into views, one per record. The views hold a pointer to this object
// and no owner, so they must not outlive it unless the caller sets one.
template <class View>
std::vector<View> CFlatStorage::Records(std::uint64_t count, std::uint64_t offset, std::uint64_t size,
                                       const char* what) const {
    std::vector<View> out;
    if (count == 0 || offset == 0 || offset >= length_) return out;
    // Dividing the bytes left avoids an overflow in count * size and bounds the reserve below.
    // With length 200, offset 96 and 24-byte records, 104 / 24 gives 4, so a count of 4 passes and
    // 5 throws.
    if (count > (length_ - offset) / size)
        throw FlatImageError(std::string("Story graph image: ") + what + " array runs past the image end");
    out.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) out.emplace_back(*this, offset + i * size);
    return out;
}

std::vector<SlotView> CFlatStorage::GetSlots(std::uint64_t count, std::uint64_t offset) const {
    return Records<SlotView>(count, offset, kAttributeSlotSize, "attribute slot");
}

std::vector<ProviderRecordView> CFlatStorage::GetProviderRecords(std::uint64_t count, std::uint64_t offset) const {
    return Records<ProviderRecordView>(count, offset, kProviderRecordSize, "provider record");
}

std::u16string CFlatStorage::ReadWide(std::uint64_t offset) const {
    if (offset == 0 || offset >= length_) return {};
    std::u16string text;
    // The offset never passes length_, so the subtraction cannot wrap. A single odd byte at the
    // end is not read as a unit; the loop ends and the text counts as unterminated.
    for (std::uint64_t at = offset; length_ - at >= 2; at += 2) {
        auto unit = load<char16_t>(data_ + at);
        if (unit == 0) return text;
        text.push_back(unit);
    }
    throw FlatImageError("Story graph image: wide text without a terminator inside the image");
}

std::string CFlatStorage::ReadNarrow(std::uint64_t offset) const {
    if (offset == 0 || offset >= length_) return {};
    // The search is limited to the bytes left in the image, so a missing zero is found out without
    // reading past the end.
    const void* end = std::memchr(data_ + offset, 0, length_ - offset);
    if (!end) throw FlatImageError("Story graph image: narrow text without a terminator inside the image");
    return std::string(reinterpret_cast<const char*>(data_ + offset),
                       static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - (data_ + offset)));
}

// ---- CAttributeStorage ----

std::uint8_t* CAttributeStorage::attribute_index() {
    // Only a view with bytes is copied; an owned image just returns its pointer, and an empty one
    // gives null. The data pointer moves to the copy before the keeper is released, as that may
    // free the old bytes.
    if (owned_.empty() && length_) {
        owned_.assign(data_, data_ + length_);
        data_ = owned_.data();
        keeper_.reset();  // the snapshot stays: the main file is read through it
    }
    return owned_.empty() ? nullptr : owned_.data();
}

// The sizes differ for a view, whose owned buffer is empty while its length is not, so a view
// gives an empty list.
std::vector<std::uint8_t> CAttributeStorage::attribute_list() const {
    return owned_.size() == length_ ? owned_ : std::vector<std::uint8_t>{};
}

// Used both to grow and to cut. The vector may move its bytes, so data_ is set again each time and
// pointers taken earlier must not be used.
void CAttributeStorage::Resize(std::uint64_t size) {
    owned_.resize(size);
    data_ = owned_.data();
    length_ = size;
    // A buffer too small to hold the four-byte length word is left without one, so the copy stays
    // inside the buffer.
    if (size >= size_offset_ + 4) {
        auto word = static_cast<std::uint32_t>(size);
        std::memcpy(owned_.data() + size_offset_, &word, sizeof word);
    }
}

// Makes the range writable and returns its start; the buffer grows just to the end of the range
// and never shrinks here. With 96 bytes owned, offset 96 and width 10 give 106 bytes. Reserve(0,
// 0) serves only to turn a view into an owned copy.
std::uint8_t* CAttributeStorage::Reserve(std::uint64_t offset, std::uint64_t width) {
    // A write into a view copies it first, so it never starts from a zero-filled buffer.
    if (owned_.empty()) attribute_index();
    if (owned_.size() < offset + width) Resize(offset + width);
    return owned_.data() + offset;
}

void CAttributeStorage::SetU64(std::uint64_t value, std::uint64_t offset) {
    std::memcpy(Reserve(offset, 8), &value, 8);
}
void CAttributeStorage::SetU32(std::uint32_t value, std::uint64_t offset) {
    std::memcpy(Reserve(offset, 4), &value, 4);
}
void CAttributeStorage::SetU16(std::uint16_t value, std::uint64_t offset) {
    std::memcpy(Reserve(offset, 2), &value, 2);
}
void CAttributeStorage::SetU8(std::uint8_t value, std::uint64_t offset) { *Reserve(offset, 1) = value; }

// Writes at the cursor and returns that offset for the header or a slot. With cursor and length at
// 96, ten bytes fill 96 to 105, the cursor moves to 106 and 96 is returned. The source must not
// lie in this image's own buffer, which may move before the copy.
std::uint64_t CAttributeStorage::AppendBytes(std::uint64_t count, const void* bytes) {
    std::uint64_t at = cursor_;
    std::uint8_t* p = Reserve(at, count);
    if (count) std::memcpy(p, bytes, count);
    cursor_ = length_;
    return at;
}

// Counts units, not bytes, and adds no terminator: callers pass size() + 1 so that ReadWide finds
// one.
std::uint64_t CAttributeStorage::AppendWide(std::uint64_t count, const char16_t* units) {
    return AppendBytes(count * 2, units);
}
std::uint64_t CAttributeStorage::AppendU32Array(std::uint64_t count, const std::uint32_t* values) {
    return AppendBytes(count * 4, values);
}
// Slots are stored just as they lie in memory, so the struct's layout is the stored format.
std::uint64_t CAttributeStorage::AppendSlots(std::uint64_t count, const AttributeSlot* slots) {
    return AppendBytes(count * kAttributeSlotSize, slots);
}
std::uint64_t CAttributeStorage::AppendProviderRecords(std::uint64_t count, const ProviderRecord* records) {
    return AppendBytes(count * kProviderRecordSize, records);
}

// Appends only the payload; the returned slot still has to be written by the caller. An item
// without a value keeps its type and length with a value of 0.
AttributeSlot CAttributeStorage::MakeSlot(std::uint32_t id, const Rvn::RvnComplexItem& item) {
    AttributeSlot slot;
    slot.id = id;
    slot.type = item.type;
    slot.length = item.length;
    if (!item.has_value) return slot;
    switch (item.type) {
    case Rvn::ATTR_TYPE_INT32:
    case Rvn::ATTR_TYPE_UINT32:
        // Drops the upper half, so a scalar of 0x1FFFFFFFF is stored as 0xFFFFFFFF;
        // ReadAttributeItems cuts the value in the same way.
        slot.value = static_cast<std::uint32_t>(item.scalar);
        break;
    case Rvn::ATTR_TYPE_INT64:
    case Rvn::ATTR_TYPE_UINT64:
        slot.value = item.scalar;
        break;
    case Rvn::ATTR_TYPE_WSTRING:
        // The item's length is in bytes: 10 bytes are appended as 5 units, and the slot keeps the
        // 10.
        if (item.payload_bytes()) slot.value = AppendWide(item.length / 2, static_cast<const char16_t*>(item.payload));
        break;
    case Rvn::ATTR_TYPE_CSTRING:
    case Rvn::ATTR_TYPE_BUFFER:
        if (item.payload_bytes()) slot.value = AppendBytes(item.length, item.payload);
        break;
    case Rvn::ATTR_TYPE_INT32_LIST:
        if (item.payload_bytes())
            slot.value = AppendU32Array(item.length / 4, static_cast<const std::uint32_t*>(item.payload));
        break;
    default:
        break;
    }
    return slot;
}

// Payloads go in first because the slots need their offsets, and the slots are gathered aside so
// that their array stays contiguous. With the cursor at 96 and one 10-byte text, the text takes 96
// to 105, the slot 106 to 129, and 106 is returned. The caller must store that offset in the
// header.
std::uint64_t CAttributeStorage::WriteAttributes(std::uint64_t count_offset, const AttributeMap* map) {
    SetU64(map ? map->size() : 0, count_offset);
    if (!map || map->empty()) return 0;
    std::vector<AttributeSlot> slots;
    slots.reserve(map->size());
    for (const auto& [id, item] : *map) slots.push_back(MakeSlot(id, item));
    return AppendSlots(slots.size(), slots.data());
}

// Works like WriteAttributes: the texts of each provider go in first, then the record array as one
// block. The trusts are written even when there are no providers.
void CAttributeStorage::WriteProviders(std::uint64_t count_offset, std::uint64_t array_offset,
                                       std::uint64_t initial_offset, std::uint64_t final_offset,
                                       const EntityContext& context) {
    SetU64(context.providers.size(), count_offset);
    std::vector<ProviderRecord> records;
    records.reserve(context.providers.size());
    for (const auto& p : context.providers) {
        ProviderRecord r;
        r.provider_id = p.kind;
        r.trust = p.reputation;
        r.confidence = p.first_weight;
        r.weight = p.second_weight;
        // The status is worked out once, at writing. The flags are not stored in the record, so it
        // cannot be derived again from the image.
        r.status = ProviderStatus(context.final_trust, p.reputation, p.flags);
        // The extra byte is the terminator. An empty name therefore still takes one byte and has a
        // real offset, and it reads back as empty.
        r.name = AppendBytes(p.name.size() + 1, p.name.c_str());
        r.content = AppendBytes(p.detail.size() + 1, p.detail.c_str());
        records.push_back(r);
    }
    SetU64(records.empty() ? 0 : AppendProviderRecords(records.size(), records.data()), array_offset);
    SetU16(context.initial_trust, initial_offset);
    SetU16(context.final_trust, final_offset);
}

// Fills the 16 component bytes by type: a process key lies there itself, while a file or buffer
// has an offset in the first half and zero in the second. Texts are appended, so the cursor must
// already stand behind the header.
void CAttributeStorage::WriteMainComponent(MainComponentType type, const MainComponent& component) {
    switch (type) {
    case MainComponentType::PROCESS:
        std::memcpy(Reserve(entity_at::kComponent, 16), &component.process, 16);
        break;
    case MainComponentType::FILE:
        SetU64(AppendWide(component.path.size() + 1, component.path.c_str()), entity_at::kComponent);
        SetU64(0, entity_at::kComponent + 8);
        break;
    case MainComponentType::AMSI_BUFFER: {
        const auto& b = component.buffer;
        std::uint64_t record[3] = {AppendWide(b.name.size() + 1, b.name.c_str()), b.size, 0};
        // The hash text is appended before the record, which needs its offset. A one-letter name
        // at 96 takes 4 bytes, a 64-letter hash at 100 takes 130, so the record starts at 230 and
        // the header holds 230.
        record[2] = AppendWide(b.sha256.size() + 1, b.sha256.c_str());
        SetU64(AppendBytes(kAmsiRecordSize, record), entity_at::kComponent);
        SetU64(0, entity_at::kComponent + 8);
        break;
    }
    default:
        std::memset(Reserve(entity_at::kComponent, 16), 0, 16);
        break;
    }
}

// Keeps the header's other fields, such as the time stamp, the main file and the type, and
// replaces the component, name and attributes. The type passed must match the stored one, which is
// not rewritten here.
void CAttributeStorage::RebuildEntity(MainComponentType type, const MainComponent& component,
                                      const std::u16string& name, const AttributeMap& attributes) {
    // A view has to be copied before Resize, which would otherwise start from an empty buffer and
    // lose the header.
    Reserve(0, 0);
    Resize(entity_at::kHeader);
    cursor_ = entity_at::kHeader;
    WriteMainComponent(type, component);
    // An empty name is stored as offset 0, which makes get_name fall back to the main file.
    SetU64(name.empty() ? 0 : AppendWide(name.size() + 1, name.c_str()), entity_at::kName);
    SetU64(WriteAttributes(entity_at::kSlotCount, &attributes), entity_at::kSlots);
}

void CAttributeStorage::RebuildFrom(const AttributeMap& attributes, const CEntity& source) {
    // The source may be this very entity: the component and name are returned as values before the
    // rebuild cuts the image. As get_name may answer with the main file's path, that path then
    // becomes the entity's own stored name.
    RebuildEntity(static_cast<MainComponentType>(source.Type()), source.GetMainComponent(), source.get_name(),
                  attributes);
}

// ---- CEntity ----

CEntity::CEntity(std::uint64_t id, std::uint64_t timestamp, MainComponentType type, const MainComponent& component,
                 std::uint64_t creating_event, std::uint64_t main_file, const AttributeMap& attributes)
    : CAttributeStorage(id, kImageSize) {
    // Lays down a zero-filled header first. The name offset is not set afterwards, so a new entity
    // has no name of its own.
    Resize(kImageSize);
    SetU64(timestamp, entity_at::kTimestamp);
    SetU32(static_cast<std::uint32_t>(type), entity_at::kType);
    WriteMainComponent(type, component);
    SetU64(WriteAttributes(entity_at::kSlotCount, &attributes), entity_at::kSlots);
    SetU64(creating_event, entity_at::kCreatingEvent);
    SetU64(main_file, entity_at::kMainFile);
    SetU8(0, entity_at::kTerminated);
}

std::vector<SlotView> CEntity::GetAttributeSlots() const {
    return GetSlots(Read<std::uint64_t>(entity_at::kSlotCount), Read<std::uint64_t>(entity_at::kSlots));
}

// The inverse of WriteMainComponent. The process key is read field by field from the 16 bytes
// written as a block; an unknown type gives a default component.
MainComponent CEntity::GetMainComponent() const {
    MainComponent c;
    switch (static_cast<MainComponentType>(Type())) {
    case MainComponentType::PROCESS:
        c.process.pid = Read<std::uint32_t>(entity_at::kComponent);
        c.process.reserved = Read<std::uint32_t>(entity_at::kComponent + 4);
        c.process.value = Read<std::uint64_t>(entity_at::kComponent + 8);
        break;
    case MainComponentType::FILE:
        c.path = ReadWide(Read<std::uint64_t>(entity_at::kComponent));
        break;
    case MainComponentType::AMSI_BUFFER:
        c.buffer = GetAmsiBufferComponent();
        break;
    }
    return c;
}

AmsiBufferComponent CEntity::GetAmsiBufferComponent() const {
    AmsiBufferComponent b;
    // The same header bytes hold a path offset or a process key for other types, so they must not
    // be followed as a buffer record.
    if (static_cast<MainComponentType>(Type()) != MainComponentType::AMSI_BUFFER) return b;
    std::uint64_t at = Read<std::uint64_t>(entity_at::kComponent);
    if (at == 0 || at >= length_) return b;
    // With a length of 120, a record at 96 just fits, while one at 100 has only 20 of its 24 bytes
    // and throws.
    if (!Inside(at, kAmsiRecordSize))
        throw FlatImageError("Story graph image: AMSI buffer record runs past the image end");
    b.name = ReadWide(Read<std::uint64_t>(at));
    b.size = Read<std::uint64_t>(at + 8);
    b.sha256 = ReadWide(Read<std::uint64_t>(at + 16));
    return b;
}

std::u16string CEntity::get_name() const {
    auto name = ReadWide(Read<std::uint64_t>(entity_at::kName));
    if (!name.empty()) return name;
    auto file = GetMainFile();
    // Takes the file's path rather than its get_name, so the fallback goes one step only and
    // entities naming each other as main file cannot loop.
    if (file && static_cast<MainComponentType>(file->Type()) == MainComponentType::FILE)
        return file->GetMainComponent().path;
    return {};
}

std::shared_ptr<CEntity> CEntity::GetMainFile() const {
    std::uint64_t id = MainFile();
    if (id == kInvalidNodeId || !snapshot_) return nullptr;
    return snapshot_->GetEntity(id);
}

void CEntity::ReplaceMainComponent(const std::u16string& text) {
    auto type = static_cast<MainComponentType>(Type());
    if (type != MainComponentType::FILE && type != MainComponentType::AMSI_BUFFER) return;
    CEntity source(*this);
    source.attribute_index();
    MainComponent component;
    if (type == MainComponentType::FILE) {
        component.path = text;
    } else {
        // The whole record is loaded before the name is replaced, because writing the component
        // stores all three fields anew.
        component.buffer = source.GetAmsiBufferComponent();
        component.buffer.name = text;
    }
    source.WriteMainComponent(type, component);
    auto attributes = ReadAttributeItems(source.GetAttributeSlots());
    RebuildFrom(attributes, source);
}

// An empty set drops every attribute. The image is rebuilt even when nothing is dropped, so a view
// becomes an owned image here.
void CEntity::KeepAllowedItems(const std::set<std::uint32_t>& allowed) {
    auto attributes = ReadAttributeItems(GetAttributeSlots());
    std::erase_if(attributes, [&allowed](const auto& entry) { return !allowed.count(entry.first); });
    RebuildFrom(attributes, *this);
}

void CEntity::SetItem(std::uint32_t id, const Rvn::RvnComplexItem& value) {
    auto attributes = ReadAttributeItems(GetAttributeSlots());
    auto it = attributes.find(id);
    // Returns before any write, so a view stays a view when the id is absent.
    if (it == attributes.end()) return;
    it->second.assign(value);
    RebuildFrom(attributes, *this);
}

// Passes the given text on instead of going through RebuildFrom, which would bring back the
// current name. An empty text removes the stored name, and get_name then falls back to the main
// file.
void CEntity::SetName(const std::u16string& name) {
    auto attributes = ReadAttributeItems(GetAttributeSlots());
    RebuildEntity(static_cast<MainComponentType>(Type()), GetMainComponent(), name, attributes);
}

// ---- CEvent ----

CEvent::CEvent(std::uint64_t id, std::uint64_t actor, std::uint64_t target, const EventRecord& record,
               const EntityContext& actor_context, const EntityContext& target_context)
    : CAttributeStorage(id, kImageSize) {
    Resize(kImageSize);
    // Providers are written before all attributes, so they lie below the point where
    // ReplaceAttributes cuts and survive it.
    WriteProviders(event_at::kActorProviderCount, event_at::kActorProviders, event_at::kActorInitialTrust,
                   event_at::kActorFinalTrust, actor_context);
    WriteProviders(event_at::kTargetProviderCount, event_at::kTargetProviders, event_at::kTargetInitialTrust,
                   event_at::kTargetFinalTrust, target_context);
    // The event's, actor's and target's arrays must be written in this order, since
    // ReplaceAttributes takes the first of them that is present as the lowest.
    SetU64(WriteAttributes(event_at::kEventSlotCount, record.attributes), event_at::kEventSlots);
    SetU32(record.kind, event_at::kKind);
    SetU64(record.timestamp, event_at::kTimestamp);
    SetU64(actor, event_at::kActor);
    SetU64(target, event_at::kTarget);
    SetU64(WriteAttributes(event_at::kActorSlotCount, actor_context.attributes), event_at::kActorSlots);
    SetU64(WriteAttributes(event_at::kTargetSlotCount, target_context.attributes), event_at::kTargetSlots);
}

// Count and offset come from a pair of header fields; in an image too short to hold them both read
// as 0, which gives no slots.
std::vector<SlotView> CEvent::GetEventAttributeSlots() const {
    return GetSlots(Read<std::uint64_t>(event_at::kEventSlotCount), Read<std::uint64_t>(event_at::kEventSlots));
}
std::vector<SlotView> CEvent::GetActorAttributeSlots() const {
    return GetSlots(Read<std::uint64_t>(event_at::kActorSlotCount), Read<std::uint64_t>(event_at::kActorSlots));
}
std::vector<SlotView> CEvent::GetTargetAttributeSlots() const {
    return GetSlots(Read<std::uint64_t>(event_at::kTargetSlotCount), Read<std::uint64_t>(event_at::kTargetSlots));
}
std::vector<ProviderRecordView> CEvent::GetActorProviders() const {
    return GetProviderRecords(Read<std::uint64_t>(event_at::kActorProviderCount),
                              Read<std::uint64_t>(event_at::kActorProviders));
}
std::vector<ProviderRecordView> CEvent::GetTargetProviders() const {
    return GetProviderRecords(Read<std::uint64_t>(event_at::kTargetProviderCount),
                              Read<std::uint64_t>(event_at::kTargetProviders));
}

void CEvent::ReplaceAttributes(const AttributeMap& event, const AttributeMap& actor, const AttributeMap& target) {
    std::uint64_t cut = 0;
    // Follows the order of writing, so the first non-zero offset is the lowest array. An empty map
    // leaves 0 there, and the search goes on to the next list.
    for (auto at : {event_at::kEventSlots, event_at::kActorSlots, event_at::kTargetSlots}) {
        cut = Read<std::uint64_t>(at);
        if (cut) break;
    }
    if (cut == 0) return;
    // A damaged offset would cut into the header or grow the image to any size.
    if (cut < kImageSize || cut > length_)
        throw FlatImageError("Story graph image: attribute array offset outside the image");
    // Copies a view first so that the cut keeps its header and providers. The cursor then has to
    // follow the cut, or the new attributes would not start at the image's end.
    Reserve(0, 0);
    Resize(cut);
    cursor_ = cut;
    SetU64(WriteAttributes(event_at::kEventSlotCount, &event), event_at::kEventSlots);
    SetU64(WriteAttributes(event_at::kActorSlotCount, &actor), event_at::kActorSlots);
    SetU64(WriteAttributes(event_at::kTargetSlotCount, &target), event_at::kTargetSlots);
}

AttributeMap CEvent::ListItems(int list) const {
    switch (list) {
    case kActorList:
        return ReadAttributeItems(GetActorAttributeSlots());
    case kTargetList:
        return ReadAttributeItems(GetTargetAttributeSlots());
    case kEventList:
        return ReadAttributeItems(GetEventAttributeSlots());
    }
    throw std::invalid_argument("Story graph event: no attribute list " + std::to_string(list));
}

void CEvent::KeepAllowedItems(const std::set<std::uint32_t>& allowed) {
    // The array positions must equal the list constants: 0 actor, 1 target, 2 event. All three
    // lists are loaded before the rewrite, which replaces them together.
    AttributeMap lists[3] = {ListItems(kActorList), ListItems(kTargetList), ListItems(kEventList)};
    auto disallowed = [&allowed](const auto& entry) { return !allowed.count(entry.first); };
    for (auto& list : lists) std::erase_if(list, disallowed);
    // The parameters run event, actor, target, unlike the array; all are of one type, so the
    // compiler would not notice a swap.
    ReplaceAttributes(lists[kEventList], lists[kActorList], lists[kTargetList]);
}

void CEvent::SetItem(int list, std::uint32_t id, const Rvn::RvnComplexItem& value) {
    // Called only for its exception: a wrong list number must be refused before it is used as an
    // index below.
    if (list < kActorList || list > kEventList) ListItems(list);  // throws
    AttributeMap lists[3] = {ListItems(kActorList), ListItems(kTargetList), ListItems(kEventList)};
    auto it = lists[list].find(id);
    if (it == lists[list].end()) return;
    it->second.assign(value);
    ReplaceAttributes(lists[kEventList], lists[kActorList], lists[kTargetList]);
}

// ---- reading attributes back ----

AttributeMap ReadAttributeItems(const std::vector<SlotView>& slots) {
    AttributeMap out;
    for (const auto& slot : slots) {
        std::uint32_t id = slot.Id();
        std::uint8_t type = slot.Type();
        // The low four bits of an id name its type: 0x2006A4 ends in 4, so its slot must have type
        // 4. An id of 0 is exempt.
        if (id != 0 && type != (id & 0xF)) Rvn::throw_type_check(id & 0xF, type);
        std::uint64_t value = slot.Value();
        std::uint64_t length = slot.Length();
        const CFlatStorage& image = slot.Image();
        Rvn::RvnComplexItem item;
        item.type = type;
        // A stored zero still counts as present through its length: value 0 with length 4 is the
        // number 0, while 0 and 0 mean no value.
        bool present = value != 0 || length != 0;
        switch (type) {
        case Rvn::ATTR_TYPE_INT32:
        case Rvn::ATTR_TYPE_UINT32:
            if (present) {
                item.scalar = static_cast<std::uint32_t>(value);
                item.length = 4;
                item.has_value = 1;
            }
            break;
        case Rvn::ATTR_TYPE_INT64:
        case Rvn::ATTR_TYPE_UINT64:
            if (present) {
                item.scalar = value;
                item.length = 8;
                item.has_value = 1;
            }
            break;
        case Rvn::ATTR_TYPE_WSTRING:
        case Rvn::ATTR_TYPE_CSTRING:
        case Rvn::ATTR_TYPE_BUFFER:
        case Rvn::ATTR_TYPE_INT32_LIST: {
            // The size limit and the bounds are checked before the bytes are touched. A failed
            // check leaves the item with its type but no value, and the slot still enters the map.
            if (!present || length > Rvn::kMaxPayloadBytes || !image.Inside(value, length)) break;
            const std::uint8_t* bytes = image.Data() + value;
            // A text is copied only with its terminator, so its readers stop inside the copy.
            if (type == Rvn::ATTR_TYPE_WSTRING &&
                (length < 2 || length % 2 || load<char16_t>(bytes + length - 2) != 0))
                break;
            if (type == Rvn::ATTR_TYPE_CSTRING && (length == 0 || bytes[length - 1] != 0)) break;
            item.set_payload(bytes, length, type);
            break;
        }
        default:
            break;
        }
        if (id != 0) item.type_fixed = 1;
        // With a repeated id the last slot wins, so a rebuild from this map also writes each id
        // once.
        out.insert_or_assign(id, std::move(item));
    }
    return out;
}

// Both trusts have the same type, so their order matters: the side's final trust comes first, then
// the provider's own.
std::uint32_t ProviderStatus(std::uint16_t final_trust, std::uint16_t trust, std::uint32_t flags) {
    return Rvn::classify_reputation_transition(final_trust, trust, flags);
}

}  // namespace NSystemGraph
