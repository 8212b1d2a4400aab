#include "Numerics/Hypre/HypreRanksJobs.hpp"
#include "Numerics/Hypre/AmgCycleShape.hpp"
#include "Numerics/Hypre/HypreRanksAmsJob.hpp"
#include "Numerics/Hypre/HypreRanksSystemsJob.hpp"

#include <_hypre_parcsr_ls.h>
#include <_hypre_parcsr_mv.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <csignal>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#include <sys/types.h>

namespace ostrel::Numerics::ranks {

namespace {

hypre_ParVector* makeParVector(const LocalJob& job, int space, const double* values) {
    const auto& offsets = job.offsets.at(static_cast<std::size_t>(space));
    HYPRE_BigInt partitioning[2] = {offsets[job.rank], offsets[job.rank + 1]};
    hypre_ParVector* v = hypre_ParVectorCreate(job.comm, offsets.back(), partitioning);
    hypre_ParVectorInitialize(v);
    const HYPRE_Int n = static_cast<HYPRE_Int>(partitioning[1] - partitioning[0]);
    double* data = hypre_VectorData(hypre_ParVectorLocalVector(v));
    if (values)
        std::copy(values, values + n, data);
    else
        std::fill(data, data + n, 0.0);
    return v;
}

double* localData(hypre_ParVector* v) {
    return hypre_VectorData(hypre_ParVectorLocalVector(v));
}

HYPRE_Int localSize(hypre_ParVector* v) {
    return hypre_VectorSize(hypre_ParVectorLocalVector(v));
}

double dot(MPI_Comm comm, hypre_ParVector* a, hypre_ParVector* b) {
    const double* x = localData(a);
    const double* y = localData(b);
    double local = 0.0;
    for (HYPRE_Int i = 0, n = localSize(a); i < n; ++i)
        local += x[i] * y[i];
    double global = 0.0;
    checkMpi(MPI_Allreduce(&local, &global, 1, MPI_DOUBLE, MPI_SUM, comm), "a dot product");
    return global;
}

/// A negative (a, b) within rounding of zero made 0, as the framework's conjugate gradients do.
double zeroIfRoundingNegative(MPI_Comm comm, double value, hypre_ParVector* a, hypre_ParVector* b,
                              double reference) {
    if (!(value < 0.0) || !std::isfinite(value)) return value;
    const double* x = localData(a);
    const double* y = localData(b);
    double local[2] = {0.0, static_cast<double>(localSize(a))};
    for (HYPRE_Int i = 0, n = localSize(a); i < n; ++i)
        local[0] += std::abs(x[i] * y[i]);
    double global[2] = {0.0, 0.0};
    checkMpi(MPI_Allreduce(local, global, 2, MPI_DOUBLE, MPI_SUM, comm), "a rounding bound");
    const double eps = std::numeric_limits<double>::epsilon();
    const double rounding = std::max(4.0 * global[1] * eps * global[0], eps * reference);
    return -value <= rounding ? 0.0 : value;
}

/// The product with a rank's rows of a matrix whose diagonal block is symmetric, entry for entry, read
/// from the block's diagonal and strictly upper half (each entry a_ij there also serves as a_ji): the
/// finest level's products (the conjugate gradients' and the cycle's two) are bound by the bandwidth
/// of the memory the 8 ranks share, and this reads some 45 % fewer bytes than the whole block would.
/// The off-diagonal block and the exchange of the neighbours' values are HYPRE's, as its own product
/// does them; the sums are the same but for the order of their terms.
class HalfStoredProduct {
public:
    /// The product of A, or null on every rank when the diagonal block of one is not symmetric (or
    /// has no entry on its diagonal in some row) or its exchange cannot be had. Collective.
    static std::unique_ptr<HalfStoredProduct> build(hypre_ParCSRMatrix* A) {
        std::unique_ptr<HalfStoredProduct> p;
        bool ok = !arrays().inUse;
        if (ok) {
            p.reset(new HalfStoredProduct());
            ok = p->take(A);
        }
        int mine = ok ? 1 : 0, all = 0;
        checkMpi(MPI_Allreduce(&mine, &all, 1, MPI_INT, MPI_MIN, hypre_ParCSRMatrixComm(A)),
                 "agreeing on the half-stored product");
        if (all != 1) return nullptr;
        return p;
    }

    /// y = alpha A x + beta b (b may be null when beta is 0; y must be neither x nor b).
    void apply(double alpha, hypre_ParVector* x, double beta, hypre_ParVector* b, hypre_ParVector* y) const {
        const double* bd = b ? localData(b) : nullptr;
        double* yd = localData(y);
        rows(localData(x), yd,
             [&](HYPRE_Int i, double s) { yd[i] = bd ? alpha * s + beta * bd[i] : alpha * s; });
    }
    /// z = A d, returning (d, z) summed over the ranks (as dot(comm, d, z) sums it).
    double applyAndDot(hypre_ParVector* d, hypre_ParVector* z) const {
        const double* dd = localData(d);
        double* zd = localData(z);
        double local = 0.0;
        rows(dd, zd, [&](HYPRE_Int i, double s) {
            zd[i] = s;
            local += dd[i] * s;
        });
        double global = 0.0;
        checkMpi(MPI_Allreduce(&local, &global, 1, MPI_DOUBLE, MPI_SUM, hypre_ParCSRMatrixComm(A_)),
                 "a dot product");
        return global;
    }
    /// One l1-Jacobi sweep u += (f - A u) / l1, its residual summed in `scratch` (one of the level's
    /// vectors, overwritten).
    void sweep(hypre_ParVector* f, const double* l1, hypre_ParVector* u, hypre_ParVector* scratch) const {
        const double* fd = localData(f);
        double* ud = localData(u);
        rows(ud, localData(scratch), [&](HYPRE_Int i, double s) { ud[i] += (fd[i] - s) / l1[i]; });
    }

    ~HalfStoredProduct() { arrays().inUse = false; }
    HalfStoredProduct(const HalfStoredProduct&) = delete;
    HalfStoredProduct& operator=(const HalfStoredProduct&) = delete;

private:
    /// The arrays of the product, kept from job to job in this process (one product at a time: the jobs
    /// run one after another). Fresh memory costs most at its first touch, here 15-30 ms a rank for the
    /// 12 MB of a rank's half of 1e6 P1 rows, where reused arrays are written in a few.
    struct Arrays {
        bool inUse = false;
        std::vector<double> diag, upperV, send, ext;
        std::vector<HYPRE_Int> upperI, upperJ, next, where;
    };
    static Arrays& arrays() {
        static Arrays kept;
        return kept;
    }
    HalfStoredProduct() { arrays().inUse = true; }

    /// finish(i, (A x)_i) for every row i in turn, once the whole product is known: the neighbours' values
    /// travel while the diagonal block's sums are made in t (which must be none of the vectors finish
    /// reads; finish may write x, whose values are read no more).
    template <class Finish>
    void rows(const double* x, double* t, Finish&& finish) const {
        hypre_ParCSRCommHandle* handle = nullptr;
        if (pkg_) {
            const HYPRE_Int sends = hypre_ParCSRCommPkgNumSends(pkg_);
            const HYPRE_Int* elements = hypre_ParCSRCommPkgSendMapElmts(pkg_);
            for (HYPRE_Int k = 0, m = hypre_ParCSRCommPkgSendMapStart(pkg_, sends); k < m; ++k)
                send_[static_cast<std::size_t>(k)] = x[elements[k]];
            handle = hypre_ParCSRCommHandleCreate(1, pkg_, send_.data(), ext_.data());
        }
        const double* D = diag_.data();
        for (HYPRE_Int i = 0; i < n_; ++i)
            t[i] = D[i] * x[i];
        const HYPRE_Int* I = upperI_.data();
        const HYPRE_Int* J = upperJ_.data();
        const double* V = upperV_.data();
        for (HYPRE_Int i = 0; i < n_; ++i) {
            const double xi = x[i];
            double s = t[i];
            for (HYPRE_Int k = I[i]; k < I[i + 1]; ++k) {
                const HYPRE_Int j = J[k];
                s += V[k] * x[j];
                t[j] += V[k] * xi;
            }
            t[i] = s;
        }
        if (handle) hypre_ParCSRCommHandleDestroy(handle);
        hypre_CSRMatrix* offd = hypre_ParCSRMatrixOffd(A_);
        const bool hasOffd = hypre_CSRMatrixNumCols(offd) > 0;
        const HYPRE_Int* oI = hypre_CSRMatrixI(offd);
        const HYPRE_Int* oJ = hypre_CSRMatrixJ(offd);
        const double* oV = hypre_CSRMatrixData(offd);
        const double* ext = ext_.data();
        for (HYPRE_Int i = 0; i < n_; ++i) {
            double s = t[i];
            if (hasOffd)
                for (HYPRE_Int k = oI[i]; k < oI[i + 1]; ++k)
                    s += oV[k] * ext[oJ[k]];
            finish(i, s);
        }
    }

    /// Takes the halves of A's diagonal block; false when it is not symmetric. The upper half is made as
    /// the transpose of the lower one (row j: the rows i > j with an entry a_ij, in increasing order),
    /// then every row's entries above the diagonal are checked against it.
    bool take(hypre_ParCSRMatrix* A) {
        A_ = A;
        hypre_CSRMatrix* d = hypre_ParCSRMatrixDiag(A);
        n_ = hypre_CSRMatrixNumRows(d);
        if (n_ != hypre_CSRMatrixNumCols(d)) return false;
        const HYPRE_Int* I = hypre_CSRMatrixI(d);
        const HYPRE_Int* J = hypre_CSRMatrixJ(d);
        const double* V = hypre_CSRMatrixData(d);
        const auto n = static_cast<std::size_t>(n_);
        diag_.assign(n, 0.0);
        upperI_.assign(n + 1, 0);
        for (HYPRE_Int i = 0; i < n_; ++i)
            for (HYPRE_Int k = I[i]; k < I[i + 1]; ++k)
                if (J[k] < i) ++upperI_[static_cast<std::size_t>(J[k]) + 1];
        for (std::size_t i = 0; i < n; ++i)
            upperI_[i + 1] += upperI_[i];
        upperJ_.resize(static_cast<std::size_t>(upperI_[n]));
        upperV_.resize(upperJ_.size());
        std::vector<HYPRE_Int>& next = arrays_.next;
        next.assign(upperI_.begin(), upperI_.end() - 1);
        for (HYPRE_Int i = 0; i < n_; ++i)
            for (HYPRE_Int k = I[i]; k < I[i + 1]; ++k)
                if (J[k] < i) {
                    const auto at = static_cast<std::size_t>(next[static_cast<std::size_t>(J[k])]++);
                    upperJ_[at] = i;
                    upperV_[at] = V[k];
                }
        // Row i's entries above the diagonal, one by one, against the transpose's row i: as many, each
        // at its place (where[j]: its position there, valid when it lies in row i's range), the same value;
        // and one diagonal entry a row.
        std::vector<HYPRE_Int>& where = arrays_.where;
        where.assign(n, -1);
        for (HYPRE_Int i = 0; i < n_; ++i) {
            const HYPRE_Int first = upperI_[static_cast<std::size_t>(i)];
            const HYPRE_Int end = upperI_[static_cast<std::size_t>(i) + 1];
            for (HYPRE_Int q = first; q < end; ++q) {
                HYPRE_Int& at = where[static_cast<std::size_t>(upperJ_[static_cast<std::size_t>(q)])];
                if (at >= first) return false; // an entry below the diagonal repeated
                at = q;
            }
            HYPRE_Int above = 0, diagonal = 0;
            for (HYPRE_Int k = I[i]; k < I[i + 1]; ++k) {
                const HYPRE_Int j = J[k];
                if (j == i) {
                    ++diagonal;
                    diag_[static_cast<std::size_t>(i)] = V[k];
                } else if (j > i) {
                    const HYPRE_Int q = where[static_cast<std::size_t>(j)];
                    // !(==): a NaN is not symmetric either.
                    if (q < first || q >= end || upperJ_[static_cast<std::size_t>(q)] != j ||
                        !(upperV_[static_cast<std::size_t>(q)] == V[k]))
                        return false;
                    ++above;
                }
            }
            // As many entries above the diagonal as the transpose's row holds: none repeated or missing.
            if (diagonal != 1 || above != end - first) return false;
        }
        if (!hypre_ParCSRMatrixCommPkg(A)) hypre_MatvecCommPkgCreate(A);
        pkg_ = hypre_ParCSRMatrixCommPkg(A);
        if (!pkg_) return false;
        send_.assign(static_cast<std::size_t>(
                         hypre_ParCSRCommPkgSendMapStart(pkg_, hypre_ParCSRCommPkgNumSends(pkg_))),
                     0.0);
        ext_.assign(static_cast<std::size_t>(hypre_CSRMatrixNumCols(hypre_ParCSRMatrixOffd(A))), 0.0);
        return true;
    }

    hypre_ParCSRMatrix* A_ = nullptr;
    hypre_ParCSRCommPkg* pkg_ = nullptr;
    HYPRE_Int n_ = 0;
    Arrays& arrays_ = arrays();
    std::vector<double>& diag_ = arrays_.diag;
    std::vector<double>& upperV_ = arrays_.upperV;
    std::vector<HYPRE_Int>& upperI_ = arrays_.upperI;
    std::vector<HYPRE_Int>& upperJ_ = arrays_.upperJ;
    std::vector<double>& send_ = arrays_.send; // written by the const products
    std::vector<double>& ext_ = arrays_.ext;
};

/// One V-cycle of a BoomerAMG set up on the job's ranks, applied from a zero guess: the cycle HYPRE's
/// solve runs for these options (amgshape::isL1JacobiVCycle: the coarsest level eliminated or relaxed
/// by l1-Jacobi), with HYPRE's levels, products and exchanges, less the product of every level's
/// operator with the zero guess of its first sweep (there u = f / l1, which is what HYPRE computes from
/// u = 0). Each level's operator is read twice a cycle instead of three times; the products are
/// bandwidth-bound on the ranks (8 ranks of this machine saturate its memory), so the iterations take
/// a fifth to a quarter less. The threaded cycle of the solves in one
/// process (Numerics/Hypre/AmgThreadedCycle.hpp) saves the same product.
class RanksVCycle {
public:
    /// The cycle of a set-up AMG, or null when its options ask for another (HYPRE's own cycle then).
    static std::unique_ptr<RanksVCycle> build(HYPRE_Solver solver) {
        auto* data = reinterpret_cast<hypre_ParAMGData*>(solver);
        if (!amgshape::isL1JacobiVCycle(data)) return nullptr;
        const int count = hypre_ParAMGDataNumLevels(data);
        hypre_ParCSRMatrix** A = hypre_ParAMGDataAArray(data);
        hypre_ParCSRMatrix** P = hypre_ParAMGDataPArray(data);
        hypre_ParVector** F = hypre_ParAMGDataFArray(data);
        hypre_ParVector** U = hypre_ParAMGDataUArray(data);
        hypre_Vector** l1 = hypre_ParAMGDataL1Norms(data);
        const HYPRE_Real* weights = hypre_ParAMGDataRelaxWeight(data);
        const HYPRE_Int* relax = hypre_ParAMGDataGridRelaxType(data);
        if (count < 1 || !A || !F || !U || !weights) return nullptr;
        if (count > 1 && (!P || !l1)) return nullptr;
        const bool eliminate = relax[3] == amgshape::kGaussianElimination;
        if (!eliminate && !l1) return nullptr;
        std::unique_ptr<RanksVCycle> cycle(new RanksVCycle());
        cycle->coarseSweeps_ = hypre_ParAMGDataNumGridSweeps(data)[3];
        // Every rank checks its rows, then all agree (the cycle's exchanges need every rank in it).
        bool ok = true;
        const int relaxed = eliminate ? count - 1 : count;
        for (int l = 0; l < relaxed && ok; ++l) {
            Level level;
            level.A = A[l];
            level.P = l + 1 < count ? P[l] : nullptr;
            level.f = F[l];
            level.u = U[l];
            ok = A[l] && (l + 1 == count || P[l]) && (l == 0 || (F[l] && U[l])) && weights[l] == 1.0;
            if (!ok) break;
            const HYPRE_Int rows = hypre_CSRMatrixNumRows(hypre_ParCSRMatrixDiag(A[l]));
            // A rank without rows of the level may have no norms there.
            ok = rows == 0 || (l1[l] && hypre_VectorSize(l1[l]) == rows);
            level.l1 = rows > 0 ? hypre_VectorData(l1[l]) : nullptr;
            // A zero l1 norm (an empty row) would make the sweep divide by zero: HYPRE's cycle then.
            for (HYPRE_Int i = 0; ok && i < rows; ++i)
                ok = level.l1[i] != 0.0 && std::isfinite(level.l1[i]);
            if (!ok) break;
            level.r =
                hypre_ParVectorCreate(hypre_ParCSRMatrixComm(A[l]), hypre_ParCSRMatrixGlobalNumRows(A[l]),
                                      hypre_ParCSRMatrixRowStarts(A[l]));
            hypre_ParVectorInitialize(level.r);
            cycle->levels_.push_back(level);
        }
        if (eliminate) ok = ok && A[count - 1] && (count == 1 || (F[count - 1] && U[count - 1]));
        if (!agree(hypre_ParCSRMatrixComm(A[0]), ok)) return nullptr;
        if (eliminate && !cycle->gatherCoarsest(A[count - 1], count == 1 ? nullptr : F[count - 1],
                                                count == 1 ? nullptr : U[count - 1]))
            return nullptr;
        return cycle;
    }
    ~RanksVCycle() {
        for (Level& level : levels_)
            hypre_ParVectorDestroy(level.r);
    }
    RanksVCycle(const RanksVCycle&) = delete;
    RanksVCycle& operator=(const RanksVCycle&) = delete;

    /// The finest level's products by `half` (not owned; it outlives the cycle) instead of HYPRE's.
    void useFineProduct(const HalfStoredProduct* half) {
        if (!levels_.empty()) levels_.front().half = half;
    }

    /// Adds the seconds of the cycle's steps to steps[StepFineDown .. StepCoarser] from now on (null: not
    /// timed, the default).
    void timeSteps(double* steps) { steps_ = steps; }

    /// u = the cycle applied to f, from u = 0 (u's values on entry are not read).
    void apply(hypre_ParVector* f0, hypre_ParVector* u0) const {
        // Each step timed when asked: the finest level's in their own figure, the coarser levels' in one.
        double mark = steps_ ? rankSeconds() : 0.0;
        auto stepDone = [&](int level, int fineStep) {
            if (!steps_) return;
            const double now = rankSeconds();
            steps_[level == 0 ? fineStep : StepCoarser] += now - mark;
            mark = now;
        };
        // The levels relaxed (all but an eliminated coarsest one), then the coarsest.
        const int count = static_cast<int>(levels_.size());
        const int total = count + (coarseN_ > 0 ? 1 : 0);
        auto rhs = [&](int l) {
            return l == 0 ? f0 : (l < count ? levels_[static_cast<std::size_t>(l)].f : coarseF_);
        };
        auto sol = [&](int l) {
            return l == 0 ? u0 : (l < count ? levels_[static_cast<std::size_t>(l)].u : coarseU_);
        };
        for (int l = 0; l + 1 < total; ++l) {
            const Level& L = levels_[static_cast<std::size_t>(l)];
            sweepFromZero(L, rhs(l), sol(l));
            residual(L, rhs(l), sol(l));
            stepDone(l, StepFineDown);
            hypre_ParCSRMatrixMatvecT(1.0, L.P, L.r, 0.0, rhs(l + 1));
            stepDone(l, StepFineRestrict);
        }
        if (coarseN_ > 0) {
            eliminate(rhs(total - 1), sol(total - 1));
        } else {
            const Level& C = levels_.back();
            sweepFromZero(C, rhs(count - 1), sol(count - 1));
            for (int sweep = 1; sweep < coarseSweeps_; ++sweep)
                this->sweep(C, rhs(count - 1), sol(count - 1));
        }
        stepDone(total - 1, StepCoarser);
        for (int l = total - 2; l >= 0; --l) {
            const Level& L = levels_[static_cast<std::size_t>(l)];
            hypre_ParCSRMatrixMatvec(1.0, L.P, sol(l + 1), 1.0, sol(l));
            stepDone(l, StepFineInterpolate);
            sweep(L, rhs(l), sol(l));
            stepDone(l, StepFineUp);
        }
    }

private:
    struct Level {
        hypre_ParCSRMatrix* A = nullptr;
        hypre_ParCSRMatrix* P = nullptr; // to this level from the next coarser one
        const double* l1 = nullptr;
        hypre_ParVector *f = nullptr, *u = nullptr; // HYPRE's (level 0: the caller's)
        hypre_ParVector* r = nullptr;               // owned
        const HalfStoredProduct* half = nullptr;    // the product with A when it is half-stored
    };
    RanksVCycle() = default;

    /// Whether `ok` holds on every rank of comm.
    static bool agree(MPI_Comm comm, bool ok) {
        int mine = ok ? 1 : 0, all = 0;
        checkMpi(MPI_Allreduce(&mine, &all, 1, MPI_INT, MPI_MIN, comm), "agreeing on the cycle");
        return all == 1;
    }

    /// The coarsest operator gathered densely on every rank and factored, as HYPRE's elimination does;
    /// false for a level too large (more than 4000 rows) or singular. f, u: HYPRE's vectors of that
    /// level (null when it is the finest: the caller's then).
    bool gatherCoarsest(hypre_ParCSRMatrix* A, hypre_ParVector* f, hypre_ParVector* u) {
        const HYPRE_BigInt n = hypre_ParCSRMatrixGlobalNumRows(A);
        if (n < 1 || n > 4000) return false;
        comm_ = hypre_ParCSRMatrixComm(A);
        int size = 1;
        MPI_Comm_size(comm_, &size);
        hypre_CSRMatrix* diag = hypre_ParCSRMatrixDiag(A);
        hypre_CSRMatrix* offd = hypre_ParCSRMatrixOffd(A);
        const HYPRE_Int rows = hypre_CSRMatrixNumRows(diag);
        const HYPRE_BigInt first = hypre_ParCSRMatrixFirstRowIndex(A);
        const HYPRE_BigInt firstCol = hypre_ParCSRMatrixFirstColDiag(A);
        const HYPRE_BigInt* colMap = hypre_ParCSRMatrixColMapOffd(A);
        const int nn = static_cast<int>(n);
        std::vector<double> mine(static_cast<std::size_t>(rows) * static_cast<std::size_t>(nn), 0.0);
        for (HYPRE_Int i = 0; i < rows; ++i) {
            double* row = mine.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(nn);
            for (HYPRE_Int k = hypre_CSRMatrixI(diag)[i]; k < hypre_CSRMatrixI(diag)[i + 1]; ++k)
                row[firstCol + hypre_CSRMatrixJ(diag)[k]] += hypre_CSRMatrixData(diag)[k];
            if (hypre_CSRMatrixNumCols(offd) > 0)
                for (HYPRE_Int k = hypre_CSRMatrixI(offd)[i]; k < hypre_CSRMatrixI(offd)[i + 1]; ++k)
                    row[colMap[hypre_CSRMatrixJ(offd)[k]]] += hypre_CSRMatrixData(offd)[k];
        }
        // Every rank's rows and where they start (the blocks are contiguous, in rank order).
        counts_.assign(static_cast<std::size_t>(size), 0);
        const int myRows = static_cast<int>(rows);
        checkMpi(MPI_Allgather(&myRows, 1, MPI_INT, counts_.data(), 1, MPI_INT, comm_),
                 "gathering the coarsest level");
        displs_.assign(static_cast<std::size_t>(size), 0);
        for (int r = 1; r < size; ++r)
            displs_[static_cast<std::size_t>(r)] =
                displs_[static_cast<std::size_t>(r) - 1] + counts_[static_cast<std::size_t>(r) - 1];
        if (!agree(comm_,
                   displs_.back() + counts_.back() == nn &&
                       static_cast<HYPRE_BigInt>(displs_[static_cast<std::size_t>(rank(comm_))]) == first))
            return false;
        std::vector<int> entryCounts(counts_.size()), entryDispls(counts_.size());
        for (std::size_t r = 0; r < counts_.size(); ++r) {
            entryCounts[r] = counts_[r] * nn;
            entryDispls[r] = displs_[r] * nn;
        }
        lu_.assign(static_cast<std::size_t>(nn) * static_cast<std::size_t>(nn), 0.0);
        checkMpi(MPI_Allgatherv(mine.data(), myRows * nn, MPI_DOUBLE, lu_.data(), entryCounts.data(),
                                entryDispls.data(), MPI_DOUBLE, comm_),
                 "gathering the coarsest level");
        // Every rank factors the same matrix the same way: they agree on the outcome.
        if (!amgshape::denseLuFactor(lu_, pivots_, nn)) return false;
        coarseN_ = nn;
        coarseFirst_ = static_cast<int>(first);
        coarseF_ = f;
        coarseU_ = u;
        whole_.assign(static_cast<std::size_t>(nn), 0.0);
        return true;
    }
    static int rank(MPI_Comm comm) {
        int r = 0;
        MPI_Comm_rank(comm, &r);
        return r;
    }
    /// u = the coarsest operator's inverse applied to f: f gathered on every rank, each solving.
    void eliminate(hypre_ParVector* f, hypre_ParVector* u) const {
        checkMpi(MPI_Allgatherv(localData(f), localSize(f), MPI_DOUBLE, whole_.data(), counts_.data(),
                                displs_.data(), MPI_DOUBLE, comm_),
                 "gathering the coarsest right-hand side");
        amgshape::denseLuSolve(lu_, pivots_, coarseN_, whole_.data(), whole_.data());
        std::copy(whole_.begin() + coarseFirst_, whole_.begin() + coarseFirst_ + localSize(u), localData(u));
    }

    /// u = f / l1, one sweep of l1-Jacobi from zero.
    static void sweepFromZero(const Level& L, hypre_ParVector* f, hypre_ParVector* u) {
        const double* fd = localData(f);
        double* ud = localData(u);
        for (HYPRE_Int i = 0, n = localSize(f); i < n; ++i)
            ud[i] = fd[i] / L.l1[i];
    }
    /// L.r = f - A u.
    static void residual(const Level& L, hypre_ParVector* f, hypre_ParVector* u) {
        if (L.half)
            L.half->apply(-1.0, u, 1.0, f, L.r);
        else
            hypre_ParCSRMatrixMatvecOutOfPlace(-1.0, L.A, u, 1.0, f, L.r);
    }
    /// u += (f - A u) / l1.
    static void sweep(const Level& L, hypre_ParVector* f, hypre_ParVector* u) {
        if (L.half) {
            L.half->sweep(f, L.l1, u, L.r);
            return;
        }
        residual(L, f, u);
        const double* r = localData(L.r);
        double* ud = localData(u);
        for (HYPRE_Int i = 0, n = localSize(u); i < n; ++i)
            ud[i] += r[i] / L.l1[i];
    }
    std::vector<Level> levels_;
    double* steps_ = nullptr;
    int coarseSweeps_ = 1;
    // The eliminated coarsest level (coarseN_ 0: relaxed instead): its factors, the ranks' rows in it,
    // HYPRE's vectors of that level and a whole right-hand side.
    int coarseN_ = 0, coarseFirst_ = 0;
    MPI_Comm comm_ = MPI_COMM_NULL;
    std::vector<double> lu_;
    std::vector<int> pivots_, counts_, displs_;
    hypre_ParVector *coarseF_ = nullptr, *coarseU_ = nullptr;
    mutable std::vector<double> whole_;
};

bool finiteNonNegative(double v) {
    return std::isfinite(v) && v >= 0.0;
}

/// Conjugate gradients with the framework's criterion: the preconditioned residual norm sqrt(r, B r)
/// against max(relative tolerance x its initial value, absolute tolerance), from the given initial
/// guess; a norm or (d, A d) that is not finite (or is zero) stops with a breakdown.
static_assert(6 + PcgIntCount + PcgRealCount + 2 * PcgStepCount <= kResultLength,
              "the steps' seconds fit the result message");
void runBoomerAmgPcg(LocalJob& job) {
    const double t0 = rankSeconds();
    hypre_ParCSRMatrix* A = makeParCsr(job, job.matrices.at(0));
    hypre_ParVector* b = makeParVector(job, 0, job.vectors.at(0).data);
    hypre_ParVector* x = makeParVector(job, 0, job.vectors.at(1).data);
    hypre_ParVector* r = makeParVector(job, 0, nullptr);
    hypre_ParVector* d = makeParVector(job, 0, nullptr);
    hypre_ParVector* z = makeParVector(job, 0, nullptr);
    const int maxIter = static_cast<int>(job.ints.at(0));
    const double relTol = job.reals.at(0);
    const double absTol = job.reals.at(1);
    const std::vector<double> amgOptions(job.reals.begin() + 2, job.reals.end());

    HYPRE_Solver amg = nullptr;
    HYPRE_BoomerAMGCreate(&amg);
    applyBoomerAmgOptions(amg, amgOptions);
    // Declared after the AMG, so destroyed after it: HYPRE keeps pointers to the vectors.
    SystemsVectors systems = applySystemsOptions(job, amg);
    HYPRE_BoomerAMGSetMaxIter(amg, 1);
    HYPRE_BoomerAMGSetTol(amg, 0.0);
    // The cycle restricts with each interpolation's transpose, which HYPRE forms in its set-up for the
    // coarse operators anyway: kept, it is applied row by row on every rank, where HYPRE's transposed
    // product sends each rank's partial sums to the others (the same restriction to rounding, as the
    // threaded cycle in one process restricts). At 1e6 unknowns on 8 ranks (load 4-6, runs in turn)
    // the iterations took P1 0.22-0.33 s against 0.45 s, P2 0.46-0.96 s against 0.51-1.33 s.
    if (amgshape::isL1JacobiVCycle(reinterpret_cast<hypre_ParAMGData*>(amg)))
        HYPRE_BoomerAMGSetKeepTranspose(amg, 1);
    const double t1 = rankSeconds();
    HYPRE_BoomerAMGSetup(amg, reinterpret_cast<HYPRE_ParCSRMatrix>(A), reinterpret_cast<HYPRE_ParVector>(b),
                         reinterpret_cast<HYPRE_ParVector>(x));
    // Our cycle where it reproduces HYPRE's (the job may ask for HYPRE's own).
    bool hypreCycle = false, timeSteps = false, hypreProducts = false;
    for (std::size_t k = 0; k + 1 < amgOptions.size(); k += 2) {
        if (static_cast<int>(amgOptions[k]) == static_cast<int>(AmgOption::HypreCycle))
            hypreCycle = amgOptions[k + 1] != 0.0;
        if (static_cast<int>(amgOptions[k]) == static_cast<int>(AmgOption::StepSeconds))
            timeSteps = amgOptions[k + 1] != 0.0;
        if (static_cast<int>(amgOptions[k]) == static_cast<int>(AmgOption::HypreProducts))
            hypreProducts = amgOptions[k + 1] != 0.0;
    }
    std::unique_ptr<RanksVCycle> cycle = hypreCycle ? nullptr : RanksVCycle::build(amg);
    // The finest level's products from the half of a symmetric matrix (the job may ask for HYPRE's).
    const std::unique_ptr<HalfStoredProduct> half = hypreProducts ? nullptr : HalfStoredProduct::build(A);
    if (cycle && half) cycle->useFineProduct(half.get());
    // The steps' seconds when asked: the cycle's steps by the cycle, the preconditioner's whole time
    // apart (taken from the iterations' time to leave the conjugate gradients' other work).
    std::vector<double> steps(timeSteps ? static_cast<std::size_t>(PcgStepCount) : 0, 0.0);
    double preconditionSeconds = 0.0;
    if (cycle && timeSteps) cycle->timeSteps(steps.data());
    const double t2 = rankSeconds();
    auto precondition = [&](hypre_ParVector* in, hypre_ParVector* out) {
        const double start = timeSteps ? rankSeconds() : 0.0;
        if (cycle) {
            cycle->apply(in, out);
        } else {
            hypre_ParVectorSetConstantValues(out, 0.0);
            HYPRE_BoomerAMGSolve(amg, reinterpret_cast<HYPRE_ParCSRMatrix>(A),
                                 reinterpret_cast<HYPRE_ParVector>(in),
                                 reinterpret_cast<HYPRE_ParVector>(out));
        }
        if (timeSteps) preconditionSeconds += rankSeconds() - start;
    };
    // z = A d, returning (d, z).
    auto product = [&](hypre_ParVector* in, hypre_ParVector* out) {
        const double start = timeSteps ? rankSeconds() : 0.0;
        double dz = 0.0;
        if (half) {
            dz = half->applyAndDot(in, out);
        } else {
            hypre_ParCSRMatrixMatvec(1.0, A, in, 0.0, out);
            dz = dot(job.comm, in, out);
        }
        if (timeSteps) steps[StepCgProduct] += rankSeconds() - start;
        return dz;
    };

    job.outInts.assign(PcgIntCount, 0);
    job.outReals.assign(PcgRealCount, 0.0);
    job.outInts[PcgOwnCycle] = cycle ? 1 : 0;
    job.outInts[PcgHalfStoredProduct] = half ? 1 : 0;
    auto breakdown = [&](int iteration, int quantity, double value) {
        job.outInts[PcgBreakdown] = 1;
        job.outInts[PcgBreakdownIteration] = iteration;
        job.outInts[PcgBreakdownQuantity] = quantity;
        job.outReals[PcgBreakdownValue] = value;
        job.outInts[PcgIterations] = iteration;
    };
    const MPI_Comm comm = job.comm;
    // r = b - A x, z = B r, d = z.
    if (half) {
        half->apply(-1.0, x, 1.0, b, r);
    } else {
        hypre_ParVectorCopy(b, r);
        hypre_ParCSRMatrixMatvec(-1.0, A, x, 1.0, r);
    }
    precondition(r, z);
    hypre_ParVectorCopy(z, d);
    double nom = zeroIfRoundingNegative(comm, dot(comm, d, r), d, r, 0.0);
    bool stopped = false;
    if (!finiteNonNegative(nom)) {
        breakdown(0, 0, nom);
        stopped = true;
    }
    const double initialNorm = stopped ? 0.0 : std::sqrt(nom);
    job.outReals[PcgInitialNorm] = initialNorm;
    const double tol = std::max(relTol * initialNorm, absTol);
    if (!stopped && initialNorm <= tol) {
        job.outInts[PcgConverged] = 1;
        job.outReals[PcgFinalNorm] = initialNorm;
        stopped = true;
    }
    double den = 0.0;
    if (!stopped) {
        den = product(d, z);
        if (!std::isfinite(den) || den == 0.0) {
            breakdown(1, 1, den);
            stopped = true;
        }
    }
    if (!stopped) {
        double betanom = nom;
        int i = 1;
        bool converged = false;
        for (; i <= maxIter; ++i) {
            const double alpha = nom / den;
            hypre_ParVectorAxpy(alpha, d, x);
            hypre_ParVectorAxpy(-alpha, z, r);
            precondition(r, z);
            betanom = zeroIfRoundingNegative(comm, dot(comm, r, z), r, z, initialNorm * initialNorm);
            if (!finiteNonNegative(betanom)) {
                breakdown(i, 0, betanom);
                stopped = true;
                break;
            }
            if (std::sqrt(betanom) <= tol) {
                converged = true;
                break;
            }
            if (i == maxIter) break;
            const double beta = betanom / nom;
            // d = z + beta d
            hypre_ParVectorScale(beta, d);
            hypre_ParVectorAxpy(1.0, z, d);
            den = product(d, z);
            if (!std::isfinite(den) || den == 0.0) {
                breakdown(i + 1, 1, den);
                stopped = true;
                break;
            }
            nom = betanom;
        }
        if (!stopped) {
            job.outInts[PcgConverged] = converged ? 1 : 0;
            job.outInts[PcgIterations] = converged ? i : std::min(i, maxIter);
            job.outReals[PcgFinalNorm] = std::sqrt(std::abs(betanom));
        }
    }
    const double t3 = rankSeconds();
    if (timeSteps) {
        // What the iterations did besides the preconditioner and the products; then each step's most
        // and least seconds over the ranks, after the results.
        steps[StepCgOther] = std::max(0.0, t3 - t2 - preconditionSeconds - steps[StepCgProduct]);
        std::vector<double> most(steps.size()), least(steps.size());
        checkMpi(MPI_Reduce(steps.data(), most.data(), PcgStepCount, MPI_DOUBLE, MPI_MAX, 0, comm),
                 "gathering the steps' seconds");
        checkMpi(MPI_Reduce(steps.data(), least.data(), PcgStepCount, MPI_DOUBLE, MPI_MIN, 0, comm),
                 "gathering the steps' seconds");
        job.outReals.insert(job.outReals.end(), most.begin(), most.end());
        job.outReals.insert(job.outReals.end(), least.begin(), least.end());
    }
    std::copy(localData(x), localData(x) + localSize(x), job.vectors.at(1).data);
    // Freed once the parent has the answer (HYPRE's hierarchy takes a while to free): the cycle first,
    // which uses the AMG's vectors, the vectors HYPRE keeps pointers to last.
    auto heldCycle = std::shared_ptr<RanksVCycle>(std::move(cycle));
    auto heldSystems = std::make_shared<SystemsVectors>(std::move(systems));
    job.release = [heldCycle, amg, b, x, r, d, z, A, heldSystems]() mutable {
        heldCycle.reset();
        HYPRE_BoomerAMGDestroy(amg);
        for (hypre_ParVector* v : {b, x, r, d, z})
            hypre_ParVectorDestroy(v);
        hypre_ParCSRMatrixDestroy(A);
        heldSystems.reset();
    };
    job.buildSeconds = t1 - t0;
    job.setupSeconds = t2 - t1;
    job.solveSeconds = t3 - t2;
}

} // namespace

double rankSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

/// The global columns outside [firstCol, endCol) of the rows [I[0], I[n]), sorted and without
/// repeats; `offdEntries` is the number of entries in those columns.
std::vector<HYPRE_BigInt> offdColumnsOf(const HYPRE_Int* I, const HYPRE_BigInt* J, HYPRE_Int n,
                                        HYPRE_BigInt firstCol, HYPRE_BigInt endCol, HYPRE_Int& offdEntries) {
    std::vector<HYPRE_BigInt> offdCols;
    for (HYPRE_Int k = I[0], nnz = I[n]; k < nnz; ++k) {
        const HYPRE_BigInt c = J[k];
        if (c < firstCol || c >= endCol) offdCols.push_back(c);
    }
    offdEntries = static_cast<HYPRE_Int>(offdCols.size());
    std::sort(offdCols.begin(), offdCols.end());
    offdCols.erase(std::unique(offdCols.begin(), offdCols.end()), offdCols.end());
    return offdCols;
}

/// Splits the rows (I, J, data) into HYPRE's diagonal block (local columns, the diagonal entry first
/// where the block is square: HYPRE's relaxations read it there) and its off-diagonal block (columns
/// numbered by their place in offdCols). The diagonal block's arrays may be the rows' own, rewritten in
/// place: row by row, each entry is written at or before the place it is read from, after it is read,
/// and the start of row i is written once its old start has been read.
void splitRows(const HYPRE_Int* I, const HYPRE_BigInt* J, const double* data, HYPRE_Int n,
               HYPRE_BigInt firstCol, HYPRE_BigInt endCol, bool square,
               const std::vector<HYPRE_BigInt>& offdCols, HYPRE_Int* dI, HYPRE_Int* dJ, double* dA,
               HYPRE_Int* oI, HYPRE_Int* oJ, double* oA) {
    HYPRE_Int kd = 0, ko = 0;
    HYPRE_Int start = I[0];
    for (HYPRE_Int i = 0; i < n; ++i) {
        const HYPRE_Int end = I[i + 1];
        dI[i] = kd;
        oI[i] = ko;
        const HYPRE_Int rowStart = kd;
        for (HYPRE_Int k = start; k < end; ++k) {
            const HYPRE_BigInt c = J[k];
            const double v = data[k];
            if (c >= firstCol && c < endCol) {
                dJ[kd] = static_cast<HYPRE_Int>(c - firstCol);
                dA[kd] = v;
                if (square && dJ[kd] == i && kd != rowStart) {
                    std::swap(dJ[kd], dJ[rowStart]);
                    std::swap(dA[kd], dA[rowStart]);
                }
                ++kd;
            } else {
                oJ[ko] = static_cast<HYPRE_Int>(std::lower_bound(offdCols.begin(), offdCols.end(), c) -
                                                offdCols.begin());
                oA[ko] = v;
                ++ko;
            }
        }
        start = end;
    }
    dI[n] = kd;
    oI[n] = ko;
}

} // namespace

hypre_ParCSRMatrix* makeParCsr(const LocalJob& job, const LocalJob::Block& block) {
    const auto& rows = job.offsets.at(static_cast<std::size_t>(block.rowSpace));
    const auto& cols = job.offsets.at(static_cast<std::size_t>(block.colSpace));
    const HYPRE_BigInt firstRow = rows[job.rank], endRow = rows[job.rank + 1];
    const HYPRE_BigInt firstCol = cols[job.rank], endCol = cols[job.rank + 1];
    const HYPRE_Int n = static_cast<HYPRE_Int>(endRow - firstRow);
    HYPRE_Int nnzOffd = 0;
    const std::vector<HYPRE_BigInt> offdCols = offdColumnsOf(block.I, block.J, n, firstCol, endCol, nnzOffd);
    const HYPRE_Int nnzDiag = block.I[n] - block.I[0] - nnzOffd;
    HYPRE_BigInt rowStarts[2] = {firstRow, endRow};
    HYPRE_BigInt colStarts[2] = {firstCol, endCol};
    hypre_ParCSRMatrix* a =
        hypre_ParCSRMatrixCreate(job.comm, rows.back(), cols.back(), rowStarts, colStarts,
                                 static_cast<HYPRE_Int>(offdCols.size()), nnzDiag, nnzOffd);
    hypre_ParCSRMatrixInitialize(a);
    hypre_CSRMatrix* diag = hypre_ParCSRMatrixDiag(a);
    hypre_CSRMatrix* offd = hypre_ParCSRMatrixOffd(a);
    std::copy(offdCols.begin(), offdCols.end(), hypre_ParCSRMatrixColMapOffd(a));
    splitRows(block.I, block.J, block.data, n, firstCol, endCol, block.rowSpace == block.colSpace, offdCols,
              hypre_CSRMatrixI(diag), hypre_CSRMatrixJ(diag), hypre_CSRMatrixData(diag),
              hypre_CSRMatrixI(offd), hypre_CSRMatrixJ(offd), hypre_CSRMatrixData(offd));
    hypre_ParCSRMatrixSetNumNonzeros(a);
    hypre_MatvecCommPkgCreate(a);
    return a;
}

hypre_ParCSRMatrix* makeParCsrInPlace(const LocalJob& job, const LocalJob::Block& block) {
    // The columns are rewritten over the global ones: both must be HYPRE_Int (the build's HYPRE is so).
    if constexpr (sizeof(HYPRE_BigInt) != sizeof(HYPRE_Int))
        throw std::logic_error(
            "makeParCsrInPlace: HYPRE's global column numbers are wider than its local ones");
    const auto& rows = job.offsets.at(static_cast<std::size_t>(block.rowSpace));
    const auto& cols = job.offsets.at(static_cast<std::size_t>(block.colSpace));
    const HYPRE_BigInt firstRow = rows[job.rank], endRow = rows[job.rank + 1];
    const HYPRE_BigInt firstCol = cols[job.rank], endCol = cols[job.rank + 1];
    const HYPRE_Int n = static_cast<HYPRE_Int>(endRow - firstRow);
    // The block is this rank's, in a segment kept for it (LocalJob::segment): it is rewritten here.
    auto* I = const_cast<HYPRE_Int*>(block.I);
    auto* J = reinterpret_cast<HYPRE_Int*>(const_cast<HYPRE_BigInt*>(block.J));
    auto* data = const_cast<double*>(block.data);
    HYPRE_Int nnzOffd = 0;
    const std::vector<HYPRE_BigInt> offdCols = offdColumnsOf(block.I, block.J, n, firstCol, endCol, nnzOffd);
    const HYPRE_Int nnzDiag = I[n] - I[0] - nnzOffd;
    HYPRE_BigInt rowStarts[2] = {firstRow, endRow};
    HYPRE_BigInt colStarts[2] = {firstCol, endCol};
    hypre_ParCSRMatrix* a =
        hypre_ParCSRMatrixCreate(job.comm, rows.back(), cols.back(), rowStarts, colStarts,
                                 static_cast<HYPRE_Int>(offdCols.size()), nnzDiag, nnzOffd);
    hypre_CSRMatrix* diag = hypre_ParCSRMatrixDiag(a);
    hypre_CSRMatrix* offd = hypre_ParCSRMatrixOffd(a);
    hypre_CSRMatrixInitialize(offd);
    HYPRE_BigInt* colMap = hypre_CTAlloc(HYPRE_BigInt, offdCols.size(), HYPRE_MEMORY_HOST);
    std::copy(offdCols.begin(), offdCols.end(), colMap);
    hypre_ParCSRMatrixColMapOffd(a) = colMap;
    splitRows(block.I, block.J, block.data, n, firstCol, endCol, block.rowSpace == block.colSpace, offdCols,
              I, J, data, hypre_CSRMatrixI(offd), hypre_CSRMatrixJ(offd), hypre_CSRMatrixData(offd));
    hypre_CSRMatrixI(diag) = I;
    hypre_CSRMatrixJ(diag) = J;
    hypre_CSRMatrixData(diag) = data;
    hypre_CSRMatrixOwnsData(diag) = 0;
    hypre_ParCSRMatrixSetNumNonzeros(a);
    hypre_MatvecCommPkgCreate(a);
    return a;
}

void destroyParCsrInPlace(hypre_ParCSRMatrix* a) {
    if (!a) return;
    hypre_CSRMatrix* diag = hypre_ParCSRMatrixDiag(a);
    // The block's arrays are the segment's: HYPRE frees its row starts whoever owns the data.
    hypre_CSRMatrixI(diag) = nullptr;
    hypre_CSRMatrixJ(diag) = nullptr;
    hypre_CSRMatrixData(diag) = nullptr;
    hypre_ParCSRMatrixDestroy(a);
}

void checkMpi(int code, const char* what) {
    if (code == MPI_SUCCESS) return;
    char text[MPI_MAX_ERROR_STRING] = {};
    int length = 0;
    MPI_Error_string(code, text, &length);
    throw std::runtime_error(std::string("HYPRE on ranks: MPI failed while ") + what + " (error " +
                             std::to_string(code) + ": " +
                             std::string(text, static_cast<std::size_t>(length)) + ")");
}

std::vector<double> boomerAmgOptionsOf(HYPRE_Solver solver) {
    auto* amg = reinterpret_cast<hypre_ParAMGData*>(solver);
    std::vector<double> pairs;
    auto put = [&](AmgOption option, double value) {
        pairs.push_back(static_cast<double>(option));
        pairs.push_back(value);
    };
    put(AmgOption::MaxLevels, hypre_ParAMGDataMaxLevels(amg));
    put(AmgOption::StrongThreshold, hypre_ParAMGDataStrongThreshold(amg));
    put(AmgOption::MaxRowSum, hypre_ParAMGDataMaxRowSum(amg));
    put(AmgOption::TruncFactor, hypre_ParAMGDataTruncFactor(amg));
    put(AmgOption::PMaxElmts, hypre_ParAMGDataPMaxElmts(amg));
    put(AmgOption::CoarsenType, hypre_ParAMGDataCoarsenType(amg));
    put(AmgOption::MeasureType, hypre_ParAMGDataMeasureType(amg));
    put(AmgOption::InterpType, hypre_ParAMGDataInterpType(amg));
    put(AmgOption::AggNumLevels, hypre_ParAMGDataAggNumLevels(amg));
    put(AmgOption::AggInterpType, hypre_ParAMGDataAggInterpType(amg));
    put(AmgOption::AggPMaxElmts, hypre_ParAMGDataAggPMaxElmts(amg));
    put(AmgOption::AggTruncFactor, hypre_ParAMGDataAggTruncFactor(amg));
    put(AmgOption::CycleType, hypre_ParAMGDataCycleType(amg));
    if (const HYPRE_Int* relax = hypre_ParAMGDataGridRelaxType(amg)) {
        put(AmgOption::RelaxType, relax[1]);
        put(AmgOption::CycleRelaxDown, relax[1]);
        put(AmgOption::CycleRelaxUp, relax[2]);
        put(AmgOption::CycleRelaxCoarse, relax[3]);
    }
    if (const HYPRE_Int* sweeps = hypre_ParAMGDataNumGridSweeps(amg)) {
        put(AmgOption::CycleSweepsDown, sweeps[1]);
        put(AmgOption::CycleSweepsUp, sweeps[2]);
        put(AmgOption::CycleSweepsCoarse, sweeps[3]);
    }
    put(AmgOption::RelaxOrder, hypre_ParAMGDataRelaxOrder(amg));
    put(AmgOption::ChebyOrder, hypre_ParAMGDataChebyOrder(amg));
    put(AmgOption::ChebyVariant, hypre_ParAMGDataChebyVariant(amg));
    put(AmgOption::ChebyEigEst, hypre_ParAMGDataChebyEigEst(amg));
    put(AmgOption::ChebyScale, hypre_ParAMGDataChebyScale(amg));
    put(AmgOption::ChebyFraction, hypre_ParAMGDataChebyFraction(amg));
    put(AmgOption::NumFunctions, hypre_ParAMGDataNumFunctions(amg));
    put(AmgOption::Nodal, hypre_ParAMGDataNodal(amg));
    put(AmgOption::Rap2, amg->rap2);
    put(AmgOption::ModuleRap2, amg->modularized_matmat);
    put(AmgOption::KeepTranspose, amg->keepTranspose);
    return pairs;
}

void applyBoomerAmgOptions(HYPRE_Solver s, const std::vector<double>& pairs) {
    for (std::size_t k = 0; k + 1 < pairs.size(); k += 2) {
        const auto option = static_cast<AmgOption>(static_cast<int>(pairs[k]));
        const double v = pairs[k + 1];
        const auto i = static_cast<HYPRE_Int>(v);
        switch (option) {
        case AmgOption::MaxLevels:
            HYPRE_BoomerAMGSetMaxLevels(s, i);
            break;
        case AmgOption::StrongThreshold:
            HYPRE_BoomerAMGSetStrongThreshold(s, v);
            break;
        case AmgOption::MaxRowSum:
            HYPRE_BoomerAMGSetMaxRowSum(s, v);
            break;
        case AmgOption::TruncFactor:
            HYPRE_BoomerAMGSetTruncFactor(s, v);
            break;
        case AmgOption::PMaxElmts:
            HYPRE_BoomerAMGSetPMaxElmts(s, i);
            break;
        case AmgOption::CoarsenType:
            HYPRE_BoomerAMGSetCoarsenType(s, i);
            break;
        case AmgOption::MeasureType:
            HYPRE_BoomerAMGSetMeasureType(s, i);
            break;
        case AmgOption::InterpType:
            HYPRE_BoomerAMGSetInterpType(s, i);
            break;
        case AmgOption::AggNumLevels:
            HYPRE_BoomerAMGSetAggNumLevels(s, i);
            break;
        case AmgOption::AggInterpType:
            HYPRE_BoomerAMGSetAggInterpType(s, i);
            break;
        case AmgOption::AggPMaxElmts:
            HYPRE_BoomerAMGSetAggPMaxElmts(s, i);
            break;
        case AmgOption::AggTruncFactor:
            HYPRE_BoomerAMGSetAggTruncFactor(s, v);
            break;
        case AmgOption::CycleType:
            HYPRE_BoomerAMGSetCycleType(s, i);
            break;
        case AmgOption::RelaxType:
            HYPRE_BoomerAMGSetRelaxType(s, i);
            break;
        case AmgOption::NumSweeps:
            HYPRE_BoomerAMGSetNumSweeps(s, i);
            break;
        case AmgOption::CycleRelaxDown:
            HYPRE_BoomerAMGSetCycleRelaxType(s, i, 1);
            break;
        case AmgOption::CycleRelaxUp:
            HYPRE_BoomerAMGSetCycleRelaxType(s, i, 2);
            break;
        case AmgOption::CycleRelaxCoarse:
            HYPRE_BoomerAMGSetCycleRelaxType(s, i, 3);
            break;
        case AmgOption::CycleSweepsDown:
            HYPRE_BoomerAMGSetCycleNumSweeps(s, i, 1);
            break;
        case AmgOption::CycleSweepsUp:
            HYPRE_BoomerAMGSetCycleNumSweeps(s, i, 2);
            break;
        case AmgOption::CycleSweepsCoarse:
            HYPRE_BoomerAMGSetCycleNumSweeps(s, i, 3);
            break;
        case AmgOption::RelaxOrder:
            HYPRE_BoomerAMGSetRelaxOrder(s, i);
            break;
        case AmgOption::ChebyOrder:
            HYPRE_BoomerAMGSetChebyOrder(s, i);
            break;
        case AmgOption::ChebyVariant:
            HYPRE_BoomerAMGSetChebyVariant(s, i);
            break;
        case AmgOption::ChebyEigEst:
            HYPRE_BoomerAMGSetChebyEigEst(s, i);
            break;
        case AmgOption::ChebyScale:
            HYPRE_BoomerAMGSetChebyScale(s, i);
            break;
        case AmgOption::ChebyFraction:
            HYPRE_BoomerAMGSetChebyFraction(s, v);
            break;
        case AmgOption::NumFunctions:
            HYPRE_BoomerAMGSetNumFunctions(s, i);
            break;
        case AmgOption::Nodal:
            HYPRE_BoomerAMGSetNodal(s, i);
            break;
        case AmgOption::Rap2:
            HYPRE_BoomerAMGSetRAP2(s, i);
            break;
        case AmgOption::ModuleRap2:
            HYPRE_BoomerAMGSetModuleRAP2(s, i);
            break;
        case AmgOption::KeepTranspose:
            HYPRE_BoomerAMGSetKeepTranspose(s, i);
            break;
        case AmgOption::HypreCycle: // the job's, not HYPRE's
        case AmgOption::StepSeconds:
        case AmgOption::HypreProducts:
            break;
        case AmgOption::Count:
            break;
        }
    }
}

void runJob(LocalJob& job) {
    HYPRE_ClearAllErrors();
    switch (job.kind) {
    case JobKind::BoomerAmgPcg:
        runBoomerAmgPcg(job);
        break;
    case JobKind::Ams:
        runAmsJob(job);
        break;
    default:
        throw std::runtime_error("HYPRE on ranks: unknown job kind " +
                                 std::to_string(static_cast<int>(job.kind)));
    }
    int local = HYPRE_GetError();
    HYPRE_ClearAllErrors();
    int global = 0;
    checkMpi(MPI_Allreduce(&local, &global, 1, MPI_INT, MPI_BOR, job.comm), "gathering HYPRE's errors");
    job.hypreError = global;
}

void jobFromSegment(const JobHeader& header, char* base, int rank, LocalJob& job) {
    const SegmentSlots slots{header.spaces, header.matrices, header.vectors};
    const auto* directory =
        reinterpret_cast<const SegmentEntry*>(base) + static_cast<std::size_t>(rank) * slots.count();
    auto at = [&](int slot) { return base + directory[slot].offset; };
    auto count = [&](int slot) { return static_cast<std::size_t>(directory[slot].count); };
    job.kind = static_cast<JobKind>(header.kind);
    job.firstOutput = header.firstOutput;
    const auto* ints = reinterpret_cast<const long long*>(at(SegmentSlots::ints()));
    job.ints.assign(ints, ints + count(SegmentSlots::ints()));
    const auto* reals = reinterpret_cast<const double*>(at(SegmentSlots::reals()));
    job.reals.assign(reals, reals + count(SegmentSlots::reals()));
    job.offsets.resize(static_cast<std::size_t>(header.spaces));
    for (int s = 0; s < header.spaces; ++s) {
        const auto* o = reinterpret_cast<const HYPRE_BigInt*>(at(slots.offsets(s)));
        job.offsets[static_cast<std::size_t>(s)].assign(o, o + count(slots.offsets(s)));
    }
    job.matrices.resize(static_cast<std::size_t>(header.matrices));
    for (int m = 0; m < header.matrices; ++m) {
        auto& block = job.matrices[static_cast<std::size_t>(m)];
        const auto* meta = reinterpret_cast<const long long*>(at(slots.matrix(m, 0)));
        block.rowSpace = static_cast<int>(meta[0]);
        block.colSpace = static_cast<int>(meta[1]);
        block.I = reinterpret_cast<const HYPRE_Int*>(at(slots.matrix(m, 1)));
        block.J = reinterpret_cast<const HYPRE_BigInt*>(at(slots.matrix(m, 2)));
        block.data = reinterpret_cast<const double*>(at(slots.matrix(m, 3)));
    }
    job.vectors.resize(static_cast<std::size_t>(header.vectors));
    for (int v = 0; v < header.vectors; ++v) {
        auto& values = job.vectors[static_cast<std::size_t>(v)];
        values.space = static_cast<int>(*reinterpret_cast<const long long*>(at(slots.vector(v, 0))));
        values.data = reinterpret_cast<double*>(at(slots.vector(v, 1)));
        values.size = static_cast<long long>(count(slots.vector(v, 1)));
    }
}

namespace {

/// Maps a job's segment (shared memory the parent made); unmapped when it goes.
class MappedSegment {
public:
    /// `populate`: all its pages mapped at once (else each at its first access).
    MappedSegment(const char* name, long long bytes, bool populate = true)
        : bytes_(static_cast<std::size_t>(bytes)) {
        const int fd = ::shm_open(name, O_RDWR, 0600);
        if (fd < 0)
            throw std::runtime_error(std::string("HYPRE on ranks: the job's segment ") + name +
                                     " cannot be opened");
        void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | (populate ? MAP_POPULATE : 0),
                         fd, 0);
        ::close(fd);
        if (p == MAP_FAILED)
            throw std::runtime_error(std::string("HYPRE on ranks: the job's segment ") + name +
                                     " cannot be mapped");
        base_ = static_cast<char*>(p);
    }
    ~MappedSegment() { ::munmap(base_, bytes_); }
    MappedSegment(const MappedSegment&) = delete;
    MappedSegment& operator=(const MappedSegment&) = delete;
    char* base() const { return base_; }
    std::size_t bytes() const { return bytes_; }

private:
    std::size_t bytes_;
    char* base_ = nullptr;
};

/// Reads a byte in every page of rank `rank`'s likely share of a kept segment (see JobKind::Prepare).
void touchLikelyShare(const MappedSegment& segment, int rank, int ranks) {
    const double bytes = static_cast<double>(segment.bytes());
    const double share = bytes / std::max(ranks, 1);
    const auto first = static_cast<std::size_t>(std::max(0.0, share * (rank - 0.05)));
    const auto end = static_cast<std::size_t>(std::min(bytes, share * (rank + 1.05)));
    constexpr std::size_t kPage = 4096;
    const volatile char* base = segment.base();
    char sink = 0;
    for (std::size_t at = first / kPage * kPage; at < end; at += kPage)
        sink = static_cast<char>(sink ^ base[at]);
    (void)sink;
}

} // namespace

int workerLoop(MPI_Comm pool, MPI_Comm world, long parentPid) {
    MPI_Comm_set_errhandler(pool, MPI_ERRORS_RETURN);
    MPI_Comm_set_errhandler(world, MPI_ERRORS_RETURN);
    int worldRank = 0, worldSize = 0;
    MPI_Comm_rank(world, &worldRank);
    MPI_Comm_size(world, &worldSize);
    std::map<int, MPI_Comm> jobComms;
    // The parent keeps its segment from job to job: so does the worker its mapping.
    std::unique_ptr<MappedSegment> segment;
    std::string segmentName;
    // A kept segment announced ahead of its job (JobKind::Prepare), and the last one a job used, whose
    // pages this worker has met (the parent may hand it to the next session).
    std::shared_ptr<MappedSegment> prepared, lastKept;
    std::string preparedName, lastKeptName;
    auto keptMatches = [&](const std::shared_ptr<MappedSegment>& mapped, const std::string& name,
                           const JobHeader& h) {
        return mapped && name == h.segment && mapped->bytes() == static_cast<std::size_t>(h.segmentBytes);
    };
    int code = 0;
    for (;;) {
        JobHeader header;
        MPI_Request request = MPI_REQUEST_NULL;
        if (MPI_Irecv(&header, sizeof(JobHeader), MPI_BYTE, 0, kTagHeader, pool, &request) != MPI_SUCCESS) {
            code = 2;
            break;
        }
        // Poll between sleeps: a blocking receive would spin on a core the parent's threads need. The
        // sleeps grow from 50 us (a solve that follows another at once) to 20 ms after some ten
        // seconds without work (an idle worker then costs a fraction of a per cent of a core).
        int done = 0;
        int idle = 0;
        bool parentGone = false;
        while (!done) {
            if (MPI_Test(&request, &done, MPI_STATUS_IGNORE) != MPI_SUCCESS) {
                code = 2;
                break;
            }
            if (done) break;
            const int micros = idle < 100 ? 50 : (idle < 1000 ? 500 : (idle < 3000 ? 5000 : 20000));
            std::this_thread::sleep_for(std::chrono::microseconds(micros));
            ++idle;
            if (idle % 200 == 0 && parentPid > 0 && ::kill(static_cast<pid_t>(parentPid), 0) != 0 &&
                errno == ESRCH) {
                parentGone = true;
                break;
            }
        }
        if (parentGone || code != 0) {
            if (request != MPI_REQUEST_NULL) {
                MPI_Cancel(&request);
                MPI_Request_free(&request);
            }
            if (parentGone) code = 3;
            break;
        }
        if (header.kind == static_cast<int>(JobKind::Shutdown)) break;
        header.segment[sizeof(header.segment) - 1] = '\0';
        if (header.kind == static_cast<int>(JobKind::Prepare)) {
            // Ahead of a job on a kept segment; a segment that cannot be mapped now is mapped by the job,
            // which reports it.
            prepared.reset();
            if (!keptMatches(lastKept, lastKeptName, header)) lastKept.reset();
            if (worldRank < header.ranks) {
                try {
                    prepared = lastKept ? lastKept
                                        : std::make_shared<MappedSegment>(header.segment, header.segmentBytes,
                                                                          false);
                    preparedName = header.segment;
                    touchLikelyShare(*prepared, worldRank, header.ranks);
                } catch (const std::exception&) {
                    prepared.reset();
                }
            }
            continue;
        }
        try {
            // Every worker takes part in making a communicator of the job's first workers.
            MPI_Comm comm = world;
            if (header.ranks < worldSize) {
                auto it = jobComms.find(header.ranks);
                if (it == jobComms.end()) {
                    MPI_Comm sub = MPI_COMM_NULL;
                    checkMpi(
                        MPI_Comm_split(world, worldRank < header.ranks ? 0 : MPI_UNDEFINED, worldRank, &sub),
                        "splitting the workers");
                    it = jobComms.emplace(header.ranks, sub).first;
                }
                comm = it->second;
            }
            if (worldRank >= header.ranks) continue;
            double result[kResultLength] = {};
            std::function<void()> release;
            {
                LocalJob job;
                char* base = nullptr;
                if (header.kept) {
                    // A segment of the kind's own (an AMS session's): mapped for this job (or ahead of it,
                    // JobKind::Prepare), and kept by what the kind keeps on it. Its pages are met at
                    // their first access: the rank reads its own share only.
                    std::shared_ptr<MappedSegment> mapped;
                    if (keptMatches(prepared, preparedName, header))
                        mapped = std::move(prepared);
                    else if (keptMatches(lastKept, lastKeptName, header))
                        mapped = lastKept;
                    else
                        mapped = std::make_shared<MappedSegment>(header.segment, header.segmentBytes, false);
                    prepared.reset();
                    lastKept = mapped;
                    lastKeptName = header.segment;
                    base = mapped->base();
                    job.segment = std::move(mapped);
                } else {
                    if (!segment || segmentName != header.segment ||
                        segment->bytes() != static_cast<std::size_t>(header.segmentBytes)) {
                        segment.reset();
                        segment = std::make_unique<MappedSegment>(header.segment, header.segmentBytes);
                        segmentName = header.segment;
                    }
                    base = segment->base();
                }
                job.comm = comm;
                job.rank = worldRank;
                job.size = header.ranks;
                jobFromSegment(header, base, worldRank, job);
                runJob(job);
                release = std::move(job.release);
                // Every rank's output is in the segment before the parent hears of the end.
                checkMpi(MPI_Barrier(comm), "ending a job");
                result[0] = job.hypreError;
                result[1] = job.buildSeconds;
                result[2] = job.setupSeconds;
                result[3] = job.solveSeconds;
                const std::size_t ni = std::min<std::size_t>(job.outInts.size(), 24);
                const std::size_t nr = std::min<std::size_t>(job.outReals.size(), kResultLength - 6 - ni);
                result[4] = static_cast<double>(ni);
                result[5] = static_cast<double>(nr);
                for (std::size_t k = 0; k < ni; ++k)
                    result[6 + k] = static_cast<double>(job.outInts[k]);
                for (std::size_t k = 0; k < nr; ++k)
                    result[6 + ni + k] = job.outReals[k];
            }
            if (worldRank == 0)
                checkMpi(MPI_Send(result, kResultLength, MPI_DOUBLE, 0, kTagResult, pool),
                         "sending a result");
            if (release) release();
        } catch (const std::exception&) {
            code = 4;
            break;
        }
    }
    for (auto& [ranks, comm] : jobComms)
        if (comm != MPI_COMM_NULL) MPI_Comm_free(&comm);
    return code;
}

} // namespace ostrel::Numerics::ranks
