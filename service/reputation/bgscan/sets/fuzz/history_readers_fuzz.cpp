// Runs the users' history readers over each input: the first byte chooses the reader,
// the rest is the registry value's data.
#include "service/reputation/bgscan/sets/history_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t* value = data + 1;
    std::size_t n = size - 1;
    switch (data[0] % 4) {
        case 0: {
            if (auto t = rvn::user_assist_last_run(value, n)) rvn::filetime_to_unix(*t);
            std::u16string name(reinterpret_cast<const char*>(value), reinterpret_cast<const char*>(value) + n);
            rvn::rot13(name);
            break;
        }
        case 1: rvn::open_save_extension(value, n); break;
        case 2: rvn::mru_list(value, n); break;
        default: rvn::recent_doc_name(value, n); break;
    }
    return 0;
}
