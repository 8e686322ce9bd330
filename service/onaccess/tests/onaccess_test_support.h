// Log capture and a fake sensor event object for the on-access tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "service/ComponentManager/kol_log.h"
#include "service/ComponentManager/tests/kol_test_support.h"
#include "service/onaccess/file_sensor_event.h"

namespace onaccess_test_support {

// The component framework's capture, plus a count of lines that contain a text.
class LogCapture : public kol_test_support::LogCapture {
public:
    // Compares whole lines. With the lines "a b" and "a", count(u"a") is 1 while
    // count_containing(u"a") is 2.
    int count(std::u16string_view text) {
        int n = 0;
        for (auto& l : lines()) n += l.text == text;
        return n;
    }
    int count_containing(std::u16string_view part) {
        int n = 0;
        // The comparison adds 1 or 0 per line, so a line that holds the text twice still counts
        // once. An empty text matches every line.
        for (auto& l : lines()) n += l.text.find(part) != std::u16string::npos;
        return n;
    }
};

// Tests set the fields before they pass the object to Init(); the overrides only hand them out.
struct FakeSensorEvent : halvo::pyx_sensor_event {
    bool has_object = true;
    bool has_process = true;
    std::u16string object = u"C:\\data\\a.exe";
    std::u16string process = u"C:\\bin\\p.exe";
    GUID rule{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    // Also determines further_rule_count(), so the count and the list cannot disagree.
    std::vector<GUID> related;
    std::uint32_t initiator = 42;
    std::uint64_t object_value = 0;
    // The scan queue tests set 4 for a process start and leave 1 for a file.
    std::uint32_t type = 1;
    // Together with command_ok this gives command_line() three outcomes: no attribute returns
    // false and leaves both outputs alone; an attribute that is not ok returns true with ok false
    // and no text; otherwise the text is filled in.
    bool has_attribute = false;
    bool command_ok = true;
    std::u16string command = u"p.exe /x";
    std::uint32_t key = 0x44;  // the sensor value that tells items apart
    int process_fd = -1;       // the object process's pidfd, owned by the test

    bool object_path(int, std::u16string& out) const override {
        // Without an object the output keeps what the caller had in it, so callers must go by the
        // return value. process_path() works the same way.
        if (has_object) out = object;
        return has_object;
    }
    bool process_path(std::u16string& out) const override {
        if (has_process) out = process;
        return has_process;
    }
    std::uint32_t further_rule_count() const override { return static_cast<std::uint32_t>(related.size()); }
    GUID rule_id() const override { return rule; }
    std::vector<GUID> related_rules() const override { return related; }
    std::uint32_t initiator_process_id() const override { return initiator; }
    std::uint64_t object_process_value() const override { return object_value; }
    std::uint32_t object_type() const override { return type; }
    // This and the fixed values below all differ, so a test can tell when two of them are swapped.
    std::uint64_t self_value() const override { return 0x1111; }
    std::uint64_t further1() const override { return 0x2222; }
    std::uint64_t further2() const override { return 0x3333; }
    std::uint32_t further3() const override { return key; }
    std::uint64_t further4() const override { return 0x5555; }
    std::uint32_t further5() const override { return 0x66; }
    int object_process_descriptor() const override { return process_fd; }
    bool command_line(std::u16string& out, bool& ok) const override {
        if (!has_attribute) return false;
        ok = command_ok;
        if (ok) out = command;
        return true;
    }
};

}  // namespace onaccess_test_support
