// The classes of the checked-creation tests: served by the local test server
// (trusted_com_peer) and by the in-process test library (fixtures/trusted_com_inproc.cpp,
// which declares the same layouts by hand, as an outside library would).
#pragma once

#include "host/com/com.h"

namespace trusted_com_probe {

// Local server: its class object answers IQvClassFactory only.
inline constexpr CLSID CLSID_LocalProbe = host::win::make_guid("10120A91-712F-4AF9-ABBC-C437303FF689");
inline constexpr GUID APPID_LocalProbe = host::win::make_guid("77273247-E31C-4936-B375-E0E6CFF43088");
// In-process: IQvClassFactory; the older variant only; IClassFactory only.
inline constexpr CLSID CLSID_InprocProbe = host::win::make_guid("3EEFB944-01DE-4EA3-A12D-07EA1A3F445F");
inline constexpr CLSID CLSID_InprocProbeOld = host::win::make_guid("024D02ED-D12D-4399-9AD0-CA46E8533BB0");
inline constexpr CLSID CLSID_InprocProbePlain = host::win::make_guid("988E39FA-8594-4E7D-835A-F9E6743E6D1B");

// Value answers 7 from the local server, 8 from the in-process library.
#define HALVO_ICoreTrustProbe_METHODS(M) M(Value, (retval, LONG, value))
HALVO_COM_INTERFACE(ICoreTrustProbe, IUnknown, "E773A2B5-C6B9-455B-9D0D-C16F044E6F56",
                    HALVO_ICoreTrustProbe_METHODS)

}  // namespace trusted_com_probe
