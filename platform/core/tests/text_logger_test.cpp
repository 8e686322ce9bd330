/*
 * Drives CLogging against real folders and checks what ends up on disk. A test first puts values
 * into a log.ini, then calls make(), whose Initialize reads and repairs them, then writes lines
 * and parses the log files back. Log files are opened by a write and not by Initialize, so a test
 * can still place or damage a file between the two. LastLogIdx in the group's log.ini names the
 * current file of the ring, and most rotation checks compare it with the files themselves.
 */
#include "platform/core/text_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "host/process/identity.h"
#include "host/text/format.h"
#include "platform/core/logging.h"
#include "platform/core/tests/logging_test_support.h"

namespace text_logger_test {

using ETWLogging::CLogging;
using logging_test_support::LogRoot;
using logging_test_support::narrow;
using logging_test_support::read_log;
namespace fs = std::filesystem;

// "MM/DD/YYYY hh:mm:ss AM$" at the start of a line.
bool starts_with_timestamp(std::string_view line) {
    // A 'd' stands for a digit and an 'x' for A or P; other characters must match as they are.
    // "01/02/2026 12:05:09 AM$" fits. Values are not range-checked here; the clock test below
    // covers them.
    constexpr std::string_view shape = "dd/dd/dddd dd:dd:dd xM$";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        char c = line[i];
        if (shape[i] == 'd' ? !(c >= '0' && c <= '9') : shape[i] == 'x' ? !(c == 'A' || c == 'P') : c != shape[i])
            return false;
    }
    return true;
}
// The length of the shape above: 10 for the date, 8 for the time, 3 for "AM$" and two spaces.
constexpr std::size_t kTimestampSize = 23;

struct TextLogger : ::testing::Test {
    LogRoot root;
    // The test program is both process and module: no group gives QVLOGS\<module>.
    std::string module = fs::path(ETWLogging::internal::module_file_name(nullptr).has_value()
                                      ? narrow(*ETWLogging::internal::module_file_name(nullptr))
                                      : std::string("x"))
                             .string();
    // Takes what follows the last backslash and drops the last extension, so "C:\dir\prog.exe"
    // gives "prog". Without a backslash rfind returns npos, and npos + 1 wraps to 0, which keeps
    // the whole string.
    std::string module_name() const {
        auto slash = module.rfind('\\');
        std::string n = module.substr(slash + 1);
        auto dot = n.rfind('.');
        return dot == std::string::npos ? n : n.substr(0, dot);
    }
    fs::path folder(const char* group = "Grp") const { return root.qvlogs() / group / module_name(); }
    // The index has at least three digits and follows the name directly: index 0 with host "A"
    // gives <module>_A000.log, and without a host <module>000.log.
    fs::path file(int index, const char* group = "Grp", const std::string& host = "") const {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%03d.log", index);
        return folder(group) / (module_name() + (host.empty() ? "" : "_" + host) + buf);
    }
    using Values = std::vector<std::pair<std::u16string, DWORD>>;
    // Call this before make(): the values are taken over during Initialize. The ini shares the
    // folder with the group's log files.
    void own_ini(const Values& values, const char* group = "Grp") {
        logging_test_support::write_log_ini(folder(group) / "log.ini", values);
    }
    // The ini one level above the groups, used for values a group's own ini lacks or holds out of
    // range.
    void root_ini(const Values& values) { logging_test_support::write_log_ini(root.qvlogs() / "log.ini", values); }
    // Uses EXPECT because ASSERT needs a void function, so the logger is returned even when
    // Initialize failed.
    std::unique_ptr<CLogging> make(const WCHAR* group = u"Grp", HMODULE module = nullptr,
                                   const WCHAR* host = nullptr) {
        auto l = std::make_unique<CLogging>();
        EXPECT_EQ(l->Initialize(group, module, host, nullptr), 0u);
        return l;
    }
    // An empty optional never equals a number, so a missing value fails a comparison and is not
    // taken for 0.
    std::optional<DWORD> ini_value(std::u16string_view key, const char* group = "Grp") {
        return logging_test_support::read_log_ini(folder(group) / "log.ini", key);
    }
};

TEST_F(TextLogger, LineLayoutFollowsTheOptions) {
    const std::string pid = std::to_string(::getpid());
    // Write runs on this same thread, so this is the thread id the line must show.
    const std::string tid = std::to_string(::syscall(SYS_gettid));
    // Pads on the left and never cuts: width 5 turns "42" into three spaces and "42", while a
    // seven-digit pid stays whole.
    auto pad = [](const std::string& s, std::size_t w) { return std::string(w > s.size() ? w - s.size() : 0, ' ') + s; };
    struct Case {
        const char* name;
        DWORD options;
        bool with_module;
        const WCHAR* file;
        const WCHAR* function;
        DWORD level;
        const WCHAR* text;
        std::string after_timestamp;
    };
    const std::string process = "[" + pad(module_name().substr(0, 15), 15) + "]$";
    // The rows show how the option bits add up: 0x10 is the process name, 0x28 file and function,
    // and the 0x04 left in 0x3C is PID and TID. An enabled field brings its leading space even
    // when it is empty, so 0x28 without names gives three spaces before the text, and the process
    // field, empty when a module is given, gives two before "[PID". Levels 3 and 6 both print as
    // Information.
    const Case cases[] = {
        {"defaults", 0x10, false, u"a\\b.cpp", u"f", 3, u"hello", " -- (Information)$ " + process + " hello\r\n"},
        {"no fields", 0, false, u"b.cpp", u"f", 5, u"x", " -- (Critical)$ x\r\n"},
        {"all fields, module given", 0x3C, true, u"C:\\src\\dir\\x.cpp", u"ns::C::f", 4, u"text",
         " -- (Error)$  [PID:" + pad(pid, 5) + " TID:" + pad(tid, 5) + "]$ [" + pad("x.cpp", 20) + ":   42]$ [" +
             pad("ns::C::f", 40) + "()]$ text\r\n"},
        {"empty file and function leave their space", 0x28, false, u"", u"", 2, u"t", " -- (Warning)$   t\r\n"},
        {"long names are cut from their start", 0x28, false, u"very_long_source_file_name.cpp",
         u"a_function_name_that_is_longer_than_forty_characters", 1, u"t",
         " -- (Normal)$ [very_long_source_fil:   42]$ [a_function_name_that_is_longer_than_fort()]$ t\r\n"},
        {"a text ending in a line feed gets nothing", 0, false, u"", u"", 6, u"ends\n", " -- (Information)$ ends\n"},
        {"a text ending in a carriage return gets CRLF", 0, false, u"", u"", 3, u"cr\r",
         " -- (Information)$ cr\r\r\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets its own group and with it its own ini and file 000, which is why exactly
        // one line is expected below.
        std::string group = "Layout" + std::to_string(n++);
        own_ini({{u"Options", c.options}}, group.c_str());
        auto l = make(host::text::to_utf16(group).c_str(), c.with_module ? ETWLogging::own_module() : nullptr);
        ASSERT_EQ(l->line_options(), c.options) << c.name;
        ASSERT_EQ(l->Write(c.file, c.function, 42, c.level, c.text), 0u) << c.name;
        auto f = read_log(file(0, group.c_str()));
        EXPECT_TRUE(f.bom) << c.name;
        ASSERT_EQ(f.lines.size(), 1u) << c.name;
        std::string line = narrow(f.lines[0]);
        EXPECT_TRUE(starts_with_timestamp(line)) << c.name << ": " << line;
        EXPECT_EQ(line.substr(kTimestampSize), c.after_timestamp) << c.name;
    }
}

TEST_F(TextLogger, TimestampIsATwelveHourClock) {
    struct Case {
        WORD hour;
        const char16_t* expected;
    };
    // Covers both turns of the clock: hour 0 and hour 12 both print as 12, with AM and PM, and 13
    // is the first hour that has 12 taken off.
    for (const Case& c : {Case{0, u"01/02/2026 12:05:09 AM$"}, Case{9, u"01/02/2026 09:05:09 AM$"},
                          Case{12, u"01/02/2026 12:05:09 PM$"}, Case{13, u"01/02/2026 01:05:09 PM$"},
                          Case{23, u"01/02/2026 11:05:09 PM$"}}) {
        // The third number is the day of the week and the fourth the day of the month: 5 is
        // Friday, 2 is the date.
        SYSTEMTIME t{2026, 1, 5, 2, c.hour, 5, 9, 0};
        EXPECT_EQ(CLogging::FormatTimestamp(t), c.expected) << c.hour;
    }
}

TEST_F(TextLogger, BadWritesWriteNothing) {
    auto l = make();
    // Write accepts levels 1 to 6 only, and this also holds for level 0, which IsEnabled lets
    // through when the severity is 0.
    EXPECT_EQ(l->Write(u"f", u"g", 1, 7, u"level seven"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(l->Write(u"f", u"g", 1, 0, u"level zero"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(l->Write(u"f", u"g", 1, 3, u""), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(l->Write(u"f", u"g", 1, 3, nullptr), ERROR_INVALID_PARAMETER);
    auto f = read_log(file(0));
    EXPECT_TRUE(f.lines.empty());
    EXPECT_EQ(l->Initialize(u"Grp", nullptr, nullptr, nullptr), ETWLogging::LOGGING_ALREADY_INITIALIZED);
    EXPECT_EQ(l->Uninitialize(), 0u);
    EXPECT_EQ(l->Uninitialize(), ETWLogging::LOGGING_NOT_INITIALIZED);
    // This object was never initialized, so the bad argument alone explains each error. A null
    // host is fine, as make() shows, but an empty one is not, nor is a group name with a backslash
    // in it.
    CLogging fresh;
    EXPECT_EQ(fresh.Initialize(u"", nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(fresh.Initialize(u"G", nullptr, u"", nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(fresh.Initialize(u"a\\b", nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(TextLogger, TextIsUtf16WithAByteOrderMark) {
    auto l = make(u"Grp", nullptr, u"A");  // a host name goes into the file name
    // The last character lies outside the basic plane and takes two UTF-16 units, so a writer that
    // handled single units as characters would show up here.
    std::u16string text = u"Gr\u00FC\u00DFe \u65E5\u672C \U0001F600";
    ASSERT_EQ(l->Write(u"", u"", 0, 3, text.c_str()), 0u);
    auto f = read_log(file(0, "Grp", "A"));
    ASSERT_TRUE(f.bom);
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_NE(f.lines[0].find(text + u"\r\n"), std::u16string::npos);
    // An odd size would mean that half a code unit was written.
    EXPECT_EQ(f.bytes.size() % 2, 0u);
}

TEST_F(TextLogger, FilesRotateThroughTheRingFromManyThreads) {
    // The numbers behind this test: a line has 23 + 20 + 15 + 1014 = 1072 units, or 2144 bytes, so
    // a file is full after 123 lines. The 480 lines fill three files (369 lines) and leave about
    // 111 for the second round of 000, too few to fill it and move on to 001.
    auto l = make();
    ASSERT_EQ(l->GetMaxSize(), 262144u);
    ASSERT_EQ(l->GetMaxEntries(), 3u);
    // Lines of about 2 KiB; four threads write enough for files 000, 001, 002 and 000 again.
    const int threads = 4, per_thread = 120;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                std::u16string msg = host::text::format(u"t%d n%04d ", t, i) + std::u16string(1000, u'a' + t);
                EXPECT_EQ(l->Write(u"f.cpp", u"fn", i, 3, msg.c_str()), 0u);
            }
        });
    for (auto& t : ts) t.join();
    // The index went 0, 1, 2 and back to 0; the line counts below tell this apart from never
    // having moved.
    EXPECT_EQ(ini_value(u"LastLogIdx"), 0u);
    std::size_t lines = 0;
    for (int i = 0; i < 3; ++i) {
        auto f = read_log(file(i));
        EXPECT_TRUE(f.bom) << i;
        // A file passes its limit by the lines written before the next write found it full.
        EXPECT_LE(f.bytes.size(), 262144u + 2 * 2100u) << i;
        std::map<int, int> last;  // per thread, numbers only grow within a file
        // "<timestamp> -- (Information)$ [<15>]$ t<T> n<NNNN> <1000 letters>\r\n", whole.
        const std::string head = " -- (Information)$ [";
        for (const auto& u : f.lines) {
            std::string line = narrow(u);
            ASSERT_TRUE(starts_with_timestamp(line)) << line.substr(0, 80);
            ASSERT_EQ(line.substr(kTimestampSize, head.size()), head);
            // Skips the 15 characters of the padded process name, so rest begins with the closing
            // "]$ ".
            std::string rest = line.substr(kTimestampSize + head.size() + 15);
            // The parts are "]$ ", "t0 ", "n0042 ", the letters, and CR LF.
            ASSERT_EQ(rest.size(), 3 + 3 + 6 + 1000 + 2u) << rest.substr(0, 40);
            ASSERT_EQ(rest.substr(0, 4), "]$ t");
            // In "]$ t0 n0042 aaa" the thread is at index 4, the number at 7 to 10 and the letters
            // start at 12. One digit is enough for the thread only while there are fewer than ten.
            int t = rest[4] - '0', n = std::stoi(rest.substr(7, 4));
            // The letter depends on the thread, so text mixed in from another thread would be
            // noticed.
            EXPECT_EQ(rest.substr(12, 1000), std::string(1000, static_cast<char>('a' + t)));
            EXPECT_EQ(rest.substr(1012), "\r\n");
            // The count check makes -1 the start for a thread not seen yet; a plain last[t] would
            // give 0 and reject message 0.
            EXPECT_GT(n, last.count(t) ? last[t] : -1);
            last[t] = n;
        }
        lines += f.lines.size();
        if (i > 0) {
            EXPECT_GE(f.bytes.size(), 262144u) << i;  // 001 and 002 were filled
        }
    }
    // 000 was started anew, so it holds fewer lines than were written.
    EXPECT_LT(lines, static_cast<std::size_t>(threads * per_thread));
    EXPECT_LT(read_log(file(0)).bytes.size(), 262144u);
}

TEST_F(TextLogger, AStoredIndexBeyondTheRingStartsAnewAtZero) {
    // The default ring has three files, 0 to 2, so index 7 names none of them.
    own_ini({{u"LastLogIdx", 7}});
    halvo::testing::write_file(file(0), "old bytes");
    auto l = make();
    ASSERT_EQ(l->Write(u"", u"", 0, 3, u"fresh"), 0u);
    auto f = read_log(file(0));
    EXPECT_TRUE(f.bom);
    // One line and a byte order mark show that the old bytes were dropped and not appended to.
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(ini_value(u"LastLogIdx"), 0u);
}

TEST_F(TextLogger, ADeletedCurrentFileIsMadeAgainWithoutMovingTheIndex) {
    own_ini({{u"LastLogIdx", 1}});
    auto l = make();
    ASSERT_EQ(l->Write(u"", u"", 0, 3, u"one"), 0u);
    ASSERT_TRUE(fs::exists(file(1)));
    // The logger is still live and has already written to this file, so the next write must notice
    // that the path is gone.
    fs::remove(file(1));
    ASSERT_EQ(l->Write(u"", u"", 0, 3, u"two"), 0u);
    EXPECT_EQ(read_log(file(1)).lines.size(), 1u);
    EXPECT_EQ(ini_value(u"LastLogIdx"), 1u);
}

TEST_F(TextLogger, LogFilesAreForTheirOwnerAndTheAdministratorsOnly) {
    const bool root_user = ::geteuid() == 0;
    // Run as root, the files go to the administrators' group, which may read them; otherwise they
    // keep the user's own group, which gets no access.
    const unsigned want = root_user ? 0640 : 0600;
    const gid_t group = root_user ? host::process::admin_gid().value_or(0) : ::getegid();
    auto check = [&](const fs::path& f, const char* what) {
        struct stat st{};
        ASSERT_EQ(::stat(f.c_str(), &st), 0) << what;
        // The mask also covers the set-id and sticky bits, so none of those may be set either.
        EXPECT_EQ(st.st_mode & 07777, want) << what;
        EXPECT_EQ(st.st_gid, group) << what;
    };
    {
        auto l = make();
        ASSERT_EQ(l->Write(u"", u"", 0, 3, u"new"), 0u);
        check(file(0), "a new file");
    }
    // A file left readable by everyone (an older version's) is narrowed when opened.
    fs::create_directories(folder("Old"));
    {
        int fd = ::open(file(0, "Old").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // The mode given to open is reduced by the umask, so fchmod makes sure the file really
        // starts as 0644.
        ASSERT_EQ(::fchmod(fd, 0644), 0);
        ::close(fd);
    }
    auto l = make(u"Old");
    ASSERT_EQ(l->Write(u"", u"", 0, 3, u"old"), 0u);
    check(file(0, "Old"), "an older file");
}

TEST_F(TextLogger, AFileOverFourGibibytesCountsAsFull) {
    // A sparse file whose size is 4 GiB + 100 bytes: its low 32 bits say 100.
    auto l = make();
    fs::create_directories(folder());
    {
        int fd = ::open(file(0).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // A size cut to 32 bits would read as 100, far below the limit, and the line would go into
        // this file.
        ASSERT_EQ(::ftruncate(fd, (off_t{1} << 32) + 100), 0);
        ::close(fd);
    }
    ASSERT_EQ(l->Write(u"", u"", 0, 3, u"next"), 0u);
    EXPECT_EQ(read_log(file(1)).lines.size(), 1u);
    EXPECT_EQ(ini_value(u"LastLogIdx"), 1u);
    // The unchanged size shows that nothing was appended and that the file was not started anew.
    EXPECT_EQ(fs::file_size(file(0)), (std::uintmax_t{1} << 32) + 100);
}

TEST_F(TextLogger, ALongLineWithEveryFieldIsWrittenWhole) {
    own_ini({{u"Options", 0x3D}});  // every field and the debugger output
    auto l = make();
    std::u16string text(4159, u'z');
    std::u16string function(300, u'f');
    // The capture has to be running before Write, since the debugger output is produced during
    // that call.
    halvo::testing::FdCapture err;
    // Only the text must survive whole; file and function names are cut to their field widths.
    // Line number 99999 fills its five places, so no padding stands after the colon.
    ASSERT_EQ(l->Write(std::u16string(300, u'p').c_str(), function.c_str(), 99999, 3, text.c_str()), 0u);
    std::string debug = err.finish();
    auto f = read_log(file(0));
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_NE(f.lines[0].find(text + u"\r\n"), std::u16string::npos);
    EXPECT_NE(f.lines[0].find(u":99999]$"), std::u16string::npos);
    EXPECT_NE(debug.find(narrow(f.lines[0]).substr(0, 60)), std::string::npos);
}

TEST_F(TextLogger, ConfigurationValuesAreCheckedAndRepairedWhereTheyCameFrom) {
    root_ini({{u"MaxEntries", 5}, {u"Severity", 2}, {u"MaxSize", 300000}});
    own_ini({{u"MaxEntries", 1}, {u"Severity", 7}, {u"Options", 4}});
    auto l = make();
    // Own "MaxEntries" 1 is repaired to 3 there, and then the root's 5 is used.
    EXPECT_EQ(ini_value(u"MaxEntries"), 3u);
    EXPECT_EQ(l->GetMaxEntries(), 5u);
    EXPECT_EQ(ini_value(u"Severity"), 3u);
    // The own value 7 is out of range and is stored as 3, but this run uses the root's valid 2.
    EXPECT_EQ(l->GetSeverity(), 2u);
    EXPECT_EQ(l->GetMaxSize(), 300000u);  // only in the root file
    EXPECT_EQ(l->line_options(), 4u);     // the own file wins
}

TEST_F(TextLogger, SeverityZeroLetsEveryLevelPassAndEnableZeroStopsLogOnly) {
    // Zero is a valid severity when it comes from the ini, while SetSeverity(0) raises it to 1.
    own_ini({{u"Severity", 0}, {u"Enable", 0}});
    auto l = make();
    EXPECT_EQ(l->GetSeverity(), 0u);
    for (DWORD level = 0; level <= 6; ++level) EXPECT_NE(l->IsEnabled(level), 0u) << level;
    auto args = host::text::make_format_args(5);
    // Log reports success although it wrote nothing, so a caller cannot tell from the result that
    // logging is disabled. Write does not look at Enable.
    EXPECT_EQ(l->Log(3, u"", u"", 0, u"via Log %d", args), 0u);
    EXPECT_FALSE(fs::exists(file(0)));
    EXPECT_EQ(l->Write(u"", u"", 0, 3, u"via Write"), 0u);
    auto f = read_log(file(0));
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_NE(f.lines[0].find(u"via Write"), std::u16string::npos);
}

TEST_F(TextLogger, SettersClamp) {
    CLogging l;
    struct Case {
        DWORD in, severity, entries, size;
    };
    // The limits are 1 to 6 for severity, 2 to 100 for entries and 262144 to 10485760 for size. An
    // input of 9 gives 6, 9 and 262144.
    for (const Case& c : {Case{0, 1, 2, 262144}, Case{9, 6, 9, 262144}, Case{200, 6, 100, 262144},
                          Case{20000000, 6, 100, 10485760}, Case{300000, 6, 100, 300000}}) {
        l.SetSeverity(c.in);
        l.SetMaxEntries(c.in);
        l.SetMaxSize(c.in);
        EXPECT_EQ(l.GetSeverity(), c.severity) << c.in;
        EXPECT_EQ(l.GetMaxEntries(), c.entries) << c.in;
        EXPECT_EQ(l.GetMaxSize(), c.size) << c.in;
    }
}

TEST_F(TextLogger, AFolderThatCannotBeMadeSwitchesLoggingOffForGood) {
    fs::create_directories(root.qvlogs());
    halvo::testing::write_file(root.qvlogs() / "Grp", "a file where the group folder should be");
    auto l = make();
    // Initialize succeeded and the level is still enabled: the blocked folder is only discovered
    // by the first write.
    EXPECT_NE(l->IsEnabled(5), 0u);
    EXPECT_EQ(l->Write(u"", u"", 0, 5, u"lost"), ERROR_INVALID_PARAMETER);
    // After the failure even the highest level is off, so callers that ask IsEnabled first stop
    // formatting lines.
    for (DWORD level = 0; level <= 6; ++level) EXPECT_EQ(l->IsEnabled(level), 0u) << level;
    EXPECT_FALSE(l->GetEnabled());
}

TEST_F(TextLogger, FoldersOthersMayWriteAndLinkedFilesAreRefused) {
    auto l = make();
    ASSERT_EQ(l->Write(u"", u"", 0, 3, u"first"), 0u);
    // A link in place of the log file is not followed.
    halvo::testing::TempDir elsewhere;
    fs::path target = elsewhere / "target";
    // The content is compared after the write, so both appending to the target and truncating it
    // would be caught.
    halvo::testing::write_file(target, "keep");
    fs::remove(file(0));
    fs::create_symlink(target, file(0));
    EXPECT_NE(l->Write(u"", u"", 0, 3, u"through a link"), 0u);
    EXPECT_EQ(halvo::testing::read_file(target), "keep");
    // A folder others may write is refused (a fresh object checks it when it starts).
    fs::remove(file(0));
    fs::permissions(folder(), fs::perms::all);
    auto other = make();
    EXPECT_EQ(other->Write(u"", u"", 0, 3, u"refused"), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(fs::exists(file(0)));
}

TEST_F(TextLogger, ReferenceCountingDestroysAtZero) {
    // It must live on the heap, because the last Release deletes it. The count starts at 0, so the
    // creator has to call AddRef before relying on it.
    auto* l = new CLogging;
    EXPECT_EQ(l->AddRef(), 1);
    EXPECT_EQ(l->AddRef(), 2);
    EXPECT_EQ(l->Release(), 1);
    EXPECT_EQ(l->Release(), 0);  // gone; the sanitizer would see a leak otherwise
}

}  // namespace text_logger_test
