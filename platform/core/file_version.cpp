/*
 * Loads a file's version resource into memory once and answers named string queries from that
 * copy. load fills data_ and sets loaded_; query_value then walks the resource's translation table
 * until one entry has the name. The system-file variant puts the System folder, asked through a
 * replaceable shell object, in front of a bare name.
 */
#include "platform/core/file_version.h"


#include "host/com/oleauto.h"
#include "host/os/system.h"
#include "host/resources/resources.h"
#include "host/win/errors.h"
#include "platform/core/shared_format.h"

namespace Keelbase {

ShlObjAPI::~ShlObjAPI() = default;

HRESULT ShlObjAPI::get_known_folder_path(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path) {
    return SHGetKnownFolderPath(id, flags, token, path);
}

FileVersionInfo::~FileVersionInfo() = default;

bool FileVersionInfo::load(const std::u16string& path) {
    if (loaded_) return false;
    // Version resources take the system's paths; they reach Linux through the drive map.
    host::os::install_version_path_translator();
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0) return false;
    data_.assign(size, 0);
    // A failure leaves loaded_ false, so a later load may try again with the same object.
    loaded_ = GetFileVersionInfoW(path.c_str(), 0, size, data_.data()) == 1;
    return loaded_;
}

std::u16string FileVersionInfo::query_value(const std::u16string& name) {
    if (!loaded_) return {};
    LPVOID table = nullptr;
    UINT table_bytes = 0;
    if (!VerQueryValueW(data_.data(), u"\\VarFileInfo\\Translation", &table, &table_bytes) || !table) return {};
    const auto* entries = static_cast<const BYTE*>(table);
    // Each entry is two little-endian words: bytes 09 04 B0 04 give language 0409 and code page
    // 04B0, hence the block \StringFileInfo\040904B0. A rest shorter than four bytes is ignored.
    for (UINT i = 0; i + 4 <= table_bytes; i += 4) {
        WORD language = static_cast<WORD>(entries[i] | (entries[i + 1] << 8));
        WORD code_page = static_cast<WORD>(entries[i + 2] | (entries[i + 3] << 8));
        std::u16string sub = halvo::shared::format(u"\\StringFileInfo\\%04X%04X\\%s", language, code_page, name);
        LPVOID value = nullptr;
        UINT chars = 0;
        if (!VerQueryValueW(data_.data(), sub.c_str(), &value, &chars) || !value) continue;
        // The text up to its zero, never past the value's own length.
        const auto* text = static_cast<const char16_t*>(value);
        std::u16string out;
        for (UINT k = 0; k < chars && text[k]; ++k) out += text[k];
        return out;
    }
    return {};
}

SystemFileVersionInfo::SystemFileVersionInfo(std::shared_ptr<ShlObjAPI> shell)
    : shell_(shell ? std::move(shell) : std::make_shared<ShlObjAPI>()) {}

std::u16string SystemFileVersionInfo::system_folder() {
    if (!system_folder_.empty()) return system_folder_;
    PWSTR path = nullptr;
    HRESULT hr = shell_->get_known_folder_path(FOLDERID_System, 0, nullptr, &path);
    if (SUCCEEDED(hr) && path) system_folder_ = std::u16string(path) + u"\\";
    // Runs on failure too, where the pointer may still be null; CoTaskMemFree accepts null.
    CoTaskMemFree(path);
    return system_folder_.empty() ? std::u16string(u"\\") : system_folder_;
}

bool SystemFileVersionInfo::load(const std::u16string& file_name) {
    // When the shell gives no folder, "kernel32.dll" is looked for as "\kernel32.dll".
    return FileVersionInfo::load(system_folder() + file_name);
}

}  // namespace Keelbase
