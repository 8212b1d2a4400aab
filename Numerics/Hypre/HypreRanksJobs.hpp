#pragma once
// What every rank of a HYPRE-on-ranks solve runs: the parent process (rank 0, which also holds the
// whole system) and the worker processes it spawned (ostrel_hypre_worker). A job is a solver kind, its
// options (integers and reals), index spaces split into contiguous row blocks, matrices between two
// spaces and vectors on a space; each rank receives its rows of every matrix and vector, builds the
// HYPRE objects on the job's communicator, runs the kind's solve and sends back the vectors the job
// names as its output. Only MPI and HYPRE are used here, so the worker program links nothing else.
#include <HYPRE.h>
#include <HYPRE_parcsr_ls.h>
#include <mpi.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::Numerics::ranks {

/// The solvers a job can run. New kinds are added at the end (the numbers travel between processes).
enum class JobKind : int {
    /// Stops the worker (after it has freed its communicators).
    Shutdown = 0,
    /// Conjugate gradients preconditioned by one BoomerAMG V-cycle. Matrix 0 (space 0 x space 0),
    /// vector 0 the right-hand side, vector 1 the initial guess and the solution (output).
    BoomerAmgPcg = 1,
    /// A session of HYPRE's AMS kept on the ranks between jobs (Numerics/Hypre/HypreRanksAmsJob.hpp).
    Ams = 2,
};

/// The message tags of the protocol (on the pool's communicator).
constexpr int kTagHeader = 7301;
constexpr int kTagData = 7302;
constexpr int kTagResult = 7303;

/// Sent to every worker of the pool before each job.
struct JobHeader {
    int kind = 0;
    /// The job runs on ranks 0 .. ranks-1 of the pool; the others wait for the next header.
    int ranks = 0;
    int spaces = 0;
    int matrices = 0;
    int vectors = 0;
    int ints = 0;
    int reals = 0;
    /// Index of the first output vector; the vectors from there to the end are sent back.
    int firstOutput = 0;
};

/// The BoomerAMG options a job carries: an option number and its value, applied in order.
enum class AmgOption : int {
    MaxLevels,
    StrongThreshold,
    MaxRowSum,
    TruncFactor,
    PMaxElmts,
    CoarsenType,
    MeasureType,
    InterpType,
    AggNumLevels,
    AggInterpType,
    AggPMaxElmts,
    AggTruncFactor,
    CycleType,
    RelaxType,
    NumSweeps,
    CycleRelaxDown,
    CycleRelaxUp,
    CycleRelaxCoarse,
    CycleSweepsDown,
    CycleSweepsUp,
    CycleSweepsCoarse,
    RelaxOrder,
    ChebyOrder,
    ChebyVariant,
    ChebyEigEst,
    ChebyScale,
    ChebyFraction,
    NumFunctions,
    Nodal,
    Rap2,
    ModuleRap2,
    KeepTranspose,
    Count
};

/// The options of a BoomerAMG as they stand (before its setup), as (option, value) pairs.
std::vector<double> boomerAmgOptionsOf(HYPRE_Solver amg);
/// Applies pairs made by boomerAmgOptionsOf to another BoomerAMG.
void applyBoomerAmgOptions(HYPRE_Solver amg, const std::vector<double>& pairs);

/// One rank's share of a job.
struct LocalJob {
    MPI_Comm comm = MPI_COMM_NULL;
    int rank = 0;
    int size = 1;
    JobKind kind = JobKind::Shutdown;
    std::vector<long long> ints;
    std::vector<double> reals;
    /// Per space: the first row of every rank (size + 1 entries).
    std::vector<std::vector<HYPRE_BigInt>> offsets;
    struct Block {
        int rowSpace = 0;
        int colSpace = 0;
        /// This rank's rows with global column numbers.
        std::vector<HYPRE_Int> I;
        std::vector<HYPRE_BigInt> J;
        std::vector<double> data;
    };
    std::vector<Block> matrices;
    struct Values {
        int space = 0;
        std::vector<double> data;
    };
    std::vector<Values> vectors;
    int firstOutput = 0;

    /// Results, significant on rank 0 (every kind makes them agree on all ranks).
    std::vector<long long> outInts;
    std::vector<double> outReals;
    /// The HYPRE error flags of all ranks, or-ed together (0: none).
    int hypreError = 0;
    /// Seconds of the kind's stages on this rank (building the HYPRE objects, set-up, iterations).
    double buildSeconds = 0.0, setupSeconds = 0.0, solveSeconds = 0.0;
};

/// The results of a BoomerAmgPcg job (outInts and outReals).
enum PcgInts : int {
    PcgConverged,
    PcgIterations,
    PcgBreakdown,
    PcgBreakdownIteration,
    PcgBreakdownQuantity,
    PcgIntCount
};
enum PcgReals : int { PcgInitialNorm, PcgFinalNorm, PcgBreakdownValue, PcgRealCount };
/// The options of a BoomerAmgPcg job: ints [max iterations], reals [relative tolerance, absolute
/// tolerance, then the AMG's option pairs].

/// Runs the job's kind on its communicator (all ranks call it). Throws std::runtime_error on an MPI
/// error; HYPRE's errors are gathered into hypreError.
void runJob(LocalJob& job);

/// Receives this rank's share of a job whose header came from rank 0 of `pool` (the worker side).
void receiveJob(MPI_Comm pool, const JobHeader& header, LocalJob& job);
/// Sends the output vectors back to rank 0 (the worker side).
void sendOutputs(MPI_Comm pool, const LocalJob& job);

/// Throws std::runtime_error naming `what` when an MPI call did not succeed.
void checkMpi(int code, const char* what);

/// The worker program's loop on the communicator merged with its parent (it is rank >= 1): waits for
/// headers without spinning (a non-blocking receive polled between short sleeps), runs each job on
/// a communicator of the job's first ranks, and returns at Shutdown or when the process `parentPid`
/// has gone. Returns the exit code.
int workerLoop(MPI_Comm pool, long parentPid);

} // namespace ostrel::Numerics::ranks
