// The telemetry records of the cloud requests: each writer reads its attributes when it
// is made and writes its record; ToBase64 gives the request value (empty: leave the key out).
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "communicator/records/telemetry_writer.h"

namespace Rvn {

class actorInfoTelemetry : public TelemetryWriter {
public:
    explicit actorInfoTelemetry(IRvnAttributeProvider& provider);
};
class primaryCertTelemetry : public TelemetryWriter {
public:
    explicit primaryCertTelemetry(IRvnAttributeProvider& provider);
};
class parentInfoTelemetry : public TelemetryWriter {
public:
    explicit parentInfoTelemetry(IRvnAttributeProvider& provider);
};
class osVersionTelemetry : public TelemetryWriter {
public:
    explicit osVersionTelemetry(IRvnAttributeProvider& provider);
};
// The download address goes out scrubbed of user information and credentials.
class fileFromURLTelemetry : public TelemetryWriter {
public:
    explicit fileFromURLTelemetry(IRvnAttributeProvider& provider);
};
class filePathNameTelemetry : public TelemetryWriter {
public:
    explicit filePathNameTelemetry(IRvnAttributeProvider& provider);
};
class trelvaneOidTelemetry : public TelemetryWriter {
public:
    explicit trelvaneOidTelemetry(IRvnAttributeProvider& provider);
};
class digiSigInfoTelemetry : public TelemetryWriter {
public:
    explicit digiSigInfoTelemetry(IRvnAttributeProvider& provider);

private:
    IRvnAttributeProvider* provider_;
};
// At most 255 reputation entries (the count is one byte).
class internalReputationsTelemetry : public TelemetryWriter {
public:
    explicit internalReputationsTelemetry(IRvnAttributeProvider& provider);

private:
    IRvnAttributeProvider* provider_;
};
class productInfoTelemetry : public TelemetryWriter {
public:
    explicit productInfoTelemetry(std::uint32_t product_id);
};
class rvnAttributesTelemetry : public TelemetryWriter {
public:
    rvnAttributesTelemetry(const std::vector<std::uint32_t>& ids, IRvnAttributeProvider& provider);

private:
    IRvnAttributeProvider* provider_;
    std::set<std::uint32_t> swapped_{0x301B65, 0x301C65};
};

// The reputation-change category: 0 to 5.
std::uint16_t RepCategory(std::uint32_t local, std::uint32_t other, std::uint32_t flags);

// The version texts of the product record. Tags 1 to 3 come from the installed component
// versions; tag 4 is this library's file version, worked out once ("<error>" when it
// cannot be read).
struct ProductVersionTexts {
    std::function<std::string()> engine;
    std::function<std::string()> content;
    std::function<std::string()> core;
    std::function<std::string()> module;
};
// Replaces the sources (tests; the library sets its own at load). Resets the cached
// module version.
void SetProductVersionSources(ProductVersionTexts sources);
// Empties the content version text so that the next product record reads it again
// (start-up and reconfiguration).
void ResetContentVersionText();

}  // namespace Rvn
