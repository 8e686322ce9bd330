// Inside host/com: connections, exported objects, proxies and the I/O engine.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/com/com.h"
#include "host/registry/registry.h"

namespace host::com::detail {

inline constexpr std::uint32_t kFrameMagic = 0x4D4F4348;  // "HCOM"
inline constexpr std::uint8_t kProtocolVersion = 1;
// A peer with more unanswered requests than this is not a client we can serve.
inline constexpr int kMaxRequestsInFlight = 512;

enum FrameType : std::uint8_t { kHello = 1, kRequest = 2, kReply = 3, kRelease = 4 };

struct FrameHeader {
    std::uint32_t magic;
    std::uint32_t length;  // bytes after the header
    std::uint8_t type;
    std::uint8_t version;
    std::uint16_t reserved;
    std::int32_t status;   // replies: S_OK or the failure of the call in transit
    std::uint64_t call_id;
    std::uint64_t causality;
};
static_assert(sizeof(FrameHeader) == 32);

// The pseudo object of activation requests (oid 0).
inline constexpr std::uint64_t kActivatorOid = 0;
inline constexpr unsigned kActivateMethod = 1;
// Method 0 of any object: QueryInterface; method 1: more references for the peer.
inline constexpr unsigned kQueryInterfaceMethod = 0;
inline constexpr unsigned kAddRefsMethod = 1;

// A private interface id under which a proxy answers with its manager.
inline constexpr IID IID_HalvoProxyManager = host::win::make_guid("6A1F2C3E-52B0-4C8E-9B41-3D0E8A7F1C01");

class Connection;

// One object handed to the peer of one connection.
struct Export {
    IUnknown* identity = nullptr;          // one reference; null once disconnected
    std::map<IID, IUnknown*> interfaces;   // one reference each
    std::uint64_t remote_refs = 0;
    bool disconnected = false;
};

class ProxyManager;

class Connection : public wire::MarshalContext, public std::enable_shared_from_this<Connection> {
public:
    Connection(int fd, host::process::Identity peer, bool incoming);
    ~Connection();

    // MarshalContext
    void marshal_interface(wire::Writer& w, IUnknown* p, const IID& iid) override;
    bool unmarshal_interface(wire::Reader& r, const IID& iid, void** out) override;

    // Writes one frame; false when the connection is (now) dead.
    bool send_frame(FrameType type, std::int32_t status, std::uint64_t call_id, std::uint64_t causality,
                    const std::uint8_t* body, std::size_t len, const std::uint8_t* body2 = nullptr,
                    std::size_t len2 = 0);
    void send_release(std::uint64_t oid, std::uint64_t count);

    // Calls take the long time-out towards root peers, the short one towards others.
    std::chrono::milliseconds call_timeout() const;

    // The peer, its program filled from its greeting when only its word can tell (root).
    host::process::Identity peer_identity() const;

    const int fd;
    const host::process::Identity peer;
    mutable std::mutex hello_mu;
    std::filesystem::path hello_exe;
    const bool incoming;
    std::uint64_t endpoint_id = 0;
    std::atomic<bool> dead{false};
    std::atomic<int> requests_in_flight{0};  // requests of the peer not yet answered
    // Bytes those requests hold: their frames and their decoded arguments (Limits::max_decoded).
    std::atomic<std::size_t> decoded_in_flight{0};

    std::mutex mu;  // exports and proxies
    std::unordered_map<std::uint64_t, Export> exports;
    std::unordered_map<IUnknown*, std::uint64_t> export_by_identity;
    std::unordered_map<std::uint64_t, ProxyManager*> proxies;

    std::mutex write_mu;

    // Accepted on a class socket: the class, and whether the peer may use it (until it
    // may, its frames stay small). Counted in the process's connection shares.
    CLSID clsid{};
    bool may_use_class = true;
    bool admitted = false;
    // The frame being received (I/O thread only): its header, then its body, read into a
    // buffer of the announced size; what it holds is charged to the peer's user.
    FrameHeader rhead{};
    std::size_t rhead_got = 0;
    std::vector<std::uint8_t> rbody;
    bool greeted = false;  // an accepted connection's first frame is its hello
    std::size_t held = 0;  // charged to the peer's user (PeerShares::hold)
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();  // under the engine's mu
};

// The connection shares of this process's class sockets, for tests and diagnostics.
struct EndpointStats {
    std::size_t connections = 0;        // open accepted connections, of everyone
    std::size_t user_connections = 0;   // ... of the user asked about
    std::size_t user_frame_bytes = 0;   // bytes of frames being received from that user
    std::size_t refused = 0;            // connections refused at accept, ever
    std::size_t late = 0;               // connections dropped at a deadline
    std::size_t over_share = 0;         // connections dropped past their user's bytes
    std::size_t not_allowed = 0;        // frames refused before their body: the class is not the peer's
};
EndpointStats endpoint_stats(uid_t uid);

class ProxyManager final : public ProxyChannel {
public:
    ProxyManager(std::shared_ptr<Connection> conn, std::uint64_t oid);
    ULONG add_ref() override;
    ULONG release() override;
    bool try_add_ref();
    HRESULT query_interface(const IID& iid, void** ppv) override;
    HRESULT call(const IID& iid, unsigned method, wire::Writer& args, std::vector<std::uint8_t>& reply) override;
    wire::MarshalContext* marshal_context() override { return conn_.get(); }

    // An interface proxy for an interface the object is known to answer.
    HRESULT get_interface(const IID& iid, void** ppv);

    const std::shared_ptr<Connection>& connection() const { return conn_; }
    std::uint64_t oid() const { return oid_; }
    std::uint64_t remote_refs = 0;  // under the connection's mu

private:
    ~ProxyManager();
    struct Identity final : IUnknown {
        ProxyManager* m;
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override { return m->query_interface(riid, ppv); }
        ULONG STDMETHODCALLTYPE AddRef() override { return m->add_ref(); }
        ULONG STDMETHODCALLTYPE Release() override { return m->release(); }
    };
    std::shared_ptr<Connection> conn_;
    std::uint64_t oid_;
    std::atomic<ULONG> refs_{0};
    Identity identity_;
    std::mutex mu_;
    std::map<IID, MadeProxy> interfaces_;
};

// The proxy manager behind an interface pointer (one reference), or null.
ProxyManager* manager_of(IUnknown* p);

// A call to the peer; S_OK and the reply payload, or the failure in transit.
HRESULT call_remote(const std::shared_ptr<Connection>& conn, std::uint64_t oid, const IID& iid, unsigned method,
                    wire::Writer& args, std::vector<std::uint8_t>& reply);

// Connects to the class socket of a running server: S_OK and the connection,
// REGDB_E_CLASSNOTREG when no server runs, or another failure.
HRESULT connect_class(REFCLSID clsid, std::shared_ptr<Connection>& out);

// The server side: class sockets.
int listen_class(REFCLSID clsid, std::filesystem::path& path, HRESULT& hr);
void add_listener(int fd, const CLSID& clsid);
void remove_listener(int fd);

// Activation requests, answered by the class table.
void answer_activation(const std::shared_ptr<Connection>& conn, wire::Reader& args, wire::Writer& reply);

// Marks that an interface went out (CoInitializeSecurity is then too late).
void note_marshalled();

// The thread is in COM (initialised, or a thread of ours).
bool thread_in_com();
void mark_pool_thread();

// Registry side (classes.cpp). Texts under HKEY_CLASSES_ROOT (value null: the default).
std::optional<std::u16string> hkcr_read_sz(const std::u16string& key, const char16_t* value);
LSTATUS hkcr_write_sz(const std::u16string& key, const char16_t* value, std::u16string_view data);

struct RunAs {
    bool known = false;
    uid_t uid = 0;
};
RunAs class_run_as(REFCLSID clsid);
HRESULT inproc_class_object(REFCLSID clsid, REFIID riid, void** ppv);
HRESULT builtin_class_object(REFCLSID clsid, REFIID riid, void** ppv);
void free_unused_libraries();

}  // namespace host::com::detail
