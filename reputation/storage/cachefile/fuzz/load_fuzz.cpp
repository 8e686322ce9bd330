// Fuzzes the cache file's load through the whole stack: the input is the plain stream,
// which the harness scrambles and seals into a file that the loader opens, checks,
// unscrambles and parses with a reader for every entry kind.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/path/drives.h"
#include "reputation/storage/cachefile/tests/test_kinds.h"

namespace {

// One folder per process, removed when the process ends.
struct Scratch {
    std::string dir, file;
    Scratch() {
        char d[] = "/tmp/rvn-cache-fuzz-XXXXXX";
        if (!::mkdtemp(d)) std::abort();
        dir = d;
        file = dir + "/RvnVePaths.tmp";
    }
    ~Scratch() {
        ::unlink(file.c_str());
        ::rmdir(dir.c_str());
    }
};

const std::string& file_path() {
    static const Scratch scratch;
    return scratch.file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const CacheFileScrambleKey key = builtin_scramble_key();
    const std::string disk = cachefile_test::sealed_file(std::string(reinterpret_cast<const char*>(data), size), key);
    FILE* f = std::fopen(file_path().c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(disk.data(), 1, disk.size(), f);
    std::fclose(f);

    std::error_code ec;
    static const std::u16string path = host::path::to_windows(host::LinuxPath(file_path()), ec).str();
    cachefile_test::Cache cache;
    std::uint64_t last_change_time = 0;
    const cachefile_test::Outcome o = cachefile_test::load(path, cache, last_change_time, key);
    if (o.result != 0 && o.text.empty()) std::abort();  // every failure says why
    return 0;
}
