#include "testing/lmdb_transactions.h"

#include <dlfcn.h>

#include <atomic>

namespace {

std::atomic<int> g_reads{0}, g_writes{0};
constexpr unsigned kReadOnly = 0x20000;  // MDB_RDONLY

using Begin = int (*)(void*, void*, unsigned, void**);

// The library's own: next in the global scope, else the copy a loaded library brought in.
Begin real_begin() {
    static Begin found = [] {
        void* f = ::dlsym(RTLD_NEXT, "mdb_txn_begin");
        if (!f)
            if (void* lib = ::dlopen("liblmdb.so.0", RTLD_NOW | RTLD_NOLOAD)) f = ::dlsym(lib, "mdb_txn_begin");
        return reinterpret_cast<Begin>(f);
    }();
    return found;
}

}  // namespace

extern "C" int mdb_txn_begin(void* env, void* parent, unsigned flags, void** txn) {
    ((flags & kReadOnly) ? g_reads : g_writes).fetch_add(1, std::memory_order_relaxed);
    Begin begin = real_begin();
    return begin ? begin(env, parent, flags, txn) : 22;  // EINVAL
}

namespace halvo::testing {

LmdbTransactions lmdb_transactions() { return {g_reads.load(), g_writes.load()}; }

}  // namespace halvo::testing
