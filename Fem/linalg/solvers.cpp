/*
 * Solves A x = b by iteration with conjugate gradients, GMRES, flexible GMRES, MINRES and
 * BiCGSTAB, and adds a Jacobi smoother and a power-method eigenvalue estimate. An operator must be
 * set before Mult; a preconditioner may be set before or after it, as either setter passes the
 * operator on. A solve checks sizes, clears the previous outcome, forms the starting residual and
 * iterates, passing its progress to Monitor, which can ask it to stop. It ends in Finish, which
 * records and reports the outcome, or in Breakdown, which records a failure and throws. An
 * installed iteration check can also abandon a solve by throwing, and x is then put back as it
 * was.
 */
#include "Fem/linalg/solvers.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iomanip>
#include <limits>
#include <memory>
#include <sstream>

namespace fem {

namespace {
// The sign note is added to finite values: -0.5 is tagged negative and 0 is tagged zero, while NaN
// or infinity is printed without a tag.
std::string BreakdownText(const std::string& solver, int iteration, const std::string& quantity,
                          double value) {
    std::ostringstream text;
    text << solver << ": breakdown at iteration " << iteration << ": " << quantity << " is " << value;
    if (std::isfinite(value)) text << (value < 0.0 ? " (negative)" : " (zero)");
    text << "; the solve cannot go on";
    return text.str();
}

// Guards a value before its square root is taken. Zero passes, since a residual norm of zero is an
// exact solution rather than a failure.
bool FiniteNonNegative(double v) {
    return std::isfinite(v) && v >= 0.0;
}

/// (a, b) computed as `dot`, made 0 when it is negative by no more than rounding: the error of the sum
/// itself, or machine precision times `reference` (the initial (r, B r) of the solve, 0 for the initial
/// one). A semidefinite preconditioner gives (r, B r) = 0 for a residual in its null space, and once
/// the residual has fallen to the level of the preconditioner's own rounding the value may come out
/// slightly negative. Larger negative values are left for the caller to refuse.
double ZeroIfRoundingNegative(double dot, const Vector& a, const Vector& b, double reference) {
    // Written as a negation so that NaN also returns here unchanged, and the caller's own test can
    // then report it.
    if (!(dot < 0.0) || !std::isfinite(dot)) return dot;
    const double eps = std::numeric_limits<double>::epsilon();
    double magnitude = 0.0;
    // Cancellation can leave an error proportional to the sum of the absolute products, however
    // small the dot product itself is.
    for (int i = 0; i < a.Size(); i++)
        magnitude += std::abs(a[i] * b[i]);
    // With two products 1 and -1 the magnitude is 2 and the first bound is 4 * 2 * 2.2e-16 * 2,
    // about 3.6e-15. A dot of -1e-15 then becomes 0, while -1e-12 is returned as it is (for
    // reference 0).
    const double rounding = std::max(4.0 * a.Size() * eps * magnitude, eps * reference);
    return -dot <= rounding ? 0.0 : dot;
}
} // namespace

SolverBreakdown::SolverBreakdown(const std::string& solver, int iteration, const std::string& quantity,
                                 double value)
    : std::runtime_error(BreakdownText(solver, iteration, quantity, value)), solver_(solver),
      quantity_(quantity), iteration_(iteration), value_(value) {}

// The size stays 0 until SetOperator supplies it. Iterative mode starts on, so x is read as the
// initial guess and must hold defined values unless the caller turns the mode off.
IterativeSolver::IterativeSolver() : Solver(0, true), out_(&std::cout) {}

// Keeps the number as given and derives the separate options from it. Any number outside -1 to 3,
// including -2, selects full output.
void IterativeSolver::SetPrintLevel(int print_lvl) {
    print_level = print_lvl;
    PrintLevel p;
    switch (print_lvl) {
    case -1:
        break;
    case 0:
        p.Errors().Warnings();
        break;
    case 1:
        p.Errors().Warnings().Iterations();
        break;
    case 2:
        p.Errors().Warnings().Summary();
        break;
    case 3:
        p.Errors().Warnings().FirstAndLast();
        break;
    default:
        p.All();
        break;
    }
    print_options = p;
}

// The reverse mapping loses detail because the first match wins: iterations together with summary
// gives 1, and warnings alone gives -1. The options themselves are stored complete and are what
// the printing code tests.
void IterativeSolver::SetPrintLevel(PrintLevel options) {
    print_options = options;
    print_level = options.iterations       ? 1
                  : options.first_and_last ? 3
                  : options.summary        ? 2
                  : options.errors         ? 0
                                           : -1;
}

// Returns -1 while either norm still has the -1 that StartSolve writes. A zero initial norm gives
// 0 instead of a division by zero; an initial norm of 10 and a final norm of 0.01 give 0.001.
double IterativeSolver::GetFinalRelNorm() const {
    if (final_norm < 0.0 || initial_norm < 0.0) return -1.0;
    return initial_norm > 0.0 ? final_norm / initial_norm : 0.0;
}

// Only the address is kept, so the preconditioner must outlive its use here.
void IterativeSolver::SetPreconditioner(Solver& pr) {
    prec = &pr;
    // The solvers hand the preconditioner output vectors with stale contents (in CG, z still holds
    // A d), so it must not take them as an initial guess.
    prec->iterative_mode = false;
    if (oper) prec->SetOperator(*oper);
}

// Stores the address of op, which must stay alive during later solves. The preconditioner is set
// up again for the new operator, replacing the one it had.
void IterativeSolver::SetOperator(const Operator& op) {
    FEM_VERIFY(op.Height() == op.Width(), "IterativeSolver::SetOperator: the operator must be square, got "
                                              << op.Height() << " x " << op.Width());
    oper = &op;
    height = op.Height();
    width = op.Width();
    if (prec) prec->SetOperator(*oper);
}

void IterativeSolver::SetController(IterativeSolverController& c) {
    controller = &c;
    c.SetIterativeSolver(*this);
}

// x must already have the right size even when it is not used as a guess. One expected size serves
// both vectors because SetOperator accepts square operators only.
void IterativeSolver::VerifySizes(const char* name, const Vector& b, const Vector& x) const {
    FEM_VERIFY(oper != nullptr, name << ": no operator is set");
    FEM_VERIFY(b.Size() == height && x.Size() == width,
               name << ": b has size " << b.Size() << " and x " << x.Size() << ", expected " << height);
}

// Records the outcome before throwing, so the solver's state can still be queried after the
// exception is caught. When the quantity is not a norm, such as (d, A d), final_norm keeps the -1
// from StartSolve.
void IterativeSolver::Breakdown(const char* name, int iteration, const char* quantity, double value,
                                bool is_norm) const {
    final_iter = iteration;
    if (is_norm) final_norm = value;
    converged = false;
    SolverBreakdown error(name, iteration, quantity, value);
    if (print_options.errors) (*out_) << error.what() << '\n';
    throw error;
}

namespace {

// The function-local static is built on first use, so it does not depend on the initialisation
// order of globals. It is shared by all threads without a lock: change it only while no solve is
// running.
IterationCheck& iteration_check() {
    static IterationCheck check;
    return check;
}

// Solves running on this thread (a preconditioner may run one inside another), and whether the
// iteration check abandoned the innermost one: every solve the exception then leaves restores its x.
thread_local int solves_running = 0;
thread_local bool solve_abandoned = false;

// Keeps a copy of x while an iteration check is installed and puts it back when the check abandons the
// solve; any other exception leaves x as the iteration had it.
class AbandonableSolve {
public:
    // The number of exceptions in flight is noted at the start, so that a solve begun during stack
    // unwinding can still tell a new exception from the older ones.
    explicit AbandonableSolve(Vector& x) : x_(x), exceptions_(std::uncaught_exceptions()) {
        if (iteration_check()) {
            saved_ = x;
            kept_ = true;
        }
        // Raised last: if copying x throws, the destructor does not run and nothing would lower
        // the count again.
        ++solves_running;
    }
    AbandonableSolve(const AbandonableSolve&) = delete;
    AbandonableSolve& operator=(const AbandonableSolve&) = delete;
    // The flag outlives the inner solves. With a solver preconditioning CG the count is 2: the
    // inner solve restores its x and lowers it to 1, then the outer one restores its own x,
    // reaches 0 and clears the flag.
    ~AbandonableSolve() {
        if (kept_ && solve_abandoned && std::uncaught_exceptions() > exceptions_) x_ = saved_;
        if (--solves_running == 0) solve_abandoned = false;
    }

private:
    Vector& x_;
    Vector saved_;
    int exceptions_;
    bool kept_ = false;
};

} // namespace

// After the swap the by-value parameter holds the previous check, which is returned so the caller
// can reinstall it later. Passing an empty check removes the current one.
IterationCheck SetIterationCheck(IterationCheck check) {
    std::swap(iteration_check(), check);
    return check;
}

// Runs the check from code outside Monitor.
void CheckIteration() {
    if (auto const& check = iteration_check()) {
        try {
            check();
        } catch (...) {
            // Outside a solve no AbandonableSolve would clear the flag, and a later solve ended by
            // an unrelated exception would then wrongly restore its x.
            if (solves_running > 0) solve_abandoned = true;
            throw;
        }
    }
}

// The value -1 marks results not yet known, so a solve that ends in an exception does not leave
// the figures of the previous one behind.
void IterativeSolver::StartSolve() const {
    converged = false;
    final_iter = -1;
    initial_norm = final_norm = -1.0;
    if (controller) controller->Reset();
}

// Returns true when the controller wants the solve to stop, which the solvers count as
// convergence. The check is skipped on the final call, because throwing there would discard a
// finished solution.
bool IterativeSolver::Monitor(int it, double norm, const Vector& r, const Vector& x, bool final) const {
    if (!final)
        if (auto const& check = iteration_check()) {
            try {
                check();
            } catch (...) {
                // No count is tested here, unlike in CheckIteration: the solvers call Monitor
                // while their AbandonableSolve is alive, and its destructor clears the flag.
                solve_abandoned = true;
                throw;
            }
        }
    if (!controller) return false;
    controller->MonitorResidual(it, norm, r, final);
    controller->MonitorSolution(it, norm, x, final);
    return controller->HasConverged();
}

void IterativeSolver::PrintIteration(int it, double norm, bool first_or_last) const {
    if (print_options.iterations || (first_or_last && print_options.first_and_last)) {
        (*out_) << "   Iteration : " << std::setw(3) << it << "  ||r|| = " << norm;
        // The ratio is left out at iteration 0, where it would be 1, and when the initial norm is
        // zero.
        if (it > 0 && initial_norm > 0.0) (*out_) << "  ||r||/||r0|| = " << norm / initial_norm;
        (*out_) << '\n';
    }
}

// The results are stored before the last Monitor call, so a controller that queries the solver
// sees the final state.
void IterativeSolver::Finish(const char* name, int iterations, double norm, bool conv, const Vector& r,
                             const Vector& x) const {
    final_iter = iterations;
    final_norm = norm;
    converged = conv;
    Monitor(iterations, norm, r, x, true);
    // With the iterations option on, this line has already been printed by the loop.
    if (print_options.first_and_last && !print_options.iterations) PrintIteration(iterations, norm, true);
    if (print_options.summary) {
        (*out_) << name << ": " << (conv ? "converged" : "did not converge") << " in " << iterations
                << " iterations, final norm " << norm;
        if (initial_norm > 0.0) (*out_) << " (relative " << norm / initial_norm << ")";
        (*out_) << '\n';
    }
    if (!conv && print_options.warnings)
        (*out_) << name << ": warning: no convergence within " << max_iter << " iterations (norm " << norm
                << ", target " << std::max(rel_tol * initial_norm, abs_tol) << ")\n";
}

// Needs a symmetric positive definite operator and a symmetric preconditioner B that is at least
// semidefinite. With a preconditioner, the norm reported and tested is sqrt((r, B r)), not ||r||;
// without one the two agree.
void CGSolver::Mult(const Vector& b, Vector& x) const {
    VerifySizes("CGSolver", b, x);
    const AbandonableSolve abandonable(x);
    StartSolve();
    const int n = height;
    // The work vectors are members whose storage is kept between solves, so one CGSolver object
    // must not run two solves at the same time.
    r.SetSize(n);
    d.SetSize(n);
    z.SetSize(n);
    if (iterative_mode) {
        oper->Mult(x, r);
        subtract(b, r, r);
    } else {
        r = b;
        x = 0.0;
    }
    if (prec) {
        prec->Mult(r, z);
        d = z;
    } else {
        d = r;
    }
    // At this point d holds B r, or r itself without a preconditioner, so the product is the
    // squared norm in both cases.
    double nom = ZeroIfRoundingNegative(Dot(d, r), d, r, 0.0);
    if (!FiniteNonNegative(nom))
        Breakdown("CGSolver", 0, "the preconditioned residual norm² (r, B r)", nom, false);
    initial_norm = std::sqrt(nom);
    // The looser of the two targets applies: rel_tol 1e-6 with an initial norm of 100 gives 1e-4,
    // unless abs_tol is larger. The initial norm is that of the starting guess, so a good guess
    // also tightens the relative target.
    const double tol = std::max(rel_tol * initial_norm, abs_tol);
    PrintIteration(0, initial_norm, true);
    if (Monitor(0, initial_norm, r, x) || initial_norm <= tol) {
        Finish("CGSolver", 0, initial_norm, true, r, x);
        return;
    }
    // From here z holds A d. Its earlier content, B r, has already been copied into d.
    oper->Mult(d, z);
    double den = Dot(z, d);
    // Zero would make the step length infinite, so it ends the solve; a negative value only warns
    // and the iteration goes on.
    if (!std::isfinite(den) || den == 0.0) Breakdown("CGSolver", 1, "(d, A d)", den, false);
    if (den < 0.0 && print_options.warnings)
        (*out_) << "CGSolver: warning: (d, A d) = " << den << "; the operator is not positive definite\n";
    double betanom = nom;
    int i = 1;
    bool conv = false;
    for (; i <= max_iter; i++) {
        // For A = diag(1, 2), b = (1, 1) and x = 0: nom is 2 and den 3, so alpha is 2/3, x becomes
        // (2/3, 2/3) and r (1/3, -1/3). Then beta is 1/9, d is (4/9, -2/9), and the second step
        // with alpha 3/4 reaches the exact (1, 1/2).
        const double alpha = nom / den;
        x.Add(alpha, d);
        // The residual is updated by recurrence instead of being recomputed, which saves an
        // operator application; it can drift from b - A x by rounding.
        r.Add(-alpha, z);
        if (prec) {
            prec->Mult(r, z);
            betanom = ZeroIfRoundingNegative(Dot(r, z), r, z, initial_norm * initial_norm);
        } else {
            betanom = Dot(r, r);
        }
        if (!FiniteNonNegative(betanom))
            Breakdown("CGSolver", i, "the preconditioned residual norm² (r, B r)", betanom, false);
        const double norm = std::sqrt(betanom);
        PrintIteration(i, norm, false);
        const bool stop = Monitor(i, norm, r, x);
        if (norm <= tol || stop) {
            conv = true;
            break;
        }
        // Leaves before a new direction is built, as the operator application it costs would never
        // be used.
        if (i == max_iter) break;
        const double beta = betanom / nom;
        // The new direction must be formed before the next operator call, which overwrites z.
        if (prec) {
            add(z, beta, d, d);
        } else {
            add(r, beta, d, d);
        }
        oper->Mult(d, z);
        den = Dot(d, z);
        // Reported under i + 1 because this direction belongs to the next iteration.
        if (!std::isfinite(den) || den == 0.0) Breakdown("CGSolver", i + 1, "(d, A d)", den, false);
        if (den < 0.0 && print_options.warnings)
            (*out_) << "CGSolver: warning: (d, A d) = " << den << "; the operator is not positive definite\n";
        nom = betanom;
    }
    // With max_iter 0 the loop does not run: i is 1, the minimum gives 0 iterations, and betanom
    // still holds the initial value.
    Finish("CGSolver", conv ? i : std::min(i, max_iter), std::sqrt(std::abs(betanom)), conv, r, x);
}

namespace {
/// Plane rotation that zeroes dy in (dx, dy).
void GeneratePlaneRotation(double dx, double dy, double& cs, double& sn) {
    // Also covers dx = dy = 0, where the ratios below would be 0/0. Otherwise the larger entry is
    // the divisor, so |t| <= 1 and its square cannot overflow. For (3, 4), t is 0.75, sn 0.8 and
    // cs 0.6, which rotates the pair to (5, 0).
    if (dy == 0.0) {
        cs = 1.0;
        sn = 0.0;
    } else if (std::abs(dy) > std::abs(dx)) {
        const double t = dx / dy;
        sn = 1.0 / std::sqrt(1.0 + t * t);
        cs = t * sn;
    } else {
        const double t = dy / dx;
        cs = 1.0 / std::sqrt(1.0 + t * t);
        sn = t * cs;
    }
}

void ApplyPlaneRotation(double& dx, double& dy, double cs, double sn) {
    // The new dx waits in t because the next line still needs the old one.
    const double t = cs * dx + sn * dy;
    dy = -sn * dx + cs * dy;
    dx = t;
}

/// x += sum_j y_j V[j] with y solving the upper triangular H(0:k, 0:k) y = s(0:k).
void UpdateSolution(Vector& x, int k, const DenseMatrix& H, const Vector& s, const std::vector<Vector>& V) {
    // Back substitution by columns on a copy, so s is left intact. With H = [2 1; 0 4] and s = (4,
    // 8), y_1 is 2, s_0 drops to 2 and y_0 is 1. For k = -1 no loop runs and x is unchanged, which
    // the singular-step handling relies on.
    Vector y(s);
    for (int i = k; i >= 0; i--) {
        y[i] /= H(i, i);
        for (int j = i - 1; j >= 0; j--)
            y[j] -= H(j, i) * y[i];
    }
    for (int j = 0; j <= k; j++)
        x.Add(y[j], V[j]);
}

/// Arnoldi step with modified Gram-Schmidt: orthogonalises w against V[0..i], fills H(:, i).
void Orthogonalize(Vector& w, int i, DenseMatrix& H, const std::vector<Vector>& V) {
    // Each coefficient is taken from the w already reduced by the earlier vectors, which loses
    // less orthogonality in rounding than projecting the original w.
    for (int k = 0; k <= i; k++) {
        H(k, i) = w * V[k];
        w.Add(-H(k, i), V[k]);
    }
    H(i + 1, i) = w.Norml2();
}

/// One (F)GMRES inner step on the new direction w: orthogonalise it, store the next basis vector
/// V[i+1] unless the space broke down, reduce column i of H with the Givens rotations and carry
/// them into the residual vector s, whose entry i+1 is then the residual norm. Returns the norm
/// of the orthogonalised w: zero means breakdown.
double ArnoldiStep(Vector& w, int i, DenseMatrix& H, std::vector<Vector>& V, Vector& s, Vector& cs,
                   Vector& sn) {
    Orthogonalize(w, i, H, V);
    // Saved now because the new rotation below overwrites this entry with zero.
    const double hnext = H(i + 1, i);
    // At zero, V[i+1] is left unset; the solvers leave the cycle in that case and do not read it.
    if (hnext != 0.0) {
        V[i + 1] = w;
        V[i + 1] /= hnext;
    }
    // The earlier rotations must be applied to the new column first, in their original order,
    // since the new rotation is computed from the entries they produce.
    for (int k = 0; k < i; k++)
        ApplyPlaneRotation(H(k, i), H(k + 1, i), cs[k], sn[k]);
    GeneratePlaneRotation(H(i, i), H(i + 1, i), cs[i], sn[i]);
    ApplyPlaneRotation(H(i, i), H(i + 1, i), cs[i], sn[i]);
    // s[i+1] was 0 and becomes -sn * s[i], so the residual norm shrinks by the factor |sn|: from
    // 10 with sn = 0.8 it falls to 8, without x being formed.
    ApplyPlaneRotation(s[i], s[i + 1], cs[i], sn[i]);
    return hnext;
}

/// Whether column i of the reduced Hessenberg matrix is singular: the new direction's image lies in the
/// span of the earlier ones (a zero preconditioned direction, or one the operator annihilates). The step
/// then adds nothing and its least-squares coefficient would divide by zero: it is no convergence.
bool SingularStep(const DenseMatrix& H, int i) {
    // The negated comparison makes NaN count as singular too.
    return !(std::abs(H(i, i)) > std::numeric_limits<double>::min());
}
} // namespace

// Restarted GMRES preconditioned from the left: the Krylov space is that of B A, and the norms
// tested are those of B (b - A x). Within a cycle i is the column and j the iteration count over
// the whole solve; x changes only when a cycle ends.
void GMRESSolver::Mult(const Vector& b, Vector& x) const {
    VerifySizes("GMRESSolver", b, x);
    const AbandonableSolve abandonable(x);
    FEM_VERIFY(m > 0, "GMRESSolver: the restart length must be positive, got " << m);
    StartSolve();
    const int n = height;
    Vector r(n), w(n), av(n);
    // Column i has an entry in row i + 1, hence one more row than columns.
    DenseMatrix H(m + 1, m);
    Vector s(m + 1), cs(m + 1), sn(m + 1);
    std::vector<Vector> V(m + 1);

    // out = B (b - A x); with use_x false, x is known to be zero.
    auto residual = [&](Vector& out, bool use_x) {
        if (use_x) {
            oper->Mult(x, av);
            subtract(b, av, av);
        } else {
            av = b;
        }
        if (prec) {
            prec->Mult(av, out);
        } else {
            out = av;
        }
    };
    if (!iterative_mode) x = 0.0;
    residual(r, iterative_mode);
    double beta = r.Norml2();
    if (!std::isfinite(beta))
        Breakdown("GMRESSolver", 0, "the preconditioned residual norm ||B r||", beta, true);
    initial_norm = beta;
    const double tol = std::max(rel_tol * beta, abs_tol);
    PrintIteration(0, beta, true);
    if (Monitor(0, beta, r, x) || beta <= tol) {
        Finish("GMRESSolver", 0, beta, true, r, x);
        return;
    }
    int j = 1;
    double resid = beta;
    bool singular = false;
    while (j <= max_iter) {
        // beta cannot be zero here with non-negative tolerances: a cycle starts only after beta <=
        // tol has been ruled out.
        V[0] = r;
        V[0] /= beta;
        s = 0.0;
        s[0] = beta;
        int i = 0;
        for (; i < m && j <= max_iter; i++, j++) {
            oper->Mult(V[i], av);
            if (prec) {
                prec->Mult(av, w);
            } else {
                w = av;
            }
            const double hnext = ArnoldiStep(w, i, H, V, s, cs, sn);
            resid = std::abs(s[i + 1]);
            // Tested before SingularStep, which would otherwise take a NaN for a singular column
            // and hide the real cause.
            if (!std::isfinite(resid) || !std::isfinite(hnext))
                Breakdown("GMRESSolver", j, "the preconditioned residual norm ||B r||", resid, true);
            if (SingularStep(H, i)) {
                // The earlier directions' correction is kept; the solve goes on from its true residual
                // where they made one, and breaks down where this residual's own direction is singular.
                UpdateSolution(x, i - 1, H, s, V);
                residual(r, true);
                beta = r.Norml2();
                if (!std::isfinite(beta))
                    Breakdown("GMRESSolver", j, "the preconditioned residual norm ||B r||", beta, true);
                // A preconditioner that zeroes a nonzero residual (av holds b - A x) measures nothing.
                const bool blind = beta == 0.0 && av.Norml2() > 0.0;
                // The exit needs the blind test as well, since a residual that B maps to zero
                // would look converged.
                if (beta <= tol && !blind) {
                    Finish("GMRESSolver", j, beta, true, r, x);
                    return;
                }
                // With i = 0 no earlier direction changed x, so another cycle would start from the
                // same residual and fail in the same way.
                if (i == 0 || blind)
                    Breakdown("GMRESSolver", j,
                              "the norm of the operator's image of the preconditioned direction ||A B v|| "
                              "(orthogonalised)",
                              0.0, false);
                singular = true;
                // The break skips the loop's own increment, so the failed step is counted here;
                // this also keeps repeated singular cycles bounded by max_iter.
                ++j;
                break;
            }
            PrintIteration(j, resid, false);
            // r and x are still those from the start of the cycle; only the norm is current.
            const bool stop = Monitor(j, resid, r, x);
            if (resid <= tol || stop || hnext == 0.0) {
                UpdateSolution(x, i, H, s, V);
                // Recomputed so that the residual handed to Finish belongs to the updated x.
                residual(r, true);
                if (hnext == 0.0 && resid > tol && !stop) {
                    // Breakdown: the Krylov space is invariant, so x is the best it holds.
                    resid = r.Norml2();
                    Finish("GMRESSolver", j, resid, resid <= tol, r, x);
                    return;
                }
                Finish("GMRESSolver", j, resid, true, r, x);
                return;
            }
        }
        // The singular branch has already updated x, r and beta; running the code below would add
        // the same correction twice.
        if (singular) {
            singular = false;
            continue;
        }
        // The inner loop ended normally, so i is the number of columns built and the last one is i
        // - 1. With m = 30 and max_iter = 100 the cycles take 30, 30, 30 and 10 steps.
        UpdateSolution(x, i - 1, H, s, V);
        // Restart from the true (preconditioned) residual of the updated x.
        residual(r, true);
        beta = r.Norml2();
        // j has already moved past the last completed iteration, hence j - 1.
        if (!std::isfinite(beta))
            Breakdown("GMRESSolver", j - 1, "the preconditioned residual norm ||B r||", beta, true);
        if (beta <= tol) {
            Finish("GMRESSolver", j - 1, beta, true, r, x);
            return;
        }
    }
    Finish("GMRESSolver", max_iter, beta, false, r, x);
}

// Preconditions from the right and stores each preconditioned direction Z[i] = B V[i], so the
// preconditioner may change from step to step. The cost is a second set of vectors; the gain is
// that the norms are those of the plain residual b - A x.
void FGMRESSolver::Mult(const Vector& b, Vector& x) const {
    VerifySizes("FGMRESSolver", b, x);
    const AbandonableSolve abandonable(x);
    FEM_VERIFY(m > 0, "FGMRESSolver: the restart length must be positive, got " << m);
    StartSolve();
    const int n = height;
    Vector r(n), w(n);
    DenseMatrix H(m + 1, m);
    Vector s(m + 1), cs(m + 1), sn(m + 1);
    std::vector<Vector> V(m + 1), Z(m + 1);

    if (iterative_mode) {
        oper->Mult(x, r);
        subtract(b, r, r);
    } else {
        x = 0.0;
        r = b;
    }
    double beta = r.Norml2();
    if (!std::isfinite(beta)) Breakdown("FGMRESSolver", 0, "the residual norm ||r||", beta, true);
    initial_norm = beta;
    const double tol = std::max(rel_tol * beta, abs_tol);
    PrintIteration(0, beta, true);
    if (Monitor(0, beta, r, x) || beta <= tol) {
        Finish("FGMRESSolver", 0, beta, true, r, x);
        return;
    }
    int j = 1;
    double resid = beta;
    while (j <= max_iter) {
        V[0] = r;
        V[0] /= beta;
        s = 0.0;
        s[0] = beta;
        int i = 0;
        bool done = false, stop = false, singular = false;
        for (; i < m && j <= max_iter; i++, j++) {
            Z[i].SetSize(n);
            if (prec) {
                prec->Mult(V[i], Z[i]);
            } else {
                Z[i] = V[i];
            }
            oper->Mult(Z[i], w);
            const double hnext = ArnoldiStep(w, i, H, V, s, cs, sn);
            resid = std::abs(s[i + 1]);
            if (!std::isfinite(resid) || !std::isfinite(hnext))
                Breakdown("FGMRESSolver", j, "the residual norm ||r||", resid, true);
            if (SingularStep(H, i)) {
                // The earlier directions' correction is kept; the solve goes on from its true residual
                // where they made one, and breaks down where this residual's own direction is singular.
                singular = true;
                // Leaves before i and j advance, so i - 1 below is the last usable column and j
                // still names the failed step.
                break;
            }
            PrintIteration(j, resid, false);
            stop = Monitor(j, resid, r, x);
            if (resid <= tol || stop || hnext == 0.0) {
                done = true;
                break;
            }
        }
        // After a finishing step column i is complete and counts; after a full cycle or a singular
        // step the last usable column is i - 1. A full cycle with m = 3 ends with i = 3 and uses
        // columns 0 to 2.
        const int last = done ? i : i - 1;
        // The coefficients combine the stored Z, not V: undoing the preconditioner through B V y
        // would be wrong if B varied.
        UpdateSolution(x, last, H, s, Z);
        oper->Mult(x, r);
        subtract(b, r, r);
        beta = r.Norml2();
        if (!std::isfinite(beta)) Breakdown("FGMRESSolver", j, "the residual norm ||r||", beta, true);
        if (singular) {
            singular = false;
            if (beta <= tol) {
                Finish("FGMRESSolver", j, beta, true, r, x);
                return;
            }
            // Without an earlier direction x did not move, and the next cycle would repeat this
            // one.
            if (i == 0)
                Breakdown("FGMRESSolver", j,
                          "the norm of the operator's image of the preconditioned direction ||A B v|| "
                          "(orthogonalised)",
                          0.0, false);
            ++j;
            continue;
        }
        if (done || beta <= tol) {
            // The finishing break keeps j at the current iteration, whereas a cycle that ran out
            // has already incremented it.
            const int its = done ? j : j - 1;
            Finish("FGMRESSolver", its, done ? resid : beta, resid <= tol || beta <= tol || stop, r, x);
            return;
        }
    }
    Finish("FGMRESSolver", max_iter, beta, false, r, x);
}

// For symmetric operators, which may be indefinite; the preconditioner must be symmetric and at
// least semidefinite, since (v, B v) is used as a squared norm. A three-term Lanczos recurrence
// and Givens rotations keep storage fixed, and |eta| tracks the preconditioned residual norm
// without forming the residual.
void MINRESSolver::Mult(const Vector& b, Vector& x) const {
    VerifySizes("MINRESSolver", b, x);
    const AbandonableSolve abandonable(x);
    StartSolve();
    const int n = height;
    Vector v0(n), v1(n), z(n), q(n), w0(n), w1(n), w2(n), r(n);
    if (iterative_mode) {
        oper->Mult(x, v1);
        subtract(b, v1, v1);
    } else {
        x = 0.0;
        v1 = b;
    }
    if (prec) {
        prec->Mult(v1, z);
    } else {
        z = v1;
    }
    double g1sq = ZeroIfRoundingNegative(Dot(z, v1), z, v1, 0.0);
    if (!FiniteNonNegative(g1sq))
        Breakdown("MINRESSolver", 0, "the preconditioned residual norm² (r, B r)", g1sq, false);
    double gamma1 = std::sqrt(g1sq), gamma0 = 1.0;
    double eta = gamma1;
    initial_norm = eta;
    const double tol = std::max(rel_tol * eta, abs_tol);
    PrintIteration(0, eta, true);
    if (Monitor(0, eta, v1, x) || eta <= tol) {
        Finish("MINRESSolver", 0, eta, true, v1, x);
        return;
    }
    // Zero vectors and identity rotations make the terms that refer to steps before the first one
    // vanish, so the loop needs no special first pass.
    v0 = 0.0;
    w0 = 0.0;
    w1 = 0.0;
    double c0 = 1.0, c1 = 1.0, s0 = 0.0, s1 = 0.0;
    int it = 1;
    bool conv = false;
    for (; it <= max_iter; it++) {
        // gamma1 is nonzero here: the first value passed the tolerance test, and the loop ends
        // when a later one is zero.
        z /= gamma1;
        oper->Mult(z, q);
        const double delta = Dot(q, z);
        // v2 = A z - (delta / gamma1) v1 - (gamma1 / gamma0) v0, stored into v0.
        add(q, -delta / gamma1, v1, q);
        q.Add(-gamma1 / gamma0, v0);
        // The shift must follow both subtractions, which still need the old v0 and v1.
        v0 = v1;
        v1 = q;
        Vector znew(n);
        if (prec) {
            prec->Mult(v1, znew);
        } else {
            znew = v1;
        }
        const double g2sq = ZeroIfRoundingNegative(Dot(znew, v1), znew, v1, initial_norm * initial_norm);
        if (!FiniteNonNegative(g2sq) || !std::isfinite(delta))
            Breakdown("MINRESSolver", it, "the preconditioned Lanczos norm² (v, B v)", g2sq, false);
        const double gamma2 = std::sqrt(g2sq);
        const double a0 = c1 * delta - c0 * s1 * gamma1;
        // In the first step a0 equals delta: with delta = 3 and gamma2 = 4, a1 is 5, c2 0.6 and s2
        // 0.8. If eta is 10, x gains 6 w2 and eta becomes -8.
        const double a1 = std::sqrt(a0 * a0 + gamma2 * gamma2);
        const double a2 = s1 * delta + c0 * c1 * gamma1;
        const double a3 = s0 * gamma1;
        const double c2 = a0 / a1, s2 = gamma2 / a1;
        // w2 = (z - a3 w0 - a2 w1) / a1
        add(z, -a3, w0, w2);
        w2.Add(-a2, w1);
        w2 /= a1;
        // Uses eta before the next line rotates it.
        x.Add(c2 * eta, w2);
        eta = -s2 * eta;
        w0 = w1;
        w1 = w2;
        c0 = c1;
        c1 = c2;
        s0 = s1;
        s1 = s2;
        gamma0 = gamma1;
        gamma1 = gamma2;
        z = znew;
        const double norm = std::abs(eta);
        if (!std::isfinite(norm))
            Breakdown("MINRESSolver", it, "the preconditioned residual norm", norm, true);
        PrintIteration(it, norm, false);
        const bool stop = Monitor(it, norm, v1, x);
        // A zero gamma2 means the Krylov space is exhausted, and the next pass would divide z by
        // it.
        if (norm <= tol || stop || gamma2 == 0.0) {
            conv = norm <= tol || stop;
            break;
        }
    }
    // The loop carries only Lanczos vectors, so the residual passed to Finish is computed here at
    // the cost of one more operator application.
    oper->Mult(x, r);
    subtract(b, r, r);
    Finish("MINRESSolver", std::min(it, max_iter), std::abs(eta), conv, r, x);
}

// For general square operators, with short recurrences in place of a stored basis. Each full
// iteration applies the operator and the preconditioner twice. Preconditioning acts on the
// directions, so resid is the norm of the unpreconditioned residual. A zero scalar stops the solve
// unconverged with a warning, while a non-finite one throws.
void BiCGSTABSolver::Mult(const Vector& b, Vector& x) const {
    VerifySizes("BiCGSTABSolver", b, x);
    const AbandonableSolve abandonable(x);
    StartSolve();
    const int n = height;
    Vector r(n), rtilde(n), p(n), phat(n), s(n), shat(n), t(n), v(n);
    if (iterative_mode) {
        oper->Mult(x, r);
        subtract(b, r, r);
    } else {
        x = 0.0;
        r = b;
    }
    // This shadow residual stays fixed for the whole solve. Taking the initial residual makes the
    // first rho equal to ||r||², which is positive.
    rtilde = r;
    double resid = r.Norml2();
    if (!std::isfinite(resid)) Breakdown("BiCGSTABSolver", 0, "the residual norm ||r||", resid, true);
    initial_norm = resid;
    const double tol = std::max(rel_tol * resid, abs_tol);
    PrintIteration(0, resid, true);
    if (Monitor(0, resid, r, x) || resid <= tol) {
        Finish("BiCGSTABSolver", 0, resid, true, r, x);
        return;
    }
    double rho_1 = 0.0, rho_2 = 1.0, alpha = 1.0, omega = 1.0;
    int i = 1;
    bool conv = false;
    for (; i <= max_iter; i++) {
        rho_1 = Dot(rtilde, r);
        if (!std::isfinite(rho_1)) Breakdown("BiCGSTABSolver", i, "(r~, r)", rho_1, false);
        if (rho_1 == 0.0) {
            if (print_options.warnings) (*out_) << "BiCGSTABSolver: breakdown (rho = 0)\n";
            break;
        }
        if (i == 1) {
            p = r;
        } else {
            // Safe to divide: the loop ends whenever rho or omega is zero. v is still that of the
            // previous iteration, so p becomes r + beta (p - omega v).
            const double beta = (rho_1 / rho_2) * (alpha / omega);
            p.Add(-omega, v);
            add(r, beta, p, p);
        }
        if (prec) {
            prec->Mult(p, phat);
        } else {
            phat = p;
        }
        oper->Mult(phat, v);
        const double rv = Dot(rtilde, v);
        if (!std::isfinite(rv)) Breakdown("BiCGSTABSolver", i, "(r~, v)", rv, false);
        if (rv == 0.0) {
            if (print_options.warnings) (*out_) << "BiCGSTABSolver: breakdown ((r~, v) = 0)\n";
            break;
        }
        alpha = rho_1 / rv;
        add(r, -alpha, v, s);
        const double snorm = s.Norml2();
        if (!std::isfinite(snorm)) Breakdown("BiCGSTABSolver", i, "the residual norm ||s||", snorm, true);
        // The half step already suffices, so x takes only the alpha part and the second operator
        // application is saved. Monitor's answer is not needed, as the solve ends either way.
        if (snorm <= tol) {
            x.Add(alpha, phat);
            r = s;
            resid = snorm;
            PrintIteration(i, resid, false);
            Monitor(i, resid, r, x);
            conv = true;
            break;
        }
        if (prec) {
            prec->Mult(s, shat);
        } else {
            shat = s;
        }
        oper->Mult(shat, t);
        const double tt = Dot(t, t);
        // This omega minimises ||s - omega t||: s = (2, 0) and t = (4, 0) give 8 / 16 = 0.5 and a
        // zero residual. If t is zero, omega is 0 and the step adds only the alpha part.
        omega = tt > 0.0 ? Dot(t, s) / tt : 0.0;
        x.Add(alpha, phat);
        x.Add(omega, shat);
        add(s, -omega, t, r);
        rho_2 = rho_1;
        resid = r.Norml2();
        if (!std::isfinite(resid)) Breakdown("BiCGSTABSolver", i, "the residual norm ||r||", resid, true);
        PrintIteration(i, resid, false);
        const bool stop = Monitor(i, resid, r, x);
        if (resid <= tol || stop) {
            conv = true;
            break;
        }
        // Tested after convergence, because x and r are valid for this iteration; only the next
        // beta would divide by omega.
        if (omega == 0.0) {
            if (print_options.warnings) (*out_) << "BiCGSTABSolver: breakdown (omega = 0)\n";
            break;
        }
    }
    Finish("BiCGSTABSolver", std::min(i, max_iter), resid, conv, r, x);
}

// The tolerances apply to squared norms, hence the square roots: an RTOLERANCE of 1e-12 asks for a
// relative norm of 1e-6. Both must be non-negative.
void CG(const Operator& A, const Vector& b, Vector& x, int print_iter, int max_num_iter, double RTOLERANCE,
        double ATOLERANCE) {
    CGSolver cg;
    cg.SetPrintLevel(print_iter);
    cg.SetMaxIter(max_num_iter);
    cg.SetRelTol(std::sqrt(RTOLERANCE));
    cg.SetAbsTol(std::sqrt(ATOLERANCE));
    cg.SetOperator(A);
    cg.Mult(b, x);
}

// Treats the tolerances as CG does. B is modified: it is set up for A and has its iterative mode
// turned off, and both remain so after the call.
void PCG(const Operator& A, Solver& B, const Vector& b, Vector& x, int print_iter, int max_num_iter,
         double RTOLERANCE, double ATOLERANCE) {
    CGSolver pcg;
    pcg.SetPrintLevel(print_iter);
    pcg.SetMaxIter(max_num_iter);
    pcg.SetRelTol(std::sqrt(RTOLERANCE));
    pcg.SetAbsTol(std::sqrt(ATOLERANCE));
    pcg.SetOperator(A);
    pcg.SetPreconditioner(B);
    pcg.Mult(b, x);
}

OperatorJacobiSmoother::OperatorJacobiSmoother(const double damping_) : damping(damping_) {}

OperatorJacobiSmoother::OperatorJacobiSmoother(const Vector& diag, const Array<int>& ess_tdofs,
                                               const double damping_)
    : Solver(diag.Size()), ess_tdof_list(ess_tdofs), damping(damping_) {
    Setup(diag);
}

// The operator must provide AssembleDiagonal, whose default aborts, and must stay alive, as its
// address is kept for iterative mode.
OperatorJacobiSmoother::OperatorJacobiSmoother(const Operator& A, const Array<int>& ess_tdofs,
                                               const double damping_)
    : Solver(A.Height()), ess_tdof_list(ess_tdofs), damping(damping_), oper(&A) {
    Vector diag(A.Height());
    A.AssembleDiagonal(diag);
    Setup(diag);
}

// The essential dof list from construction is kept, so its indices must also fit the new operator.
void OperatorJacobiSmoother::SetOperator(const Operator& op) {
    FEM_VERIFY(op.Height() == op.Width(), "OperatorJacobiSmoother: the operator must be square, got "
                                              << op.Height() << " x " << op.Width());
    oper = &op;
    height = width = op.Height();
    Vector diag(op.Height());
    op.AssembleDiagonal(diag);
    Setup(diag);
}

// With diag = (4, 2), essential dof 1 and damping 0.5, d becomes (4, 1) and dinv (0.125, 0.5).
void OperatorJacobiSmoother::Setup(const Vector& diag) {
    const int n = diag.Size();
    height = width = n;
    dinv.SetSize(n);
    Vector d(diag);
    for (int k = 0; k < ess_tdof_list.Size(); k++) {
        const int i = ess_tdof_list[k];
        FEM_VERIFY(i >= 0 && i < n,
                   "OperatorJacobiSmoother: essential dof " << i << " outside [0, " << n << ")");
        // Replaces whatever the diagonal has there, matching a row eliminated with DIAG_ONE, so a
        // zero on an essential dof is accepted.
        d[i] = 1.0;
    }
    for (int i = 0; i < n; i++) {
        // With use_abs_diag an entry of -4 scales like 4, which keeps the smoother positive for
        // positive damping.
        const double di = use_abs_diag ? std::abs(d[i]) : d[i];
        FEM_VERIFY(di != 0.0, "OperatorJacobiSmoother: zero diagonal entry at row " << i);
        dinv[i] = damping / di;
    }
}

// Applies y = D^-1 x, or in iterative mode one damped Jacobi sweep y += D^-1 (x - A y), where D^-1
// includes the damping. In that mode y must arrive with the right size and a defined guess.
void OperatorJacobiSmoother::Mult(const Vector& x, Vector& y) const {
    FEM_VERIFY(x.Size() == dinv.Size(),
               "OperatorJacobiSmoother::Mult: x has size " << x.Size() << ", expected " << dinv.Size());
    y.SetSize(x.Size());
    if (iterative_mode && oper) {
        // The whole residual is computed before y changes, so the update does not depend on the
        // order of the rows.
        residual.SetSize(x.Size());
        oper->Mult(y, residual);
        subtract(x, residual, residual);
        for (int i = 0; i < x.Size(); i++)
            y[i] += dinv[i] * residual[i];
        return;
    }
    for (int i = 0; i < x.Size(); i++)
        y[i] = dinv[i] * x[i];
}

// Repeatedly applies the operator to a normalised vector and returns the Rayleigh quotient, which
// tends to the eigenvalue of largest magnitude for a symmetric operator where that one is
// distinct. The incoming contents of v0 are overwritten by random values. With numSteps 0 the
// result is the starting value 1.
double PowerMethod::EstimateLargestEigenvalue(Operator& opr, Vector& v0, int numSteps, double tolerance,
                                              int seed) {
    FEM_VERIFY(opr.Height() == opr.Width() && v0.Size() == opr.Width(),
               "PowerMethod: a " << opr.Height() << " x " << opr.Width() << " operator with a vector of size "
                                 << v0.Size());
    v1.SetSize(v0.Size());
    v0.Randomize(seed);
    double eigenvalue = 1.0;
    for (int iter = 0; iter < numSteps; iter++) {
        const double nrm = v0.Norml2();
        FEM_VERIFY(nrm > 0.0, "PowerMethod: the iterate vanished");
        v0 /= nrm;
        opr.Mult(v0, v1);
        // v0 has unit length here, so the plain dot product is the Rayleigh quotient.
        const double eigenvalue_new = v0 * v1;
        // Relative change: going from 4 to 4.04 gives 0.01. The first pass compares with the
        // arbitrary start of 1.
        const double diff = std::abs((eigenvalue_new - eigenvalue) / eigenvalue);
        eigenvalue = eigenvalue_new;
        // Leaves before v0 is replaced, so the caller gets back the unit vector from which the
        // returned estimate was computed.
        if (diff < tolerance || iter + 1 == numSteps) break;
        v0 = v1;
    }
    return eigenvalue;
}

} // namespace fem
