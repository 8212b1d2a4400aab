/*
 * Advances or solves the system in field 0 of a form manager by explicit stages, a backward-Euler
 * solve or a steady solve. Each path reads K and b as already assembled, works in its own vectors
 * and assigns x last, so an exception midway leaves x as it was. The implicit and steady paths
 * meet in solveDirect and need sparse matrices; the explicit path only applies K as an operator
 * and reuses a cached mass inverse.
 */
#include "Models/PassiveScalar/PassiveScalarSolver.hpp"

#include "Core/Weakforms/WeakFormManager.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/dgmassinv.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/linalg/ode.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Numerics/Direct/MUMPSSolver.hpp"

#include <stdexcept>

namespace ostrel::Models::PassiveScalar {

namespace {

/// f(c) = M⁻¹(K c + b), with the held dofs' rate 0.
class FeEvolution : public fem::TimeDependentOperator {
public:
    FeEvolution(fem::BilinearForm& K, fem::Vector const& b, fem::DGMassInverse& inverse,
                fem::Array<int> const& held)
        : TimeDependentOperator(K.Height(), 0.0), K(K), b(b), inverse(inverse), held(held), z(K.Height()) {}

    // The operator's time is not read: K and b stay frozen, so every stage sees the same
    // coefficients and loads.
    void Mult(fem::Vector const& x, fem::Vector& y) const override {
        K.Mult(x, z);
        z += b;
        inverse.Mult(z, y);
        // The inverse covers the whole space, so the rates of held dofs can only be cleared after
        // it has run.
        for (int k = 0; k < held.Size(); ++k)
            y(held[k]) = 0.0;
    }

private:
    // References only: the form, load, inverse and held list must outlive this operator, which
    // explicitStep keeps local.
    fem::BilinearForm& K;
    fem::Vector const& b;
    fem::DGMassInverse& inverse;
    fem::Array<int> const& held;
    mutable fem::Vector z;
};

/// Solves A x = rhs by MUMPS with the held rows replaced by identity rows (rhs there: the held
/// values), then writes the held values back exactly.
void solveDirect(fem::SparseMatrix& A, fem::Vector& rhs, fem::Vector const& heldValues, fem::Vector& x,
                 fem::Array<int> const& held) {
    // Only rows are replaced, so the other equations still see the held values through their
    // columns. Both A and rhs are overwritten; callers pass ones they can lose.
    for (int k = 0; k < held.Size(); ++k) {
        A.EliminateRow(held[k], fem::Operator::DIAG_ONE);
        rhs(held[k]) = heldValues(held[k]);
    }
    fem::MUMPSSolver mumps;
    mumps.SetOperator(A);
    fem::Vector solution(rhs.Size());
    mumps.Mult(rhs, solution);
    // The factorisation may return held values with rounding error; copying them removes it.
    for (int k = 0; k < held.Size(); ++k)
        solution(held[k]) = heldValues(held[k]);
    x = solution;
}

fem::SparseMatrix& matrixOf(fem::BilinearForm& form, char const* what) {
    if (!form.HasSpMat())
        throw std::logic_error(std::string("PassiveScalarSolver: the ") + what +
                               " has no assembled matrix (a direct solve needs LEGACY or FULL assembly).");
    return form.SpMat();
}

} // namespace

PassiveScalarSolver::PassiveScalarSolver(TimeIntegrationType type) : type(type) {
    toString(type); // refuses a value outside the enumeration
}

// Defined here because the header only forward-declares DGMassInverse, and the unique_ptr needs
// the complete type to delete it.
PassiveScalarSolver::~PassiveScalarSolver() = default;

void PassiveScalarSolver::onMeshChange() {
    // A new space could reuse the old address and sequence number, which the check in massInverse
    // could not tell apart.
    inverse.reset();
    inverseSpace = nullptr;
    inverseSequence = -1;
}

fem::DGMassInverse& PassiveScalarSolver::massInverse(fem::FiniteElementSpace& space) const {
    // Kept across steps until the space's address or sequence differs; a reference returned
    // earlier dangles after a rebuild.
    if (!inverse || inverseSpace != &space || inverseSequence != space.GetSequence()) {
        inverse = std::make_unique<fem::DGMassInverse>(space, fem::BasisType::GaussLegendre);
        inverseSpace = &space;
        inverseSequence = space.GetSequence();
    }
    return *inverse;
}

void PassiveScalarSolver::step(WeakFormManager const& manager, fem::Vector const& start, fem::GridFunction& x,
                               double t, double dt, fem::Array<int> const& held) const {
    if (type == TimeIntegrationType::Explicit)
        explicitStep(manager, start, x, t, dt, held);
    else
        implicitStep(manager, start, x, dt, held);
}

void PassiveScalarSolver::explicitStep(WeakFormManager const& manager, fem::Vector const& start,
                                       fem::GridFunction& x, double t, double dt,
                                       fem::Array<int> const& held) const {
    WeakFormField& field = manager.getField(0);
    fem::BilinearForm& K = field.getBilinearForm();
    fem::LinearForm& b = field.getLinearForm();
    FeEvolution evolution(K, b, massInverse(*K.FESpace()), held);
    fem::RK3SSPSolver ode;
    ode.Init(evolution);
    evolution.SetTime(t);
    fem::Vector state(start);
    double time = t, step = dt;
    ode.Step(state, time, step);
    // The held rates are zero, but the weighted stage sums can still round, so the start values
    // are restored.
    for (int k = 0; k < held.Size(); ++k)
        state(held[k]) = start(held[k]);
    static_cast<fem::Vector&>(x) = state;
}

void PassiveScalarSolver::implicitStep(WeakFormManager const& manager, fem::Vector const& start,
                                       fem::GridFunction& x, double dt, fem::Array<int> const& held) const {
    WeakFormField& field = manager.getField(0);
    fem::SparseMatrix& K = matrixOf(field.getBilinearForm(), "main system");
    fem::SparseMatrix& M = matrixOf(field.getBilinearFormMass(), "mass system");
    // A new matrix leaves M and K intact. With single numbers M = 1, K = -2, b = 1, Δt = 0.5 and
    // start 3: A = 2, rhs = 3 + 0.5 = 3.5 and x = 1.75.
    std::unique_ptr<fem::SparseMatrix> A(fem::Add(1.0, M, -dt, K));
    fem::Vector rhs(start.Size());
    M.Mult(start, rhs);
    rhs.Add(dt, field.getLinearForm());
    solveDirect(*A, rhs, start, x, held);
}

void PassiveScalarSolver::solveSteady(WeakFormManager const& manager, fem::GridFunction& x,
                                      fem::Array<int> const& held) const {
    WeakFormField& field = manager.getField(0);
    fem::SparseMatrix& K = matrixOf(field.getBilinearForm(), "main system");
    // Matrix and load are duplicated because solveDirect changes both, and the form's own K and b
    // must survive.
    fem::SparseMatrix A(K);
    A *= -1.0;
    fem::Vector rhs(field.getLinearForm());
    fem::Vector const current(x);
    solveDirect(A, rhs, current, x, held);
}

} // namespace ostrel::Models::PassiveScalar
