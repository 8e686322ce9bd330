/*
 * Turns a scan result and its chain of rule evaluations into the list of update records handed to
 * a receiver. build_evaluation_chain links rule records into a reference-counted chain;
 * build_result_list takes over the result and the chain, makes an adapter for the result and one
 * for each evaluation, and appends them in that order. The list holds a reference to each record
 * and exposes them as an array of pointers. The detection name for an evaluation is built from its
 * reputation, its rule id and the target's MD5.
 */
#include "reputation/server/scanner/results.h"

#include <optional>

#include "host/text/utf.h"
#include "reputation/engine/item_ids.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/server/filters/filters.h"

namespace Ztk::Client {

EvalRuleImpl::~EvalRuleImpl() {
    // Each record owns its successor; a chain is as long as an event's rule list.
    if (next) next->Release();
}

RepProviderUpdateInfoImpl::RepProviderUpdateInfoImpl() {
    record.size = sizeof(Rvn::ReputationUpdateRecord);
    record.source_version.size = 16;
    record.content_version.size = 16;
}

// The count is taken from the atomic operation itself, so exactly one thread sees zero and
// deletes. The acquire-release order makes the other holders' writes visible to that thread first.
// A record type not derived from UpdateInfoAdapter would break the cast below.
std::uint32_t RepProviderUpdateInfoImpl::Release() {
    const std::uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    // Every record is an adapter (the base cannot be made on its own).
    if (left == 0) delete static_cast<UpdateInfoAdapter*>(this);
    return left;
}

void RepProviderUpdateInfoImpl::set_rule_id(std::uint32_t rule_id) {
    rule_id_text_ = std::to_string(rule_id);
    // The record borrows the text from rule_id_text_, so the pointer is valid only while this
    // object lives and must be taken again whenever the string changes.
    record.content_id = rule_id_text_.c_str();
}

void RepProviderUpdateInfoImpl::set_scanner_text(const std::u16string& text) {
    // Longer text is cut to leave one unit for the terminating zero; empty text leaves just the
    // terminator.
    const std::size_t n = std::min(text.size(), Rvn::kMalwareNameUnits - 1);
    std::copy_n(text.data(), n, record.malware_name);
    record.malware_name[n] = 0;
}

namespace {

void copy_version(Rvn::VersionBlock& to, const ZtkVersionRecord& from) {
    to.size = 16;
    for (int i = 0; i < 4; ++i) to.parts[i] = from.parts[i];
}

std::u16string widen(const std::string& text) { return text.empty() ? std::u16string() : host::text::to_utf16(text); }

}  // namespace

// Returns a record with one reference, owned by the caller. Flags and scanner text are taken from
// the result as they are.
UpdateInfoAdapter* UpdateInfoAdapter::from_result(const IZtkScanner::ScannerResult& result) {
    auto* info = new UpdateInfoAdapter();
    info->record.scanner_id = kZtkScannerId;
    info->record.reputation = static_cast<Rvn::ReputationValue>(result.reputation);
    info->record.first_fraction = 1.0;
    info->record.second_fraction = 1.0;
    info->record.flags = result.rule_flags;
    // Both setters may allocate and throw; releasing the only reference then frees the half-filled
    // record before the exception goes on.
    try {
        info->set_rule_id(result.rule_id);
        info->set_scanner_text(widen(std::string(result.scanner_text)));
    } catch (...) {
        info->Release();
        throw;
    }
    copy_version(info->record.source_version, result.profiler_version);
    copy_version(info->record.content_version, result.content_version);
    return info;
}

UpdateInfoAdapter* UpdateInfoAdapter::from_evaluation(const IZtkScanner::EvalRule& evaluation,
                                                      const IZtkScanner::ScannerResult& result,
                                                      Rvn::IRvnBaseObject& target) {
    auto* info = new UpdateInfoAdapter();
    info->record.scanner_id = kZtkScannerId;
    info->record.reputation = static_cast<Rvn::ReputationValue>(evaluation.reputation);
    info->record.first_fraction = 1.0;
    info->record.second_fraction = 1.0;
    // Bit 0x8 is set for each evaluation and a beta rule adds 0x100000, giving 0x100008; the
    // result's own rule flags are not used here.
    info->record.flags = evaluation.beta ? 0x100008 : 0x8;
    try {
        info->set_rule_id(evaluation.rule_id);
        info->set_scanner_text(widen(scanner_text(target, evaluation.reputation, evaluation.rule_id)));
    } catch (...) {
        info->Release();
        throw;
    }
    // An evaluation is reported under the versions of the scan result it came with.
    copy_version(info->record.source_version, result.profiler_version);
    copy_version(info->record.content_version, result.content_version);
    return info;
}

ScannerResultListImpl::~ScannerResultListImpl() {
    for (RepProviderUpdateInfoImpl* record : owned_) record->Release();
}

void ScannerResultListImpl::append(RepProviderUpdateInfoImpl* record) {
    // Room first, so that nothing throws once the reference is taken.
    if (owned_.size() == owned_.capacity()) owned_.reserve(owned_.size() * 2 + 4);
    // Growing to twice the size plus 4 gives steps of 4, 12 and 28 when nothing is spare, so few
    // appends reallocate.
    if (pointers_.size() == pointers_.capacity()) pointers_.reserve(pointers_.size() * 2 + 4);
    record->AddRef();
    owned_.push_back(record);
    // This points inside the record object, which stays alive through the reference held in
    // owned_.
    pointers_.push_back(&record->record);
    // Refreshed on every append, since growing the vector may have moved its array.
    items = pointers_.data();
    count = pointers_.size();
}

ScannerResultImpl* new_scan_result() { return new ScannerResultImpl(); }

// Keeps the order of the records. With no records, or on an exception, *out is left unwritten, so
// the caller must set it beforehand.
void build_evaluation_chain(const std::vector<Rvn::BetaRuleRecord>& records, IZtkScanner::EvalRule** out) {
    if (!out || records.empty()) return;
    EvalRuleImpl* first = nullptr;
    IZtkScanner::EvalRule* last = nullptr;
    try {
        for (const Rvn::BetaRuleRecord& r : records) {
            auto* e = new EvalRuleImpl();
            e->reputation = r.reputation;
            e->rule_id = r.rule_id;
            e->beta = r.beta;
            if (last)
                last->next = e;
            else
                first = e;
            last = e;
        }
    } catch (...) {
        // The head owns its successors, so this one release frees every link built so far.
        if (first) first->Release();
        throw;
    }
    *out = first;
}

ScannerResultListImpl* build_result_list(Rvn::IRvnBaseObject& target, IZtkScanner::ScannerResult* result,
                                         IZtkScanner::EvalRule* first) {
    // The function takes over the caller's references to both arguments. This guard is in place
    // before the first allocation, so they are released on return and on any exception alike.
    struct Drop {
        IZtkScanner::ScannerResult* result;
        IZtkScanner::EvalRule* first;
        ~Drop() {
            if (result) result->Release();
            if (first) first->Release();
        }
    } drop{result, first};
    auto* list = new ScannerResultListImpl();
    try {
        // Takes over the creator's reference: a new record starts at 1, append raises it to 2, and
        // the release brings it back to 1, held by the list. If append throws, the release frees
        // the record.
        auto add = [&](RepProviderUpdateInfoImpl* info) {
            try {
                list->append(info);
            } catch (...) {
                info->Release();
                throw;
            }
            info->Release();
        };
        add(UpdateInfoAdapter::from_result(*result));
        for (IZtkScanner::EvalRule* e = first; e; e = e->next)
            add(UpdateInfoAdapter::from_evaluation(*e, *result, target));
    } catch (...) {
        list->Release();
        throw;
    }
    return list;
}

std::string scanner_text(Rvn::IRvnBaseObject& target, std::uint32_t reputation, std::uint32_t rule_id) {
    // These values get no detection name, and the target is not asked for its hash.
    if (reputation == 0 || reputation == 50 || rule_id == 0) return {};
    std::optional<std::vector<std::uint8_t>> hash;
    Rvn::RvnItem md5;
    md5.id = RVN_ITEM_ID_FILE_MD5;
    // The hash is optional: if the target does not deliver a buffer, the name is made without one.
    // A buffer with a null payload still counts as a hash, but an empty one.
    if (target.GetAttribute(md5) == Rvn::kObjectDone && md5.value.type == Rvn::ATTR_TYPE_BUFFER) {
        const auto* bytes = static_cast<const std::uint8_t*>(md5.value.payload_bytes());
        hash.emplace(bytes, bytes + (bytes ? md5.value.length : 0));
    }
    return Rvn::MakeDetectionName("Ztk", static_cast<std::uint16_t>(reputation), static_cast<std::int32_t>(rule_id),
                                  hash)
        .text;
}

}  // namespace Ztk::Client
