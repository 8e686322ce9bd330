// A scan request event the tests fill directly, log capture, and a private root for
// every test of this binary (the scan logs and the registry live under it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/ComponentManager/tests/kol_test_support.h"
#include "service/onaccess/tests/onaccess_test_support.h"
#include "service/onaccess/file_sensor_event.h"
#include "service/results/result_handler.h"

namespace results_test_support {

// The on-access tests' capture, with the count of lines of one level as well.
class LogCapture : public onaccess_test_support::LogCapture {
public:
    using kol_test_support::LogCapture::count;
    using onaccess_test_support::LogCapture::count;
};

// Stands in for a file sensor event. Tests set the source, id and digest through public fields,
// and the members inherited from the base class through methods that return the event, so that
// calls can be chained.
class TestEvent final : public halvo::PyxFileSensorEvent {
public:
    explicit TestEvent(std::u16string path = u"C:\\data\\evil.exe") {
        object_path_ = std::move(path);
        object_type_ = halvo::scan_object_type::file;
    }
    std::uint32_t GetSource() const override { return source; }
    std::uint64_t GetEventId() const override { return id; }
    std::vector<std::uint8_t> GetMd5() const override { return md5; }

    // The final result the scan queue would store.
    TestEvent& finish(halvo::scan_reaction reaction, std::uint32_t reputation, std::u16string name = u"Eicar-Test") {
        halvo::ScanResult r;
        r.reaction = reaction;
        r.reputation = reputation;
        r.detection_name = std::move(name);
        // The result goes in through the base class's own handler, so the event takes it over as
        // it would any final result.
        OnFinalScanResult(r);
        // The reputation is also set by a call of its own, with the same value that the result
        // carries.
        SetFinalReputationValue(reputation);
        return *this;
    }
    TestEvent& blocking(bool on) {
        blocking_ = on;
        return *this;
    }
    TestEvent& pid(std::uint32_t p) {
        initiator_pid_ = p;
        return *this;
    }
    TestEvent& type(halvo::scan_object_type t) {
        object_type_ = t;
        return *this;
    }

    std::uint32_t source = 0;
    std::uint64_t id = 0x1234;
    std::vector<std::uint8_t> md5;
};

// Without arguments this gives a detection named Eicar-Test, a complete repair and a reputation of
// 70; the name comes from the default in finish.
inline std::shared_ptr<TestEvent> infected_event(halvo::scan_reaction reaction = halvo::scan_reaction::COMPLETE_REPAIR,
                                                 std::uint32_t reputation = 70) {
    auto e = std::make_shared<TestEvent>();
    e->finish(reaction, reputation);
    return e;
}
inline std::shared_ptr<TestEvent> clean_event() {
    auto e = std::make_shared<TestEvent>();
    // The name has to be passed here, since finish would otherwise fill in Eicar-Test for a clean
    // file.
    e->finish(halvo::scan_reaction::ALLOW, 99, u"");
    return e;
}

inline std::vector<std::uint8_t> digest() {
    return {0x44, 0xD8, 0x8C, 0x0C, 0xE5, 0x09, 0x8A, 0x1E, 0x43, 0x8C, 0x5A, 0x1F, 0x2A, 0x1E, 0x6B, 0x3F};
}
// The bytes of digest() as upper-case hex without separators, two digits a byte; change both
// together.
inline constexpr const char16_t* kDigestText = u"44D88C0CE5098A1E438C5A1F2A1E6B3F";

}  // namespace results_test_support

#include <cstdlib>
#include <filesystem>

#include "host/win/time.h"
#include "testing/testing.h"

namespace results_test_support {

// The program-data folder of the private root.
inline std::filesystem::path program_data() {
    const char* root = std::getenv("HALVO_ROOT");
    // The right-hand part is relative on purpose, as an absolute path would replace the root:
    // /tmp/x gives /tmp/x/var/lib/halvo. Without the variable the path starts at /.
    return std::filesystem::path(root ? root : "/") / "var/lib/halvo";
}
inline std::filesystem::path vyrav_log(const char* name) { return program_data() / "Tarvex/VyrAV/Data" / name; }

inline SYSTEMTIME make_time(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s) {
    // Zeroing the structure leaves the weekday and the milliseconds at 0; the weekday is not
    // worked out from the date.
    SYSTEMTIME t{};
    t.wYear = y;
    t.wMonth = mo;
    t.wDay = d;
    t.wHour = h;
    t.wMinute = mi;
    t.wSecond = s;
    return t;
}

// UTF-16LE bytes of a text, as the binary scan logs hold it.
inline std::string utf16le(std::u16string_view text) {
    std::string out;
    for (char16_t u : text) {
        // The low byte goes first, so 'A' (0x0041) becomes the bytes 0x41 0x00 whatever the byte
        // order of the machine.
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    return out;
}
inline std::u16string from_utf16le(const std::string& bytes) {
    std::u16string out;
    // Bytes are taken in pairs, and an odd one at the end is ignored. The casts to unsigned char
    // keep a byte such as 0x80 from being sign-extended and spoiling the other half of the unit.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        out += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                     (static_cast<unsigned char>(bytes[i + 1]) << 8));
    return out;
}
inline std::u16string read_utf16_log(const std::filesystem::path& p) {
    // A log that does not exist reads as empty text, so a test can check that nothing was written
    // without looking for the file first.
    return std::filesystem::exists(p) ? from_utf16le(halvo::testing::read_file(p)) : std::u16string{};
}

}  // namespace results_test_support
