// FDICopy over a cabinet held in memory: entries up to 1 MiB are extracted (at most 64),
// so that bad headers, names and compressed data meet the decoders.
#include <cstddef>
#include <cstdint>

#include "host/cabinet/tests/memory_io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    memory_io::State state;
    state.cabinets["in.cab"] = std::string(reinterpret_cast<const char*>(data), size);
    state.max_entry = state.write_limit = 1 << 20;
    state.max_copies = 64;
    memory_io::current = &state;
    ERF erf{};
    HFDI fdi = FDICreate(memory_io::alloc, memory_io::release, memory_io::open, memory_io::read, memory_io::write,
                         memory_io::close, memory_io::seek, cpuUNKNOWN, &erf);
    if (!fdi) __builtin_trap();
    char name[] = "in.cab", path[] = "";
    BOOL ok = FDICopy(fdi, name, path, 0, memory_io::notify, nullptr, nullptr);
    if (!ok && (!erf.fError || erf.erfOper <= FDIERROR_NONE || erf.erfOper > FDIERROR_EOF)) __builtin_trap();
    FDIDestroy(fdi);
    // Every handle FDI opened is closed, every block freed, whatever the input.
    if (state.opens != state.closes || state.allocs != state.frees) __builtin_trap();
    memory_io::current = nullptr;
    return 0;
}
