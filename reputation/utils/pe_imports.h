// The modules and functions a PE file imports, as read by CPEFile, with the
// membership questions the profiler asks of them.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/win/types.h"

class IImportAddressTable {
public:
    virtual ~IImportAddressTable() = default;
    // 1 when any module's list matches name under mode (see CImportAddressTable::Matches).
    virtual DWORD HasFunction(const char* name, DWORD mode) = 0;
    virtual DWORD HasModuleFunction(const char* module, const char* name, DWORD mode) = 0;
    virtual DWORD HasModule(const char* module) = 0;
    virtual DWORD GetModuleCount() = 0;
    virtual DWORD GetFunctionCount() = 0;
};

class CImportAddressTable : public IImportAddressTable {
public:
    // Match modes: how a (lower-cased) query compares with a stored function name.
    enum MatchMode : DWORD {
        EntryBeginsWith = 0,
        EntryEndsWith = 1,
        EntryContains = 2,
        Equals = 3,
        QueryContains = 4,
        QueryEndsWith = 5,
        QueryBeginsWith = 6,
    };

    DWORD HasFunction(const char* name, DWORD mode) override;
    DWORD HasModuleFunction(const char* module, const char* name, DWORD mode) override;
    DWORD HasModule(const char* module) override;
    DWORD GetModuleCount() override { return module_count_; }
    DWORD GetFunctionCount() override { return function_count_; }

    // The imported modules' names, ordered, without duplicates.
    std::vector<std::string> ModuleNames() const;

    // One module keeps at most this many functions: more than a module can export.
    static constexpr DWORD kMaxFunctionsPerModule = 0x10000;

    // Names are folded to lower case (A-Z only, as the classic locale does). A new name
    // that would pass the byte limit or its module's function limit is refused (false);
    // names already held, and the calls that add nothing, answer true.
    bool AddModule(const char* name);
    bool AddFunction(const char* module, const char* name);

    // The bytes of all names kept (modules and functions) stay within this limit.
    void SetNameByteLimit(ULONGLONG bytes) { name_byte_limit_ = bytes; }
    ULONGLONG NameBytes() const { return name_bytes_; }

private:
    struct ImportList {
        DWORD lower_case = 1;
        std::set<std::string> functions;
    };
    static bool Matches(const ImportList& list, const std::string& query, DWORD mode);

    bool Fits(const std::string& name) const { return name.size() <= name_byte_limit_ - name_bytes_; }

    std::map<std::string, ImportList> modules_;
    DWORD module_count_ = 0;
    DWORD function_count_ = 0;
    ULONGLONG name_bytes_ = 0;
    ULONGLONG name_byte_limit_ = ~ULONGLONG{0};
};
