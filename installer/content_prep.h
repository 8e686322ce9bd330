// placeholder
#pragma once

namespace halvo::detail {
void ensure_compatible_content();
void enable_vq_static_dat_content();
}  // namespace halvo::detail
