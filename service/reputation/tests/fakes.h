// Small stand-ins for the reputation client's tests: a settings manager over a map (and the
// "Settings Manager Component" over it), an attribute bag that keeps copies of the items it
// is given, a factory that makes such bags, a log sink that keeps every line, and the
// install folders the component reads from the registry.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "reputation/interfaces/rvn_provider.h"
#include "service/ComponentManager/component.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/settings_manager.h"

namespace rvn_test {

// The mutex guards the map, the read counts and, in SetValue, the refusal flag, so settings can be
// used from several threads. The fields are public and unguarded, so a test that touches them
// while other threads run must take the mutex itself.
class MapSettings final : public halvo::ISettingsManager {
public:
    bool SetValue(const std::u16string& name, const halvo::setting_value& value) override {
        std::lock_guard lock(mutex);
        // A refused write leaves the map as it was, so an earlier value for the name can still be
        // read.
        if (refuse_writes) return false;
        values[name] = value;
        return true;
    }
    bool GetValue(const std::u16string& name, halvo::setting_value& value) override {
        std::lock_guard lock(mutex);
        // Counted before the lookup, so misses count too: two reads of an absent name leave its
        // count at 2, both return false and `value` stays untouched.
        ++reads[name];
        auto it = values.find(name);
        if (it == values.end()) return false;
        value = it->second;
        return true;
    }
    bool Initialize(std::unique_ptr<halvo::ISettingsPersistence>, halvo::ManagerRef) override { return true; }

    std::mutex mutex;
    std::map<std::u16string, halvo::setting_value> values;
    std::map<std::u16string, int> reads;
    bool refuse_writes = false;
};

// The "Settings Manager Component" over the map `target` points to.
struct SettingsComponent final : halvo::ISettingsManager, halvo::IComponent {
    // Static, so every instance forwards to the same map. It must be set before the first SetValue
    // or GetValue, which dereference it unchecked, and the map must outlive those calls.
    static inline MapSettings* target = nullptr;
    bool SetValue(const std::u16string& n, const halvo::setting_value& v) override { return target->SetValue(n, v); }
    bool GetValue(const std::u16string& n, halvo::setting_value& v) override { return target->GetValue(n, v); }
    bool Initialize(std::unique_ptr<halvo::ISettingsPersistence>, halvo::ManagerRef) override { return true; }
    std::u16string GetName() const override { return halvo::kSettingsManagerComponent; }
    void Shutdown() override {}
};

// The service's install folder (the provider and its libraries) and the system core's
// (vyravfa, vyrhida, vyrdwta, which the provider binds), as the registry names them.
inline bool set_install_dirs(const std::filesystem::path& install, const std::filesystem::path& core) {
    const auto set = [](const char16_t* subkey, const char16_t* name, const std::filesystem::path& folder) {
        // A path that can't be converted becomes an empty string, which makes the lambda return
        // false before it touches the registry.
        const std::u16string value = host::trust::system_path_from_linux(folder).value_or(u"");
        HKEY key = nullptr;
        if (value.empty() || RegCreateKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                             KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
            return false;
        // The size is in bytes and includes the terminating null, as REG_SZ expects: a 4-character
        // path gives (4 + 1) * 2 = 10.
        const bool ok = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                       static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))) == ERROR_SUCCESS;
        RegCloseKey(key);
        return ok;
    };
    // The && stops at the first failure: if the first value can't be written, the second isn't
    // tried; if the second fails, the first stays written.
    return set(u"Software\\Tarvex\\VyrAV", u"InstallDir", install) &&
           set(u"Software\\Tarvex\\Kernix", u"szInstallDir64", core);
}

// One item as the bag received it (texts copied).
struct Item {
    std::uint32_t id = 0;
    std::uint32_t type = 0;
    std::int32_t number = 0;
    std::u16string text;
};

class RecordingBag final : public Rvn::IAttributeBag {
public:
    std::uint32_t AddRef() override { return ++refs; }
    // Reaching zero destroys nothing. A bag made by BagFactory belongs to the factory's list, so a
    // test can still inspect its count and items after the last release.
    std::uint32_t Release() override { return --refs; }
    void* Unwrap() override { return nullptr; }
    std::uint32_t SetAttributes(const Rvn::RvnAttributeDesc* descs, std::uint64_t count) override {
        // Each call replaces the earlier items instead of adding to them.
        items.clear();
        for (std::uint64_t i = 0; i < count; ++i) {
            Item item{descs[i].key, descs[i].type, 0, {}};
            // The value slot holds either the address of a null-terminated UTF-16 string or the
            // number itself. The text is copied, so the caller may free its buffer afterwards. Any
            // other type is cut to 32 bits: 0x100000005 is kept as 5.
            if (descs[i].type == Rvn::ATTR_TYPE_WSTRING)
                item.text = reinterpret_cast<const char16_t*>(descs[i].value);
            else
                item.number = static_cast<std::int32_t>(descs[i].value);
            items.push_back(item);
        }
        return 0;
    }
    std::uint64_t GetCount() override { return items.size(); }
    std::uint32_t Resize(std::uint64_t) override { return 0; }
    Rvn::IAttribute* GetAttribute(std::uint64_t) override { return nullptr; }
    Rvn::IAttribute* FindAttribute(std::uint32_t) override { return nullptr; }
    std::uint32_t Append(Rvn::IAttributeBag*) override { return 0; }

    // Returns the first item with the id, or null. The pointer goes into `items`, so the next
    // SetAttributes invalidates it.
    const Item* find(std::uint32_t id) const {
        for (const auto& i : items)
            if (i.id == id) return &i;
        return nullptr;
    }
    // Keeps the order of arrival and any duplicates, so a test can compare the exact sequence.
    std::vector<std::uint32_t> ids() const {
        std::vector<std::uint32_t> out;
        for (const auto& i : items) out.push_back(i.id);
        return out;
    }

    // Starts at 1, the reference handed to whoever called CreateObject.
    std::uint32_t refs = 1;
    std::vector<Item> items;
};

class BagFactory final : public Rvn::IFactory {
public:
    std::uint32_t AddRef() override { return 1; }
    std::uint32_t Release() override { return 1; }
    Rvn::RepErrorType CreateObject(std::uint32_t type, std::uint32_t version, void** out) override {
        // On this failure `out` is not written and no bag is added.
        if (type != Rvn::TypeId_AttributeBag || version != 1 || !out) return 0xC0300021;
        // The factory keeps ownership and hands out a plain pointer. Holding each bag by
        // unique_ptr keeps its address fixed while the vector grows, so earlier pointers stay
        // valid as long as the factory lives.
        bags.push_back(std::make_unique<RecordingBag>());
        *out = static_cast<Rvn::IAttributeBag*>(bags.back().get());
        return 0;
    }
    void DeletingDestructor() override {}

    std::vector<std::unique_ptr<RecordingBag>> bags;
};

// Every log line of the component framework while it lives.
class LogLines {
public:
    LogLines() {
        // The sink captures `this`, so it must be replaced before this object dies. It doesn't
        // forward to the previous sink, which gets no lines in the meantime.
        previous_ = halvo::kol_log::set_sink([this](DWORD level, std::u16string_view text) {
            std::lock_guard lock(mutex_);
            // The view is copied into an owned string, since the line is kept beyond the sink
            // call.
            lines_.emplace_back(level, std::u16string(text));
        });
    }
    // Puts the earlier sink back, so nested instances must be destroyed in reverse order of
    // creation.
    ~LogLines() { halvo::kol_log::set_sink(std::move(previous_)); }
    bool contains(std::u16string_view part) const {
        std::lock_guard lock(mutex_);
        for (const auto& [level, line] : lines_)
            if (line.find(part) != std::u16string::npos) return true;
        return false;
    }
    // Counts lines, not occurrences: a line containing `part` twice adds 1.
    std::size_t count(std::u16string_view part) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& [level, line] : lines_)
            if (line.find(part) != std::u16string::npos) ++n;
        return n;
    }
    // Lines containing `part` at `level`.
    std::size_t count_at(DWORD level, std::u16string_view part) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& [at, line] : lines_)
            if (at == level && line.find(part) != std::u16string::npos) ++n;
        return n;
    }
    // Lines at `level` (4: errors).
    std::size_t count_at(DWORD level) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& entry : lines_)
            if (entry.first == level) ++n;
        return n;
    }

    // Every line, one a line, for a failure message.
    std::string text() const {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& [level, line] : lines_) {
            // Each UTF-16 unit outside ASCII becomes one '?', so a surrogate pair shows as two.
            for (char16_t c : line) out += c < 0x80 ? static_cast<char>(c) : '?';
            out += '\n';
        }
        return out;
    }

private:
    // Mutable so that the const queries can lock it against a sink call on another thread.
    mutable std::mutex mutex_;
    std::vector<std::pair<DWORD, std::u16string>> lines_;
    halvo::kol_log::Sink previous_;
};

}  // namespace rvn_test
