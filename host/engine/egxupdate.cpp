// The engine updater library: answers the folders of the content packages the install
// tree holds ("<install>/engine/packages/<id, 8 hex digits>"), each only while the file
// that package brings is there. No host layer of its own: the install folder comes from
// the environment as for every program, and the folder is given in the default drive
// map's form ("C:" is "/"), as the engine client library translates by default.
#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "host/engine/egxupdate.h"
#include "host/engine/rozidizi.h"
#include "host/paths/paths.h"

namespace {

// The file each package brings; a folder without it is not the package.
const char* package_file(std::uint32_t id) {
    switch (id) {
        case kEgxBehaviourDynamicContent: return "rc.dat";
        case kEgxBehaviourStaticContent: return "sm.dat";
        default: return nullptr;
    }
}

// The Windows form of a Linux path in the default drive map; empty for a path a Windows
// name cannot hold (the caller then finds no package rather than a wrong folder).
std::u16string windows_form(const std::string& linux_path) {
    if (linux_path.empty() || linux_path.front() != '/') return {};
    std::u16string out = u"C:";
    for (unsigned char c : linux_path) {
        if (c < 0x20 || c >= 0x80 || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
            c == '>' || c == '|')
            return {};
        out += c == '/' ? u'\\' : static_cast<char16_t>(c);
    }
    while (out.size() > 3 && out.back() == u'\\') out.pop_back();
    return out;
}

std::mutex g_m;
std::u16string g_client_folder;

}  // namespace

extern "C" __attribute__((visibility("default"))) std::uint32_t AV_UpdateSetROZidiziClientLocation(
    const char16_t* folder) {
    if (!folder || !*folder) return AVE_INVALID_ARG;
    std::lock_guard lock(g_m);
    g_client_folder = folder;
    return AVE_SUCCESS;
}

extern "C" __attribute__((visibility("default"))) std::uint32_t AV_UpdateGetContentPathForID(
    std::uint32_t content_id, std::uint32_t update_type, char16_t* buffer, std::uint32_t* size) {
    if (!size || update_type != 0) return AVE_INVALID_ARG;
    const char* file = package_file(content_id);
    if (!file) return AVE_NOT_FOUND;
    char name[16];
    std::snprintf(name, sizeof name, "%08X", content_id);
    const auto folder = host::paths::install_dir() / "engine" / "packages" / name;
    struct stat st{};
    if (::lstat((folder / file).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return AVE_NOT_FOUND;
    const std::u16string path = windows_form(folder.lexically_normal().string());
    if (path.empty()) return AVE_NOT_FOUND;
    const auto length = static_cast<std::uint32_t>(path.size());
    if (!buffer) {
        *size = length;
        return AVE_SUCCESS;
    }
    if (*size < length) {
        *size = length;
        return AVE_BUFFER_TOO_SMALL;
    }
    path.copy(buffer, length);
    if (*size > length) buffer[length] = u'\0';
    *size = length;
    return AVE_SUCCESS;
}
