// Version resources of files, or of a block already in memory: one translation is
// chosen when the object is made and every string query uses it.
#pragma once

#include <cstdint>
#include <string>

#include "host/win/types.h"

namespace Rvn {

class FileVersionInfo {
public:
    // The text of "\StringFileInfo\<language><code page>\<name>" under the chosen
    // translation; false (out unchanged) when there is none.
    virtual bool GetString(std::u16string& out, const std::u16string& name) = 0;
    virtual const void* GetBlock() = 0;
    // Frees an owned block and deletes the object.
    virtual void Release() = 0;

protected:
    virtual ~FileVersionInfo() = default;
};

class FileVersionInfoImpl : public FileVersionInfo {
public:
    struct Translation {
        std::uint16_t language;
        std::uint16_t code_page;
    };

    // From a file (the system's path); the block is owned.
    explicit FileVersionInfoImpl(const std::u16string& path);
    // From a block in memory, kept alive by the caller. Its L + 4 bytes behind the
    // resource's own length L are zeroed (scratch space), so the block must be at least
    // 2 * L + 4 bytes long.
    FileVersionInfoImpl(void* block, std::uint32_t size);

    bool GetString(std::u16string& out, const std::u16string& name) override;
    const void* GetBlock() override { return block_; }
    void Release() override;

    std::uint32_t status() const { return status_; }
    const Translation* translation() const { return translation_; }

private:
    ~FileVersionInfoImpl() override;
    void choose_translation();

    const Translation* translation_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint8_t* block_ = nullptr;
    std::uint32_t status_ = 0;
    bool owns_ = false;
};

// The four fixed version numbers of a file; false when it has no usable version resource.
bool GetFileVersionNumbers(const std::u16string& path, std::uint16_t& major, std::uint16_t& minor,
                           std::uint16_t& build, std::uint16_t& revision);

}  // namespace Rvn

// The module's export: 0 and the object, or the status of a failed construction (and no
// object). The caller ends the object with Release.
extern "C" __attribute__((visibility("default"))) std::uint32_t NewFileVersionInfo(const char16_t* path,
                                                                                    Rvn::FileVersionInfo** out);
