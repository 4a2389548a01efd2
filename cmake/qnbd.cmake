# Helpers shared by the library folders.

# qnbd_library(<name> [DEPS <targets>...] [SYSLIBS <libs>...])
# A static library of every .c/.cpp file under src/lib/<name>.
function(qnbd_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SYSLIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  string(REGEX REPLACE "^lib" "" short ${name})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${short})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src/lib)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${ARG_SYSLIBS} Threads::Threads ${CMAKE_DL_LIBS})
  set_property(GLOBAL APPEND PROPERTY QNBD_LIBRARIES ${name})
endfunction()
