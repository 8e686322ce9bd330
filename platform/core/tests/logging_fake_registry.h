// A registry for the logging seams, for the tests and their child program.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/logging_platform.h"

namespace logging_fake_registry {

// A registry for the logging seams: values by (path, name), the same for plain and
// scrambled reads unless a scrambled value is set; counts the reads.
class FakeRegistry : public ETWLogging::internal::LoggingRegistry {
public:
    // Tests fill these maps directly. Lookups match path and name exactly, case included, and
    // ignore the HKEY, so the same path under two roots shares its values.
    std::map<std::u16string, std::map<std::u16string, DWORD>> dwords;
    std::map<std::u16string, std::map<std::u16string, std::u16string>> strings;
    std::map<std::u16string, std::map<std::u16string, GUID>> guids;
    // Kept apart from dwords so that a plain and a scrambled read of the same path can give
    // different answers.
    std::map<std::u16string, DWORD> scrambled_mechanism;  // path → "Logging Mechanism"
    int reads = 0;

    // A path counts as a key once one of the maps has an outer entry for it, even with no values
    // under it. The check itself adds nothing to reads.
    bool has(std::u16string_view path) const {
        std::u16string p(path);
        return dwords.count(p) || strings.count(p) || guids.count(p) || scrambled_mechanism.count(p);
    }
    bool plain_key_exists(HKEY, std::u16string_view path) override {
        ++reads;
        return has(path);
    }
    std::optional<DWORD> plain_dword(HKEY, std::u16string_view path, std::u16string_view name) override {
        ++reads;
        // Uses find because operator[] would insert an empty entry and make has() report a key
        // that no test set.
        auto k = dwords.find(std::u16string(path));
        if (k == dwords.end()) return std::nullopt;
        auto v = k->second.find(std::u16string(name));
        return v == k->second.end() ? std::nullopt : std::optional<DWORD>(v->second);
    }
    bool scrambled_key_exists(HKEY root, std::u16string_view path) override { return plain_key_exists(root, path); }
    std::optional<DWORD> scrambled_dword(HKEY root, std::u16string_view path, std::u16string_view name) override {
        // This name is answered from scrambled_mechanism with no fallback, so a value set in
        // dwords is not seen here. Other names go to plain_dword, which does its own counting, so
        // a call adds one to reads either way.
        if (name == u"Logging Mechanism") {
            ++reads;
            auto it = scrambled_mechanism.find(std::u16string(path));
            return it == scrambled_mechanism.end() ? std::nullopt : std::optional<DWORD>(it->second);
        }
        return plain_dword(root, path, name);
    }
    std::optional<std::u16string> scrambled_string(HKEY, std::u16string_view path, std::u16string_view name) override {
        ++reads;
        auto k = strings.find(std::u16string(path));
        if (k == strings.end()) return std::nullopt;
        auto v = k->second.find(std::u16string(name));
        return v == k->second.end() ? std::nullopt : std::optional<std::u16string>(v->second);
    }
    std::optional<GUID> scrambled_guid(HKEY, std::u16string_view path, std::u16string_view name) override {
        ++reads;
        auto k = guids.find(std::u16string(path));
        if (k == guids.end()) return std::nullopt;
        auto v = k->second.find(std::u16string(name));
        return v == k->second.end() ? std::nullopt : std::optional<GUID>(v->second);
    }
};

// Installs a registry fake for the life of the object.
class RegistryScope {
public:
    // By the time the body runs r has been moved from, so the body must use fake_.
    explicit RegistryScope(std::shared_ptr<FakeRegistry> r) : fake_(std::move(r)) {
        old_ = ETWLogging::internal::set_logging_registry(fake_);
    }
    // Puts back what set_logging_registry returned at construction, so nested scopes must end in
    // reverse order.
    ~RegistryScope() { ETWLogging::internal::set_logging_registry(old_); }
    FakeRegistry& fake() { return *fake_; }

private:
    std::shared_ptr<FakeRegistry> fake_;
    std::shared_ptr<ETWLogging::internal::LoggingRegistry> old_;
};

}  // namespace logging_fake_registry
