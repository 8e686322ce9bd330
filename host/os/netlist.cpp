// The Network List Manager over rtnetlink: connectivity from a dump of links and
// addresses; events from a socket subscribed to link and address changes, read by a
// thread of the object's own.
#include "host/os/netlist.h"

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace host::os {
namespace {

// Sole owner of a descriptor, -1 meaning none. Declaring the moves removes the copies, so two
// objects do not close the same descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// With groups 0 the socket serves requests only. nl_pid stays 0, so the kernel picks the socket's
// address, which lets several of them live in one process. On failure the returned Fd holds -1.
Fd route_socket(unsigned groups) {
    Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.get() < 0) return fd;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) fd.reset();
    return fd;
}

// Sends one dump request and hands each answer message to `each`. False when the
// exchange failed (the caller then knows nothing).
template <class Each>
bool dump(int fd, std::uint16_t type, std::uint32_t seq, Each each) {
    struct {
        nlmsghdr h;
        rtgenmsg g;
    } req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = type;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = seq;
    req.g.rtgen_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;
    // One buffer per thread, so dumps running at once on different sockets do not share it. `each`
    // must be done with a message when it returns, as the next recv overwrites it.
    alignas(nlmsghdr) static thread_local char buffer[32768];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            // An earlier dump that failed midway can leave messages in this socket; their older
            // number gives them away. The answer may span several recv calls and ends at
            // NLMSG_DONE.
            if (h->nlmsg_seq != seq) continue;
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            each(h);
        }
    }
}

struct LinkState {
    bool up = false;
    bool loopback = false;
};

// The value now; nothing when the kernel could not be asked (which is not "offline").
std::optional<NLM_CONNECTIVITY> read_with(int fd) {
    static std::atomic<std::uint32_t> seq{1};
    // Links are dumped first because the address pass looks up each address's link in this map.
    // The caller must keep other threads off fd meanwhile, or they would take each other's
    // answers.
    std::map<int, LinkState> links;
    const bool links_ok = dump(fd, RTM_GETLINK, seq++, [&](nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
        links[info->ifi_index] = LinkState{(info->ifi_flags & IFF_UP) && (info->ifi_flags & IFF_RUNNING),
                                           (info->ifi_flags & IFF_LOOPBACK) != 0};
    });
    if (!links_ok) return std::nullopt;
    NLM_CONNECTIVITY value = NLM_CONNECTIVITY_DISCONNECTED;
    const bool addresses_ok = dump(fd, RTM_GETADDR, seq++, [&](nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
        const auto* a = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
        // Leaves out addresses valid only on one link or one host, so an IPv6 link-local address
        // alone does not count as connected.
        if (a->ifa_scope != RT_SCOPE_UNIVERSE) return;
        // ifa_flags has only 8 bits; the IFA_FLAGS attribute, when present, holds the full 32 and
        // replaces it.
        std::uint32_t flags = a->ifa_flags;
        int left = static_cast<int>(IFA_PAYLOAD(h));
        for (auto* rta = IFA_RTA(a); RTA_OK(rta, left); rta = RTA_NEXT(rta, left))
            if (rta->rta_type == IFA_FLAGS && RTA_PAYLOAD(rta) >= sizeof(std::uint32_t))
                std::memcpy(&flags, RTA_DATA(rta), sizeof flags);
        // An address still checked for duplicates (or found one) does not carry traffic.
        if (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) return;
        const auto link = links.find(static_cast<int>(a->ifa_index));
        if (link == links.end() || !link->second.up || link->second.loopback) return;
        // The bits add up over links: IPv4 on one and IPv6 on another set both. "Internet" here
        // means that such an address exists; no remote host is contacted.
        if (a->ifa_family == AF_INET) value |= NLM_CONNECTIVITY_IPV4_INTERNET;
        if (a->ifa_family == AF_INET6) value |= NLM_CONNECTIVITY_IPV6_INTERNET;
    });
    if (!addresses_ok) return std::nullopt;
    return value;
}

// One object is manager, connection point container and connection point, with one reference
// count. Locks are taken in the order lifecycle, sinks, query; delivery comes before sinks. Advise
// starts the watcher thread if none is serving. The last Unadvise or the destructor stops it, or
// it ends by itself when the last sink was removed from inside a delivery.
class NetworkListManager final : public INetworkListManager, public IConnectionPointContainer, public IConnectionPoint {
public:
    explicit NetworkListManager(Fd query) : query_(std::move(query)) {}
    ~NetworkListManager() {
        stop_watcher();
        for (auto& [cookie, sink] : sinks_) sink->Release();
    }

    // IUnknown (one identity: the manager's).
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        // Each cast picks the base whose method table the caller will use; the three bases sit at
        // different addresses within the object.
        if (riid == IID_IUnknown || riid == IID_INetworkListManager)
            *ppv = static_cast<INetworkListManager*>(this);
        else if (riid == IID_IConnectionPointContainer)
            *ppv = static_cast<IConnectionPointContainer*>(this);
        else if (riid == IID_IConnectionPoint)
            *ppv = static_cast<IConnectionPoint*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

    // INetworkListManager
    HRESULT STDMETHODCALLTYPE GetConnectivity(NLM_CONNECTIVITY* out) override {
        if (!out) return E_POINTER;
        // The request socket is shared with the watcher; the lock keeps one exchange from reading
        // the answers of another. On failure *out is left untouched.
        std::lock_guard g(query_mutex_);
        const auto value = read_with(query_.get());
        if (!value) return HRESULT_FROM_WIN32(ERROR_NOT_READY);
        *out = *value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsConnected(VARIANT_BOOL* out) override {
        NLM_CONNECTIVITY v = 0;
        if (!out) return E_POINTER;
        // After a failure v is still 0, so the caller gets VARIANT_FALSE together with a failing
        // hr; only hr tells "unknown" from "offline".
        const HRESULT hr = GetConnectivity(&v);
        *out = v != NLM_CONNECTIVITY_DISCONNECTED ? VARIANT_TRUE : VARIANT_FALSE;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE IsConnectedToInternet(VARIANT_BOOL* out) override {
        NLM_CONNECTIVITY v = 0;
        if (!out) return E_POINTER;
        const HRESULT hr = GetConnectivity(&v);
        *out = (v & (NLM_CONNECTIVITY_IPV4_INTERNET | NLM_CONNECTIVITY_IPV6_INTERNET)) ? VARIANT_TRUE : VARIANT_FALSE;
        return hr;
    }

    // IConnectionPointContainer
    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** out) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (riid != IID_INetworkListManagerEvents) return CONNECT_E_NOCONNECTION;
        // The pointer handed out is this same object, so the caller owes it one more Release.
        AddRef();
        *out = this;
        return S_OK;
    }

    // IConnectionPoint
    HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* out) override {
        if (!out) return E_POINTER;
        *out = IID_INetworkListManagerEvents;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** out) override {
        if (!out) return E_POINTER;
        AddRef();
        *out = this;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override {
        if (!sink || !cookie) return E_POINTER;
        *cookie = 0;
        INetworkListManagerEvents* events = nullptr;
        // The reference gained here is the one sinks_ holds until Unadvise or the destructor
        // releases it.
        if (FAILED(sink->QueryInterface(IID_INetworkListManagerEvents, reinterpret_cast<void**>(&events))) || !events)
            return CONNECT_E_CANNOTCONNECT;
        std::lock_guard life(lifecycle_mutex_);
        // Under the sinks lock: a watcher that found no sink has marked itself done
        // under it, so it is either still serving or restarted here.
        std::lock_guard g(sinks_mutex_);
        if (!start_watcher()) {
            events->Release();
            return HRESULT_FROM_WIN32(ERROR_NOT_READY);
        }
        *cookie = ++last_cookie_;
        sinks_[*cookie] = events;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
        INetworkListManagerEvents* sink = nullptr;
        bool last = false;
        {
            std::lock_guard g(sinks_mutex_);
            auto it = sinks_.find(cookie);
            if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
            sink = it->second;
            sinks_.erase(it);
            last = sinks_.empty();
        }
        // A delivery running on the event thread ends before the sink is let go (unless
        // this is that thread, inside the delivery).
        if (std::this_thread::get_id() != watcher_id_.load()) {
            // Taken and dropped at once: getting the lock is the wait. The sink was erased first,
            // so a delivery that starts later no longer finds it.
            std::lock_guard wait_for_delivery(delivery_mutex_);
        }
        sink->Release();
        // The watcher thread cannot join itself; in that case watch finds the map empty after the
        // delivery and ends.
        if (last && std::this_thread::get_id() != watcher_id_.load()) {
            std::lock_guard life(lifecycle_mutex_);
            std::unique_lock g(sinks_mutex_);
            // Asked again under the lifecycle lock, as an Advise may have added a sink meanwhile.
            // sinks_mutex_ is let go before the join because the watcher may need it to finish;
            // the lifecycle lock still keeps a new Advise from starting a thread.
            if (sinks_.empty()) {
                g.unlock();
                stop_watcher();
            }
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** out) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }

private:
    // Subscribes before reading the value the events are compared with, so no change
    // after Advise returns goes unheard. Under the lifecycle and sinks locks.
    bool start_watcher() {
        if (watcher_.joinable() && !watcher_done_) return true;
        if (watcher_.joinable()) watcher_.join();  // done: it takes no lock any more
        watcher_id_ = std::thread::id();
        Fd events = route_socket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR);
        Fd stop(::eventfd(0, EFD_CLOEXEC));
        // No new descriptor has been stored yet, so a failure here or in the read below closes the
        // local ones and a later Advise can try again.
        if (events.get() < 0 || stop.get() < 0) return false;
        {
            std::lock_guard g(query_mutex_);
            const auto value = read_with(query_.get());
            if (!value) return false;
            // Written before the thread exists and afterwards only by that thread, so it needs no
            // lock of its own.
            last_value_ = *value;
        }
        events_ = std::move(events);
        stop_ = std::move(stop);
        watcher_done_ = false;
        watcher_ = std::thread([this] { watch(); });
        // The new thread cannot call a sink before this is set: deliver needs sinks_mutex_, which
        // Advise holds until it returns. Unadvise relies on the id to tell whether it runs inside
        // a delivery.
        watcher_id_ = watcher_.get_id();
        return true;
    }

    void stop_watcher() {
        if (!watcher_.joinable()) return;
        // Nothing reads the eventfd, so its counter stays nonzero and a stop written before the
        // thread reaches poll is still seen.
        const std::uint64_t one = 1;
        // An eventfd write of 1 cannot fail short of a closed descriptor.
        [[maybe_unused]] const ssize_t written = ::write(stop_.get(), &one, sizeof one);
        watcher_.join();
        watcher_id_ = std::thread::id();
        events_.reset();
        stop_.reset();
    }

    void watch() {
        alignas(nlmsghdr) char buffer[8192];
        for (;;) {
            pollfd fds[2] = {{events_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                std::lock_guard g(sinks_mutex_);
                watcher_done_ = true;
                return;
            }
            // Stop is looked at before the network socket, so a pending change does not hold up
            // the join with another delivery.
            if (fds[1].revents) break;
            // Any message (or an overrun: ENOBUFS) means: read the state again.
            while (::recv(events_.get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0 || errno == ENOBUFS) {
            }
            // A burst of messages costs one read, as the loop above has emptied the socket. A
            // change that arrives during the read wakes poll again.
            std::optional<NLM_CONNECTIVITY> read;
            {
                std::lock_guard g(query_mutex_);
                read = read_with(query_.get());
            }
            // A failed read tells nothing; the next message reads again.
            if (!read || *read == last_value_) continue;
            const NLM_CONNECTIVITY now = *read;
            last_value_ = now;
            deliver(now);
            std::lock_guard g(sinks_mutex_);
            if (sinks_.empty()) {  // the last sink left from inside its call
                watcher_done_ = true;
                return;
            }
        }
        watcher_done_ = true;
    }

    // Works from a copy so that sinks_mutex_ is free during the calls and a sink may call Unadvise
    // from inside its own. The copied pointers hold no reference, which is why each is looked up
    // again before use.
    void deliver(NLM_CONNECTIVITY value) {
        std::lock_guard delivery(delivery_mutex_);
        std::vector<std::pair<DWORD, INetworkListManagerEvents*>> targets;
        {
            std::lock_guard g(sinks_mutex_);
            for (auto& [cookie, sink] : sinks_) targets.emplace_back(cookie, sink);
        }
        for (auto& [cookie, sink] : targets) {
            {
                // Skip a sink unadvised (from inside an earlier call) since the copy.
                std::lock_guard g(sinks_mutex_);
                auto it = sinks_.find(cookie);
                if (it == sinks_.end() || it->second != sink) continue;
                // Keeps the sink alive through the call even if it unadvises itself, which
                // releases the reference held by sinks_.
                sink->AddRef();
            }
            sink->ConnectivityChanged(value);
            sink->Release();
        }
    }

    std::atomic<ULONG> refs_{1};
    Fd query_;
    std::mutex query_mutex_;
    std::mutex lifecycle_mutex_;
    std::mutex sinks_mutex_;
    std::mutex delivery_mutex_;
    std::map<DWORD, INetworkListManagerEvents*> sinks_;
    DWORD last_cookie_ = 0;
    Fd events_;
    Fd stop_;
    std::thread watcher_;
    std::atomic<std::thread::id> watcher_id_{};
    std::atomic<bool> watcher_done_{false};
    NLM_CONNECTIVITY last_value_ = NLM_CONNECTIVITY_DISCONNECTED;
};

}  // namespace

// The caller receives the first reference and gives it up with Release; null when the request
// socket cannot be opened.
INetworkListManager* new_network_list_manager() {
    Fd query = route_socket(0);
    if (query.get() < 0) return nullptr;
    return new NetworkListManager(std::move(query));
}

// A single read on a socket of its own, hence no lock. A failed read is reported as disconnected
// here, unlike in GetConnectivity, which returns an error.
NLM_CONNECTIVITY read_connectivity() {
    Fd query = route_socket(0);
    if (query.get() < 0) return NLM_CONNECTIVITY_DISCONNECTED;
    return read_with(query.get()).value_or(NLM_CONNECTIVITY_DISCONNECTED);
}

}  // namespace host::os
