// Stealth access over the filter library's control interface ("AvFiltControl6"): each
// operation is the control's operation of the same meaning, arguments and answer unchanged.
#pragma once

#include "reputation/utils/rvn_file_stream.h"

namespace Rvn {

template <class AvFiltControl>
class CRvnStealth final : public IRvnStealth {
  public:
    // The control is not owned: whoever obtained it releases it, after this object.
    explicit CRvnStealth(AvFiltControl* control) : control_(control) {}

    std::uint32_t Open(const char16_t* path, std::uint32_t desiredAccess, std::uint32_t shareMode,
                       std::uint32_t disposition, std::uint32_t options, std::int64_t* handle) override {
        return control_->Open(path, desiredAccess, shareMode, disposition, options, handle);
    }
    std::uint32_t GetSize(std::int64_t handle, std::uint64_t* size) override {
        return control_->GetSize(handle, size);
    }
    std::uint32_t GetPosition(std::int64_t handle, std::uint64_t* position) override {
        return control_->GetPosition(handle, position);
    }
    std::uint32_t SetPosition(std::int64_t handle, std::uint64_t position) override {
        return control_->SetPosition(handle, position);
    }
    std::uint32_t Read(std::int64_t handle, void* buffer, std::uint32_t length,
                       std::uint32_t* bytesRead) override {
        return control_->Read(handle, buffer, length, bytesRead);
    }
    std::uint32_t Write(std::int64_t handle, const void* buffer, std::uint32_t length,
                        std::uint32_t* bytesWritten) override {
        return control_->Write(handle, buffer, length, bytesWritten);
    }
    std::uint32_t Close(std::int64_t handle) override { return control_->Close(handle); }
    void Destroy() override { delete this; }

    AvFiltControl* Control() const { return control_; }

  private:
    AvFiltControl* control_;
};

}  // namespace Rvn
