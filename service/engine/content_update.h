// Engine content: the content updater (bounded attempts, then the post-update tasks), the
// light engine object that reads point-product data, and the reader that stores the
// settings the content carries for the reputation client and the behaviour scanner.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "service/engine/engrix_interface.h"

namespace halvo {

class ISettingsManager;

// The engine's content update mode, handed to the engine unchanged.
enum class engrix_update_mode : std::uint32_t {};

// The light engine object of the post-update tasks: only point-product data is real.
class engrix_update_impl final : public IEngrixInterface {
public:
    std::u16string GetName() const override { return u"engrix_update_impl"; }
    void Shutdown() override {}
    std::error_code start_engrix_service(const std::u16string&, std::uint32_t) override { return {}; }
    using IEngrixInterface::start_engrix_service;
    bool StopEngrixService(const std::u16string&) override { return true; }
    bool get_point_product_data(std::uint32_t id, std::vector<std::uint8_t>& bytes) override;
};

class engrix_content_updater {
public:
    virtual ~engrix_content_updater() = default;
    virtual std::error_code update(std::uint32_t major, std::uint32_t minor, std::uint32_t cleanup_level,
                                   engrix_update_mode mode) = 0;
};

namespace engrix_updater {

using update_function = std::function<std::error_code(std::uint32_t major, std::uint32_t minor,
                                                      std::uint32_t cleanup_level, engrix_update_mode mode,
                                                      std::uint64_t wait_limit_ms)>;
using post_update_task = std::function<std::error_code()>;

struct record {
    std::int32_t max_attempts = 5;       // "engrix_update_max_retries"
    std::uint64_t wait_limit_ms = 30000;  // "engrix_update_wait_max_ms"
    post_update_task post_task;
    update_function update;
};

// The settings read now, the engine's update and the post-update tasks; a test passes
// its own functions.
record make(post_update_task post_task = {}, update_function update = {});
std::unique_ptr<engrix_content_updater> make_content_updater(record r);

}  // namespace engrix_updater

// After a content update: the reputation client's and the behaviour scanner's settings
// from the content, then the service's name-cache attribute reset for all files.
std::error_code engrix_post_update_task();

// Where a content update records the content's facts: "ContentMajorVersion" and
// "ContentMinorVersion" (REG_DWORD, the version the engine serves) and
// "ContentInstallDate" (REG_BINARY, 8 bytes: an OLE Automation date, local time).
inline constexpr const char16_t* kContentFactsKey = u"SOFTWARE\\Tarvex\\Orbelt\\InstallSettings\\Substitute";

// The reputation client's settings writer (it parses the JSON and stores each value as a
// protected setting). The reputation client installs it; until then storing fails.
using rvn_settings_writer = std::function<bool(ISettingsManager* manager, const std::string& json)>;
rvn_settings_writer set_rvn_settings_writer(rvn_settings_writer writer);

class DATDataManager {
public:
    virtual ~DATDataManager() = default;
    virtual bool GetSetRvnSettings(IEngrixInterface* engine, ISettingsManager* settings);
    virtual bool GetSetKestrinSettings(IEngrixInterface* engine);
    // Point-product data as narrow text, one character a byte, each backslash doubled.
    bool GetSecureContainerString(IEngrixInterface* engine, std::uint32_t id, std::string& text);
};

// Overwrites a text with zeros and releases it.
void wipe(std::string& text);

}  // namespace halvo
