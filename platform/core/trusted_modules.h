// The trusted-module list: a signed text file ("trusted.js") that lets the maker change,
// without a new build, which signer names, root certificates and serial numbers the module
// signature check accepts.
//
// The file is text, one section per "[NAME]" line and one value per line ("VER" the list
// version, "ORG" accepted signer names, "SER" blocked serials, "SHA" pinned root SHA-1
// thumbprints); lines starting with "//", "/*" or "*/" are comments. Its last lines are
// the signature block:
//
//     // SIG // Begin signature block
//     // SIG // <base64 of a DER CMS signed-data message, detached>
//     // SIG // End signature block
//
// The message signs exactly the bytes before the block's first line. It must verify
// against the build's pinned root (host/trust), have exactly one signer, and that
// signer's certificate must be the list-signing certificate whose SHA-1 thumbprint is
// built in. The file is read once: the bytes checked are the bytes parsed, and an update
// installs exactly the bytes it checked.
//
// A signed cabinet may carry a newer list: the cabinet's own signature must verify, then
// its one entry named "trusted.js" (the whole name, ignoring case) is extracted through
// Cabinet.dll into a private folder under the temporary folder and goes through
// update_from_file like any candidate. No name from the cabinet becomes a path.
//
// Another process's update shows as a root-owned marker file ("the global atom",
// <run>/atoms/67136527-5D6B-4AC9-865B-3E392E982420); a marker that is not root's never
// causes a reload.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/cabinet/fdi.h"
#include "host/win/types.h"

namespace Keelbase {

// The thumbprint of the one certificate that may sign the list (this build's code-signing
// certificate).
const std::array<BYTE, 20>& trusted_list_signer_thumbprint();

// Files larger than this are not lists.
inline constexpr std::size_t kMaxTrustedListSize = std::size_t{1} << 20;
// Nor cabinets that carry one.
inline constexpr std::size_t kMaxTrustedListCabinetSize = std::size_t{64} << 20;
inline constexpr const char16_t* kTrustedListAtom = u"67136527-5D6B-4AC9-865B-3E392E982420";

// A list file's bytes split at its signature block: the signed text and the signature.
struct signed_list_text {
    std::string_view text;                // every byte before the block
    std::vector<std::uint8_t> signature;  // DER
};
// Nullopt (and why) when the block is missing or malformed, or is not at the end.
std::optional<signed_list_text> split_signature_block(std::string_view file, std::string& why);
// Whether a list file's bytes carry a good signature by the list-signing certificate.
bool check_list_signature(std::string_view file, std::string& why);

// Which list file was read: identity, change time and size (a replaced or rewritten file
// differs). The empty stamp stands for a missing file.
struct list_file_stamp {
    std::uint64_t device = 0, inode = 0;
    std::int64_t ctime_sec = 0, ctime_nsec = 0;
    std::int64_t size = -1;
    template <class Stat>
    static list_file_stamp of(const Stat& st) {
        return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                static_cast<std::int64_t>(st.st_ctim.tv_sec), static_cast<std::int64_t>(st.st_ctim.tv_nsec),
                static_cast<std::int64_t>(st.st_size)};
    }
    bool operator==(const list_file_stamp&) const = default;
};

// Cabinet.dll, loaded by name through the verified load; usable only when all three
// exports were found. Unloaded when the object goes.
class cabinet_api {
  public:
    cabinet_api();
    ~cabinet_api();
    cabinet_api(const cabinet_api&) = delete;
    cabinet_api& operator=(const cabinet_api&) = delete;
    bool usable() const { return create && copy && destroy; }

    FDICreateFn create = nullptr;
    FDICopyFn copy = nullptr;
    FDIDestroyFn destroy = nullptr;

  private:
    HMODULE module_ = nullptr;
};

class trusted_list {
  public:
    // `path`: the list file, a system path.
    explicit trusted_list(std::u16string path);
    ~trusted_list();
    trusted_list(const trusted_list&) = delete;
    trusted_list& operator=(const trusted_list&) = delete;

    // The process's list at the default path, made on first use, kept until exit.
    static trusted_list& instance();
    // "<common program files>\Tarvex\Platform\Core\trusted.js". The design's folder is
    // "Program Files\Common Files" at the root of the Windows folder's drive; here that is
    // the ProgramFilesCommon known folder (<install>/common).
    static std::u16string default_path();

    // Loads once: true when loaded (the file read, its signature accepted, parsed, built).
    bool load();
    // clear + load.
    bool reload();
    // reload, only when the file is not the one last read (or nothing was read yet); true
    // when it reloaded and the new list loaded.
    bool reload_if_changed();
    // Forgets the loaded values.
    void clear();
    // Reads the candidate file, checks it, and makes its bytes this list's file; then
    // announces the change and loads the new file. True when the new list loaded.
    bool install(LPCWSTR candidate);
    // Installs the candidate when it loads, is at least version 8 and is newer than this
    // list (the current file is loaded first, so an older candidate never replaces it).
    bool update_from_file(LPCWSTR candidate);
    // A cabinet that carries a new list: the cabinet's signature must verify over the bytes
    // read (as WinVerifyTrust checks it: "<cabinet>.sig", else the Authenticode signature
    // inside it where the program reads those; chain to the pinned root, code signing); its "trusted.js" is extracted into a
    // private folder (0700, the file made O_EXCL|O_NOFOLLOW) and given to
    // update_from_file; the folder is removed in any case. True when the list installed.
    // Every refusal is a log line saying why.
    bool apply_from_cabinet(const cabinet_api& api, LPCWSTR cabinet);
    bool apply_from_cabinet(LPCWSTR cabinet);
    // Whether the file at `path` is a list signed by the list-signing certificate.
    static bool check_file_signature(LPCWSTR path);

    const std::u16string& path() const { return path_; }
    bool loaded() const;
    DWORD version() const;
    // The sections as read (name → values).
    std::map<std::u16string, std::vector<std::u16string>> sections() const;

    // The signer check with this list's values (names, root thumbprints, blocked serials),
    // under the lock held shared; nullopt when no list newer than `minimum_version` is
    // loaded.
    std::optional<bool> check_signed(LPCWSTR file, DWORD minimum_version) const;

  private:
    bool load_locked();
    void clear_locked();
    bool build_locked(std::string& why);
    bool install_locked(const std::string& verified);

    std::u16string path_;
    mutable std::shared_mutex lock_;
    bool loaded_ = false;
    DWORD version_ = 0;
    std::string bytes_;  // the file as read and checked
    std::map<std::u16string, std::vector<std::u16string>> sections_;
    std::vector<const WCHAR*> names_;
    std::vector<const WCHAR*> serials_;
    std::vector<std::array<BYTE, 20>> thumbprints_;
    std::vector<const BYTE*> thumbprint_ptrs_;
    std::optional<list_file_stamp> seen_;  // the file last read, whether it loaded or not
};

// Parses a list text into sections; false (and why) when a section name is empty or the
// text holds a NUL byte. Lines before the first section are dropped.
bool parse_trusted_list(std::string_view text,
                        std::map<std::u16string, std::vector<std::u16string>>& sections, std::string& why);

// Whether another process announced a new list (a marker made by root).
bool trusted_list_change_announced();
// Announces a new list to every process.
void announce_trusted_list_change();

// The module signature decision: the file passes the signer check with the list's values
// when a list newer than `minimum_version` is loaded (or loads), else with the values
// given. A failed check against a loaded list reloads it once when a change was announced.
bool is_file_trusted(LPCWSTR path, DWORD minimum_version, const WCHAR* const* names,
                     const BYTE* const* thumbprints, DWORD thumbprint_count, const WCHAR* const* serials);
// The same, and a ".cab" file that fails may carry a newer list (apply_from_cabinet).
bool is_file_trusted_or_cabinet(LPCWSTR path, DWORD minimum_version, const WCHAR* const* names,
                                const BYTE* const* thumbprints, DWORD thumbprint_count,
                                const WCHAR* const* serials);
// Both on a given list in place of the process's.
bool is_file_trusted(trusted_list& list, LPCWSTR path, DWORD minimum_version, const WCHAR* const* names,
                     const BYTE* const* thumbprints, DWORD thumbprint_count, const WCHAR* const* serials);
bool is_file_trusted_or_cabinet(trusted_list& list, LPCWSTR path, DWORD minimum_version,
                                const WCHAR* const* names, const BYTE* const* thumbprints,
                                DWORD thumbprint_count, const WCHAR* const* serials);

}  // namespace Keelbase
