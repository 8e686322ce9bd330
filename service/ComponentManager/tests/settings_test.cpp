/*
 * Covers the settings store from both ends: the settings manager component, which writes a value
 * with its type and announces the change, and the typed setting records, which read through a
 * fetcher or through the manager and fall back to a default. The shared fixture prepares the
 * registry and saves the component registrations, since tests replace or clear them. Expected log
 * lines are checked along with the values, because they tell which fallback was taken.
 */
#include <gtest/gtest.h>

#include "host/registry/registry.h"
#include "host/text/utf.h"
#include "host/trust/system_path.h"
#include "host/win/errors.h"
#include "service/ComponentManager/setting_definition.h"
#include "service/ComponentManager/settings_manager.h"
#include "service/ComponentManager/tests/kol_test_support.h"
#include "service/Utils/orq_config.h"
#include "testing/testing.h"

namespace settings_test {

using kol_test_support::LogCapture;

struct Published {
    std::u16string type, payload;
};
// The factory makes the publisher, so a test holds no pointer to it. The record is therefore
// shared by the whole program, and SetUp empties it for each test.
std::vector<Published>& published() {
    static std::vector<Published> p;
    return p;
}
struct RecordingPublisher : halvo::IMessageBusPublisher {
    std::u16string GetName() const override { return halvo::kPublisherComponent; }
    void Shutdown() override {}
    bool Publish(const std::u16string& type, const std::u16string& payload) override {
        published().push_back({type, payload});
        return true;
    }
};

// The size is in bytes. Callers passing text have to count the terminator themselves.
void set_value(HKEY root, const char16_t* key, const char16_t* name, DWORD type, const void* data, DWORD size) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(k);
}

// The registrations are restored before the root goes away, as members are destroyed in reverse
// order.
struct Store : ::testing::Test {
    halvo::testing::PrivateRoot root;
    // Tests here replace the publisher or clear every registration: later tests get them back.
    kol_test_support::RegistrationsScope registrations;
    void SetUp() override {
        auto folder = *host::trust::system_path_from_linux(halvo::testing::staging_install_dir());
        set_value(HKEY_LOCAL_MACHINE, halvo::kOrbeltInstallSettingsKey, u"Install Dir", REG_SZ, folder.c_str(),
                  static_cast<DWORD>((folder.size() + 1) * 2));
        published().clear();
    }
    void with_publisher() {
        // Call this before get_settings_manager(): the manager looks for its publisher when it is
        // made, not at each write.
        halvo::ComponentFactory::Instance().Register(halvo::kPublisherComponent,
                                                     &halvo::RegisterComponent<RecordingPublisher>::FactFn);
    }
    // A KOL value written as the store keeps it.
    void raw(const char16_t* name, std::int32_t value) {
        // Goes past the settings manager, so no "_type" companion is written. A test that wants
        // one writes it itself.
        set_value(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\Settings\\KOL", name, REG_DWORD, &value, 4);
    }
    void raw_text(const char16_t* name, std::u16string text) {
        set_value(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tarvex\\Orbelt\\Settings\\KOL", name, REG_SZ, text.c_str(),
                  static_cast<DWORD>((text.size() + 1) * 2));
    }
};

using SettingsManagerComponent = Store;

TEST_F(SettingsManagerComponent, AWriteStoresValueAndTypeAndIsAnnounced) {
    with_publisher();
    auto sm = halvo::get_settings_manager();
    ASSERT_TRUE(sm);
    ASSERT_TRUE(sm->SetValue(u"ods_mode", halvo::setting_value::of_text(u"fast")));
    // The write stores two values, text and type, but is announced once. The payload is the
    // setting's name; the value isn't sent.
    ASSERT_EQ(published().size(), 1u);
    EXPECT_EQ(published()[0].type, u"Settings Manager Update");
    EXPECT_EQ(published()[0].payload, u"ods_mode");

    // What the store holds: the text and its "_type" companion.
    halvo::settings_object o;
    ASSERT_EQ(o.Open(u"KOL", nullptr), S_OK);
    host::com::Variant v, t;
    ASSERT_EQ(o.GetValue(u"ods_mode", &v), S_OK);
    EXPECT_EQ(std::u16string(v.bstrVal), u"fast");
    ASSERT_EQ(o.GetValue(u"ods_mode_type", &t), S_OK);
    EXPECT_EQ(t.vt, VT_I4);
    // 1 is the stored type code for a text.
    EXPECT_EQ(t.lVal, 1);

    // Another component reads every kind back.
    struct Case {
        const char16_t* name;
        halvo::setting_value value;
    };
    // The unsigned row would be -2 if it were read back as signed, so it shows that the kind
    // survives. The empty list is there because it doesn't come back the same.
    const Case cases[] = {
        {u"n", halvo::setting_value::of_long(-3)},
        {u"u", halvo::setting_value::of_ulong(0xFFFFFFFEu)},
        {u"b", halvo::setting_value::of_bool(true)},
        {u"l", halvo::setting_value::of_list({u"a", u"b"})},
        {u"e", halvo::setting_value::of_list({})},
    };
    auto other = halvo::get_settings_manager();
    for (const auto& c : cases) {
        ASSERT_TRUE(sm->SetValue(c.name, c.value));
        halvo::setting_value got;
        ASSERT_TRUE(other->GetValue(c.name, got)) << (int)c.value.type;
        EXPECT_EQ(got.type, c.value.type);
        EXPECT_EQ(got.number, c.value.number);
        if (c.value.type == halvo::setting_value::text_list) {
            // An empty list is read back as a list with one empty text.
            EXPECT_EQ(got.list, c.value.list.empty() ? std::vector<std::u16string>{u""} : c.value.list);
        }
    }
}

TEST_F(SettingsManagerComponent, ReadsNeedTheCompanionAndAKnownType) {
    LogCapture log;
    // The manager's own registration is cleared too, so the next line has to put it back.
    halvo::ComponentFactory::Instance().Clear();  // no publisher registered
    halvo::ComponentFactory::Instance().Register(halvo::kSettingsManagerComponent, &halvo::SettingsManager::FactFn);
    auto sm = halvo::get_settings_manager();
    ASSERT_TRUE(sm);
    EXPECT_EQ(log.count(4, u"Failed to create the publisher object."), 1);
    // Without a publisher the write still succeeds; the lost announcement is a warning, not a
    // failure.
    ASSERT_TRUE(sm->SetValue(u"x", halvo::setting_value::of_long(5)));
    EXPECT_EQ(log.count(2, u"Publisher object not initialized, value change indication can not be sent to other components"),
              1);

    halvo::setting_value v;
    raw(u"zero", 9);
    // Type 0 is accepted and returned as it is, while the type 7 used further down is refused with
    // an error line.
    raw(u"zero_type", 0);
    EXPECT_TRUE(sm->GetValue(u"zero", v));
    EXPECT_EQ(v.type, 0u);
    raw(u"seven", 1);
    raw(u"seven_type", 7);
    log.clear();
    EXPECT_FALSE(sm->GetValue(u"seven", v));
    EXPECT_EQ(log.count(4, u"Unsupported type: 7"), 1);
    raw(u"lonely", 1);  // no companion: missing, and not logged
    log.clear();
    EXPECT_FALSE(sm->GetValue(u"lonely", v));
    EXPECT_EQ(log.count_level(4), 0);

    // Starts as false, so the result must come from the call. The stored 5 counts as true because
    // it isn't zero, but a text isn't converted and the call fails.
    bool b = false;
    EXPECT_TRUE(sm->GetBoolValue(u"x", b));
    EXPECT_TRUE(b);
    ASSERT_TRUE(sm->SetValue(u"t", halvo::setting_value::of_text(u"yes")));
    EXPECT_FALSE(sm->GetBoolValue(u"t", b));
    EXPECT_EQ(log.count(4, u"Can't get value. Null or incorrect type key=t"), 1);
}

TEST_F(SettingsManagerComponent, StartModeOverride) {
    struct Case {
        std::optional<DWORD> value;
        bool accepted;
    };
    const Case cases[] = {{std::nullopt, false}, {0, true}, {1, true}, {2, false}};
    // The row without a value has to come first: later rows leave theirs in the registry, and
    // nothing removes it.
    for (const auto& c : cases) {
        if (c.value) set_value(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\VyrAV", u"vq_start", REG_DWORD, &*c.value, 4);
        // A start value that no row uses, so an accepted override is seen to have been written.
        std::uint32_t mode = 77;
        EXPECT_EQ(halvo::settings::SettingsOverrides::GetKestrinStartModeOverride(mode), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(mode, *c.value);
        }
    }
}

std::int32_t doubled(std::int32_t n) { return n * 2; }
// Divides by 10.0 and not 10, so the fraction is kept: 3 gives 0.3.
double tenth(std::int32_t n) { return n / 10.0; }
// Both ends are allowed, so 16 passes and 40 doesn't.
bool one_to_sixteen(const std::int32_t& n) { return n >= 1 && n <= 16; }

using SettingRecords = Store;

TEST_F(SettingRecords, FetcherReadsFallBackToTheDefault) {
    LogCapture log;
    const halvo::int_setting rec{u"threads", 4, &doubled};
    EXPECT_EQ(rec.read_from(nullptr), 4);  // raw default, no transform

    auto f = halvo::make_kol_settings_fetcher();
    ASSERT_TRUE(dynamic_cast<halvo::orq_registry_settings_fetcher*>(f.get()));
    // The default goes through the transform here, 4 to 8, but a stored value doesn't: the 3 below
    // comes back as 3. Reading through the settings manager differs, as it transforms stored
    // values too.
    EXPECT_EQ(rec.read_from(f.get()), 8);  // missing: transformed default
    EXPECT_EQ(log.count(1, u"Setting 'threads' not in registry - using default"), 1);
    EXPECT_EQ(log.count_level(4), 0);
    raw(u"threads", 3);
    EXPECT_EQ(rec.read_from(f.get()), 3);  // stored: as it is

    // A value of the wrong kind: mismatch line, a report, and the default.
    raw_text(u"threads", u"many");
    log.clear();
    EXPECT_EQ(rec.read_from(f.get()), 8);
    // 3 and 8 are the variant types VT_I4 and VT_BSTR. The level-4 count below is two because the
    // mismatch is logged once by itself and once as a reported error.
    EXPECT_EQ(log.count(4, u"Setting value type mismatch, key:'threads', expected='3', actual='8'"), 1);
    EXPECT_EQ(log.count_level(4), 2);

    // The no-op fetcher fails every read with E_FAIL, which is reported.
    halvo::no_op_settings_fetcher none;
    log.clear();
    // A failure other than a missing value is reported at level 4, yet the caller still gets the
    // transformed default.
    EXPECT_EQ(rec.read_from(&none), 8);
    EXPECT_EQ(log.count_level(4), 1);

    // The predicate judges the stored value. 40 lies outside 1 to 16, so the default 2 is returned
    // with a warning; 16 is the upper edge and is accepted.
    const halvo::detail::setting_handle_with_constraints<std::int32_t> limited{{u"limited", 2}, &one_to_sixteen};
    raw(u"limited", 40);
    EXPECT_EQ(limited.read_from(f.get()), 2);
    EXPECT_EQ(log.count(2, u"Setting 'limited' value failed validation using predicate - returning default"), 1);
    raw(u"limited", 16);
    EXPECT_EQ(limited.read_from(f.get()), 16);

    const halvo::text_setting text{u"path", u"C:\\x"};
    EXPECT_EQ(text.read_from(nullptr), u"C:\\x");
}

TEST_F(SettingRecords, FetcherValueKinds) {
    auto f = halvo::make_kol_settings_fetcher();
    // One stored number serves two reads: as a boolean it is true because it isn't zero, and as an
    // integer it is still 2.
    ASSERT_EQ(f->set_int(u"flag", 2), S_OK);
    EXPECT_TRUE(f->get_bool(u"flag").value);
    EXPECT_EQ(f->get_int(u"flag").value, 2);
    ASSERT_EQ(f->set_string_list(u"list", {}), S_OK);
    auto l = f->get_string_list(u"list");
    EXPECT_EQ(l.status, S_OK);
    EXPECT_EQ(l.value, std::vector<std::u16string>{u""});
    // The two failures stay distinct: an absent name is file-not-found, while a number asked for
    // as text is a type mismatch and isn't converted.
    EXPECT_EQ(f->get_string(u"absent").status, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(f->get_string(u"flag").status, halvo::kSettingTypeMismatch);
}

TEST_F(SettingRecords, ReadsThroughTheSettingsManager) {
    LogCapture log;
    auto sm = halvo::get_settings_manager();
    ASSERT_TRUE(sm);
    const halvo::int_setting rec{u"count", 4, &doubled};
    ASSERT_TRUE(sm->SetValue(u"count", halvo::setting_value::of_long(5)));
    // 5 is doubled to 10, unlike the read through the fetcher, which returns a stored value
    // unchanged.
    EXPECT_EQ(halvo::get_setting_value(rec), 10);  // transform of the stored value
    const halvo::double_setting ratio{u"ratio", 1};
    // A stored whole number satisfies a double record, either widened to 3.0 or passed as an
    // integer to the transform.
    ASSERT_TRUE(sm->SetValue(u"ratio", halvo::setting_value::of_long(3)));
    EXPECT_EQ(halvo::get_setting_value(ratio), 3.0);
    const halvo::double_setting scaled{u"ratio", 1, &tenth};
    EXPECT_DOUBLE_EQ(halvo::get_setting_value(scaled), 0.3);

    // Shares the name "count", which holds a number. The record refuses it and gives its default,
    // although the manager's GetBoolValue accepts numbers.
    const halvo::bool_setting flag{u"count", false};
    log.clear();
    EXPECT_FALSE(halvo::get_setting_value(flag));
    EXPECT_EQ(log.count(5, u"Wrong type for setting 'count' -- expected 'bool'"), 1);
    const halvo::text_setting missing{u"nothing", u"dflt"};
    EXPECT_EQ(halvo::get_setting_value(missing), u"dflt");
    EXPECT_EQ(log.count(1, u"Setting 'nothing' not found -- using default = 'dflt'"), 1);

    // No settings component at all: the default and the level-4 line.
    halvo::ComponentFactory::Instance().Clear();
    log.clear();
    // The manager is looked up through the factory, so the pointer still held in sm doesn't help.
    // The line quotes the plain default 4, while the value returned is the transformed 8.
    EXPECT_EQ(halvo::get_setting_value(rec), 8);
    EXPECT_EQ(log.count(4, u"Unable to get an instance of the SettingsManager; using default = '4' for 'count'"), 1);
}

TEST_F(SettingRecords, TextValuesAreLoggedByNameAndLengthNeverByValue) {
    LogCapture log;
    auto sm = halvo::get_settings_manager();
    ASSERT_TRUE(sm);
    // 15 characters, the length expected in the log. This text and both list entries end alike, so
    // one search at the end covers them all.
    const std::u16string secret = u"cloud-key-7f3a9";
    ASSERT_TRUE(sm->SetValue(u"KestrinCloudConfig", halvo::setting_value::of_text(secret)));
    ASSERT_TRUE(sm->SetValue(u"Tokens", halvo::setting_value::of_list({u"token-one-7f3a9", u"token-two-7f3a9"})));
    // Drops the lines from the two writes, so the checks below concern the reads.
    log.clear();
    EXPECT_EQ(halvo::get_setting_value(halvo::text_setting{u"KestrinCloudConfig", u""}), secret);
    halvo::setting_value v;
    ASSERT_TRUE(sm->GetValue(u"Tokens", v));
    EXPECT_EQ(v.list.size(), 2u);
    EXPECT_EQ(log.count(3, u"Setting 'KestrinCloudConfig' to a text of 15 characters"), 1);
    EXPECT_EQ(log.count(1, u"'KestrinCloudConfig' read successfully: a text of 15 characters"), 1);
    EXPECT_EQ(log.count(1, u"'Tokens' read successfully: a list of 2 texts"), 1);
    // Searches the remaining lines at every level, not just the three counted above.
    for (const auto& line : log.lines()) EXPECT_EQ(line.text.find(u"7f3a9"), std::u16string::npos) << host::text::to_utf8(line.text);
}

}  // namespace settings_test
