/*
 * Makes messages that each own a name, a sender, user data and a header, and provides static
 * helpers that read and change such headers. A new message's header starts as a copy of one
 * constant template, and the constructor then fills in the total length from the three strings.
 * When no sender is given, create uses this module's file name. The header helpers accept null
 * pointers.
 */
#include "platform/messaging/message.h"

#include <cstring>
#include <limits>

#include "host/loader/loader.h"
#include "host/win/errors.h"
#include "platform/messaging/module_status.h"

namespace Orvik {
namespace {

constexpr MessageHeader make_template() {
    MessageHeader h{};
    h.kind = 1;
    h.version = 2;
    h.extension.code = 11;
    h.extension.size = 8;
    return h;
}
constexpr MessageHeader kTemplate = make_template();

}  // namespace

const MessageHeader& MessageHeader::headerTemplate() { return kTemplate; }

bool MessageHeader::isFlagSet(const MessageHeader* header, unsigned bit) {
    // Shifting a 32-bit value by 32 or more is undefined, so such bits count as not set. Bit 3
    // tests mask 8.
    if (!header || bit > 31) return false;
    return (header->flags & (1u << bit)) != 0;
}

void MessageHeader::setFlag(MessageHeader* header, unsigned bit) {
    if (header && bit <= 31) header->flags = header->flags | (1u << bit);
}

void MessageHeader::clearFlag(MessageHeader* header, unsigned bit) {
    if (header && bit <= 31) header->flags = header->flags & ~(1u << bit);
}

void MessageHeader::clearReplyRoute(MessageHeader* header) {
    if (header) header->reply_route = 0;
}

void MessageHeader::copyFrom(MessageHeader* destination, const MessageHeader* source) {
    if (!destination) return;
    // Written first so that a null source yields the plain template. The two headers must be
    // separate objects, because `source` is read after this.
    std::memcpy(destination, &kTemplate, kSize);
    if (!source) return;
    if (source->version == 2) {
        std::memcpy(destination, source, kSize);
        return;
    }
    // An older header ends before the extension: keep the template's extension, so the
    // session is 0, and count the 8 bytes it adds.
    std::memcpy(destination, source, kVersion1Size);
    // A total of 120 becomes 128.
    destination->total_length = destination->total_length + 8;
    destination->version = 2;
}

const MessageHeaderExtension* MessageHeader::getExtension(const MessageHeader* header, unsigned version) {
    // Both the version asked for and the header's own must be 2. The result points into `header`
    // and lives no longer than it.
    if (!header || version != 2 || header->version != 2) return nullptr;
    return &header->extension;
}

namespace detail {

std::uint32_t messageTotalLength(std::size_t name_units, std::size_t sender_units, std::size_t data_units) {
    // Summing in 64 bits lets the cap below work where size_t has 32. Lengths 5, 3 and 10 give 114
    // + 2 * 18 = 150.
    const std::uint64_t units = static_cast<std::uint64_t>(name_units) + sender_units + data_units;
    const std::uint64_t total = 114 + 2 * units;
    return total > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                              : static_cast<std::uint32_t>(total);
}

std::u16string moduleFileNameOfPath(std::u16string_view path) {
    // A path without a backslash is returned whole; one ending in a backslash gives an empty name.
    const auto slash = path.find_last_of(u'\\');
    return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace detail

Message::Message(std::u16string name, std::u16string sender, std::u16string user_data)
    : name_(std::move(name)),
      sender_(std::move(sender)),
      user_data_(std::move(user_data)),
      header_(std::make_unique<MessageHeader>(kTemplate)) {
    // Measures the members, since the parameters have been moved from.
    header_->total_length = detail::messageTotalLength(name_.size(), sender_.size(), user_data_.size());
}

Message::~Message() = default;

Message::Ptr_t Message::create(const std::u16string& name, const std::u16string& sender,
                               const std::u16string& user_data) {
    // Worked out once, on the first call, even if that call names a sender.
    static const std::u16string default_sender = currentModuleFileName();
    Ptr_t result;
    callNoThrow([&] {
        result = std::make_shared<Message>(name, sender.empty() ? default_sender : sender, user_data);
        return MODULE_STATUS_SUCCESS;
    });
    return result;
}

std::u16string currentModuleFileName() {
    HMODULE module = nullptr;
    // This function's own address selects the module containing it, which may be a DLL and not the
    // executable. The reference count stays unchanged, so nothing is released.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&currentModuleFileName), &module))
        return {};
    char16_t path[260] = {};
    // Cleared so that an error left by an earlier call is not taken for a failure of the next one.
    SetLastError(0);
    GetModuleFileNameW(module, path, 260);
    if (GetLastError() != 0) return {};
    std::size_t n = 0;
    while (n < 260 && path[n] != 0) ++n;
    return detail::moduleFileNameOfPath(std::u16string_view(path, n));
}

}  // namespace Orvik
