// A second process for the registry tests.
//   registry_test_child write <store> <key> <prefix> <count> <map bytes>
//       sets <prefix><i> = i (REG_DWORD) and a 4 KiB REG_BINARY under HKLM\<key>, reading
//       back each value it wrote; prints "done" or the first failure.
//   registry_test_child loop <store> <key> <map bytes>
//       writes 16 KiB values v<i>, makes and deletes subkeys, forever; prints i after
//       each committed value.
//   registry_test_child hold <store> <release file>
//       holds the store's writer lock (a write transaction of LMDB itself) until the
//       release file exists (a minute at most); prints "held" once it has it.
#include <lmdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/registry/registry.h"
#include "host/registry/store.h"
#include "host/text/utf.h"

namespace {

std::u16string w(const std::string& s) { return host::text::to_utf16(s); }

std::vector<BYTE> blob(unsigned i, std::size_t n) {
    std::vector<BYTE> b(n);
    for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<BYTE>((i * 131 + k * 7) & 0xFF);
    return b;
}

int fail(const char* what, LSTATUS st) {
    std::printf("failed: %s: %d\n", what, static_cast<int>(st));
    return 1;
}

int hold(const char* store, const char* release) {
    MDB_env* env = nullptr;
    MDB_txn* txn = nullptr;
    if (mdb_env_create(&env) != 0 || mdb_env_set_maxdbs(env, 8) != 0 ||
        mdb_env_open(env, store, MDB_NOTLS | MDB_NOMETASYNC, 0644) != 0 ||
        mdb_txn_begin(env, nullptr, 0, &txn) != 0)
        return fail("hold", -1);
    std::printf("held\n");
    std::fflush(stdout);
    for (int i = 0; i < 6000 && ::access(release, F_OK) != 0; ++i) ::usleep(10000);
    mdb_txn_abort(txn);
    mdb_env_close(env);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "hold") return hold(argv[2], argv[3]);
    if (argc < 5) return 2;
    std::string mode = argv[1];
    host::registry::StoreOptions opt;
    opt.initial_map_size = std::strtoull(argv[argc - 1], nullptr, 10);
    auto store = host::registry::open_store(argv[2], opt);
    HKEY hklm = nullptr, key = nullptr;
    LSTATUS st = host::registry::open_key_as(store, host::registry::Caller::current(), HKEY_LOCAL_MACHINE, u"",
                                             KEY_ALL_ACCESS, &hklm);
    if (st) return fail("open HKLM", st);
    st = RegCreateKeyExW(hklm, w(argv[3]).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (st) return fail("create key", st);

    if (mode == "write" && argc == 7) {
        std::string prefix = argv[4];
        unsigned count = static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10));
        for (unsigned i = 0; i < count; ++i) {
            std::u16string name = w(prefix + std::to_string(i));
            DWORD v = i;
            st = RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v);
            if (st) return fail("set dword", st);
            auto b = blob(i, 4096);
            std::u16string bname = name + u".bin";
            st = RegSetValueExW(key, bname.c_str(), 0, REG_BINARY, b.data(), static_cast<DWORD>(b.size()));
            if (st) return fail("set binary", st);
            DWORD got = 0, size = sizeof got, type = 0;
            st = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&got), &size);
            if (st || type != REG_DWORD || got != i) return fail("read back", st ? st : -1);
        }
        std::printf("done\n");
        return 0;
    }
    if (mode == "loop" && argc == 5) {
        for (unsigned i = 0;; ++i) {
            auto b = blob(i, 16384);
            std::u16string name = w("v" + std::to_string(i));
            st = RegSetValueExW(key, name.c_str(), 0, REG_BINARY, b.data(), static_cast<DWORD>(b.size()));
            if (st) return fail("set", st);
            std::printf("%u\n", i);
            std::fflush(stdout);
            HKEY sub = nullptr;
            std::u16string path = w("tree\\k" + std::to_string(i % 10) + "\\leaf");
            st = RegCreateKeyExW(key, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr);
            if (st) return fail("create", st);
            RegSetValueExW(sub, u"data", 0, REG_BINARY, b.data(), 4096);
            RegCloseKey(sub);
            std::u16string gone = w("tree\\k" + std::to_string((i + 5) % 10));
            RegDeleteTreeW(key, gone.c_str());
        }
    }
    return 2;
}
