// The other-vendor download matcher: reading "av.list", whole-address matching, and what a
// match sends (telemetry with the file's digest, the alert), with credentials never
// leaving the address.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "host/fs/fd.h"
#include "host/text/utf.h"
#include "service/ComponentManager/kol_log.h"
#include "service/Utils/telemetry.h"
#include "service/Utils/tests/telemetry_test_support.h"
#include "service/Utils/tests/utils_test_support.h"
#include "service/ods_com/third_party_av.h"
#include "testing/testing.h"

namespace third_party_av_test {

namespace fs = std::filesystem;
using telemetry_test_support::dim;

struct Switch final : halvo::controlled_setting_base {
    explicit Switch(bool on) : on(on) {}
    bool is_enabled() override { return on; }
    bool on;
};

// Every line the matcher logs while it lives.
class KolLines {
public:
    KolLines() {
        previous_ = halvo::kol_log::set_sink([this](DWORD, std::u16string_view text) {
            std::lock_guard lock(mutex_);
            text_ += text;
            text_ += u'\n';
        });
    }
    ~KolLines() { halvo::kol_log::set_sink(previous_); }
    std::u16string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::u16string text_;
    halvo::kol_log::Sink previous_;
};

class ThirdPartyAv : public ::testing::Test {
protected:
    // The list as the installer writes it: UTF-16LE.
    std::u16string write_list(const std::u16string& text, bool utf16 = true) {
        const fs::path p = root_.root() / "av.list";
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        if (utf16) {
            for (char16_t c : text) out.put(static_cast<char>(c & 0xFF)).put(static_cast<char>(c >> 8));
        } else {
            out << host::text::to_utf8(text);
        }
        return utils_test_support::win_of(p);
    }
    std::unique_ptr<halvo::third_party_av_impl> make(const std::u16string& list_text, bool on = true,
                                                     bool utf16 = true) {
        halvo::third_party_av_config config;
        config.feature = std::make_unique<Switch>(on);
        config.list_path = write_list(list_text, utf16);
        config.alert = [this](const std::u16string& vendor, const std::u16string& url) {
            alerts_.emplace_back(vendor, url);
        };
        config.telemetry = [this] { return &telemetry_; };
        return std::make_unique<halvo::third_party_av_impl>(std::move(config));
    }

    halvo::testing::PrivateRoot root_;
    utils_test_support::SettingsScope settings_;
    telemetry_test_support::TransportScope transport_;
    halvo::Telemetry telemetry_{telemetry_test_support::flush_only_timing()};
    std::vector<std::pair<std::u16string, std::u16string>> alerts_;
};

constexpr const char16_t* kList =
    uR"({"v1":[{"n":"Vendor A","u":"https?://download\\.vendor-a\\.example/av/.+"},)"
    uR"({"n":"Vendor B","u":"https://cdn\\.vendor-b\\.example/setup\\.exe"}]})";

TEST_F(ThirdPartyAv, ListFileDecidesTheEntries) {
    struct Case {
        const char16_t* text;
        bool utf16;
        std::size_t entries;
    } cases[] = {
        {kList, true, 2},
        // a second element without "n" rejects the whole file
        {uR"({"v1":[{"n":"A","u":"a"},{"u":"b"}]})", true, 0},
        // without "u", or with a pattern that does not compile, the element is skipped
        {uR"({"v1":[{"n":"A"},{"n":"B","u":"(b"},{"n":"C","u":"c"}]})", true, 1},
        {uR"({"v1":{"n":"A","u":"a"}})", true, 0},
        {uR"({"v1":[{"n":"A","u":"a"},"text"]})", true, 0},
        {uR"({"v1":[{"n":"A","u":"a"}]})", false, 0},  // UTF-8 is not the list's encoding
        {u"{", true, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(make(c.text, true, c.utf16)->match_count(), c.entries) << host::text::to_utf8(c.text);
}

TEST_F(ThirdPartyAv, TheWholeAddressMatchesIgnoringCase) {
    auto matcher = make(kList);
    struct Case {
        const char16_t* url;
        bool matched;
    } cases[] = {
        {u"https://download.vendor-a.example/av/setup.exe", true},
        {u"HTTPS://DOWNLOAD.VENDOR-A.EXAMPLE/AV/SETUP.EXE", true},
        {u"https://download.vendor-a.example/av", false},  // the folder without its separator
        {u"https://cdn.vendor-b.example/setup.exe?x=1", false},
        {u"https://cdn.vendor-b.example/setup.exe", true},
    };
    for (const auto& c : cases) EXPECT_EQ(matcher->match(c.url, u"C:\\nowhere", -1), c.matched) << host::text::to_utf8(c.url);
    EXPECT_EQ(alerts_.size(), 3u);
    EXPECT_EQ(alerts_[2].first, u"Vendor B");
}

TEST_F(ThirdPartyAv, AMatchSendsTheVendorTheShortenedAddressAndTheDigest) {
    auto matcher = make(kList);
    const fs::path file = root_.root() / "setup.exe";
    std::ofstream(file, std::ios::binary) << "abc";
    // The digest is the judged file's, whatever its name holds by now.
    const host::fs::UniqueFd judged(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(judged.get(), 0);
    std::ofstream(root_.root() / "other.exe", std::ios::binary) << "something else";
    fs::rename(root_.root() / "other.exe", file);
    const std::u16string url = u"https://download.vendor-a.example/av/" + std::u16string(600, u'x');
    ASSERT_TRUE(matcher->match(url, utils_test_support::win_of(file), judged.get()));
    ASSERT_EQ(transport_.transport->events().size(), 1u);
    const auto e = transport_.transport->events()[0];
    EXPECT_EQ(dim(e, u"Event.Label"), u"Vendor A");
    EXPECT_EQ(dim(e, u"Hit.Label.1"), url.substr(0, 512));
    EXPECT_EQ(dim(e, u"Hit.Label.2"), u"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");  // SHA-256("abc")
    EXPECT_EQ(dim(e, u"Hit.Label.3"), u"Download");
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0], std::make_pair(std::u16string(u"Vendor A"), url));
}

// An alert that cannot be shown (its thread refused) leaves the match, and the caller
// waiting for its verdict, as they were.
TEST_F(ThirdPartyAv, AnAlertThatCannotBeShownLosesNothing) {
    halvo::third_party_av_config config;
    config.feature = std::make_unique<Switch>(true);
    config.list_path = write_list(kList);
    config.alert = [](const std::u16string&, const std::u16string&) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    config.telemetry = [this] { return &telemetry_; };
    halvo::third_party_av_impl matcher(std::move(config));
    bool matched = false;
    EXPECT_NO_THROW(matched = matcher.match(u"https://cdn.vendor-b.example/setup.exe", u"C:\\nowhere", -1));
    EXPECT_TRUE(matched);
}

// A download address may carry "user:password@": neither the log, the telemetry nor the
// alert ever sees them, and the address still matches its vendor.
TEST_F(ThirdPartyAv, CredentialsInTheAddressAreDropped) {
    auto matcher = make(kList);
    KolLines log;
    ASSERT_TRUE(matcher->match(u"https://someone:s3cret@download.vendor-a.example/av/setup.exe", u"C:\\nowhere", -1));
    const std::u16string clean = u"https://download.vendor-a.example/av/setup.exe";
    ASSERT_EQ(transport_.transport->events().size(), 1u);
    EXPECT_EQ(dim(transport_.transport->events()[0], u"Hit.Label.1"), clean);
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].second, clean);
    EXPECT_EQ(log.text().find(u"s3cret"), std::u16string::npos);
    EXPECT_EQ(log.text().find(u"someone"), std::u16string::npos);

    struct Case {
        const char16_t* in;
        const char16_t* out;
    } cases[] = {
        {u"ftp://u@host/p@q", u"ftp://host/p@q"},
        {u"https://host/a?b=c@d", u"https://host/a?b=c@d"},
        {u"//a:b@host", u"//host"},
        {u"mailto:x@y", u"mailto:x@y"},
    };
    for (const auto& c : cases) EXPECT_EQ(halvo::detail::strip_url_credentials(c.in), c.out);
}

TEST_F(ThirdPartyAv, WithTheSwitchOffNothingIsMatchedOrShown) {
    auto matcher = make(kList, false);
    KolLines log;
    EXPECT_FALSE(matcher->match(u"https://cdn.vendor-b.example/setup.exe", u"C:\\nowhere", -1));
    EXPECT_TRUE(alerts_.empty());
    EXPECT_TRUE(transport_.transport->events().empty());
    EXPECT_EQ(log.text(), u"[3rd_party_av] feature is not enabled\n");
}

}  // namespace third_party_av_test
