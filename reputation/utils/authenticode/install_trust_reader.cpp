// Linked into a program or library by halvo_embedded_signatures(): its host/trust reads
// embedded signatures from start.
#include "reputation/utils/authenticode/trust_reader.h"

namespace {
[[maybe_unused]] const bool installed = (Tarvex::LibTrust::InstallEmbeddedSignatureReader(), true);
}  // namespace
