// The logging levels the module's lines use.
#pragma once

#include "platform/core/logging.h"

namespace Orvik {
inline constexpr ETWLogging::LogLevel kNormal = ETWLogging::LevelNormal;
inline constexpr ETWLogging::LogLevel kWarning = ETWLogging::LevelWarning;
inline constexpr ETWLogging::LogLevel kInformation = ETWLogging::LevelInformation;
inline constexpr ETWLogging::LogLevel kError = ETWLogging::LevelError;
}  // namespace Orvik
