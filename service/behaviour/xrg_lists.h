// The ransomware guard's folder and extension lists ("hexward_folders",
// "hexward_extensions"): tokens separated by "|", read up to the first empty one; "+" or
// no sign includes, "-" excludes. Folder tokens "$(FOLDERID_AllUsersProfileFolders)" and
// "$(FOLDERID_AllUsersDesktopDocuments)" (any case) stand for every user's profile, or
// Documents and Desktop, folders ("<folder>\**"); others have their $(Name) placeholders
// expanded. The value comes from settings an administrator writes: it is bounded (a
// longer value, or more entries, is cut at the bound and logged), never trusted further.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::xrg {

struct list_entry {
    bool include = true;
    std::u16string pattern;
    bool operator==(const list_entry&) const = default;
};

enum class list_kind { extensions, folders };

// Where folder tokens look (tests give their own).
struct list_sources {
    std::function<std::vector<std::u16string>()> profile_folders;
    std::function<std::vector<std::u16string>()> documents_and_desktops;
    std::function<std::u16string(std::u16string_view)> expand;
};

inline constexpr std::size_t kMaxListChars = 32768;
inline constexpr std::size_t kMaxListEntries = 1024;

std::vector<list_entry> string_to_list(std::u16string_view value, list_kind kind, const list_sources& sources);

// The service's own: the machine's user profiles, the users' special folders, the
// placeholder expansion of the platform.
list_sources default_list_sources();

}  // namespace halvo::xrg
