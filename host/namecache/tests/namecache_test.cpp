/*
 * Tests a store of numbered marks on files by loading its shared library and calling the
 * interfaces it hands out by name. Most tests share a fixture that owns a private root, the loaded
 * library and one interface pointer; its helpers write a mark for a path and read it back. The
 * expectations turn on state: a mark counts while the file is still the one it was written for and
 * no reset has come since. Process-wide counters let one test bound the flushes and folder
 * creations of a run of writes, and two tests fork so that a second process opens the same store.
 * Further tests drive file handles through two other interfaces of the library, checking which
 * opens are refused and how end of file is told.
 */
#include <fcntl.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "host/fs/stat.h"
#include "host/loader/loader.h"
#include "host/namecache/namecache.h"
#include "host/trust/system_path.h"
#include "host/win/errors.h"
#include "testing/lmdb_transactions.h"
#include "testing/testing.h"

// The flushes the store's LMDB asks for, counted: this program's fdatasync takes the place
// of the C library's for the libraries it loads (the target exports it).
std::atomic<int> g_fdatasyncs{0};
// Flushes through the raw system call, because a call to fdatasync here would land in this very
// function and recurse without end. Relaxed order is enough, since the counter guards no other
// data.
extern "C" int fdatasync(int fd) {
    g_fdatasyncs.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}
// Likewise the folders it makes.
std::atomic<int> g_mkdirs{0};
extern "C" int mkdirat(int dirfd, const char* path, mode_t mode) {
    g_mkdirs.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(::syscall(SYS_mkdirat, dirfd, path, mode));
}
// With AT_FDCWD a relative path resolves as mkdir would resolve it. The raw call does not pass
// through the mkdirat above, so a folder made this way is counted once.
extern "C" int mkdir(const char* path, mode_t mode) {
    g_mkdirs.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(::syscall(SYS_mkdirat, AT_FDCWD, path, mode));
}

namespace namecache_test {

namespace fs = std::filesystem;
using halvo::testing::PrivateRoot;

// The result is unwrapped without a check, so the path must be one that has a translation.
std::u16string wide(const fs::path& p) { return host::trust::system_path_from_linux(p).value(); }

// The staged library and its export.
struct Vyravfa {
    HMODULE module = nullptr;
    VyravfaGetInterfaceFn get = nullptr;
    // A failed load leaves both pointers null instead of failing here; ask() then returns null,
    // and the tests assert on that.
    Vyravfa() {
        module = host::loader::load_library(halvo::testing::staging_install_dir() / "libvyravfa.so").module;
        if (module) get = reinterpret_cast<VyravfaGetInterfaceFn>(GetProcAddress(module, "NotComDllGetInterface"));
    }
    // Interface pointers from ask() must be released before this runs, since their code lives in
    // the library.
    ~Vyravfa() {
        if (module) FreeLibrary(module);
    }
    // The cast from void* takes the caller's word that the name and T belong together; a mismatch
    // would compile and call through the wrong table. A nonzero status gives null, whatever was
    // left in p.
    template <class T>
    T* ask(const char* name) {
        void* p = nullptr;
        return get && get(name, &p) == 0 ? static_cast<T*>(p) : nullptr;
    }
};

// A name cache under a private root, with path helpers.
struct Cache {
    // Declared first, so it is set up before the library loads and goes away only after the
    // library has been unloaded.
    PrivateRoot root;
    Vyravfa lib;
    // Its initializer uses lib, so it must stay declared after it.
    INameCacheApi* api = lib.ask<INameCacheApi>("NAMECACHEAPI");
    // The destructor body runs before the members are destroyed, so the interface is released
    // while the library is still loaded.
    ~Cache() {
        if (api) api->Release();
    }
    // Overwrites a file that is already there. The default content is 7 bytes, which other tests
    // write again when they need a different file of equal size.
    fs::path file(const std::string& name, std::string_view content = "content") {
        fs::path p = root.root() / name;
        halvo::testing::write_file(p, content);
        return p;
    }
    // Passing `queried` ties the write to a file state the caller saw earlier; without it, the
    // call gets only the path.
    DWORD write(const fs::path& p, DWORD id, ULONGLONG value, const NameCacheFileRef* queried = nullptr) {
        std::u16string w = wide(p);
        NameCacheAttribute a{id, 0, value, 0, 0};
        // The size is in bytes and counts the terminator: a path of 10 UTF-16 units gives (10 + 1)
        // * 2 = 22.
        return api->FileCacheWriteEx(kNameCacheByPath, static_cast<DWORD>((w.size() + 1) * 2), w.c_str(), queried, 1,
                                     &a);
    }
    // The value (0 when unmarked); `ref` gets the file's record.
    ULONGLONG read(const fs::path& p, DWORD id, NameCacheFileRef* ref = nullptr, DWORD* rc = nullptr) {
        std::u16string w = wide(p);
        // The value starts at 0xDEAD so that a query that leaves it untouched cannot pass for an
        // unmarked file, which reads 0.
        NameCacheAttribute a{id, 0, 0xDEAD, 0, 0};
        NameCacheFileRef r{};
        DWORD status = api->FileCacheQuery(kNameCacheByPath, static_cast<DWORD>((w.size() + 1) * 2), w.c_str(), &r, 1, &a);
        // A caller that passes `rc` expects a failure and checks the status itself; for the others
        // a nonzero status fails the test here.
        if (rc) *rc = status;
        else EXPECT_EQ(status, 0u) << p;
        if (ref) *ref = r;
        return a.value;
    }
};

// Rewrites the file with other bytes of the same length once the clock behind ctime has
// moved on (it ticks coarsely), so that only the stamp can tell.
void rewrite_same_size(const fs::path& p) {
    struct stat before {};
    ::stat(p.c_str(), &before);
    std::string bytes = halvo::testing::read_file(p);
    // Flipping the lowest bit changes every byte and keeps the length. It is done once, outside
    // the retry, so that each attempt writes the same new bytes rather than flipping back to the
    // old ones.
    for (char& ch : bytes) ch = static_cast<char>(ch ^ 1);
    ASSERT_TRUE(halvo::testing::eventually([&] {
        halvo::testing::write_file(p, bytes);
        struct stat now {};
        ::stat(p.c_str(), &now);
        // Both fields are compared, since two stamps in different seconds can have equal
        // nanoseconds.
        return now.st_ctim.tv_sec != before.st_ctim.tv_sec || now.st_ctim.tv_nsec != before.st_ctim.tv_nsec;
    }));
}

TEST(HostNamecache, InterfacesByNameAndUnknownNamesRefused) {
    Vyravfa lib;
    ASSERT_NE(lib.get, nullptr);
    // A recognisable non-null value, so that the check below can tell that a refused request
    // leaves the caller's pointer as it was.
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(lib.get("NoSuchInterface", &p), static_cast<DWORD>(E_NOINTERFACE));
    EXPECT_EQ(p, reinterpret_cast<void*>(0x1));
    auto* q = lib.ask<INameCacheApi>("NAMECACHEAPI");
    auto* f = lib.ask<IAvFiltQuery>("AvFiltQuery2");
    auto* c = lib.ask<IAvFiltControl>("AvFiltControl6");
    auto* s = lib.ask<IStealthIoApi>("StealthIoApi");
    ASSERT_TRUE(q && f && c && s);
    // Reserved slots can be called and answer with a status.
    EXPECT_EQ(q->Reserved2(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(c->Reserved17(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    q->Release();
    f->Release();
    c->Release();
    s->Release();
}

// The program's translation: "X:\name" is `attached_folder`/name.
std::string attached_folder;
// Returns 0 or a Windows error code, and `size` has to cover the terminator: with the folder "/t",
// "X:\f" becomes "/t/f", 4 characters, so a buffer of 4 is refused and one of 5 is filled.
DWORD translate_x(LPCWSTR path, char* buffer, DWORD size) {
    std::u16string_view p(path);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (p.rfind(u"X:\\", 0) != 0) return ERROR_PATH_NOT_FOUND;
    std::string out = attached_folder + "/";
    // Each UTF-16 unit is narrowed to one char, which keeps ASCII names only; backslashes further
    // along the path are copied as they are.
    for (char16_t ch : p.substr(3)) out.push_back(static_cast<char>(ch));
    if (out.size() + 1 > size) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(buffer, out.c_str(), out.size() + 1);
    return 0;
}

TEST(HostNamecache, PathsGoThroughTheProgramsTranslationOnceAttached) {
    Cache c;
    ASSERT_NE(c.api, nullptr);
    auto attach = reinterpret_cast<VyravfaAttachFn>(GetProcAddress(c.lib.module, "VyravfaAttach"));
    ASSERT_NE(attach, nullptr);
    fs::path p = c.file("f");
    // Set before the attach, because translate_x reads it on each path the library hands over.
    attached_folder = c.root.root().string();
    // The first field carries the size of the struct; a size of 4 is refused further down.
    VyravfaHostCalls calls{sizeof(VyravfaHostCalls), &translate_x};
    ASSERT_EQ(attach(&calls), 0u);
    std::u16string x = u"X:\\f";
    NameCacheAttribute a{50, 0, 0x10, 0, 0};
    EXPECT_EQ(c.api->FileCacheWriteEx(kNameCacheByPath, static_cast<DWORD>((x.size() + 1) * 2), x.c_str(), nullptr, 1, &a),
              0u);
    // This form does not start with "X:\", so translate_x turns it down, and its
    // ERROR_PATH_NOT_FOUND comes back as the status of the write.
    std::u16string unmapped = wide(p);
    EXPECT_EQ(c.api->FileCacheWriteEx(kNameCacheByPath, static_cast<DWORD>((unmapped.size() + 1) * 2),
                                      unmapped.c_str(), nullptr, 1, &a),
              static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    VyravfaHostCalls short_calls{4, &translate_x};
    EXPECT_EQ(attach(&short_calls), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Attaching null puts the library's own translation back, without which the read by the
    // ordinary path would be refused like the write above.
    ASSERT_EQ(attach(nullptr), 0u);
    EXPECT_EQ(c.read(p, 50), 0x10u) << "the same file through the library's own translation";
}

TEST(HostNamecache, MarksFollowTheFileAndAChangedFileReadsUnmarked) {
    Cache c;
    ASSERT_NE(c.api, nullptr);
    // A file that was never marked is still a successful query: the value is 0, the status says
    // there is no entry, and the key is 0.
    fs::path never = c.file("never");
    NameCacheFileRef ref{};
    EXPECT_EQ(c.read(never, 50, &ref), 0u);
    EXPECT_EQ(ref.status, kNameCacheNoEntry);
    EXPECT_EQ(ref.cache_key, 0u);

    // Each change leaves the path valid but alters something else about the file: its size, only
    // its bytes, only its mode, or which file the name leads to.
    struct {
        const char* name;
        std::function<void(const fs::path&)> change;
    } cases[] = {
        {"content of another size", [](const fs::path& p) { halvo::testing::write_file(p, "changed content"); }},
        {"content of the same size", [](const fs::path& p) { rewrite_same_size(p); }},
        {"mode (ctime only)", [](const fs::path& p) { ::chmod(p.c_str(), 0600); }},
        {"replaced by rename", [](const fs::path& p) {
             // The suffix is appended to the whole path, so the new file lies in the same folder
             // and the rename replaces the name in one step. Content and size equal the old
             // file's, so only its identity and times can differ.
             fs::path tmp = fs::path(p) += ".new";
             halvo::testing::write_file(tmp, "content");
             fs::rename(tmp, p);
         }},
    };
    for (auto& tc : cases) {
        fs::path p = c.file(tc.name);
        ASSERT_EQ(c.write(p, 50, 0x10), 0u) << tc.name;
        EXPECT_EQ(c.read(p, 50, &ref), 0x10u) << tc.name;
        EXPECT_EQ(ref.status, kNameCacheCurrent);
        EXPECT_NE(ref.cache_key, 0u);
        tc.change(p);
        EXPECT_EQ(c.read(p, 50, &ref), 0u) << tc.name;
        // The test asks only that the entry is not current, since the cases need not agree on
        // which other status they give.
        EXPECT_NE(ref.status, kNameCacheCurrent) << tc.name;
        // The second mark differs from the first so that a merge would show: 0x10 and 0x08
        // together would read 0x18.
        ASSERT_EQ(c.write(p, 50, 0x08), 0u) << tc.name;
        EXPECT_EQ(c.read(p, 50), 0x08u) << tc.name << ": the old bits are gone, the new one counts";
    }
}

TEST(HostNamecache, ResetIsAGenerationBumpPerAttributeOrForAll) {
    Cache c;
    ASSERT_NE(c.api, nullptr);
    fs::path a = c.file("a"), b = c.file("b");
    // Both files get both attributes, so each reset can be checked for what it clears and for what
    // it leaves alone.
    for (const fs::path& p : {a, b}) {
        ASSERT_EQ(c.write(p, 50, 0x18), 0u);
        ASSERT_EQ(c.write(p, 54, 7), 0u);
    }
    ASSERT_EQ(c.api->FileCacheReset(50), 0u);
    for (const fs::path& p : {a, b}) {
        EXPECT_EQ(c.read(p, 50), 0u);
        EXPECT_EQ(c.read(p, 54), 7u) << "another attribute keeps its values";
    }
    ASSERT_EQ(c.write(a, 50, 0x10), 0u);
    EXPECT_EQ(c.read(a, 50), 0x10u) << "a value written after the reset counts";

    // Attribute id 0 stands for all attributes here, which is why no attribute can have it.
    ASSERT_EQ(c.api->FileCacheReset(0), 0u);
    NameCacheFileRef ref{};
    EXPECT_EQ(c.read(a, 50, &ref), 0u);
    EXPECT_EQ(c.read(b, 54), 0u);
    // `ref` is from the query of `a`: its entry is still found after the reset but is reported as
    // stale, not as missing.
    EXPECT_EQ(ref.status, kNameCacheStale);
    // Only attribute 54 of `b` is written anew. Its attribute 50 held 0x18 before the resets and
    // must not be revived by sharing an entry with a fresh value.
    ASSERT_EQ(c.write(b, 54, 9), 0u);
    EXPECT_EQ(c.read(b, 54), 9u);
    EXPECT_EQ(c.read(b, 50), 0u) << "nothing from before the reset comes back with a new write";
}

// Marks are written on the access path: a run of writes is not flushed write by write (at
// most once a second) nor makes the store's folders again, and what was written reads back
// at once.
TEST(HostNamecache, WritesAreNotFlushedOneByOneNorRemakeFolders) {
    Cache c;
    ASSERT_NE(c.api, nullptr);
    std::vector<fs::path> files;
    // The files are made before the counts are taken, so that only the store's own work is
    // measured.
    for (int i = 0; i < 20; ++i) files.push_back(c.file("f" + std::to_string(i)));
    ASSERT_EQ(c.write(files[0], 50, 0x10), 0u);  // the store is open
    // Baselines are taken after the first write, so that what opening the store costs is left out.
    const int before = g_fdatasyncs.load(), folders = g_mkdirs.load();
    for (const auto& f : files) ASSERT_EQ(c.write(f, 50, 0x08), 0u);
    // A timed flush may happen to fall within the run, so up to 2 are allowed; one flush for each
    // write would give 20.
    EXPECT_LE(g_fdatasyncs.load() - before, 2) << "20 writes";
    EXPECT_EQ(g_mkdirs.load() - folders, 0) << "20 writes";
    for (const auto& f : files) EXPECT_EQ(c.read(f, 50), 0x08u);
}

// A caller that holds the file it judged writes for that state without a query of its
// own: one write transaction for every record of the file, none to read; refused when
// the name no longer leads to that state, also when another file took the name.
TEST(HostNamecache, AWriteForAJudgedStateIsOneTransactionAndRefusedOnceItChanged) {
    Cache c;
    ASSERT_NE(c.api, nullptr);
    // Builds the record from the file's own identity, without asking the cache, so that taking it
    // adds nothing to the transactions being counted.
    const auto judged_ref = [](const fs::path& p) {
        host::fs::FileIdentity id;
        std::error_code ec;
        EXPECT_TRUE(host::fs::identity_of(host::LinuxPath(p.string()), false, id, ec)) << p;
        NameCacheFileRef ref{};
        ref.device = id.dev;
        ref.inode = id.ino;
        ref.ctime_ns = id.ctime_ns;
        ref.size = id.size;
        return ref;
    };
    const auto write_all = [&](const fs::path& p, const NameCacheFileRef& ref, ULONGLONG value) {
        NameCacheAttribute records[28]{};
        // The ids run from 102 to 102 + 27 = 129, the two ends that are read back below.
        for (DWORD i = 0; i < 28; ++i) records[i] = NameCacheAttribute{102 + i, 0, value, 0, 0};
        std::u16string w = wide(p);
        return c.api->FileCacheWriteEx(kNameCacheByPath, static_cast<DWORD>((w.size() + 1) * 2), w.c_str(), &ref, 28,
                                       records);
    };
    // Opening the store may take transactions of its own, so this happens before the count starts.
    ASSERT_EQ(c.write(c.file("opened"), 50, 1), 0u);  // the store is open

    fs::path p = c.file("judged");
    const auto before = halvo::testing::lmdb_transactions();
    ASSERT_EQ(write_all(p, judged_ref(p), 1), 0u);
    const auto spent = halvo::testing::lmdb_transactions() - before;
    // The count is 1 for all 28 records together, so the file's state has to be checked without a
    // read transaction on the store.
    EXPECT_EQ(spent.writes, 1);
    EXPECT_EQ(spent.reads, 0);
    EXPECT_EQ(c.read(p, 102), 1u);
    EXPECT_EQ(c.read(p, 129), 1u);

    struct {
        const char* name;
        std::function<void(const fs::path&)> change;
    } cases[] = {
        {"content written since", [](const fs::path& q) { halvo::testing::write_file(q, "changed content"); }},
        {"another file renamed over the name", [](const fs::path& q) {
             fs::path other = fs::path(q) += ".other";
             halvo::testing::write_file(other, "content");
             fs::rename(other, q);
         }},
    };
    for (auto& tc : cases) {
        fs::path q = c.file(std::string("j-") + tc.name);
        // The state is taken before the change, so the write that follows speaks for a file that
        // the name no longer leads to.
        const NameCacheFileRef ref = judged_ref(q);
        tc.change(q);
        EXPECT_EQ(write_all(q, ref, 1), static_cast<DWORD>(ERROR_FILE_INVALID)) << tc.name;
        // A refused write must leave nothing behind, not even for the file that now has the name.
        EXPECT_EQ(c.read(q, 102), 0u) << tc.name;
    }
}

TEST(HostNamecache, TwoProcessesShareTheMarks) {
    Cache c;
    ASSERT_NE(c.api, nullptr);
    fs::path a = c.file("a"), b = c.file("b");
    ASSERT_EQ(c.write(a, 50, 0x10), 0u);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code, because a failed expectation in it would not reach
    // the parent's test run. Each step has its own bit, so 6 means that the write and the reset
    // failed and the read was right.
    if (child == 0) {
        // A process of its own: it opens the store again and sees the parent's mark.
        int code = 0;
        if (c.read(a, 50) != 0x10) code |= 1;
        if (c.write(b, 50, 0x08) != 0) code |= 2;
        // Resets an attribute that neither file carries, so the marks under 50 that the parent
        // reads afterwards must survive it.
        if (c.api->FileCacheReset(54) != 0) code |= 4;
        ::_exit(code);
    }
    int status = 0;
    // Polling with WNOHANG under a time limit makes a stuck child a failed assertion instead of a
    // test that never ends.
    ASSERT_TRUE(halvo::testing::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                           std::chrono::seconds(30)));
    // The exit code means something only if the child exited by itself; one killed by a signal
    // fails here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(c.read(b, 50), 0x08u) << "the child's mark is seen here";
    EXPECT_EQ(c.read(a, 50), 0x10u);
}

TEST(HostNamecache, KeysAddressTheEntryAQueryGave) {
    Cache c;
    ASSERT_NE(c.api, nullptr);
    fs::path p = c.file("f");
    ASSERT_EQ(c.write(p, 54, 1), 0u);
    NameCacheFileRef ref{};
    c.read(p, 54, &ref);
    ASSERT_NE(ref.cache_key, 0u);

    NameCacheAttribute a{54, 0, 2, 0, 0};
    // The key is passed by address with its size in bytes, here 4.
    ASSERT_EQ(c.api->FileCacheWriteEx(kNameCacheByKey, 4, &ref.cache_key, &ref, 1, &a), 0u);
    EXPECT_EQ(c.read(p, 54), 2u);
    // The same key is also accepted as an 8-byte value.
    ULONGLONG key8 = ref.cache_key;
    // Cleared first, so that the 2 checked below can only have come from the store.
    a.value = 0;
    ASSERT_EQ(c.api->FileCacheQuery(kNameCacheByKey, 8, &key8, nullptr, 1, &a), 0u);
    EXPECT_EQ(a.value, 2u);

    // A write for a state the file has left is refused by path, and stamped with that
    // old state by key, so it reads as unmarked either way.
    halvo::testing::write_file(p, "changed content");
    a.value = 3;
    std::u16string w = wide(p);
    EXPECT_EQ(c.api->FileCacheWriteEx(kNameCacheByPath, static_cast<DWORD>((w.size() + 1) * 2), w.c_str(), &ref, 1, &a),
              static_cast<DWORD>(ERROR_FILE_INVALID));
    // The write by key succeeds even though the path form was just refused. It is the old stamp in
    // `ref` that makes the value 3 read as 0 on the next line.
    ASSERT_EQ(c.api->FileCacheWriteEx(kNameCacheByKey, 4, &ref.cache_key, &ref, 1, &a), 0u);
    EXPECT_EQ(c.read(p, 54), 0u);

    // The first delete removes the entry itself, so a second delete fails by key and by path
    // alike, and a query by the old key finds nothing.
    EXPECT_EQ(c.api->FileCacheDelete(kNameCacheByKey, 4, &ref.cache_key), 0u);
    EXPECT_EQ(c.api->FileCacheDelete(kNameCacheByKey, 4, &ref.cache_key), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(c.api->FileCacheDelete(kNameCacheByPath, static_cast<DWORD>((w.size() + 1) * 2), w.c_str()),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(c.api->FileCacheQuery(kNameCacheByKey, 4, &ref.cache_key, nullptr, 1, &a),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(HostNamecache, PathsAreNotFollowedAndDigestsOnRequest) {
    Cache c;
    ASSERT_NE(c.api, nullptr);
    fs::path p = c.file("abc", "abc");
    ASSERT_EQ(c.write(p, 50, 0x10), 0u);
    fs::create_symlink(p, c.root.root() / "link");
    DWORD rc = 0;
    // The last argument makes the helper hand over the status rather than expect success, as all
    // three of these reads must fail.
    c.read(c.root.root() / "link", 50, nullptr, &rc);
    EXPECT_EQ(rc, static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME));
    c.read(c.root.root(), 50, nullptr, &rc);
    EXPECT_EQ(rc, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    c.read(c.root.root() / "missing", 50, nullptr, &rc);
    EXPECT_EQ(rc, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    std::u16string w = wide(p);
    NameCacheFileRef ref{};
    // On the way in the type is a request for a digest, and on the way out it tells which one was
    // filled in.
    ref.type = kNameCacheRefMd5;
    NameCacheAttribute a{50, 0, 0, 0, 0};
    ASSERT_EQ(c.api->FileCacheQuery(kNameCacheByPath, static_cast<DWORD>((w.size() + 1) * 2), w.c_str(), &ref, 1, &a), 0u);
    ASSERT_EQ(ref.type, kNameCacheRefMd5);
    const BYTE md5_abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                              0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(std::memcmp(ref.md5, md5_abc, 16), 0);
    // The mark was written with zeros beside its id and value, and it comes back with an unlimited
    // lifetime.
    EXPECT_EQ(a.ttl_minutes, kNameCacheTtlUnlimited);
    // Clearing the record also drops the request; the old type left in it would ask for the digest
    // again.
    ref = {};
    ASSERT_EQ(c.api->FileCacheQuery(kNameCacheByPath, static_cast<DWORD>((w.size() + 1) * 2), w.c_str(), &ref, 1, &a), 0u);
    EXPECT_EQ(ref.type, 0u) << "no digest unless asked";
}

TEST(HostNamecache, BadAddressesAndRecordsGetAStatus) {
    Cache c;
    ASSERT_NE(c.api, nullptr);
    fs::path p = c.file("f");
    std::u16string w = wide(p);
    DWORD good = static_cast<DWORD>((w.size() + 1) * 2);
    std::u16string inner = w + u'\0' + u"x";  // a NUL inside the counted path
    // Passed with the size of the plain path, so the last unit counted is the "x" where the
    // terminator should be.
    std::u16string unterminated = w + u"x";
    std::uint32_t key0 = 0, key_unknown = 0x7FFFFFF0;
    // The low 32 bits are 1, so a key cut to 32 bits would be looked up as key 1 instead of being
    // reported as not found.
    ULONGLONG key_high = 0x100000001ull;
    NameCacheAttribute one{50, 0, 0, 0, 0};
    NameCacheAttribute many[kNameCacheMaxRecords + 1] = {};
    const DWORD invalid = ERROR_INVALID_PARAMETER;
    // Each row spoils one argument and keeps the others valid, so the expected status can be put
    // down to that argument. A malformed address is an invalid parameter, while a well-formed key
    // without an entry is a file not found.
    struct {
        const char* what;
        DWORD kind, size;
        const void* address;
        DWORD count;
        NameCacheAttribute* records;
        DWORD expected;
    } cases[] = {
        {"null address", kNameCacheByPath, good, nullptr, 1, &one, invalid},
        {"odd size", kNameCacheByPath, good - 1, w.c_str(), 1, &one, invalid},
        {"size of a lone terminator", kNameCacheByPath, 2, w.c_str(), 1, &one, invalid},
        {"size past the longest path", kNameCacheByPath, (kNameCacheMaxPathChars + 2) * 2, w.c_str(), 1, &one, invalid},
        {"no terminator at the end", kNameCacheByPath, good, unterminated.c_str(), 1, &one, invalid},
        {"terminator inside", kNameCacheByPath, static_cast<DWORD>((inner.size() + 1) * 2), inner.c_str(), 1, &one,
         invalid},
        {"unknown kind", 2, good, w.c_str(), 1, &one, invalid},
        {"key of 3 bytes", kNameCacheByKey, 3, &key_unknown, 1, &one, invalid},
        {"key 0", kNameCacheByKey, 4, &key0, 1, &one, ERROR_FILE_NOT_FOUND},
        {"key beyond 32 bits", kNameCacheByKey, 8, &key_high, 1, &one, ERROR_FILE_NOT_FOUND},
        {"unknown key", kNameCacheByKey, 4, &key_unknown, 1, &one, ERROR_FILE_NOT_FOUND},
        {"records missing", kNameCacheByPath, good, w.c_str(), 1, nullptr, invalid},
        {"too many records", kNameCacheByPath, good, w.c_str(), kNameCacheMaxRecords + 1, many, invalid},
    };
    // Query and write must judge the address and the records alike, so both run over the same
    // rows.
    for (auto& tc : cases) {
        EXPECT_EQ(c.api->FileCacheQuery(tc.kind, tc.size, tc.address, nullptr, tc.count, tc.records), tc.expected)
            << tc.what;
        EXPECT_EQ(c.api->FileCacheWriteEx(tc.kind, tc.size, tc.address, nullptr, tc.count, tc.records), tc.expected)
            << tc.what;
    }
    // Id 0 is what FileCacheReset takes for all attributes, so a write to it is refused.
    NameCacheAttribute id0{0, 0, 1, 0, 0};
    EXPECT_EQ(c.api->FileCacheWriteEx(kNameCacheByPath, good, w.c_str(), nullptr, 1, &id0), invalid);

    const DWORD pair[2] = {1, 3};
    NameCacheAttributeDescriptor d{2, 32, {}, 1, 1, 1, 0};
    EXPECT_EQ(c.api->AddAttribute(190, &d, 2, pair), 0u);
    EXPECT_EQ(c.api->AddAttribute(190, nullptr, 2, pair), invalid);
    EXPECT_EQ(c.api->AddAttribute(190, &d, 2, nullptr), invalid);
    EXPECT_EQ(c.api->AddAttribute(0, &d, 2, pair), invalid);
    NameCacheAttributeDescriptor bad_kind{7, 8, {}, 1, 1, 1, 0};
    EXPECT_EQ(c.api->AddAttribute(190, &bad_kind, 2, pair), invalid);

    // A declared 32-bit attribute keeps 32 bits; a byte attribute one byte.
    NameCacheAttributeDescriptor byte{1, 0, {}, 1, 1, 1, 0};
    ASSERT_EQ(c.api->AddAttribute(42, &byte, 2, pair), 0u);
    // The first value loses its top byte, 0x1234567890 to 0x34567890, and the second its ninth
    // bit, 0x1FF to 0xFF; both writes still report success.
    ASSERT_EQ(c.write(p, 190, 0x1234567890ull), 0u);
    ASSERT_EQ(c.write(p, 42, 0x1FF), 0u);
    EXPECT_EQ(c.read(p, 190), 0x34567890u);
    EXPECT_EQ(c.read(p, 42), 0xFFu);
}

// Store entries that this code did not write read as no entry, and a write replaces them.
TEST(HostNamecache, UnreadableEntriesReadAsUnmarked) {
    PrivateRoot root;
    fs::path p = root.root() / "f";
    halvo::testing::write_file(p, "content");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // Must be the folder where the library keeps its store under this root, or the entry planted
    // below would never be looked at.
    fs::path dir = root.data() / "namecache";
    fs::create_directories(dir);
    {
        // Written before the library opens this store, and closed again.
        MDB_env* env = nullptr;
        // LMDB must not have one environment open twice in the same process, so this one is closed
        // before the library is loaded.
        ASSERT_EQ(mdb_env_create(&env), 0);
        // LMDB takes the number of named databases and the map size before the environment is
        // opened; without the first, opening "files" by name would fail.
        mdb_env_set_maxdbs(env, 4);
        mdb_env_set_mapsize(env, std::size_t{256} << 20);
        ASSERT_EQ(mdb_env_open(env, dir.c_str(), MDB_NOTLS, 0600), 0);
        MDB_txn* t = nullptr;
        MDB_dbi files = 0;
        ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &t), 0);
        ASSERT_EQ(mdb_dbi_open(t, "files", MDB_CREATE, &files), 0);
        // The key is the device number followed by the inode number, 8 bytes each in the machine's
        // own byte order, so it must belong to the very file queried below.
        char k[16];
        std::uint64_t dev = st.st_dev, ino = st.st_ino;
        std::memcpy(k, &dev, 8);
        std::memcpy(k + 8, &ino, 8);
        char garbage[40];
        std::memset(garbage, 0xFF, sizeof garbage);
        garbage[0] = 1;  // the right version, impossible counts
        MDB_val key{16, k}, val{sizeof garbage, garbage};
        ASSERT_EQ(mdb_put(t, files, &key, &val, 0), 0);
        ASSERT_EQ(mdb_txn_commit(t), 0);
        mdb_env_close(env);
    }
    Vyravfa lib;
    auto* api = lib.ask<INameCacheApi>("NAMECACHEAPI");
    ASSERT_NE(api, nullptr);
    std::u16string w = wide(p);
    DWORD size = static_cast<DWORD>((w.size() + 1) * 2);
    NameCacheAttribute a{50, 0, 0, 0, 0};
    NameCacheFileRef ref{};
    ASSERT_EQ(api->FileCacheQuery(kNameCacheByPath, size, w.c_str(), &ref, 1, &a), 0u);
    EXPECT_EQ(a.value, 0u);
    // The query succeeds and reports no entry, so a damaged record costs the caller a lost mark
    // and not an error.
    EXPECT_EQ(ref.status, kNameCacheNoEntry);
    a.value = 0x10;
    ASSERT_EQ(api->FileCacheWriteEx(kNameCacheByPath, size, w.c_str(), nullptr, 1, &a), 0u);
    // Cleared so that the 0x10 expected next must be read from the store and is not left over from
    // the write.
    a.value = 0;
    ASSERT_EQ(api->FileCacheQuery(kNameCacheByPath, size, w.c_str(), &ref, 1, &a), 0u);
    EXPECT_EQ(a.value, 0x10u);
    api->Release();
}

TEST(HostNamecache, TheReputationInterfaceSharesTheCache) {
    Cache c;
    ASSERT_NE(c.api, nullptr);
    auto* q = c.lib.ask<IAvFiltQuery>("AvFiltQuery2");
    ASSERT_NE(q, nullptr);
    fs::path p = c.file("f");
    std::u16string w = wide(p);
    DWORD size = static_cast<DWORD>((w.size() + 1) * 2);
    NameCacheAttributeDescriptor d{2, 8, {}, 1, 1, 1, 0};
    const DWORD pair[2] = {1, 3};
    ASSERT_EQ(q->ConfigureAttribute(54, &d, 2, pair), 0u);
    // The two attributes travel in one call, and the records of the query below come back in the
    // order they were asked for.
    NameCacheAttribute set[2] = {{42, 0, 1, 0, 0}, {54, 0, 0x41, 0, 0}};
    ASSERT_EQ(q->SetAttributes(1, size, w.c_str(), nullptr, 2, set), 0u);
    AvFiltQueryOptions options{3, {}};
    NameCacheAttribute get[2] = {{42, 0, 0, 0, 0}, {54, 0, 0, 0, 0}};
    ASSERT_EQ(q->GetAttributes(1, size, w.c_str(), &options, 2, get), 0u);
    EXPECT_EQ(get[0].value, 1u);
    EXPECT_EQ(get[1].value, 0x41u);
    // Set through one interface and read through the other, which shows that both work on the same
    // store.
    EXPECT_EQ(c.read(p, 54), 0x41u);
    // The "any other kind" form of the reputation engine: key type 3, length 3, no key.
    EXPECT_EQ(q->GetAttributes(3, 3, nullptr, &options, 2, get), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Resets one attribute of the two, so 54 has to keep its 0x41.
    ASSERT_EQ(q->ResetAttribute(42), 0u);
    ASSERT_EQ(q->GetAttributes(1, size, w.c_str(), &options, 2, get), 0u);
    EXPECT_EQ(get[0].value, 0u);
    EXPECT_EQ(get[1].value, 0x41u);
    // The delete through this interface takes away the entry that the fixture's own interface
    // reads.
    EXPECT_EQ(q->FileCacheDelete(1, size, w.c_str()), 0u);
    EXPECT_EQ(c.read(p, 54), 0u);
    q->Release();
}

TEST(HostNamecache, StealthFilesReadWriteAndEndOfFile) {
    PrivateRoot root;
    Vyravfa lib;
    auto* s = lib.ask<IStealthIoApi>("StealthIoApi");
    auto* c = lib.ask<IAvFiltControl>("AvFiltControl6");
    ASSERT_TRUE(s && c);
    fs::path p = root.root() / "backup";
    std::u16string w = wide(p);
    // Here the length is in UTF-16 units without the terminator, unlike the cache calls, which
    // take bytes with the terminator counted.
    DWORD len = static_cast<DWORD>(w.size());

    ULONGLONG h = 0;
    ASSERT_EQ(s->StealthCreate(w.c_str(), len, 0, 0, 0x1F01FF, 7, 2, 0x60, 0, 0, &h), 0u);  // create
    ASSERT_NE(h, 0u);
    ULONGLONG done = 0;
    ASSERT_EQ(s->StealthWrite(h, "hello world", 11, &done), 0u);
    EXPECT_EQ(done, 11u);
    // Starts at a value that is not success, so that the check for 0 proves the call has filled it
    // in.
    DWORD status = 99;
    ULONGLONG size = 0;
    EXPECT_EQ(s->StealthGetSize(h, &size, &status), 0u);
    EXPECT_EQ(size, 11u);
    EXPECT_EQ(status, 0u);
    // Offset 6 of the 11 bytes leaves "world", 5 bytes, for a read that asks for 16.
    ASSERT_EQ(s->StealthSetOffset(h, 6, &status), 0u);
    char buf[16] = {};
    ASSERT_EQ(s->StealthRead(h, buf, sizeof buf, &done), 0u);
    EXPECT_EQ(std::string(buf, done), "world") << "a short read is a success here";
    // End of file is an error only when no byte is left; the short read just before it was a
    // success.
    EXPECT_EQ(s->StealthRead(h, buf, sizeof buf, &done), static_cast<DWORD>(ERROR_HANDLE_EOF));
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(s->StealthClose(h, &status), 0u);
    EXPECT_EQ(s->StealthClose(h, &status), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(status, static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // Disposition 2 only creates, so it fails on the file that the first call made.
    EXPECT_EQ(s->StealthCreate(w.c_str(), len, 0, 0, 0x1F01FF, 7, 2, 0x60, 0, 0, &h),
              static_cast<DWORD>(ERROR_FILE_EXISTS));

    // The reputation engine's open: FILE_GENERIC_READ, share 7, open, options 0x160.
    LONGLONG fh = -1;
    ASSERT_EQ(c->Open(w.c_str(), 0x120089, 7, 1, 0x160, &fh), 0u);
    DWORD got = 0;
    EXPECT_EQ(c->Read(fh, buf, 4, &got), 0u);
    EXPECT_EQ(std::string(buf, got), "hell");
    ULONGLONG pos = 0;
    EXPECT_EQ(c->GetPosition(fh, &pos), 0u);
    EXPECT_EQ(pos, 4u);
    // This interface treats a short read differently: from position 4 of 11 it delivers the 7
    // bytes left and still returns the end-of-file status, so a caller must look at the count as
    // well.
    EXPECT_EQ(c->Read(fh, buf, sizeof buf, &got), static_cast<DWORD>(ERROR_HANDLE_EOF)) << "fewer bytes than asked";
    EXPECT_EQ(got, 7u);
    EXPECT_EQ(c->Write(fh, "x", 1, &got), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "opened for reading only";
    EXPECT_EQ(c->Close(fh), 0u);

    EXPECT_EQ(s->StealthDelete(w.c_str(), len, 0, 0), 0u);
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(s->StealthDelete(w.c_str(), len, 0, 0), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    s->Release();
    c->Release();
}

TEST(HostNamecache, StealthOpensNoLinksFifosOrCutPathsAndLeavesAccessTimes) {
    PrivateRoot root;
    Vyravfa lib;
    auto* s = lib.ask<IStealthIoApi>("StealthIoApi");
    ASSERT_NE(s, nullptr);
    fs::path file = root.root() / "file", link = root.root() / "link", fifo = root.root() / "fifo";
    halvo::testing::write_file(file, "data");
    fs::create_symlink(file, link);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ULONGLONG h = 0;
    // Disposition 1 opens and 5 overwrites; 9 is no valid value. The named pipe has no writer, so
    // a plain blocking open for reading would hang, and the call has to come back with an error
    // instead.
    struct {
        fs::path path;
        DWORD disposition;
        DWORD expected;
    } refused[] = {
        {link, 1, ERROR_CANT_RESOLVE_FILENAME},
        {link, 5, ERROR_CANT_RESOLVE_FILENAME},
        {fifo, 1, ERROR_NOT_SUPPORTED},
        {root.root(), 1, ERROR_ACCESS_DENIED},
        {file, 9, ERROR_INVALID_PARAMETER},
    };
    for (auto& tc : refused) {
        std::u16string w = wide(tc.path);
        EXPECT_EQ(s->StealthCreate(w.c_str(), static_cast<DWORD>(w.size()), 0, 0, 1, 7, tc.disposition, 0x60, 0, 0, &h),
                  tc.expected)
            << tc.path;
    }
    EXPECT_EQ(halvo::testing::read_file(file), "data") << "a link is never written through";

    std::u16string w = wide(file);
    // The length is one unit short, so a cut path would end in "fil" and name a different file.
    EXPECT_EQ(s->StealthCreate(w.c_str(), static_cast<DWORD>(w.size() - 1), 0, 0, 1, 7, 1, 0x60, 0, 0, &h),
              static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE))
        << "a path that goes on past its length is never cut short";

    // An access time older than the content would move on an ordinary read (relatime).
    struct timespec times[2] = {{1000, 0}, {0, UTIME_NOW}};
    // Sets the access time to second 1000 and the modification time to now, the state in which
    // relatime would update the access time on a read.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    ASSERT_EQ(s->StealthCreate(w.c_str(), static_cast<DWORD>(w.size()), 0, 0, 1, 7, 1, 0x60, 0, 0, &h), 0u);
    char buf[8];
    ULONGLONG done = 0;
    ASSERT_EQ(s->StealthRead(h, buf, sizeof buf, &done), 0u);
    EXPECT_EQ(done, 4u);
    // The status pointer may be null when the caller does not want it.
    s->StealthClose(h, nullptr);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The time is still the one set above although 4 bytes were read through the handle.
    EXPECT_EQ(st.st_atim.tv_sec, 1000);
    s->Release();
}

// A user swaps a folder of their path for a link to a root 0700 folder holding a file of
// the same name: while acting as root, no stealth call reaches that file.
TEST(RootHostNamecache, StealthNeverReachesAFileThroughAFolderSwappedForALink) {
    // Root passes the 0700 check on the folder, so permissions alone would not keep these calls
    // away from the file.
    HALVO_REQUIRE_ROOT();
    PrivateRoot root;
    Vyravfa lib;
    auto* s = lib.ask<IStealthIoApi>("StealthIoApi");
    ASSERT_NE(s, nullptr);
    const fs::path vault = root.root() / "vault", user = root.root() / "user";
    fs::create_directories(vault);
    ::chmod(vault.c_str(), 0700);
    halvo::testing::write_file(vault / "doc", "root's bytes");
    fs::create_directories(user);
    // The link is a folder in the middle of the path, not its last part, so refusing only a final
    // link, as O_NOFOLLOW does, would not stop it.
    fs::create_symlink(vault, user / "sub");
    const std::u16string w = wide(user / "sub" / "doc"), made = wide(user / "sub" / "new");
    struct {
        const char* name;
        // A reference, so `w` and `made` must outlive the table.
        const std::u16string& path;
        DWORD access, disposition;
    } cases[] = {
        {"read", w, 1, 1},
        {"overwrite", w, 0x1F01FF, 5},
        {"create", made, 0x1F01FF, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ULONGLONG h = 0;
        EXPECT_EQ(s->StealthCreate(c.path.c_str(), static_cast<DWORD>(c.path.size()), 0, 0, c.access, 7, c.disposition,
                                   0x60, 0, 0, &h),
                  static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME));
    }
    EXPECT_EQ(s->StealthDelete(w.c_str(), static_cast<DWORD>(w.size()), 0, 0),
              static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME));
    EXPECT_EQ(halvo::testing::read_file(vault / "doc"), "root's bytes");
    // Together with the unchanged bytes above, this shows that the calls had no effect behind the
    // link, beyond returning the right status.
    EXPECT_FALSE(fs::exists(vault / "new"));
    s->Release();
}

// Attributes declared with persistence 0 last until the machine restarts: a store whose
// recorded boot is another one reads them as unmarked, and keeps the others.
TEST(HostNamecache, NonPersistentAttributesEndWithTheBoot) {
    Cache c;
    ASSERT_NE(c.api, nullptr);
    const DWORD pair[2] = {1, 3};
    // The two descriptors differ only in the persistence field, 0 against 1, so a difference after
    // the restart comes from that alone.
    NameCacheAttributeDescriptor until_restart{2, 8, {}, 0, 1, 1, 0}, kept{2, 8, {}, 1, 1, 1, 0};
    ASSERT_EQ(c.api->AddAttribute(50, &until_restart, 2, pair), 0u);
    ASSERT_EQ(c.api->AddAttribute(54, &kept, 2, pair), 0u);
    fs::path p = c.file("f");
    ASSERT_EQ(c.write(p, 50, 0x10), 0u);
    ASSERT_EQ(c.write(p, 54, 7), 0u);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // This process has no environment of the store open yet: record another boot, as
        // if the machine had restarted, then use the library, which opens the store anew.
        int code = 0;
        MDB_env* env = nullptr;
        MDB_txn* t = nullptr;
        MDB_dbi meta = 0;
        // Any 16 bytes will do as long as they differ from the boot recorded in the store. The key
        // is the 4 letters without a terminator.
        char other_boot[16] = {1};
        MDB_val key{4, const_cast<char*>("boot")}, val{16, other_boot};
        // The steps run left to right and stop at the first nonzero LMDB code. The comma
        // expression drops the results of the two setters, so only the open counts there. "meta"
        // is opened without MDB_CREATE, so it fails unless the store already has it. Exit code 8
        // keeps a failed setup apart from the codes 1 and 2 below.
        if (mdb_env_create(&env) || (mdb_env_set_maxdbs(env, 4), mdb_env_set_mapsize(env, std::size_t{256} << 20),
                                     mdb_env_open(env, (c.root.data() / "namecache").c_str(), MDB_NOTLS, 0600)) ||
            mdb_txn_begin(env, nullptr, 0, &t) || mdb_dbi_open(t, "meta", 0, &meta) || mdb_put(t, meta, &key, &val, 0) ||
            mdb_txn_commit(t))
            ::_exit(8);
        // Closed before the library is used, since this process must not have the store open
        // twice.
        mdb_env_close(env);
        // The first read opens the store under the changed boot record: attribute 50, declared
        // with persistence 0, must read 0, while 54 keeps its 7.
        if (c.read(p, 50) != 0) code |= 1;
        if (c.read(p, 54) != 7) code |= 2;
        ::_exit(code);
    }
    int status = 0;
    ASSERT_TRUE(halvo::testing::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                           std::chrono::seconds(30)));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace namecache_test
