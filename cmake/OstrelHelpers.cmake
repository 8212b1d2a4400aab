# Shared helpers for ostrel's CMake files.

# Warnings for our own code. Third-party headers are included as system headers and stay quiet.
function(ostrel_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unknown-pragmas)
endfunction()

# ctest runs several tests at once, each with as many OpenMP threads as the machine has cores: with
# the library's default of spinning threads the waiting threads of one test then eat the cores of the
# others (a small test took ten times longer under a loaded ctest run). Waiting threads sleep instead.
set(OSTREL_TEST_OMP_ENV "OMP_WAIT_POLICY=PASSIVE")

# A GoogleTest executable whose tests ctest lists one by one.
#   ostrel_add_gtest(NAME name SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l1])
function(ostrel_add_gtest)
    cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT OSTREL_BUILD_TESTS)
        return()
    endif()
    add_executable(${ARG_NAME} ${ARG_SOURCES})
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    ostrel_warnings(${ARG_NAME})
    gtest_discover_tests(${ARG_NAME}
        WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
        DISCOVERY_TIMEOUT 120
        PROPERTIES LABELS "${ARG_LABELS}" ENVIRONMENT "${OSTREL_TEST_OMP_ENV}")
endfunction()
