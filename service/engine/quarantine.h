// Quarantine backups over the engine client's backup calls: one object per backup,
// opened by AVScanner::Quarantine and destroyed by its Finish.
#pragma once

#include <cstdint>
#include <string>

#include "service/engine/av_scanner.h"

namespace halvo {

class QuarantineImpl final : public RIRidudaScan::IQuarantine {
public:
    // Starts the engine backup; throws std::runtime_error("AVBackupStart failed") when
    // the engine refuses.
    QuarantineImpl(const engine::rozidizi_functions& engine, std::int32_t detect_type, std::int32_t malware_type,
                   const char16_t* detection_name, std::uint32_t value1, std::uint32_t value2, std::uint32_t value3,
                   void* pointer);
    ~QuarantineImpl() override = default;

    bool AddFile(const std::u16string& path) override;
    bool AddFileDescriptor(const std::u16string& path, int fd) override;
    bool AddRegKind2(const std::u16string& first, const std::u16string& second) override;
    bool AddRegKind3(const std::u16string& first, const std::u16string& second) override;
    bool AddRegKind4(const std::u16string& first, const std::u16string& second) override;
    bool AddRegKind5(const std::u16string& first, const std::u16string& second) override;
    bool Finish(GUID* backup_id) override;

    // The start record the object passes to AVBackupStart (exposed for tests).
    static AV_BackupStart make_start_record(std::int32_t detect_type, std::int32_t malware_type,
                                            const char16_t* detection_name, const AV_BackupUserData* user);

private:
    bool notify(std::uint32_t kind, const std::u16string& first, const std::u16string* second, int fd = -1);

    const engine::rozidizi_functions& engine_;
    AV_HBACKUP handle_ = nullptr;
};

}  // namespace halvo
