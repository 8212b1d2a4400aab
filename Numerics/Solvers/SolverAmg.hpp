#pragma once
// The one-call solver of a model's scalar or vector H1 problem: the first field of a weak-form manager
// (its forms assembled) is formed into a linear system with the essential dofs eliminated, solved
// by a Krylov method preconditioned by BoomerAMG, and the solution is written into the variable's
// grid function; the convergence policy decides what a solve that did not converge leads to, and a
// breakdown of the Krylov method or a solution that is not finite throws, the variable and the forms
// left as they were. Further entry points
// solve under a constraint projection, under multi-point constraints, or with a Jacobi
// preconditioner. Nothing lives beyond one call.
#include "Core/Weakforms/ConstraintProjection.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"
#include "Numerics/Hypre/HypreParVector.hpp"
#include "Numerics/Solvers/ConvergencePolicy.hpp"
#include "Numerics/Solvers/MultiPointConstraints.hpp"

#include <cstdint>
#include <memory>
#include <string>

class WeakFormManager;
class GfVariable;

namespace fem {
class BilinearForm;
class GridFunction;
class LinearForm;
} // namespace fem

enum class KrylovMethod : std::int32_t { PCG = 0, GMRES = 1, BiCGSTAB = 2 };

namespace ostrel {

/// Forms a field's linear system into HYPRE objects and writes a solution back: the system lives on
/// the form's space, or on the trace space of its static condensation.
class SystemFormAndRecover {
public:
    /// The forms, the grid function and the space are borrowed for the object's life.
    SystemFormAndRecover(fem::BilinearForm& a, fem::LinearForm& b, fem::GridFunction& x);
    SystemFormAndRecover(const SystemFormAndRecover&) = delete;
    SystemFormAndRecover& operator=(const SystemFormAndRecover&) = delete;
    ~SystemFormAndRecover();

    struct Formed {
        fem::HypreParMatrix& A;
        fem::HypreParVector& X;
        fem::HypreParVector& B;
    };
    /// A X = B with the essential dofs eliminated (every empty row given a unit diagonal).
    Formed form(const fem::Array<int>& essentialTrueDofs);
    /// The same system without HYPRE's copy: serialMatrix(), serialX() and serialB() (the matrix may be
    /// a view of the form's own); hypreSystem() makes the copy afterwards.
    void formSerial(const fem::Array<int>& essentialTrueDofs);
    Formed hypreSystem();
    /// The serial matrix of the last form.
    const fem::SparseMatrix& serialMatrix() const { return A_; }
    fem::SparseMatrix& serialMatrix() { return A_; }
    fem::Vector& serialX() { return X_; }
    const fem::Vector& serialB() const { return B_; }
    /// Copies the solution X into the system's vector and recovers the finite-element solution.
    void recover(const fem::Vector& X);

private:
    fem::BilinearForm& a_;
    fem::LinearForm& b_;
    fem::GridFunction& x_;
    fem::SparseMatrix A_;
    fem::Vector X_, B_;
    std::unique_ptr<fem::HypreParMatrix> hypreA_;
    std::unique_ptr<fem::HypreParVector> hypreX_, hypreB_;
};

/// y = P1 x + P2 x; neither operator is owned.
class SumPrec : public fem::Solver {
public:
    SumPrec(const fem::Operator& P1, const fem::Operator& P2);
    void Mult(const fem::Vector& x, fem::Vector& y) const override;
    void SetOperator(const fem::Operator&) override {}

private:
    const fem::Operator& P1_;
    const fem::Operator& P2_;
    mutable fem::Vector work_;
};

} // namespace ostrel

class SolverAmg {
public:
    struct Settings {
        std::string name;
        double relativeTolerance = 1e-8;
        double absoluteTolerance = 0.0;
        std::int32_t maxIterations = 200;
        SolverNonConvergencePolicy convergencePolicy = SolverNonConvergencePolicy::PRINT;
        /// BoomerAMG with strength threshold 0.15, coarsening 0 and interpolation 0.
        bool classicalCoarsening = false;
        /// Adds the line-block smoother to the AMG (the method is then conjugate gradients).
        bool lineSmoother = false;
        double lineThreshold = 0.5;
        /// Prints the settings (main process) and lets the Krylov method print.
        bool verbose = false;
        /// The AMG treats the components of the variable's vector space as one system of unknowns.
        bool elasticity = false;
        /// 2 selects Chebyshev relaxation; every other value l1-Jacobi.
        std::uint8_t smoother = 0;
        /// Refused in this build: the solve throws and changes nothing.
        bool orthogonalization = false;
        /// Switches on BoomerAMG's two-stage Galerkin product.
        bool gpu = false;
        /// Printed only.
        bool flexiblePcg = false;
        KrylovMethod krylov = KrylovMethod::PCG;
        /// Who solves (a model's name): heads the errors of a failed solve. Empty: "'<name>' solver".
        std::string owner;
        /// After the policy's reaction (PRINT prints its message), a solve that did not converge
        /// throws an ApplicationException naming the owner, the iterations and the residual norms, and
        /// leaves the variable as it was.
        bool failOnNonConvergence = false;
        /// When set, receives the iterations the Krylov method took (also when it did not converge).
        std::int32_t* iterations = nullptr;
    };

    /// Called before the system of `rows` unknowns is assembled: when its solve (with these settings)
    /// will run on MPI ranks, their workers start now on a thread of their own, while the system is
    /// assembled; their failure is reported by the solve. Returns whether the solve will want ranks.
    static bool startRanksAhead(int rows, const Settings& settings);

    /// Solves the first field into the variable; returns whether the Krylov method converged. A breakdown
    /// of the method (a norm that is not a finite number, see fem::SolverBreakdown) or a solution with
    /// an entry that is not finite throws an ApplicationException naming the owner, the iteration and
    /// the norm; the variable and the right-hand side are then as they were, under every policy.
    static bool solve(const WeakFormManager& manager, GfVariable& variable,
                      const fem::Array<int>& essentialTrueDofs, const Settings& settings);
    /// The same on the system reduced by the projection (none when null); slaves are set from their
    /// masters.
    static bool solve(const WeakFormManager& manager, GfVariable& variable,
                      const fem::Array<int>& essentialTrueDofs,
                      const ostrel::ConstraintProjection* projection, const Settings& settings);
    /// The secondary dofs of B u = g eliminated, the reduced system solved by Jacobi-preconditioned
    /// conjugate gradients.
    static bool solve(const WeakFormManager& manager, GfVariable& variable,
                      const fem::Array<int>& essentialTrueDofs, const MultiPointConstraints& constraints,
                      const Settings& settings);
    /// Conjugate gradients with a Jacobi preconditioner.
    static bool solveDiagonal(const WeakFormManager& manager, GfVariable& variable,
                              const fem::Array<int>& essentialTrueDofs, const Settings& settings);
};
