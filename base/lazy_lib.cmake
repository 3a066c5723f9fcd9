# rz_lazy_library(<target> <link name> [<link name>...]): the target calls the
# system library lib<name>.so through the stubs of base/lazy_lib.h, generated
# from lazy/lib<name>.names in the target's source folder, instead of
# linking it; the library is loaded when one of its functions is first
# called. Its headers stay on the include path through `HEADERS_FROM`
# targets or include folders given after the names:
#   rz_lazy_library(rz_net curl HEADERS_FROM PkgConfig::RZ_NET_CURL)
# Outside x86-64 the libraries are linked as usual.
set(RZ_LAZY_GEN ${CMAKE_CURRENT_LIST_DIR}/gen_lazy_lib.cmake)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(RZ_LAZY_STUBS ON)
else()
  set(RZ_LAZY_STUBS OFF)
endif()

function(rz_lazy_library target)
  cmake_parse_arguments(L "" "" "HEADERS_FROM" ${ARGN})
  foreach(from IN LISTS L_HEADERS_FROM)
    if(NOT RZ_LAZY_STUBS)
      target_link_libraries(${target} PUBLIC ${from})
      continue()
    endif()
    # Read here: imported targets are seen only in the folder that made them.
    foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
      get_target_property(value ${from} INTERFACE_${property})
      if(NOT value)
        continue()
      endif()
      if(property STREQUAL "INCLUDE_DIRECTORIES")
        target_include_directories(${target} SYSTEM PUBLIC ${value})
      elseif(property STREQUAL "COMPILE_DEFINITIONS")
        target_compile_definitions(${target} PUBLIC ${value})
      else()
        target_compile_options(${target} PUBLIC ${value})
      endif()
    endforeach()
  endforeach()
  if(NOT RZ_LAZY_STUBS)
    return()
  endif()
  foreach(name IN LISTS L_UNPARSED_ARGUMENTS)
    string(MAKE_C_IDENTIFIER "${name}" id)
    find_library(RZ_LAZY_${id}_FILE NAMES ${name} REQUIRED)
    # The soname the program would have named: what the stubs load.
    execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${RZ_LAZY_${id}_FILE}
                    OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
    if(failed OR NOT dump MATCHES "SONAME +([^\n ]+)")
      message(FATAL_ERROR "no soname in ${RZ_LAZY_${id}_FILE}")
    endif()
    set(soname ${CMAKE_MATCH_1})
    set(names ${CMAKE_CURRENT_SOURCE_DIR}/lazy/lib${name}.names)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/lazy/lib${id}_stubs.cpp)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DNAMES=${names} -DID=${id} -DSONAME=${soname} -DOUT=${out}
              -P ${RZ_LAZY_GEN}
      DEPENDS ${names} ${RZ_LAZY_GEN}
      COMMENT "Stubs of ${soname}"
      VERBATIM)
    target_sources(${target} PRIVATE ${out})
  endforeach()
  target_link_libraries(${target} PUBLIC rz_base)
endfunction()
