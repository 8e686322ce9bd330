// Shared by the utilities' tests: captured log lines and settings kept in memory.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/path/drives.h"
#include "host/win/errors.h"
#include "service/Utils/utils_log.h"
#include "service/Utils/seams.h"

namespace utils_test_support {

struct LogLine {
    int level;
    std::u16string text;
};

// Collects every log line written while it lives.
class LogCapture {
public:
    LogCapture() {
        // The sink captures this, so the object has to stay where it was built. It may be called
        // from another thread before previous_ is assigned, which is why it touches just mutex_
        // and lines_.
        previous_ = halvo::utils_log::set_sink([this](int level, std::u16string_view text) {
            std::lock_guard lock(mutex_);
            // The text arrives as a view and is read long after the logging call has returned, so
            // the line keeps its own copy.
            lines_.push_back({level, std::u16string(text)});
        });
    }
    // Runs before the members are destroyed, so the sink is replaced while mutex_ and lines_ still
    // exist. Nested captures must end in reverse order, or an outer sink would be put back after
    // its object is gone.
    ~LogCapture() { halvo::utils_log::set_sink(previous_); }
    std::vector<LogLine> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Lines that contain the text.
    std::vector<LogLine> with(std::u16string_view text) {
        std::vector<LogLine> out;
        // Works on the copy that lines() returns; the lock is already released here, so other
        // threads can keep logging during the search.
        for (auto& l : lines())
            if (l.text.find(text) != std::u16string::npos) out.push_back(l);
        return out;
    }
    // Counts lines, not occurrences: a line that holds the text twice adds one.
    int count(std::u16string_view text) { return static_cast<int>(with(text).size()); }

private:
    std::mutex mutex_;
    std::vector<LogLine> lines_;
    halvo::utils_log::Sink previous_;
};

// Settings of every section in memory; a missing value reads 0x80070002.
class MemorySettings : public halvo::utils::settings_section {
public:
    // The methods take this lock themselves and it is not recursive, so a test may hold it to
    // touch the maps directly but must not call a method meanwhile.
    std::mutex mutex;
    std::map<std::u16string, bool> bools;
    std::map<std::u16string, std::vector<std::u16string>> lists;
    std::map<std::u16string, std::u16string> strings;
    HRESULT read_error = 0;   // when set, every read answers it
    HRESULT write_error = 0;  // when set, every write answers it
    // Successful writes of both kinds, including one that stores the same value again; a refused
    // write is not counted.
    int writes = 0;

    HRESULT get_bool(std::u16string_view name, bool& out) override {
        std::lock_guard lock(mutex);
        if (read_error) return read_error;
        auto it = bools.find(std::u16string(name));
        // A miss leaves out as it was. Each type has its own map, so a name stored with set_string
        // is still missing for get_string_list.
        if (it == bools.end()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        out = it->second;
        return S_OK;
    }
    HRESULT get_string(std::u16string_view name, std::u16string& out) override {
        std::lock_guard lock(mutex);
        if (read_error) return read_error;
        auto it = strings.find(std::u16string(name));
        if (it == strings.end()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        out = it->second;
        return S_OK;
    }
    HRESULT get_string_list(std::u16string_view name, std::vector<std::u16string>& out) override {
        std::lock_guard lock(mutex);
        if (read_error) return read_error;
        auto it = lists.find(std::u16string(name));
        if (it == lists.end()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        out = it->second;
        return S_OK;
    }
    HRESULT set_string(std::u16string_view name, std::u16string_view value) override {
        std::lock_guard lock(mutex);
        if (write_error) return write_error;
        ++writes;
        strings[std::u16string(name)] = std::u16string(value);
        return S_OK;
    }
    HRESULT set_string_list(std::u16string_view name, const std::vector<std::u16string>& value) override {
        std::lock_guard lock(mutex);
        if (write_error) return write_error;
        ++writes;
        lists[std::u16string(name)] = value;
        return S_OK;
    }
};

// Installs one MemorySettings per section name while it lives.
class SettingsScope {
public:
    SettingsScope() {
        previous_ = halvo::utils::set_settings_provider([this](std::u16string_view section) {
            std::lock_guard lock(mutex_);
            // Both returns spell out the base pointer type because a lambda without a declared
            // return type needs them to agree.
            if (missing_) return std::shared_ptr<halvo::utils::settings_section>();
            auto& s = sections_[std::u16string(section)];
            if (!s) s = std::make_shared<MemorySettings>();
            return std::shared_ptr<halvo::utils::settings_section>(s);
        });
    }
    ~SettingsScope() { halvo::utils::set_settings_provider(previous_); }
    // Hands out the same object the provider gives for that name, creating it if needed, so values
    // can be set before the code under test asks. Entries are not erased, so the reference holds
    // while the scope lives.
    MemorySettings& section(std::u16string_view name) {
        std::lock_guard lock(mutex_);
        auto& s = sections_[std::u16string(name)];
        if (!s) s = std::make_shared<MemorySettings>();
        return *s;
    }
    // The source gives no section at all.
    void set_missing(bool missing) { missing_ = missing; }

private:
    std::mutex mutex_;
    std::map<std::u16string, std::shared_ptr<MemorySettings>> sections_;
    bool missing_ = false;
    halvo::utils::settings_provider previous_;
};

// The Windows form of a Linux path, through the process's drive map.
inline std::u16string win_of(const std::filesystem::path& p) {
    std::error_code ec;
    host::WinPath w = host::path::to_windows(host::LinuxPath(p), ec);
    // A failed conversion marks the test as failed but does not stop it; the caller still gets
    // whatever string came back.
    EXPECT_FALSE(ec) << p;
    return w.str();
}

}  // namespace utils_test_support
