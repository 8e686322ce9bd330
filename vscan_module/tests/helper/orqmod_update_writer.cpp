// Writes the update manager's automatic update type through the module's update helper and
// prints whether the process counted as a full administrator and the writer's result:
// orqmod_update_writer <type>
// Built into a folder of its own, where no utility library lies beside it.
#include <cstdio>
#include <cstdlib>

#include "host/com/com.h"
#include "vscan_module/update_helper.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const HRESULT entered = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const int admin = IsAdmin();
    HRESULT hr = E_FAIL;
    {
        SquidraUpdate_Helper helper;
        hr = helper.SetAutoUpdateType(static_cast<DWORD>(std::atoi(argv[1])));
    }
    std::printf("admin %d hr 0x%08x\n", admin, static_cast<unsigned>(hr));
    if (SUCCEEDED(entered)) CoUninitialize();
    return 0;
}
