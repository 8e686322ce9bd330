// Seeded file contents for the tests and the benchmark: prose and markup documents whose
// byte statistics look like people's files (words, line breaks, indentation), random
// bytes, and AES-256-CBC of a buffer (OpenSSL).
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace hexward_test {

inline std::uint64_t lcg(std::uint64_t& x) {
    x = (x * 1103515245 + 12345) % (1u << 31);
    return x >> 16;
}

inline std::string random_bytes(std::uint64_t seed, std::size_t n) {
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(lcg(seed) & 0xFF);
    return out;
}

// Prose of pseudo-words: sentences, two spaces after a full stop, lines of about 72
// characters, an empty line now and then, each line indented by `indent` spaces.
inline std::string prose(std::uint64_t seed, std::size_t n, int indent = 0) {
    static const char* const syllables[] = {"ka", "ri", "to", "men", "sta", "ple", "ver", "con", "tion", "al", "in", "de",
                                            "re", "ex", "pro", "ing", "ment", "ous", "ble", "com", "par", "ter", "an",
                                            "or", "ly"};
    std::string out;
    std::size_t line = 0;
    int words = 0;
    while (out.size() < n) {
        if (line == 0) {
            out.append(static_cast<std::size_t>(indent), ' ');
            line = static_cast<std::size_t>(indent);
        }
        std::string w;
        for (auto k = 1 + lcg(seed) % 4; k > 0; --k) w += syllables[lcg(seed) % std::size(syllables)];
        if (words == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
        ++words;
        if (words >= 6 + static_cast<int>(lcg(seed) % 10)) {
            w += '.';
            words = 0;
        }
        out += w;
        line += w.size() + 1;
        if (line > 72) {
            out += lcg(seed) % 6 == 0 ? "\n\n" : "\n";
            line = 0;
        } else {
            out += words == 0 ? "  " : " ";
        }
    }
    out.resize(n);
    return out;
}

// A markup document: nested elements, one per line, indented by depth.
inline std::string markup(std::uint64_t seed, std::size_t n) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<document>\n";
    while (out.size() < n) {
        const int depth = 1 + static_cast<int>(lcg(seed) % 4);
        const std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
        out += pad + "<para style=\"body" + std::to_string(lcg(seed) % 9) + "\">\n";
        out += prose(lcg(seed), 60 + lcg(seed) % 300, depth * 2 + 2);
        out += "\n" + pad + "</para>\n";
    }
    out.resize(n);
    return out;
}

// AES-256-CBC of the bytes with a key and IV from the seed (padding included).
inline std::string aes(const std::string& plain, std::uint64_t seed) {
    unsigned char key[32], iv[16];
    for (auto& b : key) b = static_cast<unsigned char>(lcg(seed));
    for (auto& b : iv) b = static_cast<unsigned char>(lcg(seed));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(plain.size() + 16, '\0');
    int n1 = 0, n2 = 0;
    const bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
                    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                                      reinterpret_cast<const unsigned char*>(plain.data()),
                                      static_cast<int>(plain.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("AES failed");
    out.resize(static_cast<std::size_t>(n1 + n2));
    return out;
}

}  // namespace hexward_test
