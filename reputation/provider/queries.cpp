// Reputation queries: the checks of the caller's records, the dispatch by target kind
// under the engine host's shared lock, and the cache decision for files.
#include <algorithm>
#include <new>

#include "reputation/interfaces/records.h"
#include "reputation/interfaces/results.h"
#include "reputation/interfaces/targets.h"
#include "reputation/provider/base/globals.h"
#include "reputation/provider/scanner.h"

namespace rvn_provider {

namespace {

using Rvn::RepErrorType;

// Bit 24 of the result flags: a settled cached entry was found, even one then dropped because of
// connectivity.
constexpr std::uint64_t kFromCache = 0x1000000;
constexpr std::uint32_t kOwnRulesScanner = 0x1011;

// Stores the code and hands it back, so the result and the return value agree.
RepErrorType set_code(RvnResultImpl* result, RepErrorType code) {
    result->code = code;
    return code;
}

bool holds_own_rules(const RvnResultImpl& result) {
    if (!result.scanner_ids) return false;
    return std::find(result.scanner_ids, result.scanner_ids + result.scanner_id_count, kOwnRulesScanner) !=
           result.scanner_ids + result.scanner_id_count;
}

// The module's connectivity is not above the class.
bool is_connectivity_at_least(std::uint32_t connectivity_class) {
    // A lower number passes: for class 1, a module connectivity of 0 or 1 gives true and 2 gives
    // false.
    return Rvn::module_connectivity().load() <= connectivity_class;
}

// An unchecked cast: read through the pointer only once the target's kind matches T and its
// identifier is not 0.
template <class T>
const T* as(const TargetEx& target) {
    return reinterpret_cast<const T*>(target.identifier);
}

}  // namespace

RepErrorType RvnScanner::GetReputation(const Target* target, const void* event, std::uint32_t flags, Result** out) {
    return guarded([&]() -> RepErrorType {
        if (phase_.load() != 2 || result_.load() != 0) return Rvn::kRepNotStarted;
        const auto* e = static_cast<const Rvn::CompactEventRecord*>(event);
        // The null checks come first because the size fields are read through these pointers.
        if (!target || !e || !out || target->size < sizeof(Target) || e->size < 96) return Rvn::kRepInvalidParameter;
        // The text_form field is read only when the record is long enough to hold it. A record of
        // 96 to 103 bytes passes the check above and counts as not in text form, so a verbatim
        // path with it is refused.
        bool text_form = e->size > 103 && e->text_form != 0;
        if (target->kind == Rvn::kTargetVerbatimPath && !text_form) return Rvn::kRepInvalidParameter;
        if (target->kind == Rvn::kTargetPath && text_form) return Rvn::kRepInvalidParameter;
        // The query works on copies of both records, which live until ComputeReputation returns.
        auto copy = make_target_copy(*target);
        EventRecordCopy record;
        EventRecordCopy::from_event_record(record, *e);
        // The value at offset 32 is the sensor's own (an inode number): the context comes
        // from the target alone.
        return ComputeReputation(copy.get(), &record, flags, out);
    });
}

RepErrorType RvnScanner::ComputeReputation(TargetEx* target, EventRecordCopy* event, std::uint32_t flags,
                                           Result** out) {
    // Two kinds of failure leave here. If the computation itself breaks off, the code is returned
    // and *out stays untouched. If the query merely ends in an error, the caller still receives
    // the result object, with that error in its code.
    if (!target || !event || !out) return Rvn::kRepInvalidParameter;
    // Declared outside the lambda so that it can still be released when the computation breaks off
    // after creating it.
    RvnResultImpl* result = nullptr;
    RepErrorType code = guarded([&]() -> RepErrorType {
        result = RvnResultImpl::create();
        compute_for_target(target, event, flags, result);
        // Success needs a reputation: code 0 with reputation 0 becomes a general failure, while
        // code 0 with reputation 50 stays. The return value of compute_for_target is ignored, so a
        // handler's outcome counts only through the result.
        if (result->code == 0 && result->reputation == 0) result->code = Rvn::kRepGeneralFailure;
        return 0;
    });
    if (code != 0) {
        if (result) result->Release();
        return code;
    }
    *out = result;
    return result->code;
}

RepErrorType RvnScanner::compute_for_target(TargetEx* target, EventRecordCopy* event, std::uint32_t flags,
                                            RvnResultImpl* result) {
    IEngineHost* host = engine_.get();
    if (!host) return set_code(result, Rvn::kRepGeneralFailure);
    // Held until the function returns, so the shared lock covers the whole dispatch and the trace.
    SharedHold hold(host);
    RepErrorType code = Rvn::kRepGeneralFailure;
    try {
        const auto kind = target->kind;
        // The owned copies keep an empty record for a missing identifier: look inside.
        const bool has_id = target->identifier != 0;
        // These are only casts; each branch below tests kind and has_id before it reads through
        // its pointer.
        auto key = as<Rvn::QPID>(*target);
        auto cert = as<Rvn::CertIdentifier>(*target);
        auto url = as<Rvn::UrlIdentifier>(*target);
        auto hash = as<Rvn::HashIdentifier>(*target);
        auto signature = as<Rvn::ContentSignatureIdentifier>(*target);
        if (kind == Rvn::kTargetQpid && has_id && (key->pid || key->reserved || key->value))
            code = compute_process_target(target, event, flags, result);
        else if (kind == Rvn::kTargetPath && has_id)
            code = compute_file_target(target, event, flags, result);
        else if (kind == Rvn::kTargetIP && has_id)
            code = compute_ip_target(target, event, flags, result);
        else if (kind == Rvn::kTargetCert && has_id && cert->first_name && cert->second_name)
            code = compute_certificate_target(target, event, flags, result);
        else if (kind == Rvn::kTargetUrl && has_id && url->url)
            code = compute_url_target(target, event, flags, result);
        else if (kind == Rvn::kTargetHash && has_id && (hash->digest || hash->type > 2))
            code = compute_hash_target(target, event, flags, result);
        else if (kind == Rvn::kTargetContentSignature && has_id && signature->content_id)
            code = compute_content_signature_target(target, event, flags, result);
        else
            code = set_code(result, Rvn::kRepGeneralFailure);
    } catch (...) {
        // An exception becomes an ordinary error in the result, so the query is still traced and
        // the caller still gets a result object.
        code = set_code(result, Rvn::kRepGeneralFailure);
    }
    // Codes with both top bits set are errors; lower ones, including 0, are traced as answers.
    if (result->code >= 0xC0000000u)
        trace(3, "query of kind %d failed: 0x%08X", target->kind, result->code);
    else
        trace(5, "query of kind %d: reputation %u code 0x%08X flags 0x%llX", target->kind, result->reputation,
              result->code, static_cast<unsigned long long>(result->flags));
    return code;
}

RepErrorType RvnScanner::compute_file_target(TargetEx* target, EventRecordCopy* event, std::uint32_t flags,
                                             RvnResultImpl* result) {
    FileRepEntry entry;
    // Flag 0x1 limits the query to the cache: a miss then returns not found without evaluating the
    // file. Otherwise any non-zero cache answer leads to the evaluation.
    if (resolve_file_from_cache(target, event, flags, result, entry) == 0 || (flags & 0x1)) return result->code;
    std::int32_t status = engine_->evaluate_path_query(*target, *event, flags & 0x4, false, false, *result);
    if (status == 0) return 0;
    // A failed evaluation must not leave a reputation beside its error code.
    result->reputation = 0;
    return set_code(result, to_result_code(status));
}

RepErrorType RvnScanner::resolve_file_from_cache(TargetEx* target, EventRecordCopy* event, std::uint32_t flags,
                                                 RvnResultImpl* result, FileRepEntry& entry) {
    if (!engine_->resolve_cached_reputation(*target, *event, entry, *result, flags & 0x2)) {
        result->Clear();
        return set_code(result, Rvn::kRepNotFound);
    }
    // An entry can be used as it stands only if this product's rules scanner is among its scanners
    // or the entry is final.
    const bool settled = holds_own_rules(*result) || entry.is_final();
    // With the override bit, a settled entry holds at any connectivity. Without it, the low two
    // bits of the state give the highest module connectivity at which it holds: a state of 6 gives
    // 2, so the entry serves at 0 to 2 and is stale at 3.
    if (entry.block.reason_bits & kRepSetOverride) {
        if (settled) {
            result->flags |= kFromCache;
            return result->code;
        }
    } else if (settled && is_connectivity_at_least(entry.block.state & 0x3)) {
        result->flags |= kFromCache;
        return result->code;
    }
    // A stale entry: drop what the engine holds of the file and its cached reputation.
    result->Clear();
    set_code(result, Rvn::kRepNotFound);
    // This also happens in a cache-only query, so such a query can discard an entry although it
    // never evaluates the file.
    engine_->drop_scan_program(*target);
    clear_target(target);
    if (settled) result->flags |= kFromCache;
    return Rvn::kRepNotFound;
}

RepErrorType RvnScanner::compute_process_target(TargetEx* target, EventRecordCopy* event, std::uint32_t flags,
                                                RvnResultImpl* result) {
    if (flags & 0x6) return set_code(result, Rvn::kRepInvalidParameter);
    const Rvn::QPID& key = *as<Rvn::QPID>(*target);
    std::u16string image;
    // The reserved part of the key is not compared. The initiator's text serves as image path only
    // when the query is about the initiator itself; if it is empty, the object path is next, and
    // the name looked up by pid comes last.
    const bool same = key.pid == event->initiator.pid && key.value == event->initiator.value;
    if (same && event->first_text && *event->first_text)
        image = event->first_text;
    else if (event->object_path && *event->object_path)
        image = event->object_path;
    else if (!neighbours().data || !neighbours().data->process_image_name(key.pid, image) || image.empty())
        return Rvn::kRepGeneralFailure;
    const bool launching = event->object_kind == 4 && (event->operation & 0x1);
    engine_->query_reputation(key, image.c_str(), *result, flags & 0x1, launching, target->context);
    return result->code;
}

RepErrorType RvnScanner::compute_url_target(TargetEx* target, EventRecordCopy*, std::uint32_t flags,
                                            RvnResultImpl* result) {
    // Only flag 0x4 is passed on here; other flags are ignored, not refused.
    return set_code(result, to_result_code(engine_->query_url(*target, *result, flags & 0x4)));
}

RepErrorType RvnScanner::compute_ip_target(TargetEx* target, EventRecordCopy*, std::uint32_t flags,
                                           RvnResultImpl* result) {
    if (flags & 0x2) return set_code(result, Rvn::kRepInvalidParameter);
    // Flag 0x1 is passed inverted: with flags 0 the third argument is true, with 0x1 it is false.
    // The certificate and hash queries do the same.
    return set_code(result, to_result_code(engine_->query_ip(*target, *result, !(flags & 0x1), flags & 0x4)));
}

RepErrorType RvnScanner::compute_certificate_target(TargetEx* target, EventRecordCopy*, std::uint32_t flags,
                                                    RvnResultImpl* result) {
    if (flags & 0x2) return set_code(result, Rvn::kRepInvalidParameter);
    return set_code(result,
                    to_result_code(engine_->query_certificate(*target, *result, !(flags & 0x1), flags & 0x4)));
}

RepErrorType RvnScanner::compute_hash_target(TargetEx* target, EventRecordCopy*, std::uint32_t flags,
                                             RvnResultImpl* result) {
    // The type check catches the hashes that the dispatch lets through without a digest.
    if ((flags & 0x2) || as<Rvn::HashIdentifier>(*target)->type > 2) return set_code(result, Rvn::kRepInvalidParameter);
    result->code = 0;
    return set_code(result, to_result_code(engine_->query_hash(*target, *result, !(flags & 0x1), flags & 0x4)));
}

RepErrorType RvnScanner::compute_content_signature_target(TargetEx* target, EventRecordCopy*, std::uint32_t flags,
                                                          RvnResultImpl* result) {
    // Flags 0x1 and 0x2 are both refused, so a content signature cannot be asked for from the
    // cache alone.
    if (flags & 0x3) return set_code(result, Rvn::kRepInvalidParameter);
    return set_code(result, to_result_code(engine_->query_content_signature(*target, *result, flags & 0x4)));
}

}  // namespace rvn_provider
