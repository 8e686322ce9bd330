/*
 * Builds the alert record from one completed scan event and renders it as text for the logs. The
 * constructor turns the event's object type, reaction and threat name into the record's numeric
 * codes and texts, then looks up the session of the initiating process. DetectType, Policy and
 * ProcessName keep their defaults from the declaration, so a fresh record has policy "OAS" and no
 * process name.
 */
#include "service/results/egx_event.h"

#include "host/text/format.h"
#include "platform/messaging/message_bus_client.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/results/result_handler.h"

namespace EGX {

namespace {
// Every request of the service has detection category 0.
constexpr std::uint32_t kDetectionCategory = 0;
}  // namespace

egx_event::egx_event(const halvo::IFileSensorEvent& event) {
    hash = halvo::request_md5_text(event);
    switch (event.GetObjectType()) {
        case halvo::scan_object_type::process: ObjectType = 6; break;
        case halvo::scan_object_type::file:
        case halvo::scan_object_type::section: ObjectType = 5; break;
        default: ObjectType = 0;
    }
    VirusType = kDetectionCategory == 0 ? 1 : kDetectionCategory == 1 ? 2 : 0;
    const char16_t* path = event.GetObjectPath();
    // A null path becomes an empty text, because a string must not be built from a null pointer.
    ObjName = path ? path : u"";
    ObjDisplay = ObjName;
    ObjSub = ObjName;
    InfectName = event.GetThreatName();

    DWORD session = 0;
    Orvik::ProcessAPI process;
    // A failed lookup is only logged: SessionId stays 0 and the rest of the record is still filled
    // in.
    if (process.ProcessIdToSessionId(event.GetInitiatorProcessId(), &session)) {
        SessionId = session;
        KOL_LOG(1, u"Got default session id = %lu", SessionId);
    } else {
        const std::string reason = halvo::win32_category_instance().message(static_cast<int>(process.GetLastError()));
        KOL_LOG(3, u"%hs Failed to get default session id", reason);
    }

    // Without an infection StatusType keeps its default 0, whatever the reaction was.
    if (event.IsInfected()) {
        switch (event.GetReaction()) {
            case halvo::scan_reaction::PARTIAL_REPAIR: StatusType = 4; break;
            case halvo::scan_reaction::COMPLETE_REPAIR: StatusType = 2; break;
            default: StatusType = 1;
        }
    }
}

std::u16string egx_event::to_string() const {
    return host::text::format(
        u"[EgxEvent: [DetectType: %d][ObjectType: %d][VirusType: %d][StatusType: %d][SessionId: %lu][ObjName: %s]"
        u"[ObjSub: %s][ObjDisplay: %s][InfectName: %s][ProcessName: %s][Policy: %s]]",
        DetectType, ObjectType, VirusType, StatusType, SessionId, ObjName, ObjSub, ObjDisplay, InfectName, ProcessName,
        Policy);
}

}  // namespace EGX
