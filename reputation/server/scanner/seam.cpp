// The provider's server-client seam: the factory's type 2 makes a new reputation scanner
// every time it is asked; the telemetry selection's part answers its questions.
#include "reputation/interfaces/neighbours.h"
#include "reputation/server/oats/seam.h"
#include "reputation/server/scanner/scanner.h"

namespace rvn_server {
namespace {

class ScannerSeam final : public Rvn::TelemetrySeamPart {
public:
    void* create_scanner() override { return create_ztk_scanner(); }
};

}  // namespace

Ztk::IZtkScanner* create_ztk_scanner() { return static_cast<Ztk::IZtkScanner*>(new Ztk::Client::ZtkScanner()); }

void install_scanner_seam() {
    static ScannerSeam seam;
    rvn_provider::Neighbours& n = rvn_provider::neighbours();
    if (!n.server_client) n.server_client = &seam;
}

}  // namespace rvn_server
