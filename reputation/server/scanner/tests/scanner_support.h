// What the scanner's tests and benchmark share: paths of the real profiler, the test rules
// content and the samples, a provider whose back-office services, reputation computation
// and updates are the caller's, the configuration and request records.
#pragma once

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "host/loader/loader.h"
#include "host/trust/system_path.h"
#include "reputation/engine/io/tests/install_folder.h"
#include "reputation/engine/item_ids.h"
#include "reputation/engine/providers/host/data_provider_host.h"
#include "reputation/interfaces/results.h"
#include "reputation/interfaces/targets.h"
#include "reputation/provider/scanner.h"
#include "reputation/server/scanner/scanner.h"
#include "testing/testing.h"

namespace ztk_test {

namespace fs = std::filesystem;
using namespace Ztk;

// Inline, so the files that include this header share one object for each path, built during
// static initialisation.
inline const fs::path kStage = halvo::testing::staging_install_dir();
inline const fs::path kFixtures = ZTK_FIXTURES;
inline const fs::path kSamples = ZTK_SAMPLES;

inline std::u16string system_path(const fs::path& p) { return host::trust::system_path_from_linux(p).value(); }

// The buffer is exactly the 16 bytes of an MD5 digest. A file that cannot be opened reads as
// empty, so the result is then the digest of no bytes.
inline std::vector<std::uint8_t> md5_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::uint8_t> out(16);
    unsigned n = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_md5(), nullptr);
    return out;
}

// Lower case, high half of the byte first: 0x3a gives digits[3] then digits[10], "3a". An empty
// vector gives an empty string.
inline std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

class Services final : public IRvnBOServices {
public:
    // Does nothing because this object is a member of TestProvider and goes away with it.
    void DeletingDestructor() override {}
    // The caller passes raw storage for a shared_ptr, two pointers or 16 bytes on a 64-bit build.
    // It is cleared first so that a null host leaves zeros. Otherwise a copy is constructed in
    // place, and the caller must destroy it to give the reference back.
    void DataProviderHost(void* out) override {
        std::memset(out, 0, 16);
        // Runs before host is tested, so the hook can still swap or clear the host for this very
        // call.
        if (on_host_asked) on_host_asked();
        if (host) new (out) std::shared_ptr<Rvn::IRvnDataProviderHost>(host);
    }
    void StorePointer(void* value) override { stored.store(value); }
    void* FetchPointer() override { return stored.load(); }
    std::uint32_t ProductIdentifier() override { return 16037; }
    const char16_t* HostVersion() override { return u"2.1.4.1590"; }

    std::shared_ptr<Rvn::CRvnDataProviderHost> host = std::make_shared<Rvn::CRvnDataProviderHost>();
    // Atomic, so a store and a fetch may come from different threads.
    std::atomic<void*> stored{nullptr};
    std::function<void()> on_host_asked;
};

// What the provider was asked.
struct Sent {
    std::int32_t kind;
    std::uint64_t count;
    // This list and the next two run in parallel: index i in each describes the i-th update of the
    // call.
    std::vector<std::uint32_t> reputations;
    std::vector<std::u16string> names;
    std::vector<std::string> rule_ids;
    bool evaluations_attribute;
};

class TestProvider final : public rvn_provider::RvnScanner {
public:
    IRvnBOServices* GetRvnBOServices() override { return &services; }
    RepErrorType ComputeReputation(TargetEx* target, EventRecordCopy*, std::uint32_t flags, Result** out) override {
        {
            // The lock covers the record of the call and is released before the result is built.
            // The seeded reputation and md5 are read without it, so set them before scans start on
            // other threads.
            std::lock_guard lock(mutex);
            computed.push_back({target->kind, static_cast<std::int32_t>(flags)});
        }
        RvnResultImpl* result = RvnResultImpl::create();
        result->code = 0;
        result->reputation = seeded;
        // The hash goes out with path targets alone, and when a test has set one; otherwise no bag
        // is attached here.
        if (target->kind == Rvn::kTargetPath && !md5.empty()) {
            Rvn::RvnItem item;
            item.id = RVN_ITEM_ID_FILE_MD5;
            item.value.set_payload(md5.data(), md5.size(), Rvn::ATTR_TYPE_BUFFER);
            result->bag = Rvn::AttributeBagComplexWrapper::create_from_items(&item, 1);
        }
        *out = result;
        return 0;
    }
    RepErrorType UpdateWithList(TargetEx* target, const Update* const* list, std::uint64_t count, std::uint32_t*,
                                std::uint32_t, Result** out) override {
        Sent u{target->kind, count, {}, {}, {}, false};
        for (std::uint64_t i = 0; i < count; ++i) {
            u.reputations.push_back(list[i]->reputation);
            u.names.push_back(list[i]->malware_name);
            // A null content id is recorded as an empty string, since std::string cannot be built
            // from null.
            u.rule_ids.push_back(list[i]->content_id ? list[i]->content_id : "");
        }
        // An item id keeps its type in the low byte, and the lookup takes the key without it:
        // 0x3000A8 >> 8 is 0x3000. A target with no bag records false.
        u.evaluations_attribute = target->bag && target->bag->FindAttribute(0x3000A8 >> 8) != nullptr;
        std::lock_guard lock(mutex);
        updates.push_back(std::move(u));
        if (out) *out = nullptr;
        return 0;
    }
    Services services;
    std::vector<std::uint8_t> md5;  // the target's, carried by the computed result
    std::uint32_t seeded = 0;       // the reputation computed for every target
    // Guards computed and updates; hold it to read them while scans may still be running.
    std::mutex mutex;
    std::vector<std::pair<std::int32_t, std::int32_t>> computed;  // kind, flag
    std::vector<Sent> updates;
};

// The scanner's configuration: the paths bag (ids by key) and the record.
class Configuration {
public:
    Configuration(const std::u16string& profiler, const std::u16string& content) {
        std::vector<Rvn::RvnItem> items;
        auto add = [&](std::uint32_t key, const std::u16string& text) {
            // An empty path leaves its key out of the bag altogether, which is how a test
            // configures a scanner without that path.
            if (text.empty()) return;
            items.emplace_back();
            // The shift binds before the or, so the key lands above the type byte: key 0x12 gives
            // 0x1200 with the type in the low eight bits.
            items.back().id = key << 8 | Rvn::ATTR_TYPE_WSTRING;
            items.back().value.set_wstring(text.c_str());
        };
        add(kZtkProfilerPathId, profiler);
        add(kZtkContentPathId, content);
        bag_ = Rvn::AttributeBagComplexWrapper::create_from_items(items.data(), items.size());
        record = {};
        record.size = sizeof(ZtkScanConfiguration);
        record.product_id = 16037;
        record.interface_version = 200;
        // The record carries a plain pointer; the reference behind it is bag_'s, dropped by the
        // destructor, so keep this object alive while the record is in use.
        record.paths = bag_;
        record.security_level = 2;
    }
    ~Configuration() {
        if (bag_) bag_->Release();
    }
    // A copy would hold the same bag_ and release it a second time.
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    ZtkScanConfiguration record;

private:
    Rvn::IAttributeBag* bag_ = nullptr;
};

inline std::u16string real_profiler() { return system_path(kStage / "libRvnProfiler.so"); }
inline std::u16string test_content() { return system_path(kFixtures / "libZtkRulesFixture.so"); }

// A request for an on-demand scan of a file by this process.
struct Request {
    explicit Request(const fs::path& file, std::uint32_t kind = 0, std::uint32_t object_kind = 1)
        : path(system_path(file)) {
        // Fields not set below stay zero or null.
        std::memset(&record, 0, sizeof record);
        record.size = sizeof record;
        record.kind = kind;
        record.initiator_pid = static_cast<std::uint32_t>(getpid());
        record.object_kind = object_kind;
        // Points into this object's own path string, so the request must outlive the scan. A
        // copied Request would still point at the original's text.
        record.object_path = path.c_str();
        record.first_text = nullptr;
    }
    std::u16string path;
    ZtkScanRequest record;
};

// The pointer an initialised scanner keeps with the provider's back-office services: its
// evaluation interface, which the event model calls.
inline void* stored_form(IZtkScanner* scanner) {
    // Goes down to the concrete class, then up to the other base. The two bases can sit at
    // different addresses, and a void pointer is compared as it stands, so casting the scanner
    // straight to void* could fail to match the stored value. The scanner must really be a
    // ZtkScanner, as the cast is unchecked.
    return static_cast<NReputation::IZtkScannerEvaluation*>(static_cast<Ztk::Client::ZtkScanner*>(scanner));
}

// Flags passed in replace the default rather than add to it, so include kZtkNoUpdateRecords again
// if it is still wanted.
inline ZtkScanOptions options(std::uint32_t flags = kZtkNoUpdateRecords) {
    ZtkScanOptions o{};
    o.size = sizeof o;
    o.flags = flags;
    return o;
}

}  // namespace ztk_test
