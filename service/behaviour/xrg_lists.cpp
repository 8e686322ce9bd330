#include "service/behaviour/xrg_lists.h"

#include "host/text/case.h"
#include "service/ComponentManager/kol_log.h"

namespace halvo::xrg {
namespace {

constexpr std::u16string_view kAllProfiles = u"$(FOLDERID_AllUsersProfileFolders)";
constexpr std::u16string_view kDesktopDocuments = u"$(FOLDERID_AllUsersDesktopDocuments)";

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
        if (out.size() >= kMaxListEntries) return false;
        out.push_back({include, std::move(pattern)});
        return true;
    };
    std::size_t at = 0;
    bool room = true;
    while (room && at < value.size()) {
        std::size_t bar = value.find(u'|', at);
        std::u16string_view token = value.substr(at, bar == std::u16string_view::npos ? std::u16string_view::npos : bar - at);
        if (token.empty()) break;
        at = bar == std::u16string_view::npos ? value.size() : bar + 1;
        bool include = true;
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
            room = add(include, sources.expand ? sources.expand(token) : std::u16string(token));
        }
    }
    if (!room) KOL_LOG(2, u"[XRG] more than %zu list entries; the rest are not used", kMaxListEntries);
    return out;
}

}  // namespace halvo::xrg
