# Netgen (Debian's libnglib-dev and netgen-headers) behind the volume mesher. Its internal headers match
# the libraries only when compiled with the package's own definitions and with the MPI and Python include
# folders, which its CMake configuration names; that configuration's target list also names programs
# Debian does not ship, so only its variables are read here. Only the mesher's translation unit sees
# netgen (it is kept out of the unity batches, so the definitions reach no other file). The whole chain
# (headers, definitions, libraries, a small meshing run) is checked once at configure time.
set(OSTREL_NETGEN_CONFIG /usr/lib/cmake/netgen/NetgenConfig.cmake CACHE FILEPATH "netgen's CMake configuration")
if(NOT EXISTS ${OSTREL_NETGEN_CONFIG})
    message(FATAL_ERROR "netgen's CMake configuration ${OSTREL_NETGEN_CONFIG} was not found: install Debian's "
                        "libnglib-dev and netgen-headers (scripts/install-deps.sh lists them)")
endif()
file(READ ${OSTREL_NETGEN_CONFIG} _ostrel_netgen_text)
string(REPLACE "\${CMAKE_CURRENT_LIST_FILE}" "${OSTREL_NETGEN_CONFIG}" _ostrel_netgen_text "${_ostrel_netgen_text}")
string(REGEX REPLACE "include\\([^)]*netgen-targets[^)]*\\)" "" _ostrel_netgen_text "${_ostrel_netgen_text}")
string(REGEX REPLACE "message\\([^)]*\\)" "" _ostrel_netgen_text "${_ostrel_netgen_text}")
file(WRITE ${CMAKE_BINARY_DIR}/ostrel-netgen-variables.cmake "${_ostrel_netgen_text}")
include(${CMAKE_BINARY_DIR}/ostrel-netgen-variables.cmake)

set(OSTREL_NETGEN_INCLUDE_DIRS ${NETGEN_INCLUDE_DIRS} ${NETGEN_MPI_CXX_INCLUDE_PATH} ${NETGEN_PYTHON_INCLUDE_DIRS})
set(OSTREL_NETGEN_DEFINITIONS ${NETGEN_COMPILE_DEFINITIONS})
set(OSTREL_NETGEN_LIBRARIES)
foreach(lib nglib mesh ngcore interface geom2d)
    find_library(OSTREL_NETGEN_${lib}_LIBRARY NAMES ${lib} PATHS ${NETGEN_LIBRARY_DIR} NO_DEFAULT_PATH)
    if(NOT OSTREL_NETGEN_${lib}_LIBRARY)
        message(FATAL_ERROR "netgen's library ${lib} was not found in ${NETGEN_LIBRARY_DIR}: install Debian's "
                            "libnglib-dev (scripts/install-deps.sh lists it)")
    endif()
    list(APPEND OSTREL_NETGEN_LIBRARIES ${OSTREL_NETGEN_${lib}_LIBRARY})
endforeach()
list(APPEND OSTREL_NETGEN_LIBRARIES ${NETGEN_MPI_CXX_LIBRARIES})

set(_ostrel_netgen_flags)
foreach(def ${OSTREL_NETGEN_DEFINITIONS})
    list(APPEND _ostrel_netgen_flags -D${def})
endforeach()
foreach(dir ${OSTREL_NETGEN_INCLUDE_DIRS})
    list(APPEND _ostrel_netgen_flags -isystem ${dir})
endforeach()
if(NOT OSTREL_NETGEN_CHAIN_WORKS)
    try_run(_ostrel_netgen_run _ostrel_netgen_compiles ${CMAKE_BINARY_DIR}/netgen-check
            SOURCES ${PROJECT_SOURCE_DIR}/cmake/netgen_check.cpp
            COMPILE_DEFINITIONS ${_ostrel_netgen_flags}
            LINK_LIBRARIES ${OSTREL_NETGEN_LIBRARIES}
            CXX_STANDARD 20
            COMPILE_OUTPUT_VARIABLE _ostrel_netgen_compile_output
            RUN_OUTPUT_VARIABLE _ostrel_netgen_run_output)
    if(NOT _ostrel_netgen_compiles)
        message(FATAL_ERROR "netgen's internal headers do not compile with its definitions "
                            "(install netgen-headers):\n${_ostrel_netgen_compile_output}")
    endif()
    if(NOT _ostrel_netgen_run EQUAL 0)
        message(FATAL_ERROR "netgen's libraries do not mesh a cube with its headers and definitions "
                            "(exit ${_ostrel_netgen_run}):\n${_ostrel_netgen_run_output}")
    endif()
    set(OSTREL_NETGEN_CHAIN_WORKS ON CACHE INTERNAL "netgen's headers, definitions and libraries work together")
    message(STATUS "netgen: headers, definitions and libraries checked (${NETGEN_LIBRARY_DIR})")
endif()

# netgen's headers are read as system headers (they are not warning-clean), in the mesher's unit only.
set(_ostrel_mesher ${PROJECT_SOURCE_DIR}/Core/Mesh/Remeshing/Mesher.cpp)
set(_ostrel_netgen_options -Wno-deprecated-declarations)
foreach(dir ${OSTREL_NETGEN_INCLUDE_DIRS})
    list(APPEND _ostrel_netgen_options -isystem ${dir})
endforeach()
set_source_files_properties(${_ostrel_mesher} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON
                            COMPILE_DEFINITIONS "${OSTREL_NETGEN_DEFINITIONS}"
                            COMPILE_OPTIONS "${_ostrel_netgen_options}")
target_link_libraries(ostrel PRIVATE ${OSTREL_NETGEN_LIBRARIES})
