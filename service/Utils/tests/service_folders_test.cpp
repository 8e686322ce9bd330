/*
 * Checks the helpers that read and write the product's registry values, build its folders and
 * paths, load libraries and derive the machine GUID. The registry tests share one pattern: the
 * fixture removes the keys, the test calls a helper with nothing there, then adds a key and values
 * step by step and calls again, so the order of the steps within a test matters. Where a helper
 * reports a failure, the captured log is compared too, down to how often a line appears.
 */
#include "service/Utils/service_folders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "host/loader/loader.h"
#include "host/registry/registry.h"
#include "host/text/utf.h"
#include "platform/core/registry_key.h"
#include "service/Utils/machine_id.h"
#include "service/Utils/tests/utils_test_support.h"
#include "service/Utils/versions.h"
#include "testing/testing.h"

namespace service_folders_test {

using utils_test_support::LogCapture;
namespace shared = halvo::shared;

constexpr const char16_t* kProduct = u"Software\\Tarvex\\VyrAV";
constexpr const char16_t* kContent = u"SOFTWARE\\Tarvex\\Corvexa\\DS\\DS";
constexpr const char16_t* kSubstitute = u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings\\Substitute";

// The tree goes first because RegDeleteKeyW refuses a key that still has subkeys. Both results are
// dropped, so removing an absent key is fine.
void remove_key(const char16_t* path) { RegDeleteTreeW(HKEY_LOCAL_MACHINE, path), RegDeleteKeyW(HKEY_LOCAL_MACHINE, path); }

// Uses EXPECT because ASSERT can't be used in a function that returns a value; after a failure the
// caller goes on with an unopened key. Create also opens a key that already exists.
Keelbase::CRegKey make_key(const char16_t* path) {
    Keelbase::CRegKey key;
    EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, path), ERROR_SUCCESS);
    return key;
}

// Every test starts without the keys these helpers read.
class ServiceFolders : public ::testing::Test {
protected:
    // Cleaning before each test, not after, means that values left by an earlier or aborted test
    // can't leak into the next one.
    void SetUp() override {
        for (auto* p : {kProduct, kContent, kSubstitute, shared::kCryptographyKey}) remove_key(p);
    }
};

TEST_F(ServiceFolders, ConstantsRecordHoldsTheLocations) {
    auto c = shared::shared_constants();
    ASSERT_TRUE(c);
    // Wrapping the field in a string compares the characters, not the addresses.
    EXPECT_EQ(std::u16string(c->product_key), kProduct);
    EXPECT_EQ(std::u16string(c->content_key), kContent);
    EXPECT_EQ(c->root_key, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(c->digest_length, 16u);
}

TEST_F(ServiceFolders, InstallDirectoryIsReadAsStoredAndLeftAloneOnFailure) {
    LogCapture log;
    std::u16string folder = u"untouched";
    EXPECT_FALSE(shared::GetInstallDirectory(folder));
    EXPECT_EQ(folder, u"untouched");
    // 0xffffffff80000002 is HKEY_LOCAL_MACHINE sign-extended to 64 bits, and error 2 is
    // ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(log.count(u"Failed to open the registry key: '0xffffffff80000002', hive: 'Software\\Tarvex\\VyrAV', "
                        u"due to error: '2'."),
              1);

    // With the key present but empty, the open succeeds and the query fails, which has a log line
    // of its own.
    auto key = make_key(kProduct);
    EXPECT_FALSE(shared::GetInstallDirectory(folder));
    EXPECT_EQ(log.count(u"Failed to Query for the string: 'InstallDir', due to error: '2'."), 1);

    ASSERT_EQ(key.SetStringValue(u"InstallDir", u"C:\\opt\\halvo\\"), ERROR_SUCCESS);
    EXPECT_TRUE(shared::GetInstallDirectory(folder));
    EXPECT_EQ(folder, u"C:\\opt\\halvo\\");  // no separator added or removed
}

TEST_F(ServiceFolders, TelemetryIsAllowedUnlessTheValueSaysOtherwise) {
    EXPECT_TRUE(shared::IsTelemetryEnabled());  // no key
    auto key = make_key(kProduct);
    EXPECT_TRUE(shared::IsTelemetryEnabled());  // no value
    struct Case {
        DWORD value;
        bool allowed;
    };
    // Among readable numbers, 1 allows telemetry while both 0 and 2 forbid it, so this is not a
    // test for non-zero.
    for (Case c : {Case{0, false}, Case{1, true}, Case{2, false}}) {
        ASSERT_EQ(key.SetDWORDValue(u"Telemetry", c.value), ERROR_SUCCESS);
        EXPECT_EQ(shared::IsTelemetryEnabled(), c.allowed) << c.value;
    }
    // Writing a string replaces the value's type as well, so the number read fails and the default
    // of allowed applies, even though the text says 0.
    ASSERT_EQ(key.SetStringValue(u"Telemetry", u"0"), ERROR_SUCCESS);  // not a number: unreadable
    EXPECT_TRUE(shared::IsTelemetryEnabled());
}

TEST_F(ServiceFolders, InstallDates) {
    LogCapture log;
    EXPECT_FALSE(shared::write_install_date());  // the product key must exist
    auto key = make_key(kProduct);
    EXPECT_EQ(shared::GetInstallDate(), u"");
    EXPECT_EQ(log.count(u"Install Date"), 0);  // a missing value is not logged

    // GetInstallDate reads this text value, while write_install_date below stores a different one,
    // "Local Install Date".
    ASSERT_EQ(key.SetStringValue(u"Install Date", u"20260101"), ERROR_SUCCESS);
    EXPECT_EQ(shared::GetInstallDate(), u"20260101");

    // Taken before the write as the lower bound. The stored number counts milliseconds since the
    // Unix epoch, and the upper bound leaves a slow machine 60 seconds.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(shared::write_install_date());
    DWORD type = 0;
    ULONGLONG ms = 0;
    // In and out: the size of the buffer going in, the size of the data coming back.
    DWORD bytes = sizeof ms;
    ASSERT_EQ(key.QueryValue(u"Local Install Date", &type, &ms, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_QWORD);
    EXPECT_GE(static_cast<long long>(ms), before);
    EXPECT_LT(static_cast<long long>(ms), before + 60'000);
}

TEST_F(ServiceFolders, ContentVersionDecidesFullContent) {
    LogCapture log;
    // 7 is a marker: if it is still there after a failed call, the outputs were not touched.
    DWORD major = 7, minor = 7;
    EXPECT_FALSE(shared::GetContentVersion(major, minor));
    EXPECT_EQ(major, 7u);
    EXPECT_FALSE(shared::IsFullContent());
    EXPECT_EQ(shared::get_content_version_string(), u"");
    // Three calls have failed by now, but only one line with this text may appear.
    EXPECT_EQ(log.count(u"couldn't get content version"), 1);

    auto key = make_key(kContent);
    ASSERT_EQ(key.SetDWORDValue(u"dwContentMajorVersion", 1), ERROR_SUCCESS);
    // The major version 1 is readable at this point, yet it must not reach the caller without its
    // minor half.
    EXPECT_FALSE(shared::GetContentVersion(major, minor));  // minor missing: nothing handed out
    EXPECT_EQ(major, 7u);
    ASSERT_EQ(key.SetStringValue(u"dwContentMinorVersion", u"5"), ERROR_SUCCESS);
    EXPECT_FALSE(shared::GetContentVersion(major, minor));  // wrong type

    struct Case {
        DWORD major, minor;
        bool full;
        const char16_t* text;
    };
    // Of these pairs only 0.5 is not full content. 0.0 counts as full although it is lower, so the
    // rule can't be replaced by "at least 0.6". 4000000000 is above the signed 32-bit maximum and
    // shows that the parts are printed unsigned.
    for (Case c : {Case{0, 5, false, u"0.5"}, Case{0, 6, true, u"0.6"}, Case{1, 5, true, u"1.5"},
                   Case{0, 0, true, u"0.0"}, Case{4000000000u, 12, true, u"4000000000.12"}}) {
        ASSERT_EQ(key.SetDWORDValue(u"dwContentMajorVersion", c.major), ERROR_SUCCESS);
        // In the first round this also turns the minor value from the string stored above back
        // into a number.
        ASSERT_EQ(key.SetDWORDValue(u"dwContentMinorVersion", c.minor), ERROR_SUCCESS);
        EXPECT_EQ(shared::IsFullContent(), c.full) << c.major << "." << c.minor;
        EXPECT_EQ(shared::get_content_version_string(), c.text);
    }
}

TEST_F(ServiceFolders, BuildNumberIsReadOrReportedOnce) {
    LogCapture log;
    EXPECT_EQ(shared::get_orq_build_number(), u"");
    // 0x2 is ERROR_FILE_NOT_FOUND, because the key is absent.
    EXPECT_EQ(log.count(u"[KOL][error_code: 0x2] 'SHGetValueW("), 1);

    auto key = make_key(kSubstitute);
    ASSERT_EQ(key.SetStringValue(u"build", u"1234.56"), ERROR_SUCCESS);
    EXPECT_EQ(shared::get_orq_build_number(), u"1234.56");
    // 31 characters and the terminator take 32 units, which must fit. The 40 characters below must
    // give an empty result, not a shortened number.
    const std::u16string longest(31, u'9');
    ASSERT_EQ(key.SetStringValue(u"build", longest.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(shared::get_orq_build_number(), longest);
    ASSERT_EQ(key.SetStringValue(u"build", std::u16string(40, u'9').c_str()), ERROR_SUCCESS);
    EXPECT_EQ(shared::get_orq_build_number(), u"");  // does not fit the buffer
}

// A shell whose every answer is the HRESULT of the test.
struct failing_shell {
    // Static because get_shell_folder takes the shell as a type and calls it without an object, so
    // each test case sets the answer here before its call.
    static inline HRESULT answer = E_FAIL;
    static HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR* path) {
        *path = nullptr;
        return answer;
    }
};

TEST_F(ServiceFolders, ShellFolderFailuresAreReportedMissingOnesDowngraded) {
    struct Case {
        HRESULT hr;
        int level;
    };
    // The two "not found" codes are logged at level 3, while access denied keeps level 4.
    for (Case c : {Case{HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), 3}, Case{HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), 3},
                   Case{E_ACCESSDENIED, 4}}) {
        LogCapture log;
        failing_shell::answer = c.hr;
        auto r = halvo::detail::get_shell_folder<failing_shell>(FOLDERID_ProgramFilesCommon);
        EXPECT_FALSE(r);
        EXPECT_EQ(r.code.value(), c.hr);
        // Error categories are told apart by address, so this checks for the very same category
        // object. The value in it is the full HRESULT, not the bare Win32 number.
        EXPECT_EQ(&r.code.category(), &experimental::Keelbase::win32_category());
        EXPECT_EQ(r.value, u"");
        // The logged text is the source expression of the call, so renaming a variable inside
        // get_shell_folder changes this line.
        auto lines = log.with(u"'Traits::SHGetKnownFolderPath(folder_id, flags, token, &s)' failed");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, c.level);
    }
    // The downgrade ends with the call.
    LogCapture log;
    // The same code as in the first case above, now reported outside get_shell_folder, is back at
    // level 4.
    halvo::utils::report_error(
        std::error_code(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), experimental::Keelbase::win32_category()), u"x");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, 4);
}

TEST_F(ServiceFolders, EngineFolderIsUnderTheCommonProgramFiles) {
    // The expected paths are built from the folder this machine reports, so no fixed location is
    // assumed.
    auto common = halvo::get_shell_folder(FOLDERID_ProgramFilesCommon);
    ASSERT_TRUE(common) << common.code.message();
    EXPECT_EQ(shared::GetEngrixInstallationFolder(), common.value + u"\\Tarvex\\Engrix");
    EXPECT_EQ(shared::get_default_vq_install_location(FOLDERID_ProgramFilesCommon, u"Tarvex\\Other"),
              common.value + u"\\Tarvex\\Other");
}

TEST_F(ServiceFolders, ExtendedLengthPaths) {
    struct Case {
        const char16_t* in;
        const char16_t* out;
    };
    // Only the drive path and the empty text gain the prefix. A network path and a path that
    // already has the prefix come back unchanged.
    for (Case c : {Case{u"D:\\a.exe", u"\\\\?\\D:\\a.exe"}, Case{u"\\\\server\\share\\a", u"\\\\server\\share\\a"},
                   Case{u"\\\\?\\C:\\x", u"\\\\?\\C:\\x"}, Case{u"", u"\\\\?\\"}}) {
        shared::extended_length_path p(c.in);
        EXPECT_EQ(std::u16string(p.get()), c.out) << host::text::to_utf8(c.in);
        EXPECT_EQ(std::u16string(p.get()), c.out);  // the cached form the second time
    }
    // Null stays null, unlike the empty text, which becomes the bare prefix.
    EXPECT_EQ(shared::extended_length_path(nullptr).get(), nullptr);
}

TEST_F(ServiceFolders, CompareNoCaseLowersEachUnit) {
    EXPECT_EQ(shared::compare_nocase(u".PDF", u".pdf", 4), 0);
    EXPECT_EQ(shared::compare_nocase(u"\u00C4X", u"\u00E4x", 2), 0);
    // Lowering orders "_" (0x5F) after letters: "A" lowers to 0x61 > 0x5F.
    EXPECT_EQ(shared::compare_nocase(u"A", u"_", 1), 1);
    // The count limits the comparison: the first two units are equal, and the third one, where c
    // sorts before d, decides only in the next check.
    EXPECT_EQ(shared::compare_nocase(u"abc", u"abd", 2), 0);
    EXPECT_EQ(shared::compare_nocase(u"abc", u"abd", 3), -1);
}

TEST_F(ServiceFolders, ProcessInfoNamesThisProcessAndNotAMissingOne) {
    LogCapture log;
    // Passed all zero, dwSize included, so callers need not fill that field first.
    PROCESSENTRY32W e{};
    ASSERT_TRUE(shared::get_process_info(static_cast<DWORD>(::getpid()), e));
    EXPECT_EQ(e.th32ProcessID, static_cast<DWORD>(::getpid()));
    // This is the name of the running test binary, so renaming the build target breaks the check.
    EXPECT_EQ(host::text::to_utf8(e.szExeFile), "halvo_utils_tests");
    EXPECT_FALSE(shared::get_process_info(0x7FFFFFF0u, e));
    // Looking for a missing process is an ordinary outcome: it returns false and logs nothing.
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ServiceFolders, SecureLoadLibraryLoadsOnlyExistingSignedLibraries) {
    LogCapture log;
    halvo::testing::TempDir dir;
    const std::u16string folder = utils_test_support::win_of(dir.path());
    // The folder does exist, but a directory is refused with the same message as a missing file.
    EXPECT_EQ(shared::SecureLoadLibrary(folder.c_str()), nullptr);
    EXPECT_EQ(log.count(u"does not exist, unable to securely load the DLL."), 1);
    const std::u16string missing = folder + u"\\Missing.dll";
    EXPECT_EQ(shared::SecureLoadLibrary(missing.c_str()), nullptr);
    EXPECT_EQ(shared::SecureLoadLibrary(nullptr), nullptr);

    // A signed library copied without its signature.
    const auto signed_lib = std::filesystem::path(HALVO_UTILS_FIXTURES) / "libUtilsTestModule.so";
    std::filesystem::copy_file(signed_lib, dir / "libUtilsTestModule.so");
    // The request names UtilsTestModule.dll while the file on disk is libUtilsTestModule.so. The
    // "not signed" message below shows that the name was resolved to that file, since a missing
    // one is reported differently.
    const std::u16string unsigned_path = folder + u"\\UtilsTestModule.dll";
    EXPECT_EQ(shared::SecureLoadLibrary(unsigned_path.c_str()), nullptr);
    EXPECT_EQ(log.count(u"DLL '" + unsigned_path + u"' is not signed. Ret = '"), 1);
    // The refused library must not be left loaded in the process.
    EXPECT_EQ(GetModuleHandleW(unsigned_path.c_str()), nullptr);

    const std::u16string good = utils_test_support::win_of(signed_lib);
    HMODULE m = shared::SecureLoadLibrary(good.c_str());
    ASSERT_NE(m, nullptr) << host::text::to_utf8(good);
    // Gives back the reference that the successful load took.
    FreeLibrary(m);
}

TEST_F(ServiceFolders, MachineGuidFromMachineId) {
    struct Case {
        std::string_view id;
        const char16_t* guid;
    };
    // Accepted are 32 hex digits in either case, with or without a line end; the result is lower
    // case, split 8-4-4-4-12. One digit fewer, an extra character or an already dashed form gives
    // an empty text. "uninitialized" is what systemd keeps in the file until an id has been set.
    for (Case c : {Case{"3d1219c7c4c5404aaa1f6d2a48adfda4\n", u"3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"},
                   Case{"3D1219C7C4C5404AAA1F6D2A48ADFDA4", u"3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"},
                   Case{"3d1219c7c4c5404aaa1f6d2a48adfda", u""}, Case{"3d1219c7c4c5404aaa1f6d2a48adfda4x", u""},
                   Case{"3d1219c7-c4c5-404a-aa1f-6d2a48adfd", u""}, Case{"00000000000000000000000000000000", u""},
                   Case{"", u""}, Case{"uninitialized\n", u""}}) {
        EXPECT_EQ(shared::machine_guid_from_machine_id(c.id), c.guid) << c.id;
    }
}

TEST_F(ServiceFolders, MachineGuidIsPublishedAndReadThroughBothViews) {
    halvo::testing::TempDir dir;
    const auto id = dir / "machine-id";
    // The temporary stream closes at the end of this statement, so the id is on disk before it is
    // read. The mixed case shows that publishing lowers it too.
    std::ofstream(id) << "0123456789abcdef0123456789ABCDEF\n";
    const std::u16string guid = u"01234567-89ab-cdef-0123-456789abcdef";

    ASSERT_EQ(shared::publish_machine_guid(id), ERROR_SUCCESS);
    EXPECT_EQ(shared::GetMachineGuid(), guid);
    // 32-bit readers name the Wow6432Node path; the registry keeps one store for both.
    Keelbase::CRegKey wow;
    ASSERT_EQ(wow.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Wow6432Node\\Microsoft\\Cryptography", KEY_READ), ERROR_SUCCESS);
    std::u16string seen;
    ASSERT_EQ(wow.QueryStringValue(u"MachineGuid", seen), ERROR_SUCCESS);
    EXPECT_EQ(seen, guid);

    // A new machine id (a cloned machine) replaces the value.
    std::ofstream(id) << "ffffffffffffffffffffffffffffffff";
    ASSERT_EQ(shared::publish_machine_guid(id), ERROR_SUCCESS);
    EXPECT_EQ(shared::GetMachineGuid(), u"ffffffff-ffff-ffff-ffff-ffffffffffff");

    std::ofstream(id) << "not an id";
    // Content that is no valid id is answered with the code for a missing file.
    EXPECT_EQ(shared::publish_machine_guid(id), ERROR_FILE_NOT_FOUND);
}

TEST_F(ServiceFolders, UnpublishedMachineGuidIsTheMachineIdOrAFailure) {
    LogCapture log;
    // The result depends on the machine running the test, which may have no usable id, so both
    // outcomes are accepted below.
    const std::u16string machine = shared::read_machine_guid();
    EXPECT_EQ(shared::GetMachineGuid(), machine);
    // The failed open is logged only if the machine id gives nothing either; a successful fallback
    // stays silent.
    if (machine.empty())
        EXPECT_EQ(log.count(u"Can't open Software\\Microsoft\\Cryptography for reading, err=2"), 1);
    else
        EXPECT_TRUE(log.lines().empty());

    auto key = make_key(shared::kCryptographyKey);
    ASSERT_EQ(key.SetDWORDValue(u"MachineGuid", 1), ERROR_SUCCESS);  // not a text
    // Once the key exists, a value of the wrong type is a failure, and the machine id is not used
    // in its place.
    EXPECT_EQ(shared::GetMachineGuid(), u"");
    EXPECT_EQ(log.count(u"Can't read MachineGuid from Software\\Microsoft\\Cryptography, err="), 1);
}

}  // namespace service_folders_test
