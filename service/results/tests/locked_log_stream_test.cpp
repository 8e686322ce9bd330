/*
 * Exercises the locked log stream against loggers that record in memory. A writer calls lock with
 * its level, file, function and line, inserts text, and unlock flushes that text to the logger as
 * one entry. Each entry notes whether it came through the extended interface, so both routes can
 * be told apart. Further tests cover text inserted outside a lock, a stream without a logger,
 * several threads writing at once and the stream shared by the process.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "service/results/locked_log_stream.h"

namespace locked_log_stream_test {

struct Entry {
    ETWLogging::LogLevel level;
    std::u16string file, function;
    INT line;
    std::u16string text;
    bool extended;
};

// A logging object that keeps what it is handed, through the plain interface or, with
// ETWLogging::CLoggingIf_ex as its base, through the extended one as well.
template <class Base>
class Recorder : public Base {
public:
    DWORD Initialize(const WCHAR*, HMODULE, const WCHAR*, ETWLogging::LoggingConfigListenerIf*) override { return 0; }
    DWORD Start() override { return 0; }
    void GetQualifiedName(std::u16string&) override {}
    void GetGroupName(std::u16string& out) override { out = u"Common"; }
    DWORD Uninitialize() override { return 0; }
    void SetEnabled(bool) override {}
    bool GetEnabled() override { return true; }
    DWORD Log(ETWLogging::LogLevel level, const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format,
              ETWLogging::FormatArgs args) override {
        // Log expands its format before recording, so inserted text sent this way would have its
        // percent signs interpreted and would no longer match what the writer put in.
        record(level, file, function, line, host::text::vformat(std::u16string_view(format), args), false);
        return 0;
    }
    DWORD Write(const WCHAR* file, const WCHAR* function, INT line, ETWLogging::LogLevel level, const WCHAR* text) override {
        record(level, file, function, line, text, false);
        return 0;
    }
    DWORD IsEnabled(ETWLogging::LogLevel) override { return 1; }
    void SetMaxEntries(DWORD) override {}
    DWORD GetMaxEntries() override { return 0; }
    void SetMaxSize(DWORD) override {}
    DWORD GetMaxSize() override { return 0; }
    void SetSeverity(DWORD) override {}
    DWORD GetSeverity() override { return 0; }
    LONG AddRef() override { return 1; }
    LONG Release() override { return 1; }

    // Returns a copy made under the mutex, so a test can go through it without holding the lock.
    std::vector<Entry> entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }

protected:
    void record(ETWLogging::LogLevel level, const WCHAR* file, const WCHAR* function, INT line, std::u16string text,
                bool extended) {
        std::lock_guard lock(mutex_);
        // A null file or function is stored as an empty string, because building a std::u16string
        // from a null pointer is undefined.
        entries_.push_back({level, file ? file : u"", function ? function : u"", line, std::move(text), extended});
    }

private:
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

using PlainLogger = Recorder<ETWLogging::CLoggingIf>;

class RecordingLogger final : public Recorder<ETWLogging::CLoggingIf_ex> {
public:
    DWORD InitializeEx(const WCHAR*, const WCHAR*, HMODULE, const WCHAR*, ETWLogging::LoggingConfigListenerIf*) override {
        return 0;
    }
    DWORD WriteEx(ETWLogging::LogLevel level, const WCHAR* file, const WCHAR* function, INT line,
                  const WCHAR* text) override {
        // The true flag is what tells this route from Write, which records false.
        record(level, file, function, line, text, true);
        return 0;
    }
    // WriteV and LogEx record nothing, so output sent through them would show up as a missing
    // entry in the tests that count entries.
    DWORD WriteV(ETWLogging::LogLevel, const WCHAR*, const WCHAR*, INT, const WCHAR*, ETWLogging::FormatArgs) override {
        return 0;
    }
    DWORD LogEx(ETWLogging::LogLevel, const WCHAR*, const WCHAR*, INT, const WCHAR*, ETWLogging::FormatArgs) override {
        return 0;
    }
};

TEST(LockedLogStream, AWritersTextGoesOutWithItsFieldsOnTheExtendedOrThePlainInterface) {
    RecordingLogger extended;
    PlainLogger plain;
    // Both loggers are passed as the plain interface pointer, so the caller gives the stream no
    // hint that one of them also has the extended interface.
    for (ETWLogging::CLoggingIf* target : {static_cast<ETWLogging::CLoggingIf*>(&extended),
                                           static_cast<ETWLogging::CLoggingIf*>(&plain)}) {
        auto s = halvo::make_locked_log_stream(target);
        // The inserts that follow mix wide and narrow text, unsigned and signed numbers and a
        // single character; the %s among them must arrive unchanged.
        s->lock(3, u"alert.cpp", u"ns::f", 42);
        *s << u"session " << 7u << u" pid " << -1 << " 100%s" << u'!';
        s->unlock();
    }
    auto e = extended.entries();
    const auto p = plain.entries();
    ASSERT_EQ(e.size(), 1u);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_TRUE(e[0].extended);
    EXPECT_FALSE(p[0].extended);
    // With the plain entry appended, one loop checks both routes, since they may differ in the
    // extended flag alone.
    e.push_back(p[0]);
    for (const Entry& x : e) {
        EXPECT_EQ(x.level, 3u);
        EXPECT_EQ(x.file, u"alert.cpp");
        EXPECT_EQ(x.function, u"ns::f");
        EXPECT_EQ(x.line, 42);
        EXPECT_EQ(x.text, u"session 7 pid -1 100%s!");  // never read as a format
    }
}

TEST(LockedLogStream, TextInsertedWithoutAFlushGoesOutWithTheNextWritersFlush) {
    RecordingLogger logger;
    auto s = halvo::make_locked_log_stream(&logger);
    *s << u"left over ";
    // Taking the lock does not clear the buffer, so the text inserted earlier goes out in front of
    // this writer's own, in a single entry.
    s->lock(1, u"f", u"g", 1);
    *s << u"next";
    s->unlock();
    ASSERT_EQ(logger.entries().size(), 1u);
    EXPECT_EQ(logger.entries()[0].text, u"left over next");
}

TEST(LockedLogStream, WithoutALoggerTextIsDroppedAtEachFlushAndTheLockIsLeft) {
    auto s = halvo::make_locked_log_stream(nullptr);
    EXPECT_EQ(s->buffer().logger(), nullptr);
    s->lock(4, u"f", u"g", 1);
    *s << u"nobody hears this";
    EXPECT_EQ(s->buffer().pending(), u"nobody hears this");
    s->unlock();
    EXPECT_EQ(s->buffer().pending(), u"");  // dropped, not kept for the next writer
    // Another thread gets its turn: the lock was left although nothing was written.
    auto other = std::async(std::launch::async, [&] {
        s->lock(4, u"f", u"g", 2);
        *s << u"second";
        s->unlock();
        return s->buffer().pending().empty();
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(other.get());
}

TEST(LockedLogStream, ConcurrentWritersProduceWholeLines) {
    RecordingLogger logger;
    auto s = halvo::make_locked_log_stream(&logger);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&s, t] {
            for (int i = 0; i < 200; ++i) {
                s->lock(1, u"f", u"g", t);
                // Ten separate inserts leave room for other threads to cut in, which the lock has
                // to prevent.
                for (int k = 0; k < 10; ++k) *s << static_cast<char16_t>(u'a' + t);
                s->unlock();
            }
        });
    for (auto& t : threads) t.join();
    const auto e = logger.entries();
    // 4 threads with 200 rounds each give 800 entries, one for each unlock.
    ASSERT_EQ(e.size(), 800u);
    for (const Entry& x : e) EXPECT_EQ(x.text, std::u16string(10, static_cast<char16_t>(u'a' + x.line)));
}

TEST(LockedLogStream, TheProcessStreamIsMadeOnce) {
    std::vector<halvo::logstream*> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes its own slot of a vector sized beforehand, so the slots need no lock, and
    // the joins below make the pointers visible to the checks.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = halvo::process_log_stream(); });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(seen[0]);
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    halvo::locked_log_stream(1, u"f", u"g", 1) << u"through the process stream " << 1;
}

}  // namespace locked_log_stream_test
