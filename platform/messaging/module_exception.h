// Thrown when a platform module cannot be loaded or bound.
#pragma once

#include <stdexcept>

namespace Orvik {

class ModuleException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace Orvik
