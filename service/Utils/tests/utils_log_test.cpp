// The logging seam: a sink that set_sink has replaced is never called again, so a test's
// capture on its stack may go while other threads still log.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service/Utils/utils_log.h"

namespace utils_log_test {

TEST(UtilsLog, AReplacedSinkIsNeverCalledAgain) {
    std::atomic<bool> done{false};
    std::thread logger([&] {
        while (!done) UTILS_LOG(3, u"line %d", 1);
    });
    std::atomic<int> late_calls{0};
    for (int round = 0; round < 2000; ++round) {
        std::atomic<bool> alive{true};
        // Checked on entry and again after a pause: still running when replaced counts too.
        auto previous = halvo::utils_log::set_sink([&alive, &late_calls](int, std::u16string_view) {
            if (!alive) ++late_calls;
            for (int i = 0; i < 20; ++i) std::this_thread::yield();
            if (!alive) ++late_calls;
        });
        std::this_thread::yield();
        halvo::utils_log::set_sink(previous);
        alive = false;
    }
    done = true;
    logger.join();
    EXPECT_EQ(late_calls.load(), 0);
}

TEST(UtilsLog, ASinkMayLogAndReplaceItself) {
    std::vector<std::u16string> lines;
    halvo::utils_log::Sink previous;
    previous = halvo::utils_log::set_sink([&](int, std::u16string_view text) {
        lines.emplace_back(text);
        if (lines.size() == 1) UTILS_LOG(3, u"from the sink");
        if (lines.size() == 2) halvo::utils_log::set_sink(previous);
    });
    UTILS_LOG(3, u"first");
    UTILS_LOG(3, u"after");  // the previous sink's
    EXPECT_EQ(lines, (std::vector<std::u16string>{u"first", u"from the sink"}));
    halvo::utils_log::set_sink(previous);
}

}  // namespace utils_log_test
