# libostrel collects every source of the framework's layers. New files are picked up without
# editing this list; a folder's tests/ and bench/ are excluded and built separately.
file(GLOB_RECURSE OSTREL_SOURCES CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/Core/*.cpp
    ${PROJECT_SOURCE_DIR}/Base/*.cpp
    ${PROJECT_SOURCE_DIR}/Numerics/*.cpp
    ${PROJECT_SOURCE_DIR}/Models/*.cpp)
list(FILTER OSTREL_SOURCES EXCLUDE REGEX "/tests/|/bench/|/worker/|/Core/Expressions/")

add_library(ostrel SHARED ${OSTREL_SOURCES})
add_library(ostrel::ostrel ALIAS ostrel)
set_target_properties(ostrel PROPERTIES OUTPUT_NAME ostrel VERSION ${PROJECT_VERSION} SOVERSION 0)
target_include_directories(ostrel PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/ostrel>)
target_link_libraries(ostrel PUBLIC nlohmann_json::nlohmann_json fmt::fmt OpenMP::OpenMP_CXX Threads::Threads)
foreach(layer fem ostrel_expr ceedlite)
    if(TARGET ${layer})
        target_link_libraries(ostrel PUBLIC ${layer})
    endif()
endforeach()
if(EXISTS ${PROJECT_SOURCE_DIR}/cmake/OstrelLibraryDeps.cmake)
    include(OstrelLibraryDeps)
endif()
ostrel_warnings(ostrel)
ostrel_unity(ostrel 8)
# The complex manager repeats the real one's file-level names (it is the same code for complex numbers).
set_source_files_properties(${PROJECT_SOURCE_DIR}/Core/Weakforms/WeakFormManagerComplex.cpp
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# The wider copies of the fast integrators' pointwise kernels (AVX2, picked at run time): enough
# run-time checks of overlap for the vectoriser to take kernels with many input and output arrays.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
    set_source_files_properties(${PROJECT_SOURCE_DIR}/Core/Weakforms/FastIntegrators/KernelsAvx2.cpp
                                PROPERTIES COMPILE_OPTIONS "--param=vect-max-version-for-alias-checks=100")
endif()

# Tests of the framework: every tests/*.cpp below Core, Base, Numerics and Models (the expression
# engine has its own binary) goes into one binary; ctest runs each test in its own process.
file(GLOB_RECURSE OSTREL_TEST_SOURCES CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/Core/*/tests/*.cpp ${PROJECT_SOURCE_DIR}/Core/tests/*.cpp
    ${PROJECT_SOURCE_DIR}/Core/Weakforms/FastIntegrators/tests/*.cpp
    ${PROJECT_SOURCE_DIR}/Core/Mesh/Remeshing/tests/*.cpp
    ${PROJECT_SOURCE_DIR}/Base/*/tests/*.cpp ${PROJECT_SOURCE_DIR}/Base/tests/*.cpp
    ${PROJECT_SOURCE_DIR}/Numerics/*/tests/*.cpp ${PROJECT_SOURCE_DIR}/Numerics/tests/*.cpp
    ${PROJECT_SOURCE_DIR}/Models/*/tests/*.cpp ${PROJECT_SOURCE_DIR}/Models/tests/*.cpp
    ${PROJECT_SOURCE_DIR}/Models/*/*/tests/*.cpp ${PROJECT_SOURCE_DIR}/Models/*/*/*/tests/*.cpp)
list(FILTER OSTREL_TEST_SOURCES EXCLUDE REGEX "/Core/Expressions/")
if(OSTREL_TEST_SOURCES)
    ostrel_add_gtest(NAME ostrel_tests SOURCES ${OSTREL_TEST_SOURCES} LIBS ostrel LABELS core)
    ostrel_test_optimize(ostrel_tests)
    if(OSTREL_UNITY_BUILD AND OSTREL_UNITY_TESTS)
        # Up to 8 files of one folder per batch, neighbouring small folders joined up to 12 files.
        ostrel_unity(ostrel_tests 8 DIRECTORY JOIN 12)
        # Files that include another model's test fixtures, whose names the using-directives of the
        # files before them would make ambiguous.
        set_source_files_properties(
            ${PROJECT_SOURCE_DIR}/Models/Electromagnetics/TimeHarmonicMagnetic/tests/TimeHarmonicMagneticCouplingTest.cpp
            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    # Numerics tests read HYPRE's objects directly.
    if(TARGET ostrel_tests AND TARGET ostrel_numerics_deps)
        target_link_libraries(ostrel_tests PRIVATE ostrel_numerics_deps)
        # A worker program whose first rank ends before it reports (the start's bounded wait is tested
        # with it), beside the test program.
        add_executable(ostrel_hypre_worker_lost ${PROJECT_SOURCE_DIR}/Numerics/Hypre/worker/LostWorkerMain.cpp)
        target_include_directories(ostrel_hypre_worker_lost PRIVATE ${PROJECT_SOURCE_DIR})
        target_link_libraries(ostrel_hypre_worker_lost PRIVATE ostrel_numerics_deps)
        set_target_properties(ostrel_hypre_worker_lost PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                              $<TARGET_FILE_DIR:ostrel_tests>)
        ostrel_warnings(ostrel_hypre_worker_lost)
        add_dependencies(ostrel_tests ostrel_hypre_worker_lost)
    endif()
endif()

# Benchmarks of the framework: each Core/*/bench/*.cpp, Core/*/*/bench/*.cpp (outside the expression
# engine, which has its own), Numerics/*/bench/*.cpp, Models/*/bench/*.cpp, Models/*/*/bench/*.cpp and Models/*/*/*/bench/*.cpp is a
# program. CI builds them; ctest runs each once at a tiny size.
if(OSTREL_BUILD_BENCH)
    file(GLOB OSTREL_BENCH_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/Core/*/bench/*.cpp
         ${PROJECT_SOURCE_DIR}/Core/*/*/bench/*.cpp
         ${PROJECT_SOURCE_DIR}/Numerics/*/bench/*.cpp
         ${PROJECT_SOURCE_DIR}/Models/*/bench/*.cpp
         ${PROJECT_SOURCE_DIR}/Models/*/*/bench/*.cpp
         ${PROJECT_SOURCE_DIR}/Models/*/*/*/bench/*.cpp)
    list(FILTER OSTREL_BENCH_SOURCES EXCLUDE REGEX "/Core/Expressions/")
    foreach(src ${OSTREL_BENCH_SOURCES})
        get_filename_component(name ${src} NAME_WE)
        add_executable(ostrel_bench_${name} ${src})
        target_link_libraries(ostrel_bench_${name} PRIVATE ostrel)
        # The numerics benchmarks call HYPRE and MUMPS directly for their reference figures.
        if(TARGET ostrel_numerics_deps)
            target_link_libraries(ostrel_bench_${name} PRIVATE ostrel_numerics_deps)
        endif()
        ostrel_warnings(ostrel_bench_${name})
        if(OSTREL_BUILD_TESTS)
            add_test(NAME ostrel_bench_${name}_tiny COMMAND ostrel_bench_${name} --tiny)
            set_tests_properties(ostrel_bench_${name}_tiny PROPERTIES LABELS "core;bench"
                                 ENVIRONMENT "${OSTREL_TEST_OMP_ENV}")
        endif()
    endforeach()
    # Sizes from the command line that are not numbers, not finite or beyond the machine are refused.
    if(OSTREL_BUILD_TESTS AND TARGET ostrel_bench_electrostatics_stages)
        foreach(bad "--n;nan;--n 'nan' is out of range" "--dofs;inf;--dofs 'inf' is out of range"
                    "--n;100000;--n '100000' is out of range" "--order;2.5;--order '2.5' is out of range")
            list(GET bad 0 option)
            list(GET bad 1 value)
            list(GET bad 2 message)
            string(REPLACE "-" "" label "${option}_${value}")
            string(REPLACE "." "_" label "${label}")
            add_test(NAME ostrel_bench_electrostatics_stages_refuses_${label}
                     COMMAND ostrel_bench_electrostatics_stages ${option} ${value})
            set_tests_properties(ostrel_bench_electrostatics_stages_refuses_${label} PROPERTIES
                                 LABELS "core;bench" PASS_REGULAR_EXPRESSION "${message}")
        endforeach()
    endif()
endif()

# The whole-job electrostatics benchmark starts its peer's script from beside its own executable.
if(OSTREL_BUILD_BENCH AND TARGET ostrel_bench_electrostatics_job)
    configure_file(${PROJECT_SOURCE_DIR}/Models/Electromagnetics/Electrostatics/bench/electrostatics_job_peer.py
                   ${CMAKE_BINARY_DIR}/electrostatics_job_peer.py COPYONLY)
endif()
