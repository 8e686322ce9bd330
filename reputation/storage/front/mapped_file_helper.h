// The reputation module's binding of the mapped-file helper library vyrhida: made once by
// the provider's start-up (after the cache front), dropped at its shutdown. While bound,
// the module's readers of module file names ask the helper (reputation/utils'
// `g_mapped_file_module_name`); unbound, the system's functions answer.
#pragma once

namespace Keelbase {
class mapped_file_helper;
}

namespace Rvn {

// Loads the helper through the verified loader (attached to this program's process
// handles and modules before it is initialised) and publishes the binding, also when the
// library or its initialiser is missing. True when the initialiser answered 0; false
// when a binding exists already (it stays).
bool bind_mapped_file_helper();
// Terminates and frees the helper and withdraws the binding; nothing when unbound.
void unbind_mapped_file_helper();
// The binding in force (null while unbound); readers use it between bind and unbind.
const Keelbase::mapped_file_helper* mapped_file_helper_binding();

}  // namespace Rvn
