# The trusted signer key list's form: lines of "0x" and 40 upper-case hexadecimal digits
# (42 bytes), one line feed between lines and none after the last, no line twice.
# cmake -DLIST=<file> -DSTAMP=<file> -P check_key_list.cmake
file(READ ${LIST} text)
# A text read drops carriage returns (and stops at a zero byte): the byte count tells.
file(READ ${LIST} bytes HEX)
string(LENGTH "${bytes}" hex_length)
string(LENGTH "${text}" text_length)
math(EXPR byte_length "${hex_length} / 2")
string(REPEAT "[0-9A-F]" 40 digits)
if(NOT byte_length EQUAL text_length OR NOT text MATCHES "^(0x${digits}\n)*0x${digits}$")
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
