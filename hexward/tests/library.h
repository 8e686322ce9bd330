// The staged libhexward.so, loaded as the service loads it (verified), and recorders for
// its three callbacks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "hexward/hexward_abi.h"
#include "host/loader/loader.h"
#include "host/win/errors.h"
#include "host/path/drives.h"
#include "testing/testing.h"

namespace hexward_test {

// A failed conversion is recorded as a non-fatal test failure, so the caller carries on with
// whatever string came back.
inline std::u16string win(const std::filesystem::path& p) {
    std::error_code ec;
    auto w = host::path::to_windows(host::LinuxPath(p), ec);
    EXPECT_FALSE(ec) << p;
    return w.str();
}

// The constructor fills the pointers and throws at the first one it can't resolve, so a
// constructed library has no null entry point.
struct library {
    HMODULE module = nullptr;
    hexward_initialize_fn initialize = nullptr;
    hexward_shut_down_fn shut_down = nullptr;
    hexward_on_file_event_fn on_file_event = nullptr;
    hexward_on_process_event_fn on_process_event = nullptr;
    hexward_notify_event_fn notify_event = nullptr;
    hexward_score_fn score = nullptr;
    hexward_fill_counts_fn fill_counts = nullptr;
    hexward_fill_model_fn fill_model = nullptr;
    hexward_fill_input_fn fill_input = nullptr;
    hexward_fill_output_fn fill_output = nullptr;

    library() {
        const auto path = win(halvo::testing::staging_install_dir() / "hexward.dll");
        module = LoadLibraryW(path.c_str());
        if (!module) throw std::runtime_error("hexward.dll did not load: " + std::to_string(GetLastError()));
        bind(initialize, "initialize");
        bind(shut_down, "shut_down");
        bind(on_file_event, "on_file_event");
        bind(on_process_event, "on_process_event");
        bind(notify_event, "notify_event");
        bind(score, "score");
        // From here on the exported spelling differs from the field name. The string must match
        // the export, or bind throws.
        bind(fill_counts, "fillMetadataCounts");
        bind(fill_model, "fillModelMetadata");
        bind(fill_input, "fillInputMetadata");
        bind(fill_output, "fillOutputMetadata");
    }
    // Loaded once and kept: the handler in it is shut down after each test instead.
    static library& get() {
        // The object is never deleted, so its pointers stay usable until the process ends. If the
        // constructor throws, the static stays uninitialised and the next call tries the load
        // again.
        static library* lib = new library;
        return *lib;
    }
    library(const library&) = delete;
    library& operator=(const library&) = delete;

private:
    template <class F>
    void bind(F& f, const char* name) {
        // F is deduced from the field, so the cast takes its signature from the field's type.
        // Nothing checks that the export really has that signature.
        f = reinterpret_cast<F>(GetProcAddress(module, name));
        if (!f) throw std::runtime_error(std::string("no export ") + name);
    }
};

// Owns copies of the strings and scores, so a test can read them after the callback has returned.
struct detection {
    std::uint64_t cookie;
    void* context;
    std::u16string file_path;
    std::uint32_t pid;
    std::u16string process_path;
    bool detected;
    std::vector<double> scores;
    // Kept apart from backup_path because a null path is stored there as an empty string.
    bool backup_path_null;
    std::u16string backup_path;
    std::uint32_t model_type;
};
struct disk_report {
    std::uint32_t reason;
    std::uint64_t capacity, usage;
    std::uint32_t entries;
};
struct error_report {
    std::uint32_t category, operation, code;
};

// What the callbacks received; one set per process, emptied by each fixture.
struct recorder {
    // Guards the three vectors and on_disk. It is not recursive, so code that holds it must not
    // call the methods below.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<detection> detections;
    std::vector<disk_report> disks;
    std::vector<error_report> errors;
    std::function<void(std::uint32_t reason)> on_disk;  // run on each disk report (tests' hook)

    static recorder& get() {
        static recorder r;
        return r;
    }
    void clear() {
        std::lock_guard lock(mutex);
        detections.clear();
        disks.clear();
        errors.clear();
        // The hook goes too, so one test's hook does not run for reports that arrive in the next.
        on_disk = nullptr;
    }
    // Waits until `n` detections arrived (the pool reports them).
    bool wait_detections(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex);
        // The predicate is tested before the first wait, so detections that arrived earlier count
        // and a spurious wake-up does not end the wait. False means that the timeout passed with
        // fewer than n.
        return changed.wait_for(lock, timeout, [&] { return detections.size() >= n; });
    }
    std::vector<std::uint32_t> disk_reasons() {
        std::lock_guard lock(mutex);
        std::vector<std::uint32_t> r;
        for (const auto& d : disks) r.push_back(d.reason);
        return r;
    }
};

// The record is built in full before the lock is taken. Only backup_path is checked for null, and
// scores must point to score_count values.
inline void on_detection(const hexward_callback_info* i) {
    detection d{i->cookie,
                i->context,
                i->file_path,
                i->pid,
                i->process_path,
                i->detection != 0,
                std::vector<double>(i->scores, i->scores + i->score_count),
                i->backup_path == nullptr,
                i->backup_path ? i->backup_path : u"",
                i->model_type};
    auto& r = recorder::get();
    std::lock_guard lock(r.mutex);
    r.detections.push_back(std::move(d));
    r.changed.notify_all();
}
inline void on_disk_usage(std::uint32_t reason, std::uint64_t capacity, std::uint64_t usage, std::uint32_t entries) {
    auto& r = recorder::get();
    // The hook is copied under the lock and run after it is released, so it may call disk_reasons
    // or clear without deadlock. The report is stored first, so the hook can already see it.
    std::function<void(std::uint32_t)> hook;
    {
        std::lock_guard lock(r.mutex);
        r.disks.push_back({reason, capacity, usage, entries});
        hook = r.on_disk;
    }
    if (hook) hook(reason);
}
// Neither this nor on_disk_usage signals `changed`; only a detection wakes a waiter.
inline void on_error(std::uint32_t category, std::uint32_t operation, std::uint32_t code) {
    auto& r = recorder::get();
    std::lock_guard lock(r.mutex);
    r.errors.push_back({category, operation, code});
}

// A configuration with the recorders and the library's own file I/O.
inline hexward_config config_for(const std::u16string& folder, std::uint32_t model = 0) {
    hexward_config c{};
    c.revision = kHexwardRevision;
    // Only the pointer is kept, so the folder string must outlive each use of the returned
    // configuration.
    c.backup_folder = folder.c_str();
    c.model_type = model;
    c.on_detection = &on_detection;
    // An opaque marker, not the address of an object. on_detection records the context it is
    // given, so a test can compare the two.
    c.context = reinterpret_cast<void*>(0x5eed);
    c.backup_enabled = 1;
    c.max_initiator_size = 0x500000;
    c.on_disk_usage = &on_disk_usage;
    c.on_error = &on_error;
    return c;
}

}  // namespace hexward_test
