// Slots 31 to 57 (interface versions 205 to 207): the event model's events, queries,
// story-graph objects and update lists, and the services its objects call back.
#include <cstring>

#include "host/text/hex.h"
#include "host/text/utf.h"
#include "reputation/interfaces/records.h"
#include "reputation/interfaces/results.h"
#include "reputation/interfaces/targets.h"
#include "reputation/provider/base/globals.h"
#include "reputation/provider/model/objects/reputation_objects.h"
#include "reputation/provider/model/passthru/model.h"
#include "reputation/provider/scanner.h"
#include "reputation/server/story/story_export.h"

namespace rvn_provider {

using namespace Rvn;
using NReputation::CreationResult;

namespace {

// Returned when the engine has no live process object for the record's initiator.
constexpr RepErrorType kNoActorProcess = 0xC0300056;
// Returned by the two process-creation slots when the engine's cache cannot answer for the image.
constexpr RepErrorType kImageUnknown = 0xC0300057;
constexpr RepErrorType kNoLiveProcess = 0xC030005B;
// Returned when the process that is to be created already has a live object.
constexpr RepErrorType kProcessKnown = 0xC030005E;
constexpr RepErrorType kStoryGraphOff = 0xC030005F;
// Put into the result, not returned by a slot, when read_live_file_reputation gets nothing from a
// scan program.
constexpr RepErrorType kNoScanProgram = 0xC0300059;
constexpr std::uint64_t kFromCache = 0x1000000;
constexpr std::uint64_t kRepIsFinal = 0x2000000;
// A result that lists this scanner id counts as settled even without the entry's final mark; see
// settle_file_result.
constexpr std::uint32_t kOwnRules = 0x1011;

// A full record with its text-form flag (size 128).
struct TextFormRecord {
    // The record comes first, so its address is also that of the larger structure. A slot that
    // takes a FullEventRecord pointer can tell from size that the flag follows.
    FullEventRecord record;
    // Lies at offset 120, the byte MakeSectionRecordWithTextForm copies. 0 or 1 is stored here,
    // from bit 0 of the caller's path flags.
    std::uint8_t text_form;
    std::uint8_t pad[7];
};
// Keeps the layout fixed: the 120-byte record, the flag and 7 bytes of padding. The byte access at
// offset 120 depends on it.
static_assert(sizeof(TextFormRecord) == 128);

// The middle member is set to 0, because the key supplies just the other two values.
ProcessKey key_of(const QPID& key) { return {key.pid, 0, key.value}; }

// The flag words are optional arguments; a null pointer counts as 0, with no bit set.
std::uint32_t read_word(const std::uint32_t* word) { return word ? *word : 0; }

// Covers a null record, a null path and an empty path in one test. It is used by the slots that
// key their holder by the path.
bool has_path(const FullEventRecord* record) {
    return record && record->object_path && record->object_path[0] != 0;
}

// find_process hands these two pointers on as the request's name, so the difference between a
// missing and an empty text reaches the engine.
void copy_record(EventRecordCopy& out, const FullEventRecord& record) {
    EventRecordCopy::from_full_record(out, record, true);
    // The copy turns a missing text into an empty one: keep it missing.
    if (!record.first_text) out.first_text = nullptr;
    if (!record.object_path) out.object_path = nullptr;
}

// The pointer carries no length: the caller must supply a full 32-byte digest.
std::u16string hex_digest(const std::uint8_t* bytes) { return host::text::hex16(bytes, 32); }

}  // namespace

// The caller owns the new provider and sees it through its base class.
RvnScanner* make_provider2() { return new RvnScanner2(); }

// One registry is keyed by process and one by file path. The slots acquire a holder from them for
// the process or file an event concerns and pass it to the event.
RvnScanner2::RvnScanner2()
    : processes_(RvnUtil::make_object_registry<QPID, RvnUtil::QpidLess>()),
      files_(RvnUtil::make_object_registry<std::u16string>()) {
    // raise_process_pe_rescanned tests this mark before it looks at the live provider.
    module_state().event_model = true;
}

RepErrorType RvnScanner2::check_ready() const {
    // Start must have reached phase 2 and ended with result 0; one without the other is still not
    // started.
    if (phase_.load() != 2 || result_.load() != 0) return kRepNotStarted;
    // A return of 0 therefore also means that engine_ is set. The methods below dereference
    // engine_ after this check has passed.
    if (!engine_) return kRepGeneralFailure;
    return 0;
}

// The storage's story graph and the event model's report generator, both empty while the
// story graph is off (switched under the engine host's lock held exclusive).
NReputation::GraphRef RvnScanner2::graph_port() const {
    // The lock is held just while the shared pointer is copied. The copy keeps the graph alive for
    // the caller even if the story graph is switched off right afterwards.
    SharedHold hold(engine_.get());
    return std::static_pointer_cast<NSystemGraph::CSystemGraph>(story_graph_);
}
NReputation::GeneratorRef RvnScanner2::generator_port() const {
    SharedHold hold(engine_.get());
    // Locked like graph_port, but in a separate hold. A switch between the two calls can leave an
    // event with one port set and the other empty, so neither may be assumed from the other.
    return std::static_pointer_cast<Rvn::QBTGenerator>(report_generator_);
}

// The common steps: depth, trace, ready check, then the slot's own work; no exception
// leaves the slot.
template <class Make>
RvnObjectAnswer RvnScanner2::event_slot(const char* name, Make&& make) {
    // Counts this call for as long as the slot runs and ends on each way out, exceptions included.
    NReputation::DepthScope depth;
    trace(5, "event model: %s", name);
    try {
        // Runs before make, so the slots' own work can use the engine without testing for it
        // again.
        if (RepErrorType code = check_ready()) return {code, nullptr};
        CreationResult made = make();
        if (made.code != 0) {
            trace(3, "event model: %s: 0x%08X", name, made.code);
            // An object that comes with a failure code is released here. The caller thus never has
            // to release anything when the code is not 0.
            if (made.object) made.object->Release();
            return {made.code, nullptr};
        }
        // The object's reference passes to the caller, who must release it.
        return {0, made.object};
    } catch (...) {
        // Turns the exception being handled into a code, so it must be called inside the catch
        // block.
        RepErrorType code = NReputation::current_exception_code();
        trace(2, "event model: %s failed: 0x%08X", name, code);
        return {code, nullptr};
    }
}

// ---- events ----

RvnObjectAnswer RvnScanner2::CreateSectionExecuteEvent(const FullEventRecord* record, const std::uint32_t* flags) {
    return event_slot("section execute", [&]() -> CreationResult {
        // The path is required because the holder below is keyed by it.
        if (!has_path(record)) return {kRepInvalidParameter, nullptr};
        EventRecordCopy copy;
        copy_record(copy, *record);
        // Keyed by the copy's own text, not the caller's pointer. The holder is taken before the
        // process lookup and handed to the event.
        auto holder = files_->Acquire(copy.object_path_copy);
        // The lookup never creates a process, so an initiator the engine does not know ends the
        // slot here.
        if (!find_initiating_process(copy)) return {kNoActorProcess, nullptr};
        return NReputation::create_section_execute_event(NReputation::ProviderRef(this), graph_port(),
                                                         generator_port(), copy, read_word(flags), holder);
    });
}

RvnObjectAnswer RvnScanner2::CreateProcessCreateEvent(const FullEventRecord* record, const std::uint32_t* flags) {
    return event_slot("process create", [&]() -> CreationResult {
        if (!record) return {kRepInvalidParameter, nullptr};
        EventRecordCopy copy;
        copy_record(copy, *record);
        // Keyed by the new process, not by the one that starts it.
        auto holder = processes_->Acquire(qpid_of(copy.target));
        if (!find_initiating_process(copy)) return {kNoActorProcess, nullptr};
        // The two lookups ask for opposite answers: the initiator must already be live and the
        // target must not be. A repeated create for the same target is refused here.
        if (find_target_process(copy)) return {kProcessKnown, nullptr};
        std::uint32_t f = read_word(flags);
        // An image the cache cannot answer for is accepted in one case: bit 0 of the flags is set
        // and a scan of the image is running. With flags 0 the scan is not even looked for, and
        // the slot ends with kImageUnknown.
        if (!image_known_to_cache(copy) && (!(f & 1) || !image_scan_running(copy))) return {kImageUnknown, nullptr};
        return NReputation::create_process_create_event(NReputation::ProviderRef(this), graph_port(), generator_port(),
                                                        copy, f, holder);
    });
}

RvnObjectAnswer RvnScanner2::CreateProcessTerminateEvent(const FullEventRecord* record, const std::uint32_t* flags) {
    return event_slot("process terminate", [&]() -> CreationResult {
        if (!record) return {kRepInvalidParameter, nullptr};
        EventRecordCopy copy;
        copy_record(copy, *record);
        // No lookup follows, so the end of a process is accepted even if the engine has no live
        // object for it or its initiator.
        auto holder = processes_->Acquire(qpid_of(copy.target));
        return NReputation::create_process_terminate_event(NReputation::ProviderRef(this), graph_port(),
                                                           generator_port(), copy, read_word(flags), holder);
    });
}

RvnObjectAnswer RvnScanner2::CreateProcessAsyncUpdateEvent(const QPID* key, const void* context) {
    return event_slot("process async update", [&]() -> CreationResult {
        if (!key) return {kRepInvalidParameter, nullptr};
        EventRecordCopy copy;
        copy.context = context;
        // The process is both initiator and target, as it reports on itself.
        copy.initiator = copy.target = key_of(*key);
        copy.object_kind = 4;
        auto holder = processes_->Acquire(*key);
        // Looks up the target, unlike most slots, and so answers with its own code,
        // kNoLiveProcess.
        if (!find_target_process(copy)) return {kNoLiveProcess, nullptr};
        return NReputation::create_process_async_update_event(NReputation::ProviderRef(this), graph_port(),
                                                              generator_port(), copy, 0, holder);
    });
}

RvnObjectAnswer RvnScanner2::CreateFileCreateEvent(const FullEventRecord* record, const std::uint32_t* flags) {
    return event_slot("file create", [&]() -> CreationResult {
        if (!record) return {kRepInvalidParameter, nullptr};
        EventRecordCopy copy;
        copy_record(copy, *record);
        // The holder is keyed by the process that creates the file, not by the file's path.
        auto holder = processes_->Acquire(qpid_of(copy.initiator));
        if (!find_initiating_process(copy)) return {kNoActorProcess, nullptr};
        return NReputation::create_file_create_event(NReputation::ProviderRef(this), graph_port(), generator_port(),
                                                     copy, read_word(flags), holder);
    });
}

RvnObjectAnswer RvnScanner2::CreateFileWrittenEvent(const FullEventRecord* record, const std::uint32_t* flags) {
    return event_slot("file written", [&]() -> CreationResult {
        if (!record) return {kRepInvalidParameter, nullptr};
        EventRecordCopy copy;
        copy_record(copy, *record);
        // Made without a process lookup and without a holder, so a write by an unknown process is
        // accepted.
        return NReputation::create_file_written_event(NReputation::ProviderRef(this), graph_port(), generator_port(),
                                                      copy, read_word(flags));
    });
}

RvnObjectAnswer RvnScanner2::CreateFileReadEvent(const FullEventRecord* record, const std::uint32_t* flags) {
    return event_slot("file read", [&]() -> CreationResult {
        if (!record) return {kRepInvalidParameter, nullptr};
        EventRecordCopy copy;
        copy_record(copy, *record);
        // The initiator must be live, but no holder is taken for a read.
        if (!find_initiating_process(copy)) return {kNoActorProcess, nullptr};
        return NReputation::create_file_read_event(NReputation::ProviderRef(this), graph_port(), generator_port(),
                                                   copy, read_word(flags));
    });
}

RvnObjectAnswer RvnScanner2::CreateAmsiBufferScanEvent(const QPID* key, const void* buffer, const std::uint8_t* sha256,
                                                       const char16_t* name, const std::uint32_t* name_path_flags,
                                                       const void* context, const std::uint32_t* flags) {
    return event_slot("AMSI buffer scan", [&]() -> CreationResult {
        // The buffer is tested later, after the process lookup. An unknown process with a null
        // buffer therefore gives kNoActorProcess, not kRepInvalidParameter.
        if (!key || !sha256) return {kRepInvalidParameter, nullptr};
        auto holder = processes_->Acquire(*key);
        // Carries just what find_initiating_process needs. The event's own record is built below,
        // once the process has supplied a name.
        EventRecordCopy probe;
        probe.initiator = key_of(*key);
        probe.context = context;
        auto process = find_initiating_process(probe);
        if (!process) return {kNoActorProcess, nullptr};
        if (!buffer) return {kRepInvalidParameter, nullptr};
        NReputation::BufferDescription description;
        // Records the buffer's address as a number; the content is not copied here.
        description.value = reinterpret_cast<std::uint64_t>(buffer);
        // Bit 0 of the flag word selects how the name is converted. Without a name, content_name
        // stays empty, even though the event gets a made-up one below.
        if (name && *name) description.content_name = convert_path_text(name, read_word(name_path_flags) & 1);
        description.digest_text = hex_digest(sha256);
        std::u16string event_name = description.content_name;
        // Makes a name for unnamed content: for the process name "a.exe" it is "a.exe_" followed
        // by the digest text. If the process has no name, it starts with the underscore.
        if (event_name.empty()) event_name = process_name(*process) + u"_" + description.digest_text;
        EventRecordCopy copy;
        copy.context = context;
        copy.initiator = key_of(*key);
        copy.object_path_copy = event_name;
        // Points into the copy's own string, so it must be set after that string has its final
        // value and again after any later change.
        copy.object_path = copy.object_path_copy.c_str();
        return NReputation::create_amsi_buffer_scan_event(NReputation::ProviderRef(this), graph_port(),
                                                          generator_port(), copy, read_word(flags), holder,
                                                          std::move(description));
    });
}

RvnObjectAnswer RvnScanner2::CreateOnDemandFileScanEvent(std::uint32_t value, const FullEventRecord* record,
                                                         const std::uint32_t* flags) {
    return event_slot("on-demand file scan", [&]() -> CreationResult {
        // A path is required, but no process lookup follows: a scan on demand is accepted without
        // a live initiator.
        if (!has_path(record)) return {kRepInvalidParameter, nullptr};
        EventRecordCopy copy;
        copy_record(copy, *record);
        auto holder = files_->Acquire(copy.object_path_copy);
        return NReputation::create_on_demand_file_scan_event(NReputation::ProviderRef(this), graph_port(),
                                                             generator_port(), copy, read_word(flags), holder, value);
    });
}

RvnObjectAnswer RvnScanner2::CreateProcessCreateExistingEvent(const FullEventRecord* record,
                                                              const std::uint32_t* flags) {
    return event_slot("process create existing", [&]() -> CreationResult {
        if (!record) return {kRepInvalidParameter, nullptr};
        EventRecordCopy copy;
        copy_record(copy, *record);
        auto holder = processes_->Acquire(qpid_of(copy.target));
        // Tests the initiator, not the target the holder is keyed by. The image forms below set
        // both to the same key, so for them this asks whether the process itself is already known.
        if (find_initiating_process(copy)) return {kProcessKnown, nullptr};
        // Stricter than CreateProcessCreateEvent: a running scan does not stand in for the cache,
        // whatever the flags say.
        if (!image_known_to_cache(copy)) return {kImageUnknown, nullptr};
        return NReputation::create_process_create_existing_event(NReputation::ProviderRef(this), graph_port(),
                                                                 generator_port(), copy, read_word(flags), holder);
    });
}

// ---- forms that build their record and call another slot ----

RvnObjectAnswer RvnScanner2::CreateOnDemandFileScanEventForPathEx(std::uint32_t value, const QPID* key,
                                                                  const char16_t* path,
                                                                  const std::uint32_t* path_flags,
                                                                  const void* context, const std::uint32_t* flags) {
    // Everything starts at zero, so without a key the initiator stays zero. A null or empty path
    // is left for the called slot to refuse.
    TextFormRecord r{};
    // Gives the size of the whole structure, 128, so the called slot can see that the text-form
    // byte is present.
    r.record.size = sizeof r;
    r.record.kind = 0;
    r.record.context = context;
    if (key) r.record.initiator = key_of(*key);
    r.record.object_kind = 1;
    r.record.object_path = path;
    r.text_form = read_word(path_flags) & 1;
    // The record lives on this stack frame, so the called slot has to copy what it keeps; it does
    // so with copy_record.
    return static_cast<IRvnProvider_Internal*>(this)->CreateOnDemandFileScanEvent(value, &r.record, flags);
}

RvnObjectAnswer RvnScanner2::CreateOnDemandFileScanEventForPath(std::uint32_t value, const QPID* key,
                                                                const char16_t* path, const void* context,
                                                                const std::uint32_t* flags) {
    // A word of 0 leaves bit 0 clear, so this form describes its path with text form 0.
    std::uint32_t none = 0;
    return static_cast<IRvnProvider_Internal*>(this)->CreateOnDemandFileScanEventForPathEx(value, key, path, &none,
                                                                                            context, flags);
}

RvnObjectAnswer RvnScanner2::CreateProcessCreateExistingEventForImageEx(const QPID* key, const char16_t* image,
                                                                        const std::uint32_t* path_flags,
                                                                        const void* context,
                                                                        const std::uint32_t* flags) {
    TextFormRecord r{};
    r.record.size = sizeof r;
    r.record.kind = 1;
    r.record.context = context;
    r.record.first_text = image;
    // The image stands both as the initiator's text and as the object path, to match the key,
    // which is also used on both sides. find_process then passes the same name for either side.
    r.record.object_path = image;
    // Without a key both sides stay zero and the call still goes on.
    if (key) r.record.initiator = r.record.target = key_of(*key);
    r.record.object_kind = 4;
    r.record.operation = 0x1;
    r.record.disposition = 1;
    r.text_form = read_word(path_flags) & 1;
    // As in the file-scan form, the record on the stack is valid just until this call returns.
    return static_cast<IRvnProvider_Internal*>(this)->CreateProcessCreateExistingEvent(&r.record, flags);
}

RvnObjectAnswer RvnScanner2::CreateProcessCreateExistingEventForImage(const QPID* key, const char16_t* image,
                                                                      const void* context,
                                                                      const std::uint32_t* flags) {
    // Same as the Ex form with the text-form bit clear.
    std::uint32_t none = 0;
    return static_cast<IRvnProvider_Internal*>(this)->CreateProcessCreateExistingEventForImageEx(key, image, &none,
                                                                                                  context, flags);
}

RvnObjectAnswer RvnScanner2::CreateAmsiBufferScanEventForName(const QPID* key, const void* buffer,
                                                              const std::uint8_t* sha256, const char16_t* name,
                                                              const void* context, const std::uint32_t* flags) {
    // The name, if given, is converted with bit 0 clear; the checks on key, buffer and digest are
    // left to the called slot.
    std::uint32_t none = 0;
    return static_cast<IRvnProvider_Internal*>(this)->CreateAmsiBufferScanEvent(key, buffer, sha256, name, &none,
                                                                                 context, flags);
}

RepErrorType RvnScanner2::MakeSectionRecord(const FullEventRecord* source, FullEventRecord* destination) {
    if (!source || !destination) return kRepInvalidParameter;
    // Read before the destination is overwritten: the size describes the caller's buffer and must
    // survive.
    std::uint64_t size = destination->size;
    // The result is built apart from the destination, so source and destination may be the same
    // record. Members not set below, such as target, end as zero.
    FullEventRecord r{};
    r.size = size;
    r.kind = source->kind;
    r.context = source->context;
    r.actor_sensor_value = source->actor_sensor_value;
    r.target_sensor_value = source->target_sensor_value;
    // This and object_path are copied as pointers. The source's texts must live as long as the new
    // record is used.
    r.first_text = source->first_text;
    r.initiator = source->initiator;
    r.initiator_value = source->initiator_value;
    r.object_path = source->object_path;
    // The three values from here on are fixed and replace whatever the source held; they mark the
    // record as a section one.
    r.object_kind = 6;
    r.operation = 0x10;
    r.disposition = 0;
    *destination = r;
    return 0;
}

RepErrorType RvnScanner2::MakeSectionRecordWithTextForm(const FullEventRecord* source, FullEventRecord* destination) {
    if (!source || !destination) return kRepInvalidParameter;
    // Byte 120 exists just in records that state a size of at least 128. With a size of 120 on
    // either side it would lie outside the structure, so it is left alone.
    if (source->size >= sizeof(TextFormRecord) && destination->size >= sizeof(TextFormRecord))
        reinterpret_cast<std::uint8_t*>(destination)[120] = reinterpret_cast<const std::uint8_t*>(source)[120];
    // Writes the 120-byte record and keeps the destination's size, so the flag byte copied before
    // it is not disturbed.
    return static_cast<IRvnProvider_Internal*>(this)->MakeSectionRecord(source, destination);
}

// ---- lists, queries, story graphs ----

RvnObjectAnswer RvnScanner2::CreateUpdateInfoList() {
    // Needs no reference to the provider, unlike the three queries below, but still goes through
    // the ready check.
    return event_slot("update list", [] { return NReputation::create_update_info_list(); });
}
RvnObjectAnswer RvnScanner2::CreateProcessQuery() {
    // The query is handed a reference to this provider, through which it can call the services
    // further down.
    return event_slot("process query", [&] { return NReputation::create_process_query(NReputation::ProviderRef(this)); });
}
RvnObjectAnswer RvnScanner2::CreateFileQuery() {
    return event_slot("file query", [&] { return NReputation::create_file_query(NReputation::ProviderRef(this)); });
}
RvnObjectAnswer RvnScanner2::CreateUrlQuery() {
    return event_slot("URL query", [&] { return NReputation::create_url_query(NReputation::ProviderRef(this)); });
}

RvnObjectAnswer RvnScanner2::story_graph_slot(const QPID* key, const std::u16string* path, std::int32_t depth) {
    return event_slot("story graph", [&]() -> CreationResult {
        // The switch and the graph are read under two separate holds. If the story graph goes off
        // between them, graph_port returns empty, and the test below catches both cases.
        NReputation::GraphRef graph = story_graph_on() ? graph_port() : nullptr;
        if (!graph) return {kStoryGraphOff, nullptr};
        // Catches depths above 0x7FFFFFFF, which the callers' conversion makes negative. 0 is
        // accepted and comes from the forms without a depth.
        if (depth < 0) return {kRepInvalidParameter, nullptr};
        // The provider's own queries: the story as recorded, without the privacy filter.
        NReputation::StoryExport story = [graph](const QPID* k, const std::u16string* p, double rate,
                                                 std::int32_t threshold) {
            auto none = std::make_shared<Rvn::GraphFilterNone>();
            // The key comes first if both are given; with neither, the story is an empty text. The
            // lambda holds its own copy of the graph reference, so it can run after this slot has
            // returned.
            if (k) return Rvn::ExportStoryForProcess(graph, *k, rate, threshold, none);
            if (p) return Rvn::ExportStoryForPath(graph, *p, rate, threshold, none);
            return std::string();
        };
        return NReputation::create_story_graph_object(story, key, path, 1.0, depth);
    });
}

RvnObjectAnswer RvnScanner2::StoryGraphOfProcess(const QPID* key) {
    // Tested outside event_slot, so a null key is answered even before the ready check and without
    // a trace line.
    if (!key) return {kRepInvalidParameter, nullptr};
    return story_graph_slot(key, nullptr, 0);
}
RvnObjectAnswer RvnScanner2::StoryGraphOfProcessWithDepth(const QPID* key, std::uint32_t depth) {
    if (!key) return {kRepInvalidParameter, nullptr};
    // These checks fix which code wins: a depth of 0 is reported as invalid just when the provider
    // is ready and the story graph is on. story_graph_slot repeats the first two, as the state can
    // change in between.
    if (RepErrorType code = check_ready()) return {code, nullptr};
    if (!story_graph_on()) return {kStoryGraphOff, nullptr};
    // 0 is what StoryGraphOfProcess passes for no given depth, so it is not accepted as a depth
    // here.
    if (depth == 0) return {kRepInvalidParameter, nullptr};
    // A depth of 0xFFFFFFFF becomes -1 and is refused by story_graph_slot.
    return story_graph_slot(key, nullptr, static_cast<std::int32_t>(depth));
}
RvnObjectAnswer RvnScanner2::StoryGraphOfPath(const char16_t* path, const std::uint32_t* path_flags) {
    // The path is converted before event_slot is entered, so this slot needs its own catch to keep
    // exceptions inside.
    try {
        // A null path becomes an empty text and goes on as a path, not as a missing argument.
        std::u16string p = convert_path_text(path ? path : u"", read_word(path_flags) & 1);
        return story_graph_slot(nullptr, &p, 0);
    } catch (...) {
        return {NReputation::current_exception_code(), nullptr};
    }
}
RvnObjectAnswer RvnScanner2::StoryGraphOfPathWithDepth(const char16_t* path, const std::uint32_t* path_flags,
                                                       std::uint32_t depth) {
    // Same order of answers as in StoryGraphOfProcessWithDepth, and made before the path is
    // converted.
    if (RepErrorType code = check_ready()) return {code, nullptr};
    if (!story_graph_on()) return {kStoryGraphOff, nullptr};
    if (depth == 0) return {kRepInvalidParameter, nullptr};
    try {
        std::u16string p = convert_path_text(path ? path : u"", read_word(path_flags) & 1);
        // The address of the local text is passed down, and the story object is made before this
        // method returns.
        return story_graph_slot(nullptr, &p, static_cast<std::int32_t>(depth));
    } catch (...) {
        return {NReputation::current_exception_code(), nullptr};
    }
}
RvnObjectAnswer RvnScanner2::StoryGraphOfFile(const char16_t* path) {
    // The path is read with bit 0 clear; the checks and the catch are those of StoryGraphOfPath.
    std::uint32_t none = 0;
    return static_cast<IRvnProvider_Internal*>(this)->StoryGraphOfPath(path, &none);
}
RvnObjectAnswer RvnScanner2::StoryGraphOfFileWithDepth(const char16_t* path, std::uint32_t depth) {
    // The depth goes on unchanged, so 0 is refused by the called slot.
    std::uint32_t none = 0;
    return static_cast<IRvnProvider_Internal*>(this)->StoryGraphOfPathWithDepth(path, &none, depth);
}

// ---- services of the event-model objects ----

void RvnScanner2::settle_file_result(const TargetEx& target, const FileRepEntry& entry, RvnResultImpl& result) {
    // The callers hold the engine's shared lock, have passed check_ready and have filled entry and
    // result; none of this is tested again here.
    bool final_mark = entry.is_final();
    bool own_rules = false;
    // One matching id is enough. A null id list is read as empty, whatever the count says.
    for (std::uint32_t i = 0; result.scanner_ids && i < result.scanner_id_count; ++i)
        own_rules = own_rules || result.scanner_ids[i] == kOwnRules;
    bool settled = own_rules || final_mark;
    // The entry is current if its override bit is set or its stored class is at least the module's
    // connectivity. With connectivity 2, a class of 1 is out of date and a class of 2 is current.
    bool current = (entry.block.reason_bits & kRepSetOverride) ||
                   Rvn::module_connectivity().load() <= static_cast<std::uint32_t>(entry.block.state & HashPaths::kStateClass);
    // Keeping the result takes both conditions. A final entry from a lower class fails, and so
    // does a current entry that is neither final nor from the own rules; then the scan program is
    // dropped and target and result are cleared.
    if (!(current && settled)) {
        engine_->drop_scan_program(target);
        clear_target(&target);
        result.Clear();
    }
    // Done after the possible Clear, so a settled result carries these marks even when it was not
    // current and its content has been cleared.
    if (settled) {
        result.flags |= kFromCache;
        if (final_mark) result.flags |= kRepIsFinal;
    }
    trace(5, "file reputation %u final %d flags 0x%llx", result.reputation, final_mark ? 1 : 0,
          static_cast<unsigned long long>(result.flags));
}

RvnResultImpl* RvnScanner2::compute_file_reputation(const EventRecordCopy& record, const TargetEx& target) {
    // The return value is a result object, not a code, so a provider that is not ready is reported
    // by an exception.
    if (RepErrorType code = check_ready()) throw NReputation::Exception(static_cast<std::int32_t>(code));
    SharedHold hold(engine_.get());
    // Owns the new result until release(), so it is given back if one of the engine calls throws.
    NReputation::Counted<RvnResultImpl> result(RvnResultImpl::create());
    FileRepEntry entry;
    if (engine_->compute_file_reputation_from_cache(record, target, entry, *result)) {
        settle_file_result(target, entry, *result);
    } else {
        result->Clear();
        // Finding nothing in the cache is not an error here: the caller gets a cleared result with
        // code 0.
        result->code = 0;
    }
    // Hands the reference to the caller, who must release the result.
    return result.release();
}

RvnResultImpl* RvnScanner2::read_live_file_reputation(const EventRecordCopy&, const TargetEx& target) {
    if (RepErrorType code = check_ready()) throw NReputation::Exception(static_cast<std::int32_t>(code));
    SharedHold hold(engine_.get());
    NReputation::Counted<RvnResultImpl> result(RvnResultImpl::create());
    FileRepEntry entry;
    // Takes the reputation from the scan program, not the cache; the record is not used. What it
    // finds is settled by the same rules as a cache answer.
    if (engine_->read_file_reputation_from_program(target, entry, *result)) {
        settle_file_result(target, entry, *result);
    } else {
        result->Clear();
        // Differs from the cache form: without an answer the result carries a failure code, so the
        // two cases can be told apart.
        result->code = kNoScanProgram;
    }
    return result.release();
}

RvnResultImpl* RvnScanner2::evaluate_target(const EventRecordCopy& record, const TargetEx& target, bool a, bool b) {
    if (RepErrorType code = check_ready()) throw NReputation::Exception(static_cast<std::int32_t>(code));
    SharedHold hold(engine_.get());
    NReputation::Counted<RvnResultImpl> result(RvnResultImpl::create());
    std::int32_t status = engine_->evaluate_path_query(target, record, false, a, b, *result);
    if (status != 0) {
        result->Clear();
        // A failed evaluation still returns a result. It is cleared first, so no partial answer
        // stands beside the code.
        result->code = to_result_code(static_cast<std::uint32_t>(status));
    }
    return result.release();
}

// The live process object of one of the record's processes, looked up with the record's
// text and context; never made here.
std::shared_ptr<IRvnBaseObject> RvnScanner2::find_process(const EventRecordCopy& record, bool target) {
    // A provider that is not ready looks the same as a process that is not found. The slots run
    // their own ready check first and so report that state properly.
    if (check_ready()) return nullptr;
    ProcessObjectRequest request;
    request.identity = qpid_of(target ? record.target : record.initiator);
    // The name must belong to the identity chosen above: object_path describes the target,
    // first_text the initiator.
    request.name = target ? record.object_path : record.first_text;
    request.may_create = false;
    request.value = reinterpret_cast<std::uint64_t>(record.context);
    // The actor is the initiator in both cases. When the initiator itself is looked up, identity
    // and actor are therefore the same.
    request.actor = qpid_of(record.initiator);
    SharedHold hold(engine_.get());
    return engine_->find_process_for_request(request);
}
std::shared_ptr<IRvnBaseObject> RvnScanner2::find_initiating_process(const EventRecordCopy& record) {
    return find_process(record, false);
}
std::shared_ptr<IRvnBaseObject> RvnScanner2::find_target_process(const EventRecordCopy& record) {
    return find_process(record, true);
}
bool RvnScanner2::image_known_to_cache(const EventRecordCopy& record) {
    // Not ready counts as not known, so a caller may use the answer without a check of its own.
    if (check_ready()) return false;
    SharedHold hold(engine_.get());
    return engine_->image_cache_usable(record);
}
bool RvnScanner2::image_scan_running(const EventRecordCopy& record) {
    if (check_ready()) return false;
    SharedHold hold(engine_.get());
    // Asks about a running scan, not a stored answer; CreateProcessCreateEvent uses it when bit 0
    // of its flags is set.
    return engine_->image_has_scan_program(record);
}

std::pair<IRvnProviderV1::Result*, RepErrorType> RvnScanner2::finalize_for_entity(TargetEx& target) {
    // Returns the code beside a null result, where the reputation services above throw.
    if (RepErrorType code = check_ready()) return {nullptr, code};
    return finalize_target(target, 1);
}

RepErrorType RvnScanner2::publish_event(const EventRecordCopy& record) { return HandlePyxEvent(record); }

std::int32_t RvnScanner2::query_process_reputation(const QPID& key, const char16_t* image, RvnResultImpl& result) {
    // Throws when not ready, so the returned status comes from the engine alone.
    if (RepErrorType code = check_ready()) throw NReputation::Exception(static_cast<std::int32_t>(code));
    SharedHold hold(engine_.get());
    return engine_->query_reputation(key, image, result, true, false, nullptr);
}

bool RvnScanner2::story_graph_on() {
    if (check_ready()) return false;
    SharedHold hold(engine_.get());
    // The answer can be out of date once the lock is released. story_graph_slot therefore also
    // tests the graph pointer itself.
    return reading_.story_graph;
}

std::u16string RvnScanner2::process_name(IRvnBaseObject& process) {
    // A process without a name gives an empty text, as a string must not be built from a null
    // pointer.
    const char16_t* name = process.GetName();
    return name ? name : u"";
}

std::uint32_t RvnScanner2::module_event(IRvnBaseObject& process, std::uint32_t event_id,
                                        std::uint16_t reputation, const std::u16string& module_path) {
    // The not-ready code is returned in the same number the engine's answer uses.
    if (RepErrorType code = check_ready()) return code;
    SharedHold hold(engine_.get());
    return engine_->process_module_event(process, event_id, reputation, module_path);
}

void raise_process_pe_rescanned(const QPID& key, std::uint16_t old_reputation, std::uint16_t new_reputation,
                                const std::u16string& module_path, std::uint16_t module_reputation,
                                const void* context) {
    RvnScanner2::raise_process_pe_rescanned(key, old_reputation, new_reputation, module_path, module_reputation,
                                            context);
}

void RvnScanner2::raise_process_pe_rescanned(const QPID& key, std::uint16_t old_reputation,
                                             std::uint16_t new_reputation, const std::u16string& module_path,
                                             std::uint16_t module_reputation, const void* context) {
    // The method is static, so it finds the provider through the module's state. Without a live
    // one there is nothing to report to.
    void* live = module_state().live_provider.load();
    if (!live || !module_state().event_model.load()) return;
    // The pointer is stored untyped, so it must have been stored as IRvnProvider_Internal* for
    // this cast to be valid. The dynamic_cast then gives null for a provider that is not an
    // RvnScanner2.
    auto* self = dynamic_cast<RvnScanner2*>(static_cast<IRvnProvider_Internal*>(live));
    if (!self) return;
    NReputation::DepthScope depth;
    try {
        // Made after the depth scope and inside the try block, as in event_slot; here the code is
        // dropped, because the caller gets no answer.
        if (self->check_ready()) return;
        EventRecordCopy copy;
        copy.context = context;
        copy.initiator = key_of(key);
        copy.object_path_copy = module_path;
        // The text is copied first and the pointer then set to the copy, so the event does not
        // depend on the caller's string.
        copy.object_path = copy.object_path_copy.c_str();
        copy.object_kind = 1;
        auto made = NReputation::create_process_pe_rescanned_event(NReputation::ProviderRef(self), self->graph_port(),
                                                                   self->generator_port(), copy, old_reputation,
                                                                   new_reputation, module_reputation);
        // Starts as null so the release below is skipped when the cast supplies no object.
        NReputation::IObject* object = nullptr;
        // The event is submitted here, while the slots above leave that to whoever receives the
        // object.
        if (NReputation::cast_result_object(made, object) == 0 && object) static_cast<NReputation::IEvent*>(object)->Submit();
        // Gives back the reference after the submit, and also when the cast supplied an object
        // with a failure code.
        if (object) object->Release();
    } catch (...) {
        trace(2, "process rescanned event failed");
    }
}

// ---- RvnScanner: versions 200 to 204 serve none of these ----

RvnObjectAnswer RvnScanner::StoryGraphOfFileWithDepth(const char16_t*, std::uint32_t) { return {kRepNotImplemented, nullptr}; }
// These base versions ignore their arguments and skip the ready check, so they answer the same
// before and after start. RvnScanner2 replaces them with working ones.
RvnObjectAnswer RvnScanner::StoryGraphOfFile(const char16_t*) { return {kRepNotImplemented, nullptr}; }
RvnObjectAnswer RvnScanner::StoryGraphOfProcessWithDepth(const QPID*, std::uint32_t) { return {kRepNotImplemented, nullptr}; }
RvnObjectAnswer RvnScanner::StoryGraphOfProcess(const QPID*) { return {kRepNotImplemented, nullptr}; }
RvnObjectAnswer RvnScanner::CreateOnDemandFileScanEventForPath(std::uint32_t, const QPID*, const char16_t*, const void*,
                                                               const std::uint32_t*) {
    return {kRepNotImplemented, nullptr};
}
RvnObjectAnswer RvnScanner::CreateSectionExecuteEvent(const FullEventRecord*, const std::uint32_t*) {
    return {kRepNotImplemented, nullptr};
}
RvnObjectAnswer RvnScanner::CreateProcessCreateExistingEventForImage(const QPID*, const char16_t*, const void*,
                                                                     const std::uint32_t*) {
    return {kRepNotImplemented, nullptr};
}
// The destination is left untouched, so its content must not be used after this code.
RepErrorType RvnScanner::MakeSectionRecord(const FullEventRecord*, FullEventRecord*) { return kRepNotImplemented; }
RvnObjectAnswer RvnScanner::CreateProcessCreateEvent(const FullEventRecord*, const std::uint32_t*) {
    return {kRepNotImplemented, nullptr};
}
RvnObjectAnswer RvnScanner::CreateProcessTerminateEvent(const FullEventRecord*, const std::uint32_t*) {
    return {kRepNotImplemented, nullptr};
}
RvnObjectAnswer RvnScanner::CreateProcessAsyncUpdateEvent(const QPID*, const void*) { return {kRepNotImplemented, nullptr}; }
RvnObjectAnswer RvnScanner::CreateFileCreateEvent(const FullEventRecord*, const std::uint32_t*) {
    return {kRepNotImplemented, nullptr};
}
RvnObjectAnswer RvnScanner::CreateFileWrittenEvent(const FullEventRecord*, const std::uint32_t*) {
    return {kRepNotImplemented, nullptr};
}
RvnObjectAnswer RvnScanner::CreateFileReadEvent(const FullEventRecord*, const std::uint32_t*) {
    return {kRepNotImplemented, nullptr};
}
RvnObjectAnswer RvnScanner::CreateAmsiBufferScanEventForName(const QPID*, const void*, const std::uint8_t*,
                                                             const char16_t*, const void*, const std::uint32_t*) {
    return {kRepNotImplemented, nullptr};
}
// The object is null here as in the other answers, so there is nothing for the caller to release.
RvnObjectAnswer RvnScanner::CreateUpdateInfoList() { return {kRepNotImplemented, nullptr}; }
RvnObjectAnswer RvnScanner::CreateProcessQuery() { return {kRepNotImplemented, nullptr}; }
RvnObjectAnswer RvnScanner::CreateFileQuery() { return {kRepNotImplemented, nullptr}; }
RvnObjectAnswer RvnScanner::CreateUrlQuery() { return {kRepNotImplemented, nullptr}; }
RvnObjectAnswer RvnScanner::StoryGraphOfPathWithDepth(const char16_t*, const std::uint32_t*, std::uint32_t) {
    return {kRepNotImplemented, nullptr};
}
RvnObjectAnswer RvnScanner::StoryGraphOfPath(const char16_t*, const std::uint32_t*) { return {kRepNotImplemented, nullptr}; }
RvnObjectAnswer RvnScanner::CreateOnDemandFileScanEventForPathEx(std::uint32_t, const QPID*, const char16_t*,
                                                                 const std::uint32_t*, const void*,
                                                                 const std::uint32_t*) {
    return {kRepNotImplemented, nullptr};
}
RvnObjectAnswer RvnScanner::CreateProcessCreateExistingEventForImageEx(const QPID*, const char16_t*,
                                                                       const std::uint32_t*, const void*,
                                                                       const std::uint32_t*) {
    return {kRepNotImplemented, nullptr};
}
RvnObjectAnswer RvnScanner::CreateAmsiBufferScanEvent(const QPID*, const void*, const std::uint8_t*, const char16_t*,
                                                      const std::uint32_t*, const void*, const std::uint32_t*) {
    return {kRepNotImplemented, nullptr};
}
// Neither the record nor the flag byte is copied.
RepErrorType RvnScanner::MakeSectionRecordWithTextForm(const FullEventRecord*, FullEventRecord*) {
    return kRepNotImplemented;
}
RvnObjectAnswer RvnScanner::CreateOnDemandFileScanEvent(std::uint32_t, const FullEventRecord*, const std::uint32_t*) {
    return {kRepNotImplemented, nullptr};
}
RvnObjectAnswer RvnScanner::CreateProcessCreateExistingEvent(const FullEventRecord*, const std::uint32_t*) {
    return {kRepNotImplemented, nullptr};
}

}  // namespace rvn_provider
