# Included by the Linux build's tests when TAVELO_WINDOWS_BUILD names the Windows cross build:
# the integration tests, and a Wine-only start without -test, against its tavelo.exe under Wine.
set(wineExe ${TAVELO_WINDOWS_BUILD}/tavelo.exe)
# Wine hands the program its DOS path (the root folder is Z:) as its name, and the usage text
# shows the name as given, so the tests start it by that path.
string(REPLACE "/" "\\" wineDosExe "Z:${wineExe}")
set(wineCmd "${CMAKE_SOURCE_DIR}/tests/windows/wine-run.sh ${TAVELO_WINDOWS_BUILD}/wine ${wineDosExe}")

# Left out under Wine, each for a reason:
# - StartUp.MissingOpenerIsFatal: rundll32 is part of every Wine prefix and cannot be taken away
#   (the test skips itself; the Linux run covers the fatal path of main).
# - StartUp.OpensTheBrowserWithoutTest: skips itself under Wine; Wine.* below covers the
#   browser launch through rundll32 instead.
# The namespace tests do run: tests/windows/wine-run.sh gives every namespace a prefix whose
# wineserver lives in it.
add_test(NAME integration_wine COMMAND tavelo_integration --gtest_filter=-Slow.*)
add_test(NAME integration_wine_slow COMMAND tavelo_integration --gtest_filter=Slow.*)
set_tests_properties(integration_wine PROPERTIES LABELS "integration;windows" TIMEOUT 600)
set_tests_properties(integration_wine_slow PROPERTIES LABELS "integration;slow;windows" TIMEOUT 180)

add_executable(tavelo_wine_test ${CMAKE_CURRENT_LIST_DIR}/wine_test.cpp)
target_include_directories(tavelo_wine_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(tavelo_wine_test PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
target_compile_definitions(tavelo_wine_test PRIVATE TAVELO_BINARY="${wineExe}")
add_test(NAME wine_start COMMAND tavelo_wine_test)
set_tests_properties(wine_start PROPERTIES LABELS "integration;windows" TIMEOUT 120)

set_property(TEST integration_wine integration_wine_slow wine_start
             PROPERTY ENVIRONMENT "TAVELO_CMD=${wineCmd}")

# The first start in a new Wine prefix makes it, which takes far longer than a test waits for
# the program; so the prefix is made (or its server woken) before those tests start.
add_test(NAME wine_prefix
         COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/wine-run.sh ${TAVELO_WINDOWS_BUILD}/wine wineboot)
set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP winePrefix LABELS windows TIMEOUT 300)
set_tests_properties(integration_wine integration_wine_slow wine_start
                     PROPERTIES FIXTURES_REQUIRED winePrefix)

# The overlay as the audience sees it: tavelo.exe over a stand-in slide on a headless X server,
# checked on screenshots of the X root, with the message windows' styles read through Windows.
add_test(NAME overlay_wine
         COMMAND ${CMAKE_SOURCE_DIR}/tests/netns-run.sh /usr/bin/python3
                 ${CMAKE_CURRENT_LIST_DIR}/overlay-test.py ${TAVELO_WINDOWS_BUILD}/wine ${wineExe}
                 ${TAVELO_WINDOWS_BUILD}/tests/windows/overlay_probe.exe ${CMAKE_SOURCE_DIR}/artifacts)
# Alone, since its waits (a message on screen within 2 s of its post) are the user's.
set_tests_properties(overlay_wine PROPERTIES LABELS "integration;windows" TIMEOUT 300
                     SKIP_RETURN_CODE 77 FIXTURES_REQUIRED winePrefix RUN_SERIAL TRUE)
