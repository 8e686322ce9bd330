// Submissions of a target's attributes to the reputation server, the engine's change
// reports and sample requests turned into observer notifications, and the observer slots.
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "host/sync/sync.h"
#include "host/win/time.h"
#include "reputation/provider/base/records.h"
#include "reputation/provider/scanner.h"
#include "reputation/provider/targets.h"

namespace rvn_provider {

using namespace Rvn;

namespace {

constexpr std::uint32_t kEnterpriseBackend = 0x201;
constexpr std::uint32_t kSubmittedMarker = 0x4015A4;  // unsigned 32-bit, 1: sent
constexpr std::uint32_t kSubmissionStamp = 0x401192;  // 32-bit signed, stored without a value
constexpr RepErrorType kRepSubmissionRunning = 0xC0300062;
constexpr RepErrorType kRepAlreadySubmitted = 0xC0300063;
constexpr std::uint32_t kProcessScanner = 0x1011;

// Identifiers of targets being submitted, module-wide.
struct InProgress {
    std::mutex mutex;
    std::set<std::u16string> texts;
};
InProgress& in_progress() {
    static InProgress set;
    return set;
}

// Holds the target's place in the set; the place is given up however the call ends.
class Submission {
public:
    explicit Submission(std::u16string text) : text_(std::move(text)) {
        std::lock_guard lock(in_progress().mutex);
        entered_ = in_progress().texts.insert(text_).second;
    }
    ~Submission() {
        if (!entered_) return;
        std::lock_guard lock(in_progress().mutex);
        in_progress().texts.erase(text_);
    }
    Submission(const Submission&) = delete;
    Submission& operator=(const Submission&) = delete;
    bool entered() const { return entered_; }

private:
    std::u16string text_;
    bool entered_ = false;
};

// A marker of another type is a fault of whoever stored it.
bool marked(const CacheAttribute& a) {
    if (a.type != 4) {
        char text[96];
        std::snprintf(text, sizeof text, "RvnComplexItem TypeCheck Failed: ExpectedDataType[ 0x%x], ActualDataType[0x%x]",
                      4u, static_cast<unsigned>(a.type));
        throw std::runtime_error(text);
    }
    return a.has_value && a.scalar == 1;
}

struct CommunicatorRef {
    explicit CommunicatorRef(IServerCommunication* c) : c(c) {}
    ~CommunicatorRef() {
        if (c) c->Release();
    }
    CommunicatorRef(const CommunicatorRef&) = delete;
    CommunicatorRef& operator=(const CommunicatorRef&) = delete;
    IServerCommunication* c;
};

}  // namespace

RepErrorType RvnScanner::SubmitTargetAttributes(std::uint32_t backend, const Target* target) {
    return guarded([&]() -> RepErrorType {
        if (backend != kEnterpriseBackend) {
            trace(2, "submission: back-end 0x%x not served", backend);
            return kRepInvalidParameter;
        }
        if (!target || target->size < sizeof(Target)) {
            trace(2, "submission: target record too short");
            return kRepInvalidParameter;
        }
        if ((target->kind != kTargetPath && target->kind != kTargetVerbatimPath) || !target->identifier) {
            trace(2, "submission: kind %d is not a path", target->kind);
            return kRepInvalidParameter;
        }
        if (!target->bag) {
            trace(2, "submission: no attribute bag");
            return kRepInvalidParameter;
        }
        std::u16string path = reinterpret_cast<const char16_t*>(target->identifier);
        Submission held(path);
        if (!held.entered()) return kRepSubmissionRunning;

        // Already sent: the cache entry's marker, or the running scan program's under
        // either key generation.
        CacheAttribute found;
        FileCacheKey key = file_cache_key(path.c_str(), static_cast<const char16_t*>(target->context));
        if (cache_front_ && cache_front_->read_file_attribute(key, path, kSubmittedMarker, found) && marked(found))
            return kRepAlreadySubmitted;
        for (bool second : {false, true}) {
            if (engine_ && engine_->program_attribute(path, second, kSubmittedMarker, found) && marked(found))
                return kRepAlreadySubmitted;
        }

        IServerCommunication* raw = engine_ ? engine_->server_communication() : nullptr;
        if (!raw) return kRepNotInitialised;
        CommunicatorRef communicator(raw);
        IEngineHostSeam* seam = neighbours().engine;
        std::vector<RvnAttributeItem> items = seam ? seam->bag_items(target->bag) : std::vector<RvnAttributeItem>{};
        if (items.empty()) return kRepGeneralFailure;
        if (communicator.c->CallBackend(backend, items.data(), items.size()) != 0) return kRepGeneralFailure;

        CacheAttribute stamp;
        stamp.id = kSubmissionStamp;
        stamp.type = 2;
        CacheAttribute marker;
        marker.id = kSubmittedMarker;
        marker.type = 4;
        marker.has_value = true;
        marker.scalar = 1;
        if (cache_) cache_->store_file_items(path, {stamp, marker});
        for (bool second : {false, true}) engine_->set_program_attribute(path, second, marker);
        return 0;
    });
}

void RvnScanner::OnReputationChange(void* object, std::uint32_t kind) {
    try {
        if (!observers_ || !engine_) return;
        std::uint32_t reputation = 0;
        std::shared_ptr<TargetEx> target = engine_->adapt_object(object, reputation);
        if (!target) return;
        auto reason = kind == 1 ? IReputationObserverCommon::RemoteReputationChangeOnConnectivity
                                : IReputationObserverCommon::RemoteReputationChange;
        if (target->kind != kTargetPid) {
            observers_->Notify(target.get(), reason);
            return;
        }
        ReputationChangeRecord record;
        record.reason = reason;
        ScannerIDReputationItem item{kProcessScanner, reputation};
        record.scanners.assign(&item, 1);
        record.reputation = reputation;
        GetSystemTimeAsFileTime(&record.time);
        observers_->NotifyReputationChange(target.get(), &record);
    } catch (const std::exception& e) {
        trace(2, "reputation change: %s", e.what());
    } catch (...) {
        trace(2, "reputation change: unknown exception");
    }
}

void RvnScanner::sample_submission(void* provider, const char16_t* path) {
    auto* self = static_cast<RvnScanner*>(provider);
    if (!self || !path || !self->observers_) return;
    // Torn down already: nobody is to submit anything.
    if (WaitForSingleObject(self->stop_event_, 0) == WAIT_OBJECT_0) return;
    Target target;
    target.kind = kTargetPath;
    target.identifier = reinterpret_cast<std::uintptr_t>(path);
    self->observers_->Notify(&target, IReputationObserverCommon::VrdSubmissionRequired);
}

RepErrorType RvnScanner::RegisterObserverV1(void* observer) {
    return guarded([&]() -> RepErrorType {
        return observers_ ? observers_->AddObserverV1(static_cast<IReputationObserver*>(observer)) : kRepNoResources;
    });
}
RepErrorType RvnScanner::UnregisterObserverV1(void* observer) {
    return guarded([&]() -> RepErrorType {
        return observers_ ? observers_->RemoveObserverV1(static_cast<IReputationObserver*>(observer)) : kRepNoResources;
    });
}
RepErrorType RvnScanner::RegisterObserver(void* observer) {
    return guarded([&]() -> RepErrorType {
        return observers_ ? observers_->AddObserver(static_cast<IReputationObserverV2*>(observer)) : kRepNoResources;
    });
}
RepErrorType RvnScanner::UnregisterObserver(void* observer) {
    return guarded([&]() -> RepErrorType {
        return observers_ ? observers_->RemoveObserver(static_cast<IReputationObserverV2*>(observer)) : kRepNoResources;
    });
}

}  // namespace rvn_provider
