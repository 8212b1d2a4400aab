/*
 * Gathers the used indices of a square matrix or a vector once, at construction, and later works
 * on those alone: AddMult gathers x, multiplies the small matrix and scatters into y, while AddTo
 * adds scaled entries directly.
 */
#include "Numerics/Math/CompactSparseMatrix.hpp"

#include <memory>
#include <vector>

namespace ostrel {

CompactSparseMatrix::CompactSparseMatrix(const fem::SparseMatrix& a) : fullSize_(a.Height()) {
    FEM_VERIFY(a.Height() == a.Width(), "CompactSparseMatrix requires a square matrix");
    FEM_VERIFY(a.Finalized(), "CompactSparseMatrix: the matrix must be finalised");
    const int n = a.Height();
    std::vector<char> used(static_cast<std::size_t>(n), 0);
    for (int i = 0; i < n; ++i)
        for (int k = a.GetI()[i]; k < a.GetI()[i + 1]; ++k) {
            // An entry marks both its row and its column, so one index list serves x and y: a lone
            // entry at (2, 5) gives active_ = {2, 5} and a 2 x 2 matrix.
            used[static_cast<std::size_t>(i)] = 1;
            used[static_cast<std::size_t>(a.GetJ()[k])] = 1;
        }
    for (int i = 0; i < n; ++i)
        if (used[static_cast<std::size_t>(i)]) active_.Append(i);
    const int m = active_.Size();
    // Column k of P has its single 1 in row active_[k], so P^T a P picks out the used rows and
    // columns.
    fem::SparseMatrix P(n, m);
    for (int k = 0; k < m; ++k)
        P.Add(active_[k], k, 1.0);
    P.Finalize();
    std::unique_ptr<fem::SparseMatrix> product(fem::RAP(P, a, P));
    compact_.Swap(*product);
    input_.SetSize(m);
    product_.SetSize(m);
}

void CompactSparseMatrix::AddMult(const fem::Vector& x, fem::Vector& y) const {
    FEM_VERIFY(x.Size() == fullSize_ && y.Size() == fullSize_,
               "CompactSparseMatrix::AddMult: vectors of size " << x.Size() << " and " << y.Size()
                                                                << ", the matrix is " << fullSize_);
    if (active_.Size() == 0) return;
    // input_ and product_ are scratch shared by calls, so calls on one object must not overlap.
    x.GetSubVector(active_, input_);
    compact_.Mult(input_, product_);
    y.AddElementVector(active_, product_);
}

CompactVector::CompactVector(const fem::Vector& v) : fullSize_(v.Size()) {
    // The test is exact: a NaN is kept, -0.0 is dropped.
    for (int i = 0; i < v.Size(); ++i)
        if (v(i) != 0.0) indices_.Append(i);
    v.GetSubVector(indices_, values_);
}

void CompactVector::AddTo(fem::Vector& y, double s) const {
    FEM_VERIFY(y.Size() == fullSize_,
               "CompactVector::AddTo: vector of size " << y.Size() << ", expected " << fullSize_);
    for (int k = 0; k < indices_.Size(); ++k)
        y(indices_[k]) += s * values_(k);
}

} // namespace ostrel
