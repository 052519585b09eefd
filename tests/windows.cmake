# The tests of the Windows build. They run under wine on the build machine
# (the toolchain file names it as the emulator); the black-box tests that
# drive the program with POSIX stand-in programs run in the Linux build only.
include(GoogleTest)

add_library(testsupport STATIC support/event_stream.cpp support/fake_hub.cpp support/temp_dir.cpp)
target_include_directories(testsupport PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(testsupport PUBLIC core GTest::gtest GTest::gmock)

function(morva_test name)
  add_executable(${name} ${ARGN} ${MORVA_WIN32_MANIFEST})
  target_link_libraries(${name} PRIVATE testsupport GTest::gtest_main)
  # Listing the tests at build time would need wine during the build. Under
  # wine on a busy machine the event-stream cap test alone takes over a
  # minute, so each test gets the same 300 s as the Linux run.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()

morva_test(core_tests core/json_test.cpp core/options_test.cpp core/identity_test.cpp core/text_test.cpp
           core/events_test.cpp core/tasks_test.cpp)
morva_test(archive_tests archive/archive_test.cpp archive/notes_test.cpp)
target_link_libraries(archive_tests PRIVATE archive)
morva_test(recording_tests recording/audio_test.cpp recording/transcribe_test.cpp recording/store_test.cpp
           recording/sessions_test.cpp)
target_link_libraries(recording_tests PRIVATE recording)
morva_test(capture_tests capture/capture_test.cpp)
target_link_libraries(capture_tests PRIVATE capture)
morva_test(studio_tests studio/studio_test.cpp)
target_link_libraries(studio_tests PRIVATE studio)
morva_test(update_unit_tests update/updater_test.cpp)
target_link_libraries(update_unit_tests PRIVATE update)
morva_test(tools_unit_tests tools/doctor_test.cpp tools/traces_test.cpp tools/agents_test.cpp)
target_link_libraries(tools_unit_tests PRIVATE tools)

add_subdirectory(platform)
add_subdirectory(windows)
