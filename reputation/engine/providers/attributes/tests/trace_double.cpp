// The module's trace, which the library that carries these parts provides.
namespace rvn_provider {
void trace(unsigned char, const char*, ...) {}
bool trace_enabled(unsigned long, unsigned char) { return false; }
void trace_category(unsigned long, unsigned char, const char*, ...) {}
}  // namespace rvn_provider
