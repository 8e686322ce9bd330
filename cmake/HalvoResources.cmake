# Windows resource data of our programs and libraries, and PE fixtures for tests.
#
# halvo_resources(<target> <file.rc> [DEPENDS <files>...] [INCLUDE_DIRS <dirs>...])
#   Compiles the resource source with windres, links it into a resource-only PE image
#   with the MinGW ld (no MinGW headers or libraries), and puts that image's resource
#   section into a note of <target> (a program or shared library), where host/resources
#   reads it. Sources are UTF-8; host/resources/rc/halvo_rc.h names the usual numbers.
#   DEPENDS lists files the source pulls in (RCDATA "file"); #include'd headers are
#   tracked on their own. The PE image stays beside the build files
#   (property HALVO_RESOURCES_PE of the target).
#
# halvo_pe_fixture(<name> OUTPUT <file> [RC <file.rc>] [ASM <file.s>...] [ENTRY <symbol>]
#                  [MACHINE x86_64|i386] [EXPORTS <file.def>] [IMPORTS <file.def>...]
#                  [DEPENDS <files>...] [INCLUDE_DIRS <dirs>...])
#   A custom target <name> that builds a PE file for tests from resource and assembly
#   sources: a DLL without entry point, or an EXE when ENTRY names its entry symbol.
#   MACHINE i386 makes a PE32 image (default x86_64: PE32+). EXPORTS lists the image's
#   own exports; each IMPORTS file describes a module the image imports from (by name,
#   or by ordinal with NONAME), turned into an import library by dlltool. In i386 code
#   C names carry a leading underscore (__imp__Name for an import).
#
# windres is run through the C compiler's preprocessor; paths must not hold spaces.
include_guard(GLOBAL)

find_program(HALVO_WINDRES x86_64-w64-mingw32-windres)
find_program(HALVO_MINGW_LD x86_64-w64-mingw32-ld)
find_program(HALVO_MINGW_AS x86_64-w64-mingw32-as)
find_program(HALVO_MINGW_DLLTOOL x86_64-w64-mingw32-dlltool)
if(NOT HALVO_WINDRES OR NOT HALVO_MINGW_LD OR NOT HALVO_MINGW_AS)
  message(FATAL_ERROR "windres, ld and as of binutils-mingw-w64-x86-64 are needed to build resource data")
endif()
set(HALVO_RC_INCLUDE_DIR ${CMAKE_SOURCE_DIR}/host/resources/rc)

# _halvo_windres(<out.o> <file.rc> [DEPENDS ...] [INCLUDE_DIRS ...] [TARGET <bfd name>])
function(_halvo_windres out rc)
  cmake_parse_arguments(A "" "TARGET" "DEPENDS;INCLUDE_DIRS" ${ARGN})
  get_filename_component(rc ${rc} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(rcdir ${rc} DIRECTORY)
  set(args --codepage=65001 --preprocessor=${CMAKE_C_COMPILER})
  foreach(a -E -xc -DRC_INVOKED -nostdinc -MD -MF ${out}.d -MT ${out})
    list(APPEND args --preprocessor-arg=${a})
  endforeach()
  foreach(dir ${rcdir} ${A_INCLUDE_DIRS} ${HALVO_RC_INCLUDE_DIR})
    get_filename_component(dir ${dir} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND args -I ${dir})
  endforeach()
  set(deps)
  foreach(d ${A_DEPENDS})
    get_filename_component(d ${d} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND deps ${d})
  endforeach()
  get_filename_component(outdir ${out} DIRECTORY)
  file(MAKE_DIRECTORY ${outdir})
  if(A_TARGET)
    list(APPEND args -F ${A_TARGET})
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${HALVO_WINDRES} ${args} -O coff -i ${rc} -o ${out}
    DEPENDS ${rc} ${deps}
    DEPFILE ${out}.d
    WORKING_DIRECTORY ${rcdir}
    COMMENT "Compiling resources ${rc}"
    VERBATIM)
endfunction()

# _halvo_pe_link(<out> [ENTRY <symbol>] [MACHINE i386] OBJECTS ...): an EXE with ENTRY, else a DLL.
function(_halvo_pe_link out)
  cmake_parse_arguments(A "" "ENTRY;MACHINE" "OBJECTS" ${ARGN})
  if(A_ENTRY)
    set(flags --subsystem console -e ${A_ENTRY})
  else()
    set(flags --dll -e 0 --subsystem windows)
  endif()
  if(A_MACHINE STREQUAL "i386")
    # The MinGW binutils ship only the PE32+ linker scripts; the i386pe one comes with
    # the system's binutils.
    find_file(HALVO_I386PE_SCRIPT i386pe.x
      PATHS /usr/x86_64-w64-mingw32/lib/ldscripts /usr/lib/x86_64-linux-gnu/ldscripts NO_DEFAULT_PATH)
    if(NOT HALVO_I386PE_SCRIPT)
      message(FATAL_ERROR "the i386pe linker script (ldscripts/i386pe.x of binutils) is needed for PE32 fixtures")
    endif()
    list(APPEND flags -m i386pe -T ${HALVO_I386PE_SCRIPT})
  else()
    list(APPEND flags -m i386pep)
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${HALVO_MINGW_LD} ${flags} --no-insert-timestamp -o ${out} ${A_OBJECTS}
    DEPENDS ${A_OBJECTS}
    VERBATIM)
endfunction()

function(halvo_resources target rc)
  cmake_parse_arguments(A "" "" "DEPENDS;INCLUDE_DIRS" ${ARGN})
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
    message(FATAL_ERROR "halvo_resources(${target}): resources belong to a program or a shared library")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.rsrc)
  _halvo_windres(${dir}/resources.o ${rc} DEPENDS ${A_DEPENDS} INCLUDE_DIRS ${A_INCLUDE_DIRS})
  _halvo_pe_link(${dir}/resources.dll OBJECTS ${dir}/resources.o)
  add_custom_command(OUTPUT ${dir}/resources.c
    COMMAND halvo_rsrc_pack ${dir}/resources.dll ${dir}/resources.c
    DEPENDS halvo_rsrc_pack ${dir}/resources.dll
    COMMENT "Packing resources of ${target}"
    VERBATIM)
  set_source_files_properties(${dir}/resources.c PROPERTIES
    GENERATED TRUE SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
  target_sources(${target} PRIVATE ${dir}/resources.c)
  set_property(TARGET ${target} PROPERTY HALVO_RESOURCES_PE ${dir}/resources.dll)
endfunction()

function(halvo_pe_fixture name)
  cmake_parse_arguments(A "" "OUTPUT;RC;ENTRY;MACHINE;EXPORTS" "ASM;IMPORTS;DEPENDS;INCLUDE_DIRS" ${ARGN})
  if(NOT A_OUTPUT)
    message(FATAL_ERROR "halvo_pe_fixture(${name}): OUTPUT is needed")
  endif()
  if(NOT A_MACHINE)
    set(A_MACHINE x86_64)
  endif()
  if(A_MACHINE STREQUAL "i386")
    set(as_flags --32)
    set(dlltool_flags --as-flags=--32)
    set(windres_target pe-i386)
    set(dlltool_machine i386)
  elseif(A_MACHINE STREQUAL "x86_64")
    set(as_flags)
    set(dlltool_flags)
    set(windres_target pe-x86-64)
    set(dlltool_machine i386:x86-64)
  else()
    message(FATAL_ERROR "halvo_pe_fixture(${name}): MACHINE is x86_64 or i386")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}.pe)
  file(MAKE_DIRECTORY ${dir})
  set(objects)
  if(A_RC)
    _halvo_windres(${dir}/resources.o ${A_RC} DEPENDS ${A_DEPENDS} INCLUDE_DIRS ${A_INCLUDE_DIRS}
                   TARGET ${windres_target})
    list(APPEND objects ${dir}/resources.o)
  endif()
  foreach(s ${A_ASM})
    get_filename_component(s ${s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(stem ${s} NAME_WE)
    add_custom_command(OUTPUT ${dir}/${stem}.o
      COMMAND ${HALVO_MINGW_AS} ${as_flags} -o ${dir}/${stem}.o ${s}
      DEPENDS ${s}
      VERBATIM)
    list(APPEND objects ${dir}/${stem}.o)
  endforeach()
  if(A_EXPORTS)
    get_filename_component(def ${A_EXPORTS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND objects ${def})
  endif()
  if(A_IMPORTS AND NOT HALVO_MINGW_DLLTOOL)
    message(FATAL_ERROR "halvo_pe_fixture(${name}): dlltool of binutils-mingw-w64-x86-64 is needed for IMPORTS")
  endif()
  foreach(def ${A_IMPORTS})
    get_filename_component(def ${def} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(stem ${def} NAME_WE)
    add_custom_command(OUTPUT ${dir}/lib${stem}.a
      COMMAND ${HALVO_MINGW_DLLTOOL} -m ${dlltool_machine} --as=${HALVO_MINGW_AS} ${dlltool_flags}
              -d ${def} -l lib${stem}.a
      DEPENDS ${def}
      # A bare output name: dlltool names its symbols after it, and the linked image keeps
      # them, so a build folder's path would change the fixture's bytes and digests.
      WORKING_DIRECTORY ${dir}
      VERBATIM)
    list(APPEND objects ${dir}/lib${stem}.a)
  endforeach()
  if(A_ENTRY)
    _halvo_pe_link(${A_OUTPUT} ENTRY ${A_ENTRY} MACHINE ${A_MACHINE} OBJECTS ${objects})
  else()
    _halvo_pe_link(${A_OUTPUT} MACHINE ${A_MACHINE} OBJECTS ${objects})
  endif()
  add_custom_target(${name} DEPENDS ${A_OUTPUT})
endfunction()

# halvo_service_resources(<target>): the service program's resources (version, service
# definition, sensor policy, the COM servers' type libraries) in <target>: VyrAVSvc, and the
# programs that stand in for it (tests and benchmarks whose provider reads the client's
# version). One list, so no copy misses a type library the source includes.
function(halvo_service_resources target)
  set(program ${CMAKE_SOURCE_DIR}/service/Installer/program)
  set(typelib_dirs ${CMAKE_BINARY_DIR}/service/ods_com ${CMAKE_BINARY_DIR}/service/suite_com)
  halvo_resources(${target} ${program}/VyrAVSvc.rc
                  DEPENDS ${program}/service_definition.xml
                          ${CMAKE_SOURCE_DIR}/service/onaccess/file_sensor_policy.xml
                          ${CMAKE_BINARY_DIR}/service/ods_com/qvobodslib.tlb
                          ${CMAKE_BINARY_DIR}/service/suite_com/obannlib.tlb
                          ${CMAKE_BINARY_DIR}/service/suite_com/qvkolrepairlib.tlb
                  INCLUDE_DIRS ${typelib_dirs})
  add_dependencies(${target} ods_typelibs suite_typelibs)
endfunction()
