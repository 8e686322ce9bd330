// Path resolution, process image names and the module version.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/fs/fileio.h"
#include "host/process/ntprocess.h"
#include "host/sync/sync.h"
#include "host/trust/system_path.h"
#include "reputation/engine/io/module_services.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using Rvn::resolve_nt_path;

std::u16string system_form(const fs::path& p) { return host::trust::system_path_from_linux(p).value(); }

// Asks the system directly for the expected answer, since the temporary folder's own path may lead
// through links. Empty when the path does not open, which the prefix assertions of the callers
// then catch.
std::u16string final_path_of(const std::u16string& path, DWORD flags) {
    // Access 0 is enough to query the name, and sharing everything avoids a clash with other open
    // handles.
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    std::vector<char16_t> buffer(4096);
    DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), flags);
    CloseHandle(h);
    // The returned length leaves out the terminator, so it is the length of the text.
    return std::u16string(buffer.data(), n);
}

TEST(ResolveNtPath, LocalFilesKeepTheFormTheyCameIn) {
    halvo::testing::TempDir dir;
    halvo::testing::write_file(dir / "Tool.exe", "x");
    const std::u16string path = system_form(dir / "Tool.exe");
    const std::u16string final_dos = final_path_of(u"\\\\?\\" + path, VOLUME_NAME_DOS);
    // Also guards substr(4) below, which throws on a shorter text. The prefix is the only
    // difference between the two expected answers.
    ASSERT_EQ(final_dos.substr(0, 4), u"\\\\?\\");
    EXPECT_EQ(resolve_nt_path(path.c_str()), final_dos.substr(4));
    EXPECT_EQ(resolve_nt_path((u"\\\\?\\" + path).c_str()), final_dos);
    // A volume path is a "\\?\" form too: opened as given, answered in that form.
    const std::u16string by_volume = final_path_of(path, VOLUME_NAME_GUID);
    ASSERT_EQ(by_volume.substr(0, 11), u"\\\\?\\Volume{");
    EXPECT_EQ(resolve_nt_path(by_volume.c_str()), final_dos);
}

// A path that does not open is no error: the input itself comes back, in upper case only for the
// network path.
TEST(ResolveNtPath, PathsThatCannotBeOpenedFallBack) {
    halvo::testing::TempDir dir;
    const std::u16string missing = system_form(dir / "absent.exe");
    const std::u16string folder = system_form(dir.path());
    struct Case {
        std::u16string input, expected;
    } cases[] = {
        {missing, missing},                                              // unchanged
        {folder, folder},                                                // a folder never opens
        {u"\\\\server\\share\\Missing.exe", u"\\\\SERVER\\SHARE\\MISSING.EXE"},  // network: upper case
        {u"", u""},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve_nt_path(c.input.c_str()), c.expected);
    EXPECT_EQ(resolve_nt_path(nullptr), u"");
}

TEST(ProcessImageNames, ReservedIdsAndRealProcesses) {
    std::u16string out;
    EXPECT_TRUE(Rvn::get_process_image_name(0, out));
    EXPECT_EQ(out, u"KERNEL");
    out.clear();
    // In a pid namespace id 4 may belong to an ordinary process or to none, so the other branch
    // ignores the result and checks only that the kernel's name is not given.
    if (host::process::is_kernel_thread(4)) {
        EXPECT_TRUE(Rvn::get_process_image_name(4, out));
        EXPECT_EQ(out, u"SYSTEM");
    } else {
        Rvn::get_process_image_name(4, out);
        EXPECT_NE(out, u"SYSTEM");
    }
    std::u16string self;
    ASSERT_TRUE(Rvn::get_process_image_name(static_cast<std::uint32_t>(getpid()), self));
    // The link names the running test program, so the expected path does not depend on where it
    // was built.
    EXPECT_EQ(self, system_form(fs::read_symlink("/proc/self/exe")));
    std::u16string kept = u"kept";
    // Far above the highest pid Linux hands out, so no process can have it.
    EXPECT_FALSE(Rvn::get_process_image_name(0x7FFFFFF0, kept));
    EXPECT_EQ(kept, u"kept");
}

TEST(ModuleVersion, PartsTextNumberAndRecord) {
    const Rvn::ModuleVersionInfo& own = Rvn::get_module_version();  // this program's 2.1.4.1170
    EXPECT_EQ(own.text, "2.1.4.1170");
    // 2 x 100 + 1 x 10 + 4; the fourth part, 1170, appears only in the text and the record.
    EXPECT_EQ(own.number, 214);
    EXPECT_EQ(std::vector<std::uint32_t>(own.record, own.record + 5), (std::vector<std::uint32_t>{2, 1, 4, 1170, 0}));
    // The same address shows that the second call returns the stored result.
    EXPECT_EQ(&Rvn::get_module_version(), &own);
    // A part above 9 carries over: 200 + 100 + 0 is 300, the number 3.0.0 would also give.
    EXPECT_EQ(Rvn::module_version_from(2, 10, 0, 0).number, 300);
    const Rvn::ModuleVersionInfo none = Rvn::module_version_of(u"C:\\absent\\x.dll");
    EXPECT_EQ(none.text, "<error>");
    EXPECT_EQ(none.number, -1);
}

}  // namespace
