// Installer packages, patches and transforms in the compound file format (versions 3
// and 4): the header, allocation tables and directory are read and checked, streams
// are views over their sector chains, and entries are put in the order the package's
// signature digests them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "reputation/utils/authenticode/file_view.h"
#include "reputation/utils/authenticode/signed_file.h"

namespace Tarvex::LibTrust {

class CFBStream;

class CFBFile : public ISigned {
public:
    static constexpr std::uint32_t kMaxRegularSector = 0xFFFFFFFAu;
    static constexpr std::uint32_t kEndOfChain = 0xFFFFFFFEu;
    static constexpr std::uint32_t kFree = 0xFFFFFFFFu;

    struct Entry {
        std::u16string name;
        std::uint8_t type = 0;  // 1 storage, 2 stream, 5 root
        std::uint32_t left = kFree;
        std::uint32_t right = kFree;
        std::uint32_t child = kFree;
        std::uint32_t startSector = 0;
        std::uint64_t streamSize = 0;
        std::uint8_t classId[16] = {};
    };

    class CFBFileImpl : public ISigned, public std::enable_shared_from_this<CFBFileImpl> {
    public:
        // Reads go through a CachingFile: sectors are read one by one.
        explicit CFBFileImpl(std::shared_ptr<IFile> view = nullptr);
        bool Open() override;
        // The streams and storages in digest order: every stream's content but the first
        // signature stream's, and each storage's and the root's class identifier.
        bool Hash(Hasher& hasher) override;
        bool CheckSignatureSize(std::uint64_t) override { return true; }
        std::unique_ptr<IFile> GetSignature() override;
        // Indexes into `directory`: each storage's descendants before it, each sibling
        // group sorted by name, the root last. False for a link past the directory.
        bool OrderEntries(std::vector<std::uint32_t>& order) const;
        // A sector of the file; a last sector the file cuts short reads as zeros past its end.
        bool ReadSector(std::uint32_t sector, std::uint8_t* buffer);

        std::shared_ptr<IFile> file;
        std::uint64_t fileSize = 0;
        std::uint32_t sectorSize = 0;
        std::uint32_t fatSectors = 0, firstDirectorySector = 0, directorySectors = 0;
        std::uint32_t firstMiniFatSector = 0, miniFatSectors = 0;
        std::uint32_t firstDifatSector = 0, difatSectors = 0;
        std::uint64_t sectorCount = 0;
        std::uint8_t rootClassId[16] = {};
        std::vector<std::uint32_t> fat;
        std::vector<std::uint32_t> miniFat;
        std::vector<Entry> directory;
        std::shared_ptr<CFBStream> miniStream;
        bool opened = false;  // the other operations need a successful Open

    private:
        bool LoadFatSector(std::uint32_t sector);
        bool ReadDirectory(std::uint32_t version);
    };

    explicit CFBFile(std::shared_ptr<IFile> file);
    bool Open() override;
    bool Hash(Hasher& hasher) override;
    // No size rule for this container.
    bool CheckSignatureSize(std::uint64_t length) override;
    // The stream named 0x05 "DigitalSignature" that comes first in digest order; null
    // when there is none.
    std::unique_ptr<IFile> GetSignature() override;
    // A view of a directory entry's stream; null for an index past the directory.
    std::shared_ptr<CFBStream> OpenStream(std::uint32_t index);

    std::shared_ptr<CFBFileImpl> impl;
};

// The bytes of a stream: regular sectors through the FAT when forced or when the stream
// is 4096 bytes or longer, else 64-byte mini sectors of the mini stream.
class CFBStream : public IFile {
public:
    // `owner` shares ownership of `impl`; the implementation's own mini stream has none.
    CFBStream(std::shared_ptr<CFBFile::CFBFileImpl> owner, CFBFile::CFBFileImpl* impl,
              std::uint32_t start, std::uint64_t size, bool forceRegular);
    bool GetSize(std::uint64_t& size) override;
    bool ReadBytes(std::uint64_t offset, void* buffer, std::uint64_t length) override;
    bool Regular() const { return regular_; }
    // The units walked, in order; the whole chain only when it is valid.
    const std::vector<std::uint32_t>& Chain() const { return chain_; }

private:
    std::shared_ptr<CFBFile::CFBFileImpl> owner_;
    CFBFile::CFBFileImpl* impl_;
    std::uint64_t size_;
    std::uint32_t unit_;
    bool regular_;
    bool valid_ = false;
    std::vector<std::uint32_t> chain_;
};

}  // namespace Tarvex::LibTrust
