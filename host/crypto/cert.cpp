/*
 * Decodes DER certificates once into shared immutable data and hands them out as reference-counted
 * contexts. Bytes enter through parse, are kept in a Store, and come back wrapped by make_context,
 * which ties each context to a store by a counted reference. Lookups and chain building first
 * flatten a store and its members into one list, and a context's index in that list is where an
 * enumeration resumes. Failures go through fail, which sets the last error and gives back the
 * value to return. Whatever the caller receives must be freed with the matching free call, because
 * that is what returns the store reference.
 */
#include "host/crypto/cert.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "host/text/utf.h"
#include "host/trust/trust.h"
#include "host/win/errors.h"

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

// One certificate's bytes and the CERT_INFO that points into them; shared by every
// store and context that holds it, never changed after it is made.
struct CertData {
    std::vector<BYTE> der;
    std::unique_ptr<X509, X509Free> x509;
    CERT_INFO info{};
    // The blobs and OID pointers in info point into these vectors and strings. They must not be
    // resized once info is filled, and the object must not be copied or moved, since a short
    // string can keep its characters inside itself.
    std::vector<BYTE> serial_le, issuer, subject, sig_params, key_params, key_bits;
    std::string sig_oid, key_oid;
    std::array<BYTE, 20> sha1{};
};

std::string oid_text(const ASN1_OBJECT* obj) {
    char buf[128];
    int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    return n > 0 && static_cast<std::size_t>(n) < sizeof buf ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// OpenSSL lends a pointer to the encoding held by the name, so the bytes are copied out. A failure
// gives an empty vector.
std::vector<BYTE> der_of_name(const X509_NAME* name) {
    const unsigned char* p = nullptr;
    std::size_t n = 0;
    if (X509_NAME_get0_der(const_cast<X509_NAME*>(name), &p, &n) != 1) return {};
    return std::vector<BYTE>(p, p + n);
}

// Gives the algorithm parameters as a complete DER value. Absent parameters give no bytes, while
// an explicit NULL gives the two bytes 05 00, so the two cases stay distinct.
std::vector<BYTE> der_of_params(const X509_ALGOR* alg) {
    int ptype = 0;
    const void* pval = nullptr;
    X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
    if (ptype == V_ASN1_UNDEF) return {};
    ASN1_TYPE* t = ASN1_TYPE_new();
    if (!t) return {};
    // The value still belongs to the certificate; set1 stores a copy in the temporary, so freeing
    // the temporary leaves the certificate intact.
    if (ptype == V_ASN1_NULL)
        ASN1_TYPE_set(t, V_ASN1_NULL, nullptr);
    else if (ASN1_TYPE_set1(t, ptype, pval) != 1) {
        ASN1_TYPE_free(t);
        return {};
    }
    unsigned char* out = nullptr;
    int n = i2d_ASN1_TYPE(t, &out);
    ASN1_TYPE_free(t);
    if (n <= 0) return {};
    std::vector<BYTE> v(out, out + n);
    OPENSSL_free(out);
    return v;
}

// FILETIME counts 100-nanosecond ticks, so seconds are scaled by 10,000,000 before the epoch
// offset is added: one second after the Unix epoch is the offset plus 10,000,000. A missing or
// unreadable time gives zero, and so does a negative sum, because the result is unsigned.
FILETIME filetime_of(const ASN1_TIME* t) {
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return FILETIME{0, 0};
    const std::int64_t seconds = timegm(&tm);
    const std::int64_t ticks = seconds * 10'000'000 + host::win::kFileTimeUnixEpoch;
    return host::win::to_filetime(ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks));
}

// Borrows the vector's memory without copying, so the vector must outlive the blob and keep its
// size.
CRYPT_DATA_BLOB blob(std::vector<BYTE>& v) { return CRYPT_DATA_BLOB{static_cast<DWORD>(v.size()), v.data()}; }

// Builds the whole CertData or returns null. The vectors and strings are filled first and info
// last, because info takes their addresses.
std::shared_ptr<CertData> parse(const BYTE* encoded, DWORD size) {
    if (!encoded || size == 0) return nullptr;
    auto d = std::make_shared<CertData>();
    d->der.assign(encoded, encoded + size);
    const unsigned char* p = d->der.data();
    d->x509.reset(d2i_X509(nullptr, &p, static_cast<long>(size)));
    // d2i_X509 moves p past what it read. Requiring p to land exactly on the end refuses input
    // with extra bytes after the certificate.
    if (!d->x509 || p != d->der.data() + size) return nullptr;
    X509* x = d->x509.get();

    const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
    const unsigned char* sd = ASN1_STRING_get0_data(serial);
    d->serial_le.assign(sd, sd + ASN1_STRING_length(serial));
    // OpenSSL keeps the serial's magnitude with the most significant byte first and CERT_INFO
    // wants the least significant first, so 01 02 03 becomes 03 02 01.
    std::reverse(d->serial_le.begin(), d->serial_le.end());
    d->issuer = der_of_name(X509_get_issuer_name(x));
    d->subject = der_of_name(X509_get_subject_name(x));

    const X509_ALGOR* sig_alg = nullptr;
    X509_get0_signature(nullptr, &sig_alg, x);
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, sig_alg);
    d->sig_oid = oid_text(obj);
    d->sig_params = der_of_params(sig_alg);

    X509_PUBKEY* pub = X509_get_X509_PUBKEY(x);
    const unsigned char* key = nullptr;
    int key_len = 0;
    X509_ALGOR* key_alg = nullptr;
    ASN1_OBJECT* key_obj = nullptr;
    // The key pointer and both algorithm pointers are borrowed from the certificate, so what is
    // needed is copied below.
    if (X509_PUBKEY_get0_param(&key_obj, &key, &key_len, &key_alg, pub) != 1) return nullptr;
    d->key_oid = oid_text(key_obj);
    d->key_params = der_of_params(key_alg);
    d->key_bits.assign(key, key + key_len);

    unsigned n = 0;
    X509_digest(x, EVP_sha1(), d->sha1.data(), &n);

    CERT_INFO& i = d->info;
    // The version is zero-based, as it is encoded: an X.509 v3 certificate gives 2.
    i.dwVersion = static_cast<DWORD>(X509_get_version(x));
    i.SerialNumber = blob(d->serial_le);
    i.SignatureAlgorithm = {d->sig_oid.data(), blob(d->sig_params)};
    i.Issuer = blob(d->issuer);
    i.NotBefore = filetime_of(X509_get0_notBefore(x));
    i.NotAfter = filetime_of(X509_get0_notAfter(x));
    i.Subject = blob(d->subject);
    // The key is held as whole bytes, so the count of unused bits is 0.
    i.SubjectPublicKeyInfo = {{d->key_oid.data(), blob(d->key_params)}, {static_cast<DWORD>(d->key_bits.size()),
                                                                         d->key_bits.data(), 0}};
    return d;
}

// A store: its own certificates (memory) or its members (collection). Reference-counted:
// the open handle, each context that names it and each collection that holds it.
struct Store {
    explicit Store(bool c) : collection(c) {}
    const bool collection;
    // Starts at one for the handle that CertOpenStore returns.
    std::atomic<long> refs{1};
    std::mutex mutex;
    // Guarded by mutex. Entries are only appended, so the index of a certificate within its own
    // store does not change.
    std::vector<std::shared_ptr<CertData>> certs;
    // Each entry owns one reference, taken in CertAddStoreToCollection and given back by release.
    std::vector<Store*> members;

    void add_ref() { refs.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        // The count falls with acquire-release order, so the thread that drops the last reference
        // sees the writes of the others before it destroys the store.
        if (refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        for (Store* m : members) m->release();
        // Nothing may touch the store after this, so the members are released first.
        delete this;
    }
    // Every certificate reachable from here, members in the order they were added.
    void flatten(std::vector<std::shared_ptr<CertData>>& out, int depth = 0) {
        // Results are appended and out is not cleared, which lets CertGetCertificateChain gather
        // two stores into one pool. A store's own certificates come before those of its members,
        // and nested collections are followed to eight levels below the starting store.
        std::lock_guard lock(mutex);
        out.insert(out.end(), certs.begin(), certs.end());
        if (depth < 8)
            for (Store* m : members) m->flatten(out, depth + 1);
    }
};

// What a context handle points at; the CERT_CONTEXT comes first so the two convert.
struct Context {
    CERT_CONTEXT ctx;
    std::atomic<long> refs{1};
    // Keeps the encoded bytes and the CERT_INFO alive for as long as the context exists, since ctx
    // holds plain pointers into them.
    std::shared_ptr<CertData> data;
    // A counted reference, taken in make_context and released when the context's own count reaches
    // zero.
    Store* store;
    std::size_t position;  // in the store's flattened list, for enumeration
};
// context_of casts the public pointer straight back to Context, which works only while ctx sits at
// offset zero.
static_assert(offsetof(Context, ctx) == 0);

Context* context_of(PCCERT_CONTEXT c) { return reinterpret_cast<Context*>(const_cast<CERT_CONTEXT*>(c)); }

// The new context has one reference, owned by the caller. The allocation comes before add_ref, so
// a throwing new leaves the store's count unchanged.
PCCERT_CONTEXT make_context(std::shared_ptr<CertData> data, Store* store, std::size_t position) {
    auto* c = new Context{};
    c->data = std::move(data);
    c->store = store;
    c->position = position;
    store->add_ref();
    c->ctx.dwCertEncodingType = X509_ASN_ENCODING;
    // The data parameter has been moved from by now, so the pointers are taken through c->data.
    c->ctx.pbCertEncoded = c->data->der.data();
    c->ctx.cbCertEncoded = static_cast<DWORD>(c->data->der.size());
    c->ctx.pCertInfo = &c->data->info;
    c->ctx.hCertStore = store;
    return &c->ctx;
}

// T can be named explicitly, as in fail<HCERTSTORE>(code, nullptr), because nullptr alone would
// deduce the wrong type.
template <class T>
T fail(DWORD code, T value) {
    SetLastError(code);
    return value;
}

// Two empty values match whatever the pointer is, and a null pointer with a nonzero size never
// matches.
bool same_blob(const CRYPT_DATA_BLOB& a, const std::vector<BYTE>& b) {
    return a.cbData == b.size() && (b.empty() || (a.pbData && std::memcmp(a.pbData, b.data(), b.size()) == 0));
}

// For the types other than CERT_FIND_ANY, para is dereferenced unchecked;
// CertFindCertificateInStore refuses null before calling.
bool matches(const CertData& d, DWORD type, const void* para) {
    switch (type) {
        case CERT_FIND_ANY: return true;
        case CERT_FIND_SHA1_HASH: {
            auto* h = static_cast<const CRYPT_HASH_BLOB*>(para);
            return h->cbData == 20 && std::memcmp(h->pbData, d.sha1.data(), 20) == 0;
        }
        // Only the issuer and the serial of the given CERT_INFO are read. The serial must be
        // little-endian, as parse stores it: 01 02 03 is looked up as 03 02 01.
        case CERT_FIND_SUBJECT_CERT: {
            auto* i = static_cast<const CERT_INFO*>(para);
            return same_blob(i->Issuer, d.issuer) && same_blob(i->SerialNumber, d.serial_le);
        }
        default: return false;
    }
}

// The shared size protocol of the property calls. For a 20-byte hash, a null buffer gives TRUE and
// 20, a 16-byte buffer gives ERROR_MORE_DATA and 20, and a larger one is filled and its size set
// to 20. data_size must not be null.
BOOL answer(const void* value, DWORD size, void* data, DWORD* data_size) {
    if (!data) {
        *data_size = size;
        return TRUE;
    }
    if (*data_size < size) {
        *data_size = size;
        return fail(ERROR_MORE_DATA, FALSE);
    }
    std::memcpy(data, value, size);
    *data_size = size;
    return TRUE;
}

std::u16string name_entry(const X509_NAME* name, const ASN1_OBJECT* obj) {
    // Starting after -1 finds the first entry of this kind; later ones in the same name are
    // ignored.
    int idx = X509_NAME_get_index_by_OBJ(name, obj, -1);
    if (idx < 0) return {};
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, s);
    if (len < 0) return {};
    std::u16string out = host::text::to_utf16(std::string_view(reinterpret_cast<char*>(utf8), std::size_t(len)));
    OPENSSL_free(utf8);
    return out;
}

// Which attribute is shown is decided by host/trust, so that rule is not repeated here.
std::u16string simple_display_name(const X509_NAME* name) {
    return host::text::to_utf16(host::trust::display_name_of(name));
}

// The keys of the X.500 string form; other attributes show as "OID.<dotted form>".
const char* x500_key(const ASN1_OBJECT* obj) {
    static const struct {
        int nid;
        const char* key;
    } keys[] = {
        {NID_commonName, "CN"},          {NID_localityName, "L"},
        {NID_organizationName, "O"},     {NID_organizationalUnitName, "OU"},
        {NID_pkcs9_emailAddress, "E"},   {NID_countryName, "C"},
        {NID_stateOrProvinceName, "S"},  {NID_streetAddress, "STREET"},
        {NID_title, "T"},                {NID_givenName, "G"},
        {NID_initials, "I"},             {NID_surname, "SN"},
        {NID_domainComponent, "DC"},     {NID_serialNumber, "SERIALNUMBER"},
        {NID_postalCode, "PostalCode"},  {NID_description, "Description"},
        {NID_dnQualifier, "dnQualifier"}, {NID_userId, "UID"},
    };
    const int nid = OBJ_obj2nid(obj);
    for (const auto& k : keys)
        if (k.nid == nid) return k.key;
    // Null tells name_string to fall back to the dotted form.
    return nullptr;
}

// Gives the numeric form as oid_text does; name_string uses it for keys.
std::string dotted(const ASN1_OBJECT* obj) {
    char buf[128];
    const int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    return n > 0 && static_cast<std::size_t>(n) < sizeof buf ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// A value as text; one that is no character string shows as "#" and its DER in hex.
std::u16string value_text(const ASN1_STRING* s) {
    const int type = ASN1_STRING_type(s);
    const bool text = type == V_ASN1_UTF8STRING || type == V_ASN1_PRINTABLESTRING || type == V_ASN1_IA5STRING ||
                      type == V_ASN1_T61STRING || type == V_ASN1_BMPSTRING || type == V_ASN1_UNIVERSALSTRING ||
                      type == V_ASN1_VISIBLESTRING || type == V_ASN1_NUMERICSTRING;
    if (text) {
        unsigned char* utf8 = nullptr;
        const int len = ASN1_STRING_to_UTF8(&utf8, s);
        // A string that cannot be converted falls through to the hex form below instead of
        // vanishing.
        if (len >= 0) {
            std::u16string out =
                host::text::to_utf16(std::string_view(reinterpret_cast<char*>(utf8), std::size_t(len)));
            OPENSSL_free(utf8);
            return out;
        }
    }
    ASN1_TYPE* any = ASN1_TYPE_new();
    std::u16string out;
    // The hex covers tag and length as well as content: an OCTET STRING holding 01 02 shows as
    // "#04020102".
    if (any && ASN1_TYPE_set1(any, type, s) == 1) {
        unsigned char* der = nullptr;
        const int len = i2d_ASN1_TYPE(any, &der);
        if (len > 0) {
            static const char digits[] = "0123456789ABCDEF";
            out = u"#";
            for (int i = 0; i < len; ++i) {
                out += static_cast<char16_t>(digits[der[i] >> 4]);
                out += static_cast<char16_t>(digits[der[i] & 0xF]);
            }
        }
        OPENSSL_free(der);
    }
    ASN1_TYPE_free(any);
    return out;
}

// Values that would not read back as one value are quoted, inner quotes doubled.
std::u16string quoted(const std::u16string& v) {
    // The empty test must come first, because front and back are undefined on an empty string. As
    // an example, a value of Foo "A" becomes "Foo ""A""".
    const bool quote = v.empty() || v.front() == u' ' || v.back() == u' ' ||
                       v.find_first_of(u",+=\"\r\n<>#;") != std::u16string::npos;
    if (!quote) return v;
    std::u16string out = u"\"";
    for (char16_t c : v) {
        if (c == u'"') out += u'"';
        out += c;
    }
    return out + u'"';
}

// CertNameToStr's forms: simple (values only), OID (dotted keys) and X.500 (short keys).
std::u16string name_string(const X509_NAME* name, DWORD str_type) {
    // The low 16 bits choose the form and the high bits are flags: 0x40000003 is the X.500 form
    // with semicolons. A form outside 1 to 3 gives an empty text.
    const DWORD form = str_type & 0xFFFF;
    if (form < CERT_SIMPLE_NAME_STR || form > CERT_X500_NAME_STR) return {};
    // One finished text per RDN. OpenSSL lists a name's entries flat and numbers the RDN each
    // belongs to, so consecutive entries with the same number are joined: C=US in set 0 with O=A
    // and OU=B in set 1 gives "C=US, O=A + OU=B". With the no-plus flag they become three separate
    // parts.
    std::vector<std::u16string> rdns;
    // Set numbers start at zero, so -1 makes the first entry open a new RDN.
    int current_set = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
        std::u16string part;
        if (form != CERT_SIMPLE_NAME_STR) {
            const char* key = form == CERT_X500_NAME_STR ? x500_key(obj) : nullptr;
            // An attribute without a short key shows as "OID.1.2.3=" in the X.500 form, while the
            // OID form writes the bare "1.2.3=".
            const std::string k = key ? std::string(key)
                                      : (form == CERT_X500_NAME_STR ? "OID." : "") + dotted(obj);
            part = host::text::to_utf16(k) + u"=";
        }
        const std::u16string v = value_text(X509_NAME_ENTRY_get_data(e));
        part += (str_type & CERT_NAME_STR_NO_QUOTING_FLAG) ? v : quoted(v);
        const int set = X509_NAME_ENTRY_set(e);
        if (set == current_set && !rdns.empty() && !(str_type & CERT_NAME_STR_NO_PLUS_FLAG))
            rdns.back() += u" + " + part;
        else
            rdns.push_back(std::move(part));
        current_set = set;
    }
    // Whole RDNs change places; values joined by a plus keep their order, so the example above
    // becomes "O=A + OU=B, C=US".
    if (str_type & CERT_NAME_STR_REVERSE_FLAG) std::reverse(rdns.begin(), rdns.end());
    // If both flags are set, the semicolon wins over the line break.
    const std::u16string separator = (str_type & CERT_NAME_STR_SEMICOLON_FLAG) ? u"; "
                                     : (str_type & CERT_NAME_STR_CRLF_FLAG)    ? u"\r\n"
                                                                               : u", ";
    std::u16string out;
    for (std::size_t i = 0; i < rdns.size(); ++i) out += (i ? separator : u"") + rdns[i];
    return out;
}

// The names are compared first because that is far cheaper than checking a signature. X509_verify
// can also return a negative error, so only 1 counts as success. Passing the same certificate
// twice asks whether it is self-signed.
bool issued_by(X509* child, X509* issuer) {
    if (X509_NAME_cmp(X509_get_issuer_name(child), X509_get_subject_name(issuer)) != 0) return false;
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    return key && X509_verify(child, key) == 1;
}

// The chain context and everything it points at, in one object.
struct Chain {
    CERT_CHAIN_CONTEXT context{};
    CERT_SIMPLE_CHAIN simple{};
    // Points at a member of the same object, so a Chain must stay where it was allocated and is
    // handled only by pointer.
    CERT_SIMPLE_CHAIN* simple_list[1] = {&simple};
    std::vector<CERT_CHAIN_ELEMENT> elements;
    // Holds addresses of items in elements, so elements must have its final size before this list
    // is filled.
    std::vector<CERT_CHAIN_ELEMENT*> element_list;
};
// CertFreeCertificateChain casts the public pointer back to Chain and relies on this offset.
static_assert(offsetof(Chain, context) == 0);

}  // namespace

HCERTSTORE CertOpenStore(LPCSTR provider, DWORD, HCRYPTPROV_LEGACY, DWORD, const void*) {
    // The provider is compared as a pointer value and never read as text, since the accepted
    // providers are small numbers and not addresses.
    if (provider != CERT_STORE_PROV_MEMORY && provider != CERT_STORE_PROV_COLLECTION)
        return fail<HCERTSTORE>(ERROR_NOT_SUPPORTED, nullptr);
    try {
        return new Store(provider == CERT_STORE_PROV_COLLECTION);
    } catch (const std::bad_alloc&) {
        return fail<HCERTSTORE>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
}

BOOL CertCloseStore(HCERTSTORE store, DWORD) {
    // Gives up only the handle's reference. The store lives on while a context or a collection
    // still holds it.
    if (store) static_cast<Store*>(store)->release();
    return TRUE;
}

BOOL CertAddStoreToCollection(HCERTSTORE collection, HCERTSTORE sibling, DWORD, DWORD) {
    auto* c = static_cast<Store*>(collection);
    auto* s = static_cast<Store*>(sibling);
    // The target must be a collection and cannot be added to itself.
    if (!c || !s || !c->collection || c == s) return fail(E_INVALIDARG, FALSE);
    try {
        std::lock_guard lock(c->mutex);
        c->members.push_back(s);
    } catch (const std::bad_alloc&) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
    // The reference is counted only once the insert has succeeded, so a failed push_back leaves
    // none behind that nobody would release.
    s->add_ref();
    return TRUE;
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD, const BYTE* encoded, DWORD size, DWORD disposition,
                                      PCCERT_CONTEXT* added) {
    auto* s = static_cast<Store*>(store);
    // Cleared before any check, so the caller sees null after every failure.
    if (added) *added = nullptr;
    if (!s || disposition < CERT_STORE_ADD_NEW || disposition > CERT_STORE_ADD_ALWAYS) return fail(E_INVALIDARG, FALSE);
    if (s->collection) return fail(E_ACCESSDENIED, FALSE);
    try {
        // Decoding happens before the lock is taken, so other users of the store do not wait for
        // it.
        auto d = parse(encoded, size);
        if (!d) return fail(CRYPT_E_ASN1_BADTAG, FALSE);
        std::lock_guard lock(s->mutex);
        // The index the certificate will have if it is appended; it is replaced below when an
        // existing entry is used.
        std::size_t at = s->certs.size();
        auto same = std::find_if(s->certs.begin(), s->certs.end(), [&](auto& c) { return c->der == d->der; });
        // Only byte-identical certificates count as the same. ADD_NEW then fails, while
        // USE_EXISTING and REPLACE_EXISTING both hand back the stored entry, as a replacement
        // would hold the same bytes. ADD_ALWAYS appends a second copy.
        if (same != s->certs.end() && disposition != CERT_STORE_ADD_ALWAYS) {
            if (disposition == CERT_STORE_ADD_NEW) return fail(CRYPT_E_EXISTS, FALSE);
            at = static_cast<std::size_t>(same - s->certs.begin());
            d = *same;
        } else {
            s->certs.push_back(d);
        }
        // Still under the lock. The store takes its own share of the data whether or not the
        // caller asked for a context.
        if (added) *added = make_context(d, s, at);
    } catch (const std::bad_alloc&) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
    return TRUE;
}

PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* encoded, DWORD size) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, encoding, 0, 0, nullptr);
    if (!store) return nullptr;
    PCCERT_CONTEXT out = nullptr;
    CertAddEncodedCertificateToStore(store, encoding, encoded, size, CERT_STORE_ADD_ALWAYS, &out);
    // Saved so that closing the store cannot hide why the add failed. On failure the close also
    // destroys the store, because no context holds it.
    DWORD error = GetLastError();
    CertCloseStore(store, 0);  // the context keeps it
    SetLastError(error);
    return out;
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context) {
    // No new object is made: the same pointer comes back with a higher count, and each duplicate
    // needs its own free.
    if (context) context_of(context)->refs.fetch_add(1, std::memory_order_relaxed);
    return context;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
    if (!context) return TRUE;
    Context* c = context_of(context);
    if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // May destroy the store if the handle is already closed and nothing else refers to it.
        c->store->release();
        delete c;
    }
    return TRUE;
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD, DWORD, DWORD find_type, const void* find_para,
                                          PCCERT_CONTEXT previous) {
    auto* s = static_cast<Store*>(store);
    // Read before the free below, which may delete the context. A previous context at position 2
    // resumes the search at 3.
    std::size_t start = previous ? context_of(previous)->position + 1 : 0;
    // Done ahead of the argument checks, so previous is consumed on the error paths too.
    CertFreeCertificateContext(previous);
    if (!s) return fail<PCCERT_CONTEXT>(E_INVALIDARG, nullptr);
    if (find_type != CERT_FIND_ANY && find_type != CERT_FIND_SHA1_HASH && find_type != CERT_FIND_SUBJECT_CERT)
        return fail<PCCERT_CONTEXT>(E_INVALIDARG, nullptr);
    if (find_type != CERT_FIND_ANY && !find_para) return fail<PCCERT_CONTEXT>(E_INVALIDARG, nullptr);
    try {
        // A snapshot of shared pointers: matching runs without holding the store's lock, and the
        // entries stay alive meanwhile.
        std::vector<std::shared_ptr<CertData>> all;
        s->flatten(all);
        for (std::size_t i = start; i < all.size(); ++i)
            if (matches(*all[i], find_type, find_para)) return make_context(all[i], s, i);
    } catch (const std::bad_alloc&) {
        return fail<PCCERT_CONTEXT>(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
    // An enumeration that has reached its end also finishes here, with null and this code.
    return fail<PCCERT_CONTEXT>(CRYPT_E_NOT_FOUND, nullptr);
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous) {
    return CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, previous);
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD property, void* data, DWORD* size) {
    if (!context || !size) return fail(E_INVALIDARG, FALSE);
    const CertData& d = *context_of(context)->data;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    switch (property) {
        // Taken from the value parse computed; the other hashes are worked out on each call.
        case CERT_SHA1_HASH_PROP_ID: return answer(d.sha1.data(), 20, data, size);
        case CERT_MD5_HASH_PROP_ID:
            if (X509_digest(d.x509.get(), EVP_md5(), out, &n) != 1) return fail(CRYPT_E_NOT_FOUND, FALSE);
            return answer(out, n, data, size);
        case CERT_SIGNATURE_HASH_PROP_ID: {
            // The to-be-signed part digested with the signature's own digest.
            int md_nid = NID_undef, pk_nid = NID_undef;
            // Splits the signature algorithm into digest and key type: sha256WithRSAEncryption
            // gives SHA-256. Ed25519 has no separate digest, so the property is reported as not
            // found.
            if (!OBJ_find_sigid_algs(X509_get_signature_nid(d.x509.get()), &md_nid, &pk_nid) || md_nid == NID_undef)
                return fail(CRYPT_E_NOT_FOUND, FALSE);
            unsigned char* tbs = nullptr;
            int len = i2d_re_X509_tbs(d.x509.get(), &tbs);
            if (len <= 0) return fail(CRYPT_E_NOT_FOUND, FALSE);
            const EVP_MD* md = EVP_get_digestbynid(md_nid);
            // The result is kept in ok so that the encoding is freed before either return.
            int ok = md && EVP_Digest(tbs, static_cast<std::size_t>(len), out, &n, md, nullptr) == 1;
            OPENSSL_free(tbs);
            if (!ok) return fail(CRYPT_E_NOT_FOUND, FALSE);
            return answer(out, n, data, size);
        }
        default: return fail(CRYPT_E_NOT_FOUND, FALSE);
    }
}

DWORD CertGetNameStringW(PCCERT_CONTEXT context, DWORD type, DWORD flags, void* type_para, LPWSTR name, DWORD size) {
    // Stays empty for a null context, an unknown type or an absent attribute. All of these then
    // take the common path below and count as 1, the terminator alone.
    std::u16string text;
    if (context) {
        X509* x = context_of(context)->data->x509.get();
        const X509_NAME* n = (flags & CERT_NAME_ISSUER_FLAG) ? X509_get_issuer_name(x) : X509_get_subject_name(x);
        switch (type) {
            case CERT_NAME_SIMPLE_DISPLAY_TYPE:
            case CERT_NAME_FRIENDLY_DISPLAY_TYPE:  // no friendly-name property is ever set
                text = simple_display_name(n);
                break;
            case CERT_NAME_RDN_TYPE:
                // Without a type parameter the X.500 form is used, with no flags.
                text = name_string(n, type_para ? *static_cast<const DWORD*>(type_para) : CERT_X500_NAME_STR);
                break;
            case CERT_NAME_ATTR_TYPE:
                if (type_para) {
                    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> obj(
                        OBJ_txt2obj(static_cast<const char*>(type_para), 1), ASN1_OBJECT_free);
                    if (obj) text = name_entry(n, obj.get());
                }
                break;
            default: break;
        }
    }
    const DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (!name) return needed;
    if (size == 0) return 0;
    // Leaves room for the terminator. "Alice" needs 6; with a size of 4, three characters are
    // copied, the text reads "Ali" and the call returns 4.
    const DWORD copied = std::min<DWORD>(needed - 1, size - 1);
    std::memcpy(name, text.data(), copied * sizeof(WCHAR));
    name[copied] = u'\0';
    return copied + 1;
}

BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT context, const FILETIME* time,
                             HCERTSTORE additional, const CERT_CHAIN_PARA* para, DWORD, void*,
                             PCCERT_CHAIN_CONTEXT* chain) {
    if (chain) *chain = nullptr;
    if (engine || !context || !para || !chain) return fail(E_INVALIDARG, FALSE);
    try {
        Context* leaf = context_of(context);
        std::vector<std::shared_ptr<CertData>> pool;
        // The leaf's own store is listed first, so its certificates are preferred over those of
        // the additional store when several could be the issuer.
        leaf->store->flatten(pool);
        if (additional) static_cast<Store*>(additional)->flatten(pool);

        std::vector<std::shared_ptr<CertData>> path{leaf->data};
        DWORD chain_error = 0;
        bool rooted = false;
        // Each round either ends at a self-signed certificate, adds one issuer or gives up. The
        // limit bounds the work, and a path that reaches 32 certificates is reported as partial.
        while (path.size() < 32) {
            X509* current = path.back()->x509.get();
            if (issued_by(current, current)) {
                rooted = true;
                break;
            }
            auto next = std::find_if(pool.begin(), pool.end(), [&](const std::shared_ptr<CertData>& c) {
                // The pool can hold the same certificate as separate objects, so bytes are
                // compared as well as pointers. Without this, two certificates that sign each
                // other would alternate until the limit. The signature check comes last because it
                // costs the most.
                return std::find(path.begin(), path.end(), c) == path.end() &&
                       std::none_of(path.begin(), path.end(), [&](auto& p) { return p->der == c->der; }) &&
                       issued_by(current, c->x509.get());
            });
            if (next == pool.end()) break;
            path.push_back(*next);
        }
        chain_error |= rooted ? CERT_TRUST_IS_UNTRUSTED_ROOT : CERT_TRUST_IS_PARTIAL_CHAIN;

        // The reverse of filetime_of: the epoch offset is taken off and ticks are divided down to
        // whole seconds.
        const std::time_t at = time ? static_cast<std::time_t>(
                                          (static_cast<std::int64_t>(host::win::to_u64(*time)) -
                                           host::win::kFileTimeUnixEpoch) / 10'000'000)
                                    : std::time(nullptr);
        auto out = std::make_unique<Chain>();
        // Sized once before the loop, so the addresses stored in element_list stay valid.
        out->elements.resize(path.size());
        out->element_list.resize(path.size());
        for (std::size_t i = 0; i < path.size(); ++i) {
            CERT_CHAIN_ELEMENT& e = out->elements[i];
            e.cbSize = sizeof e;
            // The first element is the caller's context with one more reference. The others are
            // new contexts that name the leaf's store even if the certificate came from the
            // additional one; their shared data keeps the bytes alive.
            e.pCertContext = i == 0 ? CertDuplicateCertificateContext(context) : make_context(path[i], leaf->store, 0);
            X509* x = path[i]->x509.get();
            std::time_t t = at;
            if (X509_cmp_time(X509_get0_notBefore(x), &t) > 0 || X509_cmp_time(X509_get0_notAfter(x), &t) < 0) {
                e.TrustStatus.dwErrorStatus |= CERT_TRUST_IS_NOT_TIME_VALID;
                // One certificate outside its validity marks the whole chain, while the element's
                // own status shows which one it was.
                chain_error |= CERT_TRUST_IS_NOT_TIME_VALID;
            }
            // Only the last element carries the root or partial-chain bit.
            if (i + 1 == path.size()) {
                e.TrustStatus.dwErrorStatus |= rooted ? CERT_TRUST_IS_UNTRUSTED_ROOT : CERT_TRUST_IS_PARTIAL_CHAIN;
                if (rooted) e.TrustStatus.dwInfoStatus |= CERT_TRUST_IS_SELF_SIGNED;
            }
            // Set on the child once its issuer is known to be in the path: with three
            // certificates, elements 0 and 1 get it and element 2 does not.
            if (i > 0) out->elements[i - 1].TrustStatus.dwInfoStatus |= CERT_TRUST_HAS_NAME_MATCH_ISSUER;
            out->element_list[i] = &e;
        }
        out->simple.cbSize = sizeof out->simple;
        out->simple.TrustStatus.dwErrorStatus = chain_error;
        out->simple.cElement = static_cast<DWORD>(path.size());
        out->simple.rgpElement = out->element_list.data();
        out->context.cbSize = sizeof out->context;
        out->context.TrustStatus.dwErrorStatus = chain_error;
        out->context.cChain = 1;
        out->context.rgpChain = out->simple_list;
        *chain = &out.release()->context;
    } catch (const std::bad_alloc&) {
        return fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    }
    return TRUE;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain) {
    if (!chain) return;
    auto* c = reinterpret_cast<Chain*>(const_cast<CERT_CHAIN_CONTEXT*>(chain));
    // Gives back the reference held by each element. The context the caller passed in for the leaf
    // remains the caller's to free.
    for (auto& e : c->elements) CertFreeCertificateContext(e.pCertContext);
    delete c;
}
