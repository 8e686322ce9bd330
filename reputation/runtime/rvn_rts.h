// RvnRts: what the reputation libraries must share once per process: the allocator of
// blocks that cross them, and the per-thread stack of impersonation scopes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "host/win/types.h"

#define RVN_RTS_API __attribute__((visibility("default")))

// The 16-byte process key: the process id, then the process's creation time.
struct QPID {
    std::uint32_t pid;
    std::uint32_t reserved;
    std::uint64_t time;
};
static_assert(sizeof(QPID) == 16 && offsetof(QPID, time) == 8);

namespace Rvn {

// A block another reputation library may free. Size 0 gives the marker 1 (no address,
// not counted); exhausted memory throws std::bad_alloc.
RVN_RTS_API void* RvnAlloc(std::uint64_t size);
// 0 and 1 are ignored.
RVN_RTS_API void RvnFree(void* block);
// Live blocks, for diagnostics.
RVN_RTS_API std::uint64_t RvnAllocCount();

}  // namespace Rvn

// What a scope impersonates: nothing (the process itself), a process, or a token.
class RVN_RTS_API Impersonatee {
public:
    enum Kind : std::uint32_t { Nothing = 0, Process = 1, Token = 2 };

    Impersonatee();
    // The own process's id gives kind Nothing (the id is kept).
    explicit Impersonatee(std::uint32_t pid);
    explicit Impersonatee(HANDLE token);
    Impersonatee(const Impersonatee&) = default;
    Impersonatee& operator=(const Impersonatee&);
    Impersonatee& operator=(Impersonatee&&);

    bool IsNothing() const;
    std::uint32_t GetPid() const;
    bool operator==(const Impersonatee& other) const;

    std::uint32_t kind;
    std::uint32_t pid;
    HANDLE token;
};
static_assert(sizeof(Impersonatee) == 16 && offsetof(Impersonatee, token) == 8);

// One impersonation scope. Scopes of a thread nest as a stack: a scope for the target
// of the scope below it shares that scope's token and impersonation; one for another
// target suspends it until the scope ends. A scope must end on its own thread, in the
// reverse order of the start.
class RVN_RTS_API Impersonator {
public:
    enum State : std::uint32_t { New = 0, Active = 1, Reverted = 2 };

    Impersonator();
    ~Impersonator();
    Impersonator(const Impersonator&) = default;
    Impersonator& operator=(const Impersonator&);

    // Start a bare scope (what the guards' constructors do).
    void ImpersonateProcess(std::uint32_t pid);
    void ImpersonateProcess(std::uint32_t pid, HANDLE token, bool owns_token);
    void ImpersonateToken(HANDLE token, bool owns_token);
    // End the scope early; nothing when it is not active.
    void Revert();
    // This scope's own flag (false for a scope that shares the one below it).
    bool Impersonating() const;
    // (take count, drop count) of this scope itself.
    std::pair<std::uint64_t, std::uint64_t> GetTransitionCount() const;

protected:
    void Impersonate();
    static void Take(Impersonator* scope);
    static void Drop(Impersonator* scope);
    static void CreateAccessToken(Impersonator* scope);

    std::uint32_t state_;
    Impersonator* previous_;
    bool shared_;
    Impersonatee target_;
    HANDLE token_;
    bool owns_token_;
    std::uint64_t take_count_;
    std::uint64_t drop_count_;
    bool impersonating_;

private:
    void Clear();
    Impersonator* Owner();
};

class RVN_RTS_API ImpersonateProcess : public Impersonator {
public:
    explicit ImpersonateProcess(std::uint32_t pid);
    explicit ImpersonateProcess(QPID process);
    // The caller's token of the process is used as it is; `owns_token`: the scope closes it.
    ImpersonateProcess(std::uint32_t pid, HANDLE token, bool owns_token);
    ImpersonateProcess(const ImpersonateProcess&) = default;
    ImpersonateProcess& operator=(const ImpersonateProcess&);
    ImpersonateProcess& operator=(ImpersonateProcess&&);
};

class RVN_RTS_API ImpersonateToken : public Impersonator {
public:
    ImpersonateToken(HANDLE token, bool owns_token);
    ImpersonateToken(const ImpersonateToken&) = default;
    ImpersonateToken& operator=(const ImpersonateToken&);
    ImpersonateToken& operator=(ImpersonateToken&&);
};

// Runs as the process itself (suspends an outer impersonation) until it ends.
class RVN_RTS_API ImpersonateNone : public Impersonator {
public:
    ImpersonateNone();
    ImpersonateNone(const ImpersonateNone&) = default;
    ImpersonateNone& operator=(const ImpersonateNone&);
    ImpersonateNone& operator=(ImpersonateNone&&);
};

static_assert(sizeof(ImpersonateProcess) == sizeof(Impersonator));
static_assert(sizeof(ImpersonateToken) == sizeof(Impersonator));
static_assert(sizeof(ImpersonateNone) == sizeof(Impersonator));

// Threads with a stack of scopes (diagnostics: read without the lock).
RVN_RTS_API std::uint64_t DbgCountStacks();
