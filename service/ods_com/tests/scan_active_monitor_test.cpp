#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "host/com/com.h"
#include "host/sync/sync.h"
#include "service/ods_com/monitors.h"
#include "service/ods_com/scan_active_monitor.h"
#include "testing/testing.h"

namespace scan_active_monitor_test {

// The owner: records "B" for each pause, "E" for each resume.
class recorder final : public CQvScanActiveMonitor::IQvCallback {
public:
    HRESULT OnSystemActiveBegin() override { return add('B'); }
    HRESULT OnSystemActiveEnd() override {
        if (end_blocks_for) {
            // Stands in for an owner slow to resume; the monitor's handles must outlive it.
            HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            WaitForSingleObject(never, end_blocks_for);
            CloseHandle(never);
        }
        return add('E');
    }
    // Waits until `n` calls were made; the calls so far.
    std::string wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
        return calls_;
    }
    std::string calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    DWORD end_blocks_for = 0;

private:
    HRESULT add(char c) {
        std::lock_guard lock(mutex_);
        calls_ += c;
        cv_.notify_all();
        return S_OK;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string calls_;
};

class ScanActiveMonitor : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(halvo::GenerateCSEvents(&cs_on_, &cs_off_), S_OK);
        halvo::OpenPowerEvents(&plug_in_, &plug_out_);
        ASSERT_TRUE(plug_in_ && plug_out_);
        for (HANDLE h : {cs_on_, cs_off_, plug_in_, plug_out_}) ResetEvent(h);
    }
    void TearDown() override {
        for (HANDLE h : {cs_on_, cs_off_, plug_in_, plug_out_})
            if (h) CloseHandle(h);
    }
    halvo::testing::PrivateRoot root_;
    HANDLE cs_on_ = nullptr, cs_off_ = nullptr, plug_in_ = nullptr, plug_out_ = nullptr;
};

// Connected standby pauses the scan; the pause lasts until standby ends, and the next
// standby pauses it again.
TEST_F(ScanActiveMonitor, APauseLastsUntilItsResumeEvent) {
    CQvScanConfig config;
    recorder owner;
    CQvScanActiveMonitor monitor;
    ASSERT_EQ(monitor.Start(config, &owner), S_OK);
    SetEvent(cs_on_);
    EXPECT_EQ(owner.wait_for(1), "B");
    ResetEvent(cs_on_);
    SetEvent(cs_off_);
    EXPECT_EQ(owner.wait_for(2), "BE");
    ResetEvent(cs_off_);
    SetEvent(cs_on_);
    EXPECT_EQ(owner.wait_for(3), "BEB");
    EXPECT_EQ(monitor.Stop(), S_OK);
    EXPECT_EQ(owner.calls(), "BEBE");  // the thread ends asking for a resume
}

// Battery power pauses only when the configuration asks for it; a pause then ends only
// when every resume event is set at once.
TEST_F(ScanActiveMonitor, BatteryPausesOnlyWhenConfigured) {
    CQvScanConfig config;
    config.setting(CQvScanConfig::kPauseOnBattery).vt = VT_BOOL;
    config.setting(CQvScanConfig::kPauseOnBattery).boolVal = VARIANT_TRUE;
    recorder owner;
    CQvScanActiveMonitor monitor;
    ASSERT_EQ(monitor.Start(config, &owner), S_OK);
    SetEvent(plug_out_);
    EXPECT_EQ(owner.wait_for(1), "B");
    ResetEvent(plug_out_);
    SetEvent(plug_in_);
    SetEvent(cs_off_);
    EXPECT_EQ(owner.wait_for(2), "BE");
    EXPECT_EQ(monitor.Stop(), S_OK);

    // Not configured: running on battery neither pauses nor holds a standby pause.
    CQvScanConfig empty;
    recorder other;
    for (HANDLE h : {plug_in_, plug_out_, cs_on_, cs_off_}) ResetEvent(h);
    ASSERT_EQ(monitor.Start(empty, &other), S_OK);
    SetEvent(plug_out_);
    SetEvent(cs_on_);
    EXPECT_EQ(other.wait_for(1), "B");
    ResetEvent(cs_on_);
    SetEvent(cs_off_);
    EXPECT_EQ(other.wait_for(2), "BE");
    EXPECT_EQ(monitor.Stop(), S_OK);
}

// A condition present when the monitor starts no longer pauses the scan: with no pair left
// the thread ends with one resume.
TEST_F(ScanActiveMonitor, AConditionPresentAtStartIsDropped) {
    CQvScanConfig config;
    recorder owner;
    CQvScanActiveMonitor monitor;
    SetEvent(cs_on_);
    ASSERT_EQ(monitor.Start(config, &owner), S_OK);
    EXPECT_EQ(owner.wait_for(1), "E");
    EXPECT_EQ(monitor.Stop(), S_OK);
    EXPECT_EQ(owner.calls(), "E");
}

// Stop lets the thread finish a slow callback before it closes what the thread uses.
TEST_F(ScanActiveMonitor, StopWaitsForTheThreadToEnd) {
    CQvScanConfig config;
    recorder owner;
    owner.end_blocks_for = 1500;
    CQvScanActiveMonitor monitor;
    ASSERT_EQ(monitor.Start(config, &owner), S_OK);
    EXPECT_EQ(monitor.Stop(), S_OK);
    EXPECT_EQ(owner.calls(), "E");
    EXPECT_EQ(monitor.Stop(), S_OK);  // nothing left
}

TEST(ScanConfig, BoolSettings) {
    struct Case {
        VARTYPE vt;
        LONG value;
        bool expected;
    } cases[] = {
        {VT_EMPTY, 0, false}, {VT_BOOL, VARIANT_TRUE, true}, {VT_BOOL, 0, false},
        {VT_I4, 1, true},     {VT_UI4, 0, false},            {VT_I4, 0x10001, true},  // logged, read as 16 bits
    };
    for (const auto& c : cases) {
        CQvScanConfig config;
        config.setting(24).vt = c.vt;
        config.setting(24).lVal = c.value;
        EXPECT_EQ(config.GetBoolSetting(24), c.expected) << c.vt << "/" << c.value;
    }
    CQvScanConfig config;
    EXPECT_FALSE(config.GetBoolSetting(51));
}

}  // namespace scan_active_monitor_test
