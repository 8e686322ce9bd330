// A library that carries resources of its own.
extern "C" __attribute__((visibility("default"))) int halvo_resources_testlib_anchor() { return 42; }
