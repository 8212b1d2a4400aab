#pragma once
// HYPRE on MPI ranks spawned inside the solve. Debian's HYPRE has no OpenMP, so its set-up and cycles
// run on one core in this process; HYPRE's own parallelism is MPI. At the first solve that asks for N
// ranks, this process spawns N worker processes (ostrel_hypre_worker), which run the solve among
// themselves; they live until the process ends (shut down before MPI is finalised) and sleep between
// jobs. A job is a solver kind, its options, matrices and vectors: the rows are renumbered so that
// neighbours stay together and cut into contiguous blocks, one per rank, written (on the threads)
// into a shared-memory segment the workers read their blocks from and write their part of the answer
// into; only the job's header and its result travel by MPI (Open MPI joins the spawned job to this
// one through TCP, while the workers talk among themselves through shared memory). This process
// waits asleep, watching that its workers live: one that has gone fails the solve instead of hanging
// it. A job on fewer ranks than the pool holds runs on a communicator of its first workers; one on
// more ranks spawns the pool again.
//
// The worker is found through OSTREL_HYPRE_WORKER (its path), else beside the library. When it cannot
// be found or started, the solve runs in this process as before and one line says so.
// OSTREL_HYPRE_RANKS: 0 never uses ranks; N >= 1 uses N ranks for every solve that can (also small
// ones; 1 is the same as 0); unset: the OpenMP thread count for systems of at least kRanksMinRows.
#include "Fem/linalg/solvers.hpp"
#include "Numerics/Hypre/HypreRanksJobs.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <memory>
#include <vector>

namespace fem {
class HypreBoomerAMG;
class HypreParMatrix;
} // namespace fem

namespace ostrel::Numerics {

/// Below this many rows an AMG solve stays in this process when OSTREL_HYPRE_RANKS is unset. Measured
/// (ostrel_bench_amg_ranks --crossover, 8 threads against 8 ranks, P1 and P2 Poisson): a job on ranks
/// costs some 0.07-0.1 s whatever its size (the blocks' distribution, waking the workers), the
/// workers' first start 0.35-1 s (hidden only as far as the assembly lasts); on a machine loaded by
/// others the threads won at every size up to 2.6e5 rows (P1 0.48 against 0.99 s, P2 1.03 against
/// 1.38 s), on a quiet one the ranks win from about 1e5 rows without the start and gain 0.6 s at 1e6.
constexpr int kRanksMinRows = 250000;

/// The same for a systems AMG solve (elasticity). In this process HYPRE's systems set-up and cycle run
/// on one thread (the scalar driver's threaded cycle does not serve them), so ranks pay from far fewer
/// rows: P2 elasticity of 1.4e5 unknowns on 8 cores took 3.9 s on ranks against 13.8 s here.
constexpr int kRanksSystemsMinRows = 100000;

/// How many ranks a solve of `rows` unknowns should use now (1: this process alone), from
/// OSTREL_HYPRE_RANKS or the thread count (ranks from `minRows` rows on). A value of OSTREL_HYPRE_RANKS
/// that is not a whole number from 0 to 256 throws std::invalid_argument naming it.
int hypreRanksFor(int rows, int minRows = kRanksMinRows);

/// Makes sure a pool of at least `ranks` workers runs; spawns it when not (or when one has gone).
/// Returns false, after logging one line, when the worker program cannot be found or started (then
/// the caller solves in this process).
bool ensureHypreRanks(int ranks);

/// Starts a pool of `ranks` workers on a thread of its own and returns at once, so that the start
/// overlaps work done before the solve (the assembly of its system); the next call that needs the
/// pool (ensureHypreRanks, runOnRanks, the exit) waits for it. A start that fails is reported by the
/// solve that wants the workers, as one that fails there would be. Does nothing when a large enough
/// pool runs or is being started, when the worker program is missing or failed to start before
/// (the solve says so), or when MPI does not allow calls from several threads at once.
void startHypreRanksAhead(int ranks);

/// startHypreRanksAhead for a solve of `rows` unknowns (hypreRanksFor; an invalid OSTREL_HYPRE_RANKS
/// is left to the solve to report). Returns whether the solve will want ranks.
bool startHypreRanksAheadFor(int rows);

/// How long a start waits for its workers to report once MPI has started them: a worker that ends
/// before it reports fails the start (the solve falls back to this process with one line) instead of
/// hanging it. Unless set otherwise (tests shorten it; a value <= 0 restores the default), 20 s times
/// the machine's load per core when the wait starts (1 on a machine with cores to spare, at most 10).
double hypreWorkerReportSeconds();
void setHypreWorkerReportSeconds(double seconds);

/// How long a start may take in all (asking the program, MPI starting the processes, their reports)
/// before it is given up: Open MPI's start of processes can stop for good inside its own handshake.
/// Such a start is left on its thread; the solve falls back to this process with one line, no
/// further workers are started in this process, and MPI is not finalised at its exit (the finalisation
/// would wait for the start). Unless set otherwise (tests shorten it; <= 0 restores the default), 90 s
/// times the machine's load per core, as for the reports.
double hypreWorkerStartSeconds();
void setHypreWorkerStartSeconds(double seconds);

/// Whether a start of workers was given up because it never returned from MPI.
bool hypreRanksStartStuck();

/// The seconds the last ensureHypreRanks waited for its workers (their start, or the rest of a start
/// ahead); 0 when they were running.
double lastHypreRanksWait();

/// Stops the workers and frees their communicators; the next solve on ranks spawns them again. Called
/// before MPI is finalised; does nothing without a pool.
void shutdownHypreRanks();

/// The workers of the running pool; 0 when none runs.
int hypreRanksPoolSize();
/// The process ids of the running pool's workers.
std::vector<long long> hypreRanksWorkerPids();

/// The path of the worker program: OSTREL_HYPRE_WORKER when set, else beside the library; empty when
/// there is no such executable file.
std::string hypreWorkerPath();

/// How a system's rows are renumbered before they are cut into blocks.
enum class RanksOrdering : int {
    /// Blocks of the rows as they are numbered.
    Given = 0,
    /// Breadth-first level sets from a far end of the matrix graph (Cuthill-McKee order): blocks are
    /// slabs of the graph.
    LevelSets = 1,
    /// METIS's k-way partition of the matrix graph (fewer rows on the blocks' borders than slabs, so
    /// less for HYPRE's set-up to exchange; blocks may differ in size by a few per cent).
    Metis = 2,
    /// METIS's k-way partition of a coarser graph: rows grouped into aggregates of neighbours, the
    /// aggregates cut, each row going with its aggregate (nearly METIS's cut at a fraction of its cost).
    CoarseMetis = 3,
    /// Slabs (LevelSets) below kCoarseCutMinRows rows, CoarseMetis from there on.
    BySize = 4,
};

/// From how many rows the cut of the aggregates is taken when no cut is asked for. On small systems
/// HYPRE's coarsening near the blocks' borders costs iterations that the exchange saved does not pay
/// back (Poisson on 9³ second-order hexahedra, 2 ranks: 21 iterations with METIS's cut, 19 with
/// slabs, 17 in one process); at 1e6 unknowns the cut halves what the ranks exchange and the
/// iterations stay within 10-15 % of one process's.
constexpr int kCoarseCutMinRows = 100000;
/// From OSTREL_HYPRE_ORDERING ("given", "levels", "metis" or "coarse"), else BySize. Measured at
/// 8 ranks (1e6 unknowns, unit cube, P1 / P2): the entries outside the ranks' diagonal blocks were
/// 6.5e5 / 1.7e6 with slabs, 1.7e5 / 6.4e5 with METIS (renumbering 0.6 / 1.2 s) and 1.9e5 / 6.1e5 with
/// the coarse cut (0.2 / 0.17 s under load 12, where the slabs took 0.11 / 0.15 s).
RanksOrdering ranksOrdering();

/// A space's rows renumbered and cut into one contiguous block per rank.
struct RanksPartition {
    /// New row -> old row, and old -> new (both empty: the given numbering).
    std::vector<int> perm, iperm;
    /// The first new row of every rank (ranks + 1 entries).
    std::vector<HYPRE_BigInt> offsets;
    double seconds = 0.0;
};

/// The partition of the square matrix (CSR arrays I, J of n rows) into `ranks` blocks; the last one
/// computed is kept and returned again for a matrix of the same structure.
const RanksPartition& partitionForRanks(int n, const int* I, const int* J, int ranks, RanksOrdering ordering);

/// A shared-memory segment the jobs are written into (made by this process, unlinked when it goes).
class RanksSegment;

/// A job as the parent hands it over: serial matrices and vectors in the original numbering.
struct ParentJob {
    ranks::JobKind kind = ranks::JobKind::BoomerAmgPcg;
    int ranks = 2;
    std::vector<long long> ints;
    std::vector<double> reals;
    /// Per space: its size and partition (not owned; null: even blocks of the given numbering).
    struct Space {
        int size = 0;
        const RanksPartition* partition = nullptr;
    };
    std::vector<Space> spaces;
    struct Matrix {
        int rowSpace = 0, colSpace = 0;
        const int* I = nullptr;
        const int* J = nullptr;
        const double* data = nullptr;
    };
    std::vector<Matrix> matrices;
    /// Input vectors first; from firstOutput on, `out` receives the job's result (may equal `in`).
    struct Vector {
        int space = 0;
        const double* in = nullptr;
        double* out = nullptr;
    };
    std::vector<Vector> vectors;
    int firstOutput = 0;
    /// A segment of the caller's own (makeRanksSegment) that the job is written into instead of the one
    /// of every job, and that the caller keeps past the job: the workers may keep matrices on their
    /// blocks in it (an AMS session does) until the caller's kind releases them. Made larger (a new
    /// one, here) when the job does not fit. Null: the jobs' segment.
    std::shared_ptr<RanksSegment> kept;

    // Results.
    std::vector<long long> outInts;
    std::vector<double> outReals;
    int hypreError = 0;
};

/// Where the time of the last job went (seconds, on this process).
struct RanksJobTimes {
    int ranks = 0;
    /// Renumbering (0 when it was cached), writing the blocks into the shared segment.
    double partition = 0.0, distribute = 0.0;
    /// Building the HYPRE objects, the set-up and the iterations on the first worker.
    double build = 0.0, setup = 0.0, solve = 0.0;
    /// Reading the output vectors back.
    double gather = 0.0;
};
const RanksJobTimes& lastRanksJobTimes();

/// How many rows of a rank's block one thread writes into the shared segment at a time (the blocks are
/// written in such pieces, so that a thread held up on a shared machine does not hold up the job).
/// 16384 unless set otherwise (tests shorten it; a value <= 0 restores 16384).
int ranksPackPieceRows();
void setRanksPackPieceRows(int rows);

/// At least the bytes of shared memory `job` needs (its partitions may be still unknown: the spaces'
/// sizes, the matrices' row starts and the vectors' count are read, nothing else).
std::size_t ranksJobBytesBound(const ParentJob& job);

/// Makes the shared segment of the jobs at least `bytes` large now, its pages written once on `threads`
/// threads (0: all of OpenMP's): fresh memory costs most at its first write (0.2-0.3 s for 200 MB on 8
/// threads here, against 0.01 s for the next), which this pays ahead, so that a caller may overlap it
/// with work of its own (a partition on the other threads). Does nothing when the segment is large
/// enough.
void reserveRanksSegment(std::size_t bytes, int threads = 0);

/// A segment of `bytes` bytes of the caller's own (ParentJob::kept), its pages written at once on
/// `threads` threads (0: all of OpenMP's) as reserveRanksSegment does. Throws std::runtime_error when
/// the memory cannot be had.
std::shared_ptr<RanksSegment> makeRanksSegment(std::size_t bytes, int threads = 0);
/// Its size in bytes.
std::size_t ranksSegmentBytes(const RanksSegment& segment);
/// Tells the first `ranks` workers of the pool of a segment a job will soon be written into (its
/// ParentJob::kept), so that they map it and meet their likely share of its pages now (see
/// ranks::JobKind::Prepare), while this process still makes the job. May be called from a thread of
/// its own while the calling one makes no MPI call; does nothing when the pool is smaller or MPI
/// allows calls from one thread only. Throws std::runtime_error when MPI fails.
void announceRanksSegment(const RanksSegment& segment, int ranks);

/// Runs a job on the pool (which must hold job.ranks ranks, see ensureHypreRanks). An MPI failure
/// throws std::runtime_error and shuts the pool down.
void runOnRanks(ParentJob& job);

/// Conjugate gradients preconditioned by BoomerAMG, run on ranks, as a Krylov method of the framework:
/// the criterion, the iteration count, the norms and the breakdowns are those of fem::CGSolver (a
/// breakdown throws fem::SolverBreakdown). The AMG's options are taken from `amg` (configured, not set
/// up) when the solve starts; it is not set up here.
class RanksPcg : public fem::IterativeSolver {
public:
    RanksPcg(int ranks, const fem::HypreBoomerAMG& amg);
    void SetOperator(const fem::Operator& op) override;
    void Mult(const fem::Vector& b, fem::Vector& x) const override;
    /// The HYPRE error flags of all ranks of the last solve, or-ed (0: none).
    int HypreErrors() const { return hypreError_; }
    /// The ranks run the V-cycle of our own where it reproduces HYPRE's (it skips the products with the
    /// zero guesses of the first sweeps); true asks for HYPRE's own cycle instead (for comparisons).
    void SetHypreCycle(bool hypre) { hypreCycle_ = hypre; }
    /// Whether the last solve's cycle was ours.
    bool UsedOwnCycle() const { return ownCycle_; }
    /// The ranks read the finest level's products from the half of the matrix's diagonal blocks where
    /// these are symmetric, entry for entry (some 45 % fewer bytes); true asks for HYPRE's products.
    void SetHypreProducts(bool hypre) { hypreProducts_ = hypre; }
    /// Whether the last solve's finest products were read from half of the blocks.
    bool UsedHalfStoredProduct() const { return halfProduct_; }
    /// true has the ranks time the steps of the next solves (for measurements; false by default).
    void SetStepSeconds(bool on) { timeSteps_ = on; }
    /// The last solve's seconds per step (ranks::PcgStep), on the slowest rank then on the fastest
    /// (2 x ranks::PcgStepCount figures); empty when it was not asked for.
    const std::vector<double>& StepSeconds() const { return stepSeconds_; }

private:
    int ranks_;
    const fem::HypreBoomerAMG& amg_;
    const fem::HypreParMatrix* matrix_ = nullptr;
    bool hypreCycle_ = false, timeSteps_ = false, hypreProducts_ = false;
    mutable bool ownCycle_ = false, halfProduct_ = false;
    mutable std::vector<double> stepSeconds_;
    mutable int hypreError_ = 0;
};

} // namespace ostrel::Numerics
