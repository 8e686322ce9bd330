// The stand-in kernel32.dll holds no code: it is an image for its version resource only
// (nothing loads it; the loader would look for libkernel32.so).
