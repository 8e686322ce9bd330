/*
 * Builds log lines per thread and passes them to listeners, one of which writes them to a
 * size-limited file. Text sent with << gathers in the calling thread's own buffer until Commit
 * adds the time, level tag and line end and calls the listeners in the order they were added.
 * DiskLogger only queues the line; its single writer thread does the file work, relative to an
 * open folder descriptor. Level 5 makes Commit throw, and LogFormat swallows that.
 */
#include "rules/logger/simple_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "host/text/utf.h"

namespace SimpleLogger {

namespace {

std::mutex g_instance_mutex;
std::shared_ptr<SimpleLog> g_instance;

std::uint32_t thread_id() { return static_cast<std::uint32_t>(::gettid()); }

std::tm local_now() {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    ::localtime_r(&now, &t);
    return t;
}

}  // namespace

// Creates the log on first use under the lock, so two first callers get the same one. Callers
// share ownership, so a log replaced by SetInstance lives on until they let go.
std::shared_ptr<SimpleLog> SimpleLog::Instance() {
    std::lock_guard g(g_instance_mutex);
    if (!g_instance) g_instance = std::make_shared<SimpleLog>();
    return g_instance;
}

void SimpleLog::SetInstance(std::shared_ptr<SimpleLog> log) {
    std::lock_guard g(g_instance_mutex);
    g_instance = std::move(log);
}

// A repeated listener is ignored, or it would get each line twice. The list holds plain pointers,
// so a listener has to be removed before it is destroyed.
void SimpleLog::AddListener(SimpleLogListener* listener) {
    for (SimpleLogListener* l : listeners_)
        if (l == listener) return;
    listeners_.push_back(listener);
}

void SimpleLog::RemoveListener(SimpleLogListener* listener) {
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it)
        if (*it == listener) {
            listeners_.erase(it);
            return;
        }
}

// The reference stays good after the lock is released: the buffer lives on the heap, apart from
// the map's slot, and drop_context erases only the calling thread's own.
ThreadContext& SimpleLog::context() {
    std::lock_guard g(threads_mutex_);
    auto& slot = threads_[thread_id()];
    if (!slot) {
        slot = std::make_unique<ThreadContext>();
        char prefix[24];
        std::snprintf(prefix, sizeof prefix, "[0x%x] ", thread_id());
        slot->text = host::text::to_utf16(prefix);
    }
    return *slot;
}

void SimpleLog::drop_context() {
    std::lock_guard g(threads_mutex_);
    threads_.erase(thread_id());
}

SimpleLog& SimpleLog::operator<<(const char16_t* text) {
    context().text += (text ? text : u"");
    return *this;
}
SimpleLog& SimpleLog::operator<<(const std::u16string& text) {
    context().text += text;
    return *this;
}
SimpleLog& SimpleLog::operator<<(const char* text) { return *this << host::text::to_utf16(text ? text : ""); }
SimpleLog& SimpleLog::operator<<(const std::string& text) { return *this << host::text::to_utf16(text); }
// Unlike the << overloads, this replaces text that is not valid UTF-8 as a whole with a fixed
// marker.
SimpleLog& SimpleLog::Append(const std::string& text) {
    if (!host::text::is_valid_utf8(text)) return *this << u"<COULD NOT CONVERT MESSAGE TO UNICODE>";
    return *this << host::text::to_utf16(text);
}
SimpleLog& SimpleLog::Append(const char* text) { return Append(std::string(text ? text : "")); }
SimpleLog& SimpleLog::operator<<(long long v) {
    return *this << host::text::to_utf16(std::to_string(v));
}
SimpleLog& SimpleLog::operator<<(unsigned long long v) {
    return *this << host::text::to_utf16(std::to_string(v));
}
SimpleLog& SimpleLog::operator<<(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", v);
    return *this << text;
}
SimpleLog& SimpleLog::operator<<(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return *this << text;
}

// tm_mon counts from 0 and tm_year from 1900, so month 2, day 5, year 124 at 9:07:03 gives
// "03/05/24 9:07:03 ".
std::u16string FormatTime(const std::tm& t) {
    char text[256];
    std::snprintf(text, sizeof text, "%02d/%02d/%02d %d:%02d:%02d ", t.tm_mon + 1, t.tm_mday, t.tm_year % 100,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return host::text::to_utf16(text);
}

const char16_t* LevelTag(std::int32_t level) {
    static constexpr const char16_t* tags[] = {u"[D] ", u"[I] ", u"[W] ", u"[E] ", u"[S] ", u"[E] "};
    return level >= 0 && level <= 5 ? tags[level] : u"";
}

void SimpleLog::Commit(std::int32_t level) {
    if (level < threshold_) {
        // Text already gathered has to go too, or it would lead the thread's next message.
        drop_context();
        // Level 5 throws even when its line is filtered out, so the threshold does not change the
        // caller's flow.
        if (level == 5) throw std::runtime_error("");
        return;
    }
    std::u16string line = FormatTime(clock_ ? clock_() : local_now());
    line += LevelTag(level);
    line += context().text;
    drop_context();
    line += u"\r\n";
    for (SimpleLogListener* l : listeners_) l->Log(line, level);
    if (level == 5) throw std::runtime_error(host::text::to_utf8(line));
}

// Below the threshold this skips the formatting and lets Commit clear the buffer. The catch also
// takes in the throw for level 5, so a caller that counts on that throw must use Commit.
void SimpleLog::LogFormat(std::int32_t level, const char16_t* format, const host::text::FormatArg* args,
                          std::size_t count) {
    try {
        if (level < threshold_) {
            Commit(level);
            return;
        }
        char16_t text[2048];
        host::text::vsnformat(text, std::size(text), format ? format : u"",
                              std::span<const host::text::FormatArg>(args, args ? count : 0));
        text[std::size(text) - 1] = 0;
        *this << text;
        Commit(level);
    } catch (...) {
    }
}

void SimpleLog::LogFormat(std::int32_t level, const char* format, const host::text::FormatArg* args,
                          std::size_t count) {
    try {
        if (level < threshold_) {
            Commit(level);
            return;
        }
        char text[2048];
        host::text::vsnformat(text, std::size(text), format ? format : "",
                              std::span<const host::text::FormatArg>(args, args ? count : 0));
        text[std::size(text) - 1] = 0;
        *this << text;
        Commit(level);
    } catch (...) {
    }
}

// Returns a descriptor the caller owns, or -1 for a missing or linked component, a "..", or a last
// folder that has another owner or is writable by group or others: 0755 passes, 0775 does not.
int OpenPrivateFolder(const std::filesystem::path& folder) {
    // Every component is opened without following a link, not only the last: a linked
    // parent would let its owner point the log, and its rotation, elsewhere.
    const std::string text = folder.string();
    int fd = ::open(!text.empty() && text[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::size_t at = 0;
    while (fd >= 0 && at < text.size()) {
        const std::size_t slash = text.find('/', at);
        const std::string name = text.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        at = slash == std::string::npos ? text.size() : slash + 1;
        if (name.empty() || name == ".") continue;
        const int child =
            name == ".." ? -1 : ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = child;
    }
    if (fd < 0) return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

DiskLogger::DiskLogger(std::filesystem::path path, std::uint32_t max_size, std::uint32_t backups)
    : DiskLogger(OpenPrivateFolder(path.parent_path()), path.filename().string(), max_size, backups) {
    // The writer thread is already running here, which is fine because the writing code uses name_
    // and dir_fd_, not path_.
    path_ = std::move(path);
}

DiskLogger::DiskLogger(int folder_fd, std::string name, std::uint32_t max_size, std::uint32_t backups)
    : max_size_(max_size), backups_(backups), name_(std::move(name)), dir_fd_(folder_fd) {
    thread_ = std::thread([this] { writer(); });
}

DiskLogger::~DiskLogger() {
    {
        std::lock_guard g(mutex_);
        // Set under the mutex, or the writer could miss it between testing the condition and going
        // to sleep.
        stop_ = true;
    }
    wake_.notify_all();
    // The writer empties the queue before it returns, so the descriptors may be closed only after
    // the join.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

void DiskLogger::Log(const std::u16string& line, std::int32_t) {
    auto info = std::make_shared<simpleLogDiskWriterInfo>(simpleLogDiskWriterInfo{line, this});
    {
        std::lock_guard g(mutex_);
        queue_.push_back(std::move(info));
    }
    wake_.notify_one();
}

void DiskLogger::writer() {
    for (;;) {
        std::shared_ptr<simpleLogDiskWriterInfo> next;
        {
            std::unique_lock g(mutex_);
            wake_.wait(g, [this] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, every line written
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        // Written outside the lock, so Log does not wait for the disk; one thread popping from the
        // front keeps the order.
        write_line(next->line);
    }
}

namespace {

// The file inside the folder, never through a link; only the owner may read it.
int open_file(int dir, const std::string& name) {
    return ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
}

std::string backup_name(const std::string& name, std::uint32_t index) {
    return index == 0 ? name : name + "." + std::to_string(index);
}

}  // namespace

// Goes from the highest number down, so no backup is overwritten before it has moved. With 2
// backups, name.2 is deleted, name.1 becomes name.2 and name becomes name.1. With 0 the live file
// itself is deleted.
void DiskLogger::rotate() {
    ::close(fd_);
    fd_ = -1;
    ::unlinkat(dir_fd_, backup_name(name_, backups_).c_str(), 0);
    for (std::uint32_t k = backups_; k >= 1; --k)
        ::renameat(dir_fd_, backup_name(name_, k - 1).c_str(), dir_fd_, backup_name(name_, k).c_str());
}

void DiskLogger::write_line(const std::u16string& line) {
    if (dir_fd_ < 0) return;
    if (fd_ < 0) fd_ = open_file(dir_fd_, name_);
    if (fd_ >= 0) {
        struct stat st{};
        // The size is tested before writing, so the last line may pass the limit: at 990 of 1000 a
        // 50-byte line still goes in, and the next one rotates.
        if (::fstat(fd_, &st) == 0 && static_cast<std::uint32_t>(st.st_size) >= max_size_) rotate();
    }
    const std::string bytes = host::text::to_utf8(line);
    if (fd_ < 0) fd_ = open_file(dir_fd_, name_);
    if (fd_ < 0 || bytes.empty()) return;
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    // A write may take only part of the bytes, so the loop goes on from where it stopped; an error
    // gives up the rest of the line.
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace SimpleLogger
