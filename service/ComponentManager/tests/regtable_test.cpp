/*
 * Runs update_registry_table and delete_key_tree against a registry set up for each test, then
 * reads the keys back with small helpers. A table is an array of rows closed by a regtable_end
 * row. Of the two flags in the call, the first brings in a type library and the second chooses
 * registering (true) or unregistering (false). Most tests register, look, unregister and look
 * again; the rest check that a failure leaves no half-written state.
 */
#include "service/ComponentManager/regtable.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "host/com/typelib.h"
#include "host/loader/loader.h"
#include "host/path/drives.h"
#include "host/registry/registry.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "host/win/guid.h"
#include "testing/testing.h"

namespace regtable_test {

using namespace halvo::shared;

// Treats a key that can't be opened, for whatever reason, as absent.
bool key_exists(HKEY root, const char* path) {
    HKEY h = nullptr;
    if (RegOpenKeyExA(root, path, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
}

std::string read_text(HKEY root, const char* path, const char* name) {
    char buffer[600] = {};
    DWORD bytes = sizeof buffer, type = 0;
    if (RegGetValueA(root, path, name, 0x0000FFFF, &type, buffer, &bytes) != ERROR_SUCCESS) return "<none>";
    return type == REG_SZ ? std::string(buffer) : "<type " + std::to_string(type) + ">";
}

// A failed read marks the test as failed but still returns, with 0 as the value.
DWORD read_dword(HKEY root, const char* path, const char* name) {
    DWORD v = 0, bytes = sizeof v, type = 0;
    EXPECT_EQ(RegGetValueA(root, path, name, 0x0000FFFF, &type, &v, &bytes), ERROR_SUCCESS) << name;
    EXPECT_EQ(type, REG_DWORD);
    return v;
}

const std::string kLongName(300, 'x');  // longer than a key name may be: creating it fails

// GoogleTest builds a new fixture object for each test, so each one gets its own root.
class RegTable : public ::testing::Test {
protected:
    halvo::testing::PrivateRoot root_;
};

TEST_F(RegTable, RegistersRowsRelativeToTheirBaseAndUnregistersThem) {
    // A row without a root is placed under the key of the last row that has one, not under the row
    // before it. Both InprocServer32 rows therefore land in the same key below the CLSID, not one
    // inside the other.
    const registry_table_row table[] = {
        {HKEY_CLASSES_ROOT, "CLSID\\{11111111-2222-3333-4444-555555555555}", nullptr, "Test Class", 0},
        {nullptr, "InprocServer32", nullptr, regtable_module_path, 0},
        {nullptr, "InprocServer32", "ThreadingModel", "Both", 0},
        {nullptr, "", "Flags", regtable_number(0x1234), regtable_dword},
        {HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\RegTableTest", "kept", "yes", regtable_keep_on_unregister},
        {nullptr, nullptr, nullptr, nullptr, regtable_end},
    };
    const char* clsid = "CLSID\\{11111111-2222-3333-4444-555555555555}";
    const std::string inproc = std::string(clsid) + "\\InprocServer32";
    // The module path placeholder becomes the path given here, then a space and the command line:
    // "C:\opt\halvo\Test.dll /x".
    ASSERT_EQ(update_registry_table(nullptr, table, false, true, "C:\\opt\\halvo\\Test.dll", "/x"), S_OK);
    EXPECT_EQ(read_text(HKEY_CLASSES_ROOT, clsid, nullptr), "Test Class");
    EXPECT_EQ(read_text(HKEY_CLASSES_ROOT, inproc.c_str(), nullptr), "C:\\opt\\halvo\\Test.dll /x");
    EXPECT_EQ(read_text(HKEY_CLASSES_ROOT, inproc.c_str(), "ThreadingModel"), "Both");
    // A row with an empty key text names the base but writes nothing.
    EXPECT_EQ(read_text(HKEY_CLASSES_ROOT, clsid, "Flags"), "<none>");
    EXPECT_EQ(read_text(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\RegTableTest", "kept"), "yes");

    // Unregistering takes the same table but needs neither module path nor command line. The row
    // flagged to be kept leaves its key in place.
    ASSERT_EQ(update_registry_table(nullptr, table, false, false, nullptr, nullptr), S_OK);
    EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, clsid));
    EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\RegTableTest"));
    // Keys already gone are no failure.
    EXPECT_EQ(update_registry_table(nullptr, table, false, false, nullptr, nullptr), S_OK);
}

// The value column holds either a text or a number wrapped by regtable_number, and the row's flag
// tells which. The largest 32-bit number must come back whole.
TEST_F(RegTable, NumbersAndTheProgramsOwnPath) {
    const registry_table_row table[] = {
        {HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\RegTableTest", "count", regtable_number(0xFFFFFFFFu), regtable_dword},
        {HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\RegTableTest", "path", regtable_module_path, 0},
        {nullptr, nullptr, nullptr, nullptr, regtable_end},
    };
    // With no module path given, the placeholder stands for the running program's own path.
    ASSERT_EQ(update_registry_table(nullptr, table, false, true, nullptr, nullptr), S_OK);
    EXPECT_EQ(read_dword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\RegTableTest", "count"), 0xFFFFFFFFu);
    std::u16string program(1024, u'\0');
    // The call returns the length without the terminator, so this cuts the buffer down to the path
    // itself.
    program.resize(GetModuleFileNameW(nullptr, program.data(), 1024));
    EXPECT_EQ(read_text(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\RegTableTest", "path"), host::text::to_utf8(program));
}

TEST_F(RegTable, DeleteFlagsRemoveOldTreesAndDeleteOnlyRowsStayAtUnregistration) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\Old\\Deep\\Deeper", 0, nullptr, 0, KEY_WRITE,
                              nullptr, &h, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(h);
    // The Stale subkey shows whether the old tree goes before the new value is written: afterwards
    // it must be gone while "v" is there.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\Fresh\\Stale", 0, nullptr, 0, KEY_WRITE, nullptr,
                              &h, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(h);
    // The first row removes a tree two levels deep, the second clears its key and then fills it,
    // and the third names a key that doesn't exist, which must not count as a failure.
    const registry_table_row table[] = {
        {HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\Old", nullptr, nullptr, 0x1002},
        {HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\Fresh", "v", "1", regtable_delete_first},
        {HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\NeverThere", nullptr, nullptr, regtable_delete_only},
        {nullptr, nullptr, nullptr, nullptr, regtable_end},
    };
    ASSERT_EQ(update_registry_table(nullptr, table, false, true, "C:\\m.dll", nullptr), S_OK);
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\Old"));
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\Fresh\\Stale"));
    EXPECT_EQ(read_text(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\Fresh", "v"), "1");

    // The delete-only row's key, made again, is left alone by the unregistration.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\Old", 0, nullptr, 0, KEY_WRITE, nullptr, &h,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(h);
    ASSERT_EQ(update_registry_table(nullptr, table, false, false, nullptr, nullptr), S_OK);
    EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\Old"));
    // This row also wrote a value, so unregistering removes its key as for an ordinary row.
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\Fresh"));
}

TEST_F(RegTable, AFailedRowUndoesTheRowsAndTheTypeLibrary) {
    // A type library file of our own.
    halvo::testing::TempDir dir;
    const GUID libid = host::win::make_guid("A1B2C3D4-0000-4000-8000-0000000000AA");
    auto bytes = host::com::build_type_library({libid, "RegTableTestLib", 1, 0, {}, {}});
    ASSERT_FALSE(bytes.empty());
    const auto file = dir / "regtable.tlb";
    // The stream is a temporary, closed at the end of this statement. The file is therefore
    // complete before the type library is registered from it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    std::error_code ec;
    // The table writer takes narrow Windows paths, so the Linux path is converted first and then
    // encoded as UTF-8.
    const std::string path = host::text::to_utf8(host::path::to_windows(host::LinuxPath(file), ec).str());
    ASSERT_FALSE(ec);
    const char* typelib_key = "TypeLib\\{A1B2C3D4-0000-4000-8000-0000000000AA}";

    // Owns the text that the row below only points to, so it must live as long as the table is
    // used.
    const std::string bad = "SOFTWARE\\Tarvex\\" + kLongName;
    const registry_table_row table[] = {
        {HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\First", "a", "1", 0},
        {HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\Second", "b", "2", 0},
        {HKEY_LOCAL_MACHINE, bad.c_str(), "c", "3", 0},
        {nullptr, nullptr, nullptr, nullptr, regtable_end},
    };
    // Two rows succeed before the third fails on its overlong key name. The checks below show that
    // both are taken back, and that the type library isn't left registered.
    EXPECT_EQ(update_registry_table(nullptr, table, true, true, path.c_str(), nullptr), regtable_e_class);
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\First"));
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\Second"));
    EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, typelib_key));

    // Without the bad row it registers, type library included, and unregisters.
    const registry_table_row good[] = {table[0], table[1], table[3]};
    // The shortened table copies the closing row as well; without it the writer would run past the
    // end of the array.
    ASSERT_EQ(update_registry_table(nullptr, good, true, true, path.c_str(), nullptr), S_OK);
    EXPECT_TRUE(key_exists(HKEY_CLASSES_ROOT, typelib_key));
    EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\Second"));
    ASSERT_EQ(update_registry_table(nullptr, good, true, false, path.c_str(), nullptr), S_OK);
    EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, typelib_key));
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\First"));
}

TEST_F(RegTable, TypeLibraryFailuresTouchNoRows) {
    const registry_table_row table[] = {
        {HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\RegTableTest", "a", "1", 0},
        {nullptr, nullptr, nullptr, nullptr, regtable_end},
    };
    // The type library is dealt with before the rows, so when it fails no row has been written and
    // there is nothing to undo.
    EXPECT_EQ(update_registry_table(nullptr, table, true, true, "C:\\no\\such.tlb", nullptr), regtable_e_typelib);
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\RegTableTest"));
    // Registers the rows alone, to have a key that the failing unregistration below must leave in
    // place.
    ASSERT_EQ(update_registry_table(nullptr, table, false, true, nullptr, nullptr), S_OK);
    EXPECT_EQ(update_registry_table(nullptr, table, true, false, "C:\\no\\such.tlb", nullptr), regtable_e_typelib);
    EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\RegTableTest"));
}

TEST_F(RegTable, BadTablesFailCleanly) {
    // A relative row before any root.
    const registry_table_row orphan[] = {
        {nullptr, "Sub", "a", "1", 0},
        {nullptr, nullptr, nullptr, nullptr, regtable_end},
    };
    // With no earlier root there is nothing to attach the row to, so it fails as a row error. A
    // null table is refused as a bad argument instead.
    EXPECT_EQ(update_registry_table(nullptr, orphan, false, true, "C:\\m.dll", nullptr), regtable_e_class);
    EXPECT_EQ(update_registry_table(nullptr, nullptr, false, true, nullptr, nullptr), E_INVALIDARG);

    // A module path and command line over 260 characters write nothing.
    const registry_table_row table[] = {
        {HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\RegTableTest", nullptr, regtable_module_path, 0},
        {nullptr, nullptr, nullptr, nullptr, regtable_end},
    };
    // The path has 8 characters, so with the space and these 255 the text comes to 264, over the
    // limit of 260. The key isn't left behind either.
    const std::string args(255, 'a');
    EXPECT_EQ(update_registry_table(nullptr, table, false, true, "C:\\m.dll", args.c_str()), regtable_e_class);
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\RegTableTest"));
}

TEST_F(RegTable, DeleteKeyTree) {
    // No key name, empty or null, answers success, whereas a named key that is absent answers
    // ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(delete_key_tree(HKEY_LOCAL_MACHINE, ""), ERROR_SUCCESS);
    EXPECT_EQ(delete_key_tree(HKEY_LOCAL_MACHINE, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(delete_key_tree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\Nothing"), ERROR_FILE_NOT_FOUND);
    // Gives the tree two branches and one of them two children, so the deletion has to go down
    // more than one level and cope with siblings.
    for (const char* k : {"SOFTWARE\\Tarvex\\Tree\\A\\A1", "SOFTWARE\\Tarvex\\Tree\\A\\A2", "SOFTWARE\\Tarvex\\Tree\\B"}) {
        HKEY h = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, k, 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(h);
    }
    EXPECT_EQ(delete_key_tree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\Tree"), ERROR_SUCCESS);
    EXPECT_FALSE(key_exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex\\Tree"));
    // The parent stays: the deletion ends at the key it was given.
    EXPECT_TRUE(key_exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvex"));
}

}  // namespace regtable_test
