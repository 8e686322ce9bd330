// RvnRts: the shared allocator, the impersonation scopes and the module's trace
// providers. Every host call (handles, tokens, impersonation, tracing) is the loading
// program's own: this library carries no host layer of its own.
#include "reputation/runtime/rvn_rts.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "host/process/token.h"
#include "host/sync/sync.h"
#include "host/trace/control.h"
#include "host/trace/trace.h"
#include "host/win/errors.h"
#include "host/win/guid.h"

// Keeps a stack of impersonation scopes per thread and switches the thread's token as scopes start
// and end, beside a counted allocator and trace output. The starters set a target, sometimes with
// a token, and call Impersonate, which pushes the scope and compares its target with the one below
// to choose between Take, Drop, both or neither; Revert pops and makes the opposite switch. Take
// and Drop work on the scope that Owner finds, so nested scopes of one target use one token and
// one set of counts. The stacks sit in a locked table, and a thread keeps a pointer to its own.
static_assert(sizeof(Impersonator) == 80);

namespace {

// ---- traces ----

constexpr GUID kControlGuids[3] = {
    {0xF538416A, 0x8CCC, 0x45BB, {0x94, 0x61, 0x85, 0xFC, 0x08, 0x11, 0xD7, 0x05}},
    {0xDECB5AAF, 0xFB0C, 0x4A1B, {0xBF, 0xD2, 0x4F, 0x82, 0xFE, 0x42, 0xEB, 0xC1}},
    {0x248F58C7, 0x6A9B, 0x4B3B, {0x97, 0xF3, 0x22, 0xA4, 0x30, 0x92, 0x48, 0x49}},
};
constexpr ULONG kRuntimeFlag = 0x20;
constexpr UCHAR kStepLevel = 6;
constexpr UCHAR kFailureLevel = 2;

using Provider = host::trace::ControlState;
using host::trace::control_state_callback;

// Process attach and detach. A static object rather than an ELF destructor, so that the
// registrations go before the program's host layer does at exit.
class Module {
public:
    Module() {
        for (std::size_t i = 0; i < 3; ++i) {
            TRACE_GUID_REGISTRATION reg{&kControlGuids[i], nullptr};
            TRACEHANDLE handle = 0;
            // The callback gets the address of this provider's state as its context. A failed
            // registration stores no handle, so the destructor passes over that provider.
            if (RegisterTraceGuidsW(control_state_callback, &providers_[i], &kControlGuids[i], 1, &reg, nullptr, nullptr,
                                    &handle) == ERROR_SUCCESS)
                providers_[i].registration = handle;
        }
    }
    ~Module() {
        for (auto& p : providers_)
            if (p.registration) UnregisterTraceGuids(p.registration);
    }
    // The registrations hold addresses inside providers_, and a copy would unregister the same
    // handles a second time.
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // The runtime writes through the first provider.
    void trace(UCHAR level, const char* format, ...) __attribute__((format(printf, 3, 4))) {
        Provider& p = providers_[0];
        TRACEHANDLE logger = p.logger.load();
        // A lower number is more urgent: with the provider at level 4, failures (2) are written
        // and steps (6) are not. The checks come before any formatting, so a disabled trace costs
        // little.
        if (!logger || !(p.flags.load() & kRuntimeFlag) || p.level.load() < level) return;
        char text[256];
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        if (n < 0) return;
        // vsnprintf returns the length the whole text would have had. For 300 characters the
        // buffer holds 255 and the terminator, so 255 is sent.
        std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1);
        TraceMessage(logger, TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID, &kControlGuids[0], level, text, length,
                     nullptr);
    }

private:
    Provider providers_[3];
};

Module rts_module;

// ---- allocation ----

std::atomic<std::uint64_t> live_blocks{0};
constexpr std::uintptr_t kEmptyBlock = 1;

// ---- per-thread stacks ----

using Stack = std::vector<Impersonator*>;  // top last

// Never destroyed: a thread may end while the process exits.
struct StackTable {
    std::mutex lock;
    // A map, because its nodes stay put: the Stack pointer a thread keeps remains valid while
    // other threads add or erase entries. The lock guards the map; a stack's contents are used by
    // its own thread without it.
    std::map<std::uint32_t, Stack> stacks;
    // Copy of stacks.size(), set under the lock after a change to the map, so that DbgCountStacks
    // can read it without locking.
    std::atomic<std::uint64_t> count{0};
};
StackTable& table() {
    static auto* t = new StackTable;
    return *t;
}

// Erases the thread's entry when the thread ends. A scope that another thread-local's
// destructor opens later gets an entry again, which goes when that scope ends.
struct ThreadDetach {
    std::uint32_t tid = 0;
    Stack* stack = nullptr;
    bool ended = false;
    ~ThreadDetach() {
        ended = true;
        leave();
    }
    void leave() {
        // Null when the thread has started no scope, or has already given its entry up.
        if (!stack) return;
        StackTable& t = table();
        std::lock_guard guard(t.lock);
        t.stacks.erase(tid);
        t.count = t.stacks.size();
        stack = nullptr;  // the entry is gone: never left pointing at it
    }
};
thread_local ThreadDetach this_thread;

// Takes the lock just when the thread has no entry yet; later calls return the kept pointer.
// Calling this creates the entry, so starters that refuse their arguments return before getting
// here.
Stack& thread_stack() {
    if (!this_thread.stack) {
        std::uint32_t tid = GetCurrentThreadId();
        StackTable& t = table();
        std::lock_guard guard(t.lock);
        this_thread.tid = tid;
        this_thread.stack = &t.stacks[tid];
        t.count = t.stacks.size();
    }
    return *this_thread.stack;
}

}  // namespace

// ---- allocation ----

namespace Rvn {

void* RvnAlloc(std::uint64_t size) {
    if (size == 0) return reinterpret_cast<void*>(kEmptyBlock);
    // Counted once it exists: a failed allocation throws and must not leave a count behind.
    void* block = new std::uint8_t[size];
    ++live_blocks;
    return block;
}

// Takes blocks from RvnAlloc alone: it ends in an array delete and lowers the shared count.
void RvnFree(void* block) {
    if (!block || reinterpret_cast<std::uintptr_t>(block) == kEmptyBlock) return;
    delete[] static_cast<std::uint8_t*>(block);
    --live_blocks;
}

std::uint64_t RvnAllocCount() { return live_blocks.load(std::memory_order_relaxed); }

}  // namespace Rvn

std::uint64_t DbgCountStacks() { return table().count.load(std::memory_order_relaxed); }

// ---- Impersonatee ----

Impersonatee::Impersonatee() : kind(Nothing), pid(0), token(nullptr) {}
Impersonatee::Impersonatee(std::uint32_t process)
    : kind(process == GetCurrentProcessId() ? Nothing : Process), pid(process), token(nullptr) {}
Impersonatee::Impersonatee(HANDLE t) : kind(Token), pid(0), token(t) {}
Impersonatee& Impersonatee::operator=(const Impersonatee&) = default;
Impersonatee& Impersonatee::operator=(Impersonatee&&) = default;

bool Impersonatee::IsNothing() const { return kind == Nothing; }
std::uint32_t Impersonatee::GetPid() const { return kind == Process ? pid : 0; }
// The pid is ignored for kind Nothing, so a scope for the own process's id equals an
// ImpersonateNone scope. Tokens compare by handle value: two handles made from the same
// credentials are different targets.
bool Impersonatee::operator==(const Impersonatee& other) const {
    if (kind != other.kind) return false;
    if (kind == Process) return pid == other.pid;
    if (kind == Token) return token == other.token;
    return true;
}

// ---- Impersonator ----

Impersonator::Impersonator() { Clear(); }

// Reverts first, so that the thread has left the token before its handle is closed. After an early
// Revert that call does nothing and the owned token is still closed here.
Impersonator::~Impersonator() {
    Revert();
    if (token_ && owns_token_) CloseHandle(token_);
}

Impersonator& Impersonator::operator=(const Impersonator&) = default;

void Impersonator::Clear() {
    state_ = New;
    previous_ = nullptr;
    shared_ = false;
    target_ = Impersonatee();
    token_ = nullptr;
    owns_token_ = false;
    take_count_ = 0;
    drop_count_ = 0;
    impersonating_ = false;
}

// With pid 0 the scope stays New: it is not pushed, and Revert later ignores it.
void Impersonator::ImpersonateProcess(std::uint32_t pid) {
    if (pid == 0) return;
    target_ = Impersonatee(pid);
    Impersonate();
}

// Ownership passes after the checks, so a refused call leaves the token with the caller. For the
// own process's id the target is Nothing: the token is not used, but an owned one is still closed
// with the scope.
void Impersonator::ImpersonateProcess(std::uint32_t pid, HANDLE token, bool owns_token) {
    if (pid == 0 || !token) return;
    token_ = token;
    owns_token_ = owns_token;
    target_ = Impersonatee(pid);
    Impersonate();
}

void Impersonator::ImpersonateToken(HANDLE token, bool owns_token) {
    if (!token) return;
    token_ = token;
    owns_token_ = owns_token;
    target_ = Impersonatee(token);
    Impersonate();
}

bool Impersonator::Impersonating() const { return impersonating_; }

std::pair<std::uint64_t, std::uint64_t> Impersonator::GetTransitionCount() const {
    return {take_count_, drop_count_};
}

// With scopes A, B and C all for one target, B and C are shared and the walk from C ends at A,
// which holds the token, the flag and the counts.
Impersonator* Impersonator::Owner() {
    Impersonator* s = this;
    while (s->shared_ && s->previous_) s = s->previous_;
    return s;
}

void Impersonator::Impersonate() {
    if (state_ != New) {
        rts_module.trace(kFailureLevel, "scope %p started twice", static_cast<void*>(this));
        return;
    }
    state_ = Active;
    Stack& stack = thread_stack();
    // Read before the push, or the scope would find itself as the one below.
    previous_ = stack.empty() ? nullptr : stack.back();
    stack.push_back(this);
    if (target_.kind == Impersonatee::Token)
        rts_module.trace(kStepLevel, "scope %p started for token %p", static_cast<void*>(this), target_.token);
    else
        rts_module.trace(kStepLevel, "scope %p started for pid %u", static_cast<void*>(this), target_.pid);

    if (!previous_) {
        if (!target_.IsNothing()) Take(this);
    } else if (previous_->target_ == target_) {
        // Also reached when both targets are Nothing, so the branches below can rely on at most
        // one of the two being Nothing.
        shared_ = true;
    } else if (target_.IsNothing()) {
        Drop(previous_);
    } else if (previous_->target_.IsNothing()) {
        Take(this);
    } else {
        // The order matters: RevertToSelf after the new Take would undo it. Dropping first also
        // means that Take opens a process's token as the process itself, not as the outer user.
        Drop(previous_);
        Take(this);
    }
}

// Example: an outer scope for X that sees an inner scope for Y and then an ImpersonateNone come
// and go is taken at its start and after both, and dropped before both and at its end: counts (3,
// 3).
void Impersonator::Revert() {
    if (state_ != Active) return;
    state_ = Reverted;
    Stack& stack = thread_stack();
    // Pops whatever is last, which is this scope as long as scopes end in reverse order.
    if (!stack.empty()) stack.pop_back();
    Impersonator* top = stack.empty() ? nullptr : stack.back();
    if (!top && this_thread.ended) this_thread.leave();  // `stack` is gone from here on

    if (!top) {
        if (!target_.IsNothing()) Drop(this);
    } else if (top->target_ == target_) {
        // the scope below goes on as it is
    } else if (target_.IsNothing()) {
        Take(top);
    } else if (top->target_.IsNothing()) {
        Drop(this);
    } else {
        Drop(this);
        // Uses the token kept since the first take, so the outer scope resumes even if its process
        // has ended meanwhile.
        Take(top);
    }
}

void Impersonator::Take(Impersonator* scope) {
    Impersonator* owner = scope->Owner();
    // Made on first need and then kept. If creation failed, token_ is still null and the next take
    // tries again.
    if (!owner->token_) CreateAccessToken(owner);
    // Counted before the result is known: a process that cannot be opened gives one take and no
    // drop.
    ++owner->take_count_;
    owner->impersonating_ = ImpersonateLoggedOnUser(owner->token_) != FALSE;
    rts_module.trace(kStepLevel, "token %p taken: %s", owner->token_, owner->impersonating_ ? "YES" : "NO");
}

void Impersonator::Drop(Impersonator* scope) {
    Impersonator* owner = scope->Owner();
    // After a failed take there is nothing to revert, and the drop is not counted.
    if (owner->impersonating_) {
        ++owner->drop_count_;
        RevertToSelf();
        rts_module.trace(kStepLevel, "token %p dropped", owner->token_);
    }
    owner->impersonating_ = false;
}

// Reached for process targets: a token scope brings its own handle, and a scope for Nothing is not
// taken.
void Impersonator::CreateAccessToken(Impersonator* scope) {
    std::uint32_t pid = scope->target_.GetPid();
    rts_module.trace(kStepLevel, "creating the token of pid %u", pid);
    // The host keeps a process's token while its credentials stay the same: the scanners
    // of one access each open a scope for the same initiator.
    HANDLE token = nullptr;
    if (host::process::open_process_token(static_cast<pid_t>(pid), &token)) {
        scope->token_ = token;
        scope->owns_token_ = true;
    } else {
        rts_module.trace(kFailureLevel, "cannot open the token of process %u: error %u", pid, GetLastError());
    }
}

// ---- guards ----

ImpersonateProcess::ImpersonateProcess(std::uint32_t pid) { Impersonator::ImpersonateProcess(pid); }
ImpersonateProcess::ImpersonateProcess(QPID process) { Impersonator::ImpersonateProcess(process.pid); }
ImpersonateProcess::ImpersonateProcess(std::uint32_t pid, HANDLE token, bool owns_token) {
    Impersonator::ImpersonateProcess(pid, token, owns_token);
}
ImpersonateProcess& ImpersonateProcess::operator=(const ImpersonateProcess&) = default;
ImpersonateProcess& ImpersonateProcess::operator=(ImpersonateProcess&&) = default;

ImpersonateToken::ImpersonateToken(HANDLE token, bool owns_token) { Impersonator::ImpersonateToken(token, owns_token); }
ImpersonateToken& ImpersonateToken::operator=(const ImpersonateToken&) = default;
ImpersonateToken& ImpersonateToken::operator=(ImpersonateToken&&) = default;

// The target is still Nothing from Clear. Even with no scope below, this one is pushed and gives
// the thread a stack entry.
ImpersonateNone::ImpersonateNone() { Impersonate(); }
ImpersonateNone& ImpersonateNone::operator=(const ImpersonateNone&) = default;
ImpersonateNone& ImpersonateNone::operator=(ImpersonateNone&&) = default;
