/*
 * Extracts a shortcut's target in one pass, run by the constructor. parse checks the header, skips
 * the ID list, then tries the link information and turns to the string data only if that gave no
 * path. The steps share the position of file_ and the flags in link_flags_, so each must leave the
 * file at the start of the next section.
 */
#include "reputation/utils/lnk_file.h"

#include <cstring>
#include <vector>

#include "host/path/pathapi.h"
#include "host/text/utf.h"

namespace Rvn {

namespace {
constexpr std::uint32_t kHeaderSize = 76;
constexpr std::array<std::uint8_t, 16> kShellLinkClass = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                         0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr std::uint32_t kHasLinkTargetIdList = 0x1, kHasLinkInfo = 0x2, kHasName = 0x4, kHasRelativePath = 0x8,
                        kIsUnicode = 0x80;
constexpr std::uint32_t kDirectory = 0x10;
// Bounds the buffer that a size field in the file can make read_link_info allocate.
constexpr std::uint32_t kMaxLinkInfo = 2048;
constexpr std::uint16_t kMaxRelativePath = 4096;

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The zero-terminated narrow text at `offset`, cut at the end of `block`.
std::string text_at(const std::vector<std::uint8_t>& block, std::uint32_t offset) {
    // An offset outside the block gives empty text instead of an error, and strnlen stops at the
    // block's end when no terminator follows.
    if (offset >= block.size()) return {};
    auto* start = reinterpret_cast<const char*>(block.data() + offset);
    std::size_t max = block.size() - offset;
    return std::string(start, strnlen(start, max));
}
}  // namespace

// file_ opens link_path_, not the parameter, which has been moved from by then; this relies on
// link_path_ being declared before file_.
CLnkFile::CLnkFile(std::u16string link_path) : link_path_(std::move(link_path)), file_(link_path_) {
    valid_ = parse();
    // read_link_info can set the target and still fail on its last seek.
    if (!valid_) target_.clear();
}

// A short read counts as failure, so callers never work on a partly filled field.
bool CLnkFile::read_exact(void* buffer, std::uint32_t length) {
    std::uint32_t got = 0;
    return file_.Read(buffer, length, &got) && got == length;
}

bool CLnkFile::parse() {
    if (!read_exact(&header_size_, 4) || header_size_ != kHeaderSize) return false;
    if (!read_exact(class_id_.data(), 16) || class_id_ != kShellLinkClass) return false;
    // Mask 0x7E leaves out the ID list and Unicode bits, as neither yields a path here: flags of
    // 0x81 are refused.
    if (!read_exact(&link_flags_, 4) || (link_flags_ & 0x7E) == 0) return false;
    if (!read_exact(&file_attributes_, 4) || (file_attributes_ & kDirectory)) return false;
    // Only 28 bytes of the header have been read; this skips the other 48.
    if (!file_.Seek(kHeaderSize)) return false;
    if (link_flags_ & kHasLinkTargetIdList) {
        std::uint16_t list_size = 0;
        // list_size does not count its own two bytes, so the skip starts behind them.
        if (!read_exact(&list_size, 2) || !file_.Seek(file_.GetPosition() + list_size)) return false;
    }
    if ((link_flags_ & kHasLinkInfo) && !read_link_info()) return false;
    if (!target_.empty()) return true;
    if ((link_flags_ & 0x7C) == 0) return false;
    // read_string_data also succeeds when there is no relative path, hence the test for an empty
    // target.
    return read_string_data() && !target_.empty();
}

bool CLnkFile::read_link_info() {
    std::uint64_t start = file_.GetPosition();
    std::uint8_t head[28];
    if (!read_exact(head, sizeof head)) return false;
    std::uint32_t info_size = le32(head), header_size = le32(head + 4), flags = le32(head + 8);
    std::uint32_t base_offset = le32(head + 16), suffix_offset = le32(head + 24);
    if (info_size <= 4 || info_size > kMaxLinkInfo || info_size < header_size || !(flags & 1)) return false;
    if (header_size >= 36) {
        std::uint32_t unused = 0;
        if (!read_exact(&unused, 4)) return false;
        if (header_size == 36 && !read_exact(&unused, 4)) return false;
    }
    std::vector<std::uint8_t> block(info_size);
    // The offsets count from the start of the link information, so the whole of it is read again
    // from there.
    if (!file_.Seek(start) || !read_exact(block.data(), info_size)) return false;
    std::string text = text_at(block, base_offset) + text_at(block, suffix_offset);
    // The ANSI code page is UTF-8 here.
    target_ = host::text::to_utf16(text);
    // Moves to the next section by the declared size, wherever the reads ended.
    return file_.Seek(start + info_size);
}

bool CLnkFile::read_string_data() {
    if (link_flags_ & kHasName) {
        std::uint16_t count = 0;
        if (!read_exact(&count, 2)) return false;
        // The count is in characters: a name of 6 takes 12 bytes in Unicode and 6 otherwise.
        std::uint64_t skip = (link_flags_ & kIsUnicode) ? 2ull * count : count;
        if (!file_.Seek(file_.GetPosition() + skip)) return false;
    }
    if (!(link_flags_ & kHasRelativePath)) return true;
    std::uint16_t count = 0;
    if (!read_exact(&count, 2) || count == 0 || count > kMaxRelativePath) return false;
    std::u16string relative;
    if (link_flags_ & kIsUnicode) {
        relative.resize(count);
        if (!read_exact(relative.data(), 2u * count)) return false;
    } else {
        std::string narrow(count, '\0');
        if (!read_exact(narrow.data(), count)) return false;
        narrow.resize(strnlen(narrow.data(), count));
        relative = host::text::to_utf16(narrow);
    }
    // This finds "..\" as well as ".\". A path with neither, such as "tool.exe", becomes the
    // target unchanged.
    if (relative.find(u".\\") == std::u16string::npos) {
        target_ = relative;
        return true;
    }
    auto slash = link_path_.rfind(u'\\');
    // A link "C:\links\a.lnk" with "..\bin\tool.exe" gives "C:\links\..\bin\tool.exe", which
    // resolves to "C:\bin\tool.exe".
    std::u16string joined =
        (slash == std::u16string::npos ? std::u16string() : link_path_.substr(0, slash)) + u"\\" + relative;
    std::u16string prefixed = u"\\\\?\\" + joined;
    DWORD need = GetFullPathNameW(prefixed.c_str(), 0, nullptr, nullptr);
    if (need == 0) return false;
    std::u16string full(need, u'\0');
    DWORD len = GetFullPathNameW(joined.c_str(), need, full.data(), nullptr);
    // On a buffer that is too small the call returns the size it needs, so a result of need or
    // more means nothing usable was written.
    if (len == 0 || len >= need) return false;
    full.resize(len);
    if (full.rfind(u"\\\\?\\", 0) == 0) full.erase(0, 4);
    target_ = full;
    return true;
}

}  // namespace Rvn
