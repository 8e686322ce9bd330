#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include "reputation/utils/authenticode/digest.h"
#include "reputation/utils/authenticode/pkcs7.h"
#include "reputation/utils/authenticode/tests/test_support.h"

namespace Tarvex::LibTrust {
namespace {

using authenticode_test::Bytes;
using authenticode_test::find_bytes;
using authenticode_test::read_fixture;
using authenticode_test::reader_over;

struct Parsed {
    bool ok = false;
    std::uint64_t consumed = 0;
    std::unique_ptr<EmbeddedSignature> signature;
};

Parsed parse(const Bytes& blob, std::uint64_t maxDepth = 1) {
    Parsed parsed;
    parsed.signature = std::make_unique<EmbeddedSignature>(0, maxDepth);
    auto reader = reader_over(blob);
    parsed.ok = parsed.signature->Parse(reader);
    parsed.consumed = reader.Position();
    return parsed;
}

Bytes indirect_digest() {
    Bytes digest(32);
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i);
    return digest;
}

TEST(Pkcs7SignedData, ParsesAndVerifiesASignedBlob) {
    const Bytes blob = read_fixture("signed.der");
    const auto parsed = parse(blob);
    ASSERT_TRUE(parsed.ok);
    const auto& s = *parsed.signature;
    EXPECT_EQ(parsed.consumed, blob.size());
    EXPECT_EQ(s.digestId, DigestSHA256);
    EXPECT_EQ(s.indirectDataDigest, indirect_digest());
    EXPECT_EQ(s.contentDigest, s.messageDigest);
    EXPECT_EQ(s.signatureKeyType, KeyRsa);
    ASSERT_EQ(s.certificates.size(), 2u);
    ASSERT_NE(s.signerCertificate, nullptr);
    ASSERT_NE(s.issuerCertificate, nullptr);
    EXPECT_EQ(s.signerCertificate->serialNumber, "012a");
    EXPECT_EQ(s.signerSerial, "012a");
    EXPECT_EQ(GetDisplayName(s.signerCertificate->subject), "Halvo Test Code Signing");
    EXPECT_EQ(GetDisplayName(s.issuerCertificate->subject), "Halvo Test Intermediate");
    EXPECT_TRUE(s.nestedSignatures.empty());
}

// A PE image's signature as the Authenticode signing tool writes it: the content is a
// SEQUENCE digested over its content octets, with SpcSpOpusInfo among the attributes.
TEST(Pkcs7SignedData, ParsesAnAuthenticodeSigningToolSignature) {
    const Bytes blob = read_fixture("authenticode.der");
    const auto parsed = parse(blob);
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.consumed, blob.size());
    EXPECT_EQ(parsed.signature->digestId, DigestSHA256);
    EXPECT_EQ(parsed.signature->indirectDataDigest.size(), 32u);
    ASSERT_NE(parsed.signature->issuerCertificate, nullptr);
    EXPECT_EQ(parsed.signature->signerCertificate->serialNumber, "012a");

    // With a nested SHA-1 signature, parsed and verified with its own certificates.
    const auto nested = parse(read_fixture("authenticode_nested.der"));
    ASSERT_TRUE(nested.ok);
    ASSERT_EQ(nested.signature->nestedSignatures.size(), 1u);
    const auto& inner = static_cast<const EmbeddedSignature&>(*nested.signature->nestedSignatures[0]);
    EXPECT_EQ(inner.digestId, DigestSHA1);
    EXPECT_EQ(inner.indirectDataDigest.size(), 20u);
    EXPECT_NE(inner.issuerCertificate, nullptr);
    // Tampering with the nested signature's signed content fails the whole.
    Bytes tampered = read_fixture("authenticode_nested.der");
    const auto at = find_bytes(tampered, inner.indirectDataDigest);
    ASSERT_NE(at, std::string::npos);
    tampered[at] ^= 1;
    EXPECT_FALSE(parse(tampered).ok);
    EXPECT_TRUE(parse(tampered, 0).ok);  // unless it is past the depth that is read
}

TEST(Pkcs7SignedData, IssuerWalk) {
    // The self-signed root in the set is checked with its own key and walked once.
    const auto with_root = parse(read_fixture("signed_root.der"));
    ASSERT_TRUE(with_root.ok);
    EXPECT_EQ(with_root.signature->certificates.size(), 3u);
    ASSERT_NE(with_root.signature->issuerCertificate, nullptr);
    EXPECT_EQ(GetDisplayName(with_root.signature->issuerCertificate->subject),
              "Halvo Test Intermediate");
    // Without the issuer the signature verifies and names no issuer.
    const auto leaf_only = parse(read_fixture("signed_leafonly.der"));
    ASSERT_TRUE(leaf_only.ok);
    EXPECT_NE(leaf_only.signature->signerCertificate, nullptr);
    EXPECT_EQ(leaf_only.signature->issuerCertificate, nullptr);
    // Without the signer's certificate it fails.
    EXPECT_FALSE(parse(read_fixture("signed_nocerts.der")).ok);
}

// Ten CA certificates of one name and key, each issuing every other: a walk that goes
// again through each path would need 10! signature checks, one that checks each
// certificate under each candidate 111. Each certificate is checked once under the one
// key: the signer's signature, the leaf and the ten CAs.
TEST(Pkcs7SignedData, SameNameIssuersAreCheckedOncePerPair) {
    const auto parsed = parse(read_fixture("signed_loop.der"));
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.signature->certificates.size(), 11u);
    ASSERT_NE(parsed.signature->issuerCertificate, nullptr);
    // The last of the issuers in set order.
    EXPECT_EQ(parsed.signature->issuerCertificate->serialNumber, "0a");
    EXPECT_EQ(parsed.signature->checks->verifications, 12u);
    // Seventeen issuers of one name are more than a walk takes.
    static_assert(PKCS7SignedData::kMaxIssuerCandidates == 16);
    EXPECT_FALSE(parse(read_fixture("signed_loop17.der")).ok);
}

// The blob with its certificate set replaced by the leaf and `copies` copies of the
// intermediate (the blob's outer elements have indefinite lengths, so only the set's
// own length changes).
Bytes with_certificates(std::size_t copies) {
    const Bytes blob = read_fixture("signed.der");
    const Bytes leaf = read_fixture("leaf.der"), inter = read_fixture("inter.der");
    const std::size_t at_leaf = find_bytes(blob, leaf), at_inter = find_bytes(blob, inter);
    EXPECT_NE(at_leaf, std::string::npos);
    EXPECT_NE(at_inter, std::string::npos);
    const std::size_t first = std::min(at_leaf, at_inter);
    const std::size_t end = first + leaf.size() + inter.size();
    Bytes set = leaf;
    for (std::size_t i = 0; i < copies; ++i) set.insert(set.end(), inter.begin(), inter.end());
    Bytes out(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(first) - 4);
    out.insert(out.end(), {0xA0, 0x83, static_cast<std::uint8_t>(set.size() >> 16),
                           static_cast<std::uint8_t>(set.size() >> 8),
                           static_cast<std::uint8_t>(set.size())});
    out.insert(out.end(), set.begin(), set.end());
    out.insert(out.end(), blob.begin() + static_cast<std::ptrdiff_t>(end), blob.end());
    return out;
}

TEST(Pkcs7SignedData, AtMostAHundredCertificates) {
    const auto hundred = parse(with_certificates(99));
    ASSERT_TRUE(hundred.ok);
    EXPECT_EQ(hundred.signature->certificates.size(), 2u);  // the copies are one certificate
    EXPECT_FALSE(parse(with_certificates(100)).ok);
}

TEST(Pkcs7SignedData, TamperedBytesAreRefused) {
    const Bytes blob = read_fixture("signed.der");
    const auto flip = [&](std::size_t at) {
        Bytes copy = blob;
        copy[at] ^= 0x01;
        return copy;
    };
    const std::size_t digest_at = find_bytes(blob, indirect_digest());
    const std::string cn = "Halvo Test Code Signing";
    const std::size_t cn_at = find_bytes(blob, Bytes(cn.begin(), cn.end()));
    // The leaf's subject comes after its issuer name; the signer lookup (issuer, serial) still
    // matches, but the intermediate's signature over the leaf no longer does.
    ASSERT_NE(digest_at, std::string::npos);
    ASSERT_NE(cn_at, std::string::npos);
    struct Case {
        const char* what;
        Bytes bytes;
    };
    const Case cases[] = {
        {"signed content", flip(digest_at)},
        {"signer certificate", flip(cn_at)},
        {"signature value", flip(blob.size() - 10)},
        {"cut short", Bytes(blob.begin(), blob.end() - 2)},
    };
    for (const auto& c : cases) EXPECT_FALSE(parse(c.bytes).ok) << c.what;
}

// Bytes with the last occurrence of `from` replaced by `to` (same length).
Bytes patched_last(Bytes blob, const Bytes& from, const Bytes& to) {
    auto it = std::find_end(blob.begin(), blob.end(), from.begin(), from.end());
    EXPECT_NE(it, blob.end());
    if (it != blob.end()) std::copy(to.begin(), to.end(), it);
    return blob;
}

TEST(Pkcs7SignedData, RefusesFieldsOutsideTheProfile) {
    const Bytes blob = read_fixture("authenticode.der");
    ASSERT_TRUE(parse(blob).ok);
    const Bytes rsa{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
    const Bytes sha1_rsa{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05};
    const Bytes sha256{0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
    const Bytes sha384{0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
    // SignedData: SEQUENCE (30 82 .. ..) then version 1 at offset 19.
    ASSERT_EQ((Bytes(blob.begin() + 19, blob.begin() + 26)), (Bytes{0x30, 0x82, blob[21], blob[22], 0x02, 0x01, 0x01}));
    Bytes version6 = blob;
    version6[25] = 6;
    // The SignerInfo's version: SET (31 82 ..), SEQUENCE (30 82 ..), INTEGER 1.
    const auto signer_version = [&](std::uint8_t v) {
        Bytes b = blob;
        for (std::size_t i = 0; i + 11 <= b.size(); ++i)
            if (b[i] == 0x31 && b[i + 1] == 0x82 && b[i + 4] == 0x30 && b[i + 5] == 0x82 &&
                b[i + 8] == 0x02 && b[i + 9] == 0x01 && b[i + 10] == 0x01 &&
                i + 4 + (std::size_t{b[i + 2]} << 8 | b[i + 3]) == b.size())
                b[i + 10] = v;
        return b;
    };
    struct Case {
        const char* what;
        Bytes bytes;
    };
    const Case cases[] = {
        {"SignedData version 6", version6},
        {"SignerInfo version 3", signer_version(3)},
        // The same identifier is a digest algorithm elsewhere, but not a key algorithm.
        {"sha1WithRSAEncryption as the signature algorithm", patched_last(blob, rsa, sha1_rsa)},
        // The SignerInfo's digest algorithm no longer that of digestAlgorithms.
        {"SignerInfo digest algorithm differs", patched_last(blob, sha256, sha384)},
    };
    for (const auto& c : cases) EXPECT_FALSE(parse(c.bytes).ok) << c.what;
    EXPECT_NE(signer_version(3), blob);
}

TEST(Pkcs7SignedData, RefusesFormsOutsideTheProfile) {
    // Content as a primitive OCTET STRING directly inside [0].
    EXPECT_FALSE(parse(read_fixture("signed_primitive.der")).ok);
    // An EC signer's SignerInfo names ecdsa-with-SHA256, a combined algorithm.
    EXPECT_FALSE(parse(read_fixture("signed_ec.der")).ok);
}

// DigestInfo encodings signed with a key made here: only the exact DER of the digest's
// own identifier, with NULL or absent parameters, verifies.
TEST(Pkcs7SignedData, RsaDigestInfoMustBeExact) {
    std::unique_ptr<RSA, decltype(&RSA_free)> rsa(RSA_new(), RSA_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> f4(BN_new(), BN_free);
    ASSERT_TRUE(rsa && f4 && BN_set_word(f4.get(), RSA_F4) == 1);
    ASSERT_EQ(RSA_generate_key_ex(rsa.get(), 1024, f4.get(), nullptr), 1);
    const BIGNUM *n = nullptr, *e = nullptr;
    RSA_get0_key(rsa.get(), &n, &e, nullptr);
    PublicKey key;
    key.rsaModulus.resize(static_cast<std::size_t>(BN_num_bytes(n)));
    key.rsaExponent.resize(static_cast<std::size_t>(BN_num_bytes(e)));
    BN_bn2bin(n, key.rsaModulus.data());
    BN_bn2bin(e, key.rsaExponent.data());
    const auto sign = [&](const Bytes& info) {
        SignatureValue value;
        value.rsa.resize(static_cast<std::size_t>(RSA_size(rsa.get())));
        EXPECT_GT(RSA_private_encrypt(static_cast<int>(info.size()), info.data(), value.rsa.data(),
                                      rsa.get(), RSA_PKCS1_PADDING),
                  0);
        return value;
    };
    const Bytes digest(20, 0x5A);
    const auto with = [&](Bytes prefix) {
        prefix.insert(prefix.end(), digest.begin(), digest.end());
        return prefix;
    };
    struct Case {
        const char* what;
        Bytes info;
        bool ok;
    };
    const Case cases[] = {
        {"NULL parameters", with({0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}), true},
        {"absent parameters", with({0x30, 0x1F, 0x30, 0x07, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x04, 0x14}), true},
        {"long-form length", with({0x30, 0x81, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}), false},
        {"indefinite length", [&] {
             Bytes b = with({0x30, 0x80, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14});
             b.insert(b.end(), {0x00, 0x00});
             return b;
         }(), false},
        {"sha1WithRSAEncryption as the digest", with({0x30, 0x25, 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05, 0x05, 0x00, 0x04, 0x14}), false},
        {"other parameters", with({0x30, 0x22, 0x30, 0x0A, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x01, 0x01, 0x00, 0x04, 0x14}), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VerifyRsa(DigestSHA1, digest, key, sign(c.info)), c.ok) << c.what;
    }
    Bytes other = digest;
    other.back() ^= 1;
    EXPECT_FALSE(VerifyRsa(DigestSHA1, other, key, sign(cases[0].info)));
    EXPECT_FALSE(VerifyRsa(DigestSHA256, Bytes(32, 0x5A), key, sign(cases[0].info)));
}

TEST(Pkcs7SignedData, IssuerRules) {
    // A self-signed signer need not be a CA; it is its own issuer.
    const auto self = parse(read_fixture("signed_self.der"));
    ASSERT_TRUE(self.ok);
    EXPECT_EQ(self.signature->issuerCertificate, self.signature->signerCertificate);
    // An issuer without the CA flag fails the signature.
    EXPECT_FALSE(parse(read_fixture("signed_notca.der")).ok);
    // A version 1 root has no CA flag: in the set, it fails the signature.
    EXPECT_FALSE(parse(read_fixture("signed_v1root.der")).ok);
    // Every certificate that names itself the issuer must verify, not just one.
    EXPECT_FALSE(parse(read_fixture("signed_twin.der")).ok);
}

Bytes tlv(std::uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    if (content.size() < 0x80) {
        out.push_back(static_cast<std::uint8_t>(content.size()));
    } else {
        out.insert(out.end(), {0x82, static_cast<std::uint8_t>(content.size() >> 8),
                               static_cast<std::uint8_t>(content.size())});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

const Bytes kNestedOid{0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x04, 0x01};

// A nested-signature attribute holding these ContentInfos.
Bytes nested_attribute(const Bytes& values) { return tlv(0x30, concat({kNestedOid, tlv(0x31, values)})); }

// signed.der (or a blob made from it) with unauthenticated attributes added to its
// SignerInfo: they are not signed, so the outer signature still holds. The blob ends with
// the SignerInfo SET (31 82 .. ..) holding one SignerInfo (30 82 .. ..), then three
// end-of-contents pairs.
Bytes with_unauthenticated(const Bytes& attributes, const Bytes& blob = read_fixture("signed.der")) {
    const std::size_t end = blob.size() - 6;
    for (std::size_t at = 0; at + 8 <= end; ++at) {
        const auto length = [&](std::size_t p) { return std::size_t{blob[p + 2]} << 8 | blob[p + 3]; };
        if (blob[at] != 0x31 || blob[at + 1] != 0x82 || at + 4 + length(at) != end ||
            blob[at + 4] != 0x30 || blob[at + 5] != 0x82 || at + 8 + length(at + 4) != end)
            continue;
        const Bytes signer_info(blob.begin() + static_cast<std::ptrdiff_t>(at) + 8,
                                blob.begin() + static_cast<std::ptrdiff_t>(end));
        Bytes out(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(at));
        const Bytes set = tlv(0x31, tlv(0x30, concat({signer_info, tlv(0xA1, attributes)})));
        out.insert(out.end(), set.begin(), set.end());
        out.insert(out.end(), blob.end() - 6, blob.end());
        return out;
    }
    ADD_FAILURE() << "no SignerInfo found";
    return {};
}

TEST(Pkcs7SignedData, NestedSignatures) {
    const Bytes inner = read_fixture("signed_root.der");
    Bytes bad_inner = inner;
    bad_inner[find_bytes(bad_inner, indirect_digest())] ^= 1;
    const auto nested = nested_attribute;

    const auto one = parse(with_unauthenticated(nested(inner)));
    ASSERT_TRUE(one.ok);
    ASSERT_EQ(one.signature->nestedSignatures.size(), 1u);
    const auto& first = *one.signature->nestedSignatures[0];
    EXPECT_EQ(first.depth, 1u);
    EXPECT_EQ(first.certificates.size(), 3u);  // its own set
    EXPECT_NE(first.issuerCertificate, nullptr);

    const auto two = parse(with_unauthenticated(nested(concat({inner, inner}))));
    ASSERT_TRUE(two.ok);
    EXPECT_EQ(two.signature->nestedSignatures.size(), 2u);

    EXPECT_FALSE(parse(with_unauthenticated(nested({}))).ok);         // an empty set
    EXPECT_FALSE(parse(with_unauthenticated(nested(bad_inner))).ok);  // a nested one fails
    // At the maximum depth the attribute is skipped unread.
    const auto skipped = parse(with_unauthenticated(nested(bad_inner)), 0);
    ASSERT_TRUE(skipped.ok);
    EXPECT_TRUE(skipped.signature->nestedSignatures.empty());
    // Other unauthenticated attributes (a counter-signature here) are skipped.
    const Bytes counter_signature{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x06};
    EXPECT_TRUE(parse(with_unauthenticated(
                          tlv(0x30, concat({counter_signature, tlv(0x31, {0x05, 0x00, 0xFF})}))))
                    .ok);
}

// Nested signatures count against one cap, their certificates against the top-level's,
// and a check made for one signature of the tree is not made again for another.
TEST(Pkcs7SignedData, NestedSignaturesAreBoundedAndShareTheirChecks) {
    const Bytes inner = read_fixture("signed_root.der");  // three certificates
    const auto copies = [&](std::size_t n) {
        Bytes out;
        for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), inner.begin(), inner.end());
        return out;
    };
    const std::size_t most = PKCS7SignedData::kMaxNestedSignatures;
    const auto one = parse(with_unauthenticated(nested_attribute(inner)));
    ASSERT_TRUE(one.ok);
    const auto full = parse(with_unauthenticated(nested_attribute(copies(most))));
    ASSERT_TRUE(full.ok);
    EXPECT_EQ(full.signature->nestedSignatures.size(), most);
    EXPECT_EQ(full.signature->checks->verifications, one.signature->checks->verifications);
    EXPECT_FALSE(parse(with_unauthenticated(nested_attribute(copies(most + 1)))).ok);

    static_assert(PKCS7SignedData::kMaxCertificates == 100);
    struct Case {
        std::size_t copies;  // of the intermediate, beside the leaf
        bool ok;
    } const cases[] = {{96, true}, {97, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.copies);
        EXPECT_EQ(parse(with_unauthenticated(nested_attribute(inner), with_certificates(c.copies))).ok, c.ok);
    }
}

Bytes to_bytes(const BIGNUM* bn, int width = 0) {
    Bytes out(static_cast<std::size_t>(width ? width : BN_num_bytes(bn)));
    if (width)
        BN_bn2binpad(bn, out.data(), width);
    else
        BN_bn2bin(bn, out.data());
    return out;
}

// ECDSA and DSA checks against signatures made here over a raw digest.
TEST(Pkcs7SignedData, EcdsaAndDsaVerifyRawDigests) {
    const Bytes digest(48, 0x33);  // SHA-384 sized, on P-256: the whole digest is passed
    struct Curve {
        int nid;
        std::uint32_t id;
        int width;
    };
    for (const Curve& curve : {Curve{NID_X9_62_prime256v1, CurveP256, 32},
                               Curve{NID_secp384r1, CurveP384, 48},
                               Curve{NID_secp521r1, CurveP521, 66}}) {
        std::unique_ptr<EC_KEY, decltype(&EC_KEY_free)> ec(EC_KEY_new_by_curve_name(curve.nid),
                                                           EC_KEY_free);
        ASSERT_TRUE(ec && EC_KEY_generate_key(ec.get()) == 1);
        std::unique_ptr<BIGNUM, decltype(&BN_free)> x(BN_new(), BN_free), y(BN_new(), BN_free);
        ASSERT_EQ(EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec.get()),
                                                  EC_KEY_get0_public_key(ec.get()), x.get(),
                                                  y.get(), nullptr),
                  1);
        PublicKey key;
        key.curve = curve.id;
        key.ecX = to_bytes(x.get(), curve.width);
        key.ecY = to_bytes(y.get(), curve.width);
        std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
            ECDSA_do_sign(digest.data(), static_cast<int>(digest.size()), ec.get()), ECDSA_SIG_free);
        ASSERT_TRUE(sig);
        SignatureValue value;
        value.r = to_bytes(ECDSA_SIG_get0_r(sig.get()));
        value.s = to_bytes(ECDSA_SIG_get0_s(sig.get()));
        EXPECT_TRUE(VerifyWithKey(DigestSHA384, digest, KeyEc, key, value)) << curve.nid;
        Bytes other = digest;
        other[0] ^= 1;
        EXPECT_FALSE(VerifyWithKey(DigestSHA384, other, KeyEc, key, value));
        SignatureValue empty;
        EXPECT_FALSE(VerifyWithKey(DigestSHA384, digest, KeyEc, key, empty));
        key.curve = 3;
        EXPECT_FALSE(VerifyWithKey(DigestSHA384, digest, KeyEc, key, value));
    }

    std::unique_ptr<DSA, decltype(&DSA_free)> dsa(DSA_new(), DSA_free);
    ASSERT_TRUE(dsa);
    ASSERT_EQ(DSA_generate_parameters_ex(dsa.get(), 1024, nullptr, 0, nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(DSA_generate_key(dsa.get()), 1);
    const Bytes sha1(20, 0x44);
    std::unique_ptr<DSA_SIG, decltype(&DSA_SIG_free)> sig(
        DSA_do_sign(sha1.data(), static_cast<int>(sha1.size()), dsa.get()), DSA_SIG_free);
    ASSERT_TRUE(sig);
    PublicKey key;
    key.dsaP = to_bytes(DSA_get0_p(dsa.get()));
    key.dsaQ = to_bytes(DSA_get0_q(dsa.get()));
    key.dsaG = to_bytes(DSA_get0_g(dsa.get()));
    key.dsaY = to_bytes(DSA_get0_pub_key(dsa.get()));
    const BIGNUM *r = nullptr, *s = nullptr;
    DSA_SIG_get0(sig.get(), &r, &s);
    SignatureValue value;
    value.r = to_bytes(r);
    value.s = to_bytes(s);
    EXPECT_TRUE(VerifyWithKey(DigestSHA1, sha1, KeyDsa, key, value));
    key.dsaP.clear();  // a key without parameters
    EXPECT_FALSE(VerifyWithKey(DigestSHA1, sha1, KeyDsa, key, value));
    EXPECT_FALSE(VerifyWithKey(DigestSHA1, sha1, KeyNone, key, value));
}

}  // namespace
}  // namespace Tarvex::LibTrust
