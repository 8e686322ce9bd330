// The host layer's own diagnostics. Stand-ins log through here; by default lines go
// to stderr, and a program may install a sink (the core library's logger routes them
// into its own log). Levels follow the system's: 1 critical … 5 verbose.
#pragma once

#include <functional>
#include <string_view>

namespace host::log {

enum class Level : int { Critical = 1, Error = 2, Warning = 3, Info = 4, Verbose = 5 };

using Sink = std::function<void(Level, std::string_view component, std::string_view message)>;

// Replaces the sink (an empty sink restores the default); returns the previous one.
Sink set_sink(Sink sink);
// Lines above this level are dropped before formatting (default: Info).
void set_max_level(Level level);
bool enabled(Level level);

void write(Level level, std::string_view component, std::string_view message);

inline void critical(std::string_view c, std::string_view m) { write(Level::Critical, c, m); }
inline void error(std::string_view c, std::string_view m) { write(Level::Error, c, m); }
inline void warning(std::string_view c, std::string_view m) { write(Level::Warning, c, m); }
inline void info(std::string_view c, std::string_view m) { write(Level::Info, c, m); }
inline void verbose(std::string_view c, std::string_view m) { write(Level::Verbose, c, m); }

}  // namespace host::log
