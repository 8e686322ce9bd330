/*
 * Watches for removable volumes being mounted, alerts the console session's event handler and
 * remembers the latest drive alerted. start() runs message_loop on its own thread, which compares
 * successive readings of the mount table. Newly seen roots pass through on_device_change,
 * get_drive_letters and notify_device_event, which asks permit_event for the handler;
 * save_recent_drive runs only when that chain reports no error. The remembered drive and the
 * table's path are file-wide, each under its own mutex, so callback_device objects share them.
 * update_remember_my_choice stands apart from this path: it stores the user's scan choice and
 * rewrites the new-drive alert's options.
 */
#include "service/ondemandscan/device_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "host/fs/fileapi.h"
#include "host/path/drives.h"
#include "host/process/sessions.h"
#include "platform/core/trusted_com.h"
#include "service/ComponentManager/errors.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/settings_fetcher.h"

namespace halvo {
namespace device_listener_cpp {

// Guards most_recent_drive, which the listener thread writes and callers read from other threads.
std::mutex drive_mutex;
std::u16string most_recent_drive;
std::mutex path_mutex;
std::string mountinfo_path = "/proc/self/mountinfo";

// Reads to the end of the stream instead of asking for a size first, because files under /proc
// report a size of 0. A file that does not open gives an empty string, hence a table with no
// volumes.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::error_code kol(kol_errc e) { return make_kol_error_code(e); }

// Owns its VARIANT and clears it on every way out of a scope. Never copy one: the copy would share
// the same BSTR or array, and both destructors would free it.
struct variant_holder {
    VARIANT v;
    variant_holder() { VariantInit(&v); }
    ~variant_holder() { VariantClear(&v); }
};

// The caller owns the string in the result, so it belongs in a variant_holder.
VARIANT bstr_variant(const char16_t* text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    return v;
}

// SafeArrayPutElement stores copies, so the caller still owns the items. If the array cannot be
// created, parray stays null and is_array says no to the result despite its type.
VARIANT array_variant(const std::vector<VARIANT>& items) {
    VARIANT v;
    VariantInit(&v);
    SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(items.size()));
    for (LONG i = 0; a && i < static_cast<LONG>(items.size()); ++i)
        SafeArrayPutElement(a, &i, const_cast<VARIANT*>(&items[static_cast<std::size_t>(i)]));
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = a;
    return v;
}

bool is_array(const VARIANT& v) { return (v.vt & VT_ARRAY) != 0 && v.parray; }

// Counts from the bounds, both inclusive: 0 to 4 gives 5, and an empty array with bounds 0 and -1
// gives 0. Returns -1 when a bound cannot be read. The VARIANT must have passed is_array, since
// parray is used unchecked.
LONG element_count(const VARIANT& v) {
    LONG lower = 0, upper = -1;
    if (FAILED(SafeArrayGetLBound(v.parray, 1, &lower)) || FAILED(SafeArrayGetUBound(v.parray, 1, &upper))) return -1;
    return upper - lower + 1;
}

// index counts from zero whatever the array's lower bound is: with a lower bound of 1, index 0
// reads element 1. out is initialised without being cleared, so it must hold nothing yet; it
// receives a copy that the caller clears.
bool element(const VARIANT& array, LONG index, VARIANT& out) {
    LONG lower = 0;
    SafeArrayGetLBound(array.parray, 1, &lower);
    LONG at = lower + index;
    VariantInit(&out);
    return SUCCEEDED(SafeArrayGetElement(array.parray, &at, &out));
}

}  // namespace device_listener_cpp
using namespace device_listener_cpp;

// message_loop copies the path once when its thread begins, so a change takes effect at the next
// start().
void callback_device::set_mountinfo_path(std::string path) {
    std::lock_guard lock(path_mutex);
    mountinfo_path = std::move(path);
}

callback_device::~callback_device() { stop(); }

// Refuses while a thread is still held; after a stop() that joined or detached it, the object can
// be started again.
std::error_code callback_device::start() {
    if (thread_.joinable()) {
        KOL_LOG(4, u"m_wnd_device is already defined");
        return kol(kol_errc::already_initialized);
    }
    GUID g{};
    if (HRESULT hr = CoCreateGuid(&g); FAILED(hr)) {
        KOL_LOG(4, u"Invalid Guid generated, error code: 0x%lx", static_cast<unsigned long>(hr));
        return make_windows_error_code(hr);
    }
    class_name_ = host::win::format_guid(g);
    KOL_LOG(1, u"Generating registration [Name: %s ]", class_name_.c_str());
    // stop() writes to this descriptor to wake the loop out of poll. The loop never reads it, so
    // once written it stays readable and the wake-up cannot be missed.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        const std::error_code e = make_windows_error_code(host::win::win32_from_errno(errno));
        KOL_REPORT(e, u"Failed to register windows class");
        return e;
    }
    KOL_LOG(1, u"Attempting window registration for device notification");
    // Must be reset before the thread is created: the loop tests it first and would end at once if
    // it were still set by an earlier stop().
    stopping_ = false;
    thread_ = std::thread([this] { message_loop(); });
    return {};
}

// Does nothing when no thread is held, so the destructor can call it after an explicit stop().
std::error_code callback_device::stop() {
    KOL_LOG(1, u"Attempting window unregistration for device notification");
    if (!thread_.joinable()) {
        KOL_LOG(1, u"window was already destroyed. Exiting");
        return {};
    }
    // Set before the write, so the loop finds the flag already raised when the descriptor wakes
    // it.
    stopping_ = true;
    const std::uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) != sizeof one) {
        const std::error_code e = make_windows_error_code(host::win::win32_from_errno(errno));
        KOL_REPORT(e, u"Failed to post wm_destroy message. Window will not exit");
        return e;
    }
    // A thread cannot join itself, so a stop() that runs on the listener thread detaches it
    // instead.
    if (thread_.get_id() != std::this_thread::get_id()) thread_.join(); else thread_.detach();
    KOL_LOG(1, u"Attempting unregistration [Name: %s]", class_name_.c_str());
    ::close(wake_fd_);
    wake_fd_ = -1;
    return {};
}

// Watches the mount table: the kernel marks /proc/self/mountinfo with POLLPRI on every
// change; volumes that appear are device arrivals.
void callback_device::message_loop() {
    std::string path;
    {
        std::lock_guard lock(path_mutex);
        path = mountinfo_path;
    }
    // Volumes already mounted at the start are the baseline and raise no alert. One mounted
    // between this reading and the open below is still found, because the table is read again
    // after each poll, time-outs included.
    std::set<std::u16string> known = detail::removable_roots(read_all(path));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (!stopping_) {
        // When the table could not be opened, only the wake descriptor is polled and the
        // half-second time-out alone drives the readings.
        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd, POLLPRI, 0}};
        // A plain file (a test's table) never signals: look again every half second.
        int n = ::poll(fds, fd >= 0 ? 2 : 1, 500);
        // An interrupted poll is no failure: revents are still zero, so the loop simply reads the
        // table again.
        if (n < 0 && errno != EINTR) {
            KOL_REPORT(make_windows_error_code(host::win::win32_from_errno(errno)),
                       u"Failed to get message from windows broadcast, stopping device listening");
            break;
        }
        if (stopping_ || (fds[0].revents & POLLIN)) break;
        std::set<std::u16string> now = detail::removable_roots(read_all(path));
        device_broadcast arrival;
        for (const auto& root : now)
            if (!known.count(root)) arrival.roots.push_back(root);
        // Replaces the baseline instead of adding to it, so a volume that went away is forgotten
        // and counts as an arrival when it returns. A removal alone leaves no new roots and ends
        // at the next line.
        known = std::move(now);
        if (arrival.roots.empty()) continue;
        auto [e, drive] = detail::on_device_change(DBT_DEVICEARRIVAL, &arrival);
        // A drive whose alert failed, for instance because no console session was attached, is not
        // remembered.
        if (!e) save_recent_drive(drive);
    }
    if (fd >= 0) ::close(fd);
}

void callback_device::save_recent_drive(const std::u16string& drive) {
    std::lock_guard lock(drive_mutex);
    KOL_LOG(3, u"Saving drive: '%s' as the most recent removable drive", drive.c_str());
    // Brings the drive to root form: "E" becomes "E:\", "E:" gains its backslash on the next line,
    // and "E:\" stays as it is. An empty drive stays empty, which get_most_reccent_drive reports
    // as not_initialized.
    most_recent_drive = drive.size() == 1 ? drive + u":\\" : drive;
    if (!most_recent_drive.empty() && most_recent_drive.back() != u'\\') most_recent_drive += u'\\';
}

std::pair<std::error_code, std::u16string> callback_device::get_most_reccent_drive() {
    std::lock_guard lock(drive_mutex);
    if (most_recent_drive.empty()) {
        KOL_LOG(4, u"Detected drive list is empty");
        return {kol(kol_errc::not_initialized), {}};
    }
    KOL_LOG(3, u"Returning drive letter %s", most_recent_drive.c_str());
    return {{}, most_recent_drive};
}

void callback_device::forget_recent_drive() {
    std::lock_guard lock(drive_mutex);
    most_recent_drive.clear();
}

namespace detail {

// Builds a set so that message_loop can look roots up and repeated ones collapse. A volume
// contributes only its first mount point; volumes without one, or whose path has no Windows form,
// are left out.
std::set<std::u16string> removable_roots(const std::string& mountinfo, const host::fs::BlockProbe& probe) {
    std::set<std::u16string> out;
    host::fs::MountTable table(host::fs::parse_mountinfo(mountinfo), probe);
    for (const auto& v : table.volumes()) {
        if (v.kind != host::fs::VolumeKind::Removable || v.mount_points.empty()) continue;
        std::error_code ec;
        host::WinPath w = host::path::to_windows(host::LinuxPath(v.mount_points.front()), ec);
        if (ec) continue;
        std::u16string root = w.str();
        // The trailing backslash makes spellings comparable between readings and gives
        // GetDriveTypeW the root form it expects.
        if (root.empty() || root.back() != u'\\') root += u'\\';
        out.insert(root);
    }
    return out;
}

// Rejects anything but the arrival of a volume, then picks one drive and announces it. The drive
// is returned only once the handler has accepted it; every other way out carries an error and an
// empty string.
std::pair<std::error_code, std::u16string> on_device_change(std::uint32_t event_type, const device_broadcast* header) {
    if (!header) {
        KOL_LOG(2, u"Detected WM_DEVICECHANGE event does not contain device information");
        return {kol(kol_errc::bad_parameters), {}};
    }
    KOL_LOG(1, u"Device broadcast [Event:  %ld]", static_cast<long>(header->device_type));
    if (event_type != DBT_DEVICEARRIVAL) {
        KOL_LOG(3, u"Detected WM_DEVICECHANGE event was not type DBT_DEVICEARRIVAL, skipping alert");
        return {kol(kol_errc::bad_parameters), {}};
    }
    if (header->device_type != DBT_DEVTYP_VOLUME) {
        KOL_LOG(2, u"Detected device is not a volume, device_type: 0x%lx", static_cast<unsigned long>(header->device_type));
        return {kol(kol_errc::bad_parameters), {}};
    }
    KOL_LOG(3, u"Detected device is a volume drive");
    auto [e, drive] = get_drive_letters(header->roots);
    if (e) {
        KOL_LOG(4, u"Failed to get removable drive letter");
        return {e, {}};
    }
    if (std::error_code n = notify_device_event(drive)) {
        KOL_LOG(4, u"Failed to add device event");
        return {n, {}};
    }
    return {{}, drive};
}

std::pair<std::error_code, std::u16string> get_drive_letters(const std::vector<std::u16string>& roots) {
    std::vector<std::u16string> removable;
    for (const auto& r : roots)
        if (::GetDriveTypeW(r.c_str()) == DRIVE_REMOVABLE) removable.push_back(r);
    if (removable.empty()) {
        KOL_LOG(4, u"Couldn't get any drives from the unit mask in windows device arrival message");
        return {kol(kol_errc::malformed_message), {}};
    }
    if (removable.size() > 1) KOL_LOG(3, u"More than one drive has been detected. Only using notifying for first drive");
    return {{}, removable.front()};
}

// Only the first character reaches the handler, so "E:\" is sent as 'E', and an empty drive as a
// null character.
std::error_code notify_device_event(const std::u16string& drive) {
    KOL_LOG(1, u"Attempting to setup device_event [Letter: %c]", drive.empty() ? u'?' : drive[0]);
    device_event_handler* handler = nullptr;
    if (std::error_code e = permit_event(&handler)) {
        KOL_LOG(2, u"Event is not permitted");
        return e;
    }
    HRESULT hr = handler->on_device(drive.empty() ? u'\0' : drive[0], 1);
    // permit_event hands over a reference, released here before the result is judged so that both
    // outcomes give it up.
    handler->Release();
    if (hr < 0) {
        KOL_LOG(4, u"Failed to create alert for device changed");
        return make_windows_error_code(hr);
    }
    return {};
}

// Finds the handler registered for the console session's user interface events. On the final
// return, *handler carries the reference obtained from FindHandler, and the caller must release
// it.
std::error_code permit_event(device_event_handler** handler) {
    *handler = nullptr;
    IQvGenSettings* settings = nullptr;
    HRESULT hr = Kapicore::CreateInstance2(CLSID_QVGenSettings, nullptr, CLSCTX_ALL, IID_IQvGenSettings,
                                           reinterpret_cast<void**>(&settings), true);
    if (FAILED(hr) || !settings) {
        KOL_LOG(4, u"Failed to create instance, Error Code: 0x%lx", static_cast<unsigned long>(hr));
        return make_windows_error_code(hr);
    }
    // The call returns 0xFFFFFFFF when no session is attached to the console, as during a switch
    // between sessions; there is then nobody to alert.
    const DWORD session = ::WTSGetActiveConsoleSessionId();
    if (session == 0xFFFFFFFF) {
        KOL_LOG(2, u"Notification skipped for device_event as there is no session attached [Session: %ld]",
                static_cast<long>(session));
        settings->Release();
        return kol(kol_errc::bad_state);
    }
    KOL_LOG(1, u"Attempting to notify for device_event [Session: %ld]", static_cast<long>(session));
    BSTR product = SysAllocString(u"Orq");
    BSTR feature = SysAllocString(u"A4BAB866-0AF4-41ad-B3E0-0F28896A0518");
    IUnknown* found = nullptr;
    LONG result = 0;
    hr = settings->FindHandler(product, feature, 2, session, IID_device_event_handler, &found, &result);
    // The strings and settings are finished with whatever FindHandler returned, so they are
    // released before any check can return.
    SysFreeString(product);
    SysFreeString(feature);
    settings->Release();
    if (hr < 0) {
        KOL_LOG(4, u"Unable to find handler for device_event");
        if (found) found->Release();
        return make_windows_error_code(hr);
    }
    // The call can succeed while result still carries an error in the masked bits. Those bits
    // become the returned code, and a handler found all the same is released.
    if (static_cast<std::uint32_t>(result) & QV_APP_ERROR_MASK) {
        KOL_LOG(4, u"Find handler result failed against QV_APP_ERROR_MASK");
        if (found) found->Release();
        return make_windows_error_code(static_cast<std::uint32_t>(result) & QV_APP_ERROR_MASK);
    }
    if (!found) {
        KOL_LOG(4, u"Event handler is nullptrptr, skipping notification");
        return kol(kol_errc::component_init_failed);
    }
    *handler = static_cast<device_event_handler*>(found);
    return {};
}

// Stores the choice, then reads the new-drive alert's options, creating them when they cannot be
// read, and writes them back with option 1001 on. The other options keep their values where these
// convert to a boolean.
std::error_code update_remember_my_choice(bool always_scan) {
    KOL_LOG(3, u"Updating remember my choice to %s removable drives", always_scan ? u"always scan" : u"never scan");
    auto fetcher = make_kol_settings_fetcher();
    // A failed write is only logged; the alert's options are still updated.
    if (!fetcher || fetcher->set_bool(u"always_scan_device", always_scan) < 0)
        KOL_LOG(4, u"Failed to write to registry");
    IQvAlertSettings* alerts = nullptr;
    HRESULT hr = Kapicore::CreateInstance2(CLSID_QvAlertSettings, nullptr, CLSCTX_ALL, IID_IQvAlertSettings,
                                           reinterpret_cast<void**>(&alerts), true);
    if (FAILED(hr) || !alerts) {
        KOL_LOG(4, u"Failed to create instance of CLSID_QVGenSettings, result = %ld", static_cast<long>(hr));
        return make_windows_error_code(hr);
    }
    variant_holder id, description, ids, values, product;
    id.v = bstr_variant(NEW_DRIVE_ALERT_ID);
    LONG result = 0;
    alerts->GetAlertSettings(id.v, &description.v, &ids.v, &values.v, &product.v, &result);
    // A nonzero result is taken to mean that the alert has no settings yet, so a first set is
    // saved with the single option 1001 turned on.
    if (result != 0) {
        KOL_LOG(4, u"Failed to GetAlertSettings for New drive Alert, result=%ld", static_cast<long>(result));
        VARIANT one_id;
        VariantInit(&one_id);
        one_id.vt = VT_I4;
        one_id.lVal = 1001;
        VARIANT yes;
        VariantInit(&yes);
        yes.vt = VT_BOOL;
        yes.boolVal = VARIANT_TRUE;
        variant_holder first_ids, first_values, first_description, first_product;
        first_ids.v = array_variant({one_id});
        first_values.v = array_variant({yes});
        first_description.v = bstr_variant(u"A new removable media drive is detected on my PC");
        first_product.v = bstr_variant(u"Orq");
        LONG set = 0;
        alerts->SetAlertSettings(id.v, first_description.v, first_ids.v, first_values.v, first_product.v, &set);
        if (set != 0) {
            KOL_LOG(4, u"First time SetAlertSettings for New drive Alert failed, result=%ld", static_cast<long>(set));
            alerts->Release();
            return make_windows_error_code(static_cast<std::uint32_t>(set));
        }
        KOL_LOG(1, u"First time SetAlertSettings for New drive Alert succeeded");
        // The first_ holders free their arrays when this block ends, so ids and values take copies
        // of their own for the code below.
        VariantClear(&ids.v);
        VariantClear(&values.v);
        VariantCopy(&ids.v, &first_ids.v);
        VariantCopy(&values.v, &first_values.v);
    }
    // An empty array is only logged here: the count below is then 0, the loop does not run and
    // empty lists are saved. The null and type tests come first because element_count needs a real
    // array.
    if (!is_array(ids.v) || !is_array(values.v) || element_count(ids.v) == 0 || element_count(values.v) == 0)
        KOL_LOG(3, u"No option for New drive Alert");
    if (!is_array(ids.v) || !is_array(values.v)) {
        KOL_LOG(3, u"The returned option ID or value are not array");
        alerts->Release();
        return {};
    }
    // The shorter list sets the limit, so each index exists in both. A failed count of -1 wins the
    // minimum as well: -1 and 3 give -1, which the next test catches.
    const LONG n = std::min(element_count(ids.v), element_count(values.v));
    if (n < 0) {
        KOL_LOG(4, u"Failed to get count of option ids");
        alerts->Release();
        return kol(kol_errc::bad_state);
    }
    std::vector<VARIANT> new_ids, new_values;
    for (LONG i = 0; i < n; ++i) {
        variant_holder raw_id, as_ui4, raw_value, as_bool;
        element(ids.v, i, raw_id.v);
        if (FAILED(VariantChangeType(&as_ui4.v, &raw_id.v, 0, VT_UI4))) {
            KOL_LOG(4, u"The option ID %ld is of wrong type.", static_cast<long>(i));
            // Skips the value together with its ID, so new_ids and new_values stay the same length
            // and in step.
            continue;
        }
        // A VT_UI4 owns no memory, so this plain copy stays valid after as_ui4 is cleared at the
        // end of the pass.
        new_ids.push_back(as_ui4.v);
        VARIANT flag;
        VariantInit(&flag);
        flag.vt = VT_BOOL;
        // Option 1001 is turned on whatever its stored value and whatever always_scan says. For
        // IDs 1001, 1002 and 1003 with values false, true and "abc", the saved values are true,
        // true and false, since "abc" does not convert.
        if (as_ui4.v.ulVal == 1001) {
            flag.boolVal = VARIANT_TRUE;
        } else {
            element(values.v, i, raw_value.v);
            if (SUCCEEDED(VariantChangeType(&as_bool.v, &raw_value.v, 0, VT_BOOL))) {
                flag.boolVal = as_bool.v.boolVal;
            } else {
                KOL_LOG(4, u"The option value of ID %ld is of wrong type.", static_cast<long>(i));
                flag.boolVal = VARIANT_FALSE;
            }
        }
        new_values.push_back(flag);
    }
    variant_holder save_ids, save_values;
    // Rebuilt as arrays of VARIANT holding VT_UI4 IDs and VT_BOOL values, whatever types the
    // stored elements had.
    save_ids.v = array_variant(new_ids);
    save_values.v = array_variant(new_values);
    LONG saved = 0;
    alerts->SetAlertSettings(id.v, description.v, save_ids.v, save_values.v, product.v, &saved);
    alerts->Release();
    if (saved != 0) {
        KOL_LOG(4, u"Failed to save NEW_DRIVE_ALERT_ID setting, result = %ld", static_cast<long>(saved));
        return make_windows_error_code(static_cast<std::uint32_t>(saved));
    }
    return {};
}

}  // namespace detail
}  // namespace halvo
