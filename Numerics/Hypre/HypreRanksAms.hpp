#pragma once
// HYPRE's auxiliary-space Maxwell solver (AMS) applied on MPI ranks spawned inside the solve
// (Numerics/Hypre/HypreRanks.hpp): the parent's side of an AMS session. The edge system A, the discrete
// gradient G and the vertex coordinates are cut into the ranks' row blocks once, the edges in the
// ranks layer's renumbering of A and the vertices after the edges they end (each vertex goes with the
// first of its edges, so that a rank's vertices are those of its edges), and HYPRE sets AMS up on the
// ranks; every application sends the right-hand side out and takes one AMS cycle's result back. The
// session is released when the object goes.
#include "Numerics/Hypre/HypreRanks.hpp"
#include "Numerics/Hypre/HypreRanksAmsJob.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace fem {
class HypreParMatrix;
class HypreParVector;
class Vector;
} // namespace fem

namespace ostrel::Numerics {

/// Below this many edges an AMS stays in this process when OSTREL_HYPRE_RANKS is unset (the set-up's
/// distribution and the applications' exchanges cost more there than the ranks save).
constexpr int kRanksAmsMinRows = 100000;

/// How many ranks an AMS of `edges` rows should use now (1: this process alone): OSTREL_HYPRE_RANKS as
/// for the AMG solves (hypreRanksFor), else the OpenMP thread count from kRanksAmsMinRows edges on.
int hypreRanksForAms(int edges);

/// A 64-bit fingerprint of a single-process matrix's rows, columns and values: two matrices of equal
/// fingerprints are taken to hold the same entries (an AMS set up for one serves the other).
std::uint64_t amsMatrixFingerprint(const fem::HypreParMatrix& A);

/// Whether an AMS session's set-up is written into a segment the session keeps, on which the ranks make
/// their A and G without copying them (true, the default), or into the jobs' segment, from which they
/// copy them (false; for comparisons in tests). Both give the same matrices on the ranks.
bool ranksAmsOnKeptSegment();
void setRanksAmsOnKeptSegment(bool kept);

/// How a session's set-up forms HYPRE's auxiliary matrices (Pi_d^T A Pi_d, G^T A G): on this process's
/// threads in one pass, all of them on one pattern, and handed to the ranks with A and G, on which the
/// ranks set HYPRE's AMS up as HYPRE_AMSSetup does (GivenProducts, the default), or by HYPRE_AMSSetup's own
/// products on the ranks (HypreSetup; for comparisons). CheckedProducts is GivenProducts set up on HYPRE's
/// products formed on the ranks alongside (the AMS of HypreSetup bit for bit) that reports how far the
/// matrices handed over are from them (RanksAms::lastProductDifference; for tests).
/// OSTREL_RANKS_AMS_SETUP=hypre makes HypreSetup the default (for benchmarks).
ranks::AmsSetupRoute ranksAmsSetupRoute();
void setRanksAmsSetupRoute(ranks::AmsSetupRoute route);

/// The auxiliary matrices of HYPRE's AMS for the lowest-order edge system A (edges x edges) with the
/// discrete gradient G (edges x vertices) and the vertex coordinates x_d: Pi_d^T A Pi_d for each
/// coordinate given (Pi_d = diag(s_d) |G|, s_d = G x_d / 2), then G^T A G when `gradient`; all of the
/// vertices' pattern (vertices sharing an edge's neighbour), formed in one pass on the OpenMP threads.
/// Returns no values (empty `values`) when a row of G holds more than two vertices.
struct AmsAuxiliaryProducts {
    std::vector<int> I, J;
    /// One array of values per matrix (ranks::AmsAuxiliaryMatrix order), on the pattern I, J.
    std::vector<std::vector<double>> values;
    double seconds = 0.0;
};
AmsAuxiliaryProducts amsAuxiliaryProducts(int edges, const int* aI, const int* aJ, const double* aData,
                                          int vertices, const int* gI, const int* gJ, const double* gData,
                                          const std::vector<const double*>& coordinates, bool gradient);

class RanksAms {
public:
    /// The session's data (A borrowed for the applications, G and the coordinates until the set-up): A (edges
    /// x edges), G
    /// (edges x vertices), the vertex coordinates (dimension of them) and whether A has no mass term.
    RanksAms(int ranks, const fem::HypreParMatrix& A, const fem::HypreParMatrix& G,
             std::vector<const fem::HypreParVector*> coordinates, bool zeroBeta);
    ~RanksAms();
    RanksAms(const RanksAms&) = delete;
    RanksAms& operator=(const RanksAms&) = delete;

    /// One AMS cycle for A x = b from x (zero unless `fromX`); sets the session up on the first call, and
    /// again when the ranks lost it (a pool started anew). Throws std::runtime_error when the ranks
    /// cannot hold it.
    void apply(const fem::Vector& b, fem::Vector& x, bool fromX) const;

    /// HYPRE's PCG for A x = b from zero (relative tolerance `tolerance`, at most `maxIterations` steps)
    /// preconditioned by the session's AMS, on the ranks; returns the iterations and sets `finalResidual` to
    /// HYPRE's final relative residual norm. The criterion compares the residual's two-norm with b's, or
    /// with `preconditionedNorm` sqrt(r, B r) with sqrt(b, B b) (from zero the framework's criterion).
    int pcg(const fem::Vector& b, fem::Vector& x, double tolerance, int maxIterations, double& finalResidual,
            bool preconditionedNorm = false) const;
    /// pcg on two systems of the session's matrix in one job (b0 into x0, b1 into x1, each from zero; the
    /// answers, iterations and final norms of two pcg calls); returns the iterations of each.
    std::array<int, 2> pcgPair(const fem::Vector& b0, fem::Vector& x0, const fem::Vector& b1, fem::Vector& x1,
                               double tolerance, int maxIterations, std::array<double, 2>& finalResiduals,
                               bool preconditionedNorm = false) const;

    int ranks() const { return ranks_; }
    /// Whether the ranks hold a session set up for a matrix of exactly `A`'s rows, columns and values (a
    /// 64-bit fingerprint of them): then `rebind` may hand the session the new matrix without a new set-up.
    bool setUpFor(const fem::HypreParMatrix& A) const;
    /// The session's matrix from now on (one of equal entries, see setUpFor).
    void rebind(const fem::HypreParMatrix& A);
    /// In the preconditioned norm the PCG's second AMS cycle, on b again from zero, takes the first's
    /// result; true runs it again (for comparisons).
    void setRepeatFirstCycle(bool repeat) { repeatFirstCycle_ = repeat; }
    /// The AMS cycles the last pcg or pcgPair ran on the ranks.
    int lastPcgCycles() const { return lastPcgCycles_; }
    /// The set-ups on the ranks so far.
    int setups() const { return setups_; }
    /// Seconds of the set-up on the ranks (partition and distribution included) and of the applications.
    double setupSeconds() const { return setupSeconds_; }
    double applySeconds() const { return applySeconds_; }
    /// Of the last set-up on ranksAmsSetupRoute CheckedProducts, the largest difference of an entry of the
    /// auxiliary matrices formed here from HYPRE's, relative to its matrix's largest entry (-1 on another
    /// route); and the seconds the auxiliary matrices took here (0 on HypreSetup).
    double lastProductDifference() const { return productDifference_; }
    double lastProductSeconds() const { return productSeconds_; }

private:
    void setUp() const;
    /// Runs an Apply or Pcg job on the edge vectors given (an input of null: zeros), setting the session up
    /// again once when the ranks lost it.
    void run(ranks::AmsOperation operation, std::vector<ParentJob::Vector> vectors, int firstOutput,
             std::vector<long long> ints, std::vector<double> reals, ParentJob& done) const;
    void checkSizes(const fem::Vector& b, const fem::Vector& x) const;
    void release() const;

    int ranks_;
    const fem::HypreParMatrix* A_; // the current matrix; its predecessor may be gone
    int rows_;
    const fem::HypreParMatrix& G_;
    std::vector<const fem::HypreParVector*> coordinates_;
    bool zeroBeta_;
    mutable long long session_ = -1; // -1: none on the ranks
    mutable RanksPartition edges_, vertices_;
    mutable std::vector<double> zeros_;
    mutable double setupSeconds_ = 0.0, applySeconds_ = 0.0;
    mutable std::uint64_t fingerprint_ = 0; // of the matrix the session was set up for
    // The segment of the set-up, which the ranks' A and G are made on (kept while a session may use it,
    // and for the next set-up when large enough).
    mutable std::shared_ptr<RanksSegment> segment_;
    mutable int setups_ = 0;
    mutable double productDifference_ = -1.0, productSeconds_ = 0.0;
    bool repeatFirstCycle_ = false;
    mutable int lastPcgCycles_ = 0;
};

} // namespace ostrel::Numerics
