/*
 * Recomputes the HMAC-SHA1 signature of each request and lets only matching requests through to
 * the test's handler. The server passes a request to handle, which checks it with signed_by
 * against the configured client and key, counts the outcome and answers a mismatch itself.
 */
#include "testing/https/cloud.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <utility>

namespace halvo::testing::https {

namespace {

std::string base64(const unsigned char* bytes, int n) {
    // Every started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock adds a NUL: a
    // 20-byte digest needs 4 * 7 + 1 = 29 bytes, and the resize then leaves 28.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, n));
    return out;
}

}  // namespace

bool CloudService::signed_by(const Request& r, const std::string& client_id, const std::string& key) {
    const bool v3 = r.path != "/1";
    std::string signed_text;
    if (v3)
        for (const char* name : {"affid", "cid", "cliid", "date", "prn", "pv", "rid"}) {
            // A header that was not sent signs as an empty line.
            for (const auto& [n, value] : r.headers)
                if (n == name) {
                    // Names are compared exactly, so only a header held in lower case is found,
                    // and the first one wins.
                    signed_text += n + ": " + value;
                    break;
                }
            signed_text += "\n";
        }
    signed_text += r.body;
    unsigned char digest[20];
    unsigned int n = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), digest, &n);
    const std::string expected = std::string(v3 ? "ZCS " : "KTN ") + client_id + ":" + base64(digest, 20);
    return n == 20 && r.header("Authorization") == expected;
}

CloudService::CloudService(Options options, Handler handler)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      server_([this](const Request& r) { return handle(r); },
              HttpsServer::Options{options_.identity, false, options_.address, options_.port}) {}

Response CloudService::handle(const Request& r) {
    if (!signed_by(r, options_.client_id, options_.key)) {
        ++refused_;
        Response out;
        out.status = 403;
        return out;
    }
    ++verified_;
    return handler_(r);
}

}  // namespace halvo::testing::https
