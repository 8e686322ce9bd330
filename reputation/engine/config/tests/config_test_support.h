// A settings bag and block built for one test, and the readers' trace lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "reputation/engine/config/settings.h"
#include "reputation/engine/values.h"
#include "testing/testing.h"

namespace config_test {

// Host settings by number; `block()` hands them over in a settings block.
class Settings {
public:
    // The value passes through uint32_t first, so a negative number is zero-extended and not
    // sign-extended: -1 is stored as 0x00000000FFFFFFFF.
    Settings& i32(std::uint32_t key, std::int32_t v) {
        return add(key, Rvn::ATTR_TYPE_INT32, static_cast<std::uint64_t>(static_cast<std::uint32_t>(v)));
    }
    Settings& i64(std::uint32_t key, std::int64_t v) {
        return add(key, Rvn::ATTR_TYPE_INT64, static_cast<std::uint64_t>(v));
    }
    Settings& text(std::uint32_t key, std::u16string v) {
        // The descriptor keeps a raw pointer into the stored string. A deque leaves its elements
        // in place when it grows at the end; a vector could move them and leave earlier
        // descriptors dangling.
        texts_.push_back(std::move(v));
        return add(key, Rvn::ATTR_TYPE_WSTRING, reinterpret_cast<std::uint64_t>(texts_.back().c_str()));
    }
    Settings& narrow(std::uint32_t key, std::string v) {
        narrows_.push_back(std::move(v));
        return add(key, Rvn::ATTR_TYPE_CSTRING, reinterpret_cast<std::uint64_t>(narrows_.back().c_str()));
    }
    Settings& list(std::uint32_t key, std::vector<std::int32_t> v) {
        lists_.push_back(std::move(v));
        return add(key, Rvn::ATTR_TYPE_INT32_LIST, reinterpret_cast<std::uint64_t>(lists_.back().data()),
                   lists_.back().size());
    }
    // Setting 4 carries the JSON configuration. Each byte becomes one UTF-16 unit without
    // decoding, so keep the text to ASCII.
    Settings& json(const std::string& utf8) { return text(4, std::u16string(utf8.begin(), utf8.end())); }

    // The bag is created on the first call and reused afterwards, and each call passes every
    // descriptor added so far. This object keeps its reference until it is destroyed, so it must
    // outlive any block that points to the bag.
    Rvn::IAttributeBag* bag() {
        if (!bag_) bag_ = Rvn::AttributeBagComplexWrapper::create();
        EXPECT_EQ(bag_->SetAttributes(descs_.data(), descs_.size()), 0u);
        return bag_;
    }
    ~Settings() {
        if (bag_) bag_->Release();
    }

private:
    Settings& add(std::uint32_t key, std::uint32_t type, std::uint64_t value, std::uint64_t length = 0) {
        descs_.push_back(Rvn::RvnAttributeDesc{value, length, key, type, 0, 0});
        return *this;
    }
    std::vector<Rvn::RvnAttributeDesc> descs_;
    std::deque<std::u16string> texts_;
    std::deque<std::string> narrows_;
    std::deque<std::vector<std::int32_t>> lists_;
    Rvn::AttributeBagComplexWrapper* bag_ = nullptr;
};

inline const std::uint32_t kServiceScanners[] = {0x1011, 0x1021, 0x1041, 0x1081, 0x1091, 0x10F1};

// The block holds plain pointers and takes no reference on either bag. The count below is written
// by hand and must match kServiceScanners.
inline Rvn::SettingsBlock make_block(Rvn::IAttributeBag* settings, Rvn::IAttributeBag* paths = nullptr) {
    Rvn::SettingsBlock b{};
    b.size = sizeof b;
    b.product_id = 16037;
    b.client_name = u"Halvo";
    b.client_version = u"2.1.4.1590";
    b.scanner_ids = kServiceScanners;
    b.scanner_id_count = 6;
    b.settings = settings;
    b.module_paths = paths;
    return b;
}

// The readers' trace lines while it lives.
class TraceLines {
public:
    TraceLines() {
        // The object is made current before the sink is registered, so the first line already has
        // a place to go. The destructor undoes this in reverse.
        current() = this;
        Rvn::set_config_trace_sink(&TraceLines::sink);
    }
    ~TraceLines() {
        Rvn::set_config_trace_sink(nullptr);
        current() = nullptr;
    }
    std::string all() {
        std::lock_guard lock(mutex_);
        std::string s;
        for (const auto& l : lines_) s += l + "\n";
        return s;
    }

private:
    // The sink is a plain function without a context argument, so it finds its object through this
    // single slot. Keep only one TraceLines alive at a time.
    static TraceLines*& current() {
        static TraceLines* c = nullptr;
        return c;
    }
    static void sink(unsigned level, const char* text) {
        TraceLines* t = current();
        if (!t) return;
        std::lock_guard lock(t->mutex_);
        t->lines_.push_back(std::to_string(level) + " " + text);
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace config_test
