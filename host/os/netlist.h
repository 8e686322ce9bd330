// The Network List Manager: the machine's connectivity as one NLM_CONNECTIVITY value,
// and change events to advised sinks. A built-in class of host/com (CoCreateInstance of
// CLSID_NetworkListManager, in-process), read from rtnetlink.
//
// The machine is disconnected (0) exactly when no link other than loopback is up and
// running with a global address (IPv4 or IPv6 of universe scope); otherwise the value
// has NLM_CONNECTIVITY_IPV4_INTERNET and/or NLM_CONNECTIVITY_IPV6_INTERNET for the
// families that have one. The object reads the network namespace of the thread that
// creates it. Events come from a thread of the object's own, started by the first
// Advise and ended with the last Unadvise or the object: a sink's ConnectivityChanged
// runs on that thread (an apartment waiting without a message loop still hears them),
// once per change of the value, never after its Unadvise returned (except on the event
// thread itself, which may Unadvise from inside the call).
#pragma once

#include "host/com/connection_point.h"
#include "host/com/oleauto.h"
#include "host/com/unknown.h"

using NLM_CONNECTIVITY = int;
inline constexpr NLM_CONNECTIVITY NLM_CONNECTIVITY_DISCONNECTED = 0;
inline constexpr NLM_CONNECTIVITY NLM_CONNECTIVITY_IPV4_NOTRAFFIC = 0x1;
inline constexpr NLM_CONNECTIVITY NLM_CONNECTIVITY_IPV6_NOTRAFFIC = 0x2;
inline constexpr NLM_CONNECTIVITY NLM_CONNECTIVITY_IPV4_SUBNET = 0x10;
inline constexpr NLM_CONNECTIVITY NLM_CONNECTIVITY_IPV4_LOCALNETWORK = 0x20;
inline constexpr NLM_CONNECTIVITY NLM_CONNECTIVITY_IPV4_INTERNET = 0x40;
inline constexpr NLM_CONNECTIVITY NLM_CONNECTIVITY_IPV6_SUBNET = 0x100;
inline constexpr NLM_CONNECTIVITY NLM_CONNECTIVITY_IPV6_LOCALNETWORK = 0x200;
inline constexpr NLM_CONNECTIVITY NLM_CONNECTIVITY_IPV6_INTERNET = 0x400;

// The manager (in-process only): what the system reads of it.
struct INetworkListManager : IUnknown {
    static constexpr IID iid = host::win::make_guid("DCB00000-570F-4A9B-8D69-199FDBA5723B");
    // The current value, read from the kernel now; HRESULT_FROM_WIN32(ERROR_NOT_READY)
    // when the kernel could not be asked (not knowing is not "disconnected").
    virtual HRESULT STDMETHODCALLTYPE GetConnectivity(NLM_CONNECTIVITY* pConnectivity) = 0;
    // VARIANT_TRUE (-1) when connected at all / with an Internet-scope address.
    virtual HRESULT STDMETHODCALLTYPE IsConnected(VARIANT_BOOL* pbIsConnected) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsConnectedToInternet(VARIANT_BOOL* pbIsConnected) = 0;

protected:
    ~INetworkListManager() = default;
};
inline constexpr IID IID_INetworkListManager = INetworkListManager::iid;

// The sink of connectivity events (the outgoing interface of the manager's connection
// point).
struct INetworkListManagerEvents : IUnknown {
    static constexpr IID iid = host::win::make_guid("DCB00001-570F-4A9B-8D69-199FDBA5723B");
    virtual HRESULT STDMETHODCALLTYPE ConnectivityChanged(NLM_CONNECTIVITY newConnectivity) = 0;

protected:
    ~INetworkListManagerEvents() = default;
};
inline constexpr IID IID_INetworkListManagerEvents = INetworkListManagerEvents::iid;

inline constexpr CLSID CLSID_NetworkListManager = host::win::make_guid("DCB00C01-570F-4A9B-8D69-199FDBA5723B");

namespace host::os {

// A new manager object (reference count 1), or null when no rtnetlink socket could be
// opened. host/com's class object for CLSID_NetworkListManager makes these.
INetworkListManager* new_network_list_manager();

// The value now, read once (no object, no thread): for tools and tests (0 when it
// cannot be read).
NLM_CONNECTIVITY read_connectivity();

}  // namespace host::os
