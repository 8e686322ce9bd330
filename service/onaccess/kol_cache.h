// The scan queue's verdict cache: store a verdict for a path, look one up, forget one.
// Backed by the local verdict cache library (vazavozer) when it is switched on and its
// library loads; otherwise a no-op cache whose look-ups all miss.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "vazavozer/vazavozer_abi.h"

namespace halvo {

// Verdict kinds exchanged with the library.
namespace verdict_kind {
inline constexpr std::uint32_t unknown = 0;
inline constexpr std::uint32_t clean = 1;
inline constexpr std::uint32_t dirty = 2;
}  // namespace verdict_kind

// The kind a reputation is stored as. Only certain verdicts are kept: 1 and 15 dirty,
// 85, 99 and 100 clean; "might be" answers (30, 70) and everything else unknown, so that
// a cached verdict never reads back more certain than it was.
std::uint32_t verdict_kind_of_reputation(std::uint32_t reputation);
// The reputation a cached kind stands for: clean 99, dirty 1, anything else 50.
std::uint32_t reputation_of_verdict_kind(std::uint32_t kind);

// A file's identity as its scan starts, in the library's own record.
using kol_file_identity = vazavozer_file_identity;

class kol_cache {
public:
    virtual ~kol_cache() = default;
    // Stores the verdict for the file as its scan started (`scanned`, from identify): a
    // file written since does not inherit it.
    virtual std::error_code set(const std::u16string& path, std::uint32_t reputation,
                                const kol_file_identity& scanned) = 0;
    virtual std::pair<std::error_code, std::uint32_t> get(const std::u16string& path) = 0;
    // The look-up of the file as `identify` took it from the descriptor a scan holds: the
    // path is not opened again, and a file changed since that identity finds nothing.
    virtual std::pair<std::error_code, std::uint32_t> get_identified(const std::u16string& path,
                                                                     const kol_file_identity& scanned) = 0;
    virtual void erase(const std::u16string& path) = 0;
    virtual void reserved1() {}
    virtual void reserved2() {}
    // The identity of the file a scan starts on: the scanned descriptor `fd`, or with -1 the
    // file the path names now. None when it cannot be taken: its verdict is then not stored.
    virtual std::optional<kol_file_identity> identify(const std::u16string& path, int fd) = 0;
};

class kol_cache_dummy_impl final : public kol_cache {
public:
    std::error_code set(const std::u16string&, std::uint32_t, const kol_file_identity&) override { return {}; }
    std::pair<std::error_code, std::uint32_t> get(const std::u16string&) override {
        return {std::error_code(40, std::generic_category()), verdict_kind::unknown};
    }
    std::pair<std::error_code, std::uint32_t> get_identified(const std::u16string& path,
                                                             const kol_file_identity&) override {
        return get(path);
    }
    void erase(const std::u16string&) override {}
    std::optional<kol_file_identity> identify(const std::u16string&, int) override { return std::nullopt; }
};

struct kol_cache_config {
    std::u16string library_path;
    std::u16string data_path;
    bool enabled = true;
};

// The configuration from the install folder, the data folder and
// "vazavozer_caching_enabled".
kol_cache_config make_kol_cache_config();
// The library when enabled and it loads (after its signature verified), else the no-op
// cache.
std::unique_ptr<kol_cache> make_kol_cache(const kol_cache_config& config);
// The error code of a library result: its code in the category of its index (an index
// above 5 counts as 0). Messages come from the loaded library, "no module" without one.
std::error_code make_vazavozer_error(std::uint64_t result);

}  // namespace halvo
