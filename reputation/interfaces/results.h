// The result object of reputation queries, the back-office services object and the
// event model's exception.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

#include "reputation/interfaces/rvn_provider.h"

namespace rvn_provider {
class RvnScanner;
}

class RvnResultImpl final : public IRvnProviderV1::Result {
public:
    // A new result: code 0xC0300020, all else empty, one reference.
    static RvnResultImpl* create();

    std::uint32_t AddRef() override;
    std::uint32_t Release() override;
    void Clear() override;
    void DeletingDestructor() override;

private:
    RvnResultImpl() = default;
    ~RvnResultImpl() = default;
    std::atomic<std::uint32_t> refs_{1};
};

namespace NReputation {
// Carries a module result number from the event model to the interface boundary.
class Exception : public std::exception {
public:
    explicit Exception(std::int32_t number) : number_(number) {}
    Exception(const Exception&) = default;
    std::int32_t number() const { return number_; }
    const char* what() const noexcept override { return ""; }

private:
    std::int32_t number_;
};
}  // namespace NReputation

namespace rvn_provider {

class BOServices final : public IRvnBOServices {
public:
    explicit BOServices(RvnScanner* provider) : provider_(provider) {}
    void DeletingDestructor() override { delete this; }
    void DataProviderHost(void* out_shared_reference) override;
    void StorePointer(void* value) override { stored_ = value; }
    void* FetchPointer() override { return stored_; }
    std::uint32_t ProductIdentifier() override;
    const char16_t* HostVersion() override;

private:
    RvnScanner* provider_;
    void* stored_ = nullptr;
};

}  // namespace rvn_provider
