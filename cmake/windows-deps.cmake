# Libraries of the Windows cross-build that come from the build machine.

# nlohmann/json is header-only: its headers are used as they are, through a
# folder that holds nothing else (the build machine's /usr/include must not be
# on the cross compiler's path).
set(MORVA_HOST_JSON_DIR /usr/include/nlohmann CACHE PATH "nlohmann/json headers of the build machine")
set(json_include ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${json_include})
file(CREATE_LINK ${MORVA_HOST_JSON_DIR} ${json_include}/nlohmann SYMBOLIC)
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${json_include})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

# GoogleTest from its sources, built with the cross compiler.
if(MORVA_TESTS)
  set(MORVA_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${MORVA_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # GoogleTest's own build names its targets GTest::gtest and so on.
  set(GTest_FOUND TRUE)
endif()
