/*
 * Builds path predicates and combines them, so that a scan can ask a single function about a path.
 * The makers adjust their pattern once and move it into the returned closure, which compares
 * UTF-16 units one at a time. The combining functions wrap such closures in another filter and
 * stop at the first member that settles the answer. split_delimited_to_filters turns a
 * comma-separated text into a list that any_of_filters or none_of_filters can take.
 */
#include "service/Utils/scan_filters.h"

#include <memory>

#include "host/text/case.h"
#include "service/Utils/utils_log.h"

namespace halvo {
namespace {

bool same_unit(char16_t a, char16_t b) { return a == b || host::text::to_upper(a) == host::text::to_upper(b); }

std::size_t length(const char16_t* s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}

void log_filter_result(const char16_t* kind, const std::u16string& pattern, const char16_t* target) {
    UTILS_LOG(1, u"Matched rule '%s:%s' on target '%s'", kind, pattern, target);
}

// An empty folder becomes a lone backslash. When push_back throws it leaves the text as it was,
// and the filter is then made from that unchanged text.
std::u16string make_valid_dirname(std::u16string text) {
    if (text.empty() || text.back() != u'\\') {
        try {
            text.push_back(u'\\');
        } catch (...) {
            UTILS_LOG(2, u"Failed to append %c to filter '%s'", u'\\', text);
        }
    }
    return text;
}

// The dot keeps "exe" from matching a name such as "notexe". An empty extension becomes ".", which
// matches paths that end in a dot.
std::u16string make_valid_extension(std::u16string text) {
    if (text.empty() || text.front() != u'.') {
        try {
            text.insert(text.begin(), u'.');
        } catch (...) {
            UTILS_LOG(2, u"Failed to prepend %c to filter '%s'", u'.', text);
        }
    }
    return text;
}

}  // namespace

scan_filter make_directory_filter(std::u16string folder) {
    // The folder's own path without a closing backslash does not match: "D:\Data" ends one unit
    // before the pattern "D:\Data\" does.
    return [pattern = make_valid_dirname(std::move(folder))](const char16_t* target) {
        if (!target) return false;
        // The target's first N units against the pattern's N; a shorter target ends first.
        for (std::size_t i = 0; i < pattern.size(); ++i)
            if (!target[i] || !same_unit(target[i], pattern[i])) return false;
        log_filter_result(u"dir", pattern, target);
        return true;
    };
}

scan_filter make_file_filter(std::u16string file) {
    return [pattern = std::move(file)](const char16_t* target) {
        if (!target) return false;
        std::size_t i = 0;
        for (; i < pattern.size(); ++i)
            if (!target[i] || !same_unit(target[i], pattern[i])) return false;
        // The loop only showed that the target starts with the pattern; it must also end here to
        // be the same path.
        if (target[i]) return false;
        log_filter_result(u"file", pattern, target);
        return true;
    };
}

scan_filter make_extension_filter(std::u16string extension) {
    return [pattern = make_valid_extension(std::move(extension))](const char16_t* target) {
        if (!target) return false;
        const std::size_t n = length(target);
        // The subtraction below is unsigned and would wrap for a target shorter than the pattern.
        // For "a.exe" (5 units) and ".exe" (4) the tail starts at index 1.
        if (n < pattern.size()) return false;
        const char16_t* tail = target + (n - pattern.size());
        for (std::size_t i = 0; i < pattern.size(); ++i)
            if (!same_unit(tail[i], pattern[i])) return false;
        log_filter_result(u"ext", pattern, target);
        return true;
    };
}

namespace {
// A filter over a shared member list that answers `on_match` at the first member that
// matches, else its opposite.
scan_filter first_match_filter(scan_filter_list filters, bool on_match) {
    // Without this, none_of_filters over an empty list would give a filter that matches every path
    // instead of "no filter".
    if (filters.empty()) return {};
    // Copying a std::function copies its closure, so the list sits behind a shared pointer and
    // copies of the filter share it. Members must not be empty, because calling an empty
    // std::function throws.
    return [list = std::make_shared<const scan_filter_list>(std::move(filters)), on_match](const char16_t* target) {
        for (const auto& f : *list)
            if (f(target)) return on_match;
        return !on_match;
    };
}
}  // namespace

scan_filter any_of_filters(scan_filter_list filters) { return first_match_filter(std::move(filters), true); }

scan_filter none_of_filters(scan_filter_list filters) { return first_match_filter(std::move(filters), false); }

// Empty members are allowed here, unlike in the list filters. Two empty ones still give a callable
// filter, which matches nothing.
scan_filter either_of_filters(scan_filter first, scan_filter second) {
    return [first = std::move(first), second = std::move(second)](const char16_t* target) {
        if (first && first(target)) return true;
        return second && second(target);
    };
}

std::size_t split_delimited_to_filters(std::u16string_view text, scan_filter_list& filters,
                                       const std::function<scan_filter(std::u16string)>& maker) {
    std::size_t added = 0;
    std::size_t start = 0;
    // With "a,,b" (size 4) the items start at 0, 2 and 3, and the next start, 5, ends the loop. A
    // closing comma makes start equal the size, which yields one last empty item that is skipped.
    while (start <= text.size()) {
        std::size_t comma = text.find(u',', start);
        if (comma == std::u16string_view::npos) comma = text.size();
        std::u16string_view item = text.substr(start, comma - start);
        if (!item.empty()) {
            scan_filter f = maker(std::u16string(item));
            if (f) {
                UTILS_LOG(3, u"Added filter '%s'", item);
                filters.push_back(std::move(f));
                ++added;
            }
        }
        start = comma + 1;
    }
    return added;
}

}  // namespace halvo
