// ostrel_hypre_worker: a rank of the HYPRE solves that an ostrel process spawns (see
// Numerics/Hypre/HypreRanks.hpp). Started by MPI_Comm_spawn with the parent's process id as its one
// argument (or with --probe, by the parent alone, to ask what it is); reports its process id to its parent
// and runs the jobs it is sent until it is told to stop or the parent has gone.
#include "Numerics/Hypre/HypreRanksJobs.hpp"

#include <HYPRE_utilities.h>
#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

/// Runs this program again with glibc's malloc on transparent huge pages, unless it runs so already or
/// cannot be run again (then it goes on as it is). HYPRE's set-ups allocate hundreds of megabytes a rank
/// in fresh memory; all ranks faulting its 4 KiB pages in at once made up about a third of an AMS set-up
/// on 8 ranks at 9e5 edges (8,000 faults a rank against 40 on huge pages). Before MPI starts the process
/// may still be replaced: it keeps its id, and MPI's connection is made only when MPI starts.
void runOnHugePages(char** argv) {
    constexpr const char* kTunable = "glibc.malloc.hugetlb=1";
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    const std::string current = tunables ? tunables : "";
    if (current.find("glibc.malloc.hugetlb=") != std::string::npos) return;
    const std::string wanted = current.empty() ? kTunable : current + ":" + kTunable;
    // The program's own path, so that it keeps its name among the processes.
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0 || length >= static_cast<ssize_t>(sizeof path - 1)) return;
    path[length] = '\0';
    if (::setenv("GLIBC_TUNABLES", wanted.c_str(), 1) != 0) return;
    ::execv(path, argv);
    // Not run again: on with the usual pages (the marker stays, so no later start tries again).
}

} // namespace

int main(int argc, char** argv) {
    // The parent asks, without MPI, whether this is the worker it expects before it spawns workers (MPI
    // takes the parent down with a spawned program that fails to start).
    if (argc > 1 && std::strcmp(argv[1], "--probe") == 0) {
        std::printf("%s\n", ostrel::Numerics::ranks::kWorkerProbeAnswer);
        return 0;
    }
    // A rank waiting for the others in MPI gives its core away instead of spinning on it (unless the caller
    // says otherwise): when the machine's cores are all taken, spinning ranks kept the ones they wait for
    // from running. An AMS solve of 9e5 edges on 8 ranks at a load of 10-12 took 49-60 s spinning against
    // 5-7 s yielding (one thread in this process: about 9 s).
    ::setenv("OMPI_MCA_mpi_yield_when_idle", "1", 0);
    runOnHugePages(argv);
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
    // The parent watches its workers by their process ids: each says its own at once (the parent waits
    // for them a bounded time, so a worker that dies now fails the start instead of hanging it). The
    // jobs then travel on the communicator this worker was spawned with (the parent is its remote rank
    // 0); there is no collective call with the parent that a lost worker could leave waiting for ever.
    const long long pid = static_cast<long long>(::getpid());
    if (MPI_Send(&pid, 1, MPI_LONG_LONG, 0, ostrel::Numerics::ranks::kTagHello, parent) != MPI_SUCCESS) {
        std::fprintf(stderr, "ostrel_hypre_worker: reporting to the parent failed\n");
        std::_Exit(2);
    }
    HYPRE_Init();
    const long parentPid = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
    const int code = ostrel::Numerics::ranks::workerLoop(parent, MPI_COMM_WORLD, parentPid);
    HYPRE_Finalize();
    if (code == 0) {
        MPI_Comm_disconnect(&parent);
        MPI_Finalize();
    }
    // Without the exit handlers: a lost parent leaves MPI in no state to finalise.
    std::_Exit(code);
}
