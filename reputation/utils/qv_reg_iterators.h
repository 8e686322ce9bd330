// Iterators over the value names and the subkey names of an open registry key, for the
// background scan's walks of per-user data. The factories throw the iterator exceptions
// when the key cannot be asked; a later enumeration error only ends the loop:
//   for (auto it = make_reg_key_iterator(key); it->error == 0; it->next()) use(it->name);
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "host/registry/registry.h"
#include "reputation/utils/qv_exception.h"

namespace Rvn {

class CQvRegValueIterator;
class CQvRegKeyIterator;
std::unique_ptr<CQvRegValueIterator> make_reg_value_iterator(HKEY key);
std::unique_ptr<CQvRegKeyIterator> make_reg_key_iterator(HKEY key);

struct CQvRegValueIteratorException : CQvException {
    CQvRegValueIteratorException(std::int32_t l, std::int32_t e) : CQvException(l, "QvRegIterators", "RegValueIterator", e) {}
};
struct CQvRegKeyIteratorException : CQvException {
    CQvRegKeyIteratorException(std::int32_t l, std::int32_t e) : CQvException(l, "QvRegIterators", "RegKeyIterator", e) {}
};

class CQvRegNameIterator {
public:
    HKEY key = nullptr;
    // 0 while `name` is current, 259 at the end, another Win32 error otherwise.
    std::int32_t error = 0;
    std::uint32_t index = 0;
    const char16_t* name() const { return name_.data(); }
    void next();

protected:
    CQvRegNameIterator(HKEY k, bool subkeys) : key(k), subkeys_(subkeys) {}
    // Sizes the name buffer and enumerates item 0; leaves any error in `error`.
    void start();
    friend std::unique_ptr<CQvRegValueIterator> make_reg_value_iterator(HKEY key);
    friend std::unique_ptr<CQvRegKeyIterator> make_reg_key_iterator(HKEY key);
    std::vector<char16_t> name_;
    bool subkeys_;
};

class CQvRegValueIterator : public CQvRegNameIterator {
public:
    explicit CQvRegValueIterator(HKEY k) : CQvRegNameIterator(k, false) {}
};
class CQvRegKeyIterator : public CQvRegNameIterator {
public:
    explicit CQvRegKeyIterator(HKEY k) : CQvRegNameIterator(k, true) {}
};

// Positioned on the first item (error 259 when there is none). Throw the iterator
// exception with the key's error when the key cannot be asked (null, closed, missing).
std::unique_ptr<CQvRegValueIterator> make_reg_value_iterator(HKEY key);
std::unique_ptr<CQvRegKeyIterator> make_reg_key_iterator(HKEY key);

}  // namespace Rvn
