/*
 * Formats log lines and passes them to one process-wide sink. log_entry_v drops a line without a
 * sink or below the minimum level; otherwise format_to_buffer_v builds the text and to_host adds
 * level and location.
 */
#include "vazavozer/base/log.h"

#include <atomic>

namespace keelbase::v1 {
namespace {

std::atomic<log_sink_fn> g_sink{nullptr};

constexpr std::size_t small_line = 2048;

struct line_target {
    const log_site* site;
    std::uint8_t level;
    log_sink_fn sink;
};

void to_host(void* context, const char16_t* text, std::size_t length) {
    auto* t = static_cast<line_target*>(context);
    t->sink(t->level, t->site->line, t->site->file, t->site->function, text, length);
}

}  // namespace

void set_log_sink(log_sink_fn sink) noexcept { g_sink.store(sink, std::memory_order_release); }
log_sink_fn log_sink() noexcept { return g_sink.load(std::memory_order_acquire); }

void format_to_buffer_v(text_sink_fn sink, void* context, std::u16string_view format, format_args args) {
    char16_t small[small_line];
    int n = host::text::vsnformat(small, small_line, format, args);
    if (n >= 0) {
        // The text lives in a local buffer, so it is valid only during the sink call.
        sink(context, small, static_cast<std::size_t>(n));
        return;
    }
    // Did not fit: the whole line, once more, on the heap. Never a cut line.
    std::u16string large = host::text::vformat(format, args);
    sink(context, large.c_str(), large.size());
}

void log_entry_v(const log_site& site, std::uint8_t level, format_args args) {
    // Loaded once, so a concurrent set_log_sink(null) cannot clear the pointer between the test
    // and the call.
    log_sink_fn sink = log_sink();
    if (!sink || !level_written(level)) return;
    line_target t{&site, level, sink};
    format_to_buffer_v(to_host, &t, site.format, args);
}

}  // namespace keelbase::v1
