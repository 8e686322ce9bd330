// The scanner's result records: each made here with one reference and destroyed by its
// own release, so the memory goes back to this library's heap.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "reputation/engine/rules/rules_host.h"
#include "reputation/server/scanner/ztk_scanner.h"

namespace Rvn {
class IRvnBaseObject;
}

namespace Ztk::Client {

template <class Base>
class Counted : public Base {
public:
    std::uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    std::uint32_t Release() override {
        const std::uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }
    virtual ~Counted() = default;

private:
    std::atomic<std::uint32_t> refs_{1};
};

class ScannerResultImpl final : public Counted<IZtkScanner::ScannerResult> {};

class EvalRuleImpl final : public Counted<IZtkScanner::EvalRule> {
public:
    // Releasing the first record releases the chain.
    ~EvalRuleImpl() override;
};

// An update record with its count and the rule id text it points at.
class RepProviderUpdateInfoImpl : public Rvn::IReferenceCounted {
public:
    std::uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    std::uint32_t Release() override;

    Rvn::ReputationUpdateRecord record{};

protected:
    // Made as an adapter only: the release deletes one.
    RepProviderUpdateInfoImpl();
    ~RepProviderUpdateInfoImpl() = default;
    void set_rule_id(std::uint32_t rule_id);
    void set_scanner_text(const std::u16string& text);

private:
    std::atomic<std::uint32_t> refs_{1};
    std::string rule_id_text_;
};

class UpdateInfoAdapter final : public RepProviderUpdateInfoImpl {
public:
    static UpdateInfoAdapter* from_result(const IZtkScanner::ScannerResult& result);
    static UpdateInfoAdapter* from_evaluation(const IZtkScanner::EvalRule& evaluation,
                                              const IZtkScanner::ScannerResult& result, Rvn::IRvnBaseObject& target);
};

class ScannerResultListImpl final : public Counted<IZtkScanner::ScannerResultList> {
public:
    ~ScannerResultListImpl() override;
    // The list takes a reference of its own.
    void append(RepProviderUpdateInfoImpl* record);

private:
    std::vector<RepProviderUpdateInfoImpl*> owned_;
    std::vector<const Rvn::ReputationUpdateRecord*> pointers_;
};

class ProfilerResultImpl final : public Counted<IZtkScanner::ProfilerResult> {
public:
    ~ProfilerResultImpl() override {
        if (bag) bag->Release();
    }
};

// A new scan result: versions {16, 0.0.0.0}, all else zero.
ScannerResultImpl* new_scan_result();
// The executor's records as a chain into `out` (untouched when there are none or `out`
// is null).
void build_evaluation_chain(const std::vector<Rvn::BetaRuleRecord>& records, IZtkScanner::EvalRule** out);
// Item 0 from the result, then one item per evaluation. Takes over the caller's
// references to the result and to the first evaluation.
ScannerResultListImpl* build_result_list(Rvn::IRvnBaseObject& target, IZtkScanner::ScannerResult* result,
                                         IZtkScanner::EvalRule* first);
// "Ztk/Suspect.<rule>!<12 hex>" and its kin; empty for reputation 0 or 50 or rule 0.
std::string scanner_text(Rvn::IRvnBaseObject& target, std::uint32_t reputation, std::uint32_t rule_id);

}  // namespace Ztk::Client
