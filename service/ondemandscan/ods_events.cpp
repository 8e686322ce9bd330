/*
 * Builds the events that carry one file or one memory buffer into a scan and hand the final result
 * back through a callback. The create functions make an event under shared ownership and leave it
 * a weak reference to itself, and Init then gives it a completion handle and, for files, the
 * callback and object details. When the final result arrives, OnFinalScanResult turns that weak
 * reference into an owning one and passes it to the callback. An event therefore needs a shared
 * owner and a successful Init before it is used.
 */
#include "service/ondemandscan/ods_events.h"

#include "host/com/interfaces.h"
#include "host/sync/sync.h"
#include "host/text/format.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/onaccess/sensor_bridge_descriptor.h"

namespace halvo {
namespace ods_events_cpp {

// Adds the descriptor interface to a file event. The shared file_ keeps the descriptor open for as
// long as the event lives, and callers of GetObjectDescriptor only borrow the number.
class held_file_event final : public CODSFileSensorEvent, public IObjectDescriptor {
public:
    explicit held_file_event(std::shared_ptr<const host::fs::UniqueFd> file) : file_(std::move(file)) {}
    int GetObjectDescriptor() const override { return file_->get(); }

private:
    std::shared_ptr<const host::fs::UniqueFd> file_;
};

}  // namespace ods_events_cpp

std::shared_ptr<CODSFileSensorEvent> CODSFileSensorEvent::create(std::shared_ptr<const host::fs::UniqueFd> file) {
    std::shared_ptr<CODSFileSensorEvent> event;
    // An absent or invalid descriptor yields a plain event without IObjectDescriptor. That branch
    // uses new because make_shared cannot reach the protected constructor.
    if (file && *file)
        event = std::make_shared<ods_events_cpp::held_file_event>(std::move(file));
    else
        event.reset(new CODSFileSensorEvent());
    // Weak on purpose: a shared_ptr to itself would keep the event alive forever.
    event->self_ = event;
    return event;
}

std::unique_ptr<CODSFileSensorEvent> CODSFileSensorEvent::create_unowned() {
    return std::unique_ptr<CODSFileSensorEvent>(new CODSFileSensorEvent());
}

void CODSFileSensorEvent::set_caller_texts(std::u16string application, std::u16string original_url) {
    caller_texts_ = std::make_unique<std::pair<std::u16string, std::u16string>>(std::move(application),
                                                                               std::move(original_url));
}

// Checks the callback first, so a call without one fails before any handle is made. An object_kind
// other than 0 or 1 also returns false, but by then the callback, handle and path are already set.
bool CODSFileSensorEvent::Init(const ods_scan_item& item, ResultCallback callback) {
    callback_ = std::move(callback);
    if (!callback_) {
        KOL_LOG(4, u"Could not set callback function");
        return false;
    }
    // A repeated Init replaces the handle, so the earlier one is closed first. The new event is
    // manual-reset and starts unsignalled, so once set it stays set for every waiter.
    if (completion_) ::CloseHandle(completion_);
    completion_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!completion_) {
        KOL_LOG(4, u"Could not initialize file sensor wait event, error=%ld", static_cast<long>(::GetLastError()));
        return false;
    }
    object_path_ = item.path;
    process_path_.clear();
    initiator_pid_ = static_cast<std::uint32_t>(item.process);
    if (!item.is_pe) request_flags_ |= kNotPeFileFlag;
    action_mask_ = item.resolutions_allowed;
    if (item.object_kind == 0 || item.object_kind == 1) {
        object_type_ = scan_object_type::file;
        info_ = event_information{};
        // info_ borrows these character pointers from the event's own strings. Changing either
        // string afterwards would leave the pointers stale.
        info_.object_path = object_path_.c_str();
        info_.process_path = process_path_.c_str();
        // With process 0 the information names the service's own process, while initiator_pid_
        // stays 0.
        info_.initiator_pid = item.process ? static_cast<std::uint32_t>(item.process) : ::GetCurrentProcessId();
        info_.raw_object_type = 1;
        return true;
    }
    object_type_ = scan_object_type::unsupported;
    KOL_LOG(4, u"Unsupported object type object=%s, type=%d", item.path.c_str(), static_cast<int>(item.object_kind));
    return false;
}

void CODSFileSensorEvent::OnFinalScanResult(const ScanResult& result) {
    PyxFileSensorEvent::OnFinalScanResult(result);
    if (!callback_) {
        KOL_LOG(1, u"ResultCallback is null for '%s'", object_path_.c_str());
        return;
    }
    std::shared_ptr<CODSFileSensorEvent> self = self_.lock();
    if (!self) {
        KOL_LOG(4, u"Encountered use of shared_from_this from a non-shared-ptr object.(This should only be the case "
                   u"for unit tests)");
        return;
    }
    // The flag is taken only after the callback and the owner are known to exist, so an early
    // return above does not use up the single call.
    if (called_.exchange(true)) return;
    callback_(object_path_, self);
}

// Fills in everything except the completion handle, which the parameterless Init makes separately.
// The strings are moved in before info_ takes pointers to them.
std::shared_ptr<stream_sensor_event> stream_sensor_event::create(std::vector<std::uint8_t> buffer,
                                                                 std::u16string calling_application,
                                                                 std::u16string object_name,
                                                                 std::u16string parent_process, std::uint32_t process_id,
                                                                 std::uint64_t session_id, ResultCallback callback) {
    std::shared_ptr<stream_sensor_event> e(new stream_sensor_event());
    e->self_ = e;
    e->buffer_ = std::move(buffer);
    e->calling_application_ = std::move(calling_application);
    e->object_path_ = std::move(object_name);
    e->process_path_ = std::move(parent_process);
    e->initiator_pid_ = process_id;
    e->session_ = session_id;
    e->set_callback(std::move(callback));
    e->object_type_ = scan_object_type::istream;
    e->action_mask_ = 1;
    e->info_ = event_information{};
    e->info_.object_path = e->object_path_.c_str();
    e->info_.process_path = e->process_path_.c_str();
    e->info_.initiator_pid = process_id ? process_id : ::GetCurrentProcessId();
    e->info_.raw_object_type = 1;
    return e;
}

void* stream_sensor_event::GetContentStream() const {
    // SHCreateMemStream copies the bytes, so the stream does not depend on buffer_ afterwards.
    return ::SHCreateMemStream(buffer_.data(), static_cast<UINT>(buffer_.size()));
}

bool stream_sensor_event::Init() {
    if (completion_) ::CloseHandle(completion_);
    completion_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (completion_) return true;
    // The error code is read at once, since later calls, including those that build the message,
    // may overwrite it.
    const DWORD code = ::GetLastError();
    const std::error_code e = make_windows_error_code(code);
    std::string reason = host::text::to_utf8(
        host::text::format(u"[KOL][error_code: 0x%x][reason: %hs] (%hs)", code, e.message().c_str(), "win32"));
    KOL_LOG(4, u"%hs Could not initialize file sensor wait event from Kol driver", reason.c_str());
    return false;
}

}  // namespace halvo
