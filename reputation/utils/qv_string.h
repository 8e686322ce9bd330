// The reputation module's narrow string class and its small text functions: UTF-8 and
// UTF-16 conversion (host/text's lossless treatment of bad input), case mapping through
// the system's tables (host/text's per-unit simple mapping) and duplication of texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "host/text/format.h"
#include "reputation/utils/qv_exception.h"

namespace Rvn {

class CQvString {
public:
    CQvString() = default;
    virtual ~CQvString();
    CQvString(const CQvString&) = delete;
    CQvString& operator=(const CQvString&) = delete;

    // The new capacity is the requested one times this, over 100.
    virtual std::uint32_t GrowthPercent() const { return 100; }
    // Makes room for `capacity` bytes keeping the first `keep`; never shrinks. Throws
    // CQvOutOfMemoryException.
    virtual void Reserve(std::uint32_t capacity, std::uint32_t keep);

    const char* c_str() const { return buffer_ ? buffer_ : ""; }
    std::uint32_t length() const { return length_; }
    std::uint32_t capacity() const { return capacity_; }

protected:
    char* buffer_ = nullptr;
    std::uint32_t capacity_ = 0;
    std::uint32_t length_ = 0;
};

// A string formatted with the Windows printf rules of host/text, from arguments packed
// with host::text::make_format_args. Throws CQvInternalException when the text cannot
// be made to fit, and Reserve's exceptions.
class CQvStringVa : public CQvString {
public:
    CQvStringVa(const char* format, std::span<const host::text::FormatArg> args);
};

// false (out unchanged) for a null text or when the buffer cannot be made.
bool Utf8ToWide(std::u16string& out, const char* text);
bool WideToUtf8(std::string& out, const char16_t* text);

std::u16string ToUpperText(const std::u16string& text);

// The folder of all users' profiles, lower-cased, with its trailing backslash: found once
// per process, on first use. The service runs as root, whose home lies outside the users'
// folder, so the folder is the parent of the Default User profile (c:\home\), which is
// also the parent of every ordinary user's home. Empty when it cannot be found.
std::u16string ToLowerProfilesFolder();
// The rule it is found by: the lower-cased profile path up to and with its last
// backslash; empty for a path without one.
std::u16string ProfilesFolderOf(std::u16string_view profile);

// A new zero-filled copy, owned by the caller (delete[]); null for a null or empty
// text or when it cannot be allocated.
char* DuplicateText(const char* text);

}  // namespace Rvn
