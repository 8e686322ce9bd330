// Added latency of open() on a watched folder: the same opens on a tmpfs unwatched, with a
// responder that allows everything at once, with a cold cache (every open reaches the
// responder, which reads the file's header through the event's descriptor as the
// prescan does), and with a warm cache (the responder set ignore marks, so opens never
// reach it); and with the verdict cache: the responder asks the real library through the
// service's binding (its store loaded from the file an earlier process wrote), answering a
// cached clean file at once ("cached"), and also marking it ("cached_marked"). The sensor
// runs in a child process (this process's opens would be its own and never reach it),
// over a tmpfs in a private mount namespace. Needs root.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/sensor/engine.h"
#include "host/trust/system_path.h"
#include "service/onaccess/kol_cache.h"
#include "host/sensor/state.h"
#include "host/win/guid.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;

enum Mode { kUnwatched, kAllowAll, kCold, kWarm, kCached, kCachedMarked };

// The verdict cache as the service makes it: the staged library, its store file here.
std::unique_ptr<halvo::kol_cache> make_cache(const fs::path& store) {
    const fs::path library = halvo::testing::staging_install_dir() / "libvazavozer.so";
    return halvo::make_kol_cache({*host::trust::system_path_from_linux(library.parent_path()) + u"\\vazavozer.dll",
                                  *host::trust::system_path_from_linux(store), true});
}

std::u16string system_path_of(int fd) {
    std::error_code ec;
    const fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    auto w = host::trust::system_path_from_linux(p);
    return ec || !w ? std::u16string() : *w;
}

const char kPolicy[] = R"XML(<PointProductList><PointProduct ProductGuid="5A1F2B3C-0D4E-4F50-8A61-7B8C9DAEBFC0">
<PyxPolicy PolicyGuid="6B2A3C4D-1E5F-4061-9B72-8C9DAEBFC0D1" IsSticky="false">
<PyxRule RuleGuid="11111111-2222-3333-4444-555555555501" ReactionType="PYX_REACTION_ASK_PP" IsEnabled="true" GroupTag="BENCH">
<PyxSubRule Role="PYX_ROLE_TARGET"><PyxMatchObject ObjectType="PYX_OBJECT_SECTION">
<PyxMatchData MatchType="PYX_MATCH_ACCESS_MASK"><TYPE_BITMASK>0x10</TYPE_BITMASK></PyxMatchData>
</PyxMatchObject></PyxSubRule></PyxRule></PyxPolicy></PointProduct></PointProductList>)XML";

class Responder final : public PyxEventReporter {
public:
    explicit Responder(Mode mode) : mode_(mode) {}
    void ReportEventW(IPyxEvent*) override {}
    void AskPointProduct(IPyxEvent* event, DWORD* answer, BYTE* out) override {
        *answer = PYX_REACTION_ALLOW;
        *out = 0;
        if (mode_ == kAllowAll) return;
        if ((mode_ == kCached || mode_ == kCachedMarked) && cache) {
            auto [error, kind] = cache->get(system_path_of(event->GetObjectDescriptor()));
            if (!error && kind == halvo::verdict_kind::clean) {
                if (mode_ == kCachedMarked && engine) engine->add_ignore_mark(event->GetObjectDescriptor(), PYX_IGNORE_OPENS | PYX_IGNORE_EXECUTIONS);
                return;
            }
        }
        char header[4096];
        (void)!::pread(event->GetObjectDescriptor(), header, sizeof header, 0);
        if (mode_ == kWarm && engine) engine->add_ignore_mark(event->GetObjectDescriptor(), PYX_IGNORE_OPENS | PYX_IGNORE_EXECUTIONS);
    }
    host::sensor::Engine* engine = nullptr;
    halvo::kol_cache* cache = nullptr;

private:
    Mode mode_;
};

struct Setup {
    std::string error;
    halvo::testing::PrivateRoot root;  // the registry the cache's volume identity keeps
    halvo::testing::TempDir dir{"halvo-sensor-bench"};
    halvo::testing::TempDir state{"halvo-sensor-bench-store"};
    fs::path store = state.path() / "store" / "cache";
    std::vector<std::string> files;
    pid_t sensor = -1;
    int mode = -1;

    Setup() {
        if (!halvo::testing::is_root()) {
            error = "needs root";
            return;
        }
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64m") != 0) {
            error = "cannot mount a private tmpfs";
            return;
        }
        std::string content(4096, 'x');
        for (int i = 0; i < 64; ++i) {
            files.push_back((dir.path() / ("f" + std::to_string(i))).string());
            halvo::testing::write_file(files.back(), content);
        }
        // An earlier process judged every file clean; its cache wrote the store file.
        const pid_t pid = ::fork();
        if (pid == 0) {
            auto cache = make_cache(store);
            for (const auto& f : files) {
                const std::u16string path = *host::trust::system_path_from_linux(f);
                if (auto scanned = cache->identify(path, -1)) cache->set(path, 99, *scanned);
            }
            cache.reset();
            ::_exit(fs::exists(store) ? 0 : 1);
        }
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            error = "the verdict cache wrote no store file";
    }
    ~Setup() { stop(); }

    void stop() {
        if (sensor > 0) {
            ::kill(sensor, SIGKILL);
            ::waitpid(sensor, nullptr, 0);
        }
        sensor = -1;
        mode = -1;
    }

    // A sensor child for the mode (none for kUnwatched); false when it did not start.
    bool use(Mode m) {
        if (mode == m) return true;
        stop();
        mode = m;
        if (m == kUnwatched) return true;
        int ready[2];
        if (::pipe(ready) != 0) return false;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            std::string roots = dir.path().string() + std::string(1, '\0');
            VyrpyxaHostCalls calls{};
            calls.size = sizeof calls;
            calls.watched_roots = roots.c_str();
            host::sensor::attach(&calls);
            if (host::sensor::policies().add(kPolicy) != 0) ::_exit(1);
            GUID product = host::win::make_guid("5A1F2B3C-0D4E-4F50-8A61-7B8C9DAEBFC0");
            Responder responder(m);
            std::unique_ptr<halvo::kol_cache> cache;
            if (m == kCached || m == kCachedMarked) cache = make_cache(store);
            responder.cache = cache.get();
            auto engine = std::make_shared<host::sensor::Engine>(product, &responder, 4, 30000);
            responder.engine = engine.get();
            if (engine->start() != 0) ::_exit(2);
            (void)!::write(ready[1], "r", 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char c = 0;
        bool ok = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
        if (!ok) {
            ::waitpid(pid, nullptr, 0);
            return false;
        }
        sensor = pid;
        return true;
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void open_close(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
}

void BM_Open(benchmark::State& state) {
    Setup& s = setup();
    Mode mode = static_cast<Mode>(state.range(0));
    if (!s.error.empty() || !s.use(mode)) {
        state.SkipWithError(s.error.empty() ? "the sensor did not start" : s.error.c_str());
        return;
    }
    if (mode == kWarm || mode == kCached || mode == kCachedMarked)
        for (const auto& f : s.files) open_close(f);  // marks every file, or loads the store
    std::size_t i = 0;
    for (auto _ : state) {
        open_close(s.files[i]);
        i = (i + 1) % s.files.size();
    }
}

BENCHMARK(BM_Open)->ArgName("unwatched")->Arg(kUnwatched)->UseRealTime();
BENCHMARK(BM_Open)->ArgName("allow_all")->Arg(kAllowAll)->UseRealTime();
BENCHMARK(BM_Open)->ArgName("cold")->Arg(kCold)->UseRealTime();
BENCHMARK(BM_Open)->ArgName("warm_marks")->Arg(kWarm)->UseRealTime();
BENCHMARK(BM_Open)->ArgName("cached")->Arg(kCached)->UseRealTime();
BENCHMARK(BM_Open)->ArgName("cached_marked")->Arg(kCachedMarked)->UseRealTime();

}  // namespace
