/*
 * Maps three kinds of failure, the engine host's statuses, the scanner's codes and caught
 * exceptions, onto the provider's result codes. The number mappings share 0xC0300020 as the answer
 * for what they don't know. The exception mappings rethrow the exception in flight to learn its
 * type, so they work only inside a catch; elsewhere the bare throw ends the program.
 */
#include "reputation/provider/model/passthru/result_codes.h"

#include <exception>
#include <new>

#include "reputation/interfaces/results.h"

namespace NReputation {

Rvn::RepErrorType to_result_code(std::uint32_t status) noexcept {
    static constexpr Rvn::RepErrorType table[] = {
        0,          0xC0300021, 0xC0300022, 0xC0300023, 0xC0300024, 0xC0300025, 0xC0300026, 0xC0300027, 0xC0300028,
        0xC0300029, 0xC030002D, 0x40300001, 0xC030002F, 0xC0300035, 0xC0300036, 0xC0300038, 0xC0300039,
    };
    // The table has 17 entries, so 16 is the last status with a code of its own.
    if (status < sizeof table / sizeof table[0]) return table[status];
    return 0xC0300020;
}

Rvn::RepErrorType scanner_result_code(std::uint32_t code) noexcept {
    if (code == 0) return 0;
    // Keeps the offset within the range: 0xC0310029 is 9 past the start and gives 0xC0300047.
    if (code >= 0xC0310020 && code <= 0xC0310037) return 0xC030003E + (code - 0xC0310020);
    return 0xC0300020;
}

Rvn::RepErrorType current_exception_code() noexcept {
    try {
        throw;
    } catch (const Exception& e) {
        return static_cast<Rvn::RepErrorType>(e.number());
    } catch (const std::bad_alloc&) {
        return 0xC0300027;
    } catch (...) {
        return 0xC0300020;
    }
}

Rvn::RepErrorType current_exception_code_for_answer() noexcept {
    try {
        throw;
    } catch (const Exception& e) {
        // Wider than the handler above: a std::runtime_error gives 0xC0300027 here but 0xC0300020
        // there.
        return static_cast<Rvn::RepErrorType>(e.number());
    } catch (const std::exception&) {
        return 0xC0300027;
    } catch (...) {
        return 0xC0300020;
    }
}

}  // namespace NReputation
