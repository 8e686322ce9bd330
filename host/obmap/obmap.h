// obmap, the suite's infection-map report server, as the protection service meets it: the
// class {44603E4D-...} whose report object (IQvObMapReport) makes info objects
// (IQvObMapInfo) of name-value pairs and sends them. Both interfaces are dispatch-style:
// the four IDispatch operations come first (this server answers them E_NOTIMPL; callers
// use the table). Declared by hand: only the table layouts are shared.
//
// Our server (libobmap.so, in-process) writes each report sent as one line of
// `<data>/Tarvex/Orbelt/Reports/infection_reports.log`: UTF-8, the time stamp, then each
// pair as a tab, the name, "=" and the value; a backslash, tab, CR, LF or "=" in a name
// or value is written as a backslash followed by a backslash, "t", "r", "n" or "="
// respectively. `read_reports` reads the file back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "host/com/unknown.h"

namespace host::obmap {

inline constexpr CLSID CLSID_QvObMap = host::win::make_guid("44603E4D-56AE-4C42-ABE4-EC155FE8F1CD");

// The four dispatch operations, with the types left opaque.
struct IQvDispatch : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, void** info) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, const WCHAR** names, UINT count, LCID lcid,
                                                    LONG* ids) = 0;
    virtual HRESULT STDMETHODCALLTYPE Invoke(LONG id, REFIID riid, LCID lcid, WORD flags, void* params,
                                             void* result, void* excepinfo, UINT* arg_error) = 0;

protected:
    ~IQvDispatch() = default;
};

struct IQvObMapInfo : IQvDispatch {
    static constexpr IID iid = host::win::make_guid("8B1F4D2A-6C3E-4E57-9A0B-D2E4F6A81C35");
    // Appends one pair; E_INVALIDARG for a null name.
    virtual HRESULT STDMETHODCALLTYPE AddInfo(BSTR name, BSTR value) = 0;
    // Forgets every pair, so one info object serves a report's records in turn.
    virtual HRESULT STDMETHODCALLTYPE ClearInfo() = 0;

protected:
    ~IQvObMapInfo() = default;
};

struct IQvObMapReport : IQvDispatch {
    static constexpr IID iid = host::win::make_guid("5C0ED3BD-00BC-4BCF-B2A2-95D4F5A3DA81");
    virtual HRESULT STDMETHODCALLTYPE CreateVirusInfo(IQvObMapInfo** info) = 0;
    // Writes the info object's pairs as one report; E_INVALIDARG for an info object this
    // server did not make, STG_E_WRITEFAULT when the report file cannot be written.
    virtual HRESULT STDMETHODCALLTYPE SendVirusInfo(IQvObMapInfo* info) = 0;

protected:
    ~IQvObMapReport() = default;
};

// The report file under a data folder.
std::filesystem::path report_file(const std::filesystem::path& data_dir);

struct report {
    std::string time;  // "yyyy-mm-dd hh:mm:ss" UTC, when the server wrote it
    std::vector<std::pair<std::u16string, std::u16string>> pairs;
};
// Every report of the file in order; an error (std::errc::illegal_byte_sequence, with the
// line number in `bad_line`) for a line that is not a report, never a partial answer.
std::error_code read_reports(const std::filesystem::path& file, std::vector<report>& out, std::size_t* bad_line = nullptr);

// Registers the class (HKCR\CLSID\{...}\InprocServer32 = the library's system path,
// ThreadingModel "Both"), as the suite's installer would; the library has no registry.
HRESULT register_obmap(const std::u16string& library_path);

}  // namespace host::obmap
