// The LMDB transactions this process begins, counted: the test program's own
// mdb_txn_begin takes the place of the library's for every library it loads (the program
// must export the symbol: halvo_count_lmdb_transactions in cmake/Halvo.cmake).
#pragma once

namespace halvo::testing {

struct LmdbTransactions {
    int reads = 0;
    int writes = 0;
};

// Begun since the process started; compare two readings.
LmdbTransactions lmdb_transactions();

inline LmdbTransactions operator-(const LmdbTransactions& a, const LmdbTransactions& b) {
    return {a.reads - b.reads, a.writes - b.writes};
}

}  // namespace halvo::testing
