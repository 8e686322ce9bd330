// libKstScanner.so, the behaviour engine library of the engine content. What it does for
// real: setup and uninstall make and remove its folder; start and stop run a watcher of
// the added processes and their descendants (pidfd for the end, /proc for children and
// images); an ended process is reported as tracing complete; static reputations ask the
// service for the file's MD5 and cloud value; remediation asks the service per object,
// kills (pidfd) and deletes (no links followed) what is not denied, then reports the end.
// The analysis itself is a rule file beside the library ("kestrin_rules.txt"):
//   detect<TAB>MD5<TAB>name[<TAB>file:<system path>|regvalue:<system path>]...
//   static<TAB>MD5<TAB>classification<TAB>name
// A watched process whose image has a "detect" MD5 is convicted.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/kestrin/kestrin_abi.h"
#include "host/process/proc_connector.h"

#define KST_EXPORT extern "C" __attribute__((visibility("default")))

using namespace kestrin_abi;

namespace {

constexpr std::uint32_t kEngineMajor = 1, kEngineMinor = 1;

std::u16string widen(const std::string& s) {  // ASCII and UTF-8 names from the rule file
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp = c;
        int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (n > 1) {
            cp = c & (0x7F >> n);
            for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        i += static_cast<std::size_t>(n);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

template <std::size_t N>
void copy_text(char16_t (&field)[N], const std::u16string& s) {
    const std::size_t n = std::min(s.size(), N - 1);
    std::memcpy(field, s.data(), n * sizeof(char16_t));
    field[n] = 0;
}

const host_table* host() {
    static const host_table* table = [] {
        auto fn = reinterpret_cast<halvo_kestrin_host_fn>(::dlsym(RTLD_DEFAULT, "halvo_kestrin_host"));
        const host_table* t = fn ? fn() : nullptr;
        return t && t->size >= sizeof(host_table) ? t : nullptr;
    }();
    return table;
}

bool to_linux(const std::u16string& path, std::string& out) {
    char buf[4096];
    if (!host() || !host()->to_linux(path.c_str(), buf, sizeof buf)) return false;
    out = buf;
    return true;
}

std::u16string to_system(const std::string& path) {
    char16_t buf[4096];
    if (!host() || !host()->to_system(path.c_str(), buf, 4096)) return {};
    return buf;
}

struct rule {
    std::string md5;
    std::u16string name;
    std::int32_t classification = 2;
    std::vector<std::pair<object_type, std::u16string>> objects;  // files and registry values
};

struct rules {
    std::map<std::string, rule> detect;
    std::map<std::string, rule> statics;
};

// The rule file beside this library; an unreadable or missing file has no rules.
rules read_rules() {
    rules r;
    char self[4096];
    if (!host() || !host()->module_path(reinterpret_cast<const void*>(&read_rules), self, sizeof self)) return r;
    std::ifstream in(std::filesystem::path(self).parent_path() / "kestrin_rules.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string part; std::getline(ss, part, '\t');) f.push_back(part);
        if (f.size() < 3) continue;
        rule x;
        x.md5 = f[1];
        for (char& c : x.md5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (f[0] == "detect") {
            x.name = widen(f[2]);
            for (std::size_t i = 3; i < f.size(); ++i) {
                if (f[i].rfind("file:", 0) == 0) x.objects.emplace_back(OBJECT_FILE, widen(f[i].substr(5)));
                if (f[i].rfind("regvalue:", 0) == 0) x.objects.emplace_back(OBJECT_REGISTRYVALUE64, widen(f[i].substr(9)));
            }
            r.detect[x.md5] = x;
        } else if (f[0] == "static" && f.size() >= 4) {
            x.classification = std::atoi(f[2].c_str());
            x.name = widen(f[3]);
            r.statics[x.md5] = x;
        }
    }
    return r;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::string read_exe(pid_t pid) {
    char link[64], buf[4096];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    const ssize_t n = ::readlink(link, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The parent named in /proc/<pid>/stat; 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
    char name[64];
    std::snprintf(name, sizeof name, "/proc/%d/stat", static_cast<int>(pid));
    // Read with read(2): a process that ends between the open and the read fails it with
    // ESRCH, which a stream iterator would throw.
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    const std::string stat(buf, static_cast<std::size_t>(n));
    const auto close = stat.rfind(')');  // the name may hold anything, ')' too
    if (close == std::string::npos) return 0;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) return 0;
    return static_cast<pid_t>(parent);
}

bool has_ended(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
}

// A pidfd opened from a number names the process that number had at the open, which may
// have replaced the child it was read for. Kept only while its process is the child of
// `parent` (read after the open, both still running after the read: neither number can
// have been reused); closed otherwise.
bool still_child_of(int fd, pid_t child, pid_t parent, int parent_pidfd) {
    const bool ok = parent_of(child) == parent && !has_ended(fd) && parent_pidfd >= 0 && !has_ended(parent_pidfd);
    if (!ok) ::close(fd);
    return ok;
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    char dir[64];
    std::snprintf(dir, sizeof dir, "/proc/%d/task", static_cast<int>(pid));
    DIR* d = ::opendir(dir);
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(std::string(dir) + "/" + e->d_name + "/children");
        for (long c; in >> c;) out.push_back(static_cast<pid_t>(c));
    }
    ::closedir(d);
    return out;
}

struct watched {
    int pidfd = -1;
    std::string image;      // Linux path last seen
    std::u16string system;  // the same in the system's form
    std::string md5;
    bool convicted = false;
};

struct detection {
    std::uint32_t pid = 0;
    int pidfd = -1;  // owned
    std::u16string name;
    std::u16string image;
    std::vector<std::pair<object_type, std::u16string>> objects;
};

// A remediation's thread, and whether it has done its work (then it only has to be joined).
struct remediation_thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

// One engine per process.
struct engine {
    std::mutex mutex;
    std::condition_variable wake;
    callback_fn callback = nullptr;
    bool started = false;
    bool stopping = false;
    std::thread watcher;
    std::map<std::uint32_t, watched> processes;
    std::set<std::uint32_t> gone;  // followed children that ended before their fork was read
    // Ended processes whose tracing was reported: held until the service removes them,
    // as it must (bounded).
    std::set<std::uint32_t> traced;
    std::map<std::uint32_t, detection> detections;
    std::uint32_t next_handle = 1;
    std::vector<remediation_thread> remediations;
};

engine& self() {
    static engine e;
    return e;
}

callback_fn current_callback() {
    std::lock_guard lock(self().mutex);
    return self().callback;
}

// The service's MD5 of a file, as upper-case text; empty when it has none.
std::string ask_md5(callback_fn cb, const std::u16string& path) {
    file_hash_data data{};
    data.kind = 0;
    data.path = path.c_str();
    if (!cb || !cb(KSTM_FILEHASH, 0, &data)) return {};
    data.hash[sizeof data.hash - 1] = 0;
    return data.hash;
}

void report_end(callback_fn cb, std::uint32_t pid, const std::u16string& path) {
    tracing_complete_data data{};
    data.process_id = pid;
    copy_text(data.path, path);
    data.result = KST_PROCESSTERMINATED;
    data.engine_major = kEngineMajor;
    data.engine_minor = kEngineMinor;
    if (cb) cb(KSTM_TRACINGCOMPLETE, 0, &data);
}

void report_detection(callback_fn cb, std::uint32_t handle, std::uint32_t pid, const std::u16string& name,
                      const std::u16string& object) {
    detection_data data{};
    data.handle = handle;
    data.process_id = pid;
    data.detection_name = name.c_str();
    data.object_name = object.c_str();
    data.attribute_file_name = object.c_str();
    data.engine_major = kEngineMajor;
    data.engine_minor = kEngineMinor;
    if (cb) cb(KSTM_DETECTION, 0, &data);
}

// One look at every watched process: ended ones, new children, changed images.
void watch_once() {
    engine& e = self();
    const callback_fn cb = current_callback();
    std::vector<std::pair<std::uint32_t, std::u16string>> ended;
    std::vector<std::uint32_t> look;
    {
        std::lock_guard lock(e.mutex);
        for (auto it = e.processes.begin(); it != e.processes.end();) {
            pollfd p{it->second.pidfd, POLLIN, 0};
            if (::poll(&p, 1, 0) == 1) {
                ended.emplace_back(it->first, it->second.system);
                if (e.traced.size() >= 4096) e.traced.erase(e.traced.begin());
                e.traced.insert(it->first);
                ::close(it->second.pidfd);
                it = e.processes.erase(it);
            } else {
                look.push_back(it->first);
                ++it;
            }
        }
    }
    for (auto& [pid, path] : ended) report_end(cb, pid, path);

    // Descendants join the watch; a process whose image changed is judged again.
    std::set<std::uint32_t> seen(look.begin(), look.end());
    for (std::size_t i = 0; i < look.size(); ++i) {
        const std::uint32_t pid = look[i];
        for (pid_t c : children_of(static_cast<pid_t>(pid))) {
            if (!seen.insert(static_cast<std::uint32_t>(c)).second) continue;
            const int fd = pidfd_open(c);
            if (fd < 0) continue;
            // A child that ended and waits for its parent to reap it was either told and
            // reported already, or never ran watched: its end is not told (again).
            if (pollfd ended{fd, POLLIN, 0}; ::poll(&ended, 1, 0) == 1) {
                ::close(fd);
                continue;
            }
            std::lock_guard lock(e.mutex);
            const auto parent = e.processes.find(pid);
            if (!still_child_of(fd, c, static_cast<pid_t>(pid), parent == e.processes.end() ? -1 : parent->second.pidfd))
                continue;
            if (!e.processes.emplace(static_cast<std::uint32_t>(c), watched{fd, {}, {}, {}, false}).second) ::close(fd);
            look.push_back(static_cast<std::uint32_t>(c));
        }
        const std::string image = read_exe(static_cast<pid_t>(pid));
        const std::u16string system = image.empty() ? std::u16string() : to_system(image);
        {
            std::lock_guard lock(e.mutex);
            auto it = e.processes.find(pid);
            if (it == e.processes.end() || image.empty() || it->second.image == image) continue;
            it->second.image = image;
            it->second.system = system;
        }
        std::string md5 = ask_md5(cb, system);
        const rules r = read_rules();
        const auto hit = r.detect.find(md5);
        std::uint32_t handle = 0;
        {
            std::lock_guard lock(e.mutex);
            auto it = e.processes.find(pid);
            if (it == e.processes.end()) continue;
            it->second.md5 = md5;
            if (hit == r.detect.end() || it->second.convicted) continue;
            it->second.convicted = true;
            handle = e.next_handle++;
            detection d;
            d.pid = pid;
            d.pidfd = ::fcntl(it->second.pidfd, F_DUPFD_CLOEXEC, 0);
            d.name = hit->second.name;
            d.image = system;
            d.objects = hit->second.objects;
            e.detections[handle] = std::move(d);
        }
        report_detection(cb, handle, pid, hit->second.name, system);
    }
}

// Takes in what the connector told: children of watched processes join the watch (a
// pidfd taken now, while the child cannot have been reaped by anyone but its parent).
// True when a watched process forked, executed or ended, or messages were lost: time
// for a look.
bool read_connector(int sock) {
    engine& e = self();
    bool look = false;
    alignas(nlmsghdr) char buf[8192];
    while (true) {
        sockaddr_nl from{};
        socklen_t fromlen = sizeof from;
        ssize_t len = ::recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (len < 0 && errno == EINTR) continue;
        if (len < 0 && errno == ENOBUFS) {
            look = true;
            continue;
        }
        if (len <= 0) return look;
        if (from.nl_pid != 0) continue;  // only the kernel speaks here
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(len)); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_NOOP) continue;
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg))) continue;
            const auto* msg = static_cast<const cn_msg*>(NLMSG_DATA(h));
            if (msg->id.idx != CN_IDX_PROC || msg->id.val != CN_VAL_PROC) continue;
            if (msg->len < offsetof(proc_event, event_data) + sizeof(proc_event{}.event_data.fork) ||
                NLMSG_LENGTH(sizeof(cn_msg) + msg->len) > h->nlmsg_len)
                continue;
            proc_event ev{};
            std::memcpy(&ev, msg->data, std::min<std::size_t>(msg->len, sizeof ev));
            std::lock_guard lock(e.mutex);
            if (ev.what == proc_event::PROC_EVENT_FORK) {
                const auto& f = ev.event_data.fork;
                const auto parent = static_cast<std::uint32_t>(f.parent_tgid);
                if (f.child_pid != f.child_tgid || (!e.processes.count(parent) && !e.gone.count(parent))) continue;
                const auto child = static_cast<std::uint32_t>(f.child_tgid);
                const int fd = pidfd_open(f.child_tgid);
                // Ended and reaped before its fork was read (the middle of a double fork):
                // its own forks, read next, are still followed until its exit is read.
                if (fd < 0) {
                    if (e.gone.size() < 4096) e.gone.insert(child);
                    continue;
                }
                // Read late, the child may have ended, been reaped and its number taken:
                // while its watched parent runs, a child that is not its own is another
                // process. (A child whose parent ended has another parent by now.)
                const pid_t parent_now = parent_of(f.child_tgid);
                const auto watched_parent = e.processes.find(parent);
                if (parent_now != f.parent_tgid && watched_parent != e.processes.end() &&
                    !has_ended(watched_parent->second.pidfd)) {
                    ::close(fd);
                    continue;
                }
                if (!e.processes.emplace(child, watched{fd, {}, {}, {}, false}).second) ::close(fd);
                look = true;
            } else if (ev.what == proc_event::PROC_EVENT_EXEC) {
                look = look || e.processes.count(static_cast<std::uint32_t>(ev.event_data.exec.process_tgid)) != 0;
            } else if (ev.what == proc_event::PROC_EVENT_EXIT) {
                const auto pid = static_cast<std::uint32_t>(ev.event_data.exit.process_tgid);
                e.gone.erase(pid);
                look = look || e.processes.count(pid) != 0;
            }
        }
    }
}

// With the connector, /proc is looked at only now and then, for what it may have lost.
// Forks are told before the child runs, so a child joins the watch even when its parent
// ends at once (a double fork), which a look at /proc children would miss. The socket is
// opened at the start, before any process can join: forks made before it opens are never
// told.
void watch_loop(int sock) {
    engine& e = self();
    const auto period = std::chrono::milliseconds(sock >= 0 ? 500 : 20);
    auto next_look = std::chrono::steady_clock::now();
    std::unique_lock lock(e.mutex);
    while (!e.stopping) {
        lock.unlock();
        const bool told = sock >= 0 && read_connector(sock);
        if (told || std::chrono::steady_clock::now() >= next_look) {
            watch_once();
            next_look = std::chrono::steady_clock::now() + period;
        }
        if (sock >= 0) {
            pollfd p{sock, POLLIN, 0};
            ::poll(&p, 1, 20);
            lock.lock();
        } else {
            lock.lock();
            e.wake.wait_for(lock, std::chrono::milliseconds(20), [&] { return e.stopping; });
        }
    }
    lock.unlock();
    if (sock >= 0) ::close(sock);
}

// The folder the engine's set-up makes holds this: only such a folder is ever removed.
constexpr char kSetupMarker[] = ".kestrin-setup";
constexpr int kMaxFolderDepth = 64;

// A folder opened without following a link anywhere on its path; -1 with errno.
int open_no_symlinks(const std::string& path) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

// Empties a held folder: links and files are unlinked, folders emptied and removed.
bool remove_contents(int dir, int depth) {
    if (depth > kMaxFolderDepth) return false;
    const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    DIR* d = ::fdopendir(copy);
    if (!d) {
        ::close(copy);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    ::closedir(d);
    bool ok = true;
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const bool emptied = sub >= 0 && remove_contents(sub, depth + 1);
            if (sub >= 0) ::close(sub);
            ok = emptied && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 && ok;
        } else {
            ok = (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) && ok;
        }
    }
    return ok;
}

// Deletes a file without following a link anywhere on its path.
bool delete_no_follow(const std::string& path) {
    const std::filesystem::path p(path);
    if (!p.is_absolute() || !p.has_filename()) return false;
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const int dir = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, p.parent_path().c_str(), &how, sizeof how));
    if (dir < 0) return false;
    const bool ok = ::unlinkat(dir, p.filename().c_str(), 0) == 0;
    ::close(dir);
    return ok;
}

bool denied(callback_fn cb, object_type type, const std::string& name, const std::u16string& object, std::uint32_t pid) {
    query_deny_repair_data q{};
    q.detection_name = name.c_str();
    q.object_name = object.c_str();
    q.process_id = pid;
    q.detection_type = 2;
    return cb && cb(KSTM_QUERYDENYREPAIR, type, &q);
}

// Asks about each object, removes what is not denied, then reports the end.
void remediate(callback_fn cb, detection d) {
    const std::string name = narrow(d.name);
    if (!denied(cb, OBJECT_PROCESSFILE, name, d.image, d.pid) && d.pidfd >= 0) {
        ::syscall(SYS_pidfd_send_signal, d.pidfd, SIGKILL, nullptr, 0);
        pollfd p{d.pidfd, POLLIN, 0};
        ::poll(&p, 1, 5000);  // gone before its image is deleted
    }
    std::vector<std::pair<object_type, std::u16string>> objects{{OBJECT_FILE, d.image}};
    objects.insert(objects.end(), d.objects.begin(), d.objects.end());
    for (auto& [type, object] : objects) {
        if (object.empty() || denied(cb, type, name, object, d.pid)) continue;
        std::string linux_path;
        if (type == OBJECT_FILE && to_linux(object, linux_path)) delete_no_follow(linux_path);
        // Registry values are left to the service's quarantine, which it was asked to fill.
    }
    if (d.pidfd >= 0) ::close(d.pidfd);
    if (cb) cb(KSTM_POSTREMEDIATION, 0, nullptr);
}

// Ended remediations are joined as new ones start, so a long-running service keeps no
// more threads than it has remediations running.
std::int32_t start_remediation(detection d) {
    engine& e = self();
    std::vector<remediation_thread> finished;
    {
        std::lock_guard lock(e.mutex);
        if (!e.callback) {
            if (d.pidfd >= 0) ::close(d.pidfd);
            return RC_SETUP_NOT_DONE;
        }
        auto ended = std::stable_partition(e.remediations.begin(), e.remediations.end(),
                                           [](const remediation_thread& r) { return !r.done->load(); });
        std::move(ended, e.remediations.end(), std::back_inserter(finished));
        e.remediations.erase(ended, e.remediations.end());
        auto done = std::make_shared<std::atomic<bool>>(false);
        e.remediations.push_back({std::thread([cb = e.callback, d = std::move(d), done]() mutable {
                                      remediate(cb, std::move(d));
                                      done->store(true);
                                  }),
                                  done});
    }
    // Outside the mutex: they may still be on their way out.
    for (auto& r : finished) r.thread.join();
    return RC_SUCCESS;
}

void stop_watching() {
    engine& e = self();
    std::thread t;
    {
        std::lock_guard lock(e.mutex);
        e.stopping = true;
        t = std::move(e.watcher);
        e.started = false;
    }
    e.wake.notify_all();
    if (t.joinable()) t.join();
    std::lock_guard lock(e.mutex);
    for (auto& [pid, w] : e.processes) ::close(w.pidfd);
    e.processes.clear();
    e.gone.clear();
    e.traced.clear();
}

// No exception leaves an export.
template <typename F>
std::int32_t guarded(F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        return RC_GENERIC;
    }
}

}  // namespace

KST_EXPORT std::int32_t KestrinSetup(const char16_t* install_folder) {
    return guarded([&]() -> std::int32_t {
        std::string folder;
        if (!install_folder || !*install_folder || !to_linux(install_folder, folder)) return RC_INVALID_PATH;
        const std::filesystem::path p(folder);
        if (!p.is_absolute() || !p.has_filename()) return RC_INVALID_PATH;
        std::error_code ec;
        std::filesystem::create_directories(p.parent_path(), ec);
        if (ec) return RC_SETUP_FAILED;
        const int parent = open_no_symlinks(p.parent_path().string());
        if (parent < 0) return RC_SETUP_FAILED;
        // Only a folder made here is marked as the engine's own; one that was there stays
        // someone else's.
        const bool made = ::mkdirat(parent, p.filename().c_str(), 0755) == 0;
        const bool present = made || errno == EEXIST;
        const int dir = present ? ::openat(parent, p.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
        ::close(parent);
        if (dir < 0) return RC_SETUP_FAILED;
        bool ok = true;
        if (made) {
            const int m = ::openat(dir, kSetupMarker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            ok = m >= 0;
            if (m >= 0) ::close(m);
        }
        ::close(dir);
        return ok ? RC_SUCCESS : RC_SETUP_FAILED;
    });
}

// Removes the engine's folder: only one its set-up made (its marker inside), reached
// through no link; links inside are removed, never followed. A folder that is not there
// is already gone; one that is not the engine's stays and the uninstall fails.
KST_EXPORT std::int32_t KestrinUninstall(const char16_t* install_folder) {
    return guarded([&]() -> std::int32_t {
        std::string folder;
        if (!install_folder || !*install_folder || !to_linux(install_folder, folder)) return RC_INVALID_PATH;
        const std::filesystem::path p(folder);
        if (!p.is_absolute() || !p.has_filename()) return RC_INVALID_PATH;
        stop_watching();
        const int parent = open_no_symlinks(p.parent_path().string());
        if (parent < 0) return errno == ENOENT ? RC_SUCCESS : RC_INVALID_PATH;
        const int dir = ::openat(parent, p.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0) {
            const int e = errno;
            ::close(parent);
            return e == ENOENT ? RC_SUCCESS : RC_INVALID_PATH;
        }
        struct stat folder_st {}, marker {};
        const bool ours = ::fstat(dir, &folder_st) == 0 && folder_st.st_uid == ::geteuid() &&
                          ::fstatat(dir, kSetupMarker, &marker, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(marker.st_mode) &&
                          marker.st_uid == ::geteuid();
        bool ok = ours && remove_contents(dir, 0);
        ::close(dir);
        if (ok) ok = ::unlinkat(parent, p.filename().c_str(), AT_REMOVEDIR) == 0;
        ::close(parent);
        if (!ours) return RC_INVALID_PATH;
        return ok ? RC_SUCCESS : RC_GENERIC;
    });
}

KST_EXPORT std::int32_t KestrinInitialize(const init_parameters* parameters) {
    return guarded([&]() -> std::int32_t {
        if (!parameters || parameters->size != sizeof(init_parameters) || !parameters->callback) return RC_INVALID_PARAMETER;
        std::lock_guard lock(self().mutex);
        self().callback = parameters->callback;
        return RC_SUCCESS;
    });
}

KST_EXPORT std::int32_t KestrinStart() {
    return guarded([&]() -> std::int32_t {
        engine& e = self();
        std::lock_guard lock(e.mutex);
        if (!e.callback) return RC_SETUP_NOT_DONE;
        if (e.started) return RC_ALREADY_STARTED;
        e.stopping = false;
        e.started = true;
        e.watcher = std::thread(watch_loop, host::process::open_process_connector());
        return RC_SUCCESS;
    });
}

KST_EXPORT std::int32_t KestrinStop(std::uint32_t) {
    return guarded([&]() -> std::int32_t {
        stop_watching();
        return RC_SUCCESS;
    });
}

KST_EXPORT std::int32_t KestrinUninitialize() {
    return guarded([&]() -> std::int32_t {
        stop_watching();
        engine& e = self();
        std::vector<remediation_thread> pending;
        {
            std::lock_guard lock(e.mutex);
            pending.swap(e.remediations);
        }
        for (auto& r : pending) r.thread.join();
        std::lock_guard lock(e.mutex);
        e.callback = nullptr;
        for (auto& [handle, d] : e.detections)
            if (d.pidfd >= 0) ::close(d.pidfd);
        e.detections.clear();
        return RC_SUCCESS;
    });
}

KST_EXPORT std::int32_t KestrinAddProcessByPIDEx(std::uint32_t pid, const process_info* info) {
    return guarded([&]() -> std::int32_t {
        if (!info || info->size != sizeof(process_info) || pid == 0) return RC_INVALID_PARAMETER;
        engine& e = self();
        const int fd = pidfd_open(static_cast<pid_t>(pid));
        if (fd < 0) return RC_PROCESS_NOT_PRESENT;
        std::lock_guard lock(e.mutex);
        if (!e.started) {
            ::close(fd);
            return RC_SETUP_NOT_DONE;
        }
        if (!e.processes.emplace(pid, watched{fd, {}, {}, {}, false}).second) ::close(fd);
        e.traced.erase(pid);  // a new process with the number
        e.wake.notify_all();
        return RC_SUCCESS;
    });
}

KST_EXPORT std::int32_t KestrinRemoveProcessByPID(std::uint32_t pid) {
    return guarded([&]() -> std::int32_t {
        engine& e = self();
        std::lock_guard lock(e.mutex);
        auto it = e.processes.find(pid);
        if (it == e.processes.end()) return e.traced.erase(pid) ? RC_SUCCESS : RC_PROCESS_NOT_FOUND;
        ::close(it->second.pidfd);
        e.processes.erase(it);
        return RC_SUCCESS;
    });
}

KST_EXPORT std::int32_t KestrinPerformRemediation(std::uint32_t handle) {
    return guarded([&]() -> std::int32_t {
        detection d;
        {
            std::lock_guard lock(self().mutex);
            auto it = self().detections.find(handle);
            if (it == self().detections.end()) return RC_INVALID_HANDLE;
            d = it->second;
            d.pidfd = d.pidfd >= 0 ? ::fcntl(d.pidfd, F_DUPFD_CLOEXEC, 0) : -1;
        }
        return start_remediation(std::move(d));
    });
}

KST_EXPORT std::int32_t KestrinRemediateProcessByPID(std::uint32_t pid) {
    return guarded([&]() -> std::int32_t {
        detection d;
        {
            std::lock_guard lock(self().mutex);
            auto it = self().processes.find(pid);
            if (it == self().processes.end()) return RC_PROCESS_NOT_FOUND;
            d.pid = pid;
            d.pidfd = ::fcntl(it->second.pidfd, F_DUPFD_CLOEXEC, 0);
            d.image = it->second.system;
            d.name = u"Behaviour.Remediation";
        }
        return start_remediation(std::move(d));
    });
}

KST_EXPORT std::int32_t KestrinGetDetectionItem(detection_item* item) {
    return guarded([&]() -> std::int32_t {
        if (!item || item->size != sizeof(detection_item)) return RC_INVALID_PARAMETER;
        std::lock_guard lock(self().mutex);
        auto it = self().detections.find(item->value1);
        if (it == self().detections.end()) return RC_INVALID_HANDLE;
        const detection& d = it->second;
        const std::u16string& object = item->item_number == 0 || item->item_number > d.objects.size()
                                           ? d.image
                                           : d.objects[item->item_number - 1].second;
        copy_text(item->object, object);
        item->process_id = d.pid;
        item->text = d.name.c_str();  // lives while the detection does
        return RC_SUCCESS;
    });
}

KST_EXPORT std::int32_t KestrinGetStaticReputation(const char16_t* path, const char* md5, std::uint32_t,
                                                   std::uint32_t, static_reputation* out, std::int32_t) {
    return guarded([&]() -> std::int32_t {
        if (!path || !md5 || !out || out->size != sizeof(static_reputation)) return RC_INVALID_PARAMETER;
        const callback_fn cb = current_callback();
        if (!cb) return RC_SETUP_NOT_DONE;
        const std::u16string file(path);
        // The digest the service computes now wins over the one it was handed.
        std::string hash = ask_md5(cb, file);
        if (hash.empty()) hash = md5;
        ktn_lookup_data ktn{file.c_str(), 0};
        const bool have_cloud = cb(KSTM_KTNLOOKUPRESULT, 0, &ktn);

        const rules r = read_rules();
        out->engine_major = kEngineMajor;
        out->engine_minor = kEngineMinor;
        out->content_major = 1;
        out->content_minor = 0;
        out->detection_name[0] = 0;
        if (auto it = r.statics.find(hash); it != r.statics.end()) {
            out->classification = it->second.classification;
            copy_text(out->detection_name, it->second.name);
        } else if (have_cloud && (ktn.value & (128 | 64))) {
            out->classification = 0;
        } else if (have_cloud && (ktn.value & 8)) {
            out->classification = 1;
            copy_text(out->detection_name, u"Cloud.Dirty");
        } else {
            out->classification = have_cloud ? 2 : 3;
        }
        out->reputation_score = out->classification == 1 ? 100 : 0;
        return RC_SUCCESS;
    });
}
