// Bags filled and changed by fuzzed descriptions and operations (type codes, flags,
// lengths and payload bytes as another library might hand them over), and the text
// helpers over fuzzed text. Every payload and array must be back on the shared heap when
// the bags are gone.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "reputation/engine/values.h"
#include "reputation/runtime/rvn_rts.h"

namespace {

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    bool done() const { return at >= size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
    // Up to n bytes of the input, as a buffer of its own (so reads past it are caught).
    std::vector<std::uint8_t> bytes(std::size_t n) {
        n = std::min(n, size - std::min(at, size));
        std::vector<std::uint8_t> out(data + at, data + at + n);
        at += n;
        return out;
    }
};

void check(bool ok) {
    if (!ok) std::abort();
}

void check_bag(Rvn::IAttributeBag* bag) {
    for (std::uint64_t i = 0; i < bag->GetCount(); ++i) {
        Rvn::IAttribute* a = bag->GetAttribute(i);
        check(a != nullptr);
        check(a->GetLength() <= Rvn::kMaxPayloadBytes);
        check(a->IsEmpty() || a->GetType() != 1);
        a->GetCount();
    }
    check(bag->GetAttribute(bag->GetCount()) == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint64_t baseline = Rvn::RvnAllocCount();
    Input in{data, size};
    {
        // Payload sources kept alive while the descriptions point at them.
        std::vector<std::vector<std::uint8_t>> sources;
        std::vector<Rvn::RvnAttributeDesc> descs;
        std::size_t n = in.byte() % 12;
        for (std::size_t i = 0; i < n && !in.done(); ++i) {
            Rvn::RvnAttributeDesc d{};
            d.type = in.byte() % 12;
            d.key = in.u16();
            d.flags = in.byte();
            std::size_t len = in.u16() % 96;
            std::vector<std::uint8_t> bytes = in.bytes(len);
            if (d.type == Rvn::ATTR_TYPE_WSTRING || d.type == Rvn::ATTR_TYPE_CSTRING) {
                bytes.resize(bytes.size() + 2, 0);  // texts end in a terminator
            }
            if (d.type >= Rvn::ATTR_TYPE_WSTRING && d.type <= Rvn::ATTR_TYPE_INT32_LIST) {
                bytes.resize((bytes.size() + 3) / 4 * 4 + 4, 0);
                d.length = d.type == Rvn::ATTR_TYPE_INT32_LIST ? bytes.size() / 4 : bytes.size();
                sources.push_back(std::move(bytes));
                d.value = reinterpret_cast<std::uint64_t>(sources.back().data());
            } else {
                std::uint64_t v = 0;
                if (!bytes.empty()) std::memcpy(&v, bytes.data(), std::min<std::size_t>(bytes.size(), 8));
                d.value = v;
            }
            descs.push_back(d);
        }
        Rvn::AttributeBagComplexWrapper* bag = Rvn::AttributeBagComplexWrapper::create();
        Rvn::AttributeBagComplexWrapper* other = Rvn::AttributeBagComplexWrapper::create();
        check(bag->SetAttributes(descs.data(), descs.size()) == 0);
        check(other->copy_items(bag->items(), bag->GetCount()) == 0);
        while (!in.done()) {
            switch (in.byte() % 5) {
            case 0:
                check(bag->Resize(in.byte() % 20) == 0);
                break;
            case 1:
                if (bag->GetCount() < 256) check(bag->Append(other) == 0);
                break;
            case 2:
                if (Rvn::IAttribute* a = bag->FindAttribute(in.u16())) a->Clear();
                break;
            case 3: {
                std::vector<std::uint8_t> text = in.bytes(in.byte());
                text.push_back(0);
                Rvn::WideText wide;
                wide.from_utf8(reinterpret_cast<const char*>(text.data()));
                check(wide.count <= text.size());
                Rvn::NarrowText narrow;
                narrow.from_wide(wide.text);
                if (wide.text) check(std::strcmp(narrow.text, reinterpret_cast<const char*>(text.data())) == 0);
                break;
            }
            default:
                check(other->copy_items(bag->items(), bag->GetCount()) == 0);
                break;
            }
            check_bag(bag);
        }
        check_bag(other);
        bag->Release();
        other->Release();
    }
    check(Rvn::RvnAllocCount() == baseline);
    return 0;
}
