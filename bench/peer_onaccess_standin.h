// A minimal peer on-access scanner for the workload benchmark, until the shared piece that
// starts the peer lands: clamd (its own config, socket, pid file and database folder holding
// the signature files the engine ships) and clamonacc (--fdpass, prevention, the folder
// watched with its subfolders as they come) on a tmpfs of its own in a mount namespace a
// holder child makes. Ready once the EICAR file there is refused; both are stopped
// (SIGTERM, then SIGKILL past a bound) and waited for when it goes. Needs root.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/engine/content.h"
#include "testing/testing.h"

namespace bench_support {

class PeerOnAccess {
public:
    // `tmpfs_options`: the mount options of the peer's tmpfs ("size=1g").
    explicit PeerOnAccess(const std::string& tmpfs_options) : temp_("peer") {
        namespace fs = std::filesystem;
        using namespace std::chrono_literals;
        if (!fs::exists("/usr/sbin/clamd") || !fs::exists("/usr/sbin/clamonacc")) {
            error = "clamd or clamonacc is not installed";
            return;
        }
        watched_ = temp_ / "watched";
        const fs::path db = temp_ / "db", tmp = temp_ / "tmp";
        for (const fs::path& d : {watched_, db, tmp}) fs::create_directories(d);
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(halvo::testing::staging_install_dir() / "engine" / "content", ec))
            if (host::engine::content::is_signature_file(e.path().filename().string()))
                fs::copy_file(e.path(), db / e.path().filename(), ec);
        const fs::path conf = temp_ / "clamd.conf";
        halvo::testing::write_file(conf, "LocalSocket " + (temp_ / "clamd.sock").string() +
                                             "\nPidFile " + (temp_ / "clamd.pid").string() +
                                             "\nForeground yes\nDatabaseDirectory " + db.string() +
                                             "\nTemporaryDirectory " + tmp.string() +
                                             "\nLogFile " + (temp_ / "clamd.log").string() +
                                             "\nMaxFileSize 100M\nMaxScanSize 400M\nMaxRecursion 16\nMaxFiles 10000"
                                             "\nOnAccessIncludePath " + watched_.string() +
                                             "\nOnAccessPrevention yes"
                                             // clamd reads what it is passed: nobody to exclude.
                                             "\nOnAccessExcludeUID 65534\n");
        if (!make_namespace(tmpfs_options)) return;
        daemon_ = spawn({"/usr/sbin/clamd", "--config-file=" + conf.string()});
        if (!halvo::testing::eventually([&] { return fs::exists(temp_ / "clamd.sock"); }, 120s, 100ms)) {
            error = "clamd did not listen: " + halvo::testing::read_file(temp_ / "clamd.log");
            return;
        }
        client_ = spawn({"/usr/sbin/clamonacc", "--config-file=" + conf.string(), "--fdpass", "--foreground",
                         "--log=" + (temp_ / "clamonacc.log").string()});
        if (!halvo::testing::eventually([&] { return open_errno(watched_ / "eicar.com") == EPERM; }, 120s, 200ms))
        {
            const std::string said = halvo::testing::read_file(temp_ / "clamonacc.log");
            error = "clamonacc did not refuse the EICAR file; its log ends: " + said.substr(said.size() > 600 ? said.size() - 600 : 0);
        }
    }

    ~PeerOnAccess() {
        for (pid_t pid : {client_, daemon_})
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                halvo::testing::wait_child(pid, std::chrono::seconds(30));
            }
        if (hold_ >= 0) ::close(hold_);
        if (ns_ >= 0) ::close(ns_);
        if (holder_ > 0) halvo::testing::wait_child(holder_, std::chrono::seconds(10));
    }
    PeerOnAccess(const PeerOnAccess&) = delete;
    PeerOnAccess& operator=(const PeerOnAccess&) = delete;

    std::string error;  // empty once the peer refuses the EICAR file
    // The peer's tmpfs, as its namespace sees it.
    const std::filesystem::path& watched() const { return watched_; }
    // In a forked child: enters the peer's mount namespace (ends the child when it cannot).
    void join() const {
        if (::setns(ns_, CLONE_NEWNS) != 0) ::_exit(126);
    }
    pid_t daemon_pid() const { return daemon_; }
    pid_t client_pid() const { return client_; }

private:
    bool make_namespace(const std::string& options) {
        int ready[2], held[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(held, O_CLOEXEC) != 0) {
            error = "pipe failed";
            return false;
        }
        holder_ = ::fork();
        if (holder_ == 0) {
            ::close(ready[0]);
            ::close(held[1]);
            bool ok = ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                      ::mount("tmpfs", watched_.c_str(), "tmpfs", 0, (options + ",mode=0755").c_str()) == 0;
            if (ok) halvo::testing::write_file(watched_ / "eicar.com",
                                               "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
            (void)!::write(ready[1], ok ? "r" : "f", 1);
            char c;
            while (::read(held[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(held[0]);
        hold_ = held[1];
        char status = 0;
        pollfd p{ready[0], POLLIN, 0};
        const bool ok = ::poll(&p, 1, 30000) == 1 && ::read(ready[0], &status, 1) == 1 && status == 'r';
        ::close(ready[0]);
        if (ok) ns_ = ::open(("/proc/" + std::to_string(holder_) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
        if (!ok || ns_ < 0) error = "cannot make the peer's tmpfs";
        return error.empty();
    }

    // A child in the namespace running `argv`, its output in the temp folder.
    pid_t spawn(const std::vector<std::string>& argv) {
        const std::string out = (temp_ / "output").string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            join();
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        return pid;
    }

    int open_errno(const std::filesystem::path& path) const {
        const pid_t pid = ::fork();
        if (pid == 0) {
            join();
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ::_exit(fd >= 0 ? 0 : errno);
        }
        const std::optional<int> status = halvo::testing::wait_child(pid, std::chrono::seconds(60));
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    halvo::testing::TempDir temp_;
    std::filesystem::path watched_;
    pid_t holder_ = -1, daemon_ = -1, client_ = -1;
    int hold_ = -1, ns_ = -1;
};

}  // namespace bench_support
