/*
 * Reads exclusion entries from the settings, turns them into path filters and edits the stored
 * list. On the scan side, scan_exclusions_impl passes each entry through parse_exclusion and
 * to_filter, then combines the results into one pass filter that is true for paths to be scanned.
 * On the editing side, add_exclusion reads the raw list through get_file_exclusions, changes it
 * and writes it back through the same fetcher. The two sides share the section names and the list
 * reader, but a set already built does not see later edits.
 */
#include "service/Utils/exclusions.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>

#include "host/win/errors.h"
#include "service/Utils/module_helpers.h"
#include "service/Utils/utils_log.h"

namespace halvo {
namespace detail {
namespace {

constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002u);
constexpr HRESULT kInvalidHandle = static_cast<HRESULT>(0x80070006u);

// A failed read: a missing value is expected (one Normal line), anything else reported.
void read_failed(HRESULT hr, std::u16string_view name) {
    if (hr == kNotFound || hr == kInvalidHandle)
        UTILS_LOG(1, u"Setting '%s' not in registry - using default", name);
    else
        utils::report_error(std::error_code(hr, host::win::win32_category()), name);
}

// The fallback covers both a null fetcher and a failed read; only the failed read is logged or
// reported.
bool read_bool_setting(utils::settings_section* fetcher, std::u16string_view name, bool fallback) {
    if (!fetcher) return fallback;
    bool value = fallback;
    HRESULT hr = fetcher->get_bool(name, value);
    if (SUCCEEDED(hr)) return value;
    read_failed(hr, name);
    return fallback;
}

std::vector<std::u16string> get_exclusions(int root) {
    auto fetcher = utils::open_settings_section(exclusion_root_section(root));
    if (!fetcher) {
        UTILS_LOG(4, u"Failed to get settings_fetcher for root '%s'", exclusion_root_section(root));
        return {};
    }
    // A missing "Exclusion_enabled" counts as enabled, so only a stored false turns the list off.
    if (!read_bool_setting(fetcher.get(), u"Exclusion_enabled", true)) return {};
    return read_string_list_setting(fetcher.get(), u"Exclusion_file");
}

// Holds the combined filter in its passing sense, so is_excluded has to negate it. With no
// filters, pass_ stays empty and no path is excluded.
class scan_exclusions_impl final : public scan_exclusions {
public:
    // An exception while reading or converting entries does not discard the work done: if the
    // third entry throws, the extra filters and those of the first two entries still go into the
    // set.
    scan_exclusions_impl(int root, scan_filter_list filters) {
        try {
            for (const auto& entry : get_exclusions(root)) {
                scan_filter f = to_filter(parse_exclusion(entry));
                // An entry that makes no filter comes back empty and must not reach the combined
                // filter.
                if (!f) continue;
                UTILS_LOG(3, u"Added filter '%ls'", entry);
                filters.push_back(std::move(f));
            }
        } catch (const std::exception& e) {
            UTILS_LOG(4, u"Exception occurred while trying to read settings from registry to filter_list: '%hs'",
                      e.what());
        } catch (...) {
            UTILS_LOG(4, u"Unknown Exception occurred while trying to read settings from registry to filter_list");
        }
        if (filters.empty()) {
            UTILS_LOG(3, u"No ODS / OAS exclusion set, or disabled");
            return;
        }
        pass_ = none_of_filters(std::move(filters));
        has_filters_ = true;
    }

    bool has_exclusions() const override { return has_filters_; }
    // The test of pass_ comes first so that an empty filter is not called.
    bool is_excluded(const char16_t* path) const override { return pass_ && !pass_(path); }
    const scan_filter& filter() const override { return pass_; }
    scan_filter& filter() override { return pass_; }

private:
    bool has_filters_ = false;
    scan_filter pass_;
};

}  // namespace

std::u16string_view exclusion_root_section(int root) {
    return root == exclusion_root_full_scan ? u"Orq\\ODS\\FULLSCAN" : u"Orq\\OAS";
}

std::vector<std::u16string> read_string_list_setting(utils::settings_section* fetcher, std::u16string_view name,
                                                     std::vector<std::u16string> default_value) {
    if (!fetcher) return default_value;
    std::vector<std::u16string> value;
    HRESULT hr = fetcher->get_string_list(name, value);
    if (SUCCEEDED(hr)) return value;
    read_failed(hr, name);
    return default_value;
}

// Splits by the positions of the bars. For "3|7|\tmp" they are 1 and 3, so the flags start at
// index 2 and the path at index 4. A path cannot hold a bar itself, because any count other than
// none or two is rejected.
exclusion_entry parse_exclusion(std::u16string_view entry) {
    std::vector<std::size_t> bars;
    for (std::size_t i = 0; i < entry.size(); ++i)
        if (entry[i] == u'|') bars.push_back(i);
    if (bars.empty()) {
        UTILS_LOG(3, u"No prefix found. Prepending '%d|%d' to '%ls'", 3, 3, entry);
        return {3, 3, std::u16string(entry)};
    }
    if (bars.size() != 2) {
        UTILS_LOG(4, u"Invalid exclusion, expected: %zu parts, actual: %zu, description: '%ls'", std::size_t(2),
                  bars.size(), entry);
        // The missing path marks the entry as malformed, and to_filter then makes no filter from
        // it.
        return {1, 0, std::nullopt};
    }
    exclusion_entry e;
    e.type = static_cast<int>(to_numeric<std::int64_t>(entry, 1, 0, 4));
    e.flags = static_cast<unsigned>(to_numeric<std::uint64_t>(entry.substr(bars[0] + 1), 0, 0, 65535));
    e.path = std::u16string(entry.substr(bars[1] + 1));
    return e;
}

// Checks the path, then the flags, then the type, and logs the first reason for refusal.
scan_filter to_filter(const exclusion_entry& e) {
    if (!e.path) {
        UTILS_LOG(4, u"Exclusion pattern is null. Cannot create filter for '%d|%d|null'", e.type, e.flags);
        return {};
    }
    if (e.path->empty()) {
        UTILS_LOG(4, u"Exclusion pattern is empty. Cannot create filter for '%d|%d|'", e.type, e.flags);
        return {};
    }
    // Flags 4 alone fail here, since 4 & 3 is 0; flags 7 pass, since 7 & 3 is 3.
    if ((e.flags & 3u) == 0) {
        UTILS_LOG(4, u"Unsupported exclusion flag. Cannot create filter for '%d|%d|%ls'", e.type, e.flags, *e.path);
        return {};
    }
    // Bit 2 chooses between folder and file: 7 & 4 is 4, a directory filter, while 3 & 4 is 0, a
    // file filter. Extensions ignore that bit.
    if (e.type == 3) return (e.flags & 4u) ? make_directory_filter(*e.path) : make_file_filter(*e.path);
    if (e.type == 4) return make_extension_filter(*e.path);
    UTILS_LOG(4, u"Exclusion type (%d) not supported. Ignoring exclusion '%d|%d|%ls'", e.type, e.type, e.flags,
              *e.path);
    return {};
}

// Callers must check code before using fetcher, which is null when the section could not be
// opened.
file_exclusions get_file_exclusions(int root) {
    file_exclusions out;
    out.fetcher = utils::open_settings_section(exclusion_root_section(root));
    if (!out.fetcher) {
        UTILS_LOG(4, u"Failed to get settings_fetcher for root '%s'", exclusion_root_section(root));
        out.code = std::make_error_code(std::errc::no_link);
        return out;
    }
    out.entries = read_string_list_setting(out.fetcher.get(), u"Exclusion_file");
    out.code = std::error_code(0, std::system_category());
    return out;
}

std::error_code add_exclusion(int root, int kind, int operation, std::u16string_view text) {
    // An empty path would exclude far more than anyone asked for, and a "|" would add
    // fields of its own.
    if (text.empty() || text.find(u'|') != std::u16string_view::npos) {
        UTILS_LOG(4, u"Invalid exclusion path '%s'", text);
        return std::make_error_code(std::errc::invalid_argument);
    }
    // One read-change-write at a time, so concurrent edits are not lost.
    static std::mutex edit_lock;
    // Held from the read to the write; two threads that both read the old list would otherwise
    // overwrite each other's change.
    std::lock_guard lock(edit_lock);

    file_exclusions stored = get_file_exclusions(root);
    if (stored.code) return stored.code;

    // Kind 7 with text "\tmp" gives "3|7|\tmp", kind 4 with "log" gives "4|3|log". Removal
    // compares whole strings, so it must be given the same kind the entry was added with.
    std::u16string entry = kind == 4 ? u"4|" : u"3|";
    entry += kind == 7 ? u"7|" : u"3|";
    entry += text;

    auto& list = stored.entries;
    // Removal erases every equal copy; when there is none, the list is written back as it was and
    // the call can still succeed.
    if (operation == 1) {
        list.erase(std::remove(list.begin(), list.end(), entry), list.end());
    } else {
        list.push_back(std::move(entry));
        // Sorting has to come first, because std::unique drops only neighbouring duplicates.
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    HRESULT hr = stored.fetcher ? stored.fetcher->set_string_list(u"Exclusion_file", list) : E_FAIL;
    if (FAILED(hr))
        return utils::report_error(std::error_code(hr, host::win::win32_category()), u"Failed to write exclusions");
    return std::error_code(0, std::system_category());
}

}  // namespace detail

// The set is a snapshot, so callers have to build a new one to pick up changed settings.
std::unique_ptr<scan_exclusions> make_scan_exclusions(int root, scan_filter_list extra_filters) {
    return std::make_unique<detail::scan_exclusions_impl>(root, std::move(extra_filters));
}

std::unique_ptr<scan_exclusions> make_oas_scan_exclusions() {
    return make_scan_exclusions(exclusion_root_on_access, {});
}

}  // namespace halvo
