/*
 * Implements the Jacobi and Gauss-Seidel smoothers that work on the compressed rows of a sparse
 * matrix. SetOperator has to run first: it checks the matrix, keeps a pointer to it and records
 * its size, against which Mult later checks x. DSmoother also computes inverse row weights at that
 * point and reuses them in each Mult, while GSSmoother reads the matrix values afresh in each
 * sweep.
 */
#include "Fem/linalg/sparsesmoothers.hpp"

#include <cmath>

namespace fem {

// Stores only the pointer, so the matrix must outlive the smoother. The type check comes first
// because the later checks read through the cast pointer.
void SparseSmoother::SetOperator(const Operator& op) {
    const auto* a = dynamic_cast<const SparseMatrix*>(&op);
    FEM_VERIFY(a != nullptr, "SparseSmoother::SetOperator: the operator is not a SparseMatrix");
    FEM_VERIFY(a->Finalized(), "SparseSmoother::SetOperator: the matrix must be finalized");
    FEM_VERIFY(a->Height() == a->Width(), "SparseSmoother::SetOperator: the matrix must be square, got "
                                              << a->Height() << " x " << a->Width());
    oper = a;
    height = width = a->Height();
}

// BuildDiagonal reads type, which the initialiser list has already set when SetOperator runs here.
DSmoother::DSmoother(const SparseMatrix& a, int t, double s, int it) : type(t), scale(s), iterations(it) {
    SetOperator(a);
}

void DSmoother::SetOperator(const Operator& op) {
    SparseSmoother::SetOperator(op);
    BuildDiagonal();
}

// Sums one weight per row and stores its inverse. A row (4, -1, -1) with 4 on the diagonal gives 4
// for type 0, 6 for type 1 and 2 for type 2. Matrix values changed later are not seen until
// SetOperator runs again.
void DSmoother::BuildDiagonal() {
    FEM_VERIFY(type >= 0 && type <= 2, "DSmoother: type must be 0, 1 or 2, got " << type);
    const int n = height;
    dinv.SetSize(n);
    const int* I = oper->GetI();
    const int* J = oper->GetJ();
    const double* A = oper->GetData();
    for (int i = 0; i < n; i++) {
        double d = 0.0;
        for (int k = I[i]; k < I[i + 1]; k++) {
            if (type == 0 && J[k] == i) d += A[k];
            if (type == 1) d += std::abs(A[k]);
            if (type == 2) d += A[k];
        }
        FEM_VERIFY(d != 0.0, "DSmoother: zero " << (type == 0 ? "diagonal" : "row sum") << " at row " << i);
        dinv[i] = 1.0 / d;
    }
}

// y must not share storage with x, which is read again after y is written. The scratch vector z
// belongs to the object, so concurrent calls need separate smoothers.
void DSmoother::Mult(const Vector& x, Vector& y) const {
    FEM_VERIFY(oper != nullptr, "DSmoother: no operator is set");
    FEM_VERIFY(x.Size() == height, "DSmoother::Mult: x has size " << x.Size() << ", expected " << height);
    y.SetSize(height);
    int start = 0;
    // From y = 0 the residual is x itself, so the first step needs no matrix product and the loop
    // below starts at 1.
    if (!iterative_mode) {
        for (int i = 0; i < height; i++)
            y[i] = scale * dinv[i] * x[i];
        start = 1;
    }
    z.SetSize(height);
    for (int it = start; it < iterations; it++) {
        // The whole product is taken before y changes, so each entry is corrected from the
        // previous iterate.
        oper->Mult(y, z);
        for (int i = 0; i < height; i++)
            y[i] += scale * dinv[i] * (x[i] - z[i]);
    }
}

GSSmoother::GSSmoother(int t, int it) : type(t), iterations(it) {
    FEM_VERIFY(t >= 0 && t <= 2, "GSSmoother: type must be 0, 1 or 2, got " << t);
}

GSSmoother::GSSmoother(const SparseMatrix& a, int t, int it) : GSSmoother(t, it) {
    SetOperator(a);
}

// Solves row i for y[i] in place, so later rows already use the new values. With rows (4, -1) and
// (-1, 4), x = (3, 3) and y = 0, a forward sweep gives y[0] = 0.75, then y[1] = 3.75 / 4 = 0.9375.
void GSSmoother::Sweep(const Vector& x, Vector& y, bool forward) const {
    const int* I = oper->GetI();
    const int* J = oper->GetJ();
    const double* A = oper->GetData();
    const int n = height;
    for (int c = 0; c < n; c++) {
        // The backward order for n = 3 is 2, 1, 0.
        const int i = forward ? c : n - 1 - c;
        double s = x[i], d = 0.0;
        for (int k = I[i]; k < I[i + 1]; k++) {
            if (J[k] == i)
                d += A[k];
            else
                s -= A[k] * y[J[k]];
        }
        FEM_VERIFY(d != 0.0, "GSSmoother: zero diagonal entry at row " << i);
        y[i] = s / d;
    }
}

void GSSmoother::Mult(const Vector& x, Vector& y) const {
    FEM_VERIFY(oper != nullptr, "GSSmoother: no operator is set");
    FEM_VERIFY(x.Size() == height, "GSSmoother::Mult: x has size " << x.Size() << ", expected " << height);
    y.SetSize(height);
    if (!iterative_mode) y = 0.0;
    for (int it = 0; it < iterations; it++) {
        // Type 0 passes both tests, so one iteration is a forward sweep followed by a backward
        // one.
        if (type != 2) Sweep(x, y, true);
        if (type != 1) Sweep(x, y, false);
    }
}

} // namespace fem
