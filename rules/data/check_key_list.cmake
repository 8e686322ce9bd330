# The trusted signer key list's form: lines of "0x" and 40 upper-case hexadecimal digits
# (42 bytes), one line feed between lines and none after the last, no line twice.
# cmake -DLIST=<file> -DSTAMP=<file> -P check_key_list.cmake
file(READ ${LIST} text)
string(REPEAT "[0-9A-F]" 40 digits)
if(NOT text MATCHES "^(0x${digits}\n)*0x${digits}$")
  message(FATAL_ERROR "${LIST}: every line must be 0x and 40 upper-case hexadecimal digits, one line feed between lines, none after the last")
endif()
string(REPLACE "\n" ";" lines "${text}")
list(LENGTH lines count)
list(REMOVE_DUPLICATES lines)
list(LENGTH lines unique)
if(NOT count EQUAL unique)
  message(FATAL_ERROR "${LIST}: a key is listed twice")
endif()
file(WRITE ${STAMP} "${count}\n")
