// Signed containers: the file kinds that carry an embedded Authenticode signature.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "reputation/utils/authenticode/digest.h"
#include "reputation/utils/authenticode/file_view.h"

namespace Tarvex::LibTrust {

class ISigned {
public:
    virtual ~ISigned() = default;
    // Reads and checks the structure; the other operations need it to have succeeded.
    virtual bool Open() = 0;
    // Feeds the bytes the signature covers to the hasher (no InitAll, no FinalizeAll).
    virtual bool Hash(Hasher& hasher) = 0;
    // Whether a parsed signature of this many bytes fills the space reserved for it.
    virtual bool CheckSignatureSize(std::uint64_t length) = 0;
    // A view of the signature bytes, or null when the file carries none.
    virtual std::unique_ptr<IFile> GetSignature() = 0;
};

// A PE image (PE32 or PE32+) and its certificate table.
class PEFile : public ISigned {
public:
    class PEFileImpl;
    explicit PEFile(std::shared_ptr<IFile> file);
    bool Open() override;
    bool Hash(Hasher& hasher) override;
    bool CheckSignatureSize(std::uint64_t length) override;
    std::unique_ptr<IFile> GetSignature() override;

private:
    std::shared_ptr<PEFileImpl> impl_;
};

// A cabinet: the signature location sits in the header's reserved area and the
// signature is appended after the cabinet data.
class CABFile : public ISigned {
public:
    class CABFileImpl;
    explicit CABFile(std::shared_ptr<IFile> file);
    bool Open() override;
    bool Hash(Hasher& hasher) override;
    // No size rule for this container.
    bool CheckSignatureSize(std::uint64_t length) override;
    std::unique_ptr<IFile> GetSignature() override;

private:
    std::shared_ptr<CABFileImpl> impl_;
};

// The container whose Open succeeds on the file, or null: a compound file (installer
// package), else a cabinet, else a PE image.
std::unique_ptr<ISigned> OpenSigned(const std::shared_ptr<IFile>& file);

// The largest signature read, as host/trust reads it: real ones are a few KiB.
inline constexpr std::uint64_t kMaxSignatureSize = std::uint64_t{1} << 20;

// The container's signature bytes in one read, so that parsing them costs the file no
// further reads. True with `out` empty for an unsigned file; false when the signature is
// larger than `limit` (checked before anything is read) or cannot be read.
bool ReadSignature(ISigned& container, std::uint64_t limit, std::optional<std::vector<std::uint8_t>>& out);

}  // namespace Tarvex::LibTrust
