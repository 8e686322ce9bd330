/*
 * Fills import tables by hand, with no PE image involved, and checks what they count, match and
 * refuse. Each test builds its own table, so no state passes between them. A module has to be
 * added before its functions, since a function offered for an unknown module is dropped. The
 * lookups answer 1 or 0 as a DWORD, and the adds report through a bool whether the name is held
 * afterwards.
 */
#include <gtest/gtest.h>

#include <string>

#include "reputation/utils/pe_imports.h"

namespace {

TEST(ImportAddressTable, NamesAreFoldedAndCountedOnce) {
    CImportAddressTable t;
    t.AddModule("KERNEL32.dll");
    t.AddModule("kernel32.DLL");
    // Both spellings fold to one entry, so the function count below stays at 1. The four adds
    // after them name an unknown, empty or null module or a null function, and must change
    // nothing.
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
    // Modes 0, 1 and 2 ask whether a stored name starts with, ends with or contains the query; 3
    // wants equality. Modes 4, 5 and 6 turn the question round: the query contains, ends with or
    // starts with a stored name. Mode 5 also goes by the first occurrence, so "ababab" fails
    // against "abab" (found at 0, not at 2) while "xabab" passes. Mode 7 matches nothing, not even
    // an exact name.
    struct Case {
        const char* query;
        DWORD mode;
        DWORD want;
    } cases[] = {
        {"create", 0, 1},        {"filew", 0, 0},          {"filew", 1, 1},
        {"create", 1, 0},        {"ab", 1, 0},  // "ab" first occurs at the start of "abab": no ending
        {"bab", 1, 1},           {"", 1, 0},               {"xcreatefilew", 1, 0},
        {"eatef", 2, 1},         {"", 2, 1},               {"xyz", 2, 0},
        {"CreateFileW", 3, 1},   {"createfile", 3, 0},     {"xcreatefilewx", 4, 1},
        {"createfil", 4, 0},     {"my_createfilew", 5, 1}, {"createfilew_x", 5, 0},
        {"ababxyz", 5, 0},       {"xabab", 5, 1},          {"ababab", 5, 0},
        {"createfilewx", 6, 1},
        {"xcreatefilew", 6, 0},  {"createfilew", 7, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(t.HasFunction(c.query, c.mode), c.want) << c.query << " mode " << c.mode;
    for (DWORD mode = 0; mode <= 6; ++mode)
        EXPECT_EQ(t.HasModuleFunction("empty.dll", "", mode), 0u) << "an empty list matches nothing, mode " << mode;
}

// What the table keeps is bounded: the bytes of all names together, and the functions of
// one module. A name refused is not counted; names already held are still answered.
TEST(ImportAddressTable, NamesKeptAreBounded) {
    CImportAddressTable t;
    // "ABC" and "Defg" use 7 of the 10 bytes. "wxyz" would make 11 and "other" 12, so both are
    // refused, while repeats in another case cost nothing and succeed.
    t.SetNameByteLimit(10);
    EXPECT_TRUE(t.AddModule("ABC"));
    EXPECT_TRUE(t.AddFunction("abc", "Defg"));
    EXPECT_FALSE(t.AddFunction("abc", "wxyz"));
    EXPECT_FALSE(t.AddModule("other"));
    EXPECT_TRUE(t.AddFunction("abc", "defg"));
    EXPECT_TRUE(t.AddModule("abc"));
    EXPECT_EQ(t.NameBytes(), 7u);
    EXPECT_EQ(t.GetModuleCount(), 1u);
    EXPECT_EQ(t.GetFunctionCount(), 1u);
    EXPECT_EQ(t.HasFunction("wxyz", CImportAddressTable::Equals), 0u);

    CImportAddressTable many;
    many.AddModule("m.dll");
    for (DWORD i = 0; i < CImportAddressTable::kMaxFunctionsPerModule; ++i)
        ASSERT_TRUE(many.AddFunction("m.dll", std::to_string(i).c_str()));
    EXPECT_FALSE(many.AddFunction("m.dll", "one more"));
    // A full module still accepts a name it already holds.
    EXPECT_TRUE(many.AddFunction("m.dll", "0"));
    EXPECT_EQ(many.GetFunctionCount(), CImportAddressTable::kMaxFunctionsPerModule);
}

}  // namespace
