// The telemetry helpers: error reports with the update state, the checks and conversions
// made before forwarding, the version-resource reader and its two file texts.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <fstream>

#include "host/registry/registry.h"
#include "host/resources/image.h"
#include "host/updmgr/update_event.h"
#include "host/text/utf.h"
#include "service/Utils/telemetry.h"
#include "service/Utils/telemetry_helper.h"
#include "service/Utils/telemetry_version.h"
#include "service/Utils/tests/telemetry_test_support.h"
#include "service/Utils/tests/utils_test_support.h"
#include "testing/testing.h"

namespace telemetry_helper_test {

using telemetry_test_support::dim;
using telemetry_test_support::SettingsScope;
using telemetry_test_support::TransportScope;
using Bytes = std::vector<std::byte>;
using C = halvo::telemetry_component;
using R = halvo::telemetry_reason;

// The process's component with an empty cache, its settings from memory.
halvo::Telemetry& fresh_component() {
    SettingsScope settings;
    auto* t = dynamic_cast<halvo::Telemetry*>(halvo::TelemetryHelper::get_telemetry());
    EXPECT_NE(t, nullptr);
    // The component is shared by the whole process, so counters left by an earlier test would
    // appear in the next flush.
    t->live_cache().clear();
    return *t;
}

// Swaps the source of the update state for a fixed answer and puts the former source back on
// destruction. Scopes must end in reverse order of creation, otherwise an older source would be
// restored over a newer one.
class UpdateStateScope {
  public:
    explicit UpdateStateScope(halvo::telemetry_update_state s) {
        previous_ = halvo::set_telemetry_update_state_source([s] { return s; });
    }
    ~UpdateStateScope() { halvo::set_telemetry_update_state_source(previous_); }

  private:
    halvo::telemetry_update_state_source previous_;
};

void set_dword(const char16_t* key, const char16_t* name, DWORD value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof value), ERROR_SUCCESS);
}

TEST(TelemetryHelper, ErrorReportsCarryTheUpdateState) {
    TransportScope scope;
    halvo::Telemetry& t = fresh_component();
    {
        // The fields are, in order, restart pending for an upgrade, reboot wanted for a repair,
        // repair running, and the phase.
        UpdateStateScope state({true, true, true, 2});
        EXPECT_TRUE(halvo::TelemetryHelper::send_kol_scan_error(C::riri_duda, R::file_scan, 5));
    }
    {
        UpdateStateScope state({false, true, false, 0});
        EXPECT_TRUE(halvo::TelemetryHelper::send_kol_state_error_named(u"Custom", R::startup, 1));
    }
    {
        // Phase 4 is the value given to unknown phases, and it still counts as updating; only the
        // first reboot flag is set, so the label is Upgrade.
        UpdateStateScope state({true, false, false, 4});
        EXPECT_TRUE(halvo::TelemetryHelper::send_kol_state_error(C::livgard, R::shutdown, 2));
    }
    // The scopes have ended by now, so the labels must have been taken when each report was made,
    // not at the flush.
    ASSERT_EQ(t.flush_cache(), 3u);
    const auto events = scope.transport->events();
    const auto scan = telemetry_test_support::of_kind(events, u"kol_scan_error").at(0);
    EXPECT_EQ(dim(scan, u"Hit.Label.3"), u"Updating");
    EXPECT_EQ(dim(scan, u"Hit.Label.4"), u"Repairing");
    EXPECT_EQ(dim(scan, u"Hit.Label.5"), u"Upgrade and Repair");
    const auto states = telemetry_test_support::of_kind(events, u"kol_state_error");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(dim(states[0], u"Event.Label"), u"Custom");
    EXPECT_EQ(dim(states[0], u"Hit.Label.3"), u"Not Updating");
    EXPECT_EQ(dim(states[0], u"Hit.Label.5"), u"Repair");
    EXPECT_EQ(dim(states[1], u"Event.Label"), u"Livgard");
    EXPECT_EQ(dim(states[1], u"Hit.Label.3"), u"Updating");
    EXPECT_EQ(dim(states[1], u"Hit.Label.5"), u"Upgrade");
}

TEST(TelemetryHelper, UpdateStateComesFromTheUpdateManager) {
    halvo::telemetry_update_state s = halvo::read_telemetry_update_state();
    EXPECT_EQ(s.phase, 0u);
    EXPECT_FALSE(s.repair_running);
    EXPECT_EQ(halvo::TelemetryHelper::pending_reboot_of(s), halvo::telemetry_pending_reboot::not_pending);

    // A phase left behind by an update that is no longer running is no update.
    set_dword(u"SOFTWARE\\Tarvex\\UPDMGR\\Update\\pkg_default", u"phase", 2);
    EXPECT_EQ(halvo::read_telemetry_update_state().phase, 0u);

    DWORD error = 0;
    // Holding the event named for the package default is what makes the update count as running,
    // so the stored phase is believed from here on.
    auto running = host::updmgr::HeldEvent::create(host::updmgr::update_running_event_name(u"default"), error);
    ASSERT_TRUE(running) << error;
    set_dword(u"SOFTWARE\\Tarvex\\UPDMGR\\Update\\pkg_default", u"phase", 7);
    set_dword(u"SOFTWARE\\Tarvex\\Volatile\\Qsc", u"IsRestartPending", 1);
    // A value of 3 counts as set here, whereas IsRestartPending has to be exactly 1.
    set_dword(u"Software\\Tarvex\\VyrAV", u"RepairNeedReboot", 3);
    set_dword(u"Software\\Tarvex\\VyrAV", u"RepairRunning", 0);
    s = halvo::read_telemetry_update_state();
    EXPECT_EQ(s.phase, 4u);  // an unknown phase
    EXPECT_TRUE(s.restart_pending_for_upgrade);
    EXPECT_TRUE(s.reboot_for_repair);
    EXPECT_FALSE(s.repair_running);
    EXPECT_EQ(halvo::TelemetryHelper::pending_reboot_of(s),
              halvo::telemetry_pending_reboot::upgrade_and_repair);

    set_dword(u"SOFTWARE\\Tarvex\\UPDMGR\\Update\\pkg_default", u"phase", 2);
    set_dword(u"SOFTWARE\\Tarvex\\Volatile\\Qsc", u"IsRestartPending", 2);  // only 1 means pending
    s = halvo::read_telemetry_update_state();
    EXPECT_EQ(s.phase, 2u);
    EXPECT_FALSE(s.restart_pending_for_upgrade);
    // The event and the keys live outside the test object, so they are removed here; otherwise
    // later reads would still see an update or a pending reboot.
    running.reset();
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\UPDMGR");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Volatile");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\VyrAV");
}

TEST(TelemetryHelper, ScanDurationOfMoreThanADayIsRefused) {
    utils_test_support::LogCapture log;
    halvo::Telemetry& t = fresh_component();
    // The last argument is in seconds: 86400, exactly one day, is the longest duration accepted.
    EXPECT_FALSE(
        halvo::TelemetryHelper::send_kol_scanned_items(halvo::telemetry_scan_type::full, 1, 0, 0, 86401));
    EXPECT_EQ(log.count(u"Invalid scan duration detected in telemetry : (86401)"), 1);
    EXPECT_EQ(t.live_cache().count(), 0u);
    EXPECT_TRUE(
        halvo::TelemetryHelper::send_kol_scanned_items(halvo::telemetry_scan_type::full, 1, 0, 0, 86400));
    EXPECT_EQ(t.live_cache().count(), 1u);
}

TEST(TelemetryHelper, DiskSizesGoToKilobytes) {
    // Rounds to the nearest kilobyte, halves upwards: (1535 + 512) / 1024 is 1, (1536 + 512) /
    // 1024 is 2. Results stop at 4194304 KB, which is 4 GiB, so 8 GiB gives that too. With ~0 an
    // added 512 would wrap round to a small number unless the limit is applied first.
    const std::pair<std::uint64_t, std::uint32_t> cases[] = {
        {0, 0}, {511, 0}, {512, 1}, {1535, 1}, {1536, 2}, {8ull << 30, 4194304}, {~0ull, 4194304}};
    for (auto [bytes, kb] : cases) EXPECT_EQ(halvo::TelemetryHelper::bytes_to_kb(bytes), kb) << bytes;

    TransportScope scope;
    halvo::Telemetry& t = fresh_component();
    EXPECT_TRUE(halvo::TelemetryHelper::send_kol_xrg_disk_space(halvo::xrg_disk_space_state::silent_backup,
                                                                1536, 511, 4));
    t.flush_cache();
    ASSERT_EQ(scope.transport->events().size(), 1u);
    EXPECT_EQ(dim(scope.transport->events()[0], u"Event.Value"), u"2");
    EXPECT_EQ(dim(scope.transport->events()[0], u"Metric1"), u"0");
}

TEST(TelemetryHelper, FileNamePartsAndExtensions) {
    struct Case {
        std::u16string path, name, extension;
    };
    // The name starts after the last slash or backslash, whichever comes later, and the extension
    // runs from the last dot. The names . and .. have no extension, .profile is all extension, and
    // a trailing dot counts as an extension of one character.
    const Case cases[] = {
        {u"C:\\dir\\file.docx", u"file.docx", u".docx"},
        {u"/home/u/archive.tar.gz", u"archive.tar.gz", u".gz"},
        {u"C:\\dir/mixed\\x", u"x", u""},
        {u"bare.exe", u"bare.exe", u".exe"},
        {u"C:\\dir\\", u"", u""},
        {u"", u"", u""},
        {u"C:\\dir\\.", u".", u""},
        {u"C:\\dir\\..", u"..", u""},
        {u"C:\\dir\\.profile", u".profile", u".profile"},
        {u"C:\\dir\\name.", u"name.", u"."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(halvo::TelemetryHelper::file_name_part(c.path), c.name) << host::text::to_utf8(c.path);
        EXPECT_EQ(halvo::TelemetryHelper::file_extension(c.path), c.extension) << host::text::to_utf8(c.path);
    }
    EXPECT_EQ(halvo::format_file_name_info(u"bare.exe"), u"FILENAME('bare.exe')");
    EXPECT_EQ(halvo::format_file_name_info(u"C:\\dir\\"), u"");
}

TEST(TelemetryHelper, DetectionDetailsNeedAnImageFileName) {
    utils_test_support::LogCapture log;
    TransportScope scope;
    halvo::Telemetry& t = fresh_component();
    using M = halvo::xrg_math_model;
    using A = halvo::xrg_audible;
    // The cast gives the null pointer the same type as the literals; a bare nullptr would stop the
    // compiler from deducing one element type for the list.
    for (const char16_t* bad : {u"C:\\dir\\", u"", u"C:\\dir\\.", static_cast<const char16_t*>(nullptr)})
        EXPECT_FALSE(halvo::TelemetryHelper::send_kol_xrg_detection_details(M::bootstrap_forest, A::loud,
                                                                            u"ab", bad, u"C:\\t.docx"));
    EXPECT_EQ(log.count(u"Invalid or missing filename detected in telemetry"), 4);
    EXPECT_EQ(t.live_cache().count(), 0u);

    // An image without version information: its file-name text.
    EXPECT_TRUE(halvo::TelemetryHelper::send_kol_xrg_detection_details(M::partial_least_squares, A::silent,
                                                                       u"ab", u"C:\\no\\such\\tool.exe",
                                                                       u"C:\\docs\\report.final.xlsx"));
    t.flush_cache();
    ASSERT_EQ(scope.transport->events().size(), 1u);
    const auto e = scope.transport->events()[0];
    EXPECT_EQ(dim(e, u"Event.Label"), u"Partial Least Squares");
    EXPECT_EQ(dim(e, u"Hit.Label.1"), u"Silent");
    EXPECT_EQ(dim(e, u"Hit.Label.3"), u"FILENAME('tool.exe')");
    EXPECT_EQ(dim(e, u"Hit.Label.4"), u".xlsx");
}

TEST(TelemetryHelper, CurrentUtcTimeHasTheFixedForm) {
    const std::u16string t = halvo::TelemetryHelper::current_utc_time();
    ASSERT_EQ(t.size(), 19u) << host::text::to_utf8(t);
    for (std::size_t i = 0; i < t.size(); ++i) {
        // The form is YYYY-MM-DD HH:MM:SS. want holds the separator due at this index, or 0 where
        // a digit must stand.
        const char16_t want = i == 4 || i == 7 ? u'-' : i == 10 ? u' ' : i == 13 || i == 16 ? u':' : 0;
        if (want)
            EXPECT_EQ(t[i], want) << i;
        else
            EXPECT_TRUE(t[i] >= u'0' && t[i] <= u'9') << i;
    }
}

// --- Version resources: hand-made blocks in a small ELF image carrying resource data.

void put_word(Bytes& b, std::size_t at, std::uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
// Grows b with zero bytes to the next multiple of 4: 30 becomes 32, and 32 stays.
void pad4(Bytes& b) { b.resize((b.size() + 3) / 4 * 4); }

// Builds one block of a version resource: a header of three 16-bit words (total length, value
// length, type), the key in UTF-16LE with its terminator, then the value and the children, each
// starting on a 4-byte boundary. Blocks nest because children are themselves results of this
// function.
Bytes node(const std::u16string& key, const Bytes& value, std::uint16_t value_length, std::uint16_t type,
           const std::vector<Bytes>& children = {}) {
    Bytes b(6);
    for (char16_t c : key + u'\0') {
        b.push_back(static_cast<std::byte>(c & 0xFF));
        b.push_back(static_cast<std::byte>(c >> 8));
    }
    pad4(b);
    b.insert(b.end(), value.begin(), value.end());
    // Padding goes in front of each child, so the length of a block never includes padding behind
    // its last child.
    for (const Bytes& child : children) {
        pad4(b);
        b.insert(b.end(), child.begin(), child.end());
    }
    put_word(b, 0, static_cast<std::uint16_t>(b.size()));
    put_word(b, 2, value_length);
    put_word(b, 4, type);
    return b;
}

// For text the value length counts characters with the terminator, not bytes: P gives 2, although
// the value takes 4 bytes.
Bytes text_node(const std::u16string& key, const std::u16string& text) {
    Bytes value((text.size() + 1) * 2);
    std::memcpy(value.data(), text.c_str(), value.size());
    return node(key, value, static_cast<std::uint16_t>(text.size() + 1), 1);
}

struct Table {
    std::uint16_t language, code_page;
    std::vector<std::pair<std::u16string, std::u16string>> strings;
};

Bytes version_block(const std::vector<Table>& tables) {
    // The 52 bytes are a VS_FIXEDFILEINFO, of which only the signature and the structure version
    // are filled in; the rest stays zero.
    Bytes fixed(52);
    const std::uint32_t sig[2] = {0xFEEF04BDu, 0x00010000u};
    std::memcpy(fixed.data(), sig, sizeof sig);
    std::vector<Bytes> string_tables;
    Bytes translations;
    for (const Table& t : tables) {
        std::vector<Bytes> strings;
        for (const auto& [k, v] : t.strings) strings.push_back(text_node(k, v));
        char name[9];
        // The table key is language and code page as eight hex digits: 0x0409 with 1200 gives
        // 040904b0. The ninth char is the terminator, which is left out below because node adds
        // its own.
        std::snprintf(name, sizeof name, "%04x%04x", t.language, t.code_page);
        string_tables.push_back(node(std::u16string(name, name + 8), {}, 0, 1, strings));
        for (std::uint16_t w : {t.language, t.code_page}) {
            translations.push_back(static_cast<std::byte>(w & 0xFF));
            translations.push_back(static_cast<std::byte>(w >> 8));
        }
    }
    // This value is binary, type 0, so its length is given in bytes: 4 for each table.
    const Bytes var = node(u"Translation", translations, static_cast<std::uint16_t>(translations.size()), 0);
    return node(u"VS_VERSION_INFO", fixed, 52, 0,
                {node(u"StringFileInfo", {}, 0, 1, string_tables), node(u"VarFileInfo", {}, 0, 1, {var})});
}

// One RT_VERSION resource (name 1, language 0x409) in an image of ours.
std::filesystem::path write_image(const std::filesystem::path& dir, const std::string& name,
                                  const Bytes& block) {
    constexpr std::uint32_t kBase = 0x1000;
    // Three directories of 24 bytes (16 for the header, 8 for one entry) at 0, 24 and 48, then the
    // 16-byte data entry at 72. That ends at 88, and the version block starts at 96.
    Bytes rsrc(96);
    // Offset 14 of a directory holds its number of entries with numeric ids; the single entry
    // follows at 16 with id and offset.
    auto dir_entry = [&](std::size_t at, std::uint32_t id, std::uint32_t offset) {
        put_word(rsrc, at + 14, 1);
        std::memcpy(rsrc.data() + at + 16, &id, 4);
        std::memcpy(rsrc.data() + at + 20, &offset, 4);
    };
    // The path is type 16, name 1, language 0x409. The top bit marks an offset to another
    // directory; the last entry lacks it and points to the data entry.
    dir_entry(0, 16, 0x80000000u | 24);
    dir_entry(24, 1, 0x80000000u | 48);
    dir_entry(48, 0x409, 72);
    // A data entry stores an address, not an offset in this buffer: 0x1000 + 96 is 0x1060. It is
    // relative to the rva in the note header below, so both must use kBase.
    const std::uint32_t data[2] = {kBase + 96, static_cast<std::uint32_t>(block.size())};
    std::memcpy(rsrc.data() + 72, data, sizeof data);
    rsrc.insert(rsrc.end(), block.begin(), block.end());
    pad4(rsrc);

    namespace note = host::resources::note;
    const std::size_t phdr = sizeof(Elf64_Ehdr), note_at = phdr + sizeof(Elf64_Phdr);
    // The note's fixed part is 12 bytes, then the owner name with its terminator; the description
    // starts at the next multiple of 8.
    const std::size_t desc_at = (note_at + 12 + note::kOwner.size() + 1 + 7) / 8 * 8;
    const std::size_t desc_size = sizeof(note::Header) + rsrc.size();
    Bytes elf(desc_at + (desc_size + 7) / 8 * 8);
    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_DYN;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_phoff = phdr;
    eh.e_ehsize = sizeof eh;
    eh.e_phentsize = sizeof(Elf64_Phdr);
    eh.e_phnum = 1;
    std::memcpy(elf.data(), &eh, sizeof eh);
    Elf64_Phdr ph{};
    ph.p_type = PT_NOTE;
    ph.p_offset = note_at;
    // The segment runs to the end of the file, padding included, whereas the size in the note
    // counts only header and resource data.
    ph.p_filesz = ph.p_memsz = elf.size() - note_at;
    ph.p_align = 8;
    std::memcpy(elf.data() + phdr, &ph, sizeof ph);
    const std::uint32_t nh[3] = {static_cast<std::uint32_t>(note::kOwner.size() + 1),
                                 static_cast<std::uint32_t>(desc_size), note::kType};
    std::memcpy(elf.data() + note_at, nh, sizeof nh);
    std::memcpy(elf.data() + note_at + 12, note::kOwner.data(), note::kOwner.size());
    note::Header h{};
    std::memcpy(h.magic, note::kMagic, 4);
    h.version = note::kVersion;
    h.rva = kBase;
    h.size = static_cast<std::uint32_t>(rsrc.size());
    std::memcpy(elf.data() + desc_at, &h, sizeof h);
    std::memcpy(elf.data() + desc_at + sizeof h, rsrc.data(), rsrc.size());

    const std::filesystem::path file = dir / name;
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(elf.data()), elf.size());
    return file;
}

class TelemetryVersion : public ::testing::Test {
  protected:
    std::u16string image(const std::string& name, const std::vector<Table>& tables) {
        return utils_test_support::win_of(write_image(dir_.path(), name, version_block(tables)));
    }
    halvo::testing::TempDir dir_;
};

TEST_F(TelemetryVersion, EnglishTranslationsComeFirst) {
    // The German table comes first in the file, yet 0x0809 wins: its low ten bits are 9, the
    // primary language English, the same as in 0x0409.
    const std::u16string file =
        image("two.so", {{0x0407, 1252, {{u"ProductName", u"Produkt"}, {u"CompanyName", u"Firma"}}},
                         {0x0809, 1200, {{u"ProductName", u"Product"}}}});
    EXPECT_EQ(halvo::get_product_name(file), u"Product");
    EXPECT_EQ(halvo::get_company_name(file), u"Firma");  // no English value: the German one
    EXPECT_EQ(halvo::get_internal_name(file), u"");
    EXPECT_EQ(halvo::get_file_version_string(u"", u"ProductName"), u"");
}

TEST_F(TelemetryVersion, ValuesOfSixtyFourCharactersAreNotRead) {
    const std::u16string file =
        image("long.so",
              {{0x0409,
                1200,
                {{u"ProductName", std::u16string(63, u'p')}, {u"CompanyName", std::u16string(64, u'c')}}}});
    // 63 characters are the longest value returned; a value of 64 comes back empty, not shortened.
    EXPECT_EQ(halvo::get_product_name(file), std::u16string(63, u'p'));
    EXPECT_EQ(halvo::get_company_name(file), u"");

    // Version information over 4096 bytes is not read at all.
    const std::u16string big = image(
        "big.so", {{0x0409, 1200, {{u"ProductName", u"P"}, {u"Comments", std::u16string(1100, u'x')}}}});
    // ProductName is only one character here; the long Comments string makes the version
    // information too large as a whole, so even the short value is not returned.
    EXPECT_EQ(halvo::get_product_name(big), u"");
}

TEST_F(TelemetryVersion, VersionTexts) {
    const std::u16string full = image(
        "full.so",
        {{0x0409,
          1200,
          {{u"InternalName", u"tool"}, {u"OriginalFilename", u"tool.exe"}, {u"CompanyName", u"Maker"}}}});
    // A missing string such as ProductName leaves empty quotes in the text but does not suppress
    // it.
    EXPECT_EQ(halvo::format_version_info(full),
              u"INTERNAL('tool'), ORIGINAL('tool.exe'), PRODUCT(''), COMPANY('Maker')");
    // Neither an internal nor an original name is present, and a product name alone does not
    // produce a text.
    const std::u16string nameless =
        image("nameless.so", {{0x0409, 1200, {{u"ProductName", u"P"}, {u"InternalName", u""}}}});
    EXPECT_EQ(halvo::format_version_info(nameless), u"");
    EXPECT_EQ(halvo::format_version_info(u"C:\\no\\such\\file.exe"), u"");

    // The detection details take the version text when there is one.
    TransportScope scope;
    halvo::Telemetry& t = fresh_component();
    EXPECT_TRUE(halvo::TelemetryHelper::send_kol_xrg_detection_details(
        halvo::xrg_math_model::bootstrap_forest, halvo::xrg_audible::loud, u"ab", full.c_str(), u"C:\\x\\y"));
    t.flush_cache();
    ASSERT_EQ(scope.transport->events().size(), 1u);
    EXPECT_EQ(dim(scope.transport->events()[0], u"Hit.Label.3"),
              u"INTERNAL('tool'), ORIGINAL('tool.exe'), PRODUCT(''), COMPANY('Maker')");
    EXPECT_EQ(dim(scope.transport->events()[0], u"Hit.Label.4"), u"");
}

TEST(TelemetryVersionBlock, QueriesStayInsideTheBlock) {
    // Language and code page must both match: asking for 1252 finds nothing in a 1200 table. The
    // last two bytes belong to the Translation value, yet without them ProductName is refused as
    // well; the outer header still states the full length.
    const Bytes block = version_block({{0x0409, 1200, {{u"ProductName", u"Product"}}}});
    EXPECT_EQ(halvo::query_version_string(block, u"ProductName", 0x0409, 1200), u"Product");
    EXPECT_EQ(halvo::query_version_string(block, u"ProductName", 0x0409, 1252), u"");
    // A cut block: the value is no longer inside it.
    for (std::size_t cut : {block.size() - 2, block.size() / 2, std::size_t{6}, std::size_t{0}})
        EXPECT_EQ(halvo::query_version_string(std::span(block).first(cut), u"ProductName", 0x0409, 1200), u"")
            << cut;
}

}  // namespace telemetry_helper_test
