/*
 * Checks Windows version detection against a fake version API and a kernel version given as text.
 * Setup fills both fakes and hands them to a proxy; a question to the proxy reads the text, asks
 * the API one field at a time and keeps a successful result for later questions. The read counter
 * tells a kept result from a repeated detection. The last two tests let host/os answer the probes
 * instead, so they set its process-wide version source and must reset it when done.
 */
#include <future>

#include "host/os/version.h"
#include "platform/core/os_info.h"
#include "testing/testing.h"

namespace os_info_test {

// What the fake version API answers: a platform, a minor version (for the 9x
// family) and an installed service pack.
struct FakeOs {
    DWORD platform = VER_PLATFORM_WIN32_NT;
    DWORD minor = 0;
    WORD service_pack = 0;
    std::atomic<int> probes{0};
};

// Applies one condition with the actual value on the left: VER_GREATER_EQUAL holds for actual 90
// and wanted 10, not the other way round. A code outside these five, such as VER_AND, answers
// false, which the caller sees as a probe that did not match.
bool holds(std::uint64_t actual, std::uint64_t wanted, BYTE condition) {
    switch (condition) {
    case VER_EQUAL: return actual == wanted;
    case VER_GREATER: return actual > wanted;
    case VER_GREATER_EQUAL: return actual >= wanted;
    case VER_LESS: return actual < wanted;
    case VER_LESS_EQUAL: return actual <= wanted;
    default: return false;
    }
}

// The probes ask one field each; the fake checks that and answers for it.
struct FakeVersionAPI {
    // Held by shared pointer so that a copy of the API still answers from the same settings; a
    // test can change them through its own copy.
    std::shared_ptr<FakeOs> os = std::make_shared<FakeOs>();
    BOOL verify_version_info(OSVERSIONINFOEXW* info, DWORD type, ULONGLONG mask) {
        ++os->probes;
        // Five DWORDs take 20 bytes, the 128-character text 256, and the three words and two bytes
        // at the end 8, which makes 284.
        EXPECT_EQ(info->dwOSVersionInfoSize, 284u);
        // Becomes the position of the lowest bit set in type, so type must not be zero.
        // VER_MINORVERSION is 1 and gives 0, VER_PLATFORMID is 8 and gives 3, VER_SERVICEPACKMAJOR
        // is 32 and gives 5.
        int index = 0;
        while (!(type & (1u << index))) ++index;
        // A second bit in type would make it larger than the single bit found, and the comparison
        // fails.
        EXPECT_EQ(type, 1u << index) << "one field per probe";
        // The mask holds three bits of condition for each field, in the order of the type bits.
        // For VER_PLATFORMID the index is 3, so the condition sits in bits 9 to 11.
        BYTE condition = static_cast<BYTE>((mask >> (index * 3)) & 7);
        switch (type) {
        case VER_PLATFORMID: return holds(os->platform, info->dwPlatformId, condition);
        case VER_MINORVERSION: return holds(os->minor, info->dwMinorVersion, condition);
        case VER_SERVICEPACKMAJOR: return holds(os->service_pack, info->wServicePackMajor, condition);
        // A question about another field, such as the major or build number, fails the test
        // instead of passing as a plain mismatch.
        default: ADD_FAILURE() << "unexpected probe " << type; return FALSE;
        }
    }
};

using Proxy = Keelbase::internal::OSInfoProxy<FakeVersionAPI>;

// The kernel's product version from a text instead of kernel32.dll.
struct KernelText : Proxy::_Impl {
    std::u16string text;
    // Counts attempts, including those whose text does not parse. Atomic because RunOnce asks one
    // proxy from several threads.
    std::atomic<int> reads{0};
    // Holds the detection open for a while, so that other threads arrive while it is still
    // running.
    std::chrono::milliseconds delay{0};
    bool read_kernel_version(Keelbase::kernel_version_numbers& out) override {
        ++reads;
        if (delay.count()) std::this_thread::sleep_for(delay);
        // Text that does not parse makes the whole read fail, which is how the tests bring about a
        // failed detection.
        return Keelbase::internal::parse_product_version(text, out);
    }
};

// Owns both fakes next to the proxy. The test keeps impl, so it can change the text or the delay
// and look at the read count after the proxy is built.
struct Setup {
    FakeVersionAPI api;
    std::shared_ptr<KernelText> impl = std::make_shared<KernelText>();
    std::unique_ptr<Proxy> proxy;
    Setup(std::u16string kernel, DWORD platform = VER_PLATFORM_WIN32_NT, WORD sp = 0, DWORD minor = 0) {
        impl->text = std::move(kernel);
        api.os->platform = platform;
        api.os->service_pack = sp;
        api.os->minor = minor;
        proxy = std::make_unique<Proxy>(api, impl);
    }
};

}  // namespace os_info_test

// The version numbers come from the kernel text and the service pack from the probes. Missing
// parts of the text count as zero, so 6.2 gives {6, 2, 0, 0}, and a fifth part is dropped.
TEST(CoreOsInfo, NtVersionsFromTheKernelVersion) {
    using namespace Keelbase;
    struct Case {
        const char16_t* kernel;
        // What the fake API has installed, as opposed to sp below, which is what the proxy should
        // report. The two differ for 4.0.1381, where 6 is installed and 0 is expected.
        WORD installed_sp;
        OSVersionCode code;
        OSPlatformCode platform;
        DWORD major, minor;
        WORD sp;
        kernel_version_numbers numbers;
    };
    const Case cases[] = {
        {u"10.0.19041.1", 0, os_nt_10, platform_x64, 10, 0, 0, {10, 0, 19041, 1}},
        {u"6.1.7601.17514", 1, os_nt_6_1, platform_x64, 6, 1, 1, {6, 1, 7601, 17514}},
        {u"6.1.7600.16385", 0, os_nt_6_1, platform_x64, 6, 1, 0, {6, 1, 7600, 16385}},
        {u"6.0.6002.18005", 2, os_nt_6_0, platform_x64, 6, 0, 2, {6, 0, 6002, 18005}},
        {u"6.3.9600.16384", 0, os_nt_6_3_up, platform_x64, 6, 3, 0, {6, 3, 9600, 16384}},
        {u"6.4.0.0", 0, os_nt_6_3_up, platform_x64, 6, 4, 0, {6, 4, 0, 0}},
        {u"6.2", 0, os_nt_6_2, platform_x64, 6, 2, 0, {6, 2, 0, 0}},
        {u"5.1.2600.5512", 3, os_nt_5_x, platform_x64, 5, 1, 3, {5, 1, 2600, 5512}},
        {u"5.0.2195.6717", 4, os_nt_5_0, platform_win32, 5, 0, 4, {5, 0, 2195, 6717}},
        {u"4.0.1381", 6, os_nt4_or_lower, platform_win32, 4, 0, 0, {4, 0, 1381, 0}},
        // A service pack above the first one probed is not found.
        {u"6.1.7601.1", 2, os_nt_6_1, platform_x64, 6, 1, 0, {6, 1, 7601, 1}},
        {u"10.0.19045.1.99", 0, os_nt_10, platform_x64, 10, 0, 0, {10, 0, 19045, 1}},
    };
    for (const Case& c : cases) {
        // Narrows the text one character at a time, which is enough because the kernel texts are
        // plain ASCII.
        SCOPED_TRACE(std::string(c.kernel, c.kernel + std::char_traits<char16_t>::length(c.kernel)));
        // Each row needs a new proxy, since one that has detected a version keeps it.
        os_info_test::Setup s(c.kernel, VER_PLATFORM_WIN32_NT, c.installed_sp);
        EXPECT_EQ(s.proxy->os_version(), c.code);
        EXPECT_EQ(s.proxy->platform(), c.platform);
        os_version_numbers n;
        EXPECT_TRUE(s.proxy->version_numbers(n));
        EXPECT_EQ(n.major, c.major);
        EXPECT_EQ(n.minor, c.minor);
        EXPECT_EQ(n.service_pack_major, c.sp);
        kernel_version_numbers k;
        EXPECT_TRUE(s.proxy->kernel_version(k));
        EXPECT_EQ(k, c.numbers);
        EXPECT_TRUE(s.proxy->is_nt_platform());
        EXPECT_EQ(s.impl->reads, 1);  // detected once, then read from the state
    }
}

// These major versions count as detected, so version_and_platform succeeds, yet version_numbers
// returns false. The major number is written all the same, and a caller has to look at the result
// and not at the numbers.
TEST(CoreOsInfo, OtherMajorVersionsFillTheNumbersButAnswerFalse) {
    for (const char16_t* kernel : {u"11.0.22000.1", u"7.0.1.1"}) {
        os_info_test::Setup s(kernel);
        EXPECT_EQ(s.proxy->os_version(), Keelbase::os_nt_other);
        EXPECT_EQ(s.proxy->platform(), Keelbase::platform_x64);
        Keelbase::os_version_numbers n;
        EXPECT_FALSE(s.proxy->version_numbers(n));
        // The first character tells the two texts apart: 1 for 11.0.22000.1, 7 for 7.0.1.1.
        EXPECT_EQ(n.major, std::u16string_view(kernel)[0] == u'1' ? 11u : 7u);
        Keelbase::OSVersionCode v;
        Keelbase::OSPlatformCode p;
        EXPECT_TRUE(s.proxy->version_and_platform(v, p));
        EXPECT_EQ(v, Keelbase::os_nt_other);
    }
}

TEST(CoreOsInfo, NineXFamilyFromMinorProbes) {
    using namespace Keelbase;
    // The rows sit on the edges of the ranges: 0 alone, 1 to 89, and 90 upwards.
    const std::pair<DWORD, OSVersionCode> cases[] = {
        {0, os_9x_minor_0}, {1, os_9x_minor_1_89}, {10, os_9x_minor_1_89}, {89, os_9x_minor_1_89},
        {90, os_9x_minor_90_up}, {99, os_9x_minor_90_up},
    };
    for (auto [minor, code] : cases) {
        SCOPED_TRACE(minor);
        // The text says 4.10 in each row while the fake API holds the row's minor. A proxy that
        // took the minor from the text would fail all rows but the one for 10.
        os_info_test::Setup s(u"4.10.1998", VER_PLATFORM_WIN32_WINDOWS, 0, minor);
        EXPECT_EQ(s.proxy->os_version(), code);
        EXPECT_EQ(s.proxy->platform(), platform_win32);
        os_version_numbers n;
        EXPECT_TRUE(s.proxy->version_numbers(n));
        EXPECT_EQ(n.major, 4u);
        EXPECT_EQ(n.minor, minor);
        EXPECT_FALSE(s.proxy->is_nt_platform());
    }
}

// A 9x minor version the probes cannot place leaves the proxy undetected: version
// unknown and platform unknown (not "win32"), and the next call tries again.
TEST(CoreOsInfo, UnplacedNineXMinorLeavesTheProxyUndetected) {
    os_info_test::Setup s(u"4.200.0", VER_PLATFORM_WIN32_WINDOWS, 0, 200);
    EXPECT_EQ(s.proxy->os_version(), Keelbase::os_not_detected);
    EXPECT_EQ(s.proxy->platform(), Keelbase::platform_unknown);
    // Both variables start with the values of a good detection, so the checks below show that the
    // failing call overwrites them.
    Keelbase::OSVersionCode v = Keelbase::os_nt_10;
    Keelbase::OSPlatformCode p = Keelbase::platform_x64;
    EXPECT_FALSE(s.proxy->version_and_platform(v, p));
    EXPECT_EQ(v, Keelbase::os_not_detected);
    EXPECT_EQ(p, Keelbase::platform_unknown);
    Keelbase::kernel_version_numbers k{1, 2, 3, 4};
    EXPECT_FALSE(s.proxy->kernel_version(k));
    EXPECT_EQ(k, Keelbase::kernel_version_numbers{});
    // Four questions were asked and none found a kept result, hence four reads.
    EXPECT_EQ(s.impl->reads, 4);
}

TEST(CoreOsInfo, FailedDetectionIsTriedAgain) {
    // In order: no text, an empty part, a letter, 2 to the power of 32 which is one more than 32
    // bits hold, a leading space, and a lone dot.
    const char16_t* bad[] = {u"", u"10..0", u"10.0.x", u"10.0.4294967296", u" 10.0", u"."};
    for (const char16_t* kernel : bad) {
        SCOPED_TRACE(std::string(kernel, kernel + std::char_traits<char16_t>::length(kernel)));
        os_info_test::Setup s(kernel);
        EXPECT_EQ(s.proxy->os_version(), Keelbase::os_not_detected);
        EXPECT_EQ(s.proxy->platform(), Keelbase::platform_unknown);
        Keelbase::os_version_numbers n;
        EXPECT_FALSE(s.proxy->version_numbers(n));
        EXPECT_EQ(s.impl->reads, 3);  // each call ran the detection: the flag never stuck
    }
    // A proxy that failed recovers once the text is readable. The second question detects, the
    // third uses the kept result, so two reads remain the total.
    os_info_test::Setup s(u"");
    EXPECT_EQ(s.proxy->os_version(), Keelbase::os_not_detected);
    s.impl->text = u"10.0.19045.0";
    EXPECT_EQ(s.proxy->os_version(), Keelbase::os_nt_10);
    EXPECT_EQ(s.proxy->platform(), Keelbase::platform_x64);
    EXPECT_EQ(s.impl->reads, 2);

    // Neither platform answers: undetected.
    os_info_test::Setup none(u"10.0.19045.0", 7);
    // The kernel text is good here, but 7 is neither VER_PLATFORM_WIN32_NT (2) nor
    // VER_PLATFORM_WIN32_WINDOWS (1), so the platform probes alone cause the failure.
    EXPECT_EQ(none.proxy->os_version(), Keelbase::os_not_detected);
    EXPECT_FALSE(none.proxy->is_nt_platform());
}

// The flag is 0 while the work is still to be done and 2 once it has succeeded. A function that
// throws or returns false puts it back to 0, so the next call runs again.
TEST(CoreOsInfo, RunOnce) {
    std::atomic<std::int32_t> flag{0};
    EXPECT_THROW(Keelbase::run_once(flag, []() -> bool { throw std::runtime_error("x"); }), std::runtime_error);
    EXPECT_EQ(flag.load(), 0);
    int runs = 0;
    // The comma counts the run first and then returns the value after it.
    Keelbase::run_once(flag, [&] { return ++runs, false; });
    EXPECT_EQ(flag.load(), 0);
    Keelbase::run_once(flag, [&] { return ++runs, true; });
    Keelbase::run_once(flag, [&] { return ++runs, true; });
    EXPECT_EQ(flag.load(), 2);
    // The run that returned false and the first that returned true are counted; the last call
    // found the flag at 2 and skipped its function.
    EXPECT_EQ(runs, 2);

    // Callers that find the detection running wait for it and see its result.
    os_info_test::Setup s(u"10.0.19045.0");
    s.impl->delay = std::chrono::milliseconds(50);
    std::vector<std::future<Keelbase::OSVersionCode>> calls;
    // launch::async gives each call a thread of its own. Deferred calls would run one after
    // another inside get() and never meet a detection in progress.
    for (int i = 0; i < 8; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return s.proxy->os_version(); }));
    for (auto& c : calls) {
        ASSERT_EQ(c.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(c.get(), Keelbase::os_nt_10);
    }
    EXPECT_EQ(s.impl->reads, 1);
}

// The default proxy reads the stand-in kernel32.dll of the System folder and probes the
// Windows version of host/os.
TEST(CoreOsInfo, DefaultProxySeesWindows10Build19045) {
    halvo::testing::PrivateRoot root;
    // The source answers with no version at all, and the proxy is still expected to see NT and
    // Windows 10.
    host::os::set_windows_version_source([] { return std::optional<host::os::WindowsVersion>(); });
    Keelbase::internal::OSInfoProxy<> proxy;
    EXPECT_EQ(proxy.os_version(), Keelbase::os_nt_10);
    EXPECT_EQ(proxy.platform(), Keelbase::platform_x64);
    Keelbase::kernel_version_numbers k;
    ASSERT_TRUE(proxy.kernel_version(k));
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(k, (Keelbase::kernel_version_numbers{10, 0, 19045, 0}));
    EXPECT_TRUE(proxy.is_nt_platform());
    EXPECT_FALSE(proxy.is_wow64_process());
    // An empty function removes this test's source, which would otherwise stay in force for later
    // tests in the process.
    host::os::set_windows_version_source({});
}

// The setting of host/os reaches the detection's probes (the service pack here).
TEST(CoreOsInfo, VersionSettingReachesTheProbes) {
    host::os::WindowsVersion seven;
    seven.major = 6;
    seven.minor = 1;
    seven.build = 7601;
    seven.service_pack_major = 1;
    seven.csd_version = u"Service Pack 1";
    host::os::set_windows_version(seven);
    using P = Keelbase::internal::OSInfoProxy<Keelbase::WinOSVersionAPI>;
    struct Kernel : P::_Impl {
        bool read_kernel_version(Keelbase::kernel_version_numbers& out) override {
            return Keelbase::internal::parse_product_version(u"6.1.7601.17514", out);
        }
    };
    // The kernel text carries no service pack, so the 1 expected below can come from the host/os
    // setting alone.
    P proxy(Keelbase::WinOSVersionAPI(), std::make_shared<Kernel>());
    EXPECT_EQ(proxy.os_version(), Keelbase::os_nt_6_1);
    Keelbase::os_version_numbers n;
    EXPECT_TRUE(proxy.version_numbers(n));
    EXPECT_EQ(n.service_pack_major, 1);
    host::os::set_windows_version_source({});
}
