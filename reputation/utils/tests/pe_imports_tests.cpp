#include <gtest/gtest.h>

#include "reputation/utils/pe_imports.h"

namespace {

TEST(ImportAddressTable, NamesAreFoldedAndCountedOnce) {
    CImportAddressTable t;
    t.AddModule("KERNEL32.dll");
    t.AddModule("kernel32.DLL");
    t.AddFunction("Kernel32.Dll", "CreateFileW");
    t.AddFunction("kernel32.dll", "createfilew");
    t.AddFunction("absent.dll", "Other");
    t.AddFunction("", "Other");
    t.AddFunction(nullptr, "Other");
    t.AddFunction("kernel32.dll", nullptr);
    EXPECT_EQ(t.GetModuleCount(), 1u);
    EXPECT_EQ(t.GetFunctionCount(), 1u);
    EXPECT_EQ(t.HasModule("kernel32.DLL"), 1u);
    EXPECT_EQ(t.HasModule("absent.dll"), 0u);
    EXPECT_EQ(t.HasModule(nullptr), 0u);
    EXPECT_EQ(t.HasModuleFunction("KERNEL32.DLL", "CREATEFILEW", CImportAddressTable::Equals), 1u);
    EXPECT_EQ(t.HasModuleFunction("absent.dll", "createfilew", CImportAddressTable::Equals), 0u);
    EXPECT_EQ(t.HasModuleFunction(nullptr, "createfilew", CImportAddressTable::Equals), 0u);
    EXPECT_EQ(t.HasModuleFunction("kernel32.dll", nullptr, CImportAddressTable::Equals), 0u);
    EXPECT_EQ(t.HasFunction(nullptr, CImportAddressTable::Equals), 0u);
}

TEST(ImportAddressTable, MatchModes) {
    CImportAddressTable t;
    t.AddModule("a.dll");
    t.AddFunction("a.dll", "CreateFileW");
    t.AddModule("b.dll");
    t.AddFunction("b.dll", "abab");
    t.AddModule("empty.dll");
    struct Case {
        const char* query;
        DWORD mode;
        DWORD want;
    } cases[] = {
        {"create", 0, 1},        {"filew", 0, 0},          {"filew", 1, 1},
        {"create", 1, 0},        {"ab", 1, 1},  // the query ends the entry even where it also occurs earlier
        {"eatef", 2, 1},         {"", 2, 1},               {"xyz", 2, 0},
        {"CreateFileW", 3, 1},   {"createfile", 3, 0},     {"xcreatefilewx", 4, 1},
        {"createfil", 4, 0},     {"my_createfilew", 5, 1}, {"createfilew_x", 5, 0},
        {"ababxyz", 5, 0},       {"xabab", 5, 1},          {"createfilewx", 6, 1},
        {"xcreatefilew", 6, 0},  {"createfilew", 7, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(t.HasFunction(c.query, c.mode), c.want) << c.query << " mode " << c.mode;
    for (DWORD mode = 0; mode <= 6; ++mode)
        EXPECT_EQ(t.HasModuleFunction("empty.dll", "", mode), 0u) << "an empty list matches nothing, mode " << mode;
}

}  // namespace
