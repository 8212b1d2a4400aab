#pragma once
// HYPRE's auxiliary-space Maxwell solver (AMS) for H(curl) systems, with auxiliary operators the
// framework assembles itself. For a system matrix A on a Nédélec space, AMS needs the discrete
// gradient G (scalar H1 -> H(curl)) and either the vertex coordinates (order 1) or the Nédélec
// interpolation Pi of vector H1 fields and its components Pix, Piy, Piz (higher orders). The
// object owns these operators; the system matrix is borrowed. Applied once per Mult it is one AMS
// cycle with zero tolerance: a preconditioner.
//
// On the trace space of a statically condensed form (an ND_Trace space) the partner H1 space is
// the H1 trace space and the discrete operators are assembled face by face.
#include "Numerics/Hypre/HypreSolvers.hpp"

#include <cstdint>
#include <memory>
#include <optional>

struct hypre_Solver_struct;

namespace fem {
class DiscreteLinearOperator;
class FiniteElementSpace;
class SparseMatrix;
} // namespace fem

namespace ostrel {

namespace Numerics {
class RanksAms;
}

class HypreAmsWithAuxiliary : public fem::HypreSolver {
public:
    /// Coordinate form: G, x, y, z are taken over (y and z may be null).
    HypreAmsWithAuxiliary(const fem::HypreParMatrix& A, int dim, std::unique_ptr<fem::HypreParMatrix> G,
                          std::unique_ptr<fem::HypreParVector> x, std::unique_ptr<fem::HypreParVector> y,
                          std::unique_ptr<fem::HypreParVector> z);
    /// Interpolation form: G, Pi and the components are taken over (Pix, Piy, Piz may be null; without
    /// components HYPRE runs its vector-Pi cycle).
    HypreAmsWithAuxiliary(const fem::HypreParMatrix& A, int dim, std::unique_ptr<fem::HypreParMatrix> G,
                          std::unique_ptr<fem::HypreParMatrix> Pi, std::unique_ptr<fem::HypreParMatrix> Pix,
                          std::unique_ptr<fem::HypreParMatrix> Piy, std::unique_ptr<fem::HypreParMatrix> Piz);
    ~HypreAmsWithAuxiliary() override;

    /// A new system matrix with the same auxiliary operators. A matrix of the entries AMS was last set up for
    /// (the next step of a linear transient model) keeps that set-up, in this process and on ranks; another
    /// one sets AMS up again at the next application.
    void SetOperator(const fem::Operator& op) override;
    /// One AMS cycle (from zero unless iterative_mode). A large system of the coordinate form runs it on
    /// MPI ranks when the machine's threads are many (Numerics/Hypre/HypreRanksAms.hpp, the ranks layer's
    /// OSTREL_HYPRE_RANKS setting; set up at the first application), else in this process.
    void Mult(const fem::Vector& b, fem::Vector& x) const override;
    using fem::HypreSolver::Mult;
    /// The ranks the applications since the last set-up ran on (1: this process).
    int ranksUsed() const;
    /// The set-ups of the session on ranks now in use (0 without one); a new operator of the same
    /// entries keeps the session and its set-up.
    int ranksSetups() const;
    /// HYPRE's set-ups of this AMS in this process so far.
    int setups() const { return setups_; }
    /// Where this AMS runs on ranks (see Mult): HYPRE's PCG preconditioned by it there, for its operator and
    /// x from zero (relative tolerance, iteration limit; the residual's two-norm against b's, or with
    /// `preconditionedNorm` sqrt(r, B r) against sqrt(b, B b), the criterion of the framework's conjugate
    /// gradients from zero); returns its iterations and, where `finalResidual` is given, sets it to the final
    /// relative residual norm; returns -1, doing nothing, where this AMS runs in this process.
    int pcgOnRanks(const fem::Vector& b, fem::Vector& x, double tolerance, int maxIterations,
                   bool preconditionedNorm = false, double* finalResidual = nullptr) const;
    /// pcgOnRanks on two systems of the operator in one job of the ranks (b0 into x0, b1 into x1); returns
    /// false, doing nothing, where this AMS runs in this process, else sets the iterations of each.
    bool pcgPairOnRanks(const fem::Vector& b0, fem::Vector& x0, const fem::Vector& b1, fem::Vector& x1,
                        double tolerance, int maxIterations, int iterations[2]) const;
    operator hypre_Solver_struct*() const override { return ams_; }
    fem::HypreSolverFcn SetupFcn() const override;
    fem::HypreSolverFcn SolveFcn() const override;

    /// Smoother code (every builder sets 1). With the HYPRE this build links, every code smooths the
    /// edge space with l1-scaled symmetric Gauss-Seidel and relaxes the inner AMGs with hybrid l1
    /// Gauss-Seidel.
    void setSmoother(std::uint8_t code) { smoother_ = code; }
    std::uint8_t smoother() const { return smoother_; }
    void applySmoother();
    /// Tells HYPRE that the system has no mass term (no beta Poisson matrix); kept over SetOperator.
    void setZeroBeta();
    bool zeroBeta() const { return zeroBeta_; }

    int dimension() const { return dim_; }
    const fem::HypreParMatrix& gradient() const { return *G_; }
    const fem::HypreParMatrix* interpolation() const { return Pi_.get(); }
    const fem::HypreParMatrix* interpolationComponent(int i) const;
    const fem::HypreParVector* coordinate(int i) const;

private:
    void initSolver(int dim);
    /// At the first application after a set-up: whether this AMS runs on ranks.
    void chooseRanks() const;

    int dim_ = 0;
    bool zeroBeta_ = false;
    std::uint8_t smoother_ = 0;
    hypre_Solver_struct* ams_ = nullptr;
    std::unique_ptr<fem::HypreParMatrix> G_;
    std::unique_ptr<fem::HypreParMatrix> Pi_, Pix_, Piy_, Piz_;
    std::unique_ptr<fem::HypreParVector> x_, y_, z_;
    // The session on ranks, chosen at the first application after a set-up.
    mutable std::unique_ptr<Numerics::RanksAms> ranks_;
    mutable bool ranksChosen_ = false;
    // The fingerprint of the matrix of the set-up in this process (none before it).
    mutable std::optional<std::uint64_t> setUpFingerprint_;
    mutable int setups_ = 0;
};

/// AMS for A on the H(curl) space with auxiliary operators of the given element order; zeroBeta for a
/// system without mass term.
std::shared_ptr<fem::Solver> makeUnconstrainedCoordinateAms(fem::FiniteElementSpace& space, int order,
                                                            const fem::HypreParMatrix& A, bool zeroBeta);
/// makeUnconstrainedCoordinateAms with the space's highest element order.
std::shared_ptr<fem::Solver> makeAms(fem::FiniteElementSpace& space, const fem::HypreParMatrix& A,
                                     bool zeroBeta);

namespace ams_detail {

/// Sets the process's OpenMP thread count to one for its lifetime and restores the earlier count.
class SingleThreadedScope {
public:
    SingleThreadedScope();
    ~SingleThreadedScope();
    SingleThreadedScope(const SingleThreadedScope&) = delete;
    SingleThreadedScope& operator=(const SingleThreadedScope&) = delete;

private:
    int saved_;
};

/// True when the space is the trace space of a condensed Nédélec form.
bool isTraceSpace(const fem::FiniteElementSpace& space);
/// A discrete operator from domain to range with the interpolator added per element, or per face
/// on trace spaces; assembled and finalised.
std::unique_ptr<fem::DiscreteLinearOperator>
assembleDiscrete(fem::FiniteElementSpace& domain, fem::FiniteElementSpace& range, bool gradient, bool trace);
/// The discrete gradient from the scalar H1 space to the H(curl) space as a finalised local matrix: for
/// lowest-order spaces on a conforming mesh (not trace spaces) built row by row on the threads from the
/// edges' vertices (-1 at the first, +1 at the second, as the Nédélec dofs follow the edges), the same
/// matrix as the interpolator's element by element assembly; otherwise that assembly.
std::unique_ptr<fem::SparseMatrix> assembleGradient(fem::FiniteElementSpace& scalar,
                                                    fem::FiniteElementSpace& edges, bool trace);
/// The HYPRE matrix of a discrete operator's local matrix, with the conforming prolongations folded
/// in (P_r^T M P_d).
std::unique_ptr<fem::HypreParMatrix> assembleHypre(const fem::SparseMatrix* M,
                                                   const fem::FiniteElementSpace& range,
                                                   const fem::FiniteElementSpace& domain);

} // namespace ams_detail

} // namespace ostrel
