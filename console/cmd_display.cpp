/*
 * Writes a scan's progress and results to the console while keeping one screen row reusable.
 * show_started remembers the row below its heading, show_progress rewrites that row, and
 * show_infection and show_end blank it before they print. The show methods hold a recursive lock
 * for a whole block of output, because calls arrive from several threads; print, line and
 * set_colour take no lock themselves. Texts are fetched by id, and a coloured block ends by going
 * back to bright white.
 */
#include "console/cmd_display.h"

#include <cstdio>

#include "console/cmd_processor.h"
#include "host/path/drives.h"
#include "host/text/utf.h"
#include "host/win/errors.h"
#include "platform/messaging/json_parser.h"
#include "service/ComponentManager/kol_log.h"

namespace halvo {

std::unique_ptr<CCmdDisplay> CCmdDisplay::CreateInstance() {
    // The failure message below is a literal because the texts fetched by id come from the very
    // library that did not load.
    auto texts = shared::KolRuntimeMui::CreateInstance(u"orqres.dll");
    if (!texts) {
        std::fputs("Fatal internal error. Contact support. Ref: Unable to create the KolRuntimeMui object.\n", stderr);
        KOL_LOG(4, u"Failed to create the Runtime MUI object.");
        return nullptr;
    }
    return std::make_unique<CCmdDisplay>(std::move(texts));
}

CCmdDisplay::CCmdDisplay(std::unique_ptr<shared::KolRuntimeMui> texts)
    : out_(GetStdHandle(STD_OUTPUT_HANDLE)), texts_(std::move(texts)) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    // The query fails when standard output is not a console screen, for example when it is
    // redirected to a file. The display is built all the same and goes on printing.
    if (GetConsoleScreenBufferInfo(out_, &info))
        initial_attributes_ = info.wAttributes;
    else
        KOL_LOG(4, u"Failed to get original console attributes: %lx", GetLastError());
}

CCmdDisplay::~CCmdDisplay() { restore_colours(); }

// Runs from the processor's Shutdown and again from the destructor; setting the same attributes
// twice changes nothing.
void CCmdDisplay::restore_colours() {
    std::lock_guard lock(lock_);
    SetConsoleTextAttribute(out_, initial_attributes_);
}

// Gives an empty string when there is no text source, so callers can join and print the result
// without a check.
std::u16string CCmdDisplay::text(UINT id) { return texts_ ? texts_->LoadString(id, 0) : std::u16string(); }

std::u16string CCmdDisplay::outside(std::u16string_view t) {
    return host::console::escape_controls(t, false);
}

// The exchange returns the old flag, so the first failed write is logged and later ones stay
// quiet.
void CCmdDisplay::print(const std::u16string& t) {
    // A reader that went away (a closed pipe) ends only the output, not the console: it
    // still follows its scan and removes what it added.
    if (!host::console::write_text(out_, t) && !output_lost_.exchange(true))
        KOL_LOG(2, u"Standard output cannot be written (%lu); following the scan without it", GetLastError());
}
void CCmdDisplay::line(const std::u16string& t) { print(t + u"\n"); }
void CCmdDisplay::set_colour(WORD attributes) { SetConsoleTextAttribute(out_, attributes); }

// Falls back to the top left corner when the output has no screen buffer to ask.
COORD CCmdDisplay::cursor() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(out_, &info)) return COORD{0, 0};
    return info.dwCursorPosition;
}

// Fills one screen width with spaces from the remembered position. The cursor does not move, so
// callers place it themselves.
void CCmdDisplay::blank_progress_line() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(out_, &info)) return;
    DWORD written = 0;
    FillConsoleOutputCharacterW(out_, u' ', static_cast<DWORD>(info.dwSize.X), progress_pos_, &written);
}

void CCmdDisplay::show_started() {
    std::lock_guard lock(lock_);
    set_colour(kLightMagenta);
    line(text(2043));
    // Taken after the heading's line end, so the first progress line lands below the heading and
    // not on it.
    progress_pos_ = cursor();
    set_colour(kBrightWhite);
}

void CCmdDisplay::show_progress(const std::u16string& info, bool prompt_active) {
    std::lock_guard lock(lock_);
    set_colour(kYellow);
    SetConsoleCursorPosition(out_, progress_pos_);
    line(info);
    // While the stop question is open the cursor goes back behind it, so that what the user types
    // appears there and not under the progress line.
    if (prompt_active) SetConsoleCursorPosition(out_, prompt_pos_);
    set_colour(kBrightWhite);
}

// Removes the progress line, then returns to where the cursor was and prints the summary there, so
// text printed below the progress line is kept.
void CCmdDisplay::show_end(WORD colour, UINT id, const std::u16string& info) {
    std::lock_guard lock(lock_);
    const COORD here = cursor();
    SetConsoleCursorPosition(out_, progress_pos_);
    blank_progress_line();
    SetConsoleCursorPosition(out_, here);
    set_colour(colour);
    line(text(id) + info);
    set_colour(kBrightWhite);
}

void CCmdDisplay::show_finished(const std::u16string& info) { show_end(kLightGreen, 2055, info); }
void CCmdDisplay::show_stopped(const std::u16string& info) { show_end(kLightRed, 2054, info); }
void CCmdDisplay::show_cancelled(const std::u16string& info) { show_end(kLightRed, 2053, info); }

void CCmdDisplay::show_infection(Orvik::JSONParser& payload, const std::u16string& status_text) {
    std::u16string item, name, type;
    // A block without an item would tell the user nothing, so it is dropped; the name and type
    // below are optional and their lines are left out when empty.
    if (!payload.readString(u"item_name", item) || item.empty()) return;
    payload.readString(u"malware_name", name);
    payload.readString(u"malware_type", type);
    std::error_code ec;
    auto linux_path = host::path::to_linux(host::WinPath(item), ec);
    // The Linux name gets back the control characters the Windows form had mapped away.
    if (!ec) item = host::text::to_utf16(linux_path.str());
    std::lock_guard lock(lock_);
    SetConsoleCursorPosition(out_, progress_pos_);
    blank_progress_line();
    line(text(2056) + outside(item));
    if (!name.empty()) line(text(2125) + outside(name));
    if (!type.empty()) line(text(2057) + outside(type));
    line(text(2058) + status_text);
    // The block took the place of the progress line. Moving the position below it keeps the next
    // show_progress from overwriting the infection.
    progress_pos_ = cursor();
}

void CCmdDisplay::show_scan_file_result(std::int32_t result) {
    // Ids of "scanfile_result" 0 (clean) to 4 (not scanned).
    static constexpr struct {
        WORD colour;
        UINT id;
    } kResults[] = {
        {kLightGreen, 2126}, {kYellow, 2127}, {kYellow, 2128}, {kLightRed, 2129}, {kLightRed, 2130}};
    // Results outside 0 to 3 share the last row: 2 gives yellow and text 2128, while 4, 9 or -1
    // give light red and text 2130.
    const auto& r = kResults[result >= 0 && result <= 3 ? result : 4];
    coloured_lines(r.colour, {r.id});
}

void CCmdDisplay::coloured_lines(WORD colour, std::initializer_list<UINT> ids) {
    std::lock_guard lock(lock_);
    set_colour(colour);
    for (UINT id : ids) line(text(id));
    set_colour(kBrightWhite);
}

void CCmdDisplay::show_stalled() { coloured_lines(kLightRed, {2044}); }
void CCmdDisplay::show_failure() { coloured_lines(kLightRed, {2045, 2046}); }
void CCmdDisplay::show_already_running() { coloured_lines(kLightRed, {2049}); }
void CCmdDisplay::show_saved() { coloured_lines(kLightRed, {2050}); }
void CCmdDisplay::show_rootkit_result(bool sent) { coloured_lines(sent ? kDarkGreen : kLightRed, {sent ? 2051u : 2052u}); }

// Remembers the position right behind the question, which show_progress needs to put the cursor
// back.
void CCmdDisplay::show_stop_question() {
    std::lock_guard lock(lock_);
    print(text(2048));
    prompt_pos_ = cursor();
    SetConsoleCursorPosition(out_, prompt_pos_);
}

// The lock is released before the blocking read, so the scan's output goes on while the question
// waits. The flag stays set when the answer is yes.
bool CCmdDisplay::ask_stop(std::atomic<bool>& prompt_active) {
    show_stop_question();
    const char16_t c = host::console::read_char(GetStdHandle(STD_INPUT_HANDLE));
    // An answer is matched by the first character of a text, which lets the language library
    // choose the letters. An empty text matches nothing.
    auto first_is = [&](UINT id) {
        auto t = text(id);
        return !t.empty() && t.front() == c;
    };
    if (first_is(2069) || first_is(2070)) return true;
    if (!(first_is(2071) || first_is(2072))) line(text(2066));
    prompt_active = false;
    return false;
}

// Option names come from the same loaded names the parser compares with, so the page shows what is
// accepted.
void CCmdDisplay::show_help(const CmdParameterNames& n) {
    std::lock_guard lock(lock_);
    line(u"");
    line(text(2029));
    line(text(2131));
    line(n.full + text(2030));
    line(n.quick + text(2120));
    line(n.custom + text(2031));
    line(n.scanfile + text(2121));
    line(n.ext + text(2032));
    line(n.rootkit + text(2033));
    line(n.hide + text(2122));
    line(n.exclude_ext + text(2123));
    line(n.exclude_path + text(2124));
    line(u"");
    line(text(2034));
    line(n.question + text(2035));
    line(n.help + text(2036));
    line(u"");
    line(text(2037));
    line(u"");
    // The examples name Linux folders: people give the console Linux paths.
    line(text(2038) + n.custom + u" /home/sample");
    line(text(2039) + n.ext + u" .exe,.txt ");
    line(text(2040) + n.full + u" " + n.ext + u" .exe");
    line(text(2078) + n.full + u" " + n.exclude_ext + u" .dll");
    line(text(2079) + n.full + u" " + n.exclude_path + u" /usr/lib/");
    line(u"");
    line(text(2132));
    line(u"");
    line(text(2133));
    for (UINT id = 2134; id <= 2139; ++id) line(text(id));
}

}  // namespace halvo
