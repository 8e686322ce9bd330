// halvo-trace: trace sessions of the effective user, and their events as text.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/halvo-trace/trace_tool.h"
#include "tools/tool_root.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string out, err;
    bool root_likely = false;
    int rc = halvo::trace_tool::run(args, out, err, &root_likely);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    std::fflush(stdout);
    if (root_likely) halvo::tools::say_where_on_failure("halvo-trace", rc);
    return rc;
}
