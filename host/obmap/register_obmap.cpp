/*
 * Registers the obmap class with the given library as its in-process server and returns the
 * registration's result unchanged.
 */
#include "host/com/registration.h"
#include "host/obmap/obmap.h"

namespace host::obmap {

HRESULT register_obmap(const std::u16string& library_path) {
    host::com::ClassRegistration c;
    c.clsid = CLSID_QvObMap;
    c.name = u"QvObMap";
    c.inproc_server = library_path;
    return host::com::register_class(c);
}

}  // namespace host::obmap
