/*
 * Reads, writes and removes named settings by exchanging JSON messages with the settings manager
 * service over a message bus. Typed values are turned into text before a write and parsed back
 * after a read, so the wire format carries strings only. Every operation takes the same path:
 * build a JSON body, send it, wait on the reply, check who sent the answer, parse it, then check
 * the name and status it reports. Single-property calls return a bool, while most list calls
 * return a map in which a name stays false until the service confirms it. Failures on this path
 * are logged and reported through return values, and the caller's output is written only once an
 * answer has passed its checks.
 */
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>

#include "host/bus/identity.h"
#include "host/text/case.h"
#include "host/text/number.h"
#include "platform/messaging/json_formatter.h"
#include "platform/messaging/message_bus_client.h"
#include "platform/messaging/messaging_log.h"
#include "platform/messaging/settings_manager.h"
#include "platform/messaging/settings_manager_impl.h"

namespace Orvik {
namespace {

constexpr const char16_t* kLog = u"SettingsManagerClient";
// These three topics carry one property: the body is a single object with the name at its root,
// and the answer has the same shape, so its name can be compared with the one requested.
constexpr const char16_t* kGetProperty = u"SETTINGS_MANAGER_GET_PROPERTY";
constexpr const char16_t* kSetProperty = u"SETTINGS_MANAGER_SET_PROPERTY";
constexpr const char16_t* kRemoveProperty = u"SETTINGS_MANAGER_REMOVE_PROPERTY";
// The list topics wrap their entries in a "properties" array and expect a "responses" array back,
// in which each element has its own name and status.
constexpr const char16_t* kGetProperties = u"SettingsManager.GetProperties.Request";
constexpr const char16_t* kSetProperties = u"SettingsManager.SetProperties.Request";
constexpr const char16_t* kRemoveProperties = u"SettingsManager.RemoveProperties.Request";

// ---- Text to numbers, as the standard wide conversions read base-10 text ----------

// The leading integer of a text; invalid_argument when there is none.
host::text::leading_integer read_integer(const std::u16string& text) {
    const host::text::leading_integer n = host::text::read_leading_integer(text);
    if (!n.converted) throw std::invalid_argument("no number");
    return n;
}

// Both bounds are inclusive. With the int32 limits, "2147483647" is returned and "2147483648"
// throws out_of_range, which tryConvert later turns into a false return.
std::int64_t to_signed(const std::u16string& text, std::int64_t min, std::int64_t max) {
    const auto value = read_integer(text).in_range(min, max);
    if (!value) throw std::out_of_range("out of range");
    return *value;
}

// A minus sign on an unsigned value is out of range (never a wrapped-around number).
std::uint64_t to_unsigned(const std::u16string& text, std::uint64_t max) {
    const host::text::leading_integer n = read_integer(text);
    // The magnitude is held apart from the sign, so "-0" is accepted as 0 while "-5" is refused.
    // Overflow is tested as well as the limit because a limit of the full 64-bit range could not
    // catch it by comparison.
    if (n.overflow || n.magnitude > max || (n.negative && n.magnitude != 0)) throw std::out_of_range("out of range");
    return n.magnitude;
}

// Parses the leading number and ignores what follows it, so "2.5ms" gives 2.5. It throws the same
// two exception types as the integer readers, which lets tryConvert handle them all alike.
double to_double(const std::u16string& text) {
    std::string ascii;
    for (char16_t c : text) {
        // strtod needs narrow text, so copying stops at the first NUL or non-ASCII character.
        // Nothing after that point can belong to the number, and the part before it still counts.
        if (c == 0 || c > 0x7F) break;
        ascii.push_back(static_cast<char>(c));
    }
    char* end = nullptr;
    // strtod sets errno on a range error but does not reset it on success, so a stale ERANGE from
    // an earlier call would make a good value look out of range.
    errno = 0;
    const double v = std::strtod(ascii.c_str(), &end);
    // An end pointer that never moved means no digits were consumed. This also covers empty text
    // and text whose first character is not ASCII, as ascii is then empty.
    if (end == ascii.c_str()) throw std::invalid_argument("no number");
    if (errno == ERANGE) throw std::out_of_range("out of range");
    return v;
}

std::u16string decimal(std::uint64_t v) { return host::text::format(u"%llu", v); }
std::u16string decimal(std::int64_t v) { return host::text::format(u"%lld", v); }

// Serves both as the whole body of a single get or remove and as one element of a list request.
JSONFormatter property_entry(const std::u16string& name) {
    JSONFormatter e;
    e.setString(u"name", name);
    return e;
}

// The prefix travels in the same "name" field as a full name, so the isPrefix flag is the only
// thing that tells the two apart in the request.
JSONFormatter prefix_entry(const std::u16string& prefix) {
    JSONFormatter e;
    e.setString(u"name", prefix);
    e.setBool(u"isPrefix", true);
    return e;
}

// The value is text whatever type the caller started from. Persistent and volatile writes differ
// only in the boolean set here.
JSONFormatter set_entry(const std::u16string& name, const std::u16string& value, bool is_volatile) {
    JSONFormatter e;
    e.setString(u"name", name);
    e.setString(u"value", value);
    e.setBool(u"volatile", is_volatile);
    return e;
}

// Builds a list request by appending one entry per item, in list order, with make choosing the
// entry's shape. For the names "a" and "b", property_entry yields two "properties" elements.
// Duplicates are sent as they are, and an empty list appends nothing.
template <class List, class Make>
JSONFormatter list_body(const List& list, Make make) {
    JSONFormatter body;
    for (const auto& item : list) body.appendObject(u"properties", make(item));
    return body;
}

// The module status that names a failed reply, for the log lines that want one.
MODULE_STATUS status_of(Reply::Status s) {
    return s == Reply::TIMED_OUT ? MODULE_STATUS_TIMEOUT : MODULE_STATUS_DATA_ERROR;
}

}  // namespace

// ---- Sender checks ----------------------------------------------------------------

namespace detail {
// A message passes only if its sender can be identified, runs as root, is flagged as a service and
// carries the settings manager's service name. All four must hold, and a null message is refused
// before its header is touched.
bool fromSettingsManager(const Message::Ptr_t& message) {
    if (!message) return false;
    const auto who = host::bus::sender_of(message->getHeader());
    return who && who->is_root() && (who->flags & host::bus::kSenderService) != 0 &&
           who->service() == kSettingsManagerService;
}

// Used for log text only. It gives "unknown" both for a null message and for one whose sender
// cannot be identified, so it can be called on exactly the messages that fromSettingsManager
// refuses.
std::u16string describeSender(const Message::Ptr_t& message) {
    const auto who = message ? host::bus::sender_of(message->getHeader()) : std::nullopt;
    if (!who) return u"unknown";
    return host::text::format(u"uid=%lu pid=%lu service=\"%hs\"", who->uid, who->pid, std::string(who->service()));
}
}  // namespace detail

// ---- Impl --------------------------------------------------------------------------

SettingsManagerClient::Impl::Impl(std::shared_ptr<MessageBus> bus) : bus_(std::move(bus)) {}

// The body is serialised here, so changing it afterwards does not affect the request. Callers look
// at reply only after this returns MODULE_STATUS_SUCCESS; any other status means there is no
// answer to wait for.
MODULE_STATUS SettingsManagerClient::Impl::send(const std::u16string& topic, JSONFormatter& body,
                                                const Timeout& timeout, std::shared_ptr<Reply>& reply) {
    Message::Ptr_t message = Message::create(topic, u"", body.toString());
    return bus_->request(message, reply, timeout);
}

// Second half of awaitAnswer, reached only when the reply is READY. A wrong sender or unparsable
// text replaces that READY with DATA_ERROR in failure, so a caller never sees a false return
// paired with a ready status.
bool SettingsManagerClient::Impl::takeAnswer(const std::shared_ptr<Reply>& reply, JSONFormatter& out,
                                             Reply::Status* failure, const char16_t* function) {
    Message::Ptr_t message = reply->getMessage();
    // The sender is checked before the payload is parsed, so JSON from anyone else never reaches
    // out. The check also refuses null, which is what allows message to be dereferenced below.
    if (!detail::fromSettingsManager(message)) {
        ORVIK_LOG_AS(detail::kLogWarning, kLog, function,
                     u"Ignoring a settings manager answer from an unexpected sender (%ls).",
                     detail::describeSender(message).c_str());
        if (failure) *failure = Reply::DATA_ERROR;
        return false;
    }
    if (!out.parse(message->getUserData())) {
        ORVIK_LOG_AS(detail::kLogWarning, kLog, function, u"Failed to parse settings manager response message. Returning.");
        if (failure) *failure = Reply::DATA_ERROR;
        return false;
    }
    return true;
}

// Shared end of every request. The texts and the function name come from the caller, so single and
// list requests can log their own wording through one switch.
bool SettingsManagerClient::Impl::awaitAnswer(const std::shared_ptr<Reply>& reply, JSONFormatter& out,
                                              Reply::Status* failure, const FailureTexts& texts,
                                              const char16_t* function) {
    // The return value is dropped on purpose of what follows: the status is read once from
    // currentStatus afterwards, and that one copy feeds both failure and the switch, so the two
    // cannot disagree.
    reply->getStatus();
    const Reply::Status status = reply->currentStatus();
    // Written on success too, so after a true return failure holds READY. The pointer may be null
    // when the caller does not need the reason.
    if (failure) *failure = status;
    switch (status) {
        case Reply::READY:
            return takeAnswer(reply, out, failure, function);
        case Reply::TIMED_OUT:
            ORVIK_LOG_AS(detail::kLogWarning, kLog, function, texts.timed_out);
            return false;
        case Reply::DATA_ERROR:
            ORVIK_LOG_AS(detail::kLogWarning, kLog, function, texts.data_error);
            return false;
        default:
            ORVIK_LOG_AS(detail::kLogWarning, kLog, function, texts.other);
            return false;
    }
}

// For the single-property topics. The log function name is taken here and handed down, so that
// awaitAnswer does not log under its own name.
bool SettingsManagerClient::Impl::getSettingPropertyResponse(const std::shared_ptr<Reply>& reply, JSONFormatter& out,
                                                             Reply::Status* failure) {
    static constexpr FailureTexts texts{u"Property request timed out. Returning.",
                                        u"Property request failed with DATA_ERROR. Returning.",
                                        u"Property request failed on wait() with unknown error."};
    return awaitAnswer(reply, out, failure, texts, HALVO_LOG_SITE_FUNCTION);
}

// For the list topics; it differs from the single form only in its log texts. A true return means
// the outer JSON was parsed, not that a "responses" array is in it, which getResponses checks.
bool SettingsManagerClient::Impl::getSettingPropertyResponseList(const std::shared_ptr<Reply>& reply,
                                                                 JSONFormatter& out, Reply::Status* failure) {
    static constexpr FailureTexts texts{u"Property list request timed out. Returning.",
                                        u"Property list request failed with DATA_ERROR. Returning.",
                                        u"Property list request failed on wait() with unknown error."};
    return awaitAnswer(reply, out, failure, texts, HALVO_LOG_SITE_FUNCTION);
}

// Guards against taking an answer about another property. The comparison is exact and
// case-sensitive, so "Volume" does not match "volume", unlike the prefix reads, which ignore case.
bool SettingsManagerClient::Impl::verifyPropertyName(const std::u16string& expected, JSONFormatter& response) {
    std::u16string name;
    if (!response.getString(u"name", name)) {
        ORVIK_LOG(detail::kLogWarning, kLog, u"Failed to read settings manager response property name.");
        return false;
    }
    if (name != expected) {
        ORVIK_LOG(detail::kLogWarning, kLog,
                  u"Response property name (%ls) does not match expected property name (%ls).", name.c_str(),
                  expected.c_str());
        return false;
    }
    return true;
}

// Needs a true "status" and a readable "value". An explicit false status returns without a log
// line, since the service has answered properly and merely has no value to give; unreadable fields
// are logged.
bool SettingsManagerClient::Impl::getPropertyValue(JSONFormatter& response, std::u16string& value) {
    bool status = false;
    if (!response.getBool(u"status", status)) {
        ORVIK_LOG(detail::kLogWarning, kLog, u"Failed to read settings manager response status.");
        return false;
    }
    if (!status) return false;
    std::u16string v;
    if (!response.getString(u"value", v)) {
        ORVIK_LOG(detail::kLogWarning, kLog, u"Failed to read settings manager response value.");
        return false;
    }
    // Assigned only after every check has passed, so the caller's value is unchanged on any false
    // return.
    value = std::move(v);
    return true;
}

// Splits the "responses" array into separate objects. If the array cannot be read, out keeps its
// earlier content, because it is cleared only afterwards.
bool SettingsManagerClient::Impl::getResponses(JSONFormatter& response, std::vector<JSONFormatter>& out) {
    std::vector<JSONFormatter> elements;
    if (!response.getObjectArray(u"responses", elements)) return false;
    out.clear();
    for (auto& e : elements) {
        JSONFormatter own;
        // Each element is written to text and parsed into a formatter of its own. getList depends
        // on such independent elements: it hands them to its caller after its local response
        // object has been destroyed.
        own.parse(e.toString());
        out.push_back(std::move(own));
    }
    return true;
}

// Turns the exceptions of the number readers into a bool, so none of them escapes from a typed
// getter. The two expected types are logged with their reason; anything else thrown gives false
// without a log line.
bool SettingsManagerClient::Impl::tryConvert(const std::function<void()>& conversion) {
    try {
        conversion();
        return true;
    } catch (const std::invalid_argument&) {
        ORVIK_LOG(detail::kLogWarning, kLog, u"Conversion failed due to invalid arguments.");
    } catch (const std::out_of_range&) {
        ORVIK_LOG(detail::kLogWarning, kLog, u"Conversion failed, out of range for destination type.");
    } catch (...) {
    }
    return false;
}

// Succeeds only if the request was accepted, the answer arrived and parsed, it names this
// property, and its status is true. A false result therefore does not prove that the old value is
// still in place: after a timeout the outcome is unknown.
bool SettingsManagerClient::Impl::setProperty(const std::u16string& name, const std::u16string& value,
                                              bool is_volatile, const Timeout& timeout) {
    JSONFormatter property = set_entry(name, value, is_volatile);
    std::shared_ptr<Reply> reply;
    const MODULE_STATUS status = send(kSetProperty, property, timeout, reply);
    if (status != MODULE_STATUS_SUCCESS) {
        ORVIK_LOG(detail::kLogWarning, kLog, u"Failed to make set property request. Error code: %ls(%lu)",
                  moduleStatusName(status), status);
        return false;
    }
    JSONFormatter response;
    if (!getSettingPropertyResponse(reply, response)) return false;
    std::u16string sent;
    // The expected name is read back from the request body, so the answer is compared with the
    // name as the JSON object holds it.
    property.getString(u"name", sent);
    if (!verifyPropertyName(sent, response)) return false;
    bool ok = false;
    if (!response.getBool(u"status", ok)) {
        ORVIK_LOG(detail::kLogWarning, kLog, u"Failed to read settings manager response status.");
        return false;
    }
    if (!ok) {
        ORVIK_LOG(detail::kLogWarning, kLog, u"Settings Manager failed to set property value.");
        return false;
    }
    return true;
}

// Sends the list and waits for its answer. It returns false both for a refused request and for a
// failed reply, which setProperties treats alike.
bool SettingsManagerClient::Impl::sendSetPropertiesRequest(JSONFormatter& body, const Timeout& timeout,
                                                           JSONFormatter& response) {
    std::shared_ptr<Reply> reply;
    const MODULE_STATUS status = send(kSetProperties, body, timeout, reply);
    if (status != MODULE_STATUS_SUCCESS) {
        ORVIK_LOG(detail::kLogWarning, kLog, u"Failed to make set properties request. Error code: %ls(%lu)",
                  moduleStatusName(status), status);
        return false;
    }
    return getSettingPropertyResponseList(reply, response);
}

SettingsManager::StatusMap SettingsManagerClient::Impl::setProperties(const ValueMap& values, bool is_volatile,
                                                                      const Timeout& timeout) {
    StatusMap result;
    JSONFormatter body;
    for (const auto& [name, value] : values) {
        body.appendObject(u"properties", set_entry(name, value, is_volatile));
        // Each requested name starts as false, so every early return below still gives the caller
        // a full map. With "a" and "b" requested and an answer of true for "a" and "c", the result
        // is "a" true and "b" false, and "c" is dropped.
        result[name] = false;
    }
    JSONFormatter response;
    if (!sendSetPropertiesRequest(body, timeout, response)) {
        ORVIK_LOG(detail::kLogError, kLog, u"Failed to set properties. Unable to make request.");
        return result;
    }
    std::vector<JSONFormatter> responses;
    if (!getResponses(response, responses)) {
        ORVIK_LOG(detail::kLogError, kLog, u"Failed to set properties. Unable to parse responses.");
        return result;
    }
    for (auto& r : responses) {
        std::u16string name;
        if (!r.getString(u"name", name)) {
            ORVIK_LOG(detail::kLogWarning, kLog, u"Failed to read settings property response name.");
            // A bad element costs only itself. The loop goes on, so one unreadable answer does not
            // hide the results of the others.
            continue;
        }
        if (!values.count(name)) {
            ORVIK_LOG(detail::kLogWarning, kLog, u"Received unexpected setting property response. Name: %ls.",
                      name.c_str());
            continue;
        }
        bool ok = false;
        if (!r.getBool(u"status", ok)) {
            ORVIK_LOG(detail::kLogWarning, kLog, u"Failed to read settings manager response status. Property Name: %ls",
                      name.c_str());
            continue;
        }
        if (!ok) {
            ORVIK_LOG(detail::kLogWarning, kLog, u"Settings Manager failed to set property value. Property Name: %ls",
                      name.c_str());
            continue;
        }
        result[name] = true;
    }
    return result;
}

// Common part of the two list reads. It checks only that a list of answers came back; matching
// names and reading values is left to the caller, because names and prefixes are matched
// differently.
bool SettingsManagerClient::Impl::getList(JSONFormatter& body, const Timeout& timeout,
                                          std::vector<JSONFormatter>& responses, const char16_t* function) {
    std::shared_ptr<Reply> reply;
    const MODULE_STATUS status = send(kGetProperties, body, timeout, reply);
    if (status != MODULE_STATUS_SUCCESS) {
        ORVIK_LOG_AS(detail::kLogWarning, kLog, function, u"Failed to make get properties request. Error code: %ls(%lu)",
                     moduleStatusName(status), status);
        return false;
    }
    JSONFormatter response;
    // The order matters: response is filled by the first call, and the second runs only if that
    // succeeded. A missing "responses" array gives false without a log line.
    return getSettingPropertyResponseList(reply, response) && getResponses(response, responses);
}

// Common part of both list removals. names seeds the result with false entries, whether they are
// full names or prefixes. In prefix mode, names reported by the service are added as well: asking
// for "app." and hearing that "app.x" was removed adds "app.x" as true beside the entry for
// "app.".
SettingsManager::StatusMap SettingsManagerClient::Impl::removeList(JSONFormatter& body,
                                                                   const std::vector<std::u16string>& names,
                                                                   bool by_prefix, const char16_t* refused,
                                                                   const Timeout& timeout, const char16_t* function) {
    StatusMap result;
    for (const auto& n : names) result[n] = false;
    std::shared_ptr<Reply> reply;
    const MODULE_STATUS status = send(kRemoveProperties, body, timeout, reply);
    if (status != MODULE_STATUS_SUCCESS) {
        // refused is itself the format string, so a caller's text must take a wide string and then
        // an unsigned long, in that order.
        ORVIK_LOG_AS(detail::kLogWarning, kLog, function, refused, moduleStatusName(status), status);
        return result;
    }
    JSONFormatter response;
    // awaitAnswer overwrites this starting value, so status_of sees the real reason: a timeout is
    // logged as such, and a wrong sender or bad JSON as a data error.
    Reply::Status failure = Reply::READY;
    if (!getSettingPropertyResponseList(reply, response, &failure)) {
        const MODULE_STATUS named = status_of(failure);
        ORVIK_LOG_AS(detail::kLogWarning, kLog, function,
                     u"Failed to parse remove properties response. Error code: %ls(%lu)", moduleStatusName(named),
                     named);
        return result;
    }
    std::vector<JSONFormatter> responses;
    if (!getResponses(response, responses)) {
        ORVIK_LOG_AS(detail::kLogError, kLog, function, u"Failed to parse statuses from remove properties response.");
        return result;
    }
    for (auto& r : responses) {
        std::u16string name;
        if (!r.getString(u"name", name)) {
            ORVIK_LOG_AS(detail::kLogWarning, kLog, function, u"Failed to read settings property response name.");
            continue;
        }
        // A removal by prefix answers with the names it removed.
        if (!by_prefix && !result.count(name)) {
            ORVIK_LOG_AS(detail::kLogWarning, kLog, function, u"Received unexpected setting property. Name: %ls.",
                         name.c_str());
            continue;
        }
        bool ok = false;
        if (!r.getBool(u"status", ok)) {
            ORVIK_LOG_AS(detail::kLogWarning, kLog, function,
                         u"Failed to read settings manager response status. Property Name: %ls", name.c_str());
            continue;
        }
        if (!ok) {
            ORVIK_LOG_AS(detail::kLogWarning, kLog, function,
                         u"Settings Manager failed to remove property. Property Name: %ls", name.c_str());
            continue;
        }
        result[name] = true;
    }
    return result;
}

// ---- The client ------------------------------------------------------------------

SettingsManagerClient::SettingsManagerClient(std::shared_ptr<MessageBus> bus)
    : impl_(std::make_unique<Impl>(bus ? std::move(bus) : std::make_shared<MessageBusClient>())) {}

// Defined here rather than in the header because destroying the owned Impl needs its complete
// type, which settings_manager_impl.h supplies.
SettingsManagerClient::~SettingsManagerClient() = default;

// Creates a new client on each call, despite the name. No exception leaves it: a failed
// construction is logged and returned as null, so callers must test the pointer.
std::unique_ptr<SettingsManager> SettingsManagerClient::getInstance() {
    try {
        // A null bus makes the constructor create its own MessageBusClient.
        return std::make_unique<SettingsManagerClient>(nullptr);
    } catch (const ModuleException& e) {
        ORVIK_LOG(detail::kLogError, kLog,
                  u"Failed to create settings manager client. Caught ModuleException - what: %hs.", e.what());
    } catch (const std::bad_alloc&) {
        ORVIK_LOG(detail::kLogError, kLog,
                  u"Failed to create settings manager client. Caught bad_alloc - Failed to alllocate resources.");
    } catch (const std::exception& e) {
        ORVIK_LOG(detail::kLogError, kLog,
                  u"Faield to create setting smanager client. Caught standard exception - what: %hs.", e.what());
    } catch (...) {
        ORVIK_LOG(detail::kLogError, kLog, u"Failed to create settings manager client. Caught unexpected exception.");
    }
    return nullptr;
}

// Sets.
bool SettingsManagerClient::setProperty(const std::u16string& name, double value, const Timeout& timeout) {
    // Up to 16 significant digits without trailing zeros, so 0.1 is stored as "0.1" and 2.0 as
    // "2".
    return setProperty(name, host::text::format(u"%.16g", value), timeout);
}
bool SettingsManagerClient::setProperty(const std::u16string& name, std::uint32_t value, const Timeout& timeout) {
    // Widened explicitly because a 32-bit argument converts equally well to both decimal
    // overloads, which would make the call ambiguous.
    return setProperty(name, decimal(std::uint64_t{value}), timeout);
}
bool SettingsManagerClient::setProperty(const std::u16string& name, std::uint64_t value, const Timeout& timeout) {
    return setProperty(name, decimal(value), timeout);
}
bool SettingsManagerClient::setProperty(const std::u16string& name, std::int64_t value, const Timeout& timeout) {
    return setProperty(name, decimal(value), timeout);
}
bool SettingsManagerClient::setProperty(const std::u16string& name, std::int32_t value, const Timeout& timeout) {
    return setProperty(name, decimal(std::int64_t{value}), timeout);
}
bool SettingsManagerClient::setProperty(const std::u16string& name, bool value, const Timeout& timeout) {
    // Stored as "1" or "0" because the bool getter reads an integer and compares it with zero.
    return setProperty(name, std::u16string(value ? u"1" : u"0"), timeout);
}
// Without this overload a string literal would pick the bool one, since a pointer converts to bool
// more readily than to std::u16string, and any text would be stored as "1". A null pointer is
// stored as empty text.
bool SettingsManagerClient::setProperty(const std::u16string& name, const char16_t* value, const Timeout& timeout) {
    return setProperty(name, std::u16string(value ? value : u""), timeout);
}
bool SettingsManagerClient::setProperty(const std::u16string& name, const std::u16string& value,
                                        const Timeout& timeout) {
    // All the typed overloads above end here; the false marks the write as not volatile.
    return impl_->setProperty(name, value, false, timeout);
}
SettingsManager::StatusMap SettingsManagerClient::setProperties(const ValueMap& values, const Timeout& timeout) {
    return impl_->setProperties(values, false, timeout);
}

bool SettingsManagerClient::setVolatileProperty(const std::u16string& name, double value, const Timeout& timeout) {
    // Always six digits after the point, so 2.5 travels as "2.500000", where the setProperty
    // overload sends "2.5".
    return setVolatileProperty(name, host::text::format(u"%f", value), timeout);
}
bool SettingsManagerClient::setVolatileProperty(const std::u16string& name, std::uint32_t value,
                                                const Timeout& timeout) {
    return setVolatileProperty(name, decimal(std::uint64_t{value}), timeout);
}
bool SettingsManagerClient::setVolatileProperty(const std::u16string& name, std::uint64_t value,
                                                const Timeout& timeout) {
    return setVolatileProperty(name, decimal(value), timeout);
}
bool SettingsManagerClient::setVolatileProperty(const std::u16string& name, std::int64_t value,
                                                const Timeout& timeout) {
    return setVolatileProperty(name, decimal(value), timeout);
}
bool SettingsManagerClient::setVolatileProperty(const std::u16string& name, std::int32_t value,
                                                const Timeout& timeout) {
    return setVolatileProperty(name, decimal(std::int64_t{value}), timeout);
}
bool SettingsManagerClient::setVolatileProperty(const std::u16string& name, bool value, const Timeout& timeout) {
    return setVolatileProperty(name, std::u16string(value ? u"1" : u"0"), timeout);
}
bool SettingsManagerClient::setVolatileProperty(const std::u16string& name, const char16_t* value,
                                                const Timeout& timeout) {
    return setVolatileProperty(name, std::u16string(value ? value : u""), timeout);
}
bool SettingsManagerClient::setVolatileProperty(const std::u16string& name, const std::u16string& value,
                                                const Timeout& timeout) {
    // The volatile overloads meet here and share the whole path with setProperty, apart from this
    // flag.
    return impl_->setProperty(name, value, true, timeout);
}
SettingsManager::StatusMap SettingsManagerClient::setVolatileProperties(const ValueMap& values,
                                                                        const Timeout& timeout) {
    return impl_->setProperties(values, true, timeout);
}

// Gets.
bool SettingsManagerClient::getProperty(const std::u16string& name, std::u16string& value, const Timeout& timeout) {
    // The typed getters all pass through this text version. Each step returns at once on failure,
    // and value is written only by the last one, so a failed read leaves it as it was.
    JSONFormatter body = property_entry(name);
    std::shared_ptr<Reply> reply;
    const MODULE_STATUS status = impl_->send(kGetProperty, body, timeout, reply);
    if (status != MODULE_STATUS_SUCCESS) {
        ORVIK_LOG(detail::kLogWarning, kLog, u"Failed to make get property request. Error code: %ls(%lu)",
                  moduleStatusName(status), status);
        return false;
    }
    JSONFormatter response;
    if (!impl_->getSettingPropertyResponse(reply, response)) return false;
    if (!impl_->verifyPropertyName(name, response)) return false;
    return impl_->getPropertyValue(response, value);
}

namespace {
// Fetches the text, then converts it into a local copy that reaches value only on success. A
// stored "-1" read as uint32 throws inside convert, tryConvert returns false, and the caller keeps
// its previous number. A default set beforehand therefore survives both an absent and an
// unreadable property.
template <class T, class Convert>
bool typed_get(SettingsManagerClient& client, SettingsManagerClient::Impl& impl, const std::u16string& name,
               T& value, const SettingsManager::Timeout& timeout, Convert convert) {
    std::u16string text;
    if (!client.getProperty(name, text, timeout)) return false;
    T converted{};
    if (!impl.tryConvert([&] { converted = convert(text); })) return false;
    value = converted;
    return true;
}
}  // namespace

bool SettingsManagerClient::getProperty(const std::u16string& name, double& value, const Timeout& timeout) {
    return typed_get(*this, *impl_, name, value, timeout, to_double);
}
bool SettingsManagerClient::getProperty(const std::u16string& name, std::uint32_t& value, const Timeout& timeout) {
    return typed_get(*this, *impl_, name, value, timeout, [](const std::u16string& t) {
        // The cast loses nothing, as to_unsigned has already refused anything above the limit:
        // "4294967296" fails instead of becoming 0.
        return static_cast<std::uint32_t>(to_unsigned(t, std::numeric_limits<std::uint32_t>::max()));
    });
}
bool SettingsManagerClient::getProperty(const std::u16string& name, std::uint64_t& value, const Timeout& timeout) {
    return typed_get(*this, *impl_, name, value, timeout, [](const std::u16string& t) {
        return to_unsigned(t, std::numeric_limits<std::uint64_t>::max());
    });
}
bool SettingsManagerClient::getProperty(const std::u16string& name, std::int64_t& value, const Timeout& timeout) {
    return typed_get(*this, *impl_, name, value, timeout, [](const std::u16string& t) {
        return to_signed(t, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    });
}
bool SettingsManagerClient::getProperty(const std::u16string& name, std::int32_t& value, const Timeout& timeout) {
    return typed_get(*this, *impl_, name, value, timeout, [](const std::u16string& t) {
        return static_cast<std::int32_t>(
            to_signed(t, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    });
}
bool SettingsManagerClient::getProperty(const std::u16string& name, bool& value, const Timeout& timeout) {
    return typed_get(*this, *impl_, name, value, timeout, [](const std::u16string& t) {
        // Any non-zero integer in the int32 range counts as true, so "2" reads as true. Words do
        // not: "true" holds no number, so the call returns false and value is unchanged.
        return to_signed(t, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()) != 0;
    });
}

SettingsManager::StatusMap SettingsManagerClient::getProperties(const std::vector<std::u16string>& names,
                                                                ValueMap& values, const Timeout& timeout) {
    StatusMap result;
    // Duplicate names share one entry in the result, though the request repeats them. Names the
    // service never mentions stay false.
    for (const auto& n : names) result[n] = false;
    JSONFormatter body = list_body(names, property_entry);
    std::vector<JSONFormatter> responses;
    if (!impl_->getList(body, timeout, responses, HALVO_LOG_SITE_FUNCTION)) return result;
    for (auto& r : responses) {
        std::u16string name;
        if (!r.getString(u"name", name)) {
            ORVIK_LOG(detail::kLogWarning, kLog, u"Failed to read settings property response name.");
            continue;
        }
        if (!result.count(name)) {
            ORVIK_LOG(detail::kLogWarning, kLog, u"Received an unexpected setting property. Name: %ls.", name.c_str());
            continue;
        }
        bool ok = true;
        // An explicit false skips the entry. If status cannot be read, ok keeps its initial true
        // and getPropertyValue goes on to log the problem and refuse the entry.
        if (r.getBool(u"status", ok) && !ok) continue;
        std::u16string value;
        if (impl_->getPropertyValue(r, value)) {
            result[name] = true;
            // values is added to, not cleared, so entries from before the call remain unless a
            // returned name replaces them. The result map shows which names were read this time.
            values[name] = std::move(value);
        }
    }
    return result;
}

bool SettingsManagerClient::getPropertiesByPrefix(const std::vector<std::u16string>& prefixes, ValueMap& values,
                                                  const Timeout& timeout) {
    JSONFormatter body = list_body(prefixes, prefix_entry);
    std::vector<JSONFormatter> responses;
    // False is returned only when no usable list came back. Once there is one, the call returns
    // true even if it holds no matching property, so callers must look at values to see what was
    // found.
    if (!impl_->getList(body, timeout, responses, HALVO_LOG_SITE_FUNCTION)) return false;
    for (auto& r : responses) {
        std::u16string name;
        if (!r.getString(u"name", name)) {
            ORVIK_LOG(detail::kLogWarning, kLog, u"Failed to read settings property response name. Skipping");
            continue;
        }
        // Only what was asked for: a name under one of the prefixes (the service compares
        // names without regard to case, as the registry does).
        bool under = false;
        // One matching prefix is enough: with "App." requested, "app.volume" is kept and
        // "other.volume" is dropped. An empty prefix list matches nothing, so every returned entry
        // is then refused.
        for (const auto& p : prefixes) under = under || host::text::starts_with_nocase(name, p);
        if (!under) {
            ORVIK_LOG(detail::kLogWarning, kLog, u"Received an unexpected setting property. Name: %ls.", name.c_str());
            continue;
        }
        std::u16string value;
        if (impl_->getPropertyValue(r, value)) values[name] = std::move(value);
    }
    return true;
}

bool SettingsManagerClient::getPropertiesByPrefix(const std::u16string& prefix, ValueMap& values,
                                                  const Timeout& timeout) {
    return getPropertiesByPrefix(std::vector<std::u16string>{prefix}, values, timeout);
}

// Removes.
bool SettingsManagerClient::removeProperty(const std::u16string& name, const Timeout& timeout) {
    // Follows the same steps as a single set: send, wait, match the name exactly, then require a
    // true status. A status that cannot be read is a failure, never an assumed success.
    JSONFormatter body = property_entry(name);
    std::shared_ptr<Reply> reply;
    const MODULE_STATUS status = impl_->send(kRemoveProperty, body, timeout, reply);
    if (status != MODULE_STATUS_SUCCESS) {
        ORVIK_LOG(detail::kLogWarning, kLog, u"Failed to make remove property request. Error code: %ls(%lu)",
                  moduleStatusName(status), status);
        return false;
    }
    JSONFormatter response;
    if (!impl_->getSettingPropertyResponse(reply, response)) return false;
    if (!impl_->verifyPropertyName(name, response)) return false;
    bool ok = false;
    if (!response.getBool(u"status", ok)) {
        ORVIK_LOG(detail::kLogWarning, kLog, u"Failed to read settings manager response status.");
        return false;
    }
    if (!ok) {
        ORVIK_LOG(detail::kLogWarning, kLog, u"Settings Manager failed to remove property.");
        return false;
    }
    return true;
}

SettingsManager::StatusMap SettingsManagerClient::removeProperties(const std::vector<std::u16string>& names,
                                                                   const Timeout& timeout) {
    JSONFormatter body = list_body(names, property_entry);
    // The false makes removeList refuse answers for names that were not requested.
    return impl_->removeList(body, names, false, u"Failed to make remove properties request. Error code: %ls(%lu)",
                             timeout, HALVO_LOG_SITE_FUNCTION);
}

SettingsManager::StatusMap SettingsManagerClient::removePropertiesByPrefix(const std::vector<std::u16string>& prefixes,
                                                                           const Timeout& timeout) {
    JSONFormatter body = list_body(prefixes, prefix_entry);
    // The true lets removeList accept names it was not given, since the caller knows only the
    // prefixes and learns the removed names from the map.
    return impl_->removeList(body, prefixes, true,
                             u"Failed to make remove properties by prefix request. Error code: %ls(%lu)", timeout,
                             HALVO_LOG_SITE_FUNCTION);
}

bool SettingsManagerClient::removePropertiesByPrefix(const std::u16string& prefix, const Timeout& timeout) {
    const StatusMap result = removePropertiesByPrefix(std::vector<std::u16string>{prefix}, timeout);
    const auto it = result.find(prefix);
    return it != result.end() && it->second;
}

}  // namespace Orvik
