// The scan log handlers: result handlers that write tab-separated rows into the scan logs
// of their kind (0 and 1 on-access, 2 on-demand, 4 on-demand performance), each row after
// the writer's date and time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "service/onaccess/scan_result_queue.h"
#include "service/results/result_handler.h"
#include "service/results/scan_log_writer.h"

namespace halvo {

// Kinds 0 and 1 make the on-access handler ("oas scan logger"), 2 the on-demand handler
// ("ods scan logger"), 4 the performance handler ("ods performance logger"); any other
// kind nothing (the writer is then dropped). The writer goes to get_log_writer with an
// empty log id.
std::unique_ptr<IScanResultHandler> make_scan_log_handler(std::uint32_t kind, std::unique_ptr<log_writer> writer = {});

// The on-access handler of kind 1 as the scan queue takes it: its OnResult writes a
// single scanner's detection (HandleDetection).
std::shared_ptr<IScanLogHandler> make_detection_log_handler();

// A performance handler over the kind 4 log of the given id (the file
// "ods_performance_<id>.tsv").
std::unique_ptr<IScanResultHandler> make_ods_perf_handler(std::unique_ptr<log_writer> writer,
                                                          const std::u16string& log_id);

// A text from outside (a path, an AMSI content name, a detection name) as one field of
// a row: control characters (C0, DEL, C1) become "\xHH", so a tab, carriage return or
// line feed can neither add a column nor start a row.
std::u16string escape_log_field(std::u16string_view text);

// The hard-link count of a file; 0 when it cannot be opened.
std::uint32_t file_link_count(const char16_t* path);

}  // namespace halvo
