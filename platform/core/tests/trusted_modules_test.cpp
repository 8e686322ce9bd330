/*
 * Exercises the trusted-module list end to end: parsing its sections, splitting off its signature
 * block, loading it, judging module files with it, and replacing it from a loose file or a
 * cabinet. Helpers build list text, sign it with one of a few identities and write it under a
 * temporary folder, so a test controls both the bytes on disk and the signer. The fixtures build
 * on each other: the base one owns the folder and list path, later ones add a loaded list, a
 * private temporary folder, an Authenticode reader or a change announcement. A list object keeps
 * what it loaded, so tests either create a new object after rewriting the file or expect the old
 * contents to stay in use until a reload. Version numbers drive most outcomes, because the checks
 * here pass 7 as the minimum and a list must be above that to count.
 */
#include "platform/core/trusted_modules.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "host/cabinet/tests/cabinet_builder.h"
#include "host/trust/embedded.h"
#include "host/trust/trust.h"
#include "host/trust/signer_check.h"
#include "reputation/utils/authenticode/trust_reader.h"
#include "platform/core/tests/loading_test_support.h"

namespace trusted_modules_test {

namespace fs = std::filesystem;
using namespace loading_test_support;
using halvo::testing::read_file;
using halvo::testing::TempDir;
using halvo::testing::write_file;
using Keelbase::trusted_list;

// Signers: the list-signing certificate (the build's), another code-signing leaf of the
// build's CA, a leaf under an unrelated root, and a module signer whose name only a list
// can accept.
struct Identities {
    // Must stay the first member: the start date below is read from this certificate and two
    // leaves are issued from it, and members are initialised in declaration order.
    Identity ca = build_ca();
    // Leaves begin when the CA does, so their validity does not reach back before their issuer's.
    std::time_t start = not_before(ca.cert.get());
    std::time_t later = std::time(nullptr) + 86400 * 365;
    Identity list_signer = build_signer();
    // Shares the CA with the list signer and carries a maker's name. That makes it good for
    // signing modules, while lists signed by it must still be refused.
    Identity sibling = make_leaf("TARVEX, INC.", ca, start, later, NID_code_sign);
    Identity stranger{read_cert(kSigning / "other-signer.pem"), read_key(kSigning / "other-signer.key")};
    Identity tester = make_leaf("Tarvex Testing Ltd", ca, start, later, NID_code_sign);
};
// Built at the first call and kept until the process ends, so the tests share one set of keys. It
// is never deleted, which avoids any dependence on the order of destruction at exit.
Identities& ids() {
    static Identities* i = new Identities;
    return *i;
}

// Encodes 48 bytes per line, which base64 turns into exactly 64 characters. Since 48 is a multiple
// of 3, padding can appear on the last line only, and the lines joined together are one valid
// base64 text.
std::string base64_lines(const std::string& der) {
    std::string out;
    for (std::size_t at = 0; at < der.size(); at += 48) {
        std::size_t n = std::min<std::size_t>(48, der.size() - at);
        // Room for the longest result: 64 characters and the terminating zero that EVP_EncodeBlock
        // adds, 65 bytes in all. The returned length leaves out that zero.
        unsigned char buf[80];
        int len = EVP_EncodeBlock(buf, reinterpret_cast<const unsigned char*>(der.data() + at),
                                  static_cast<int>(n));
        out += "// SIG // " + std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len)) + "\n";
    }
    return out;
}

// Wraps a DER signature in the begin and end lines that split_signature_block looks for. The begin
// line has to start a line, so the text placed before it must end with a newline.
std::string block(const std::string& der) {
    return "// SIG // Begin signature block\n" + base64_lines(der) + "// SIG // End signature block\n";
}

// The text followed by a signature block over it.
std::string signed_list(const std::string& text, std::vector<const Identity*> signers = {}) {
    // No signer given means the list-signing certificate, which is the one signer the loader
    // accepts. Tests of refused lists pass other identities, or two at once.
    if (signers.empty()) signers.push_back(&ids().list_signer);
    return text + block(der(sign(text, signers).get()));
}

std::string list_text(int version, const std::vector<std::string>& names,
                      const std::vector<std::string>& roots = {}) {
    std::string t = "/*\n[VER]\n" + std::to_string(version) + "\n[ORG]\n";
    for (const auto& n : names) t += n + "\n";
    // The root section is left out altogether when no roots are given, because a list that has one
    // is judged by the roots it names.
    if (!roots.empty()) {
        t += "[SHA]\n";
        for (const auto& r : roots) t += r + "\n";
    }
    return t + "*/\n";
}

// Two lower-case digits per byte, high half first: 0x5A becomes "5a". Twenty bytes give the 40
// digits that a root entry needs.
std::string hex(const std::array<std::uint8_t, 20>& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto c : b) s += {digits[c >> 4], digits[c & 15]};
    return s;
}

// A module file signed by one identity.
std::u16string signed_module(const fs::path& dir, const std::string& name, const Identity& by) {
    // The content is plain text and not a loadable library; the checks here depend on the
    // signature in the ".sig" file beside it, which covers exactly these bytes.
    std::string content = "module " + name;
    write_file(dir / name, content);
    write_file(dir / (name + ".sig"), der(sign(content, {&by}).get()));
    return wide(dir / name);
}

// Built-in values as the verifier passes them.
bool trusted(trusted_list& list, const std::u16string& file, DWORD minimum = 7) {
    // The default minimum of 7 makes version 8 the first list that is used. The maker values
    // passed along are what judges a file when no list above the minimum is available.
    return Keelbase::is_file_trusted(
        list, file.c_str(), minimum, host::trust::maker_signer_names(), host::trust::maker_root_thumbprints(),
        host::trust::maker_root_thumbprint_count(), host::trust::maker_blocked_serials());
}

// Every test has a private root: announcements of new lists land in its run-time folder.
class TrustedList : public ::testing::Test {
  protected:
    // Declared before the other members, so the private root is in place before them and outlives
    // them.
    halvo::testing::PrivateRoot root_;
    TempDir dir_{"halvo-trusted"};
    // Two folders below the temporary one, and not created here. Tests can therefore start with
    // neither the file nor its folder.
    fs::path list_file_ = dir_ / "Core" / "trusted.js";
    std::u16string list_path_ = wide(list_file_);

    // Changes the file on disk only. A list object that has already loaded keeps its old contents,
    // which the announcement tests rely on.
    void write_list(const std::string& bytes) {
        fs::create_directories(list_file_.parent_path());
        write_file(list_file_, bytes);
    }
    std::u16string write_candidate(const std::string& name, const std::string& bytes) {
        write_file(dir_ / name, bytes);
        return wide(dir_ / name);
    }
};

TEST(TrustedListFormat, SectionsValuesAndComments) {
    // The same map is passed to the failing parses further down, so nothing may be concluded from
    // its contents after those.
    std::map<std::u16string, std::vector<std::u16string>> s;
    std::string why;
    ASSERT_TRUE(
        Keelbase::parse_trusted_list("ignored before any section\r\n"
                                     "  [ VER ]\t\r\n"
                                     "8\n"
                                     "[ORG]\n"
                                     "\t Tarvex  Labs B.V. \r\n"
                                     "// a comment\n"
                                     "/* opens a comment\n"
                                     "*/ closes it\n"
                                     "x [ORG]\n"
                                     "a // b /* c */\n"
                                     "\n"
                                     "[SER]\n"
                                     "[ORG]\n"
                                     "again\n"
                                     "[\n"
                                     "]\n",
                                     s, why))
        << why;
    // The section name was written as "[ VER ]" followed by a tab and CRLF; blanks inside the
    // brackets and around the line are dropped.
    EXPECT_EQ(s[u"VER"], std::vector<std::u16string>{u"8"});
    // A bracketed word after other text is a value; comment marks further on stay.
    EXPECT_EQ(s[u"ORG"], (std::vector<std::u16string>{u"Tarvex  Labs B.V.", u"x [ORG]", u"a // b /* c */",
                                                      u"again", u"[", u"]"}));
    // A section without values still gets an entry, so a present but empty section can be told
    // from an absent one.
    EXPECT_TRUE(s.count(u"SER") && s[u"SER"].empty());
    // VER, ORG and SER. The second [ORG] continued the first one and did not replace it, and the
    // text ahead of the first section left nothing behind.
    EXPECT_EQ(s.size(), 3u);

    // Names that are empty after trimming are errors, and so is a zero byte. The last text needs
    // its explicit length of 9, as a view made from the literal alone would end at the zero and
    // look like a good list.
    for (std::string_view bad : {std::string_view("[VER]\n8\n[ ]\n"), std::string_view("[\t]\n"),
                                 std::string_view("[VER]\n8\0\n", 9)}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Keelbase::parse_trusted_list(bad, s, why));
    }
}

TEST(TrustedListFormat, TheSignatureBlockEndsTheFileAndSignsWhatPrecedesIt) {
    const std::string text = "[VER]\n8\n// SIG // Begin signature block\n";  // an earlier block line is text
    // Five bytes without a zero among them, so the string constructor takes them all. In base64
    // they are MAMCAQU=, the form used in the hand-written blocks below.
    const std::string der = "\x30\x03\x02\x01\x05";
    std::string why;
    const std::string file = text + block(der);
    auto good = Keelbase::split_signature_block(file, why);
    ASSERT_TRUE(good) << why;
    // The split happens at the last begin line. The signed text includes everything before it,
    // even the earlier line that looks the same.
    EXPECT_EQ(good->text, text);
    EXPECT_EQ(std::string(good->signature.begin(), good->signature.end()), der);

    // CRLF line ends and an empty line after the end line are both accepted.
    std::string crlf =
        "[VER]\r\n8\r\n// SIG // Begin signature block\r\n// SIG // MAMCAQU=\r\n"
        "// SIG // End signature block\r\n\r\n";
    auto windows = Keelbase::split_signature_block(crlf, why);
    ASSERT_TRUE(windows) << why;
    // The CRLFs stay in the returned text. Normalising them would change the signed bytes and make
    // a good signature fail.
    EXPECT_EQ(windows->text, "[VER]\r\n8\r\n");

    const std::string no_end = "[VER]\n8\n// SIG // Begin signature block\n// SIG // MAMCAQU=\n";
    // Another section after the end line would be outside the signature, so such a file is refused
    // as a whole and not cut at the block.
    const std::string after = text + block(der) + "[VER]\n9\n";
    const std::string not_base64 =
        "[VER]\n8\n// SIG // Begin signature block\n// SIG // MAM*AQU=\n"
        "// SIG // End signature block\n";
    const std::string stray =
        "[VER]\n8\n// SIG // Begin signature block\n# MAMCAQU=\n// SIG // End signature block\n";
    // Besides the named texts, the first has no block at all, and the last has a blank before the
    // begin line, so that line does not start a block.
    for (const std::string& bad : {std::string("[VER]\n8\n"), no_end, after, not_base64, stray,
                                   std::string("[VER]\n8\n // SIG // Begin signature block\n")}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Keelbase::split_signature_block(bad, why));
    }
}

// Checks two answers separately for the same bytes: whether the signature holds and whether the
// list loads. A well signed list can still fail to load because of its contents.
TEST_F(TrustedList, OnlyAListSignedByTheListSigningCertificateLoads) {
    Identities& id = ids();
    const std::string text = list_text(8, {"Tarvex Testing Ltd"});
    const std::string good = signed_list(text);
    // The replacement is also seven characters long, so only the signed content differs, not the
    // layout or the block.
    std::string changed = good;
    changed.replace(changed.find("Testing"), 7, "Tasting");
    // Puts a new section between the signed text and its original block, the place where an
    // addition would still be read as part of the list.
    std::string appended = text + "[ORG]\nSomeone Else\n" + good.substr(text.size());
    struct Case {
        const char* what;
        std::string bytes;
        bool signature_ok;
        // Narrower than the field above: no case has a list that loads with a refused signature.
        bool loads;
    } cases[] = {
        {"good", good, true, true},
        {"text changed after signing", changed, false, false},
        {"text added before the block", appended, false, false},
        {"signed by a key under another root", signed_list(text, {&id.stranger}), false, false},
        {"signed by another certificate of the build's CA", signed_list(text, {&id.sibling}), false, false},
        {"two signers", signed_list(text, {&id.list_signer, &id.sibling}), false, false},
        {"no signature block", text, false, false},
        {"VER twice", signed_list("[VER]\n8\n[VER]\n9\n"), true, false},
        {"VER with two values", signed_list("[VER]\n8\n9\n"), true, false},
        {"no VER", signed_list("[ORG]\nTARVEX, INC.\n"), true, false},
        {"VER not a number", signed_list("[VER]\n8a\n"), true, false},
        {"VER beyond 32 bits", signed_list("[VER]\n4294967296\n"), true, false},
        {"SHA of 39 digits", signed_list("[VER]\n8\n[SHA]\n" + std::string(39, 'a') + "\n"), true, false},
        {"SHA not hexadecimal", signed_list("[VER]\n8\n[SHA]\n" + std::string(38, 'a') + "zz\n"), true,
         false},
        {"empty section name", signed_list("[VER]\n8\n[ ]\n"), true, false},
    };
    // A new object per case, so nothing loaded from an earlier file can make a later case look
    // good.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_list(c.bytes);
        trusted_list list(list_path_);
        EXPECT_EQ(list.load(), c.loads);
        EXPECT_EQ(list.loaded(), c.loads);
        // This static check reads the file by itself and looks at the signature only, which is why
        // it accepts the files with a broken VER or SHA section.
        EXPECT_EQ(trusted_list::check_file_signature(list_path_.c_str()), c.signature_ok);
        if (c.loads) {
            EXPECT_EQ(list.version(), 8u);
            EXPECT_EQ(list.sections()[u"ORG"], std::vector<std::u16string>{u"Tarvex Testing Ltd"});
        } else {
            // A failed load leaves version 0 and no sections; nothing of a partly read list is
            // kept.
            EXPECT_EQ(list.version(), 0u);
            EXPECT_TRUE(list.sections().empty());
        }
    }

    // The list file is never reached through a link.
    fs::path real = dir_ / "real.js";
    // The target holds the good list, so the link alone can be the reason for the refusal.
    write_file(real, good);
    // The previous file has to go first, since creating a link over an existing name fails.
    fs::remove(list_file_);
    fs::create_symlink(real, list_file_);
    trusted_list linked(list_path_);
    EXPECT_FALSE(linked.load());
    EXPECT_FALSE(trusted_list::check_file_signature(list_path_.c_str()));
}

// Follows one pair of modules through several lists. The two signers are accepted in opposite
// cases, which shows whether the built-in values or the list made the decision.
TEST_F(TrustedList, AListNewerThanTheMinimumReplacesTheBuiltInValues) {
    Identities& id = ids();
    std::u16string by_tester = signed_module(dir_.path(), "tester.bin", id.tester);
    std::u16string by_maker = signed_module(dir_.path(), "maker.bin", id.sibling);

    // No list: the built-in values judge.
    trusted_list none(list_path_);
    EXPECT_TRUE(trusted(none, by_maker));
    EXPECT_FALSE(trusted(none, by_tester));
    // Asking with no file present does not leave an empty list marked as loaded.
    EXPECT_FALSE(none.loaded());

    // Version 7 is not newer than the minimum: ignored, however often it is asked.
    write_list(signed_list(list_text(7, {"Tarvex Testing Ltd"})));
    trusted_list seven(list_path_);
    EXPECT_FALSE(trusted(seven, by_tester));
    // The list was read and its signature held, but 7 is not above the minimum of 7, so the
    // built-in values still decide.
    EXPECT_TRUE(seven.loaded());
    EXPECT_FALSE(trusted(seven, by_tester));
    EXPECT_TRUE(trusted(seven, by_maker));

    // Version 8 is used, in place of the built-in values.
    write_list(signed_list(list_text(8, {"Tarvex Testing Ltd"})));
    trusted_list eight(list_path_);
    EXPECT_TRUE(trusted(eight, by_tester));
    // The list replaces the built-in names and is not added to them: this module passed before and
    // now fails, because version 8 names the tester only.
    EXPECT_FALSE(trusted(eight, by_maker));
    EXPECT_TRUE(trusted(eight, by_tester));

    // Its roots too: a list pinning another root refuses the build's signers.
    std::array<std::uint8_t, 20> other{};
    // Stands for a root that signed nothing here; as text it is "5a" twenty times.
    other.fill(0x5A);
    write_list(signed_list(list_text(9, {"Tarvex Testing Ltd"}, {hex(other)})));
    trusted_list pinned(list_path_);
    EXPECT_FALSE(trusted(pinned, by_tester));
    // With two roots listed one match is enough, and the match may be the second entry.
    write_list(signed_list(
        list_text(9, {"Tarvex Testing Ltd"}, {hex(other), hex(host::trust::pinned_root_sha1())})));
    // A new object again, because the one above already holds the list with the single root.
    trusted_list both(list_path_);
    EXPECT_TRUE(trusted(both, by_tester));
}

// Goes through the rules for replacing the list file: a good signature, a version above both the
// minimum and the file in place, and a candidate that is not a link.
TEST_F(TrustedList, UpdatesInstallOnlyNewerListsAndExactlyTheCheckedBytes) {
    Identities& id = ids();
    std::u16string by_tester = signed_module(dir_.path(), "tester.bin", id.tester);
    const std::string v8 = signed_list(list_text(8, {"TARVEX, INC."}));
    const std::string v9 = signed_list(list_text(9, {"TARVEX, INC.", "Tarvex Testing Ltd"}));
    write_list(v8);
    trusted_list list(list_path_);
    ASSERT_TRUE(list.load());
    EXPECT_FALSE(trusted(list, by_tester));

    // The same version is not installed; nor is an unsigned or badly signed candidate.
    EXPECT_FALSE(list.update_from_file(
        write_candidate("same.js", signed_list(list_text(8, {"Tarvex Testing Ltd"}))).c_str()));
    // These two candidates have a higher version than the list in use, so it is the signature that
    // stops them.
    EXPECT_FALSE(
        list.update_from_file(write_candidate("unsigned.js", list_text(9, {"Tarvex Testing Ltd"})).c_str()));
    EXPECT_FALSE(list.update_from_file(
        write_candidate("stranger.js", signed_list(list_text(9, {"Tarvex Testing Ltd"}), {&id.stranger}))
            .c_str()));
    EXPECT_FALSE(list.update_from_file(nullptr));
    // After all the refusals the file is unchanged to the byte, so a failed update does not touch
    // it.
    EXPECT_EQ(read_file(list_file_), v8);

    // A newer one is installed, byte for byte, and takes effect at once.
    EXPECT_TRUE(list.update_from_file(write_candidate("v9.js", v9).c_str()));
    EXPECT_EQ(read_file(list_file_), v9);
    // The same object answers with version 9 without another load call; installing also refreshes
    // what it holds.
    EXPECT_EQ(list.version(), 9u);
    EXPECT_TRUE(trusted(list, by_tester));
    // Mode 0644 exactly: readable by everyone so that other processes can load the list, writable
    // by its owner only.
    EXPECT_EQ(
        fs::status(list_file_).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    // A list that is newer than the one in use but older than the file in place (not
    // loaded yet here) does not roll it back.
    write_list(signed_list(list_text(11, {"TARVEX, INC."})));
    trusted_list fresh(list_path_);
    // The object starts with version 0, so 10 would look newer if only memory were compared. The
    // file in place is 11, and 11 is what the candidate is measured against.
    EXPECT_FALSE(fresh.update_from_file(
        write_candidate("v10.js", signed_list(list_text(10, {"TARVEX, INC."}))).c_str()));
    // The refused update still loaded the file in place, so the object now holds the newest list.
    EXPECT_EQ(fresh.version(), 11u);

    // Lists before version 8 are never installed, even where there is none.
    fs::remove_all(list_file_.parent_path());
    // The folder was removed with the file, so there is nothing to compare with and the lower
    // limit alone refuses version 7.
    trusted_list empty(list_path_);
    EXPECT_FALSE(empty.update_from_file(
        write_candidate("v7.js", signed_list(list_text(7, {"TARVEX, INC."}))).c_str()));
    EXPECT_FALSE(fs::exists(list_file_));
    EXPECT_TRUE(empty.install(write_candidate("v8.js", v8).c_str()));  // made with its folder
    EXPECT_EQ(read_file(list_file_), v8);

    // A candidate reached through a link is not read.
    fs::create_symlink(dir_ / "v9.js", dir_ / "link.js");
    // Without a list in place version 9 would be installed, as it is a well signed candidate; the
    // link is what prevents it.
    fs::remove(list_file_);
    trusted_list linked(list_path_);
    EXPECT_FALSE(linked.update_from_file(wide(dir_ / "link.js").c_str()));
    EXPECT_FALSE(fs::exists(list_file_));
}

// Updates from cabinets. The temporary folder is the test's own, so it can be seen that
// every private folder went.
class TrustedListCabinet : public TrustedList {
  protected:
    const std::string v8_ = signed_list(list_text(8, {"TARVEX, INC."}));
    const std::string v12_ = signed_list(list_text(12, {"TARVEX, INC.", "Tarvex Testing Ltd"}));
    // Below the fixture's own folder, so finding it empty later means that the code under test
    // removed what it put there.
    fs::path tmp_ = dir_ / "tmp";
    // Optional so that an unset variable can be told from one set to an empty value and be unset
    // again afterwards.
    std::optional<std::string> old_tmpdir_;
    trusted_list list_{list_path_};

    // The temporary folder is switched before the list is used. Tests then begin with version 8
    // both on disk and in memory.
    void SetUp() override {
        if (const char* t = std::getenv("TMPDIR")) old_tmpdir_ = t;
        fs::create_directories(tmp_);
        halvo::testing::set_env("TMPDIR", tmp_.c_str());
        write_list(v8_);
        ASSERT_TRUE(list_.load());
    }
    // The environment belongs to the whole process, so leaving the variable changed would point
    // later tests at a deleted folder.
    void TearDown() override {
        if (old_tmpdir_)
            halvo::testing::set_env("TMPDIR", old_tmpdir_->c_str());
        else
            halvo::testing::set_env("TMPDIR", std::nullopt);
    }

    // A cabinet of these entries, signed (detached) by `by` unless null.
    fs::path cabinet(const std::string& name, const std::vector<cabinet_builder::Entry>& entries,
                     const Identity* by) {
        return signed_file(name, cabinet_builder::make_cabinet(entries), by);
    }
    // The signature goes into a separate ".sig" file made over the bytes given. Writing the file
    // again later without this helper leaves the old signature in place, which is how a tampered
    // cabinet is made.
    fs::path signed_file(const std::string& name, const std::string& bytes, const Identity* by) {
        write_file(dir_ / name, bytes);
        if (by) write_file(dir_ / (name + ".sig"), der(sign(bytes, {by}).get()));
        return dir_ / name;
    }
    // Uses the same minimum and built-in values as trusted(), so a different answer comes from the
    // cabinet handling alone.
    bool trusted_or_cabinet(const fs::path& file) {
        std::u16string path = wide(file);
        return Keelbase::is_file_trusted_or_cabinet(
            list_, path.c_str(), 7, host::trust::maker_signer_names(), host::trust::maker_root_thumbprints(),
            host::trust::maker_root_thumbprint_count(), host::trust::maker_blocked_serials());
    }
    bool tmp_empty() const { return fs::is_empty(tmp_); }
};

TEST_F(TrustedListCabinet, ASignedCabinetWithANewerSignedListInstallsItAndCountsAsTrusted) {
    LogCapture log;
    ASSERT_TRUE(log.installed());
    // Made by gcab, with other entries around the list; signed by a name only the new list accepts.
    fs::create_directories(dir_ / "src");
    write_file(dir_ / "src" / "trusted.js", v12_);
    // A large entry packed ahead of the list, so the list has to be found by name and is not
    // simply the first entry.
    write_file(dir_ / "src" / "readme.txt", std::string(50000, 'r'));
    fs::path cab = dir_ / "update.CAB";
    // The option -n stores bare file names. With folders in them the list would not be found, as
    // an entry named sub\trusted.js does not count.
    auto made = halvo::testing::run({"gcab", "-c", "-z", "-n", cab.string(), (dir_ / "src" / "readme.txt").string(),
                                     (dir_ / "src" / "trusted.js").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // Writes the same bytes back and adds the detached signature beside them.
    signed_file("update.CAB", read_file(cab), &ids().tester);
    // The plain check fails with list 8 and does not look into the cabinet; the call below is the
    // one that may install from it.
    EXPECT_FALSE(trusted(list_, wide(cab)));

    EXPECT_TRUE(trusted_or_cabinet(cab)) << log.dump();
    EXPECT_EQ(read_file(list_file_), v12_);  // exactly the verified bytes
    EXPECT_EQ(list_.version(), 12u);
    EXPECT_TRUE(log.has(ETWLogging::LevelInformation, u"The trusted-module list was updated from cabinet " +
                                                          wide(cab) + u" (version 12)."))
        << log.dump();
    EXPECT_TRUE(tmp_empty());

    // The entry's name is compared ignoring case.
    const std::string v13 = signed_list(list_text(13, {"TARVEX, INC.", "Tarvex Testing Ltd"}));
    // Calls the cabinet step directly. The list has to be 13, because version 12 is in use by now
    // and an equal version would be refused.
    EXPECT_TRUE(list_.apply_from_cabinet(wide(cabinet("upper.cab", {{"TRUSTED.JS", v13}}, &ids().tester)).c_str()));
    EXPECT_EQ(read_file(list_file_), v13);
    EXPECT_TRUE(tmp_empty());
}

// Nothing is installed from a cabinet that is not signed, was changed, or whose list is
// not a newer list signed by the list-signing certificate; each refusal says why.
TEST_F(TrustedListCabinet, RefusedCabinetsInstallNothing) {
    Identities& id = ids();
    std::string tampered_list = v12_;
    // The newlines in the pattern make it match the version line only. The text then claims 13
    // while its block still signs 12.
    tampered_list.replace(tampered_list.find("\n12\n"), 4, "\n13\n");
    std::string flipped_cab = cabinet_builder::make_cabinet({{"trusted.js", v12_}});
    // List 8 does not accept this name, yet cabinets signed by it get as far as their entries. A
    // refusal about the list is therefore about the list itself, not about the cabinet's signer.
    const Identity* tester = &id.tester;
    // Pairs a cabinet with the reason expected in the log, since the return value is false in
    // every case and would not show which rule applied.
    struct Case {
        const char* what;
        fs::path cab;
        std::u16string why;
    };
    // Entry names must be exactly trusted.js apart from case; paths, longer names and shorter
    // names do not match. Two matching entries are refused instead of choosing one.
    std::vector<Case> cases = {
        {"unsigned cabinet", cabinet("unsigned.cab", {{"trusted.js", v12_}}, nullptr), u"its signature is refused"},
        {"cabinet under another root", cabinet("stranger.cab", {{"trusted.js", v12_}}, &id.stranger),
         u"its signature is refused"},
        {"unsigned list", cabinet("nolist.cab", {{"trusted.js", list_text(12, {"Tarvex Testing Ltd"})}}, tester),
         u"its trusted.js is not installed"},
        {"tampered list", cabinet("tampered.cab", {{"trusted.js", tampered_list}}, tester),
         u"its trusted.js is not installed"},
        {"list by another signer",
         cabinet("sibling.cab", {{"trusted.js", signed_list(list_text(12, {"Tarvex Testing Ltd"}), {&id.sibling})}},
                 tester),
         u"its trusted.js is not installed"},
        {"list not newer", cabinet("older.cab", {{"trusted.js", v8_}}, tester), u"its trusted.js is not installed"},
        {"list in a folder", cabinet("folder.cab", {{"sub\\trusted.js", v12_}}, tester), u"it holds no trusted.js"},
        {"list above", cabinet("dotdot.cab", {{"..\\trusted.js", v12_}, {"../trusted.js", v12_}}, tester),
         u"it holds no trusted.js"},
        {"other names", cabinet("other.cab", {{"/trusted.js", v12_}, {"trusted.js.bak", v12_}, {"trusted", v12_}},
                                tester),
         u"it holds no trusted.js"},
        {"two lists", cabinet("two.cab", {{"trusted.js", v12_}, {"Trusted.js", v12_}}, tester),
         u"it holds more than one trusted.js"},
        {"not a cabinet", signed_file("text.cab", v12_, tester), u"its entries cannot be read (not a cabinet)"},
    };
    // A signed cabinet changed afterwards.
    signed_file("flipped.cab", flipped_cab, tester);
    // The ".sig" file was made before this change, so one flipped bit is enough for the signature
    // not to match.
    flipped_cab[flipped_cab.size() - 10] ^= 1;
    // Written directly and not through signed_file, which would sign the changed bytes.
    write_file(dir_ / "flipped.cab", flipped_cab);
    cases.push_back({"tampered cabinet", dir_ / "flipped.cab", u"its signature is refused"});

    // The cases share one list object and one file. This works only because no case installs
    // anything, so the next one starts from version 8 again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture per case, so a warning from an earlier cabinet cannot satisfy this one.
        LogCapture log;
        ASSERT_TRUE(log.installed());
        EXPECT_FALSE(trusted_or_cabinet(c.cab));
        EXPECT_TRUE(log.has(ETWLogging::LevelWarning,
                            u"The trusted-module list is not updated from cabinet " + wide(c.cab) + u": " + c.why))
            << log.dump();
        EXPECT_EQ(read_file(list_file_), v8_);
        EXPECT_EQ(list_.version(), 8u);
        EXPECT_TRUE(tmp_empty());
    }

    // Other files that fail are not taken for cabinets.
    LogCapture log;
    ASSERT_TRUE(log.installed());
    // The same bytes as in text.cab above, which was reported as an unreadable cabinet. The file
    // name decides whether a file is treated as one, not its contents.
    write_file(dir_ / "trusted.js", v12_);
    EXPECT_FALSE(trusted_or_cabinet(dir_ / "trusted.js"));
    EXPECT_EQ(log.count(u"not updated from cabinet"), 0u);
}

// Cabinets signed by osslsigncode carry their signature inside (no "<cabinet>.sig"); the
// program reads those through the Authenticode core's reader, installed here for the test.
class TrustedListSignedCabinet : public TrustedListCabinet {
  protected:
    // Read while the fixture is constructed, before SetUp installs another reader, so TearDown can
    // put back the one that was there.
    host::trust::EmbeddedSignatureReader old_reader_ = host::trust::embedded_signature_reader();
    fs::path tester_cert_ = dir_ / "tester.pem", tester_key_ = dir_ / "tester.key";

    void SetUp() override {
        TrustedListCabinet::SetUp();
        Tarvex::LibTrust::InstallEmbeddedSignatureReader();
        // The files are closed when these pointers go out of scope at the end of SetUp. Only then
        // is their content sure to be written out for osslsigncode to read.
        std::unique_ptr<BIO, Free<BIO_free>> cert(BIO_new_file(tester_cert_.c_str(), "w"));
        std::unique_ptr<BIO, Free<BIO_free>> key(BIO_new_file(tester_key_.c_str(), "w"));
        ASSERT_TRUE(cert && PEM_write_bio_X509(cert.get(), ids().tester.cert.get()));
        // No cipher is given, so the key is written unencrypted and the signing tool needs no
        // password.
        ASSERT_TRUE(key && PEM_write_bio_PrivateKey(key.get(), ids().tester.key.get(), nullptr, nullptr, 0,
                                                    nullptr, nullptr));
    }
    void TearDown() override {
        // Restores the reader before the base class cleans up, the reverse of the order in SetUp.
        host::trust::set_embedded_signature_reader(old_reader_);
        TrustedListCabinet::TearDown();
    }

    // gcab packs the entries (file name → bytes); osslsigncode signs the cabinet with a
    // leaf of the build's CA that only the new list accepts.
    fs::path osslsigned_cabinet(const std::string& name, const std::map<std::string, std::string>& entries) {
        // The entries, the unsigned cabinet and the signed one have separate names, so several
        // cabinets can be made in one test.
        fs::path src = dir_ / (name + ".d"), plain = dir_ / (name + ".plain"), out = dir_ / name;
        fs::create_directories(src);
        std::vector<std::string> argv = {"gcab", "-c", "-z", "-n", plain.string()};
        // The map hands the entries over sorted by name, whatever order the test wrote them in:
        // notes.txt is packed before trusted.js.
        for (const auto& [file, bytes] : entries) {
            write_file(src / file, bytes);
            argv.push_back((src / file).string());
        }
        auto made = halvo::testing::run(argv);
        // EXPECT and not ASSERT, because an ASSERT returns without a value and this function has
        // to return a path.
        EXPECT_EQ(made.exit_code, 0) << made.err;
        auto signed_ = halvo::testing::run({"osslsigncode", "sign", "-certs", tester_cert_.string(), "-key",
                                            tester_key_.string(), "-ac", (kSigning / "chain.pem").string(), "-h",
                                            "sha256", "-in", plain.string(), "-out", out.string()});
        EXPECT_EQ(signed_.exit_code, 0) << signed_.err;
        // Makes sure that no detached signature exists, so a passing check must have used the one
        // inside. The path is copied first, as += would change it.
        EXPECT_FALSE(fs::exists(fs::path(out) += ".sig"));
        return out;
    }
};

TEST_F(TrustedListSignedCabinet, AnAuthenticodeSignedCabinetInstallsItsNewerListAndCountsAsTrusted) {
    LogCapture log;
    ASSERT_TRUE(log.installed());
    fs::path cab = osslsigned_cabinet("update.cab", {{"trusted.js", v12_}, {"notes.txt", "other entry\n"}});
    EXPECT_FALSE(trusted(list_, wide(cab)));  // not a name the built-in values accept
    EXPECT_TRUE(trusted_or_cabinet(cab)) << log.dump();
    EXPECT_EQ(read_file(list_file_), v12_);
    EXPECT_EQ(list_.version(), 12u);
    // The same file and the same check as before the update, with the opposite answer: list 12
    // names the signer.
    EXPECT_TRUE(trusted(list_, wide(cab)));
    EXPECT_TRUE(tmp_empty());
}

TEST_F(TrustedListSignedCabinet, ATamperedCabinetOrOneWithAnUnsignedListInstallsNothing) {
    fs::path tampered = osslsigned_cabinet("tampered.cab", {{"trusted.js", v12_}});
    // The signature is part of this file, so the change has to hit bytes that it covers and not
    // the signature itself.
    std::string bytes = read_file(tampered);
    bytes[60] = static_cast<char>(bytes[60] ^ 0x01);  // the folder record, after the header's reserve
    write_file(tampered, bytes);
    // Version and names would do for an update; the list lacks only its signature block, while the
    // cabinet around it is signed.
    fs::path unsigned_list =
        osslsigned_cabinet("unsigned.cab", {{"trusted.js", list_text(12, {"TARVEX, INC.", "Tarvex Testing Ltd"})}});

    // The two refusals come from different stages: the first cabinet is rejected before its
    // entries count, the second only when its list is checked.
    for (const auto& [cab, why] : {std::pair{tampered, std::u16string(u"its signature is refused")},
                                   std::pair{unsigned_list, std::u16string(u"its trusted.js is not installed")}}) {
        SCOPED_TRACE(cab.string());
        LogCapture log;
        ASSERT_TRUE(log.installed());
        EXPECT_FALSE(trusted_or_cabinet(cab));
        EXPECT_TRUE(log.has(ETWLogging::LevelWarning,
                            u"The trusted-module list is not updated from cabinet " + wide(cab) + u": " + why))
            << log.dump();
        EXPECT_EQ(read_file(list_file_), v8_);
        EXPECT_EQ(list_.version(), 8u);
        EXPECT_TRUE(tmp_empty());
    }
}

// Cabinet.dll comes through the verified load: a changed library is not used.
TEST_F(TrustedListCabinet, ATamperedCabinetLibraryIsNotUsed) {
    fs::path install = dir_ / "install";
    fs::create_directories(install);
    // A private copy, so the staged library that other tests use is not damaged.
    copy_library(staging() / "libCabinet.so", install / "libCabinet.so");
    flip_byte(install / "libCabinet.so");
    const char* old = std::getenv("HALVO_INSTALL");
    // Copied at once, because the pointer from getenv may no longer be valid after the variable is
    // changed.
    std::string saved = old ? old : "";
    halvo::testing::set_env("HALVO_INSTALL", install.c_str());
    LogCapture log;
    ASSERT_TRUE(log.installed());
    fs::path cab = cabinet("update.cab", {{"trusted.js", v12_}}, &ids().tester);
    {
        // Asks the wrapper itself first, to show that the library is what fails. The scope ends
        // its life before the full path is tried.
        Keelbase::cabinet_api api;
        EXPECT_FALSE(api.usable());
    }
    EXPECT_FALSE(trusted_or_cabinet(cab));
    halvo::testing::set_env("HALVO_INSTALL", saved.c_str());
    EXPECT_TRUE(log.has(ETWLogging::LevelWarning, u"The trusted-module list is not updated from cabinet " + wide(cab) +
                                                      u": Cabinet.dll cannot be used."))
        << log.dump();
    EXPECT_EQ(read_file(list_file_), v8_);
    // The same cabinet is accepted once the install folder is back, so nothing but the changed
    // library caused the refusal.
    EXPECT_TRUE(trusted_or_cabinet(cab));  // the signed library
}

// Another process installed a newer list: the file changes under a loaded list.
class TrustedListAnnounced : public TrustedList {
  protected:
    std::u16string by_tester_;
    // The order makes the situation: version 8 is loaded, then version 9 replaces the file behind
    // its back. Memory and disk disagree until something makes the list reload.
    void SetUp() override {
        by_tester_ = signed_module(dir_.path(), "tester.bin", ids().tester);
        write_list(signed_list(list_text(8, {"TARVEX, INC."})));
        ASSERT_TRUE(list_.load());
        write_list(signed_list(list_text(9, {"Tarvex Testing Ltd"})));
    }
    // Where an announcement is looked for, below the private root's run folder, so a marker made
    // in one test is not seen by another.
    fs::path marker() const { return root_.run() / "atoms" / "67136527-5D6B-4AC9-865B-3E392E982420"; }
    trusted_list list_{list_path_};
};

TEST_F(TrustedListAnnounced, AMarkerThatIsNotRootsIsIgnored) {
    fs::create_directories(marker().parent_path());
    write_file(marker(), "");
    if (halvo::testing::is_root()) {
        // A file created by root would be a valid marker, so it is given to another user. When the
        // tests run as an ordinary user the file already belongs to someone other than root.
        ASSERT_EQ(::chown(marker().c_str(), 65534, 65534), 0);
    }
    EXPECT_FALSE(Keelbase::trusted_list_change_announced());
    // List 9 on disk would accept this module. The failure and the unchanged version 8 show that
    // the file was not read again.
    EXPECT_FALSE(trusted(list_, by_tester_));
    EXPECT_EQ(list_.version(), 8u);
}

// A suite of its own for the tests that need root, since only root can make a marker that is
// believed.
class RootTrustedListAnnounced : public TrustedListAnnounced {};

TEST_F(RootTrustedListAnnounced, RootsMarkerMakesAFailedCheckReload) {
    HALVO_REQUIRE_ROOT();
    // Without an announcement a failed check keeps using version 8, although the newer file is
    // already there.
    EXPECT_FALSE(trusted(list_, by_tester_));
    Keelbase::announce_trusted_list_change();
    EXPECT_TRUE(Keelbase::trusted_list_change_announced());
    // The check fails with list 8, finds the announcement, reloads version 9 and is repeated with
    // it, all within this one call.
    EXPECT_TRUE(trusted(list_, by_tester_));
    EXPECT_EQ(list_.version(), 9u);

    // A folder others may write to could hold anyone's marker.
    ASSERT_EQ(::chmod(marker().parent_path().c_str(), 0777), 0);
    // The marker itself is still root's and unchanged; the permissions of its folder alone make it
    // worthless.
    EXPECT_FALSE(Keelbase::trusted_list_change_announced());
}

TEST_F(RootTrustedListAnnounced, TheMarkerReloadsOnlyAListFileThatChanged) {
    HALVO_REQUIRE_ROOT();
    // List 9 names the tester only, so this module keeps failing. That is needed here, as a failed
    // check is what leads to a reload.
    std::u16string by_maker = signed_module(dir_.path(), "maker.bin", ids().sibling);
    Keelbase::announce_trusted_list_change();
    ASSERT_TRUE(trusted(list_, by_tester_));  // the new file is read once
    ASSERT_EQ(list_.version(), 9u);

    // The marker stays, but the file is the one already read: a failed check neither reads
    // it again nor waits for its lock (an installer holds it while it replaces the file).
    int fd = ::open(list_file_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // Runs on another thread so that a blocked check can be noticed. The async policy matters, as
    // a deferred call would never become ready during the wait.
    auto check = std::async(std::launch::async, [&] { return trusted(list_, by_maker); });
    bool answered = check.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    ::close(fd);  // lets a waiting reader go on, so the test ends either way
    EXPECT_TRUE(answered) << "a failed check waited for the unchanged list file";
    EXPECT_FALSE(check.get());
    EXPECT_EQ(list_.version(), 9u);

    // A changed file is read again.
    write_list(signed_list(list_text(10, {"TARVEX, INC."})));
    // No second announcement was made: the marker from before is still there, and the changed file
    // is enough for the reload.
    EXPECT_TRUE(trusted(list_, by_maker));
    EXPECT_EQ(list_.version(), 10u);
}

// Checks the list delivered with the build against the certificates that the build uses, so a
// change to one without the other is noticed.
TEST_F(TrustedList, TheShippedListLoadsFromTheInstallFolder) {
    fs::path shipped = halvo::testing::staging_install_dir() / "common/Tarvex/Platform/Core/trusted.js";
    EXPECT_EQ(trusted_list::default_path(), wide(shipped));
    trusted_list list(trusted_list::default_path());
    ASSERT_TRUE(list.load());
    // Above the minimum of 7, so the two checks at the end are decided by this list and not by the
    // built-in values.
    EXPECT_EQ(list.version(), 8u);
    auto sections = list.sections();
    EXPECT_EQ(sections[u"ORG"], std::vector<std::u16string>{std::u16string(host::trust::kBuildSignerName)});
    // A single root, written as the lower-case digits that hex() gives.
    EXPECT_EQ(sections[u"SHA"],
              std::vector<std::u16string>{host::text::to_utf16(hex(host::trust::pinned_root_sha1()))});
    // The build's own libraries pass with it.
    EXPECT_TRUE(trusted(list, wide(fs::path(HALVO_TRUSTED_COM_INPROC))));
    // Signed under the same root as the build, so the refusal comes from the name, which the list
    // does not have.
    EXPECT_FALSE(trusted(list, signed_module(dir_.path(), "tester.bin", ids().tester)));
}

}  // namespace trusted_modules_test
