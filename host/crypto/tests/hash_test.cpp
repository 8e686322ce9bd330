/*
 * Checks the CNG and CryptoAPI hash, HMAC and random calls against published digests, and pins the
 * error codes and handle rules around them. The helpers cng_hash, capi_hash and capi_hmac run a
 * whole open, create, feed, read and destroy sequence and hand back the digest bytes, which the
 * tests compare with hex constants decoded by from_hex. The rule tests make the calls directly,
 * because there the order is the subject: a handle is used too early, after its value was read, or
 * after it was destroyed. CNG answers through its return status and CryptoAPI through
 * GetLastError, so the latter is read right after a failing call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/crypto/cng.h"
#include "host/crypto/wincrypt.h"
#include "host/win/errors.h"

namespace hash_test {

using Bytes = std::vector<UCHAR>;

// Turns two digits at a time into one byte, so "4a656665" gives the four bytes 4a 65 66 65. A last
// digit without a partner is dropped, and a pair such as "zz" makes std::stoi throw.
Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<UCHAR>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A keyed (or plain) CNG hash of `pieces` fed one after the other.
Bytes cng_hash(LPCWSTR alg_name, bool hmac, const Bytes& key, const std::vector<Bytes>& pieces) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    // HMAC is a property of the provider, not of the single hash, so the flag has to be chosen at
    // the open.
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&alg, alg_name, nullptr, hmac ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0), STATUS_SUCCESS);
    ULONG length = 0, got = 0;
    // Asking the provider for the digest length lets one helper serve both SHA-1 (20 bytes) and
    // SHA-256 (32 bytes).
    EXPECT_EQ(BCryptGetProperty(alg, BCRYPT_HASH_LENGTH, (UCHAR*)&length, sizeof length, &got, 0), STATUS_SUCCESS);
    BCRYPT_HASH_HANDLE hash = nullptr;
    // BCryptCreateHash takes a pointer to non-const bytes, hence the copy. An empty key goes in as
    // null with length 0, which must work for a plain digest and for an HMAC alike.
    Bytes k = key;
    EXPECT_EQ(BCryptCreateHash(alg, &hash, nullptr, 0, k.empty() ? nullptr : k.data(), (ULONG)k.size(), 0),
              STATUS_SUCCESS);
    // The pieces are taken by value for the same reason: the call wants a non-const pointer.
    for (auto p : pieces) EXPECT_EQ(BCryptHashData(hash, p.data(), (ULONG)p.size(), 0), STATUS_SUCCESS);
    Bytes out(length);
    EXPECT_EQ(BCryptFinishHash(hash, out.data(), length, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(alg, 0), STATUS_SUCCESS);
    return out;
}

// 131 bytes of 0xaa, longer than the SHA-256 block.
const std::string kLongKeyText(262, 'a');
// from_hex turns the 262 characters into 131 bytes. The pointer stays valid because kLongKeyText
// is a namespace constant, defined before it and never changed.
const char* const kLongKey = kLongKeyText.c_str();

// The key and the MAC are hex text and go through from_hex, while data holds the raw message
// bytes.
struct Rfc4231 {
    const char* key;
    std::string data;
    const char* mac;
};

// RFC 4231 test cases 1-4, 6 and 7 (case 5 truncates, which CNG does not).
TEST(CngHmac, Sha256MeetsRfc4231) {
    const Rfc4231 cases[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"4a656665", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"0102030405060708090a0b0c0d0e0f10111213141516171819", std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {kLongKey,
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {kLongKey,
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.substr(0, 20));
        Bytes data = bytes(c.data);
        EXPECT_EQ(cng_hash(BCRYPT_SHA256_ALGORITHM, true, from_hex(c.key), {data}), from_hex(c.mac));
        // The same fed in uneven pieces, an empty one among them.
        const std::size_t cut = data.size() / 3;
        // For "Hi There", 8 bytes, cut is 2 and the pieces are 2, 0 and 6 bytes long. The MAC must
        // not depend on where the input was split.
        EXPECT_EQ(cng_hash(BCRYPT_SHA256_ALGORITHM, true, from_hex(c.key),
                           {Bytes(data.begin(), data.begin() + cut), Bytes{}, Bytes(data.begin() + cut, data.end())}),
                  from_hex(c.mac));
    }
    // RFC 2202 case 2 for HMAC-SHA-1, and a plain digest on the same call path.
    EXPECT_EQ(cng_hash(BCRYPT_SHA1_ALGORITHM, true, bytes("Jefe"), {bytes("what do ya want for nothing?")}),
              from_hex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"));
    // With hmac false the provider is opened without the flag, and the empty key means that there
    // is no secret.
    EXPECT_EQ(cng_hash(BCRYPT_SHA256_ALGORITHM, false, {}, {bytes("abc")}),
              from_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // An empty key is a key.
    EXPECT_EQ(cng_hash(BCRYPT_SHA256_ALGORITHM, true, {}, {}),
              from_hex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));
}

// Takes one HMAC provider through a single-use hash and then a reusable one, and after that tries
// handles of the wrong kind. Moving a call up or down changes the status to expect.
TEST(CngHmac, HashObjectRules) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG),
              STATUS_SUCCESS);
    // small is one byte short of the 32-byte digest.
    Bytes key = bytes("Jefe"), data = bytes("what do ya want for nothing?"), out(32), small(31);
    BCRYPT_HASH_HANDLE hash = nullptr;
    ASSERT_EQ(BCryptCreateHash(alg, &hash, nullptr, 0, key.data(), (ULONG)key.size(), 0), STATUS_SUCCESS);
    ASSERT_EQ(BCryptHashData(hash, data.data(), (ULONG)data.size(), 0), STATUS_SUCCESS);
    // The refused finish must leave the hash open: the next call, with enough room, still gives
    // the right MAC.
    EXPECT_EQ(BCryptFinishHash(hash, small.data(), (ULONG)small.size(), 0), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(BCryptFinishHash(hash, out.data(), 32, 0), STATUS_SUCCESS);
    EXPECT_EQ(out, from_hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
    // Not reusable: nothing more after the finish.
    EXPECT_EQ(BCryptHashData(hash, data.data(), (ULONG)data.size(), 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptFinishHash(hash, out.data(), 32, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
    // Destroying a finished hash works once; after that the handle is dead.
    EXPECT_EQ(BCryptDestroyHash(hash), STATUS_INVALID_HANDLE);

    // Reusable: each finish starts over with the same key.
    ASSERT_EQ(BCryptCreateHash(alg, &hash, nullptr, 0, key.data(), (ULONG)key.size(), BCRYPT_HASH_REUSABLE_FLAG),
              STATUS_SUCCESS);
    // Both rounds use one handle with no new BCryptCreateHash between them. If data from the first
    // round were left over, the second MAC would differ.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(BCryptHashData(hash, data.data(), (ULONG)data.size(), 0), STATUS_SUCCESS);
        ASSERT_EQ(BCryptFinishHash(hash, out.data(), 32, 0), STATUS_SUCCESS);
        EXPECT_EQ(out, from_hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
    }
    ULONG length = 0, got = 0;
    // The length can be asked of a hash handle too, not just of a provider as in cng_hash.
    EXPECT_EQ(BCryptGetProperty(hash, BCRYPT_HASH_LENGTH, (UCHAR*)&length, sizeof length, &got, 0), STATUS_SUCCESS);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);

    // A hash provider makes no keys, a key handle is no hash, AES has no HMAC.
    BCRYPT_KEY_HANDLE k = nullptr;
    UCHAR secret[16] = {};
    EXPECT_EQ(BCryptGenerateSymmetricKey(alg, &k, nullptr, 0, secret, 16, 0), STATUS_INVALID_HANDLE);
    // alg is still open here, so the refusal shows that the kind of handle is checked and not
    // merely whether it exists.
    EXPECT_EQ(BCryptHashData(alg, data.data(), 1, 0), STATUS_INVALID_HANDLE);
    BCRYPT_ALG_HANDLE aes = nullptr;
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&aes, BCRYPT_AES_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG),
              STATUS_NOT_FOUND);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(alg, 0), STATUS_SUCCESS);

    // A plain digest takes no secret.
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
    // alg was reopened without the HMAC flag, so the key that worked above is now an invalid
    // argument.
    EXPECT_EQ(BCryptCreateHash(alg, &hash, nullptr, 0, key.data(), (ULONG)key.size(), 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(alg, 0), STATUS_SUCCESS);
}

// A CryptoAPI digest of `data` with the answer checked piece by piece.
Bytes capi_hash(DWORD type, ALG_ID alg, const Bytes& data) {
    HCRYPTPROV prov = 0;
    EXPECT_TRUE(CryptAcquireContextW(&prov, nullptr, nullptr, type, CRYPT_VERIFYCONTEXT));
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(prov, alg, 0, 0, &hash)) {
        // CryptReleaseContext may change the last error, so the code is saved before it and put
        // back after it.
        DWORD error = GetLastError();
        CryptReleaseContext(prov, 0);
        SetLastError(error);
        return {};
    }
    EXPECT_TRUE(CryptHashData(hash, data.data(), (DWORD)data.size(), 0));
    // n is the buffer size going in and the number of bytes written coming out. HP_HASHSIZE yields
    // a DWORD, so n starts at 4.
    DWORD size = 0, n = sizeof size;
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHSIZE, (BYTE*)&size, &n, 0));
    Bytes out(size);
    // n still holds 4 from the size query and must be raised to the digest size, or the value
    // would not fit.
    n = size;
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, out.data(), &n, 0));
    EXPECT_EQ(n, size);
    EXPECT_TRUE(CryptDestroyHash(hash));
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
    return out;
}

TEST(CryptoApiDigest, KnownDigests) {
    const Bytes abc = bytes("abc");
    EXPECT_EQ(capi_hash(PROV_RSA_AES, CALG_MD5, abc), from_hex("900150983cd24fb0d6963f7d28e17f72"));
    EXPECT_EQ(capi_hash(PROV_RSA_AES, CALG_SHA1, abc), from_hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
    EXPECT_EQ(capi_hash(PROV_RSA_AES, CALG_SHA_256, abc),
              from_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // With no data the call gets length 0, and an empty vector may give a null pointer; it must
    // succeed all the same.
    EXPECT_EQ(capi_hash(PROV_RSA_FULL, CALG_MD5, {}), from_hex("d41d8cd98f00b204e9800998ecf8427e"));
    // The full RSA type has no SHA-2; unknown algorithms are refused by number.
    EXPECT_TRUE(capi_hash(PROV_RSA_FULL, CALG_SHA_256, abc).empty());
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
    EXPECT_TRUE(capi_hash(PROV_RSA_AES, 0x8001, abc).empty());
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
}

TEST(CryptoApiDigest, HandleAndBufferRules) {
    HCRYPTPROV prov = 0;
    // Without CRYPT_VERIFYCONTEXT the call asks for a stored key container, which is reported as
    // missing.
    EXPECT_FALSE(CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_AES, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
    // The name and the type have to agree: the same provider name opens below once the type is
    // PROV_RSA_FULL.
    EXPECT_FALSE(CryptAcquireContextW(&prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(GetLastError(), NTE_PROV_TYPE_NO_MATCH);
    ASSERT_TRUE(CryptAcquireContextW(&prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash));
    // The hash outlives its provider.
    ASSERT_TRUE(CryptReleaseContext(prov, 0));
    EXPECT_FALSE(CryptReleaseContext(prov, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_UID);
    const BYTE data[] = {'a', 'b', 'c'};
    ASSERT_TRUE(CryptHashData(hash, data, 3, 0));
    DWORD n = 0;
    // A null buffer asks for the size alone and does not finish the hash, which still takes data
    // further down.
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, nullptr, &n, 0));
    EXPECT_EQ(n, 20u);
    Bytes small(19), out(20);
    // One byte too few: the call fails and raises n from 19 to the 20 bytes needed, and that n is
    // what the successful read passes.
    n = 19;
    EXPECT_FALSE(CryptGetHashParam(hash, HP_HASHVAL, small.data(), &n, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA);
    EXPECT_EQ(n, 20u);
    // A short buffer did not finish the hash: more data still counts.
    ASSERT_TRUE(CryptHashData(hash, data, 0, 0));
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, out.data(), &n, 0));
    EXPECT_EQ(out, from_hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
    // Reading the value closed the hash for input, though not for further reads.
    EXPECT_FALSE(CryptHashData(hash, data, 3, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, out.data(), &n, 0));  // read again, same value
    EXPECT_EQ(out, from_hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
    ALG_ID alg = 0;
    // n is 20 after the last read and has to match the size of the next value.
    n = sizeof alg;
    ASSERT_TRUE(CryptGetHashParam(hash, HP_ALGID, (BYTE*)&alg, &n, 0));
    EXPECT_EQ(alg, CALG_SHA1);
    EXPECT_TRUE(CryptDestroyHash(hash));
    EXPECT_FALSE(CryptDestroyHash(hash));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
    // prov was released near the top, and its old value must not create a new hash.
    EXPECT_FALSE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash));
    EXPECT_EQ(GetLastError(), NTE_BAD_UID);
}

// An HMAC key blob as the request signer builds it: header (plain-text blob, version 2,
// RC2), the 32-bit length, the key bytes.
Bytes hmac_blob(const Bytes& key, BYTE type = PLAINTEXTKEYBLOB, BYTE version = CUR_BLOB_VERSION) {
    // BLOBHEADER fills bytes 0 to 7, the key length bytes 8 to 11, and the key starts at byte 12.
    // The key "Jefe" therefore gives a 16-byte blob with the length 4. Type and version are
    // parameters so that a test can build headers the import must refuse.
    Bytes blob(12 + key.size());
    BLOBHEADER h{type, version, 0, CALG_RC2};
    const DWORD n = static_cast<DWORD>(key.size());
    std::memcpy(blob.data(), &h, sizeof h);
    std::memcpy(blob.data() + 8, &n, 4);
    std::copy(key.begin(), key.end(), blob.begin() + 12);
    return blob;
}

// The signer's road: provider without container, imported key, CALG_HMAC with
// HMAC_INFO naming the digest, data, value.
Bytes capi_hmac(ALG_ID digest, const Bytes& key, const Bytes& data) {
    // Returns the MAC, or an empty vector when a step fails, so a failure shows up in the caller
    // as a mismatch with the expected bytes.
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET))
        return {};
    Bytes blob = hmac_blob(key);
    HCRYPTKEY k = 0;
    HCRYPTHASH h = 0;
    // 64 bytes are more than the digest needs. The real length comes back in n, 20 for SHA-1, and
    // out is cut to it at the end.
    Bytes out(64);
    DWORD n = 64;
    HMAC_INFO info{digest, nullptr, 0, nullptr, 0};
    // The order matters, and && stops at the first failure: the hash needs the imported key, and
    // it takes no data until HP_HMAC_INFO has named the digest.
    const bool ok = CryptImportKey(prov, blob.data(), (DWORD)blob.size(), 0, CRYPT_IPSEC_HMAC_KEY, &k) &&
                    CryptCreateHash(prov, CALG_HMAC, k, 0, &h) &&
                    CryptSetHashParam(h, HP_HMAC_INFO, (const BYTE*)&info, 0) &&
                    CryptHashData(h, data.data(), (DWORD)data.size(), 0) &&
                    CryptGetHashParam(h, HP_HASHVAL, out.data(), &n, 0);
    // Both handles start at 0, so a chain that stopped early destroys just what it had created.
    if (h) CryptDestroyHash(h);
    if (k) CryptDestroyKey(k);
    CryptReleaseContext(prov, 0);
    if (!ok) return {};
    out.resize(n);
    return out;
}

// RFC 2202 cases 1, 2, 3 and 6 (a key longer than the block).
TEST(CryptoApiHmac, Sha1MeetsRfc2202) {
    struct Case {
        Bytes key;
        Bytes data;
        const char* mac;
    } cases[] = {
        {Bytes(20, 0x0b), bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {bytes("Jefe"), bytes("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {Bytes(20, 0xaa), Bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {Bytes(80, 0xaa), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    for (const auto& c : cases) EXPECT_EQ(capi_hmac(CALG_SHA1, c.key, c.data), from_hex(c.mac)) << c.mac;
}

// First come imports that must fail, then one hash is taken through its states: created, digest
// chosen, fed, read. Calls that are too early or repeated are tried in between.
TEST(CryptoApiHmac, KeyBlobAndStateRules) {
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    HCRYPTKEY key = 0;
    // The entries spoil one thing at a time: the blob type, the version, the missing
    // CRYPT_IPSEC_HMAC_KEY flag, and a blob of 11 bytes, one less than the 12 that precede the
    // key.
    struct Bad {
        Bytes blob;
        DWORD flags;
        DWORD error;
    } bad[] = {
        {hmac_blob(bytes("k"), 0x6), CRYPT_IPSEC_HMAC_KEY, NTE_BAD_TYPE},
        {hmac_blob(bytes("k"), PLAINTEXTKEYBLOB, 3), CRYPT_IPSEC_HMAC_KEY, NTE_BAD_VER},
        {hmac_blob(bytes("k")), 0, NTE_BAD_FLAGS},
        {Bytes(11, 0), CRYPT_IPSEC_HMAC_KEY, NTE_BAD_LEN},
    };
    for (auto& b : bad) {
        EXPECT_FALSE(CryptImportKey(prov, b.blob.data(), (DWORD)b.blob.size(), 0, b.flags, &key));
        EXPECT_EQ(GetLastError(), b.error);
    }
    // A length past the blob's end is refused, not read.
    Bytes longer = hmac_blob(bytes("key"));
    // The length field still says 3, but just 2 key bytes are left in the 14-byte blob.
    longer.pop_back();
    EXPECT_FALSE(CryptImportKey(prov, longer.data(), (DWORD)longer.size(), 0, CRYPT_IPSEC_HMAC_KEY, &key));
    EXPECT_EQ(GetLastError(), NTE_BAD_LEN);

    HCRYPTHASH hash = 0;
    EXPECT_FALSE(CryptCreateHash(prov, CALG_HMAC, 0, 0, &hash));
    EXPECT_EQ(GetLastError(), (DWORD)NTE_BAD_KEY);
    Bytes blob = hmac_blob(bytes("Jefe"));
    ASSERT_TRUE(CryptImportKey(prov, blob.data(), (DWORD)blob.size(), 0, CRYPT_IPSEC_HMAC_KEY, &key));
    EXPECT_FALSE(CryptCreateHash(prov, CALG_SHA1, key, 0, &hash)) << "a digest takes no key";
    ASSERT_TRUE(CryptCreateHash(prov, CALG_HMAC, key, 0, &hash));
    ASSERT_TRUE(CryptDestroyKey(key));  // the hash keeps its own copy
    EXPECT_FALSE(CryptDestroyKey(key));
    EXPECT_EQ(GetLastError(), (DWORD)NTE_BAD_KEY);
    const Bytes data = bytes("what do ya want for nothing?");
    EXPECT_FALSE(CryptHashData(hash, data.data(), (DWORD)data.size(), 0)) << "no digest chosen yet";
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
    // An inner string supplied by the caller is refused. The refusal leaves the digest unchosen,
    // so the plain info after it is still accepted.
    HMAC_INFO odd{CALG_SHA1, (BYTE*)"x", 1, nullptr, 0};
    EXPECT_FALSE(CryptSetHashParam(hash, HP_HMAC_INFO, (const BYTE*)&odd, 0));
    EXPECT_EQ(GetLastError(), (DWORD)NTE_BAD_DATA);
    HMAC_INFO info{CALG_SHA1, nullptr, 0, nullptr, 0};
    ASSERT_TRUE(CryptSetHashParam(hash, HP_HMAC_INFO, (const BYTE*)&info, 0));
    // The digest can be chosen once per hash, even if the second choice is the same.
    EXPECT_FALSE(CryptSetHashParam(hash, HP_HMAC_INFO, (const BYTE*)&info, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
    ASSERT_TRUE(CryptHashData(hash, data.data(), (DWORD)data.size(), 0));
    DWORD size = 0, n = sizeof size;
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHSIZE, (BYTE*)&size, &n, 0));
    EXPECT_EQ(size, 20u);
    Bytes out(20);
    // n is 4 after the size query, too small for the 20-byte value.
    n = 20;
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, out.data(), &n, 0));
    EXPECT_EQ(out, from_hex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"));
    EXPECT_TRUE(CryptDestroyHash(hash));
    CryptReleaseContext(prov, 0);
}

TEST(CryptoApiRandom, FillsTheBufferFromAValidProvider) {
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT));
    Bytes a(32, 0), b(32, 0);
    ASSERT_TRUE(CryptGenRandom(prov, 32, a.data()));
    ASSERT_TRUE(CryptGenRandom(prov, 32, b.data()));
    // Both comparisons could fail by chance for honest random bytes, but for 32 bytes the odds are
    // about 1 in 2^256.
    EXPECT_NE(a, Bytes(32, 0));
    EXPECT_NE(a, b);
    // A null buffer is accepted with length 0 and refused with any bytes to write.
    EXPECT_TRUE(CryptGenRandom(prov, 0, nullptr));
    EXPECT_FALSE(CryptGenRandom(prov, 4, nullptr));
    ASSERT_TRUE(CryptReleaseContext(prov, 0));
    EXPECT_FALSE(CryptGenRandom(prov, 32, a.data()));
    EXPECT_EQ(GetLastError(), NTE_BAD_UID);
}

}  // namespace hash_test
