// Writes the shortcut seeds of rvn_lnk_file_fuzz into the folder given.
#include <fstream>
#include <string>

#include "reputation/utils/tests/lnk_builder.h"

// Each seed copies an earlier one and changes a detail, to steer CLnkFile down another branch.
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::string dir = argv[1];
    auto save = [&](const char* name, const lnk_builder::Link& l) {
        auto bytes = lnk_builder::build(l);
        std::ofstream(dir + "/" + name + ".lnk", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    lnk_builder::Link shell;
    shell.id_list = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    shell.base_path = "C:\\opt\\Tool\\tool.exe";
    save("shell", shell);
    lnk_builder::Link suffix = shell;
    // The parser joins base and suffix without adding a separator, so the base ends in a
    // backslash.
    suffix.base_path = "C:\\opt\\";
    suffix.suffix = "Tool\\tool.exe";
    save("suffix", suffix);
    lnk_builder::Link folder = shell;
    // 0x10 is the directory attribute, which CLnkFile::parse refuses.
    folder.attributes = 0x10;
    save("folder", folder);
    lnk_builder::Link relative;
    relative.name = u"A tool";
    relative.has_relative = true;
    relative.relative_path = u"..\\bin\\tool.exe";
    save("relative", relative);
    lnk_builder::Link bare = relative;
    // Without ".\" in it the path is taken as it stands, not joined to the link's folder.
    bare.relative_path = u"tool.exe";
    save("bare", bare);
    lnk_builder::Link narrow = relative;
    narrow.unicode = false;
    save("narrow", narrow);
    return 0;
}
