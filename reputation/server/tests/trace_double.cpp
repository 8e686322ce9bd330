// The module's trace, which the library that carries these parts provides.
namespace rvn_provider {
void trace(unsigned char, const char*, ...) {}
}  // namespace rvn_provider
