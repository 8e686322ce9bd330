// An attribute provider over a map the test fills: what the record writers and the
// back-ends read of a looked-up object.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "reputation/interfaces/attribute_provider.h"

namespace communicator_tests {

struct MapProvider : Rvn::IRvnAttributeProvider {
    std::map<std::uint32_t, Rvn::RvnComplexItem> values;

    Rvn::RvnComplexItem GetAttribute(std::uint32_t id) override {
        auto it = values.find(id);
        return it == values.end() ? Rvn::RvnComplexItem() : it->second;
    }
    std::uint64_t GetAttributeCount() override { return values.size(); }
    void Clear() override { values.clear(); }
    std::uint32_t GetAttributes(std::uint64_t& count, Rvn::RvnItem*& array) override {
        array = Rvn::ComplexItemArray::allocate(values.size());
        count = 0;
        for (auto& [id, v] : values) {
            array[count].id = id;
            array[count++].value = v;
        }
        return 0;
    }
    MapProvider& U32(std::uint32_t id, std::uint32_t v) {
        values[id].set_uint32(v);
        return *this;
    }
    MapProvider& U64(std::uint32_t id, std::uint64_t v) {
        values[id].set_uint64(v);
        return *this;
    }
    MapProvider& Buffer(std::uint32_t id, const std::vector<std::uint8_t>& b) {
        values[id].set_payload(b.data(), b.size(), Rvn::ATTR_TYPE_BUFFER);
        return *this;
    }
    MapProvider& Wide(std::uint32_t id, const char16_t* t) {
        values[id].set_wstring(t);
        return *this;
    }
};

}  // namespace communicator_tests
