# Libraries that only libostrel's own sources use (not part of its public headers).

# cpp-httplib for the local server. Debian ships it as a compiled library; its header must be read
# with the same feature macros the library was built with, which pkg-config supplies.
find_package(PkgConfig REQUIRED)
pkg_check_modules(OSTREL_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(ostrel PRIVATE PkgConfig::OSTREL_HTTPLIB)

# HYPRE and MUMPS (Debian's MPI builds) behind the framework's HYPRE classes and direct solver. The
# framework runs them in one process on MPI_COMM_SELF; MPI is initialised on first use, so programs
# and tests run without mpirun.
find_package(MPI REQUIRED COMPONENTS C)
find_path(OSTREL_HYPRE_INCLUDE_DIR HYPRE.h PATH_SUFFIXES hypre REQUIRED)
find_library(OSTREL_HYPRE_LIBRARY NAMES HYPRE REQUIRED)
find_path(OSTREL_MUMPS_INCLUDE_DIR dmumps_c.h REQUIRED)
find_library(OSTREL_DMUMPS_LIBRARY NAMES dmumps REQUIRED)
find_library(OSTREL_ZMUMPS_LIBRARY NAMES zmumps REQUIRED)
find_library(OSTREL_MUMPS_COMMON_LIBRARY NAMES mumps_common REQUIRED)
# ARPACK's implicitly restarted Arnoldi method for the shift-and-invert eigen solve.
find_path(OSTREL_ARPACK_INCLUDE_DIR arpack/arpack.hpp REQUIRED)
find_library(OSTREL_ARPACK_LIBRARY NAMES arpack REQUIRED)
if(NOT TARGET ostrel_numerics_deps)
    add_library(ostrel_numerics_deps INTERFACE)
    target_include_directories(ostrel_numerics_deps SYSTEM INTERFACE ${OSTREL_HYPRE_INCLUDE_DIR}
                                                                      ${OSTREL_MUMPS_INCLUDE_DIR}
                                                                      ${OSTREL_ARPACK_INCLUDE_DIR})
    # The C interface only: OpenMPI's deprecated C++ bindings would otherwise come with mpi.h.
    target_compile_definitions(ostrel_numerics_deps INTERFACE OMPI_SKIP_MPICXX=1 MPICH_SKIP_MPICXX=1)
    target_link_libraries(ostrel_numerics_deps INTERFACE LAPACK::LAPACK ${OSTREL_HYPRE_LIBRARY} ${OSTREL_DMUMPS_LIBRARY}
                          ${OSTREL_ZMUMPS_LIBRARY} ${OSTREL_MUMPS_COMMON_LIBRARY} ${OSTREL_ARPACK_LIBRARY} MPI::MPI_C)
endif()
target_link_libraries(ostrel PRIVATE $<BUILD_INTERFACE:ostrel_numerics_deps>)
# METIS (found for fem) also cuts the rows of the solves on MPI ranks (Numerics/Hypre/HypreRanks.cpp).
target_link_libraries(ostrel PRIVATE ${METIS_LIBRARY})

# The worker program of HYPRE's solves on MPI ranks (Numerics/Hypre/HypreRanks.hpp): MPI and HYPRE
# only, built beside the library (where the library looks for it) whenever the library is built, and
# installed beside it.
add_executable(ostrel_hypre_worker ${PROJECT_SOURCE_DIR}/Numerics/Hypre/worker/HypreWorkerMain.cpp
                                   ${PROJECT_SOURCE_DIR}/Numerics/Hypre/worker/HypreWorkerJobs.cpp)
target_include_directories(ostrel_hypre_worker PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(ostrel_hypre_worker PRIVATE ostrel_numerics_deps)
set_target_properties(ostrel_hypre_worker PROPERTIES RUNTIME_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:ostrel>)
ostrel_warnings(ostrel_hypre_worker)
add_dependencies(ostrel ostrel_hypre_worker)
install(TARGETS ostrel_hypre_worker RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR})

# pugixml writes the field exporter's collection files.
find_package(pugixml REQUIRED)
target_link_libraries(ostrel PRIVATE $<BUILD_INTERFACE:pugixml::pugixml>)

# L-BFGS-B 3.0 (Debian's liblbfgsb-dev) behind the shape-optimisation minimiser front end.
find_library(OSTREL_LBFGSB_LIBRARY NAMES lbfgsb)
if(NOT OSTREL_LBFGSB_LIBRARY)
    message(FATAL_ERROR "liblbfgsb (L-BFGS-B 3.0) was not found: install Debian's liblbfgsb-dev "
                        "(scripts/install-deps.sh lists it)")
endif()
target_link_libraries(ostrel PRIVATE ${OSTREL_LBFGSB_LIBRARY})

# Netgen behind the volume mesher (its own file: the package needs care, see there).
include(OstrelNetgen)
