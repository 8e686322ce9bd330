// What the library's end-to-end tests and its benchmark share: the library loaded as the
// engine host loads it, the engine's five records for services on 127.0.0.1, a file
// lookup item, and a network namespace of the caller's own with a link that counts as
// online (so the connectivity monitor lets requests go).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/loader/loader.h"
#include "reputation/engine/config/records.h"
#include "reputation/engine/providers/attributes/services.h"
#include "reputation/interfaces/communicator_interface.h"
#include "testing/https/https.h"
#include "testing/testing.h"

namespace communicator_tests {

inline constexpr char kKey[] = "k3y-for-tests";
inline constexpr char16_t kKeyWide[] = u"k3y-for-tests";

// "RvnCommunicator.dll" (libRvnCommunicator.so) in `folder`, the engine's default name,
// through the verified load (left loaded, as the engine host leaves it while in use), and
// a new communicator; null when it cannot be had.
inline Rvn::IZtkServerCommunication* MakeCommunicator(const std::filesystem::path& folder) {
    const auto loaded = host::loader::load_library(folder / "RvnCommunicator.dll");
    if (!loaded.module) return nullptr;
    auto get = reinterpret_cast<Rvn::GetIZtkServerCommunicationFn>(
        GetProcAddress(loaded.module, "GetIZtkServerCommunication"));
    return get ? get() : nullptr;
}

// The build's 127.0.0.1 leaf under the cloud CA.
inline halvo::testing::https::Pem CloudLeaf(const char* cert, const char* key) {
    return {halvo::testing::read_file(cert), halvo::testing::read_file(key)};
}

// The calling thread in a new network namespace with a dummy link, or a veth pair where
// the kernel has no dummy links; null without root.
inline std::unique_ptr<halvo::testing::https::PrivateNetwork> OnlineNamespace() {
    using halvo::testing::https::PrivateNetwork;
    auto net = std::make_unique<PrivateNetwork>(PrivateNetwork::Options{true});
    return net->ok() ? std::move(net) : nullptr;
}

// The engine's five records for a cloud and a behaviour service at `host`.
struct Records {
    Rvn::ConfigurationRecords r;
    Records(bool cloud, bool story, const char16_t* host) {
        r.engine.cloud = cloud;
        r.engine.story_graph = story;
        r.engine.product_id = 16037;
        r.engine.client_name = u"Halvo";
        r.engine.client_version = u"2.5.0.17";
        r.engine.client_key_name = u"halvo-tests/1.0";
        r.engine.client_level_text = "3";  // "affid"
        for (Rvn::EngineSettings* s : {&r.cloud, &r.story_graph}) {
            s->server = host;
            std::u16string id = u"client-7", key = kKeyWide;
            s->client_id.assign_and_wipe(id);
            s->client_key.assign_and_wipe(key);
            s->query_by_sha256 = 1;
            s->max_retries = 0;
        }
    }
    std::array<const void*, 5> pointers() const { return r.communicator_pointers(); }
};

// A file lookup item: the four hashes and the size the cloud back-end sends.
struct FileItem {
    Rvn::RvnItem attributes[4];
    Rvn::ZtkLookupRequest request;
    explicit FileItem(std::uint8_t seed) {
        const std::uint32_t ids[] = {0x200268, 0x200168, 0x200368};
        const std::size_t sizes[] = {16, 20, 32};
        for (int i = 0; i < 3; ++i) {
            std::vector<std::uint8_t> hash(sizes[i], static_cast<std::uint8_t>(seed + i));
            attributes[i].id = ids[i];
            attributes[i].value.set_payload(hash.data(), hash.size(), Rvn::ATTR_TYPE_BUFFER);
        }
        attributes[3].id = 0x205925;
        attributes[3].value.set_uint64(4096);
        request.count = 4;
        request.items = attributes;
        request.kind = 1;
    }
    ~FileItem() { Rvn::ComplexItemArray::release(request.answer); }
    const Rvn::RvnComplexItem* Answer(std::uint32_t id) const {
        for (std::uint32_t i = 0; i < request.answer_count; ++i)
            if (request.answer[i].id == id) return &request.answer[i].value;
        return nullptr;
    }
};

}  // namespace communicator_tests
