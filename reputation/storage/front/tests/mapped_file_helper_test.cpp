// The mapped-file helper binding over the staged vyrhida: one binding at a time, module
// names read through the helper while bound and through the system's functions after.
#include <gtest/gtest.h>

#include "host/sync/sync.h"
#include "platform/core/verified_loader.h"
#include "reputation/engine/io/tests/install_folder.h"
#include "reputation/interfaces/neighbours.h"
#include "reputation/storage/front/mapped_file_helper.h"
#include "reputation/utils/module_paths.h"
#include "testing/testing.h"

namespace {

std::u16string own_image() {
    std::u16string path;
    HANDLE self = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId());
    EXPECT_NE(self, nullptr);
    EXPECT_TRUE(Rvn::GetProcessImagePath(self, path));
    return path;
}

TEST(MappedFileHelper, OneBindingAtATimeAndNamesThroughItWhileBound) {
    halvo::testing::PrivateRoot root;
    ASSERT_TRUE(rvn_test::set_core_install_folder(root.install()));
    Rvn::unbind_mapped_file_helper();  // never bound: nothing
    EXPECT_EQ(Rvn::mapped_file_helper_binding(), nullptr);
    const std::u16string unbound = own_image();

    ASSERT_TRUE(Rvn::bind_mapped_file_helper());
    const Keelbase::mapped_file_helper* first = Rvn::mapped_file_helper_binding();
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->module(), nullptr);
    EXPECT_NE(Rvn::g_mapped_file_module_name.load(), nullptr);
    EXPECT_FALSE(Rvn::bind_mapped_file_helper());
    EXPECT_EQ(Rvn::mapped_file_helper_binding(), first);
    EXPECT_EQ(own_image(), unbound);  // the helper answers as the system does

    Rvn::unbind_mapped_file_helper();
    EXPECT_EQ(Rvn::mapped_file_helper_binding(), nullptr);
    EXPECT_EQ(Rvn::g_mapped_file_module_name.load(), nullptr);
    EXPECT_EQ(own_image(), unbound);
}

// A start whose helper cannot be bound withdraws the binding (a refused start is never
// unloaded), so a later start binds; a start while bound keeps the binding.
TEST(MappedFileHelper, ARefusedLoadLeavesNoBindingBehind) {
    halvo::testing::PrivateRoot root;
    halvo::testing::TempDir empty;
    ASSERT_TRUE(rvn_test::set_core_install_folder(empty.path()));
    rvn_provider::IPlatformLibraries& libraries = rvn_provider::verified_platform_libraries();
    ASSERT_FALSE(libraries.load_mapped_file_library());
    EXPECT_EQ(Rvn::mapped_file_helper_binding(), nullptr);

    ASSERT_TRUE(rvn_test::set_core_install_folder(root.install()));
    ASSERT_TRUE(libraries.load_mapped_file_library());
    const Keelbase::mapped_file_helper* bound = Rvn::mapped_file_helper_binding();
    EXPECT_FALSE(libraries.load_mapped_file_library());
    EXPECT_EQ(Rvn::mapped_file_helper_binding(), bound);
    libraries.unload_mapped_file_library();
    EXPECT_EQ(Rvn::mapped_file_helper_binding(), nullptr);
}

}  // namespace
