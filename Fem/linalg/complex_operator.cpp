/*
 * Applies a complex operator, held as separate real and imaginary parts, to real vectors that
 * stack the two parts. The products split the input into halves, apply each part that is present
 * to both halves and combine the results with the signs of complex multiplication. The convention
 * enters purely as a sign on the second block row. ComplexSparseMatrix can also write the same
 * four blocks into one sparse matrix. The products share the scratch vector tmp_, so two of them
 * must not run at once on one object.
 */
#include "Fem/linalg/complex_operator.hpp"

namespace fem {

namespace {
// Called from the base class initialiser, so mismatched or missing parts are reported before a
// size is derived from them. With one part given, that part alone decides the size.
int PartHeight(const Operator* r, const Operator* i) {
    FEM_VERIFY(r || i, "ComplexOperator: at least one of the real and imaginary parts is needed");
    if (r && i)
        FEM_VERIFY(r->Height() == i->Height() && r->Width() == i->Width(),
                   "ComplexOperator: the real part is " << r->Height() << " x " << r->Width()
                                                        << " but the imaginary part is " << i->Height()
                                                        << " x " << i->Width());
    return r ? r->Height() : i->Height();
}
int PartWidth(const Operator* r, const Operator* i) {
    PartHeight(r, i); // the checks
    return r ? r->Width() : i->Width();
}
} // namespace

// If the size checks fail, the constructor has not completed and the destructor does not run, so
// parts passed as owned are still the caller's to delete.
ComplexOperator::ComplexOperator(Operator* Op_Real, Operator* Op_Imag, bool ownReal, bool ownImag,
                                 Convention convention)
    : Operator(2 * PartHeight(Op_Real, Op_Imag), 2 * PartWidth(Op_Real, Op_Imag)), Op_Real_(Op_Real),
      Op_Imag_(Op_Imag), ownReal_(ownReal), ownImag_(ownImag), convention_(convention) {}

// Deleting a null pointer does nothing, so an ownership flag may be set for a missing part.
ComplexOperator::~ComplexOperator() {
    if (ownReal_) delete Op_Real_;
    if (ownImag_) delete Op_Imag_;
}

Operator& ComplexOperator::real() {
    FEM_VERIFY(Op_Real_, "ComplexOperator::real: the real part is not set");
    return *Op_Real_;
}
Operator& ComplexOperator::imag() {
    FEM_VERIFY(Op_Imag_, "ComplexOperator::imag: the imaginary part is not set");
    return *Op_Imag_;
}
const Operator& ComplexOperator::real() const {
    FEM_VERIFY(Op_Real_, "ComplexOperator::real: the real part is not set");
    return *Op_Real_;
}
const Operator& ComplexOperator::imag() const {
    FEM_VERIFY(Op_Imag_, "ComplexOperator::imag: the imaginary part is not set");
    return *Op_Imag_;
}

// Example with 1 x 1 parts A_r = 2, A_i = 3 and x = (1, 4): yr = 2*1 - 3*4 = -10 and yi = 2*4 +
// 3*1 = 11, which is (2+3i)(1+4i). BLOCK_SYMMETRIC returns (-10, -11).
void ComplexOperator::Mult(const Vector& x, Vector& y) const {
    FEM_VERIFY(x.Size() == width, "ComplexOperator::Mult: x has size " << x.Size() << ", expected " << width);
    const int h = height / 2, w = width / 2;
    // Copies of the parts: y may alias x.
    Vector xr(w), xi(w);
    for (int k = 0; k < w; k++) {
        xr[k] = x[k];
        xi[k] = x[w + k];
    }
    y.SetSize(height);
    // These views are taken after SetSize, which may change where y's data lives.
    Vector yr(y.GetData(), h), yi(y.GetData() + h, h);
    // Both halves start from zero because the parts are accumulated and either one may be missing.
    yr = 0.0;
    yi = 0.0;
    tmp_.SetSize(h);
    if (Op_Real_) {
        Op_Real_->Mult(xr, tmp_);
        yr += tmp_;
        Op_Real_->Mult(xi, tmp_);
        yi += tmp_;
    }
    if (Op_Imag_) {
        Op_Imag_->Mult(xi, tmp_);
        yr -= tmp_;
        Op_Imag_->Mult(xr, tmp_);
        yi += tmp_;
    }
    if (convention_ == BLOCK_SYMMETRIC) yi.Neg();
}

// With A_r = 2, A_i = 3 and x = (1, 4), HERMITIAN gives yr = 2*1 + 3*4 = 14 and yi = 2*4 - 3*1 =
// 5. That is (2-3i)(1+4i), so under this convention the transpose acts as the conjugate transpose
// of A.
void ComplexOperator::MultTranspose(const Vector& x, Vector& y) const {
    FEM_VERIFY(x.Size() == height,
               "ComplexOperator::MultTranspose: x has size " << x.Size() << ", expected " << height);
    const int h = height / 2, w = width / 2;
    Vector xr_c(h), xi_c(h);
    // Here too the input is copied first, so that clearing y cannot destroy an x sharing its
    // storage.
    for (int k = 0; k < h; k++) {
        xr_c[k] = x[k];
        xi_c[k] = x[h + k];
    }
    // BLOCK_SYMMETRIC negates the second block row, i.e. the imaginary input of the transpose.
    if (convention_ == BLOCK_SYMMETRIC) xi_c.Neg();
    y.SetSize(width);
    Vector yr(y.GetData(), w), yi(y.GetData() + w, w);
    yr = 0.0;
    yi = 0.0;
    tmp_.SetSize(w);
    // [[Ar, -Ai], [Ai, Ar]]^T = [[Ar^T, Ai^T], [-Ai^T, Ar^T]]
    if (Op_Real_) {
        Op_Real_->MultTranspose(xr_c, tmp_);
        yr += tmp_;
        Op_Real_->MultTranspose(xi_c, tmp_);
        yi += tmp_;
    }
    if (Op_Imag_) {
        Op_Imag_->MultTranspose(xi_c, tmp_);
        yr += tmp_;
        Op_Imag_->MultTranspose(xr_c, tmp_);
        yi -= tmp_;
    }
}

// The downcast holds because the constructor accepts nothing but SparseMatrix parts. The base
// accessor reports a missing part before the cast is reached.
SparseMatrix& ComplexSparseMatrix::real() {
    return static_cast<SparseMatrix&>(ComplexOperator::real());
}
SparseMatrix& ComplexSparseMatrix::imag() {
    return static_cast<SparseMatrix&>(ComplexOperator::imag());
}
const SparseMatrix& ComplexSparseMatrix::real() const {
    return static_cast<const SparseMatrix&>(ComplexOperator::real());
}
const SparseMatrix& ComplexSparseMatrix::imag() const {
    return static_cast<const SparseMatrix&>(ComplexOperator::imag());
}

// For parts 2 and 3 the result is [[2, -3], [3, 2]] under HERMITIAN and [[2, -3], [-3, -2]] under
// BLOCK_SYMMETRIC, matching what Mult applies.
SparseMatrix* ComplexSparseMatrix::GetSystemMatrix() const {
    const int h = height / 2, w = width / 2;
    const auto* Ar = static_cast<const SparseMatrix*>(Op_Real_);
    const auto* Ai = static_cast<const SparseMatrix*>(Op_Imag_);
    // Sign of the second block row, used for both of its blocks below.
    const double s = convention_ == BLOCK_SYMMETRIC ? -1.0 : 1.0;
    auto* S = new SparseMatrix(height, width);
    // Adds c * M with its top left corner at (ro, co). A null part contributes nothing, and a
    // finalised one is required because the loop walks the compressed row arrays.
    auto put = [&](const SparseMatrix* M, int ro, int co, double c) {
        if (!M) return;
        FEM_VERIFY(M->Finalized(), "ComplexSparseMatrix::GetSystemMatrix: the parts must be finalized");
        for (int i = 0; i < M->Height(); i++)
            for (int k = M->GetI()[i]; k < M->GetI()[i + 1]; k++)
                S->Add(ro + i, co + M->GetJ()[k], c * M->GetData()[k]);
    };
    put(Ar, 0, 0, 1.0);
    put(Ai, 0, w, -1.0);
    put(Ai, h, 0, s);
    put(Ar, h, w, s);
    S->Finalize(0);
    return S;
}

} // namespace fem
