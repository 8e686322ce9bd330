// The implementation behind nqa::crypto, with its trust call open to tests (which count
// the verification states it opens and closes).
#pragma once

#include <memory>

#include "host/win/guid.h"
#include "host/win/types.h"
#include "vazavozer/crypto/crypto.h"

namespace nqa {

using win_verify_trust_fn = LONG (*)(HWND window, GUID* action, void* data);

// A new instance (not the process-wide one) whose signature checks call `verify`.
std::shared_ptr<crypto> make_crypto_with(win_verify_trust_fn verify);

}  // namespace nqa
