// Whether a file is a PE image or the EICAR anti-virus test file, or an ELF image.
#pragma once

namespace halvo::shared {

// 0 the EICAR test file, 1 a PE image, 2 neither, 3 an error (a null path, access
// denied, a FIFO, socket or device, a failed read), 4 the file does not exist.
// Only regular files are read, and the open never waits. Opens the file, then answers
// as IsPEOrEicarDescriptor.
int IsPEOrEicarFile(const char16_t* path, bool elf_is_image = false);
// The same test on an open descriptor (pread only, the offset is left alone): 3 when it
// is not a readable regular file. PE only unless `elf_is_image`: the on-access prescan
// lets non-executable files through, and there an ELF image is an executable too.
int IsPEOrEicarDescriptor(int fd, bool elf_is_image = false);

}  // namespace halvo::shared

namespace halvo {
// True when the file begins with the ELF magic (Linux's executable images); only a
// regular file is read, and the open never waits.
bool is_elf_image(const char16_t* path);
}  // namespace halvo
