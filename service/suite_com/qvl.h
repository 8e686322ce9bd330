// The COM plumbing of the suite's status and repair objects: IDispatch over a type
// library resource of the service program (loaded once per interface while objects of
// it exist), the free-threaded marshaler and an atomic count, and a class object that
// hands every client its class's one object.
//
// Who may call is host/com's business, not a code address's: every local user may
// create the objects (the class rule), and each method that changes state asks
// `caller_is_admin()`.
#pragma once

#include <mutex>
#include <string>

#include "host/com/com.h"
#include "host/com/typelib.h"
#include "host/registry/registry.h"
#include "service/ods_com/ftm_object.h"

namespace halvo::suite {

// Root and "halvo-admin" members; the service itself (a call made outside COM).
bool caller_is_admin();

// The service program's type library resource `number` ("<program>\<number>"), loaded
// without registering it; null when it cannot be had.
ITypeInfo* load_program_type_info(int number, const IID& iid);
// Sets "AuthenticationLevel" = 1 (none: there are no anonymous callers here anyway) on
// the application key HKCR\<app_key>; ERROR_SUCCESS or the Win32 error.
LSTATUS set_authentication_level(const char16_t* app_key);
// Registers (or unregisters) the program's type library resource `number` under its path.
HRESULT register_program_type_library(int number, bool do_register);

template <int Resource>
ITypeInfo* program_interface_info(const IID& iid) {
    return load_program_type_info(Resource, iid);
}
// The type information of Itf from resource Resource, shared by the objects of Itf.
template <typename Itf, int Resource>
using program_type_info = ods::lazy_type_info<Itf, &program_interface_info<Resource>>;

// A dual object whose most derived interface is Itf (its bases listed in Also), with the
// type information of the program's resource Resource.
template <typename Itf, int Resource, typename... Also>
using dual_object = ods::dispatch_object<Itf, program_type_info<Itf, Resource>, Also...>;

// The class object of a class with one shared object: answers IUnknown, IMarshal and
// the verified-factory interfaces only, so the standard IClassFactory is refused.
class shared_object_factory final : public ods::ftm_object<IQvClassFactory> {
public:
    explicit shared_object_factory(IUnknown* object, const char16_t* name = nullptr);
    ~shared_object_factory() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(REFIID riid, void** ppv) override;

private:
    IUnknown* object_;
    const char16_t* name_;  // the class's name for the failed query's report; none: no report
};

}  // namespace halvo::suite
