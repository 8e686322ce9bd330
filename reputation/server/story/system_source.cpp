// The versions a story-graph report carries, as the provider library reads them: the
// system's kernel32.dll product version, the installed components', the library's own.
// Compiled into the library itself, never into an archive, so the source is set whenever
// the library loads.
#include <string>

#include "reputation/engine/host/statistics_communicator_queries/statistics.h"
#include "reputation/engine/io/module_services.h"
#include "reputation/server/story/story_export.h"
#include "reputation/storage/files/rvn_util.h"

namespace {

Rvn::StorySystemVersions read_versions() {
    Rvn::StorySystemVersions v;
    // major | minor << 16 | build << 32 | revision << 48; 0 when unreadable.
    if (std::uint64_t os = get_own_file_version())
        v.os_version = std::to_string(os & 0xFFFF) + "." + std::to_string((os >> 16) & 0xFFFF);
    v.engrix = Rvn::get_engine_version();
    v.engrix_content = Rvn::get_content_version();
    v.kernix = Rvn::get_system_core_version();
    v.rvn = Rvn::get_module_version().text;
    return v;
}

[[maybe_unused]] const bool installed = (Rvn::SetStorySystemSource(read_versions), true);

}  // namespace
