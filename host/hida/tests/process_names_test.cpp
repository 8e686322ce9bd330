#include <dlfcn.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "host/hida/hida.h"
#include "host/hida/process_names.h"
#include "host/loader/loader.h"
#include "host/sync/sync.h"
#include "host/trust/system_path.h"
#include "host/win/errors.h"
#include "testing/testing.h"

namespace process_names_test {

namespace fs = std::filesystem;

std::u16string wide(const fs::path& p) { return host::trust::system_path_from_linux(p).value(); }
std::u16string text(const char16_t* b, DWORD n) { return std::u16string(b, n); }

// A child that waits to be killed, and a handle to it.
struct Sleeper {
    halvo::testing::ChildProcess child{{"/bin/sleep", "60"}};
    HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child.pid()));
    ~Sleeper() { CloseHandle(handle); }
    std::string first_mapping() {
        std::ifstream maps("/proc/" + std::to_string(child.pid()) + "/maps");
        std::string line;
        std::getline(maps, line);
        return line;
    }
    // The program is mapped: exec switches /proc/<pid>/exe before it maps the program,
    // so until then the first mapping is the new stack.
    bool exec_done() {
        std::error_code ec;
        fs::path exe = fs::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe", ec);
        if (ec || exe.filename() != "sleep") return false;
        const std::string line = first_mapping();
        return line.size() > exe.string().size() && line.ends_with(" " + exe.string());
    }
    // The base address of its program's first mapping.
    std::uintptr_t image_base() {
        const std::string line = first_mapping();
        return std::stoull(line.substr(0, line.find('-')), nullptr, 16);
    }
};

TEST(HostProcessNamesIntegration, ImageNamesOfThisAndAnotherProcess) {
    std::u16string self = wide(fs::read_symlink("/proc/self/exe"));
    char16_t buf[4096];
    DWORD size = 4096;
    ASSERT_TRUE(QueryFullProcessImageNameW(GetCurrentProcess(), 0, buf, &size));
    EXPECT_EQ(text(buf, size), self);
    EXPECT_EQ(size, self.size());
    DWORD small = static_cast<DWORD>(self.size());  // no room for the terminator
    EXPECT_FALSE(QueryFullProcessImageNameW(GetCurrentProcess(), 0, buf, &small));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    size = 4096;
    EXPECT_FALSE(QueryFullProcessImageNameW(GetCurrentProcess(), 2, buf, &size));

    Sleeper s;
    ASSERT_TRUE(halvo::testing::eventually([&] { return s.exec_done(); })) << s.first_mapping();
    std::u16string sleep = wide(fs::read_symlink("/proc/" + std::to_string(s.child.pid()) + "/exe"));
    size = 4096;
    ASSERT_TRUE(QueryFullProcessImageNameW(s.handle, PROCESS_NAME_NATIVE, buf, &size));
    EXPECT_EQ(text(buf, size), sleep);
    EXPECT_EQ(text(buf, GetProcessImageFileNameW(s.handle, buf, 4096)), sleep);
    EXPECT_EQ(text(buf, GetModuleFileNameExW(s.handle, nullptr, buf, 4096)), sleep);
    // Its program's module by base address; an address inside it is no module base.
    auto base = s.image_base();
    EXPECT_EQ(text(buf, GetModuleFileNameExW(s.handle, reinterpret_cast<HMODULE>(base), buf, 4096)), sleep);
    EXPECT_EQ(GetModuleFileNameExW(s.handle, reinterpret_cast<HMODULE>(base + 16), buf, 4096), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A truncated copy keeps its terminator.
    DWORD n = GetModuleFileNameExW(s.handle, nullptr, buf, 5);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(buf[4], u'\0');
    // Base names: the program's file name, whole or cut short with its terminator.
    EXPECT_EQ(text(buf, GetModuleBaseNameW(s.handle, nullptr, buf, 4096)), u"sleep");
    EXPECT_EQ(text(buf, GetModuleBaseNameW(s.handle, reinterpret_cast<HMODULE>(base), buf, 4096)), u"sleep");
    EXPECT_EQ(text(buf, GetModuleBaseNameW(s.handle, nullptr, buf, 4)), u"sle");
    EXPECT_EQ(buf[3], u'\0');
    EXPECT_EQ(GetModuleBaseNameW(s.handle, reinterpret_cast<HMODULE>(base + 16), buf, 4096), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // Once the process has ended its names are gone.
    s.child.signal(SIGKILL);
    s.child.wait();
    size = 4096;
    EXPECT_FALSE(QueryFullProcessImageNameW(s.handle, 0, buf, &size));
    EXPECT_EQ(GetProcessImageFileNameW(reinterpret_cast<HANDLE>(0x7777000), buf, 4096), 0u);
}

TEST(HostProcessNames, MappedFileNamesOfThisProcess) {
    char16_t buf[4096];
    // A system library's code, and this program's.
    for (void* code : {reinterpret_cast<void*>(&::getpid), reinterpret_cast<void*>(&wide)}) {
        Dl_info info{};
        ASSERT_TRUE(dladdr(code, &info));
        std::u16string file = wide(fs::canonical(info.dli_fname[0] ? fs::path(info.dli_fname) : fs::read_symlink("/proc/self/exe")));
        DWORD n = GetMappedFileNameW(GetCurrentProcess(), code, buf, 4096);
        EXPECT_EQ(text(buf, n), file);
    }
    // A library our loader mapped from a sealed memory file is named by its real file.
    auto lib = host::loader::load_library(halvo::testing::staging_install_dir() / "libvyrhida.so");
    ASSERT_NE(lib.module, nullptr);
    void* code = reinterpret_cast<void*>(GetProcAddress(lib.module, "QptMappedFileHelperInitialize"));
    DWORD n = GetMappedFileNameW(GetCurrentProcess(), code, buf, 4096);
    EXPECT_EQ(text(buf, n), wide(fs::canonical(halvo::testing::staging_install_dir() / "libvyrhida.so")));
    FreeLibrary(lib.module);
    // Heap memory maps no file.
    auto heap = std::make_unique<char[]>(1 << 20);
    EXPECT_EQ(GetMappedFileNameW(GetCurrentProcess(), heap.get(), buf, 4096), 0u);
}

TEST(HostProcessNames, HelperLibraryAnswersWithTheProgramsServicesOnceAttached) {
    auto lib = host::loader::load_library(halvo::testing::staging_install_dir() / "libvyrhida.so");
    ASSERT_NE(lib.module, nullptr) << lib.error;
    for (const char* name : {"QptMappedFileHelperInitialize", "QPTMappedFileHelperInitialize", "QptGetModuleFileName",
                             "QPTGetModuleFileNameEx", "QptGetMappedFileName", "QPTGetProcessImageFileName",
                             "QptQueryFullProcessImageName", "QPTMappedFileHelperTerminate"})
        EXPECT_NE(GetProcAddress(lib.module, name), nullptr) << name;
    auto attach = reinterpret_cast<QptMappedFileHelperAttachFn>(GetProcAddress(lib.module, "QptMappedFileHelperAttach"));
    auto init = reinterpret_cast<QptMappedFileHelperInitializeFn>(GetProcAddress(lib.module, "QptMappedFileHelperInitialize"));
    auto name_ex = reinterpret_cast<QptGetModuleFileNameExFn>(GetProcAddress(lib.module, "QptGetModuleFileNameEx"));
    auto term = reinterpret_cast<QptMappedFileHelperTerminateFn>(GetProcAddress(lib.module, "QptMappedFileHelperTerminate"));
    ASSERT_TRUE(attach && init && name_ex && term);
    host::process_names::Services broken{};
    EXPECT_EQ(attach(&broken), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    auto services = host::process_names::default_services();
    ASSERT_EQ(attach(&services), 0u);
    ASSERT_EQ(init(), 0u);

    // The library's own module, mapped from a sealed memory file, has its real name, and
    // a process handle of this program is understood.
    char16_t buf[4096];
    HANDLE self = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId());
    DWORD n = name_ex(self, lib.module, buf, 4096);
    EXPECT_EQ(text(buf, n), wide(fs::canonical(halvo::testing::staging_install_dir() / "libvyrhida.so")));
    CloseHandle(self);
    EXPECT_EQ(term(), 0u);
    FreeLibrary(lib.module);
}

// A listing's names in one look give what GetModuleFileNameExW gives for each: every file
// mapped at offset 0, the image (no module), a file's later mapping, an address inside a
// mapping, an anonymous one.
TEST(HostProcessNamesIntegration, ModuleFileNamesMatchTheNamesOneByOne) {
    Sleeper s;
    ASSERT_TRUE(halvo::testing::eventually([&] { return s.exec_done(); })) << s.first_mapping();
    std::vector<HMODULE> modules{nullptr};
    std::ifstream maps("/proc/" + std::to_string(s.child.pid()) + "/maps");
    bool anonymous = false, inner = false;
    for (std::string line; std::getline(maps, line);) {
        const auto base = reinterpret_cast<HMODULE>(std::stoull(line.substr(0, line.find('-')), nullptr, 16));
        const bool file = line.find(" /") != std::string::npos;
        if (file && line.find(" 00000000 ") != std::string::npos) {
            modules.push_back(base);
        } else if (file && !inner) {  // a file's later part: no module starts there
            modules.push_back(base);
            inner = true;
        } else if (!file && !anonymous) {
            modules.push_back(base);
            anonymous = true;
        }
    }
    modules.push_back(reinterpret_cast<HMODULE>(s.image_base() + 16));
    ASSERT_GE(modules.size(), 5u);
    const std::vector<std::u16string> names = host::process_names::module_file_names(s.handle, modules);
    ASSERT_EQ(names.size(), modules.size());
    char16_t buf[4096];
    std::size_t named = 0;
    for (std::size_t i = 0; i < modules.size(); ++i) {
        const DWORD n = GetModuleFileNameExW(s.handle, modules[i], buf, 4096);
        EXPECT_EQ(names[i], text(buf, n)) << i;
        named += !names[i].empty();
    }
    EXPECT_GE(named, 3u);  // the image twice and at least its loader
    EXPECT_TRUE(names.back().empty());

    // A process that has ended names nothing.
    s.child.signal(SIGKILL);
    s.child.wait();
    for (const auto& name : host::process_names::module_file_names(s.handle, modules)) EXPECT_TRUE(name.empty());
}

}  // namespace process_names_test
