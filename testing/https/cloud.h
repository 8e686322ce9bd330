// A stand-in for the cloud reputation service: an HttpsServer that checks the signature of
// every request as the cloud does and refuses a request it cannot verify with 403. Signed
// requests go to the test's handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "testing/https/https.h"
#include "testing/testing.h"

namespace halvo::testing::https {

class CloudService {
public:
    struct Options {
        Pem identity;           // the leaf the server presents
        std::string client_id;  // the client the requests must come from
        std::string key;        // its signing key
        std::string address = "127.0.0.1";
        std::uint16_t port = 443;
    };
    CloudService(Options options, Handler handler);

    HttpsServer& server() { return server_; }
    int verified() const { return verified_; }
    int refused() const { return refused_; }

    // Whether `r` carries the client's signature: protocol 3, the seven envelope header
    // lines and the body ("ZCS <id>:<HMAC-SHA1, base64>"); protocol 1 (path "/1"), the body
    // ("KTN <id>:...").
    static bool signed_by(const Request& r, const std::string& client_id, const std::string& key);

private:
    Response handle(const Request& r);

    Options options_;
    Handler handler_;
    std::atomic<int> verified_{0};
    std::atomic<int> refused_{0};
    HttpsServer server_;  // last: it stops before the members its handler uses go
};

// Installs a CA certificate (PEM text) as the communicator's cloud trust anchor: a file,
// mode 0644, in a private folder, named by the machine's setting (HKLM\SOFTWARE\Tarvex\Ztk
// "CloudAnchor"). The file goes with the object, and the setting is put back as it was.
class InstalledCloudAnchor {
public:
    explicit InstalledCloudAnchor(const std::string& pem);
    ~InstalledCloudAnchor();
    InstalledCloudAnchor(const InstalledCloudAnchor&) = delete;
    InstalledCloudAnchor& operator=(const InstalledCloudAnchor&) = delete;

    const fs::path& file() const { return file_; }
    // Names `file` (any path) in the setting instead; Forget removes the setting.
    static void Name(const fs::path& file);
    static void Forget();

private:
    TempDir dir_{"halvo-anchor"};
    fs::path file_;
    std::optional<std::u16string> before_;
};

}  // namespace halvo::testing::https
