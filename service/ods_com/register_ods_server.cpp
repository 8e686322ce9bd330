// The service host's "YSS ODS" server. Linked whole into the service program only: it
// registers the server's maker with the service's list of COM servers.
#include "service/Installer/service_com_components.h"
#include "service/ods_com/ods_server.h"

namespace halvo {
namespace {

class ods_com_component final : public yss_com_component {
public:
    void start(std::error_code& error) override { error = app_.start(); }
    std::error_code register_server() override { return app_.register_server(); }
    std::error_code unregister_server() override { return app_.unregister_server(); }

private:
    CQvODSApp app_;
};

const RegisterYssComFactory kRegistration(kOdsComServer, [] {
    return yss_com_result{std::error_code(0, std::system_category()), std::make_unique<ods_com_component>()};
});

}  // namespace
}  // namespace halvo
