/*
 * Walks the names under a registry key by index, with one loop for both subkeys and values, chosen
 * by a flag. The factories size the buffer, load the first name and throw if that fails.
 */
#include "reputation/utils/qv_reg_iterators.h"

#include "host/win/errors.h"

namespace Rvn {

void CQvRegNameIterator::start() {
    DWORD longest_subkey = 0, longest_value = 0;
    error = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, &longest_subkey, nullptr, nullptr,
                             &longest_value, nullptr, nullptr, nullptr);
    if (error != ERROR_SUCCESS) return;
    // The reported lengths leave out the terminator, hence the extra unit.
    name_.assign(std::size_t(subkeys_ ? longest_subkey : longest_value) + 1, u'\0');
    next();
}

void CQvRegNameIterator::next() {
    if (error != ERROR_SUCCESS) return;
    // The call overwrites length with the name's length, so it is set to the full buffer size each
    // time.
    DWORD length = static_cast<DWORD>(name_.size());
    if (subkeys_)
        error = RegEnumKeyExW(key, index, name_.data(), &length, nullptr, nullptr, nullptr, nullptr);
    else
        error = RegEnumValueW(key, index, name_.data(), &length, nullptr, nullptr, nullptr, nullptr);
    ++index;
}

std::unique_ptr<CQvRegValueIterator> make_reg_value_iterator(HKEY key) {
    auto it = std::make_unique<CQvRegValueIterator>(key);
    it->start();
    // An empty key is no failure: the iterator is returned already at its end.
    if (it->error != ERROR_SUCCESS && it->error != ERROR_NO_MORE_ITEMS)
        throw CQvRegValueIteratorException(__LINE__, it->error);
    return it;
}

std::unique_ptr<CQvRegKeyIterator> make_reg_key_iterator(HKEY key) {
    auto it = std::make_unique<CQvRegKeyIterator>(key);
    it->start();
    if (it->error != ERROR_SUCCESS && it->error != ERROR_NO_MORE_ITEMS)
        throw CQvRegKeyIteratorException(__LINE__, it->error);
    return it;
}

}  // namespace Rvn
