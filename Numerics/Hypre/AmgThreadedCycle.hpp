#pragma once
// One V-cycle of a set-up BoomerAMG hierarchy applied on the OpenMP threads. HYPRE as the system's
// packages build it runs on one thread, so its cycle and its products do not gain from the cores the
// framework has; this class reads the levels HYPRE built (operators, interpolations, l1 row norms) and
// runs the same V(1,1) cycle with threaded kernels: one sweep of l1-scaled Jacobi down and up on every
// level but the coarsest, the residual restricted by the transposed interpolation (formed once,
// row by row), on the coarsest level an exact solve (dense LU) or, where HYPRE relaxes it instead,
// its sweeps of l1-Jacobi, the correction interpolated back.
//
// It takes only hierarchies whose cycle it reproduces (see `build`); for every other one `build`
// returns null and the caller keeps HYPRE's own cycle. Each entry of every product is summed on one
// thread in a fixed order, so the result does not depend on the number of threads.
#include <memory>
#include <vector>

struct hypre_Solver_struct;

namespace fem {

class Vector;

/// Chooses the size of the team that runs a repeated threaded task, by timing it. A task with many
/// barriers (the cycle has a few per level) runs slower on a full team than on one thread as soon as
/// one member waits for a core (other processes on the machine, several solves at once): the team
/// sizes `threads`, its half, its quarter, ..., 1 are each tried once, the fastest is used from then
/// on, and the others are tried again, one at a time, after a number of applications that doubles
/// (up to `MaxInterval`) each time a trial loses and starts again from `MinInterval` when one wins.
/// Every figure is the latest time of that team size, so a kept size that slows down below another's
/// last figure gives way at once. The choice changes only the time, never the result, when the task
/// gives the same result on any team.
class TeamChooser {
public:
    static constexpr int MinInterval = 4;
    static constexpr int MaxInterval = 64;

    explicit TeamChooser(int threads = 1);
    /// The largest team, as constructed.
    int Threads() const { return teams_.front(); }
    /// The team sizes tried, largest first.
    const std::vector<int>& Teams() const { return teams_; }
    /// The team size for the next application.
    int Next();
    /// Records the seconds the application on the team of the last Next() took.
    void Record(double seconds);
    /// The fastest team size so far (the largest before any figure).
    int Best() const { return teams_[static_cast<std::size_t>(best_)]; }
    /// Applications until the next trial of another size, once every size has a figure.
    int Interval() const { return interval_; }

private:
    std::vector<int> teams_;
    std::vector<double> seconds_; // latest figure per size; negative: none yet
    int best_ = 0;
    int current_ = 0;
    int probe_ = 0;          // the size tried last as a trial
    int sinceTrial_ = 0;     // applications on the best size since the last trial
    int interval_ = MinInterval;
};

class AmgThreadedCycle {
public:
    /// Below this many rows a level's loops stay on the calling thread: a fork and join costs more.
    static constexpr int ThreadedRows = 20000;

    /// The threaded cycle of a BoomerAMG that HYPRE has set up, or null when its options ask for a
    /// cycle this class does not reproduce (another smoother or cycle, several sweeps, a weight other
    /// than 1, C/F ordering, more than one cycle or a tolerance, a coarsest level to eliminate of more
    /// than `maxCoarsest` rows, several processes).
    static std::unique_ptr<AmgThreadedCycle> build(hypre_Solver_struct* amg, int maxCoarsest = 2000);
    /// Whether the AMG's present options ask for the cycle this class runs (options can change after
    /// the setup: a cycle built earlier is only applied while this holds).
    static bool Reproduces(hypre_Solver_struct* amg);

    AmgThreadedCycle(const AmgThreadedCycle&) = delete;
    AmgThreadedCycle& operator=(const AmgThreadedCycle&) = delete;
    ~AmgThreadedCycle();

    int NumLevels() const { return static_cast<int>(levels_.size()) + 1; }
    int Size() const;

    /// x = one cycle applied to b, from x when `fromX` is true and from zero otherwise. The team that
    /// runs it is chosen by its timings (TeamChooser over the present OpenMP thread count) where a
    /// level is large enough to be threaded; the result is the same on any team.
    void Apply(const Vector& b, Vector& x, bool fromX) const;
    /// The team size found fastest so far (the whole team before any application; 1 where no level
    /// is threaded).
    int Team() const;

private:
    struct Level;
    AmgThreadedCycle() = default;
    static void jacobiSweep(const Level& level, const double* f, double* u, bool fromZero, int team);
    void cycle(const Vector& b, Vector& x, bool fromX, int team) const;
    void solveCoarsest(const double* f, double* y) const;

    std::vector<std::unique_ptr<Level>> levels_; // every level but the coarsest
    // The coarsest level: its LU factors (row-major, pivots) and its size.
    std::vector<double> lu_;
    std::vector<int> pivots_;
    int coarsest_ = 0;
    // Or, where HYPRE relaxes the coarsest level instead, that level and its sweeps.
    std::unique_ptr<Level> coarseJacobi_;
    int coarseSweeps_ = 0;
    mutable std::vector<double> coarseB_, coarseX_;
    mutable TeamChooser team_;
};

} // namespace fem
