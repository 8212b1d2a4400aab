// Iterative solvers: conjugate gradients, (flexible) GMRES, MINRES and BiCGSTAB, with relative and
// absolute tolerances, iteration limits, print levels, a convergence flag, initial and final norms,
// and an optional controller that watches every residual. Also the operator Jacobi smoother and a
// power method for the largest eigenvalue.
#pragma once

#include "Fem/linalg/densemat.hpp"
#include "Fem/linalg/operator.hpp"

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <functional>
#include <string>
#include <vector>

namespace fem {

class IterativeSolver;

/// Thrown by an iterative solve that cannot go on: a norm, or a quantity the method divides by, that
/// is not a finite number, a preconditioned norm (r, B r) that is negative, or a zero (d, A d) in
/// conjugate gradients. The text names the solver, the iteration, the quantity and its value; the
/// solver's results hold the iteration and (when it is one) the norm, and x is left as the iteration
/// had it.
class SolverBreakdown : public std::runtime_error {
public:
    SolverBreakdown(const std::string& solver, int iteration, const std::string& quantity, double value);
    const std::string& Solver() const { return solver_; }
    int Iteration() const { return iteration_; }
    const std::string& Quantity() const { return quantity_; }
    double Value() const { return value_; }

private:
    std::string solver_, quantity_;
    int iteration_;
    double value_;
};

/// A check the Krylov solvers call once per iteration, for a host that wants to abandon long solves (a
/// user's interrupt). It returns to let the solve go on or throws to abandon it; the abandoned solve puts
/// x back as it received it (the solves around it too, when it runs inside a preconditioner) and lets the
/// exception through, so no half-iterated solution is left behind. An empty check (the default) costs
/// nothing. Returns the previous check.
using IterationCheck = std::function<void()>;
IterationCheck SetIterationCheck(IterationCheck check);
/// Calls the installed check (nothing when none is), for a solve that waits on work done elsewhere (other
/// processes): when it throws, the Krylov solves around the caller put x back as for an abandoned
/// iteration and the exception goes through.
void CheckIteration();

/// Watches the residuals of an iterative solve; setting `converged` stops it. Called with it = 0 for
/// the initial residual, after each iteration, and once more with final = true.
class IterativeSolverController {
public:
    IterativeSolverController() = default;
    virtual ~IterativeSolverController() = default;
    /// Clears the convergence flag; the solver calls it when a solve starts.
    virtual void Reset() { converged = false; }
    virtual void MonitorResidual(int it, double norm, const Vector& r, bool final) {
        (void)it, (void)norm, (void)r, (void) final;
    }
    virtual void MonitorSolution(int it, double norm, const Vector& x, bool final) {
        (void)it, (void)norm, (void)x, (void) final;
    }
    virtual bool RequiresUpdatedSolution() const { return false; }
    bool HasConverged() const { return converged; }
    void SetIterativeSolver(const IterativeSolver& solver) { iter_solver = &solver; }

protected:
    const IterativeSolver* iter_solver = nullptr; // not owned
    bool converged = false;
};

/// Common settings and results of the Krylov solvers. A solve stops when the solver's norm is at most
/// max(rel_tol * initial norm, abs_tol), when the controller says so, or after max_iter iterations; it
/// throws SolverBreakdown when a norm is not a finite number (or another breakdown named there).
class IterativeSolver : public Solver {
public:
    /// What a solve prints; build with chained calls, e.g. PrintLevel().Iterations().Summary().
    struct PrintLevel {
        bool errors = false, warnings = false, iterations = false, summary = false, first_and_last = false;
        PrintLevel& None() {
            *this = PrintLevel();
            return *this;
        }
        PrintLevel& Errors() {
            errors = true;
            return *this;
        }
        PrintLevel& Warnings() {
            warnings = true;
            return *this;
        }
        PrintLevel& Iterations() {
            iterations = true;
            return *this;
        }
        PrintLevel& Summary() {
            summary = true;
            return *this;
        }
        PrintLevel& FirstAndLast() {
            first_and_last = true;
            return *this;
        }
        PrintLevel& All() {
            errors = warnings = iterations = summary = first_and_last = true;
            return *this;
        }
    };

    IterativeSolver();

    void SetRelTol(double rtol) { rel_tol = rtol; }
    void SetAbsTol(double atol) { abs_tol = atol; }
    void SetMaxIter(int max_it) { max_iter = max_it; }
    /// -1 nothing, 0 errors and warnings, 1 also iterations, 2 also a summary, 3 also the first and
    /// last iterations, any other value everything.
    void SetPrintLevel(int print_lvl);
    void SetPrintLevel(PrintLevel options);
    /// The output stream of the printed text (std::cout by default).
    void SetOutputStream(std::ostream& out) { out_ = &out; }

    int GetNumIterations() const { return final_iter; }
    bool GetConverged() const { return converged; }
    double GetInitialNorm() const { return initial_norm; }
    double GetFinalNorm() const { return final_norm; }
    /// Final norm over initial norm; -1 before the first solve.
    double GetFinalRelNorm() const;

    /// The preconditioner (not owned) is used with iterative_mode off.
    virtual void SetPreconditioner(Solver& pr);
    /// The operator (not owned) must be square.
    void SetOperator(const Operator& op) override;
    /// The controller (not owned) watches every later solve.
    virtual void SetController(IterativeSolverController& c);

protected:
    double Dot(const Vector& x, const Vector& y) const { return x * y; }
    double Norm(const Vector& x) const { return std::sqrt(Dot(x, x)); }
    /// Starts a solve: resets results and the controller.
    void StartSolve() const;
    /// Reports one residual; returns true when the controller declares convergence.
    bool Monitor(int it, double norm, const Vector& r, const Vector& x, bool final = false) const;
    void PrintIteration(int it, double norm, bool first_or_last) const;
    /// Records the results, reports them to the controller and prints the summary or warnings.
    void Finish(const char* name, int iterations, double norm, bool conv, const Vector& r,
                const Vector& x) const;
    void VerifySizes(const char* name, const Vector& b, const Vector& x) const;
    /// Records the iteration (and the value as the final norm when it is a norm), prints the error
    /// when errors are printed and throws SolverBreakdown.
    [[noreturn]] void Breakdown(const char* name, int iteration, const char* quantity, double value,
                                bool is_norm) const;

    const Operator* oper = nullptr;                  // not owned
    Solver* prec = nullptr;                          // not owned
    IterativeSolverController* controller = nullptr; // not owned
    int max_iter = 10;
    int print_level = -1;
    PrintLevel print_options;
    double rel_tol = 0.0, abs_tol = 0.0;
    std::ostream* out_;
    mutable int final_iter = -1;
    mutable bool converged = false;
    mutable double initial_norm = -1.0, final_norm = -1.0;
};

/// Conjugate gradients for SPD systems (preconditioned when a preconditioner is set). Its norm is
/// (r, B r)^(1/2), B the preconditioner (identity without one).
class CGSolver : public IterativeSolver {
public:
    CGSolver() = default;
    void Mult(const Vector& b, Vector& x) const override;

private:
    mutable Vector r, d, z;
};

/// GMRES(m), left-preconditioned: its norm is ||B r||. SetKDim sets the restart length (default 50).
class GMRESSolver : public IterativeSolver {
public:
    GMRESSolver() = default;
    void SetKDim(int dim) { m = dim; }
    void Mult(const Vector& b, Vector& x) const override;

protected:
    int m = 50;
};

/// Flexible GMRES(m), right-preconditioned (the preconditioner may change between iterations): its
/// norm is ||r||. SetKDim sets the restart length (default 50).
class FGMRESSolver : public IterativeSolver {
public:
    FGMRESSolver() = default;
    void SetKDim(int dim) { m = dim; }
    void Mult(const Vector& b, Vector& x) const override;

protected:
    int m = 50;
};

/// MINRES for symmetric (possibly indefinite) systems with an SPD preconditioner B: its norm is
/// (r, B r)^(1/2).
class MINRESSolver : public IterativeSolver {
public:
    MINRESSolver() = default;
    void Mult(const Vector& b, Vector& x) const override;
};

/// BiCGSTAB for general systems, right-preconditioned: its norm is ||r||.
class BiCGSTABSolver : public IterativeSolver {
public:
    BiCGSTABSolver() = default;
    void Mult(const Vector& b, Vector& x) const override;
};

/// Conjugate gradients without a preconditioner; the tolerances are squared (RTOLERANCE = rel_tol^2).
void CG(const Operator& A, const Vector& b, Vector& x, int print_iter = 0, int max_num_iter = 1000,
        double RTOLERANCE = 1e-12, double ATOLERANCE = 1e-24);
/// Preconditioned conjugate gradients; the tolerances are squared.
void PCG(const Operator& A, Solver& B, const Vector& b, Vector& x, int print_iter = 0,
         int max_num_iter = 1000, double RTOLERANCE = 1e-12, double ATOLERANCE = 1e-24);

/// Damped Jacobi from a diagonal: y_i = damping * x_i / D_ii, with D_ii = 1 on the essential dofs.
/// With iterative_mode (and an operator) it is one Jacobi step y += damping D^-1 (x - A y).
class OperatorJacobiSmoother : public Solver {
public:
    explicit OperatorJacobiSmoother(const double damping = 1.0);
    OperatorJacobiSmoother(const Vector& diag, const Array<int>& ess_tdofs, const double damping = 1.0);
    /// The diagonal comes from A.AssembleDiagonal (for example a bilinear form).
    OperatorJacobiSmoother(const Operator& A, const Array<int>& ess_tdofs, const double damping = 1.0);
    /// Takes the diagonal of op (keeping the essential list given at construction).
    void SetOperator(const Operator& op) override;
    void Mult(const Vector& x, Vector& y) const override;
    void MultTranspose(const Vector& x, Vector& y) const override { Mult(x, y); }
    void SetPositiveDiagonal(bool pos_diag = true) { use_abs_diag = pos_diag; }
    const Vector& GetDiagonal() const { return dinv; }

private:
    void Setup(const Vector& diag);

    Array<int> ess_tdof_list;
    double damping;
    bool use_abs_diag = false;
    Vector dinv;                    // damping / D_ii
    const Operator* oper = nullptr; // not owned
    mutable Vector residual;
};

/// Power iteration for the largest eigenvalue (in magnitude) of an operator.
class PowerMethod {
public:
    PowerMethod() = default;
    /// Randomises v0 with the seed, iterates v <- A v / |A v| and returns (v, A v) for the final
    /// normalised v (left in v0); stops when the estimate changes by less than tolerance relatively.
    double EstimateLargestEigenvalue(Operator& opr, Vector& v0, int numSteps = 10, double tolerance = 1e-8,
                                     int seed = 12345);

private:
    Vector v1;
};

} // namespace fem
