// What a tool says when it fails: the root it looked in. A tool run without the run
// script's environment (HALVO_ROOT, HALVO_INSTALL) looks in the system's own root.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "host/paths/paths.h"

namespace halvo::tools {

inline void say_where_on_failure(const char* tool, int rc) {
    if (rc == 0) return;
    const char* set = std::getenv("HALVO_ROOT");
    std::fprintf(stderr, "%s: looked in the root %s (run-time folder %s, data %s)%s\n", tool,
                 host::paths::state_root().c_str(), host::paths::run_dir().c_str(), host::paths::data_dir().c_str(),
                 set && *set ? "" : "; HALVO_ROOT is not set: scripts/run prints the environment to use");
}

}  // namespace halvo::tools
