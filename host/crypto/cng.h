// CNG (BCrypt) calls, backed by OpenSSL 3.
//
// What is here: the AES provider in CBC mode, symmetric keys made from a secret of 16,
// 24 or 32 bytes, and encryption and decryption with or without PKCS#7 block padding;
// the hash providers MD5, SHA1, SHA256, SHA384 and SHA512, plain or keyed (HMAC, opened
// with BCRYPT_ALG_HANDLE_HMAC_FLAG), fed piece by piece.
// Results are NTSTATUS values with their Windows numbers (host/win/ntstatus.h).
//
// Handles are opaque numbers kept in a process-wide table: a closed, destroyed or
// made-up handle answers STATUS_INVALID_HANDLE, never a crash. A key may be used from
// several threads at once; each call has its own cipher context. Key material is wiped
// when the key is destroyed. Closing the provider does not invalidate its keys.
//
// Windows behaviour kept:
//  - a size query (null output) answers the size and STATUS_SUCCESS; a short output
//    buffer answers the needed size with STATUS_BUFFER_TOO_SMALL;
//  - without padding, the input must be whole blocks (STATUS_INVALID_BUFFER_SIZE);
//    decryption of padded data reports the ciphertext's size on a size query, and
//    padding that does not check out is STATUS_DATA_ERROR;
//  - the IV buffer is updated in place to the last ciphertext block, so consecutive
//    calls with the same buffer chain; a null IV is 16 zero bytes;
//  - the key object buffer may be null (the key keeps its own storage); one that is
//    given must hold "ObjectLength" bytes.
// Other chaining modes, algorithms and properties answer STATUS_NOT_SUPPORTED or
// STATUS_NOT_FOUND.
#pragma once

#include "host/win/ntstatus.h"
#include "host/win/types.h"

using BCRYPT_HANDLE = void*;
using BCRYPT_ALG_HANDLE = void*;
using BCRYPT_KEY_HANDLE = void*;
using BCRYPT_HASH_HANDLE = void*;

inline constexpr WCHAR BCRYPT_AES_ALGORITHM[] = u"AES";
inline constexpr WCHAR BCRYPT_MD5_ALGORITHM[] = u"MD5";
inline constexpr WCHAR BCRYPT_SHA1_ALGORITHM[] = u"SHA1";
inline constexpr WCHAR BCRYPT_SHA256_ALGORITHM[] = u"SHA256";
inline constexpr WCHAR BCRYPT_SHA384_ALGORITHM[] = u"SHA384";
inline constexpr WCHAR BCRYPT_SHA512_ALGORITHM[] = u"SHA512";
inline constexpr WCHAR BCRYPT_CHAINING_MODE[] = u"ChainingMode";
inline constexpr WCHAR BCRYPT_CHAIN_MODE_CBC[] = u"ChainingModeCBC";
inline constexpr WCHAR BCRYPT_CHAIN_MODE_ECB[] = u"ChainingModeECB";
inline constexpr WCHAR BCRYPT_CHAIN_MODE_CFB[] = u"ChainingModeCFB";
inline constexpr WCHAR BCRYPT_CHAIN_MODE_CCM[] = u"ChainingModeCCM";
inline constexpr WCHAR BCRYPT_CHAIN_MODE_GCM[] = u"ChainingModeGCM";
inline constexpr WCHAR BCRYPT_BLOCK_LENGTH[] = u"BlockLength";
inline constexpr WCHAR BCRYPT_OBJECT_LENGTH[] = u"ObjectLength";
inline constexpr WCHAR BCRYPT_HASH_LENGTH[] = u"HashDigestLength";
inline constexpr WCHAR BCRYPT_HASH_BLOCK_LENGTH[] = u"HashBlockLength";

inline constexpr ULONG BCRYPT_BLOCK_PADDING = 0x00000001;
inline constexpr ULONG BCRYPT_ALG_HANDLE_HMAC_FLAG = 0x00000008;
inline constexpr ULONG BCRYPT_HASH_REUSABLE_FLAG = 0x00000020;

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR algorithm_id, LPCWSTR implementation,
                                     ULONG flags);
NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags);

// "BlockLength" (provider or key, a ULONG), "ObjectLength" (provider, a ULONG) and
// "ChainingMode" (provider or key, a zero-terminated wide text); for hash providers and
// hash objects "HashDigestLength" and "HashBlockLength" (ULONGs), and "ObjectLength"
// on the provider.
NTSTATUS BCryptGetProperty(BCRYPT_HANDLE object, LPCWSTR property, UCHAR* output, ULONG output_size,
                           ULONG* result, ULONG flags);
// "ChainingMode" on a provider (for keys made afterwards) or on a key. The value is a
// wide text; its size in bytes may or may not count the terminator.
NTSTATUS BCryptSetProperty(BCRYPT_HANDLE object, LPCWSTR property, UCHAR* input, ULONG input_size, ULONG flags);

NTSTATUS BCryptGenerateSymmetricKey(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE* key, UCHAR* key_object,
                                    ULONG key_object_size, UCHAR* secret, ULONG secret_size, ULONG flags);
NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE key);

// `padding_info` must be null (symmetric keys take none); `flags` is 0 or
// BCRYPT_BLOCK_PADDING. Input and output may be the same buffer.
NTSTATUS BCryptEncrypt(BCRYPT_KEY_HANDLE key, UCHAR* input, ULONG input_size, void* padding_info, UCHAR* iv,
                       ULONG iv_size, UCHAR* output, ULONG output_size, ULONG* result, ULONG flags);
NTSTATUS BCryptDecrypt(BCRYPT_KEY_HANDLE key, UCHAR* input, ULONG input_size, void* padding_info, UCHAR* iv,
                       ULONG iv_size, UCHAR* output, ULONG output_size, ULONG* result, ULONG flags);

// A hash object on a hash provider; `secret` is the HMAC key (any length, may be empty)
// and must be absent for a plain digest. `flags` is 0 or BCRYPT_HASH_REUSABLE_FLAG. The
// hash object buffer may be null; one that is given must hold "ObjectLength" bytes.
NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, UCHAR* hash_object,
                          ULONG hash_object_size, UCHAR* secret, ULONG secret_size, ULONG flags);
NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, UCHAR* input, ULONG input_size, ULONG flags);
// `output_size` must be the digest length exactly (STATUS_INVALID_PARAMETER otherwise).
// A hash that is not reusable serves nothing after its finish (STATUS_INVALID_HANDLE);
// a reusable one starts over with the same key.
NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, UCHAR* output, ULONG output_size, ULONG flags);
NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash);
