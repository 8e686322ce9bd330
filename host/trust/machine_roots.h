// The machine's trusted code-signing roots: PEM files an administrator places in a folder
// under the data folder (none by default). They stand where a machine's root store stands
// for judging other makers' signed files (the trust library's signer listing); they never
// choose the anchors of our own modules, which stay the pinned root alone.
//
// The folder must be owned privately (root, or the program's own user; neither group nor
// others may write it) and is opened without following a link anywhere on its path;
// otherwise no root counts. Each file "*.pem" in it must be a regular file, not a link,
// owned privately too, at most 1 MiB, and hold only self-signed CA certificates that may
// issue code-signing certificates (RootSet::add_pem); a file that fails counts for
// nothing and the others still count. Refusals are logged (component "trust").
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/trust/trust.h"

namespace host::trust {

// <data folder>/trust/roots.
std::filesystem::path machine_roots_dir();

struct LoadedRoots {
    std::shared_ptr<const RootSet> roots;  // never null; empty when absent or refused
    std::string refused;                   // why the folder was refused; empty when it counts
    std::vector<std::string> skipped;      // "<file>: why" for each file left out
};
// Reads the folder now; an absent folder gives no roots and no refusal.
LoadedRoots load_machine_roots(const std::filesystem::path& dir);

// The roots of machine_roots_dir(), kept while the folder and its files are unchanged
// (identity, ctime and size of each), read again otherwise.
std::shared_ptr<const RootSet> machine_roots();

}  // namespace host::trust
