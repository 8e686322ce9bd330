/*
 * Registers five trace controls with the system, keeps what tracing sessions enabled in static
 * blocks, and sends messages for the units those blocks switch on. Attach fills and links the
 * blocks, then registers them; ControlCallback stores a session's logger, level and flags in its
 * block, possibly while Attach is still running. A trace point asks Enabled first, which finds the
 * unit's block through kUnits, and then has Write send its arguments. Trace points read the blocks
 * through atomics without a lock; g_attach_mutex orders Attach and Detach alone.
 */
#include "communicator/trace/trace.h"

#include <mutex>

#include "host/loader/loader.h"
#include "host/win/errors.h"

namespace Trace {
namespace {

// Entry i belongs to g_blocks[i], and UnitInfo::control uses the same index, so the order here
// must match kUnits.
constexpr GUID kControlGuids[5] = {
    {0xF538416A, 0x8CCC, 0x45BB, {0x94, 0x61, 0x85, 0xFC, 0x08, 0x11, 0xD7, 0x05}},
    {0xDECB5AAF, 0xFB0C, 0x4A1B, {0xBF, 0xD2, 0x4F, 0x82, 0xFE, 0x42, 0xEB, 0xC1}},
    {0xF53D2804, 0x7D41, 0x4860, {0xBA, 0x56, 0x79, 0x9D, 0x30, 0x02, 0x7A, 0xDF}},
    {0x77B91B02, 0xC459, 0x4C83, {0xA2, 0x12, 0x96, 0xA0, 0x38, 0xDD, 0x1E, 0xE0}},
    {0x248F58C7, 0x6A9B, 0x4B3B, {0x97, 0xF3, 0x22, 0xA4, 0x30, 0x92, 0x48, 0x49}},
};

// Per unit: its message GUID (the decoder's key to its message descriptions), the
// control that enables it and its flag bit.
struct UnitInfo {
    GUID message;
    std::size_t control;
    ULONG flag;
};
// Indexed by the Unit value, so the rows must follow the order of the enum. The first four units
// share control 0 and flag 0x40: a session enables them together, and a reader tells them apart by
// the message GUID.
constexpr UnitInfo kUnits[static_cast<std::size_t>(Unit::Count_)] = {
    {{0x6B1E0C41, 0x2F7A, 0x4C5D, {0x9E, 0x11, 0x3A, 0x70, 0x52, 0xC8, 0x01, 0x10}}, 0, 0x40},   // Facade
    {{0x6B1E0C41, 0x2F7A, 0x4C5D, {0x9E, 0x11, 0x3A, 0x70, 0x52, 0xC8, 0x01, 0x11}}, 0, 0x40},   // CloudBackend
    {{0x6B1E0C41, 0x2F7A, 0x4C5D, {0x9E, 0x11, 0x3A, 0x70, 0x52, 0xC8, 0x01, 0x12}}, 0, 0x40},   // EnterpriseBackend
    {{0x6B1E0C41, 0x2F7A, 0x4C5D, {0x9E, 0x11, 0x3A, 0x70, 0x52, 0xC8, 0x01, 0x13}}, 0, 0x40},   // BehaviourBackend
    {{0x6B1E0C41, 0x2F7A, 0x4C5D, {0x9E, 0x11, 0x3A, 0x70, 0x52, 0xC8, 0x01, 0x20}}, 1, 0x10},   // RestClient
    {{0x6B1E0C41, 0x2F7A, 0x4C5D, {0x9E, 0x11, 0x3A, 0x70, 0x52, 0xC8, 0x01, 0x30}}, 2, 0x20},   // Http
    {{0x6B1E0C41, 0x2F7A, 0x4C5D, {0x9E, 0x11, 0x3A, 0x70, 0x52, 0xC8, 0x01, 0x40}}, 3, 0x100},  // Records
    {{0x6B1E0C41, 0x2F7A, 0x4C5D, {0x9E, 0x11, 0x3A, 0x70, 0x52, 0xC8, 0x01, 0x50}}, 4, 0x800},  // Monitor
};

// Flags of every trace message: sequence number, message GUID, time stamp, system
// information.
constexpr ULONG kMessageFlags = TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID | TRACE_MESSAGE_TIMESTAMP |
                                TRACE_MESSAGE_SYSTEMINFO;
// Must match the number of address and size pairs written out in the TraceMessage call of Write.
constexpr std::size_t kMaxArgs = 16;

// Static, because the system holds their addresses as callback contexts and callers of Controls()
// may keep pointers past Detach.
ControlBlock g_blocks[5];
std::atomic<bool> g_initialised{false};
std::mutex g_attach_mutex;  // attach and detach only

const UnitInfo& info(Unit unit) { return kUnits[static_cast<std::size_t>(unit)]; }

constexpr char16_t kNullText[] = u"NULL";
constexpr char16_t kEmptyText[] = u"<NULL>";
constexpr char16_t kValueName[] = u"Last Reputation Change Time";

}  // namespace

bool Attach() {
    std::lock_guard g(g_attach_mutex);
    if (g_initialised.load()) return true;
    char16_t path[MAX_PATH];
    // What counts is whether the name can be had. On failure g_initialised stays false, so a later
    // Attach tries again.
    if (GetModuleFileNameW(nullptr, path, MAX_PATH) == 0) return false;
    // All blocks are reset and linked before the first registration. Resetting a block later would
    // wipe the level and flags that a running session sets from inside the registration call.
    for (std::size_t i = 0; i < 5; ++i) {
        ControlBlock& b = g_blocks[i];
        b.next = i + 1 < 5 ? &g_blocks[i + 1] : nullptr;
        b.registration = 0;
        b.logger = 0;
        b.level = 0;
        b.flags = 0;
        b.control_guid = &kControlGuids[i];
    }
    // Trace points may run as soon as the first control is enabled (inside its
    // registration call).
    g_initialised = true;
    // A control that fails to register keeps registration 0 and the loop goes on, so Attach still
    // returns true. ControlCallback may run here while g_attach_mutex is held and must not take
    // it.
    for (ControlBlock* b = &g_blocks[0]; b; b = b->next) {
        TRACE_GUID_REGISTRATION reg{b->control_guid, nullptr};
        TRACEHANDLE handle = 0;
        if (RegisterTraceGuidsW(ControlCallback, b, b->control_guid, 1, &reg, nullptr, nullptr, &handle) ==
            ERROR_SUCCESS)
            b->registration = handle;
    }
    return true;
}

void Detach() {
    std::lock_guard g(g_attach_mutex);
    if (!g_initialised.load()) return;
    for (ControlBlock* b = &g_blocks[0]; b; b = b->next) {
        // A block whose registration failed has no handle to give back.
        if (b->registration != 0) UnregisterTraceGuids(b->registration);
        b->registration = 0;
        b->logger = 0;
        b->level = 0;
        b->flags = 0;
    }
    g_initialised = false;
}

ULONG ControlCallback(WMIDPREQUESTCODE request, PVOID context, ULONG* buffer_size, PVOID buffer) {
    // No data is returned for any request, so the size is cleared before the request is looked at,
    // even for a refused one.
    if (buffer_size) *buffer_size = 0;
    auto* b = static_cast<ControlBlock*>(context);
    switch (request) {
    case WMI_ENABLE_EVENTS: {
        const TRACEHANDLE logger = GetTraceLoggerHandle(buffer);
        b->level = GetTraceEnableLevel(logger);
        b->flags = GetTraceEnableFlags(logger);
        // Stored last: a trace point that already sees the new level but still a zero logger is
        // dropped by Write.
        b->logger = logger;
        return ERROR_SUCCESS;
    }
    case WMI_DISABLE_EVENTS:
        b->logger = 0;
        b->level = 0;
        b->flags = 0;
        return ERROR_SUCCESS;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

ControlBlock* Controls() { return g_initialised.load() ? &g_blocks[0] : nullptr; }

const GUID& MessageGuid(Unit unit) { return info(unit).message; }

ULONG FlagOf(Unit unit) { return info(unit).flag; }

// Both tests must hold: the unit's flag bit is set and the level is strictly above the threshold.
// With flags 0x40 and level 4, a facade point at kInfo (3) passes and one at kDetail (4) does not.
// The relaxed loads mean that a point racing with a change may still act on the old setting.
bool Enabled(Unit unit, UCHAR threshold) {
    if (!g_initialised.load(std::memory_order_relaxed)) return false;
    const UnitInfo& u = info(unit);
    const ControlBlock& b = g_blocks[u.control];
    return (b.flags.load(std::memory_order_relaxed) & u.flag) != 0 && b.level.load(std::memory_order_relaxed) > threshold;
}

// Tests the logger but neither level nor flags, so callers ask Enabled first. args may be null
// when count is 0.
void Write(Unit unit, USHORT number, const Arg* args, std::size_t count) {
    const UnitInfo& u = info(unit);
    const TRACEHANDLE logger = g_blocks[u.control].logger.load(std::memory_order_relaxed);
    if (logger == 0) return;
    // TraceMessage reads pairs up to the first null address: pad with nulls.
    Arg a[kMaxArgs + 1] = {};
    // Arguments past the sixteenth are dropped. With five arguments, a[5].data is the null that
    // ends the list.
    for (std::size_t i = 0; i < count && i < kMaxArgs; ++i) a[i] = args[i];
    // The last null ends the list when all sixteen pairs are in use.
    TraceMessage(logger, kMessageFlags, &u.message, number, a[0].data, a[0].size, a[1].data, a[1].size, a[2].data,
                 a[2].size, a[3].data, a[3].size, a[4].data, a[4].size, a[5].data, a[5].size, a[6].data, a[6].size,
                 a[7].data, a[7].size, a[8].data, a[8].size, a[9].data, a[9].size, a[10].data, a[10].size, a[11].data,
                 a[11].size, a[12].data, a[12].size, a[13].data, a[13].size, a[14].data, a[14].size, a[15].data,
                 a[15].size, static_cast<const void*>(nullptr));
}

namespace detail {
// A null address would end TraceMessage's argument list early, so null and empty texts are
// replaced by fixed ones. The result points at the text itself and not at a copy, so the text must
// live until Write returns.
Arg Text(const char16_t* text) {
    if (!text) text = kNullText;
    else if (!*text) text = kEmptyText;
    std::size_t n = 0;
    while (text[n]) ++n;
    // Size in bytes with the closing zero: "<NULL>" has 6 units, so 2 * 6 + 2 = 14.
    return Arg{text, 2 * n + 2};
}
}  // namespace detail

void RegistryTime(USHORT number, UCHAR threshold, std::uint64_t time) {
    if (!Enabled(Unit::EnterpriseBackend, threshold)) return;
    // Points at the parameter itself, which lives until Write has returned. sizeof kValueName
    // counts the closing zero, as detail::Text does.
    const Arg args[] = {{kValueName, sizeof kValueName}, {&time, sizeof time}};
    Write(Unit::EnterpriseBackend, number, args, 2);
}

void RegistryText(USHORT number, UCHAR threshold, const char16_t* text) {
    if (!Enabled(Unit::EnterpriseBackend, threshold)) return;
    const Arg args[] = {{kValueName, sizeof kValueName}, detail::Text(text)};
    Write(Unit::EnterpriseBackend, number, args, 2);
}

}  // namespace Trace
