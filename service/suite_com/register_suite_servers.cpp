// The service host's "YSS OB Announcer" and "YSS KOL Repair" servers, and the scan
// queue's detection analytics event. Linked whole into the service program only.
#include "service/Installer/service_com_components.h"
#include "service/onaccess/scan_queue.h"
#include "service/suite_com/announcer.h"
#include "service/suite_com/kol_repair.h"
#include "service/suite_com/orq_telemetry.h"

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

// Every detection the scan queue delivers is told to analytics.
const detection_analytics_sender kPreviousDetectionSender =
    set_detection_analytics_sender(&send_telemetry_for_orq_detection);

}  // namespace
}  // namespace halvo
