// The reader of the enterprise server's answers: every kind of answer from the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "communicator/enterprise/qrc/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    std::string error;
    qrc::LookupAnswer lookup;
    if (qrc::ReadLookupAnswer(body, lookup, error)) qrc::WriteAttributes(lookup.attributes);
    qrc::StatusAnswer status;
    qrc::ReadStatusAnswer(body, status, error);
    qrc::PollAnswer poll;
    qrc::ReadPollAnswer(body, poll, error);
    qrc::ChangesAnswer changes;
    if (qrc::ReadChangesAnswer(body, changes, error)) qrc::WriteAttributes(changes.files);
    return 0;
}
