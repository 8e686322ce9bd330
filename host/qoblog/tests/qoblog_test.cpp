/*
 * Checks that events handed to the security-history library through its exported functions come
 * back intact from the history file, and that the file's reader turns damage into an exact error
 * text. The Library tests load the module, resolve four entry points by name, report records and
 * then read the file with read_history. The Reader tests need no module: they build a file in
 * memory from file_header, encode and frame, alter chosen bytes, write it out and read it back.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "host/loader/loader.h"
#include "host/paths/paths.h"
#include "host/qoblog/qoblog.h"
#include "host/qvgensettings/suite_records.h"
#include "testing/testing.h"

namespace qoblog_test {

using namespace host::qoblog;
using bytes_t = std::vector<std::uint8_t>;

using init_fn = std::uint32_t (*)();
using deinit_fn = void (*)();
using report_fn = std::uint32_t (*)(std::uint32_t, void*);
using recent_fn = std::uint32_t (*)(std::uint32_t, void*, std::uint8_t);

// The signed library, loaded as the service loads it.
struct Library : ::testing::Test {
    // Being a member, the root exists before SetUp loads the module and is destroyed only after
    // TearDown has unloaded it.
    halvo::testing::PrivateRoot root;
    HMODULE module = nullptr;
    init_fn init = nullptr;
    deinit_fn deinit = nullptr;
    report_fn report = nullptr;
    recent_fn recent = nullptr;

    void SetUp() override {
        auto loaded = host::loader::load_library(HALVO_QOBLOG_LIBRARY);
        module = loaded.module;
        ASSERT_NE(module, nullptr) << loaded.error;
        init = reinterpret_cast<init_fn>(GetProcAddress(module, "ObLog_Init"));
        deinit = reinterpret_cast<deinit_fn>(GetProcAddress(module, "ObLog_Deinit"));
        report = reinterpret_cast<report_fn>(GetProcAddress(module, "ObLog_Report"));
        recent = reinterpret_cast<recent_fn>(GetProcAddress(module, "ObLog_RecentEvent"));
        ASSERT_TRUE(init && deinit && report && recent);
        ASSERT_NE(init(), 0u);
    }
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so both the function pointer
    // and the module may still be null here.
    void TearDown() override {
        if (deinit) deinit();
        if (module) FreeLibrary(module);
    }
    // Runs while the module is still loaded and before deinit, so a test sees only what has
    // reached the file by the time the report calls return. EXPECT is used because the ASSERT
    // macros cannot return from a function that yields a value.
    std::vector<entry> read_back() {
        std::vector<entry> out;
        std::string error;
        EXPECT_TRUE(read_history(history_file(host::paths::data_dir()), out, error)) << error;
        return out;
    }
};

TEST_F(Library, KeepsWhatTheRecordsPointTo) {
    std::u16string file = u"C:\\data\\evil.exe", name1 = u"Eicar-Test", name2 = u"PUA.Other", hashes = u"AB,CD";
    qvsuite::OASInfection infections[2] = {{1, name1.data(), 0, nullptr}, {2, name2.data(), 1, hashes.data()}};
    // Positional fields: id 7, object type 5, no process name, two infections, status 4. The
    // pointers lead into the locals above, which must outlive the report calls.
    qvsuite::OASAlertRecord record{7, 5, file.data(), nullptr, 2, infections, 4};
    qvsuite::OASAlertRecord* pointer = &record;
    // On-access types take the record pointer's address, on-demand types the record.
    EXPECT_EQ(report(1, &pointer), 0u);
    EXPECT_EQ(report(17, &record), 0u);
    EXPECT_EQ(recent(4, &record, 1), 0u);
    // Refused without a write: an unknown type, a null pointer, a text past its limit.
    EXPECT_EQ(report(99, &record), 87u);
    EXPECT_EQ(report(1, nullptr), 87u);
    // One character over the limit. The refused calls must leave no entry behind, which is why the
    // count below is three, for the three accepted calls.
    std::u16string huge(kMaxText + 1, u'x');
    qvsuite::OASAlertRecord too_long{8, 5, huge.data(), nullptr, 0, nullptr, 1};
    qvsuite::OASAlertRecord* too_long_pointer = &too_long;
    EXPECT_NE(report(6, &too_long_pointer), 0u);

    const auto entries = read_back();
    ASSERT_EQ(entries.size(), 3u);
    // The same record went in three times, so its contents must match in every entry whichever way
    // it was passed; type, call and flag tell the entries apart afterwards.
    for (const auto& e : entries) {
        const auto& d = e.detection_record;
        EXPECT_EQ(e.kind, payload_kind::detection);
        EXPECT_EQ(d.id, 7u);
        EXPECT_EQ(d.object_type, 5);
        EXPECT_EQ(d.file_name, file);
        EXPECT_FALSE(d.process_name.has_value());
        ASSERT_EQ(d.infections.size(), 2u);
        EXPECT_EQ(d.infections[1].name, name2);
        EXPECT_EQ(d.infections[1].hash_list, hashes);
        EXPECT_EQ(d.infections[1].cleanable, 1);
        // A null string pointer must come back as an absent value, not as an empty string.
        EXPECT_FALSE(d.infections[0].hash_list.has_value());
        EXPECT_EQ(d.status, 4u);
        EXPECT_GT(e.time, 116444736000000000ull);
    }
    EXPECT_EQ(entries[0].type, 1u);
    EXPECT_EQ(entries[1].type, 17u);
    EXPECT_EQ(entries[2].call, 1u);
    EXPECT_EQ(entries[2].flag, 1);
}

TEST_F(Library, SummaryAndStatistics) {
    std::uint32_t summary[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(report(0x10000002, summary), 0u);
    // Laid out as the library reads it through the void pointer, so order and padding matter: with
    // 8-byte alignment, start sits at offset 8, counts at 24, engine at 56, date at 64 and
    // quarantined at 72.
    struct {
        std::uint32_t scan_type;
        double start, end;
        std::uint32_t counts[8];
        void* engine;
        const char16_t* date;
        std::uint32_t quarantined;
    } stats{32, 1.5, 2.5, {10, 0, 11, 12, 13, 0, 14, 15}, nullptr, u"12/13/2026", 3};
    EXPECT_EQ(report(0x10000010, &stats), 0u);
    const auto entries = read_back();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].kind, payload_kind::summary);
    EXPECT_EQ(entries[0].summary[11], 12u);
    const auto& s = entries[1].statistics_record;
    EXPECT_EQ(s.scan_type, 32u);
    EXPECT_EQ(s.end, 2.5);
    EXPECT_EQ(s.counters[7], 15u);
    // The reader joins the eight counts and the separate quarantined field into one list, so index
    // 7 is the last count (15) and index 8 is quarantined (3).
    EXPECT_EQ(s.counters[8], 3u);
    EXPECT_EQ(s.content_date, u"12/13/2026");
}

// The reader: a damaged file is a clear error, never a crash or a made-up record.
struct Reader : ::testing::Test {
    halvo::testing::TempDir dir;
    std::filesystem::path file = dir / "h.qob";
    // Opening truncates the file, so each case replaces the one before. The temporary stream is
    // closed at the end of the statement, before anything reads the file.
    void write(const std::vector<std::uint8_t>& bytes) {
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    static std::vector<std::uint8_t> good() {
        entry e;
        e.detection_record.file_name = u"C:\\x";
        e.detection_record.infections.push_back({1, u"n", 0, std::nullopt});
        auto bytes = file_header();
        auto rec = frame(encode(e));
        bytes.insert(bytes.end(), rec.begin(), rec.end());
        return bytes;
    }
};

// The file header fills bytes 0 to 15, so the only record starts at offset 16, as the reasons say.
// Keeping 10 bytes cuts the header itself, keeping 20 leaves four bytes of the frame, and bytes 22
// and 30 are bytes 6 and 14 of that frame.
TEST_F(Reader, DamagedFilesGiveAReason) {
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        const char* reason;
    };
    const Case cases[] = {
        {"not ours", [](bytes_t& b) { b[0] = 'X'; }, "not a security-history file"},
        {"header only, cut", [](bytes_t& b) { b.erase(b.begin() + 10, b.end()); }, "not a security-history file"},
        {"cut inside the record", [](bytes_t& b) { b.erase(b.end() - 3, b.end()); }, "truncated record at offset 16"},
        {"cut inside the frame", [](bytes_t& b) { b.erase(b.begin() + 20, b.end()); }, "truncated record at offset 16"},
        {"flipped body byte", [](bytes_t& b) { b[30] ^= 1; }, "bad checksum at offset 16"},
        {"huge length", [](bytes_t& b) { b[22] = 0x7F; }, "record too large at offset 16"},
        {"bad marker", [](bytes_t& b) { b[16] = 'X'; }, "bad record marker at offset 16"},
    };
    for (const auto& c : cases) {
        // Every case starts from a fresh valid file, so damage never adds up.
        auto bytes = good();
        c.damage(bytes);
        write(bytes);
        std::vector<entry> out;
        std::string error;
        EXPECT_FALSE(read_history(file, out, error)) << c.what;
        EXPECT_EQ(error, c.reason) << c.what;
    }
    // The undamaged file must be accepted, which shows that the errors above come from the damage
    // and not from good().
    write(good());
    std::vector<entry> out;
    std::string error;
    EXPECT_TRUE(read_history(file, out, error)) << error;
    EXPECT_EQ(out.size(), 1u);
}

// A body whose inner counts lie (checksum right, contents wrong) is refused too.
TEST_F(Reader, LyingCountsInsideAGoodFrame) {
    entry e;
    e.detection_record.file_name = u"C:\\x";
    auto body = encode(e);
    // The file name's length (after call, type, flag, time, kind, id, object type).
    const std::size_t at = 4 + 4 + 1 + 8 + 4 + 4 + 2;
    // Makes the name claim far more text than the body holds. The change comes before frame(), so
    // the checksum covers it and only the decoding of the body can notice.
    body[at] = 0xF0;
    body[at + 1] = 0xFF;
    auto bytes = file_header();
    auto rec = frame(body);
    bytes.insert(bytes.end(), rec.begin(), rec.end());
    write(bytes);
    std::vector<entry> out;
    std::string error;
    EXPECT_FALSE(read_history(file, out, error));
    EXPECT_EQ(error, "record body cut short or malformed at offset 16");
}

}  // namespace qoblog_test
