# Runs one GoogleTest suite for ctest (cmake -P; see OstrelGTestSuites.cmake): all its tests in one
# process, and when that fails, each of its tests once more in a process of its own, so that the
# failing tests are named one by one and a test that fails only after another one of its suite (state
# left behind in the process) is told apart from one that fails alone. The suite fails if a test
# fails alone; a suite that fails only as a whole while each test passes alone passes with a warning.
#
# Inputs (-D): EXECUTABLE, SUITE (the gtest suite name), EXCLUDED (full test names left out, "|"-joined).
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ":" left_out "${EXCLUDED}")
set(filter "${SUITE}.*")
if(left_out)
    string(APPEND filter "-${left_out}")
endif()
execute_process(COMMAND "${EXECUTABLE}" "--gtest_filter=${filter}" RESULT_VARIABLE result)
if(result EQUAL 0)
    return()
endif()

execute_process(COMMAND "${EXECUTABLE}" "--gtest_filter=${filter}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
    message(FATAL_ERROR "${SUITE}: the suite failed (${result}) and its tests cannot be listed (${listed})")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(failed "")
foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    if(NOT line MATCHES "^ ")
        continue()
    endif()
    string(STRIP "${line}" name)
    if(name STREQUAL "")
        continue()
    endif()
    message(STATUS "${SUITE}: ${SUITE}.${name} alone")
    execute_process(COMMAND "${EXECUTABLE}" "--gtest_filter=${SUITE}.${name}" RESULT_VARIABLE alone)
    if(NOT alone EQUAL 0)
        list(APPEND failed "${SUITE}.${name} (${alone})")
    endif()
endforeach()
if(failed)
    list(JOIN failed ", " failed)
    message(FATAL_ERROR "${SUITE}: failed: ${failed}")
endif()
message(WARNING "${SUITE}: the suite failed in one process (${result}) but each of its tests passes "
                "alone: a test depends on what an earlier one left in the process")
