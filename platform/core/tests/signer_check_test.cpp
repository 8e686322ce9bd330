#include "host/trust/signer_check.h"

#include "host/win/errors.h"
#include "platform/core/tests/loading_test_support.h"

namespace signer_check_test {

namespace fs = std::filesystem;
using namespace loading_test_support;
using halvo::testing::TempDir;

// Identities under the build's CA, valid from the CA's first second: a code-signing
// leaf whose certificate expired one second later, a time-stamp authority, a current
// leaf with the maker's name and one with another name.
struct Identities {
    Identity ca = build_ca();
    std::time_t start = not_before(ca.cert.get());
    std::time_t now = std::time(nullptr);
    Identity expired = make_leaf("TARVEX, INC.", ca, start, start + 1, NID_code_sign);
    Identity tsa = make_leaf("TARVEX Time Stamping", ca, start, now + 86400 * 365, NID_time_stamp);
    Identity current = make_leaf("TARVEX, INC.", ca, start, now + 86400 * 365, NID_code_sign);
    Identity stranger = make_leaf("Someone Else", ca, start, now + 86400 * 365, NID_code_sign);
    Identity builder = build_signer();
};
Identities& ids() {
    static Identities* i = new Identities;
    return *i;
}

// A file and its detached signature in a temporary folder.
struct Signed {
    TempDir dir{"halvo-signer"};
    fs::path file = dir / "payload.bin";
    std::string content = "payload bytes of a module";
    explicit Signed(CMS_ContentInfo* cms) {
        halvo::testing::write_file(file, content);
        halvo::testing::write_file(fs::path(file) += ".sig", der(cms));
    }
    std::u16string path() const { return wide(file); }
    std::string signature() const { return halvo::testing::read_file(fs::path(file) += ".sig"); }
};

std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool maker_trusted(const std::u16string& path, const WCHAR* const* serials = nullptr) {
    return host::trust::is_signed_by_trusted_signer(path.c_str(), host::trust::maker_signer_names(),
                                                 host::trust::maker_root_thumbprints(),
                                                 host::trust::maker_root_thumbprint_count(),
                                                 serials ? serials : host::trust::maker_blocked_serials());
}

// The serial number of a certificate as block lists write it.
std::u16string serial_text(X509* c) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c), nullptr);
    char* hex = BN_bn2hex(bn);
    std::u16string out = host::text::to_utf16(hex);
    OPENSSL_free(hex);
    BN_free(bn);
    return out;
}

TEST(SignerCheck, CountersignatureTimeRescuesAnExpiredSignerOnlyWhenItVerifies) {
    auto& i = ids();
    struct {
        const char* what;
        std::optional<Counter> counter;
        HRESULT time_result;
        bool has_time;
        bool trusted;
    } cases[] = {
        {"no countersignature", std::nullopt, S_OK, false, false},
        {"valid countersignature", Counter::Valid, S_OK, true, true},
        // The stated time would make the expired certificate valid, but the
        // countersigner's signature does not verify: the time is never used.
        {"forged countersignature", Counter::ForgedSignature, TRUST_E_COUNTER_SIGNER, false, false},
        // Only a UTCTime counts; the chain is then checked now.
        {"generalized time", Counter::GeneralizedTime, S_OK, false, false},
    };
    for (const auto& c : cases) {
        CmsPtr cms = sign("payload bytes of a module", {&i.expired});
        if (c.counter) countersign(cms.get(), 0, i.tsa, i.start, *c.counter);
        Signed s(cms.get());
        std::optional<FILETIME> t;
        EXPECT_EQ(host::trust::countersignature_time(bytes(s.signature()), 0, t), c.time_result) << c.what;
        EXPECT_EQ(t.has_value(), c.has_time) << c.what;
        if (t) {
            EXPECT_EQ(host::win::unix_seconds_from_filetime(*t), i.start) << c.what;
        }
        EXPECT_EQ(maker_trusted(s.path()), c.trusted) << c.what;
    }
}

TEST(SignerCheck, CountersignerMustStampTimeAndChainToThePinnedRoot) {
    auto& i = ids();
    // A code-signing certificate is no time-stamp authority.
    CmsPtr cms = sign("payload bytes of a module", {&i.expired});
    countersign(cms.get(), 0, i.current, i.start, Counter::Valid);
    Signed s(cms.get());
    std::optional<FILETIME> t;
    EXPECT_EQ(host::trust::countersignature_time(bytes(s.signature()), 0, t), TRUST_E_COUNTER_SIGNER);
    EXPECT_FALSE(maker_trusted(s.path()));
    // A countersignature that does not verify fails even a signer that needs no time.
    CmsPtr current = sign("payload bytes of a module", {&i.current});
    countersign(current.get(), 0, i.tsa, i.start, Counter::ForgedSignature);
    Signed c(current.get());
    EXPECT_FALSE(maker_trusted(c.path()));
}

TEST(SignerCheck, NamesRootsAndSerialsOfTheSigner) {
    auto& i = ids();
    CmsPtr cms = sign("payload bytes of a module", {&i.current});
    Signed s(cms.get());
    const std::u16string path = s.path();
    EXPECT_TRUE(maker_trusted(path));
    // Any name and any root the chain check accepts.
    EXPECT_TRUE(host::trust::is_signed_by_trusted_signer(path.c_str(), nullptr, nullptr, 0, nullptr));
    // Names compare without case; another name is refused.
    const WCHAR* lower[] = {u"tarvex, inc.", nullptr};
    const WCHAR* others[] = {u"Someone Else", nullptr};
    EXPECT_TRUE(host::trust::is_signed_by_trusted_signer(path.c_str(), lower, nullptr, 0, nullptr));
    EXPECT_FALSE(host::trust::is_signed_by_trusted_signer(path.c_str(), others, nullptr, 0, nullptr));
    // A root that is not among the pinned thumbprints.
    BYTE other_root[20] = {1, 2, 3};
    const BYTE* pins[] = {other_root};
    EXPECT_FALSE(host::trust::is_signed_by_trusted_signer(path.c_str(), nullptr, pins, 1, nullptr));
    // The signer's serial blocked, in either case of letters.
    std::u16string serial = serial_text(i.current.cert.get());
    std::u16string lower_serial = serial;
    for (auto& ch : lower_serial) ch = static_cast<char16_t>(std::tolower(ch));
    const WCHAR* blocked[] = {lower_serial.c_str(), nullptr};
    EXPECT_FALSE(maker_trusted(path, blocked));

    // Not the maker's name, even under the maker's root.
    CmsPtr stranger = sign("payload bytes of a module", {&i.stranger});
    Signed t(stranger.get());
    EXPECT_FALSE(maker_trusted(t.path()));
    EXPECT_TRUE(host::trust::is_signed_by_trusted_signer(t.path().c_str(), others, nullptr, 0, nullptr));
}

TEST(SignerCheck, SecondSignerPassesWhenTheFirstIsBlocked) {
    auto& i = ids();
    CmsPtr cms = sign("payload bytes of a module", {&i.current, &i.builder});
    Signed s(cms.get());
    std::u16string first = serial_text(i.current.cert.get());
    std::u16string second = serial_text(i.builder.cert.get());
    const WCHAR* first_blocked[] = {first.c_str(), nullptr};
    const WCHAR* both_blocked[] = {first.c_str(), second.c_str(), nullptr};
    EXPECT_TRUE(maker_trusted(s.path(), first_blocked));
    EXPECT_FALSE(maker_trusted(s.path(), both_blocked));
}

TEST(SignerCheck, FilesThatFailTheWholeFileCheck) {
    auto& i = ids();
    CmsPtr cms = sign("payload bytes of a module", {&i.current});
    Signed changed(cms.get());
    halvo::testing::write_file(changed.file, "payload bytes of a modulE");
    EXPECT_FALSE(maker_trusted(changed.path()));

    TempDir dir;
    halvo::testing::write_file(dir / "unsigned.bin", "x");
    EXPECT_FALSE(maker_trusted(wide(dir / "unsigned.bin")));
    halvo::testing::write_file(dir / "garbage.bin", "x");
    halvo::testing::write_file(dir / "garbage.bin.sig", "not a signature");
    EXPECT_FALSE(maker_trusted(wide(dir / "garbage.bin")));
    EXPECT_FALSE(maker_trusted(wide(dir / "missing.bin")));
    EXPECT_FALSE(maker_trusted(u""));
    EXPECT_FALSE(host::trust::is_signed_by_trusted_signer(nullptr, nullptr, nullptr, 0, nullptr));

    // A library the build signed passes.
    EXPECT_TRUE(maker_trusted(wide(staging() / "libvyrdwta.so")));
}

TEST(SignerCheck, BlockedSerialsCompareMostSignificantByteFirstWithoutCase) {
    const BYTE serial[] = {0xEF, 0xCD, 0x00, 0x12};  // least significant first
    struct {
        const char16_t* entry;
        bool blocked;
    } cases[] = {
        {u"1200cdef", true}, {u"1200CDEF", true}, {u"efcd0012", false}, {u"200cdef", false}, {u"", false},
    };
    for (const auto& c : cases) {
        const WCHAR* list[] = {c.entry, nullptr};
        EXPECT_EQ(host::trust::serial_blocked(serial, 4, list), c.blocked) << narrow(c.entry);
    }
    EXPECT_FALSE(host::trust::serial_blocked(serial, 4, nullptr));
    const WCHAR* empty[] = {nullptr};
    EXPECT_FALSE(host::trust::serial_blocked(serial, 4, empty));
}

TEST(SignerCheck, CountersignatureTimeOfMalformedSignatures) {
    std::optional<FILETIME> t;
    std::string junk = "junk";
    EXPECT_EQ(host::trust::countersignature_time(bytes(junk), 0, t), CRYPT_E_ASN1_BADTAG);
    CmsPtr cms = sign("x", {&ids().current});
    std::string sig = der(cms.get());
    EXPECT_EQ(host::trust::countersignature_time(bytes(sig), 1, t), CRYPT_E_NOT_FOUND);
    EXPECT_EQ(host::trust::countersignature_time(bytes(sig), 0, t), S_OK);
    EXPECT_FALSE(t);
}

}  // namespace signer_check_test
