// The signed-file trust rules of the shipped content library over real PE files under the
// folder the drive map shows as D:, signed at run time with osslsigncode: by the build's
// signer (a chain to the pinned root), by a leaf named as the maker under another root, by
// roots made for the run (one of them a vendor the rules' lists name; both may be placed
// among the machine's code-signing roots), and by a leaf that signs itself. The engine host runs the
// event's rules; signatures, version resources and digests come from its attribute
// providers; profile and server values from a provider double registered with its data
// provider host, as the profiler and the communicator would answer them.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/fs/mounts.h"
#include "host/loader/loader.h"
#include "host/path/drives.h"
#include "host/paths/paths.h"
#include "reputation/engine/demo/tests/demo_support.h"
#include "reputation/engine/item_ids.h"
#include "reputation/engine/providers/host/data_provider.h"
#include "reputation/engine/rules/rules_host.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "rules/suspicious/tests/provider_double.h"
#include "testing/code_signing.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace Rvn;
using engine_demo::StartedHost;
using halvo::testing::CodeSigner;

constexpr std::uint32_t kGenericSigned = 196740, kSignedDrm = 196739, kSignedDriver = 196738,
                        kSignedUtility = 196737, kSignedApplication = 196734, kWebInstaller = 131223,
                        kNetworkFiles = 65594;
constexpr std::uint32_t kCertificateReputation = 0x202694;

const fs::path kSigning = HALVO_SIGNING_DIR;

enum class Signer { build, maker_name_other_root, issued, self_signed, vendor, none };

// The server's reputation of every certificate: the signature provider asks it of each
// certificate it evaluates.
class CertificateDouble {
  public:
    void register_with(IRvnDataProviderHost& host) {
        RvnDataProviderRegistrationType record;
        record.provider_number = 21;
        record.callback = &CertificateDouble::callback;
        record.object_kind = kObjectCertificate;
        record.attributes = &attribute_;
        record.count = 1;
        record.user_data = this;
        registered = host.RegisterProvider(&record) == kProviderDone;
    }
    std::uint32_t reputation = 0;  // 0: the server has none
    bool registered = false;

  private:
    static std::uint32_t callback(void* user, RuleRunRecord*, RvnItem, std::uint64_t, IRvnBaseObject*,
                                  IRvnFileStream*, RvnProviderDetails*, std::uint32_t* count,
                                  RvnItem** items) {
        auto* self = static_cast<CertificateDouble*>(user);
        *items = ComplexItemArray::allocate(1);
        (*items)[0].id = kCertificateReputation;
        (*items)[0].value.set_uint32(self->reputation);
        *count = 1;
        return 0;
    }
    RvnProviderAttribute attribute_{kCertificateReputation, ATTR_TYPE_UINT32};
};

// The signers and a PE file signed by each, made once for the test binary.
struct Signed {
    halvo::testing::TempDir temp{"halvo-trust-files"};
    std::map<Signer, fs::path> files;
    std::vector<fs::path> roots;  // of the signers issued by a root made for the run
    std::string error;

    Signed() {
        const fs::path d = temp.path();
        std::map<Signer, CodeSigner> signers{
            {Signer::build, {kSigning / "signer.pem", kSigning / "signer.key", kSigning / "chain.pem"}},
            {Signer::maker_name_other_root,
             {kSigning / "other-signer.pem", kSigning / "other-signer.key", kSigning / "other-chain.pem"}}};
        error = halvo::testing::make_issued_signer(
            OPENSSL, d, "issued", "/O=Halvo Trust Test Root/CN=Halvo Trust Root",
            "/O=Halvo Trust Works/CN=Halvo Trust Works", signers[Signer::issued]);
        if (error.empty())
            error = halvo::testing::make_self_signed_signer(
                OPENSSL, d, "self", "/O=Halvo Self/CN=Halvo Self Signer", signers[Signer::self_signed]);
        // A vendor the rules' signer lists name, issuer and subject in one group.
        if (error.empty())
            error = halvo::testing::make_issued_signer(
                OPENSSL, d, "vendor", "/O=Orvik/CN=Orvik External Issuing CA 7B",
                "/O=Orvik/CN=Orvik(R) Software Development Products", signers[Signer::vendor]);
        roots = {signers[Signer::issued].chain, signers[Signer::vendor].chain};
        files[Signer::none] = engine_demo::kPeFixture;
        for (auto& [signer, certificate] : signers) {
            if (!error.empty()) return;
            files[signer] = d / ("signed" + std::to_string(static_cast<int>(signer)) + ".exe");
            error =
                halvo::testing::sign_pe(OSSLSIGNCODE, certificate, engine_demo::kPeFixture, files[signer]);
        }
    }
};
const Signed& signed_files() {
    static Signed made;
    return made;
}

std::optional<RvnItem> attribute(IRvnBaseObject& object, std::uint32_t id) {
    RvnItem item;
    item.id = id;
    if (object.GetAttribute(item) != 0 || !item.value.has_value) return std::nullopt;
    return item;
}

using Values = std::map<std::uint32_t, std::uint64_t>;
Values with(Values v) {
    Values base{{RVN_ITEM_ID_ZTK_NETWORK_STATUS, 1},
                {RVN_ITEM_ID_ZTK_REPUTATION, 0},
                {RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, 0},
                {RVN_ITEM_ID_PROFILE_FEATURE_ENVIRONMENT_MASK, 0},
                {RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK, 0},
                {RVN_ITEM_ID_PROFILE_FEATURE_API_USAGE, 0},
                {RVN_ITEM_ID_PROFILE_FEATURE_FILE_SIZE, 40000}};
    for (auto& [id, value] : v) base[id] = value;
    return base;
}

class SignedFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(signed_files().error.empty()) << signed_files().error;
        host::path::DriveMap map = host::path::DriveMap::defaults();
        ASSERT_TRUE(map.set(u'D', drive_.path().string()));
        host::path::set_drive_map(map);
        // "\\SERVER\SHARE\" is a remote file system mounted on a folder of the test's.
        std::vector<host::fs::MountEntry> mounts = host::fs::MountTable::current()->mounts();
        host::fs::MountEntry share;
        share.id = 99999;
        share.root = "/";
        share.mount_point = share_.path().string();
        share.options = "rw";
        share.fstype = "cifs";
        share.source = "//SERVER/SHARE";
        mounts.push_back(share);
        host::fs::MountTable::set_current_for_tests(std::make_shared<const host::fs::MountTable>(
            std::move(mounts),
            [](std::uint32_t, std::uint32_t, const host::fs::MountEntry&) { return host::fs::BlockInfo{}; }));
        started_.emplace(fs::path(RULES_CONTENT));
        ASSERT_TRUE(started_->started);
        started_->host->data_provider_host(&data_);
        ASSERT_NE(data_, nullptr);
        // The communicator's values come from the doubles: the server provider gives them
        // up; the signature provider keeps its own.
        std::vector<RvnProviderAttribute> server{{kCertificateReputation, ATTR_TYPE_UINT32}};
        for (std::uint32_t id : suspicious_test::ProviderDouble::kIds)
            if (id != RVN_ITEM_ID_FILE_SIGNED_BITS && id != RVN_ITEM_ID_FILE_CERT_EFFECTIVE_REPUTATION)
                server.push_back({id, item_type(id)});
        RvnDataProviderRegistrationType record;
        record.attributes = server.data();
        record.count = static_cast<std::uint32_t>(server.size());
        data_->UnregisterProvider(&record);
        profile_.register_with(*data_);
        certificates_.register_with(*data_);
        ASSERT_TRUE(profile_.registered && certificates_.registered);
    }
    void TearDown() override {
        fs::remove_all(machine_roots());
        started_.reset();
        host::fs::MountTable::set_current_for_tests(nullptr);
        host::path::set_drive_map_source({});
    }

    // The file signed by `signer`, placed at `path` (a D: or "\\SERVER\SHARE\" path of
    // upper-case parts).
    std::u16string place(Signer signer, const std::u16string& path) {
        const std::u16string_view kShare = u"\\\\SERVER\\SHARE";
        const bool shared = path.starts_with(kShare);
        std::string linux_path = (shared ? share_ : drive_).path().string();
        for (char16_t c : path.substr(shared ? kShare.size() : 2))
            linux_path += c == u'\\' ? '/' : static_cast<char>(c);
        fs::create_directories(fs::path(linux_path).parent_path());
        fs::copy_file(signed_files().files.at(signer), linux_path, fs::copy_options::overwrite_existing);
        return path;
    }

    // The attributes, collected through the data provider host.
    void collect(RvnFileObject& object, std::initializer_list<std::uint32_t> ids) {
        for (std::uint32_t id : ids) {
            RvnItem item;
            item.id = id;
            RuleRunRecord record{};
            data_->Collect(&record, &object, &item, 1, nullptr, 0, 0);
        }
    }
    // The signed bits and the effective certificate's subject (null: none) the providers
    // give the file.
    void expect_signature(RvnFileObject& object, std::uint32_t bits, const char* subject) {
        collect(object, {RVN_ITEM_ID_FILE_SIGNED_BITS, RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT});
        auto signed_bits = attribute(object, RVN_ITEM_ID_FILE_SIGNED_BITS);
        ASSERT_TRUE(signed_bits);
        EXPECT_EQ(signed_bits->value.get_uint32(), bits);
        auto effective = attribute(object, RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT);
        ASSERT_EQ(effective.has_value(), subject != nullptr);
        if (effective) {
            const std::u16string text = effective->value.get_wstring();
            EXPECT_EQ(std::string(text.begin(), text.end()), subject);
        }
    }

    // The machine's code-signing roots, under the run's data folder.
    static fs::path machine_roots() { return host::paths::data_dir() / "trust" / "roots"; }
    // The roots made for the run among them (as an administrator places them), or none.
    static void trust_run_roots(bool placed) {
        fs::remove_all(machine_roots());
        if (!placed) return;
        fs::create_directories(machine_roots());
        fs::permissions(machine_roots(), fs::perms(0755));
        for (const fs::path& root : signed_files().roots) {
            fs::copy_file(root, machine_roots() / root.filename());
            fs::permissions(machine_roots() / root.filename(), fs::perms(0644));
        }
    }

    struct Run {
        std::uint32_t deciding = 0;
        std::uint16_t reputation = 0;
        std::uint16_t trial = 0;  // what a rule in evaluation recorded
    };
    // One rule of the shipped content's list for the event, run by the engine's rules
    // executor with the started host serving its calls. Alone, because the maker's own
    // files (the only chains the trust library trusts without machine roots) are judged
    // first by mandatory privilege, vendor and certificate rules of the same list.
    Run run(std::uint32_t rule, RvnFileObject& object, std::uint32_t event, Values values) {
        // The auto-run feature the profiler publishes on the object itself.
        if (auto found = values.find(RVN_ITEM_ID_PROFILE_FEATURE_AUTO_RUN_ENABLED); found != values.end()) {
            RvnItem item;
            item.id = found->first;
            item.value.set_uint64(found->second);
            object.SetAttribute(item);
            values.erase(found);
        }
        profile_.set(&object, std::move(values));
        RvnEventManager& manager = *started_->host->event_manager();
        auto get = reinterpret_cast<GetInterfaceFn>(GetProcAddress(manager.content_module(), "GetInterface"));
        void* p = nullptr;
        const RuleGetter* first = nullptr;
        std::uint32_t count = 0;
        EXPECT_TRUE(get && get(&p, kRulesInterface2) == 0 &&
                    static_cast<IRvnRules2*>(p)->GetRulesForEvent(event, &first, &count) == 0);
        std::vector<RuleGetter> getters;
        for (std::uint32_t i = 0; i < count; ++i) {
            IRvnRule* r = first[i]();
            if (r->GetId() == rule) getters.push_back(first[i]);
            r->Release();
        }
        EXPECT_EQ(getters.size(), 1u) << "rule " << rule << " in the list of event " << event;
        RuleRunRecord record{};
        record.event_id = event;
        RuleEventContext ctx{};
        ctx.runRecord = &record;
        std::vector<BetaRuleRecord> records;
        RuleExecutor({}, {}, {}, event, manager.GetSecurityLevel())
            .Execute(getters, ctx, manager, nullptr, &object, records);
        profile_.erase(&object);
        return {ctx.decidingRuleId, object.GetReputation(),
                records.empty() ? std::uint16_t{0} : records.back().reputation};
    }

    halvo::testing::TempDir drive_{"halvo-trust-d"}, share_{"halvo-trust-share"};
    std::optional<StartedHost> started_;
    std::shared_ptr<IRvnDataProviderHost> data_;
    suspicious_test::ProviderDouble profile_;
    CertificateDouble certificates_;
};

// What the providers read of each file: the chain to the pinned root is trusted (2); every
// other signature is listed untrusted (1) and gives no effective certificate, so a leaf
// that only names the maker reads as nobody; the version resource and digest are the
// file's own, on D: and on a share.
TEST_F(SignedFiles, ProvidersReadSignatureVersionAndDigest) {
    struct Case {
        Signer signer;
        std::uint32_t bits;
        const char* subject;  // null: no effective certificate
        const char16_t* path = u"D:\\TOOLS\\READ.EXE";
    };
    // On a share the embedded signature is read from the stream and its chain is not
    // checked: listed untrusted, with no effective certificate.
    for (const Case& c : {Case{Signer::build, 2, "TARVEX, INC."},
                          Case{Signer::maker_name_other_root, 1, nullptr}, Case{Signer::issued, 1, nullptr},
                          Case{Signer::self_signed, 1, nullptr}, Case{Signer::none, 0, nullptr},
                          Case{Signer::issued, 1, nullptr, u"\\\\SERVER\\SHARE\\TOOLS\\READ.EXE"}}) {
        SCOPED_TRACE(static_cast<int>(c.signer));
        const std::u16string path = place(c.signer, c.path);
        RvnFileObject object(path.c_str(), started_->host->file_access(), 0, QPID{});
        expect_signature(object, c.bits, c.subject);
        collect(object, {RVN_ITEM_ID_VERSION_RESOURCE_COMPANY_NAME, RVN_ITEM_ID_FILE_SHA1});
        auto company = attribute(object, RVN_ITEM_ID_VERSION_RESOURCE_COMPANY_NAME);
        ASSERT_TRUE(company);
        const std::u16string name = company->value.get_wstring();
        EXPECT_EQ(std::string(name.begin(), name.end()), "Halvo Demo Works");
        auto sha1 = attribute(object, RVN_ITEM_ID_FILE_SHA1);
        ASSERT_TRUE(sha1);
        const auto* p = static_cast<const std::uint8_t*>(sha1->value.get_buffer());
        EXPECT_EQ(std::vector<std::uint8_t>(p, p + sha1->value.length),
                  engine_demo::sha1_of(signed_files().files.at(c.signer)));
    }
}

// Per signed-file rule a file it trusts and one it does not: the trusting case decides
// with 85; the other leaves the file without a reputation. A leaf named as the maker under
// a root that is not the pinned one gains nothing where the maker's own signature is
// trusted. Then rules of the other groups over the same files: the web installer rule
// needs a known certificate of a trusted chain and the version resource the provider
// reads (company, product, both versions); the share rule trusts executables on
// "\\SERVER\SHARE\" (in evaluation: a recorded 70) but not in a key-generator folder
// or a screen saver.
TEST_F(SignedFiles, EachRuleTrustsItsFileAndNoOther) {
    constexpr std::uint32_t kAutoRun = RVN_ITEM_ID_PROFILE_FEATURE_AUTO_RUN_ENABLED;
    constexpr std::uint32_t kInstaller = RVN_ITEM_ID_PROFILE_FEATURE_INSTALLERTYPE;
    struct Case {
        const char* what;
        std::uint32_t rule;
        Signer signer;
        const char16_t* path;
        std::uint32_t certificate;  // the server's certificate reputation
        Values values;
        std::uint16_t reputation;  // kept; 0: none
        std::uint16_t trial = 0;   // recorded by a rule in evaluation
    };
    const Case cases[] = {
        {"generic: trusted chain, known certificate", kGenericSigned, Signer::build, u"D:\\TOOLS\\GEN.EXE",
         85, with({{RVN_ITEM_ID_ZTK_REPUTATION, 85}}), 85},
        {"generic: certificate below 50", kGenericSigned, Signer::build, u"D:\\TOOLS\\GEN.EXE", 20,
         with({{RVN_ITEM_ID_ZTK_REPUTATION, 85}}), 0},
        {"generic: maker's name, other root", kGenericSigned, Signer::maker_name_other_root,
         u"D:\\TOOLS\\GEN.EXE", 85, with({{RVN_ITEM_ID_ZTK_REPUTATION, 85}}), 0},
        {"generic: self-signed", kGenericSigned, Signer::self_signed, u"D:\\TOOLS\\GEN.EXE", 85,
         with({{RVN_ITEM_ID_ZTK_REPUTATION, 85}}), 0},
        {"generic: unsigned", kGenericSigned, Signer::none, u"D:\\TOOLS\\GEN.EXE", 85,
         with({{RVN_ITEM_ID_ZTK_REPUTATION, 85}}), 0},
        {"drm: in the cache folder", kSignedDrm, Signer::build,
         u"D:\\PROGRAMDATA\\MICROSOFT\\WINDOWS\\DRM\\CACHE\\DRM.DLL", 0,
         with({{RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, 0x100}}), 85},
        {"drm: without its static bit", kSignedDrm, Signer::build,
         u"D:\\PROGRAMDATA\\MICROSOFT\\WINDOWS\\DRM\\CACHE\\DRM.DLL", 0, with({}), 0},
        {"driver: in the drivers folder", kSignedDriver, Signer::build,
         u"D:\\WINDOWS\\SYSTEM32\\DRIVERS\\DRV.SYS", 0,
         with({{RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, 0x800}}), 85},
        {"driver: maker's name, other root", kSignedDriver, Signer::maker_name_other_root,
         u"D:\\WINDOWS\\SYSTEM32\\DRIVERS\\DRV.SYS", 0,
         with({{RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, 0x800}}), 0},
        {"driver: a root made for the run", kSignedDriver, Signer::issued,
         u"D:\\WINDOWS\\SYSTEM32\\DRIVERS\\DRV.SYS", 0,
         with({{RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, 0x800}}), 0},
        {"driver: outside the drivers folder", kSignedDriver, Signer::build,
         u"D:\\WINDOWS\\SYSTEM32\\DRV.SYS", 0, with({{RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, 0x800}}), 0},
        {"utility: located, not started automatically", kSignedUtility, Signer::build, u"D:\\TOOLS\\UTIL.EXE",
         0,
         with({{RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, 0x200},
               {RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK, 0x8},
               {kAutoRun, 0}}),
         85},
        {"utility: started automatically", kSignedUtility, Signer::build, u"D:\\TOOLS\\UTIL.EXE", 0,
         with({{RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, 0x200},
               {RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK, 0x8},
               {kAutoRun, 1}}),
         0},
        {"utility: maker's name, other root", kSignedUtility, Signer::maker_name_other_root,
         u"D:\\TOOLS\\UTIL.EXE", 0,
         with({{RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, 0x200},
               {RVN_ITEM_ID_PROFILE_FEATURE_LOCATION_MASK, 0x8},
               {kAutoRun, 0}}),
         0},
        {"application: program data", kSignedApplication, Signer::build, u"D:\\PROGRAMDATA\\VENDOR\\APP.EXE",
         85, with({}), 85},
        {"application: self-signed", kSignedApplication, Signer::self_signed,
         u"D:\\PROGRAMDATA\\VENDOR\\APP.EXE", 85, with({}), 0},
        {"application: outside the application locations", kSignedApplication, Signer::build,
         u"D:\\TOOLS\\APP.EXE", 85, with({}), 0},
        {"web installer: trusted chain, complete version resource", kWebInstaller, Signer::build,
         u"D:\\USERS\\A\\DOWNLOADS\\SETUP.EXE", 85, with({{kInstaller, 1}}), 70},
        {"web installer: not an installer", kWebInstaller, Signer::build,
         u"D:\\USERS\\A\\DOWNLOADS\\SETUP.EXE", 85, with({{kInstaller, 0}}), 0},
        {"web installer: maker's name, other root", kWebInstaller, Signer::maker_name_other_root,
         u"D:\\USERS\\A\\DOWNLOADS\\SETUP.EXE", 85, with({{kInstaller, 1}}), 0},
        {"share: a program", kNetworkFiles, Signer::none, u"\\\\SERVER\\SHARE\\TOOLS\\TOOL.EXE", 0, with({}),
         0, 70},
        {"share: key generator folder", kNetworkFiles, Signer::none, u"\\\\SERVER\\SHARE\\KEYGEN\\TOOL.EXE",
         0, with({}), 0},
        {"share: screen saver", kNetworkFiles, Signer::none, u"\\\\SERVER\\SHARE\\TOOLS\\TOOL.SCR", 0,
         with({}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        certificates_.reputation = c.certificate;
        const std::u16string path = place(c.signer, c.path);
        RvnFileObject object(path.c_str(), started_->host->file_access(), 0, QPID{});
        const Run r = run(c.rule, object, RVN_EVENT_LOAD_LIBRARY_PRE, c.values);
        EXPECT_EQ(r.reputation, c.reputation);
        EXPECT_EQ(r.deciding, c.reputation ? c.rule : 0u);
        EXPECT_EQ(r.trial, c.trial);
    }
}

// A root placed among the machine's code-signing roots gives the files signed under it
// trusted signed bits and an effective certificate: the vendor rule then trusts a vendor
// its lists name (issuer and subject of one group) and no other, and the signed-driver
// rule trusts the vendor's driver. Without the root neither file has an effective
// certificate, so neither rule trusts it.
TEST_F(SignedFiles, MachineRootsGiveForeignSignersAnEffectiveCertificate) {
    constexpr std::uint32_t kTrustedVendor = 65591;
    const Values driver = with({{RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, 0x800}});
    struct Case {
        const char* what;
        bool placed;
        std::uint32_t rule;
        Signer signer;
        const char16_t* path;
        const Values& values;
        const char* subject;  // null: no effective certificate
        std::uint16_t reputation;
    };
    const Values none = with({});
    const Case cases[] = {
        {"listed vendor, no root", false, kTrustedVendor, Signer::vendor, u"D:\\TOOLS\\V1.EXE", none, nullptr, 0},
        {"listed vendor, root placed", true, kTrustedVendor, Signer::vendor, u"D:\\TOOLS\\V2.EXE", none,
         "Orvik(R) Software Development Products", 99},
        {"unlisted vendor, root placed", true, kTrustedVendor, Signer::issued, u"D:\\TOOLS\\V3.EXE", none,
         "Halvo Trust Works", 0},
        {"driver, no root", false, kSignedDriver, Signer::vendor, u"D:\\WINDOWS\\SYSTEM32\\DRIVERS\\V4.SYS",
         driver, nullptr, 0},
        {"driver, root placed", true, kSignedDriver, Signer::vendor, u"D:\\WINDOWS\\SYSTEM32\\DRIVERS\\V5.SYS",
         driver, "Orvik(R) Software Development Products", 85},
    };
    certificates_.reputation = 85;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        trust_run_roots(c.placed);
        const std::u16string path = place(c.signer, c.path);
        RvnFileObject object(path.c_str(), started_->host->file_access(), 0, QPID{});
        expect_signature(object, c.placed ? 2u : 1u, c.subject);
        const Run r = run(c.rule, object, RVN_EVENT_LOAD_LIBRARY_PRE, c.values);
        EXPECT_EQ(r.reputation, c.reputation);
        EXPECT_EQ(r.deciding, c.reputation ? c.rule : 0u);
    }
}

// Feature 0x01 (this host's version has it) withholds the trust rules' 85 and 70 on post
// events: what is trusted before its load is not trusted after it.
TEST_F(SignedFiles, PostEventsWithholdTrust) {
    const Values driver = with({{RVN_ITEM_ID_PROFILE_FEATURE_STATIC_MASK, 0x800}});
    const Values installer = with({{RVN_ITEM_ID_PROFILE_FEATURE_INSTALLERTYPE, 1}});
    struct Case {
        std::uint32_t rule;
        const char16_t* path;
        const Values& values;
        std::uint32_t event;
        std::uint16_t reputation;
    };
    const char16_t* kDriver = u"D:\\WINDOWS\\SYSTEM32\\DRIVERS\\DRV.SYS";
    const char16_t* kSetup = u"D:\\USERS\\A\\DOWNLOADS\\SETUP.EXE";
    certificates_.reputation = 85;
    for (const Case& c : {Case{kSignedDriver, kDriver, driver, RVN_EVENT_LOAD_DRIVER_PRE, 85},
                          Case{kSignedDriver, kDriver, driver, RVN_EVENT_LOAD_DRIVER_POST, 0},
                          Case{kSignedDriver, kDriver, driver, RVN_EVENT_LOAD_LIBRARY_POST, 0},
                          Case{kWebInstaller, kSetup, installer, RVN_EVENT_CREATE_PROCESS_PRE, 70},
                          Case{kWebInstaller, kSetup, installer, RVN_EVENT_CREATE_PROCESS_POST, 0}}) {
        SCOPED_TRACE(testing::Message() << c.rule << " on " << c.event);
        const std::u16string path = place(Signer::build, c.path);
        RvnFileObject object(path.c_str(), started_->host->file_access(), 0, QPID{});
        const Run r = run(c.rule, object, c.event, c.values);
        EXPECT_EQ(r.reputation, c.reputation);
        EXPECT_EQ(r.deciding, c.reputation ? c.rule : 0u);
    }
}

}  // namespace
