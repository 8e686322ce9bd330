/*
 * Reports which configuration values changed since the last look, without a thread of its own. A
 * registry notification sets an event; poll() tests it, takes a new snapshot of the whole settings
 * tree and compares it with the kept one. The notification says only that something changed, so
 * the snapshots supply the names. start() must succeed before poll() can report anything.
 */
#include "host/platform/setting_notices.h"

#include "host/log/log.h"
#include "host/suitecfg/suitecfg.h"
#include "host/text/utf.h"

namespace host::platform {

namespace {

constexpr std::string_view kLog = "settings";
// Values of keys at depth 16 are still read, but keys below them are not opened.
constexpr int kMaxDepth = 16;
constexpr DWORD kMaxData = 64 * 1024;  // larger values are compared by type and size

}  // namespace

SettingNotices::~SettingNotices() { stop(); }

LSTATUS SettingNotices::start() {
    stop();
    LSTATUS st = RegCreateKeyExW(HKEY_LOCAL_MACHINE, host::suitecfg::kSettingsKey, 0, nullptr, 0, KEY_READ | KEY_NOTIFY,
                                 nullptr, &key_, nullptr);
    if (st != ERROR_SUCCESS) {
        key_ = nullptr;
        return st;
    }
    // The event resets itself when a wait succeeds, so one signal gives one comparison.
    event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!event_) {
        stop();
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // Armed before the first snapshot, so a change made while it is read still sets the event.
    arm();
    last_ = read();
    return ERROR_SUCCESS;
}

void SettingNotices::stop() {
    if (key_) RegCloseKey(key_);
    key_ = nullptr;
    if (event_) CloseHandle(event_);
    event_ = nullptr;
    last_.clear();
}

// A registration reports once and is then spent, so poll() must call this again after each signal.
void SettingNotices::arm() {
    LSTATUS st = RegNotifyChangeKeyValue(key_, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, event_, TRUE);
    if (st != ERROR_SUCCESS) host::log::warning(kLog, "cannot watch the configuration store: error " + std::to_string(st));
}

SettingNotices::Snapshot SettingNotices::read() {
    Snapshot out;
    std::vector<BYTE> data(kMaxData);
    // Depth first over the keys: (key, its section path, depth).
    struct Pending {
        HKEY key;
        std::u16string section;
        int depth;
        bool owned;
    };
    std::vector<Pending> todo{{key_, u"", 0, false}};
    while (!todo.empty()) {
        Pending p = todo.back();
        todo.pop_back();
        for (DWORD i = 0;; ++i) {
            char16_t name[16384];
            // The call overwrites these sizes, so they are set anew for each value.
            DWORD cch = 16384, type = 0, size = kMaxData;
            LSTATUS st = RegEnumValueW(p.key, i, name, &cch, nullptr, &type, data.data(), &size);
            if (st == ERROR_NO_MORE_ITEMS) break;
            if (st != ERROR_SUCCESS && st != ERROR_MORE_DATA) continue;
            if (out.size() >= kMaxValues) {
                if (!warned_) host::log::warning(kLog, "more than " + std::to_string(kMaxValues) + " values: the rest are not watched");
                warned_ = true;
                break;
            }
            // The type is part of the text, so a value that keeps its bytes but changes type also
            // counts as changed. A value of 70000 bytes and type 3 becomes "3:size 70000".
            std::string value = std::to_string(type) + ":";
            if (st == ERROR_MORE_DATA) value += "size " + std::to_string(size);
            else value.append(reinterpret_cast<const char*>(data.data()), size);
            out.emplace(std::make_pair(p.section, std::u16string(name, cch)), std::move(value));
        }
        if (p.depth < kMaxDepth) {
            for (DWORD i = 0;; ++i) {
                char16_t name[256];
                DWORD cch = 256;
                LSTATUS st = RegEnumKeyExW(p.key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
                if (st == ERROR_NO_MORE_ITEMS) break;
                if (st != ERROR_SUCCESS) continue;
                HKEY child = nullptr;
                if (RegOpenKeyExW(p.key, name, 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
                std::u16string section = p.section.empty() ? std::u16string(name, cch) : p.section + u"\\" + std::u16string(name, cch);
                todo.push_back({child, std::move(section), p.depth + 1, true});
            }
        }
        // The root is key_, which stop() closes; only keys opened during the walk are closed here.
        if (p.owned) RegCloseKey(p.key);
    }
    return out;
}

std::vector<SettingNotices::Change> SettingNotices::poll() {
    std::vector<Change> changes;
    if (!key_ || WaitForSingleObject(event_, 0) != WAIT_OBJECT_0) return changes;
    arm();  // before reading: a change during the read is seen next time
    Snapshot now = read();
    auto a = last_.begin();
    auto b = now.begin();
    // Walks both snapshots side by side, relying on their order by section and name. From {a, b}
    // to {b, c}, a is reported as removed, b only if its text differs, and c as added. All three
    // kinds look alike to the caller, who gets just section and name.
    while (a != last_.end() || b != now.end()) {
        if (b == now.end() || (a != last_.end() && a->first < b->first)) {
            changes.push_back({a->first.first, a->first.second});  // removed
            ++a;
        } else if (a == last_.end() || b->first < a->first) {
            changes.push_back({b->first.first, b->first.second});  // added
            ++b;
        } else {
            if (a->second != b->second) changes.push_back({b->first.first, b->first.second});
            ++a;
            ++b;
        }
    }
    last_ = std::move(now);
    return changes;
}

}  // namespace host::platform
