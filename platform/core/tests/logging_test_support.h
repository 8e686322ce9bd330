// Fixtures shared by the logging tests: private logging and trace folders, the registry
// fake, "log.ini" files and UTF-16LE log files.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "host/text/utf.h"
#include "host/win/errors.h"
#include "platform/core/ini_reader.h"
#include "platform/core/logging_platform.h"
#include "platform/core/tests/logging_fake_registry.h"
#include "testing/testing.h"

namespace logging_test_support {

using logging_fake_registry::FakeRegistry;
using logging_fake_registry::RegistryScope;

namespace fs = std::filesystem;

// The logging data folder and trace folder of this process (and its children) point
// into fresh temporary folders: a private HALVO_ROOT for root, XDG_STATE_HOME and
// XDG_RUNTIME_DIR for anyone else.
class LogRoot {
public:
    LogRoot() {
        if (::geteuid() == 0) {
            root_.emplace();
        } else {
            state_.emplace("halvo-state");
            runtime_.emplace("halvo-xdg");
            ::chmod(runtime_->path().c_str(), 0700);
            if (const char* v = std::getenv("XDG_STATE_HOME")) old_ = v;
            if (const char* v = std::getenv("XDG_RUNTIME_DIR")) old_runtime_ = v;
            halvo::testing::set_env("XDG_STATE_HOME", state_->path().c_str());
            halvo::testing::set_env("XDG_RUNTIME_DIR", runtime_->path().c_str());
        }
    }
    ~LogRoot() {
        if (state_) {
            old_ ? halvo::testing::set_env("XDG_STATE_HOME", old_->c_str()) : halvo::testing::set_env("XDG_STATE_HOME", std::nullopt);
            old_runtime_ ? halvo::testing::set_env("XDG_RUNTIME_DIR", old_runtime_->c_str()) : halvo::testing::set_env("XDG_RUNTIME_DIR", std::nullopt);
        }
    }
    // <data>/Tarvex/QVLOGS
    fs::path qvlogs() const { return ETWLogging::internal::logging_data_folder_linux() / "Tarvex" / "QVLOGS"; }

private:
    std::optional<halvo::testing::PrivateRoot> root_;
    std::optional<halvo::testing::TempDir> state_, runtime_;
    std::optional<std::string> old_, old_runtime_;
};

// A log file: its bytes, whether it starts with the byte-order mark, and its lines
// (text after the mark, split after each "\r\n" or "\n").
struct LogFile {
    std::string bytes;
    bool bom = false;
    std::u16string text;
    std::vector<std::u16string> lines;
};
inline LogFile read_log(const fs::path& p) {
    LogFile f;
    f.bytes = halvo::testing::read_file(p);
    f.bom = f.bytes.size() >= 2 && static_cast<unsigned char>(f.bytes[0]) == 0xFF &&
            static_cast<unsigned char>(f.bytes[1]) == 0xFE;
    for (std::size_t i = f.bom ? 2 : 0; i + 1 < f.bytes.size(); i += 2)
        f.text.push_back(static_cast<char16_t>(static_cast<unsigned char>(f.bytes[i]) |
                                               (static_cast<unsigned char>(f.bytes[i + 1]) << 8)));
    std::size_t start = 0;
    for (std::size_t i = 0; i < f.text.size(); ++i) {
        if (f.text[i] == u'\n') {
            f.lines.push_back(f.text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (start < f.text.size()) f.lines.push_back(f.text.substr(start));
    return f;
}

inline std::string narrow(std::u16string_view s) { return host::text::to_utf8(s); }

// "log.ini" files as the text object reads them: protected entries in [Config].
inline void write_log_ini(const fs::path& file, const std::vector<std::pair<std::u16string, DWORD>>& values) {
    fs::create_directories(file.parent_path());
    Keelbase::CObfuscatedIniReader ini;
    ini.Load(ETWLogging::internal::system_path_from_linux(file));
    for (const auto& [key, value] : values) ASSERT_TRUE(ini.SetInt(u"Config", key, static_cast<std::int32_t>(value)));
}
inline std::optional<DWORD> read_log_ini(const fs::path& file, std::u16string_view key) {
    Keelbase::CObfuscatedIniReader ini;
    std::int32_t v = 0;
    if (!ini.Load(ETWLogging::internal::system_path_from_linux(file)) || !ini.GetInt(u"Config", key, v))
        return std::nullopt;
    return static_cast<DWORD>(v);
}

}  // namespace logging_test_support
