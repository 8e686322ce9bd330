// The trust library's binding (validation control behind a version gate, utilities for
// digests), the hash calculator over it, and the two providers that use it directly:
// trust validation state and privileges, and the MD5, SHA-1, SHA-256 and size of a file.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <unordered_map>

#include "host/fs/stat.h"

#include "host/dwta/dwta.h"
#include "reputation/engine/providers/attributes/services.h"
#include "reputation/engine/providers/host/data_provider.h"

namespace Rvn {

// Asks the trust library for an interface by name: 0 and the interface, or the refusal.
using TrustInterfaceBinder = std::function<DWORD(const char* name, void** out)>;
// The module's binder: the verified trust library ("vyrdwta.dll").
TrustInterfaceBinder trust_library_binder();
// How many times the module's binders asked the trust library for an interface (each a
// verified load of it); diagnostics and tests.
std::uint64_t trust_library_binds();

// True when the version text names a library recent enough for the shared control:
// parts 2, 3 and 5 above (15, 3, 436); a missing fifth part counts 0.
bool validation_version_accepted(const char16_t* version);

// The process-wide validation control (not owned by the caller), bound once behind the
// version gate; null while it cannot be bound, and for good once the gate refused it.
IDwtValidationControl* acquire_validation_control(const TrustInterfaceBinder& bind = trust_library_binder());
// Releases the shared control when the provider stops; a refusal stays.
void release_validation_control();
// Forgets the shared control and the refusal (the control is released); for tests.
void reset_validation_control();

// The three digests of a file's bytes and the identity they were read from.
struct FileDigests {
    std::uint8_t md5[16] = {}, sha1[20] = {}, sha256[32] = {};
    host::fs::FileIdentity identity;
    std::uint64_t bytes_read = 0;  // 0 when the digests came from the memo
};

class IRvnHashCalculator {
public:
    virtual std::uint32_t ComputeMD5(const char16_t* path, std::uint8_t* out, bool option) = 0;
    virtual std::uint32_t ComputeSHA1(const char16_t* path, std::uint8_t* out, bool option) = 0;
    virtual std::uint32_t ComputeSHA256(const char16_t* path, std::uint8_t* out, bool option) = 0;
    // All three digests from one pass over the file (path as the single digests take it).
    virtual std::uint32_t ComputeDigests(const char16_t* path, FileDigests& out) = 0;
    virtual ~IRvnHashCalculator() = default;
};

// Answers 5 when the utilities could not be bound (the single digests). `ComputeDigests`
// reads the file itself: once, in chunks of kDigestChunk bytes, and not at all when the
// file's identity (device, inode, ctime, size) is one the process hashed lately (one memo
// for every calculator). A file the service holds open for an access it judges (a
// host::fs::Lend) is read through that descriptor, not opened again.
class DwtHashCalculator final : public IRvnHashCalculator {
public:
    static constexpr std::size_t kDigestChunk = 1 << 20;
    static constexpr std::size_t kMemoEntries = 4096;
    // pread(2)'s shape; tests count what is read through it.
    using Reader = std::function<ssize_t(int fd, void* buffer, std::size_t size, off_t offset)>;

    explicit DwtHashCalculator(const TrustInterfaceBinder& bind = trust_library_binder(), Reader reader = {});
    ~DwtHashCalculator() override;
    DwtHashCalculator(const DwtHashCalculator&) = delete;
    DwtHashCalculator& operator=(const DwtHashCalculator&) = delete;
    std::uint32_t ComputeMD5(const char16_t* path, std::uint8_t* out, bool option) override;
    std::uint32_t ComputeSHA1(const char16_t* path, std::uint8_t* out, bool option) override;
    std::uint32_t ComputeSHA256(const char16_t* path, std::uint8_t* out, bool option) override;
    std::uint32_t ComputeDigests(const char16_t* path, FileDigests& out) override;
    bool bound() const { return utils_ != nullptr; }

private:
    std::uint32_t digest(const char16_t* path, DWORD algorithm, DWORD size, std::uint8_t* out, DWORD flags);
    bool remembered(FileDigests& out);
    void remember(const FileDigests& digests);
    IDwtUtils* utils_ = nullptr;
    Reader reader_;
};

// The path as the trust library's digests take it: "\\?\UNC\x" and "\\x" become
// "\??\UNC\x", "\\?\x" becomes "x".
std::u16string normalise_digest_path(const std::u16string& path);

class CDwtDataProvider final : public RvnDataProviderBase {
public:
    CDwtDataProvider(std::shared_ptr<IRvnDataProviderHost> host,
                     const TrustInterfaceBinder& bind = trust_library_binder());
    ~CDwtDataProvider() override;
    bool Register() override;
    std::uint32_t Provide(RuleRunRecord* run, RvnItem key, std::uint64_t kind, IRvnBaseObject* object,
                          IRvnFileStream* stream, RvnProviderDetails* details, std::uint32_t* count,
                          RvnItem** items) override;

private:
    IDwtValidationControl* control_ = nullptr;
};

class CHashDataProvider final : public RvnDataProviderBase {
public:
    CHashDataProvider(std::shared_ptr<IRvnDataProviderHost> host, IProviderStatistics* statistics,
                      std::unique_ptr<IRvnHashCalculator> calculator);
    bool Register() override;
    std::uint32_t Provide(RuleRunRecord* run, RvnItem key, std::uint64_t kind, IRvnBaseObject* object,
                          IRvnFileStream* stream, RvnProviderDetails* details, std::uint32_t* count,
                          RvnItem** items) override;

private:
    IProviderStatistics* statistics_;
    std::unique_ptr<IRvnHashCalculator> calculator_;
};

// The process of the run record (all zero without one).
QPID run_actor(const RuleRunRecord* run);
std::uint32_t run_event(const RuleRunRecord* run);

}  // namespace Rvn
