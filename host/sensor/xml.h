// Sensor policies are read by the host layer's one XML reader (a DOCTYPE with a name only is
// ignored; an internal subset is refused).
#pragma once

#include "host/xml/xml.h"

namespace host::sensor::xml {

using host::xml::Element;
using host::xml::kMaxDepth;
using host::xml::kMaxDocumentBytes;
using host::xml::ParseResult;

inline ParseResult parse(std::string_view document) { return host::xml::parse(document); }

}  // namespace host::sensor::xml
