// What root may run or load: open_root_kept, case by case, in folders made for each.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "host/fs/root_kept.h"
#include "testing/testing.h"

namespace root_kept_test {

namespace fs = std::filesystem;

// Setting the mode by chmod after the write keeps the umask out of it: under a umask of 022, a
// 0775 asked for at creation would come out as 0755 and the group-write case would test nothing.
void file(const fs::path& p, mode_t mode = 0755) {
    halvo::testing::write_file(p, "#!/bin/sh\nexit 0\n");
    ::chmod(p.c_str(), mode);
}

// The chmod gives the exact mode for the same reason, including the sticky bit in 01777.
void folder(const fs::path& p, mode_t mode = 0755, uid_t owner = 0) {
    fs::create_directory(p);
    ::chmod(p.c_str(), mode);
    // One number serves as both user and group. Handing a folder to 65534 takes root's privilege,
    // one reason the test requires root.
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
}

TEST(RootKeptRoot, OnlyFilesRootAloneCanChangeReachedWithoutLinks) {
    HALVO_REQUIRE_ROOT();
    struct Case {
        const char* name;
        // Builds the case's tree under top and returns the path to ask for, which need not be the
        // file it wrote.
        std::function<fs::path(const fs::path& top)> make;  // the file asked for
        // Otherwise a fragment to be found within the reason given, so the full message may say
        // more.
        const char* why;  // empty: it passes
    };
    const Case cases[] = {
        {"root's file in root's folders", [](const fs::path& t) { file(t / "prog"); return t / "prog"; }, ""},
        {"its group may write it",
         [](const fs::path& t) { file(t / "prog", 0775); return t / "prog"; }, "may be changed by others"},
        {"others may write it", [](const fs::path& t) { file(t / "prog", 0757); return t / "prog"; },
         "may be changed by others"},
        {"another user's file",
         [](const fs::path& t) {
             file(t / "prog");
             // The mode stays 0755, with no write bit for group or others, so ownership alone must
             // cause the refusal.
             EXPECT_EQ(::chown((t / "prog").c_str(), 65534, 65534), 0);
             return t / "prog";
         },
         "may be changed by others"},
        {"root's file in another user's folder",
         [](const fs::path& t) { folder(t / "d", 0755, 65534); file(t / "d" / "prog"); return t / "d" / "prog"; },
         "the folder"},
        {"root's file in a folder its group may write",
         [](const fs::path& t) { folder(t / "d", 0775); file(t / "d" / "prog"); return t / "d" / "prog"; },
         "the folder"},
        {"a link as the file",
         [](const fs::path& t) {
             file(t / "prog");
             // The target would pass if asked for directly, as in the first case, so the link
             // itself is what is refused.
             fs::create_symlink(t / "prog", t / "link");
             return t / "link";
         },
         "is a link"},
        {"a link as a folder above",
         [](const fs::path& t) {
             folder(t / "d");
             file(t / "d" / "prog");
             // d/prog is acceptable by its real path; a link in a folder's place is expected to
             // fail with another reason than a link as the last name.
             fs::create_directory_symlink(t / "d", t / "link");
             return t / "link" / "prog";
         },
         "cannot be opened"},
        {"not a regular file", [](const fs::path& t) { folder(t / "d"); return t / "d"; }, "not a regular file"},
        {"missing", [](const fs::path& t) { return t / "absent"; }, "cannot be opened"},
        {"a parent step", [](const fs::path& t) { file(t / "prog"); return t / ".." / fs::path(t).filename() / "prog"; },
         "not plain"},
        {"a relative path", [](const fs::path&) { return fs::path("prog"); }, "not an absolute path"},
        // A sticky folder others may write (as /tmp) passes above what root owns, since
        // others can neither rename nor remove it there; anything else's there does not.
        {"root's folder in a sticky folder",
         [](const fs::path& t) {
             folder(t / "s", 01777);
             folder(t / "s" / "d");
             file(t / "s" / "d" / "prog");
             return t / "s" / "d" / "prog";
         },
         ""},
        {"root's file in a sticky folder",
         [](const fs::path& t) { folder(t / "s", 01777); file(t / "s" / "prog"); return t / "s" / "prog"; }, ""},
        {"another user's folder in a sticky folder",
         [](const fs::path& t) {
             folder(t / "s", 01777);
             // The sticky bit does not help here: 65534 owns d, so that user can rename it or
             // change what it holds.
             folder(t / "s" / "d", 0755, 65534);
             file(t / "s" / "d" / "prog");
             return t / "s" / "d" / "prog";
         },
         "the folder"},
        {"another user's sticky folder",
         [](const fs::path& t) {
             // A sticky folder's owner may still rename or remove entries belonging to others, so
             // root's d is not protected in it.
             folder(t / "s", 01777, 65534);
             folder(t / "s" / "d");
             file(t / "s" / "d" / "prog");
             return t / "s" / "d" / "prog";
         },
         "the folder"},
        {"a folder open to all, not sticky",
         [](const fs::path& t) { folder(t / "s", 0777); file(t / "s" / "prog"); return t / "s" / "prog"; },
         "the folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case lets the names prog, d, s and link be reused.
        halvo::testing::TempDir top("root-kept");
        ::chmod(top.path().c_str(), 0755);
        const fs::path asked = c.make(top.path());
        auto held = host::fs::open_root_kept(asked);
        if (*c.why == 0) {
            ASSERT_TRUE(held) << held.why;
            struct stat st {};
            ASSERT_EQ(::stat(asked.c_str(), &st), 0);
            EXPECT_EQ(held.st.ino, st.st_ino);  // the descriptor holds the file asked for
        } else {
            EXPECT_FALSE(held);
            EXPECT_NE(held.why.find(c.why), std::string::npos) << held.why;
        }
        // Tied to the case's name, so renaming that case breaks this check. The folder-link case
        // also expects "cannot be opened" yet must leave missing false.
        EXPECT_EQ(held.missing, std::string(c.name) == "missing");
    }
}

}  // namespace root_kept_test
