// Everything the console scanner prints besides a few literal lines: coloured result
// lines, a progress line rewritten in place, infection blocks that push it down, the
// stop question and the help page. Texts come by id from the language library.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "host/console/console.h"
#include "service/Utils/language.h"

namespace Orvik {
class JSONParser;
}

namespace halvo {

struct CmdParameterNames;

class CCmdDisplay {
public:
    // Colours (console text attributes).
    static constexpr WORD kYellow = 0xE, kLightGreen = 0xA, kLightRed = 0xC, kLightMagenta = 0xD, kDarkGreen = 0x2,
                          kBrightWhite = 0xF;

    // None (with a line on standard error) when the language library cannot be loaded.
    static std::unique_ptr<CCmdDisplay> CreateInstance();
    // Tests and the entry hand in a text source of their own.
    explicit CCmdDisplay(std::unique_ptr<shared::KolRuntimeMui> texts);
    virtual ~CCmdDisplay();

    std::u16string text(UINT id);
    // Text from outside the console (the service's item names, detection names and
    // reasons) as one printable line: its control characters escaped.
    static std::u16string outside(std::u16string_view text);
    // A line of text (then a line end), or the text alone.
    void line(const std::u16string& text);
    void print(const std::u16string& text);
    void set_colour(WORD attributes);
    // The attributes the console had when the display was made (also when it goes).
    void restore_colours();

    void show_started();
    void show_progress(const std::u16string& info, bool prompt_active);
    void show_finished(const std::u16string& info);
    void show_stopped(const std::u16string& info);
    void show_cancelled(const std::u16string& info);
    // "item_name" of the payload is the service's (Windows) path; people see the Linux one.
    void show_infection(Orvik::JSONParser& payload, const std::u16string& status_text);
    // The service's verdict on one file ("scanfile_result").
    void show_scan_file_result(std::int32_t result);
    void show_stalled();
    void show_failure();
    void show_already_running();
    void show_saved();
    void show_rootkit_result(bool sent);
    void show_stop_question();
    void show_help(const CmdParameterNames& names);
    // The stop question asked and answered from standard input: yes or not yes (no and
    // neither clear `prompt_active`).
    bool ask_stop(std::atomic<bool>& prompt_active);

private:
    COORD cursor();
    void blank_progress_line();
    void show_end(WORD colour, UINT id, const std::u16string& info);
    void coloured_lines(WORD colour, std::initializer_list<UINT> ids);

    HANDLE out_;
    std::recursive_mutex lock_;  // the display is used from the main, bus and control threads
    std::atomic<bool> output_lost_{false};
    COORD progress_pos_{0, 0};
    COORD prompt_pos_{0, 0};
    WORD initial_attributes_ = 0;
    std::unique_ptr<shared::KolRuntimeMui> texts_;
};

}  // namespace halvo
