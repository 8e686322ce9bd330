// The ransomware model as the on-access path sees it: the binding that loads the model
// library and hands it processes to watch, the detection record it reports back, and
// the state object that says whether the model is on and which model runs.
//
// The model library's binding and its state object come with the behaviour protection
// bridges (service/behaviour), which the service installs into the two seams below at
// start. Without them the seams answer "not available" (ERROR_NOT_SUPPORTED): the
// binding's initialize fails, no state object is made, and the sensor and the on-access
// scanner go on without the model.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "host/win/errors.h"
#include "host/win/types.h"

namespace halvo {

class IMessageBusSubscriber;
class IMessageBusPublisher;
class IComponent;

enum class model_type : std::uint32_t { partial_least_squares = 0, bootstrap_forest = 1 };

// One scored file change of the model, as the binding reports it.
struct hexward_detection_info {
    std::u16string target_path;
    std::u16string backup_path;  // empty when the model made none
    std::u16string sha256;       // the changing process's image hash (hexadecimal)
    std::u16string process_image_path;
    std::uint32_t process_id = 0;
    // The watched program the process belongs to (its hand-over, which children inherit);
    // 0 when not known.
    std::uint64_t program = 0;
    std::uint32_t detection = 0;  // 1 when the model convicts the change
    double score = 0;             // the model's last score, 0 when it gave none
    std::string malware_type;     // "XRG/<model>"
    std::u16string malware_name;  // "XRG/Suspect.<model>!<first 12 digits of the hash>"
    std::uint32_t model = 0;
    void* context = nullptr;  // set when the detection belongs to a user's action
};

// The model's telemetry, passed through to the library.
struct hexward_telemetry_reporters {
    std::function<void(std::uint32_t user_event, const char16_t* sha256)> user_event;
    std::function<void(std::uint32_t category, std::uint32_t operation, std::uint32_t code)> event_error;
    std::function<void(std::uint32_t state, std::uint64_t capacity, std::uint64_t used, std::uint32_t files)>
        disk_space;
};

struct hexward_settings {
    std::u16string library_path;
    std::u16string backup_folder;
    std::u16string extensions;
    std::u16string folders;
    std::uint64_t disk_limit_kb = 0;
    std::int32_t disk_percentage = 0;
    std::function<void(const hexward_detection_info&)> on_detection;
    hexward_telemetry_reporters telemetry;
    model_type model = model_type::partial_least_squares;
};

// The loaded model (its library, its sensor rules and its callback pool).
class hexward_model {
public:
    virtual ~hexward_model() = default;
    // Waits for outstanding callbacks.
    virtual void shut_down() = 0;
    // `image_fd`: the image the process executes (the start event's descriptor, lent for
    // the call), judged in place of whatever the path names by then; -1 when there is none.
    // `pidfd`: the process as the sensor saw it start (lent for the call); -1 when there is
    // none (one is taken then).
    virtual void monitor_process(std::uint32_t process_id, const std::u16string& path, int image_fd, int pidfd) = 0;
    // A start that is to be handed over, told before its answer: until the hand-over (a
    // bounded time) the process's writes wait for it, so none goes unseen. `pidfd` as for
    // monitor_process.
    virtual void expect_process(std::uint32_t process_id, int pidfd) = 0;
};

// Makes and initialises the model; an error code (Win32 category) when it cannot.
using hexward_model_factory =
    std::function<std::pair<std::error_code, std::unique_ptr<hexward_model>>(const hexward_settings&)>;

namespace detail {
inline std::mutex& hexward_seam_mutex() {
    static std::mutex m;
    return m;
}
inline hexward_model_factory& hexward_model_factory_slot() {
    static hexward_model_factory f;
    return f;
}
inline std::error_code hexward_not_available() {
    return std::error_code(static_cast<int>(ERROR_NOT_SUPPORTED), std::system_category());
}
}  // namespace detail

// Replaces the model factory (empty: "not available" again); returns the previous one.
inline hexward_model_factory set_hexward_model_factory(hexward_model_factory factory) {
    std::lock_guard lock(detail::hexward_seam_mutex());
    return std::exchange(detail::hexward_model_factory_slot(), std::move(factory));
}

// The binding: one model at most. Starting and stopping are serialised among themselves;
// the model itself is reached under a second, short-held mutex, so that a stop waiting
// for the model's callbacks (one may wait for the user) never holds up monitor_process
// on the sensor's path.
class hexward_binding {
public:
    ~hexward_binding() { shut_down(); }

    // Succeeds at once when a model runs already.
    std::error_code initialize(const hexward_settings& settings) {
        std::lock_guard lifecycle(lifecycle_mutex_);
        if (initialized()) return {};
        hexward_model_factory factory;
        {
            std::lock_guard seam(detail::hexward_seam_mutex());
            factory = detail::hexward_model_factory_slot();
        }
        if (!factory) return detail::hexward_not_available();
        auto [code, model] = factory(settings);
        if (code) return code;
        if (!model) return detail::hexward_not_available();
        std::lock_guard lock(mutex_);
        model_ = std::move(model);
        return {};
    }
    void shut_down() {
        std::lock_guard lifecycle(lifecycle_mutex_);
        std::unique_ptr<hexward_model> model;
        {
            std::lock_guard lock(mutex_);
            model = std::move(model_);
        }
        if (!model) return;
        model->shut_down();
    }
    // Nothing without a model.
    void monitor_process(std::uint32_t process_id, const std::u16string& path, int image_fd, int pidfd) {
        std::lock_guard lock(mutex_);
        if (model_) model_->monitor_process(process_id, path, image_fd, pidfd);
    }
    void expect_process(std::uint32_t process_id, int pidfd) {
        std::lock_guard lock(mutex_);
        if (model_) model_->expect_process(process_id, pidfd);
    }
    bool initialized() {
        std::lock_guard lock(mutex_);
        return model_ != nullptr;
    }

private:
    std::mutex lifecycle_mutex_;  // initialize and shut_down
    std::mutex mutex_;            // model_
    std::unique_ptr<hexward_model> model_;
};

// The model's state object: subscribes to its own topics, asks for the "hexward" product
// definition and calls the change callback (xrg state: 0 enabled, other values
// disabled; the model) whenever either changes.
class hexward_state {
public:
    virtual ~hexward_state() = default;
};

using hexward_state_callback = std::function<void(std::uint32_t xrg_state, model_type model)>;

struct hexward_state_dependencies {
    std::shared_ptr<IMessageBusSubscriber> subscriber;
    std::shared_ptr<IMessageBusPublisher> publisher;
    std::shared_ptr<IComponent> engine_client;
};

using hexward_state_factory = std::function<std::pair<std::error_code, std::unique_ptr<hexward_state>>(
    hexward_state_callback, hexward_state_dependencies)>;

namespace detail {
inline hexward_state_factory& hexward_state_factory_slot() {
    static hexward_state_factory f;
    return f;
}
}  // namespace detail

inline hexward_state_factory set_hexward_state_factory(hexward_state_factory factory) {
    std::lock_guard lock(detail::hexward_seam_mutex());
    return std::exchange(detail::hexward_state_factory_slot(), std::move(factory));
}

// The state object, or the error that kept it from being made.
inline std::pair<std::error_code, std::unique_ptr<hexward_state>> make_hexward_state(
    hexward_state_callback callback, hexward_state_dependencies dependencies) {
    hexward_state_factory factory;
    {
        std::lock_guard lock(detail::hexward_seam_mutex());
        factory = detail::hexward_state_factory_slot();
    }
    if (!factory) return {detail::hexward_not_available(), nullptr};
    return factory(std::move(callback), std::move(dependencies));
}

}  // namespace halvo
