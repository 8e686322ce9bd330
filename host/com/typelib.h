// Type libraries, made from the interface descriptions of this process (idl.h), kept in
// a small binary form of our own ("HTLB"; a module carries it as resource N of type
// "TYPELIB"), loaded, registered under HKCR\TypeLib and HKCR\Interface, and used by
// IDispatch implementations through DispGetIDsOfNames and DispInvoke.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "host/com/interfaces.h"

enum REGKIND : std::int32_t { REGKIND_DEFAULT = 0, REGKIND_REGISTER = 1, REGKIND_NONE = 2 };
inline constexpr MEMBERID MEMBERID_NIL = -1;

// A path to a type library file, or to a module followed by "\N" for its TYPELIB
// resource N (a module path alone means resource 1). System paths ("C:\...") and Linux
// paths both work. TYPE_E_CANTLOADLIBRARY when there is none or it does not parse.
HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib);
// REGKIND_REGISTER also registers it; REGKIND_DEFAULT and REGKIND_NONE do not.
HRESULT LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib);
// The registered library of that major version with at least that minor version (the
// highest such); TYPE_E_LIBNOTREGISTERED when none is.
HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib);
HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir);
HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind);

HRESULT DispGetIDsOfNames(ITypeInfo* ptinfo, const LPCOLESTR* rgszNames, UINT cNames, DISPID* rgdispid);
HRESULT DispInvoke(void* _this, ITypeInfo* ptinfo, DISPID dispidMember, WORD wFlags, DISPPARAMS* pparams,
                   VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr);

namespace host::com {

struct CoclassDescription {
    CLSID clsid;
    const char* name;
    std::vector<IID> interfaces;  // the first is the default
};

struct EnumValue {
    const char* name;
    LONG value;
};
struct EnumDescription {
    const char* name;
    std::vector<EnumValue> values;
};

// An interface a class of this library implements that another library holds; clients
// reach it through that library's registration.
struct ImportedInterface {
    IID iid;
    const char* name;
    GUID libid;
    WORD major;
    WORD minor;
    const char* file;  // the library's file name, as the import named it
};

// What the interface descriptions do not carry: help strings (of the interface, or of its
// method `method`) and the non-extensible flag.
struct MethodHelp {
    const char* method;
    const char* help;
};
struct InterfaceNotes {
    IID iid;
    const char* help = nullptr;
    std::vector<MethodHelp> methods;
    bool nonextensible = false;
};

struct TypeLibDescription {
    GUID libid;
    const char* name;
    WORD major = 1;
    WORD minor = 0;
    std::vector<IID> interfaces;  // each must be described in this process
    std::vector<CoclassDescription> coclasses;  // each interface held here or imported
    std::vector<EnumDescription> enums;
    std::vector<ImportedInterface> imports;
    std::vector<InterfaceNotes> notes;  // each of an interface held here
};

// The library's bytes; empty when an interface it names is not described here, a class
// names one it neither holds nor imports, or a note names one it does not hold.
std::vector<std::uint8_t> build_type_library(const TypeLibDescription& description);
// Writes the library's bytes to a file (build-time generators); false on any failure.
bool write_type_library(const TypeLibDescription& description, const char* path);
// A library from its bytes (TYPE_E_CANTLOADLIBRARY when they do not parse).
HRESULT load_type_library(std::span<const std::uint8_t> bytes, ITypeLib** out);

}  // namespace host::com
