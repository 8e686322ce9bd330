// Round trips of cross-process COM calls with small arguments. The benchmark forks a
// server process of its own (under a private HALVO_ROOT) before COM starts here.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "bench/forked_server.h"
#include "host/com/com.h"

namespace {

// Defined in this file only: compiled here (see host/com/README.md).
#undef HALVO_COM_DEFINE_INTERFACES
#define HALVO_COM_DEFINE_INTERFACES 1
// One M entry per method, with its parameters as (direction, type, name) groups. The interface
// macro takes the whole list, so a method added here must also be implemented in the class below.
#define HALVO_IBenchCallback_METHODS(M) M(Tick, (in, LONG, n)(out, LONG, m))
HALVO_COM_INTERFACE(IBenchCallback, IUnknown, "3C1B7F20-61D4-4E0B-A2F8-6B5E9D0C7A01", HALVO_IBenchCallback_METHODS)
#define HALVO_IBench_METHODS(M)                                 \
    M(Add, (in, LONG, a)(in, LONG, b)(out, LONG, sum))          \
    M(Echo, (in, BSTR, text)(out, BSTR, copy))                  \
    M(Back, (in, IBenchCallback*, cb)(in, LONG, n)(out, LONG, m))
HALVO_COM_INTERFACE(IBench, IUnknown, "3C1B7F20-61D4-4E0B-A2F8-6B5E9D0C7A02", HALVO_IBench_METHODS)
#undef HALVO_COM_DEFINE_INTERFACES
#define HALVO_COM_DEFINE_INTERFACES 0

constexpr CLSID kClass = host::win::make_guid("3C1B7F20-61D4-4E0B-A2F8-6B5E9D0C7A10");

// IUnknown for an object with static storage that has a single interface I. It answers to IUnknown
// and I, and sets the out pointer to null for anything else, as COM requires.
template <typename I>
struct Simple : I {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == I::iid) {
            *ppv = static_cast<I*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are fixed and Release deletes nothing, so a class built on this must not be
    // allocated per use and left to its reference count.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // static lifetime
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

struct Bench final : Simple<IBench> {
    HRESULT STDMETHODCALLTYPE Add(LONG a, LONG b, LONG* sum) override {
        *sum = a + b;
        return S_OK;
    }
    // Hands the caller a new string, which the caller must free. The length comes from
    // SysStringLen rather than from a terminator, so embedded zeros are copied too.
    HRESULT STDMETHODCALLTYPE Echo(BSTR text, BSTR* copy) override {
        *copy = SysAllocStringLen(text, SysStringLen(text));
        return S_OK;
    }
    // Runs in the server while the client still waits in its own call, so Tick is a second, nested
    // trip back to the client. With n = 1 the client's Callback sets m to 2.
    HRESULT STDMETHODCALLTYPE Back(IBenchCallback* cb, LONG n, LONG* m) override { return cb->Tick(n, m); }
};

struct Callback final : Simple<IBenchCallback> {
    HRESULT STDMETHODCALLTYPE Tick(LONG n, LONG* m) override {
        *m = n + 1;
        return S_OK;
    }
};

// Hands out the one Bench it holds instead of making a new object, so clients share it. That works
// because Bench keeps no state.
struct Factory final : Simple<IClassFactory> {
    Bench bench;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
        return bench.QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

// The server, forked once; ended when the benchmark program exits.
struct ServerProcess {
    std::filesystem::path root;
    std::unique_ptr<bench_support::ForkedServer> server;
    // HALVO_ROOT is set before the fork, so the child inherits it and both processes use the same
    // root. mkdtemp writes the final name into its argument, which is why templ is an array and
    // not a literal.
    ServerProcess() {
        char templ[] = "/tmp/halvo-com-bench-XXXXXX";
        root = mkdtemp(templ);
        setenv("HALVO_ROOT", root.c_str(), 1);
        // The factory is a static inside the callback, so it outlives the callback and stays valid
        // for as long as the class is registered. The cookie is not kept, as the registration is
        // not revoked.
        server = std::make_unique<bench_support::ForkedServer>([] {
            static Factory factory;
            DWORD cookie;
            return SUCCEEDED(CoRegisterClassObject(kClass, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie));
        });
    }
    // The server is stopped first, so that it is not using the folder while it is removed. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    ~ServerProcess() {
        server.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

// Starts the server and creates the proxy on the first call; later calls return the same pointer.
// The order of the two statics matters: process must be up before CoCreateInstance looks for the
// class. If several benchmark threads arrive first together, one initializes and the others wait.
IBench* server() {
    static ServerProcess process;
    static IBench* bench = [] {
        IBench* b = nullptr;
        if (FAILED(CoCreateInstance(kClass, nullptr, CLSCTX_LOCAL_SERVER, IBench::iid, reinterpret_cast<void**>(&b))))
            std::abort();
        return b;
    }();
    return bench;
}

void BM_RoundTripTwoIntegers(benchmark::State& state) {
    IBench* b = server();
    LONG sum = 0;
    for (auto _ : state) {
        b->Add(1, 2, &sum);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_RoundTripTwoIntegers)->UseRealTime();

void BM_RoundTripShortBstr(benchmark::State& state) {
    IBench* b = server();
    host::com::Bstr text(u"C:\\Users\\someone\\Documents\\report.docx");
    for (auto _ : state) {
        BSTR copy = nullptr;
        b->Echo(text.get(), &copy);
        // The returned copy belongs to this side. Freeing it inside the loop keeps memory flat
        // over many iterations, and its small cost is part of the measured time.
        SysFreeString(copy);
    }
}
BENCHMARK(BM_RoundTripShortBstr)->UseRealTime();

// A call whose server calls back into the client before it answers.
void BM_RoundTripWithCallback(benchmark::State& state) {
    IBench* b = server();
    // Static because Callback ignores reference counts: a reference still held by the server after
    // this function returns must not point at a dead stack object.
    static Callback cb;
    LONG m = 0;
    for (auto _ : state) {
        b->Back(&cb, 1, &m);
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_RoundTripWithCallback)->UseRealTime();

// Several client threads at once over one connection.
void BM_RoundTripConcurrent(benchmark::State& state) {
    // The threads get the same proxy pointer from server(), while sum is local to each thread, so
    // the calls share the connection but not their results.
    IBench* b = server();
    LONG sum = 0;
    for (auto _ : state) {
        b->Add(3, 4, &sum);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_RoundTripConcurrent)->Threads(4)->UseRealTime();

}  // namespace
