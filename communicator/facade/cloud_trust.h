// The cloud service's issuer: the only trust anchor of the communicator's HTTPS sessions
// (host/http's HALVO_WINHTTP_OPTION_TRUST_ANCHOR). Made with the build, compiled in;
// nothing at run time chooses it.
#pragma once

#include <string_view>

namespace Rvn {

// PEM text of the CA certificate.
std::string_view CloudTrustAnchorPem();

}  // namespace Rvn
