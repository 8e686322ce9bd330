// Classifiers of paths and names: the location class of a file's folder, hexadecimal
// names, browser downloads, native-image folders, the selection criteria combining them,
// the depth of a path below a folder, and the command-threat table's lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "reputation/engine/rules/rules_boundary.h"

namespace rvn_content {

// A path split as the C runtime splits it: drive ("X:"), folder (up to its last
// separator, included), name without extension, extension from the last dot. Nullopt
// when a part does not fit 260 units with its terminator: such a path is not classified.
struct SplitWinPath {
    std::u16string_view drive, folder, name, extension;
};
std::optional<SplitWinPath> SplitPath(std::u16string_view path);

// FileLocationFlags bits.
inline constexpr std::int64_t kLocationTopFolder = 1;
inline constexpr std::int64_t kLocationUserDrop = 2;
inline constexpr std::int64_t kLocationBelowInstallRoot = 4;
inline constexpr std::int64_t kLocationDownload = 8;

// SelectionCriteria values.
inline constexpr std::uint64_t SELECTION_CRITERIA_HEX_FILENAME = 1;
inline constexpr std::uint64_t SELECTION_CRITERIA_INTERNET_DOWNLOAD = 2;
inline constexpr std::uint64_t SELECTION_CRITERIA_NATIVE_IMAGE_FILE = 3;

// The object's location bits; -1 when its path is unknown or too short.
std::int64_t GetFileLocationFlags(Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx,
                                  Rvn::IRvnBaseObject* object);
// The location bits of a path (-1 when too short or unsplittable).
std::int64_t FileLocationFlagsOf(std::u16string_view path);
bool IsBrowserImageName(std::u16string_view path);
bool IsHexFileName(std::u16string_view path);
bool IsInternetDownload(Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx, Rvn::IRvnBaseObject* actor,
                        Rvn::IRvnBaseObject* target);
bool IsNativeImagePath(Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx, Rvn::IRvnBaseObject* actor,
                       Rvn::IRvnBaseObject* target);
// Cached in helperCache slot 4; 0 for none.
std::uint64_t GetSelectionCriteria(Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx,
                                   Rvn::IRvnBaseObject* actor, Rvn::IRvnBaseObject* target);
bool MatchesBypassSelection(Rvn::IRvnRulesEngineHost* host, Rvn::RuleEventContext* ctx, Rvn::IRvnBaseObject* actor,
                            Rvn::IRvnBaseObject* target);
// Backslashes after the first occurrence of `folder` in `path` within [minimum, maximum].
bool IsPathDepthInRange(std::u16string_view path, std::u16string_view folder, std::uint32_t minimum,
                        std::uint32_t maximum);

// Builds the shared tables and compiles their expressions (the content's load calls it
// before any rule is built).
void BuildFrameworkTables();

// The number (from 1) of the command-threat table's deciding row for this rule key, 0 for
// none. A regular-expression limit throws std::runtime_error.
std::uint64_t MatchCommandLineTable(std::int32_t rule_key, std::u16string image_path, std::u16string_view command_line,
                                    std::uint32_t actor_reputation, std::uint64_t actor_category);

}  // namespace rvn_content
