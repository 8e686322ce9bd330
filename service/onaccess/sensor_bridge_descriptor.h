// The accessed file's own descriptor on a scan request, for the scanners that read files.
#pragma once

namespace halvo {

// A scan request that holds the accessed file's own descriptor (a duplicate of the
// sensor event's, kept while the request lives), so a scanner reads the very file the
// access opened and never the path again: a rename or link swap cannot slip past. The
// bridge's requests implement it; a scanner asks with dynamic_cast.
class IObjectDescriptor {
  public:
    virtual ~IObjectDescriptor() = default;
    // -1 when the request has none (process exits, e-mail scans, a failed duplicate).
    virtual int GetObjectDescriptor() const = 0;
};

}  // namespace halvo
