/*
 * Turns settings text into hexadecimal AES-256-CBC ciphertext and back, in two layers. The helper
 * converts between text and bytes, holds the key and turns a failing status into false; the cipher
 * beneath it owns the CNG handles. The cipher needs its algorithm, then a key, before it can
 * encrypt or decrypt, and it builds the key handle at the first such call and reuses it. It keeps
 * only a pointer into the helper's key bytes and lends out its result buffer, which the helper
 * copies or converts before the next call.
 */
#include "service/Utils/settings_crypto.h"

#include <string.h>

#include <exception>
#include <limits>
#include <new>

#include "host/text/utf.h"
#include "service/Utils/utils_log.h"

namespace QvCryptoLib {
namespace {

// explicit_bzero is used because a plain memset of memory about to be freed may be optimized away.
// The vector keeps its size; only the contents become zero.
void wipe(std::vector<std::uint8_t>& v) {
    if (!v.empty()) explicit_bzero(v.data(), v.size());
}

}  // namespace

// Returns string literals, so the result is never null and needs no release. For example,
// 0x8000000D gives "STATUS_INVALID_STATE" and 0x8000000E falls to "STATUS_UNKNOWN".
const char* CErrorBase::name(QVCRYPTO_STATUS code) {
    switch (code) {
        case QVCRYPTO_STATUS_SUCCESS: return "STATUS_SUCCESS";
        case QVCRYPTO_STATUS_NOT_SUPPORTED: return "STATUS_NOT_SUPPORTED";
        case QVCRYPTO_STATUS_UNSUCCESSFUL: return "STATUS_UNSUCCESSFUL";
        case QVCRYPTO_STATUS_HMAC_NOT_SUPPORTED: return "STATUS_HMAC_NOT_SUPPORTED";
        case QVCRYPTO_STATUS_BUFFER_TOO_SMALL: return "STATUS_BUFFER_TOO_SMALL";
        case QVCRYPTO_STATUS_NOT_IMPLEMENTED: return "STATUS_NOT_IMPLEMENTED";
        case QVCRYPTO_STATUS_INVALID_BUFFER_SIZE: return "STATUS_INVALID_BUFFER_SIZE";
        case QVCRYPTO_STATUS_AUTH_TAG_MISMATCH: return "STATUS_AUTH_TAG_MISMATCH";
        case QVCRYPTO_STATUS_DATA_ERROR: return "STATUS_DATA_ERROR";
        case QVCRYPTO_STATUS_INVALID_HANDLE: return "STATUS_INVALID_HANDLE";
        case QVCRYPTO_STATUS_INVALID_PARAMETER: return "STATUS_INVALID_PARAMETER";
        case QVCRYPTO_STATUS_NO_MEMORY: return "STATUS_NO_MEMORY";
        case QVCRYPTO_STATUS_NOT_FOUND: return "STATUS_NOT_FOUND";
        case QVCRYPTO_STATUS_INVALID_STATE: return "STATUS_INVALID_STATE";
        default: return "STATUS_UNKNOWN";
    }
}

// An NTSTATUS without a case of its own becomes QVCRYPTO_STATUS_INVALID_STATE, so an unfamiliar
// failure can never be taken for success.
CWinError::CWinError(NTSTATUS status) {
    switch (status) {
        case STATUS_SUCCESS: code_ = QVCRYPTO_STATUS_SUCCESS; break;
        case STATUS_NOT_SUPPORTED: code_ = QVCRYPTO_STATUS_NOT_SUPPORTED; break;
        case STATUS_UNSUCCESSFUL: code_ = QVCRYPTO_STATUS_UNSUCCESSFUL; break;
        case STATUS_HMAC_NOT_SUPPORTED: code_ = QVCRYPTO_STATUS_HMAC_NOT_SUPPORTED; break;
        case STATUS_BUFFER_TOO_SMALL: code_ = QVCRYPTO_STATUS_BUFFER_TOO_SMALL; break;
        case STATUS_NOT_IMPLEMENTED: code_ = QVCRYPTO_STATUS_NOT_IMPLEMENTED; break;
        case STATUS_INVALID_BUFFER_SIZE: code_ = QVCRYPTO_STATUS_INVALID_BUFFER_SIZE; break;
        case STATUS_AUTH_TAG_MISMATCH: code_ = QVCRYPTO_STATUS_AUTH_TAG_MISMATCH; break;
        case STATUS_DATA_ERROR: code_ = QVCRYPTO_STATUS_DATA_ERROR; break;
        case STATUS_INVALID_HANDLE: code_ = QVCRYPTO_STATUS_INVALID_HANDLE; break;
        case STATUS_INVALID_PARAMETER: code_ = QVCRYPTO_STATUS_INVALID_PARAMETER; break;
        case STATUS_NO_MEMORY: code_ = QVCRYPTO_STATUS_NO_MEMORY; break;
        case STATUS_NOT_FOUND: code_ = QVCRYPTO_STATUS_NOT_FOUND; break;
        default: code_ = QVCRYPTO_STATUS_INVALID_STATE; break;
    }
}

CQvCryptoSymmetricWin::CQvCryptoSymmetricWin() = default;

CQvCryptoSymmetricWin::~CQvCryptoSymmetricWin() {
    // The key handle goes first: CNG keeps the key's working state in key_object_, so that buffer
    // may be wiped only once the handle is destroyed, and the key belongs to the provider closed
    // next.
    if (key_handle_) BCryptDestroyKey(key_handle_);
    if (algorithm_) BCryptCloseAlgorithmProvider(algorithm_, 0);
    wipe(key_object_);
    WipeOutput();
}

CRYPTO_SYMMETRIC_ALG_ID CQvCryptoSymmetricWin::GetAlgorithmId() const {
    return traits_ ? traits_->GetAlgorithmId() : CRYPTO_SYMMETRIC_ALG_NONE;
}

const char16_t* CQvCryptoSymmetricWin::GetAlgorithmName() const {
    return traits_ ? traits_->GetAlgorithmName() : u"";
}

// Can be called again: the old handles are dropped, key before provider, and a new provider is
// opened. A key pointer set earlier is kept, so the next Crypt builds a fresh handle from it. The
// two sizes are written only on success.
QVCRYPTO_STATUS CQvCryptoSymmetricWin::Initialize(std::uint32_t& iv_size, std::uint32_t& key_size) {
    flags_ = BCRYPT_BLOCK_PADDING;
    traits_.reset(new (std::nothrow) QvCryptoSymmWinTraits_AES256_CBC);
    if (!traits_) return QVCRYPTO_STATUS_NO_MEMORY;
    if (key_handle_) {
        BCryptDestroyKey(key_handle_);
        key_handle_ = nullptr;
    }
    if (algorithm_) {
        BCryptCloseAlgorithmProvider(algorithm_, 0);
        algorithm_ = nullptr;
    }
    NTSTATUS s = BCryptOpenAlgorithmProvider(&algorithm_, traits_->CngAlgorithm(), nullptr, 0);
    if (s != STATUS_SUCCESS) return CWinError(s).code();
    const char16_t* mode = traits_->CngChainingMode();
    // CNG wants the property's size in bytes with the terminator included: "ChainingModeCBC" has
    // 15 characters, so (15 + 1) * 2 = 32.
    const ULONG mode_size = static_cast<ULONG>((std::char_traits<char16_t>::length(mode) + 1) * sizeof(char16_t));
    s = BCryptSetProperty(algorithm_, BCRYPT_CHAINING_MODE,
                          reinterpret_cast<UCHAR*>(const_cast<char16_t*>(mode)), mode_size, 0);
    if (s != STATUS_SUCCESS) return CWinError(s).code();
    ULONG block = 0, got = 0;
    s = BCryptGetProperty(algorithm_, BCRYPT_BLOCK_LENGTH, reinterpret_cast<UCHAR*>(&block), sizeof block, &got, 0);
    if (s != STATUS_SUCCESS) return CWinError(s).code();
    // For AES the block is 16 bytes. Crypt sizes its IV from this value, because in CBC mode the
    // IV is one block long.
    block_length_ = block;
    iv_size = block;
    key_size = traits_->KeySize();
    return QVCRYPTO_STATUS_SUCCESS;
}

QVCRYPTO_STATUS CQvCryptoSymmetricWin::SetKeyIV(const std::uint8_t* key) {
    // The handle was generated from the earlier key's bytes. Without dropping it, Crypt would find
    // it present and go on using the old key.
    if (key_handle_) {
        BCryptDestroyKey(key_handle_);
        key_handle_ = nullptr;
    }
    if (!key) return QVCRYPTO_STATUS_INVALID_PARAMETER;
    key_ = key;
    key_set_ = true;
    return QVCRYPTO_STATUS_SUCCESS;
}

// Called by Crypt only while key_handle_ is null. CNG works inside the buffer it is given, so
// key_object_ must not be resized or freed while the handle lives; this is why the handle is
// always destroyed before the buffer is replaced.
QVCRYPTO_STATUS CQvCryptoSymmetricWin::MakeKeyHandle() {
    ULONG object_length = 0, got = 0;
    NTSTATUS s = BCryptGetProperty(algorithm_, BCRYPT_OBJECT_LENGTH, reinterpret_cast<UCHAR*>(&object_length),
                                   sizeof object_length, &got, 0);
    if (s != STATUS_SUCCESS) return CWinError(s).code();
    wipe(key_object_);
    key_object_.assign(object_length, 0);
    s = BCryptGenerateSymmetricKey(algorithm_, &key_handle_, key_object_.data(), object_length,
                                   const_cast<UCHAR*>(key_), traits_ ? traits_->KeySize() : 32, 0);
    if (s != STATUS_SUCCESS) {
        key_handle_ = nullptr;
        return CWinError(s).code();
    }
    return QVCRYPTO_STATUS_SUCCESS;
}

void CQvCryptoSymmetricWin::WipeOutput() { wipe(output_); }

// Shared path of both directions, with two CNG calls: the first has no output buffer and only asks
// for the size, the second does the work. Padding always adds 1 to 16 bytes when encrypting, so 20
// bytes give 32, and 16 bytes also give 32. The caller's output pointers are set only on success.
QVCRYPTO_STATUS CQvCryptoSymmetricWin::Crypt(bool encrypt, const std::uint8_t* input, std::size_t length,
                                             const std::uint8_t** output, std::size_t* output_length) {
    if (!key_set_) return QVCRYPTO_STATUS_INVALID_STATE;
    // CNG takes a ULONG length, so a larger size_t would be cut by the casts below. A length of
    // zero is refused too, which means that an empty text cannot be encrypted.
    if (!input || length == 0 || length > std::numeric_limits<ULONG>::max() || !output || !output_length)
        return QVCRYPTO_STATUS_INVALID_PARAMETER;
    if (!key_handle_) {
        // Success is 0, so any nonzero status counts as a failure here and is handed on unchanged.
        if (QVCRYPTO_STATUS st = MakeKeyHandle()) return st;
    }
    auto call = encrypt ? BCryptEncrypt : BCryptDecrypt;
    // The buffer is made anew for each call because CNG overwrites the IV as it chains blocks; a
    // reused one would make the result depend on earlier calls.
    std::vector<std::uint8_t> iv(block_length_, 0);  // no IV source is ever set: zeros
    // Wipes the IV on every way out of the function, early returns and exceptions included.
    struct IvWipe {
        std::vector<std::uint8_t>& v;
        ~IvWipe() { wipe(v); }
    } iv_wipe{iv};
    UCHAR* in = const_cast<UCHAR*>(input);
    ULONG needed = 0;
    NTSTATUS s = call(key_handle_, in, static_cast<ULONG>(length), nullptr, iv.data(), static_cast<ULONG>(iv.size()),
                      nullptr, 0, &needed, flags_);
    if (s != STATUS_SUCCESS) return CWinError(s).code();
    // Wiped before assign, which may move to a larger block and release the old one with its
    // contents. From here on, a pointer handed out by an earlier call is no longer valid.
    WipeOutput();
    output_.assign(needed, 0);
    ULONG written = 0;
    // When decrypting, the size asked for above can include the padding, so the length reported to
    // the caller is written, not needed: 32 bytes of ciphertext may yield 20.
    s = call(key_handle_, in, static_cast<ULONG>(length), nullptr, iv.data(), static_cast<ULONG>(iv.size()),
             output_.data(), needed, &written, flags_);
    if (s != STATUS_SUCCESS) {
        WipeOutput();
        return CWinError(s).code();
    }
    *output = output_.data();
    *output_length = written;
    return QVCRYPTO_STATUS_SUCCESS;
}

QVCRYPTO_STATUS CQvCryptoSymmetricWin::Encrypt(const std::uint8_t* input, std::size_t length,
                                               const std::uint8_t** output, std::size_t* output_length) {
    return Crypt(true, input, length, output, output_length);
}

QVCRYPTO_STATUS CQvCryptoSymmetricWin::Decrypt(const std::uint8_t* input, std::size_t length,
                                               const std::uint8_t** output, std::size_t* output_length) {
    return Crypt(false, input, length, output, output_length);
}

}  // namespace QvCryptoLib

namespace halvo {

SymCryptoHelper::SymCryptoHelper() = default;

SymCryptoHelper::~SymCryptoHelper() {
    WipeKey();
    cipher_.reset();
}

// Zeroes the bytes but leaves the size, so key_.empty() stays false afterwards and does not by
// itself bring in the built-in key.
void SymCryptoHelper::WipeKey() {
    if (!key_.empty()) explicit_bzero(key_.data(), key_.size());
}

// The key is copied into key_ before the cipher sees it, because the cipher stores a pointer to
// these bytes. A non-empty key of the wrong length stays in key_ while the new cipher has none, so
// later calls fail rather than fall back to the built-in key.
bool SymCryptoHelper::Initialize(const std::vector<std::uint8_t>& key) {
    try {
        WipeKey();
        key_ = key;
        cipher_ = std::make_unique<QvCryptoLib::CQvCryptoSymmetricWin>();
        std::uint32_t iv_size = 0, key_size = 0;
        if (cipher_->Initialize(iv_size, key_size) != QvCryptoLib::QVCRYPTO_STATUS_SUCCESS) {
            UTILS_LOG(4, u"Failed to initialize");
            return false;
        }
        // The cipher reads the key's first key_size bytes: a shorter key is refused
        // rather than read past its end, a longer one rather than cut silently.
        const std::uint8_t* k = key_.size() == key_size ? key_.data() : nullptr;
        if (cipher_->SetKeyIV(k) != QvCryptoLib::QVCRYPTO_STATUS_SUCCESS) {
            UTILS_LOG(4, u"failed to set key");
            return false;
        }
        return true;
    } catch (...) {
        UTILS_LOG(4, u"Failed to initialize");
        return false;
    }
}

bool SymCryptoHelper::Initialize() {
    std::array<std::uint8_t, 32> key{};
    bool ok = detail::builtin_settings_key(key);
    if (!ok) {
        UTILS_LOG(4, u"Can't get key");
    } else {
        // The temporary vector is allocated before the other overload enters its own try block, so
        // an allocation failure has to be caught here.
        try {
            ok = Initialize(std::vector<std::uint8_t>(key.begin(), key.end()));
        } catch (...) {
            ok = false;
        }
    }
    // Reached on success and on failure alike, so the stack copy of the key is cleared in both
    // cases.
    explicit_bzero(key.data(), key.size());
    return ok;
}

bool SymCryptoHelper::EncryptBytes(const std::string& text, std::vector<std::uint8_t>& out) {
    const std::uint8_t* result = nullptr;
    std::size_t length = 0;
    if (!cipher_ || cipher_->Encrypt(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &result,
                                     &length) != QvCryptoLib::QVCRYPTO_STATUS_SUCCESS) {
        UTILS_LOG(4, u"Failed to encrypt data");
        return false;
    }
    // Copied because result points into the cipher's own buffer. A throw from this allocation is
    // caught by the public callers; out is left alone when the cipher fails.
    out.assign(result, result + length);
    return true;
}

bool SymCryptoHelper::Encrypt(const std::string& text, std::vector<std::uint8_t>& out) {
    try {
        return EncryptBytes(text, out);
    } catch (...) {
        UTILS_LOG(4, u"Failed to encrypt data");
        return false;
    }
}

bool SymCryptoHelper::EncryptToHex(const std::string& text, std::u16string& hex) {
    std::vector<std::uint8_t> bytes;
    if (!Encrypt(text, bytes)) return false;
    return ConvertToHex(bytes, hex);
}

// A text of 20 ASCII characters is 20 bytes of UTF-8, 32 bytes of ciphertext and so 64 digits.
bool SymCryptoHelper::EncryptToHex(const std::u16string& text, std::u16string& hex) {
    std::vector<std::uint8_t> bytes;
    if (!Encrypt(text, bytes)) return false;
    return ConvertToHex(bytes, hex);
}

bool SymCryptoHelper::Encrypt(const std::u16string& text, std::vector<std::uint8_t>& out) {
    // An empty key_ means that no key was ever given. The narrow overload has no such fallback and
    // fails instead.
    if (key_.empty() && !Initialize()) return false;
    try {
        std::string utf8 = host::text::to_utf8(text);
        bool ok = EncryptBytes(utf8, out);
        // The ciphertext is already in out, so the plain UTF-8 copy is cleared whether
        // EncryptBytes returned true or false.
        if (!utf8.empty()) explicit_bzero(utf8.data(), utf8.size());
        return ok;
    } catch (...) {
        UTILS_LOG(4, u"Failed to encrypt data");
        return false;
    }
}

// CNG refuses input that is not a whole number of 16-byte blocks or whose padding is malformed.
// The text is converted straight from the cipher's buffer, before another call can replace it.
bool SymCryptoHelper::DecryptBytes(const std::vector<std::uint8_t>& bytes, std::u16string& out) {
    const std::uint8_t* result = nullptr;
    std::size_t length = 0;
    if (!cipher_ ||
        cipher_->Decrypt(bytes.data(), bytes.size(), &result, &length) != QvCryptoLib::QVCRYPTO_STATUS_SUCCESS) {
        UTILS_LOG(4, u"Couldn't decrypt data");
        return false;
    }
    out = host::text::to_utf16(std::string_view(reinterpret_cast<const char*>(result), length));
    return true;
}

bool SymCryptoHelper::Decrypt(const std::vector<std::uint8_t>& bytes, std::u16string& out) {
    if (key_.empty() && !Initialize()) return false;
    // A corrupt stored value is a failure of this call, never an exception of its caller.
    try {
        return DecryptBytes(bytes, out);
    } catch (...) {
        UTILS_LOG(4, u"Couldn't decrypt data");
        return false;
    }
}

bool SymCryptoHelper::DecryptHex(const std::u16string& hex, std::u16string& out) {
    std::vector<std::uint8_t> bytes;
    // Malformed digits fail here, before a key is loaded or the cipher is touched.
    if (!ConvertToBytes(hex, bytes)) return false;
    return Decrypt(bytes, out);
}

bool SymCryptoHelper::ConvertToBytes(std::u16string_view hex, std::vector<std::uint8_t>& out) {
    // An even length is what keeps hex[i + 1] inside the text in the loop below.
    if (hex.size() % 2 != 0) {
        UTILS_LOG(4, u"invalid input");
        return false;
    }
    auto digit = [](char16_t c) -> int {
        if (c >= u'0' && c <= u'9') return c - u'0';
        if (c >= u'A' && c <= u'F') return c - u'A' + 10;
        if (c >= u'a' && c <= u'f') return c - u'a' + 10;
        return -1;
    };
    if (hex.empty()) {
        UTILS_LOG(4, u"invalid argument to stoi");
        return false;
    }
    try {
        std::vector<std::uint8_t> bytes;
        bytes.reserve(hex.size() / 2);
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
            // Two digits exactly: a sign, a blank or a lone digit is not a byte.
            if (hi < 0 || lo < 0) {
                UTILS_LOG(4, u"invalid argument to stoi");
                return false;
            }
            // "4a" gives hi = 4 and lo = 10, so 4 * 16 + 10 = 74.
            bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
        }
        // Moved only after the whole text has parsed, so a failure leaves the caller's vector as
        // it was.
        out = std::move(bytes);
        return true;
    } catch (const std::exception& e) {
        UTILS_LOG(4, u"some other exception occurred what='%hs'", e.what());
        return false;
    }
}

// The high half comes first: 74 is 0x4A and becomes "4A". No bytes give an empty text, which
// ConvertToBytes would refuse.
bool SymCryptoHelper::ConvertToHex(const std::vector<std::uint8_t>& bytes, std::u16string& out) {
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    out.clear();
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return true;
}

}  // namespace halvo
