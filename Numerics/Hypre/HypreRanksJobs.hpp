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
#include <functional>
#include <memory>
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
    /// Not a job (nothing is answered): a segment the parent keeps (JobHeader::kept) announced ahead of
    /// the job that will be written into it. Each of the first `ranks` workers maps it and reads a page
    /// in every 4 KiB of its likely share (the rank's fraction of the bytes, a twentieth more on either
    /// side), which the job then finds mapped: on this machine a process's first access to a page of
    /// shared memory costs 10-40 us whoever wrote it, 0.05-0.2 s of a rank's share at 9e5 edges, paid
    /// here while the parent still cuts the matrix.
    Prepare = 3,
};

/// The message tags of the protocol (on the communicator the workers were spawned with: the parent is
/// the workers' remote rank 0, worker w the parent's remote rank w).
constexpr int kTagHeader = 7301;
constexpr int kTagResult = 7303;
/// Each worker's process id, sent once as soon as it has joined (before anything else it does).
constexpr int kTagHello = 7304;
/// What the worker program prints when started with --probe (before any MPI), and the parent expects
/// before it spawns workers (the number changes with the protocol).
constexpr char kWorkerProbeAnswer[] = "ostrel_hypre_worker 6";

/// Sent to every worker of the pool before each job. The job's data lie in a shared-memory segment
/// that the parent wrote (the parent and the workers are separate MPI jobs, between which Open MPI
/// goes through TCP): a directory of (byte offset, count) per rank and slot, then the arrays; each
/// rank writes its part of the output vectors back into its own slots.
struct JobHeader {
    int kind = 0;
    /// The job runs on workers 0 .. ranks-1; the others wait for the next header.
    int ranks = 0;
    int spaces = 0;
    int matrices = 0;
    int vectors = 0;
    /// Index of the first output vector.
    int firstOutput = 0;
    long long segmentBytes = 0;
    char segment[64] = {};
    /// 1: the segment is one the parent keeps for this job's kind past the job (an AMS session's), not
    /// the one of every job: each rank may rewrite its own blocks in it and keep HYPRE's matrices on
    /// them (see LocalJob::segment).
    int kept = 0;
};

/// The slots of every rank in a job's segment.
struct SegmentSlots {
    int spaces = 0, matrices = 0, vectors = 0;
    int count() const { return 2 + spaces + 4 * matrices + 2 * vectors; }
    static int ints() { return 0; }
    static int reals() { return 1; }
    int offsets(int space) const { return 2 + space; }
    /// part 0: (row space, column space, entries), 1: row starts, 2: columns, 3: values.
    int matrix(int m, int part) const { return 2 + spaces + 4 * m + part; }
    /// part 0: (space), 1: values.
    int vector(int v, int part) const { return 2 + spaces + 4 * matrices + 2 * v + part; }
};
struct SegmentEntry {
    long long offset = 0;
    long long count = 0;
};

/// The message a job's first worker sends to the parent when the job is done: HYPRE's errors, the
/// stage seconds, then the kind's integer and real results.
constexpr int kResultLength = 64;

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
    /// Not HYPRE's: 1 has the ranks run HYPRE's own cycle, 0 (the default) the ranks' cycle where it
    /// reproduces HYPRE's (RanksVCycle in HypreRanksJobs.cpp).
    HypreCycle,
    /// Not HYPRE's: 1 has the ranks time the steps of the conjugate gradients and of their own cycle
    /// (PcgStep; for measurements), 0 (the default) not.
    StepSeconds,
    /// Not HYPRE's: 1 has the ranks run HYPRE's products with the finest level's matrix, 0 (the default)
    /// the product from the half of its diagonal block where that block is symmetric (HalfStoredProduct
    /// in HypreRanksJobs.cpp).
    HypreProducts,
    Count
};

/// The options of a BoomerAMG as they stand (before its setup), as (option, value) pairs.
std::vector<double> boomerAmgOptionsOf(HYPRE_Solver amg);
/// Applies pairs made by boomerAmgOptionsOf to another BoomerAMG.
void applyBoomerAmgOptions(HYPRE_Solver amg, const std::vector<double>& pairs);

/// One rank's share of a job; the arrays are views into the job's segment.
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
        const HYPRE_Int* I = nullptr;
        const HYPRE_BigInt* J = nullptr;
        const double* data = nullptr;
    };
    std::vector<Block> matrices;
    struct Values {
        int space = 0;
        double* data = nullptr;
        long long size = 0;
    };
    std::vector<Values> vectors;
    int firstOutput = 0;
    /// The mapping of a segment the parent keeps past the job (JobHeader::kept), null otherwise: a kind
    /// that keeps matrices on this rank's blocks (makeParCsrInPlace) holds it as long as they live.
    std::shared_ptr<void> segment;

    /// Results, significant on rank 0 (every kind makes them agree on all ranks).
    std::vector<long long> outInts;
    std::vector<double> outReals;
    /// The HYPRE error flags of all ranks, or-ed together (0: none).
    int hypreError = 0;
    /// Seconds of the kind's stages on this rank (building the HYPRE objects, set-up, iterations).
    double buildSeconds = 0.0, setupSeconds = 0.0, solveSeconds = 0.0;
    /// What the kind frees once the parent has the job's result (empty: nothing).
    std::function<void()> release;
};

/// The results of a BoomerAmgPcg job (outInts and outReals).
enum PcgInts : int {
    PcgConverged,
    PcgIterations,
    PcgBreakdown,
    PcgBreakdownIteration,
    PcgBreakdownQuantity,
    /// 1 where the cycle was ours (RanksVCycle in HypreRanksJobs.cpp), 0 where HYPRE's.
    PcgOwnCycle,
    /// 1 where the finest level's products were read from the half of a symmetric diagonal block
    /// (HalfStoredProduct in HypreRanksJobs.cpp), 0 where HYPRE's.
    PcgHalfStoredProduct,
    PcgIntCount
};
enum PcgReals : int { PcgInitialNorm, PcgFinalNorm, PcgBreakdownValue, PcgRealCount };
/// The steps a BoomerAmgPcg job asked for StepSeconds times, summed over the solve: the finest level's
/// first sweep with its residual, restriction, interpolation and last sweep, all of the coarser levels
/// (their coarsest solve included; the own cycle only), the conjugate gradients' products with the
/// matrix (each with the dot product (d, A d) that follows it), and their other work (vector updates and dot
/// products, the preconditioner left out). Each step's seconds on the slowest rank follow the results (from
/// PcgRealCount on), then on the fastest: a step's time on a rank includes its waits for the others at the
/// step's exchanges, so a wide spread is time spent waiting.
enum PcgStep : int {
    StepFineDown,
    StepFineRestrict,
    StepFineInterpolate,
    StepFineUp,
    StepCoarser,
    StepCgProduct,
    StepCgOther,
    PcgStepCount
};
/// The options of a BoomerAmgPcg job: ints [max iterations], reals [relative tolerance, absolute
/// tolerance, then the AMG's option pairs].

/// Runs the job's kind on its communicator (all ranks call it). Throws std::runtime_error on an MPI
/// error; HYPRE's errors are gathered into hypreError.
void runJob(LocalJob& job);

/// This rank's share of a job from the job's segment (mapped at `base`).
void jobFromSegment(const JobHeader& header, char* base, int rank, LocalJob& job);

/// Throws std::runtime_error naming `what` when an MPI call did not succeed.
void checkMpi(int code, const char* what);

/// This rank's rows of a matrix block as a HYPRE ParCSR matrix on the job's communicator, built
/// directly (HYPRE's IJ interface takes several times as long): columns in this rank's column range go
/// to the diagonal block (local numbers, the diagonal entry first in its row when the matrix is
/// square), the others to the off-diagonal block (numbered in the order of their global numbers). The
/// caller destroys it with hypre_ParCSRMatrixDestroy.
HYPRE_ParCSRMatrix makeParCsr(const LocalJob& job, const LocalJob::Block& block);

/// The matrix of makeParCsr, the same entry for entry, made on the block itself: the block's row starts,
/// columns and values are rewritten in place into the diagonal block's (its entries first in every row,
/// then nothing), which the matrix then uses without copying; only the off-diagonal block and the column
/// map are HYPRE's own. The block must be this rank's in a segment kept past the job (LocalJob::segment,
/// held by the caller as long as the matrix lives), and is no longer the job's block once made. The
/// caller destroys it with destroyParCsrInPlace.
HYPRE_ParCSRMatrix makeParCsrInPlace(const LocalJob& job, const LocalJob::Block& block);
/// Destroys a matrix of makeParCsrInPlace (HYPRE frees its own arrays, not the block's).
void destroyParCsrInPlace(HYPRE_ParCSRMatrix matrix);

/// A steady clock in seconds, for the jobs' timings.
double rankSeconds();

/// The worker program's loop: `pool` is the communicator this worker was spawned with (the parent is
/// its remote rank 0), `world` the workers' own. Waits for headers without spinning (a
/// non-blocking receive polled between short sleeps), runs each job on a communicator of the job's
/// first workers, and returns at Shutdown or when the process `parentPid` has gone. Returns the exit
/// code.
int workerLoop(MPI_Comm pool, MPI_Comm world, long parentPid);

} // namespace ostrel::Numerics::ranks
