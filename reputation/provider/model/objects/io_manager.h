// What reputation objects use of an IO manager: new streams over a path that read in the
// security context of a process. One interface carries the three operations in their
// slot order (the extended interface's open is the third).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "reputation/utils/rvn_file_stream.h"

namespace Rvn {

class IRvnIOManager {
public:
    virtual ~IRvnIOManager() = default;
    // A new stream the caller owns, or null with the last error set to why.
    virtual IRvnFileStream* OpenStream(const char16_t* path, std::uint32_t pid) = 0;
    // Gives a stream of this manager back.
    virtual void ReleaseStream(IRvnFileStream* stream) { delete stream; }
    virtual IRvnFileStream* OpenStreamEx(const char16_t* path, std::uint32_t pid) = 0;
    // The same, for an object's own stream: the stream locks with the object's recursive
    // mutex, so a user holding it across a seek and its reads is never interleaved with
    // a close by another.
    virtual IRvnFileStream* OpenSharedStream(const char16_t* path, std::uint32_t pid,
                                             std::shared_ptr<std::recursive_mutex> /*lock*/) {
        return OpenStreamEx(path, pid);
    }
};

using IRvnIOManagerEx = IRvnIOManager;

}  // namespace Rvn
