// The verdict cache's files by handle: opening by path or by file id, reopening and
// duplicating handles, reading, deleting through a handle, a file's update-sequence
// record, a volume's change-journal id, and a file's identity and times in one record.
// Over the host's Win32 file calls (host/fs), which the loading program provides.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "host/win/types.h"
#include "vazavozer/base/result.h"

struct CREATEFILE2_EXTENDED_PARAMETERS;

namespace nqa {

template <class T>
using result = keelbase::v1::result<T>;

// 128 bits, low half first. Only ids whose high half is 0 can be opened.
struct file_id_128 {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    friend bool operator==(const file_id_128&, const file_id_128&) = default;
};

// A file's update-sequence data.
struct file_usn_info {
    file_id_128 id;
    std::uint64_t usn = 0;
    std::optional<std::uint32_t> attributes;
};

// A file's identity and times, from one handle.
struct file_details {
    std::int64_t creation_time = 0;  // file times (100 ns since 1601)
    std::int64_t last_access_time = 0;
    std::int64_t last_write_time = 0;
    std::int64_t change_time = 0;
    std::uint64_t end_of_file = 0;
    std::uint64_t volume_serial_number = 0;
    file_id_128 file_id;
    std::uint32_t number_of_links = 0;
    std::uint32_t file_attributes = 0;
    bool delete_pending = false;
    bool directory = false;
    bool more_than_one_stream = false;
};

// Owns one Windows handle and its close action. The handle is closed when the object goes
// only while the ownership state is 0 or 1; a null handle is never closed.
using close_action = void (*)(HANDLE handle, std::uint64_t context);
class file_handle {
public:
    file_handle() = default;
    file_handle(HANDLE handle, close_action close, std::uint64_t context = 0, std::uint32_t state = 0,
                std::uint32_t tag = 0) noexcept
        : handle_(handle), close_(close), context_(context), state_(state), tag_(tag) {}
    ~file_handle() { reset(); }
    file_handle(file_handle&& o) noexcept;
    file_handle& operator=(file_handle&& o) noexcept;
    file_handle(const file_handle&) = delete;
    file_handle& operator=(const file_handle&) = delete;

    HANDLE get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }
    std::uint64_t context() const noexcept { return context_; }
    std::uint32_t state() const noexcept { return state_; }
    std::uint32_t tag() const noexcept { return tag_; }
    void set_tag(std::uint32_t tag) noexcept { tag_ = tag; }
    // Gives the handle up without closing it.
    HANDLE release() noexcept;
    // Closes the handle (as the state allows) and empties the object.
    void reset() noexcept;

private:
    HANDLE handle_ = nullptr;
    close_action close_ = nullptr;
    std::uint64_t context_ = 0;
    std::uint32_t state_ = 0;
    std::uint32_t tag_ = 0;
};

// A handle object with the CloseHandle closer (a failed close is reported, "win32_io").
file_handle make_file_handle(HANDLE handle) noexcept;

// Errors: Windows failures as the last error in the "win32" category; the layer's own
// refusals in the generic category with the Windows C runtime's numbers (22 invalid
// argument, 34 out of range, 104 bad message, 129 not supported, 136 wrong protocol type).
class file_io {
public:
    virtual ~file_io() = default;
    virtual file_io& self() noexcept = 0;
    // Kinds 0 and 1: a duplicate of the handle; 2: reopen; others: generic 22.
    virtual result<file_handle> duplicate_handle(const file_handle& handle, std::uint32_t kind) const = 0;
    // The file again, for reading (the tag is copied).
    virtual result<file_handle> reopen(const file_handle& handle) const = 0;
    virtual result<file_handle> open_by_id(const file_handle& volume, file_id_128 id) const = 0;
    // For reading, full sharing, folders too.
    virtual result<file_handle> open(const std::u16string& path) const = 0;
    // For its attributes alone (its identity): no read of its data is asked, so no
    // on-access sensor is asked about it. Without a form of its own, as `open`.
    virtual result<file_handle> open_attributes(const std::u16string& path) const { return open(path); }
    virtual result<file_handle> reopen_for_delete(const file_handle& handle) const = 0;
    virtual result<std::uint64_t> tell(const file_handle& handle) const = 0;
    // Origin 0 from the beginning, 2 from the end, any other from the current position.
    virtual result<std::uint64_t> seek(const file_handle& handle, std::uint32_t origin, std::int64_t distance) const = 0;
    virtual result<std::uint32_t> read(const file_handle& handle, void* buffer, std::uint64_t size) const = 0;
    virtual std::error_code delete_file(const file_handle& handle) const = 0;
    virtual result<file_usn_info> read_usn_data(const file_handle& handle) const = 0;
    virtual result<std::uint64_t> query_usn_journal(const file_handle& volume) const = 0;
    virtual result<file_details> get_file_details(const file_handle& handle) const = 0;
};

// The implementation over the Windows file functions.
class file_io_win32 final : public file_io {
public:
    using create_file2_fn = HANDLE (*)(LPCWSTR, ACCESS_MASK, DWORD, DWORD, ::CREATEFILE2_EXTENDED_PARAMETERS*);
    // Looks CreateFile2 up in "kernel32.dll"; when that fails, opens go through CreateFileW.
    file_io_win32();
    // Tests: with the given CreateFile2 (null: CreateFileW).
    explicit file_io_win32(create_file2_fn create_file2) noexcept : create_file2_(create_file2) {}

    file_io& self() noexcept override { return *this; }
    result<file_handle> duplicate_handle(const file_handle& handle, std::uint32_t kind) const override;
    result<file_handle> reopen(const file_handle& handle) const override;
    result<file_handle> open_by_id(const file_handle& volume, file_id_128 id) const override;
    result<file_handle> open(const std::u16string& path) const override;
    result<file_handle> open_attributes(const std::u16string& path) const override;
    result<file_handle> reopen_for_delete(const file_handle& handle) const override;
    result<std::uint64_t> tell(const file_handle& handle) const override;
    result<std::uint64_t> seek(const file_handle& handle, std::uint32_t origin, std::int64_t distance) const override;
    result<std::uint32_t> read(const file_handle& handle, void* buffer, std::uint64_t size) const override;
    std::error_code delete_file(const file_handle& handle) const override;
    result<file_usn_info> read_usn_data(const file_handle& handle) const override;
    result<std::uint64_t> query_usn_journal(const file_handle& volume) const override;
    result<file_details> get_file_details(const file_handle& handle) const override;

    bool uses_create_file2() const noexcept { return create_file2_ != nullptr; }

private:
    result<file_handle> open_with(const std::u16string& path, ACCESS_MASK rights) const;
    create_file2_fn create_file2_ = nullptr;
};

std::unique_ptr<file_io> make_file_io();

// A generic code with the Windows C runtime's number for `e`.
std::error_code generic_error(std::errc e) noexcept;

}  // namespace nqa
