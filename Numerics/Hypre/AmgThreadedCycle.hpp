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
#include "Numerics/Hypre/TeamChooser.hpp"

#include <memory>
#include <vector>

struct hypre_Solver_struct;

namespace fem {

class Vector;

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
    /// Apply on a team of the given size, whatever the timings say (for measurements).
    void ApplyOnTeam(const Vector& b, Vector& x, bool fromX, int team) const;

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
