#include "host/paths/desktop_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace host::paths {

namespace {

constexpr std::size_t kMaxEntryBytes = 64 * 1024;

// The file's first bytes, regular files only, never waiting on a FIFO.
std::optional<std::string> read_bounded(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        text.resize(kMaxEntryBytes);
        std::size_t have = 0;
        while (have < text.size()) {
            ssize_t n = ::read(fd, text.data() + have, text.size() - have);
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
        }
        text.resize(have);
    } else {
        ::close(fd);
        return std::nullopt;
    }
    ::close(fd);
    return text;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The first token of an Exec value: a quoted argument (with its backslash escapes) or
// the text up to the first blank.
std::string first_token(std::string_view exec) {
    std::string token;
    if (!exec.empty() && exec.front() == '"') {
        for (std::size_t i = 1; i < exec.size(); ++i) {
            if (exec[i] == '"') return token;
            if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
            token.push_back(exec[i]);
        }
        return {};  // no closing quote
    }
    auto end = exec.find_first_of(" \t");
    return std::string(exec.substr(0, end));
}

}  // namespace

std::optional<std::filesystem::path> desktop_entry_program(const std::filesystem::path& file) {
    auto text = read_bounded(file);
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    bool in_entry = false;
    while (!rest.empty()) {
        auto eol = rest.find('\n');
        std::string_view line = trim(rest.substr(0, eol));
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        if (!in_entry || line.substr(0, 4) != "Exec") continue;
        std::string_view value = trim(line.substr(4));
        if (value.empty() || value.front() != '=') continue;
        std::string program = first_token(trim(value.substr(1)));
        if (program.empty() || program.find('\0') != std::string::npos) return std::nullopt;
        if (program.front() == '/') return std::filesystem::path(program);
        if (program.find('/') != std::string::npos) return std::nullopt;  // relative paths mean nothing here
        for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
            std::filesystem::path candidate = std::filesystem::path(dir) / program;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace host::paths
