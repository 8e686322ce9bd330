// Helpers shared by vz_io's tests.
#pragma once

#include <filesystem>
#include <string>

#include "host/path/drives.h"
#include "vazavozer/io/file_io.h"

namespace vz_io_test {

// The Windows form of a Linux path, through the process's drive map.
inline std::u16string win_of(const std::filesystem::path& p) {
    std::error_code ec;
    // The error code stays here, so a caller sees a failed mapping only through the string it gets
    // back.
    return host::path::to_windows(host::LinuxPath(p), ec).str();
}

// The real file I/O object behind every call; a test overrides the calls it watches.
class forwarding_io : public nqa::file_io {
public:
    // Hands out this object and not real_, so code that takes its interface from self() still goes
    // through a test's overrides.
    nqa::file_io& self() noexcept override { return *this; }
    nqa::result<nqa::file_handle> duplicate_handle(const nqa::file_handle& h, std::uint32_t k) const override {
        return real_.duplicate_handle(h, k);
    }
    nqa::result<nqa::file_handle> reopen(const nqa::file_handle& h) const override { return real_.reopen(h); }
    nqa::result<nqa::file_handle> open_by_id(const nqa::file_handle& v, nqa::file_id_128 id) const override {
        return real_.open_by_id(v, id);
    }
    // An override of open sees calls to open alone: reopen and open_by_id go straight to real_, so
    // a test that watches those must override them too. An override can count and then call
    // forwarding_io::open to keep the real result. open_attributes has no override here, so a call
    // to it runs the base class's version.
    nqa::result<nqa::file_handle> open(const std::u16string& path) const override { return real_.open(path); }
    nqa::result<nqa::file_handle> reopen_for_delete(const nqa::file_handle& h) const override {
        return real_.reopen_for_delete(h);
    }
    nqa::result<std::uint64_t> tell(const nqa::file_handle& h) const override { return real_.tell(h); }
    nqa::result<std::uint64_t> seek(const nqa::file_handle& h, std::uint32_t o, std::int64_t d) const override {
        return real_.seek(h, o, d);
    }
    nqa::result<std::uint32_t> read(const nqa::file_handle& h, void* buffer, std::uint64_t size) const override {
        return real_.read(h, buffer, size);
    }
    std::error_code delete_file(const nqa::file_handle& h) const override { return real_.delete_file(h); }
    nqa::result<nqa::file_usn_info> read_usn_data(const nqa::file_handle& h) const override {
        return real_.read_usn_data(h);
    }
    nqa::result<std::uint64_t> query_usn_journal(const nqa::file_handle& v) const override {
        return real_.query_usn_journal(v);
    }
    nqa::result<nqa::file_details> get_file_details(const nqa::file_handle& h) const override {
        return real_.get_file_details(h);
    }

private:
    // Held by value, so it lives exactly as long as the forwarder that tests pass around by
    // reference.
    nqa::file_io_win32 real_{nullptr};
};

}  // namespace vz_io_test
