#include "host/updmgr/update_event.h"

#include "host/win/errors.h"

namespace host::updmgr {
namespace {

using host::sync::SharedEventFile;

// Holders and clients may be other users' programs: everyone may look, only the holder
// writes (root writes anyway).
constexpr mode_t kMode = 0644;

std::u16string cancel_name(std::u16string_view name) { return std::u16string(name) + u".Cancel"; }

}  // namespace

std::unique_ptr<HeldEvent> HeldEvent::create(std::u16string_view name, DWORD& error) {
    bool existed = false;
    auto running = SharedEventFile::create(name, false, false, kMode, existed, error);
    if (!running) return nullptr;
    if (existed) {
        error = ERROR_ALREADY_EXISTS;
        return nullptr;
    }
    auto cancel = SharedEventFile::create(cancel_name(name), true, false, kMode, existed, error);
    if (!cancel) return nullptr;
    // A client may have it open for a moment: a request it made of an earlier holder is not ours.
    if (existed) cancel->reset();
    error = ERROR_SUCCESS;
    return std::unique_ptr<HeldEvent>(new HeldEvent(std::move(running), std::move(cancel)));
}

std::unique_ptr<OpenedEvent> OpenedEvent::open(std::u16string_view name, DWORD& error) {
    auto running = SharedEventFile::open(name, true, error);
    if (!running) return nullptr;
    return std::unique_ptr<OpenedEvent>(new OpenedEvent(std::move(running), std::u16string(name)));
}

bool OpenedEvent::request_cancel() {
    DWORD error = 0;
    auto cancel = SharedEventFile::open(cancel_name(name_), true, error);
    return cancel && cancel->set();
}

std::u16string update_running_event_name(std::u16string_view package) {
    return u"Global\\{834C46D9-6762-4FF9-8279-2C04C8B1162C}" + std::u16string(package);
}

}  // namespace host::updmgr
