// The attribute reader and the answer mapping, driven directly.
#include <gtest/gtest.h>

#include "amsi/plugin_scanner.h"
#include "amsi/tests/test_stream.h"

namespace amsi_test {
namespace {

using Answer = TestStream::Answer;

// Checks how amsi_stream_info turns a stream's attribute answers into fields, and how reputations
// and failed requests become AMSI results, outcomes and the HRESULT given to Office. The stream
// tests load a TestStream with answers, build an amsi_stream_info from it and compare the fields.
// text_answer makes such answers by copying the UTF-16 bytes without adding a terminator; the
// reported size and the result are set apart from the bytes, so they can contradict them. The
// mapping tests mostly walk tables, with SCOPED_TRACE naming the row that failed.
Answer text_answer(const std::u16string& text, ULONG reported, HRESULT hr = S_OK) {
    Answer a;
    a.bytes.resize(text.size() * 2);
    std::memcpy(a.bytes.data(), text.data(), a.bytes.size());
    a.reported = reported;
    a.hr = hr;
    return a;
}

TEST(AmsiStreamInfo, ReadsEveryAttributeOfAWellFormedStream) {
    const char content[] = "script";
    // The constructor already sets the application name, content size and content address; the
    // calls below add the other attributes.
    TestStream s(content, 6, u"PowerShell_C:\\x.ps1_10.0");
    s.set_string(AMSI_ATTRIBUTE_CONTENT_NAME, u"C:\\scripts\\x.ps1");
    s.set_number(AMSI_ATTRIBUTE_SESSION, 77);
    s.set_number(halvo::AMSI_ATTRIBUTE_TARGET_INFO, 0x10);
    const halvo::amsi_stream_info info(&s);
    EXPECT_EQ(info.app_name, u"PowerShell_C:\\x.ps1_10.0");
    EXPECT_EQ(info.content_name, u"C:\\scripts\\x.ps1");
    EXPECT_EQ(info.content_size, 6u);
    EXPECT_EQ(info.session, 77u);
    // Compares pointers, not text: the address must come through the 8-byte attribute unchanged.
    EXPECT_EQ(info.content_address, content);
    EXPECT_EQ(info.target_info, 0x10u);
}

// Each lie gets a defined answer: the text up to its terminator or the buffer's end, or
// nothing; never a read past what was handed over.
TEST(AmsiStreamInfo, AttributesThatLieGetAClearAnswer) {
    // 300 units are 600 bytes, and the terminator makes the 602 that the table reports.
    const std::u16string long_name(300, u'a');
    const std::u16string huge_name(512 * 1024, u'b');  // 1 MiB
    // TestStream refuses any buffer smaller than the reported size, then copies only the bytes it
    // has. So "abc" reported as 4000 succeeds once 4000 bytes are offered, yet only six are
    // written. An answer with a failing result returns that result whatever was offered, so asking
    // again cannot help. The NUL case passes its length, 9, because the literal would otherwise
    // stop at the NUL. In the odd case, 3 bytes hold one whole unit, "a", and half of the next,
    // which is dropped.
    struct Case {
        const char* what;
        Answer answer;
        std::u16string expected;
    } cases[] = {
        {"no terminator", text_answer(u"abc", 6), u"abc"},
        {"size beyond the buffer on success", text_answer(u"abc", 4000), u"abc"},
        {"a long name, asked again with its size", text_answer(long_name + u'\0', 602), long_name},
        {"a 1 MiB name is refused", text_answer(huge_name + u'\0', static_cast<ULONG>(huge_name.size() * 2 + 2)), u""},
        {"needs more, but reports less than was offered", text_answer(u"x", 10, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)), u""},
        {"a failure", text_answer(u"abc", 8, E_FAIL), u""},
        {"a NUL inside ends the text", text_answer(std::u16string(u"app\0|tail", 9), 18), u"app"},
        {"a bar is text", text_answer(u"a|b", 6), u"a|b"},
        {"lone surrogates are kept", text_answer(std::u16string{u'x', char16_t(0xD800), u'y', char16_t(0xDC01)}, 8),
         std::u16string{u'x', char16_t(0xD800), u'y', char16_t(0xDC01)}},
        {"an odd size", text_answer(u"ab", 3), u"a"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh stream for each case has no other attributes, so nothing carries over from the
        // row before.
        TestStream s;
        s.set_answer(AMSI_ATTRIBUTE_APP_NAME, c.answer);
        EXPECT_EQ(halvo::amsi_stream_info(&s).app_name, c.expected);
    }
}

TEST(AmsiStreamInfo, NumbersTheStreamDoesNotGiveAreZero) {
    TestStream s;
    Answer short_number;
    // A short number is widened, not rejected: bytes 01 02 read little-endian, with the missing
    // upper bytes zero, give 0x0201.
    short_number.bytes = {1, 2};
    short_number.reported = 2;
    s.set_answer(AMSI_ATTRIBUTE_CONTENT_SIZE, short_number);
    Answer failing;
    failing.hr = E_FAIL;
    s.set_answer(AMSI_ATTRIBUTE_SESSION, failing);
    const halvo::amsi_stream_info info(&s);
    EXPECT_EQ(info.content_size, 0x0201u);
    EXPECT_EQ(info.session, 0u);
    // The address and the target info were never set, so the stream answers E_NOTIMPL for them,
    // and that too reads as null or zero.
    EXPECT_EQ(info.content_address, nullptr);
    EXPECT_EQ(info.target_info, 0u);
}

TEST(AmsiScanner, ReputationsMapToResults) {
    using halvo::plugin_scan_outcome;
    // The rows pin both sides of the edge: 15 is still detected and 16 is already clean. Zero
    // needs its own branch, since a plain "below 16" check would report it as detected.
    struct Case {
        std::uint64_t reputation;
        std::uint32_t result;
        plugin_scan_outcome outcome;
    } cases[] = {
        {1, AMSI_RESULT_DETECTED, plugin_scan_outcome::detected},
        {15, AMSI_RESULT_DETECTED, plugin_scan_outcome::detected},
        // Nothing judged (or a request the server skipped) is not "known good".
        {0, AMSI_RESULT_NOT_DETECTED, plugin_scan_outcome::not_scanned},
        {16, AMSI_RESULT_CLEAN, plugin_scan_outcome::clean},
        {50, AMSI_RESULT_CLEAN, plugin_scan_outcome::clean},
        {99, AMSI_RESULT_CLEAN, plugin_scan_outcome::clean},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reputation);
        const auto r = halvo::map_reputation(c.reputation);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.outcome, c.outcome);
    }
}

// A file request the server refused (it could not open the file as the caller) is no
// "no threat" for Office; a server out of reach still lets the document through.
TEST(AmsiScanner, OfficeAnswersARefusedFileWithAnError) {
    using halvo::plugin_scan_outcome;
    // 1920 is 0x780, so this is 0x80070780; Office must get the very same code back.
    const HRESULT cannot_access = HRESULT_FROM_WIN32(1920);  // the server's answer for a file it may not open
    // Failures fall into three groups. Codes about the file itself come back unchanged, E_FAIL
    // turns into E_UNEXPECTED, and a lost connection, the pending limit or a timed-out call gives
    // S_OK. The "gone after a time-out" row is built by hand because it tests an outcome rather
    // than an HRESULT, and unlike the timed-out call it ends in E_FAIL. The "dead proxy" sum comes
    // to 0x800706BE.
    struct Case {
        const char* name;
        halvo::plugin_scan_result result;
        HRESULT office;
    } cases[] = {
        {"clean", halvo::map_reputation(99), S_OK},
        {"detected", halvo::map_reputation(5), E_FAIL},
        {"nothing judged", halvo::map_reputation(0), S_OK},
        {"gone after a time-out", {AMSI_RESULT_NOT_DETECTED, plugin_scan_outcome::gone_after_timeout}, E_FAIL},
        {"could not open", halvo::file_request_failed(cannot_access), cannot_access},
        {"not found", halvo::file_request_failed(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)),
         HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        {"server failure reads as no detection", halvo::file_request_failed(E_FAIL), E_UNEXPECTED},
        {"dead proxy", halvo::file_request_failed(static_cast<HRESULT>(0x800706BA + 4)), S_OK},
        {"disconnected", halvo::file_request_failed(RPC_E_DISCONNECTED), S_OK},
        {"pending limit", halvo::file_request_failed(E_ACCESSDENIED), S_OK},
        {"call timed out", halvo::file_request_failed(HRESULT_FROM_WIN32(ERROR_TIMEOUT)), S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(halvo::office_answer(c.result), c.office);
        // AMSI answers the same requests "not detected", never "clean".
        if (c.result.outcome == plugin_scan_outcome::not_scanned)
            EXPECT_EQ(c.result.result, static_cast<std::uint32_t>(AMSI_RESULT_NOT_DETECTED));
    }
}

// Values up to 100 have names and 101 is the first one past the end. The name does not decide the
// verdict: 20 is "Probably Dirty" here, while 16 and 50 map to clean above.
TEST(AmsiScanner, ReputationNames) {
    EXPECT_STREQ(halvo::reputation_value_name(0), "Not Set");
    EXPECT_STREQ(halvo::reputation_value_name(1), "Known Dirty");
    EXPECT_STREQ(halvo::reputation_value_name(20), "Probably Dirty");
    EXPECT_STREQ(halvo::reputation_value_name(60), "Probably Clean");
    EXPECT_STREQ(halvo::reputation_value_name(100), "Known Clean Updater");
    EXPECT_STREQ(halvo::reputation_value_name(101), "Out of Range");
}

TEST(AmsiScanner, ProcessNamesAreThisProgramsAndItsParents) {
    // The calling name must equal this test executable's, so renaming the program breaks the
    // check. The parent depends on what launched the tests, so it is only required not to be
    // empty.
    const auto names = halvo::find_process_names(static_cast<DWORD>(::getpid()));
    EXPECT_EQ(names.calling, u"amsi_tests");
    EXPECT_FALSE(names.parent.empty());
}

}  // namespace
}  // namespace amsi_test
