// Doubles' plumbing for the server's tests: methods answering E_NOTIMPL from an
// interface's description, and IDispatch so, on the server's own object plumbing.
#pragma once

#include "host/com/com.h"
#include "service/ods_com/qvl_object.h"

#define ODS_TEST_NOTIMPL(name, params, ...) \
    HRESULT STDMETHODCALLTYPE name(HALVO_IDL_DROP(HALVO_IDL_DECL(params))) override { return E_NOTIMPL; }

namespace ods_test {

template <typename Itf>
class dispatch_stub : public halvo::ods::ftm_object<Itf> {
public:
    HALVO_IDispatch_METHODS(ODS_TEST_NOTIMPL)
};

}  // namespace ods_test
