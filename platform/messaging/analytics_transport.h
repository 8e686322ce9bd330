// Analytics events: named string dimensions, sent as one flat JSON object to the
// platform's telemetry server. A server that cannot be created (or is not the maker's)
// leaves the event to the null transport, which drops it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/win/guid.h"
#include "host/win/types.h"

namespace Orvik::Analytics {

using Dimensions = std::unordered_map<std::u16string, std::u16string>;

class IFormatter {
public:
    virtual ~IFormatter() = default;
    virtual bool Format(const Dimensions& dimensions, std::u16string& out) = 0;
};

// Every value is a JSON string; each text is escaped exactly once, here.
class CJSONFormatter : public IFormatter {
public:
    bool Format(const Dimensions& dimensions, std::u16string& out) override;
};

namespace internal {

class ITransport {
public:
    virtual ~ITransport() = default;
    virtual bool Connect() = 0;
    virtual bool Send(const Dimensions& dimensions) = 0;
    virtual void Disconnect() = 0;
    virtual std::u16string GetName() const = 0;
    virtual std::int32_t GetVersion() const = 0;
};

class CBaseTransport : public ITransport {
public:
    CBaseTransport(std::u16string name, std::int32_t version) : name_(std::move(name)), version_(version) {}
    std::u16string GetName() const override { return name_; }
    std::int32_t GetVersion() const override { return version_; }

private:
    std::u16string name_;
    std::int32_t version_;
};

}  // namespace internal

class CNullTransport : public internal::CBaseTransport {
public:
    CNullTransport() : CBaseTransport(u"NULL-Pattern", 1) {}
    bool Connect() override { return true; }
    bool Send(const Dimensions&) override { return true; }
    void Disconnect() override {}
};

// The telemetry server over COM. It is created only through the checked creation: an
// untrusted server gets no event, and there is no unchecked second try.
class CLegacyTransport : public internal::CBaseTransport {
public:
    explicit CLegacyTransport(const GUID& clsid = GUID{});
    bool Connect() override;
    bool Send(const Dimensions& dimensions) override;
    void Disconnect() override {}

private:
    GUID clsid_;
    std::unique_ptr<IFormatter> formatter_;
};

class CSDKConnector {
public:
    virtual ~CSDKConnector() = default;
    virtual bool Connect();
    virtual bool Send(Dimensions& dimensions);
    virtual void Disconnect();
    virtual void ChooseTransport();

private:
    std::shared_ptr<internal::ITransport> transport_;
};

namespace internal {

class CTracker {
public:
    explicit CTracker(std::u16string type);
    virtual ~CTracker();
    virtual void Send();
    virtual void Set(const std::u16string& name, const std::u16string& value);

    const Dimensions& dimensions() const;

    struct _Impl;

private:
    std::unique_ptr<_Impl> impl_;
};

}  // namespace internal

namespace v2 {

class CEvent : public internal::CTracker {
public:
    explicit CEvent(const char16_t* unique_identifier);

    CEvent& Add(const char16_t* name, const char16_t* value);
    CEvent& Add(const std::u16string& name, const std::u16string& value);

    virtual CEvent& SetCategory(const std::u16string& value);
    virtual CEvent& SetCategory(const char16_t* value);
    virtual CEvent& SetAction(const std::u16string& value);
    virtual CEvent& SetAction(const char16_t* value);
    virtual CEvent& SetLabel(const std::u16string& value);
    virtual CEvent& SetLabel(const char16_t* value);
    virtual CEvent& SetValue(std::uint32_t value);
};

}  // namespace v2

// The transports tried in order for every event (the legacy one, then the null one).
// Tests may replace the list; the old one is returned.
std::vector<std::shared_ptr<internal::ITransport>> setDefaultTransports(
    std::vector<std::shared_ptr<internal::ITransport>> transports);

}  // namespace Orvik::Analytics
