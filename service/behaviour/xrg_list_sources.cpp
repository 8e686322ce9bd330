/*
 * Connects the folder tokens of the guard's lists to the machine: each function asks the platform
 * when it is called, so a list built later sees the folders of that moment.
 */
#include "host/paths/shell.h"
#include "platform/core/path_macros.h"
#include "service/Utils/profile_folders.h"
#include "service/Utils/special_folders_monitor.h"
#include "service/behaviour/xrg_lists.h"

namespace halvo::xrg {

list_sources default_list_sources() {
    list_sources s;
    s.profile_folders = [] {
        std::vector<std::u16string> out;
        // When the look-up gives no result the list stays empty, and the token adds no entries.
        if (auto profiles = get_all_users_profile_folders())
            for (const auto& [sid, folder] : profiles.value) out.push_back(folder);
        return out;
    };
    s.documents_and_desktops = [] {
        std::vector<std::u16string> out;
        for (const auto& [id, folder] : get_users_special_folders({FOLDERID_Documents, FOLDERID_Desktop}))
            out.push_back(folder);
        return out;
    };
    s.expand = [](std::u16string_view token) {
        std::u16string text(token);
        Keelbase::CommonReplacements().expand(text);
        return text;
    };
    return s;
}

}  // namespace halvo::xrg
