// Path filters that scans use to skip what the user excluded. A filter takes a path (a
// zero-terminated wide text; null matches nothing) and answers whether it matches; an
// empty filter means "no filter". Comparisons follow Windows' case rule (host/text).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace halvo {

using scan_filter = std::function<bool(const char16_t* path)>;
using scan_filter_list = std::vector<scan_filter>;

// "dir": the path starts with the folder (one backslash is appended to the folder when
// it does not end in one), so "D:\Data" matches "d:\data\x" but not "D:\Database".
scan_filter make_directory_filter(std::u16string folder);
// "file": the whole path equals the text.
scan_filter make_file_filter(std::u16string file);
// "ext": the path ends with the extension (a "." is put in front when missing).
scan_filter make_extension_filter(std::u16string extension);

// True as soon as a member matches (in list order); empty for an empty list.
scan_filter any_of_filters(scan_filter_list filters);
// False as soon as a member matches; true when none does; empty for an empty list.
scan_filter none_of_filters(scan_filter_list filters);
// The first (when not empty) matches, else the second (when not empty).
scan_filter either_of_filters(scan_filter first, scan_filter second);

// Adds one filter made by `maker` for each comma-separated item of `text` (items are
// not trimmed; empty ones are skipped, as are items the maker gives no filter for).
// Returns how many it added.
std::size_t split_delimited_to_filters(std::u16string_view text, scan_filter_list& filters,
                                       const std::function<scan_filter(std::u16string)>& maker);

}  // namespace halvo
