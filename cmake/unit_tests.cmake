# The unit_tests program of both builds: every test in tests/unit/ and those of the build's own
# backend in tests/unit/${OMBRIX_BACKEND}/, so a portable test runs on every platform by being there.
include(GoogleTest)
file(GLOB OMBRIX_UNIT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*.cpp
     ${CMAKE_SOURCE_DIR}/tests/unit/${OMBRIX_BACKEND}/*_test.cpp)
add_executable(unit_tests ${OMBRIX_UNIT_SOURCES})
target_include_directories(unit_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit ${CMAKE_SOURCE_DIR}/tests/common)
target_link_libraries(unit_tests PRIVATE ombrix_core GTest::gtest GTest::gmock GTest::gtest_main)
