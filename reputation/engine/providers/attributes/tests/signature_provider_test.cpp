/*
 * Runs the signature provider against in-memory hosts, caches and telemetry, then against the real
 * trust library over files on disk. A test registers a small certificate-reputation provider and
 * the signature provider with one host, and a Collect for an attribute then leads the host to the
 * provider that serves it. The signers are built by hand as linked CertSignInfo lists whose
 * certificate hashes repeat a single byte, and that byte is the key to the reputation the test
 * chose. The integration test differs by passing in a loaded validation control, which has to
 * outlive the provider using it.
 */
#include "reputation/engine/providers/attributes/signature_provider.h"

#include <openssl/bio.h>
#include <openssl/conf.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "host/loader/loader.h"
#include "host/trust/system_path.h"
#include "reputation/engine/providers/attributes/tests/doubles.h"
#include "reputation/engine/providers/attributes/tests/pe_builder.h"
#include "testing/testing.h"

namespace providers_test {
namespace {

namespace fs = std::filesystem;

// Certificate reputations by the first byte of the certificate's SHA-1.
class CertificateReputations final : public RvnDataProviderBase {
public:
    using RvnDataProviderBase::RvnDataProviderBase;
    // The served array is static, so the pointer put in the record stays valid after this call
    // returns.
    bool Register() override {
        static constexpr RvnProviderAttribute served[] = {{0x202694, ATTR_TYPE_UINT32}};
        const auto record = registration(2, RVN_ITEM_ID_CERT_HASH, kObjectCertificate, served, 1);
        return host().RegisterProvider(&record) == 0;
    }
    std::uint32_t Provide(RuleRunRecord*, RvnItem, std::uint64_t, IRvnBaseObject* object, IRvnFileStream*,
                          RvnProviderDetails*, std::uint32_t* count, RvnItem** items) override {
        RvnItem hash = typed(RVN_ITEM_ID_CERT_HASH);
        // An object without a certificate hash is refused before the payload is read, since the
        // next line dereferences it.
        if (object->GetAttribute(hash) != 0 || !hash.value.has_value) return 4;
        const std::uint8_t first = static_cast<const std::uint8_t*>(hash.value.payload)[0];
        // The block comes from ComplexItemArray and passes to the caller through items; nothing
        // here releases it.
        RvnItem* block = ComplexItemArray::allocate(1);
        block[0].id = 0x202694;
        // The map's operator[] inserts a zero for a byte the test didn't list, so an unlisted
        // certificate gets reputation 0 rather than a failure.
        block[0].value.set_uint32(reputations[first]);
        *count = 1;
        *items = block;
        return 0;
    }
    std::map<std::uint8_t, std::uint32_t> reputations;
};

// Returns a malloc'd copy including the terminator, so "Signer" takes 7 units, 14 bytes. The
// certificate thus owns separate text instead of pointing at a literal.
char16_t* copy_text(const char16_t* text) {
    const std::size_t n = std::char_traits<char16_t>::length(text) + 1;
    auto* out = static_cast<char16_t*>(std::malloc(n * sizeof(char16_t)));
    std::memcpy(out, text, n * sizeof(char16_t));
    return out;
}

// A signer whose one certificate (self-linked) has the SHA-1 bytes `id`; kind 1: its chain
// is trusted.
CertSignInfo* signer_of(std::uint8_t id, std::uint32_t kind = 1) {
    auto* signer = new CertSignInfo(kind);
    auto* c = new CertInfo;
    c->subjectName = copy_text(u"Signer");
    c->issuerName = copy_text(u"Issuer");
    // All 20 bytes take the same value, so id 2 gives a hash that prints as forty digits, 02
    // repeated, and its first byte alone finds the reputation.
    std::memset(c->certificateSha1, id, 20);
    c->issuer = c;
    // First and last are the same node: a chain of length one.
    signer->firstCertificate = signer->lastCertificate = c;
    return signer;
}

// Member order matters: the provider is declared last because it is built from the host, the cache
// and the telemetry, and so it is destroyed first, while they still exist. The constructor's body
// registers both providers once all members exist.
struct SignatureFixture {
    SignatureFixture() {
        EXPECT_TRUE(reputations.Register());
        EXPECT_TRUE(provider.Register());
    }
    std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
    MemoryCache cache;
    RecordingTelemetry telemetry;
    CertificateReputations reputations{host};
    // The last argument is the validation control; with null there, files count as unsigned.
    CDigisigDataProvider provider{host, &cache, &telemetry, nullptr, std::make_unique<FixedDigests>(), nullptr};
};

TEST(SignatureProvider, TheEffectiveSignerAndWhatEachReportCarries) {
    struct Case {
        // A reputation above 100 counts as out of range and cannot win, while 0 can: Case{101, 0}
        // picks the second signer with best 0.
        std::uint32_t first, second;
        std::uint32_t best;
        std::uint8_t effective;  // 0: none
        std::uint32_t first_kind = 1, second_kind = 1;
    };
    // An untrusted chain (kind 2) is evaluated and reported but never effective.
    for (const Case c : {Case{50, 85, 85, 2}, Case{85, 50, 85, 1}, Case{0, 30, 30, 2}, Case{101, 0, 0, 2},
                         Case{101, 40, 40, 2}, Case{85, 30, 30, 2, 2, 1}, Case{85, 90, 0, 0, 2, 2}}) {
        // A new fixture for each case starts the reports and the cached files at none, so the
        // counts of two below belong to this case.
        SignatureFixture f;
        f.reputations.reputations = {{1, c.first}, {2, c.second}};
        CertSignInfo* list = signer_of(1, c.first_kind);
        // The list order is also the order of evaluation: reports[0] is for id 1 and reports[1]
        // for id 2.
        list->next = signer_of(2, c.second_kind);
        auto effective = f.provider.choose_effective_signer(nullptr, u"C:\\s.exe", list);
        EXPECT_EQ(effective.best, c.best) << c.first << "/" << c.second;
        if (c.effective == 0) {
            EXPECT_EQ(effective.signer, nullptr);
            EXPECT_EQ(effective.object, nullptr);
        } else {
            ASSERT_NE(effective.signer, nullptr);
            EXPECT_EQ(effective.signer->firstCertificate->certificateSha1[0], c.effective);
        }
        // Each report names the certificate just evaluated, with its own reputation.
        ASSERT_EQ(f.telemetry.reports.size(), 2u);
        EXPECT_EQ(f.telemetry.reports[0].name, u"0101010101010101010101010101010101010101");
        EXPECT_EQ(f.telemetry.reports[1].name, u"0202020202020202020202020202020202020202");
        EXPECT_EQ(f.telemetry.reports[1].reputation, c.second > 100 ? 0 : c.second);
        // Both certificates are recorded against the file, including one whose chain is untrusted.
        EXPECT_EQ(f.cache.certificate_files.size(), 2u);
        // The release function takes a heap-held pointer to the list, hence the wrapper. It runs
        // last because the checks above read the chosen signer.
        auto* holder = new CertSignInfo*(list);
        release_signature_info(holder);
    }
}

TEST(SignatureProvider, CertificateTimesAndKnownUnsignedFiles) {
    // Times count 100-nanosecond ticks from 1601. The second value is the start of 1970 and gives
    // 0; adding 10,000,000 ticks gives 1. Anything earlier, such as 1000, is held at 0 instead of
    // wrapping to a huge unsigned number.
    EXPECT_EQ(filetime_to_unix_seconds(0), 0u);
    EXPECT_EQ(filetime_to_unix_seconds(116444736000000000ull), 0u);
    EXPECT_EQ(filetime_to_unix_seconds(116444736010000000ull), 1u);
    EXPECT_EQ(filetime_to_unix_seconds(1000), 0u);

    SignatureFixture f;
    auto io = std::make_shared<BytesIoManager>();
    io->files[u"C:\\u.exe"] = {'M', 'Z'};
    auto object = file_object(io, u"C:\\u.exe");
    RvnItem bits = typed(RVN_ITEM_ID_FILE_SIGNED_BITS);
    ASSERT_EQ(f.host->Collect(nullptr, object.get(), &bits, 1, nullptr, 0, 0), 0u);
    EXPECT_EQ(bits.value.get_uint32(), 0u) << "no trust library: unsigned";
    // Taken after the first collect, so the increase by one further down is due to the subject's
    // request alone.
    const int calls = f.host->calls[3];
    RvnItem subject = typed(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT);
    EXPECT_EQ(f.host->Collect(nullptr, object.get(), &subject, 1, nullptr, 0, 0), kProviderStillMissing);
    EXPECT_EQ(f.host->calls[3], calls + 1);
    // Starts at a value other than 0, so the final check proves that Provide wrote the count.
    std::uint32_t count = 7;
    RvnItem* items = nullptr;
    RvnItem key;
    key.id = RVN_ITEM_ID_NAME;
    key.value.set_wstring(u"C:\\u.exe");
    EXPECT_EQ(f.provider.Provide(nullptr, key, kObjectFile, object.get(), object->GetFileStream(), nullptr, &count,
                                 &items),
              0u);
    EXPECT_EQ(count, 0u) << "known unsigned: nothing computed";
}

// A global, because the finish callback is a plain C function pointer and its lambda can capture
// nothing.
int g_probe_finishes = 0;

// The signature provider shares OpenSSL with everything else in the process: its end
// must not unload what others configured.
TEST(SignatureProvider, DestroyingItLeavesOpenSslConfigured) {
    ASSERT_EQ(CONF_module_add("halvo_provider_probe", [](CONF_IMODULE*, const CONF*) { return 1; },
                              [](CONF_IMODULE*) { ++g_probe_finishes; }),
              1);
    // The key probe_conf names the section listing modules, and that section maps the probe module
    // to its own values. Loading it runs the probe's init callback, so a later unload would run
    // its finish callback.
    const char text[] = "probe_conf = probe_modules\n[probe_modules]\nhalvo_provider_probe = probe_values\n"
                        "[probe_values]\nx = 1\n";
    BIO* bio = BIO_new_mem_buf(text, -1);
    CONF* conf = NCONF_new(nullptr);
    ASSERT_EQ(NCONF_load_bio(conf, bio, nullptr), 1);
    ASSERT_EQ(CONF_modules_load(conf, "probe_conf", 0), 1);
    NCONF_free(conf);
    BIO_free(bio);
    { SignatureFixture f; }
    // The fixture has been built and destroyed by now; had its end unloaded OpenSSL's modules, the
    // count would be 1.
    EXPECT_EQ(g_probe_finishes, 0);
}

std::u16string wide(const fs::path& p) { return host::trust::system_path_from_linux(p).value(); }

// Through the staged trust library over files the build signed with osslsigncode.
TEST(SignatureProviderIntegration, SignedBitsOfSignedChangedAndUnsignedFiles) {
    HMODULE module = host::loader::load_library(halvo::testing::staging_install_dir() / "libvyrdwta.so").module;
    ASSERT_NE(module, nullptr);
    auto get = reinterpret_cast<NotComDllGetInterfaceFn>(GetProcAddress(module, "NotComDllGetInterface"));
    void* p = nullptr;
    ASSERT_EQ(get("DwtValidationControl2", &p), 0u);
    auto* control = static_cast<IDwtValidationControl*>(p);

    const fs::path fixtures = HALVO_EMBEDDED_FIXTURES;
    halvo::testing::TempDir dir;
    // An unsigned copy: the signed image with its certificate table entry cleared.
    Bytes image;
    {
        std::ifstream in(fixtures / "image_build.exe", std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GT(image.size(), 0x200u);
    std::uint32_t lfanew = 0;
    std::memcpy(&lfanew, &image[0x3C], 4);
    std::uint16_t magic = 0;
    std::memcpy(&magic, &image[lfanew + 24], 2);
    // The optional header starts 24 bytes past lfanew, after the 4-byte signature and 20-byte file
    // header. Its data directories start at 112 for PE32+ (0x20B) or 96 for PE32, and the
    // certificate table is entry 4 of 8 bytes each. With lfanew 128 and PE32+ this is 128 + 24 +
    // 112 + 32 = 296.
    const std::size_t security = lfanew + 24 + (magic == 0x20B ? 112 : 96) + 4 * 8;
    std::memset(&image[security], 0, 8);
    halvo::testing::write_file(dir / "unsigned.exe", std::string(image.begin(), image.end()));
    fs::copy_file("/bin/true", dir / "elf");

    struct Case {
        fs::path path;
        std::uint32_t bits;
    };
    {
        auto host = std::make_shared<TestHost>();
        MemoryCache cache;
        CertificateReputations reputations(host);
        ASSERT_TRUE(reputations.Register());
        CDigisigDataProvider provider(host, &cache, nullptr, nullptr, std::make_unique<FixedDigests>(), control);
        ASSERT_TRUE(provider.Register());
        auto io = std::make_shared<BytesIoManager>();
        for (const Case& c : {Case{fixtures / "image_build.exe", 2}, Case{fixtures / "image_other.exe", 1},
                              Case{dir / "unsigned.exe", 0}, Case{fixtures / "image_flipped.exe", 0},
                              Case{dir / "elf", 0}}) {
            const std::u16string name = wide(c.path);
            // The objects all hold the same two bytes in memory, so differing results have to come
            // from the real file that the control finds by its path.
            io->files[name] = {'M', 'Z'};
            auto object = file_object(io, name.c_str());
            RvnItem bits = typed(RVN_ITEM_ID_FILE_SIGNED_BITS);
            ASSERT_EQ(host->Collect(nullptr, object.get(), &bits, 1, nullptr, 0, 0), 0u) << c.path;
            EXPECT_EQ(bits.value.get_uint32(), c.bits) << c.path;
            RvnItem subject = typed(RVN_ITEM_ID_FILE_CERT_EFFECTIVE_PUBLIC_KEY_SUBJECT);
            if (c.bits == 2) {
                // Read straight from the object without another Collect: gathering the signed bits
                // already stored the subject there.
                ASSERT_EQ(object->GetAttribute(subject), 0u);
                EXPECT_EQ(std::u16string(subject.value.get_wstring()), u"TARVEX, INC.");
            } else {
                // The maker's name under another root is nobody's certificate.
                EXPECT_FALSE(object->GetAttribute(subject) == 0 && subject.value.has_value) << c.path;
            }
        }
    }
    // The block above has destroyed the provider, so nothing uses the control any longer. It must
    // be released before the library is freed, because its code lives in that library.
    control->Release();
    FreeLibrary(module);
}

}  // namespace
}  // namespace providers_test
