/*
 * Describes the agent's class as an in-process server and hands that to COM registration, whose
 * result goes back unchanged.
 */
#include "host/com/registration.h"
#include "host/updmgr/update_agent.h"

namespace host::updmgr {

HRESULT register_update_agent(const std::u16string& library_path) {
    host::com::ClassRegistration c;
    c.clsid = CLSID_QvUpdateAgent;
    c.name = u"QvUpdateAgent";
    c.inproc_server = library_path;
    return host::com::register_class(c);
}

}  // namespace host::updmgr
