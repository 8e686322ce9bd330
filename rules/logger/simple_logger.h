// SimpleLogger: a process-wide log that turns one message per call into a time-stamped
// line (level tag, thread id) and hands it to its listeners, and a disk listener that
// writes lines from a thread of its own into a file it rotates into numbered backups.
// A static library: the rules content and the communicator each carry one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/text/format.h"

namespace SimpleLogger {

class SimpleLogListener {
public:
    virtual ~SimpleLogListener() = default;
    virtual void Log(const std::u16string& line, std::int32_t level) = 0;
};

// The local time a line carries; tests inject their own.
using Clock = std::function<std::tm()>;

// A thread's line being built (a plain text: the standard streams format no numbers for
// char16_t).
struct ThreadContext {
    std::u16string text;
};

class SimpleLog {
public:
    // The process-wide log, made on first use.
    static std::shared_ptr<SimpleLog> Instance();
    // Puts another object in its place (null: a fresh one on next use).
    static void SetInstance(std::shared_ptr<SimpleLog> log);

    SimpleLog() = default;
    SimpleLog(const SimpleLog&) = delete;
    SimpleLog& operator=(const SimpleLog&) = delete;

    void AddListener(SimpleLogListener* listener);
    void RemoveListener(SimpleLogListener* listener);
    void SetLevel(std::int32_t level) { threshold_ = level; }
    std::int32_t Level() const { return threshold_; }
    void SetClock(Clock clock) { clock_ = std::move(clock); }

    SimpleLog& operator<<(const char16_t* text);
    SimpleLog& operator<<(const std::u16string& text);
    SimpleLog& operator<<(const char* text);  // UTF-8
    SimpleLog& operator<<(const std::string& text);
    SimpleLog& operator<<(long long v);
    SimpleLog& operator<<(unsigned long long v);
    SimpleLog& operator<<(int v) { return *this << static_cast<long long>(v); }
    SimpleLog& operator<<(unsigned v) { return *this << static_cast<unsigned long long>(v); }
    SimpleLog& operator<<(double v);
    SimpleLog& operator<<(const void* p);

    // Turns the calling thread's text into one line for every listener; level 5 throws
    // std::runtime_error after the listeners got the line (empty message when dropped).
    void Commit(std::int32_t level);

    // The chained form the communicator writes with: Append pieces of the calling
    // thread's line, then EndLine (Commit) with its level. Narrow text is UTF-8; text that
    // is not becomes "<COULD NOT CONVERT MESSAGE TO UNICODE>".
    SimpleLog& Append(std::int32_t v) { return *this << static_cast<long long>(v); }
    SimpleLog& Append(const std::string& text);
    SimpleLog& Append(const char* text);
    SimpleLog& Append(const char16_t* text) { return *this << text; }
    SimpleLog& EndLine(std::int32_t level) {
        Commit(level);
        return *this;
    }
    // Drops the calling thread's line under construction.
    void ClearContext() { drop_context(); }

    // printf-style with host/text's formatter (Windows rules), cut at 2047 characters; a
    // narrow format is UTF-8. Never throws.
    template <class... Args>
    void Log(std::int32_t level, const char16_t* format, const Args&... args) {
        const auto packed = host::text::make_format_args(args...);
        LogFormat(level, format, packed.data(), packed.size());
    }
    template <class... Args>
    void Log(std::int32_t level, const char* format, const Args&... args) {
        const auto packed = host::text::make_format_args(args...);
        LogFormat(level, format, packed.data(), packed.size());
    }
    void LogFormat(std::int32_t level, const char16_t* format, const host::text::FormatArg* args, std::size_t count);
    void LogFormat(std::int32_t level, const char* format, const host::text::FormatArg* args, std::size_t count);

private:
    ThreadContext& context();
    void drop_context();

    std::map<std::uint32_t, std::unique_ptr<ThreadContext>> threads_;
    std::mutex threads_mutex_;
    std::vector<SimpleLogListener*> listeners_;
    std::int32_t threshold_ = 0;
    Clock clock_;
};

// The line's date and time: "%02d/%02d/%02d %d:%02d:%02d ".
std::u16string FormatTime(const std::tm& t);
// "[D] ", "[I] ", "[W] ", "[E] ", "[S] ", "[E] " for 0 to 5, else "".
const char16_t* LevelTag(std::int32_t level);

class DiskLogger final : public SimpleLogListener {
public:
    struct simpleLogDiskWriterInfo {
        std::u16string line;
        DiskLogger* owner;
    };

    // `path` is a Linux path; its folder must be private to its owner (see the README):
    // otherwise nothing is ever written.
    DiskLogger(std::filesystem::path path, std::uint32_t max_size, std::uint32_t backups);
    // The file `name` in an already checked folder; takes the descriptor.
    DiskLogger(int folder_fd, std::string name, std::uint32_t max_size, std::uint32_t backups);
    ~DiskLogger() override;  // writes every queued line first
    DiskLogger(const DiskLogger&) = delete;
    DiskLogger& operator=(const DiskLogger&) = delete;

    void Log(const std::u16string& line, std::int32_t level) override;

    // Whether the folder passed the check when the logger was made.
    bool folder_usable() const { return dir_fd_ >= 0; }

private:
    void writer();
    void write_line(const std::u16string& line);
    void rotate();

    std::deque<std::shared_ptr<simpleLogDiskWriterInfo>> queue_;
    std::uint32_t max_size_;
    std::uint32_t backups_;
    std::filesystem::path path_;
    std::string name_;  // the file's name inside the folder
    int dir_fd_ = -1;
    int fd_ = -1;
    bool stop_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

// Opens a log folder for a root-only log: a directory reached without following any link
// (no component may be one; ".." is refused), owned by the caller, not writable by group
// or others. -1 otherwise.
int OpenPrivateFolder(const std::filesystem::path& folder);

}  // namespace SimpleLogger
