// The transport over a scripted IHTTP: gzip bodies, the connection's life, sends and
// their resends, reading answers, proxy sessions, proxy authentication and fallback.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "communicator/transport/tests/fake_http.h"
#include "communicator/transport/gzip.h"
#include "communicator/transport/http_connection.h"
#include "communicator/transport/proxy_manager.h"
#include "host/process/token.h"
#include "host/sync/sync.h"
#include "host/text/utf.h"
#include "rules/logger/simple_logger.h"
#include "testing/https/cloud.h"
#include "testing/testing.h"

namespace {

// One private root for the binary, whose setting names the build's cloud CA as the anchor.
class CloudAnchorEnvironment final : public ::testing::Environment {
public:
    // The root is created first and the anchor second; TearDown undoes them in reverse, so the
    // anchor is put in place and taken away while the root still exists.
    void SetUp() override {
        root_.emplace();
        anchor_.emplace(halvo::testing::read_file(HALVO_CLOUD_DIR "/cloud-ca.pem"));
    }
    void TearDown() override {
        anchor_.reset();
        root_.reset();
    }

private:
    std::optional<halvo::testing::PrivateRoot> root_;
    std::optional<halvo::testing::https::InstalledCloudAnchor> anchor_;
};
// The initialiser runs before main, so the environment is registered before any test starts.
// GoogleTest takes ownership of the pointer, which is why nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const cloud_anchor_environment =
    ::testing::AddGlobalTestEnvironment(new CloudAnchorEnvironment);

using Bytes = std::vector<std::uint8_t>;

// Gathers what the log writes into one UTF-8 text that tests search with find. Queries on several
// threads can log at once, so both the append and the copy returned by Text are made under the
// mutex.
struct Lines final : SimpleLogger::SimpleLogListener {
    void Log(const std::u16string& line, std::int32_t) override {
        std::lock_guard g(mutex);
        text += host::text::to_utf8(line);
    }
    std::string Text() {
        std::lock_guard g(mutex);
        return text;
    }
    std::mutex mutex;
    std::string text;
};

// Result of one query after its raw buffers were copied and freed. has_body tells an empty body,
// where Query returned a buffer, from no body at all, where the pointer stayed null; body alone is
// empty in both cases.
struct Answer {
    std::uint32_t result = 0;
    std::string body;
    bool has_body = false;
    std::u16string headers;
};

class Transport : public ::testing::Test {
protected:
    // Level 0 lets every line of level 0 or above through to the listener. The connection is bound
    // to the fake here but not initialised, so each test calls Init itself or checks what happens
    // without it.
    void SetUp() override {
        log->SetLevel(0);
        log->AddListener(&lines);
        connection.HttpInterfaceInitialize(&http);
    }

    // Returns 0 or the error code of opening. The four numbers are timeouts; the second, 2000, is
    // the connect timeout, as the named proxy test shows with its own value.
    std::uint32_t Init(const ConnectionSettings& settings = {}, bool compress = false) {
        return connection.Initialize(u"cloud.example", compress, 1000, 2000, 3000, 4000, settings, log);
    }

    // Runs one query and takes over its buffers. Both pointers start as null so that an output
    // Query leaves untouched is recognised, and both buffers are released with std::free. The
    // default Content-Length of 7 is the exact length of the default body.
    Answer Post(const char* body = "{\"q\":1}", HttpHeaders headers = {{"Content-Length", u"Content-Length: 7"}}) {
        Answer a;
        char* out = nullptr;
        WCHAR* raw = nullptr;
        a.result = connection.Query(u"/reputation/file-sha256/v1.0", headers, body, &out, &raw);
        if (out) {
            a.has_body = true;
            a.body = out;
            std::free(out);
        }
        if (raw) {
            a.headers = raw;
            std::free(raw);
        }
        return a;
    }

    // Settings for a named proxy with credentials. The tests depend on these texts: the server has
    // 14 characters, which the settings description must report, and the password is searched for
    // in the log.
    static ConnectionSettings Proxy(std::vector<std::int32_t> schemes) {
        ConnectionSettings s;
        s.proxyServer = u"127.0.0.1:3128";
        s.proxyUser = u"proxy-user";
        s.proxyPassword = u"Pr0xy-Secret";
        s.authSchemes = std::move(schemes);
        return s;
    }

    // The scheme of each credential set on the fake, in the order set, so a test can compare both
    // the choice and the sequence.
    std::vector<std::uint32_t> SchemesSent() const {
        std::vector<std::uint32_t> out;
        for (const auto& c : http.credentials) out.push_back(c.scheme);
        return out;
    }

    // The order of these members matters: connection comes last and is destroyed first, while the
    // fake it closes its handles through, the log and the listener still exist.
    FakeHttp http;
    std::shared_ptr<SimpleLogger::SimpleLog> log = std::make_shared<SimpleLogger::SimpleLog>();
    Lines lines;
    HttpConnection connection;
};

// Unpacks with zlib itself, so the encoder is checked against an independent reader and not
// against its own counterpart.
std::string Inflate(const Bytes& gz) {
    z_stream z{};
    // 15 is zlib's largest window and the added 16 makes it accept only a gzip wrapper, so a bare
    // deflate or zlib stream would fail here.
    EXPECT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
    // Z_FINISH has to complete in a single call, so the whole result must fit into this 1 MiB. The
    // largest text used is below 80,000 bytes: 20,000 numbers of at most three digits, each with a
    // comma.
    std::string out(1 << 20, '\0');
    z.next_in = const_cast<Bytef*>(gz.data());
    z.avail_in = static_cast<uInt>(gz.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

TEST(Gzip, KnownBytesAndAnyReaderAcceptsThem) {
    // The comparison is byte for byte, so a change in header fields or compression settings fails
    // here even when the output still unpacks correctly.
    const Bytes abc = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4B, 0x4C,
                       0x4A, 0x06, 0x00, 0xC2, 0x41, 0x24, 0x35, 0x03, 0x00, 0x00, 0x00};
    EXPECT_EQ(GzipEncode("abc"), abc);
    const auto empty = GzipEncode("");
    ASSERT_TRUE(empty);
    // No input still gives a complete gzip stream: 10 bytes of header, 2 of empty deflate data and
    // 8 of trailer make 20.
    EXPECT_EQ(empty->size(), 20u);
    EXPECT_EQ(Inflate(*empty), "");
    std::string big;
    // The largest product, 19999 * 7919 = 158372081, fits an int, and the text is the same on each
    // run.
    for (int i = 0; i < 20000; ++i) big += std::to_string(i * 7919 % 1000) + ",";
    EXPECT_EQ(Inflate(*GzipEncode(big)), big);
}

TEST(ErrorNames, TableAndUnknown) {
    // A number outside the table gives a fixed text and not null, even when it lies next to known
    // ones, as 12003 does after 12002. TransportLog::Failure appends the name to a string and
    // relies on that.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "ERROR_SUCCESS"}, {12002, "ERROR_WINHTTP_TIMEOUT"}, {12015, "ERROR_WINHTTP_LOGIN_FAILURE"},
        {12175, "ERROR_WINHTTP_SECURE_FAILURE"}, {12186, "ERROR_WINHTTP_CLIENT_CERT_NO_ACCESS_PRIVATE_KEY"},
        {12003, "Unknown error"}, {12008, "Unknown error"}, {6, "Unknown error"}};
    for (const auto& [number, name] : cases) EXPECT_STREQ(WinHttpErrorName(number), name) << number;
}

TEST_F(Transport, CompressedBodyReplacesLengthAndEncodingHeaders) {
    ASSERT_EQ(Init({}, true), 0u);
    // Both headers are wrong for the compressed body on purpose: the length is that of the plain
    // text and the encoding is another one. They must be replaced, since sending either next to
    // the new value would contradict the body.
    ASSERT_EQ(Post("abc", {{"Content-Length", u"Content-Length: 3"}, {"Content-Encoding", u"Content-Encoding: br"}}).result, 0u);
    ASSERT_EQ(http.sends.size(), 1u);
    EXPECT_EQ(http.sends[0].body, *GzipEncode("abc"));
    // 23 is the size of the gzip form of "abc", larger than its 3 plain bytes. The length handed
    // over with the send, the total announced and the Content-Length header must all agree on it.
    EXPECT_EQ(http.sends[0].length, 23u);
    EXPECT_EQ(http.sends[0].total, 23u);
    EXPECT_EQ(http.sends[0].headers,
              (std::vector<std::u16string>{u"Content-Encoding: gzip", u"Content-Length: 23"}));
}

TEST_F(Transport, UncompressedAndMissingBodies) {
    ASSERT_EQ(Init(), 0u);
    ASSERT_EQ(Post("abc", {{"Content-Length", u"Content-Length: 3"}, {"Accept", u"Accept: */*"}}).result, 0u);
    EXPECT_EQ(http.sends[0].body, (Bytes{'a', 'b', 'c'}));
    // Headers go out in the byte order of their names.
    EXPECT_EQ(http.sends[0].headers, (std::vector<std::u16string>{u"Accept: */*", u"Content-Length: 3"}));
    // A null body is passed on as null with length 0, not as a pointer to an empty text; sends[1]
    // is this second query on the same connection.
    ASSERT_EQ(Post(nullptr, {}).result, 0u);
    EXPECT_TRUE(http.sends[1].null_body);
    EXPECT_EQ(http.sends[1].length, 0u);
}

TEST_F(Transport, ConnectsToPort443WithTls12AndTheCloudIssuerAsOnlyAnchor) {
    ASSERT_EQ(Init(), 0u);
    ASSERT_EQ(http.connects.size(), 1u);
    EXPECT_EQ(http.connects[0], (std::pair<std::u16string, std::uint16_t>{u"cloud.example", 443}));
    // The list is compared in order, and the checks below index into it: entry 0 is the protocol
    // mask and entry 1 the anchor. Setting the options in another order needs changes here and in
    // the anchor test.
    EXPECT_EQ(http.OptionsSet(), (std::vector<std::uint32_t>{WINHTTP_OPTION_SECURE_PROTOCOLS,
                                                             HALVO_WINHTTP_OPTION_TRUST_ANCHOR,
                                                             WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL}));
    DWORD tls = 0;
    // The fake keeps option values as raw bytes, so the DWORD is copied out instead of being read
    // through a cast pointer.
    std::memcpy(&tls, http.options[0].second.data(), 4);
    // 0x800 is WinHTTP's bit for TLS 1.2. Equality, not a bit test, makes sure that no older
    // protocol is enabled beside it.
    EXPECT_EQ(tls, 0x800u);
    EXPECT_EQ(http.options[1].second, halvo::testing::read_file(HALVO_CLOUD_DIR "/cloud-ca.pem"));
    EXPECT_EQ(http.opens.at(0).access, WINHTTP_ACCESS_TYPE_NO_PROXY);
    EXPECT_EQ(connection.GetState(), HttpConnection::Open);
}

// Only an anchor nobody else may change is trusted; anything else opens no session and
// says why in the log.
TEST_F(Transport, CloudAnchorNobodyElseMayChangeOrNoSession) {
    namespace fs = std::filesystem;
    using halvo::testing::https::InstalledCloudAnchor;
    const std::string ca = halvo::testing::read_file(HALVO_CLOUD_DIR "/cloud-ca.pem");
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // once the variable is set further down.
    const std::string kept_install = std::getenv("HALVO_INSTALL") ? std::getenv("HALVO_INSTALL") : "";
    // A destructor puts the variable back on every way out, including a failed ASSERT or a skip,
    // both of which return from the test early. Later tests in the same process would otherwise
    // see the temporary folder.
    struct RestoreInstall {
        std::string install;
        ~RestoreInstall() { halvo::testing::set_env("HALVO_INSTALL", install.c_str()); }
    } restore{kept_install};
    InstalledCloudAnchor scope(ca);  // puts the binary's setting back at the end
    // The common parent gets mode 0755, so between rows only the modes listed in the table differ.
    halvo::testing::TempDir top("halvo-anchors");
    ::chmod(top.path().c_str(), 0755);
    // Each row after the first changes one property of a setup that is accepted. Owner 0 stands
    // for the user running the test, not for root. Wrong permissions, owner or a link give access
    // denied; a readable file without a certificate gives invalid data.
    struct Case {
        const char* what;
        mode_t folder_mode;
        mode_t file_mode;
        std::string text;
        bool link;
        uid_t owner;
        std::uint32_t result;
    } cases[] = {
        {"private file", 0755, 0644, ca, false, 0, 0},
        {"in a shared folder with the sticky bit", 01777, 0644, ca, false, 0, 0},
        {"others may write the file", 0755, 0646, ca, false, 0, ERROR_ACCESS_DENIED},
        {"its group may write the file", 0755, 0664, ca, false, 0, ERROR_ACCESS_DENIED},
        {"others may write its folder", 0777, 0644, ca, false, 0, ERROR_ACCESS_DENIED},
        {"another user's file", 0755, 0644, ca, false, 65534, ERROR_ACCESS_DENIED},
        {"a link to a private file", 0755, 0644, ca, true, 0, ERROR_ACCESS_DENIED},
        {"no certificate in it", 0755, 0644, "not a certificate\n", false, 0, ERROR_INVALID_DATA},
        {"empty", 0755, 0644, "", false, 0, ERROR_INVALID_DATA},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path folder = top / std::to_string(n++);
        fs::create_directory(folder);
        const fs::path real = folder / "real.pem";
        halvo::testing::write_file(real, c.text);
        // The mode is set explicitly because the umask would strip bits such as write for others
        // from a newly created file, and the row would then test nothing.
        ASSERT_EQ(::chmod(real.c_str(), c.file_mode), 0);
        const uid_t owner = c.owner == 0 ? ::geteuid() : c.owner;
        // Giving a file to another user needs privilege. GTEST_SKIP returns from the whole test,
        // so the rows after this one are reached only where the change of owner is allowed.
        if (owner != ::geteuid() && ::lchown(real.c_str(), owner, owner) != 0) GTEST_SKIP() << "cannot chown";
        fs::path named = real;
        // The link's target has the owner, mode and content that the first row accepts, so the
        // refusal can only come from the link itself.
        if (c.link) {
            named = folder / "anchor.pem";
            fs::create_symlink(real, named);
        }
        ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
        InstalledCloudAnchor::Name(named);

        FakeHttp fake;  // outlives the connection, which closes through it
        HttpConnection fresh;
        fresh.HttpInterfaceInitialize(&fake);
        // The log is shared by all rows. Remembering its length limits the search, and the text
        // printed on failure, to what this row wrote.
        const std::size_t before = lines.Text().size();
        EXPECT_EQ(fresh.Initialize(u"cloud.example", false, 1000, 2000, 3000, 4000, {}, log), c.result) << c.what;
        // A refused anchor must stop the opening before a connect is attempted, not merely make it
        // fail afterwards.
        EXPECT_EQ(fake.connects.size(), c.result == 0 ? 1u : 0u) << c.what;
        if (c.result == 0) {
            // Option 1 is the anchor, set after the protocol mask; the bytes given to the
            // transport are those of the file.
            EXPECT_EQ(fake.options.at(1).second, c.text) << c.what;
        } else {
            EXPECT_NE(lines.Text().find("cloud trust anchor " + named.string() + " refused: ", before),
                      std::string::npos)
                << c.what << "\n" << lines.Text().substr(before);
        }
    }
    // A missing file, and without the setting the install folder's file.
    InstalledCloudAnchor::Name(top / "missing.pem");
    EXPECT_EQ(Init(), static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
    InstalledCloudAnchor::Name(top.path());  // a folder
    EXPECT_EQ(Init(), static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
    // With the setting gone, the anchor is looked for as cloud-ca.pem in the folder HALVO_INSTALL
    // names, so the file is written under exactly that name.
    InstalledCloudAnchor::Forget();
    halvo::testing::write_file(top / "cloud-ca.pem", ca);
    ::chmod((top / "cloud-ca.pem").c_str(), 0644);
    halvo::testing::set_env("HALVO_INSTALL", top.path().c_str());
    FakeHttp fake;
    HttpConnection defaulted;
    defaulted.HttpInterfaceInitialize(&fake);
    EXPECT_EQ(defaulted.Initialize(u"cloud.example", false, 1000, 2000, 3000, 4000, {}, log), 0u);
}

TEST_F(Transport, RefusedOptionsAndOpenings) {
    // A zero in a fail field means that step succeeds. Refusing HTTP/2 is tolerated, whereas
    // refusing TLS 1.2 or the anchor ends the opening, because going on would weaken the
    // connection.
    struct Case {
        const char* what;
        std::uint32_t fail_option, fail_open, fail_connect;
        std::uint32_t result;
    } cases[] = {
        {"HTTP/2 refused: still connects", WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, 0, 0, 0},
        {"TLS 1.2 refused", WINHTTP_OPTION_SECURE_PROTOCOLS, 0, 0, ERROR_WINHTTP_INVALID_OPTION},
        {"trust anchor refused", HALVO_WINHTTP_OPTION_TRUST_ANCHOR, 0, 0, ERROR_WINHTTP_INVALID_OPTION},
        {"session cannot open", 0, ERROR_NOT_ENOUGH_MEMORY, 0, ERROR_NOT_ENOUGH_MEMORY},
        {"connect fails", 0, 0, ERROR_WINHTTP_INTERNAL_ERROR, ERROR_WINHTTP_INTERNAL_ERROR},
    };
    for (const Case& c : cases) {
        FakeHttp fake;
        fake.fail_option = c.fail_option;
        fake.fail_open = c.fail_open;
        fake.fail_connect = c.fail_connect;
        HttpConnection conn;
        conn.HttpInterfaceInitialize(&fake);
        // A null log is allowed; these rows check only results and handles.
        EXPECT_EQ(conn.Initialize(u"h", false, 1, 2, 3, 4, {}, nullptr), c.result) << c.what;
        EXPECT_EQ(conn.GetState(), c.result == 0 ? HttpConnection::Open : HttpConnection::Closed) << c.what;
        // Whatever was opened before the failure is closed again.
        if (c.result != 0 && !c.fail_open) {
            // Exactly one handle, the session, is closed: no row here got as far as a connection
            // handle. The row whose session could not open is left out because it has nothing to
            // close.
            EXPECT_EQ(fake.closed, 1) << c.what;
        }
    }
}

TEST_F(Transport, UnboundOrUninitialisedConnection) {
    HttpConnection unbound;
    // Without HttpInterfaceInitialize there is no transport to open through, so Initialize fails
    // with its own error and the connection stays not ready.
    EXPECT_EQ(unbound.Initialize(u"h", false, 1, 2, 3, 4, {}, nullptr), ERROR_WINHTTP_NOT_INITIALIZED);
    EXPECT_EQ(unbound.GetInitialized(), ERROR_NOT_READY);
    char* body = nullptr;
    WCHAR* headers = nullptr;
    // The fixture's connection is bound but Init was not called. Query must answer not ready
    // without touching the transport.
    EXPECT_EQ(connection.Query(u"/p", {}, "{}", &body, &headers), ERROR_NOT_READY);
    EXPECT_TRUE(http.sends.empty());
}

TEST_F(Transport, LastRequestCompletesACloseThatHadToWait) {
    ASSERT_EQ(Init(), 0u);
    std::uint32_t error = 0;
    // Held on this thread, the request stands in for a query in flight, which makes a case that
    // otherwise depends on timing repeatable.
    auto request = connection.CreateRequest(u"/p", {}, &error);
    ASSERT_TRUE(request);
    // Reconfiguring while a request of another thread is alive cannot close the handles.
    EXPECT_EQ(Init(), ERROR_WINHTTP_SHUTDOWN);
    // The close has been asked for but is still waiting for the request, so the check reports an
    // invalid handle and does not open a second session beside the old one.
    EXPECT_EQ(connection.CheckConnection(), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
    request.reset();
    // The request's end closed the connection; the next check reopens it.
    EXPECT_EQ(connection.GetState(), HttpConnection::Closed);
    EXPECT_EQ(connection.CheckConnection(), 0u);
    EXPECT_EQ(connection.GetState(), HttpConnection::Open);
    EXPECT_EQ(Post().result, 0u);
}

TEST_F(Transport, UnopenableRequestAnswersItsError) {
    ASSERT_EQ(Init(), 0u);
    // The failure comes when the request is opened, after the connection itself succeeded. Query
    // must hand back this error unchanged, send nothing and leave the body pointer null.
    http.open_request_error = ERROR_WINHTTP_INCORRECT_HANDLE_STATE;
    const Answer a = Post();
    EXPECT_EQ(a.result, ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    EXPECT_FALSE(a.has_body);
    EXPECT_TRUE(http.sends.empty());
    EXPECT_NE(lines.Text().find("HttpConnection::CreateRequest: Failed to open HTTP request."), std::string::npos);
}

TEST_F(Transport, ResendsOnlyWhenTheTransportAsks) {
    // Results are consumed one per send. In the second row the transport asks for a resend twice
    // but gets only one, and the request to resend is returned as the answer. In the last two rows
    // the 0 waiting in the queue would turn any unwanted retry into a success and so expose it.
    struct Case {
        std::deque<std::uint32_t> results;
        std::uint32_t answer;
        std::size_t sends;
    } cases[] = {
        {{ERROR_WINHTTP_RESEND_REQUEST, 0}, 0, 2},
        {{ERROR_WINHTTP_RESEND_REQUEST, ERROR_WINHTTP_RESEND_REQUEST}, ERROR_WINHTTP_RESEND_REQUEST, 2},
        // A certificate the handshake refused: no relaxed checks, nothing resent.
        {{ERROR_WINHTTP_SECURE_FAILURE, 0}, ERROR_WINHTTP_SECURE_FAILURE, 1},
        {{ERROR_WINHTTP_CANNOT_CONNECT, 0}, ERROR_WINHTTP_CANNOT_CONNECT, 1},
    };
    for (const Case& c : cases) {
        FakeHttp fake;
        fake.send_results = c.results;
        HttpConnection conn;
        conn.HttpInterfaceInitialize(&fake);
        ASSERT_EQ(conn.Initialize(u"h", false, 1, 2, 3, 4, {}, nullptr), 0u);
        char* body = nullptr;
        WCHAR* headers = nullptr;
        EXPECT_EQ(conn.Query(u"/p", {}, "{}", &body, &headers), c.answer) << c.results.front();
        EXPECT_EQ(fake.sends.size(), c.sends) << c.results.front();
        // This option is WinHTTP's way to ignore certificate errors, so it must not appear in any
        // row, least of all after a refused certificate.
        for (const auto& o : fake.options) EXPECT_NE(o.first, WINHTTP_OPTION_SECURITY_FLAGS);
        // Both pointers are still null where the query failed; free accepts that.
        std::free(body);
        std::free(headers);
    }
}

TEST_F(Transport, ServerCertificateMustBeSignedByTheInstalledIssuer) {
    // If the build's certificate could not be loaded, the success expected below would mean
    // nothing, so this is checked first.
    ASSERT_FALSE(http.server_certificate.empty());
    ASSERT_EQ(Init(), 0u);
    EXPECT_EQ(Post().result, 0u);  // the build's cloud leaf
    // The same connection serves all rows, which shows that the certificate is examined for each
    // query. An unreadable certificate counts as a wrong one; only when the transport reports the
    // check as disabled is an empty one accepted.
    struct Case {
        const char* what;
        std::vector<std::uint8_t> der;
        bool check;
        std::uint32_t result;
    } cases[] = {
        {"another CA's leaf", LoadCertificateDer(HALVO_SIGNING_DIR "/other-signer.pem"), true,
         ERROR_WINHTTP_SECURE_FAILURE},
        {"no certificate to read", {}, true, ERROR_WINHTTP_SECURE_FAILURE},
        {"check disabled by the transport", {}, false, 0},
    };
    for (const Case& c : cases) {
        http.server_certificate = c.der;
        http.certificate_check = c.check;
        const Answer a = Post();
        EXPECT_EQ(a.result, c.result) << c.what;
        EXPECT_EQ(a.has_body, c.result == 0) << c.what;
    }
    // The searched text carries the method's name twice, once as the line's prefix and once within
    // the message.
    EXPECT_NE(lines.Text().find("HttpConnection::SendRequest: HttpConnection::SendRequest invalid server certificate."),
              std::string::npos);
}

TEST_F(Transport, ReadsBodyAndRawHeaders) {
    ASSERT_EQ(Init(), 0u);
    http.response_body = "{\"rep\":64}";
    // The 10 bytes arrive as pieces of 3, 3, 3 and 1, so the body has to be joined over several
    // reads.
    http.chunk = 3;
    Answer a = Post();
    EXPECT_EQ(a.result, 0u);
    EXPECT_EQ(a.body, "{\"rep\":64}");
    EXPECT_EQ(a.headers, u"HTTP/1.1 200 OK\r\n\r\n");
    // An empty body is an empty text; no headers leave the pointer untouched.
    http.response_body.clear();
    http.raw_headers.clear();
    a = Post();
    EXPECT_EQ(a.result, 0u);
    EXPECT_TRUE(a.has_body);
    EXPECT_EQ(a.body, "");
    EXPECT_TRUE(a.headers.empty());
}

TEST_F(Transport, BodyIsCappedAndGrowsGeometrically) {
    ASSERT_EQ(Init(), 0u);
    // Just past the first allocation: the buffer doubles rather than growing by the piece.
    http.response_body.assign(32769, 'x');
    // 32 pieces give 32,000 bytes and the 33rd, of 769, crosses 32,768, so the buffer has to grow
    // at the very end.
    http.chunk = 1000;
    char* body = nullptr;
    WCHAR* headers = nullptr;
    // Query is called directly because Post frees the buffer before its capacity could be
    // measured.
    ASSERT_EQ(connection.Query(u"/p", {}, "{}", &body, &headers), 0u);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(std::strlen(body), 32769u);
    // One doubling of 32,768 gives 65,536. Growing only by the last piece would leave roughly half
    // of that. The allocator may round up, hence the comparison with at least.
    EXPECT_GE(malloc_usable_size(body), 65536u);
    std::free(body);
    std::free(headers);

    // The cap is inclusive: a body of exactly kMaxResponseBody bytes is delivered whole, and one
    // byte more fails the query.
    http.response_body.assign(kMaxResponseBody, 'y');
    http.chunk = 1 << 16;
    Answer a = Post();
    EXPECT_EQ(a.result, 0u);
    EXPECT_EQ(a.body.size(), kMaxResponseBody);
    http.response_body.push_back('z');
    a = Post();
    EXPECT_EQ(a.result, static_cast<std::uint32_t>(ERROR_NOT_ENOUGH_MEMORY));
    // The part already read is not handed out, so a caller cannot mistake a truncated body for a
    // complete one.
    EXPECT_FALSE(a.has_body);
}

TEST_F(Transport, RefusedHeaderStopsTheRestButTheRequestGoes) {
    ASSERT_EQ(Init(), 0u);
    // Headers are added in name order, so A is in place before B is refused and C is not tried.
    // The query still succeeds, with only the headers added so far.
    http.refuse_header = "B";
    ASSERT_EQ(Post("{}", {{"A", u"A: 1"}, {"B", u"B: 2"}, {"C", u"C: 3"}}).result, 0u);
    EXPECT_EQ(http.sends[0].headers, (std::vector<std::u16string>{u"A: 1"}));
}

TEST_F(Transport, SessionChoiceAndPreferenceDefault) {
    // A named proxy wins over automatic settings. An empty scheme list becomes {0} for either kind
    // of proxy session but stays empty for a direct one.
    struct Case {
        const char* what;
        std::u16string proxy;
        std::uint32_t auto_flags;
        SessionManager::Kind kind;
        std::vector<std::int32_t> schemes;
    } cases[] = {
        {"both set: named proxy", u"p:1", 1, SessionManager::Kind::NamedProxy, {0}},
        {"automatic only", u"", 4, SessionManager::Kind::AutoProxy, {0}},
        {"nothing: direct, list kept empty", u"", 0, SessionManager::Kind::Direct, {}},
    };
    for (const Case& c : cases) {
        SessionManager m;
        ConnectionSettings s;
        s.proxyServer = c.proxy;
        s.autoProxyFlags = c.auto_flags;
        m.Configure(s);
        EXPECT_EQ(m.CurrentKind(), c.kind) << c.what;
        EXPECT_EQ(m.Settings().authSchemes, c.schemes) << c.what;
    }
}

TEST_F(Transport, DirectSessionRefusesEveryScheme) {
    ConnectionSettings s;
    // Init accepts the scheme; the mismatch with a direct session shows only when a query prepares
    // its request, before anything is sent.
    s.authSchemes = {1};
    ASSERT_EQ(Init(s), 0u);
    const Answer a = Post();
    EXPECT_NE(a.result, 0u);
    EXPECT_TRUE(http.sends.empty());
    EXPECT_NE(lines.Text().find("ProxyManager::InitRequest failed err = "), std::string::npos);
}

TEST_F(Transport, NamedProxyOpensWithItsConnectTimeout) {
    // Zero means that the proxy has no timeout of its own, so the general connect timeout of 2000
    // applies; 5000 replaces it.
    for (std::uint32_t proxy_timeout : {0u, 5000u}) {
        FakeHttp fake;
        HttpConnection conn;
        conn.HttpInterfaceInitialize(&fake);
        ConnectionSettings s = Proxy({0});
        s.proxyConnectTimeout = proxy_timeout;
        ASSERT_EQ(conn.Initialize(u"h", false, 1, 2000, 3, 4, s, nullptr), 0u);
        EXPECT_EQ(fake.opens.at(0).access, WINHTTP_ACCESS_TYPE_NAMED_PROXY);
        EXPECT_EQ(fake.opens.at(0).proxy, u"127.0.0.1:3128");
        EXPECT_EQ(fake.connect_timeouts.at(0), proxy_timeout ? 5000 : 2000);
    }
}

TEST_F(Transport, AutomaticProxyDiscovery) {
    // Flag 1 asks for auto-detection and needs a method; flag 2 asks for a script and needs its
    // URL. If the needed value is missing, discovery is not attempted. An unknown flag is dropped,
    // yet discovery still runs.
    struct Case {
        std::uint32_t flags, methods;
        std::u16string url;
        bool discovered;
        std::uint32_t flags_passed;
    } cases[] = {
        {1, 0, u"", false, 0},                      // auto-detect without a method
        {2, 0, u"", false, 0},                      // script URL missing
        {2, 0, u"http://127.0.0.1/p.pac", true, 2},
        {1, 6, u"", true, 1},                       // methods masked to DNS A
        {4, 0, u"", true, 0},                       // no known flag: discovery with none
    };
    for (const Case& c : cases) {
        FakeHttp fake;
        HttpConnection conn;
        conn.HttpInterfaceInitialize(&fake);
        ConnectionSettings s;
        s.autoProxyFlags = c.flags;
        s.autoDetectFlags = c.methods;
        s.autoConfigUrl = c.url;
        // Opening succeeds in every row, even an unusable one, because discovery takes place only
        // when a query is made.
        ASSERT_EQ(conn.Initialize(u"h", false, 1, 2, 3, 4, s, nullptr), 0u);
        char* body = nullptr;
        WCHAR* headers = nullptr;
        const std::uint32_t r = conn.Query(u"/p", {}, "{}", &body, &headers);
        std::free(body);
        std::free(headers);
        ASSERT_EQ(fake.discoveries.size(), c.discovered ? 1u : 0u) << c.flags;
        if (!c.discovered) {
            // Without a discovered proxy the query fails; it must not quietly go out directly.
            EXPECT_NE(r, 0u);
            EXPECT_TRUE(fake.sends.empty());
            continue;
        }
        EXPECT_EQ(r, 0u) << c.flags;
        EXPECT_EQ(fake.discoveries[0].dwFlags, c.flags_passed);
        // Only the two lowest method bits are kept: 6 & 3 = 2, which is detection through DNS
        // alone.
        EXPECT_EQ(fake.discoveries[0].dwAutoDetectFlags, c.methods & 3);
        EXPECT_EQ(fake.discoveries[0].lpszAutoConfigUrl != nullptr, !c.url.empty());
        // The proxy found is set after all other options, on top of what opening the session had
        // already set.
        EXPECT_EQ(fake.OptionsSet().back(), WINHTTP_OPTION_PROXY);
    }
}

TEST_F(Transport, SingleSchemeAgainstA407IsALoginFailure) {
    ASSERT_EQ(Init(Proxy({1})), 0u);
    // One status is enough for repeated sends: the last entry stays in force, which the "all
    // refused" row of the next test relies on.
    http.statuses = {407};
    http.offered_schemes = WINHTTP_AUTH_SCHEME_BASIC;
    const Answer a = Post();
    EXPECT_EQ(a.result, ERROR_WINHTTP_LOGIN_FAILURE);
    // With a single scheme the credentials go with the first send, so a 407 means that they were
    // refused and there is nothing left to try.
    EXPECT_EQ(http.sends.size(), 1u);
    EXPECT_EQ(SchemesSent(), (std::vector<std::uint32_t>{WINHTTP_AUTH_SCHEME_BASIC}));
    EXPECT_EQ(http.credentials.at(0).user, u"proxy-user");
    EXPECT_EQ(http.credentials.at(0).target, WINHTTP_AUTH_TARGET_PROXY);
    EXPECT_NE(lines.Text().find("proxy authentication failed."), std::string::npos);
    // A proxy's refusal must not be logged as a certificate problem, which would send the reader
    // looking in the wrong place.
    EXPECT_EQ(lines.Text().find("invalid server certificate"), std::string::npos);
}

TEST_F(Transport, PreferenceListAgainstOffers) {
    // In these lists 1 is Basic, 3 is NTLM and 4 is Negotiate. Schemes are tried in the order of
    // the list, not of the offer, and those the proxy does not offer are passed over.
    struct Case {
        const char* what;
        std::vector<std::int32_t> schemes;
        std::uint32_t offered;
        std::deque<std::uint32_t> statuses;
        std::vector<std::uint32_t> credentials;  // scheme bits set, in order
        std::uint32_t result;
    } cases[] = {
        {"[3,1], NTLM accepted", {3, 1}, WINHTTP_AUTH_SCHEME_BASIC | WINHTTP_AUTH_SCHEME_NTLM, {407, 200},
         {WINHTTP_AUTH_SCHEME_NTLM}, 0},
        {"[3,1], NTLM refused, Basic accepted", {3, 1}, WINHTTP_AUTH_SCHEME_BASIC | WINHTTP_AUTH_SCHEME_NTLM,
         {407, 407, 200}, {WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_SCHEME_BASIC}, 0},
        {"[3,1], all refused", {3, 1}, WINHTTP_AUTH_SCHEME_BASIC | WINHTTP_AUTH_SCHEME_NTLM, {407},
         {WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_SCHEME_BASIC}, ERROR_WINHTTP_LOGIN_FAILURE},
        {"[3,1], only Negotiate offered", {3, 1}, WINHTTP_AUTH_SCHEME_NEGOTIATE, {407}, {},
         ERROR_WINHTTP_LOGIN_FAILURE},
        {"[4]: Kerberos only, once", {4}, WINHTTP_AUTH_SCHEME_NEGOTIATE, {407}, {WINHTTP_AUTH_SCHEME_NEGOTIATE},
         ERROR_WINHTTP_LOGIN_FAILURE},
        {"[3,1], no 407: nothing more", {3, 1}, WINHTTP_AUTH_SCHEME_BASIC, {200}, {}, 0},
    };
    for (const Case& c : cases) {
        FakeHttp fake;
        fake.offered_schemes = c.offered;
        fake.statuses = c.statuses;
        HttpConnection conn;
        conn.HttpInterfaceInitialize(&fake);
        ASSERT_EQ(conn.Initialize(u"h", false, 1, 2, 3, 4, Proxy(c.schemes), nullptr), 0u);
        char* body = nullptr;
        WCHAR* headers = nullptr;
        EXPECT_EQ(conn.Query(u"/p", {}, "{}", &body, &headers), c.result) << c.what;
        std::free(body);
        std::free(headers);
        std::vector<std::uint32_t> bits;
        for (const auto& cred : fake.credentials) bits.push_back(cred.scheme);
        EXPECT_EQ(bits, c.credentials) << c.what;
        // A list of several schemes first sends without credentials to learn what the proxy
        // offers; a single scheme skips that. So "[3,1], all refused" makes 2 + 1 = 3 sends, "only
        // Negotiate offered" 0 + 1 = 1, and "[4]" 1 + 0 = 1.
        EXPECT_EQ(fake.sends.size(), c.credentials.size() + (c.schemes.size() > 1 ? 1 : 0)) << c.what;
    }
}

TEST_F(Transport, UserSchemeAuthenticatesAsTheImpersonatedToken) {
    HANDLE token = nullptr;
    // Duplicate and impersonate rights are requested along with query because the transport has to
    // act as this token.
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE, &token));
    ConnectionSettings s = Proxy({2});
    s.userToken = token;
    ASSERT_EQ(Init(s), 0u);
    EXPECT_EQ(Post().result, 0u);
    ASSERT_EQ(http.credentials.size(), 1u);
    // Negotiate as the thread's identity: no user name, no password.
    EXPECT_EQ(http.credentials[0].scheme, WINHTTP_AUTH_SCHEME_NEGOTIATE);
    EXPECT_TRUE(http.credentials[0].null_user);
    CloseHandle(token);

    // A token that cannot be impersonated: the request is not prepared, nothing is sent.
    s.userToken = INVALID_HANDLE_VALUE;
    // Init does not examine the token; the failure appears only when the query tries to
    // impersonate it. The count of sends below is still 1, from the first query.
    ASSERT_EQ(Init(s), 0u);
    EXPECT_NE(Post().result, 0u);
    EXPECT_EQ(http.sends.size(), 1u);
}

TEST_F(Transport, ReinitialisingAndRebindingReopen) {
    ASSERT_EQ(Init(), 0u);
    // Host, compression, timeouts and proxy all change on an open connection, so the old handles
    // have to be closed before new ones are opened.
    ASSERT_EQ(connection.Initialize(u"other.example", true, 1, 2, 3, 4, Proxy({0}), nullptr), 0u);
    EXPECT_EQ(http.connects.back().first, u"other.example");
    EXPECT_EQ(http.opens.back().access, WINHTTP_ACCESS_TYPE_NAMED_PROXY);
    EXPECT_EQ(http.closed, 2);  // the first session and connection

    // A second transport: the old handles are forgotten, not closed; the next check reopens.
    FakeHttp second;
    connection.HttpInterfaceInitialize(&second);
    EXPECT_EQ(Post().result, 0u);
    // The count stays at 2: closing the old handles through the second transport would pass it
    // handles it did not create.
    EXPECT_EQ(http.closed, 2);
    EXPECT_EQ(second.opens.size(), 1u);
    EXPECT_EQ(second.sends.size(), 1u);
    connection.HttpInterfaceInitialize(&http);  // the connection outlives `second`
}

TEST_F(Transport, ProxyTimeoutFallsBackOnceToADirectPass) {
    ConnectionSettings s = Proxy({0});
    s.allowDirectFallback = true;
    ASSERT_EQ(Init(s), 0u);
    // The first result answers the send through the proxy, the second the direct pass. The
    // fallback needs a session of its own, hence the second entry in opens.
    http.send_results = {ERROR_WINHTTP_TIMEOUT, 0};
    EXPECT_EQ(Post().result, 0u);
    ASSERT_EQ(http.opens.size(), 2u);
    EXPECT_EQ(http.opens[1].access, WINHTTP_ACCESS_TYPE_NO_PROXY);
    EXPECT_EQ(http.sends.size(), 2u);
    EXPECT_NE(lines.Text().find("Using proxy fallback"), std::string::npos);
    // The next query tries the proxy first again.
    EXPECT_EQ(Post().result, 0u);
    ASSERT_EQ(http.opens.size(), 3u);
    EXPECT_EQ(http.opens[2].access, WINHTTP_ACCESS_TYPE_NAMED_PROXY);

    // A direct pass that times out too ends the query.
    http.send_results = {ERROR_WINHTTP_TIMEOUT};
    EXPECT_EQ(Post().result, ERROR_WINHTTP_TIMEOUT);
    // Two sends by the first query, one by the second and two by the last, whose proxy and direct
    // passes both time out: 2 + 1 + 2 = 5. A third pass would make it 6.
    EXPECT_EQ(http.sends.size(), 5u);
}

TEST_F(Transport, ProxyTimeoutWithoutFallbackEndsAtOnce) {
    ASSERT_EQ(Init(Proxy({0})), 0u);
    // The settings are those of the previous test without allowDirectFallback. Neither a second
    // send nor a second session may follow, so traffic does not bypass the proxy unasked.
    http.send_results = {ERROR_WINHTTP_TIMEOUT};
    EXPECT_EQ(Post().result, ERROR_WINHTTP_TIMEOUT);
    EXPECT_EQ(http.sends.size(), 1u);
    EXPECT_EQ(http.opens.size(), 1u);
}

TEST_F(Transport, FallbackSwitchesOnceAndRestoresOnlyWhatWasParked) {
    SessionManager m;
    m.SetTransport(&http);
    ConnectionSettings s = Proxy({0});
    s.allowDirectFallback = true;
    m.Configure(s);
    // Nothing is parked yet, so there is nothing to restore. The return values let a caller tell a
    // real switch from a call without effect, which keeps the fallback from repeating.
    EXPECT_FALSE(m.RestoreProxySession());
    EXPECT_TRUE(m.UseDirectFallback());
    EXPECT_FALSE(m.UseDirectFallback());
    EXPECT_EQ(m.CurrentKind(), SessionManager::Kind::Direct);
    // While parked, no proxy authentication scheme is used.
    ProxyManager parked(&m);
    // The settings still hold the scheme {0}, yet there are no tries, because the current session
    // is the direct one.
    EXPECT_EQ(parked.TryCount(), 0u);
    EXPECT_TRUE(m.RestoreProxySession());
    EXPECT_EQ(m.CurrentKind(), SessionManager::Kind::NamedProxy);
}

TEST_F(Transport, NoPasswordInTheLogOrTheSettingsText) {
    ConnectionSettings s = Proxy({3, 1});
    const std::string described = DescribeSettings(s);
    EXPECT_EQ(described.find("Pr0xy-Secret"), std::string::npos);
    EXPECT_NE(described.find("proxyPassword=<set>"), std::string::npos);
    EXPECT_EQ(described.find("proxy-user"), std::string::npos);
    EXPECT_NE(described.find("proxyServer=<14 chars>"), std::string::npos);
    EXPECT_NE(described.find("authSchemes=[3,1]"), std::string::npos);

    ASSERT_EQ(Init(s), 0u);
    // The 407 makes the query go through authentication, the path on which the password is
    // actually used.
    http.statuses = {407};
    http.offered_schemes = WINHTTP_AUTH_SCHEME_BASIC | WINHTTP_AUTH_SCHEME_NTLM;
    Post("{\"key\":\"k\"}");
    ASSERT_FALSE(http.credentials.empty());
    // Shows that the password did reach the transport; without this its absence from the log would
    // prove nothing.
    EXPECT_EQ(http.credentials[0].password, u"Pr0xy-Secret");
    const std::string text = lines.Text();
    // Shows that lines were captured at all, so the two searches that must find nothing are not
    // passing on an empty text.
    EXPECT_NE(text.find("Enter: HttpConnection::Query"), std::string::npos);
    EXPECT_EQ(text.find("Pr0xy-Secret"), std::string::npos);
    EXPECT_EQ(text.find("\"key\""), std::string::npos);
}

TEST_F(Transport, QueriesRunWhileTheConnectionIsReconfigured) {
    ASSERT_EQ(Init(), 0u);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Eight threads query without pause while this one reopens the connection, so closes often
    // meet requests that are still alive.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            while (!stop) {
                char* body = nullptr;
                WCHAR* headers = nullptr;
                const std::uint32_t r = connection.Query(u"/p", {}, "{}", &body, &headers);
                // A query may meet a connection another thread is reopening.
                EXPECT_TRUE(r == 0 || r == ERROR_INVALID_HANDLE || r == ERROR_WINHTTP_SHUTDOWN) << r;
                std::free(body);
                std::free(headers);
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        // Odd rounds use the proxy and even ones go direct, and every third round compresses, so
        // session kind and body form change independently.
        const std::uint32_t r = Init(i % 2 ? Proxy({0}) : ConnectionSettings{}, i % 3 == 0);
        // EXPECT is needed here: a failed ASSERT would return while the threads are still
        // joinable, and destroying them then ends the process.
        EXPECT_TRUE(r == 0 || r == ERROR_WINHTTP_SHUTDOWN) << r;
    }
    // Must come before the joins, since each thread loops until it sees the flag.
    stop = true;
    for (auto& t : threads) t.join();
    // Whatever close had to wait for a request was completed by it: the connection works.
    EXPECT_EQ(connection.CheckConnection(), 0u);
    EXPECT_EQ(Post().result, 0u);
}

}  // namespace
