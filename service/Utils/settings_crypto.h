// Encryption of stored settings: a text becomes the upper-case hexadecimal text of its
// AES-256-CBC ciphertext (UTF-8 inside, an IV of 16 zero bytes, PKCS#7 padding), and
// back. Equal texts give equal values; every value is a multiple of 32 digits.
//
// The key comes from the caller, or is the built-in key (settings_crypto_key.cpp).
// Every failure is a false result with one Error line; nothing throws out of these
// calls, a corrupt stored value included. Key bytes, IVs and cipher output are wiped
// before they are released. A helper is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/crypto/cng.h"

namespace QvCryptoLib {

// Status codes of the cipher.
using QVCRYPTO_STATUS = std::uint32_t;
inline constexpr QVCRYPTO_STATUS QVCRYPTO_STATUS_SUCCESS = 0;
inline constexpr QVCRYPTO_STATUS QVCRYPTO_STATUS_NOT_SUPPORTED = 0x80000001u;
inline constexpr QVCRYPTO_STATUS QVCRYPTO_STATUS_UNSUCCESSFUL = 0x80000002u;
inline constexpr QVCRYPTO_STATUS QVCRYPTO_STATUS_HMAC_NOT_SUPPORTED = 0x80000003u;
inline constexpr QVCRYPTO_STATUS QVCRYPTO_STATUS_BUFFER_TOO_SMALL = 0x80000004u;
inline constexpr QVCRYPTO_STATUS QVCRYPTO_STATUS_NOT_IMPLEMENTED = 0x80000005u;
inline constexpr QVCRYPTO_STATUS QVCRYPTO_STATUS_INVALID_BUFFER_SIZE = 0x80000006u;
inline constexpr QVCRYPTO_STATUS QVCRYPTO_STATUS_AUTH_TAG_MISMATCH = 0x80000007u;
inline constexpr QVCRYPTO_STATUS QVCRYPTO_STATUS_DATA_ERROR = 0x80000008u;
inline constexpr QVCRYPTO_STATUS QVCRYPTO_STATUS_INVALID_HANDLE = 0x80000009u;
inline constexpr QVCRYPTO_STATUS QVCRYPTO_STATUS_INVALID_PARAMETER = 0x8000000Au;
inline constexpr QVCRYPTO_STATUS QVCRYPTO_STATUS_NO_MEMORY = 0x8000000Bu;
inline constexpr QVCRYPTO_STATUS QVCRYPTO_STATUS_NOT_FOUND = 0x8000000Cu;
inline constexpr QVCRYPTO_STATUS QVCRYPTO_STATUS_INVALID_STATE = 0x8000000Du;

enum CRYPTO_SYMMETRIC_ALG_ID : std::uint32_t {
    CRYPTO_SYMMETRIC_ALG_NONE = 0,
    CRYPTO_SYMMETRIC_ALG_AES256_CBC = 3,
};

template <class AlgId>
class IQvCryptoAlgorithm {
public:
    virtual ~IQvCryptoAlgorithm() = default;
    virtual AlgId GetAlgorithmId() const = 0;
    virtual const char16_t* GetAlgorithmName() const = 0;
};

// What the CNG cipher needs to know of an algorithm.
class IQvCryptoEncryptTraitsWin {
public:
    virtual ~IQvCryptoEncryptTraitsWin() = default;
    virtual const char16_t* CngAlgorithm() const = 0;
    virtual const char16_t* CngChainingMode() const = 0;
    virtual std::uint32_t KeySize() const = 0;
};

class QvCryptoSymmWinTraits_AES256_CBC final : public IQvCryptoAlgorithm<CRYPTO_SYMMETRIC_ALG_ID>,
                                               public IQvCryptoEncryptTraitsWin {
public:
    CRYPTO_SYMMETRIC_ALG_ID GetAlgorithmId() const override { return CRYPTO_SYMMETRIC_ALG_AES256_CBC; }
    const char16_t* GetAlgorithmName() const override { return u"AES256_CBC"; }
    const char16_t* CngAlgorithm() const override { return BCRYPT_AES_ALGORITHM; }
    const char16_t* CngChainingMode() const override { return BCRYPT_CHAIN_MODE_CBC; }
    std::uint32_t KeySize() const override { return 32; }
};

class CErrorBase {
public:
    virtual ~CErrorBase() = default;
    QVCRYPTO_STATUS code() const { return code_; }
    // "STATUS_SUCCESS", ... "STATUS_INVALID_STATE"; "STATUS_UNKNOWN" for other codes.
    static const char* name(QVCRYPTO_STATUS code);

protected:
    QVCRYPTO_STATUS code_ = QVCRYPTO_STATUS_SUCCESS;
};

// A CNG status as the cipher's status code.
class CWinError final : public CErrorBase {
public:
    explicit CWinError(NTSTATUS status);
};

class CQvCryptoSymmetricWin final : public IQvCryptoAlgorithm<CRYPTO_SYMMETRIC_ALG_ID> {
public:
    CQvCryptoSymmetricWin();
    ~CQvCryptoSymmetricWin() override;
    CQvCryptoSymmetricWin(const CQvCryptoSymmetricWin&) = delete;
    CQvCryptoSymmetricWin& operator=(const CQvCryptoSymmetricWin&) = delete;

    // The traits' id and name; 0 and "" before Initialize.
    CRYPTO_SYMMETRIC_ALG_ID GetAlgorithmId() const override;
    const char16_t* GetAlgorithmName() const override;

    // AES-256 in CBC mode; hands back the IV size (the block length) and the key size.
    QVCRYPTO_STATUS Initialize(std::uint32_t& iv_size, std::uint32_t& key_size);
    // Remembers the key (not a copy: it must outlive its use); its first 32 bytes are
    // the key. Drops an earlier key handle.
    QVCRYPTO_STATUS SetKeyIV(const std::uint8_t* key);
    // The output stays in this object until the next call.
    QVCRYPTO_STATUS Encrypt(const std::uint8_t* input, std::size_t length, const std::uint8_t** output,
                            std::size_t* output_length);
    QVCRYPTO_STATUS Decrypt(const std::uint8_t* input, std::size_t length, const std::uint8_t** output,
                            std::size_t* output_length);

private:
    QVCRYPTO_STATUS Crypt(bool encrypt, const std::uint8_t* input, std::size_t length, const std::uint8_t** output,
                          std::size_t* output_length);
    QVCRYPTO_STATUS MakeKeyHandle();
    void WipeOutput();

    BCRYPT_ALG_HANDLE algorithm_ = nullptr;
    BCRYPT_KEY_HANDLE key_handle_ = nullptr;
    std::unique_ptr<QvCryptoSymmWinTraits_AES256_CBC> traits_;
    std::vector<std::uint8_t> key_object_;
    std::vector<std::uint8_t> output_;
    std::uint32_t block_length_ = 0;
    const std::uint8_t* key_ = nullptr;
    bool key_set_ = false;
    ULONG flags_ = BCRYPT_BLOCK_PADDING;
};

}  // namespace QvCryptoLib

namespace halvo {

class SymCryptoHelper {
public:
    SymCryptoHelper();
    virtual ~SymCryptoHelper();
    SymCryptoHelper(const SymCryptoHelper&) = delete;
    SymCryptoHelper& operator=(const SymCryptoHelper&) = delete;

    // With the caller's key: exactly 32 bytes (any other length: "failed to set key").
    virtual bool Initialize(const std::vector<std::uint8_t>& key);
    // With the built-in key.
    virtual bool Initialize();
    // The bytes of a narrow text. Fails before any Initialize.
    virtual bool Encrypt(const std::string& text, std::vector<std::uint8_t>& out);
    virtual bool EncryptToHex(const std::string& text, std::u16string& hex);
    virtual bool EncryptToHex(const std::u16string& text, std::u16string& hex);
    // A wide text as UTF-8; without a key, the built-in one is used.
    virtual bool Encrypt(const std::u16string& text, std::vector<std::uint8_t>& out);
    virtual bool DecryptHex(const std::u16string& hex, std::u16string& out);
    // Without a key, the built-in one is used. The plain bytes are read as UTF-8
    // (bytes that are not UTF-8 survive as host/text's lossless form).
    virtual bool Decrypt(const std::vector<std::uint8_t>& bytes, std::u16string& out);

    // Two hexadecimal digits per byte; anything else (an odd length, an empty text, a
    // sign, a blank, any other character) is refused.
    static bool ConvertToBytes(std::u16string_view hex, std::vector<std::uint8_t>& out);
    static bool ConvertToHex(const std::vector<std::uint8_t>& bytes, std::u16string& out);

private:
    bool EncryptBytes(const std::string& text, std::vector<std::uint8_t>& out);
    bool DecryptBytes(const std::vector<std::uint8_t>& bytes, std::u16string& out);
    void WipeKey();

    std::vector<std::uint8_t> key_;
    std::unique_ptr<QvCryptoLib::CQvCryptoSymmetricWin> cipher_;
};

namespace detail {
// The built-in key (settings_crypto_key.cpp); false when it cannot be deciphered.
bool builtin_settings_key(std::array<std::uint8_t, 32>& out);
}  // namespace detail

}  // namespace halvo
