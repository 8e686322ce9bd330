// The tests' HTTPS server over cpp-httplib.
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/https/https.h"

namespace halvo::testing::https {

// The map is ordered by the names as sent, so a lookup by key would miss other spellings; hence
// the scan. Comparing sizes first keeps std::equal from reading past the end of name.
std::string Request::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() &&
            std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return v;
    return {};
}

// State shared by the listening thread, httplib's worker threads and the test. lock guards
// requests and stopping, and stopping_cv wakes responses that are being held back on purpose. The
// TLS callbacks reach the counters through a pointer to this object, so it has to outlive the
// server's thread.
struct HttpsServer::Impl {
    Handler handler;
    Options options;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;
    std::atomic<std::size_t> handshakes{0};
    std::atomic<std::size_t> application_records{0};
    mutable std::mutex lock;
    std::vector<Request> requests;
    std::condition_variable stopping_cv;
    bool stopping = false;

    // Blocks a worker until the destructor sets stopping. The predicate makes it return at once if
    // that has already happened.
    void wait_for_stop() {
        std::unique_lock g(lock);
        stopping_cv.wait(g, [&] { return stopping; });
    }

    // Turns httplib's request into a Request, runs the test's handler and translates its Response
    // back. Calls can overlap, one for each busy connection, so a handler that touches shared data
    // needs its own locking.
    void handle(const httplib::Request& in, httplib::Response& out) {
        Request r;
        r.method = in.method;
        r.path = in.path;
        for (const auto& [k, v] : in.headers) r.headers.emplace(k, v);
        r.body = in.body;
        {
            // Recorded before the handler runs, so a request counts even if its handler throws.
            // The lock is released first, which lets the handler itself call requests() without a
            // deadlock.
            std::lock_guard g(lock);
            requests.push_back(r);
        }
        Response resp = handler(r);
        out.status = resp.status;
        std::string type = "application/octet-stream";
        for (const auto& [k, v] : resp.headers) {
            // Kept out of the headers because set_content and set_content_provider take the type
            // as an argument.
            if (strcasecmp(k.c_str(), "Content-Type") == 0) type = v;
            else out.set_header(k, v);
        }
        switch (resp.fault) {
        case Response::Fault::none: out.set_content(resp.body, type); break;
        case Response::Fault::stall_after_headers: {
            // The size is announced as Content-Length, so an empty body is replaced by a promise
            // of 16 bytes; with 0 the client would have nothing to wait for.
            std::size_t size = resp.body.empty() ? 16 : resp.body.size();
            out.set_content_provider(size, type, [this](size_t, size_t, httplib::DataSink&) {
                // Returning false after the wait abandons the response with its body unsent.
                wait_for_stop();
                return false;
            });
            break;
        }
        case Response::Fault::trickle: {
            // Only the body's length is used; the bytes sent are all "t". A 50-byte body takes
            // about a second, and the default of 1048576 bytes would take hours, so in practice
            // the client or the stop ends it.
            std::size_t size = resp.body.empty() ? 1u << 20 : resp.body.size();
            out.set_content_provider(size, type, [this](size_t, size_t, httplib::DataSink& sink) {
                {
                    std::unique_lock g(lock);
                    // Serves as the pause between bytes and also as the stop check, so shutdown
                    // need not wait for the rest of the body. The lock is dropped before the
                    // write, so a slow client does not hold up other requests.
                    if (stopping_cv.wait_for(g, std::chrono::milliseconds(20), [&] { return stopping; })) return false;
                }
                return sink.write("t", 1);
            });
            break;
        }
        case Response::Fault::drop_mid_body: {
            std::string body = resp.body.empty() ? std::string(1024, 'x') : resp.body;
            // The provider runs after handle has returned, so it captures its own copy of the
            // body.
            out.set_content_provider(body.size(), type, [body](size_t offset, size_t, httplib::DataSink& sink) {
                // The first call, at offset 0, writes half, 512 of the default 1024 bytes. The
                // next call sees offset 512 and returns false, which closes the connection short
                // of the announced length.
                if (offset > 0) return false;
                sink.write(body.data(), body.size() / 2);
                return true;
            });
            break;
        }
        }
    }
};

namespace {

// OpenSSL calls this at many points of a connection; only the event for a completed handshake is
// counted.
void count_handshake(const SSL* ssl, int where, int) {
    if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
    auto* impl = static_cast<HttpsServer::Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (impl) ++impl->handshakes;
}

// Records of application data that arrive after the handshake: request bytes.
void count_records(int write_p, int, int content_type, const void* buf, size_t len, SSL* ssl, void*) {
    // Looks at received record headers, whose first byte is the record type. In TLS 1.3 encrypted
    // handshake messages also travel as application data records, so without the check for a
    // finished handshake the client's last handshake message would be counted as request bytes.
    if (write_p || content_type != SSL3_RT_HEADER || len < 1 || !SSL_is_init_finished(ssl)) return;
    if (static_cast<const unsigned char*>(buf)[0] != SSL3_RT_APPLICATION_DATA) return;
    auto* impl = static_cast<HttpsServer::Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (impl) ++impl->application_records;
}

}  // namespace

HttpsServer::HttpsServer(Handler handler) : HttpsServer(std::move(handler), Options{}) {}

HttpsServer::HttpsServer(Handler handler, Options options) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->options = std::move(options);
    // Only an empty certificate selects the default; an identity given with a certificate must
    // bring its key too.
    if (impl_->options.identity.cert.empty()) impl_->options.identity = Pki::get().leaf;
    Impl* impl = impl_.get();
    if (impl->options.plain_http) {
        impl->server = std::make_unique<httplib::Server>();
    } else {
        // The callback runs while SSLServer is being constructed. Returning false leaves the
        // server invalid, which is_valid reports below.
        impl->server = std::make_unique<httplib::SSLServer>([impl](SSL_CTX& ctx) {
            const Pem& id = impl->options.identity;
            BIO* cb = BIO_new_mem_buf(id.cert.data(), static_cast<int>(id.cert.size()));
            X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
            // Certificates after the first are sent as its chain.
            std::vector<X509*> chain;
            while (X509* next = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr)) chain.push_back(next);
            // The loop above ends with a failed read, which leaves an error in OpenSSL's queue for
            // this thread; a later call could mistake it for its own.
            ERR_clear_error();
            BIO_free(cb);
            BIO* kb = BIO_new_mem_buf(id.key.data(), static_cast<int>(id.key.size()));
            EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
            BIO_free(kb);
            bool ok = cert && key && SSL_CTX_use_certificate(&ctx, cert) == 1 && SSL_CTX_use_PrivateKey(&ctx, key) == 1;
            for (X509* link : chain) {
                // add1 takes a reference of its own, so each link is freed here whether or not it
                // was added. The same holds for the certificate and key below.
                ok = ok && SSL_CTX_add1_chain_cert(&ctx, link) == 1;
                X509_free(link);
            }
            X509_free(cert);
            EVP_PKEY_free(key);
            SSL_CTX_set_min_proto_version(&ctx, impl->options.tls13_only ? TLS1_3_VERSION : TLS1_2_VERSION);
            // The callbacks receive only the SSL object and find the counters through this
            // pointer.
            SSL_CTX_set_app_data(&ctx, impl);
            SSL_CTX_set_info_callback(&ctx, count_handshake);
            SSL_CTX_set_msg_callback(&ctx, count_records);
            return ok;
        });
    }
    if (!impl->server->is_valid()) throw std::runtime_error("test HTTPS server: bad identity");
    // Routes, not the pre-routing hook: only routed handlers see the request body.
    auto route = [impl](const httplib::Request& in, httplib::Response& out) { impl->handle(in, out); };
    impl->server->Get(".*", route).Post(".*", route).Put(".*", route).Delete(".*", route).Patch(".*", route);
    impl->server->set_keep_alive_max_count(100);
    // Binding happens here rather than on the thread, so port() is right as soon as the
    // constructor returns and a port already in use throws to the test.
    if (impl->options.port) {
        if (!impl->server->bind_to_port(impl->options.address, impl->options.port))
            throw std::runtime_error("test HTTPS server: cannot bind");
        impl->port = impl->options.port;
    } else {
        impl->port = impl->server->bind_to_any_port(impl->options.address);
        if (impl->port <= 0) throw std::runtime_error("test HTTPS server: cannot bind");
    }
    impl->thread = std::thread([impl] { impl->server->listen_after_bind(); });
}

HttpsServer::~HttpsServer() {
    {
        // Set under lock so that a worker that has just tested stopping but does not wait yet
        // cannot miss the notification.
        std::lock_guard g(impl_->lock);
        impl_->stopping = true;
    }
    // Held-back responses have to be let go before the join, since the listening thread finishes
    // only after its workers do.
    impl_->stopping_cv.notify_all();
    // stop() only reaches a server that is already listening.
    for (int i = 0; i < 2000 && !impl_->server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop above waits at most about two seconds for the thread to start listening.
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t HttpsServer::port() const { return static_cast<std::uint16_t>(impl_->port); }
std::size_t HttpsServer::handshakes() const { return impl_->handshakes.load(); }
std::size_t HttpsServer::application_records() const { return impl_->application_records.load(); }
std::vector<Request> HttpsServer::requests() const {
    // Returns a copy taken under lock, as workers may append at the same time.
    std::lock_guard g(impl_->lock);
    return impl_->requests;
}
std::size_t HttpsServer::request_count() const {
    std::lock_guard g(impl_->lock);
    return impl_->requests.size();
}

}  // namespace halvo::testing::https
