/*
 * Checks how a detection is reported outward: to the security-history logger, to obmap as
 * name/value pairs, and as lines in OAS.log. Each test prepares settings in HKLM or swaps in a
 * fake through a setter, calls the reporting function, then looks at what arrived on the other
 * side. The registry values, the LVTRun switch, the installed logger, the obmap maker and the log
 * file outlive a single test. Tests therefore put back the hooks and the switch they change, and
 * compare the log with its earlier content instead of expecting an empty one.
 */
#include <gtest/gtest.h>

#include "host/com/com.h"
#include "host/com/registration.h"
#include "host/obmap/obmap.h"
#include "host/paths/paths.h"
#include "host/qoblog/qoblog.h"
#include "host/registry/registry.h"
#include "host/trust/system_path.h"
#include "service/results/security_history.h"
#include "service/results/tests/results_test_support.h"

namespace security_history_test {

using namespace results_test_support;

// ASSERT_EQ returns from this helper only, so after a failed registry call the calling test still
// runs on, with whatever value was there before.
void set_hklm(const char16_t* key, const char16_t* name, DWORD type, const void* data, DWORD bytes) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr), 0);
    ASSERT_EQ(RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), bytes), 0);
    RegCloseKey(k);
}
// The REG_SZ size is in bytes and includes the terminator: the 10 characters of C:\nowhere give
// (10 + 1) * 2 = 22.
void set_hklm_text(const char16_t* key, const char16_t* name, const std::u16string& value) {
    set_hklm(key, name, REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * 2));
}
// The switch is reset after the write, not before it, so that the next read is made against the
// new value.
void set_lvt(DWORD type, const void* data, DWORD bytes) {
    set_hklm(u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings\\LVTRun", u"dwLVTRun", type, data, bytes);
    halvo::detail::reset_lvt_run_switch();
}
// Deletes the whole key, so the value is absent rather than zero. The result is ignored because
// the key may not exist yet.
void clear_lvt() {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings\\LVTRun");
    halvo::detail::reset_lvt_run_switch();
}
constexpr const char16_t* kInstallSettings = u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings";

TEST(LvtRunSwitch, OnlyANonZeroDwordTurnsItOn) {
    const DWORD one = 1, zero = 0;
    set_lvt(REG_DWORD, &one, 4);
    EXPECT_TRUE(halvo::detail::read_lvt_run_switch());
    set_lvt(REG_DWORD, &zero, 4);
    EXPECT_FALSE(halvo::detail::read_lvt_run_switch());
    // The text "1" with its terminator is also 4 bytes, and read as a number it would be 0x31.
    // Only a check of the value's type can therefore give false here.
    set_lvt(REG_SZ, u"1", 4);
    EXPECT_FALSE(halvo::detail::read_lvt_run_switch());
    clear_lvt();
    EXPECT_FALSE(halvo::detail::read_lvt_run_switch());
}

// qoblog is found in the suite's install folder, with or without its trailing backslash.
TEST(SecurityHistoryLogger, LoadsTheSuitesLibrary) {
    // With the switch on, creating a logger fails with 129, as the end of this test shows, so it
    // has to be off first.
    clear_lvt();
    auto folder = host::trust::system_path_from_linux(halvo::testing::PrivateRoot::install());
    ASSERT_TRUE(folder);
    // The folder may already end in a backslash. The loop below strips them all from one form,
    // while the other form has at least one.
    std::u16string bare = *folder, slashed = *folder + u"\\";
    while (!bare.empty() && bare.back() == u'\\') bare.pop_back();
    for (const auto& value : {bare, slashed}) {
        set_hklm_text(kInstallSettings, u"Install Dir 64", value);
        // A fresh pointer for each spelling, so the check below cannot pass on the logger made in
        // the previous round.
        std::shared_ptr<halvo::yss_security_history_logger> logger;
        ASSERT_FALSE(halvo::detail::make_security_history_logger(logger)) << std::string(value.begin(), value.end());
        ASSERT_TRUE(logger);
        std::u16string file = u"C:\\x.exe", name = u"Eicar-Test";
        qvsuite::OASInfection inf{1, name.data(), 0, nullptr};
        qvsuite::OASAlertRecord record{3, 5, file.data(), nullptr, 1, &inf, 2};
        // log_report takes the address of a pointer to the record, not the record's own address,
        // hence this extra variable.
        qvsuite::OASAlertRecord* pointer = &record;
        EXPECT_EQ(logger->log_report(1, &pointer), 0u);
    }
    std::vector<host::qoblog::entry> entries;
    std::string error;
    ASSERT_TRUE(host::qoblog::read_history(host::qoblog::history_file(host::paths::data_dir()), entries, error))
        << error;
    // Each of the two rounds adds an entry, and the file may hold older ones, so this is a lower
    // bound and only the last entry is examined.
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries.back().detection_record.file_name, u"C:\\x.exe");

    // No library there, no value, the switch on: no logger, and why.
    std::shared_ptr<halvo::yss_security_history_logger> logger;
    set_hklm_text(kInstallSettings, u"Install Dir 64", u"C:\\nowhere");
    EXPECT_TRUE(halvo::detail::make_security_history_logger(logger));
    set_hklm_text(kInstallSettings, u"Install Dir 64", u"");
    EXPECT_EQ(halvo::detail::make_security_history_logger(logger), std::error_code(2, std::generic_category()));
    const DWORD one = 1;
    set_lvt(REG_DWORD, &one, 4);
    EXPECT_EQ(halvo::detail::make_security_history_logger(logger), std::error_code(129, std::generic_category()));
    EXPECT_FALSE(logger);
    clear_lvt();
}

// Keeps the report types it receives and ignores the record pointer; a non-zero answer plays the
// part of a failing library.
struct Calls final : halvo::yss_security_history_logger {
    std::uint32_t log_report(std::uint32_t type, void*) override {
        types.push_back(type);
        return answer;
    }
    std::uint32_t recent_event(std::uint32_t, void*, std::uint8_t) override { return 0; }
    std::vector<std::uint32_t> types;
    std::uint32_t answer = 0;
};

TEST(ObLogReport, FeatureDecidesTheReportType) {
    LogCapture log;
    auto calls = std::make_shared<Calls>();
    auto previous = halvo::detail::set_security_history_logger(calls);
    // A made-up address will do because Calls never reads through it. A fake that looked at the
    // record would crash here.
    void* cell = reinterpret_cast<void*>(0x10);
    EXPECT_TRUE(halvo::ObLogReport(&cell, 8));
    EXPECT_TRUE(halvo::ObLogReport(&cell, 6));
    EXPECT_TRUE(halvo::ObLogReport(&cell, 13));
    EXPECT_FALSE(halvo::ObLogReport(&cell, 24));
    EXPECT_FALSE(halvo::ObLogReport(nullptr, 1));
    // Three calls returned true but only two types arrived, so one accepted feature succeeds
    // without reaching the logger. The two refused calls left nothing here either.
    EXPECT_EQ(calls->types, (std::vector<std::uint32_t>{1, 6}));
    calls->answer = 5;
    // Feature 1 does reach the logger when the address is valid, so its refusal above came from
    // the null pointer.
    EXPECT_FALSE(halvo::ObLogReport(&cell, 1));
    EXPECT_EQ(log.count(4, u"qoblog::log_report reported error 5"), 1);
    halvo::detail::set_security_history_logger(nullptr);
    EXPECT_FALSE(halvo::ObLogReport(&cell, 1));
    halvo::detail::set_security_history_logger(previous);
}

// A fake obmap that keeps the pairs and can fail one name.
template <class Itf>
struct FakeDispatch : Itf {
    // Refuses every interface and clears the out pointer, as COM requires on failure.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Reaching zero deletes nothing, since the fakes are plain members of the fixture. The count
    // starts at 0, so a caller that balances its references brings it back to 0.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, const WCHAR**, UINT, LCID, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(LONG, REFIID, LCID, WORD, void*, void*, void*, UINT*) override {
        return E_NOTIMPL;
    }
    int refs = 0;
};
struct FakeInfo final : FakeDispatch<host::obmap::IQvObMapInfo> {
    HRESULT STDMETHODCALLTYPE AddInfo(BSTR name, BSTR value) override {
        // The null test comes first because a string cannot be compared with a null pointer. A
        // refused pair is not stored, so pairs ends just before the failing name.
        if (name && fail_on == name) return E_OUTOFMEMORY;
        // A null BSTR stands for an empty string in COM and is stored as one.
        pairs.emplace_back(name ? name : u"", value ? value : u"");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ClearInfo() override {
        pairs.clear();
        return S_OK;
    }
    std::u16string fail_on;
    std::vector<std::pair<std::u16string, std::u16string>> pairs;
};
struct FakeReport final : FakeDispatch<host::obmap::IQvObMapReport> {
    // Hands out the same member each time with one reference for the caller to release, so the
    // pairs of a report gather in a single list.
    HRESULT STDMETHODCALLTYPE CreateVirusInfo(host::obmap::IQvObMapInfo** out) override {
        info.AddRef();
        *out = &info;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SendVirusInfo(host::obmap::IQvObMapInfo*) override {
        ++sent;
        return S_OK;
    }
    FakeInfo info;
    int sent = 0;
};

struct InfectionReport : ::testing::Test {
    FakeReport report;
    int made = 0;
    halvo::detail::obmap_maker previous;
    std::u16string file = u"C:\\evil.exe", n1 = u"Eicar-Test", n2 = u"PUA.Other", hashes = u"AA,BB";
    // These pointers refer to the strings declared above, which must stay ahead of this member
    // because members are initialised in declaration order. The first infection has no hash list
    // and the second has one, covering both cases.
    qvsuite::OASInfection infections[2] = {{1, n1.data(), 0, nullptr}, {2, n2.data(), 0, hashes.data()}};
    qvsuite::OASAlertRecord record{9, 5, file.data(), nullptr, 2, infections, 2};
    halvo::alert_item counters;

    void SetUp() override {
        clear_lvt();
        counters.cleans = 1;
        counters.quarantines = 2;
        counters.trusts = 1;
        // The lambda captures the fixture, so it must not stay installed after the test; TearDown
        // puts the earlier maker back.
        previous = halvo::detail::set_obmap_maker([this](host::obmap::IQvObMapReport** out) {
            ++made;
            report.AddRef();
            *out = &report;
            return std::error_code();
        });
    }
    void TearDown() override {
        halvo::detail::set_obmap_maker(previous);
        clear_lvt();
    }
    static std::string oas_log() {
        const auto p = program_data() / "Tarvex/Orbelt/Logs/OAS.log";
        return std::filesystem::exists(p) ? halvo::testing::read_file(p) : std::string();
    }
};

TEST_F(InfectionReport, PairsInOrderThenOneLinePerInfection) {
    const auto before = oas_log();
    ASSERT_FALSE(halvo::ObInfectionReportImpl(record, counters));
    EXPECT_EQ(report.sent, 1);
    const auto& p = report.info.pairs;
    // Eight pairs describe the whole report and four follow for each infection: 8 + 2 * 4 = 16.
    // Infection i, counted from 0, starts at index 8 + 4 * i.
    ASSERT_EQ(p.size(), 16u);
    const std::vector<std::u16string> names = {u"sub_id",        u"fileCount",   u"infectedfiles", u"cleanedfiles",
                                               u"quarantinedfiles", u"deletedfiles", u"trustedpups", u"report_datetime",
                                               u"seq_num",       u"virusname",   u"virustype",     u"hash_list",
                                               u"seq_num",       u"virusname",   u"virustype",     u"hash_list"};
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(p[i].first, names[i]) << i;
    EXPECT_EQ(p[0].second, u"3");
    // The sum of the counters from SetUp: 1 cleaned + 2 quarantined + 1 trusted = 4.
    EXPECT_EQ(p[2].second, u"4");
    EXPECT_EQ(p[4].second, u"2");
    // The time differs from run to run, so only the length of its text is checked.
    EXPECT_EQ(p[7].second.size(), 19u);
    EXPECT_EQ(p[8].second, u"1");
    EXPECT_EQ(p[12].second, u"2");
    EXPECT_EQ(p[13].second, u"PUA.Other");
    EXPECT_EQ(p[14].second, u"2");
    // A null hash list still sends its pair, with an empty value, which keeps four pairs per
    // infection.
    EXPECT_EQ(p[11].second, u"");
    EXPECT_EQ(p[15].second, u"AA,BB");
    // Both objects are back at 0, so each reference handed out was released.
    EXPECT_EQ(report.refs, 0);
    EXPECT_EQ(report.info.refs, 0);
    // New lines are appended, so cutting off the earlier length leaves just what this report
    // wrote.
    const std::string added = oas_log().substr(before.size());
    EXPECT_NE(added.find("\t\"C:\\evil.exe\"\t\"Eicar-Test\"\t\"1\"\r\n"), std::string::npos) << added;
    EXPECT_NE(added.find("\t\"C:\\evil.exe\"\t\"PUA.Other\"\t\"2\"\r\n"), std::string::npos) << added;
}

TEST_F(InfectionReport, AFailingPairStopsTheReportBeforeAnyLogLine) {
    const auto before = oas_log();
    // This is the fourth name sent, so three pairs are stored before the failure.
    report.info.fail_on = u"cleanedfiles";
    EXPECT_EQ(halvo::ObInfectionReportImpl(record, counters), halvo::make_windows_error_code(E_OUTOFMEMORY));
    EXPECT_EQ(report.sent, 0);
    EXPECT_EQ(report.info.pairs.size(), 3u);
    EXPECT_EQ(oas_log(), before);
}

TEST_F(InfectionReport, LvtRunTurnsReportsOff) {
    const DWORD one = 1;
    set_lvt(REG_DWORD, &one, 4);
    EXPECT_EQ(halvo::ObInfectionReportImpl(record, counters), std::error_code(129, std::generic_category()));
    // The switch is consulted before the maker, so no report object is even created.
    EXPECT_EQ(made, 0);
}

// The real server, through the verified factory.
TEST_F(InfectionReport, ReachesTheObmapServer) {
    // Removes the fake for this test, so the call goes to the registered class. The result can be
    // dropped because previous already holds the maker that TearDown restores.
    halvo::detail::set_obmap_maker(nullptr);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    auto lib = host::trust::system_path_from_linux(halvo::testing::PrivateRoot::install() / "libobmap.so");
    ASSERT_TRUE(lib);
    ASSERT_EQ(host::obmap::register_obmap(*lib), S_OK);
    const auto file = host::obmap::report_file(host::paths::data_dir());
    std::vector<host::obmap::report> before;
    // This read only supplies a starting count and its result is not checked, unlike the read
    // after the report.
    host::obmap::read_reports(file, before);
    ASSERT_FALSE(halvo::ObInfectionReportImpl(record, counters));
    std::vector<host::obmap::report> after;
    ASSERT_FALSE(host::obmap::read_reports(file, after));
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(after.back().pairs.size(), 16u);
    EXPECT_EQ(after.back().pairs[9].second, u"Eicar-Test");
    // The registration is removed while COM is still initialised, so that later tests do not find
    // the class.
    host::com::unregister_class(host::obmap::CLSID_QvObMap);
    CoUninitialize();
}

}  // namespace security_history_test
