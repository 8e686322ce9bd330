// The shipped libRvnProvider.so as the service drives it: loaded through the verified
// load, bound by CreateFactory, made with the service's settings and module paths (the
// signed test rules library and the signed communicator double), started with the
// service's 64-byte block (product 16037).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "host/loader/loader.h"
#include "reputation/engine/demo/tests/demo_support.h"
#include "reputation/interfaces/records.h"
#include "reputation/interfaces/rvn_provider.h"
#include "testing/testing.h"

namespace engine_demo {

using Result = IRvnProviderV1::Result;

const char16_t kEngineConfiguration[] = u"{}";
const char16_t kWeights[] =
    uR"({"reputation_providers": [{"id": 4129, "weight": 1, "version": "*", "content": "*"}]})";
const std::uint32_t kScannerIds[] = {0x1011, 0x1021, 0x1041, 0x1081, 0x1091, 0x10F1};

struct Shipped {
    Rvn::IFactory* factory = nullptr;
    Rvn::IAttributeBag* settings = nullptr;
    Rvn::IAttributeBag* paths = nullptr;
    IRvnProvider_Internal* provider = nullptr;
    std::u16string rules = wide(kRulesLibrary), communicator = wide(kCommunicator);

    Shipped() {
        point_install_folder_at_stage();
        // Left loaded, as the service leaves it.
        HMODULE module =
            host::loader::load_library(halvo::testing::staging_install_dir() / "libRvnProvider.so").module;
        if (!module) return;
        auto create = reinterpret_cast<CreateFactoryFn>(GetProcAddress(module, "CreateFactory"));
        if (!create || !(factory = create())) return;
        void* out = nullptr;
        if (factory->CreateObject(3, 1, &out) != 0) return;
        settings = static_cast<Rvn::IAttributeBag*>(out);
        if (factory->CreateObject(3, 1, &out) != 0) return;
        paths = static_cast<Rvn::IAttributeBag*>(out);
        const Rvn::RvnAttributeDesc setting_descs[] = {
            {reinterpret_cast<std::uint64_t>(kEngineConfiguration), 0, 4, Rvn::ATTR_TYPE_WSTRING, 0, 0},
            {reinterpret_cast<std::uint64_t>(kWeights), 0, 48, Rvn::ATTR_TYPE_WSTRING, 0, 0}};
        const Rvn::RvnAttributeDesc path_descs[] = {
            {reinterpret_cast<std::uint64_t>(rules.c_str()), 0, 1, Rvn::ATTR_TYPE_WSTRING, 0, 0},
            {reinterpret_cast<std::uint64_t>(communicator.c_str()), 0, 2, Rvn::ATTR_TYPE_WSTRING, 0, 0}};
        if (settings->SetAttributes(setting_descs, 2) != 0 || paths->SetAttributes(path_descs, 2) != 0)
            return;
        if (factory->CreateObject(1, 204, &out) != 0) return;
        provider = static_cast<IRvnProvider_Internal*>(out);
    }
    ~Shipped() {
        if (provider) provider->Release();
        if (paths) paths->Release();
        if (settings) settings->Release();
        if (factory) factory->Release();
    }
    // Phase and result of the start.
    std::pair<std::uint32_t, std::uint32_t> start() {
        // The last word is the module paths' bag.
        Rvn::ConfigBlock block{64,          16037, 0, u"Halvo", u"2.5.0.17",
                               kScannerIds, 6,     0, settings, reinterpret_cast<std::uint64_t>(paths)};
        provider->Initialize(&block);
        std::uint32_t result = 0;
        const std::uint32_t phase = provider->GetInitStatus(&result);
        return {phase, result};
    }
};

// A file-create event of this process for the path.
inline Rvn::CompactEventRecord file_create(const std::u16string& path) {
    static const char16_t context[] = u"demo";
    Rvn::CompactEventRecord r{};
    r.size = 104;
    r.kind = 1;
    r.context = context;
    r.first_text = u"C:\\usr\\bin\\install";
    r.initiator_pid = static_cast<std::uint32_t>(GetCurrentProcessId());
    r.object_kind = 1;
    r.operation = 0x1;
    r.object_path = path.c_str();
    return r;
}

}  // namespace engine_demo
