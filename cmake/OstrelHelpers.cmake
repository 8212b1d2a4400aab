# Shared helpers for ostrel's CMake files.

# Warnings for our own code. Third-party headers are included as system headers and stay quiet.
function(ostrel_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unknown-pragmas)
endfunction()

# ctest runs several tests at once, each with as many OpenMP threads as the machine has cores: with
# the library's default of spinning threads the waiting threads of one test then eat the cores of the
# others (a small test took ten times longer under a loaded ctest run). Waiting threads sleep instead.
set(OSTREL_TEST_OMP_ENV "OMP_WAIT_POLICY=PASSIVE")

# How ctest lists the tests of a GoogleTest program: one by one (each test in its own process), or
# with OSTREL_TESTS_BY_SUITE one ctest test `Suite.*` per test suite, whose tests share one process
# (the sanitizer pass of scripts/test.sh, where a process's start-up costs more than most tests).
# OSTREL_TESTS_EXCLUDE (a regular expression on `Suite.Test`) then leaves tests out by name.
option(OSTREL_TESTS_BY_SUITE "Let ctest run each GoogleTest suite in one process" OFF)
set(OSTREL_TESTS_EXCLUDE "" CACHE STRING "Tests (regular expression on Suite.Test) left out of the suites")

# A GoogleTest executable whose tests ctest lists one by one (or suite by suite, see above).
#   ostrel_add_gtest(NAME name SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l1])
function(ostrel_add_gtest)
    cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT OSTREL_BUILD_TESTS)
        return()
    endif()
    add_executable(${ARG_NAME} ${ARG_SOURCES})
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    # Linked at a fixed address, a test program has nothing of its own to relocate when it starts,
    # which ctest pays once per test: a fifth of a sanitized framework test's start-up.
    if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
        target_link_options(${ARG_NAME} PRIVATE -no-pie)
    endif()
    ostrel_warnings(${ARG_NAME})
    if(NOT OSTREL_TESTS_BY_SUITE)
        gtest_discover_tests(${ARG_NAME}
            WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
            DISCOVERY_TIMEOUT 120
            PROPERTIES LABELS "${ARG_LABELS}" ENVIRONMENT "${OSTREL_TEST_OMP_ENV}")
        return()
    endif()
    # One ctest test per test suite (see OSTREL_TESTS_BY_SUITE), listed after each link.
    set(tests_file ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_suites.cmake)
    string(REPLACE ";" "|" labels "${ARG_LABELS}")
    string(REPLACE ";" "|" environment "${OSTREL_TEST_OMP_ENV}")
    add_custom_command(TARGET ${ARG_NAME} POST_BUILD
        BYPRODUCTS ${tests_file}
        COMMAND ${CMAKE_COMMAND} -D EXECUTABLE=$<TARGET_FILE:${ARG_NAME}>
                -D RUN_SCRIPT=${PROJECT_SOURCE_DIR}/cmake/OstrelGTestSuiteRun.cmake
                -D WORKING_DIR=${CMAKE_CURRENT_SOURCE_DIR} -D CTEST_FILE=${tests_file}
                -D LABELS=${labels} -D ENVIRONMENT=${environment} -D EXCLUDE=${OSTREL_TESTS_EXCLUDE}
                -P ${PROJECT_SOURCE_DIR}/cmake/OstrelGTestSuites.cmake
        VERBATIM)
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_suites_include.cmake)
    file(WRITE ${include_file}
        "if(EXISTS \"${tests_file}\")\n"
        "  include(\"${tests_file}\")\n"
        "else()\n"
        "  add_test(${ARG_NAME}_NOT_BUILT ${ARG_NAME}_NOT_BUILT)\n"
        "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# A test program's own code is assertions and calls into the libraries, which keep their optimisation:
# in builds that optimise, ostrel_test_optimize(target) compiles it at OSTREL_TEST_OPTIMIZE, which
# costs far less compile time than -O3 and runs the tests as fast. Empty: the build type's flags.
set(OSTREL_TEST_OPTIMIZE "-O1" CACHE STRING "Optimisation flag of the test programs in optimised builds")
function(ostrel_test_optimize target)
    if(OSTREL_TEST_OPTIMIZE AND TARGET ${target})
        target_compile_options(${target} PRIVATE
            $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:${OSTREL_TEST_OPTIMIZE}>)
    endif()
endfunction()

# Unity build of a target (see OSTREL_UNITY_BUILD). Sources are joined by area: all files below one
# of Core/<area>, Base/<area>, Numerics/<area>, Models/<model> or Models/Electromagnetics/<model>
# (their tests/ folders included), in path order, up to `batch` files per translation unit. A new
# file so only ever meets files of its own area, and a clash of file-local names shows at once.
# A source that cannot share a translation unit is left out with
#   set_source_files_properties(File.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# (anywhere in the same CMake file: the batches are written when the file has been read).
# OSTREL_UNITY_BATCH overrides `batch` (0 puts each area into one unit: a quick check for clashes).
# With DIRECTORY the files are joined by folder instead, each tests/ folder apart (test files bring
# whole namespaces into scope, so files of different folders meet more names). DIRECTORY JOIN n then
# packs those folder batches, in path order, into units of at most n files: a test program of many
# small folders would otherwise parse GoogleTest's and the framework's headers (some 5 s) once per
# folder. Names two files of neighbouring folders both define go into a namespace named for each
# file (DEVELOPERS.md).
#
# The batch files are written here rather than by CMake's UNITY_BUILD, whose batches include their
# files by absolute path: ours include them relative to the build folder, so that a batch reads the
# same in every checkout and the compiler cache (base_dir) serves one checkout's objects to another.
function(ostrel_unity target batch)
    if(NOT OSTREL_UNITY_BUILD)
        return()
    endif()
    if(DEFINED OSTREL_UNITY_BATCH)
        set(batch ${OSTREL_UNITY_BATCH})
    endif()
    cmake_parse_arguments(ARG "DIRECTORY" "JOIN" "" ${ARGN})
    set(by_directory ${ARG_DIRECTORY})
    set(join 0)
    if(ARG_JOIN)
        set(join ${ARG_JOIN})
    endif()
    if(by_directory)
        # Test files: a fixture of a test file's anonymous namespace is the base of a test class
        # GoogleTest declares outside it, which GCC warns about in every file but the first of a unit.
        if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
            target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
        endif()
    endif()
    # The arguments of a deferred call are read when it runs, so they are written into it here.
    cmake_language(EVAL CODE
        "cmake_language(DEFER CALL _ostrel_unity_write [[${target}]] [[${batch}]] [[${by_directory}]] [[${join}]])")
endfunction()

function(_ostrel_unity_write target batch by_directory join)
    get_target_property(sources ${target} SOURCES)
    list(SORT sources)
    set(unity_dir ${CMAKE_CURRENT_BINARY_DIR}/unity/${target})
    set(groups "")
    foreach(source ${sources})
        if(NOT source MATCHES "\\.cpp$")
            continue()
        endif()
        file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${source})
        if(by_directory)
            get_filename_component(area ${path} DIRECTORY)
        elseif(path MATCHES "^(Models/Electromagnetics/[^/]+)/")
            set(area ${CMAKE_MATCH_1})
        elseif(path MATCHES "^([^/]+/[^/]+)/")
            set(area ${CMAKE_MATCH_1})
        elseif(path MATCHES "^([^/]+)/")
            set(area ${CMAKE_MATCH_1})
        else()
            set(area top)
        endif()
        string(MAKE_C_IDENTIFIER "${area}" area)
        if(NOT DEFINED count_${area})
            set(count_${area} 0)
        endif()
        if(batch GREATER 0)
            math(EXPR part "${count_${area}} / ${batch}")
        else()
            set(part 0)
        endif()
        math(EXPR count_${area} "${count_${area}} + 1")
        # A file left out (or compiled with options of its own) still counts, so that leaving one
        # out does not move its neighbours into other batches.
        get_source_file_property(skip ${source} SKIP_UNITY_BUILD_INCLUSION)
        get_source_file_property(options ${source} COMPILE_OPTIONS)
        if(skip OR options)
            continue()
        endif()
        set(group "${area}_${part}")
        if(NOT DEFINED members_${group})
            list(APPEND groups ${group})
            set(members_${group} "")
            set(size_${group} 0)
        endif()
        file(RELATIVE_PATH include ${unity_dir} ${source})
        string(APPEND members_${group} "#include \"${include}\"\n")
        math(EXPR size_${group} "${size_${group}} + 1")
        list(APPEND included ${source})
    endforeach()
    # JOIN: neighbouring batches share a unit, named after its first, while it holds at most `join`
    # files. Batches of one folder are written in path order, so a unit's files stay in path order.
    if(join GREATER 0)
        set(joined "")
        set(unit "")
        set(unit_size 0)
        foreach(group ${groups})
            math(EXPR size "${unit_size} + ${size_${group}}")
            if(unit STREQUAL "" OR size GREATER join)
                set(unit ${group})
                list(APPEND joined ${unit})
                set(unit_size ${size_${group}})
            else()
                string(APPEND members_${unit} "${members_${group}}")
                set(unit_size ${size})
            endif()
        endforeach()
        set(groups ${joined})
    endif()
    foreach(group ${groups})
        # Written only when the list changes, so that a new configure run rebuilds nothing.
        file(CONFIGURE OUTPUT ${unity_dir}/${group}.cxx
             CONTENT "/* generated by CMake: ${target}'s sources of one batch */\n${members_${group}}")
        target_sources(${target} PRIVATE ${unity_dir}/${group}.cxx)
    endforeach()
    if(included)
        set_source_files_properties(${included} PROPERTIES HEADER_FILE_ONLY ON)
    endif()
endfunction()
