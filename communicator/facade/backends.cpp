// The built-in back-ends' creators.
#include "communicator/facade/facade.h"

namespace Rvn {

BackendFactories BuiltInBackendFactories() { return {}; }

}  // namespace Rvn
