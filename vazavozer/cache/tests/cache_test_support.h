// Doubles for the store's neighbours: a volume service whose files the test changes, a
// store file kept in memory (with gates that hold the worker inside a read or a write), a
// clock the test moves, and a recorder of what the worker did.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vazavozer/cache/cache_store.h"

namespace cache_test {

using namespace std::chrono_literals;
constexpr auto kEventWait = 20s;  // only a broken store ever waits this long

inline std::error_code cache_error(nqa::cache_error e) { return make_error_code(e); }

inline nqa::cache_store_settings store_settings(std::uint64_t max = 1000) {
    nqa::cache_store_settings s;
    s.max = max;
    s.trim_percent = 20;
    s.lock_timeout_ms = 5000;
    s.flush_wait = 15000;
    s.max_dirties = 50;
    s.unload_after_ms = 30000;
    s.name = u"cold_cache";
    s.path = u"C:\\store";
    s.first_prune_after_ms = 300000;
    s.prune_interval_ms = 43200000;
    return s;
}

// Files by (volume, id); a volume's journal id; volumes that cannot be opened.
class fake_volume final : public nqa::volume {
public:
    void put(const std::u16string& path, nqa::file_info info) {
        std::lock_guard l(m_);
        files_[path] = info;
    }
    void touch(const std::u16string& path) {  // a write: a new USN
        std::lock_guard l(m_);
        ++files_.at(path).usn;
    }
    void remove(const std::u16string& path) {
        std::lock_guard l(m_);
        files_.erase(path);
    }
    void rejournal(const std::u16string& vol, std::uint64_t id) {
        std::lock_guard l(m_);
        journals_[vol] = id;
        for (auto& [p, f] : files_)
            if (f.volume == vol) f.journal_id = id;
    }
    void unplug(const std::u16string& vol) {
        std::lock_guard l(m_);
        gone_.push_back(vol);
    }
    keelbase::v1::result<nqa::file_info> get_file_info(const std::u16string& path) const override {
        std::lock_guard l(m_);
        const auto it = files_.find(path);
        if (it == files_.end()) return std::error_code(2, std::generic_category());
        return it->second;
    }
    keelbase::v1::result<nqa::file_info> get_descriptor_file_info(const std::u16string& path, int) const override {
        return get_file_info(path);
    }
    keelbase::v1::result<nqa::file_handle> open_volume(const std::u16string& vol,
                                                          std::optional<std::uint64_t>& journal) const override {
        std::lock_guard l(m_);
        for (const auto& g : gone_)
            if (g == vol) return std::error_code(3, std::generic_category());
        const auto it = journals_.find(vol);
        journal = it == journals_.end() ? 1 : it->second;
        // The handle's context is the volume's number in the list of opened volumes.
        auto known = std::find(opened_.begin(), opened_.end(), vol);
        if (known == opened_.end()) known = opened_.insert(opened_.end(), vol);
        return nqa::file_handle(reinterpret_cast<HANDLE>(std::uintptr_t{1}), [](HANDLE, std::uint64_t) {},
                                static_cast<std::uint64_t>(known - opened_.begin()));
    }
    keelbase::v1::result<std::uint64_t> get_usn(const nqa::file_handle& vol, std::uint64_t id) const override {
        std::lock_guard l(m_);
        const std::u16string& name = opened_.at(vol.context());
        for (const auto& [p, f] : files_)
            if (f.volume == name && f.file_id == id) return f.usn;
        return std::error_code(87, std::generic_category());
    }
    std::vector<std::u16string> fixed_drives() const override { return {u"C:\\"}; }
    std::error_code remember_path(const std::u16string& path, const nqa::file_info& f) const override {
        std::lock_guard l(m_);
        remembered_[path] = f;
        return {};
    }
    std::map<std::u16string, nqa::file_info> remembered() const {
        std::lock_guard l(m_);
        return remembered_;
    }

private:
    mutable std::mutex m_;
    std::map<std::u16string, nqa::file_info> files_;
    std::map<std::u16string, std::uint64_t> journals_;
    std::vector<std::u16string> gone_;
    mutable std::vector<std::u16string> opened_;
    mutable std::map<std::u16string, nqa::file_info> remembered_;
};

inline nqa::file_info file(std::uint64_t id, std::uint64_t usn = 100, const std::u16string& vol = u"\\\\?\\Volume{a}\\",
                           std::uint64_t journal = 1) {
    nqa::file_info f;
    f.volume = vol;
    f.journal_id = journal;
    f.file_id = id;
    f.usn = usn;
    return f;
}

// A one-shot gate a worker thread waits at until the test opens it.
class gate {
public:
    void close() {
        std::lock_guard l(m_);
        open_ = false;
        reached_ = false;
    }
    void open() {
        {
            std::lock_guard l(m_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void pass() {
        std::unique_lock l(m_);
        reached_ = true;
        cv_.notify_all();
        cv_.wait(l, [&] { return open_; });
    }
    bool wait_reached() {
        std::unique_lock l(m_);
        return cv_.wait_for(l, kEventWait, [&] { return reached_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = true;
    bool reached_ = false;
};

// The store file in memory: what was last written is what the next read gives.
struct memory_file {
    std::mutex m;
    std::optional<nqa::caching::store_volume_table> content;
    int reads = 0;
    int writes = 0;
    bool throw_on_read = false;
    bool throw_on_write = false;
    gate write_gate;
    gate read_gate;
};


class memory_store_io final : public nqa::caching::cache_store_io {
public:
    explicit memory_store_io(memory_file& f) : cache_store_io(u"C:\\store", u"cold_cache", nullptr), f_(f) {}
    keelbase::v1::result<nqa::caching::store_load> read() override {
        f_.read_gate.pass();
        std::lock_guard l(f_.m);
        ++f_.reads;
        if (f_.throw_on_read) throw std::runtime_error("disk on fire");
        if (!f_.content) return std::error_code(2, std::generic_category());
        nqa::caching::store_load c;
        for (const auto& [n, v] : *f_.content) {
            c.distinct_entries += v->entries.size();
            c.volumes.emplace(n, std::make_unique<nqa::caching::store_volume>(*v));
        }
        return c;
    }
    std::error_code write(const nqa::caching::store_volume_table& volumes) override {
        f_.write_gate.pass();
        std::lock_guard l(f_.m);
        ++f_.writes;
        if (f_.throw_on_write) throw std::runtime_error("disk full of fire");
        nqa::caching::store_volume_table c;
        for (const auto& [n, v] : volumes) c.emplace(n, std::make_unique<nqa::caching::store_volume>(*v));
        f_.content = std::move(c);
        return {};
    }

private:
    memory_file& f_;
};

// Milliseconds since 1970 that only the test moves.
class manual_clock final : public nqa::caching::store_clock {
public:
    explicit manual_clock(std::uint64_t start = 1'700'000'000'000ull) : now_(start) {}
    std::uint64_t now_ms() override { return now_.load(); }
    void wait_until(std::condition_variable_any& cv, std::unique_lock<nqa::caching::timed_shared_mutex>& lock,
                    std::uint64_t deadline_ms) override {
        if (now_.load() >= deadline_ms) return;
        cv.wait(lock);  // woken by the store, or by the test after it moved the clock
    }
    void advance(std::uint64_t ms) { now_ += ms; }

private:
    std::atomic<std::uint64_t> now_;
};

// What the worker did, in order, for tests to wait on.
class worker_log {
public:
    void operator()(nqa::caching::store_decision d) {
        {
            std::lock_guard l(m_);
            events_.push_back(d);
        }
        cv_.notify_all();
    }
    std::size_t count(nqa::caching::store_decision d) {
        std::lock_guard l(m_);
        std::size_t n = 0;
        for (auto e : events_) n += e == d;
        return n;
    }
    // Waits until `d` happened `n` times in all.
    bool wait_for(nqa::caching::store_decision d, std::size_t n = 1) {
        std::unique_lock l(m_);
        return cv_.wait_for(l, kEventWait, [&] {
            std::size_t k = 0;
            for (auto e : events_) k += e == d;
            return k >= n;
        });
    }
    std::size_t size() {
        std::lock_guard l(m_);
        return events_.size();
    }
    // Waits until the worker went back to sleep at or after the event numbered `from`.
    bool wait_idle_from(std::size_t from) {
        std::unique_lock l(m_);
        return cv_.wait_for(l, kEventWait, [&] {
            for (std::size_t i = from; i < events_.size(); ++i)
                if (events_[i] == nqa::caching::store_decision::idle || events_[i] == nqa::caching::store_decision::waiting)
                    return true;
            return false;
        });
    }
    // Waits until the worker went back to sleep after the n-th time it did `d`.
    bool wait_idle_after(nqa::caching::store_decision d, std::size_t n = 1) {
        std::unique_lock l(m_);
        return cv_.wait_for(l, kEventWait, [&] {
            std::size_t k = 0;
            for (std::size_t i = 0; i < events_.size(); ++i) {
                if (k >= n && (events_[i] == nqa::caching::store_decision::idle ||
                               events_[i] == nqa::caching::store_decision::waiting))
                    return true;
                k += events_[i] == d;
            }
            return false;
        });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<nqa::caching::store_decision> events_;
};

}  // namespace cache_test
