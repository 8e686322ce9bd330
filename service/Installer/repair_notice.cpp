#include "service/Installer/repair_notice.h"

#include <map>
#include <mutex>

#include "service/ComponentManager/kol_log.h"

namespace halvo {
namespace repair_notice_cpp {

struct state {
    std::mutex mutex;
    YssKolRepairHelpers::connection server;
    std::map<std::u16string, std::int32_t> last;  // by component: the status last delivered
};
state& shared() {
    static state* s = new state;  // notices may come from exit handlers
    return *s;
}

}  // namespace repair_notice_cpp

using namespace repair_notice_cpp;

const char16_t* repair_status_name(std::int32_t status) {
    switch (status) {
        case YssKolRepairHelpers::kRunning: return u"RUNNING";
        case YssKolRepairHelpers::kErrorOccurred: return u"ERROR_OCCURRED";
        case YssKolRepairHelpers::kStopped: return u"STOPPED";
        default: return u"UNKNOWN";
    }
}

bool YssKolRepairHelpers::notify_status(const std::u16string& component, std::int32_t status, std::uint32_t error) {
    state& s = shared();
    connection server;
    {
        std::lock_guard lock(s.mutex);
        if (auto it = s.last.find(component); it != s.last.end() && it->second == status) return false;
        server = s.server;
    }
    if (!server) {
        KOL_LOG(3, u"The repair server is not built yet; status '%s' (error %lu) of '%s' is not sent.",
                repair_status_name(status), error, component.c_str());
        return false;
    }
    if (!server(component, status, error)) {
        KOL_LOG(4, u"The repair server did not take status '%s' of '%s'.", repair_status_name(status),
                component.c_str());
        return false;
    }
    std::lock_guard lock(s.mutex);
    s.last[component] = status;
    return true;
}

YssKolRepairHelpers::connection YssKolRepairHelpers::set_connection(connection c) {
    state& s = shared();
    std::lock_guard lock(s.mutex);
    s.last.clear();
    std::swap(s.server, c);
    return c;
}

}  // namespace halvo
