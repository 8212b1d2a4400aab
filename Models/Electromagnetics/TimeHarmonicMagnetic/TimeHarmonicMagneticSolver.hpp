#pragma once
// The time-harmonic magnetic model's solver settings and one correction step of its A formulation:
// assemble the complex forms with the residual of the present potential as right-hand side, lay out one
// real block system from the active contributions (the model's real and imaginary field blocks first, then
// the coils' circuit blocks), eliminate the circuit blocks by a Schur complement, solve the field blocks by
// flexible GMRES under a block-diagonal AMS-PCG preconditioner (or everything by MUMPS with the direct
// switch), scale the correction (constant or Aitken factor) and let every contribution take its part.
//
// The complex system (K_r + iK_i)(x_r + ix_i) = b_r + ib_i is solved in the real form
// [[K_r, −K_i], [−K_i, −K_r]] (x_r; x_i) = (b_r; −b_i).
//
// A Krylov solve that stops unconverged having not even halved its residual discards its correction:
// nothing changes (potential, circuit unknowns, Aitken state) and the norm of the unapplied correction is
// returned. One that stops unconverged otherwise raises, as does a non-finite residual; nothing changes.
#include "Fem/linalg/blockoperator.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Models/Electromagnetics/Common/MagneticSolverBase.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"
#include "Numerics/Math/AitkenRelaxation.hpp"
#include "Numerics/Solvers/ConvergencePolicy.hpp"
#include "Numerics/Solvers/LinearSystemContributionTrait.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

class WeakFormManagerComplex;
namespace fem {
class ComplexGridFunction;
class FiniteElementSpace;
class HypreSolver;
class HyprePCG;
} // namespace fem

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

class TimeHarmonicMagneticConditionTrait;

enum class RelaxationType : std::uint8_t { Constant = 0, Aitken = 1 };

/// The preconditioner of both field blocks: at most 20 AMS-preconditioned CG steps to a relative residual
/// of 0.01 on the matrix it owns (the sum of the real and imaginary system matrices). A new matrix of the
/// same space keeps the AMS auxiliaries (discrete gradient, coordinates). Where the inner CG gives up on a
/// direction, the same solve on the fallback matrix (when one is set) takes it.
class AmsPcgPreconditioner : public fem::Solver {
public:
    AmsPcgPreconditioner(std::unique_ptr<fem::HypreParMatrix> matrix, fem::FiniteElementSpace& space);
    ~AmsPcgPreconditioner() override;
    void Mult(fem::Vector const& x, fem::Vector& y) const override;
    /// Mult on two right-hand sides (x0 into y0, x1 into y1) in one job where the AMS-PCG runs on MPI ranks;
    /// returns false, doing nothing, where it runs in this process.
    bool multPairOnRanks(fem::Vector const& x0, fem::Vector& y0, fem::Vector const& x1,
                         fem::Vector& y1) const;
    /// Always throws: a new matrix comes only through updateOperator.
    void SetOperator(fem::Operator const& op) override;
    /// Replaces the matrix and renews the inner solvers.
    void updateOperator(std::unique_ptr<fem::HypreParMatrix> matrix);
    fem::HypreParMatrix const& getMatrix() const { return *matrix; }
    /// How many times the AMS auxiliaries were built (once while the space stays the same).
    int auxiliaryBuilds() const { return builds; }
    /// The matrix whose AMS-PCG takes the direction on which the inner CG gives up (returns zero or a
    /// non-finite vector, or does not halve the residual) and every later one, built when first needed;
    /// null: none. The matrix's size must be the preconditioner's. updateOperator drops it.
    void setFallbackMatrix(std::unique_ptr<fem::HypreParMatrix> shifted);
    /// The directions the fallback took since the fallback matrix was set.
    int fallbackApplications() const { return fallbacks; }

private:
    void buildInnerSolvers();
    static bool gaveUp(fem::HyprePCG const& solve, fem::Vector const& x, fem::Vector const& y);

    fem::FiniteElementSpace& space;
    std::unique_ptr<fem::HypreParMatrix> matrix;
    std::shared_ptr<fem::HypreSolver> ams;
    std::shared_ptr<fem::HyprePCG> pcg;
    int amsSize = -1;
    long amsSequence = -1;
    int builds = 0;
    std::unique_ptr<fem::HypreParMatrix> fallbackMatrix;
    mutable std::shared_ptr<fem::HypreSolver> fallbackAms;
    mutable std::shared_ptr<fem::HyprePCG> fallbackPcg;
    mutable int fallbacks = 0;
    mutable bool useFallback = false; // the matrix's own solve gave up: the fallback takes every direction
};

/// The block-diagonal preconditioner of the Krylov solve: `blocks` (its diagonal blocks set, a missing one
/// the identity), except that where both field blocks (0 and 1) are the same AMS-PCG preconditioner and it
/// runs on MPI ranks, their two inner solves go to the ranks as one job (the same answer).
class FieldBlocksPreconditioner : public fem::Solver {
public:
    explicit FieldBlocksPreconditioner(fem::Array<int> const& offsets);
    /// Block i's preconditioner (not owned; null: the identity).
    void setDiagonalBlock(int i, fem::Solver* op);
    void Mult(fem::Vector const& x, fem::Vector& y) const override;
    void SetOperator(fem::Operator const&) override {}
    /// The applications whose two field blocks went to the ranks as one job.
    int pairedApplications() const { return paired; }

private:
    fem::Array<int> offsets;
    fem::BlockDiagonalPreconditioner blocks;
    std::vector<fem::Solver*> ops;
    mutable int paired = 0;
};

class TimeHarmonicMagneticSolver : public MagneticSolverBase {
public:
    static constexpr std::string_view className = "electromagnetic.TimeHarmonicMagneticSolver";

    TimeHarmonicMagneticSolver();
    /// Reads "IterationNumber", "RelativeTolerance", "AbsoluteTolerance", "UnderrelaxationFactor" and
    /// "IsFrozen" (every key required, values checked as the setters check them), then "DirectSolver" and
    /// "RelaxationType" where present (older files: the defaults); verbose keeps its default.
    explicit TimeHarmonicMagneticSolver(Properties const& properties);
    TimeHarmonicMagneticSolver(TimeHarmonicMagneticSolver const& other);
    ~TimeHarmonicMagneticSolver() override;

    void setDirectSolver(bool on) { direct = on; }
    void setRelaxationType(RelaxationType type) { relaxationType = type; }
    RelaxationType getRelaxationType() const { return relaxationType; }
    /// The Krylov residual norms of the last solve (verbose only).
    std::vector<double> const& getResidualHistory() const { return monitor.getResidualHistory(); }
    /// The next Aitken factor is the under-relaxation factor.
    void resetRelaxation();

    bool isDirectSolver() const { return direct; }
    /// Krylov iterations of the last solve (0 for a direct solve).
    int getLastIterationCount() const { return lastIterations; }

    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    /// One correction step; empty when frozen (nothing assembled, nothing changed).
    std::optional<double>
    solve(WeakFormManagerComplex& manager, fem::ComplexGridFunction& potential,
          std::vector<std::shared_ptr<TimeHarmonicMagneticConditionTrait>> const& conditions,
          LinearSystemContributions const& contributions) const;

private:
    bool direct = false;
    RelaxationType relaxationType = RelaxationType::Constant;
    mutable IterativeResidualMonitor monitor;
    mutable ostrel::System::AitkenRelaxation aitken;
    mutable int aitkenSize = -1;
    mutable int lastIterations = 0;
};

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
