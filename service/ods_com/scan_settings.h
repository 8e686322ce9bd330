// The stored settings of one scan type (a section of the suite's settings store), the
// folder list of the next restart scan and the platform task that runs it.
#pragma once

#include "host/com/com.h"
#include "service/Utils/settings_object.h"

namespace halvo {

class CQvODSAx {
public:
    static constexpr const WCHAR* kRestartTask = u"orq_odsrestarttask";
    static constexpr const WCHAR* kRestartParams = u"/StartRestartScan";

    CQvODSAx();
    ~CQvODSAx();
    CQvODSAx(const CQvODSAx&) = delete;
    CQvODSAx& operator=(const CQvODSAx&) = delete;

    // Opens the section of the scan type (1, 2, 4, 8, 16, 32, 64); the user's own for
    // custom, right-click, quick and full scans. E_INVALIDARG for another type.
    HRESULT InitializeObject(LONG scan_type);
    // "FolderList".
    HRESULT GetValue(VARIANT* value);
    // Writes and saves the value; E_FAIL without an open section.
    HRESULT SetValue(const WCHAR* name, const VARIANT& value);
    // Appends the paths (an array of BSTR) to "FolderList".
    HRESULT AddFolders(SAFEARRAY* folders);
    // Deletes the restart task and, with `create`, makes it again to run this server's
    // program with "/StartRestartScan" after the next boot.
    HRESULT ScheduleRestartScan(bool create);
    // After a restart scan: nothing pending, no folders, no task. 0 always.
    HRESULT UpdateSettingCompleted();

private:
    LONG scan_type_ = 0;
    settings_object settings_;
};

}  // namespace halvo
