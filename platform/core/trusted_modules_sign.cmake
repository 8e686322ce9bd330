# Signs a trusted-module list: the text, then a "// SIG //" block holding a detached CMS
# signature (DER, base64) over exactly the text's bytes.
#   cmake -DOPENSSL=<openssl> -DTEXT=<text> -DLIST=<list> -DCERT=<pem> -DKEY=<key> -DCHAIN=<pem>
#         -P trusted_modules_sign.cmake
foreach(v OPENSSL TEXT LIST CERT KEY CHAIN)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "trusted_modules_sign: ${v} is not set")
  endif()
endforeach()

file(READ ${TEXT} text)
if(NOT text MATCHES "\n$")
  string(APPEND text "\n")
endif()
get_filename_component(out_dir ${LIST} DIRECTORY)
file(MAKE_DIRECTORY ${out_dir})
set(tmp ${LIST}.tmp)
file(WRITE ${tmp}.text "${text}")

execute_process(COMMAND ${OPENSSL} cms -sign -binary -md sha256 -nosmimecap -in ${tmp}.text -signer ${CERT}
                        -inkey ${KEY} -certfile ${CHAIN} -outform DER -out ${tmp}.p7
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "signing ${TEXT} failed: ${err}")
endif()
execute_process(COMMAND ${OPENSSL} base64 -in ${tmp}.p7
  RESULT_VARIABLE rc OUTPUT_VARIABLE b64 ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "encoding the signature of ${TEXT} failed: ${err}")
endif()

string(STRIP "${b64}" b64)
string(REPLACE "\n" ";" lines "${b64}")
set(block "// SIG // Begin signature block\n")
foreach(line ${lines})
  string(APPEND block "// SIG // ${line}\n")
endforeach()
string(APPEND block "// SIG // End signature block\n")
file(WRITE ${tmp} "${text}${block}")
file(REMOVE ${tmp}.text ${tmp}.p7)
file(RENAME ${tmp} ${LIST})
