// What the service program's tests share: a private root where a service program counts
// as installed, the bus broker, the service's state and its text logs.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/bus/socket.h"
#include "host/registry/registry.h"
#include "host/services/services.h"
#include "host/text/utf.h"
#include "host/trust/system_path.h"
#include "host/win/errors.h"
#include "platform/core/ini_reader.h"
#include "platform/core/registry_key.h"
#include "testing/testing.h"

namespace service_env {

using namespace std::chrono_literals;

// The standard anti-virus test file.
inline constexpr char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

inline std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A zip archive holding one stored (uncompressed) member.
inline std::string stored_zip(const std::string& name, const std::string& content) {
    std::string out;
    auto u16 = [&](std::uint32_t v) { out += char(v & 0xFF), out += char((v >> 8) & 0xFF); };
    auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    const std::uint32_t crc = crc32(content), size = static_cast<std::uint32_t>(content.size());
    const auto n = static_cast<std::uint32_t>(name.size());
    u32(0x04034b50), u16(10), u16(0), u16(0), u16(0), u16(0), u32(crc), u32(size), u32(size), u16(n), u16(0);
    out += name + content;
    const auto central = static_cast<std::uint32_t>(out.size());
    u32(0x02014b50), u16(20), u16(10), u16(0), u16(0), u16(0), u16(0), u32(crc), u32(size), u32(size), u16(n);
    u16(0), u16(0), u16(0), u16(0), u32(0), u32(0);
    out += name;
    const auto central_size = static_cast<std::uint32_t>(out.size()) - central;
    u32(0x06054b50), u16(0), u16(0), u16(1), u16(1), u32(central_size), u32(central), u16(0);
    return out;
}

inline void set_string(const char16_t* key, const char16_t* name, const std::u16string& value) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
    RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * 2));
    RegCloseKey(k);
}
inline void set_dword(const char16_t* key, const char16_t* name, DWORD value) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
    RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    RegCloseKey(k);
}
inline std::u16string read_string(const char16_t* key, const char16_t* name) {
    char16_t buf[256] = {};
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, 0x2, nullptr, buf, &size) != ERROR_SUCCESS) return {};
    return buf;
}

// A private root where the program in `folder` counts as installed.
struct Installed {
    halvo::testing::PrivateRoot root;
    std::filesystem::path folder;
    std::unique_ptr<halvo::testing::ChildProcess> broker;
    explicit Installed(std::filesystem::path program_folder) : folder(std::move(program_folder)) {
        auto win = *host::trust::system_path_from_linux(folder);
        auto stage = *host::trust::system_path_from_linux(halvo::testing::staging_install_dir());
        set_string(u"Software\\Tarvex\\VyrAV", u"InstallDir", win + u"\\");  // a trailing separator is fine
        set_string(u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings", u"Install Dir", stage);
        set_string(u"Software\\Tarvex\\Kernix", u"szInstallDir64", stage);
        set_string(u"SOFTWARE\\Tarvex\\Nodvex", u"Install Dir", stage);  // the bus module
    }
    // An engine service a command of the test started ("-i" runs the engine's content
    // update) ends with the test.
    ~Installed() {
        std::ifstream in(root.run() / "vyrcore.lock");
        pid_t pid = 0;
        if (!(in >> pid) || pid <= 0) return;
        std::string name;
        std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> name;
        if (name != "vyrcore") return;  // ended already: the number may be another process's now
        halvo::testing::end_process(pid);
    }
    // The bus broker, which the scan queue needs to start.
    void start_bus() {
        broker = std::make_unique<halvo::testing::ChildProcess>(
            std::vector<std::string>{(halvo::testing::staging_install_dir() / "halvo-busd").string()});
        ASSERT_TRUE(halvo::testing::eventually([] { return std::filesystem::exists(host::bus::socket_path()); }, 10s));
    }
};

inline std::string program() { return (halvo::testing::staging_install_dir() / "VyrAVSvc").string(); }
// The service program with a double of the engine scanner: its runs do not depend on the
// signature engine being available.
inline std::string scanning_program() { return (halvo::testing::test_binary_dir() / "halvo-test-scanning-service").string(); }

inline DWORD state(const char16_t* name) {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = OpenServiceW(scm, name, SERVICE_QUERY_STATUS);
    SERVICE_STATUS st{};
    DWORD r = s && QueryServiceStatus(s, &st) ? st.dwCurrentState : 0;
    if (s) CloseServiceHandle(s);
    CloseServiceHandle(scm);
    return r;
}

// Generous: the machine may be busy and the programs run under the sanitizers.
inline bool wait_running() {
    return halvo::testing::eventually([] { return state(u"vyrAVSvc") == SERVICE_RUNNING; }, 60s, 20ms);
}

// The text logs keep everything a long test writes (the most and largest files), so
// that no line is lost to the rotation.
inline void keep_whole_text_log(const halvo::testing::PrivateRoot& root) {
    auto ini = root.logs() / "Tarvex" / "QVLOGS" / "log.ini";
    std::filesystem::create_directories(ini.parent_path());
    Keelbase::CObfuscatedIniReader config;
    config.Load(*host::trust::system_path_from_linux(ini));
    ASSERT_TRUE(config.SetInt(u"Config", u"MaxSize", 10485760));
    ASSERT_TRUE(config.SetInt(u"Config", u"MaxEntries", 100));
}

// Programs of the root write text logs, warnings included (the default severity starts
// at Information); severity 1 adds the debug lines.
inline void enable_text_log(const halvo::testing::PrivateRoot& root, int severity = 2) {
    Keelbase::CObfuscatedRegKey logging;
    ASSERT_EQ(logging.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Logging"), ERROR_SUCCESS);
    ASSERT_EQ(logging.SetDWORDValue(u"Logging Mechanism", 1), ERROR_SUCCESS);
    auto ini = root.logs() / "Tarvex" / "QVLOGS" / "log.ini";
    std::filesystem::create_directories(ini.parent_path());
    Keelbase::CObfuscatedIniReader config;
    config.Load(*host::trust::system_path_from_linux(ini));
    ASSERT_TRUE(config.SetInt(u"Config", u"Severity", severity));
    // The debug lines are many (the process connector reports the whole machine's
    // programs): the largest files, so that none is rotated away during a test.
    if (severity < 2) keep_whole_text_log(root);
}

// The signature engine's daemon of this root (the id it noted, while that is still the
// staged engine), or 0.
inline pid_t engine_pid(const halvo::testing::PrivateRoot& root) {
    pid_t pid = 0;
    std::ifstream(root.run() / "vyrcore.lock") >> pid;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (pid <= 0 || ec ||
        exe != std::filesystem::weakly_canonical(halvo::testing::staging_install_dir() / "vyrcore", ec))
        return 0;
    return pid;
}

// The engine's daemon stopped (SIGSTOP) while the object lives: scans wait on it.
class FrozenEngine {
  public:
    explicit FrozenEngine(const halvo::testing::PrivateRoot& root) : pid_(engine_pid(root)) {
        if (pid_ > 0 && ::kill(pid_, SIGSTOP) != 0) pid_ = 0;
    }
    ~FrozenEngine() { thaw(); }
    FrozenEngine(const FrozenEngine&) = delete;
    FrozenEngine& operator=(const FrozenEngine&) = delete;
    bool frozen() const { return pid_ > 0; }
    void thaw() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
        pid_ = 0;
    }

  private:
    pid_t pid_ = 0;
};

// Every text log file under the folder (UTF-16), concatenated as UTF-8.
inline std::string all_logs(const std::filesystem::path& folder) {
    std::string text;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(folder, ec)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);  // a file gone meanwhile reads as empty
        // Whole, not a character at a time: tests poll the logs, and at -O0 the iterator
        // was most of a test's own CPU time.
        std::ostringstream buffer;
        if (in) buffer << in.rdbuf();
        const std::string bytes = std::move(buffer).str();
        std::u16string wide(bytes.size() / 2, u'\0');
        std::memcpy(wide.data(), bytes.data(), wide.size() * 2);
        text += host::text::to_utf8(wide);
    }
    return text;
}

// The position of each line in order; npos for a missing one (reported).
inline void expect_in_order(const std::string& log, const std::vector<std::string>& lines) {
    std::size_t at = 0;
    for (const auto& l : lines) {
        std::size_t found = log.find(l, at);
        EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << l;
        if (found != std::string::npos) at = found + l.size();
    }
}

}  // namespace service_env
