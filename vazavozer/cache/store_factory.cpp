// Making a store: the folder of its file, its file, the store.
#include <cstdint>
#include <string>

#include <algorithm>
#include "vazavozer/base/error.h"
#include "vazavozer/base/log.h"
#include "vazavozer/base/stop_watch.h"
#include "vazavozer/cache/cache_store.h"

namespace nqa::caching {

namespace {

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

// The path up to its last separator, without the separators before it, never shorter than
// the root ("C:\\").
std::u16string parent_folder(const std::u16string& path) {
    // The first loop drops the file name, the second the separators before it: "C:\data\x.db" ends
    // as "C:\data".
    std::size_t end = path.size();
    while (end > 0 && !is_separator(path[end - 1])) --end;
    while (end > 0 && is_separator(path[end - 1])) --end;
    // For "C:\x.db" the loops leave "C:", which means the drive's current folder; raising the end
    // to 3 restores "C:\".
    const std::size_t root = path.size() >= 3 && path[1] == u':' ? 3 : 1;
    if (end < root) end = std::min(root, path.size());
    return path.substr(0, end);
}

}  // namespace

// A folder that cannot be created is reported and nothing more: the store is still made, and its
// io object deals with the file. An empty path skips the folder step and is passed on as it is.
std::unique_ptr<cache_store> make_store(cache_priority priority, const cache_store_settings& settings,
                                        const volume& vol, prune_status_fn prune_status_changed,
                                        erase_notify_fn erase_notify) {
    util::stop_watch watch(keelbase::v1::string_format(u"make %ls store", settings.name), 200);
    if (!settings.path.empty()) {
        const std::u16string folder = parent_folder(settings.path);
        if (const std::error_code e = make_store_folder(folder)) {
            KB_REPORT(e, u"cache", keelbase::v1::log_level_failure, u"create parent folder '%ls'",
                      keelbase::v1::string_format(u"<<%ls>>", folder));
        }
    }
    auto io = std::make_unique<cache_store_io>(settings.path, settings.name, &default_store_file_ops());
    // The store takes ownership of the io object and of both callbacks.
    return std::make_unique<cache_store_impl>(priority, settings, std::move(erase_notify), vol, std::move(io),
                                              std::move(prune_status_changed));
}

}  // namespace nqa::caching
