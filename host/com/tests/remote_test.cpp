// Calls between real processes: the test is the client, com_test_peer the server
// (or a second client).
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "host/com/runtime.h"
#include "host/com/tests/peer/test_interfaces.h"
#include "host/registry/registry.h"
#include "testing/testing.h"

namespace remote_test {

using namespace com_test;
using host::com::Bstr;
using host::com::ComPtr;
using host::com::Variant;
using halvo::testing::ChildProcess;

constexpr auto kWait = std::chrono::seconds(20);

std::string hr_line(HRESULT hr) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "HR=0x%08X", static_cast<unsigned>(hr));
    return buf;
}

class Callback final : public ITestCallback {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == ITestCallback::iid) {
            *ppv = static_cast<ITestCallback*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }  // lives on the test's stack
    HRESULT STDMETHODCALLTYPE Notify(LONG value, BSTR text, LONG* reply) override {
        thread = std::this_thread::get_id();
        if (text) last_text = std::u16string(text, SysStringLen(text));
        *reply = value * 10;
        return S_OK;
    }
    std::atomic<ULONG> refs{0};
    std::thread::id thread;
    std::u16string last_text;
};

class Server {
public:
    explicit Server(std::vector<std::string> extra = {}, std::string as = {}) {
        std::vector<std::string> argv{HALVO_COM_TEST_PEER};
        if (!as.empty()) argv.insert(argv.end(), {"--as", as});
        argv.push_back("server");
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc = std::make_unique<ChildProcess>(argv);
    }
    bool wait(const std::string& what = "READY") { return proc->wait_for_output(what, kWait); }
    // Ends the server cleanly; its exit code tells whether it found leaks (sanitizer builds).
    halvo::testing::ProcessResult stop() {
        proc->signal(SIGTERM);
        return proc->wait(kWait);
    }
    std::unique_ptr<ChildProcess> proc;
};

class ComIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        saved_ = host::com::limits();
    }
    void TearDown() override {
        host::com::set_limits(saved_);
        CoUninitialize();
    }
    ComPtr<ITestServer> create(HRESULT* out = nullptr, const CLSID& clsid = CLSID_TestServer) {
        ComPtr<ITestServer> s;
        HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, ITestServer::iid, s.put_void());
        if (out) *out = hr;
        return s;
    }
    halvo::testing::PrivateRoot root_;
    host::com::Limits saved_;
};

TEST_F(ComIntegration, EveryParameterKindTravelsAndTheServerKnowsItsCaller) {
    Server server;
    ASSERT_TRUE(server.wait());
    HRESULT hr;
    auto s = create(&hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_TRUE(host::com::is_proxy(s.get()));
    auto peer = host::com::proxy_peer(s.get());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid, server.proc->pid());
    EXPECT_FALSE(peer->exe.empty());

    LONG sum = 0;
    EXPECT_EQ(s->Add(40, 2, &sum), S_OK);
    EXPECT_EQ(sum, 42);
    EXPECT_EQ(s->Add(1, 2, nullptr), E_INVALIDARG);  // a null out pointer reaches the server as null

    const char16_t raw[] = {u'a', 0, u'b', 0xD800};
    Bstr in(std::u16string_view(raw, 4)), out;
    EXPECT_EQ(s->Echo(in.get(), out.put()), S_OK);
    EXPECT_EQ(out.view(), in.view());
    EXPECT_EQ(s->Echo(nullptr, out.put()), S_FALSE);
    EXPECT_EQ(out.get(), nullptr);

    LPOLESTR wide = nullptr;
    EXPECT_EQ(s->EchoWide(u"wide", &wide), S_OK);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(std::u16string(wide), u"wide!");
    CoTaskMemFree(wide);

    LONG number = 5;
    Bstr text(u"x");
    BSTR t = text.detach();
    EXPECT_EQ(s->Swap(&number, &t), S_OK);
    EXPECT_EQ(number, -5);
    EXPECT_EQ(std::u16string(t), u"<x>");
    SysFreeString(t);

    // VARIANTs: numbers, text, arrays of variants holding an object.
    Callback cb;
    {
        SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, 3);
        LONG i = 0;
        Variant e;
        e.vt = VT_I4;
        e.lVal = 7;
        SafeArrayPutElement(psa, &i, &e);
        i = 1;
        Variant e2;
        e2.vt = VT_BSTR;
        e2.bstrVal = SysAllocString(u"two");
        SafeArrayPutElement(psa, &i, &e2);
        i = 2;
        Variant e3;
        e3.vt = VT_UNKNOWN;
        e3.punkVal = &cb;
        cb.AddRef();
        SafeArrayPutElement(psa, &i, &e3);
        Variant v;
        v.vt = VT_ARRAY | VT_VARIANT;
        v.parray = psa;
        Variant back;
        ASSERT_EQ(s->EchoVariant(v, &back), S_OK);
        ASSERT_EQ(back.vt, VT_ARRAY | VT_VARIANT);
        Variant got;
        i = 1;
        SafeArrayGetElement(back.parray, &i, &got);
        EXPECT_EQ(std::u16string(got.bstrVal), u"two");
        i = 2;
        Variant obj;
        SafeArrayGetElement(back.parray, &i, &obj);
        // Our own object comes back as itself, not as a proxy of a proxy.
        EXPECT_EQ(obj.vt, VT_UNKNOWN);
        ComPtr<IUnknown> mine;
        cb.QueryInterface(IID_IUnknown, mine.put_void());
        EXPECT_EQ(obj.punkVal, mine.get());
    }
    // SAFEARRAYs of two dimensions keep their bounds and order.
    {
        SAFEARRAYBOUND b[2] = {{3, 1}, {2, -1}};
        SAFEARRAY* psa = SafeArrayCreate(VT_I4, 2, b);
        for (LONG x = 1; x <= 3; ++x)
            for (LONG y = -1; y <= 0; ++y) {
                LONG idx[2] = {x, y};
                LONG val = x * 10 + y;
                SafeArrayPutElement(psa, idx, &val);
            }
        SAFEARRAY* copy = nullptr;
        ASSERT_EQ(s->EchoArray(psa, &copy), S_OK);
        ASSERT_NE(copy, nullptr);
        LONG lb, ub, idx[2] = {3, 0}, val = 0;
        SafeArrayGetLBound(copy, 2, &lb);
        SafeArrayGetUBound(copy, 2, &ub);
        EXPECT_EQ(lb, -1);
        EXPECT_EQ(ub, 0);
        SafeArrayGetElement(copy, idx, &val);
        EXPECT_EQ(val, 30);
        SafeArrayDestroy(psa);
        SafeArrayDestroy(copy);
    }
    // Structures with nested task-memory pointers, both ways.
    {
        TestRecord* rec = nullptr;
        ASSERT_EQ(s->MakeRecord(3, &rec), S_OK);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->id, 7u);
        EXPECT_EQ(rec->type, 3);
        EXPECT_EQ(std::u16string(rec->file), u"C:\\scan\\file.exe");
        ULONG count = rec->count;  // packed: read through a copy
        ASSERT_EQ(count, 3u);
        TestItem* items = rec->items;
        EXPECT_EQ(items[2].id, 3);
        EXPECT_EQ(items[2].kind, 4);
        EXPECT_EQ(std::u16string(items[2].name), u"item-c");
        EXPECT_EQ(std::u16string(rec->note), u"note");
        TestRecord* next = rec->next;
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->id, 8u);
        LONG total = 0;
        ASSERT_EQ(s->SumRecord(rec, &total), S_OK);
        EXPECT_EQ(total, 7 + 1 + 2 + 3 + 6 * 3 + 8);
        EXPECT_EQ(s->SumRecord(nullptr, &total), E_POINTER);
        host::com::wire::Wire<TestRecord*>::release(rec);  // the caller frees the whole tree
    }
    // Bytes, and a stream the server reads back from this process.
    {
        std::vector<BYTE> data(100000);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7);
        ULONG total = 0;
        ASSERT_EQ(s->SumBytes(data.data(), static_cast<ULONG>(data.size()), &total), S_OK);
        ULONG expect = 0;
        for (BYTE b : data) expect += b;
        EXPECT_EQ(total, expect);
        ComPtr<IStream> stream = ComPtr<IStream>::adopt(SHCreateMemStream(data.data(), static_cast<UINT>(data.size())));
        ULONG bytes = 0, checksum = 0;
        ASSERT_EQ(s->ReadStream(stream.get(), &bytes, &checksum), S_OK);
        ULONG sum = 0;
        for (BYTE b : data) sum = sum * 31 + b;
        EXPECT_EQ(bytes, data.size());
        EXPECT_EQ(checksum, sum);
    }
    // A callback: the server calls this process while the call waits, on the waiting thread.
    LONG result = 0;
    ASSERT_EQ(s->Call(&cb, 7, &result), S_OK);
    EXPECT_EQ(result, 70);
    EXPECT_EQ(cb.thread, std::this_thread::get_id());

    ULONG uid = 0, pid = 0, fsuid = 0;
    BSTR sid = nullptr;
    ASSERT_EQ(s->Caller(&uid, &pid, &sid, &fsuid), S_OK);
    EXPECT_EQ(uid, getuid());
    EXPECT_EQ(pid, static_cast<ULONG>(getpid()));
    EXPECT_EQ(std::u16string(sid), host::process::user_sid_w(getuid()));
    EXPECT_EQ(fsuid, getuid());
    SysFreeString(sid);

    LONG v = 0;
    EXPECT_EQ(s->Value(&v), S_OK);
    EXPECT_EQ(v, 42);

    // Releasing everything lets the server's objects go.
    s.reset();
    EXPECT_TRUE(halvo::testing::eventually([&] { return cb.refs.load() == 0; }));
    auto ended = server.stop();
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

TEST_F(ComIntegration, ClassObjectsThatAnswerOnlyTheMakersInterface) {
    Server server;
    ASSERT_TRUE(server.wait());
    HRESULT hr;
    create(&hr, CLSID_TestQvOnly);
    EXPECT_EQ(hr, E_NOINTERFACE);
    ComPtr<IQvClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_TestQvOnly, CLSCTX_ALL, nullptr, IQvClassFactory::iid, factory.put_void()), S_OK);
    // Slot 3 of the class object's table creates the object, called the way the checked
    // creation path calls it: through the table, with the object as first argument.
    using Slot3 = HRESULT (*)(IQvClassFactory*, REFIID, void**);
    auto slot3 = reinterpret_cast<Slot3>((*reinterpret_cast<void***>(factory.get()))[3]);
    ComPtr<ITestServer> s;
    ASSERT_EQ(slot3(factory.get(), ITestServer::iid, s.put_void()), S_OK);
    LONG sum = 0;
    EXPECT_EQ(s->Add(1, 1, &sum), S_OK);
    EXPECT_EQ(sum, 2);
    ComPtr<IClassFactory> plain;
    EXPECT_EQ(factory->QueryInterface(IID_IClassFactory, plain.put_void()), E_NOINTERFACE);
}

TEST_F(ComIntegration, AutomationAcrossProcesses) {
    Server server;
    ASSERT_TRUE(server.wait());
    auto s = create();
    ASSERT_TRUE(s);
    // The server's IDispatch answers from the type library in its own program.
    auto disp = s.as<IDispatch>();
    ASSERT_TRUE(disp);
    UINT count = 0;
    EXPECT_EQ(disp->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    ComPtr<ITypeInfo> ti;
    EXPECT_EQ(disp->GetTypeInfo(0, 0, ti.put()), E_NOINTERFACE);  // type information does not travel
    LPCOLESTR names[] = {u"Greet", u"name"};
    DISPID ids[2] = {};
    ASSERT_EQ(disp->GetIDsOfNames(IID_NULL, names, 2, 0, ids), S_OK);
    EXPECT_EQ(ids[0], 8);
    EXPECT_EQ(ids[1], 0);
    Variant args[2];
    args[1].vt = VT_I4;
    args[1].lVal = 4;
    args[0].vt = VT_R8;
    args[0].dblVal = 0.5;
    DISPPARAMS dp{args, nullptr, 2, 0};
    Variant result;
    EXCEPINFO ex{};
    UINT err = 0;
    ASSERT_EQ(disp->Invoke(7, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, &ex, &err), S_OK);
    EXPECT_EQ(result.vt, VT_R8);
    EXPECT_EQ(result.dblVal, 2.0);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(disp->Invoke(7, IID_NULL, 0, DISPATCH_METHOD, &none, &result, &ex, &err), DISP_E_BADPARAMCOUNT);
    // The dual interface's own table works through its proxy too.
    auto dual = s.as<ITestDual>();
    ASSERT_TRUE(dual);
    double scaled = 0;
    EXPECT_EQ(dual->Scale(3, 1.5, &scaled), S_OK);
    EXPECT_EQ(scaled, 4.5);
    Bstr name(u"there"), greeting;
    LONG len = 0;
    EXPECT_EQ(dual->Greet(name.get(), greeting.put(), &len), S_OK);
    EXPECT_EQ(greeting.view(), u"hello there");
    EXPECT_EQ(len, 11);
}

TEST_F(ComIntegration, NoRunningServerMeansClassNotRegistered) {
    HRESULT hr;
    create(&hr);
    EXPECT_EQ(hr, REGDB_E_CLASSNOTREG);
    {
        Server server({"--suspended"});
        ASSERT_TRUE(server.wait("SUSPENDED"));
        create(&hr);
        EXPECT_EQ(hr, REGDB_E_CLASSNOTREG);  // registered suspended: not reachable yet
        server.proc->signal(SIGUSR1);
        ASSERT_TRUE(server.wait("READY"));
        auto s = create(&hr);
        EXPECT_EQ(hr, S_OK);
        s.reset();
        EXPECT_EQ(server.stop().exit_code, 0);
    }
    create(&hr);
    EXPECT_EQ(hr, REGDB_E_CLASSNOTREG);
}

TEST_F(ComIntegration, ADeadClientsReferencesAreReleasedAndCallsIntoItFail) {
    Server server;
    ASSERT_TRUE(server.wait());
    auto s = create();
    ASSERT_TRUE(s);
    LONG baseline = 0;
    ASSERT_EQ(s->LiveObjects(&baseline), S_OK);

    ChildProcess holder({HALVO_COM_TEST_PEER, "hold"});
    ASSERT_TRUE(holder.wait_for_output("HOLDING", kWait)) << holder.stderr_so_far();
    LONG during = 0;
    ASSERT_EQ(s->LiveObjects(&during), S_OK);
    EXPECT_EQ(during, baseline + 2);  // its object and the child it holds
    holder.signal(SIGKILL);           // in the middle of a call
    holder.wait(kWait);

    // The call it was making ends on its own (its reply has nowhere to go); then its
    // objects are gone.
    EXPECT_TRUE(halvo::testing::eventually(
        [&] {
            LONG now = -1;
            return SUCCEEDED(s->LiveObjects(&now)) && now == baseline;
        },
        std::chrono::seconds(15)));
    // The server still holds the dead client's callback: calling it fails in transit.
    LONG result = 0;
    EXPECT_EQ(s->CallKept(1, &result), HRESULT_RPC_S_CALL_FAILED);
    s.reset();
    EXPECT_EQ(server.stop().exit_code, 0);
}

TEST_F(ComIntegration, ADeadServerFailsTheCallInTransit) {
    Server server;
    ASSERT_TRUE(server.wait());
    auto s = create();
    ASSERT_TRUE(s);
    ComPtr<ITestServer> child;
    ASSERT_EQ(s->GetChild(child.put()), S_OK);
    // Killed while a call runs on another thread.
    HRESULT during = S_OK;
    std::thread t([&] { during = s->Sleep(10000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server.proc->signal(SIGKILL);
    t.join();
    EXPECT_TRUE(during == HRESULT_RPC_S_CALL_FAILED || during == HRESULT_RPC_S_CALL_FAILED_DNE) << std::hex << during;
    LONG n;
    HRESULT after = child->LiveObjects(&n);
    EXPECT_TRUE(after == HRESULT_RPC_S_CALL_FAILED || after == HRESULT_RPC_S_CALL_FAILED_DNE) << std::hex << after;

    // A server that ends inside the call itself.
    Server second;
    ASSERT_TRUE(second.wait());
    auto s2 = create();
    ASSERT_TRUE(s2);
    EXPECT_EQ(s2->Exit(3), HRESULT_RPC_S_CALL_FAILED);
}

TEST_F(ComIntegration, DisconnectedObjectsAnswerDisconnected) {
    Server server;
    ASSERT_TRUE(server.wait());
    auto s = create();
    ASSERT_TRUE(s);
    Callback cb;
    ASSERT_EQ(s->Keep(&cb), S_OK);
    LONG r = 0;
    ASSERT_EQ(s->CallKept(3, &r), S_OK);
    EXPECT_EQ(r, 30);
    EXPECT_EQ(cb.last_text, u"kept");
    ASSERT_EQ(CoDisconnectObject(&cb, 0), S_OK);
    EXPECT_EQ(cb.refs.load(), 0u);  // the server's references are dropped at once
    EXPECT_EQ(s->CallKept(3, &r), RPC_E_DISCONNECTED);
}

TEST_F(ComIntegration, CallsTimeOutAndTheConnectionRecovers) {
    Server server;
    ASSERT_TRUE(server.wait());
    auto s = create();
    ASSERT_TRUE(s);
    host::com::Limits l = saved_;
    l.trusted_call = l.untrusted_call = std::chrono::milliseconds(200);
    host::com::set_limits(l);
    EXPECT_EQ(s->Sleep(1500), RPC_E_TIMEOUT);
    host::com::set_limits(saved_);
    LONG sum = 0;
    EXPECT_EQ(s->Add(2, 3, &sum), S_OK);  // the late reply of the slow call is dropped
    EXPECT_EQ(sum, 5);
}

// What a call's arguments take once decoded is bounded, not only its frame: VT_EMPTY cells
// are 2 bytes on the wire and a whole VARIANT each in the server. A server whose code
// throws answers that call with an error and goes on serving.
TEST_F(ComIntegration, DecodedArgumentsAreBoundedAndAThrowingServerAnswersAnError) {
    Server server;
    ASSERT_TRUE(server.wait());
    auto s = create();
    ASSERT_TRUE(s);
    auto variants = [](ULONG cells) {
        SAFEARRAYBOUND b{cells, 0};
        return SafeArrayCreate(VT_VARIANT, 1, &b);  // every cell VT_EMPTY
    };
    // 6M cells: a 12 MB frame, past the 128 MiB the server's connection may decode.
    SAFEARRAY* big = variants(6u << 20);
    ASSERT_NE(big, nullptr);
    SAFEARRAY* copy = nullptr;
    EXPECT_EQ(s->EchoArray(big, &copy), E_OUTOFMEMORY);
    EXPECT_EQ(copy, nullptr);
    SafeArrayDestroy(big);
    SAFEARRAY* small = variants(1000);
    EXPECT_EQ(s->EchoArray(small, &copy), S_OK);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->rgsabound[0].cElements, 1000u);
    SafeArrayDestroy(copy);
    SafeArrayDestroy(small);

    EXPECT_EQ(s->Sleep(0xFFFFFFFFu), RPC_E_SERVERFAULT);
    LONG sum = 0;
    EXPECT_EQ(s->Add(2, 3, &sum), S_OK);
    EXPECT_EQ(sum, 5);
    s.reset();
    EXPECT_EQ(server.stop().exit_code, 0);
}

TEST_F(ComIntegration, MalformedAndOversizedFramesAreRefused) {
    Server server;
    ASSERT_TRUE(server.wait());
    auto path = host::com::class_socket_dir(geteuid()) /
                host::win::format_guid_narrow(CLSID_TestServer).substr(1, 36);
    auto raw_connect = [&] {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path.c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Greeting first, as every client does.
        host::com::detail::FrameHeader hello{host::com::detail::kFrameMagic, 0, host::com::detail::kHello, 1, 0, 0, 0, 0};
        send(fd, &hello, sizeof hello, MSG_NOSIGNAL);
        return fd;
    };
    // Reads frames until one of the type wanted, or the end (-1 status).
    auto read_until = [](int fd, std::uint8_t type) -> std::int32_t {
        while (true) {
            host::com::detail::FrameHeader h;
            if (recv(fd, &h, sizeof h, MSG_WAITALL) != sizeof h) return -1;
            std::vector<char> body(h.length);
            if (h.length && recv(fd, body.data(), h.length, MSG_WAITALL) != static_cast<ssize_t>(h.length)) return -1;
            if (h.type == type) return h.status;
        }
    };
    using host::com::detail::FrameHeader;
    {
        int fd = raw_connect();
        FrameHeader h{0x12345678, 0, 2, 1, 0, 0, 1, 0};  // bad magic
        send(fd, &h, sizeof h, MSG_NOSIGNAL);
        EXPECT_EQ(read_until(fd, 3), -1);  // closed without a reply
        close(fd);
    }
    {
        int fd = raw_connect();
        FrameHeader h{host::com::detail::kFrameMagic, 0xFFFFFFF0u, 2, 1, 0, 0, 1, 0};  // far over the limit
        send(fd, &h, sizeof h, MSG_NOSIGNAL);
        EXPECT_EQ(read_until(fd, 3), -1);
        close(fd);
    }
    {
        // A well-framed request whose arguments are garbage gets an error reply.
        int fd = raw_connect();
        std::vector<std::uint8_t> body(8 + 16 + 4 + 3, 0xEE);
        std::uint64_t oid = 0;
        std::uint32_t method = 1;
        std::memcpy(body.data(), &oid, 8);
        std::memcpy(body.data() + 24, &method, 4);
        FrameHeader h{host::com::detail::kFrameMagic, static_cast<std::uint32_t>(body.size()), 2, 1, 0, 0, 9, 0};
        send(fd, &h, sizeof h, MSG_NOSIGNAL);
        send(fd, body.data(), body.size(), MSG_NOSIGNAL);
        EXPECT_EQ(read_until(fd, 3), RPC_E_INVALID_DATAPACKET);
        close(fd);
    }
    {
        // A peer that sends calls without ever reading the answers is cut off.
        int fd = raw_connect();
        std::vector<std::uint8_t> body(8 + 16 + 4, 0);
        std::uint64_t oid = 12345;  // no such object: each call is answered at once
        std::memcpy(body.data(), &oid, 8);
        FrameHeader h{host::com::detail::kFrameMagic, static_cast<std::uint32_t>(body.size()), 2, 1, 0, 0, 1, 0};
        std::vector<std::uint8_t> burst;
        for (int i = 0; i < 20000; ++i) {
            h.call_id = static_cast<std::uint64_t>(i + 1);
            burst.insert(burst.end(), reinterpret_cast<std::uint8_t*>(&h), reinterpret_cast<std::uint8_t*>(&h) + sizeof h);
            burst.insert(burst.end(), body.begin(), body.end());
        }
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::size_t sent = 0;
        while (sent < burst.size()) {
            ssize_t n = send(fd, burst.data() + sent, burst.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;  // cut off (or the buffers are full)
            sent += static_cast<std::size_t>(n);
        }
        close(fd);
    }
    // The server goes on serving.
    auto s = create();
    ASSERT_TRUE(s);
    LONG sum = 0;
    EXPECT_EQ(s->Add(1, 2, &sum), S_OK);
    // A call too big to send never leaves this process.
    host::com::Limits l = saved_;
    l.max_frame = 64 * 1024;
    host::com::set_limits(l);
    std::vector<BYTE> big(128 * 1024, 1);
    ULONG total = 0;
    EXPECT_EQ(s->SumBytes(big.data(), static_cast<ULONG>(big.size()), &total), HRESULT_RPC_S_CALL_FAILED_DNE);
    host::com::set_limits(saved_);
    EXPECT_EQ(s->SumBytes(big.data(), static_cast<ULONG>(big.size()), &total), S_OK);
    EXPECT_EQ(total, big.size());
    s.reset();
    EXPECT_EQ(server.stop().exit_code, 0);
}

TEST_F(ComIntegration, ObjectsHandedToOneClientAreNotCallableByAnother) {
    Server server;
    ASSERT_TRUE(server.wait());
    auto s = create();
    ASSERT_TRUE(s);
    ComPtr<ITestServer> child;
    ASSERT_EQ(s->GetChild(child.put()), S_OK);
    auto* m = host::com::detail::manager_of(child.get());
    ASSERT_NE(m, nullptr);
    std::uint64_t oid = m->oid();
    m->release();
    auto other = halvo::testing::run({HALVO_COM_TEST_PEER, "steal", std::to_string(oid)}, {}, kWait);
    EXPECT_NE(other.out.find(hr_line(E_ACCESSDENIED)), std::string::npos) << other.out << other.err;
    LONG n = 0;
    EXPECT_EQ(child->LiveObjects(&n), S_OK);  // still fine for its owner
}

// ---- identities: these need root to run peers as another user ----

class RootComSecurity : public ComIntegration {
protected:
    void SetUp() override {
        ComIntegration::SetUp();
        if (!halvo::testing::is_root()) return;
        // The private root is the test's own; other users must reach the socket folder.
        for (auto p = root_.run(); p != root_.root().parent_path(); p = p.parent_path()) chmod(p.c_str(), 0755);
        std::filesystem::create_directories(root_.run() / "com");
        chmod(root_.run().c_str(), 0755);
        chmod((root_.run() / "com").c_str(), 01777);  // as a root service leaves it
    }
    static std::string run_as_nobody(std::vector<std::string> args) {
        std::vector<std::string> argv{HALVO_COM_TEST_PEER, "--as", "65534"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = halvo::testing::run(argv, {}, kWait);
        return r.out + r.err;
    }
};

TEST_F(RootComSecurity, CallerRulesDecideWhoMayCreate) {
    HALVO_REQUIRE_ROOT();
    Server server;
    ASSERT_TRUE(server.wait());
    std::string admin = host::win::format_guid_narrow(CLSID_TestAdmin);
    std::string open = host::win::format_guid_narrow(CLSID_TestServer);
    // Not an administrator: refused before any object is made.
    EXPECT_NE(run_as_nobody({"create", admin}).find(hr_line(E_ACCESSDENIED)), std::string::npos);
    EXPECT_NE(run_as_nobody({"create", open}).find(hr_line(S_OK)), std::string::npos);
    // Root may.
    HRESULT hr;
    create(&hr, CLSID_TestAdmin);
    EXPECT_EQ(hr, S_OK);
}

TEST_F(RootComSecurity, TheServerSeesAndImpersonatesItsCaller) {
    HALVO_REQUIRE_ROOT();
    Server server;
    ASSERT_TRUE(server.wait());
    std::string out = run_as_nobody({"call-server"});
    EXPECT_NE(out.find("UID=65534 "), std::string::npos) << out;
    EXPECT_NE(out.find("FSUID=65534"), std::string::npos) << out;
}

TEST_F(RootComSecurity, TheDefaultRuleAdmitsOnlyTheServersUserAndRoot) {
    HALVO_REQUIRE_ROOT();
    Server server({"--rule", "default"});
    ASSERT_TRUE(server.wait());
    EXPECT_NE(run_as_nobody({"create", host::win::format_guid_narrow(CLSID_TestServer)}).find(hr_line(E_ACCESSDENIED)),
              std::string::npos);
    HRESULT hr;
    create(&hr);
    EXPECT_EQ(hr, S_OK);
}

TEST_F(RootComSecurity, AUserCannotServeAClassThatRunsAsRoot) {
    HALVO_REQUIRE_ROOT();
    const CLSID clsid = CLSID_TestRootOnly;
    std::u16string key = u"CLSID\\" + host::win::format_guid(clsid);
    std::u16string appid = u"{5A0C1E2B-8F3D-4A51-9C6E-0B7D2E4F6A99}";
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), u"AppID", REG_SZ, appid.c_str(),
                              static_cast<DWORD>((appid.size() + 1) * 2)),
              ERROR_SUCCESS);
    std::u16string runas = u"NT Authority\\System";
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, (u"AppID\\" + appid).c_str(), u"RunAs", REG_SZ, runas.c_str(),
                              static_cast<DWORD>((runas.size() + 1) * 2)),
              ERROR_SUCCESS);
    std::vector<std::string> argv{HALVO_COM_TEST_PEER, "--as", "65534", "register", host::win::format_guid_narrow(clsid)};
    ChildProcess user(argv);
    // Either the registration is refused outright, or (when the user cannot read the
    // registry) it lands where no client of the class looks.
    bool refused = user.wait_for_output(hr_line(CO_E_WRONG_SERVER_IDENTITY), std::chrono::seconds(3));
    if (!refused) {
        ASSERT_TRUE(user.wait_for_output("READY", kWait)) << user.stdout_so_far() << user.stderr_so_far();
    }
    ComPtr<IUnknown> obj;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, obj.put_void()), REGDB_E_CLASSNOTREG);
    // Root itself may register it.
    class Nothing final : public IClassFactory {
    public:
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
        ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
        ULONG STDMETHODCALLTYPE Release() override { return 1; }
        HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, void**) override { return E_NOTIMPL; }
        HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
    } nothing;
    DWORD cookie = 0;
    EXPECT_EQ(CoRegisterClassObject(clsid, &nothing, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

TEST_F(RootComSecurity, ObjectsHandedOutStayWithTheirPeerWhoeverAsks) {
    HALVO_REQUIRE_ROOT();
    Server server;
    ASSERT_TRUE(server.wait());
    auto s = create();
    ASSERT_TRUE(s);
    ComPtr<ITestServer> child;
    ASSERT_EQ(s->GetChild(child.put()), S_OK);
    auto* m = host::com::detail::manager_of(child.get());
    std::uint64_t oid = m->oid();
    m->release();
    EXPECT_NE(run_as_nobody({"steal", std::to_string(oid)}).find(hr_line(E_ACCESSDENIED)), std::string::npos);
}

}  // namespace remote_test

namespace host::com::detail {
CallerRule rule_for_class(REFCLSID clsid);
}

namespace remote_test {

// ---- shares of the class sockets: a user's flood stays within its share ----

// A class object served by the test itself, so that its connection counters are at hand;
// an instance is never made (creating one answers E_NOTIMPL: served, past the class's rule).
class NoInstances final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

class RootComShares : public RootComSecurity {
protected:
    void SetUp() override {
        RootComSecurity::SetUp();
        if (!halvo::testing::is_root()) return;
        for (const CLSID* c : {&CLSID_TestServer, &CLSID_TestAdmin}) saved_rules_.push_back(host::com::detail::rule_for_class(*c));
        host::com::set_class_caller_rule(CLSID_TestServer, host::com::CallerRule::any_user());
        host::com::set_class_caller_rule(CLSID_TestAdmin, host::com::CallerRule::admins());
    }
    void TearDown() override {
        for (DWORD c : cookies_) CoRevokeClassObject(c);
        flooders_.clear();  // each is ended by its destructor
        if (saved_rules_.size() == 2) {
            host::com::set_class_caller_rule(CLSID_TestServer, saved_rules_[0]);
            host::com::set_class_caller_rule(CLSID_TestAdmin, saved_rules_[1]);
        }
        RootComSecurity::TearDown();
    }
    void serve(const CLSID& clsid) {
        DWORD cookie = 0;
        ASSERT_EQ(CoRegisterClassObject(clsid, &factory_, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
        cookies_.push_back(cookie);
    }
    // A process of uid 65534 holding raw connections to the class socket (see com_test_peer flood).
    void flood(const CLSID& clsid, int count, bool hello, std::size_t announce, std::size_t send) {
        std::vector<std::string> argv{HALVO_COM_TEST_PEER, "--as", "65534", "flood", host::win::format_guid_narrow(clsid),
                                      std::to_string(count), hello ? "1" : "0", std::to_string(announce),
                                      std::to_string(send)};
        flooders_.push_back(std::make_unique<ChildProcess>(argv));
        ASSERT_TRUE(flooders_.back()->wait_for_output("FLOODED", kWait)) << flooders_.back()->stderr_so_far();
    }
    static std::string create_as(const std::string& uid, const CLSID& clsid) {
        std::vector<std::string> argv{HALVO_COM_TEST_PEER};
        if (uid != "0") argv.insert(argv.end(), {"--as", uid});
        argv.insert(argv.end(), {"create", host::win::format_guid_narrow(clsid)});
        auto r = halvo::testing::run(argv, {}, kWait);
        return r.out + r.err;
    }
    static host::com::detail::EndpointStats stats() { return host::com::detail::endpoint_stats(65534); }

    NoInstances factory_;
    std::vector<DWORD> cookies_;
    std::vector<std::unique_ptr<ChildProcess>> flooders_;
    std::vector<host::com::CallerRule> saved_rules_;
};

TEST_F(RootComShares, AUsersConnectionsStopAtItsShareAndRootAndOthersAreStillServed) {
    HALVO_REQUIRE_ROOT();
    auto l = host::com::limits();
    l.max_connections = 24;
    l.root_connections = 4;
    l.user_connections = 8;
    host::com::set_limits(l);
    serve(CLSID_TestServer);
    auto before = stats();
    flood(CLSID_TestServer, 40, true, 0, 0);  // greeted, then idle: they stay open
    ASSERT_TRUE(halvo::testing::eventually([&] { return stats().refused >= before.refused + 32; }, kWait));
    auto during = stats();
    EXPECT_EQ(during.refused, before.refused + 32);
    EXPECT_EQ(during.user_connections, 8u);
    // Root and another user are served beside the flood.
    EXPECT_NE(create_as("0", CLSID_TestServer).find(hr_line(E_NOTIMPL)), std::string::npos);
    EXPECT_NE(create_as("65533", CLSID_TestServer).find(hr_line(E_NOTIMPL)), std::string::npos);
    EXPECT_EQ(stats().user_connections, 8u);
}

TEST_F(RootComShares, FramesBeingReceivedHoldNoMoreThanTheUsersShare) {
    HALVO_REQUIRE_ROOT();
    auto l = host::com::limits();
    l.max_frame = 1u << 20;
    l.user_frame_bytes = 1u << 20;  // one frame's room: the share is the frame and its header
    l.frame = std::chrono::minutes(5);  // the held frame stays while it is counted
    host::com::set_limits(l);
    serve(CLSID_TestServer);
    auto before = stats();
    // Four requests announcing the largest frame, each sent but its last 64 KiB, then silent.
    flood(CLSID_TestServer, 4, true, 1u << 20, (1u << 20) - (64u << 10));
    ASSERT_TRUE(halvo::testing::eventually([&] { return stats().over_share >= before.over_share + 3; }, kWait));
    auto during = stats();
    EXPECT_EQ(during.over_share, before.over_share + 3);
    EXPECT_EQ(during.user_connections, 1u);
    EXPECT_EQ(during.user_frame_bytes, (1u << 20) + sizeof(host::com::detail::FrameHeader));
    EXPECT_NE(create_as("0", CLSID_TestServer).find(hr_line(E_NOTIMPL)), std::string::npos);
    EXPECT_NE(create_as("65533", CLSID_TestServer).find(hr_line(E_NOTIMPL)), std::string::npos);
}

TEST_F(RootComShares, SilentAndUnfinishedConnectionsEndAtTheirDeadline) {
    HALVO_REQUIRE_ROOT();
    auto l = host::com::limits();
    l.hello = std::chrono::milliseconds(200);
    l.frame = std::chrono::milliseconds(200);
    host::com::set_limits(l);
    serve(CLSID_TestServer);
    auto before = stats();
    flood(CLSID_TestServer, 3, false, 0, 0);      // never greet
    flood(CLSID_TestServer, 3, true, 4096, 100);  // greet, then leave a frame unfinished
    ASSERT_TRUE(halvo::testing::eventually([&] { return stats().late >= before.late + 6; }, kWait));
    auto after = stats();
    EXPECT_EQ(after.late, before.late + 6);
    EXPECT_EQ(after.user_connections, 0u);
    EXPECT_EQ(after.user_frame_bytes, 0u);
}

TEST_F(RootComShares, ACallerWhoMayNotUseTheClassSendsNoBody) {
    HALVO_REQUIRE_ROOT();
    serve(CLSID_TestAdmin);
    auto before = stats();
    flood(CLSID_TestAdmin, 4, true, 32u << 20, 16u << 20);
    ASSERT_TRUE(halvo::testing::eventually([&] { return stats().not_allowed >= before.not_allowed + 4; }, kWait));
    auto after = stats();
    EXPECT_EQ(after.not_allowed, before.not_allowed + 4);
    EXPECT_EQ(after.user_connections, 0u);
    EXPECT_EQ(after.user_frame_bytes, 0u);
    // Still answered, and refused, when it asks as a client does.
    EXPECT_NE(create_as("65534", CLSID_TestAdmin).find(hr_line(E_ACCESSDENIED)), std::string::npos);
    EXPECT_NE(create_as("0", CLSID_TestAdmin).find(hr_line(E_NOTIMPL)), std::string::npos);
}

}  // namespace remote_test
