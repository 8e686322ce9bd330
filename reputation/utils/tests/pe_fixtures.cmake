# PE32 and PE32+ programs and DLLs for the PE parser's tests and the fuzz corpus: code
# that imports from two modules of our own by name and by ordinal, a data and a
# resource section, and (DLLs) two exports.
set(RVN_PE_FIXTURE_DIR ${HALVO_TEST_OUTPUT_DIR}/pe_fixtures)
set(RVN_PE_FIXTURES)
set(RVN_PE_FIXTURE_TARGETS)
foreach(machine i386 x86_64)
  if(machine STREQUAL "i386")
    set(bits 32)
  else()
    set(bits 64)
  endif()
  foreach(kind exe dll)
    set(out ${RVN_PE_FIXTURE_DIR}/pe${bits}.${kind})
    if(kind STREQUAL "exe")
      set(extra ENTRY start)
    else()
      set(extra EXPORTS tests/pe_fixture/exports.def)
    endif()
    halvo_pe_fixture(rvn_pe_fixture_${bits}_${kind} OUTPUT ${out} MACHINE ${machine} ${extra}
      ASM tests/pe_fixture/code${bits}.s RC tests/pe_fixture/fixture.rc
      IMPORTS tests/pe_fixture/fixcore.def tests/pe_fixture/fixutil.def)
    list(APPEND RVN_PE_FIXTURES ${out})
    list(APPEND RVN_PE_FIXTURE_TARGETS rvn_pe_fixture_${bits}_${kind})
  endforeach()
endforeach()
add_dependencies(rvn_utils_tests ${RVN_PE_FIXTURE_TARGETS})
find_program(HALVO_MINGW_OBJDUMP x86_64-w64-mingw32-objdump REQUIRED)
target_compile_definitions(rvn_utils_tests PRIVATE
  RVN_PE_FIXTURE_DIR="${RVN_PE_FIXTURE_DIR}" RVN_MINGW_OBJDUMP="${HALVO_MINGW_OBJDUMP}")
