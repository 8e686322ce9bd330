// The named events the server's monitors and a scan's activity monitor share: the power
// pair, which the platform's power notifier sets, and this process's connected-standby
// pair.
#pragma once

#include "host/win/types.h"

namespace halvo {

// "Power" + the object name of ("Plugin" | "Plugout", computer name): set while on mains
// power, and while on battery. Handles held in the outputs are closed first; either may
// be missing after a failure.
void OpenPowerEvents(HANDLE* plug_in, HANDLE* plug_out);
// "Global\QvODSOn-" / "Global\QvODSOff-" + the object name of (a fixed id, this process's
// id in lower-case hex): the connected-standby pair of this process.
HRESULT GenerateCSEvents(HANDLE* on, HANDLE* off);

}  // namespace halvo
