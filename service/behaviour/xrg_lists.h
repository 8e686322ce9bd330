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
#include <system_error>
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

// Images a user trusted from an alert, by their SHA-256 digest (64 lower-case hexadecimal
// digits), kept in the setting "xrg_trusted_image_hashes": the guard leaves processes
// that execute such an image unwatched, and nothing else changes (the image's path is
// scanned as ever, and other content put under it is watched). The newest
// kMaxTrustedImages are kept.
inline constexpr std::size_t kMaxTrustedImages = 1024;
// invalid_argument for what is not such a digest; a failed write in the Win32 category.
std::error_code trust_image(std::u16string_view sha256);
bool is_trusted_image(std::u16string_view sha256);

}  // namespace halvo::xrg
