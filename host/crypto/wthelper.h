// The WinVerifyTrust helpers that read a verification's state (WTHelper*), over the verdict
// host/trust keeps between WTD_STATEACTION_VERIFY and WTD_STATEACTION_CLOSE.
//
// The provider data of a state lists every signer of the verdict (the one that decided the
// verdict first), each with its certificate chain as far as it was built (leaf first) and
// its CMS signer information (issuer and serial number of the signer's certificate), and
// one memory store holding every certificate of the verdict. Signers have no
// counter-signers: our detached signatures carry no countersignature or time stamp.
// The data belongs to the state and must not be used after its WTD_STATEACTION_CLOSE.
// Windows x64 layouts with static_asserts; only the members named here are filled.
#pragma once

#include <cstddef>

#include "host/crypto/cert.h"
#include "host/win/guid.h"
#include "host/win/time.h"
#include "host/win/types.h"

struct CRYPT_ATTRIBUTES {
    DWORD cAttr;
    void* rgAttr;
};
static_assert(sizeof(CRYPT_ATTRIBUTES) == 16);

struct CMSG_SIGNER_INFO {
    DWORD dwVersion;
    CERT_NAME_BLOB Issuer;
    CRYPT_INTEGER_BLOB SerialNumber;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
    CRYPT_DATA_BLOB EncryptedHash;
    CRYPT_ATTRIBUTES AuthAttrs;
    CRYPT_ATTRIBUTES UnauthAttrs;
};
static_assert(sizeof(CMSG_SIGNER_INFO) == 136);
static_assert(offsetof(CMSG_SIGNER_INFO, Issuer) == 8);
static_assert(offsetof(CMSG_SIGNER_INFO, SerialNumber) == 24);
static_assert(offsetof(CMSG_SIGNER_INFO, HashAlgorithm) == 40);
static_assert(offsetof(CMSG_SIGNER_INFO, EncryptedHash) == 88);
static_assert(offsetof(CMSG_SIGNER_INFO, UnauthAttrs) == 120);

struct CRYPT_PROVIDER_CERT {
    DWORD cbStruct;
    PCCERT_CONTEXT pCert;
    BOOL fCommercial;
    BOOL fTrustedRoot;
    BOOL fSelfSigned;
    BOOL fTestCert;
    DWORD dwRevokedReason;
    DWORD dwConfidence;
    DWORD dwError;
    void* pTrustListContext;
    BOOL fTrustListSignerCert;
    const void* pCtlContext;
    DWORD dwCtlError;
    BOOL fIsCyclic;
    CERT_CHAIN_ELEMENT* pChainElement;
};
static_assert(sizeof(CRYPT_PROVIDER_CERT) == 88);
static_assert(offsetof(CRYPT_PROVIDER_CERT, pCert) == 8);
static_assert(offsetof(CRYPT_PROVIDER_CERT, dwError) == 40);
static_assert(offsetof(CRYPT_PROVIDER_CERT, pTrustListContext) == 48);
static_assert(offsetof(CRYPT_PROVIDER_CERT, pChainElement) == 80);

struct CRYPT_PROVIDER_SGNR {
    DWORD cbStruct;
    FILETIME sftVerifyAsOf;
    DWORD csCertChain;
    CRYPT_PROVIDER_CERT* pasCertChain;
    DWORD dwSignerType;
    CMSG_SIGNER_INFO* psSigner;
    DWORD dwError;
    DWORD csCounterSigners;
    CRYPT_PROVIDER_SGNR* pasCounterSigners;
    PCCERT_CHAIN_CONTEXT pChainContext;
};
static_assert(sizeof(CRYPT_PROVIDER_SGNR) == 64);
static_assert(offsetof(CRYPT_PROVIDER_SGNR, sftVerifyAsOf) == 4);
static_assert(offsetof(CRYPT_PROVIDER_SGNR, csCertChain) == 12);
static_assert(offsetof(CRYPT_PROVIDER_SGNR, pasCertChain) == 16);
static_assert(offsetof(CRYPT_PROVIDER_SGNR, psSigner) == 32);
static_assert(offsetof(CRYPT_PROVIDER_SGNR, dwError) == 40);
static_assert(offsetof(CRYPT_PROVIDER_SGNR, csCounterSigners) == 44);
static_assert(offsetof(CRYPT_PROVIDER_SGNR, pasCounterSigners) == 48);
static_assert(offsetof(CRYPT_PROVIDER_SGNR, pChainContext) == 56);

struct WINTRUST_DATA;

struct CRYPT_PROVIDER_DATA {
    DWORD cbStruct;
    WINTRUST_DATA* pWintrustData;
    BOOL fOpenedFile;
    HWND hWndParent;
    GUID* pgActionID;
    ULONG_PTR hProv;
    DWORD dwError;
    DWORD dwRegSecuritySettings;
    DWORD dwRegPolicySettings;
    void* psPfns;
    DWORD cdwTrustStepErrors;
    DWORD* padwTrustStepErrors;
    DWORD chStores;
    HCERTSTORE* pahStores;
    DWORD dwEncoding;
    void* hMsg;
    DWORD csSigners;
    CRYPT_PROVIDER_SGNR* pasSigners;
    DWORD csProvPrivData;
    void* pasProvPrivData;
    DWORD dwSubjectChoice;
    void* pPDSip;
    char* pszUsageOID;
    BOOL fRecallWithState;
    FILETIME sftSystemTime;
    char* pszCTLSignerUsageOID;
    DWORD dwProvFlags;
    DWORD dwFinalError;
    void* pRequestUsage;
    DWORD dwTrustPubSettings;
    DWORD dwUIStateFlags;
    void* pSigState;
    void* pSigSettings;
};
static_assert(sizeof(CRYPT_PROVIDER_DATA) == 240);
static_assert(offsetof(CRYPT_PROVIDER_DATA, pWintrustData) == 8);
static_assert(offsetof(CRYPT_PROVIDER_DATA, hProv) == 40);
static_assert(offsetof(CRYPT_PROVIDER_DATA, dwError) == 48);
static_assert(offsetof(CRYPT_PROVIDER_DATA, psPfns) == 64);
static_assert(offsetof(CRYPT_PROVIDER_DATA, chStores) == 88);
static_assert(offsetof(CRYPT_PROVIDER_DATA, pahStores) == 96);
static_assert(offsetof(CRYPT_PROVIDER_DATA, dwEncoding) == 104);
static_assert(offsetof(CRYPT_PROVIDER_DATA, hMsg) == 112);
static_assert(offsetof(CRYPT_PROVIDER_DATA, csSigners) == 120);
static_assert(offsetof(CRYPT_PROVIDER_DATA, pasSigners) == 128);
static_assert(offsetof(CRYPT_PROVIDER_DATA, dwSubjectChoice) == 152);
static_assert(offsetof(CRYPT_PROVIDER_DATA, pszUsageOID) == 168);
static_assert(offsetof(CRYPT_PROVIDER_DATA, sftSystemTime) == 180);
static_assert(offsetof(CRYPT_PROVIDER_DATA, pszCTLSignerUsageOID) == 192);
static_assert(offsetof(CRYPT_PROVIDER_DATA, dwFinalError) == 204);
static_assert(offsetof(CRYPT_PROVIDER_DATA, pSigSettings) == 232);

// Null (ERROR_INVALID_HANDLE) for a handle that is not a live verification state.
CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE state);
// The signer at `signer_index`, or its counter-signer at `counter_index` when
// `counter_signer` is set; null, with ERROR_INVALID_PARAMETER as the last error, when
// there is none.
CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* data, DWORD signer_index,
                                                    BOOL counter_signer, DWORD counter_index);
// The certificate at `index` of the signer's chain (0 the signer's own), or null.
CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* signer, DWORD index);
