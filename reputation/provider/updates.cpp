// Forced reputations, clears, finalisation, update lists, target attributes and the
// caches as a whole.
#include <ctime>
#include <new>
#include <stdexcept>
#include <utility>
#include <string>

#include "host/sync/sync.h"
#include "reputation/interfaces/results.h"
#include "reputation/interfaces/targets.h"
#include "reputation/provider/base/update_record.h"
#include "reputation/provider/scanner.h"

namespace rvn_provider {

using namespace Rvn;

namespace {

// Carries out the provider calls that change stored reputations: each checks its arguments and the
// provider's state, works on its own copy of the caller's target, and hands the change to the
// cache front or the engine. Engine statuses become result codes through to_result_code, and the
// body of each public call runs inside guarded, so exceptions end as codes too. Clears,
// finalisations and attribute updates hold the engine shared while they run. Updates and
// finalisations can also notify the registered observers.
constexpr RepErrorType kRepNothingToFinalise = 0xC030002F;
constexpr RepErrorType kRepCalculationRunning = 0xC0300038;

bool is_path_kind(std::int32_t kind) { return kind == kTargetPath || kind == kTargetVerbatimPath; }

// A target the caller may hand us: present and at least the 56-byte record.
bool sized(const Target* target) { return target && target->size >= sizeof(Target); }

// Owns one reference to a result and gives it back on every way out, exceptions included. Copying
// is disabled because two owners would release the same reference twice.
struct ResultRef {
    explicit ResultRef(RvnResultImpl* r) : r(r) {}
    ~ResultRef() {
        if (r) r->Release();
    }
    ResultRef(const ResultRef&) = delete;
    ResultRef& operator=(const ResultRef&) = delete;
    // Hands the reference to the caller and leaves null behind, so the destructor releases nothing
    // and r must not be used afterwards.
    RvnResultImpl* release() { return std::exchange(r, nullptr); }
    RvnResultImpl* r;
};

}  // namespace

// Phase 2 alone is not enough: a non-zero result_ or a missing engine still counts as not started.
bool RvnScanner::started() const { return phase_.load() == 2 && result_.load() == 0 && engine_; }

void RvnScanner::notify_local_change(const TargetEx& target) {
    if (observers_) observers_->Notify(&target, IReputationObserverCommon::LocalReputationChange);
}

// Reads the cached entry, changes only the fields a forced value affects and writes it back, so
// the rest of an existing record is kept.
RepErrorType RvnScanner::SetReputation(const Target* target, std::uint32_t reputation) {
    return guarded([&]() -> RepErrorType {
        if (!sized(target)) return kRepInvalidParameter;
        if (!started() || !cache_front_) return kRepNotStarted;
        if (!is_path_kind(target->kind) || !target->identifier) return kRepInvalidParameter;
        auto copy = make_target_copy(*target);
        // From here on the path comes from the copy, and it is tested again because the copy's
        // identifier is what the key, the store and the engine will use.
        const auto* path = reinterpret_cast<const char16_t*>(copy->identifier);
        if (!path) return kRepInvalidParameter;
        FileCacheKey key = file_cache_key(path, copy->context);
        FileRepEntry entry;
        // A new record's life starts now; one made at time 0 would expire at its first lookup.
        if (!cache_front_->read_file_entry(key, path, entry))
            entry.block.created = static_cast<std::uint64_t>(std::time(nullptr));
        entry.block.reputation = static_cast<std::uint8_t>(reputation) | kFinalMark;
        // Clears the two lowest state bits and keeps the others: 0x07 becomes 0x04.
        entry.block.state &= ~std::uint8_t{3};
        entry.block.reason_bits |= kRepSetOverride;
        std::uint64_t type = 0;
        // When the engine cannot tell the type, the mask already in the entry stays.
        if (engine_->file_type(path, copy->context, type)) entry.block.file_type_mask = type;
        // The store comes before the import, so the engine is not told of an entry the cache did
        // not take.
        if (!cache_front_->store_file_entry(key, path, entry)) return kRepGeneralFailure;
        engine_->import_entry(*copy, entry);
        return 0;
    });
}

RepErrorType RvnScanner::ClearReputation(const Target* target) {
    return guarded([&]() -> RepErrorType {
        if (!sized(target)) return kRepInvalidParameter;
        if (!started()) return kRepNotStarted;
        SharedHold hold(engine_.get());
        return clear_target(target);
    });
}

// Expects a checked target and a started engine, which ClearReputation ensures. It catches
// everything itself, so even running out of memory becomes status 3 here.
RepErrorType RvnScanner::clear_target(const Target* target) {
    std::uint32_t status;
    try {
        auto copy = make_target_copy(*target);
        // A copy without an identifier never reaches the engine; status 10 gives 0xC030002D.
        status = copy->identifier ? engine_->clear_target(*copy) : 10;
    } catch (...) {
        status = 3;
    }
    return to_result_code(status);
}

RepErrorType RvnScanner::FinalizeReputation(const Target* target) {
    return guarded([&]() -> RepErrorType {
        if (!sized(target)) return kRepInvalidParameter;
        if (!started()) return kRepNotStarted;
        auto copy = make_target_copy(*target);
        auto [result, code] = finalize_target(*copy, 0);
        // The result comes with a reference that this caller has no use for, so it is released
        // here and only the code is returned.
        if (result) result->Release();
        return code;
    });
}

// The caller owns the returned result and must release it, whatever the code says. The hold is
// declared first and so is released last, after any observers have been notified.
std::pair<IRvnProviderV1::Result*, RepErrorType> RvnScanner::finalize_target(TargetEx& target, std::uint32_t sw) {
    SharedHold hold(engine_.get());
    ResultRef result(RvnResultImpl::create());
    bool changed = false;
    RepErrorType code = to_result_code(engine_->finalize_target(target, sw, result.r, changed));
    // The sign bit separates failures from the rest: 0xC0300025 is negative and stops the notice,
    // while 0 and 0x40300001 pass.
    if (static_cast<std::int32_t>(code) >= 0 && changed) notify_local_change(target);
    return {result.release(), code};
}

RepErrorType RvnScanner::UpdateTargetReputation(const Target* target, const Update* record, Result** out) {
    return guarded([&]() -> RepErrorType {
        if (!sized(target) || !record || record->size < sizeof(Update)) return kRepInvalidParameter;
        // The record's own pointer serves as a list of one, valid for the length of this call.
        // With reputation 0 an empty list is sent instead, which refreshes the target without
        // applying a record.
        if (record->reputation != 0) return UpdateTargetReputationWithList(target, &record, 1, out);
        return UpdateTargetReputationWithList(target, nullptr, 0, out);
    });
}

RepErrorType RvnScanner::UpdateTargetReputationWithListEx2(const Target* target, const Update* const* list,
                                                           std::uint64_t count, std::uint32_t* update_flags,
                                                           std::uint32_t orchestrator_bits, Result** out) {
    return guarded([&]() -> RepErrorType {
        // The size has to be checked before the copy, which reads the caller's record.
        if (!sized(target)) return kRepInvalidParameter;
        auto copy = make_target_copy(*target);
        // The flags are read into a local, so the engine is never given the caller's own word to
        // write to.
        std::uint32_t flags = read_update_flags(update_flags);
        return UpdateWithList(copy.get(), list, count, &flags, orchestrator_bits, out);
    });
}

RepErrorType RvnScanner::UpdateWithList(TargetEx* target, const Update* const* list, std::uint64_t count,
                                        std::uint32_t* update_flags, std::uint32_t orchestrator_bits, Result** out) {
    return guarded([&]() -> RepErrorType {
        // A null list is accepted as long as the count is 0.
        if (!target || (count && !list)) return kRepInvalidParameter;
        // All records are checked before the engine sees the first, so a list is refused as a
        // whole and never applied in part.
        for (std::uint64_t i = 0; i < count; ++i) {
            UpdateRecordCheck check = check_update_record(list[i]);
            if (check != UpdateRecordCheck::ok) {
                trace(2, "%s: 0x%x", update_record_check_text(check), kRepInvalidParameter);
                return kRepInvalidParameter;
            }
        }
        if (!cache_front_ || !engine_) return kRepGeneralFailure;
        if (target->kind == kTargetPath && !target->identifier) {
            trace(2, "update of a path target without its path (thread %u)", static_cast<unsigned>(GetCurrentThreadId()));
            return kRepGeneralFailure;
        }
        try {
            // Both results are made inside the try block, so unwinding releases them before the
            // handlers below run.
            ResultRef result(RvnResultImpl::create());
            ResultRef before(RvnResultImpl::create());
            std::uint32_t flags = read_update_flags(update_flags);
            std::uint32_t status =
                engine_->apply_list(*target, list, count, &flags, orchestrator_bits, result.r, before.r);
            if (status != 0) {
                // An engine failure still produces a result for the caller, carrying the code.
                result.r->code = to_result_code(status);
                trace(3, "update list: status %u, 0x%x", status, result.r->code);
            } else {
                result.r->code = 0;
                bool became_final = !before.r->final_mark && result.r->final_mark;
                // An earlier reputation of 0 does not count as a move: 50 to 85 does, 0 to 85 does
                // not. In the second case observers hear of it only if the result has just become
                // final.
                bool moved = before.r->reputation != 0 && before.r->reputation != result.r->reputation;
                if (target->kind == kTargetPath && (became_final || moved)) notify_local_change(*target);
            }
            // The code has to be read before release() empties the reference in the next step.
            RepErrorType code = result.r->code;
            if (out) *out = result.release();
            return code;
        } catch (const std::bad_alloc&) {
            // Passed on so that guarded can report it with its own code. This handler must stay
            // ahead of the next one, which would otherwise catch it as an ordinary exception and
            // return the general failure.
            throw;
        } catch (const std::exception& e) {
            trace(2, "update list: %s", e.what());
            return kRepGeneralFailure;
        }
    });
}

RepErrorType RvnScanner::UpdateTargetAttributes(const Target* target, std::uint32_t flags) {
    return guarded([&]() -> RepErrorType {
        // Unlike the other calls here, this one checks the state before the target, so even a null
        // target gets "not started" before start-up.
        if (!started()) return kRepNotStarted;
        if (!target || target->size <= 55 || flags != 0) return kRepInvalidParameter;
        // The kind is tested before the path and the bag, so a URL target is reported as not
        // implemented whatever else it lacks.
        if (!is_path_kind(target->kind)) return kRepNotImplemented;
        if (!target->identifier || !target->bag) return kRepInvalidParameter;
        SharedHold hold(engine_.get());
        auto copy = make_target_copy(*target);
        return to_result_code(engine_->take_attributes(*copy));
    });
}

RepErrorType RvnScanner::SetCacheLimits(std::uint32_t kind, std::uint32_t low, std::uint32_t high,
                                        std::uint32_t extra) {
    return guarded([&]() -> RepErrorType {
        if (!cache_front_) return kRepGeneralFailure;
        if (kind != 1) {
            trace(2, "cache limits: kind %u not served", kind);
            return kRepInvalidParameter;
        }
        if (low == 0 || high == 0) {
            trace(2, "cache limits: a zero bound");
            return kRepInvalidParameter;
        }
        // Equal bounds pass; only a high bound below the low one is refused.
        if (high < low) {
            trace(2, "cache limits: high %u below low %u", high, low);
            return kRepInvalidParameter;
        }
        return cache_ && cache_->set_limits(low, high, extra) ? 0 : kRepGeneralFailure;
    });
}

RepErrorType RvnScanner::FlushCaches() {
    return guarded([&]() -> RepErrorType {
        if (engine_) {
            engine_->clear_scan_programs();
            engine_->clear_processes();
        }
        RepErrorType code = kRepGeneralFailure;
        if (cache_front_) {
            // Returning here leaves the entries in cache_ as they are, although the engine's
            // programs and processes have already been cleared.
            if (!cache_front_->flush()) return kRepGeneralFailure;
            code = 0;
        }
        if (cache_) {
            cache_->clear_entries();
            return 0;
        }
        // Reached only without cache_: 0 if the cache front was flushed, the general failure if
        // there was no front either.
        return code;
    });
}

}  // namespace rvn_provider
