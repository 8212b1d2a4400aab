# Lists a GoogleTest program's tests for ctest one test suite at a time (cmake -P, run after each
# link of the program; see ostrel_add_gtest). Each suite becomes one ctest test named `Suite.*` that
# runs the suite's tests in one process: the program's start-up (dynamic linking, static
# initialisers, MPI) is paid once per suite instead of once per test, which is most of a sanitized
# test's time. A failing test is still named in the output (gtest's "[  FAILED  ] Suite.Test").
#
# Each suite is run through RUN_SCRIPT (OstrelGTestSuiteRun.cmake), which names failing tests one by one.
# Inputs (-D): EXECUTABLE, RUN_SCRIPT, WORKING_DIR, CTEST_FILE, LABELS, ENVIRONMENT (lists joined by "|"),
# EXCLUDE: a regular expression (ctest's syntax) on the full test names `Suite.Test` of tests left
# out; a suite whose tests are all left out is not listed.
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" labels "${LABELS}")
string(REPLACE "|" ";" environment "${ENVIRONMENT}")

execute_process(COMMAND "${EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKING_DIR}"
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result
                TIMEOUT 300)
if(NOT result EQUAL 0)
    file(REMOVE "${CTEST_FILE}")
    message(FATAL_ERROR "Listing the tests of ${EXECUTABLE} failed (${result}):\n${listing}\n${errors}")
endif()

# --gtest_list_tests prints each suite as "Suite." (parameterised: "Prefix/Suite.", typed: "Suite/0.",
# either followed by a "# TypeParam = ..." comment) and its tests indented below it.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" name)
    if(name STREQUAL "")
        continue()
    endif()
    if(NOT line MATCHES "^ ")
        string(REGEX REPLACE "\\.$" "" suite "${name}")
        list(APPEND suites "${suite}")
        set(excluded_${suite} "")
        set(kept_${suite} 0)
    elseif(EXCLUDE AND "${suite}.${name}" MATCHES "${EXCLUDE}")
        list(APPEND excluded_${suite} "${suite}.${name}")
    else()
        math(EXPR kept_${suite} "${kept_${suite}} + 1")
    endif()
endforeach()

set(content "# Written by OstrelGTestSuites.cmake from ${EXECUTABLE} --gtest_list_tests\n")
foreach(suite IN LISTS suites)
    if(kept_${suite} EQUAL 0)
        continue()
    endif()
    list(JOIN excluded_${suite} "|" left_out)
    string(APPEND content
        "add_test([==[${suite}.*]==] [==[${CMAKE_COMMAND}]==] [==[-DEXECUTABLE=${EXECUTABLE}]==]"
        " [==[-DSUITE=${suite}]==] [==[-DEXCLUDED=${left_out}]==] -P [==[${RUN_SCRIPT}]==])\n"
        "set_tests_properties([==[${suite}.*]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
        " LABELS [==[${labels}]==] ENVIRONMENT [==[${environment}]==])\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${content}")
