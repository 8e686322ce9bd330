// The five lookups: one query in one request, and the first reply object read into
// results the caller owns. A lookup lives on the stack of the call that runs it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "communicator/rest/query_objects.h"
#include "communicator/rest/rest_communicator.h"
#include "communicator/rest/rest_request.h"

namespace halvo::rest {

// The shared run sequence. Never throws: any failure is 11.
class Lookup {
public:
    // Services and attributes are kept by reference and have to outlive the lookup. The path is
    // empty for the kinds that run with protocol3 0 and need none.
    Lookup(std::uint8_t protocol3, std::u16string path, ILookupServices& services, const AttributeMap& attributes,
           std::uint8_t statistics_selector = 0);
    virtual ~Lookup() = default;
    // 0 when a reply was taken (results written as far as it holds them), 11 otherwise.
    std::uint32_t Run(const LookupQuery& query);

protected:
    // Called after the product information is added and before the query joins the request.
    // IpLookup keeps this empty version because it has nothing more to send.
    virtual void Compose(IKtnQueryObject& query) { (void)query; }
    // Called only for an answer that passed the status, object and flag checks. The default fails,
    // so a new lookup kind cannot succeed without its own version.
    virtual std::uint32_t Parse(IKtnResponseObject& reply) {
        (void)reply;
        return kRestFailure;
    }
    void AddProductInfo(IKtnQueryObject& query);
    void AddMetadata(IKtnQueryObject& query, const char* name, const std::string& value);

    // Passed on to CreateRequest; FileLookup also uses it to choose which hashes go into the
    // metadata.
    std::uint8_t protocol3_;
    std::u16string path_;
    ILookupServices& services_;
    const AttributeMap& attributes_;
    // The same attributes in the form that the telemetry record builders read from.
    AttributeSource source_;
    // Declared before query_, so that on destruction the query goes first and the request that
    // created it afterwards.
    std::unique_ptr<IKtnRestRequest> request_;
    std::unique_ptr<IKtnQueryObject> query_;
    std::uint8_t selector_;

private:
    // May throw, so it is reached only through Run, which catches.
    std::uint32_t RunSteps(const LookupQuery& query);
};

// The output pointers may be null. Values that are passed in serve as defaults, so the caller
// should set them before Run.
class FileLookup final : public Lookup {
public:
    FileLookup(std::uint8_t protocol3, std::u16string path, ILookupServices& services, const AttributeMap& attributes,
               std::uint8_t selector, bool new_hash, std::uint16_t* reputation, FilePrevalence* prevalence,
               std::int32_t* raw);

protected:
    void Compose(IKtnQueryObject& query) override;
    std::uint32_t Parse(IKtnResponseObject& reply) override;

private:
    // Sent to the service as "1" or "0"; it does not affect how the reply is read.
    bool new_hash_;
    std::uint16_t* reputation_;
    FilePrevalence* prevalence_;
    std::int32_t* raw_;
};

// Needs a reputation in the reply; first seen, revoked and file count are optional and otherwise
// keep the caller's values.
class CertLookup final : public Lookup {
public:
    CertLookup(ILookupServices& services, const AttributeMap& attributes, std::uint16_t* reputation, std::uint8_t* cleared,
               bool* revoked, std::uint64_t* file_count, std::uint64_t* first_seen, std::uint32_t* flags);

protected:
    void Compose(IKtnQueryObject& query) override;
    std::uint32_t Parse(IKtnResponseObject& reply) override;

private:
    std::uint16_t* reputation_;
    std::uint8_t* cleared_;
    bool* revoked_;
    std::uint64_t* file_count_;
    std::uint64_t* first_seen_;
    std::uint32_t* flags_;
    std::int64_t raw_ = 0;
};

class UrlLookup final : public Lookup {
public:
    UrlLookup(ILookupServices& services, const AttributeMap& attributes, std::uint32_t address, std::uint16_t* reputation,
              std::int32_t* status, std::string* geography, std::int32_t* categories, std::uint32_t capacity);

protected:
    void Compose(IKtnQueryObject& query) override;
    std::uint32_t Parse(IKtnResponseObject& reply) override;

private:
    // The first octet is in the highest byte, and 0 stands for no address.
    std::uint32_t address_;
    std::uint16_t* reputation_;
    std::int32_t* status_;
    std::string* geography_;
    // Points to capacity_ elements that are both read and written: the old values fill the places
    // the reply leaves open.
    std::int32_t* categories_;
    std::uint32_t capacity_;
};

class IpLookup final : public Lookup {
public:
    IpLookup(ILookupServices& services, const AttributeMap& attributes, std::uint16_t* reputation, std::string* geography);

protected:
    std::uint32_t Parse(IKtnResponseObject& reply) override;

private:
    std::uint16_t* reputation_;
    std::string* geography_;
};

// Runs with protocol 3 and a path of its own. The reputation is set to 0 for a value that the
// scale does not know, and that still counts as success.
class ContentSignatureLookup final : public Lookup {
public:
    ContentSignatureLookup(ILookupServices& services, const AttributeMap& attributes, std::uint16_t* reputation,
                           std::int32_t* flags, std::int32_t* ttl, std::string* geography);

protected:
    void Compose(IKtnQueryObject& query) override;
    std::uint32_t Parse(IKtnResponseObject& reply) override;

private:
    std::uint16_t* reputation_;
    std::int32_t* flags_;
    std::int32_t* ttl_;
    std::string* geography_;
};

// The reputation scales of the replies.
std::uint16_t FileReputationOf(std::int64_t rep);
// Expects a value that fits 32 bits, signed or unsigned, as the range check on "rep" ensures;
// higher bits would be dropped.
std::uint16_t UrlReputationOf(std::int64_t rep);
std::uint16_t ContentSignatureReputationOf(std::int64_t rep);

// "192.168.0.1" of 0xC0A80001.
std::string FormatDottedIPv4(std::uint32_t address);

}  // namespace halvo::rest
