/*
 * Drives the access protection client against a fake control object and checks the policy and
 * rules it asks for. Seams swaps in a loader that hands out FakeControl, which writes the calls it
 * takes into Recorded, so a test acts through the client and then reads the record. Creating a
 * client adds one policy and two rules, which is why exceptions start at rule index 2. The client
 * has to be released while its Seams is still alive, since the fake writes into it down to its
 * destructor. One test uses the real guard device and needs root.
 */
#include "service/Utils/guard.h"

#include <gtest/gtest.h>

#include "host/guard/guard.h"
#include "host/sync/sync.h"
#include "host/text/format.h"
#include "platform/core/md5.h"
#include "testing/testing.h"
#include "utils_test_support.h"

namespace guard_test {

// Records what the client asks of the sensor's control object.
struct Recorded {
    std::vector<std::pair<GUID, std::u16string>> policies;
    // Holds accepted rules only, in the order they came, so tests can address them by index.
    std::vector<halvo::access_rule> rules;
    std::vector<GUID> removed;
    // A failing value makes add_rule refuse from then on; tests set it after the client exists, so
    // that creation itself succeeds.
    HRESULT rule_result = S_OK;
    // Counts destroyed controls, which shows that the client gave up its ownership.
    int released = 0;
};

class FakeControl final : public halvo::access_control {
public:
    explicit FakeControl(Recorded& r) : r_(r) {}
    // The count goes up through a reference, so it outlives the fake and can be read after the
    // client is gone.
    ~FakeControl() override { ++r_.released; }
    HRESULT add_policy(const GUID& id, std::u16string_view name, DWORD flags) override {
        EXPECT_EQ(flags, 4u);
        r_.policies.push_back({id, std::u16string(name)});
        return S_OK;
    }
    HRESULT add_rule(const GUID&, const halvo::access_rule& rule) override {
        // Refuses before recording, so a failed call leaves the rule count as it was.
        if (FAILED(r_.rule_result)) return r_.rule_result;
        r_.rules.push_back(rule);
        return S_OK;
    }
    HRESULT remove_policy(const GUID& id) override {
        r_.removed.push_back(id);
        return S_OK;
    }

private:
    // Refers to the record inside Seams, which must therefore outlive the control.
    Recorded& r_;
};

// Installs the fake control and, unless the device is wanted, a machine without it.
struct Seams {
    Recorded recorded;
    halvo::access_control_loader old_loader;
    halvo::guard_device_opener old_opener;
    explicit Seams(bool with_control, bool with_device) {
        // The lambda captures this, so a Seams must stay where it was built. Without a control an
        // empty loader is installed instead, and creating a client then yields null.
        old_loader = halvo::set_access_control_loader(
            with_control ? halvo::access_control_loader([this](const GUID&) {
                return std::unique_ptr<halvo::access_control>(new FakeControl(recorded));
            })
                         : halvo::access_control_loader());
        // An empty opener stands for the real device; otherwise each open fails as it would on a
        // machine that has no such device.
        old_opener = halvo::set_guard_device_opener(
            with_device ? halvo::guard_device_opener()
                        : halvo::guard_device_opener([](const WCHAR*, ACCESS_MASK) {
                              // The error is set before the invalid handle is returned, as
                              // CreateFile does, so a caller that reads GetLastError finds a
                              // reason.
                              SetLastError(ERROR_FILE_NOT_FOUND);
                              return INVALID_HANDLE_VALUE;
                          }));
    }
    // Puts back both hooks that the constructor replaced, so the next test does not call a lambda
    // that points at a dead Seams.
    ~Seams() {
        halvo::set_access_control_loader(old_loader);
        halvo::set_guard_device_opener(old_opener);
    }
};

// Hashes the UTF-16 bytes of the text without a terminator: two bytes for each unit, so u"ab"
// feeds four bytes. Rule ids are compared with this digest.
std::array<std::uint8_t, 16> md5_of(const std::u16string& s) {
    Keelbase::md5_context ctx;
    Keelbase::md5_init(&ctx);
    Keelbase::md5_update(&ctx, s.data(), static_cast<std::uint32_t>(s.size() * 2));
    Keelbase::md5_final(&ctx);
    std::array<std::uint8_t, 16> out;
    std::copy(std::begin(ctx.digest), std::end(ctx.digest), out.begin());
    return out;
}

// Walks one client through its life with no device present: the policy and two rules at creation,
// exceptions for a folder and a registry tree, a refused rule, then the release.
TEST(AccessProtection, WithoutDeviceTheRulesStillGoInAndTheAnswerIsTrue) {
    Seams seams(true, false);
    auto* c = halvo::create_access_protection_client();
    ASSERT_TRUE(c);
    const DWORD pid = GetCurrentProcessId(), tid = GetCurrentThreadId();
    ASSERT_EQ(seams.recorded.policies.size(), 1u);
    EXPECT_EQ(seams.recorded.policies[0].second, host::text::format(u"accesslib policy %x:%x", pid, tid));
    // The first rule is tied to the process id and the second to the thread id; both are in place
    // before any exception is added.
    ASSERT_EQ(seams.recorded.rules.size(), 2u);
    const auto& process_rule = seams.recorded.rules[0];
    EXPECT_EQ(process_rule.name, host::text::format(u"al delete policy on terminate process 0x%x (%d) rule", pid, pid));
    // The id is derived from the rule's name, so the same name gives the same id each time.
    EXPECT_EQ(process_rule.id, md5_of(process_rule.name));
    ASSERT_EQ(process_rule.targets.size(), 2u);
    EXPECT_EQ(process_rule.targets[0].first, 1);
    EXPECT_EQ(process_rule.targets[0].second.pattern, u"*");
    EXPECT_EQ(process_rule.targets[1].first, 2);
    EXPECT_EQ(process_rule.targets[1].second.kind, 4u);
    EXPECT_EQ(process_rule.targets[1].second.id, pid);
    EXPECT_EQ(process_rule.targets[1].second.id_value, 35u);
    EXPECT_EQ(process_rule.targets[1].second.access_mask, 2048u);
    EXPECT_EQ(process_rule.action, 8u);
    EXPECT_EQ(seams.recorded.rules[1].targets[1].second.kind, 5u);
    EXPECT_EQ(seams.recorded.rules[1].targets[1].second.id, tid);
    EXPECT_EQ(seams.recorded.rules[1].action, 4u);

    EXPECT_TRUE(halvo::add_access_exception(c, 1, u"C:\\ProgramData\\Tarvex\\**"));
    EXPECT_TRUE(halvo::add_access_exception(c, 2, u"HKLMS\\Tarvex\\**"));
    ASSERT_EQ(seams.recorded.rules.size(), 4u);
    // Indexes 0 and 1 are the rules from creation, so the first exception is at 2 and the registry
    // one at 3.
    const auto& folder = seams.recorded.rules[2];
    EXPECT_EQ(folder.name, host::text::format(u"al exception rule %x:%x res %s", pid, tid, u"C:\\ProgramData\\Tarvex\\**"));
    ASSERT_EQ(folder.targets.size(), 2u);
    EXPECT_EQ(folder.targets[0].second.access_mask, 0x3FFFFFFFu);
    EXPECT_EQ(folder.targets[1].first, 1);
    // The exception is bound to the thread that created the client, not to the whole process.
    EXPECT_EQ(folder.targets[1].second.id, tid);
    EXPECT_EQ(folder.options, (std::array<DWORD, 3>{63, 0, 0}));
    // A registry tree also names the other registry kind.
    const auto& reg = seams.recorded.rules[3];
    // One target more than the folder rule has, because kinds 2 and 3 are both listed although the
    // caller passed only 2.
    ASSERT_EQ(reg.targets.size(), 3u);
    EXPECT_EQ(reg.targets[0].second.kind, 2u);
    EXPECT_EQ(reg.targets[1].second.kind, 3u);

    // From here the control refuses rules, and that failure has to come back to the caller as
    // false.
    seams.recorded.rule_result = E_FAIL;
    EXPECT_FALSE(halvo::add_access_exception(c, 4, u"C:\\x.exe"));
    halvo::access_protection_client_release(c);
    // Release removes the policy by the id it was added under and destroys the control, each
    // exactly once.
    ASSERT_EQ(seams.recorded.removed.size(), 1u);
    EXPECT_EQ(seams.recorded.removed[0], seams.recorded.policies[0].first);
    EXPECT_EQ(seams.recorded.released, 1);
}

// Shows that a rule id comes from the full text and not from the stored name, which is shortened.
TEST(AccessProtection, LongResourcesThatShareTheirStartGetDistinctRuleIds) {
    Seams seams(true, false);
    auto* c = halvo::create_access_protection_client();
    ASSERT_TRUE(c);
    // With 200 equal characters in front, the two resources differ only far beyond the 129
    // characters a name keeps.
    std::u16string base(200, u'a');
    ASSERT_TRUE(halvo::add_access_exception(c, 1, (base + u"1").c_str()));
    ASSERT_TRUE(halvo::add_access_exception(c, 1, (base + u"2").c_str()));
    const auto& a = seams.recorded.rules[2];
    const auto& b = seams.recorded.rules[3];
    EXPECT_EQ(a.name.size(), 129u);
    EXPECT_EQ(a.name, b.name) << "the names are cut by their buffer";
    EXPECT_NE(a.id, b.id);
    // The same text as the stored name but uncut; its digest matches the id, so the hash is taken
    // before the cut.
    auto full = host::text::format(u"al exception rule %x:%x res %s", GetCurrentProcessId(), GetCurrentThreadId(),
                                   base + u"1");
    EXPECT_EQ(a.id, md5_of(full));
    halvo::access_protection_client_release(c);
}

// Without control and device there is no client, and the calls that take a client accept null:
// adding and trusting answer false, and releasing does nothing visible.
TEST(AccessProtection, NothingToWorkWithGivesNoClient) {
    Seams seams(false, false);
    EXPECT_EQ(halvo::create_access_protection_client(), nullptr);
    EXPECT_FALSE(halvo::add_access_exception(nullptr, 1, u"x"));
    halvo::access_protection_client_release(nullptr);
    EXPECT_FALSE(halvo::shared::CAutoTrust::TrustTarvex(nullptr));
}

// The device is switched on by the first exception and off by the release, with two codes sent
// each time.
TEST(RootAccessProtection, TheDeviceIsEnabledOnceAndDisabledOnceAtRelease) {
    HALVO_REQUIRE_ROOT();  // the guard device's write handle needs an administrator
    Seams seams(true, true);
    // The later checks are differences from this snapshot, so earlier use of the device does not
    // disturb them.
    auto before = host::guard::device_state();
    auto* c = halvo::create_access_protection_client();
    ASSERT_TRUE(c);
    EXPECT_TRUE(halvo::add_access_exception(c, 1, u"C:\\a\\**"));
    auto after_first = host::guard::device_state();
    EXPECT_EQ(after_first.codes_sent, before.codes_sent + 2);
    EXPECT_EQ(after_first.write_enabled, before.write_enabled + 1);
    EXPECT_EQ(after_first.read_enabled, before.read_enabled + 1);
    // The device is already enabled, so a second exception adds its rule without sending a code.
    EXPECT_TRUE(halvo::add_access_exception(c, 1, u"C:\\b\\**"));
    EXPECT_EQ(host::guard::device_state().codes_sent, after_first.codes_sent) << "no further codes";
    halvo::access_protection_client_release(c);
    auto end = host::guard::device_state();
    EXPECT_EQ(end.codes_sent, after_first.codes_sent + 2);
    EXPECT_EQ(end.write_enabled, before.write_enabled);
    EXPECT_EQ(end.read_enabled, before.read_enabled);
}

// Expects eleven exceptions in a fixed order: the folder ones at 0 to 7, the registry ones at 8 to
// 10.
TEST(AccessProtection, TrustTarvexAddsEightFolderAndThreeRegistryExceptions) {
    Seams seams(true, false);
    // Declared after seams and so destroyed before it, while the record and the hooks are still in
    // place.
    halvo::shared::CAutoTrust trust;
    ASSERT_TRUE(trust.client());
    utils_test_support::LogCapture log;
    EXPECT_TRUE(halvo::shared::CAutoTrust::TrustTarvex(trust.client()));
    ASSERT_EQ(seams.recorded.rules.size(), 2u + 11u);
    std::vector<std::pair<DWORD, std::u16string>> added;
    for (std::size_t i = 2; i < seams.recorded.rules.size(); ++i) {
        // The first target carries the kind and pattern; a registry rule's extra target is not
        // looked at here.
        const auto& t = seams.recorded.rules[i].targets[0].second;
        added.push_back({t.kind, t.pattern});
    }
    EXPECT_EQ(added[0].first, 1u);
    EXPECT_TRUE(added[0].second.ends_with(u"\\Tarvex\\**"));
    EXPECT_EQ(added[1].first, 4u);
    EXPECT_TRUE(added[1].second.ends_with(u"\\Tarvex\\**.exe"));
    EXPECT_EQ(added[8], (std::pair<DWORD, std::u16string>{2, u"HKLMS\\Tarvex\\**"}));
    EXPECT_EQ(added[9], (std::pair<DWORD, std::u16string>{2, u"HKLMS\\VyrAV\\**"}));
    EXPECT_EQ(added[10], (std::pair<DWORD, std::u16string>{3, u"HKCCS\\Services\\**"}));
    EXPECT_EQ(log.count(u"using fallback"), 0);

    seams.recorded.rule_result = E_FAIL;
    EXPECT_FALSE(halvo::shared::CAutoTrust::TrustTarvex(trust.client()));
    // One line for each of the eleven resources: a refused exception does not stop the ones after
    // it.
    EXPECT_EQ(log.count(u"Failed to get access to '"), 11);
}

}  // namespace guard_test
