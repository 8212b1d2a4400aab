#include "Numerics/Solvers/SolverAmg.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/fem/staticcond.hpp"
#include "Fem/general/huge_pages.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Numerics/Hypre/AmgThreadedCycle.hpp"
#include "Numerics/Hypre/HypreRanks.hpp"
#include "Numerics/Hypre/HypreSolvers.hpp"
#include "Numerics/Solvers/HypreErrorReport.hpp"
#include "Numerics/Solvers/HypreSettings.hpp"
#include "Numerics/Solvers/LineBlockSmoother.hpp"
#include "Numerics/Solvers/MultiPointElimination.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <vector>
#include <optional>

namespace ostrel {

// ---- SystemFormAndRecover ---------------------------------------------------------------------------

SystemFormAndRecover::SystemFormAndRecover(fem::BilinearForm& a, fem::LinearForm& b, fem::GridFunction& x)
    : a_(a), b_(b), x_(x) {}

SystemFormAndRecover::~SystemFormAndRecover() {
    hypreB_.reset();
    hypreX_.reset();
    hypreA_.reset();
}

SystemFormAndRecover::Formed SystemFormAndRecover::form(const fem::Array<int>& essentialTrueDofs) {
    formSerial(essentialTrueDofs);
    return hypreSystem();
}

void SystemFormAndRecover::formSerial(const fem::Array<int>& essentialTrueDofs) {
    a_.FormLinearSystem(essentialTrueDofs, x_, b_, A_, X_, B_, 0);
    ensureNoEmptyRows(A_);
}

SystemFormAndRecover::Formed SystemFormAndRecover::hypreSystem() {
    hypreA_ = std::make_unique<fem::HypreParMatrix>(A_);
    hypreX_ = std::make_unique<fem::HypreParVector>(X_.Size());
    hypreB_ = std::make_unique<fem::HypreParVector>(B_.Size());
    *hypreX_ = X_;
    *hypreB_ = B_;
    return {*hypreA_, *hypreX_, *hypreB_};
}

void SystemFormAndRecover::recover(const fem::Vector& X) {
    X_ = X;
    a_.RecoverFEMSolution(X_, b_, x_);
    x_.HostRead();
}

// ---- SumPrec --------------------------------------------------------------------------------------------

SumPrec::SumPrec(const fem::Operator& P1, const fem::Operator& P2)
    : fem::Solver(P1.Height()), P1_(P1), P2_(P2), work_(P1.Height()) {}

void SumPrec::Mult(const fem::Vector& x, fem::Vector& y) const {
    P1_.Mult(x, y);
    P2_.Mult(x, work_);
    y += work_;
}

} // namespace ostrel

namespace {

/// Puts the grid function and the right-hand side back as they were unless the solve finishes:
/// forming a system writes into both, and a refused or failed solve must change nothing.
class RestoreOnFailure {
public:
    RestoreOnFailure(fem::GridFunction& x, fem::LinearForm& b) : x_(x), b_(b), savedX_(x), savedB_(b) {}
    ~RestoreOnFailure() {
        if (done_) return;
        static_cast<fem::Vector&>(x_) = savedX_;
        static_cast<fem::Vector&>(b_) = savedB_;
    }
    RestoreOnFailure(const RestoreOnFailure&) = delete;
    RestoreOnFailure& operator=(const RestoreOnFailure&) = delete;
    void done() { done_ = true; }

private:
    fem::GridFunction& x_;
    fem::LinearForm& b_;
    fem::Vector savedX_, savedB_;
    bool done_ = false;
};

/// Puts the diagonal entry of each row of a square matrix first, as HYPRE keeps its rows (it changes place
/// with the row's first entry, as HYPRE's copy of the matrix does), for as long as the object lives; the
/// rows are put back as they were when it goes. So a solve on ranks is handed the same rows HYPRE's copy
/// would hold (the cut of the rows and the blocks depend on the order of the entries) without copying them.
class DiagonalFirst {
public:
    explicit DiagonalFirst(fem::SparseMatrix& A) : A_(A) {
        const int n = A.Height();
        fem::AssignFresh(moved_, static_cast<std::size_t>(n), -1);
        const int* I = A.GetI();
        int* J = A.GetJ();
        double* data = A.GetData();
#pragma omp parallel for schedule(static) if (n >= 100000)
        for (int i = 0; i < n; ++i)
            for (int k = I[i]; k < I[i + 1]; ++k)
                if (J[k] == i) {
                    if (k != I[i]) {
                        std::swap(J[k], J[I[i]]);
                        std::swap(data[k], data[I[i]]);
                        moved_[static_cast<std::size_t>(i)] = k;
                    }
                    break;
                }
    }
    ~DiagonalFirst() {
        const int n = A_.Height();
        const int* I = A_.GetI();
        int* J = A_.GetJ();
        double* data = A_.GetData();
#pragma omp parallel for schedule(static) if (n >= 100000)
        for (int i = 0; i < n; ++i)
            if (const int k = moved_[static_cast<std::size_t>(i)]; k >= 0) {
                std::swap(J[k], J[I[i]]);
                std::swap(data[k], data[I[i]]);
            }
    }
    DiagonalFirst(const DiagonalFirst&) = delete;
    DiagonalFirst& operator=(const DiagonalFirst&) = delete;

private:
    fem::SparseMatrix& A_;
    std::vector<int> moved_; // per row: where its diagonal entry was, or -1 (first, or none)
};

const char* enabled(bool on) {
    return on ? "Enabled" : "Disabled";
}

const char* krylovName(KrylovMethod m) {
    switch (m) {
    case KrylovMethod::GMRES:
        return "GMRES";
    case KrylovMethod::BiCGSTAB:
        return "BiCGSTAB";
    default:
        return "PCG";
    }
}

void printSettings(const SolverAmg::Settings& s) {
    std::cout << "[SolverAmg] Solving with settings:\n"
              << "  - Solution: " << s.name << '\n'
              << "  - Tolerance: " << s.relativeTolerance << '\n'
              << "  - Max Iterations: " << s.maxIterations << '\n'
              << "  - Orthogonalization: " << enabled(s.orthogonalization) << '\n'
              << "  - GPU: " << enabled(s.gpu) << '\n'
              << "  - Krylov: " << krylovName(s.krylov) << '\n'
              << "  - Flexible PCG: " << enabled(s.flexiblePcg) << '\n';
    std::cout.flush();
}

std::unique_ptr<fem::IterativeSolver> makeKrylov(KrylovMethod method) {
    switch (method) {
    case KrylovMethod::GMRES: {
        auto gmres = std::make_unique<fem::GMRESSolver>();
        gmres->SetKDim(50);
        return gmres;
    }
    case KrylovMethod::BiCGSTAB:
        return std::make_unique<fem::BiCGSTABSolver>();
    default:
        return std::make_unique<fem::CGSolver>();
    }
}

const char* kOrthogonalization = "Orthogonalization is only supported in parallel (MPI) builds.";

std::string owner(const SolverAmg::Settings& settings) {
    return settings.owner.empty() ? "'" + settings.name + "' solver" : settings.owner;
}

/// The AMG options of the settings (the elasticity options apart).
ostrel::HypreSettings amgOptions(const SolverAmg::Settings& settings, GfVariable& variable) {
    ostrel::HypreSettings hypre;
    hypre.printLevel = 0;
    hypre.relaxType = settings.smoother == 2 ? ostrel::HypreSettings::ChebyshevRelaxation
                                             : ostrel::HypreSettings::L1JacobiRelaxation;
    if (settings.classicalCoarsening) {
        hypre.strongThreshold = 0.15;
        hypre.coarsenType = 0;
        hypre.interpType = 0;
    }
    hypre.rap2 = !variable.getSpace().Conforming() || settings.gpu;
    return hypre;
}

/// Whether the residual of A X = rhs is within `relativeResidual` of the right-hand side's norm.
bool residualWithin(const fem::Operator& A, const fem::Vector& rhs, const fem::Vector& X,
                    double relativeResidual) {
    fem::Vector r(rhs.Size());
    A.Mult(X, r);
    r -= rhs;
    return r.Norml2() <= relativeResidual * rhs.Norml2();
}

/// Runs the method. A breakdown, a solution with an entry that is not finite and (when the settings ask
/// so, after the policy's reaction) a solve that did not converge throw, naming the owner; HYPRE's error
/// flag is reported and cleared on the way out. Returns whether the method converged. Given the system's
/// operator, a convergence the residual of the system does not bear out counts as none: conjugate
/// gradients measure the residual in the preconditioner's norm, which a preconditioner of wildly scaled
/// levels makes meaningless.
bool iterateChecked(const fem::IterativeSolver& method, const fem::Vector& rhs, fem::Vector& X,
                    const SolverAmg::Settings& settings, const fem::Operator* checkedOperator = nullptr) {
    try {
        try {
            method.Mult(rhs, X);
            if (settings.iterations) *settings.iterations = method.GetNumIterations();
        } catch (const fem::SolverBreakdown& e) {
            throw ApplicationException("{}: the linear solve broke down at iteration {}: {} is {}; nothing "
                                       "is changed (look for material, source or condition values that are "
                                       "not finite, zero or of the wrong sign, or for a part of the region "
                                       "that no condition fixes).",
                                       owner(settings), e.Iteration(), e.Quantity(), e.Value());
        }
        for (int k = 0; k < X.Size(); ++k)
            if (!std::isfinite(X(k)))
                throw ApplicationException(
                    "{}: the linear solve gave a solution that is not finite (entry {} "
                    "is {}) at iteration {} with the residual norm {}; nothing is "
                    "changed.",
                    owner(settings), k, X(k), method.GetNumIterations(), method.GetFinalNorm());
        // An elasticity system's AMG-CG leaves a residual of up to 5e-6 of the load at the tolerance of
        // 1e-8 (the cantilever family); a hierarchy whose interpolation broke down (weights of 2e17 on a
        // beam of 2 x 2 first-order tetrahedra across) stopped after 2 iterations at a solution of 1e-27
        // against 1e-4 and the whole residual left.
        const double residualBound = std::max(1e-3, 1e5 * settings.relativeTolerance);
        if (method.GetConverged() && checkedOperator &&
            !residualWithin(*checkedOperator, rhs, X, residualBound)) {
            if (settings.failOnNonConvergence) {
                ostrel::Numerics::handleConvergencePolicy(false, settings.convergencePolicy, settings.name);
                throw ApplicationException("{}: the linear solve met its tolerance at iteration {} in the "
                                           "preconditioner's norm but left a residual above {:.1e} of the "
                                           "right-hand side's norm; nothing is changed.",
                                           owner(settings), method.GetNumIterations(), residualBound);
            }
            return false;
        }
        if (!method.GetConverged() && settings.failOnNonConvergence) {
            ostrel::Numerics::handleConvergencePolicy(false, settings.convergencePolicy, settings.name);
            throw ApplicationException("{}: the linear solve did not converge within {} iterations (residual "
                                       "norm {:.3e} against the initial {:.3e}, relative tolerance {:.1e}); "
                                       "nothing is changed.",
                                       owner(settings), method.GetNumIterations(), method.GetFinalNorm(),
                                       method.GetInitialNorm(), settings.relativeTolerance);
        }
    } catch (...) {
        ostrel::Numerics::reportAndClearHypreErrors(("SolverAmg '" + settings.name + "'").c_str());
        throw;
    }
    return method.GetConverged();
}

} // namespace

bool SolverAmg::startRanksAhead(int rows, const Settings& settings) {
    // The same choice as the solve's below (the system's rows, less those held, decide there).
    if (settings.lineSmoother || settings.krylov != KrylovMethod::PCG || settings.orthogonalization)
        return false;
    return ostrel::Numerics::startHypreRanksAheadFor(rows);
}

bool SolverAmg::solve(const WeakFormManager& manager, GfVariable& variable,
                      const fem::Array<int>& essentialTrueDofs, const Settings& settings) {
    return solve(manager, variable, essentialTrueDofs,
                 static_cast<const ostrel::ConstraintProjection*>(nullptr), settings);
}

bool SolverAmg::solve(const WeakFormManager& manager, GfVariable& variable,
                      const fem::Array<int>& essentialTrueDofs,
                      const ostrel::ConstraintProjection* projection, const Settings& settings) {
    WeakFormField& field = manager.getField(0);
    fem::LinearForm& b = field.getLinearForm();
    fem::BilinearForm& a = field.getBilinearForm();
    fem::GridFunction& x = variable.getGridFunction();
    RestoreOnFailure guard(x, b);
    ostrel::SystemFormAndRecover system(a, b, x);
    {
        PerformanceTracker const scope("SolverAmg::form");
        system.formSerial(essentialTrueDofs);
    }

    // A system solved by AMG-preconditioned conjugate gradients (an elasticity system with its systems
    // options and rigid-body rotations, Numerics/Hypre/HypreRanksSystems.hpp) runs on MPI ranks when the
    // machine's threads are many and the system large (HYPRE's set-up and cycles have no threads of
    // their own): the same method and criterion, HYPRE's AMG on each rank's block.
    const bool pcg = !settings.lineSmoother && settings.krylov == KrylovMethod::PCG;
    auto ranksFor = [&](int rows) {
        int ranks =
            ostrel::Numerics::hypreRanksFor(rows, settings.elasticity ? ostrel::Numerics::kRanksSystemsMinRows
                                                                      : ostrel::Numerics::kRanksMinRows);
        PerformanceTracker const scope("SolverAmg::startRanks");
        if (ranks > 1 && !ostrel::Numerics::ensureHypreRanks(ranks)) ranks = 1;
        return ranks;
    };
    int ranks = 1;
    // A scalar system without a projection goes to the ranks from the form's own rows (their diagonal
    // entries first while it is solved): HYPRE's copy of it in this process would serve nothing there.
    // An elasticity system's rotations are made from HYPRE's copy.
    if (pcg && !projection && !settings.elasticity) ranks = ranksFor(system.serialMatrix().Height());
    const bool serialOnRanks = ranks > 1;

    std::optional<ostrel::SystemFormAndRecover::Formed> hypreSystem;
    std::optional<DiagonalFirst> diagonalFirst;
    fem::Vector serialX;
    fem::HypreParVector r(serialOnRanks ? 0 : system.serialB().Size());
    std::unique_ptr<fem::HypreParMatrix> reduced;
    const fem::Operator* matrix = nullptr;
    const fem::HypreParMatrix* hypreMatrix = nullptr; // the same matrix where HYPRE holds it
    const fem::Vector* rhs = nullptr;
    fem::Vector* X = nullptr;
    if (serialOnRanks) {
        diagonalFirst.emplace(system.serialMatrix());
        matrix = &system.serialMatrix();
        rhs = &system.serialB();
        serialX = system.serialX();
        X = &serialX;
    } else {
        {
            PerformanceTracker const scope("SolverAmg::form");
            hypreSystem.emplace(system.hypreSystem());
        }
        matrix = &hypreSystem->A;
        rhs = &hypreSystem->B;
        X = &hypreSystem->X;
        if (projection) {
            reduced.reset(projection->reduce(hypreSystem->A));
            projection->restrict(hypreSystem->B, r);
            matrix = reduced.get();
            rhs = &r;
        }
        hypreMatrix = static_cast<const fem::HypreParMatrix*>(matrix);
        if (pcg && (projection || settings.elasticity)) ranks = ranksFor(matrix->Height());
    }

    // HYPRE's error flag is left set during the solve and reported once at its end. On ranks from the
    // form's rows the AMG only carries the options (the ranks build their own).
    const std::unique_ptr<fem::HypreBoomerAMG> amgOwner =
        hypreMatrix ? std::make_unique<fem::HypreBoomerAMG>(*hypreMatrix)
                    : std::make_unique<fem::HypreBoomerAMG>();
    fem::HypreBoomerAMG& amg = *amgOwner;
    amg.error_mode = 2;
    // A system large enough for a level of the cycle to be threaded cycles on the OpenMP threads (where
    // the options allow it; its team is chosen by timing, so busy cores do not stall it); HYPRE's own
    // cycle runs on one thread.
    amg.SetThreadedCycle(ranks == 1 && matrix->Height() >= fem::AmgThreadedCycle::ThreadedRows);
    ostrel::HypreSettings hypre = amgOptions(settings, variable);
    if (settings.elasticity) hypre.elasticitySpace = &variable.getSpace();

    if (settings.verbose && Machine::isMainProcess()) printSettings(settings);

    std::unique_ptr<ostrel::Numerics::LineBlockSmoother> lines;
    std::unique_ptr<ostrel::SumPrec> sum;
    std::unique_ptr<fem::IterativeSolver> method;
    ostrel::Numerics::RanksPcg* ranksMethod = nullptr;
    fem::Solver* preconditioner = &amg;
    if (settings.lineSmoother) {
        lines =
            std::make_unique<ostrel::Numerics::LineBlockSmoother>(*hypreMatrix, settings.lineThreshold, 32);
        sum = std::make_unique<ostrel::SumPrec>(amg, *lines);
        preconditioner = sum.get();
        method = std::make_unique<fem::CGSolver>();
    } else if (ranks > 1) {
        ranksMethod = new ostrel::Numerics::RanksPcg(ranks, amg);
        method.reset(ranksMethod);
    } else {
        method = makeKrylov(settings.krylov);
    }
    method->SetRelTol(settings.relativeTolerance);
    method->SetAbsTol(settings.absoluteTolerance);
    method->SetMaxIter(settings.maxIterations);
    method->SetPrintLevel(settings.verbose ? 1 : 0);
    method->SetOperator(*matrix);
    // Handing the AMG to the method sets its operator again, which returns it to HYPRE's defaults:
    // the options go on afterwards, before its first setup. The method on ranks takes its options from
    // the AMG it was made with.
    if (!serialOnRanks) method->SetPreconditioner(*preconditioner);
    hypre.apply(amg);
    if (settings.orthogonalization) {
        ostrel::Numerics::reportAndClearHypreErrors(("SolverAmg '" + settings.name + "'").c_str());
        throw std::runtime_error(kOrthogonalization);
    }
    if (!ranksMethod) {
        PerformanceTracker const scope("SolverAmg::amgSetup");
        amg.SetUpHierarchy();
    }
    const bool converged = [&] {
        PerformanceTracker const scope(ranksMethod ? "SolverAmg::ranks" : "SolverAmg::iterate");
        return iterateChecked(*method, *rhs, *X, settings, settings.elasticity ? matrix : nullptr);
    }();
    const int ranksErrors = ranksMethod ? ranksMethod->HypreErrors() : 0;
    method.reset();
    // HYPRE's errors on the ranks fail the solve as those of this process do.
    if (ranksErrors != 0)
        ostrel::Numerics::failOnHypreErrorCode(owner(settings) + " (SolverAmg '" + settings.name + "')",
                                               ranksErrors, true);
    // An error HYPRE recorded fails the solve; the guard puts the variable and the load back.
    ostrel::Numerics::failOnHypreErrors(owner(settings) + " (SolverAmg '" + settings.name + "')", true);

    diagonalFirst.reset();
    if (projection) projection->lift(hypreSystem->X);
    system.recover(*X);
    guard.done();
    ostrel::Numerics::handleConvergencePolicy(converged, settings.convergencePolicy, settings.name);
    return converged;
}

bool SolverAmg::solveDiagonal(const WeakFormManager& manager, GfVariable& variable,
                              const fem::Array<int>& essentialTrueDofs, const Settings& settings) {
    WeakFormField& field = manager.getField(0);
    fem::LinearForm& b = field.getLinearForm();
    fem::BilinearForm& a = field.getBilinearForm();
    fem::GridFunction& x = variable.getGridFunction();
    RestoreOnFailure guard(x, b);
    ostrel::SystemFormAndRecover system(a, b, x);
    auto [A, X, B] = system.form(essentialTrueDofs);

    fem::Vector diagonal;
    A.GetDiag(diagonal);
    fem::OperatorJacobiSmoother jacobi(diagonal, essentialTrueDofs, 1.0);
    fem::CGSolver cg;
    cg.SetRelTol(settings.relativeTolerance);
    cg.SetAbsTol(settings.absoluteTolerance);
    cg.SetMaxIter(settings.maxIterations);
    cg.SetPrintLevel(settings.verbose ? 2 : 0);
    cg.SetPreconditioner(jacobi);
    cg.SetOperator(A);
    const bool converged = iterateChecked(cg, B, X, settings);
    system.recover(X);
    guard.done();
    ostrel::Numerics::handleConvergencePolicy(converged, settings.convergencePolicy, settings.name);
    return converged;
}

bool SolverAmg::solve(const WeakFormManager& manager, GfVariable& variable,
                      const fem::Array<int>& essentialTrueDofs, const MultiPointConstraints& constraints,
                      const Settings& settings) {
    WeakFormField& field = manager.getField(0);
    fem::LinearForm& b = field.getLinearForm();
    fem::BilinearForm& a = field.getBilinearForm();
    fem::GridFunction& x = variable.getGridFunction();
    RestoreOnFailure guard(x, b);
    ostrel::SystemFormAndRecover system(a, b, x);
    auto [A, X, B] = system.form(essentialTrueDofs);
    const auto As = ostrel::toSparseMatrix(A);
    const ostrel::Numerics::MultiPointElimination elimination(*As, B, constraints);
    const fem::SparseMatrix& Ar = elimination.reducedMatrix();

    // The reduced system is preconditioned by the AMG of the settings, as the system without constraints:
    // a Jacobi preconditioner took 33 s where the same system without its floating conductor took 1.4 s
    // (5.3e4 unknowns, a conductor of a third of the volume). Each secondary dof is an empty row of unit
    // diagonal, a point of its own to the AMG; each primary one carries the couplings of the dofs tied to it.
    const fem::HypreParMatrix reduced(Ar);
    fem::HypreBoomerAMG amg(reduced);
    amg.error_mode = 2;
    amg.SetThreadedCycle(reduced.Height() >= fem::AmgThreadedCycle::ThreadedRows);
    fem::CGSolver cg;
    cg.SetRelTol(settings.relativeTolerance);
    cg.SetAbsTol(settings.absoluteTolerance);
    cg.SetMaxIter(settings.maxIterations);
    cg.SetPrintLevel(settings.verbose ? 2 : 0);
    cg.SetOperator(reduced);
    cg.SetPreconditioner(amg);
    amgOptions(settings, variable).apply(amg);
    {
        PerformanceTracker const scope("SolverAmg::amgSetup");
        amg.SetUpHierarchy();
    }
    fem::Vector s(Ar.Width());
    s = 0.0;
    const bool converged = [&] {
        PerformanceTracker const scope("SolverAmg::iterate");
        return iterateChecked(cg, elimination.reducedRhs(), s, settings);
    }();
    ostrel::Numerics::failOnHypreErrors(owner(settings) + " (SolverAmg '" + settings.name + "')", true);
    fem::Vector solution;
    elimination.expand(s, solution);
    system.recover(solution);
    guard.done();
    ostrel::Numerics::handleConvergencePolicy(converged, settings.convergencePolicy, settings.name);
    return converged;
}
