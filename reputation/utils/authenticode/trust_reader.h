// host/trust's reader of embedded signatures, over this core's containers: the container,
// its signature bytes and its digest come from here; the message, signers, chain, pinned
// root, validity and usage stay host/trust's checks. A library of its own
// (`rvn_trust_reader`), so the core itself does not depend on host/trust.
#pragma once

#include <cstdint>
#include <memory>

#include "host/trust/embedded.h"

namespace Tarvex::LibTrust {

// Opens bytes as an installer package, a cabinet or a PE image (OpenSigned), reading
// them where the container needs them; null when they are none of these.
std::unique_ptr<host::trust::EmbeddedContainer> OpenEmbeddedSignature(std::shared_ptr<host::trust::Content> content);

// Installs OpenEmbeddedSignature as the calling program's (or library's) host/trust
// reader. Programs call it at start; halvo_embedded_signatures(<target>) in CMake links
// a static initialiser that does.
void InstallEmbeddedSignatureReader();

}  // namespace Tarvex::LibTrust
