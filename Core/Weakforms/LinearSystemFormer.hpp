#pragma once
// The linear-system former of a field: turns the field's assembled bilinear form, right-hand side and
// essential true dofs into the parallel matrix and vectors the solvers take, or uses a system matrix
// the caller built itself (once, at the next formation) in place of the form's matrix.
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"
#include "Numerics/Hypre/HypreParVector.hpp"

#include <memory>

namespace ostrel {

class LinearSystemFormer {
public:
    /// A caller-built system matrix in the field's local numbering, used by the next form() only; a
    /// matrix handed earlier and not yet used is released.
    void setExternalMatrix(std::unique_ptr<fem::SparseMatrix> matrix);
    bool hasExternalMatrix() const { return externalMatrix != nullptr; }

    /// A, X and B of the system a x = b with the essential true dofs ess. A becomes a reference to the
    /// former's matrix, valid until the next form(); x is not changed (b is, as the library's
    /// elimination does it, when the form's matrix is used).
    void form(fem::BilinearForm& a, const fem::Array<int>& ess, const fem::GridFunction& x,
              fem::LinearForm& b, fem::HypreParMatrix& A, fem::HypreParVector& X, fem::HypreParVector& B);

    const std::shared_ptr<fem::HypreParMatrix>& getFormedMatrix() const { return formedMatrix; }

private:
    std::shared_ptr<fem::HypreParMatrix> formedMatrix;
    std::shared_ptr<fem::SparseMatrix> externalMatrix;
};

} // namespace ostrel
