// A scratch file for fuzz targets that read through ReadAheadFile: a private HALVO_ROOT (the
// drive map lives in its registry) and one file rewritten with every input, all removed
// at exit.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace fuzz_scratch {

inline std::filesystem::path& folder() {
    static std::filesystem::path dir;
    return dir;
}

inline void init() {
    char pattern[] = "/tmp/halvo-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) abort();
    folder() = pattern;
    setenv("HALVO_ROOT", pattern, 1);
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(folder(), ec);
    });
}

// Writes the input as `name` in the scratch folder and answers its Windows path (the
// default drive map: "C:" is "/").
inline std::u16string write(const char* name, const std::uint8_t* data, std::size_t size) {
    std::filesystem::path p = folder() / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                               static_cast<std::streamsize>(size));
    std::string s = "C:" + p.string();
    std::u16string w(s.begin(), s.end());
    for (auto& c : w)
        if (c == u'/') c = u'\\';
    return w;
}

}  // namespace fuzz_scratch
