// What the sets' tests share: a private root with registry helpers, Windows forms of temp
// paths, and a sink that runs the PE set as the scanner's sets do.
#pragma once

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "host/path/drives.h"
#include "host/registry/registry.h"
#include "host/win/errors.h"
#include "service/Utils/profile_folders.h"
#include "service/reputation/bgscan/sets/resolve.h"
#include "service/reputation/bgscan/sets/scan_sets.h"
#include "testing/testing.h"

namespace sets_test {

namespace fs = std::filesystem;

inline std::u16string win(const fs::path& p) {
    std::error_code ec;
    auto w = host::path::to_windows(host::LinuxPath(p), ec);
    EXPECT_FALSE(ec) << p;
    return w.str();
}

using halvo::testing::write_file;

inline void copy_elf(const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file("/bin/true", to, fs::copy_options::overwrite_existing);
}

inline HKEY create_key(HKEY root, const std::u16string& sub) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS)
        << std::string(sub.begin(), sub.end());
    return key;
}

inline void set_bytes(HKEY root, const std::u16string& sub, const char16_t* name, DWORD type, const void* data,
                      std::size_t size) {
    EXPECT_EQ(RegSetKeyValueW(root, sub.c_str(), name, type, data, static_cast<DWORD>(size)), ERROR_SUCCESS)
        << std::string(sub.begin(), sub.end());
}

inline void set_text(HKEY root, const std::u16string& sub, const char16_t* name, const std::u16string& text,
                     DWORD type = REG_SZ) {
    set_bytes(root, sub, name, type, text.c_str(), (text.size() + 1) * 2);
}

// A private root whose profile list holds only the users a test names, with the
// process caches forgotten before and after.
struct Root {
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir files;
    std::function<void()> old_refresh;
    Root() {
        old_refresh = halvo::detail::set_profile_list_refresh([] {});
        rvn::reset_resolution_caches();
    }
    ~Root() {
        halvo::detail::set_profile_list_refresh(old_refresh);
        rvn::reset_resolution_caches();
    }
    void add_profile(const std::u16string& sid, const std::u16string& folder) {
        set_text(HKEY_LOCAL_MACHINE, std::u16string(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\") + sid,
                 u"ProfileImagePath", folder);
    }
};

// Runs every offered path through one PeSet, as the scanner's lazy set does.
struct Sink : rvn::ScanSetSink {
    explicit Sink(std::shared_ptr<rvn::ScanDedup> d = std::make_shared<rvn::ScanDedup>()) : pe(std::move(d)) {}
    void add_item_to_set(const std::u16string& path, const std::u16string& user) override {
        offered.push_back(path);
        users.push_back(user);
        pe.Add(path, rvn::PeKind::direct, user);
        if (cancel_after && offered.size() >= cancel_after) cancelled = true;
    }
    bool IsCancelled() override { return cancelled; }
    const std::vector<std::u16string>& accepted() const { return pe.paths(); }

    rvn::PeSet pe;
    std::vector<std::u16string> offered, users;
    std::size_t cancel_after = 0;
    std::atomic<bool> cancelled{false};
};

}  // namespace sets_test
