// The service host's "YSS OB Announcer" and "YSS KOL Repair" servers, and the status
// reports of the service's components routed into the repair server's table. Linked
// whole into the service program only.
#include "service/Installer/repair_notice.h"
#include "service/Installer/service_com_components.h"
#include "service/ComponentManager/errors.h"
#include "service/suite_com/announcer.h"
#include "service/suite_com/kol_repair.h"

namespace halvo {
namespace {

template <class Server>
class suite_com_component final : public yss_com_component {
public:
    void start(std::error_code& error) override { error = server_.start(); }
    std::error_code register_server() override { return server_.register_server(); }
    std::error_code unregister_server() override { return server_.unregister_server(); }

private:
    Server server_;
};

template <class Server>
yss_com_factory maker() {
    return [] {
        return yss_com_result{std::error_code(0, std::system_category()),
                              std::make_unique<suite_com_component<Server>>()};
    };
}

const RegisterYssComFactory kAnnouncer(kAnnouncerComServer, maker<YssObAnn>());
const RegisterYssComFactory kRepair(kRepairComServer, maker<YssKolRepair>());

// The components' reports reach the table in this process.
const bool kReports = [] {
    YssKolRepairHelpers::set_connection([](const std::u16string& component, std::int32_t status, std::uint32_t error) {
        const std::error_code code = make_windows_error_code(error);
        notify_component_status(component, status, &code);
        return true;
    });
    return true;
}();

}  // namespace
}  // namespace halvo
