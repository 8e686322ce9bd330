// Replies of the cloud service as the client reads them: the first byte picks the lookup
// (and so the protocol), the bytes up to the first zero are the raw reply headers, the
// rest is the reply body. The request number is 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "communicator/records/telemetry_records.h"
#include "communicator/rest/duplicate_filter.h"
#include "communicator/rest/lookups.h"
#include "communicator/rest/rest_communicator.h"
#include "communicator/rest/rest_request.h"
#include "host/text/utf.h"

namespace {

using namespace halvo::rest;

// Answers from memory with the headers and body of the current input, so a run needs no network
// and the same input gives the same reply.
class FuzzConnection final : public IRestConnection {
public:
    std::uint32_t Query(const std::u16string&, const HeaderTable&, const char*, char** reply,
                        char16_t** reply_headers) override {
        *reply = static_cast<char*>(std::malloc(body.size() + 1));
        // The copy takes the terminating zero along, hence the extra byte in the allocation. The
        // buffer is left to the caller and no pointer to it is kept here.
        std::memcpy(*reply, body.c_str(), body.size() + 1);
        // Without headers the caller's pointer is not written at all, so the client also meets a
        // reply that has none.
        if (!headers.empty()) {
            // The size is in bytes and includes the terminator: three characters need (3 + 1) * 2
            // = 8.
            const std::size_t bytes = (headers.size() + 1) * sizeof(char16_t);
            *reply_headers = static_cast<char16_t*>(std::malloc(bytes));
            std::memcpy(*reply_headers, headers.c_str(), bytes);
        }
        return 0;
    }
    bool HmacSha1(const std::string&, const std::string&, std::uint8_t out[20]) override {
        // A constant signature whatever the key and text, which keeps runs repeatable.
        std::memset(out, 1, 20);
        return true;
    }
    std::u16string headers;
    std::string body;
};

// Holds by value what a lookup shares with its client. A new one is made for each input, so filter
// entries and counters do not carry over from one input to the next.
class FuzzServices final : public ILookupServices {
public:
    IKtnRestRequest* CreateRequest(std::uint8_t protocol3, const std::u16string& path) override {
        KtnClientEnvelope envelope;
        // Only the protocol 3 request uses the path of the lookup; the other kind gets a fixed
        // one. The caller owns the returned object, and Lookup keeps it in a unique_ptr.
        if (protocol3 == 1) return new CKtnRestRequestV3(envelope, connection, filter, configuration, u"ZCS", path);
        return new CKtnRestRequestV1(envelope, connection, filter, configuration, u"KTN", u"/1");
    }
    void ReportConnectionResult(std::int32_t) override {}
    std::uint32_t GetProductId() override { return 1; }
    const char16_t* GetProductVersion() override { return u"1.0"; }
    // Must not be null, since Lookup::RunSteps dereferences it unchecked.
    Rvn::LookupStatistics* GetStatistics() override { return &statistics; }

    FuzzConnection connection;
    DuplicateFilter filter;
    RestConfiguration configuration;
    Rvn::LookupStatistics statistics;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The initialiser of a static local runs once per process, so the version sources are set
    // before the first lookup and later inputs skip the step.
    static const bool sources = [] {
        Rvn::SetProductVersionSources({[] { return std::string("1"); }, [] { return std::string("2"); },
                                       [] { return std::string("3"); }, [] { return std::string("4"); }});
        return true;
    }();
    (void)sources;
    // An input without a first byte has no selector to read.
    if (size < 1) return 0;
    const std::uint8_t selector = data[0];
    const char* text = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;
    const void* zero = std::memchr(text, 0, length);
    // For the bytes 3, 'h', 'i', 0, '{', '}' the length is 5 and the header length 2, so the body
    // starts at text + 3 and has 5 - 2 - 1 = 2 bytes. Without a zero there are no headers and
    // everything after the selector is body.
    const std::size_t header_length = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - text) : 0;

    // Declared before the lookups below, which hold a reference to it, so it is destroyed after
    // them.
    FuzzServices services;
    services.connection.headers = host::text::to_utf16(std::string(text, header_length));
    services.connection.body.assign(zero ? text + header_length + 1 : text, zero ? length - header_length - 1 : length);
    services.connection.body = services.connection.body.c_str();  // the transport's body ends at its zero

    AttributeMap none;
    std::uint16_t reputation = 0;
    // Selectors 0 and 1 are both file lookups and differ in protocol: 7 % 6 is 1 and takes
    // protocol 3, 6 % 6 is 0 and does not. A remainder of 5 goes to the default case.
    switch (selector % 6) {
    case 0:
    case 1: {
        FilePrevalence prevalence;
        std::int32_t raw = 0;
        FileLookup lookup(selector % 6 == 1 ? 1 : 0, u"/reputation/file-sha256/v1.0", services, none, 0, false,
                          &reputation, &prevalence, &raw);
        lookup.Run(LookupQuery{1, "00", 1});
        break;
    }
    case 2: {
        std::uint8_t cleared = 0;
        bool revoked = false;
        std::uint64_t count = 0, first = 0;
        std::uint32_t flags = 0;
        CertLookup lookup(services, none, &reputation, &cleared, &revoked, &count, &first, &flags);
        lookup.Run(LookupQuery{2, "00", 0});
        break;
    }
    case 3: {
        std::int32_t status = 0;
        std::string geography;
        std::int32_t categories[10] = {};
        UrlLookup lookup(services, none, 0x7F000001, &reputation, &status, &geography, categories, 10);
        lookup.Run(LookupQuery{3, "http://x/", 0});
        break;
    }
    case 4: {
        std::string geography;
        IpLookup lookup(services, none, &reputation, &geography);
        lookup.Run(LookupQuery{4, "1.2.3.4", 0});
        break;
    }
    default: {
        std::int32_t flags = 0, ttl = 0;
        std::string geography;
        ContentSignatureLookup lookup(services, none, &reputation, &flags, &ttl, &geography);
        lookup.Run(LookupQuery{5, "sig", 0});
        break;
    }
    }
    return 0;
}
