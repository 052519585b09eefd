# cpp-httplib from Debian's source package, which scripts/fetch-httplib.sh
# unpacks into a cache folder. The release's httplib.h is split by the
# release's own split.py into a declarations header and one source, in the
# build folder, so that the library is compiled once instead of in every file
# that includes it.
set(MORVA_HTTPLIB_VERSION "0.18.7-1+deb13u1")
if(DEFINED ENV{MORVA_CACHE_DIR})
  set(morva_cache "$ENV{MORVA_CACHE_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(morva_cache "$ENV{XDG_CACHE_HOME}/morva-team-tool")
else()
  set(morva_cache "$ENV{HOME}/.cache/morva-team-tool")
endif()
set(MORVA_HTTPLIB_SOURCE "${morva_cache}/cpp-httplib-${MORVA_HTTPLIB_VERSION}/src"
    CACHE PATH "unpacked cpp-httplib source package")
if(NOT EXISTS "${MORVA_HTTPLIB_SOURCE}/httplib.h" OR NOT EXISTS "${MORVA_HTTPLIB_SOURCE}/split.py")
  message(FATAL_ERROR "cpp-httplib ${MORVA_HTTPLIB_VERSION} not found in ${MORVA_HTTPLIB_SOURCE}: "
                      "run ./scripts/setup.sh (or scripts/fetch-httplib.sh) first")
endif()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(httplib_out ${CMAKE_BINARY_DIR}/httplib)
add_custom_command(
  OUTPUT ${httplib_out}/httplib.h ${httplib_out}/httplib.cc
  COMMAND ${CMAKE_COMMAND} -E make_directory ${httplib_out}
  COMMAND ${Python3_EXECUTABLE} ${MORVA_HTTPLIB_SOURCE}/split.py -o ${httplib_out}
  DEPENDS ${MORVA_HTTPLIB_SOURCE}/httplib.h ${MORVA_HTTPLIB_SOURCE}/split.py
  COMMENT "Splitting cpp-httplib ${MORVA_HTTPLIB_VERSION}"
  VERBATIM)

add_library(httplib STATIC ${httplib_out}/httplib.cc ${httplib_out}/httplib.h)
target_include_directories(httplib SYSTEM PUBLIC ${httplib_out})
target_link_libraries(httplib PUBLIC Threads::Threads)
# The release's default listen backlog (5) refuses bursts of connections.
target_compile_definitions(httplib PUBLIC CPPHTTPLIB_LISTEN_BACKLOG=128)
target_compile_options(httplib PRIVATE -w)
if(WIN32)
  target_link_libraries(httplib PUBLIC ws2_32)
endif()
