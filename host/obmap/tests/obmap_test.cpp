/*
 * Tests the report server through COM, as a client would use it, and the line parser directly. The
 * fixture registers the built library, gets its class object and creates a report object for each
 * test. What the server writes is then read back with read_reports, so the writing and the parsing
 * are checked against each other. The last test needs no server and feeds the parser and the
 * reader bad lines.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "host/com/com.h"
#include "host/obmap/obmap.h"
#include "host/obmap/report_format.h"
#include "host/paths/paths.h"
#include "host/trust/system_path.h"
#include "testing/testing.h"

namespace obmap_test {

using host::obmap::IQvObMapInfo;
using host::obmap::IQvObMapReport;

// The class registered as the suite installs it, created through the maker's factory interface.
struct Server : ::testing::Test {
    halvo::testing::PrivateRoot root;
    IQvObMapReport* report = nullptr;

    // COM must be initialised before the class object is requested, and the class registered
    // before it can be found. The factory reference ends with this function, leaving `report` as
    // the fixture's hold on the library.
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        auto lib = halvo::testing::staging_install_dir() / "libobmap.so";
        auto sys = host::trust::system_path_from_linux(lib);
        ASSERT_TRUE(sys);
        ASSERT_EQ(host::obmap::register_obmap(*sys), S_OK);
        host::com::ComPtr<IQvClassFactory> factory;
        ASSERT_EQ(CoGetClassObject(host::obmap::CLSID_QvObMap, CLSCTX_ALL, nullptr, IQvClassFactory::iid,
                                   factory.put_void()),
                  S_OK);
        ASSERT_EQ(factory->CreateInstance(IQvObMapReport::iid, reinterpret_cast<void**>(&report)), S_OK);
        ASSERT_NE(report, nullptr);
    }
    void TearDown() override {
        // Released while COM is still up, since CoUninitialize may unload the library holding the
        // object's code. The test for null covers a failed SetUp.
        if (report) report->Release();
        CoUninitialize();
    }
    // The BSTRs are freed when this returns, which works because the server copies both texts.
    HRESULT add(IQvObMapInfo* info, std::u16string_view name, std::u16string_view value) {
        host::com::Bstr n(name), v(value);
        return info->AddInfo(n.get(), v.get());
    }
};

TEST_F(Server, SendsPairsInOrderAndKeepsAwkwardTexts) {
    IQvObMapInfo* info = nullptr;
    ASSERT_EQ(report->CreateVirusInfo(&info), S_OK);
    EXPECT_EQ(add(info, u"sub_id", u"3"), S_OK);
    // Holds each of the five escaped characters and a non-ASCII letter, so the round trip covers
    // the escaping and the UTF-8 conversion.
    EXPECT_EQ(add(info, u"virusname", u"a=b\tc\\d\r\nÄ"), S_OK);
    EXPECT_EQ(add(info, u"hash_list", u""), S_OK);
    EXPECT_EQ(info->AddInfo(nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(report->SendVirusInfo(info), S_OK);
    // Sending does not empty the info object, so the second call writes a second line with the
    // same pairs.
    EXPECT_EQ(report->SendVirusInfo(info), S_OK);
    info->Release();

    std::vector<host::obmap::report> reports;
    ASSERT_FALSE(host::obmap::read_reports(host::obmap::report_file(host::paths::data_dir()), reports));
    ASSERT_EQ(reports.size(), 2u);
    const std::vector<std::pair<std::u16string, std::u16string>> expected = {
        {u"sub_id", u"3"}, {u"virusname", u"a=b\tc\\d\r\nÄ"}, {u"hash_list", u""}};
    EXPECT_EQ(reports[0].pairs, expected);
    EXPECT_EQ(reports[0].time.size(), 19u);
}

TEST_F(Server, RefusesInfoObjectsItDidNotMake) {
    IQvObMapInfo* info = nullptr;
    ASSERT_EQ(report->CreateVirusInfo(&info), S_OK);
    // The last reference goes here, and the destructor takes the address off the server's list.
    info->Release();
    // A released object (its address no longer names an info object of the server).
    EXPECT_EQ(report->SendVirusInfo(info), E_INVALIDARG);
    EXPECT_EQ(report->SendVirusInfo(nullptr), E_INVALIDARG);
    EXPECT_EQ(report->CreateVirusInfo(nullptr), E_POINTER);
    // Refused calls return before the file is opened, so it was never created.
    EXPECT_FALSE(std::filesystem::exists(host::obmap::report_file(host::paths::data_dir())));
}

// A caller holding the class object (between getting it and creating through it, on
// another thread than the one freeing unused libraries) keeps the library loaded.
TEST_F(Server, AHeldClassObjectKeepsTheLibraryLoaded) {
    // With no objects left, the factory reference is all that keeps the library in use. The
    // pointer is cleared so that TearDown does not release it twice if a later step fails.
    report->Release();
    report = nullptr;
    host::com::ComPtr<IQvClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(host::obmap::CLSID_QvObMap, CLSCTX_ALL, nullptr, IQvClassFactory::iid,
                               factory.put_void()),
              S_OK);
    CoFreeUnusedLibraries();
    ASSERT_EQ(factory->CreateInstance(IQvObMapReport::iid, reinterpret_cast<void**>(&report)), S_OK);
    EXPECT_NE(report, nullptr);
}

TEST(ObmapReportLines, MalformedLinesAreRefused) {
    std::string stamp;
    std::vector<std::pair<std::u16string, std::u16string>> pairs;
    // In order: no stamp, a stamp too short, a field without "=", a second raw "=", an unknown
    // escape, and a backslash with nothing after it.
    for (const char* line : {"", "2026-12-13", "2026-12-13 10:00:00\tnoequals", "2026-12-13 10:00:00\ta=b=c",
                             "2026-12-13 10:00:00\ta=\\x", "2026-12-13 10:00:00\ta=b\\"})
        EXPECT_FALSE(host::obmap::parse_report_line(line, stamp, pairs)) << line;
    // The field is `a\==b`: the escaped "=" belongs to the name and the next one separates.
    EXPECT_TRUE(host::obmap::parse_report_line("2026-12-13 10:00:00\ta\\==b", stamp, pairs));
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].first, u"a=");

    halvo::testing::TempDir dir;
    std::ofstream(dir / "r.log") << "2026-12-13 10:00:00\ta=b\nbroken\n";
    std::vector<host::obmap::report> reports;
    std::size_t bad = 0;
    EXPECT_EQ(host::obmap::read_reports(dir / "r.log", reports, &bad), std::errc::illegal_byte_sequence);
    // The first line is valid and the second is not, so counting from 1 gives 2, and the good
    // first report is not returned either.
    EXPECT_EQ(bad, 2u);
    EXPECT_TRUE(reports.empty());
}

}  // namespace obmap_test
