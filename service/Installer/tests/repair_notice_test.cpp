/*
 * Drives the static repair notifier through a recording callback to check which notices reach it
 * and what notify_status returns. RepairServer installs that callback for its own lifetime, so
 * notices sent while it lives land in its list. One test covers repeated statuses, the other a
 * delivery that fails and is retried.
 */
#include <gtest/gtest.h>

#include "service/Installer/repair_notice.h"

namespace repair_notice_test {

struct Notice {
    std::u16string component;
    std::int32_t status;
    std::uint32_t error;
    bool operator==(const Notice&) const = default;
};

// A repair server double that takes (or refuses) every notice and keeps them.
struct RepairServer {
    std::vector<Notice> got;
    bool accept = true;
    RepairServer() {
        // The callback holds this, so the double must stay in place until its destructor replaces
        // the callback.
        halvo::YssKolRepairHelpers::set_connection([this](const std::u16string& c, std::int32_t s, std::uint32_t e) {
            // Recorded before answering, so a refused notice is counted too.
            got.push_back({c, s, e});
            return accept;
        });
    }
    ~RepairServer() { halvo::YssKolRepairHelpers::set_connection({}); }
};

}  // namespace repair_notice_test

using namespace repair_notice_test;
using halvo::YssKolRepairHelpers;

TEST(RepairNotice, RepeatedStatusesAreSkippedPerComponent) {
    RepairServer server;
    EXPECT_TRUE(YssKolRepairHelpers::notify_status(u"QvOrqCfg", YssKolRepairHelpers::kErrorOccurred, 5));
    // Only the error differs (6 after 5); the status is the same, so nothing is sent.
    EXPECT_FALSE(YssKolRepairHelpers::notify_status(u"QvOrqCfg", YssKolRepairHelpers::kErrorOccurred, 6));
    EXPECT_TRUE(YssKolRepairHelpers::notify_status(u"YSS ODS", YssKolRepairHelpers::kErrorOccurred, 7));
    EXPECT_TRUE(YssKolRepairHelpers::notify_status(u"QvOrqCfg", YssKolRepairHelpers::kRunning, 0));
    // The running notice in between makes the error status a change again, so 8 is delivered.
    EXPECT_TRUE(YssKolRepairHelpers::notify_status(u"QvOrqCfg", YssKolRepairHelpers::kErrorOccurred, 8));
    EXPECT_EQ(server.got, (std::vector<Notice>{{u"QvOrqCfg", 2, 5}, {u"YSS ODS", 2, 7}, {u"QvOrqCfg", 1, 0},
                                               {u"QvOrqCfg", 2, 8}}));
    EXPECT_TRUE(std::u16string(halvo::repair_status_name(-1)) == u"STOPPED");
}

TEST(RepairNotice, ANoticeNotDeliveredIsSentAgain) {
    // No repair server yet: nothing is sent, nothing remembered.
    EXPECT_FALSE(YssKolRepairHelpers::notify_status(u"QvOrqCfg", YssKolRepairHelpers::kErrorOccurred, 5));
    RepairServer server;
    server.accept = false;
    EXPECT_FALSE(YssKolRepairHelpers::notify_status(u"QvOrqCfg", YssKolRepairHelpers::kErrorOccurred, 5));
    server.accept = true;
    EXPECT_TRUE(YssKolRepairHelpers::notify_status(u"QvOrqCfg", YssKolRepairHelpers::kErrorOccurred, 5));
    // The refused attempt and the accepted one.
    EXPECT_EQ(server.got.size(), 2u);
}
