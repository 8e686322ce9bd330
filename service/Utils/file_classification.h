// Whether a file is a PE image or the EICAR anti-virus test file.
#pragma once

namespace halvo::shared {

// 0 the EICAR test file, 1 a PE image, 2 neither, 3 an error (a null path, access
// denied, a FIFO, socket or device, a failed read), 4 the file does not exist.
// Only regular files are read, and the open never waits. PE only: an ELF image is 2;
// callers that let executable images through add ELF themselves.
int IsPEOrEicarFile(const char16_t* path);

}  // namespace halvo::shared
