/*
 * Loads Cabinet.dll by name and drives its exports over in-memory callbacks, comparing the
 * extracted entries, or the FDIERROR, with what each cabinet should give. One shared library
 * instance serves the tests, while a fresh memory_io::State holds each run's cabinets, results and
 * counters. Most cases go through extract(), which makes the handle, copies, destroys it and then
 * compares the counters. The callbacks find their State through memory_io::current, so it has to
 * be set before an FDI call that may allocate or do I/O.
 */
#include <gtest/gtest.h>

#include "host/cabinet/fdi.h"
#include "host/cabinet/tests/cabinet_builder.h"
#include "host/cabinet/tests/memory_io.h"
#include "host/loader/loader.h"
#include "host/win/errors.h"
#include "testing/testing.h"

namespace cabinet_test {

namespace fs = std::filesystem;
using cabinet_builder::Entry;
using cabinet_builder::make_cabinet;

const fs::path kFixtures = HALVO_CABINET_FIXTURES;

// The library as its users reach it: Cabinet.dll by name, through the verified load.
struct Cabinet {
    // Members are initialised in the order they are declared, so the root is in place before
    // LoadLibraryW runs, and it is destroyed only after the destructor has freed the library.
    halvo::testing::PrivateRoot root;  // the install folder is the build's staging tree
    HMODULE module = LoadLibraryW(u"Cabinet.dll");
    FDICreateFn create = reinterpret_cast<FDICreateFn>(GetProcAddress(module, "FDICreate"));
    FDICopyFn copy = reinterpret_cast<FDICopyFn>(GetProcAddress(module, "FDICopy"));
    FDIDestroyFn destroy = reinterpret_cast<FDIDestroyFn>(GetProcAddress(module, "FDIDestroy"));
    ~Cabinet() {
        if (module) FreeLibrary(module);
    }
};
Cabinet& cabinet() {
    // Made on first use and never deleted, so the destructor does not run for it and the function
    // pointers stay valid until the process ends.
    static Cabinet* c = new Cabinet;
    return *c;
}

struct Result {
    BOOL ok = FALSE;
    ERF erf{};
};

// FDICopy of `bytes` as "dir\\in.cab" over memory; checks that FDI left nothing open
// and nothing allocated.
Result extract(memory_io::State& state, const std::string& bytes) {
    Cabinet& c = cabinet();
    // The key is the path and the name joined as they stand, because that is the string the open
    // callback looks up; the path brings its own trailing backslash.
    state.cabinets["dir\\in.cab"] = bytes;
    memory_io::current = &state;
    Result r;
    HFDI fdi = c.create(memory_io::alloc, memory_io::release, memory_io::open, memory_io::read, memory_io::write,
                        memory_io::close, memory_io::seek, cpuUNKNOWN, &r.erf);
    EXPECT_NE(fdi, nullptr);
    if (!fdi) return r;
    char name[] = "in.cab", path[] = "dir\\";
    r.ok = c.copy(fdi, name, path, 0, memory_io::notify, nullptr, nullptr);
    EXPECT_TRUE(c.destroy(fdi));
    // These counters cover the cabinet's handles and the output entries' handles alike. They are
    // compared after destroy, because the FDI handle may hold memory until then.
    EXPECT_EQ(state.opens, state.closes);
    EXPECT_EQ(state.allocs, state.frees);
    EXPECT_GT(state.allocs, 0);  // libmspack's memory came from the callbacks
    memory_io::current = nullptr;
    return r;
}

std::string fixture(const char* name) { return halvo::testing::read_file(kFixtures / name); }

TEST(Cabinet, LoadsThroughTheVerifiedLoadWithItsThreeExports) {
    Cabinet& c = cabinet();
    ASSERT_NE(c.module, nullptr) << GetLastError();
    EXPECT_NE(c.create, nullptr);
    EXPECT_NE(c.copy, nullptr);
    EXPECT_NE(c.destroy, nullptr);
    auto path = host::loader::module_path(c.module);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->filename(), "libCabinet.so");
}

TEST(Cabinet, ExtractsGcabCabinetsThroughTheCallbacks) {
    std::string data;
    // Each line is 28 bytes, so the text is 84000 bytes. A cabinet data block holds at most 32768
    // uncompressed bytes, so this entry spans at least three blocks and tests the joins between
    // them.
    for (int i = 1; i <= 3000; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "line %05d of the data file\n", i);
        data += line;
    }
    for (const char* name : {"stored.cab", "mszip.cab"}) {
        SCOPED_TRACE(name);
        memory_io::State state;
        Result r = extract(state, fixture(name));
        ASSERT_TRUE(r.ok) << r.erf.erfOper;
        EXPECT_EQ(state.extracted["payload.txt"], "payload bytes\n");
        EXPECT_EQ(state.extracted["data.bin"], data);
        EXPECT_EQ(state.extracted.size(), 2u);
    }
    memory_io::State many;
    ASSERT_TRUE(extract(many, fixture("many.cab")).ok);
    ASSERT_EQ(many.extracted.size(), 40u);
    EXPECT_EQ(many.extracted["f17.txt"], "file 17\n");
}

TEST(Cabinet, SkippedEntriesAreNotWrittenAndAttributesAndNamesPassThrough) {
    std::vector<Entry> entries = {{"a.txt", "first", 0x21},
                                  {"sub\\b.txt", "second", 0x01},
                                  {"..\\c.txt", std::string(70000, 'c'), 0x60},
                                  {"empty", "", 0x20}};
    memory_io::State state;
    // Entries of 5, 6 and 0 bytes pass; the 70000-byte one makes notify return 0. "empty" then
    // starts at folder offset 70011, behind the skipped data, so skipping must not end the run.
    state.max_entry = 10;  // skips the large one
    Result r = extract(state, make_cabinet(entries));
    ASSERT_TRUE(r.ok) << r.erf.erfOper;
    EXPECT_EQ(state.extracted["a.txt"], "first");
    EXPECT_EQ(state.extracted["sub\\b.txt"], "second");
    // count() is used because operator[] would insert the missing name and hide its absence.
    EXPECT_EQ(state.extracted.count("..\\c.txt"), 0u);
    EXPECT_EQ(state.extracted["empty"], "");
    EXPECT_EQ(state.attribs["a.txt"], 0x21);
    EXPECT_EQ(state.attribs["sub\\b.txt"], 0x01);
}

// Bad cabinets and refusing callers get an FDIERROR, never a crash; handles and
// memory are given back in every case.
TEST(Cabinet, BadCabinetsAndAbortsGiveTheirErrors) {
    const std::string stored = fixture("stored.cab");
    const std::string mszip = fixture("mszip.cab");
    std::string flipped = mszip;
    flipped[flipped.size() - 100] ^= 0x55;  // inside the compressed data, under a checksum
    std::string too_long = make_cabinet({{"a", std::string(100, 'a')}});
    // The first entry starts at 44, after the 36-byte header and the 8-byte folder, with its size
    // in little-endian order. Setting byte 2 adds 65536 to the real 100.
    too_long[44 + 2] = 0x01;  // the entry claims 65636 bytes; the folder holds one block
    struct Case {
        const char* what;
        std::string bytes;
        FDIERROR expected;
        std::string abort_at, reject_close;
        std::size_t write_limit = SIZE_MAX;
    };
    // The plain text is 47 bytes, enough for a 36-byte header, so its signature decides; input too
    // short for a header counts as corrupt instead. With a write limit of 100 the 14-byte
    // payload.txt fits, but data.bin passes the limit and write returns -1, which must surface as
    // a target file error.
    const Case cases[] = {
        {"not a cabinet", "just some text, longer than a cabinet header is", FDIERROR_NOT_A_CABINET},
        {"empty", "", FDIERROR_CORRUPT_CABINET},
        {"header cut", stored.substr(0, 20), FDIERROR_CORRUPT_CABINET},
        {"entries cut", stored.substr(0, 60), FDIERROR_CORRUPT_CABINET},
        {"data cut", stored.substr(0, stored.size() - 500), FDIERROR_CORRUPT_CABINET},
        {"compressed data flipped", flipped, FDIERROR_CORRUPT_CABINET},
        {"entry longer than its folder", too_long, FDIERROR_CORRUPT_CABINET},
        {"unknown compression", make_cabinet({{"a", "abc"}}, 0x000F), FDIERROR_BAD_COMPR_TYPE},
        {"caller aborts at an entry", stored, FDIERROR_USER_ABORT, "data.bin"},
        {"caller refuses an entry's close", stored, FDIERROR_USER_ABORT, "", "payload.txt"},
        {"writes fail", stored, FDIERROR_TARGET_FILE, "", "", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        memory_io::State state;
        state.abort_at = c.abort_at;
        state.reject_close = c.reject_close;
        state.write_limit = c.write_limit;
        Result r = extract(state, c.bytes);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.erf.fError);
        EXPECT_EQ(r.erf.erfOper, c.expected);
    }

    // A cabinet the open callback cannot find.
    Cabinet& cab = cabinet();
    // extract() is not used here because it stores a cabinet under the name it opens; this State
    // has none, so the open callback returns -1.
    memory_io::State state;
    memory_io::current = &state;
    ERF erf{};
    HFDI fdi = cab.create(memory_io::alloc, memory_io::release, memory_io::open, memory_io::read, memory_io::write,
                          memory_io::close, memory_io::seek, cpuUNKNOWN, &erf);
    ASSERT_NE(fdi, nullptr);
    char name[] = "missing.cab", path[] = "";
    EXPECT_FALSE(cab.copy(fdi, name, path, 0, memory_io::notify, nullptr, nullptr));
    EXPECT_EQ(erf.erfOper, FDIERROR_CABINET_NOT_FOUND);
    cab.destroy(fdi);
    EXPECT_EQ(state.allocs, state.frees);
    memory_io::current = nullptr;

    // Missing callbacks.
    ERF none{};
    // memory_io::current is null again and alloc dereferences it, so FDICreate must notice the
    // missing free callback before it asks for memory.
    EXPECT_EQ(cab.create(memory_io::alloc, nullptr, memory_io::open, memory_io::read, memory_io::write,
                         memory_io::close, memory_io::seek, cpuUNKNOWN, &none),
              nullptr);
    EXPECT_TRUE(none.fError);
}

TEST(Cabinet, AFailingAllocationIsAnAllocationError) {
    Cabinet& c = cabinet();
    ERF erf{};
    // Without captures the lambda converts to a plain PFNALLOC. No State is needed: this allocator
    // touches none, and release returns early on null.
    auto no_memory = [](ULONG) -> void* { return nullptr; };
    EXPECT_EQ(c.create(no_memory, memory_io::release, memory_io::open, memory_io::read, memory_io::write,
                       memory_io::close, memory_io::seek, cpuUNKNOWN, &erf),
              nullptr);
    EXPECT_EQ(erf.erfOper, FDIERROR_ALLOC_FAIL);
}

}  // namespace cabinet_test
