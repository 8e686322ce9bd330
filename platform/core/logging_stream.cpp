/*
 * Collects the values of one log statement in a UTF-16 buffer and hands the finished line to the
 * logger when the stream object is destroyed. The number and pointer overloads format to narrow
 * text first, which the string_view overload converts from UTF-8 and appends.
 */
#include "platform/core/logging_stream.h"

#include <sstream>

#include "host/text/utf.h"

namespace xlogger {

ostream::ostream(const WCHAR* file, const WCHAR* function, INT line, ETWLogging::LogLevel level)
    : file_(file), function_(function), line_(line), level_(level) {}

ostream::~ostream() {
    // The logger is looked up only here, so if there is none at this moment the collected text is
    // dropped.
    if (ETWLogging::LoggerFront* front = ETWLogging::get_logger()) {
        buf_.text().push_back(u'\0');
        ETWLogging::write_log_text(front, file_, function_, line_, level_, buf_.text().c_str());
    }
}

ostream& ostream::operator<<(std::u16string_view s) {
    buf_.text() += s;
    return *this;
}
// A null pointer is logged as (null), because a string_view must not be built from one.
ostream& ostream::operator<<(const char16_t* s) { return *this << std::u16string_view(s ? s : u"(null)"); }
ostream& ostream::operator<<(std::string_view s) { return *this << host::text::to_utf16(s); }
ostream& ostream::operator<<(const char* s) { return *this << std::string_view(s ? s : "(null)"); }
ostream& ostream::operator<<(char16_t c) {
    buf_.text() += c;
    return *this;
}
ostream& ostream::operator<<(char c) { return *this << std::string_view(&c, 1); }
ostream& ostream::operator<<(bool v) { return *this << (v ? u"1" : u"0"); }
ostream& ostream::operator<<(long long v) { return *this << std::to_string(v); }
ostream& ostream::operator<<(unsigned long long v) { return *this << std::to_string(v); }
ostream& ostream::operator<<(double v) {
    std::ostringstream s;
    s << v;
    return *this << s.str();
}
ostream& ostream::operator<<(const void* p) {
    std::ostringstream s;
    s << p;
    return *this << s.str();
}

}  // namespace xlogger
