/*
 * Gives the communicator the CA text compiled in through a generated header.
 */
#include "communicator/facade/cloud_trust.h"

#include "halvo/cloud_ca.h"

namespace Rvn {

std::string_view CloudTrustAnchorPem() { return halvo_generated::kCloudCaPem; }

}  // namespace Rvn
