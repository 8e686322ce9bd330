/*
 * Turns the Explorer history of the users under HKEY_USERS into scan items. One populator decodes
 * UserAssist value names into program paths and offers them directly; the other pools file
 * extensions from OpenSavePidlMRU and RecentDocs across users and then looks up the program for
 * each. Both set the current user while reading that user's keys and clear it before returning.
 * They stop early when the sink is cancelled, and registry exceptions are absorbed here, so the
 * result is false just for cancellation.
 */
#include <cstring>

#include "host/fs/fileio.h"
#include "host/registry/registry.h"
#include "platform/core/logging.h"
#include "reputation/utils/qv_reg_iterators.h"
#include "reputation/utils/qv_registry.h"
#include "service/reputation/bgscan/sets/history_readers.h"
#include "service/reputation/bgscan/sets/resolve.h"
#include "service/reputation/bgscan/sets/scan_sets.h"

namespace rvn {

namespace {

// Length of a GUID in text form: 32 digits, 4 hyphens and 2 braces.
constexpr std::size_t kGuidLength = 38;

// Closes an opened key at scope end.
struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h) RegCloseKey(h);
    }
    bool open(HKEY root, const std::u16string& sub) {
        // Asks for the 64-bit registry view whatever the bitness of the process. Each Key is
        // opened once; h stays null if that fails, and the destructor then has nothing to close.
        return RegOpenKeyExW(root, sub.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &h) == ERROR_SUCCESS;
    }
};

// Last-write time of a file in seconds since 1970; 0 when it cannot be read.
std::int64_t last_write_seconds(const std::u16string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    std::uint64_t ft = (std::uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    return filetime_to_unix(ft);
}

}  // namespace

bool AppHistoryInStartMenu::populate(ScanSetSink& sink) {
    try {
        for (auto it = Rvn::make_reg_key_iterator(HKEY_USERS); it->error == 0 && !sink.IsCancelled(); it->next()) {
            std::u16string user = it->name();
            set_current_user(user);
            try {
                Key assist;
                if (!assist.open(HKEY_USERS, user + u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\UserAssist"))
                    continue;
                for (auto guid = Rvn::make_reg_key_iterator(assist.h); guid->error == 0 && !sink.IsCancelled();
                     guid->next()) {
                    Key count;
                    count.open(assist.h, std::u16string(guid->name()) + u"\\Count");
                    for (auto value = Rvn::make_reg_value_iterator(count.h); value->error == 0 && !sink.IsCancelled();
                         value->next()) {
                        Rvn::CQvRegValue data;
                        std::u16string name = value->name();
                        // The value is queried under its stored, encoded name, so the name may be
                        // decoded only after this call.
                        data.query(count.h, name, true);
                        rot13(name);
                        auto last_run = user_assist_last_run(data.data(), data.size());
                        if (!last_run) continue;
                        // The threshold is a moment in seconds since 1970, not a duration. Zero
                        // turns the filter off; a last run exactly at the threshold is skipped.
                        if (age_threshold_ != 0 && filetime_to_unix(*last_run) <= std::int64_t(age_threshold_)) continue;
                        std::u16string path = name, folder;
                        // A name may begin with a known-folder GUID in place of a path. The first
                        // 38 characters are replaced by the folder and the rest keeps its leading
                        // backslash, so {GUID}\app\a.exe becomes the folder followed by
                        // \app\a.exe.
                        if (ResolveKnownFolderPath(name, user, folder)) path = folder + name.substr(kGuidLength);
                        sink.add_item_to_set(path, user);
                    }
                }
            } catch (const Rvn::CQvException&) {
                // This user's data ends here; the next user is read.
            }
        }
    } catch (const Rvn::CQvException&) {
    }
    set_current_user({});
    return !sink.IsCancelled();
}

namespace {

void read_open_save(const std::u16string& explorer, std::set<std::u16string>& extensions) {
    Key mru;
    if (!mru.open(HKEY_USERS, explorer + u"\\ComDlg32\\OpenSavePidlMRU\\*")) return;
    for (auto value = Rvn::make_reg_value_iterator(mru.h); value->error == 0; value->next()) {
        std::u16string name = value->name();
        // This value holds the order of the entries, not a shell item list.
        if (name == u"MRUListEx") continue;
        Rvn::CQvRegValue data;
        if (!data.query(mru.h, name, false)) continue;
        std::u16string ext = open_save_extension(data.data(), data.size());
        if (!ext.empty()) extensions.insert(ext);
    }
}

void read_recent_docs(const std::u16string& user, const std::u16string& explorer, std::uint64_t threshold,
                      std::set<std::u16string>& extensions) {
    std::u16string profile = GetProfileFolder(user);
    // Without the profile folder the shortcuts cannot be found, and their write times are what
    // dates an entry.
    if (profile.empty()) return;
    std::u16string shortcuts = profile + u"\\AppData\\Roaming\\Microsoft\\Windows\\Recent\\";
    Key recent;
    if (!recent.open(HKEY_USERS, explorer + u"\\RecentDocs")) return;
    Rvn::CQvRegValue list;
    if (!list.query(recent.h, u"MRUListEx", false)) return;
    for (std::uint32_t entry : mru_list(list.data(), list.size())) {
        Rvn::CQvRegValue data;
        std::string number = std::to_string(entry);
        // Entries are stored under their decimal number: entry 12 is the value named 12.
        if (!data.query(recent.h, std::u16string(number.begin(), number.end()), false)) continue;
        std::u16string name = recent_doc_name(data.data(), data.size());
        if (name.empty()) continue;
        auto dot = name.rfind(u'.');
        if (dot == std::u16string::npos) continue;
        std::u16string ext = name.substr(dot + 1);
        // A known extension is passed over before its shortcut is looked at, which saves a file
        // access and means an old entry of that kind does not end the loop.
        if (extensions.count(ext)) continue;
        // The list runs from most to least recent, so the first shortcut older than the threshold
        // ends it. A shortcut that cannot be read counts as time 0 and so also ends it for a
        // positive threshold.
        if (last_write_seconds(shortcuts + name + u".lnk") < std::int64_t(threshold)) break;
        extensions.insert(ext);
    }
}

}  // namespace

bool DocumentHistory::populate(ScanSetSink& sink) {
    try {
        for (auto it = Rvn::make_reg_key_iterator(HKEY_USERS); it->error == 0 && !sink.IsCancelled(); it->next()) {
            std::u16string user = it->name();
            set_current_user(user);
            std::u16string explorer = user + u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer";
            read_open_save(explorer, extensions_);
            read_recent_docs(user, explorer, age_threshold_, extensions_);
        }
        // The extensions are now pooled from several users, so the lookup and the added items
        // belong to none of them.
        set_current_user({});
        for (const auto& ext : extensions_) {
            if (sink.IsCancelled()) break;
            std::u16string program = u"." + ext;
            if (ResolveAssociation(program, 0)) sink.add_item_to_set(program, {});
        }
    } catch (const Rvn::CQvException&) {
    }
    // Repeated because an exception may have skipped the clearing above.
    set_current_user({});
    return !sink.IsCancelled();
}

}  // namespace rvn
