// The scan API's proxy/stub library ("qvobps.dll"). host/com makes proxies and stubs from
// the interface descriptions (service/ods_com/ods_interfaces.h), so what this library
// carries is the scan API's type library, resource 1, for the objects' IDispatch.
extern "C" __attribute__((visibility("default"))) int QvObPsTypeLibraryResource() { return 1; }
