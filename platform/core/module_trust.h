// Whether a file is one of the maker's trusted modules, and loading a library only
// after its file was accepted.
//
// The answer comes first from the maker's process-trust validation library (vyrdwta,
// interface "DwtValidationControl2" or "DwtValidationControl", asked only when the
// system core's registry key exists), then from the signer check with the built-in
// accepted names, pinned roots and blocked serials (host/trust/signer_check.h), which a trusted-module
// list newer than version 7 replaces (trusted_modules.h).
#pragma once

#include "host/win/types.h"

class IDwtValidationControl;

namespace Keelbase {

// One per process, made on first use.
class trust_verifier {
public:
    static trust_verifier& instance();

    // The system core level: 1504, or major * 100 + minor of "system_core_version" when
    // (major, minor) is at least (15, 4) ("16.2" is 1602).
    DWORD level() const { return level_; }
    bool has_validation() const { return validation_ != nullptr; }

    // 0 trusted, 87 null or empty path, 5 not trusted. A library path ("X.dll") is the
    // file the loader loads (libX.so); other paths are the files they name.
    DWORD verify(LPCWSTR path);

    // The set-up (the instance's constructor; tests).
    trust_verifier();
    ~trust_verifier();
    trust_verifier(const trust_verifier&) = delete;
    trust_verifier& operator=(const trust_verifier&) = delete;

private:
    DWORD level_ = 1504;
    IDwtValidationControl* validation_ = nullptr;
};

DWORD verify_file_trust(LPCWSTR path);
// LoadLibraryExW after verify_file_trust accepted the file; otherwise null with the
// verdict as the last error.
HMODULE load_library_trusted(LPCWSTR path, DWORD flags);

}  // namespace Keelbase
