// ThreadSanitizer cannot see glibc hand a finished thread's dynamic TLS block back (its
// stack cache frees it on another thread): the provider's pool threads, whose library
// was loaded at run time, end with thread-local destructors, and the free looks like a
// race with them. Only that glibc frame is suppressed.
extern "C" const char* __tsan_default_suppressions() { return "race:_dl_deallocate_tls\n"; }
