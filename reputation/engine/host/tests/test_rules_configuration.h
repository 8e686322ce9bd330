// The configuration the engine host's tests start from: the signed test rules content and
// a client version that enables its rules.
#pragma once

#include <filesystem>

#include "host/trust/system_path.h"
#include "reputation/engine/config/configuration_store.h"

namespace engine_host_tests {

inline void publish_test_rules_configuration() {
    auto next = Rvn::configuration_store().copy_current();
    next->engine.rules_content_path =
        host::trust::system_path_from_linux(std::filesystem::path(RVN_ENGINE_RULES_FIXTURES) /
                                            "libRulesContentFixture.so")
            .value();
    next->engine.client_version = u"2.5.0.17";
    next->engine.product_id = 16037;
    Rvn::configuration_store().publish(std::move(next));
}

}  // namespace engine_host_tests
