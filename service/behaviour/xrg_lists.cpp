/*
 * Turns the settings text of the guard's lists into ordered include and exclude entries, and keeps
 * the list of image digests that users chose to trust. The parser cuts the text at the bars, takes
 * off one sign, and lets the list sources supply the folders behind a token. The digest functions
 * share no state in memory: each call reads the setting anew, and adding a digest writes the whole
 * list back.
 */
#include "service/behaviour/xrg_lists.h"

#include <algorithm>

#include "host/text/case.h"
#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/settings_fetcher.h"
#include "host/win/errors.h"

namespace halvo::xrg {
namespace {

constexpr std::u16string_view kAllProfiles = u"$(FOLDERID_AllUsersProfileFolders)";
constexpr std::u16string_view kDesktopDocuments = u"$(FOLDERID_AllUsersDesktopDocuments)";

constexpr const char16_t* kTrustedImages = u"xrg_trusted_image_hashes";

// Upper-case digits are refused, because digests are later compared as plain text and one digest
// in two spellings would not match.
bool is_digest(std::u16string_view text) {
    if (text.size() != 64) return false;
    for (char16_t c : text)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
    return true;
}

// A failed read counts as an empty list, so is_trusted_image() then answers no.
std::vector<std::u16string> trusted_images(const settings_fetcher& settings) {
    auto r = settings.get_string_list(kTrustedImages);
    return r.status >= 0 ? r.value : std::vector<std::u16string>{};
}

bool same_text(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && host::text::to_upper(a) == host::text::to_upper(b);
}

}  // namespace

std::vector<list_entry> string_to_list(std::u16string_view value, list_kind kind, const list_sources& sources) {
    if (value.size() > kMaxListChars) {
        KOL_LOG(2, u"[XRG] the %s list is %zu characters long; only the first %zu are read",
                kind == list_kind::folders ? u"folders" : u"extensions", value.size(), kMaxListChars);
        value = value.substr(0, kMaxListChars);
    }
    KOL_LOG(3, u"Creating xrg pyx rules with value: '%s'", std::u16string(value));
    std::vector<list_entry> out;
    auto add = [&](bool include, std::u16string pattern) {
        // The entry after number 1024 is refused, which ends the loops below; a list of exactly
        // 1024 entries is complete and logs nothing.
        if (out.size() >= kMaxListEntries) return false;
        out.push_back({include, std::move(pattern)});
        return true;
    };
    std::size_t at = 0;
    bool room = true;
    while (room && at < value.size()) {
        // For "-C:\skip|x" the bar is at 8: the token is the first 8 characters and the next
        // search starts at 9.
        std::size_t bar = value.find(u'|', at);
        std::u16string_view token = value.substr(at, bar == std::u16string_view::npos ? std::u16string_view::npos : bar - at);
        // In "C:\a||C:\b" the second token starts on the second bar and is empty, so C:\b is not
        // read.
        if (token.empty()) break;
        at = bar == std::u16string_view::npos ? value.size() : bar + 1;
        bool include = true;
        // One sign at most is removed, so a lone "-" leaves an empty token, which still becomes an
        // entry.
        if (token.front() == u'+' || token.front() == u'-') {
            include = token.front() == u'+';
            token.remove_prefix(1);
        }
        if (kind == list_kind::extensions) {
            KOL_LOG(3, u"%s monitoring extension '%s'", include ? u"" : u"not", std::u16string(token));
            room = add(include, std::u16string(token));
        } else if (same_text(token, kAllProfiles)) {
            for (const auto& folder : sources.profile_folders ? sources.profile_folders() : std::vector<std::u16string>{}) {
                KOL_LOG(3, u"Monitoring all user profile folders, adding folder '%s'", folder);
                if (!(room = add(include, folder + u"\\**"))) break;
            }
        } else if (same_text(token, kDesktopDocuments)) {
            for (const auto& folder :
                 sources.documents_and_desktops ? sources.documents_and_desktops() : std::vector<std::u16string>{}) {
                KOL_LOG(3, u"Monitoring folder: '%s'", folder);
                if (!(room = add(include, folder + u"\\**"))) break;
            }
        } else {
            KOL_LOG(3, u"Monitoring folder '%s'", std::u16string(token));
            // A folder written out gets no "\**" of its own, unlike those a token stands for.
            room = add(include, sources.expand ? sources.expand(token) : std::u16string(token));
        }
    }
    if (!room) KOL_LOG(2, u"[XRG] more than %zu list entries; the rest are not used", kMaxListEntries);
    return out;
}

std::error_code trust_image(std::u16string_view sha256) {
    if (!is_digest(sha256)) return std::make_error_code(std::errc::invalid_argument);
    auto settings = make_kol_settings_fetcher();
    if (!settings) return std::error_code(static_cast<int>(ERROR_NOT_READY), std::system_category());
    std::vector<std::u16string> list = trusted_images(*settings);
    // Taken out first and then appended, so a digest trusted again counts as the newest and is not
    // held twice.
    std::erase(list, sha256);
    list.emplace_back(sha256);
    // The oldest are at the front: with 1025 digests the first one goes. The size test also keeps
    // the iterator from falling before begin().
    if (list.size() > kMaxTrustedImages) list.erase(list.begin(), list.end() - kMaxTrustedImages);
    // The low 16 bits carry the Win32 code: 0x80070005 gives 5.
    if (const HRESULT hr = settings->set_string_list(kTrustedImages, list); hr < 0)
        return std::error_code(static_cast<int>(hr & 0xFFFF), std::system_category());
    return {};
}

bool is_trusted_image(std::u16string_view sha256) {
    if (!is_digest(sha256)) return false;
    auto settings = make_kol_settings_fetcher();
    if (!settings) return false;
    const auto list = trusted_images(*settings);
    return std::find(list.begin(), list.end(), sha256) != list.end();
}

}  // namespace halvo::xrg
