// The access-control sensor's control library vyrpyxa ("vyrpyxa.dll", the file
// libvyrpyxa.so), a library of the maker's platform that the service only loads and calls.
// It is reached through its export NotComDllGetInterface (interface name, out pointer) ->
// 0 or a status. The names "PyxControl5", "PyxControl4", "PyxControl3", "PyxControl2" and
// "PyxControl" all hand out an IPyxControlFactory; any other name gives E_NOINTERFACE and
// leaves the out pointer alone. Each answer holds one reference; the library stays loaded
// for the rest of the process once it handed one out.
//
// The tables cross a library boundary: slot order is fixed (no virtual destructors; an
// object goes with its Release), except PyxEventReporter, which the service implements and
// the library never destroys. Operations answer Win32 codes, 0 on success.
//
// Behind it: fanotify. Opens of watched files (FAN_OPEN_PERM) are blocking section events
// (object type 6, access kPyxAccessExecute: Linux cannot tell a read from a load for
// execution), executions (FAN_OPEN_EXEC_PERM) blocking process starts (object type 4,
// access kPyxAccessProcessCreate, target process = the process that executes), closes
// after writing (FAN_CLOSE_WRITE) non-blocking file events (type 1, access
// kPyxAccessCleanup), process exits (netlink process connector, /proc polling without it)
// non-blocking process events (type 4, kPyxAccessProcessTerminate). The policies decide
// which events reach the reporter: a rule of an enabled group whose sub-rules match.
// Reaction PYX_REACTION_ASK_PP calls AskPointProduct (its answer counts only for blocking
// events), a rule with ReportEvent "true" calls ReportEventW; an event no rule asks about
// is allowed on the reading thread. Events of the process that loaded the library, and of
// the processes and program files exempted through the control, are allowed at once on
// the reading thread.
// A blocking event still unanswered after the answer time-out is allowed by the watchdog
// and counted; every blocking event is answered exactly once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/win/guid.h"
#include "host/win/types.h"

// Reactions (PyxRule ReactionType; the answers of AskPointProduct are the first and 0x10).
inline constexpr DWORD PYX_REACTION_ALLOW = 0;
inline constexpr DWORD PYX_REACTION_ASK_PP = 1;
inline constexpr DWORD PYX_REACTION_ASK_KERNEL = 2;
inline constexpr DWORD PYX_REACTION_BLOCK = 0x10;
inline constexpr DWORD PYX_REACTION_TERMINATE_PROCESS = 0x20;
inline constexpr DWORD PYX_REACTION_EXCEPTIONAL_ALLOW = 0x3F;

// Object types.
inline constexpr DWORD PYX_OBJECT_INVALID = 0;
inline constexpr DWORD PYX_OBJECT_FILE = 1;
inline constexpr DWORD PYX_OBJECT_KEY = 2;
inline constexpr DWORD PYX_OBJECT_VALUE = 3;
inline constexpr DWORD PYX_OBJECT_PROCESS = 4;
inline constexpr DWORD PYX_OBJECT_THREAD = 5;
inline constexpr DWORD PYX_OBJECT_SECTION = 6;
inline constexpr DWORD PYX_OBJECT_DISK = 7;
inline constexpr DWORD PYX_OBJECT_NAMEDSECTION = 8;
inline constexpr DWORD PYX_OBJECT_USNJOURNAL = 9;

// What an ignore mark skips (AddIgnoreMark): opens (sections), program starts, or both.
inline constexpr DWORD PYX_IGNORE_OPENS = 0x1;
inline constexpr DWORD PYX_IGNORE_EXECUTIONS = 0x2;
// Program starts no longer wait for an answer: each is still asked, as an event that does
// not block (IsBlocking false). A start such an event is answered PYX_REACTION_BLOCK for
// ends the process (through the event's pidfd) and drops the file's mark.
inline constexpr DWORD PYX_IGNORE_EXECUTION_WAITS = 0x4;

// Report types. Events of accesses are PYX_REPORT_TYPE_REACTION.
inline constexpr DWORD PYX_REPORT_TYPE_REACTION = 0;
inline constexpr DWORD PYX_REPORT_TYPE_POLICY_UPDATED = 1;
inline constexpr DWORD PYX_REPORT_TYPE_POLICY_ADDED = 2;
inline constexpr DWORD PYX_REPORT_TYPE_POLICY_DELETED = 3;
inline constexpr DWORD PYX_REPORT_TYPE_PP_REGISTERED = 4;
inline constexpr DWORD PYX_REPORT_TYPE_PP_UNREGISTERED = 5;
inline constexpr DWORD PYX_REPORT_TYPE_UPGRADE_IN_PROGRESS = 6;
inline constexpr DWORD PYX_REPORT_CAPI_PROVISIONED = 7;
inline constexpr DWORD PYX_REPORT_CAPI_DEPROVISIONED = 8;
inline constexpr DWORD PYX_REPORT_CAPI_ENABLED = 9;
inline constexpr DWORD PYX_REPORT_CAPI_DISABLED = 10;
inline constexpr DWORD PYX_REPORT_TYPE_PP_REPORTER_TIMEDOUT = 11;

// Access bits of the events this sensor raises.
inline constexpr ULONGLONG kPyxAccessProcessCreate = 0x1;        // process: started (exec)
inline constexpr ULONGLONG kPyxAccessProcessTerminate = 0x800;   // process: ended
inline constexpr ULONGLONG kPyxAccessExecute = 0x10;             // section: opened, may be mapped to run
// file: about to be written. Linux has no event before a write: a process carrying a
// process state that opens a file for writing (the flags of its thread blocked in
// open, openat or creat; openat2, io_uring, several such threads or an unreadable
// /proc: writing) raises it at the open, before the first byte and before O_TRUNC, as a
// blocking file event that an asking rule answers. Descriptors opened earlier go unseen.
inline constexpr ULONGLONG kPyxAccessWrite = 0x400000;
inline constexpr ULONGLONG kPyxAccessCleanup = 0x8000000000008000ull;  // file: closed after writing

// The value the further-values accessor gives for a close after writing: the create
// disposition the policy's PYX_MATCH_CREATE_DISPOSITION compares (3: overwritten; Linux
// does not tell a new file from a rewritten one at close).
inline constexpr DWORD kPyxDispositionOverwritten = 3;

// Set in the file keys the further values give (a device, an inode): the name cache's
// keys are 32-bit, so a key addressed by one of these finds no entry rather than another
// file's.
inline constexpr ULONGLONG kSensorFileKey = 1ull << 63;

// A further matched rule of an event: the point product whose policy holds it (`kind`)
// and the rule. Enumerated with IPyxEvent::NextRelated.
struct PyxRelatedRule {
    DWORD size;  // sizeof(PyxRelatedRule)
    DWORD reserved;
    GUID kind;
    GUID rule_id;
};
static_assert(sizeof(PyxRelatedRule) == 40);
static_assert(offsetof(PyxRelatedRule, kind) == 8);
static_assert(offsetof(PyxRelatedRule, rule_id) == 24);

// File access lent with a write event (IPyxEvent::GetStealthIoControl), for a copy of the
// file before it changes. The service's own accesses raise no events. Access, share,
// disposition and options are the Windows native API's (as host/namecache's stealth
// access); the event's own file, asked for reading by its path, is read through the
// event's descriptor. Handles are the control's own. Once the access is answered (by
// the reporter, the watchdog or a stop) creating, reading, writing, sizes and offsets
// answer ERROR_OPERATION_ABORTED, so a copy still running then fails rather than take in
// bytes written after; closing and deleting the files it created still work.
class IPyxStealthIo {
public:
    virtual DWORD StealthCreate(LPCWSTR path, DWORD desired_access, DWORD share_access, DWORD disposition,
                                DWORD options, ULONGLONG* handle) = 0;                                      // 0
    virtual DWORD StealthClose(ULONGLONG handle, DWORD* status) = 0;                                        // 1
    virtual DWORD StealthDelete(LPCWSTR path, DWORD* status) = 0;                                           // 2
    virtual DWORD StealthRead(ULONGLONG handle, void* buffer, DWORD length, ULONGLONG* bytes_read) = 0;     // 3
    virtual DWORD StealthWrite(ULONGLONG handle, const void* buffer, DWORD length, ULONGLONG* bytes_written) = 0;  // 4
    virtual DWORD StealthGetSize(ULONGLONG handle, ULONGLONG* size, DWORD* status) = 0;                     // 5
    virtual DWORD StealthSetOffset(ULONGLONG handle, ULONGLONG offset, DWORD* status) = 0;                  // 6

protected:
    ~IPyxStealthIo() = default;
};

// The event object handed to the reporter; it lives for the duration of the call (AddRef
// keeps it, and its descriptor, longer).
class IPyxEvent {
public:
    virtual ULONG AddRef() = 0;             // 0
    virtual ULONG Release() = 0;            // 1
    virtual DWORD GetReportType() = 0;      // 2
    virtual ULONGLONG GetAccessMask() = 0;  // 3
    // The first matched rule (the one that decided the reaction).
    virtual DWORD GetRuleId(GUID* rule_id) = 0;  // 4
    // Further matched rules after the first (of every policy of the point product).
    virtual DWORD GetRelatedCount() = 0;  // 5
    // The next further rule after `previous` (null: the first); null at the end.
    virtual const PyxRelatedRule* NextRelated(const PyxRelatedRule* previous) = 0;  // 6
    virtual DWORD GetObjectType() = 0;                                              // 7
    // Process ids; 0 when unknown.
    virtual ULONGLONG GetInitiatorProcessId() = 0;  // 8
    virtual ULONGLONG GetTargetProcessId() = 0;     // 9
    // Windows forms (the drive map's), null-terminated, valid while the event lives; null
    // when the path cannot be told or translated. The initiator path is the initiating
    // process's image. `form` 1 asks for the full path (the only form offered).
    virtual LPCWSTR GetInitiatorPath() = 0;         // 10
    virtual LPCWSTR GetTargetPath(DWORD form) = 0;  // 11
    // A number identifying the event within the library (never 0).
    virtual ULONGLONG GetIdentity() = 0;  // 12
    // Further values 1 to 5: 1 the target's device and 2 its inode, each with
    // kSensorFileKey set (0 when unknown), 3 the initiator's session id, 4 the event's
    // access bits (kPyxAccess*: 0x800 for an exit), 5 the create disposition of a close
    // after writing, else 0.
    // Another index answers 0.
    virtual ULONGLONG GetValue(DWORD index) = 0;  // 13
    // The target process's command line (a process event): 0 with the text (not
    // terminated) and its length in characters, valid while the event lives;
    // ERROR_NOT_FOUND when the event has no process (no text, nothing to report);
    // another code when the process's command line could not be read.
    virtual DWORD GetCommandLine(LPCWSTR* text, DWORD* length) = 0;  // 14
    // The descriptor of the accessed file (O_RDONLY, opened by the kernel for the event, so
    // a rename or link swap cannot change what it reads), -1 for process exits. Owned by
    // the event: dup() it to keep it past the event.
    virtual int GetObjectDescriptor() = 0;  // 15
    // Whether the access waits for an answer (FAN_OPEN_PERM, FAN_OPEN_EXEC_PERM).
    virtual BOOL IsBlocking() = 0;  // 16
    // A pidfd of the target process, taken by the kernel with the event (an execution's
    // process), so a later action cannot reach another process given its id; -1 when the
    // event has none. Owned by the event: dup() it to keep it past the event.
    virtual int GetTargetProcessDescriptor() = 0;  // 17
    // The stealth access lent with a write event (kPyxAccessWrite), valid while the event
    // lives; ERROR_NOT_SUPPORTED for other events.
    virtual DWORD GetStealthIoControl(IPyxStealthIo** control) = 0;  // 18

protected:
    ~IPyxEvent() = default;
};

// The callback interface the service implements. Called on the library's reporter threads,
// concurrently. AskPointProduct's answer is PYX_REACTION_ALLOW or PYX_REACTION_BLOCK (any
// other value allows); the out byte is not used. The library never destroys a reporter.
class PyxEventReporter {
public:
    virtual void ReportEventW(IPyxEvent* event) = 0;                            // 0
    virtual void AskPointProduct(IPyxEvent* event, DWORD* answer, BYTE* out) = 0;  // 1
    virtual ~PyxEventReporter() = default;                                      // 2

protected:
    PyxEventReporter() = default;
    PyxEventReporter(const PyxEventReporter&) = default;
    PyxEventReporter& operator=(const PyxEventReporter&) = default;
};

// Shapes how reporting starts.
class IPyxReportEventBuilder {
public:
    virtual ULONG AddRef() = 0;   // 0
    virtual ULONG Release() = 0;  // 1
    virtual DWORD Prepare() = 0;  // 2
    // Reporter threads: `count`, at least `minimum` (both at least 1, at most 256).
    virtual DWORD SetReporterThreadCount(DWORD count, DWORD minimum) = 0;  // 3
    // Match types the reporter wants (recorded; every event is offered).
    virtual DWORD AddMatchType(DWORD match_type) = 0;  // 4
    // What StartEventReporting takes.
    virtual void* GetObject() = 0;  // 5

protected:
    ~IPyxReportEventBuilder() = default;
};

// Counters since reporting started (GetStatistics).
struct PyxStatistics {
    DWORD size;  // sizeof(PyxStatistics), set by the caller
    DWORD reserved;
    ULONGLONG events;           // events read from the kernel
    ULONGLONG asked;            // AskPointProduct calls
    ULONGLONG reported;         // ReportEventW calls
    ULONGLONG allowed;          // blocking events answered allow
    ULONGLONG blocked;          // blocking events answered deny
    ULONGLONG timeouts;         // blocking events the watchdog answered
    ULONGLONG own_process;      // events of exempt processes answered at once
    ULONGLONG unmatched;        // events no rule asked about
    ULONGLONG marks_added;      // ignore marks set
    ULONGLONG marks_dropped;    // ignore marks dropped one by one (close after writing)
    ULONGLONG marks_flushed;    // times every ignore mark was dropped
    ULONGLONG lost;             // events not judged (kernel overflow, too many waiting)
};
static_assert(sizeof(PyxStatistics) == 104);
static_assert(offsetof(PyxStatistics, events) == 8);
static_assert(offsetof(PyxStatistics, lost) == 96);

// Policies built in code (a point product's own policy): a match-set builder gathers the
// conditions over one object type; the policy builder takes match sets as aggregates and
// rule builders as rules; IPyxControl::AddBuiltPolicy adds the result as AddPolicy would
// (not kept for other processes). Match types are the PYX_MATCH_* numbers of the policy
// documents (1 name, 11 access mask, 41 process state, 44 transacted, 52 file size).
class IPyxMatchSetBuilder {
public:
    virtual ULONG AddRef() = 0;   // 0
    virtual ULONG Release() = 0;  // 1
    // Starts a new set over objects of `object_type` (PYX_OBJECT_*), dropping what it held.
    virtual DWORD Begin(DWORD object_type) = 0;  // 2
    // A name pattern ("**" any text, "*" within a component, "?"); `kind` 1: the full path.
    virtual DWORD AddName(LPCWSTR pattern, DWORD kind, BOOL exclude) = 0;  // 3
    // The object's value of `match_type` equals `value`.
    virtual DWORD AddCondition(ULONGLONG value, DWORD match_type, BOOL exclude) = 0;  // 4
    // The object's value of `match_type` lies in [low, high].
    virtual DWORD AddRange(ULONGLONG low, ULONGLONG high, DWORD match_type, BOOL exclude) = 0;  // 5
    // (observed & required & bits) != 0; required 0: all bits.
    virtual DWORD AddBits(ULONGLONG bits, ULONGLONG required, DWORD match_type, BOOL exclude) = 0;  // 6
    // The process state `name` (of `name_length` characters) has one of `bits`.
    virtual DWORD AddProcessState(LPCWSTR name, DWORD name_length, ULONGLONG bits, DWORD match_type, BOOL exclude) = 0;  // 7
    // An aggregate of the same policy (its id from AddAggregateMatch). References of one
    // `kind` are alternatives, kinds are all required. Id 0 names no aggregate: nothing
    // is added (no condition).
    virtual DWORD AddAggregateRef(DWORD aggregate_id, DWORD kind, BOOL exclude) = 0;  // 8

protected:
    ~IPyxMatchSetBuilder() = default;
};

class IPyxRuleBuilder {
public:
    virtual ULONG AddRef() = 0;   // 0
    virtual ULONG Release() = 0;  // 1
    virtual DWORD Clear() = 0;    // 2
    virtual DWORD SetId(const GUID* rule_id, LPCWSTR description) = 0;  // 3
    // `reaction` (PYX_REACTION_*) when not asking; `ask`: AskPointProduct decides;
    // `report`: ReportEventW follows. `reserved` must be FALSE.
    virtual DWORD SetReaction(DWORD reaction, BOOL ask, BOOL report, BOOL reserved) = 0;  // 4
    // A sub-rule of `role` (1 initiator, 2 target) over the set's conditions as they are now.
    virtual DWORD AddSubRule(DWORD role, IPyxMatchSetBuilder* set) = 0;  // 5

protected:
    ~IPyxRuleBuilder() = default;
};

class IPyxPolicyBuilder {
public:
    virtual ULONG AddRef() = 0;   // 0
    virtual ULONG Release() = 0;  // 1
    virtual DWORD Clear() = 0;    // 2
    virtual DWORD SetId(const GUID* policy_id, LPCWSTR description) = 0;  // 3
    // The set as it is now becomes an aggregate; `id` receives its number (from 1).
    virtual DWORD AddAggregateMatch(IPyxMatchSetBuilder* set, LPCWSTR description, DWORD* id) = 0;  // 4
    // The rule as it is now, enabled.
    virtual DWORD AddRule(IPyxRuleBuilder* rule) = 0;  // 5

protected:
    ~IPyxPolicyBuilder() = default;
};

// The control of one point product.
class IPyxControl {
public:
    virtual ULONG AddRef() = 0;   // 0
    virtual ULONG Release() = 0;  // 1
    // Removes the policy from the sensor (and its kept copy): 0, or ERROR_NOT_FOUND.
    virtual DWORD DeletePolicy(const GUID* policy_id, DWORD flags) = 0;  // 2
    // Switches the rules of one group of a policy; ERROR_NOT_FOUND without such a policy
    // or group. Groups start as their rules' IsEnabled says.
    virtual DWORD EnableRuleGroup(const GUID* policy_id, LPCWSTR group, BOOL enable) = 0;  // 3
    // Adds or replaces a policy from its XML (UTF-8, `length` bytes). The policy is kept
    // (sticky) for every later process of the machine; ERROR_INVALID_DATA for a document
    // that does not parse, with the reason logged.
    virtual DWORD AddPolicy(const char* xml, DWORD length) = 0;  // 4
    // Answers every waiting access allow, stops the threads; returns once the reporter
    // calls in flight returned (called from inside a reporter call, it returns at once
    // and the stop completes when that call returned; a later call, or the control's
    // last Release, waits for it). 0, or ERROR_NOT_READY when not reporting.
    virtual DWORD StopEventReporting() = 0;  // 5
    virtual DWORD GetReportEventBuilder(IPyxReportEventBuilder** builder) = 0;  // 6
    // Starts reporting to `reporter` (which must outlive StopEventReporting) with the
    // builder's object (null: defaults). ERROR_ALREADY_EXISTS while reporting;
    // ERROR_PRIVILEGE_NOT_HELD without CAP_SYS_ADMIN (on-access is off); another Win32
    // code when the kernel refuses.
    virtual DWORD StartEventReporting(PyxEventReporter* reporter, void* builder_object) = 0;  // 7
    // Process states: a named 64-bit value per process (name of `name_length` characters,
    // at most 64), gone when the process ends. Reading a state never set answers 0; a
    // process that ended is read as its events are judged (its states stay while they
    // are still read).
    virtual DWORD SetProcessState(DWORD pid, LPCWSTR name, DWORD name_length, ULONGLONG value) = 0;   // 8
    virtual DWORD GetProcessState(DWORD pid, LPCWSTR name, DWORD name_length, ULONGLONG* value) = 0;  // 9

    // --- Linux stand-in operations ---

    // An evictable ignore mark on the file behind `fd` (any descriptor of it: the event's
    // own, say): the accesses `what` names (PYX_IGNORE_*) no longer raise events until the
    // file is modified, written and closed, the mark is dropped, the rules change, or the
    // kernel evicts it under memory pressure. For files allowed from a cached verdict.
    virtual DWORD AddIgnoreMark(int fd, DWORD what) = 0;  // 10
    virtual DWORD RemoveIgnoreMark(int fd) = 0;  // 11
    // Drops every ignore mark (content update, verdict-cache reset).
    virtual DWORD ClearIgnoreMarks() = 0;  // 12
    // Events of the process are allowed at once on the reading thread (the service's own
    // helper processes); the process that loaded the library always is.
    virtual DWORD ExemptProcess(DWORD pid, BOOL exempt) = 0;  // 13
    // The watchdog's wait for an answer, in milliseconds (default 30000; at least 1).
    virtual DWORD SetAnswerTimeout(DWORD milliseconds) = 0;  // 14
    virtual DWORD GetStatistics(PyxStatistics* statistics) = 0;  // 15
    // Events of processes running this program file (a Linux path; the file's device and
    // inode as they are now) are allowed at once on the reading thread. The signature
    // engine's daemon (<install>/vyrcore) always is: it reads its own temporary files.
    virtual DWORD ExemptImage(const char* linux_path, BOOL exempt) = 0;  // 16
    // The process-state bits of a process given by id (the handle is the pid), as
    // SetProcessState sets them; `previous` (may be null) receives the value before.
    virtual DWORD SetProcessStateBits(HANDLE process, LPCWSTR name, DWORD name_length, ULONGLONG value,
                                      ULONGLONG* previous) = 0;  // 17
    // StartEventReporting with `reporter_threads` reporter threads (1 to 256); the match
    // types and report kinds the caller names are recorded (every event is offered).
    virtual DWORD StartReportEvents(PyxEventReporter* reporter, DWORD match_types, DWORD report_kinds,
                                    DWORD reporter_threads) = 0;  // 18
    // Builders of a policy in code (each answer holds one reference).
    virtual DWORD GetPolicyBuilder(IPyxPolicyBuilder** builder) = 0;      // 19
    virtual DWORD GetRuleBuilder(IPyxRuleBuilder** builder) = 0;          // 20
    virtual DWORD GetMatchSetBuilder(IPyxMatchSetBuilder** builder) = 0;  // 21
    // Adds (or replaces) the built policy for this point product, as AddPolicy.
    virtual DWORD AddBuiltPolicy(IPyxPolicyBuilder* builder) = 0;  // 22

protected:
    ~IPyxControl() = default;
};

// What NotComDllGetInterface hands out.
class IPyxControlFactory {
public:
    virtual ULONG AddRef() = 0;   // 0
    virtual ULONG Release() = 0;  // 1
    // A control for the point product; `reserved` must be null.
    virtual DWORD CreateControl(IPyxControl** control, const GUID* product_id, void* reserved) = 0;  // 2

protected:
    ~IPyxControlFactory() = default;
};

// The export, as callers resolve it.
using PyxGetInterfaceFn = DWORD (*)(LPCSTR interface_name, void** out);
// "NotComDllUnload": 0; nothing is unloaded while an object lives.
using PyxUnloadFn = DWORD (*)();

// The program's services, passed once through the extra export "VyrpyxaAttach" (the
// library never opens the registry itself). Each pointer may be null.
//  - to_windows: the Windows form of a Linux path, written with its NUL into `buffer`
//    (`buffer_chars` characters): 0, ERROR_INSUFFICIENT_BUFFER or the translation's code.
//    Without it the default drive map ("C:" is "/") is used.
//  - registry_string: a policy variable's value (RegVal: key path, value name), written
//    like to_windows. Without it, or when it fails, a variable expands to nothing and a
//    pattern using it matches nothing.
//  - cache_attribute: the name-cache value of attribute `id` of the file behind `fd`
//    (PYX_MATCH_CACHE_ATTRIBUTE); without it, or when it fails, the value is 0.
//  - log: lines of the library (level 1 critical .. 5 verbose, UTF-8); without it they go
//    to stderr.
//  - watched_roots: Linux folders whose filesystems are watched, each ended by a NUL, the
//    list by a second NUL. Without it, the environment variable HALVO_SENSOR_ROOTS (folders
//    separated by ':'), else "/" and every mounted disk filesystem.
struct VyrpyxaHostCalls {
    DWORD size;  // sizeof(VyrpyxaHostCalls)
    DWORD reserved;
    DWORD (*to_windows)(const char* linux_path, LPWSTR buffer, DWORD buffer_chars);
    DWORD (*registry_string)(LPCWSTR key_path, LPCWSTR value_name, LPWSTR buffer, DWORD buffer_chars);
    DWORD (*cache_attribute)(int fd, DWORD id, ULONGLONG* value);
    void (*log)(int level, const char* line);
    const char* watched_roots;
};
static_assert(sizeof(VyrpyxaHostCalls) == 48);
using VyrpyxaAttachFn = DWORD (*)(const VyrpyxaHostCalls* calls);
