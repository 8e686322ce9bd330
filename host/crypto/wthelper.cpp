/*
 * Turns a live verification state's verdict into the Windows provider-data structures and keeps
 * the result cached per state handle. WTHelperProvDataFromStateData looks the verdict up, builds
 * or reuses the cached entry and returns a pointer into it; the other two helpers only index into
 * the arrays reached from that pointer. The cache is one process-wide table behind a mutex, which
 * is held during lookup and building but not while callers read the returned data.
 */
#include "host/crypto/wthelper.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "host/trust/trust.h"
#include "host/trust/wintrust.h"
#include "host/win/errors.h"

namespace {

using host::trust::Verdict;

// The provider data of one verification state and everything it points at.
struct ProvData {
    // Points into the members below, which is why copying is deleted.
    CRYPT_PROVIDER_DATA data{};
    HCERTSTORE store = nullptr;
    HCERTSTORE stores[1] = {};
    std::vector<CRYPT_PROVIDER_SGNR> signers;
    std::vector<CMSG_SIGNER_INFO> infos;
    std::vector<std::vector<CRYPT_PROVIDER_CERT>> chains;
    std::string fingerprint;

    ProvData() = default;
    ProvData(const ProvData&) = delete;
    ProvData& operator=(const ProvData&) = delete;
    ~ProvData() {
        // Each chain entry holds its own certificate reference, so these are released before the
        // store is closed.
        for (auto& chain : chains)
            for (auto& c : chain) CertFreeCertificateContext(c.pCert);
        CertCloseStore(store, 0);
    }
};

// What the provider data is made from: a state handle whose verdict was closed and whose
// address came back for another verdict is told apart by it.
std::string fingerprint_of(const Verdict& v) {
    // The verdict's status, then for each signer a bar, its status and the raw SHA-256 of each
    // chain certificate. Status 0 with one signer of status 0 and two certificates gives "0|0"
    // plus the two digests.
    std::string f = std::to_string(static_cast<int>(v.status));
    for (const auto& s : v.signers) {
        f += '|' + std::to_string(static_cast<int>(s.status));
        for (const auto& c : s.chain) f.append(reinterpret_cast<const char*>(c.sha256.data()), c.sha256.size());
    }
    return f;
}

FILETIME now() { return host::win::filetime_from_system_clock(std::chrono::system_clock::now()); }

std::unique_ptr<ProvData> build(const Verdict& v) {
    auto p = std::make_unique<ProvData>();
    p->fingerprint = fingerprint_of(v);
    p->store = CertOpenStore(CERT_STORE_PROV_MEMORY, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, nullptr);
    if (!p->store) throw std::bad_alloc();
    p->stores[0] = p->store;

    // The signer that decided the verdict first, then the others in their order.
    std::vector<const host::trust::Signer*> order;
    // With verdict status 5 and signer statuses 0, 5, 5 the order becomes second, first, third. If
    // no signer has the verdict's status, the original order stays.
    for (const auto& s : v.signers)
        if (s.status == v.status) {
            order.push_back(&s);
            break;
        }
    for (const auto& s : v.signers)
        if (order.empty() || &s != order.front()) order.push_back(&s);

    // Sized once up front: the loop stores addresses of elements, and a later resize would leave
    // them dangling.
    p->signers.resize(order.size());
    p->infos.resize(order.size());
    p->chains.resize(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto& s = *order[i];
        auto& chain = p->chains[i];
        for (const auto& c : s.chain) {
            PCCERT_CONTEXT ctx = nullptr;
            // A certificate shared by several signers is stored once, yet each chain entry gets a
            // context of its own to free.
            if (!CertAddEncodedCertificateToStore(p->store, X509_ASN_ENCODING, c.der.data(),
                                                  static_cast<DWORD>(c.der.size()), CERT_STORE_ADD_USE_EXISTING, &ctx))
                break;  // a certificate we cannot read ends the chain there
            CRYPT_PROVIDER_CERT pc{};
            pc.cbStruct = sizeof pc;
            pc.pCert = ctx;
            // Judged by equal names alone; the trusted-root flag also needs the pinned SHA-1.
            pc.fSelfSigned = c.subject == c.issuer;
            pc.fTrustedRoot = pc.fSelfSigned && c.sha1 == host::trust::pinned_root_sha1();
            chain.push_back(pc);
        }
        CMSG_SIGNER_INFO& info = p->infos[i];
        if (!chain.empty()) {
            // Copies only the blob's size and pointer; the bytes stay in the leaf's context, which
            // the chain keeps alive. With an empty chain both blobs stay zero.
            info.Issuer = chain.front().pCert->pCertInfo->Issuer;
            info.SerialNumber = chain.front().pCert->pCertInfo->SerialNumber;
        }
        CRYPT_PROVIDER_SGNR& sg = p->signers[i];
        sg.cbStruct = sizeof sg;
        sg.sftVerifyAsOf = s.signing_time ? host::win::filetime_from_system_clock(*s.signing_time) : now();
        sg.csCertChain = static_cast<DWORD>(chain.size());
        // Taken only after the chain is complete, since push_back may move its elements.
        sg.pasCertChain = chain.empty() ? nullptr : chain.data();
        sg.psSigner = &info;
        sg.dwError = static_cast<DWORD>(host::trust::to_hresult(s.status));
    }

    CRYPT_PROVIDER_DATA& d = p->data;
    d.cbStruct = sizeof d;
    d.chStores = 1;
    d.pahStores = p->stores;
    d.dwEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    d.csSigners = static_cast<DWORD>(p->signers.size());
    d.pasSigners = p->signers.empty() ? nullptr : p->signers.data();
    d.dwSubjectChoice = WTD_CHOICE_FILE;
    d.sftSystemTime = now();
    d.dwFinalError = static_cast<DWORD>(v.hresult());
    return p;
}

struct Table {
    std::mutex mutex;
    std::map<HANDLE, std::unique_ptr<ProvData>> entries;
};
Table& table() {
    static auto* t = new Table;  // never destroyed: states may be read during exit
    return *t;
}

}  // namespace

CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE state) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    // Data of states closed since the last call goes now.
    for (auto it = t.entries.begin(); it != t.entries.end();)
        it = host::trust::verdict_from_state(it->first) ? std::next(it) : t.entries.erase(it);
    // Looked up after the sweep, so data of closed states is freed even when this handle proves
    // invalid.
    const Verdict* verdict = host::trust::verdict_from_state(state);
    if (!verdict) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto& entry = t.entries[state];
    try {
        // An unchanged verdict returns the same pointer as before. A rebuild frees the old data,
        // so pointers obtained earlier for this handle become invalid.
        if (!entry || entry->fingerprint != fingerprint_of(*verdict)) entry = build(*verdict);
    } catch (const std::bad_alloc&) {
        // Also removes the empty entry that operator[] may have just inserted.
        t.entries.erase(state);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return &entry->data;
}

CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* data, DWORD signer_index,
                                                    BOOL counter_signer, DWORD counter_index) {
    if (!data || signer_index >= data->csSigners) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    CRYPT_PROVIDER_SGNR* signer = &data->pasSigners[signer_index];
    if (!counter_signer) return signer;
    // build leaves the counter-signer count at zero, so for its data any such request ends here.
    if (counter_index >= signer->csCounterSigners) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &signer->pasCounterSigners[counter_index];
}

CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* signer, DWORD index) {
    // Unlike the signer lookup, this leaves the last error untouched. The bound check also covers
    // an empty chain, whose array pointer is null.
    if (!signer || index >= signer->csCertChain) return nullptr;
    return &signer->pasCertChain[index];
}
