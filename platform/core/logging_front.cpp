/*
 * Makes the process's logger front on the first logging call and passes log text to the logging
 * object it holds. A call site goes through is_enabled and then vlog, which get the front from
 * get_logger; write_log hands the raw arguments to an extended object and formats them first for a
 * plain one. Host-layer lines and core reports enter through host_log_sink and the bridge handler,
 * and end in write_log_text. Identity values have to be set before the first logging call, because
 * a front already built does not pick up later changes. At exit the bridge handler goes before the
 * front.
 */
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>

#include "host/loader/loader.h"
#include "host/log/log.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "platform/core/etw_logger.h"
#include "platform/core/logging.h"
#include "platform/core/logging_bridge.h"
#include "platform/core/logging_platform.h"
#include "platform/core/text_logger.h"

namespace ETWLogging {
namespace {

struct IdentityStore {
    std::mutex mu;
    LoggerIdentity identity;
};
IdentityStore& identity_store() {
    static IdentityStore* s = new IdentityStore;  // set by static initialisers, read until exit
    return *s;
}

// Constant-initialised, so static initialisers in other source files can log before this file's
// dynamic initialisation has run. Null until the build ends, and null again once FrontOwner has
// run.
constinit std::atomic<LoggerFront*> g_front{nullptr};
// Turns true when the build attempt is over, even if allocation failed and g_front stayed null;
// get_logger() then returns that null instead of trying again.
constinit std::atomic<bool> g_front_made{false};
// Set while this thread builds the front: logging from inside the build finds no front.
thread_local bool t_creating = false;

// Holds the sink that was in force before host_log_sink, for ~LoggerFront to put back. It is never
// deleted, so it is still there when the front is destroyed at exit.
host::log::Sink& previous_sink() {
    static host::log::Sink* s = new host::log::Sink;
    return *s;
}

// Deletes the front at exit. Made before the front, so destroyed after the objects made
// while building it (the bridge handler goes first).
struct FrontOwner {
    ~FrontOwner() {
        // The pointer is cleared before the delete, so a line raised while the front is being
        // destroyed finds no front rather than a half-destroyed one.
        LoggerFront* f = g_front.exchange(nullptr);
        delete f;
    }
};

void write_to_stderr(host::log::Level level, std::string_view component, std::string_view message) {
    static const char* names[] = {"", "CRITICAL", "ERROR", "WARNING", "INFO", "VERBOSE"};
    int l = static_cast<int>(level);
    // Levels outside 1..5 are shown as VERBOSE: level 0 or 7 picks names[5]. The line is put
    // together first so that it goes out in a single write call.
    std::string line = std::string("[") + names[l >= 1 && l <= 5 ? l : 5] + "] " + std::string(component) + ": " +
                       std::string(message) + "\n";
    [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
}

// host::log lines into the process log. A line raised from inside logging (a stand-in
// that logging itself calls) goes to standard error, so logging never re-enters itself.
void host_log_sink(host::log::Level level, std::string_view component, std::string_view message) {
    LoggerFront* f = g_front.load();
    if (internal::LoggingScope::active() || !f || !f->logging) {
        write_to_stderr(level, component, message);
        return;
    }
    LogLevel l = level_from_host(static_cast<int>(level));
    // Tested here because write_log_text has no level test of its own, and before the two text
    // conversions so that a suppressed line costs little.
    if (!f->logging->IsEnabled(l)) return;
    // Opened before the conversions: a host line raised by them or by the write below sees an
    // active scope and goes to standard error.
    internal::LoggingScope scope;
    std::u16string function = host::text::to_utf16(component);
    std::u16string text = function + u": " + host::text::to_utf16(message);
    // A host line has no source position, so the file is empty and the line number 0; the
    // component stands in as the function name.
    write_log_text(f, u"", function.c_str(), 0, l, text.c_str());
}

// A fork while another thread writes a text line would leave the child with a lock
// nobody releases: fork waits for the line.
CLogging* text_logging() {
    LoggerFront* f = g_front.load();
    // The cast gives null for the ETW object and for a front without an object, so the fork
    // handlers then do nothing.
    return f ? dynamic_cast<CLogging*>(f->logging) : nullptr;
}
void fork_prepare() {
    if (CLogging* t = text_logging()) t->LockForFork();
}
// Registered for both the parent and the child, since each has its own copy of the lock that
// fork_prepare took.
void fork_done() {
    if (CLogging* t = text_logging()) t->UnlockAfterFork();
}

// Runs inside the call_once of get_logger. A failed allocation just returns, which counts as a
// finished build; an exception passes through call_once, so the next logging call builds again.
void create_logger_front(const WCHAR* app, const WCHAR* group, HMODULE module, const WCHAR* host, DWORD options) {
    LoggerFront* f = new (std::nothrow) LoggerFront;
    if (!f) return;
    // A guard object rather than two assignments, so the flag is also cleared when Create throws;
    // otherwise this thread would get no front from then on.
    struct Creating {
        Creating() { t_creating = true; }
        ~Creating() { t_creating = false; }
    } creating;
    try {
        f->Create(app, group, module, host, options);
    } catch (...) {
        delete f;
        throw;
    }
    // Stored even when Create made no logging object; writes then report LOGGING_NO_OBJECT. It has
    // to come before the sink is installed, because host_log_sink looks the front up here.
    g_front.store(f);
    if (f->logging) previous_sink() = host::log::set_sink(host_log_sink);
    ::pthread_atfork(fork_prepare, fork_done, fork_done);
}

template <class T>
bool create_logging(const WCHAR* app, const WCHAR* group, HMODULE module, const WCHAR* host, CLoggingIf** out) {
    // A null group or host is accepted, an empty one is not. `*out` must be null on entry, so an
    // object already held there is never overwritten.
    if (!out || *out || (group && !*group) || (host && !*host)) return false;
    CLoggingIf* obj = new (std::nothrow) T;
    if (!obj) return false;
    bool ready = false;
    // An object with the extended interface is tried with the application name first. If that
    // fails, the same object gets a second chance through plain Initialize, without the name.
    if (auto* ex = dynamic_cast<CLoggingIf_ex*>(obj)) ready = ex->InitializeEx(app, group, module, host, nullptr) == 0;
    if (!ready) ready = obj->Initialize(group, module, host, nullptr) == 0;
    if (!ready) {
        delete obj;
        return false;
    }
    *out = obj;
    // The reference is added only after initialisation succeeded; a failed object is deleted above
    // and `out` stays null.
    obj->AddRef();
    return true;
}

}  // namespace

// Levels 3 and 6 share one name, so the text alone does not tell them apart. Callers must handle
// the null for other values.
const char16_t* level_name(LogLevel level) {
    switch (level) {
        case 1: return u"Normal";
        case 2: return u"Warning";
        case 3: return u"Information";
        case 4: return u"Error";
        case 5: return u"Critical";
        case 6: return u"Information";
        default: return nullptr;
    }
}

// The host scale runs the other way, from 1 as the most severe, so the numbers cannot be passed
// through: host 1 becomes 5 and host 3 becomes 2. Unknown values fall to LevelNormal.
LogLevel level_from_host(int host_level) {
    switch (host_level) {
        case 1: return LevelCritical;
        case 2: return LevelError;
        case 3: return LevelWarning;
        case 4: return LevelInformation;
        default: return LevelNormal;
    }
}

DWORD format_and_write(CLoggingIf& logging, LogLevel level, const WCHAR* file, const WCHAR* function, INT line,
                       const WCHAR* format, FormatArgs args) {
    char16_t buf[4160];
    // A null format is printed as an empty text, since a string view must not be built from a null
    // pointer.
    host::text::vsnformat(buf, std::size(buf), format ? std::u16string_view(format) : std::u16string_view(), args);
    return logging.Write(file, function, line, level, buf);
}

DWORD CLoggingIf::LogNormal(const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format,
                            FormatArgs args) {
    return format_and_write(*this, LevelNormal, file, function, line, format, args);
}
DWORD CLoggingIf::LogError(const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format, FormatArgs args) {
    return format_and_write(*this, LevelError, file, function, line, format, args);
}
DWORD CLoggingIf::LogWarning(const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format,
                             FormatArgs args) {
    return format_and_write(*this, LevelWarning, file, function, line, format, args);
}
DWORD CLoggingIf::LogCritical(const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format,
                              FormatArgs args) {
    return format_and_write(*this, LevelCritical, file, function, line, format, args);
}
DWORD CLoggingIf::LogInformation(const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format,
                                 FormatArgs args) {
    return format_and_write(*this, LevelInformation, file, function, line, format, args);
}

// ---- builder and creators ----

CDefaultLogBuilder& default_log_builder() {
    static std::unique_ptr<CDefaultLogBuilder> builder(new CDefaultLogBuilder);
    return *builder;
}

bool CDefaultLogBuilder::Build(const WCHAR* group, HMODULE module, const WCHAR* host, DWORD options,
                               CLoggingIf** out, HKEY key) {
    return BuildEx(nullptr, group, module, host, options, out, key);
}

// Options 1 settles the choice without touching the registry. Any other value, 2 for instance,
// still reads it. When a key is passed, HKLM is not consulted at all. A value that is absent or
// unreadable counts as 0 and so selects ETW.
bool CDefaultLogBuilder::BuildEx(const WCHAR* app, const WCHAR* group, HMODULE module, const WCHAR* host,
                                 DWORD options, CLoggingIf** out, HKEY key) {
    DWORD mechanism = 0;
    if (options == 1) {
        mechanism = 1;
    } else {
        auto reg = internal::logging_registry();
        if (key) {
            mechanism = reg->scrambled_dword(key, u"", u"Logging Mechanism").value_or(0);
        } else if (reg->scrambled_key_exists(internal::hklm(), u"SOFTWARE\\Tarvex\\Logging")) {
            mechanism = reg->scrambled_dword(internal::hklm(), u"SOFTWARE\\Tarvex\\Logging", u"Logging Mechanism")
                            .value_or(0);
        }
    }
    if (mechanism == 1) return create_text_logging(app, group, module, host, out);
    return create_etw_logging(app, group, module, host, out);
}

bool create_etw_logging(const WCHAR* app, const WCHAR* group, HMODULE module, const WCHAR* host, CLoggingIf** out) {
    return create_logging<CETWLogging>(app, group, module, host, out);
}

bool create_text_logging(const WCHAR* app, const WCHAR* group, HMODULE module, const WCHAR* host,
                         CLoggingIf** out) {
    return create_logging<CLogging>(app, group, module, host, out);
}

// ---- identity ----

LoggerIdentity logger_identity() {
    auto& s = identity_store();
    std::lock_guard lock(s.mu);
    return s.identity;
}

// Null is stored as "not set" and replaces the defaults "_no_group" and "_no_host" too. Once the
// front is built, a call here changes what logger_identity returns but not the front.
void set_logger_identity(const WCHAR* app, const WCHAR* group, HMODULE module, const WCHAR* host, DWORD options) {
    auto& s = identity_store();
    std::lock_guard lock(s.mu);
    auto opt = [](const WCHAR* v) { return v ? std::optional<std::u16string>(v) : std::nullopt; };
    s.identity.app_name = opt(app);
    s.identity.group_name = opt(group);
    s.identity.module = module;
    s.identity.host_name = opt(host);
    s.identity.options = options;
}

void configure_logger_identity() { set_logger_identity(nullptr, u"Orbelt", own_module(), nullptr, 0); }

// Finds the module by this function's own address: the one whose range from base up to, but not
// including, base + size holds it. The address lookup is the fallback when no listed range
// matches.
HMODULE own_module() {
    const void* code = reinterpret_cast<const void*>(&own_module);
    for (const auto& m : host::loader::loaded_modules()) {
        auto base = reinterpret_cast<const char*>(m.module);
        if (code >= base && code < base + m.size) return m.module;
    }
    return internal::module_from_address(code);
}

// ---- the front ----

void LoggerFront::Create(const WCHAR* app, const WCHAR* group, HMODULE module, const WCHAR* host, DWORD options) {
    CDefaultLogBuilder& builder = default_log_builder();
    CLoggingIf* made = nullptr;
    CLogBuilderIf_ex* ex = &builder;
    // The second attempt goes through the plain interface, which drops the application name. If
    // both fail, the front keeps the object it had and no handler is registered.
    if (!ex->BuildEx(app, group, module, host, options, &made, nullptr)) {
        made = nullptr;
        if (!static_cast<CLogBuilderIf&>(builder).Build(group, module, host, options, &made, nullptr)) return;
    }
    // The new object is put in place before the old one is deleted, so `logging` never points at a
    // deleted object.
    CLoggingIf* old = logging;
    logging = made;
    delete old;
    CKeelbaseLogHandler* handler = keelbase_log_handler();
    // bridge_handler is set only when registration returned 0, so the destructor does not
    // unregister a handler that was never accepted.
    if (Keelbase::CLogger::RegisterHandler(handler) == 0) {
        if (bridge_handler && bridge_handler != handler) Keelbase::CLogger::UnregisterHandler(bridge_handler);
        bridge_handler = handler;
    }
}

LoggerFront::~LoggerFront() {
    // The sink goes back first and the handler is unregistered next, so both sources are cut off
    // while the logging object still exists; it is deleted last. The test mirrors
    // create_logger_front, which installs the sink only for a front with an object.
    if (logging) host::log::set_sink(std::move(previous_sink()));
    if (bridge_handler) Keelbase::CLogger::UnregisterHandler(bridge_handler);
    delete logging;
}

LoggerFront* get_logger(const WCHAR* app, const WCHAR* group, HMODULE module, const WCHAR* host, DWORD options) {
    // Must come before call_once: logging from inside the build would otherwise enter the same
    // once_flag again on the same thread and deadlock.
    if (t_creating) return nullptr;
    static FrontOwner owner;
    static std::once_flag once;
    std::call_once(once, [&] {
        create_logger_front(app, group, module, host, options);
        // Set after g_front was stored, so a thread that reads true in get_logger() also sees the
        // finished front.
        g_front_made = true;
    });
    return g_front.load();
}

// Once the build is over this path takes no lock and copies no strings, which matters because each
// logging call comes through here.
LoggerFront* get_logger() {
    if (g_front_made.load(std::memory_order_acquire)) return g_front.load();
    // The local copy has to outlive the call below, as str returns pointers into its strings.
    LoggerIdentity id = logger_identity();
    auto str = [](const std::optional<std::u16string>& s) { return s ? s->c_str() : nullptr; };
    return get_logger(str(id.app_name), str(id.group_name), id.module, str(id.host_name), id.options);
}

// The first call builds the front as a side effect. While a thread is building it, this gives 0
// there, so HALVO_LOG calls inside the build are dropped.
DWORD is_enabled(LogLevel level) {
    LoggerFront* f = get_logger();
    if (!f || !f->logging) return 0;
    return f->logging->IsEnabled(level);
}

DWORD write_log(LoggerFront* front, LogLevel level, const WCHAR* file, const WCHAR* function, INT line,
                const WCHAR* format, FormatArgs args) {
    if (!front || !front->logging) return LOGGING_NO_OBJECT;
    internal::LoggingScope scope;
    CLoggingIf* logging = front->logging;
    // Start is called for each write, and twice when write_log goes on to write_log_preformatted,
    // so an implementation must accept repeated calls. A nonzero result ends the write and is
    // returned.
    if (DWORD rc = logging->Start()) return rc;
    if (auto* ex = dynamic_cast<CLoggingIf_ex*>(logging)) {
        // A suppressed level and the result of WriteV both end as 0 here. The level is tested on
        // this path only; the preformatted path writes whatever it is given.
        if (ex->IsEnabled(level)) ex->WriteV(level, file, function, line, format, args);
        return 0;
    }
    return write_log_preformatted(front, level, file, function, line, format, args);
}

DWORD write_log_preformatted(LoggerFront* front, LogLevel level, const WCHAR* file, const WCHAR* function, INT line,
                             const WCHAR* format, FormatArgs args) {
    if (!front || !front->logging) return LOGGING_NO_OBJECT;
    internal::LoggingScope scope;
    CLoggingIf* logging = front->logging;
    if (DWORD rc = logging->Start()) return rc;
    std::u16string text =
        host::text::vformat(format ? std::u16string_view(format) : std::u16string_view(), args);
    // Up to 4,160 characters are kept; a character is never split.
    constexpr std::size_t kKeep = 4160;
    if (text.size() > kKeep) {
        std::size_t n = kKeep;
        // Steps back when the last kept unit is the first half of a surrogate pair. With 5,000
        // units and 0xD83D at index 4159, n becomes 4159 and the whole pair is dropped.
        if (text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
        text.resize(n);
    }
    if (auto* ex = dynamic_cast<CLoggingIf_ex*>(logging)) return ex->WriteEx(level, file, function, line, text.c_str());
    return logging->Write(file, function, line, level, text.c_str());
}

DWORD write_log_text(LoggerFront* front, const WCHAR* file, const WCHAR* function, INT line, LogLevel level,
                     const WCHAR* text) {
    if (!front || !front->logging) return LOGGING_NO_OBJECT;
    internal::LoggingScope scope;
    CLoggingIf* logging = front->logging;
    if (DWORD rc = logging->Start()) return rc;
    if (auto* ex = dynamic_cast<CLoggingIf_ex*>(logging)) return ex->WriteEx(level, file, function, line, text);
    return logging->Write(file, function, line, level, text);
}

DWORD vlog(LogLevel level, const WCHAR* file, const WCHAR* function, INT line, const WCHAR* format, FormatArgs args) {
    LoggerFront* f = get_logger();
    // No front gives 0, whereas a front without a logging object gives LOGGING_NO_OBJECT from
    // write_log.
    if (!f) return 0;
    return write_log(f, level, file, function, line, format, args);
}

// ---- the bridge handler ----

void CKeelbaseLogHandler::Log(DWORD kind, const WCHAR* file, const WCHAR* function, INT line, const WCHAR* text) {
    // Reads g_front directly instead of calling get_logger, so a core report does not start the
    // build; reports that arrive before the front is stored are dropped.
    LoggerFront* f = g_front.load();
    if (!f) return;
    LogLevel level = kind <= 1 ? LevelNormal : kind == 2 ? LevelError : LevelWarning;
    write_log_text(f, file, function, line, level, text);
}

CKeelbaseLogHandler::~CKeelbaseLogHandler() {
    // Unregisters only if it is still the current handler, so one registered later by other code
    // stays in place.
    if (Keelbase::CLogger::Handler() == this) Keelbase::CLogger::UnregisterHandler(this);
    // Clearing the pointer keeps ~LoggerFront, which runs later at exit, from unregistering a
    // handler that no longer exists.
    if (LoggerFront* f = g_front.load(); f && f->bridge_handler == this) f->bridge_handler = nullptr;
}

CKeelbaseLogHandler* keelbase_log_handler() {
    static CKeelbaseLogHandler handler;
    return &handler;
}

}  // namespace ETWLogging
