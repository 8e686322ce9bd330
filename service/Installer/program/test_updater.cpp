// A stand-in for the suite's update programs in tests: appends its arguments (one line per
// run) to $HALVO_TEST_UPDATER_LOG, sleeps $HALVO_TEST_UPDATER_SLEEP_MS, and exits with
// $HALVO_TEST_UPDATER_EXIT (0 by default).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    auto number = [](const char* name) {
        const char* v = std::getenv(name);
        return v ? std::atoi(v) : 0;
    };
    if (const char* log = std::getenv("HALVO_TEST_UPDATER_LOG")) {
        if (FILE* f = std::fopen(log, "a")) {
            std::string line;
            for (int i = 1; i < argc; ++i) line += std::string(i > 1 ? " " : "") + argv[i];
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(number("HALVO_TEST_UPDATER_SLEEP_MS")));
    return number("HALVO_TEST_UPDATER_EXIT");
}
