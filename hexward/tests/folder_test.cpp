// The backup folder holds copies of people's documents: only the service reads it, it is
// reached through no link, and starting or stopping clears our backups and nothing else.
#include <gtest/gtest.h>

#include <unistd.h>

#include "hexward/backup.h"
#include "hexward/tests/corpus.h"
#include "hexward/tests/handler_fixture.h"

namespace {

namespace fs = std::filesystem;
using HexwardFolder = hexward_test::handler_fixture;

const char* const kOld = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";

TEST_F(HexwardFolder, NewAndExistingFoldersArePrivate) {
    start(config());
    EXPECT_EQ(mode_of(backups), 0700u);
    lib.shut_down();
    started = false;
    fs::permissions(backups, fs::perms(0755));
    start(config());
    EXPECT_EQ(mode_of(backups), 0700u);
}

TEST_F(HexwardFolder, ClearsOnlyBackupNames) {
    start(config());  // the library makes the folder
    lib.shut_down();
    started = false;
    fs::create_directories(backups / "sub");
    halvo::testing::write_file(backups / kOld, "old backup");
    halvo::testing::write_file(backups / (std::string(kOld) + ".docx"), "old backup");
    halvo::testing::write_file(backups / "notes.txt", "someone's notes");
    halvo::testing::write_file(backups / "{not-a-guid}", "kept");
    halvo::testing::write_file(dir / "elsewhere.txt", "not ours");
    fs::create_symlink(dir / "elsewhere.txt", backups / "{11111111-2222-3333-4444-555555555555}");
    start(config());
    EXPECT_FALSE(fs::exists(backups / kOld));
    EXPECT_FALSE(fs::exists(backups / (std::string(kOld) + ".docx")));
    EXPECT_TRUE(fs::exists(backups / "notes.txt"));
    EXPECT_TRUE(fs::exists(backups / "{not-a-guid}"));
    EXPECT_TRUE(fs::is_directory(backups / "sub"));
    EXPECT_EQ(halvo::testing::read_file(dir / "elsewhere.txt"), "not ours");
    lib.shut_down();  // stopping clears the same way
    started = false;
    EXPECT_TRUE(fs::exists(backups / "notes.txt"));
    EXPECT_TRUE(fs::exists(dir / "elsewhere.txt"));
}

// A setting may name a folder that already exists: unless the library made it (or it is
// an empty private one, as earlier versions left theirs), it is someone else's and is
// neither taken, re-permissioned nor cleared.
TEST_F(HexwardFolder, AnExistingFolderIsTakenOnlyWhenNothingInItCanBeLost) {
    const auto file = dir / "doc.txt";
    halvo::testing::write_file(file, hexward_test::prose(3, 5000));
    const struct {
        const char* name;
        unsigned mode;
        bool holds_a_backup_name;
        bool taken;
    } cases[] = {
        {"a shared sticky folder", 01777, true, false},
        {"a shared sticky folder, empty", 01777, false, false},
        {"a readable folder", 0755, true, false},
        {"a private folder with a backup name", 0700, true, false},
        {"an empty private folder", 0700, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(backups);
        fs::create_directories(backups);
        const auto theirs = backups / (std::string(kOld) + ".docx");
        if (c.holds_a_backup_name) halvo::testing::write_file(theirs, "someone's document");
        fs::permissions(backups, fs::perms(c.mode));
        start(config());
        EXPECT_EQ(write(file), c.taken ? hexward::backup_created : hexward::pre_modification_done);
        EXPECT_EQ(mode_of(backups), c.mode);
        lib.shut_down();
        started = false;
        EXPECT_EQ(fs::exists(theirs), c.holds_a_backup_name);
        if (!c.taken) EXPECT_EQ(backups_in(backups).size(), c.holds_a_backup_name ? 1u : 0u);
    }
}

// A folder that cannot be trusted with the copies turns backups off; the model still
// measures files before they change.
TEST_F(HexwardFolder, RefusesLinksAndUnexpandedNames) {
    const auto file = dir / "doc.txt";
    halvo::testing::write_file(file, hexward_test::prose(1, 5000));
    const auto target = dir / "target";
    fs::create_directories(target);
    halvo::testing::write_file(target / kOld, "kept");
    fs::create_symlink(target, backups);
    const auto unexpanded = dir / "$(NoSuchFolder)";
    const struct {
        std::u16string folder;
        fs::path must_stay_empty;
    } cases[] = {
        {folder, target},
        {hexward_test::win(backups / "inner"), target},
        {hexward_test::win(unexpanded) + u"\\backups", unexpanded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder.begin(), c.folder.end()));
        auto cfg = config();
        cfg.backup_folder = c.folder.c_str();
        start(cfg);
        EXPECT_EQ(write(file), hexward::pre_modification_done);
        EXPECT_EQ(backups_in(c.must_stay_empty).size(), c.must_stay_empty == target ? 1u : 0u);
        lib.shut_down();
        started = false;
        EXPECT_TRUE(fs::exists(target / kOld));
        EXPECT_FALSE(fs::exists(unexpanded));
        EXPECT_FALSE(fs::exists(target / "inner"));  // nothing made through the link
    }
}

}  // namespace

namespace {

using RootHexwardFolder = hexward_test::handler_fixture;

TEST_F(RootHexwardFolder, RefusesAFolderOfAnotherOwner) {
    HALVO_REQUIRE_ROOT();
    fs::create_directories(backups);
    fs::permissions(backups, fs::perms(0755));
    halvo::testing::write_file(backups / kOld, "someone else's");
    ASSERT_EQ(::chown(backups.c_str(), 65534, 65534), 0);
    const auto file = dir / "doc.txt";
    halvo::testing::write_file(file, hexward_test::prose(2, 5000));
    start(config());
    EXPECT_EQ(write(file), hexward::pre_modification_done);
    EXPECT_EQ(backups_in(backups).size(), 1u);  // nothing cleared, nothing added
    EXPECT_EQ(mode_of(backups), 0755u);         // and left as its owner made it
}

}  // namespace
