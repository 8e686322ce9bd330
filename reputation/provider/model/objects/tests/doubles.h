// Doubles of what reputation objects use: a file stream over bytes in memory, an IO manager
// that records its opens, an observer manager that records notifications.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/win/errors.h"
#include "reputation/provider/base/observer_manager.h"
#include "reputation/engine/values.h"
#include "reputation/provider/model/objects/io_manager.h"

namespace objects_test {

// Stands in for the file, IO and notification services around reputation objects, so tests can
// watch what an object asks of them. IoManager hands out MemoryStream objects over its content
// string and logs each request, refused ones too. Streams and their duplicates share one
// StreamLog, whose counts stay readable after the streams are gone. Observers copies change
// notices under a mutex, for tests to look at once the change is over.
inline Rvn::RvnItem item_of(std::uint32_t id) {
    Rvn::RvnItem item;
    item.id = id;
    return item;
}

// A change record of a reason and a reputation.
struct Change : Rvn::ReputationChangeRecord {
    Change(std::int32_t why, Rvn::ReputationValue value) {
        reason = why;
        reputation = value;
    }
};

// Atomic, because streams sharing one log can be opened, closed and destroyed on different
// threads.
struct StreamLog {
    std::atomic<int> live{0};
    std::atomic<int> closes{0};
};

class MemoryStream final : public Rvn::IRvnFileStream {
public:
    MemoryStream(std::u16string path, std::string bytes, std::shared_ptr<StreamLog> log)
        : path_(std::move(path)), bytes_(std::move(bytes)), log_(std::move(log)) {
        ++log_->live;
    }
    ~MemoryStream() override { --log_->live; }
    // The copy starts at position 0 and unclosed, wherever this stream stands, and the caller owns
    // it.
    IRvnFileStream* Duplicate() override { return new MemoryStream(path_, bytes_, log_); }
    const char16_t* GetPath() override { return path_.c_str(); }
    std::uint64_t GetSize() override { return bytes_.size(); }
    // The end itself is a valid position: with 11 bytes, Seek(11) succeeds, while Seek(12) fails
    // and leaves the position alone.
    bool Seek(std::uint64_t p) override {
        if (p > bytes_.size()) return false;
        at_ = p;
        return true;
    }
    std::uint64_t GetPosition() override { return at_; }
    bool Read(void* buffer, std::uint32_t length, std::uint32_t* read) override {
        // Clamps to what is left: at position 8 of 11, a request for 10 bytes copies 3. Seek keeps
        // at_ within the size, so the subtraction can't wrap.
        std::uint64_t n = std::min<std::uint64_t>(length, bytes_.size() - at_);
        std::copy_n(bytes_.data() + at_, n, static_cast<char*>(buffer));
        at_ += n;
        *read = static_cast<std::uint32_t>(n);
        // Reading at the end also succeeds; only a count of 0 in *read tells the caller.
        return true;
    }
    // Only counts and marks the call. The bytes stay readable, and live falls on destruction, not
    // here.
    void Close() override {
        ++log_->closes;
        closed = true;
    }

    std::atomic<bool> closed{false};

private:
    std::u16string path_;
    std::string bytes_;
    std::shared_ptr<StreamLog> log_;
    std::uint64_t at_ = 0;
};

struct Open {
    std::u16string path;
    std::uint32_t pid;
    bool ex;
};

class IoManager final : public Rvn::IRvnIOManager {
public:
    Rvn::IRvnFileStream* OpenStream(const char16_t* path, std::uint32_t pid) override { return open(path, pid, false); }
    Rvn::IRvnFileStream* OpenStreamEx(const char16_t* path, std::uint32_t pid) override { return open(path, pid, true); }

    std::string content = "plain text\n";
    bool refuse = false;
    std::vector<Open> opens;
    std::shared_ptr<StreamLog> log = std::make_shared<StreamLog>();
    // Not owned: it dangles once the receiver of the stream deletes it.
    MemoryStream* last = nullptr;

private:
    Rvn::IRvnFileStream* open(const char16_t* path, std::uint32_t pid, bool ex) {
        // Logged before the refusal check, so failed attempts count in opens as well.
        opens.push_back({path ? path : u"", pid, ex});
        if (refuse) {
            // The file object's stream status is expected to report this error after a refused
            // open.
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        last = new MemoryStream(path ? path : u"", content, log);
        return last;
    }
};

struct Notice {
    std::int32_t kind;
    Rvn::QPID key;
    std::int32_t reason;
    Rvn::ReputationValue reputation;
    std::vector<Rvn::ScannerIDReputationItem> scanners;
};

class Observers final : public Rvn::IObserverManager {
public:
    void Clear() noexcept override {}
    Rvn::RepErrorType AddObserverV1(IReputationObserver*) noexcept override { return 0; }
    Rvn::RepErrorType RemoveObserverV1(IReputationObserver*) noexcept override { return 0; }
    Rvn::RepErrorType AddObserver(IReputationObserverV2*) noexcept override { return 0; }
    Rvn::RepErrorType RemoveObserver(IReputationObserverV2*) noexcept override { return 0; }
    bool HasObservers() noexcept override { return true; }
    void NotifyReputationChange(const Rvn::Target* target, const Rvn::ReputationChangeRecord* record) noexcept override {
        std::lock_guard lock(mutex);
        // Reads the identifier as a QPID whatever the kind says, so this double suits only targets
        // whose identifier points to one.
        Notice n{target->kind, *reinterpret_cast<const Rvn::QPID*>(target->identifier), record->reason,
                 record->reputation, {}};
        n.scanners.assign(record->scanners.items, record->scanners.items + record->scanners.count);
        notices.push_back(n);
    }
    void NotifyContentSigRep(const Rvn::Target*, Rvn::ReputationValue) noexcept override {}
    void Notify(const Rvn::Target*, IReputationObserverCommon::NotifyReason) noexcept override {}

    std::mutex mutex;
    std::vector<Notice> notices;
};

}  // namespace objects_test
