/*
 * Runs one multigrid V-cycle over the matrices that a BoomerAMG setup left in memory, with OpenMP
 * loops instead of HYPRE's own. `build` checks options and levels, borrows HYPRE's arrays, forms
 * the restrictions and prepares the coarsest level; `Apply` and `ApplyOnTeam` then both run
 * `cycle`. Because the arrays are borrowed, the HYPRE solver has to outlive the object and keep
 * its hierarchy unchanged. The apply methods are const but write to scratch vectors held in the
 * object, so one object serves one application at a time. `Apply` also times each threaded cycle
 * to choose the next team size.
 */
#include "Numerics/Hypre/AmgThreadedCycle.hpp"

#include "Numerics/Hypre/AmgCycleShape.hpp"

#include "Fem/linalg/vector.hpp"

#include <HYPRE.h>
#include <_hypre_parcsr_ls.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace fem {

// The cycle's kernels and its CSR view (named, not anonymous: the levels of the class hold them).
namespace amgcycle {

// The kernels and the choice of a team share this limit, so a cycle too small for `Apply` to time
// has no threaded loop in it either.
constexpr int kThreadedCycleRows = AmgThreadedCycle::ThreadedRows;

// HYPRE's codes for the cycle this class reproduces.
constexpr int kL1Jacobi = ostrel::Numerics::amgshape::kL1Jacobi;

/// A CSR matrix: HYPRE's arrays (borrowed) or an owned transpose.
struct Csr {
    int rows = 0, cols = 0;
    // The kernels read through these three pointers, which lead into HYPRE's storage after
    // localBlock and into the own vectors after transpose. A copied Csr keeps the pointers of its
    // source, so only a borrowed one may be copied, as `build` does with the coarsest operator.
    const HYPRE_Int* I = nullptr;
    const HYPRE_Int* J = nullptr;
    const HYPRE_Real* A = nullptr;
    std::vector<HYPRE_Int> ownI, ownJ;
    std::vector<HYPRE_Real> ownA;
};

/// The local CSR block of a one-process ParCSR matrix, or false when it has an off-process part.
bool localBlock(hypre_ParCSRMatrix* m, Csr& out) {
    if (!m) return false;
    hypre_CSRMatrix* diag = hypre_ParCSRMatrixDiag(m);
    hypre_CSRMatrix* offd = hypre_ParCSRMatrixOffd(m);
    // The kernels read the diagonal block alone, so a single off-process column would be missing
    // from their sums.
    if (!diag || (offd && hypre_CSRMatrixNumCols(offd) != 0)) return false;
    // An empty off-diagonal block does not prove a single process: a block-diagonal matrix on
    // several has one too. Equal local and global sizes do.
    if (hypre_ParCSRMatrixGlobalNumRows(m) != hypre_CSRMatrixNumRows(diag) ||
        hypre_ParCSRMatrixGlobalNumCols(m) != hypre_CSRMatrixNumCols(diag))
        return false;
    out.rows = hypre_CSRMatrixNumRows(diag);
    out.cols = hypre_CSRMatrixNumCols(diag);
    out.I = hypre_CSRMatrixI(diag);
    out.J = hypre_CSRMatrixJ(diag);
    out.A = hypre_CSRMatrixData(diag);
    return out.I && (out.I[out.rows] == 0 || (out.J && out.A));
}

/// The transpose of m, entries of each row in increasing column order.
void transpose(const Csr& m, Csr& t) {
    t.rows = m.cols;
    t.cols = m.rows;
    // Counts are stored one place to the right so that the running sum yields row starts: columns
    // with 2, 0 and 1 entries give 0, 2, 0, 1 and then 0, 2, 2, 3.
    t.ownI.assign(static_cast<std::size_t>(t.rows) + 1, 0);
    const HYPRE_Int nnz = m.I[m.rows];
    for (HYPRE_Int k = 0; k < nnz; ++k)
        ++t.ownI[static_cast<std::size_t>(m.J[k]) + 1];
    for (int i = 0; i < t.rows; ++i)
        t.ownI[static_cast<std::size_t>(i) + 1] += t.ownI[static_cast<std::size_t>(i)];
    t.ownJ.resize(static_cast<std::size_t>(nnz));
    t.ownA.resize(static_cast<std::size_t>(nnz));
    // The next free slot of each row, in a copy because ownI has to keep the row starts.
    std::vector<HYPRE_Int> next(t.ownI.begin(), t.ownI.end() - 1);
    // Visiting the rows of m in increasing order is what sorts each transposed row by column.
    for (int i = 0; i < m.rows; ++i)
        for (HYPRE_Int k = m.I[i]; k < m.I[i + 1]; ++k) {
            const auto at = static_cast<std::size_t>(next[static_cast<std::size_t>(m.J[k])]++);
            t.ownJ[at] = i;
            t.ownA[at] = m.A[k];
        }
    // Set after the last resize, since a resize may move the storage.
    t.I = t.ownI.data();
    t.J = t.ownJ.data();
    t.A = t.ownA.data();
}

/// y = f - M u (f null: y = -M u).
void residual(const Csr& m, const double* f, const double* u, double* y, int team) {
    const int n = m.rows;
#pragma omp parallel for schedule(static) num_threads(team) if (n >= kThreadedCycleRows && team > 1)
    // y must not overlap u, which other rows still read; it may be f, whose entry i is read before
    // y[i] is written.
    for (int i = 0; i < n; ++i) {
        double s = f ? f[i] : 0.0;
        for (HYPRE_Int k = m.I[i]; k < m.I[i + 1]; ++k)
            s -= m.A[k] * u[m.J[k]];
        y[i] = s;
    }
}

/// y = M x, or y += M x when `add`.
void product(const Csr& m, const double* x, double* y, bool add, int team) {
    const int n = m.rows;
#pragma omp parallel for schedule(static) num_threads(team) if (n >= kThreadedCycleRows && team > 1)
    for (int i = 0; i < n; ++i) {
        double s = 0.0;
        for (HYPRE_Int k = m.I[i]; k < m.I[i + 1]; ++k)
            s += m.A[k] * x[m.J[k]];
        y[i] = add ? y[i] + s : s;
    }
}

} // namespace amgcycle

// A level above the coarsest, or the coarsest itself when it is relaxed; then only A, l1 and r are
// filled.
struct AmgThreadedCycle::Level {
    // A and P are borrowed, R owns the transpose of P. With R stored by rows, each restricted
    // entry has one writer and the loop can be threaded.
    amgcycle::Csr A, P, R;
    const double* l1 = nullptr;
    // The level's right-hand side and solution (level 0 uses the caller's), and its residual.
    mutable std::vector<double> f, u, r;
};

// Defined here, where Level is complete: the unique_ptr members cannot delete an incomplete type.
AmgThreadedCycle::~AmgThreadedCycle() = default;

int AmgThreadedCycle::Size() const {
    return levels_.empty() ? coarsest_ : levels_.front()->A.rows;
}

bool AmgThreadedCycle::Reproduces(hypre_Solver_struct* solver) {
    // The solver handle is opaque, and the cast holds for a BoomerAMG solver only.
    return ostrel::Numerics::amgshape::isL1JacobiVCycle(reinterpret_cast<hypre_ParAMGData*>(solver));
}

std::unique_ptr<AmgThreadedCycle> AmgThreadedCycle::build(hypre_Solver_struct* solver, int maxCoarsest) {
    if (!Reproduces(solver)) return nullptr;
    auto* data = reinterpret_cast<hypre_ParAMGData*>(solver);
    const int levels = hypre_ParAMGDataNumLevels(data);
    const HYPRE_Real* weights = hypre_ParAMGDataRelaxWeight(data);
    hypre_ParCSRMatrix** A = hypre_ParAMGDataAArray(data);
    hypre_ParCSRMatrix** P = hypre_ParAMGDataPArray(data);
    hypre_Vector** l1 = hypre_ParAMGDataL1Norms(data);
    if (levels < 1 || !A) return nullptr;
    // A hierarchy of one level needs no interpolation, so missing P, norms or weights do not rule
    // it out here.
    if (levels > 1 && (!P || !l1 || !weights)) return nullptr;

    std::unique_ptr<AmgThreadedCycle> cycle(new AmgThreadedCycle());
    // Three HYPRE levels give two entries, l = 0 and 1, and A[2] is the coarsest operator. P[l]
    // maps level l + 1 to level l.
    for (int l = 0; l + 1 < levels; ++l) {
        auto level = std::make_unique<Level>();
        // The sweeps apply no relaxation weight, so they match HYPRE's at weight 1 only.
        if (weights[l] != 1.0 || !l1[l] || !amgcycle::localBlock(A[l], level->A) ||
            !amgcycle::localBlock(P[l], level->P))
            return nullptr;
        if (hypre_VectorSize(l1[l]) != level->A.rows || level->P.rows != level->A.rows) return nullptr;
        level->l1 = hypre_VectorData(l1[l]);
        // The sweeps divide by these values unchecked; the first test refuses zero, the second NaN
        // and infinity.
        for (int i = 0; i < level->A.rows; ++i)
            if (!(level->l1[i] != 0.0) || !std::isfinite(level->l1[i])) return nullptr;
        amgcycle::transpose(level->P, level->R);
        level->r.resize(static_cast<std::size_t>(level->A.rows));
        if (l > 0) {
            level->f.resize(static_cast<std::size_t>(level->A.rows));
            level->u.resize(static_cast<std::size_t>(level->A.rows));
        }
        // Restriction writes one entry per column of the upper P, so that count must equal the
        // length of this level's f.
        if (!cycle->levels_.empty() && cycle->levels_.back()->P.cols != level->A.rows) return nullptr;
        cycle->levels_.push_back(std::move(level));
    }
    amgcycle::Csr coarse;
    if (!amgcycle::localBlock(A[levels - 1], coarse) || coarse.rows != coarse.cols) return nullptr;
    if (!cycle->levels_.empty() && cycle->levels_.back()->P.cols != coarse.rows) return nullptr;
    cycle->coarsest_ = coarse.rows;
    cycle->coarseB_.resize(static_cast<std::size_t>(coarse.rows));
    cycle->coarseX_.resize(static_cast<std::size_t>(coarse.rows));

    // HYPRE relaxes a coarsest level too large for elimination: sweeps of l1-Jacobi from zero.
    const HYPRE_Int* relax = hypre_ParAMGDataGridRelaxType(data);
    // Index 3 is the coarsest level's entry. `Reproduces` has admitted only l1-Jacobi or
    // elimination there.
    if (relax[3] == amgcycle::kL1Jacobi) {
        const int last = levels - 1;
        if (!l1 || !l1[last] || !weights || weights[last] != 1.0 || hypre_VectorSize(l1[last]) != coarse.rows)
            return nullptr;
        auto level = std::make_unique<Level>();
        level->A = coarse;
        level->l1 = hypre_VectorData(l1[last]);
        for (int i = 0; i < coarse.rows; ++i)
            if (!(level->l1[i] != 0.0) || !std::isfinite(level->l1[i])) return nullptr;
        level->r.resize(static_cast<std::size_t>(coarse.rows));
        cycle->coarseSweeps_ = hypre_ParAMGDataNumGridSweeps(data)[3];
        cycle->coarseJacobi_ = std::move(level);
        return cycle;
    }
    // The dense factors take n * n doubles, 32 MB at the default limit of 2000 rows, and the
    // factorisation time grows with the cube of n.
    if (coarse.rows > maxCoarsest) return nullptr;

    // The coarsest operator densely, factorised with partial pivoting; a singular one is refused.
    const int n = coarse.rows;
    auto& lu = cycle->lu_;
    lu.assign(static_cast<std::size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i)
        for (HYPRE_Int k = coarse.I[i]; k < coarse.I[i + 1]; ++k)
            lu[static_cast<std::size_t>(i) * n + coarse.J[k]] += coarse.A[k];
    if (!ostrel::Numerics::amgshape::denseLuFactor(lu, cycle->pivots_, n)) return nullptr;
    return cycle;
}

void AmgThreadedCycle::jacobiSweep(const Level& L, const double* f, double* u, bool fromZero, int team) {
    // u += (f - A u) / l1; from a zero u this is u = f / l1.
    const int n = L.A.rows;
    // u is not read in this branch, so it may still hold values of an earlier application, and a
    // product with A is saved.
    if (fromZero) {
#pragma omp parallel for schedule(static) num_threads(team) if (n >= amgcycle::kThreadedCycleRows && team > 1)
        for (int i = 0; i < n; ++i)
            u[i] = f[i] / L.l1[i];
        return;
    }
    double* r = L.r.data();
    // The whole residual is formed before u changes; updating u in the same loop would make the
    // result depend on the row order. L.r is overwritten here.
    amgcycle::residual(L.A, f, u, r, team);
#pragma omp parallel for schedule(static) num_threads(team) if (n >= amgcycle::kThreadedCycleRows && team > 1)
    for (int i = 0; i < n; ++i)
        u[i] += r[i] / L.l1[i];
}

namespace {
// The fastest team of the last cycle, where a new cycle starts.
TeamChooser::Memory cycleTeams;
} // namespace

int AmgThreadedCycle::Team() const {
    if (Size() < amgcycle::kThreadedCycleRows) return 1;
    const int threads = std::max(1, omp_get_max_threads());
    // Timings for another thread count do not carry over, so the chooser starts anew from the
    // hint.
    if (team_.Threads() != threads) team_ = TeamChooser(threads, cycleTeams.Hint(threads));
    return team_.Best();
}

void AmgThreadedCycle::Apply(const Vector& b, Vector& x, bool fromX) const {
    const int n0 = Size();
    FEM_VERIFY(b.Size() == n0 && x.Size() == n0, "AmgThreadedCycle: vectors of sizes "
                                                     << b.Size() << " and " << x.Size() << ", expected "
                                                     << n0);
    // Only the finest level can be the one that decides: a level is never larger than the one above.
    if (n0 < amgcycle::kThreadedCycleRows || omp_in_parallel()) {
        cycle(b, x, fromX, 1);
        return;
    }
    const int threads = std::max(1, omp_get_max_threads());
    if (team_.Threads() != threads) team_ = TeamChooser(threads, cycleTeams.Hint(threads));
    // `Record` is not told the team: the time it gets belongs to the one `Next` has just returned,
    // so the two calls stay paired.
    const int team = team_.Next();
    const double start = omp_get_wtime();
    cycle(b, x, fromX, team);
    team_.Record(omp_get_wtime() - start);
    cycleTeams.Keep(threads, team_.Best());
}

void AmgThreadedCycle::ApplyOnTeam(const Vector& b, Vector& x, bool fromX, int team) const {
    const int n = Size();
    FEM_VERIFY(b.Size() == n && x.Size() == n, "AmgThreadedCycle: vectors of sizes "
                                                   << b.Size() << " and " << x.Size() << ", expected " << n);
    FEM_VERIFY(team >= 1, "AmgThreadedCycle: a team of " << team << " threads");
    // Neither team_ nor the shared memory is touched, so measurements do not sway later choices.
    // Levels below the row limit still run on one thread.
    cycle(b, x, fromX, team);
}

void AmgThreadedCycle::cycle(const Vector& b, Vector& x, bool fromX, int team) const {
    const int count = static_cast<int>(levels_.size());
    const auto rhs = [&](int l) -> const double* {
        return l == 0 ? b.GetData() : levels_[static_cast<std::size_t>(l)]->f.data();
    };
    const auto sol = [&](int l) -> double* {
        return l == 0 ? x.GetData() : levels_[static_cast<std::size_t>(l)]->u.data();
    };
    for (int l = 0; l < count; ++l) {
        const Level& L = *levels_[static_cast<std::size_t>(l)];
        // Below the finest level the unknown is a correction and starts from zero, so `fromX`
        // matters at level 0 alone.
        jacobiSweep(L, rhs(l), sol(l), l > 0 || !fromX, team);
        // Formed after the sweep, because the coarser level has to correct the error that the
        // sweep left.
        amgcycle::residual(L.A, rhs(l), sol(l), L.r.data(), team);
        const double* r = L.r.data();
        double* coarseF =
            l + 1 < count ? levels_[static_cast<std::size_t>(l) + 1]->f.data() : coarseB_.data();
        amgcycle::product(L.R, r, coarseF, false, team);
    }

    // The coarsest level: relaxed from zero, or solved exactly.
    double* y = count > 0 ? coarseX_.data() : x.GetData();
    // With no level above, the coarsest matrix is the whole problem and is solved straight from b
    // into x.
    const double* f = count > 0 ? coarseB_.data() : b.GetData();
    if (coarseJacobi_) {
        const Level& C = *coarseJacobi_;
        // Only the first sweep may start from zero; a later one would discard the sweep before it.
        bool fromZero = count > 0 || !fromX;
        for (int sweep = 0; sweep < coarseSweeps_; ++sweep, fromZero = false)
            jacobiSweep(C, f, y, fromZero, team);
    } else {
        // `fromX` has no effect here: a direct solve needs no starting guess.
        solveCoarsest(f, y);
    }
    // The way up ends at level 0, in the caller's x. The correction is added because sol(l) still
    // holds the result of the downward sweep, and the last sweep starts from that sum.
    for (int l = count - 1; l >= 0; --l) {
        const Level& L = *levels_[static_cast<std::size_t>(l)];
        const double* coarseU =
            l + 1 < count ? levels_[static_cast<std::size_t>(l) + 1]->u.data() : coarseX_.data();
        amgcycle::product(L.P, coarseU, sol(l), true, team);
        jacobiSweep(L, rhs(l), sol(l), false, team);
    }
}

void AmgThreadedCycle::solveCoarsest(const double* f, double* y) const {
    // The factors exist only if `build` took the elimination branch, so `cycle` tests
    // coarseJacobi_ first.
    ostrel::Numerics::amgshape::denseLuSolve(lu_, pivots_, coarsest_, f, y);
}

} // namespace fem
