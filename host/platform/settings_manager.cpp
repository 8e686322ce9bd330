/*
 * Answers bus requests that read, set or remove named text properties, which are kept in two
 * registry keys, one of them volatile. A request enters through handle, which parses the JSON,
 * checks the sender's rights before a change, works on the store through get, list, set and
 * remove, and builds the JSON reply. Reads prefer the volatile key; a set writes one key and then
 * deletes the name from the other. Changes made through handle run under one mutex, which the
 * store methods do not take themselves, and their notices go out before it is released.
 */
#include "host/platform/settings_manager.h"

#include <map>

#include "host/log/log.h"
#include "host/platform/internal.h"
#include "host/registry/store.h"
#include "host/text/case.h"
#include "host/text/utf.h"

namespace host::platform {
namespace {

using namespace detail;

constexpr std::string_view kLog = "settings manager";

// A request for one property is answered under its own topic; the list requests further down get a
// separate response name, chosen in handle.
constexpr std::u16string_view kGetOne = u"SETTINGS_MANAGER_GET_PROPERTY";
constexpr std::u16string_view kSetOne = u"SETTINGS_MANAGER_SET_PROPERTY";
constexpr std::u16string_view kRemoveOne = u"SETTINGS_MANAGER_REMOVE_PROPERTY";
constexpr std::u16string_view kGetList = u"SettingsManager.GetProperties.Request";
constexpr std::u16string_view kSetList = u"SettingsManager.SetProperties.Request";
constexpr std::u16string_view kRemoveList = u"SettingsManager.RemoveProperties.Request";

// Keeps a missing member apart from a wrong one: missing gives `absent`, anything but a boolean
// gives nullopt. With absent = false, a request without "volatile" reads as false, while
// "volatile": "yes" gives nullopt and the set fails.
std::optional<bool> bool_member(const JsonValue& object, const char16_t* name, bool absent) {
    auto it = object.FindMember(name);
    if (it == object.MemberEnd()) return absent;
    if (!it->value.IsBool()) return std::nullopt;
    return it->value.GetBool();
}

// {"name": name, "status": status[, "value": value]}
void write_entry(JsonWriter& w, std::u16string_view name, bool status, const std::u16string* value = nullptr) {
    w.StartObject();
    write_key(w, u"name");
    write_string(w, name);
    write_key(w, u"status");
    w.Bool(status);
    // A null pointer leaves the member out altogether, whereas a property that holds empty text
    // still gets a "value" member.
    if (value) {
        write_key(w, u"value");
        write_string(w, *value);
    }
    w.EndObject();
}

std::u16string single(std::u16string_view name, bool status, const std::u16string* value = nullptr) {
    JsonBuffer b;
    JsonWriter w(b);
    write_entry(w, name, status, value);
    return text_of(b);
}

// The reply when no name could be read from the request, so there is none to echo.
std::u16string failed_without_name() {
    JsonBuffer b;
    JsonWriter w(b);
    w.StartObject();
    write_key(w, u"status");
    w.Bool(false);
    w.EndObject();
    return text_of(b);
}

std::string who(const std::optional<host::bus::SenderIdentity>& sender) {
    if (!sender) return "an unverified sender";
    return "uid " + std::to_string(sender->uid) + " (pid " + std::to_string(sender->pid) + ")";
}

std::u16string object_of(std::initializer_list<std::pair<const char16_t*, std::u16string_view>> members) {
    JsonBuffer b;
    JsonWriter w(b);
    w.StartObject();
    for (auto& [k, v] : members) {
        write_key(w, k);
        write_string(w, v);
    }
    w.EndObject();
    return text_of(b);
}

// An empty function means there is nobody to tell. The shared topic carries the name alone; the
// value goes out only on the topic that ends in the property's name, spelled as the request
// spelled it.
void announce_set(const SettingsManager::Publish& publish, std::u16string_view name, std::u16string_view value) {
    if (!publish) return;
    publish(u"SETTINGS_MANAGER_PROPERTY_SET", object_of({{u"name", name}}));
    publish(u"SettingsManager.Notify.Set." + std::u16string(name), object_of({{u"name", name}, {u"value", value}}));
}

void announce_removed(const SettingsManager::Publish& publish, std::u16string_view name) {
    if (!publish) return;
    publish(u"SETTINGS_MANAGER_PROPERTY_REMOVED", object_of({{u"name", name}}));
    publish(u"SettingsManager.Notify.Delete." + std::u16string(name), object_of({{u"name", name}}));
}

// Opens the key without creating it, so a missing key and a missing value both come back as
// ERROR_FILE_NOT_FOUND, which set and remove take as "nothing to delete".
LSTATUS delete_from(const char16_t* key, std::u16string_view name) {
    HKEY k = nullptr;
    LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_SET_VALUE, &k);
    if (st) return st;
    // The registry call needs a terminated string, which a view does not promise.
    std::u16string n(name);
    st = RegDeleteValueW(k, n.c_str());
    RegCloseKey(k);
    return st;
}

}  // namespace

const std::vector<std::u16string>& SettingsManager::topics() {
    static const std::vector<std::u16string> t{std::u16string(kGetOne),  std::u16string(kSetOne),
                                               std::u16string(kRemoveOne), std::u16string(kGetList),
                                               std::u16string(kSetList),   std::u16string(kRemoveList)};
    return t;
}

std::optional<std::u16string> SettingsManager::get(std::u16string_view name) {
    if (!usable_name(name)) return std::nullopt;
    if (auto v = read_text(kVolatileSettingsKey, name)) return v;
    return read_text(kSettingsKey, name);
}

std::vector<std::pair<std::u16string, std::u16string>> SettingsManager::list(std::u16string_view prefix) {
    // The volatile key first: a name in both (after a failed move) reads as its volatile value.
    std::map<std::u16string, std::pair<std::u16string, std::u16string>> found;
    // The upper-case name is the map key and try_emplace keeps the first entry, so "Abc" in the
    // volatile key hides "ABC" in the other. The result is ordered by upper-case name, with each
    // name spelled as stored.
    for (const char16_t* key : {kVolatileSettingsKey, kSettingsKey})
        for (auto& [name, value] : read_all(key))
            if (host::text::starts_with_nocase(name, prefix))
                found.try_emplace(host::text::to_upper(name), name, std::move(value));
    std::vector<std::pair<std::u16string, std::u16string>> out;
    for (auto& [folded, entry] : found) out.push_back(std::move(entry));
    return out;
}

bool SettingsManager::set(std::u16string_view name, std::u16string_view value, bool is_volatile) {
    if (!usable_name(name)) return false;
    const char16_t* key = is_volatile ? kVolatileSettingsKey : kSettingsKey;
    HKEY k = nullptr;
    // The volatile option counts only when this call creates the key; an existing key is opened as
    // it is.
    LSTATUS st = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, is_volatile ? REG_OPTION_VOLATILE : 0,
                                 KEY_SET_VALUE, nullptr, &k, nullptr);
    if (st == ERROR_SUCCESS) {
        std::u16string n(name);
        std::string data = host::registry::utf16_bytes(value);
        // REG_SZ data is sized in bytes and includes its terminator, one UTF-16 unit: "ab" is
        // stored as 4 + 2 = 6 bytes.
        data.append(2, '\0');
        st = RegSetValueExW(k, n.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.data()),
                            static_cast<DWORD>(data.size()));
        RegCloseKey(k);
    }
    if (st != ERROR_SUCCESS) {
        host::log::error(kLog, "cannot store \"" + host::text::to_utf8(name) + "\": error " + std::to_string(st));
        return false;
    }
    // The property now lives here only.
    LSTATUS other = delete_from(is_volatile ? kSettingsKey : kVolatileSettingsKey, name);
    if (other != ERROR_SUCCESS && other != ERROR_FILE_NOT_FOUND)
        host::log::warning(kLog, "\"" + host::text::to_utf8(name) + "\" may keep an older value: error " +
                                     std::to_string(other));
    return true;
}

bool SettingsManager::remove(std::u16string_view name) {
    if (!usable_name(name)) return false;
    bool removed = false;
    // Both keys are tried even when the first delete succeeds; otherwise a name present in both
    // would reappear with its other value.
    for (const char16_t* key : {kVolatileSettingsKey, kSettingsKey}) {
        LSTATUS st = delete_from(key, name);
        if (st == ERROR_SUCCESS) removed = true;
        else if (st != ERROR_FILE_NOT_FOUND)
            host::log::error(kLog, "cannot remove \"" + host::text::to_utf8(name) + "\": error " + std::to_string(st));
    }
    return removed;
}

SettingsManager::Answer SettingsManager::handle(std::u16string_view topic, std::u16string_view body,
                                                const std::optional<host::bus::SenderIdentity>& sender,
                                                const Publish& publish) {
    // Without a verified sender there are no administrator rights, yet the read topics still work.
    const bool admin = sender && sender->is_admin();
    JsonDocument doc;
    const bool parsed = parse_object(body, doc);
    auto refuse = [&](const char* what, std::u16string_view name) {
        host::log::warning(kLog, std::string("refused to ") + what + " \"" + host::text::to_utf8(name) + "\" for " +
                                     who(sender) + ": not an administrator");
    };
    // A removal that leaves the property absent succeeds; notices only for real removals.
    auto remove_one = [&](std::u16string_view name) {
        if (!usable_name(name)) return false;
        if (remove(name)) {
            announce_removed(publish, name);
            return true;
        }
        // remove returns false both for a name that was not there and for a delete that failed;
        // looking again tells them apart, and only a property that is still readable counts as a
        // failure.
        return !get(name).has_value();
    };

    if (topic == kGetOne || topic == kSetOne || topic == kRemoveOne) {
        Answer a{std::u16string(topic), {}};
        auto name = parsed ? string_member(doc, u"name") : std::nullopt;
        if (!name) {
            host::log::warning(kLog, "malformed " + host::text::to_utf8(topic) + " request from " + who(sender));
            a.body = failed_without_name();
            return a;
        }
        if (topic == kGetOne) {
            auto value = get(*name);
            a.body = single(*name, value.has_value(), value ? &*value : nullptr);
            return a;
        }
        if (!admin) {
            refuse(topic == kSetOne ? "set" : "remove", *name);
            a.body = single(*name, false);
            return a;
        }
        // Held until the reply is built, so the store change and its notices form one step. The
        // mutex is not recursive: a publish function that sends another administrator's change
        // into handle on this thread would block itself.
        std::lock_guard<std::mutex> lock(mutex_);
        if (topic == kRemoveOne) {
            a.body = single(*name, remove_one(*name));
            return a;
        }
        auto value = string_member(doc, u"value");
        auto vol = bool_member(doc, u"volatile", false);
        // The store is touched only when "value" is text and "volatile" is a boolean or missing.
        // {"name": "x", "value": "1"} is therefore stored in the lasting key, and a request
        // without "value" is answered with status false.
        bool ok = value && vol && set(*name, *value, *vol);
        if (ok) announce_set(publish, *name, *value);
        a.body = single(*name, ok);
        return a;
    }

    Answer a;
    if (topic == kGetList) a.name = u"SettingsManager.GetProperties.Response";
    else if (topic == kSetList) a.name = u"SettingsManager.SetProperties.Response";
    else if (topic == kRemoveList) a.name = u"SettingsManager.RemoveProperties.Response";
    else return Answer{std::u16string(topic), failed_without_name()};

    // No "properties" member is an empty list; anything but an array is a malformed request.
    const JsonValue* entries = nullptr;
    // A malformed list request is logged but still gets a well-formed reply, with an empty
    // "responses" array.
    bool malformed = !parsed;
    if (parsed) {
        auto it = doc.FindMember(u"properties");
        if (it != doc.MemberEnd()) {
            if (it->value.IsArray()) entries = &it->value;
            else malformed = true;
        }
    }
    if (malformed) host::log::warning(kLog, "malformed " + host::text::to_utf8(topic) + " request from " + who(sender));

    JsonBuffer b;
    JsonWriter w(b);
    w.StartObject();
    write_key(w, u"responses");
    w.StartArray();
    // Taken once for the whole list, so another request's change cannot fall between two entries.
    // Reads, and requests from senders who may not change anything, go without it.
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (topic != kGetList && admin) lock.lock();
    for (rapidjson::SizeType i = 0; entries && i < entries->Size(); ++i) {
        const JsonValue& e = (*entries)[i];
        auto name = string_member(e, u"name");
        if (!name) continue;  // an entry that names nothing cannot be answered
        // A value of "isPrefix" that is not a boolean gives nullopt, and the entry is then handled
        // as an exact name.
        auto prefix = e.IsObject() ? bool_member(e, u"isPrefix", false) : std::nullopt;
        if (topic == kSetList) {
            if (!admin) {
                refuse("set", *name);
                write_entry(w, *name, false);
                continue;
            }
            auto value = string_member(e, u"value");
            auto vol = bool_member(e, u"volatile", false);
            bool ok = value && vol && set(*name, *value, *vol);
            if (ok) announce_set(publish, *name, *value);
            write_entry(w, *name, ok);
        } else if (topic == kGetList) {
            // One request entry can yield many responses here, or none when nothing matches; an
            // exact name gets exactly one.
            if (prefix && *prefix) {
                for (auto& [full, value] : list(*name)) write_entry(w, full, true, &value);
            } else {
                auto value = get(*name);
                write_entry(w, *name, value.has_value(), value ? &*value : nullptr);
            }
        } else if (!admin) {
            refuse("remove", *name);
            write_entry(w, *name, false);
        } else if (prefix && *prefix) {
            // Each removed property by its own name, then the prefix itself.
            bool all = true;
            // list returns copies, so removing properties inside the loop does not disturb it.
            // With no match `all` stays true and the prefix is reported as removed, in line with
            // remove_one's treatment of absent names.
            for (auto& [full, value] : list(*name)) {
                bool ok = remove_one(full);
                all = all && ok;
                // A property named exactly like the prefix is covered by the closing entry. With
                // "a" and "ab" stored, removing prefix "a" answers "ab" and then "a", not "a"
                // twice.
                if (!host::text::equals_nocase(full, *name)) write_entry(w, full, ok);
            }
            write_entry(w, *name, all);
        } else {
            write_entry(w, *name, remove_one(*name));
        }
    }
    w.EndArray();
    w.EndObject();
    a.body = text_of(b);
    return a;
}

}  // namespace host::platform
