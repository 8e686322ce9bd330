// Typed values and sample images for the tests and the fuzz seeds of the flat images.
#pragma once

#include <utility>
#include <vector>

#include "reputation/storage/flat/flat_images.h"

namespace flat_samples {

// Copies the bytes out, so the vector stays valid after the image, often a temporary, is gone.
inline std::vector<std::uint8_t> bytes_of(const NSystemGraph::CFlatStorage& image) {
    return {image.Data(), image.Data() + image.Length()};
}

inline Rvn::RvnComplexItem item_int32(std::int32_t v) {
    Rvn::RvnComplexItem i;
    i.set_int32(v);
    return i;
}
inline Rvn::RvnComplexItem item_uint64(std::uint64_t v) {
    Rvn::RvnComplexItem i;
    i.set_uint64(v);
    return i;
}
inline Rvn::RvnComplexItem item_wide(const char16_t* text) {
    Rvn::RvnComplexItem i;
    i.set_wstring(text);
    return i;
}

// One attribute of every value type.
inline NSystemGraph::AttributeMap every_type() {
    NSystemGraph::AttributeMap map;
    map[0x2063A6] = item_wide(u"app.exe --flag");
    map[0x200465] = item_uint64(0x12);
    map[0x201194] = Rvn::RvnComplexItem{};
    map[0x201194].set_uint32(7);
    map[0x200002] = item_int32(-1);
    map[0x2004C7].set_string("narrow");
    // Only three bytes are given; the language zeroes the other 17, and sizeof passes all 20.
    const std::uint8_t digest[20] = {1, 2, 3};
    map[0x200168].set_payload(digest, sizeof digest, Rvn::ATTR_TYPE_BUFFER);
    const std::int32_t list[] = {4, 5};
    // The size is in bytes, not elements: two 32-bit values make 8.
    map[0x2005C9].set_payload(list, sizeof list, Rvn::ATTR_TYPE_INT32_LIST);
    map[0x2006A4].set_type(Rvn::ATTR_TYPE_UINT32);  // no value
    return map;
}

// Entity images of each main component type and an event image with both sides.
inline std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sample_images() {
    using namespace NSystemGraph;
    // Must outlive the contexts below, which hold its address.
    auto attrs = every_type();
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
    // Each image is a temporary that dies at the end of its keep call, so its bytes are copied at
    // once. The seed writer takes a name starting with "event" as an event image and any other as
    // an entity image, so a new sample's name must follow that.
    auto keep = [&out](std::string name, const CFlatStorage& image) { out.emplace_back(std::move(name), bytes_of(image)); };
    keep("entity_process", CEntity(1, 10, MainComponentType::PROCESS, {.process = {4, 0, 99}}, 5, 2, attrs));
    keep("entity_file", CEntity(2, 11, MainComponentType::FILE, {.path = u"C:\\Windows\\app.exe"}, 6, 0, attrs));
    keep("entity_amsi", CEntity(3, 12, MainComponentType::AMSI_BUFFER,
                                {.buffer = {u"script.ps1", 512, u"00ff"}}, 7, 2, {}));
    EntityContext actor{&attrs, {{1, 30, 0.5, 1.0, 0, "cloud", "c1"}, {2, 70, 1.0, 2.0, 0x80, "local", ""}}, 40, 45};
    EntityContext target{&attrs, {{3, 99, 1.0, 1.0, 0, "cert", "signed"}}, 60, 70};
    keep("event", CEvent(4, 1, 2, {6, 1234, &attrs}, actor, target));
    // No map and no providers on either side, so one context serves as both actor and target.
    EntityContext bare{nullptr, {}, 0, 0};
    keep("event_bare", CEvent(5, 1, 3, {4, 1, nullptr}, bare, bare));
    return out;
}

}  // namespace flat_samples
