// Published system events: the owned copy, the refusals, the recent-create memory that
// ties a later cleanup to its create, and the engine-host operation for each bit.
#include <new>

#include "host/text/utf.h"
#include "reputation/interfaces/records.h"
#include "reputation/provider/scanner.h"

namespace rvn_provider {

// Optional hook that gets each refusal text after it was traced; null means nobody listens.
void (*refusal_observer)(const char* text) = nullptr;

namespace {

using Rvn::RepErrorType;

// kFile, kProcess and kSection also index the table in kind_name; kCheckpoint lies past its end
// and would read as Invalid.
constexpr std::uint32_t kFile = 1, kProcess = 4, kSection = 6, kCheckpoint = 9;
constexpr std::uint64_t kFileCreate = 0x1, kFileOpen = 0x4, kFileCleanup = 0x8000, kFileClose = 0x20000;
constexpr std::uint64_t kProcessLaunched = 0x1, kProcessWritten = 0x2, kProcessDestroyed = 0x800;
constexpr std::uint64_t kSectionCreatePre = 0x10;

const char* kind_name(std::uint32_t kind) {
    static const char* const names[] = {"INVALID", "FILE",    "KEY",     "VALUE",       "PROCESS",
                                        "THREAD",  "SECTION", "DISK",    "NAMEDSECTION"};
    return kind < std::size(names) ? names[kind] : "Invalid";
}

// Names only the first bit that matches: a file event with bits 0x8001 traces as FileCreate,
// although the router acts on both bits.
const char* operation_name(std::uint32_t kind, std::uint64_t bits) {
    if (kind == kFile) {
        if (bits & kFileCreate) return "FileCreate";
        if (bits & kFileOpen) return "FileOpen";
        if (bits & kFileCleanup) return "FileCleanup";
    } else if (kind == kProcess) {
        if (bits & kProcessLaunched) return "ProcessLaunched";
        if (bits & kProcessWritten) return "ProcessWritten";
        if (bits & kProcessDestroyed) return "ProcessDestroyed";
    } else if (kind == kSection && (bits & kSectionCreatePre)) {
        return "SectionCreatePre";
    }
    return "Undefined";
}

void refuse(const char* text) {
    trace(3, "Not Processed (%s)", text);
    if (refusal_observer) refusal_observer(text);
}

// pid "." second key word ":" second initiator value ":" path without one trailing backslash.
std::u16string create_key(const EventRecordCopy& record) {
    std::u16string key;
    append_decimal(key, record.initiator.pid);
    key += u'.';
    append_decimal(key, record.initiator.value);
    key += u':';
    append_decimal(key, record.initiator_value);
    key += u':';
    std::u16string_view path = record.object_path ? record.object_path : u"";
    if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
    key += path;
    return key;
}

}  // namespace

void RvnScanner::record_file_create(const EventRecordCopy& record) {
    {
        std::lock_guard lock(recent_mutex_);
        // Creates that never see a cleanup would pile up, so the oldest key goes once the list has
        // outgrown its limit.
        if (recent_creates_.size() > recent_limit_) recent_creates_.pop_front();
    }
    std::u16string key = create_key(record);
    std::lock_guard lock(recent_mutex_);
    recent_creates_.push_back(std::move(key));
}

bool RvnScanner::is_file_event_a_create(const EventRecordCopy& record) {
    std::u16string key = create_key(record);
    std::lock_guard lock(recent_mutex_);
    for (auto it = recent_creates_.begin(); it != recent_creates_.end(); ++it) {
        if (*it == key) {
            // A match uses up one entry. Two equal creates allow two cleanups; a close that
            // follows an already matched cleanup finds nothing and is refused.
            recent_creates_.erase(it);
            return true;
        }
    }
    return false;
}

RepErrorType RvnScanner::PublishSystemEvent(const void* record, std::uint32_t) {
    return guarded([&]() -> RepErrorType {
        const auto* r = static_cast<const Rvn::CompactEventRecord*>(record);
        // The minimum does not cover text_form, which from_event_record guards with its own size
        // test.
        if (!r || r->size < 96) return Rvn::kRepInvalidParameter;
        EventRecordCopy copy;
        EventRecordCopy::from_event_record(copy, *r);
        // The copy turns a missing text into an empty one; the router refuses it.
        if (!r->first_text) copy.first_text = nullptr;
        if (!r->object_path) copy.object_path = nullptr;
        return HandlePyxEvent(copy);
    });
}

RepErrorType RvnScanner::HandlePyxEvent(const EventRecordCopy& record) {
    IEngineHost* host = engine_.get();
    if (!host) return Rvn::kRepNotInitialised;
    if (record.kind != 1) return Rvn::kRepInvalidParameter;
    // Checkpoints are taken before the text checks and the switches below, so they run even while
    // event handling is off.
    if (record.object_kind == kCheckpoint) {
        neighbours().storage->run_checkpoint(0);
        neighbours().storage->run_checkpoint(1);
        return 0;
    }
    if (!record.first_text || !record.object_path || !record.context) return Rvn::kRepInvalidParameter;

    trace(5, "%s %s initiator %u target %u disposition %u first %s path %s",
          operation_name(record.object_kind, record.operation), kind_name(record.object_kind), record.initiator.pid,
          record.target.pid, record.disposition, host::text::to_utf8(record.first_text).c_str(),
          host::text::to_utf8(record.object_path).c_str());

    const auto* settings = static_cast<const std::uint32_t*>(neighbours().engine->host_settings());
    // The first word of the host settings is the switch: null settings or a zero there refuse the
    // event.
    if (!settings || *settings == 0) {
        refuse("ZTK_OP_OFF");
        return Rvn::kRepGeneralFailure;
    }
    if (!module_state().initialised.load()) {
        refuse("Not Initialised");
        return Rvn::kRepNotInitialised;
    }
    if (!module_state().handle_events.load()) {
        refuse("g_handleEvents == false");
        return Rvn::kRepGeneralFailure;
    }

    const std::uint64_t bits = record.operation;
    if (record.object_kind == kFile) {
        // The create bit wins over cleanup and close: a record with both is remembered and skips
        // the disposition and matching checks.
        if (bits & kFileCreate) {
            record_file_create(record);
        } else if (bits & (kFileCleanup | kFileClose)) {
            // Dispositions 0, 2 and 3 go on; 1 and everything above 3 are refused. Both refusals
            // in this branch still answer 0, so the publisher sees them only through the trace or
            // the observer.
            if (record.disposition > 3 || record.disposition == 1) {
                refuse("Disposition");
                return 0;
            }
            if (!is_file_event_a_create(record)) {
                refuse("!IsFileEventACreate");
                return 0;
            }
        }
        // The bits are tested one by one, so a single record can reach several host operations, in
        // this order. A record with the close bit alone uses up its remembered create but calls no
        // host operation.
        if (bits & kFileCreate) host->on_file_create(record);
        if (bits & kFileOpen) host->on_file_open(record);
        if (bits & kFileCleanup) host->on_file_cleanup(record);
    } else if (record.object_kind == kProcess) {
        if (bits & kProcessLaunched) {
            host->on_process_launched(record);
            neighbours().engine->count_statistic(u"ProcessesMonitored");
        }
        if (bits & kProcessDestroyed) host->on_process_destroyed(record);
        if (bits & kProcessWritten) host->on_process_written(record);
    } else if (record.object_kind == kSection) {
        if (bits & kSectionCreatePre) host->on_section_create(record);
    }
    trace(5, "PyxEvent");
    return 0;
}

}  // namespace rvn_provider
