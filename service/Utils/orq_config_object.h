// The suite's configuration object: QvOrqCfg.dll loaded from the product family's
// install folder, its root object kept for the whole process.
#pragma once

#include "host/suitecfg/suitecfg.h"

namespace halvo {

// Loads the library (after its signature check), hands it our registry calls, and keeps
// the object "QvOrqCfgGetObject" returns. S_OK; the load's or look-up's HRESULT;
// E_INVALIDARG when the export gives no object.
HRESULT load_orq_config_object();
// The kept object, null before a successful load.
IQvOrqCfg* orq_config_object();

}  // namespace halvo
