# Every directory under src/ is one static library named quorv_<dir>.  The
# subsystems call each other across directories, so the final links take all
# of them as one rescanned group instead of a hand-kept order.
set(QUORV_LIBS "" CACHE INTERNAL "")

function(quorv_library name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(quorv_${name} STATIC ${srcs})
  target_include_directories(quorv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(quorv_${name} PUBLIC Threads::Threads ZLIB::ZLIB BZip2::BZip2 OpenSSL::SSL OpenSSL::Crypto)
  set(QUORV_LIBS ${QUORV_LIBS} quorv_${name} CACHE INTERNAL "")
endfunction()

function(quorv_finish_libs)
  add_library(quorv_all INTERFACE)
  target_link_libraries(quorv_all INTERFACE "$<LINK_GROUP:RESCAN,${QUORV_LIBS}>")
  target_include_directories(quorv_all INTERFACE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(quorv_all INTERFACE Threads::Threads ZLIB::ZLIB BZip2::BZip2 OpenSSL::SSL OpenSSL::Crypto)
endfunction()
