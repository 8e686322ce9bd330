// The console scanner's processor: the command line, then the scan requests over the
// message bus and the following of the service's broadcasts.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "console/cmd_display.h"
#include "host/bus/identity.h"
#include "host/win/types.h"

namespace Orvik {
class JSONParser;
}

namespace halvo {

class IMessageBusPublisher;
class IMessageBusSubscriber;

// The option names: English defaults, replaced by the language library's texts.
struct CmdParameterNames {
    std::u16string question = u"/?", help = u"/HELP", full = u"/FULL", quick = u"/QUICK", custom = u"/CUSTOM",
                   registry = u"/REGISTRY", rootkit = u"/ROOTKIT", scanfile = u"/SCANFILE", remdrives = u"/REMDRIVES",
                   recursive = u"/RECURSIVE", sub = u"/SUB", unzip = u"/UNZIP", version = u"/VERSION",
                   winmem = u"/WINMEM", clean = u"/CLEAN", del = u"/DEL", ext = u"/EXT", hide = u"/HIDE",
                   exclude_ext = u"/EXCLUDEEXT", exclude_path = u"/EXCLUDEPATH";
    // Every name with its code, in the order the option map takes them.
    std::vector<std::pair<std::u16string, std::int32_t>> in_map_order() const;
    void load(CCmdDisplay& texts);
};

// Exit codes of "/SCANFILE" beside the others (console/README.md): no threat in the
// file, or a threat found (repaired, blocked or left).
inline constexpr int kExitClean = 0;
inline constexpr int kExitFound = 8;

// The waits, in milliseconds (the environment may shorten them for tests).
struct ConsoleWaits {
    DWORD start = 10000;     // first wait for the scan's start or end
    DWORD stall = 300000;    // silence before a stall check
    DWORD exclusion = 10000; // for the answer to an exclusion request
    DWORD scan_file = 30000;  // for the service's verdict on one file
    static ConsoleWaits from_environment();
};

class CCmdProcessor {
public:
    // The one processor of the process (made on first use); none when its display could
    // not be made.
    static CCmdProcessor* Get();

    explicit CCmdProcessor(std::unique_ptr<CCmdDisplay> display);
    virtual ~CCmdProcessor();

    bool Initialize();
    // Arguments are UTF-16; Linux paths were converted already (see convert_arguments).
    bool ParseParameters(int argc, const char16_t* const* argv);
    int ExecuteCommand();
    virtual bool CreateMsgBusClient();
    // Before the program returns: no bus thread may call into the processor, or into a
    // bus module being unloaded, while the process ends.
    void Shutdown();
    bool Publish(const std::u16string& topic, const std::u16string& payload);

    // Subscription handlers (bus threads); only the service's messages reach them.
    void OnCoreBroadcastMessageReceived(const std::u16string& message);
    void OnStartScanResponseReceived(const std::u16string& message);
    void on_exclusion_update_acknowledge(const std::u16string& message);
    // The console control handler's work (control thread).
    BOOL OnControlEvent(DWORD event);

    std::u16string GetCoreBroadCastInfo(Orvik::JSONParser& payload);
    void GetInfectedFiles(Orvik::JSONParser& payload);
    bool ParseMessageAndGetPayload(const std::u16string& message, Orvik::JSONParser& payload,
                                   std::u16string& sender_id, std::u16string& msg_type);

    bool hide() const { return hide_; }
    bool help_shown() const { return help_shown_; }
    std::int32_t scan_kind() const { return scan_kind_; }
    const std::u16string& path() const { return path_; }
    const std::u16string& exclude_path() const { return exclude_path_; }
    const std::u16string& exclude_extension() const { return exclude_extension_; }
    const std::u16string& extensions() const { return extensions_; }
    CCmdDisplay& display() { return *display_; }
    const CmdParameterNames& names() const { return names_; }
    void set_waits(ConsoleWaits waits) { waits_ = waits; }

private:
    void modify_exclusion_request(bool add);
    // Removes the exclusion this console added, once, whoever asks first.
    void remove_exclusion();
    bool stalled();
    int follow_scan();
    int scan_file();
    // The exit code of a scan that signalled its end: 1 when the service said why it could
    // not scan, else 4.
    int ended() const { return scan_failed_ ? 1 : 4; }
    // Asks the service for its scan state: the state, or -1 without an answer in time.
    std::int32_t query_state();
    // "/HIDE": the exit code of the service's answer to the start, without following.
    int answer_of_start();
    std::shared_ptr<IMessageBusPublisher> publisher();
    std::int32_t option_code(const std::u16string& upper) const;

    // Parser.
    std::atomic<bool> hide_{false};  // read by the bus threads too
    std::int32_t parse_status_ = 1;
    std::u16string path_;
    bool help_shown_ = false;
    std::int32_t scan_kind_ = -1;
    std::u16string extensions_;
    std::map<std::u16string, std::int32_t> option_map_;
    CmdParameterNames names_;
    std::unique_ptr<CCmdDisplay> display_;
    std::u16string exclude_extension_;
    std::u16string exclude_path_;

    // Bus driver.
    std::u16string start_sender_id_, state_sender_id_;
    HANDLE scan_event_ = nullptr, exclusion_event_ = nullptr, state_event_ = nullptr;
    // The bus ends at Shutdown (main thread) while the control thread may still publish.
    std::mutex bus_lock_;
    std::shared_ptr<IMessageBusSubscriber> subscriber_;
    std::shared_ptr<IMessageBusPublisher> publisher_;
    std::atomic<bool> start_answered_{false}, already_running_{false}, scan_ended_{false}, prompt_active_{false},
        state_query_armed_{false}, exclusion_added_{false};
    // The request went out (answers before it are someone else's); the service took it
    // and runs this console's scan; the scan ended with the service's reason why it could
    // not scan.
    std::atomic<bool> request_sent_{false}, scan_started_{false}, scan_failed_{false};
    std::atomic<std::int32_t> engine_state_{-1}, scan_file_result_{-1};
    std::atomic<std::uint32_t> last_progress_tick_{0};
    ConsoleWaits waits_ = ConsoleWaits::from_environment();
};

// Arguments that are not option names (nor the extension lists of "/EXT" and
// "/EXCLUDEEXT") are Linux paths: they become the system's Windows paths, case kept.
// Paths that cannot be converted stay as given (the parser then refuses or the service
// does not find them).
std::vector<std::u16string> convert_arguments(int argc, char** argv, const CmdParameterNames& names);

// Whether the process's token holds the Administrators group (root, or a "halvo-admin"
// member for deny only).
bool user_is_administrator();

// The program's entry: the exit code.
int console_main(int argc, char** argv);

}  // namespace halvo
