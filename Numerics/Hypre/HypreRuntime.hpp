#pragma once
// The process-wide runtime of HYPRE and MUMPS: MPI (which both are built on) is initialised on first
// use with MPI_Init_thread (MPI_THREAD_MULTIPLE), HYPRE's own runtime after it; both are finalised when the
// process exits. Every object of the framework lives on MPI_COMM_SELF, so no program needs mpirun.

namespace ostrel::Numerics {

/// Initialises MPI (unless the program already did) and HYPRE, once per process; thread-safe.
void ensureHypreRuntime();

/// Whether MPI may be called from any thread at once (MPI_THREAD_MULTIPLE; MPI started by the program
/// itself may give less). Initialises the runtime first.
bool mpiThreadMultiple();

/// The Fortran handle of MPI_COMM_SELF, as MUMPS takes it (initialises the runtime first).
int selfCommunicatorFortran();

} // namespace ostrel::Numerics
