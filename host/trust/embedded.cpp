/*
 * Turns a file's signature into a detached message plus the bytes it signs, ready for verify. A
 * signature file is handed on as it stands; otherwise an installed reader opens the bytes as a
 * container, embedded_signature parses its PKCS #7 blob and picks the primary or a nested message,
 * and authenticode_message compares the file digest before it strips the content. Signers and
 * chains are not judged until verify. Files found unsigned go into a process-wide cache, keyed by
 * stamp and tied to the reader used. The reader has to be set before the first check, or files
 * without a signature file count as unsigned.
 */
#include "host/trust/embedded.h"

#include <dlfcn.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <unordered_map>

#include "host/trust/openssl_free.h"

namespace host::trust {
namespace {

// Constant-initialized, so a reader installed from another static initializer is not overwritten
// when this variable's own turn comes.
constinit std::atomic<EmbeddedSignatureReader> g_reader{nullptr};

// SPC_INDIRECT_DATA_OBJID: the content an Authenticode signature signs.
constexpr std::string_view kIndirectData = "1.3.6.1.4.1.311.2.1.4";
constexpr const char* kNestedSignature = "1.3.6.1.4.1.311.2.4.1";

using Pkcs7Ptr = OpenSslPtr<PKCS7, PKCS7_free>;
using SigPtr = OpenSslPtr<X509_SIG, X509_SIG_free>;
using ObjectPtr = OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;

// embedded is set on failures too, so content() on such a result gives the empty signed_content
// and not the file's bytes.
FileSignature failed(Status s, std::string detail) {
    FileSignature f;
    f.failure = s;
    f.detail = std::move(detail);
    f.embedded = true;
    return f;
}

// A nested index past the end also gives NoSignature, but that answer depends on the index. The
// extra flag marks the results that hold for every index, and file_signature caches no others.
FileSignature unsigned_file(std::string detail) {
    FileSignature f = failed(Status::NoSignature, std::move(detail));
    f.unsigned_file = true;
    return f;
}

// Files found unsigned, by stamp, each with the reader it was read with. Full, it starts
// again empty: mostly files gone or changed since.
class UnsignedFiles {
public:
    // An entry read with another reader counts as unknown but stays until keep overwrites it or
    // the map is emptied. The shared pointer keeps a result alive for its caller even if another
    // thread clears the map.
    std::shared_ptr<const FileSignature> find(const FileStamp& stamp, EmbeddedSignatureReader reader) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(stamp);
        if (it == entries_.end() || it->second.reader != reader) return nullptr;
        return it->second.signature;
    }
    void keep(const FileStamp& stamp, EmbeddedSignatureReader reader, const FileSignature& signature) {
        // The copy is made before the lock is taken, so its allocations do not hold up other
        // threads.
        auto kept = std::make_shared<const FileSignature>(signature);
        std::lock_guard lock(mutex_);
        // A stamp already present needs no new room. With 4096 entries kept, a known stamp
        // replaces its own entry, while a new one empties the map and is then the only entry.
        if (entries_.size() >= kUnsignedFilesKept && !entries_.count(stamp)) entries_.clear();
        entries_[stamp] = {reader, std::move(kept)};
    }

private:
    struct Hash {
        std::size_t operator()(const FileStamp& s) const noexcept {
            std::size_t h = std::hash<std::uint64_t>()(s.ino);
            for (std::uint64_t v : {s.dev, static_cast<std::uint64_t>(s.ctime_ns), s.size})
                h ^= std::hash<std::uint64_t>()(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
            return h;
        }
    };
    struct Entry {
        EmbeddedSignatureReader reader = nullptr;
        std::shared_ptr<const FileSignature> signature;
    };
    // Guards entries_ alone; the signatures are const and are read without it.
    std::mutex mutex_;
    std::unordered_map<FileStamp, Entry, Hash> entries_;
};

UnsignedFiles& unsigned_files() {
    static auto* files = new UnsignedFiles;  // never destroyed: checks may run while the process exits
    return *files;
}

// Whether a change made after the stamp was taken must show in it: the change time comes
// from a clock that may advance only every few milliseconds, and a same-size write within
// the tick of the last change would leave the stamp as it was.
bool settled(const FileStamp& stamp) {
    timespec now{};
    // Without a clock reading nothing can be said of the stamp, so the answer is no and the result
    // is just not cached.
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return false;
    // Strictly less, because an equal time belongs to the tick still running. A change at 5.004 s
    // is not settled while the coarse clock says 5.004 s, and is once it says 5.008 s.
    return stamp.ctime_ns < static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// One DER element header at [p, end): the content's start and length. Indefinite
// lengths and elements running past end are refused.
bool element(const unsigned char*& p, const unsigned char* end, int want_tag, long& length) {
    int tag = 0, cls = 0;
    const unsigned char* q = p;
    int r = ASN1_get_object(&q, &length, &tag, &cls, end - p);
    // ASN1_get_object sets 0x80 on an error and bit 0x01 for an indefinite length, so a result
    // equal to V_ASN1_CONSTRUCTED means a constructed element of definite length.
    if ((r & 0x80) || r != V_ASN1_CONSTRUCTED || cls != V_ASN1_UNIVERSAL || tag != want_tag) return false;
    if (length < 0 || length > end - q) return false;
    // p moves only on success, and to the start of the content, so callers add length themselves
    // to step over the element.
    p = q;
    return true;
}

// Takes plain digest identifiers only. A combined one such as sha256WithRSAEncryption has its own
// NID and gives nullopt.
std::optional<DigestAlgorithm> digest_algorithm(int nid) {
    switch (nid) {
        case NID_md5: return DigestAlgorithm::Md5;
        case NID_sha1: return DigestAlgorithm::Sha1;
        case NID_sha224: return DigestAlgorithm::Sha224;
        case NID_sha256: return DigestAlgorithm::Sha256;
        case NID_sha384: return DigestAlgorithm::Sha384;
        case NID_sha512: return DigestAlgorithm::Sha512;
        default: return std::nullopt;
    }
}

// SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue,
// messageDigest DigestInfo }. `body` is the SEQUENCE's content.
bool indirect_digest(std::span<const std::uint8_t> body, DigestAlgorithm& algorithm,
                     std::vector<std::uint8_t>& digest, std::string& why) {
    const unsigned char* p = body.data();
    const unsigned char* end = p + body.size();
    long length = 0;
    if (!element(p, end, V_ASN1_SEQUENCE, length)) {
        why = "the signed indirect data is malformed";
        return false;
    }
    // The type and its optional value are stepped over unread; just the DigestInfo after them
    // matters here.
    p += length;
    // X509_SIG has the shape of DigestInfo: an algorithm identifier, then an octet string. Parsing
    // moves p, so p short of end afterwards means trailing bytes.
    SigPtr sig(d2i_X509_SIG(nullptr, &p, end - p));
    if (!sig || p != end) {
        why = "the signed file digest is malformed";
        return false;
    }
    const X509_ALGOR* alg = nullptr;
    const ASN1_OCTET_STRING* value = nullptr;
    X509_SIG_get0(sig.get(), &alg, &value);
    int ptype = V_ASN1_UNDEF;
    X509_ALGOR_get0(nullptr, &ptype, nullptr, alg);
    auto known = digest_algorithm(OBJ_obj2nid(alg->algorithm));
    // The algorithm's parameters may be absent or NULL; other parameters are refused even with a
    // known digest.
    if (!known || (ptype != V_ASN1_UNDEF && ptype != V_ASN1_NULL)) {
        why = "the file digest's algorithm is not supported";
        return false;
    }
    algorithm = *known;
    digest.assign(value->data, value->data + value->length);
    return true;
}

// SPC_NESTED_SIGNATURE_OBJID: the primary signer's unsigned attribute holding the nested
// signatures, each value a whole ContentInfo. Every value of every such attribute counts,
// in order, whatever its shape (a malformed one fails at its own index).
std::vector<const ASN1_STRING*> nested_messages(PKCS7* p7) {
    // The pointers are borrowed from p7's attributes, so p7 must outlive the list.
    std::vector<const ASN1_STRING*> out;
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
    if (!infos || sk_PKCS7_SIGNER_INFO_num(infos) == 0) return out;
    STACK_OF(X509_ATTRIBUTE)* attributes = sk_PKCS7_SIGNER_INFO_value(infos, 0)->unauth_attr;
    ObjectPtr oid(OBJ_txt2obj(kNestedSignature, 1));
    if (!attributes || !oid) return out;
    // The search begins after the index it is given: -1 starts at the first attribute, and each
    // hit is passed back in to go on from there.
    for (int at = -1; (at = X509at_get_attr_by_OBJ(attributes, oid.get(), at)) >= 0;) {
        X509_ATTRIBUTE* attribute = X509at_get_attr(attributes, at);
        for (int i = 0; i < X509_ATTRIBUTE_count(attribute); ++i) {
            const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, i);
            // A null keeps the place of a value that is no SEQUENCE. With the values message,
            // integer, message, index 2 fails as malformed and index 3 is still the last message.
            out.push_back(value && value->type == V_ASN1_SEQUENCE ? value->value.sequence : nullptr);
        }
    }
    return out;
}

// One Authenticode signed-data message (`what` names it in details): its file digest,
// computed again with the message's own algorithm, must equal the one it signs; then
// the message with its content left out, a detached message over that content.
FileSignature authenticode_message(PKCS7* p7, EmbeddedContainer& container, const std::string& what) {
    if (!PKCS7_type_is_signed(p7) || !p7->d.sign || !p7->d.sign->contents)
        return failed(Status::Malformed, "the " + what + " is not signed-data");
    PKCS7* inner = p7->d.sign->contents;
    char oid[64];
    int n = inner->type ? OBJ_obj2txt(oid, sizeof oid, inner->type, 1) : 0;
    // OBJ_obj2txt returns the length the whole text needs, so a result of 64 or more means the
    // buffer holds a cut-off OID that must not be compared.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof oid || kIndirectData != oid)
        return failed(Status::Malformed, "the " + what + " does not sign a file digest");
    ASN1_TYPE* other = inner->d.other;
    if (!other || other->type != V_ASN1_SEQUENCE || !other->value.sequence)
        return failed(Status::Malformed, "the " + what + " carries no file digest");

    // The signed attributes digest the indirect data's content, without its own header.
    const ASN1_STRING* seq = other->value.sequence;
    const unsigned char* q = ASN1_STRING_get0_data(seq);
    const unsigned char* end = q + ASN1_STRING_length(seq);
    long length = 0;
    // The stored SEQUENCE still has its tag and length, and must be one element with nothing after
    // it. For 30 03 AA BB CC, q moves to AA with length 3 and q + 3 is end; one more byte would be
    // refused.
    if (!element(q, end, V_ASN1_SEQUENCE, length) || q + length != end)
        return failed(Status::Malformed, "the " + what + "'s signed indirect data is malformed");
    std::span<const std::uint8_t> body(q, static_cast<std::size_t>(length));

    DigestAlgorithm algorithm{};
    std::vector<std::uint8_t> signed_digest;
    std::string why;
    if (!indirect_digest(body, algorithm, signed_digest, why)) return failed(Status::Malformed, why);
    std::vector<std::uint8_t> actual;
    bool read = false;
    try {
        read = container.digest(algorithm, actual);
    } catch (const std::bad_alloc&) {
        return failed(Status::Failed, "out of memory");
    }
    if (!read) return failed(Status::FileError, "the " + std::string(container.kind()) + " cannot be read");
    // Vectors compare by length as well as bytes, so a signed digest of the wrong length fails
    // here too.
    if (actual != signed_digest) return failed(Status::BadDigest, "the file's bytes do not match the signed digest");

    FileSignature out;
    out.embedded = true;
    // This copy must come before the free below, because body points into inner->d.other.
    out.signed_content.assign(body.begin(), body.end());
    // Without d.other the encoder leaves the optional content out, which makes the message
    // detached. p7 stays changed, so a second call on it would find no file digest.
    ASN1_TYPE_free(inner->d.other);
    inner->d.other = nullptr;
    int size = i2d_PKCS7(p7, nullptr);
    if (size <= 0) {
        ERR_clear_error();
        return failed(Status::Malformed, "the " + what + " cannot be encoded again");
    }
    out.message.resize(static_cast<std::size_t>(size));
    unsigned char* w = out.message.data();
    // The first call only measured. This one moves the pointer past what it writes, hence the
    // separate w.
    i2d_PKCS7(p7, &w);
    ERR_clear_error();
    return out;
}

}  // namespace

void set_embedded_signature_reader(EmbeddedSignatureReader reader) { g_reader.store(reader); }

namespace {
constinit std::atomic<bool> g_use_program{false};

// The exported name is looked up once, but the function behind it is called each time, so a reader
// the program installs or changes later is picked up.
EmbeddedSignatureReader program_reader() {
    // Asked again from inside: the name found is this copy's own, the program has none.
    thread_local bool asking = false;
    // The exported function calls embedded_signature_reader, which may lead back here without end.
    // The flag is per thread, so a lookup on another thread is not turned away.
    if (asking) return nullptr;
    using Getter = EmbeddedSignatureReader (*)();
    static const auto get = reinterpret_cast<Getter>(dlsym(RTLD_DEFAULT, "HalvoEmbeddedSignatureReader"));
    if (!get) return nullptr;
    asking = true;
    EmbeddedSignatureReader reader = get();
    asking = false;
    return reader;
}
}  // namespace

// One way: nothing sets the flag back, and from here on a reader set in this copy is not
// consulted.
void use_program_embedded_signature_reader() { g_use_program.store(true); }
EmbeddedSignatureReader embedded_signature_reader() {
    return g_use_program.load() ? program_reader() : g_reader.load();
}

FileSignature embedded_signature(std::span<const std::uint8_t> content, std::size_t index) {
    return embedded_signature(memory_content(content), index);
}

FileSignature embedded_signature(std::shared_ptr<Content> content, std::size_t index) {
    EmbeddedSignatureReader reader = embedded_signature_reader();
    if (!reader) return unsigned_file("there is no signature file beside it");
    std::unique_ptr<EmbeddedContainer> container;
    try {
        container = reader(std::move(content));
    } catch (const std::bad_alloc&) {
        return failed(Status::Failed, "out of memory");
    }
    if (!container) return unsigned_file("there is no signature file beside it nor a signed container");
    const std::string kind(container->kind());
    std::optional<std::vector<std::uint8_t>> blob;
    // A signature that is there but cannot be read must not pass for none, since the unsigned
    // answer may be cached.
    if (!container->signature(kMaxSignatureSize, blob))
        return failed(Status::Malformed, "the " + kind + "'s signature is too large or cannot be read");
    if (!blob || blob->empty()) return unsigned_file("the " + kind + " is not signed");

    ERR_clear_error();
    const unsigned char* p = blob->data();
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(blob->size())));
    if (!p7) {
        ERR_clear_error();
        return failed(Status::Malformed, "the " + kind + "'s signature is not a DER PKCS #7 message");
    }
    // Padding after the message is left to the container to judge. If the message takes 995 bytes
    // of a 1000-byte blob, p has moved 995 and that number is passed on.
    if (!container->signature_size_fits(static_cast<std::uint64_t>(p - blob->data())))
        return failed(Status::Malformed, "the " + kind + "'s signature does not fill the space kept for it");
    if (!PKCS7_type_is_signed(p7.get()) || !p7->d.sign)
        return failed(Status::Malformed, "the " + kind + "'s signature is not signed-data");

    std::vector<const ASN1_STRING*> nested;
    try {
        nested = nested_messages(p7.get());
    } catch (const std::bad_alloc&) {
        return failed(Status::Failed, "out of memory");
    }
    FileSignature out;
    if (index == 0) {
        out = authenticode_message(p7.get(), *container, kind + "'s signature");
    } else if (index > nested.size()) {
        out = failed(Status::NoSignature, "the " + kind + " has no nested signature " + std::to_string(index));
    } else {
        const std::string what = kind + "'s nested signature " + std::to_string(index);
        const ASN1_STRING* value = nested[index - 1];
        const unsigned char* q = value ? ASN1_STRING_get0_data(value) : nullptr;
        const unsigned char* end = q ? q + ASN1_STRING_length(value) : nullptr;
        Pkcs7Ptr inner(q ? d2i_PKCS7(nullptr, &q, end - q) : nullptr);
        // A nested message must fill its value exactly, with no padding. For a null value q and
        // end are both null, and the missing inner decides.
        if (!inner || q != end) {
            ERR_clear_error();
            out = failed(Status::Malformed, "the " + what + " is not a DER PKCS #7 message");
        } else {
            // A nested message signs the same file, so the container's digest is computed anew
            // with that message's own algorithm.
            out = authenticode_message(inner.get(), *container, what);
        }
    }
    // Set after all branches, so a failed index still reports how many nested signatures there
    // are.
    out.nested = nested.size();
    return out;
}

FileSignature file_signature(const SignedFile& file, std::size_t index) {
    if (file.signature) {
        FileSignature out;
        if (index != 0) {
            out.failure = Status::NoSignature;
            out.detail = "its signature file has no nested signature";
            return out;
        }
        out.message = *file.signature;
        return out;
    }
    // This answer holds for every index, so index is not looked at.
    if (file.known_unsigned) return *file.known_unsigned;
    // Read before the search and compared again after it: a reader swapped in between leaves it
    // open which one gave the answer, and nothing is kept.
    const EmbeddedSignatureReader reader = embedded_signature_reader();
    std::shared_ptr<Content> content = content_of(file);
    FileSignature out = embedded_signature(content, index);
    FileStamp now;
    if (out.unsigned_file && file.signature_error == 0 && file.stamp.ino != 0 && content->current_stamp(now) &&
        now == file.stamp && settled(now) && reader == embedded_signature_reader())
        unsigned_files().keep(now, reader, out);
    return out;
}

std::shared_ptr<const FileSignature> known_unsigned(const FileStamp& stamp) {
    return unsigned_files().find(stamp, embedded_signature_reader());
}

Verdict verify_embedded(std::span<const std::uint8_t> content, const Options& options) {
    FileSignature sig = embedded_signature(content, options.signature);
    Verdict v;
    if (sig.failure) {
        v.status = *sig.failure;
        v.detail = sig.detail;
    } else {
        v = verify(sig.signed_content, sig.message, options);
    }
    // These follow the branches because the assignment from verify replaces the whole verdict.
    v.embedded = true;
    v.nested_signatures = sig.nested;
    return v;
}

}  // namespace host::trust

// C linkage keeps the name unmangled. It must stay the same as the string program_reader gives to
// dlsym.
extern "C" host::trust::EmbeddedSignatureReader HalvoEmbeddedSignatureReader() {
    return host::trust::embedded_signature_reader();
}
