/*
 * Supplies default behaviour for operators, plus wrappers that combine operators without forming a
 * matrix. The defaults for adding, batching and printing are built on Mult and MultTranspose,
 * while operations with no general fallback abort when called. The wrappers forward to the
 * operators they hold. The product, RAP and constrained wrappers pass intermediate results through
 * member vectors that even const methods overwrite, so one such object must not be applied from
 * two threads at once.
 */
#include "Fem/linalg/operator.hpp"

#include <iomanip>

namespace fem {

// A derived class compiles without overriding this and fails only if the operation is actually
// called; the other aborting defaults work the same way.
void Operator::AbsMult(const Vector&, Vector&) const {
    FEM_ABORT("Operator::AbsMult is not overloaded");
}

void Operator::MultTranspose(const Vector&, Vector&) const {
    FEM_ABORT("Operator::MultTranspose is not overloaded");
}

void Operator::AbsMultTranspose(const Vector&, Vector&) const {
    FEM_ABORT("Operator::AbsMultTranspose is not overloaded");
}

void Operator::AddMult(const Vector& x, Vector& y, const double a) const {
    FEM_VERIFY(x.Size() == width && y.Size() == height, "Operator::AddMult: x has size "
                                                            << x.Size() << " and y " << y.Size()
                                                            << ", expected " << width << " and " << height);
    // Mult overwrites its output, so the product goes to a temporary and y keeps the values being
    // added to. The temporary is allocated on each call; an override can avoid that.
    Vector z(height);
    Mult(x, z);
    y.Add(a, z);
}

void Operator::AddMultTranspose(const Vector& x, Vector& y, const double a) const {
    // The sizes swap roles compared with AddMult: x lives in the output space and y in the input
    // space.
    FEM_VERIFY(x.Size() == height && y.Size() == width, "Operator::AddMultTranspose: x has size "
                                                            << x.Size() << " and y " << y.Size()
                                                            << ", expected " << height << " and " << width);
    Vector z(width);
    MultTranspose(x, z);
    y.Add(a, z);
}

namespace {
void CheckArrays(int nx, int ny, const char* what) {
    FEM_VERIFY(nx == ny, what << ": " << nx << " inputs but " << ny << " outputs");
}
} // namespace

// Applies the operator pair by pair; empty arrays do nothing. Each Mult overwrites its target, so
// if Y lists the same vector twice the last product wins, whereas in ArrayAddMult the
// contributions add up.
void Operator::ArrayMult(const Array<const Vector*>& X, Array<Vector*>& Y) const {
    CheckArrays(X.Size(), Y.Size(), "Operator::ArrayMult");
    for (int i = 0; i < X.Size(); i++)
        Mult(*X[i], *Y[i]);
}

void Operator::ArrayMultTranspose(const Array<const Vector*>& X, Array<Vector*>& Y) const {
    CheckArrays(X.Size(), Y.Size(), "Operator::ArrayMultTranspose");
    for (int i = 0; i < X.Size(); i++)
        MultTranspose(*X[i], *Y[i]);
}

void Operator::ArrayAddMult(const Array<const Vector*>& X, Array<Vector*>& Y, const Array<double>& a) const {
    CheckArrays(X.Size(), Y.Size(), "Operator::ArrayAddMult");
    for (int i = 0; i < X.Size(); i++)
        AddMult(*X[i], *Y[i], a[i]);
}

void Operator::ArrayAddMultTranspose(const Array<const Vector*>& X, Array<Vector*>& Y,
                                     const Array<double>& a) const {
    CheckArrays(X.Size(), Y.Size(), "Operator::ArrayAddMultTranspose");
    for (int i = 0; i < X.Size(); i++)
        AddMultTranspose(*X[i], *Y[i], a[i]);
}

Operator& Operator::GetGradient(const Vector&) const {
    FEM_ABORT("Operator::GetGradient is not overloaded");
}

void Operator::AssembleDiagonal(Vector&) const {
    FEM_ABORT("Operator::AssembleDiagonal is not overloaded");
}

// With a prolongation P the full solution is P X, and x is resized before X is read, so the two
// must be different vectors in that case. Without one the solution is X itself, and the copy is
// skipped when both are the same object.
void Operator::RecoverFEMSolution(const Vector& X, const Vector&, Vector& x) {
    const Operator* P = GetProlongation();
    if (P) {
        x.SetSize(P->Height());
        P->Mult(X, x);
    } else if (&X != &x) {
        x = X;
    }
}

void Operator::PrintMatlab(std::ostream& out, int n, int m) const {
    // Zero or negative limits mean the full size, and larger ones are clamped in the loops.
    const int h = n > 0 ? n : height;
    const int w = m > 0 ? m : width;
    Vector e(width), col(height);
    std::ios_base::fmtflags flags = out.flags();
    out << std::scientific << std::setprecision(16);
    for (int j = 0; j < std::min(w, width); j++) {
        // Applying the operator to the j-th unit vector yields column j, so printing costs one
        // Mult per column even when n cuts the rows. Indices are written 1-based and zeros are
        // skipped: the 2 x 2 identity gives entries only for "1 1" and "2 2".
        e = 0.0;
        e[j] = 1.0;
        Mult(e, col);
        for (int i = 0; i < std::min(h, height); i++)
            if (col[i] != 0.0) out << i + 1 << ' ' << j + 1 << ' ' << col[i] << '\n';
    }
    out.flags(flags);
}

void Matrix::Print(std::ostream& out, int width_) const {
    for (int i = 0; i < height; i++) {
        out << "[row " << i << "]\n";
        for (int j = 0; j < width; j++) {
            out << Elem(i, j);
            // Breaks the line after every width_ entries and after the last column: 5 columns with
            // width_ = 2 print as 2, 2 and 1 entries.
            out << ((j + 1) % width_ == 0 || j + 1 == width ? '\n' : ' ');
        }
    }
}

void ScaledOperator::Mult(const Vector& x, Vector& y) const {
    A_.Mult(x, y);
    y *= a_;
}

void ScaledOperator::MultTranspose(const Vector& x, Vector& y) const {
    A_.MultTranspose(x, y);
    y *= a_;
}

// z_ holds B's output, which is also A's input, so its length is A's width; the check ensures that
// B's height agrees.
ProductOperator::ProductOperator(const Operator* A, const Operator* B, bool ownA, bool ownB)
    : Operator(A->Height(), B->Width()), A_(A), B_(B), ownA_(ownA), ownB_(ownB), z_(A->Width()) {
    FEM_VERIFY(A->Width() == B->Height(), "ProductOperator: A is " << A->Height() << " x " << A->Width()
                                                                   << " but B is " << B->Height() << " x "
                                                                   << B->Width());
}

ProductOperator::~ProductOperator() {
    if (ownA_) delete A_;
    if (ownB_) delete B_;
}

void ProductOperator::Mult(const Vector& x, Vector& y) const {
    B_->Mult(x, z_);
    A_->Mult(z_, y);
}

void ProductOperator::MultTranspose(const Vector& x, Vector& y) const {
    // The transpose of A B is B^T A^T, so A goes first, and z_ fits this direction too.
    A_->MultTranspose(x, z_);
    B_->MultTranspose(z_, y);
}

// Represents Rt^T A P, with Rt given untransposed: Rt and P of size 10 x 4 around a 10 x 10 A give
// a 4 x 4 operator.
RAPOperator::RAPOperator(const Operator& Rt, const Operator& A, const Operator& P)
    : Operator(Rt.Width(), P.Width()), Rt_(Rt), A_(A), P_(P), Px_(P.Height()), APx_(A.Height()) {
    FEM_VERIFY(Rt.Height() == A.Height() && A.Width() == P.Height(),
               "RAPOperator: Rt is " << Rt.Height() << " x " << Rt.Width() << ", A " << A.Height() << " x "
                                     << A.Width() << ", P " << P.Height() << " x " << P.Width());
}

void RAPOperator::Mult(const Vector& x, Vector& y) const {
    P_.Mult(x, Px_);
    A_.Mult(Px_, APx_);
    Rt_.MultTranspose(APx_, y);
}

void RAPOperator::MultTranspose(const Vector& x, Vector& y) const {
    // Computes P^T A^T Rt x, using the two work vectors in the opposite order to Mult; their
    // lengths still match because of the constructor's size check.
    Rt_.Mult(x, APx_);
    A_.MultTranspose(APx_, Px_);
    P_.MultTranspose(Px_, y);
}

ConstrainedOperator::ConstrainedOperator(Operator* A, const Array<int>& list, bool own_A,
                                         DiagonalPolicy diag_policy)
    : Operator(A->Height(), A->Width()), constraint_list_(list), A_(A), own_A_(own_A),
      diag_policy_(diag_policy), z_(height), w_(height) {
    FEM_VERIFY(A->Height() == A->Width(),
               "ConstrainedOperator: A must be square, got " << A->Height() << " x " << A->Width());
    // Listed dofs index vectors directly in the other methods, so their range is checked once
    // here.
    for (int k = 0; k < list.Size(); k++)
        FEM_VERIFY(list[k] >= 0 && list[k] < height,
                   "ConstrainedOperator: constrained dof " << list[k] << " outside [0, " << height << ")");
}

ConstrainedOperator::~ConstrainedOperator() {
    if (own_A_) delete A_;
}

// d follows the order of the list, not the row numbers: the list {4, 1} gives d = {A_44, A_11}.
// Under the other policies d is only sized, and SetListEntries does not read it. DIAG_KEEP needs
// an A that implements AssembleDiagonal, which is run again on each call.
void ConstrainedOperator::ListDiagonal(Vector& d) const {
    d.SetSize(constraint_list_.Size());
    if (diag_policy_ != DIAG_KEEP) return;
    Vector full(height);
    A_->AssembleDiagonal(full);
    for (int k = 0; k < constraint_list_.Size(); k++)
        d[k] = full[constraint_list_[k]];
}

namespace {
/// On the listed rows y_i becomes x_i, 0 or d_k x_i (d: A's diagonal on the list) by the policy.
void SetListEntries(const Array<int>& list, Operator::DiagonalPolicy policy, const Vector& d, const Vector& x,
                    Vector& y) {
    // d is indexed by list position k, x and y by dof i. Entries are assigned rather than
    // accumulated, so a repeated dof does no harm.
    for (int k = 0; k < list.Size(); k++) {
        const int i = list[k];
        switch (policy) {
        case Operator::DIAG_ONE:
            y[i] = x[i];
            break;
        case Operator::DIAG_ZERO:
            y[i] = 0.0;
            break;
        case Operator::DIAG_KEEP:
            y[i] = d[k] * x[i];
            break;
        }
    }
}
} // namespace

// Moves the known values x on the listed dofs to the right-hand side, then sets the listed rows to
// match Mult. For A = [2 1; 1 3], list {0}, x_0 = 5 and b = (10, 9), w_ is (5, 0), z_ is (10, 5)
// and b becomes (0, 4); DIAG_ONE then sets b_0 = 5, DIAG_KEEP 10.
void ConstrainedOperator::EliminateRHS(const Vector& x, Vector& b) const {
    w_ = 0.0;
    for (int k = 0; k < constraint_list_.Size(); k++)
        w_[constraint_list_[k]] = x[constraint_list_[k]];
    A_->Mult(w_, z_);
    b -= z_;
    Vector d;
    ListDiagonal(d);
    SetListEntries(constraint_list_, diag_policy_, d, x, b);
}

void ConstrainedOperator::Mult(const Vector& x, Vector& y) const {
    if (constraint_list_.Size() == 0) {
        A_->Mult(x, y);
        return;
    }
    // Zeroing the listed inputs removes A's columns, and overwriting the listed outputs removes
    // its rows. With A = [2 1; 1 3], list {0} and x = (5, 1), A z_ is (1, 3), and DIAG_ONE makes y
    // = (5, 3). x is read again after y is written, so they must not share storage.
    z_ = x;
    for (int k = 0; k < constraint_list_.Size(); k++)
        z_[constraint_list_[k]] = 0.0;
    A_->Mult(z_, y);
    Vector d;
    ListDiagonal(d);
    SetListEntries(constraint_list_, diag_policy_, d, x, y);
}

// Rows and columns are eliminated for the same dofs and what remains on them is diagonal, so the
// steps of Mult carry over with A transposed.
void ConstrainedOperator::MultTranspose(const Vector& x, Vector& y) const {
    z_ = x;
    for (int k = 0; k < constraint_list_.Size(); k++)
        z_[constraint_list_[k]] = 0.0;
    A_->MultTranspose(z_, y);
    Vector d;
    ListDiagonal(d);
    SetListEntries(constraint_list_, diag_policy_, d, x, y);
}

void ConstrainedOperator::AssembleDiagonal(Vector& diag) const {
    A_->AssembleDiagonal(diag);
    for (int k = 0; k < constraint_list_.Size(); k++) {
        const int i = constraint_list_[k];
        // Keeps the diagonal consistent with Mult; under DIAG_KEEP A's own entries stay as
        // assembled.
        if (diag_policy_ == DIAG_ONE) diag[i] = 1.0;
        if (diag_policy_ == DIAG_ZERO) diag[i] = 0.0;
    }
}

// Aborting here, not at compile time, lets an operator used only with BackwardEulerSolver provide
// ImplicitSolve alone, and one used only with explicit solvers provide Mult alone.
void TimeDependentOperator::Mult(const Vector&, Vector&) const {
    FEM_ABORT("TimeDependentOperator::Mult is not overloaded");
}

void TimeDependentOperator::ImplicitSolve(const double, const Vector&, Vector&) {
    FEM_ABORT("TimeDependentOperator::ImplicitSolve is not overloaded");
}

} // namespace fem
