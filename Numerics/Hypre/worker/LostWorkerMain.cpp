// ostrel_hypre_worker_lost: a stand-in for the HYPRE worker that tests use. It answers --probe as the
// worker does, joins MPI when spawned, and then its first rank ends before it reports to the parent
// (as a worker that crashes at its start would); the others report and wait until the parent stops
// them or goes. A start of such workers must fail within its bounded wait, not hang.
// With OSTREL_LOST_WORKER_HANGS set, every rank instead stays out of MPI until the parent has gone:
// the parent's start never returns from MPI, as when Open MPI's handshake stops for good.
#include "Numerics/Hypre/HypreRanksJobs.hpp"

#include <mpi.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <unistd.h>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--probe") == 0) {
        std::printf("%s\n", ostrel::Numerics::ranks::kWorkerProbeAnswer);
        return 0;
    }
    const long parentPid = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
    const auto parentGone = [parentPid] {
        return parentPid > 0 && ::kill(static_cast<pid_t>(parentPid), 0) != 0 && errno == ESRCH;
    };
    if (const char* hangs = std::getenv("OSTREL_LOST_WORKER_HANGS"); hangs && *hangs) {
        for (int k = 0; k < 3000 && !parentGone(); ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::_Exit(0);
    }
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_SINGLE, &provided);
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (rank == 0) std::_Exit(1);
    MPI_Comm parent = MPI_COMM_NULL;
    MPI_Comm_get_parent(&parent);
    const long long pid = static_cast<long long>(::getpid());
    if (parent != MPI_COMM_NULL)
        MPI_Send(&pid, 1, MPI_LONG_LONG, 0, ostrel::Numerics::ranks::kTagHello, parent);
    for (int k = 0; k < 600 && !parentGone(); ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::_Exit(0);
}
