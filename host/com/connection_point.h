// Connection points (in-process only): a source object hands out one connection point
// per outgoing interface; a sink is advised with a cookie and unadvised by it. Apart
// from interfaces.h so that a host library can serve them without linking COM.
#pragma once

#include "host/com/unknown.h"
struct IConnectionPointContainer;
struct IEnumConnections;
struct IEnumConnectionPoints;
struct IConnectionPoint : IUnknown {
    static constexpr IID iid = host::win::make_guid("B196B286-BAB4-101A-B69C-00AA00341D07");
    virtual HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
    virtual HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) = 0;

protected:
    ~IConnectionPoint() = default;
};
inline constexpr IID IID_IConnectionPoint = IConnectionPoint::iid;
struct IConnectionPointContainer : IUnknown {
    static constexpr IID iid = host::win::make_guid("B196B284-BAB4-101A-B69C-00AA00341D07");
    virtual HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;

protected:
    ~IConnectionPointContainer() = default;
};
inline constexpr IID IID_IConnectionPointContainer = IConnectionPointContainer::iid;
// Connection-point results (interface-specific codes, so not in host/win's table).
inline constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200u);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040202u);
