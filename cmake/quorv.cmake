# Every directory under src/ is one static library named quorv_<dir>.  Each
# names the libraries it uses, and only those below it in the order written
# down in src/README.md.  Every library also gets a link check: a program
# holding all of its objects and nothing but what it names, so a call into
# a library it does not name fails the build instead of linking by luck.
set(QUORV_LIBS "" CACHE INTERNAL "")

# quorv_library(NAME [USES dir...] [EXTERNAL target...])
function(quorv_library name)
  cmake_parse_arguments(arg "" "" "USES;EXTERNAL" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(quorv_${name} STATIC ${srcs})
  target_include_directories(quorv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  set(uses "")
  foreach(dir ${arg_USES})
    list(APPEND uses quorv_${dir})
  endforeach()
  target_link_libraries(quorv_${name} PUBLIC ${uses} ${arg_EXTERNAL})
  add_executable(quorv_${name}_linkcheck ${PROJECT_SOURCE_DIR}/cmake/linkcheck.cpp)
  target_link_libraries(quorv_${name}_linkcheck PRIVATE
    -Wl,--whole-archive $<TARGET_FILE:quorv_${name}> -Wl,--no-whole-archive ${uses} ${arg_EXTERNAL})
  add_dependencies(quorv_${name}_linkcheck quorv_${name})
  set(QUORV_LIBS ${QUORV_LIBS} quorv_${name} CACHE INTERNAL "")
endfunction()

# The whole system, for the program, the tests and the benchmarks.
function(quorv_finish_libs)
  add_library(quorv_all INTERFACE)
  target_link_libraries(quorv_all INTERFACE ${QUORV_LIBS})
endfunction()
