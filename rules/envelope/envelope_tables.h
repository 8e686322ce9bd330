// The process-envelope policy: ten constant tables of rows, one per group of applications
// that the envelope rules confine, in the order their rows are tried.
#pragma once

#include <cstddef>
#include <span>

#include "rules/envelope/envelope_core.h"

namespace rvn_content {

extern const EnvelopeSubRule EnvelopeTable_AdobeApps[10];
extern const EnvelopeSubRule EnvelopeTable_AnyCategory[1];
extern const EnvelopeSubRule EnvelopeTable_Browser[7];
extern const EnvelopeSubRule EnvelopeTable_Cmd[1];
extern const EnvelopeSubRule EnvelopeTable_Editors[6];
extern const EnvelopeSubRule EnvelopeTable_EmailClients[8];
extern const EnvelopeSubRule EnvelopeTable_Mshta[1];
extern const EnvelopeSubRule EnvelopeTable_Network[10];
extern const EnvelopeSubRule EnvelopeTable_OfficeApps[15];
extern const EnvelopeSubRule EnvelopeTable_Rundll32[1];

}  // namespace rvn_content
