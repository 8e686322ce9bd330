/*
 * Checks the content updater's retries and records, and the helpers that carry point-product data
 * from an engine into the settings, all against scripted engines. Update tests open a
 * fake_engine_scope, which supplies an engine script and settings held in memory, then run an
 * updater and read back call counts, settings and registry values. The scope must exist before the
 * updater runs, and the settings are read from it afterwards. Where only the data behind an id
 * matters, a small engine object with a map takes its place.
 */
#include <gtest/gtest.h>

#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/Utils/settings_crypto.h"
#include "service/engine/behaviour_helpers.h"
#include "service/engine/content_update.h"
#include "service/engine/tests/client_fake_engine.h"
#include "host/com/oleauto.h"
#include "host/registry/registry.h"
#include "host/win/time.h"
#include "testing/testing.h"

namespace content_test {

using client_fake_engine::fake_engine_scope;
namespace updater = halvo::engrix_updater;

// An engine object whose point-product data a test chooses.
class FakeEngine : public halvo::IEngrixInterface {
public:
    // Content by id. The strings may hold zero bytes, which are passed on like any others.
    std::map<std::uint32_t, std::string> data;
    std::u16string GetName() const override { return u"fake"; }
    void Shutdown() override {}
    std::error_code start_engrix_service(const std::u16string&, std::uint32_t) override { return {}; }
    using IEngrixInterface::start_engrix_service;
    bool StopEngrixService(const std::u16string&) override { return true; }
    // An unknown id returns false and leaves the caller's bytes untouched. A known one replaces
    // them with the whole string.
    bool get_point_product_data(std::uint32_t id, std::vector<std::uint8_t>& bytes) override {
        auto it = data.find(id);
        if (it == data.end()) return false;
        bytes.assign(it->second.begin(), it->second.end());
        return true;
    }
};

// What one run did: how often the update and the post task were called, and what update()
// returned.
struct update_run {
    int update_calls = 0, post_calls = 0;
    std::error_code result;
};

// Runs one update whose n-th call gets the n-th answer. Calls beyond the list repeat the last
// answer, so {fail} fails every time; the list must not be empty.
update_run run_update(fake_engine_scope& scope, std::int32_t max_attempts, std::vector<std::error_code> answers,
                      std::error_code post = {}) {
    update_run run;
    scope.settings->ints[u"engrix_update_max_retries"] = max_attempts;
    // Starts as pending, so a test can see whether the run cleared it.
    scope.settings->bools[u"av_engine_require_dat_update"] = true;
    auto record = updater::make(
        [&] {
            ++run.post_calls;
            return post;
        },
        [&](std::uint32_t, std::uint32_t, std::uint32_t, halvo::engrix_update_mode, std::uint64_t) {
            // The index is taken before the count goes up: the first call reads answers[0] and
            // leaves update_calls at 1.
            const std::size_t i = static_cast<std::size_t>(run.update_calls++);
            return i < answers.size() ? answers[i] : answers.back();
        });
    // The lambdas refer to run and answers by reference, so the update has to finish inside this
    // function.
    run.result = updater::make_content_updater(std::move(record))->update(1, 2, 0, halvo::engrix_update_mode{});
    return run;
}

TEST(ContentUpdate, AttemptsAreBoundedAndZeroStillTriesOnce) {
    const auto fail = halvo::detail::engine_error(AVE_UPDATE_FAILED);
    struct row {
        std::int32_t max;
        std::vector<std::error_code> answers;
        int calls, posts;
        bool ok;
    };
    // Columns: retry setting, answers, expected update calls, expected post calls, success. With
    // {5, {fail, fail, {}}} the third call succeeds, so it stops at 3 of 5 and posts once. With
    // {3, {fail}} all three calls fail and nothing is posted. Settings of 0 and -3 still give one
    // call.
    const row rows[] = {
        {1, {fail}, 1, 0, false},
        {0, {fail}, 1, 0, false},
        {0, {{}}, 1, 1, true},
        {-3, {{}}, 1, 1, true},
        {5, {fail, fail, {}}, 3, 1, true},
        {3, {fail}, 3, 0, false},
    };
    for (const auto& r : rows) {
        // A new scope for each row, so no setting or count carries over from the row before.
        fake_engine_scope scope;
        update_run run = run_update(scope, r.max, r.answers);
        EXPECT_EQ(run.update_calls, r.calls) << r.max;
        EXPECT_EQ(run.post_calls, r.posts) << r.max;
        EXPECT_EQ(!run.result, r.ok) << r.max;
        // The pending-update setting is cleared only by a successful update.
        EXPECT_EQ(scope.settings->bools[u"av_engine_require_dat_update"], !r.ok) << r.max;
    }
}

// The update succeeds and the post task fails: its error becomes the result, yet the pending
// setting is cleared, since that depends on the update alone.
TEST(ContentUpdate, ThePostTasksResultIsTheUpdatesResult) {
    fake_engine_scope scope;
    update_run run = run_update(scope, 2, {{}}, std::error_code(11, std::generic_category()));
    EXPECT_EQ(run.result, std::error_code(11, std::generic_category()));
    EXPECT_FALSE(scope.settings->bools[u"av_engine_require_dat_update"]);
}

TEST(ContentUpdate, DuringShutdownNoAttemptReachesTheEngine) {
    fake_engine_scope scope;
    scope.engine.service_state = 1;
    scope.engine.shutting_down = true;
    // Three attempts are allowed, so a count of zero comes from the shutdown and not from the
    // limit.
    scope.settings->ints[u"engrix_update_max_retries"] = 3;
    int posts = 0;
    auto u = updater::make_content_updater(updater::make([&] {
        ++posts;
        return std::error_code();
    }));
    // 1115 is the Windows code ERROR_SHUTDOWN_IN_PROGRESS.
    EXPECT_EQ(u->update(1, 0, 0, halvo::engrix_update_mode{}), halvo::make_windows_error_code(1115));
    EXPECT_EQ(scope.engine.count("update"), 0);
    EXPECT_EQ(posts, 0);
}

// A successful update records the version the engine now serves and when it came, as the
// suite's updater does; a failed one, or an engine that cannot say its version, records nothing.
TEST(ContentUpdate, ASuccessfulUpdateRecordsTheContentFacts) {
    // Each row gives the engine's answer to the update, its answer when asked for its content
    // version, and whether the facts should appear in the registry.
    struct row {
        std::error_code update;
        AV_Error version;
        bool recorded;
    } rows[] = {
        {{}, 0, true},
        {halvo::detail::engine_error(AVE_UPDATE_FAILED), 0, false},
        {{}, AVE_NOT_CONNECTED, false},
    };
    for (const auto& r : rows) {
        // At most one of the two codes is non-zero in a row, so the sum tells which error was in
        // play.
        SCOPED_TRACE(r.update.value() + r.version);
        // A new root for each row; otherwise the values recorded by the first row would still be
        // found by the later ones.
        halvo::testing::PrivateRoot root;
        fake_engine_scope scope;
        scope.engine.content_version_error = r.version;
        scope.engine.content_major = 7;
        scope.engine.content_minor = 4321;
        SYSTEMTIME st{};
        // Local time is taken before the update, as a DATE, to compare with the recorded install
        // date.
        GetLocalTime(&st);
        DATE before = 0;
        SystemTimeToVariantTime(&st, &before);
        run_update(scope, 1, {r.update});
        DWORD type = 0, major = 0, minor = 0, size = sizeof major;
        double date = 0;
        const bool has_major = RegGetValueW(HKEY_LOCAL_MACHINE, halvo::kContentFactsKey, u"ContentMajorVersion",
                                            RRF_RT_ANY, &type, &major, &size) == ERROR_SUCCESS;
        EXPECT_EQ(has_major, r.recorded);
        // For the rows that record nothing, the absence of the major version is the whole check.
        if (!r.recorded) continue;
        EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
        EXPECT_EQ(major, 7u);
        // RegGetValueW writes the number of bytes read into size, so it is set anew before each
        // call.
        size = sizeof minor;
        ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, halvo::kContentFactsKey, u"ContentMinorVersion", RRF_RT_ANY, &type,
                               &minor, &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(minor, 4321u);
        // The last read left 4 here. A double takes 8 bytes, and with 4 the call would fail with
        // ERROR_MORE_DATA.
        size = sizeof date;
        ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, halvo::kContentFactsKey, u"ContentInstallDate", RRF_RT_ANY, &type,
                               &date, &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
        EXPECT_EQ(size, 8u);
        // Within a minute of the update (the date counts whole seconds).
        EXPECT_GE(date, before - 1.0 / 1440);
        // A DATE counts days and a day has 24 * 60 = 1440 minutes, so 1.0 / 1440 is one minute.
        EXPECT_LE(date, before + 1.0 / 1440);
    }
}

// Content that is JSON keeps its escapes: the credentials' inner text, quotes escaped,
// still reads as JSON and its values are stored.
TEST(ContentSettings, PointProductJsonKeepsItsEscapes) {
    FakeEngine engine;
    const std::string json = R"({"ktn":"{\"id\":\"client\",\"pw\":\"secret\"}","path":"C:\\x"})";
    halvo::DATDataManager data;
    std::string text;
    // The second form ends in two zero bytes. It has to come through unchanged as well, zeros
    // included.
    for (const std::string& content : {json, json + std::string(2, '\0')}) {
        engine.data[14202] = content;
        ASSERT_TRUE(data.GetSecureContainerString(&engine, 14202, text));
        EXPECT_EQ(text, content);
    }
}

TEST(ContentSettings, PointProductTextKeepsItsBytesWithBackslashesDoubled) {
    FakeEngine engine;
    // The explicit length keeps the inner zero byte, where a plain literal would end; 29 also
    // takes in the literal's terminator. With a z after the zero byte the whole is not JSON.
    engine.data[14202] = std::string("{\"path\":\"C:\\\\x\",\"n\":\"a\\b\"}\0z", 29);
    halvo::DATDataManager data;
    std::string text;
    ASSERT_TRUE(data.GetSecureContainerString(&engine, 14202, text));
    // The three backslashes are each doubled, so 29 bytes become 32.
    EXPECT_EQ(text, std::string("{\"path\":\"C:\\\\\\\\x\",\"n\":\"a\\\\b\"}\0z", 32));
    // The fake holds no data under this id, so the read fails.
    EXPECT_FALSE(data.GetSecureContainerString(&engine, 14201, text));

    std::string stored;
    // Catches what would be stored, to show that the writer gets the text with its backslashes
    // already doubled.
    halvo::set_rvn_settings_writer([&](halvo::ISettingsManager*, const std::string& json) {
        stored = json;
        return true;
    });
    auto* manager = reinterpret_cast<halvo::ISettingsManager*>(&engine);  // only passed through
    EXPECT_TRUE(data.GetSetRvnSettings(&engine, manager));
    EXPECT_EQ(stored, text);
    EXPECT_FALSE(data.GetSetRvnSettings(&engine, nullptr));
    halvo::set_rvn_settings_writer({});
    EXPECT_FALSE(data.GetSetRvnSettings(&engine, manager));  // nobody stores them yet
}

TEST(ContentSettings, BehaviourConfigIsStoredEnciphered) {
    fake_engine_scope scope;
    FakeEngine engine;
    engine.data[14201] = "cloud=https://example.invalid/cfg";
    halvo::DATDataManager data;
    ASSERT_TRUE(data.GetSetKestrinSettings(&engine));
    const std::u16string hex = scope.settings->strings[u"KestrinCloudConfig"];
    ASSERT_FALSE(hex.empty());
    // With its type, as the settings component stores a text: the typed read needs it.
    EXPECT_EQ(scope.settings->ints[u"KestrinCloudConfig_type"], static_cast<std::int32_t>(halvo::setting_value::text));
    // The stored hex is checked by deciphering it with a separate helper, so the test does not
    // depend on one fixed cipher text.
    halvo::SymCryptoHelper helper;
    ASSERT_TRUE(helper.Initialize());
    std::u16string plain;
    ASSERT_TRUE(helper.DecryptHex(hex, plain));
    EXPECT_EQ(plain, u"cloud=https://example.invalid/cfg");

    // The engine client component serves no point-product data: nothing is stored.
    scope.settings->strings.clear();
    halvo::EngrixClientComponent component;
    EXPECT_FALSE(data.GetSetKestrinSettings(&component));
    EXPECT_FALSE(data.GetSetRvnSettings(&component, reinterpret_cast<halvo::ISettingsManager*>(&engine)));
    EXPECT_TRUE(scope.settings->strings.empty());
}

TEST(ContentSettings, LightEngineObjectReadsPointProductData) {
    fake_engine_scope scope;
    halvo::engrix_update_impl engine;
    // Filled beforehand to show that a failed read empties the buffer instead of leaving old bytes
    // in it.
    std::vector<std::uint8_t> bytes{1, 2, 3};
    EXPECT_FALSE(engine.get_point_product_data(14201, bytes));  // size 0
    EXPECT_TRUE(bytes.empty());
    scope.engine.pp_data = "abc";
    ASSERT_TRUE(engine.get_point_product_data(14201, bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abc");
    // The two calls report success in opposite ways: start returns an error code, which is false
    // when all is well, and stop returns a bool.
    EXPECT_FALSE(engine.start_engrix_service(u"x", 0));
    EXPECT_TRUE(engine.StopEngrixService(u"x"));
}

TEST(ContentBehaviourHelpers, ProcessTextPrintsTheHashFromItsBytes) {
    halvo::livgard_process p;
    // The largest 32-bit value would print as -1 if it were treated as signed; the reputation
    // below is signed and does print as -1.
    p.process_id = 4294967295u;
    p.ktn_reputation = -1;
    p.image_path = u"C:\\bin\\a.exe";
    // Must not appear in the output: the hash is printed from the bytes in md5, not from this
    // text.
    p.md5_text = "NEVERPRINTED";
    // Bytes 0 to 15 show that each one prints as two upper-case digits with its leading zero, from
    // 00 to 0F.
    for (std::uint8_t i = 0; i < 16; ++i) p.md5.push_back(i);
    EXPECT_EQ(p.to_string(),
              u"file path: 'C:\\bin\\a.exe', ktn rep: -1, pid: 4294967295, hash: '000102030405060708090A0B0C0D0E0F'");
    // Only 16 bytes make a hash here. None, one too few, or too many give an empty text, not a
    // partial one.
    for (std::size_t n : {0u, 15u, 20u}) {
        p.md5.assign(n, 0xFF);
        EXPECT_EQ(p.to_string(), u"file path: 'C:\\bin\\a.exe', ktn rep: -1, pid: 4294967295, hash: ''") << n;
    }
}

}  // namespace content_test
