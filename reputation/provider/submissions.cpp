// Submissions of a target's attributes to the reputation server, the engine's change
// reports and sample requests turned into observer notifications, and the observer slots.
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "host/sync/sync.h"
#include "host/win/time.h"
#include "reputation/interfaces/targets.h"
#include "reputation/provider/base/records.h"
#include "reputation/provider/scanner.h"

namespace rvn_provider {

using namespace Rvn;

namespace {

// Two slots take a caller's path target outward: ReportTarget builds a file object through the
// engine host, fills it with attributes and hands it to the telemetry interface, while
// SubmitTargetAttributes sends the caller's own attribute bag through CallBackend and then marks
// the path as sent. A module-wide set of paths keeps two submissions of one path from overlapping,
// and the marker stops later ones. In the other direction, OnReputationChange and
// sample_submission end in the observer manager. The slots run inside guarded; OnReputationChange
// has no code to return, so it catches and traces its own exceptions.
constexpr std::uint32_t kEnterpriseBackend = 0x201;
constexpr std::uint32_t kSubmittedMarker = 0x4015A4;  // unsigned 32-bit, 1: sent
constexpr std::uint32_t kSubmissionStamp = 0x401192;  // 32-bit signed, stored without a value
constexpr RepErrorType kRepSubmissionRunning = 0xC0300062;
constexpr RepErrorType kRepAlreadySubmitted = 0xC0300063;
constexpr std::uint32_t kProcessScanner = 0x1011;

// Identifiers of targets being submitted, module-wide.
struct InProgress {
    // Guards texts. It is taken only around the insert and the erase, not for the whole
    // submission, so different paths can be submitted in parallel.
    std::mutex mutex;
    std::set<std::u16string> texts;
};
InProgress& in_progress() {
    // Built on first use and shared by every provider object in the module.
    static InProgress set;
    return set;
}

// Holds the target's place in the set; the place is given up however the call ends.
class Submission {
public:
    explicit Submission(std::u16string text) : text_(std::move(text)) {
        std::lock_guard lock(in_progress().mutex);
        // insert reports false for a text already present, so of two overlapping calls on one path
        // only the first gets entered_ true. Texts are compared exactly, including letter case.
        entered_ = in_progress().texts.insert(text_).second;
    }
    ~Submission() {
        // A call that was turned away must not erase: the text belongs to the submission still
        // running, and removing it would let a third call in.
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
        // Inside SubmitTargetAttributes this ends in guarded's last handler, so the caller gets
        // kRepGeneralFailure and nothing is sent.
        throw std::runtime_error(text);
    }
    return a.has_value && a.scalar == 1;
}

// Owns one reference and releases it on every way out, exceptions included. A copy would release
// the same reference twice, hence the deleted copies.
struct CommunicatorRef {
    explicit CommunicatorRef(IServerCommunication* c) : c(c) {}
    ~CommunicatorRef() {
        if (c) c->Release();
    }
    CommunicatorRef(const CommunicatorRef&) = delete;
    CommunicatorRef& operator=(const CommunicatorRef&) = delete;
    IServerCommunication* c;
};

constexpr std::uint32_t kSourceUrl = 0x209EA6;
constexpr std::uint32_t kFileMd5 = 0x200268;
constexpr std::uint32_t kFileSha1 = 0x200168;
constexpr std::uint32_t kFileSha256 = 0x200368;
constexpr std::uint32_t kFileSize = 0x205925;
constexpr std::uint32_t kFileTypeMask = 0x200465;
constexpr std::size_t kUrlLimit = 2099;

// Copies the bytes into a type 8 attribute, so the source need not outlive the call.
CacheAttribute buffer(std::uint32_t id, const std::uint8_t* bytes, std::size_t n) {
    CacheAttribute a;
    a.id = id;
    a.type = 8;
    a.has_value = true;
    a.bytes.assign(bytes, bytes + n);
    return a;
}

CacheAttribute unsigned64(std::uint32_t id, std::uint64_t value) {
    CacheAttribute a;
    a.id = id;
    a.type = 5;
    a.has_value = true;
    a.scalar = value;
    return a;
}

// Length of a text measured no further than one past the limit.
std::size_t bounded_length(const char16_t* text, std::size_t limit) {
    // The limit is tested before the character is read. With limit 2099 a text of 5000 units stops
    // at 2100 after reading index 2099, and the caller sees a length above the limit without
    // walking the rest.
    std::size_t n = 0;
    while (n <= limit && text[n]) ++n;
    return n;
}

}  // namespace

RepErrorType RvnScanner::ReportTarget(const Target* target) {
    return guarded([&]() -> RepErrorType {
        // A record shorter than Target would make the field reads below run past its end; a longer
        // one is accepted.
        if (!target || target->size < sizeof(Target)) return kRepInvalidParameter;
        if ((target->kind != kTargetPath && target->kind != kTargetVerbatimPath) || !target->identifier)
            return kRepInvalidParameter;
        if (target->item_count && !target->items) return kRepInvalidParameter;
        if (!engine_) return kRepNotInitialised;
        const auto* path = reinterpret_cast<const char16_t*>(target->identifier);
        std::unique_ptr<IFileObject> file = engine_->make_file_object(path, target->context);
        if (!file) return kRepGeneralFailure;

        const char16_t* url = nullptr;
        const std::uint8_t* md5 = nullptr;
        const auto* items = static_cast<const TargetItem*>(target->items);
        // Where several items match, the last one wins. Only pointers into the caller's items are
        // kept here; the text and digest are copied when the attributes are made.
        for (std::uint64_t i = 0; i < target->item_count; ++i) {
            const TargetItem& item = items[i];
            if (item.kind == kTargetUrl && item.role == 2 && item.identifier) {
                url = reinterpret_cast<const UrlIdentifier*>(item.identifier)->url;
            } else if (item.kind == kTargetHash && item.role == 1 && item.identifier) {
                const auto* hash = reinterpret_cast<const HashIdentifier*>(item.identifier);
                if (hash->type == 0) md5 = hash->digest;
            }
        }
        std::size_t url_length = url ? bounded_length(url, kUrlLimit) : 0;
        // Both values are required. A missing or empty URL gives length 0, a URL of 2099 units
        // passes and one of 2100 is refused.
        if (!md5 || url_length == 0 || url_length > kUrlLimit) {
            trace(2, "report: no source URL or MD5, 0x%x", kRepInvalidParameter);
            return kRepInvalidParameter;
        }
        CacheAttribute source;
        source.id = kSourceUrl;
        source.type = 6;
        source.has_value = true;
        source.wide.assign(url, url_length);
        file->set_attribute(source);
        file->set_attribute(buffer(kFileMd5, md5, 16));

        std::vector<std::uint8_t> sha1, sha256;
        // SHA-1 and SHA-256 come from the engine host's reading of the path, not from the caller's
        // items, and a failure here ends the report.
        std::uint32_t status = engine_->hash_file(path, sha1, sha256);
        if (status != 0) {
            RepErrorType code = to_result_code(status);
            trace(2, "report: hashes, 0x%x", code);
            return code;
        }
        file->set_attribute(buffer(kFileSha1, sha1.data(), sha1.size()));
        file->set_attribute(buffer(kFileSha256, sha256.data(), sha256.size()));
        std::uint64_t size = 0;
        // An unknown size is no error: the report then goes out without the size and without a
        // type mask computed here.
        if (file->data_source_size(size)) {
            file->set_attribute(unsigned64(kFileSize, size));
            CacheAttribute mask;
            std::uint64_t computed = 0;
            // A mask the file object already holds is kept; content_type_mask is asked only when
            // there is none with a value.
            if ((!file->get_attribute(kFileTypeMask, mask) || !mask.has_value) && file->content_type_mask(computed))
                file->set_attribute(unsigned64(kFileTypeMask, computed));
        }
        IServerClientSeam* telemetry = neighbours().server_client;
        if (!telemetry) {
            trace(2, "report: no telemetry selection, 0x%x", kRepNotInitialised);
            return kRepNotInitialised;
        }
        RepErrorType code = to_result_code(telemetry->report_object(*file, ReportContext{}, true, true));
        if (code != 0) trace(2, "report: 0x%x", code);
        return code;
    });
}

// The order matters: claim the path, look for the marker, send, then store the marker. It is
// stored only after CallBackend answers 0, so a failed submission can be tried again. It is also
// stored while the claim is still held, so a second call on the path is either turned away by the
// set or looks for the marker after the store calls have returned.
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
        FileCacheKey key = file_cache_key(path.c_str(), target->context);
        if (cache_front_ && cache_front_->read_file_attribute(key, path, kSubmittedMarker, found) && marked(found))
            return kRepAlreadySubmitted;
        // Both values of the switch are checked because the marker is written under both below.
        for (bool second : {false, true}) {
            if (engine_ && engine_->program_attribute(path, second, kSubmittedMarker, found) && marked(found))
                return kRepAlreadySubmitted;
        }

        // A null engine_ leaves on the next line, which is why the marker loop at the end uses
        // engine_ without testing it.
        IServerCommunication* raw = engine_ ? engine_->server_communication() : nullptr;
        if (!raw) return kRepNotInitialised;
        CommunicatorRef communicator(raw);
        IEngineHostSeam* seam = neighbours().engine;
        // Without the engine seam the list stays empty, and an empty list fails before anything is
        // sent.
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
        // The cache is optional here; without it the engine host's two markers alone record the
        // submission.
        if (cache_) cache_->store_file_items(path, {stamp, marker});
        for (bool second : {false, true}) engine_->set_program_attribute(path, second, marker);
        return 0;
    });
}

void RvnScanner::OnReputationChange(void* object, std::uint32_t kind) {
    try {
        if (!observers_ || !engine_) return;
        std::uint32_t reputation = 0;
        // Yields both the target and its reputation; an object that gives no target is dropped
        // without a notification.
        std::shared_ptr<TargetEx> target = engine_->adapt_object(object, reputation);
        if (!target) return;
        auto reason = kind == 1 ? IReputationObserverCommon::RemoteReputationChangeOnConnectivity
                                : IReputationObserverCommon::RemoteReputationChange;
        // Targets other than processes are announced with the reason alone. A process gets a full
        // record, in which the overall reputation and the single scanner item carry the same
        // value.
        if (target->kind != kTargetPid) {
            observers_->Notify(target.get(), reason);
            return;
        }
        ReputationChangeRecord record;
        record.reason = reason;
        ScannerIDReputationItem item{kProcessScanner, reputation};
        record.scanners.assign(&item, 1);
        record.reputation = reputation;
        // The time is that of the notification, in UTC, not one supplied by the engine.
        GetSystemTimeAsFileTime(&record.time);
        observers_->NotifyReputationChange(target.get(), &record);
    } catch (const std::exception& e) {
        trace(2, "reputation change: %s", e.what());
    } catch (...) {
        trace(2, "reputation change: unknown exception");
    }
}

void RvnScanner::sample_submission(void* provider, const char16_t* path) {
    // The cast from void* adjusts nothing, so the callback must have been registered with a
    // RvnScanner pointer, not with a pointer to one of its other bases.
    auto* self = static_cast<RvnScanner*>(provider);
    if (!self || !path || !self->observers_) return;
    // Torn down already: nobody is to submit anything.
    if (WaitForSingleObject(self->stop_event_, 0) == WAIT_OBJECT_0) return;
    // A local record that borrows the caller's path pointer; an observer that needs it after the
    // call has to take its own copy.
    Target target;
    target.kind = kTargetPath;
    target.identifier = reinterpret_cast<std::uintptr_t>(path);
    self->observers_->Notify(&target, IReputationObserverCommon::VrdSubmissionRequired);
}

// The V1 slots read the pointer as IReputationObserver, the later pair as IReputationObserverV2.
// Nothing checks the type, so an observer must be registered and removed through the pair that
// matches its interface. Without an observer manager all four answer kRepNoResources.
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
