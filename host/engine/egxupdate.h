// The engine updater library egxupdate ("egxupdate.dll", libegxupdate.so in the install
// tree's "update" folder): where the engine's content packages lie. Results are the
// engine's codes (rozidizi.h), 0 success.
#pragma once

#include <cstdint>

// Content packages it knows: the behaviour scanner's dynamic content (its "rc.dat") and
// its static content ("sm.dat").
inline constexpr std::uint32_t kEgxBehaviourDynamicContent = 0xD001A;
inline constexpr std::uint32_t kEgxBehaviourStaticContent = 0xD801F;

// The folder of the engine client library (kept; optional for callers).
using AV_UpdateSetROZidiziClientLocationFn = std::uint32_t (*)(const char16_t* folder);
// The folder of a content package, as a Windows path. Update type 0 only. `size` is in
// characters: with a null buffer it receives the length without the terminating zero;
// with a buffer it holds the buffer's capacity (a zero follows the text when it fits) and
// receives the length. AVE_NOT_FOUND for a package this install does not hold,
// AVE_BUFFER_TOO_SMALL (size set to the need) when the text does not fit.
using AV_UpdateGetContentPathForIDFn = std::uint32_t (*)(std::uint32_t content_id, std::uint32_t update_type,
                                                         char16_t* buffer, std::uint32_t* size);
