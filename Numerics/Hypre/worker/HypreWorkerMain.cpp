// ostrel_hypre_worker: a rank of the HYPRE solves that an ostrel process spawns (see
// Numerics/Hypre/HypreRanks.hpp). Started by MPI_Comm_spawn with the parent's process id as its one
// argument (or with --probe, by the parent alone, to ask what it is); merges with its parent into one
// communicator (the parent is rank 0) and runs the jobs it is sent until it is told to stop or the parent has
// gone.
#include "Numerics/Hypre/HypreRanksJobs.hpp"

#include <HYPRE_utilities.h>
#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    // The parent asks, without MPI, whether this is the worker it expects before it spawns workers (MPI
    // takes the parent down with a spawned program that fails to start).
    if (argc > 1 && std::strcmp(argv[1], "--probe") == 0) {
        std::printf("%s\n", ostrel::Numerics::ranks::kWorkerProbeAnswer);
        return 0;
    }
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_SINGLE, &provided);
    MPI_Comm parent = MPI_COMM_NULL;
    MPI_Comm_get_parent(&parent);
    if (parent == MPI_COMM_NULL) {
        std::fprintf(stderr,
                     "ostrel_hypre_worker: this program is started by ostrel's solvers, not by hand\n");
        MPI_Finalize();
        return 1;
    }
    MPI_Comm_set_errhandler(parent, MPI_ERRORS_RETURN);
    MPI_Comm pool = MPI_COMM_NULL;
    if (MPI_Intercomm_merge(parent, 1, &pool) != MPI_SUCCESS) {
        std::fprintf(stderr, "ostrel_hypre_worker: joining the parent's communicator failed\n");
        std::_Exit(2);
    }
    HYPRE_Init();
    const long parentPid = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
    const int code = ostrel::Numerics::ranks::workerLoop(pool, MPI_COMM_WORLD, parentPid);
    HYPRE_Finalize();
    if (code == 0) {
        MPI_Comm_free(&pool);
        MPI_Comm_disconnect(&parent);
        MPI_Finalize();
    }
    // Without the exit handlers: a lost parent leaves MPI in no state to finalise.
    std::_Exit(code);
}
