#include "Numerics/Hypre/HypreRuntime.hpp"

#include "Numerics/Hypre/HypreRanks.hpp"

#include <HYPRE_utilities.h>
#include <mpi.h>

#include <cstdlib>
#include <stdlib.h>
#include <mutex>
#include <stdexcept>
#include <string>

namespace ostrel::Numerics {

namespace {
bool ownsMpi = false;
bool threadMultiple = false;

void finaliseRuntime() {
    // The workers of the solves on ranks stop first: MPI's finalisation waits for every process
    // connected to this one.
    shutdownHypreRanks();
    HYPRE_Finalize();
    int finalized = 0;
    MPI_Finalized(&finalized);
    // A start of workers left inside MPI would keep the finalisation waiting for ever; the process
    // ends without it (its MPI helper then stops the processes it started).
    if (ownsMpi && !finalized && !hypreRanksStartStuck()) MPI_Finalize();
}
} // namespace

void ensureHypreRuntime() {
    static std::once_flag once;
    std::call_once(once, [] {
        int initialized = 0;
        MPI_Initialized(&initialized);
        if (!initialized) {
            // The solves on ranks start as many MPI workers as threads, this process beside them: more
            // processes than cores, which Open MPI refuses unless told (a setting of the caller wins).
            ::setenv("OMPI_MCA_rmaps_base_oversubscribe", "1", 0);
            // Any thread may call MPI: the workers of the solves on ranks are started on a thread of
            // their own while this one assembles (and may call HYPRE or MUMPS meanwhile).
            int provided = 0;
            const int status = MPI_Init_thread(nullptr, nullptr, MPI_THREAD_MULTIPLE, &provided);
            if (status != MPI_SUCCESS)
                throw std::runtime_error("MPI_Init_thread failed with code " + std::to_string(status));
            ownsMpi = true;
        }
        int level = MPI_THREAD_SINGLE;
        MPI_Query_thread(&level);
        threadMultiple = level >= MPI_THREAD_MULTIPLE;
        HYPRE_Init();
        std::atexit(finaliseRuntime);
    });
}

bool mpiThreadMultiple() {
    ensureHypreRuntime();
    return threadMultiple;
}

int selfCommunicatorFortran() {
    ensureHypreRuntime();
    return static_cast<int>(MPI_Comm_c2f(MPI_COMM_SELF));
}

} // namespace ostrel::Numerics
