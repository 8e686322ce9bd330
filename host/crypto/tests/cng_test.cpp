/*
 * Exercises the AES part of the BCrypt interface against published vectors, padding round trips,
 * refused input and handle lifetimes. AesKey opens a CBC provider and key for a test, and its run
 * method makes the usual pair of calls, a size query and then the real one. Tests call the
 * functions directly where they need control of the buffers, such as for decryption in place or
 * output that is too short. The expected status codes and sizes are part of what callers depend
 * on, so they are compared exactly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/crypto/cng.h"

namespace cng_test {

using Bytes = std::vector<UCHAR>;

// Each pair of digits gives one byte, so "0a1f" becomes 10 and 31; an odd last digit is dropped.
Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// An AES provider in CBC mode with one key; both closed at the end.
struct AesKey {
    // Both handles start null so the destructor can skip one that was never made.
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_KEY_HANDLE key = nullptr;
    // A constructor cannot use the ASSERT macros, because they return a value-less result from the
    // function. With EXPECT a failed step is recorded and the rest still runs.
    explicit AesKey(Bytes secret) {
        EXPECT_EQ(BCryptOpenAlgorithmProvider(&alg, BCRYPT_AES_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
        EXPECT_EQ(BCryptSetProperty(alg, BCRYPT_CHAINING_MODE, (UCHAR*)BCRYPT_CHAIN_MODE_CBC,
                                    sizeof BCRYPT_CHAIN_MODE_CBC, 0),
                  STATUS_SUCCESS);
        EXPECT_EQ(BCryptGenerateSymmetricKey(alg, &key, nullptr, 0, secret.data(), (ULONG)secret.size(), 0),
                  STATUS_SUCCESS);
    }
    ~AesKey() {
        if (key) BCryptDestroyKey(key);
        if (alg) BCryptCloseAlgorithmProvider(alg, 0);
    }
    // Size query, then the call, as callers do. Returns the status of the second call.
    NTSTATUS run(bool encrypt, Bytes in, Bytes* iv, ULONG flags, Bytes& out) {
        // The query passes the IV as well, so the chaining test also depends on the query leaving
        // the IV buffer alone: if it moved on, the real call would start from the wrong block.
        ULONG size = 0;
        auto call = encrypt ? BCryptEncrypt : BCryptDecrypt;
        UCHAR* ivp = iv ? iv->data() : nullptr;
        ULONG ivn = iv ? (ULONG)iv->size() : 0;
        NTSTATUS s = call(key, in.data(), (ULONG)in.size(), nullptr, ivp, ivn, nullptr, 0, &size, flags);
        // A failed query ends the run with its own status and leaves out as it was.
        if (s != STATUS_SUCCESS) return s;
        out.assign(size, 0);
        s = call(key, in.data(), (ULONG)in.size(), nullptr, ivp, ivn, out.data(), size, &size, flags);
        // The real call may write less than the query announced. Twenty padded bytes give 32 of
        // ciphertext; decrypting asks for 32 and returns 20.
        out.resize(size);
        return s;
    }
};

// NIST SP 800-38A, F.2.5 (CBC-AES256.Encrypt).
const Bytes kNistKey = from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const Bytes kNistIv = from_hex("000102030405060708090a0b0c0d0e0f");
// Two blocks of sixteen bytes, the least that shows one block chaining into the next.
const Bytes kNistPlain = from_hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
const Bytes kNistCipher = from_hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d");

}  // namespace cng_test

TEST(CngAes, KnownAnswerAndInPlaceIvChaining) {
    using namespace cng_test;
    AesKey k(kNistKey);
    Bytes iv = kNistIv, out;
    // Flags of 0 mean no padding, so 32 bytes in give exactly 32 out.
    ASSERT_EQ(k.run(true, kNistPlain, &iv, 0, out), STATUS_SUCCESS);
    EXPECT_EQ(out, kNistCipher);
    // The IV buffer now holds the last ciphertext block, so a second call chains on.
    EXPECT_EQ(iv, Bytes(kNistCipher.end() - 16, kNistCipher.end()));

    // Two calls of one block each with the same IV buffer equal one call of two blocks.
    Bytes iv2 = kNistIv, first, second;
    // The second call matches only if the first wrote its ciphertext block back into iv2.
    ASSERT_EQ(k.run(true, Bytes(kNistPlain.begin(), kNistPlain.begin() + 16), &iv2, 0, first), STATUS_SUCCESS);
    ASSERT_EQ(k.run(true, Bytes(kNistPlain.begin() + 16, kNistPlain.end()), &iv2, 0, second), STATUS_SUCCESS);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, kNistCipher);

    // Decryption in place.
    Bytes buf = kNistCipher, iv3 = kNistIv;
    ULONG n = 0;
    // Called directly because run always decrypts into a separate buffer. In place, each
    // ciphertext block must be kept before it is overwritten, since the next block needs it for
    // its XOR.
    ASSERT_EQ(BCryptDecrypt(k.key, buf.data(), (ULONG)buf.size(), nullptr, iv3.data(), 16, buf.data(),
                            (ULONG)buf.size(), &n, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(buf, kNistPlain);
}

TEST(CngAes, PaddingSizesAndRoundTrip) {
    using namespace cng_test;
    AesKey k(Bytes(32, 0x5A));
    // Padding always adds 1 to 16 bytes. A full block of 16 therefore grows to 32, an empty input
    // becomes one block of padding, and 100 becomes 112.
    struct Case {
        std::size_t plain, cipher;
    } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {100, 112}};
    for (auto c : cases) {
        // Names the plain size in the message of any check that fails in this round.
        SCOPED_TRACE(c.plain);
        // For size 0 the vector's data pointer may be null, so that case also covers an empty
        // input without a buffer.
        Bytes plain(c.plain);
        for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = UCHAR(i * 7);
        Bytes cipher, back;
        ASSERT_EQ(k.run(true, plain, nullptr, BCRYPT_BLOCK_PADDING, cipher), STATUS_SUCCESS);
        EXPECT_EQ(cipher.size(), c.cipher);
        // A decryption size query answers the ciphertext's size, the result the plain size.
        ULONG query = 0;
        ASSERT_EQ(BCryptDecrypt(k.key, cipher.data(), (ULONG)cipher.size(), nullptr, nullptr, 0, nullptr, 0, &query,
                                BCRYPT_BLOCK_PADDING),
                  STATUS_SUCCESS);
        // The padding length is known only after decryption, so the query can give no more than an
        // upper bound.
        EXPECT_EQ(query, c.cipher);
        ASSERT_EQ(k.run(false, cipher, nullptr, BCRYPT_BLOCK_PADDING, back), STATUS_SUCCESS);
        EXPECT_EQ(back, plain);
    }
    // A null IV is sixteen zero bytes.
    Bytes zero_iv(16, 0), a, b;
    ASSERT_EQ(k.run(true, Bytes(5, 1), nullptr, BCRYPT_BLOCK_PADDING, a), STATUS_SUCCESS);
    ASSERT_EQ(k.run(true, Bytes(5, 1), &zero_iv, BCRYPT_BLOCK_PADDING, b), STATUS_SUCCESS);
    EXPECT_EQ(a, b);
}

TEST(CngAes, BadInputGetsTheWindowsStatus) {
    using namespace cng_test;
    AesKey k(Bytes(32, 1));
    Bytes cipher;
    // Twenty bytes pad to a 32-byte ciphertext, which the padding and short-buffer checks below
    // reuse.
    ASSERT_EQ(k.run(true, Bytes(20, 3), nullptr, BCRYPT_BLOCK_PADDING, cipher), STATUS_SUCCESS);
    Bytes out(64);
    ULONG n = 0;

    // Whole blocks only without padding, and for any decryption.
    Bytes odd(20);
    EXPECT_EQ(BCryptEncrypt(k.key, odd.data(), 20, nullptr, nullptr, 0, out.data(), 64, &n, 0),
              STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(BCryptDecrypt(k.key, odd.data(), 20, nullptr, nullptr, 0, out.data(), 64, &n, BCRYPT_BLOCK_PADDING),
              STATUS_INVALID_BUFFER_SIZE);
    // Zero is a multiple of the block size but is still refused: padded ciphertext has at least
    // one block.
    EXPECT_EQ(BCryptDecrypt(k.key, odd.data(), 0, nullptr, nullptr, 0, out.data(), 64, &n, BCRYPT_BLOCK_PADDING),
              STATUS_INVALID_BUFFER_SIZE);

    // Padding that does not check out (a flipped byte in the last block) is a data error.
    Bytes bad = cipher;
    // A changed ciphertext byte garbles the whole last plaintext block, padding included. Garbled
    // padding can look valid by chance, but key and data are fixed here, so the outcome is the
    // same on every run.
    bad[bad.size() - 1] ^= 0x40;
    EXPECT_EQ(BCryptDecrypt(k.key, bad.data(), (ULONG)bad.size(), nullptr, nullptr, 0, out.data(), 64, &n,
                            BCRYPT_BLOCK_PADDING),
              STATUS_DATA_ERROR);
    // Decrypted under another key.
    AesKey other(Bytes(32, 2));
    Bytes ignored;
    EXPECT_EQ(other.run(false, cipher, nullptr, BCRYPT_BLOCK_PADDING, ignored), STATUS_DATA_ERROR);

    // A short output buffer answers the needed size.
    Bytes plain(20, 3);
    // The padded result needs 32 bytes and only 16 are offered.
    EXPECT_EQ(BCryptEncrypt(k.key, plain.data(), 20, nullptr, nullptr, 0, out.data(), 16, &n, BCRYPT_BLOCK_PADDING),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(BCryptDecrypt(k.key, cipher.data(), 32, nullptr, nullptr, 0, out.data(), 8, &n, BCRYPT_BLOCK_PADDING),
              STATUS_BUFFER_TOO_SMALL);
    // With a real buffer the answer is the exact plain size, 20, not the 32 a null-buffer query
    // gives.
    EXPECT_EQ(n, 20u);

    // Parameters.
    Bytes iv(8);
    // An IV must be a full block of 16 bytes; this one has 8.
    EXPECT_EQ(BCryptEncrypt(k.key, plain.data(), 20, nullptr, iv.data(), 8, out.data(), 64, &n, BCRYPT_BLOCK_PADDING),
              STATUS_INVALID_PARAMETER);
    // The pointer for the result count is required even when the output buffer is large enough.
    EXPECT_EQ(BCryptEncrypt(k.key, plain.data(), 20, nullptr, nullptr, 0, out.data(), 64, nullptr, BCRYPT_BLOCK_PADDING),
              STATUS_INVALID_PARAMETER);
    // Without the padding flag, 20 bytes would also be a bad length. The expected status shows
    // that flags are judged before the size.
    EXPECT_EQ(BCryptEncrypt(k.key, plain.data(), 20, nullptr, nullptr, 0, out.data(), 64, &n, 0x100),
              STATUS_INVALID_PARAMETER);
}

TEST(CngAes, HandlesAndProperties) {
    using namespace cng_test;
    BCRYPT_ALG_HANDLE alg = nullptr, other = nullptr;
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&other, u"RC5", nullptr, 0), STATUS_NOT_FOUND);
    // The lower-case name shows that algorithm names match without regard to case.
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&alg, u"aes", nullptr, 0), STATUS_SUCCESS);

    ULONG value = 0, n = 0;
    ASSERT_EQ(BCryptGetProperty(alg, BCRYPT_BLOCK_LENGTH, (UCHAR*)&value, sizeof value, &n, 0), STATUS_SUCCESS);
    EXPECT_EQ(value, 16u);
    EXPECT_EQ(n, 4u);
    ULONG object_length = 0;
    ASSERT_EQ(BCryptGetProperty(alg, BCRYPT_OBJECT_LENGTH, (UCHAR*)&object_length, sizeof object_length, &n, 0),
              STATUS_SUCCESS);
    // The exact size is the implementation's own affair, but it must be positive: a buffer of one
    // byte less is made from it below.
    EXPECT_GT(object_length, 0u);
    EXPECT_EQ(BCryptGetProperty(alg, BCRYPT_BLOCK_LENGTH, (UCHAR*)&value, 2, &n, 0), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(BCryptGetProperty(alg, u"KeyStrength", (UCHAR*)&value, 4, &n, 0), STATUS_NOT_SUPPORTED);
    // A real mode that is not offered and a name that is no mode at all get different codes. The
    // 16 bytes given for the made-up name are its eight characters without the terminator.
    EXPECT_EQ(BCryptSetProperty(alg, BCRYPT_CHAINING_MODE, (UCHAR*)BCRYPT_CHAIN_MODE_GCM, sizeof BCRYPT_CHAIN_MODE_GCM, 0),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(BCryptSetProperty(alg, BCRYPT_CHAINING_MODE, (UCHAR*)u"Nonsense", 16, 0), STATUS_INVALID_PARAMETER);

    // Key sizes, and a key object buffer that is too small.
    Bytes secret(32, 9), small_object(object_length - 1), object(object_length);
    BCRYPT_KEY_HANDLE key = nullptr;
    // AES keys have 16, 24 or 32 bytes, so 31 is refused.
    EXPECT_EQ(BCryptGenerateSymmetricKey(alg, &key, nullptr, 0, secret.data(), 31, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptGenerateSymmetricKey(alg, &key, small_object.data(), (ULONG)small_object.size(), secret.data(), 32,
                                         0),
              STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(BCryptGenerateSymmetricKey(alg, &key, object.data(), (ULONG)object.size(), secret.data(), 32, 0),
              STATUS_SUCCESS);

    // The key outlives its provider; a closed handle is invalid, never a crash.
    EXPECT_EQ(BCryptCloseAlgorithmProvider(alg, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(alg, 0), STATUS_INVALID_HANDLE);
    Bytes plain(16, 1), out(32);
    // This provider never had a chaining mode set, so the key works with the default one. Sixteen
    // bytes with padding fill the 32-byte output exactly.
    EXPECT_EQ(BCryptEncrypt(key, plain.data(), 16, nullptr, nullptr, 0, out.data(), 32, &n, BCRYPT_BLOCK_PADDING),
              STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroyKey(alg), STATUS_INVALID_HANDLE);  // a provider is not a key
    EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroyKey(key), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptEncrypt(key, plain.data(), 16, nullptr, nullptr, 0, out.data(), 32, &n, 0), STATUS_INVALID_HANDLE);
    // An address that was never handed out as a handle must be refused without taking the integer
    // for a handle's contents.
    int made_up = 0;
    EXPECT_EQ(BCryptGetProperty(&made_up, BCRYPT_BLOCK_LENGTH, (UCHAR*)&value, 4, &n, 0), STATUS_INVALID_HANDLE);
}
