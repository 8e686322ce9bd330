// A loaded library with a backup folder in a temporary folder, and the events a service
// sends, for the handler's tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hexward/tests/library.h"
#include "host/win/guid.h"

namespace hexward_test {

namespace fs = std::filesystem;

struct handler_fixture : ::testing::Test {
    library& lib = library::get();
    halvo::testing::TempDir dir{"hexward-handler"};
    fs::path backups = dir / "backups";
    std::u16string folder = win(backups);
    fs::path image = dir / "writer";  // a small program image: big ones get no backups
    std::u16string image_path = win(image);
    bool started = false;

    void SetUp() override {
        recorder::get().clear();
        halvo::testing::write_file(image, "#!/bin/true\n");
    }
    void TearDown() override {
        if (started) lib.shut_down();
    }
    hexward_config config() { return config_for(folder); }
    void start(const hexward_config& c) {
        ASSERT_EQ(lib.initialize(&c), 0u);
        started = true;
    }

    hexward_file_event event(std::uint32_t kind, const std::u16string& path, std::uint32_t pid, std::uint64_t cookie,
                             hexward::stealth_io_t* io) {
        return hexward_file_event{kind, pid, image_path.c_str(), path.c_str(), 0, io, cookie, 0, 0};
    }
    std::uint32_t write(const fs::path& file, std::uint32_t pid = 10, hexward::stealth_io_t* io = nullptr,
                        std::uint64_t cookie = 77) {
        const auto path = win(file);
        auto e = event(0, path, pid, cookie, io);
        return lib.on_file_event(&e);
    }
    std::uint32_t close(const fs::path& file, std::uint32_t pid = 10, std::uint32_t* remaining = nullptr) {
        const auto path = win(file);
        auto e = event(4, path, pid, 77, nullptr);
        const std::uint32_t r = lib.on_file_event(&e);
        if (remaining) *remaining = e.remaining_writers;
        return r;
    }
    // The backups in the folder (names of a braced GUID and an optional extension).
    static std::vector<fs::path> backups_in(const fs::path& folder) {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) {
            const auto name = e.path().filename().string();
            if (name.size() >= 38 && host::win::parse_guid(std::string_view(name).substr(0, 38))) out.push_back(e.path());
        }
        return out;
    }
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
};

}  // namespace hexward_test
