#include "host/platform/product_definitions.h"

#include <mutex>

#include "host/log/log.h"
#include "host/platform/internal.h"
#include "host/registry/store.h"

namespace host::platform {

using namespace detail;

namespace {

constexpr std::string_view kLog = "product definitions";
constexpr DWORD kFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;

LSTATUS open_key(HKEY* key) {
    return RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductDefinitionsKey, 0, nullptr, 0, KEY_READ, nullptr, key, nullptr);
}

}  // namespace

struct ProductDefinitions::Watch : std::enable_shared_from_this<Watch> {
    std::mutex mutex;
    bool stopped = false;
    HKEY key = nullptr;
    std::function<void()> on_change;

    // Under `mutex`. The registration holds the watch until it fires or the key closes.
    LSTATUS arm() {
        auto self = shared_from_this();
        LSTATUS st = host::registry::notify_change(key, true, kFilter, [self] { self->fired(); });
        if (st == ERROR_KEY_DELETED) {
            // Someone deleted the whole key: make it again and watch the new one.
            RegCloseKey(key);
            key = nullptr;
            st = open_key(&key);
            if (st == ERROR_SUCCESS) st = host::registry::notify_change(key, true, kFilter, [self] { self->fired(); });
        }
        return st;
    }

    void fired() {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopped) return;
        // Watch again before telling: a change from here on fires again, and one in
        // between is covered by the refresh that follows.
        if (LSTATUS st = arm()) host::log::error(kLog, "cannot watch the definitions any more: error " + std::to_string(st));
        on_change();
    }
};

ProductDefinitions::ProductDefinitions() = default;

ProductDefinitions::~ProductDefinitions() { stop(); }

std::u16string ProductDefinitions::response(std::u16string_view id) const {
    if (!usable_name(id)) return {};
    std::u16string value = read_text(kProductDefinitionsKey, id).value_or(u"");
    JsonBuffer b;
    JsonWriter w(b);
    w.StartObject();
    write_key(w, u"id");
    write_string(w, id);
    write_key(w, u"value");
    write_string(w, value);
    w.EndObject();
    return text_of(b);
}

LSTATUS ProductDefinitions::watch(std::function<void()> on_change) {
    stop();
    auto w = std::make_shared<Watch>();
    w->on_change = std::move(on_change);
    std::lock_guard<std::mutex> lock(w->mutex);
    LSTATUS st = open_key(&w->key);
    if (st == ERROR_SUCCESS) st = w->arm();
    if (st != ERROR_SUCCESS) {
        if (w->key) RegCloseKey(w->key);
        w->key = nullptr;
        return st;
    }
    watch_ = w;
    return ERROR_SUCCESS;
}

void ProductDefinitions::stop() {
    if (!watch_) return;
    HKEY key;
    {
        std::lock_guard<std::mutex> lock(watch_->mutex);  // waits for a running on_change
        watch_->stopped = true;
        key = watch_->key;
        watch_->key = nullptr;
    }
    if (key) RegCloseKey(key);  // ends the registration (its callback sees `stopped`)
    watch_.reset();
}

}  // namespace host::platform
