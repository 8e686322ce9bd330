// The back-ends' REST clients: the library's own, made by the process-wide composer.
#include "communicator/facade/backends.h"

namespace Rvn {

namespace {

// Forwards each port call to the one RestCommunicator it owns, so a back-end depends on
// IRestClientPort alone and can be built on another client. It keeps no state and takes no lock of
// its own; result codes come back as the client gave them.
class RestClient final : public IRestClientPort {
public:
    // Takes ownership of the pointer, so the caller must not delete it. It must not be null, since
    // the methods use it unchecked.
    explicit RestClient(halvo::rest::RestCommunicator* client) : client_(client) {}
    void SetConnectionCallback(halvo::rest::RestCommunicator::ConnectionCallback callback, void* context) override {
        client_->SetConnectionCallback(callback, context);
    }
    // The provider's cache front as Init received it: the client reads the map behind it.
    bool Initialize(const void* const* configuration, void* cache_front, std::uint32_t selector) override {
        return client_->Initialize(configuration, cache_front, selector);
    }
    std::uint32_t Configure(const void* const* configuration, std::uint32_t selector) override {
        return client_->Configure(configuration, selector);
    }
    void Shutdown() override { client_->Shutdown(); }
    // Ready means configured. The connection is a separate question, answered by
    // GetConnectionState.
    bool IsReady() override { return client_->IsConfigured(); }
    std::int32_t GetConnectionState() override { return client_->GetConnectionState(); }
    std::uint32_t LookupFile(const halvo::rest::AttributeMap& attributes, std::uint16_t* reputation,
                             halvo::rest::FilePrevalence* prevalence, std::int32_t* raw_reputation) override {
        return client_->LookupFile(attributes, reputation, prevalence, raw_reputation);
    }
    std::uint32_t LookupCertificate(const halvo::rest::AttributeMap& attributes, std::uint16_t* reputation,
                                    std::uint8_t* cleared, bool* revoked, std::uint64_t* file_count,
                                    std::uint64_t* first_seen, std::uint32_t* certificate_flags) override {
        return client_->LookupCertificate(attributes, reputation, cleared, revoked, file_count, first_seen,
                                          certificate_flags);
    }
    std::uint32_t LookupUrl(const char* url, std::uint16_t* reputation, std::int32_t* ttl) override {
        // The client's call has two outputs the port leaves out, a geography text and ten
        // categories. These locals take them and end with the call.
        std::string geography;
        std::int32_t categories[10] = {};
        return client_->LookupUrl(url, reputation, ttl, &geography, categories);
    }
    std::uint32_t LookupIp(const char* address, std::uint16_t* reputation, std::string* text) override {
        return client_->LookupIp(address, reputation, text);
    }
    std::uint32_t LookupContentSignature(const char* signature, const halvo::rest::AttributeMap& attributes,
                                         std::uint16_t* reputation, std::int32_t* reputation_flags, std::int32_t* ttl,
                                         std::string* geography) override {
        return client_->LookupContentSignature(signature, attributes, reputation, reputation_flags, ttl, geography);
    }
    std::uint32_t SendReport(const char* report) override { return client_->SendReport(report); }
    std::uint32_t SendFileTelemetry(IRvnAttributeProvider* provider) override {
        return client_->SendFileTelemetry(provider);
    }

private:
    std::unique_ptr<halvo::rest::RestCommunicator> client_;
};

}  // namespace

// Hands out a maker, not a client: nothing is created until the back-end calls it.
RestClientMaker DefaultRestClientMaker() {
    return []() -> std::unique_ptr<IRestClientPort> {
        halvo::rest::RestCommunicator* client = halvo::rest::RestComposer::Instance().CreateCommunicator();
        // A null client gives an empty port pointer instead of a RestClient around null, so the
        // caller has one pointer to test.
        if (!client) return nullptr;
        return std::make_unique<RestClient>(client);
    };
}

// The enterprise server back-end (0x201) is registered by the library's export (entry.cpp).
BackendFactories BuiltInBackendFactories() {
    // Each creator hands over a new object together with its first reference, which the receiver
    // has to release.
    return {{kCloudBackEnd, [] { return static_cast<IZtkServerCommunication*>(new KtnCommunicator(DefaultRestClientMaker())); }},
            {kStoryGraphBackEnd,
             [] { return static_cast<IZtkServerCommunication*>(new QBTCommunicator(DefaultRestClientMaker())); }}};
}

BackendFactories DefaultBackendFactories() {
    BackendFactories table = BuiltInBackendFactories();
    // Registered creators are laid over the built-in ones, so one registered under an id already
    // in the table replaces it. With only 0x201 registered, the table ends with 0x101, 0x201 and
    // 0x301. The moves take from the copy the call returned, so the registry keeps its creators.
    for (auto& [id, creator] : RegisteredBackendFactories()) table[id] = std::move(creator);
    return table;
}

}  // namespace Rvn
