// A stand-in for the module's trace (reputation/interfaces/module_trace.h), which the provider
// library defines (trace.cpp), for the tests that carry its parts without it.
namespace rvn_provider {
void trace(unsigned char, const char*, ...) {}
bool trace_enabled(unsigned long, unsigned char) { return false; }
void trace_category(unsigned long, unsigned char, const char*, ...) {}
}  // namespace rvn_provider
