/*
 * Checks the path filters and the executable-image classifier. The first two tests feed filter
 * objects literal paths and fake sensor events. The last two write files into a temporary
 * directory, turn each Linux path into the system form the classifier takes, and compare the class
 * returned, including that a path and an open descriptor agree.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "host/trust/system_path.h"
#include "service/onaccess/sensor_path_filters.h"
#include "service/onaccess/tests/onaccess_test_support.h"
#include "testing/testing.h"

namespace sensor_path_filters_test {

TEST(SensorPathFilters, NativeAssemblies) {
    const halvo::filter_native_assemblies f(true, u"C:\\Windows\\assembly\\NativeImages");
    // The match ignores case and accepts a longer folder name such as NativeImages_v4.0.30319_64,
    // as long as a backslash comes later.
    const std::pair<const char16_t*, bool> cases[] = {
        {u"C:\\Windows\\assembly\\NativeImages_v4.0.30319_64\\System\\x.ni.dll", true},
        {u"c:\\windows\\ASSEMBLY\\nativeimages\\a\\b.dll", true},
        {u"C:\\Windows\\assembly\\NativeImages", false},  // no backslash follows
        {u"C:\\Windows\\assembly\\GAC\\x.dll", false},
        {u"", false},
    };
    for (auto [path, native] : cases) EXPECT_EQ(f.filter(path), native);
    const halvo::filter_native_assemblies off(false, u"C:\\Windows\\assembly\\NativeImages");
    EXPECT_FALSE(off.filter(u"C:\\Windows\\assembly\\NativeImages\\a\\b.dll"));
}

TEST(SensorPathFilters, StoreAppFilterNeverTrustsAProcess) {
    // Created before the filters, so that it also captures what their constructors log.
    onaccess_test_support::LogCapture logs;
    onaccess_test_support::FakeSensorEvent section;
    section.type = 6;
    onaccess_test_support::FakeSensorEvent process;
    process.type = 4;
    for (bool enabled : {true, false}) {
        const halvo::filter_store_apps f(enabled);
        EXPECT_FALSE(f.is_store_app(section));
        EXPECT_FALSE(f.is_store_app(process));
    }
    // Nothing to load here, so nothing failed: a normal start logs no error for it.
    EXPECT_EQ(logs.count(u"Failed to initialize -- disabling"), 0);
}

TEST(SensorPathFilters, ExecutableImagesIncludeElf) {
    halvo::testing::TempDir dir;
    const auto write = [&](const char* name, const std::string& bytes) {
        halvo::testing::write_file(dir.path() / name, bytes);
        return host::trust::system_path_from_linux(dir.path() / name).value();
    };
    std::string pe(256, '\0');
    pe[0] = 'M';
    pe[1] = 'Z';
    // Low byte of the little-endian header offset at 60; the zero fill supplies the other three,
    // giving 128, where the signature goes.
    pe[60] = static_cast<char>(128);
    pe.replace(128, 4, std::string("PE\0\0", 4));
    // The literal is split after \x7f because E is a hex digit and would be read as part of the
    // escape.
    const std::u16string elf = write("tool", std::string("\x7f" "ELF", 4) + std::string(100, '\1'));
    const std::u16string exe = write("tool.exe", pe);
    const std::u16string text = write("notes.txt", std::string(200, 'a'));
    EXPECT_EQ(halvo::classify_executable_image(elf.c_str()), 1);
    EXPECT_EQ(halvo::classify_executable_image(exe.c_str()), 1);
    EXPECT_EQ(halvo::classify_executable_image(text.c_str()), 2);
    EXPECT_TRUE(halvo::is_elf_image(elf.c_str()));
    EXPECT_FALSE(halvo::is_elf_image(exe.c_str()));
    EXPECT_FALSE(halvo::is_elf_image(nullptr));
}

TEST(SensorPathFilters, PathAndDescriptorGiveOneAnswer) {
    // Files of 60 to 63 bytes are where two thresholds once gave two answers: the header
    // offset cannot be read whole, so the file is judged by the scan (3), never passed.
    halvo::testing::TempDir dir;
    for (std::size_t size : {59u, 60u, 62u, 63u, 64u, 100u}) {
        SCOPED_TRACE(size);
        std::string bytes(size, 'M');
        halvo::testing::write_file(dir.path() / "f", bytes);
        const std::u16string path = host::trust::system_path_from_linux(dir.path() / "f").value();
        const int fd = ::open((dir.path() / "f").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Below 60 bytes the offset field is absent (2), at 60 to 63 it is partial (3), and from
        // 64 it is whole (2).
        const int expected = size < 60 ? 2 : size < 64 ? 3 : 2;
        EXPECT_EQ(halvo::classify_executable_image(path.c_str()), expected);
        EXPECT_EQ(halvo::classify_executable_descriptor(fd), expected);
        ::close(fd);
    }
}

}  // namespace sensor_path_filters_test
