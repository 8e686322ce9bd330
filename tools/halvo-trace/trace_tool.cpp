/*
 * Carries out one trace command and collects its text in strings the caller supplies. run picks
 * the command from the first argument; start, stop and dump return an exit code and set a shared
 * root flag, which run passes on only when the code is 1. Dumping reads a whole ring file, prints
 * a summary line and sends each record through format_event, which tries the core library's log
 * layout first and otherwise prints identifiers and the fields in hex.
 */
#include "tools/halvo-trace/trace_tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <ctime>

#include "host/text/utf.h"
#include "host/trace/session.h"
#include "host/win/errors.h"
#include "platform/core/etw_event.h"
#include "platform/core/etw_provider.h"
#include "platform/core/logging.h"

namespace halvo::trace_tool {
namespace {

namespace fs = std::filesystem;
using host::trace::Event;
using host::trace::RecordKind;

// Counts bytes per field, not characters: a full field takes 512 hex digits.
constexpr std::size_t kHexLimit = 256;

const char* usage_text =
    "usage: halvo-trace COMMAND ...\n"
    "  start SESSION -p PROVIDER-GUID [-l LEVEL] [-k KEYWORDS] [-a ALL-KEYWORDS] [-s RING-BYTES]\n"
    "      start a session (or add a provider to a running one); LEVEL 0 (the default)\n"
    "      means every level; for classic providers KEYWORDS are the enable flags\n"
    "  stop SESSION\n"
    "      stop a session; its ring file stays for dump\n"
    "  dump SESSION|FILE\n"
    "      decode the events of a session's ring file (or of a ring file) to text\n"
    "  list\n"
    "      the running sessions of this user\n"
    "Sessions belong to the user running the command (root: the service's) and receive the\n"
    "events of that user's processes only: the protection service's own provider is\n"
    "traced as root.\n";

// Providers only the protection service writes: it runs as root, so another user's
// session would never receive an event of theirs.
bool written_by_the_service_only(const GUID& provider) { return provider == halvo::kServiceProviderGuid; }

// The result is in the local time zone. The cast to a signed type comes before the subtraction, so
// a time before 1970 turns negative instead of wrapping. Example: 116444736000000000 / 10000000 =
// 11644473600, which becomes second 0 of 1970.
std::string time_text(std::uint64_t filetime) {
    // 100 ns units since 1601; any value a record holds is printable.
    std::time_t secs = static_cast<std::time_t>(filetime / 10000000) - 11644473600LL;
    // Milliseconds within the second: 12345678 units are 1234 whole ms, which leaves 234.
    auto ms = static_cast<int>((filetime / 10000) % 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[48];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    // strftime's count leaves out the terminating zero, so the milliseconds overwrite it and join
    // the date.
    std::snprintf(buf + n, sizeof buf - n, ".%03d", ms);
    return buf;
}

// UTF-8 text with control characters escaped.
std::string printable(std::string_view s) {
    std::string out;
    // The unsigned type keeps bytes from 0x80 up from comparing as negative; they pass through
    // unchanged, so multi-byte UTF-8 stays whole. Backslashes are doubled so that a real one can
    // be told from an escape; byte 0x1B becomes \x1B.
    for (unsigned char c : s) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}
std::string printable(std::u16string_view s) { return printable(host::text::to_utf8(s)); }

// An empty field prints as "-", so it still holds its place among the fields. A field of 300 bytes
// gives 256 hex pairs and then "...(+44 bytes)".
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    std::size_t n = std::min(bytes.size(), kHexLimit);
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", bytes[i]);
        out += b;
    }
    if (bytes.size() > n) out += "...(+" + std::to_string(bytes.size() - n) + " bytes)";
    return out.empty() ? "-" : out;
}

std::string fields_text(const Event& e) {
    std::string out;
    for (const auto& f : e.fields) out += " " + hex(f);
    return out;
}

std::string guid(const GUID& g) { return host::win::format_guid_narrow(g); }

std::string level_text(unsigned level) {
    const char16_t* name = ETWLogging::level_name(level);
    return name ? host::text::to_utf8(name) : "level" + std::to_string(level);
}

// The core library's log line, when the event is one and decodes.
bool format_log_event(const Event& e, std::string& out) {
    // Two fields are expected: the packed context, then the message bytes. Every check comes
    // before the first append, so on false `out` is untouched and format_event can fall back to
    // the raw form.
    if (e.kind != RecordKind::Classic || e.event != ETWLogging::kLogEventClassGuid || e.fields.size() != 2)
        return false;
    auto r = ETWLogging::parse_log_context(e.fields[0]);
    if (!r) return false;
    std::string_view text(reinterpret_cast<const char*>(e.fields[1].data()), e.fields[1].size());
    // A cut message ends in one zero byte.
    if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    std::u16string_view file = r->file;
    // Keeps what follows the last backslash: C:\src\a.cpp prints as a.cpp. Without a backslash the
    // whole name stays.
    if (auto slash = file.rfind(u'\\'); slash != std::u16string_view::npos) file.remove_prefix(slash + 1);
    out += level_text(e.level) + " " + printable(r->process_name) + " " + printable(r->group_name) + " " +
           printable(file) + "(" + std::to_string(r->line) + ") " + printable(r->function) + ": " +
           printable(text);
    return true;
}

// from_chars takes no 0x prefix, so it is removed here and selects base 16: "0x1F" gives 31. The
// whole text must be used up, so "12x", a bare "0x" and a number too large for T all fail.
template <class T>
bool parse_number(std::string_view s, T& out) {
    int base = 10;
    if (s.starts_with("0x") || s.starts_with("0X")) {
        s.remove_prefix(2);
        base = 16;
    }
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    return ec == std::errc() && p == s.data() + s.size();
}

std::string win32_text(DWORD code) {
    return host::win::win32_message(code) + " (" + std::to_string(code) + ")";
}

// A bad name or size is the asker's; any other failure may come from the root's trace folder.
bool root_may_cause(DWORD code) { return code != ERROR_INVALID_NAME && code != ERROR_INVALID_PARAMETER; }

int start(const std::vector<std::string>& args, std::string& out, std::string& err, bool& root) {
    if (args.size() < 2) {
        err += usage_text;
        return 2;
    }
    const std::string& name = args[1];
    host::trace::ProviderEnable p;
    bool have_provider = false;
    unsigned level = 0;
    std::uint64_t capacity = 0;
    // Options come in pairs after the command and the session name: args[2] is an option, args[3]
    // its value. A repeated option overwrites the earlier value. Nothing is started until every
    // pair has parsed.
    for (std::size_t i = 2; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) {
            err += "halvo-trace: " + args[i] + " needs a value\n";
            return 2;
        }
        const std::string& opt = args[i];
        const std::string& v = args[i + 1];
        bool ok = true;
        if (opt == "-p") {
            auto g = host::win::parse_guid(v);
            ok = g.has_value();
            if (ok) p.provider = *g, have_provider = true;
        } else if (opt == "-l") {
            // The bound makes the later narrowing to eight bits lossless; without it 256 would
            // become 0, which means every level.
            ok = parse_number(v, level) && level <= 255;
        } else if (opt == "-k") {
            ok = parse_number(v, p.any);
        } else if (opt == "-a") {
            ok = parse_number(v, p.all);
        } else if (opt == "-s") {
            ok = parse_number(v, capacity);
        } else {
            err += "halvo-trace: unknown option " + opt + "\n" + usage_text;
            return 2;
        }
        if (!ok) {
            err += "halvo-trace: bad value for " + opt + ": " + v + "\n";
            return 2;
        }
    }
    if (!have_provider) {
        err += "halvo-trace: start needs -p PROVIDER-GUID\n";
        return 2;
    }
    // Refused before start_session, so no session is created that could receive nothing. The root
    // flag stays false, because looking in another root would not help.
    if (::geteuid() != 0 && written_by_the_service_only(p.provider)) {
        err += "halvo-trace: not started: " + guid(p.provider) +
               " is the protection service's provider, whose events reach only root's sessions (the service "
               "runs as root); start the session as root\n";
        return 1;
    }
    p.level = static_cast<std::uint8_t>(level);
    host::trace::SessionInfo info;
    fs::path dir = host::trace::trace_dir();
    DWORD rc = host::trace::start_session(dir, name, p, capacity, &info);
    if (rc != 0) {
        root = root_may_cause(rc);
        err += "halvo-trace: cannot start " + name + " in " + dir.string() + ": " + win32_text(rc) + "\n";
        return 1;
    }
    out += "session " + info.name + " (logger " + std::to_string(info.id) + ") enables " + guid(p.provider) +
           " level " + std::to_string(level) + "; ring " + info.ring.string() + "\n";
    return 0;
}

int stop(const std::vector<std::string>& args, std::string& out, std::string& err, bool& root) {
    if (args.size() != 2) {
        err += usage_text;
        return 2;
    }
    fs::path dir = host::trace::trace_dir();
    DWORD rc = host::trace::stop_session(dir, args[1]);
    if (rc != 0) {
        root = root_may_cause(rc);
        err += "halvo-trace: cannot stop " + args[1] + ": " + win32_text(rc) + "\n";
        return 1;
    }
    // The same `dir` serves the stop and the printed path, so both refer to one trace folder.
    out += "session " + args[1] + " stopped; ring " + host::trace::ring_path(dir, args[1]).string() + "\n";
    return 0;
}

int list(std::string& out) {
    fs::path dir = host::trace::trace_dir();
    auto sessions = host::trace::list_sessions(dir);
    if (sessions.empty()) out += "no sessions in " + dir.string() + "\n";
    for (const auto& s : sessions) {
        out += s.name + " logger " + std::to_string(s.id) + " capacity " + std::to_string(s.capacity) + " ring " +
               s.ring.string() + "\n";
        for (const auto& p : s.providers) {
            // The longest text is 62 characters: three digits for the level and sixteen for each
            // mask.
            char buf[96];
            std::snprintf(buf, sizeof buf, " level %u keywords 0x%llx all 0x%llx\n", p.level,
                          static_cast<unsigned long long>(p.any), static_cast<unsigned long long>(p.all));
            out += "  " + guid(p.provider) + buf;
        }
    }
    return 0;
}

int dump(const std::vector<std::string>& args, std::string& out, std::string& err, bool& root) {
    if (args.size() != 2) {
        err += usage_text;
        return 2;
    }
    const std::string& what = args[1];
    fs::path file = what;
    struct stat st{};
    bool session = false;
    // A name with a slash is a path, even if nothing exists there. A name without one is a file if
    // it exists in the current directory, and otherwise a session; an existing file therefore
    // hides a session of the same name.
    if (what.find('/') == std::string::npos && ::stat(what.c_str(), &st) != 0) {
        session = true;
        // Checked before the name becomes part of a path in the trace folder.
        if (!host::trace::valid_session_name(what)) {
            err += "halvo-trace: no file or session named " + what + "\n";
            return 1;
        }
        file = host::trace::ring_path(host::trace::trace_dir(), what);
    }
    std::string why;
    auto ring = host::trace::read_ring(file, &why);
    if (!ring) {
        root = session;  // a file named by its path owes nothing to the root
        err += "halvo-trace: " + file.string() + ": " + why + "\n";
        return 1;
    }
    // The session name is read from the file, so it is escaped like event text to keep the summary
    // on one line.
    out += "# session " + printable(ring->session) + " logger " + std::to_string(ring->session_id) + " capacity " +
           std::to_string(ring->capacity) + " written " + std::to_string(ring->write_position) + " events " +
           std::to_string(ring->events.size()) + " skipped-bytes " + std::to_string(ring->skipped_bytes) + "\n";
    for (const auto& e : ring->events) out += format_event(e) + "\n";
    return 0;
}

}  // namespace

std::string format_event(const Event& e) {
    std::string line = time_text(e.time) + " [" + std::to_string(e.pid) + ":" + std::to_string(e.tid) + "] ";
    switch (e.kind) {
        case RecordKind::Classic: {
            std::string log;
            // Classic events that are not decodable log lines go on to the generic form below.
            if (format_log_event(e, log)) return line + log;
            char buf[64];
            std::snprintf(buf, sizeof buf, " type %u level %u version %u", e.type, e.level, e.version);
            return line + "classic provider " + guid(e.provider) + " class " + guid(e.event) + buf + fields_text(e);
        }
        case RecordKind::Manifest: {
            const auto& d = e.descriptor;
            char buf[160];
            std::snprintf(buf, sizeof buf, " id %u version %u channel %u level %u opcode %u task %u keyword 0x%llx", d.Id,
                          d.Version, d.Channel, d.Level, d.Opcode, d.Task, static_cast<unsigned long long>(d.Keyword));
            return line + "event provider " + guid(e.provider) + buf + fields_text(e);
        }
        case RecordKind::Message:
            return line + "message " + guid(e.event) + " number " + std::to_string(e.message_number) + " flags " +
                   std::to_string(e.message_flags) + fields_text(e);
        // Leaves the switch for the shared ending, as does a kind that matches no case.
        case RecordKind::Pad: break;
    }
    return line + "unknown record";
}

int run(const std::vector<std::string>& args, std::string& out, std::string& err, bool* root_likely) {
    if (root_likely) *root_likely = false;
    if (args.empty()) {
        err += usage_text;
        return 2;
    }
    const std::string& cmd = args[0];
    bool root = false;
    int rc = 2;
    if (cmd == "start") rc = start(args, out, err, root);
    else if (cmd == "stop") rc = stop(args, out, err, root);
    else if (cmd == "dump") rc = dump(args, out, err, root);
    // Tested again because `rc` starts as 2, which alone cannot tell an unknown command from a
    // usage error already reported. Only a code of 1 together with the flag counts as a root
    // problem.
    if (cmd == "start" || cmd == "stop" || cmd == "dump") {
        if (root_likely) *root_likely = rc == 1 && root;
        return rc;
    }
    // With extra arguments "list" falls through to the usage text and code 2.
    if (cmd == "list" && args.size() == 1) return list(out);
    if (cmd == "-h" || cmd == "--help" || cmd == "help") {
        out += usage_text;
        return 0;
    }
    err += usage_text;
    return 2;
}

}  // namespace halvo::trace_tool
