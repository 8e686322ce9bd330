/*
 * Runs a file signature check behind the WinVerifyTrust calling convention: the caller's
 * structures are checked by their declared sizes, the system path is turned into a Linux one, and
 * verify_file's status comes back as an HRESULT. With WTD_STATEACTION_VERIFY the verdict moves to
 * the heap and its address becomes the state handle. verdict_from_state resolves that handle until
 * a WTD_STATEACTION_CLOSE call frees the verdict.
 */
#include "host/trust/wintrust.h"

#include <memory>
#include <mutex>
#include <set>

#include "host/text/utf.h"
#include "host/trust/system_path.h"
#include "host/trust/trust.h"
#include "host/win/errors.h"

namespace host::trust {
namespace {

// The verdicts kept between WTD_STATEACTION_VERIFY and WTD_STATEACTION_CLOSE.
struct States {
    std::mutex mutex;
    std::set<const Verdict*> live;
};
States& states() {
    // Never deleted, so calls made during static destruction still find a usable mutex and set.
    static auto* s = new States;
    return *s;
}

}  // namespace

const Verdict* verdict_from_state(HANDLE state) {
    auto& s = states();
    std::lock_guard lock(s.mutex);
    // The handle is only compared as an address, so a null or closed one gives nullptr. The lock
    // ends on return; the result stays valid only until its handle is closed.
    auto it = s.live.find(static_cast<const Verdict*>(state));
    return it == s.live.end() ? nullptr : *it;
}

}  // namespace host::trust

LONG WinVerifyTrust(HWND, GUID* pgActionID, LPVOID pWVTData) {
    using namespace host::trust;
    auto* data = static_cast<WINTRUST_DATA*>(pWVTData);
    if (!pgActionID || !data || data->cbStruct < offsetof(WINTRUST_DATA, hWVTStateData) + sizeof(HANDLE))
        return E_INVALIDARG;
    if (*pgActionID != WINTRUST_ACTION_GENERIC_VERIFY_V2) return TRUST_E_PROVIDER_UNKNOWN;

    if (data->dwStateAction == WTD_STATEACTION_CLOSE) {
        auto& s = states();
        // Declared outside the locked block so that the verdict is destroyed after the mutex is
        // released. An unknown handle frees nothing and still gets S_OK.
        std::unique_ptr<const Verdict> kept;
        {
            std::lock_guard lock(s.mutex);
            auto it = s.live.find(static_cast<const Verdict*>(data->hWVTStateData));
            if (it != s.live.end()) {
                kept.reset(*it);
                s.live.erase(it);
            }
        }
        data->hWVTStateData = nullptr;
        return S_OK;
    }

    if (data->dwUnionChoice != WTD_CHOICE_FILE) return TRUST_E_SUBJECT_FORM_UNKNOWN;
    const WINTRUST_FILE_INFO* file = data->pFile;
    if (!file || file->cbStruct < offsetof(WINTRUST_FILE_INFO, hFile) || !file->pcwszFilePath) return E_INVALIDARG;
    auto path = linux_path_from_system(std::u16string_view(file->pcwszFilePath,
                                                           host::text::wcslen16(file->pcwszFilePath)));
    if (!path) return CRYPT_E_FILE_ERROR;

    Options options;
    // This field lies beyond the size required above, so a shorter structure counts as having no
    // flags.
    DWORD prov = data->cbStruct >= offsetof(WINTRUST_DATA, dwProvFlags) + sizeof(DWORD) ? data->dwProvFlags : 0;
    options.hash_only = (prov & WTD_HASH_ONLY_FLAG) != 0;
    options.no_usage_check = (prov & WTD_NO_POLICY_USAGE_FLAG) != 0;
    WINTRUST_SIGNATURE_SETTINGS* settings =
        data->cbStruct >= offsetof(WINTRUST_DATA, pSignatureSettings) + sizeof(void*) ? data->pSignatureSettings : nullptr;
    if (settings) {
        if (settings->cbStruct < offsetof(WINTRUST_SIGNATURE_SETTINGS, dwVerifiedSigIndex) + sizeof(DWORD))
            return E_INVALIDARG;
        if (settings->dwFlags & WSS_VERIFY_SPECIFIC) options.signature = settings->dwIndex;
    }
    Verdict verdict = verify_file(*path, options);
    HRESULT hr = verdict.hresult();
    if (settings) {
        if (settings->dwFlags & WSS_GET_SECONDARY_SIG_COUNT)
            settings->cSecondarySigs = static_cast<DWORD>(verdict.nested_signatures);
        // With 2 nested signatures, indexes 0 to 2 are reported; 3 leaves the field untouched.
        if (options.signature <= verdict.nested_signatures)
            settings->dwVerifiedSigIndex = static_cast<DWORD>(options.signature);
    }
    if (data->dwStateAction == WTD_STATEACTION_VERIFY) {
        auto kept = std::make_unique<const Verdict>(std::move(verdict));
        auto& s = states();
        std::lock_guard lock(s.mutex);
        // Failed verdicts are kept too, so they also need a close. Inserting before release()
        // leaves the verdict owned if the insert throws.
        s.live.insert(kept.get());
        data->hWVTStateData = const_cast<Verdict*>(kept.release());
    }
    return hr;
}
