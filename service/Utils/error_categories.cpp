/*
 * Turns numeric status codes into text and std::error_code values, and keeps per-thread lists of
 * codes whose reports should be dropped or softened. Category accessors hand out the single
 * objects that error codes point to. For suppression, suppress_errors_in_scope appends codes to a
 * thread_local list, reported_level searches the lists, and the scope's destructor cuts its list
 * back through remove_suppressed. Scopes of one kind on one thread must therefore end in reverse
 * order of creation.
 */
#include "service/Utils/error_categories.h"

#include <algorithm>

#include "host/text/format.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "platform/messaging/module_status.h"
#include "platform/core/logging.h"
#include "service/Utils/module_helpers.h"
#include "service/Utils/utils_log.h"

namespace halvo {

// Codes with the top bit set arrive as negative ints, so the value is viewed as unsigned before it
// meets the case labels. An unlisted value that shares no bit with the mask, such as 5, gets the
// last text.
std::string engrix_error_category::message(int value) const {
    switch (static_cast<std::uint32_t>(value)) {
        case 0: return "success";
        case 0xA7F04005: return "fail";
        case 0xA7F40209: return "invalid argument";
        case 0xA7F40232: return "invalid context";
        case 0xA7F40236: return "missing content";
        case 0xA7F40507: return "default policy updated";
        case 0xA7F40512: return "policy update failed";
        case 0xA7F4080A: return "service initialization in progress";
        case 0xA7F40900: return "client not connected";
        default:
            return (static_cast<std::uint32_t>(value) & 0xA7F00000u) ? "not yet classified" : "Not an Engrix Error!";
    }
}

namespace {
// Matches the whole 32-bit code, not just its low half: 0xC0300022 and 0xC0310022 have different
// texts. The default text stands in for null, so message() can append the result unchecked.
const char* rep_text(std::uint32_t code) {
    switch (code) {
        case 0xC0300020: case 0xC0310021: return "Call failed, general failure";
        case 0xC0300021: case 0xC0310023: return "Call failed because of incorrect parameters";
        case 0xC0300022: return "Call failed because there is no data provider for core rules";
        case 0xC0300023: return "Call failed because of failure to get instance";
        case 0xC0300024: return "Call failed because attribute requested is not supported";
        case 0xC0300025: return "Call failed because initialization of RvnProvider failed";
        case 0xC0300026: return "Call failed because data provider failed";
        case 0xC0300027: case 0xC0310032: return "Call failed because of no system resources to allocate";
        case 0xC0300028: return "UnexpectedData";
        case 0xC0300029: return "ReactionError";
        case 0xC030002A: return "Call failed because of failure to load existing configuration";
        case 0xC030002B: return "Call failed because initialization has been attempted before";
        case 0xC030002C: return "Call failed because RvnProvider is not completely initialized yet";
        case 0xC030002D: return "Call failed because functionality is not implemented yet";
        case 0xC030002E: return "Call failed because of failure to initialize dependent components";
        case 0xC030002F: return "FinalizeReputation call failed because no reputation was being calculated";
        case 0xC0300030:
            return "Cannot service this now, retry later (for example PublishSystemEvent in a blocking context)";
        case 0xC0300031: return "A network error occurred";
        case 0xC0300032: return "Network is unavailable";
        case 0xC0300033: return "Server error";
        case 0xC0300034: return "No more data available";
        case 0xC0300035: return "Hash type is not supported by back end server, currently Ktn only supports MD5";
        case 0xC0300036: return "The request was not serviced as cloud access is suppressed";
        case 0xC0300037: return "The operation failed because an attempt to lock a resource failed with a timeout";
        case 0xC0300038:
            return "UpdateTargetReputation with override flag failed because an existing reputation calculation was found";
        case 0xC0300039: return "File does not exist";
        case 0xC030003A: return "File could not be opened because access was denied";
        case 0xC030003B: return "A File IO error occurred for which this interface does not define a specific error";
        case 0xC0310020: return "Ztk Scanner not initialized, intialize ZtkScanner using init() method";
        case 0xC0310022: return "Call failed because feature is not supported by ZtkScanner";
        case 0xC0310024: return "Call failed because dependent components like profiler are not loaded correctly";
        case 0xC0310025: return "Call failed because of failure to load dependent component";
        case 0xC0310026: return "Call failed because call into Rvn failed ";
        case 0xC0310027: return "Call failed because of failure to connect Rvn";
        case 0xC0310028: return "Call failed because of failure to connect profiler";
        case 0xC0310029: return "Call failed because of failure to publish scan event to Rvn when scanned with RvnContent";
        case 0xC031002A: return "Call failed because of failure in setting attributes from profiler";
        case 0xC031002B:
            return "Call failed because of failure in getting required feature  list for target(file/process)";
        case 0xC031002C:
            return "Call failed because of failure to get static file features for e.g, file pe time,public packer "
                   "type, number of imports, etc";
        case 0xC031002D:
            return "Call failed because of failure to get file environment features for e.g, file creation time, "
                   "location of file, etc";
        case 0xC031002E:
            return "Call failed because of failure to get process features for e.g, thread count, state of parent "
                   "process, etc";
        case 0xC031002F: return "Call failed because of failure to get actor process name";
        case 0xC0310030:
            return "Call failed because to for Pyx event type failed to get sub event type for e.g, "
                   "RVN_EVENT_LOAD_LIBRARY_PRE , RVN_EVENT_CREATE_PROCESS_PRE";
        case 0xC0310031: return "Call failed because  functionality is not implemented yet";
        case 0xC0310033: return "Call failed because initialization is in progress";
        case 0xC0310034: return "Call failed because PE file could not be parsed";
        case 0xC0310035: return "Context for current Ztk scan could not be found";
        case 0xC0310036: return "Profiler already run for this Ztk scan, but rules asked for attributes that did not exist";
        case 0xC0310037: return "Call failed because of failure to get Win app process feature";
        default: return "Not yet classified";
    }
}
}  // namespace

std::string rep_error_category::message(int value) const {
    auto code = static_cast<std::uint32_t>(value);
    if (code == 0) return "Success";
    // Bits 16 to 26 select the prefix: 0xC0310020 >> 16 is 0xC031, and the mask leaves 0x031, the
    // Ztk branch. The top bits are dropped here, so 0x00310020 takes the same branch but matches
    // no case in rep_text and reads "Ztk - Not yet classified".
    std::uint32_t facility = (code >> 16) & 0x7FF;
    if (facility == 0x030) return std::string("Rvn - ") + rep_text(code);
    if (facility == 0x031) return std::string("Ztk - ") + rep_text(code);
    return "Not a Rvn or Ztk Error";
}

// Borrows the Win32 texts but remains a category of its own, so a kernix code does not compare
// equal to a Win32 code with the same number.
std::string kernix_error_category::message(int value) const {
    return experimental::Keelbase::win32_category().message(value);
}

// std::error_code keeps a pointer to its category and compares categories by address, so codes
// must share this one object; with a second instance, equal values would compare unequal. The same
// holds for the other accessors.
const engrix_error_category& engrix_category() {
    static const engrix_error_category c;
    return c;
}
const rep_error_category& rep_category() {
    static const rep_error_category c;
    return c;
}
const kernix_error_category& kernix_category() {
    static const kernix_error_category c;
    return c;
}

// Codes with the top bit set are negative as int32: 0xC0300020 passes through unchanged, while 5
// becomes 0 and the result tests false, meaning no error.
std::error_code make_rep_error_code(std::int32_t code) {
    if (code > 0) {
        UTILS_LOG(1, u"Changing rep error code from 0x%x to 0", static_cast<std::uint32_t>(code));
        code = 0;
    }
    return {code, rep_category()};
}

std::u16string format_guid(const GUID& g) {
    return host::text::format(u"%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                              g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                              g.Data4[7]);
}

namespace {

// The empty tag types pick the overload, and each overload owns a separate list, so templates can
// write list_of(Kind{}) for either kind. Being thread_local, the lists need no lock, but codes
// listed on one thread have no effect on work handed to another.
std::vector<std::error_code>& list_of(silence) {
    thread_local std::vector<std::error_code> l;
    return l;
}
std::vector<std::error_code>& list_of(downgrade) {
    thread_local std::vector<std::error_code> l;
    return l;
}

// Equality covers value and category, so a listed code does not match the same number in another
// category.
bool listed(const std::vector<std::error_code>& l, const std::error_code& c) {
    return std::find(l.begin(), l.end(), c) != l.end();
}

}  // namespace

int printed_code_value(const std::error_code& code) noexcept {
    const int value = code.value();
    // Success is returned before the mappings, which are meant for real errno values.
    if (value == 0) return 0;
    if (code.category() == std::generic_category()) {
        // A negative result means there is no C runtime number for this errno, which is then
        // printed as it is.
        const int crt = host::win::crt_errno_from_errno(value);
        return crt < 0 ? value : crt;
    }
    if (code.category() == std::system_category()) return static_cast<int>(host::win::win32_from_errno(value));
    return value;
}

// Silence is looked up first, so a code on both lists returns 0.
int reported_level(const std::error_code& code, int level) noexcept {
    if (listed(list_of(silence{}), code)) return 0;
    return listed(list_of(downgrade{}), code) ? 3 : level;
}

// Cuts to a length instead of erasing particular codes: with 2 codes listed, a scope adding 3
// saves length 2 and later cuts 5 back to 2. If an outer scope ended first, its cut would take the
// inner scope's codes too, and the inner scope's call would then find nothing to remove and log.
template <class Kind>
void remove_suppressed(std::size_t saved_length) {
    auto& l = list_of(Kind{});
    if (saved_length < l.size()) {
        l.resize(saved_length);
    } else {
        std::size_t size = l.size();
        UTILS_LOG(2, u"Not enough errors to remove. Tried to erase from index=%zu, actual size=%zu", saved_length, size);
    }
}
// The template's body is visible in this file alone, so other files link against these two
// instantiations. A new kind needs its own list_of overload and instantiations here.
template void remove_suppressed<silence>(std::size_t);
template void remove_suppressed<downgrade>(std::size_t);

// Exceptions from the insertion are caught, so on failure the scope exists but suppresses nothing.
// The destructor must run on the constructing thread, because remove_suppressed works on the list
// of the thread that calls it.
template <class Kind>
suppress_errors_in_scope<Kind>::suppress_errors_in_scope(std::vector<std::error_code> codes) {
    // Leaves restore_ empty; otherwise the destructor would ask for a cut to the current length
    // and log a false warning.
    if (codes.empty()) return;
    auto& l = list_of(Kind{});
    std::size_t saved = l.size();
    try {
        l.insert(l.end(), codes.begin(), codes.end());
        // Set only once the insertion has succeeded: a filled restore_ is what tells the
        // destructor there is something to cut.
        saved_ = saved;
        restore_ = &remove_suppressed<Kind>;
    } catch (const std::exception& e) {
        l.resize(saved);
        UTILS_LOG(4, u"std::exception occurred while suppressing error: %hs", e.what());
    } catch (...) {
        l.resize(saved);
        UTILS_LOG(4, u"Unknown exception occurred.");
    }
}
template class suppress_errors_in_scope<silence>;
template class suppress_errors_in_scope<downgrade>;

}  // namespace halvo

std::string module_error_category::message(int value) const {
    // A null name becomes an empty message below.
    const char16_t* name = Orvik::moduleStatusName(static_cast<Orvik::MODULE_STATUS>(value));
    return host::text::to_utf8(name ? name : u"");
}

const module_error_category& module_category() {
    static const module_error_category c;
    return c;
}
