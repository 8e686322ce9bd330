/*
 * Collects inserted text in a buffer and passes it to a logger as one entry when the writer's turn
 * ends. A locked_log_stream locks the shared stream and sets level and source position, its
 * insertions append to the buffer, and its destructor flushes and unlocks. The shared stream is
 * made on first use under a three-value atomic state and deleted at process exit.
 */
#include "service/results/locked_log_stream.h"

#include <thread>

#include "host/text/format.h"
#include "host/text/utf.h"

namespace halvo {

logstreambuf::logstreambuf(ETWLogging::CLoggingIf* logger, bool owned)
    : logger_(logger), extended_(dynamic_cast<ETWLogging::CLoggingIf_ex*>(logger)), owned_(owned) {}

logstreambuf::~logstreambuf() {
    if (owned_) delete logger_;
}

int logstreambuf::sync() {
    if (logger_ && owner_) {
        // The text is taken out before the logger is called; the clear below then puts the
        // moved-from string into a known empty state.
        const std::u16string text = std::move(text_);
        if (extended_) {
            extended_->WriteEx(owner_->level(), owner_->file(), owner_->function(), owner_->line(), text.c_str());
        } else {
            const auto args = host::text::make_format_args(text);
            // The text is passed as an argument, not as the format, so percent signs in it are not
            // interpreted.
            logger_->Log(owner_->level(), owner_->file(), owner_->function(), owner_->line(), u"%s", args);
        }
    }
    text_.clear();
    return 0;
}

logstream::logstream(std::unique_ptr<logstreambuf> buffer) : buffer_(std::move(buffer)) { buffer_->owner_ = this; }

void logstream::lock(ETWLogging::LogLevel level, const WCHAR* file, const WCHAR* function, INT line) {
    // The lock comes before the fields, or a second writer would relabel text that the first has
    // not flushed yet. The file and function pointers are stored as they are and must stay valid
    // until the flush.
    lock_.lock();
    level_ = level;
    file_ = file;
    function_ = function;
    line_ = line;
}

void logstream::unlock() {
    // The flush reads the level and position fields, so it has to happen while the lock is still
    // held.
    flush();
    lock_.unlock();
}

logstream& logstream::flush() {
    buffer_->sync();
    return *this;
}

logstream& logstream::operator<<(std::u16string_view s) {
    buffer_->append(s);
    return *this;
}
logstream& logstream::operator<<(std::string_view s) { return *this << std::u16string_view(host::text::to_utf16(s)); }
logstream& logstream::operator<<(long long v) { return *this << std::u16string_view(host::text::format(u"%lld", v)); }
logstream& logstream::operator<<(unsigned long long v) {
    return *this << std::u16string_view(host::text::format(u"%llu", v));
}

std::unique_ptr<logstream> make_locked_log_stream(ETWLogging::CLoggingIf* logger) {
    return std::make_unique<logstream>(std::make_unique<logstreambuf>(logger, false));
}

std::unique_ptr<logstream> make_locked_log_stream() {
    const ETWLogging::LoggerIdentity id = ETWLogging::logger_identity();
    ETWLogging::CLoggingIf* made = nullptr;
    const WCHAR* app = id.app_name ? id.app_name->c_str() : nullptr;
    const WCHAR* host = id.host_name ? id.host_name->c_str() : nullptr;
    if (!ETWLogging::default_log_builder().BuildEx(app, u"Common", id.module, host, id.options, &made, nullptr))
        made = nullptr;
    return std::make_unique<logstream>(std::make_unique<logstreambuf>(made, true));
}

namespace {

// 0 none, 1 being made or destroyed, 2 made.
std::atomic<int> g_state{0};
std::atomic<logstream*> g_stream{nullptr};

struct process_stream_owner {
    ~process_stream_owner() {
        while (true) {
            int expected = 2;
            if (g_state.compare_exchange_strong(expected, 1)) break;
            // A failed exchange writes the current state into expected: 0 means there is nothing
            // to delete, 1 means another thread is busy, so wait and try again.
            if (expected == 0) return;
            std::this_thread::yield();
        }
        delete g_stream.exchange(nullptr);
        g_state.store(0);
    }
};

}  // namespace

logstream* process_log_stream() {
    // Its destructor deletes the shared stream at exit.
    static process_stream_owner owner;
    while (true) {
        int expected = 0;
        if (g_state.compare_exchange_strong(expected, 1)) {
            logstream* made = nullptr;
            try {
                made = make_locked_log_stream().release();
            } catch (...) {
                // The exception must not escape: the state would stay at 1 and later callers would
                // spin forever.
                made = nullptr;
            }
            // The pointer is stored before the state becomes 2, so a thread that sees 2 loads a
            // finished stream.
            g_stream.store(made);
            g_state.store(made ? 2 : 0);
            return made;
        }
        if (expected == 2) return g_stream.load();
        std::this_thread::yield();
    }
}

locked_log_stream::locked_log_stream(ETWLogging::LogLevel level, const WCHAR* file, const WCHAR* function, INT line)
    : stream_(process_log_stream()) {
    if (stream_) stream_->lock(level, file, function, line);
}

locked_log_stream::~locked_log_stream() {
    if (stream_) stream_->unlock();
}

}  // namespace halvo
