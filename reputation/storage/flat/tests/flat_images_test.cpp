/*
 * Builds entity and event images, then reads them back both through their accessors and at raw
 * offsets. An image is one block of bytes: a header that starts with the total length, then
 * appended texts, records and slot arrays that the header or other records point to by offset.
 * Some tests overwrite bytes or shorten the length to fix which damage throws, which reads as
 * absent and which yields an item without a value. Others check that writers keep what they do not
 * replace, and that a view's source bytes are never changed by them.
 */
#include "reputation/storage/flat/flat_images.h"

#include <gtest/gtest.h>

#include "reputation/provider/model/story/tests/memory_graph.h"
#include "reputation/runtime/rvn_rts.h"
#include "reputation/storage/flat/tests/image_samples.h"

namespace {

using namespace NSystemGraph;
using flat_samples::bytes_of;
using flat_samples::item_int32;
using flat_samples::item_uint64;
using flat_samples::item_wide;

// Copies the bytes out because an offset need not be aligned for T. There is no bounds check, so
// offset plus sizeof(T) must lie within the image.
template <typename T>
T at(const CFlatStorage& image, std::uint64_t offset) {
    T v;
    std::memcpy(&v, image.Data() + offset, sizeof v);
    return v;
}

// Payloads live on RvnRts's heap: every test gives back what it took.
class FlatImages : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(Rvn::RvnAllocCount(), baseline_); }
    std::uint64_t baseline_ = Rvn::RvnAllocCount();
};

TEST_F(FlatImages, EntityLayoutByMainComponentType) {
    MainComponent process;
    process.process = {0x1234, 7, 0xAABBCCDDEEFF0011};
    MainComponent file;
    file.path = u"C:\\a.exe";
    MainComponent buffer;
    buffer.buffer = {u"script", 4096, u"ab12"};
    // Texts are stored as two-byte units with a terminator. "C:\a.exe" has 8 characters, so it
    // takes 2 * 9 = 18 bytes, and the buffer's texts take 14 and 10 bytes before the record. A
    // process key adds nothing, as it fits in the header.
    struct Case {
        MainComponentType type;
        const MainComponent* component;
        std::uint64_t data;  // bytes appended after the header
    } cases[] = {
        {MainComponentType::PROCESS, &process, 0},
        {MainComponentType::FILE, &file, 2 * 9},
        {MainComponentType::AMSI_BUFFER, &buffer, 2 * 7 + 2 * 5 + kAmsiRecordSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        CEntity e(5, 1000, c.type, *c.component, 42, 9, {});
        EXPECT_EQ(e.Length(), entity_at::kHeader + c.data);
        EXPECT_EQ(e.Cursor(), e.Length());
        EXPECT_EQ(at<std::uint32_t>(e, 0), e.Length());
        EXPECT_EQ(e.Timestamp(), 1000u);
        EXPECT_EQ(e.Type(), static_cast<std::uint32_t>(c.type));
        EXPECT_EQ(e.CreationEvent(), 42u);
        EXPECT_EQ(e.MainFile(), 9u);
        EXPECT_FALSE(e.Terminated());
        // Without attributes both the count and the offset are 0, and no empty array is appended.
        EXPECT_EQ(at<std::uint64_t>(e, entity_at::kSlotCount), 0u);
        EXPECT_EQ(at<std::uint64_t>(e, entity_at::kSlots), 0u);
        // Every field is compared for every type, so a file must also read back with the default
        // process key and buffer.
        auto read = e.GetMainComponent();
        EXPECT_EQ(std::memcmp(&read.process, &c.component->process, sizeof read.process), 0);
        EXPECT_EQ(read.path, c.component->path);
        EXPECT_EQ(read.buffer.name, c.component->buffer.name);
        EXPECT_EQ(read.buffer.size, c.component->buffer.size);
        EXPECT_EQ(read.buffer.sha256, c.component->buffer.sha256);
    }
    // The AMSI record follows its two texts: name, then SHA-256, then the record.
    CEntity b(6, 0, MainComponentType::AMSI_BUFFER, buffer, 0, 0, {});
    // The header points to the record, not to the texts. The name takes 14 bytes from the header's
    // end and the SHA-256 text the next 10, so the record starts 24 bytes after the header and
    // holds both text offsets.
    std::uint64_t record = at<std::uint64_t>(b, entity_at::kComponent);
    EXPECT_EQ(record, entity_at::kHeader + 14 + 10);
    EXPECT_EQ(at<std::uint64_t>(b, record), entity_at::kHeader);
    EXPECT_EQ(at<std::uint64_t>(b, record + 16), entity_at::kHeader + 14);
}

TEST_F(FlatImages, AttributesRoundTripThroughSlots) {
    // The low four bits of an id state its value type, for example 6 for wide text and 7 for
    // narrow. Each item here has to match its id, or reading it back would throw.
    AttributeMap map;
    map[0x100002] = item_int32(0);  // present, value 0
    map[0x100004].set_uint32(0xFFFFFFFF);
    map[0x100003].set_int64(-5);
    map[0x100005] = item_uint64(1ull << 40);
    map[0x100006] = item_wide(u"wide text");
    map[0x100007].set_string("narrow");
    // The zero bytes inside show that a buffer is copied by its length and does not stop at the
    // first zero.
    std::uint8_t raw[] = {1, 0, 2, 0, 3};
    map[0x100008].set_payload(raw, sizeof raw, Rvn::ATTR_TYPE_BUFFER);
    std::int32_t list[] = {1, -2, 3};
    map[0x100009].set_payload(list, sizeof list, Rvn::ATTR_TYPE_INT32_LIST);
    // Together with the int32 item set to 0, this checks that "no value" and "value 0" stay
    // distinct in a slot.
    map[0x100014].set_type(Rvn::ATTR_TYPE_UINT32);  // no value

    CEntity e(1, 0, MainComponentType::PROCESS, {}, 0, 0, map);
    EXPECT_EQ(at<std::uint64_t>(e, entity_at::kSlotCount), map.size());
    auto slots = e.GetAttributeSlots();
    ASSERT_EQ(slots.size(), map.size());
    // Ascending ids; the slot array comes last.
    EXPECT_EQ(slots.front().Id(), 0x100002u);
    EXPECT_EQ(slots.back().Offset() + kAttributeSlotSize, e.Length());

    auto back = ReadAttributeItems(slots);
    ASSERT_EQ(back.size(), map.size());
    for (const auto& [id, item] : map) {
        SCOPED_TRACE(id);
        const auto& r = back.at(id);
        EXPECT_EQ(r.type, item.type);
        EXPECT_EQ(r.has_value, item.has_value);
        EXPECT_EQ(r.length, item.length);
        EXPECT_EQ(r.type_fixed, 1);
        // Payloads are separate allocations, so their bytes are compared and not their pointers.
        // An item without a value must come back with scalar 0.
        if (item.owns_payload() && item.has_value)
            EXPECT_EQ(std::memcmp(r.payload, item.payload, item.length), 0);
        else
            EXPECT_EQ(r.scalar, item.has_value ? item.scalar : 0);
    }
}

TEST_F(FlatImages, EventLayoutProvidersTrustsAndAttributes) {
    AttributeMap event_attrs, actor_attrs, target_attrs;
    event_attrs[0x300004].set_uint32(3);
    actor_attrs[0x300005] = item_uint64(4);
    target_attrs[0x300006] = item_wide(u"t");
    // Both providers are on the actor's side, and the target has none, which covers the filled and
    // the empty list in one event.
    EntityContext actor{&actor_attrs, {{7, 30, 0.5, 2.0, 0, "p7", "c7"}, {8, 90, 1.0, 1.0, 0x08, "", ""}}, 40, 45};
    EntityContext target{&target_attrs, {}, 60, 70};
    CEvent ev(11, 1, 2, {6, 555, &event_attrs}, actor, target);

    EXPECT_EQ(ev.Id(), 11u);
    EXPECT_EQ(ev.Time(), 555u);
    EXPECT_EQ(ev.Actor(), 1u);
    EXPECT_EQ(ev.Target(), 2u);
    EXPECT_EQ(ev.Type(), 6u);
    EXPECT_EQ(ev.InitialActorReputation(), 40);
    EXPECT_EQ(ev.FinalActorReputation(), 45);
    EXPECT_EQ(ev.InitialTargetReputation(), 60);
    EXPECT_EQ(ev.FinalTargetReputation(), 70);
    EXPECT_EQ(at<std::uint32_t>(ev, 0), ev.Length());

    // The actor's provider texts are the first appends.
    auto providers = ev.GetActorProviders();
    ASSERT_EQ(providers.size(), 2u);
    // A provider record keeps the offset of its name at byte 32 and that of its content at byte
    // 40. The first name directly follows the event header.
    EXPECT_EQ(at<std::uint64_t>(ev, providers[0].Offset() + 32), event_at::kHeader);
    EXPECT_EQ(providers[0].ProviderId(), 7);
    EXPECT_EQ(providers[0].Trust(), 30);
    EXPECT_EQ(providers[0].Confidence(), 0.5);
    EXPECT_EQ(providers[0].Weight(), 2.0);
    EXPECT_EQ(providers[0].Name(), "p7");
    EXPECT_EQ(providers[0].Content(), "c7");
    EXPECT_EQ(providers[0].Status(), 2u);  // both below 50
    EXPECT_EQ(providers[1].Status(), 3u);  // flag 0x08
    EXPECT_EQ(providers[1].Name(), "");
    EXPECT_TRUE(ev.GetTargetProviders().empty());
    // An empty provider list is stored as offset 0, like an empty slot array.
    EXPECT_EQ(at<std::uint64_t>(ev, event_at::kTargetProviders), 0u);

    EXPECT_EQ(ReadAttributeItems(ev.GetEventAttributeSlots()).at(0x300004).get_uint32(), 3u);
    EXPECT_EQ(ReadAttributeItems(ev.GetActorAttributeSlots()).at(0x300005).get_uint64(), 4u);
    // The text is copied into a string at once, because the map that owns it is a temporary and
    // ends with this statement.
    EXPECT_EQ(std::u16string(ReadAttributeItems(ev.GetTargetAttributeSlots()).at(0x300006).get_wstring()), u"t");
    // The target's slot array is the last append.
    EXPECT_EQ(at<std::uint64_t>(ev, event_at::kTargetSlots) + kAttributeSlotSize, ev.Length());
}

TEST_F(FlatImages, ProviderStatusTable) {
    // Flags win over trust: {30, 30} alone gives 2, but 0x08, 0x40 and 0x80 turn it into 3, 5 and
    // 4. Without flags, a provider trust of 0 or of 50 and more gives 0. Below that, the final
    // trust decides: under 50 gives 2, over 50 gives 1, and exactly 50 gives 0.
    struct Case {
        std::uint16_t final_trust, trust;
        std::uint32_t flags, status;
    } cases[] = {
        {30, 30, 0x08, 3}, {30, 30, 0x40, 5}, {30, 30, 0x80, 4}, {30, 50, 0, 0}, {30, 0, 0, 0},
        {50, 30, 0, 0},    {30, 30, 0, 2},    {70, 30, 0, 1},    {70, 70, 0, 0}, {30, 70, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProviderStatus(c.final_trust, c.trust, c.flags), c.status) << c.final_trust << " " << c.trust;
}

TEST_F(FlatImages, SlotTypeMustMatchItsIdExceptUnderIdZero) {
    AttributeMap map;
    map[0x500007].set_string("x");
    CEntity e(1, 0, MainComponentType::PROCESS, {}, 0, 0, map);
    auto image = bytes_of(e);
    std::uint64_t slot = at<std::uint64_t>(e, entity_at::kSlots);
    std::uint32_t wrong_id = 0x500006;
    // A slot starts with its id. Only those four bytes change, so the slot still says type 7 while
    // the new id asks for type 6.
    std::memcpy(image.data() + slot, &wrong_id, 4);
    CEntity wrong(1, std::make_shared<const std::vector<std::uint8_t>>(image));
    try {
        ReadAttributeItems(wrong.GetAttributeSlots());
        ADD_FAILURE() << "no type-check error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "RvnComplexItem TypeCheck Failed: ExpectedDataType[ 0x6], ActualDataType[0x7]");
    }
    // Id 0 states no type, so the slot's own type 7 is accepted and the item is marked as not
    // fixed to a type. The entity above has its own copy of the image and is not affected by this
    // second change.
    std::uint32_t no_id = 0;
    std::memcpy(image.data() + slot, &no_id, 4);
    CEntity anonymous(1, std::make_shared<const std::vector<std::uint8_t>>(image));
    auto items = ReadAttributeItems(anonymous.GetAttributeSlots());
    EXPECT_STREQ(items.at(0).get_string(), "x");
    EXPECT_EQ(items.at(0).type_fixed, 0);
}

// A damaged image viewed inside a larger buffer: whatever lies past the image's length
// must never be read, and an extent that leaves the image is an error, not a short read.
TEST_F(FlatImages, ExtentsMustLieWhollyInsideTheImage) {
    AttributeMap map;
    map[0x600004].set_uint32(1);
    map[0x600006] = item_wide(u"n");
    CEntity e(1, 0, MainComponentType::PROCESS, {}, 0, 0, map);
    CEntity file(1, 0, MainComponentType::FILE, {.path = u"p"}, 0, 0, {});
    // With no attributes on either side, the target's provider array is the last thing in the
    // event, so taking one byte off the length cuts into it.
    EntityContext side{nullptr, {{1, 20, 1, 1, 0, "name", "content"}}, 0, 0};
    CEvent ev(2, 1, 1, {}, side, side);
    // Byte 40 of a provider record holds the offset of its content. "content" has 7 characters, so
    // an image that ends at content + 7 holds the whole text but not its terminator.
    const std::uint64_t content = at<std::uint64_t>(ev, ev.GetActorProviders()[0].Offset() + 40);
    const std::uint64_t content_end = content + 7;  // where its terminator sits

    using Read = std::function<void(const std::uint8_t*, std::uint64_t)>;
    // Each case pairs an intact source image with the length the reader is told, so a case can
    // damage the extent without changing a byte.
    struct Case {
        const char* what;
        const CFlatStorage* source;
        std::uint64_t length;  // of the damaged image
        Read read;
    } cases[] = {
        {"slot array one byte short", &e, e.Length() - 1,
         [](const std::uint8_t* d, std::uint64_t n) { CEntity(1, d, n, nullptr).GetAttributeSlots(); }},
        {"provider array one byte short", &ev, ev.Length() - 1,
         [](const std::uint8_t* d, std::uint64_t n) { CEvent(1, d, n, nullptr).GetTargetProviders(); }},
        {"slot count past the end", &e, e.Length(),
         [](const std::uint8_t* d, std::uint64_t n) {
             CEntity i(1, d, n, nullptr);
             // The array holds two slots and ends with the image, so a third one would start
             // exactly at the end.
             i.GetSlots(3, i.Read<std::uint64_t>(entity_at::kSlots));
         }},
        {"slot count overflowing", &e, e.Length(),
         [](const std::uint8_t* d, std::uint64_t n) {
             CEntity i(1, d, n, nullptr);
             // This count times the slot size does not fit in 64 bits. A check that simply
             // multiplied could wrap round to a small size and accept it.
             i.GetSlots((1ull << 60) + 1, i.Read<std::uint64_t>(entity_at::kSlots));
         }},
        {"provider count overflowing", &ev, ev.Length(),
         [](const std::uint8_t* d, std::uint64_t n) {
             CEvent i(1, d, n, nullptr);
             // The count is chosen to wrap: multiplied by the record size it comes out, modulo
             // 2^64, as at least one and less than two records. Such a size could seem to fit, so
             // the limit has to be tested without overflow.
             i.GetProviderRecords((~0ull / kProviderRecordSize) + 2, i.Read<std::uint64_t>(event_at::kActorProviders));
         }},
        {"path terminator outside", &file, file.Length() - 2,
         [](const std::uint8_t* d, std::uint64_t n) { CEntity(1, d, n, nullptr).GetMainComponent(); }},
        {"provider content terminator outside", &ev, content_end,
         [content](const std::uint8_t* d, std::uint64_t n) { CEvent(1, d, n, nullptr).ReadNarrow(content); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The buffer keeps the full image even where the case states a shorter length. A read
        // beyond that length would succeed unnoticed, so the exception is what proves the check.
        auto backing = bytes_of(*c.source);
        EXPECT_THROW(c.read(backing.data(), c.length), FlatImageError);
    }

    // Offsets at or past the end read as absent.
    auto image = bytes_of(e);
    CEntity whole(1, image.data(), image.size(), nullptr);
    // An offset outside the image counts as "nothing there" and gives an empty result. An array
    // that starts inside and runs out, as in the cases above, throws instead.
    EXPECT_TRUE(whole.GetSlots(1, image.size()).empty());
    EXPECT_TRUE(whole.GetSlots(1, ~0ull).empty());
    EXPECT_EQ(whole.ReadWide(image.size()), u"");
    EXPECT_EQ(whole.ReadNarrow(~0ull), "");
    // Header fields past the end of a short image read as 0.
    CEntity shorter(1, image.data(), 20, nullptr);
    EXPECT_EQ(shorter.Type(), 0u);
    EXPECT_EQ(shorter.MainFile(), 0u);
    // The slot count and offset lie beyond these 20 bytes and read as 0, which means no attributes
    // and is no error.
    EXPECT_TRUE(shorter.GetAttributeSlots().empty());
}

TEST_F(FlatImages, AmsiRecordAcrossTheEndIsAnError) {
    CEntity b(6, 0, MainComponentType::AMSI_BUFFER, {.buffer = {u"n", 3, u"s"}}, 0, 0, {});
    auto backing = bytes_of(b);
    // The record is the last append, and the spare bytes keep the whole of it in readable memory.
    // The missing byte can therefore be noticed only through the stated length.
    backing.resize(backing.size() + 64, 0);
    CEntity cut(6, backing.data(), b.Length() - 1, nullptr);
    EXPECT_THROW(cut.GetAmsiBufferComponent(), FlatImageError);
    EXPECT_THROW(cut.GetMainComponent(), FlatImageError);
}

TEST_F(FlatImages, PayloadsThatCannotBeCopiedReadWithoutValue) {
    // Slots built by hand in a bare image: value offsets and lengths as a damaged store has them.
    std::vector<std::uint8_t> image(entity_at::kHeader + 4 * kAttributeSlotSize + 8, 0);
    // The slots sit directly after the header and leave 8 bytes at the end for text, so the image
    // ends at texts + 8.
    const std::uint64_t texts = entity_at::kHeader + 4 * kAttributeSlotSize;
    const char16_t unterminated[] = {u'a', u'b'};
    // Fills 4 of the 8 bytes and leaves zeros after them. A reader that looked past the slot's
    // length of 4 would find a terminator there, which must not count.
    std::memcpy(image.data() + texts, unterminated, 4);
    AttributeSlot slots[4] = {
        {0x700006, 6, {}, 4, texts},                     // wide text without its terminator
        {0x700008, 8, {}, 9, texts},                     // runs one byte past the end
        {0x700108, 8, {}, 0x10000, texts},               // more than a payload may hold
        {0x700007, 7, {}, 2, image.size()},              // offset at the end
    };
    std::memcpy(image.data() + entity_at::kHeader, slots, sizeof slots);
    // The header's slot count and offset are set by hand too, otherwise the array would not be
    // found.
    std::uint64_t count = 4, offset = entity_at::kHeader;
    std::memcpy(image.data() + entity_at::kSlotCount, &count, 8);
    std::memcpy(image.data() + entity_at::kSlots, &offset, 8);
    CEntity e(1, image.data(), image.size(), nullptr);
    auto items = ReadAttributeItems(e.GetAttributeSlots());
    // Unlike a broken slot array, a broken payload does not throw. The item stays in the result
    // under its id, with its value absent and no memory allocated for it.
    ASSERT_EQ(items.size(), 4u);
    for (const auto& [id, item] : items) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(item.has_value);
        EXPECT_EQ(item.payload_bytes(), nullptr);
    }
}

TEST_F(FlatImages, ReplaceAttributesCutsAtTheFirstArray) {
    AttributeMap a, b;
    a[0x800004].set_uint32(1);
    b[0x800005] = item_uint64(2);
    EntityContext side{&a, {{1, 20, 1, 1, 0, "n", "c"}}, 10, 20};
    CEvent ev(1, 1, 2, {3, 4, &a}, side, side);
    // The event's own slot array comes first of the three, so its offset is the point where the
    // old arrays are cut off.
    std::uint64_t cut = at<std::uint64_t>(ev, event_at::kEventSlots);
    auto before = bytes_of(ev);

    ev.ReplaceAttributes(b, {}, b);
    // Skips the first four bytes, which hold the length and may change, and stops before the slot
    // counts and offsets, which are rewritten.
    EXPECT_TRUE(std::equal(before.begin() + 4, before.begin() + event_at::kEventSlotCount, ev.Data() + 4));
    // Provider texts and records lie before the cut and must stay byte for byte, since their
    // stored offsets are not adjusted.
    EXPECT_TRUE(std::equal(before.begin() + event_at::kHeader, before.begin() + cut, ev.Data() + event_at::kHeader));
    EXPECT_EQ(at<std::uint32_t>(ev, 0), ev.Length());
    EXPECT_EQ(ev.GetActorProviders()[0].Name(), "n");
    EXPECT_EQ(ReadAttributeItems(ev.GetEventAttributeSlots()).at(0x800005).get_uint64(), 2u);
    // An empty map clears that side: the old array is gone and its offset becomes 0.
    EXPECT_TRUE(ev.GetActorAttributeSlots().empty());
    EXPECT_EQ(at<std::uint64_t>(ev, event_at::kActorSlots), 0u);
    EXPECT_EQ(ReadAttributeItems(ev.GetTargetAttributeSlots()).size(), 1u);

    // No attribute array at all: nothing changes.
    EntityContext bare{nullptr, {}, 0, 0};
    CEvent empty(2, 1, 2, {}, bare, bare);
    auto untouched = bytes_of(empty);
    // With no array there is no cut point, so the new attributes are not added even though b is
    // not empty.
    empty.ReplaceAttributes(b, b, b);
    EXPECT_EQ(bytes_of(empty), untouched);

    // A cut point outside the image is refused and leaves the image as it was.
    for (std::uint64_t bad : {std::uint64_t{8}, std::uint64_t{before.size() + 1}, ~std::uint64_t{0}}) {
        // The three offsets cover each way to be wrong: 8 lies within the header, size + 1 lies
        // just past the end, and the largest value would overflow if anything were added to it.
        auto damaged = before;
        std::memcpy(damaged.data() + event_at::kEventSlots, &bad, 8);
        CEvent view(3, damaged.data(), damaged.size(), nullptr);
        EXPECT_THROW(view.ReplaceAttributes(b, b, b), FlatImageError) << bad;
        EXPECT_EQ(std::vector<std::uint8_t>(view.Data(), view.Data() + view.Length()), damaged);
    }
}

TEST_F(FlatImages, ReplaceMainComponentKeepsHeaderAndAttributes) {
    AttributeMap map;
    map[0x900006] = item_wide(u"kept");
    struct Case {
        MainComponentType type;
        MainComponent component;
        std::u16string text;
    } cases[] = {
        {MainComponentType::FILE, {.path = u"C:\\Users\\me\\secret.doc"}, u"C:\\Users\\*\\secret.doc"},
        {MainComponentType::AMSI_BUFFER, {.buffer = {u"C:\\Users\\me\\x.ps1", 77, u"beef"}}, u"x.ps1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        CEntity stored(3, 123, c.type, c.component, 45, 0, map);
        // Set before the replacement, because this flag is not a constructor argument and could
        // easily be lost when the image is rebuilt.
        stored.SetTerminated();
        auto bytes = bytes_of(stored);
        auto keep = bytes;
        CEntity e(3, bytes.data(), bytes.size(), nullptr);  // a view of the store's bytes
        // The text replaces the path of a file or the name of an AMSI buffer. The buffer's size
        // and SHA-256 are carried over.
        e.ReplaceMainComponent(c.text);
        EXPECT_EQ(bytes, keep);  // the stored bytes are not written
        EXPECT_FALSE(e.IsView());
        EXPECT_EQ(e.Timestamp(), 123u);
        EXPECT_EQ(e.CreationEvent(), 45u);
        EXPECT_TRUE(e.Terminated());
        EXPECT_EQ(e.Type(), static_cast<std::uint32_t>(c.type));
        auto m = e.GetMainComponent();
        if (c.type == MainComponentType::FILE) {
            EXPECT_EQ(m.path, c.text);
        } else {
            EXPECT_EQ(m.buffer.name, c.text);
            EXPECT_EQ(m.buffer.size, 77u);
            EXPECT_EQ(m.buffer.sha256, u"beef");
        }
        EXPECT_EQ(std::u16string(ReadAttributeItems(e.GetAttributeSlots()).at(0x900006).get_wstring()), u"kept");
        // Nothing of the old text is left in the image.
        auto text = c.type == MainComponentType::FILE ? c.component.path : c.component.buffer.name;
        // Text may start at an even or an odd byte, and one row of two-byte units sees only half
        // of the positions. The second string starts one byte later and is shortened so that it
        // still ends inside the image.
        std::u16string all(reinterpret_cast<const char16_t*>(e.Data()), e.Length() / 2);
        std::u16string all_odd(reinterpret_cast<const char16_t*>(e.Data() + 1), (e.Length() - 1) / 2);
        EXPECT_EQ(all.find(u"\\me\\"), std::u16string::npos);
        EXPECT_EQ(all_odd.find(u"\\me\\"), std::u16string::npos);
    }
    CEntity process(4, 1, MainComponentType::PROCESS, {.process = {1, 2, 3}}, 0, 0, map);
    auto before = bytes_of(process);
    // A process has no text of its own to replace, so the call changes nothing.
    process.ReplaceMainComponent(u"x");
    EXPECT_EQ(bytes_of(process), before);
}

TEST_F(FlatImages, NameFallsBackToTheStoredImageFile) {
    auto snapshot = std::make_shared<InMemorySnapshot>();
    CEntity file(10, 0, MainComponentType::FILE, {.path = u"C:\\app.exe"}, 0, 0, {});
    snapshot->PutEntity(10, bytes_of(file));
    // The process carries no path, so its name can come only from main file 10, and that takes a
    // snapshot.
    CEntity process(2, 0, MainComponentType::PROCESS, {}, 0, 10, {});
    EXPECT_EQ(process.get_name(), u"");  // no snapshot to read through
    EXPECT_EQ(process.GetMainFile(), nullptr);
    process.SetSnapshot(snapshot);
    EXPECT_EQ(process.get_name(), u"C:\\app.exe");
    ASSERT_TRUE(process.GetMainFile());
    EXPECT_EQ(process.GetMainFile()->Id(), 10u);

    // Main file 11 was never stored, so even with a snapshot the name is empty and nothing is
    // thrown.
    CEntity orphan(3, 0, MainComponentType::PROCESS, {}, 0, 11, {});
    orphan.SetSnapshot(snapshot);
    EXPECT_EQ(orphan.get_name(), u"");
    // A main file that is itself a process gives no name.
    snapshot->PutEntity(12, bytes_of(process));
    CEntity child(4, 0, MainComponentType::PROCESS, {}, 0, 12, {});
    child.SetSnapshot(snapshot);
    EXPECT_EQ(child.get_name(), u"");
}

TEST_F(FlatImages, CopyOnWriteAndStoredValue) {
    CEntity built(1, 0, MainComponentType::FILE, {.path = u"f"}, 0, 0, {});
    auto bytes = bytes_of(built);
    // An entity that owns its bytes hands them out as the value to store. An untouched view hands
    // out nothing, as there is nothing new to write back.
    EXPECT_EQ(built.attribute_list(), bytes);

    // The view points into bytes, so that vector has to stay alive and keep its storage while view
    // and copy use it.
    CEntity view(1, bytes.data(), bytes.size(), nullptr);
    EXPECT_TRUE(view.IsView());
    EXPECT_TRUE(view.attribute_list().empty());
    CEntity copy(view);  // a copy of a view views the same bytes
    EXPECT_EQ(copy.Data(), bytes.data());
    // A writer on a view works on a copy that starts from the viewed bytes.
    view.SetTerminated();
    EXPECT_NE(view.Data(), bytes.data());
    EXPECT_EQ(bytes[entity_at::kTerminated], 0);
    // After the write the entity owns its image, so the list now holds the full bytes, including
    // the flag just set.
    auto stored = view.attribute_list();
    ASSERT_EQ(stored.size(), bytes.size());
    EXPECT_EQ(stored[entity_at::kTerminated], 1);
    EXPECT_EQ(view.GetMainComponent().path, u"f");
    EXPECT_EQ(view.attribute_index(), view.Data());
}

}  // namespace
