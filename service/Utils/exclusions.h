// Exclusion sets built from the stored settings, and the editing of the stored list.
//
// An entry is "type|flags|path": type 3 is a file, or a folder with flags bit 2 (4);
// type 4 is an extension; flags bit 0 or 1 must be set. The entries this system writes:
// "3|3|<file>", "3|7|<folder>", "4|3|<extension>". A bare path (no "|") is a file.
// Entries with an empty path make no filter: "3|7|" would exclude every path that
// starts with a backslash, "4|3|" every name with a dot.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "service/Utils/scan_filters.h"
#include "service/Utils/seams.h"

namespace halvo {

// Roots: 1 is the full-scan section "Orq\ODS\FULLSCAN"; any other value the on-access
// section "Orq\OAS".
inline constexpr int exclusion_root_on_access = 0;
inline constexpr int exclusion_root_full_scan = 1;

class scan_exclusions {
public:
    virtual ~scan_exclusions() = default;
    virtual bool has_exclusions() const = 0;
    virtual bool is_excluded(const char16_t* path) const = 0;
    // The pass filter: true for a path no exclusion matches; empty without exclusions.
    virtual const scan_filter& filter() const = 0;
    virtual scan_filter& filter() = 0;
};

// A set read once from the root's settings ("Exclusion_enabled", "Exclusion_file"):
// the extra filters first, then one filter per stored entry. Bad entries are logged and
// skipped.
std::unique_ptr<scan_exclusions> make_scan_exclusions(int root, scan_filter_list extra_filters);
std::unique_ptr<scan_exclusions> make_oas_scan_exclusions();

namespace detail {

// The settings section a root names.
std::u16string_view exclusion_root_section(int root);

struct file_exclusions {
    std::error_code code;
    std::vector<std::u16string> entries;
    std::shared_ptr<utils::settings_section> fetcher;  // kept for writing back
};
// The stored entries, whether or not exclusions are enabled. no_link without settings.
file_exclusions get_file_exclusions(int root);

// Adds (operation other than 1) or removes (operation 1) one entry. Kind 4 is an
// extension, 7 a folder, any other a file. The list is kept sorted by UTF-16 units
// with no duplicates. Edits are serialised in this process, so none is lost.
// invalid_argument for an empty text or one holding "|"; a failed write is reported
// and returned in the Win32 category.
std::error_code add_exclusion(int root, int kind, int operation, std::u16string_view text);

// A list-of-strings setting: the stored list; the default when it is missing (one
// Normal line) or cannot be read (reported), or without a fetcher.
std::vector<std::u16string> read_string_list_setting(utils::settings_section* fetcher, std::u16string_view name,
                                                     std::vector<std::u16string> default_value = {});

struct exclusion_entry {
    int type = 1;
    unsigned flags = 0;
    std::optional<std::u16string> path;
};
exclusion_entry parse_exclusion(std::u16string_view entry);
// The filter of an entry; empty (with an Error line) for an entry that makes none.
scan_filter to_filter(const exclusion_entry& entry);

}  // namespace detail
}  // namespace halvo
