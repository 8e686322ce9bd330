/*
 * Feeds bytes to the core library's MD5 and ignores further calls once the digest has been
 * produced.
 */
#include "reputation/utils/md5.h"

namespace Rvn {

CMD5::CMD5() { Keelbase::md5_init(&context_); }

void CMD5::Update(const void* bytes, std::uint32_t length) {
    if (finished_ || length == 0) return;
    Keelbase::md5_update(&context_, bytes, length);
}

void CMD5::Finish() {
    if (finished_) return;
    Keelbase::md5_final(&context_);
    finished_ = 1;
}

}  // namespace Rvn
