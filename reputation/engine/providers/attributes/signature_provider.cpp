/*
 * Answers a file's embedded-signature attributes as one block of 19 items. Provide reads the
 * signer list, has each signer's leaf certificate evaluated through the host, picks one as the
 * effective signer, then evaluates that certificate's issuer and root. Facts that collection left
 * on the effective certificate's object are copied into the answer, and a per-file override is
 * worked out when they call for it. The signer list must stay alive until the chain has been
 * walked, while the effective certificate's object outlives it. Evaluations not marked as cached
 * are also reported to telemetry.
 */
#include "reputation/engine/providers/attributes/signature_provider.h"

#include <openssl/err.h>

#include <cstring>

#include "host/fs/fileapi.h"
#include "reputation/engine/io/io_managers.h"
#include "reputation/engine/item_ids.h"
#include "reputation/engine/providers/attributes/items.h"
#include "reputation/engine/providers/host/registrations.h"
#include "reputation/interfaces/module_trace.h"
#include "reputation/provider/base/file_type.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/provider/model/programs/engine_records.h"
#include "reputation/runtime/rvn_rts.h"
#include "reputation/utils/authenticode/signature_info.h"
#include "reputation/utils/cert_info.h"

namespace Rvn {
namespace {

constexpr std::uint32_t kNoHost = 5;
constexpr std::uint32_t kNoMemory = 7;
constexpr std::uint32_t kDetectionCommitPre = 0x9100;
constexpr std::uint32_t kCertificateReputation = 0x202694;
// A non-zero value on an evaluated certificate object keeps it out of telemetry.
constexpr std::uint32_t kCachedMark = 0x209BA4;
constexpr std::uint32_t kHasHashList = 0x206495;
// Not an answer item: it only decides whether compute_cert_override answers 0 when the cache has
// no entry.
constexpr std::uint32_t kOverrideByDefault = 0x20AF94;
// Longest issuer chain followed to its root.
constexpr int kMaxChain = 64;

// The 19 answer items, in order.
constexpr std::uint32_t kAnswerIds[19] = {
    0x2017A4, 0x2016A4, 0x2018A6, 0x2019A6, 0x201AA8, 0x201BA4, 0x201CA4, 0x201DA8, 0x209695, 0x209795,
    0x204F94, 0x209895, 0x209995, 0x206495, 0x209AA8, 0x2010A2, 0x20AE94, 0x20A794, 0x20A894};

// Where a server fact of the effective certificate goes in the answer.
int fact_index(std::uint32_t id) {
    // The slot's own id often differs from the fact's: 0x202E95 goes to slot 8, which is answered
    // as 0x209695. Any change to the order of kAnswerIds must be repeated here and in the literal
    // indices in Provide. -1 means the fact is not passed on.
    switch (id) {
    case 0x200D94: return 18;
    case 0x200E94: return 17;
    case 0x2010A2: return 15;
    case 0x202D95: return 9;
    case 0x202E95: return 8;
    case 0x202F95: return 12;
    case 0x203095: return 11;
    case 0x204F94: return 10;
    case kHasHashList: return 13;
    default: return -1;
    }
}

// Null leaves the item without a new value, so a missing name is not turned into an empty string.
void set_text(RvnItem& item, const char16_t* text) {
    if (text) item.value.set_wstring(text);
}
void set_bytes(RvnItem& item, const std::uint8_t* bytes, std::size_t n) {
    if (bytes) item.value.set_payload(bytes, n, ATTR_TYPE_BUFFER);
}

// The attribute is set even when fill supplied nothing, so a missing source still leaves a typed
// item on the object.
void store(IRvnBaseObject& object, std::uint32_t id, const std::function<void(RvnItem&)>& fill) {
    RvnItem item;
    type_item(item, id);
    fill(item);
    object.SetAttribute(item);
}

void set_certificate_attributes(IRvnBaseObject& object, const ICertInfo& c) {
    store(object, 0x201EA6, [&](RvnItem& i) { set_text(i, c.GetSubjectName()); });
    store(object, 0x201FA6, [&](RvnItem& i) { set_text(i, c.GetSubjectDN()); });
    store(object, 0x2021A8, [&](RvnItem& i) { set_bytes(i, c.GetPublicKeySha1(), 20); });
    store(object, 0x2022A6, [&](RvnItem& i) { set_text(i, c.GetIssuerName()); });
    store(object, 0x2023A6, [&](RvnItem& i) { set_text(i, c.GetIssuerDN()); });
    // Without an issuer these two attributes are not set at all, unlike the others here, which are
    // stored even when their source is null.
    if (const ICertInfo* issuer = c.GetIssuer()) {
        store(object, 0x2024A8, [&](RvnItem& i) { set_bytes(i, issuer->GetCertificateSha1(), 20); });
        store(object, 0x2025A8, [&](RvnItem& i) { set_bytes(i, issuer->GetPublicKeySha1(), 20); });
    }
    store(object, 0x2027A8, [&](RvnItem& i) {
        const auto* serial = c.GetSerialNumber();
        if (serial) i.value.set_payload(serial->data(), serial->size(), ATTR_TYPE_BUFFER);
    });
    std::uint64_t t = 0;
    store(object, 0x2028A5, [&](RvnItem& i) { i.value.set_uint64(filetime_to_unix_seconds(c.GetNotBefore(&t))); });
    store(object, 0x2029A5, [&](RvnItem& i) { i.value.set_uint64(filetime_to_unix_seconds(c.GetNotAfter(&t))); });
    store(object, 0x202AA6, [&](RvnItem& i) { set_text(i, c.GetSignatureAlgorithm()); });
}

::QPID rts_key(const QPID& q) {
    ::QPID out{};
    // The engine's QPID and the global one are distinct types, so the bytes are copied across;
    // this relies on both having the same layout.
    std::memcpy(&out, &q, sizeof out);
    return out;
}

// Releases the list on every way out of the scope, exceptions included. Code that releases earlier
// by hand must null the holder, or the list would be released twice.
struct SignerList {
    CertSignInfo** holder = nullptr;
    ~SignerList() { release_signature_info(holder); }
};

}  // namespace

// FILETIME counts 100 ns ticks from 1601, and 11644473600 seconds separate that from 1970. For
// example 116444736010000000 ticks are 11644473601 seconds, giving 1. Times at or before 1970,
// including an unset 0, give 0 instead of wrapping around.
std::uint64_t filetime_to_unix_seconds(std::uint64_t filetime) {
    const std::uint64_t seconds = filetime / 10000000;
    return seconds > 11644473600ull ? seconds - 11644473600ull : 0;
}

// Cache, telemetry, statistics and calculator may each be null; their uses below test for that and
// skip the work.
CDigisigDataProvider::CDigisigDataProvider(std::shared_ptr<IRvnDataProviderHost> host, IReputationCache* cache,
                                           ITelemetrySelection* telemetry, IProviderStatistics* statistics,
                                           std::unique_ptr<IRvnHashCalculator> calculator,
                                           IDwtValidationControl* control)
    : RvnDataProviderBase(std::move(host)),
      cache_(cache),
      telemetry_(telemetry),
      statistics_(statistics),
      calculator_(std::move(calculator)),
      reader_(control) {}

// No OpenSSL global clean-up at destruction: the library is shared by the whole process
// (the trust services, the verifier, other modules) and cannot be set up again.

bool CDigisigDataProvider::Register() {
    using namespace registrations;
    // The name key and file object kind registered here are the ones Provide insists on; it
    // answers others with kProviderBadArgument.
    const auto record = registration(kSignatureProvider, RVN_ITEM_ID_NAME, kObjectFile, kSignatureAttributes,
                                     count_of(kSignatureAttributes));
    return host().RegisterProvider(&record) == 0;
}

CDigisigDataProvider::Evaluation CDigisigDataProvider::evaluate_certificate(RuleRunRecord* run,
                                                                           const ICertInfo& certificate) {
    // ok says only that the object could be built. A failed collection still returns ok with the
    // reputation at its default, so callers treat such a certificate as unrated rather than as an
    // error.
    Evaluation e;
    try {
        e.object = std::make_unique<RvnCertificateObject>(certificate.GetCertificateSha1());
    } catch (const std::bad_alloc&) {
        return e;
    }
    store(*e.object, 0x2021A8, [&](RvnItem& i) { set_bytes(i, certificate.GetPublicKeySha1(), 20); });
    set_certificate_attributes(*e.object, certificate);
    RvnItem reputation;
    type_item(reputation, kCertificateReputation);
    const std::uint32_t r = host().CollectRequired(run, e.object.get(), &reputation, 1);
    // Read after CollectRequired because nothing stored above sets this mark; it can appear on the
    // object during collection.
    RvnItem mark;
    mark.id = kCachedMark;
    e.cached = e.object->GetAttribute(mark) == 0 && mark.value.has_value && mark.value.type == ATTR_TYPE_UINT32 &&
               mark.value.get_uint32() != 0;
    // Values above 100 are discarded like a missing one, leaving the default reputation in place.
    if (r == 0 && reputation.value.type == ATTR_TYPE_UINT32 && reputation.value.has_value &&
        reputation.value.get_uint32() <= 100)
        e.reputation = reputation.value.get_uint32();
    e.ok = true;
    return e;
}

void CDigisigDataProvider::report_certificate(RuleRunRecord* run, IRvnBaseObject* object, std::uint32_t reputation,
                                              bool cached) {
    if (!object || cached || !telemetry_) return;
    // The reputation is set on a clone because the caller may keep the original as the effective
    // certificate, whose attributes are read later.
    std::unique_ptr<IRvnBaseObject> copy(object->Clone());
    if (!copy) return;
    copy->SetReputation(reputation);  // 0 leaves it unset
    telemetry_->Report(run, *copy);
}

// Every signer with a certificate is evaluated, reported and linked to the file, but only kind 1
// can be chosen. A higher reputation wins, except that 50 is accepted only while the best is still
// 0. Reputations 0, 50, 70, 50 choose the first, second and third in turn and keep 70; 30 followed
// by 50 keeps 30. With several zeros the last one stays.
CDigisigDataProvider::Effective CDigisigDataProvider::choose_effective_signer(RuleRunRecord* run,
                                                                             const std::u16string& file,
                                                                             const CertSignInfo* list) {
    Effective effective;
    for (const CertSignInfo* signer = list; signer; signer = signer->next) {
        const ICertInfo* first = signer->GetFirstCertificate();
        if (!first) {
            rvn_provider::trace_category(kProviderTrace, 3, "signer without a certificate skipped");
            continue;
        }
        Evaluation e = evaluate_certificate(run, *first);
        // Only a chain the trust library trusts (kind 1) speaks for the file: a leaf under
        // any other root could carry any name.
        if (e.ok && signer->kind == 1 && ((e.reputation > effective.best && e.reputation != 50) ||
                     (effective.best == 0 && (e.reputation == 50 || e.reputation == 0)))) {
            effective.signer = signer;
            effective.best = e.reputation;
            // The move empties e.object, so the report for a chosen signer has to use
            // effective.object. A previously chosen object is destroyed here, having already been
            // reported.
            effective.object = std::move(e.object);
            // The report below carries the evaluated signer's own certificate.
            report_certificate(run, effective.object.get(), e.reputation, e.cached);
        } else {
            report_certificate(run, e.object.get(), e.reputation, e.cached);
        }
        // Done for signers that were not chosen as well, so the cache links the file to each
        // certificate hash found on it.
        if (cache_ && first->GetCertificateSha1()) cache_->AddCertificateFile(first->GetCertificateSha1(), file);
    }
    return effective;
}

// Looks up the cache entry for this pair of certificate and file SHA-1. An entry of 0 is a
// placeholder: it is filled from the path's file reputation and written back, so with a file
// reputation of 85 this call answers 85 and later ones find 85 directly. If the path has no entry
// either, the answer is 0. With no pair entry, or a missing hash or digest, the item gets 0 only
// if by_default is set and otherwise stays without a value.
void CDigisigDataProvider::compute_cert_override(IRvnBaseObject& certificate, const std::u16string& file,
                                                 bool by_default, RvnItem& answer) {
    RvnItem hash;
    hash.id = RVN_ITEM_ID_CERT_HASH;
    hash.value.set_type(ATTR_TYPE_BUFFER);
    const bool have_hash = certificate.GetAttribute(hash) == 0 && hash.value.has_value && hash.value.length == 20;
    // The file's digests as the rules read them (one pass, shared with them).
    FileDigests digests;
    const bool have_digest = calculator_ && calculator_->ComputeDigests(file.c_str(), digests) == 0;
    const std::uint8_t* sha1 = digests.sha1;
    std::uint16_t v = 0;
    if (have_hash && have_digest && cache_ &&
        cache_->GetCertFileReputation(static_cast<const std::uint8_t*>(hash.value.payload), sha1, v)) {
        if (v == 0) {
            std::uint16_t reputation = 0;
            std::uint32_t connectivity = 0;
            if (cache_->GetFileReputation(file, reputation, connectivity, nullptr)) {
                v = reputation;
                cache_->SetCertFileReputation(static_cast<const std::uint8_t*>(hash.value.payload), sha1, v);
            }
        }
        answer.value.set_uint32(v);
    } else if (by_default) {
        answer.value.set_uint32(0);
    }
}

std::uint32_t CDigisigDataProvider::Provide(RuleRunRecord* run, RvnItem key, std::uint64_t kind,
                                            IRvnBaseObject* object, IRvnFileStream* stream, RvnProviderDetails*,
                                            std::uint32_t* count, RvnItem** items) {
    const std::uint64_t start = performance_ticks();
    if (!host_pointer()) return kNoHost;
    std::u16string file;
    if (key.id == RVN_ITEM_ID_NAME && key.value.type == ATTR_TYPE_WSTRING && key.value.has_value &&
        key.value.get_wstring())
        file = key.value.get_wstring();
    // On a bad argument neither output is written; past this check count is 0 until the block is
    // handed out.
    if (kind != kObjectFile || !items || !count || !stream || !object || file.empty()) return kProviderBadArgument;
    *count = 0;

    // Signed bits already known to be 0 end the call successfully with no items, before the file
    // is read or the extraction counted.
    RvnItem signed_bits;
    signed_bits.id = RVN_ITEM_ID_FILE_SIGNED_BITS;
    if (object->GetAttribute(signed_bits) == 0 && signed_bits.value.has_value &&
        signed_bits.value.type == ATTR_TYPE_UINT32 && signed_bits.value.get_uint32() == 0) {
        rvn_provider::trace_category(kProviderTrace, 5, "signature: known unsigned");
        return 0;
    }

    Metrics::module_counters().Increment(Metrics::kSignatureExtractions);
    AnswerBlock answer(19);
    if (!answer) return kNoMemory;
    for (int i = 0; i < 19; ++i) type_item(answer[i], kAnswerIds[i]);

    {
        // Mapped drives and access rights belong to the acting user, so the path is examined and
        // the file read as the process that caused the run.
        ImpersonateProcess as(rts_key(run_actor(run)));
        bool network = false;
        {
            ImpersonateProcess by_id(run_actor(run).pid);
            network = PathIsNetworkPathW(reinterpret_cast<LPCWSTR>(file.c_str()));
        }
        SignerList list;
        // A network file is read through the stream the caller already has, held in use for the
        // duration; a local one is opened by path through the reader.
        if (network) {
            StreamUse held(*object);
            list.holder = Tarvex::LibTrust::GetEmbeddedSignatureInfo(stream);
        } else {
            list.holder = reader_.read_signers(file.c_str(), run_event(run) == kDetectionCommitPre);
        }
        std::uint32_t bits = 0;
        const CertSignInfo* first = list.holder ? *list.holder : nullptr;
        // Kind 2 sets bit 0 and kind 1 sets bit 1, so a file with one signer of each gives 3. An
        // empty list gives an explicit 0.
        for (const CertSignInfo* s = first; s; s = s->next) bits |= s->kind == 2 ? 1 : s->kind == 1 ? 2 : 0;
        answer[1].value.set_uint32(bits);

        std::unique_ptr<IRvnBaseObject> effective_object;
        if (first) {
            Effective effective = choose_effective_signer(run, file, first);
            // A best of 0 leaves slot 0 without a value, whereas the issuer and root slots below
            // are written even when their reputation is 0.
            if (effective.best) answer[0].value.set_uint32(effective.best);
            effective_object = std::move(effective.object);
            if (effective.signer && effective.signer->GetFirstCertificate()) {
                const ICertInfo* leaf = effective.signer->GetFirstCertificate();
                const ICertInfo* issuer = leaf->GetIssuer();
                set_text(answer[2], leaf->GetSubjectName());
                set_bytes(answer[7], leaf->GetCertificateSha1(), 20);
                set_bytes(answer[4], leaf->GetPublicKeySha1(), 20);
                if (issuer) set_bytes(answer[14], issuer->GetPublicKeySha1(), 20);
                set_text(answer[3], leaf->GetIssuerName());
                if (issuer) {
                    Evaluation e = evaluate_certificate(run, *issuer);
                    if (e.ok) {
                        report_certificate(run, e.object.get(), e.reputation, e.cached);
                        answer[5].value.set_uint32(e.reputation);
                    }
                    const ICertInfo* root = issuer;
                    // A root is a certificate that is its own issuer. The walk ends with null when
                    // an issuer is missing or after 64 steps, which also stops a looping chain,
                    // and slot 6 then stays unset. If the issuer is itself the root, the loop does
                    // not run and the same certificate fills slots 5 and 6.
                    for (int step = 0; root && root->GetIssuer() != root; ++step)
                        root = step < kMaxChain ? root->GetIssuer() : nullptr;
                    if (root) {
                        Evaluation r = evaluate_certificate(run, *root);
                        if (r.ok) {
                            report_certificate(run, r.object.get(), r.reputation, r.cached);
                            answer[6].value.set_uint32(r.reputation);
                        }
                    }
                }
            }
        }
        // Signer, leaf, issuer and root pointers are invalid from here on. Nulling the holder
        // keeps SignerList from releasing the list again.
        release_signature_info(list.holder);
        list.holder = nullptr;
        if (effective_object) {
            std::uint64_t n = 0;
            RvnItem* attributes = nullptr;
            bool hash_list = false, by_default = false;
            if (effective_object->GetAttributes(n, attributes) == 0) {
                for (std::uint64_t i = 0; i < n; ++i) {
                    const RvnItem& a = attributes[i];
                    if (!a.value.has_value) continue;
                    if (a.id == kOverrideByDefault) {
                        by_default = a.value.scalar != 0;
                        continue;
                    }
                    const int index = fact_index(a.id);
                    if (index < 0) continue;
                    // Only the value is copied, so the slot keeps the id given by kAnswerIds.
                    answer[index].value = a.value;
                    if (a.id == kHasHashList) hash_list = a.value.scalar != 0;
                }
                ComplexItemArray::release(attributes);
            }
            // Waits until the loop is done because the by-default fact may come after the
            // hash-list fact among the attributes.
            if (hash_list) compute_cert_override(*effective_object, file, by_default, answer[16]);
        }
    }
    answer.hand_out(count, items);
    if (statistics_) statistics_->add_time("ExtractSignature", performance_ticks() - start, 1);
    // OpenSSL's error queue is per thread; entries left by signature parsing could be mistaken for
    // failures of later OpenSSL calls on this thread.
    ERR_clear_error();
    return 0;
}

}  // namespace Rvn
