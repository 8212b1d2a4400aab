#pragma once
// HYPRE's solvers on the framework's HYPRE matrices: the preconditioner base HypreSolver, the
// conjugate gradient method HyprePCG and the algebraic multigrid HypreBoomerAMG (one V-cycle with
// zero tolerance by default, so that it serves as a preconditioner).
#include "Fem/linalg/operator.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"
#include "Numerics/Hypre/HypreParVector.hpp"

#include <memory>
#include <vector>

struct hypre_Solver_struct;

namespace fem {

class FiniteElementSpace;
class AmgThreadedCycle;

/// HYPRE's solver setup and solve functions on ParCSR objects.
using HypreSolverFcn = int (*)(hypre_Solver_struct*, hypre_ParCSRMatrix_struct*, hypre_ParVector_struct*,
                               hypre_ParVector_struct*);

class HypreSolver : public Solver {
public:
    HypreSolver() = default;
    HypreSolver(const HypreSolver&) = delete;
    HypreSolver& operator=(const HypreSolver&) = delete;
    ~HypreSolver() override;

    void Mult(const Vector& b, Vector& x) const override;
    void SetOperator(const Operator& op) override = 0;
    virtual operator hypre_Solver_struct*() const = 0;
    virtual HypreSolverFcn SetupFcn() const = 0;
    virtual HypreSolverFcn SolveFcn() const = 0;
    virtual void Setup(const HypreParVector& b, HypreParVector& x) const;
    virtual void Mult(const HypreParVector& b, HypreParVector& x) const;

    /// 0 checks HYPRE's global error flag after every setup and solve: "did not converge" is cleared
    /// (the caller judges convergence), any other recorded error throws ostrel::Numerics::HypreError.
    /// 2 leaves the flag for the caller, which checks it at the end of its solve
    /// (ostrel::Numerics::failOnHypreErrors).
    int error_mode = 0;

protected:
    const HypreParMatrix* A = nullptr;
    mutable HypreParVector* B = nullptr;
    mutable HypreParVector* X = nullptr;
    mutable int setup_called = 0;
};

class HyprePCG : public Solver {
public:
    HyprePCG();
    explicit HyprePCG(const HypreParMatrix& A);
    HyprePCG(const HyprePCG&) = delete;
    HyprePCG& operator=(const HyprePCG&) = delete;
    ~HyprePCG() override;

    void SetOperator(const Operator& op) override;
    void SetTol(double tol);
    void SetAbsTol(double tol);
    void SetMaxIter(int maxIter);
    void SetLogging(int logging);
    void SetPrintLevel(int level);
    void SetUseTwoNorm(bool use);
    void SetResidualConvergenceOptions(int recomputeFrequency = -1, double residualTol = 0.0);
    /// Registers the preconditioner with HYPRE; it is re-registered whenever SetOperator gives it a
    /// new operator.
    void SetPreconditioner(HypreSolver& precond);
    void SetPreconditioner(hypre_Solver_struct* precond, HypreSolverFcn solve, HypreSolverFcn setup);
    /// As HypreSolver::error_mode: 0 checks the flag after every solve, 2 leaves it to the caller.
    int error_mode = 0;

    double GetTol() const { return relTol_; }
    double GetAbsTol() const { return absTol_; }
    int GetMaxIter() const { return maxIter_; }
    bool GetUseTwoNorm() const;
    void GetNumIterations(int& iterations) const;
    void GetFinalResidualNorm(double& norm) const;
    operator hypre_Solver_struct*() const { return pcg_; }

    void Mult(const HypreParVector& b, HypreParVector& x) const;
    void Mult(const Vector& b, Vector& x) const override;

    void set_default_options();

private:
    void ensure_setup(const HypreParVector& b, const HypreParVector& x) const;
    void register_preconditioner();

    hypre_Solver_struct* pcg_ = nullptr;
    const HypreParMatrix* a_ = nullptr;
    HypreSolver* precond_ = nullptr;
    bool precondRegistered_ = false; // the registered preconditioner is precond_
    mutable bool setup_ = false;
    mutable HypreParVector B_;
    mutable HypreParVector X_;
    double relTol_ = 1e-6;
    double absTol_ = 0.0;
    int maxIter_ = 1000;
};

class HypreBoomerAMG : public HypreSolver {
public:
    HypreBoomerAMG();
    explicit HypreBoomerAMG(const HypreParMatrix& A);
    ~HypreBoomerAMG() override;

    /// Takes the operator and returns HYPRE's object to the defaults: every option set earlier
    /// (systems, elasticity, interpolation vectors) is dropped from HYPRE.
    void SetOperator(const Operator& op) override;
    operator hypre_Solver_struct*() const override { return amg_; }
    HypreSolverFcn SetupFcn() const override;
    HypreSolverFcn SolveFcn() const override;
    using HypreSolver::Mult;
    /// One cycle of the AMG on b (from x in iterative mode, else from zero), by HYPRE's
    /// BoomerAMGSolve. With SetThreadedCycle(true), a hierarchy whose cycle AmgThreadedCycle
    /// reproduces (the framework's l1-Jacobi V-cycle) is cycled on the OpenMP threads instead; any
    /// other one, and an AMG whose setup function was handed to a HYPRE solver (which may set it up
    /// again behind this object), still by HYPRE.
    void Mult(const Vector& b, Vector& x) const override;
    /// Cycle on the OpenMP threads where that reproduces HYPRE's cycle, on a team whose size follows
    /// the cycle's timings (its barriers per level and sweep would lose to one thread on a full team
    /// whenever some cores are busy). Off by default; the AMG solver driver asks for it on systems
    /// large enough for a level to be threaded. Takes effect at the next setup.
    void SetThreadedCycle(bool on) { threadedCycle_ = on; }
    /// Sets the hierarchy up now (the first Mult does it otherwise), so that its time can be told
    /// from the cycles'. Requires the operator.
    void SetUpHierarchy() const { ensure_setup(); }
    /// Whether the last Mult ran the threaded cycle.
    bool UsedThreadedCycle() const { return usedThreadedCycle_; }
    /// The team size the threaded cycle found fastest so far (1 when HYPRE cycles).
    int ThreadedCycleTeam() const;

    void SetTol(double tol);
    void SetMaxIter(int maxIter);
    void SetPrintLevel(int level);
    void SetMaxLevels(int levels);
    void SetStrengthThresh(double threshold);
    void SetCoarsening(int type);
    void SetInterpolation(int type);
    void SetRelaxType(int type);
    void SetCycleType(int type);
    int GetMaxIter() const;
    void GetNumIterations(int& iterations) const;

    /// d functions; with byNodes the dofs are d blocks of equal length, else interleaved.
    void SetSystemsOptions(int dim, bool orderBynodes = false);
    /// Systems options of the space's dimension, nodal coarsening and rigid-body modes as
    /// interpolation vectors.
    void SetElasticityOptions(FiniteElementSpace* space, bool interpRefine = true);
    int NumRigidBodyModes() const { return static_cast<int>(rbms_.size()); }
    hypre_ParVector_struct* RigidBodyMode(int k) const { return rbms_.at(static_cast<std::size_t>(k)); }

    /// The rotation field of rigid-body mode k at point p, in dimension p.Size().
    static void RigidBodyModeField(int k, const Vector& p, Vector& v);

private:
    void set_default_options();
    void ensure_setup() const;
    void recompute_rbms();
    void release_rbms();

    hypre_Solver_struct* amg_ = nullptr;
    const HypreParMatrix* op_ = nullptr;
    mutable bool setup_ = false;
    mutable HypreParVector B_;
    mutable HypreParVector X_;
    mutable std::unique_ptr<AmgThreadedCycle> cycle_;
    mutable bool setupHandedOut_ = false;
    mutable bool usedThreadedCycle_ = false;
    bool threadedCycle_ = false;
    FiniteElementSpace* fespace_ = nullptr;
    std::vector<hypre_ParVector_struct*> rbms_;
};

} // namespace fem
