// Per-element inverses of the L2 mass matrix, computed through Cholesky factors.
#include "Fem/fem/dgmassinv.hpp"

#include "Fem/fem/bilininteg_h1.hpp"

#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace fem {

namespace {

// In-place lower Cholesky factor of the n×n column-major a; returns the index of the first
// non-positive pivot, or -1.
int Cholesky(int n, double* a) {
    for (int j = 0; j < n; j++) {
        double d = a[j + n * j];
        for (int k = 0; k < j; k++)
            d -= a[j + n * k] * a[j + n * k];
        if (!(d > 0.0)) return j;
        d = std::sqrt(d);
        a[j + n * j] = d;
        for (int i = j + 1; i < n; i++) {
            double s = a[i + n * j];
            for (int k = 0; k < j; k++)
                s -= a[i + n * k] * a[j + n * k];
            a[i + n * j] = s / d;
        }
    }
    return -1;
}

// Solves L Lᵀ x = b in place.
void CholeskySolve(int n, const double* L, double* x) {
    for (int i = 0; i < n; i++) {
        double s = x[i];
        for (int k = 0; k < i; k++)
            s -= L[i + n * k] * x[k];
        x[i] = s / L[i + n * i];
    }
    for (int i = n - 1; i >= 0; i--) {
        double s = x[i];
        for (int k = i + 1; k < n; k++)
            s -= L[k + n * i] * x[k];
        x[i] = s / L[i + n * i];
    }
}

// y = s A x for the n×n column-major A, column by column: every entry of y sums its terms in column
// order, and the inner loop runs along a column (vectorises).
void BlockMult(int n, const double* A, double s, const double* x, double* y) {
    for (int i = 0; i < n; i++)
        y[i] = 0.0;
    for (int j = 0; j < n; j++) {
        const double* col = A + static_cast<std::size_t>(n) * j;
        const double xj = s * x[j];
        for (int i = 0; i < n; i++)
            y[i] += col[i] * xj;
    }
}

} // namespace

DGMassInverse::DGMassInverse(FiniteElementSpace& fes, Coefficient& coeff, int btype)
    : fes_(fes), coeff_(&coeff), btype_(btype) {
    Update();
}

DGMassInverse::DGMassInverse(FiniteElementSpace& fes, int btype) : fes_(fes), coeff_(nullptr), btype_(btype) {
    Update();
}

void DGMassInverse::Update() {
    FEM_VERIFY(fes_.FEColl()->GetContType() == FiniteElementCollection::DISCONTINUOUS,
               "DGMassInverse: the space must be discontinuous (L2); got the collection "
                   << fes_.FEColl()->Name());
    FEM_VERIFY(btype_ == BasisType::GaussLegendre || btype_ == BasisType::GaussLobatto ||
                   btype_ == BasisType::Positive,
               "DGMassInverse: basis type " << btype_ << " is not one of 0, 1, 2");
    height = width = fes_.GetVSize();
    const int ne = fes_.GetNE();
    // When every element's dofs follow one another, element after element, Mult reads x and writes y
    // in place instead of gathering and scattering each block.
    contiguous_ = fes_.GetVDim() == 1;
    {
        Array<int> vdofs;
        int next = 0;
        for (int e = 0; e < ne && contiguous_; e++) {
            fes_.GetElementVDofs(e, vdofs);
            for (int k = 0; k < vdofs.Size() && contiguous_; k++)
                contiguous_ = vdofs[k] == next++;
        }
        contiguous_ = contiguous_ && next == height;
    }
    blocks_.clear();
    offset_.clear();
    blockOf_.assign(ne, 0);
    scale_.assign(ne, 1.0);
    // The mass matrices of the blocks kept, to recognise an element whose matrix is a multiple of one
    // of them (the same shape, another size: every cell of a uniform grid).
    std::vector<double> kept;
    std::vector<std::size_t> keptOffset;
    std::vector<int> keptSize;
    auto multipleOf = [&](int k, const DenseMatrix& M, double& ratio) {
        const int nd = M.Height();
        if (keptSize[k] != nd) return false;
        const double* R = kept.data() + keptOffset[k];
        const double* A = M.GetData();
        ratio = A[0] / R[0];
        if (!(ratio > 0.0) || !std::isfinite(ratio)) return false;
        double largest = 0.0;
        for (int i = 0; i < nd * nd; i++)
            largest = std::max(largest, std::abs(A[i]));
        const double tolerance = 1e-14 * largest;
        for (int i = 0; i < nd * nd; i++)
            if (!(std::abs(A[i] - ratio * R[i]) <= tolerance)) return false;
        return true;
    };
    std::vector<double> L;
    Mesh* mesh = fes_.GetMesh();
    IsoparametricTransformation T;
    DenseMatrix M;
    MassIntegrator mass = coeff_ ? MassIntegrator(*coeff_) : MassIntegrator();
    int last = -1;
    for (int e = 0; e < ne; e++) {
        const FiniteElement& fe = *fes_.GetFE(e);
        mesh->GetElementTransformation(e, &T);
        mass.AssembleElementMatrix(fe, T, M);
        const int nd = fe.GetDof();
        L.assign(M.GetData(), M.GetData() + static_cast<std::size_t>(nd) * nd);
        const int bad = Cholesky(nd, L.data());
        FEM_VERIFY(bad < 0, "DGMassInverse: the mass matrix of element "
                                << e << " is not positive definite (pivot " << bad << " of " << nd
                                << "); the coefficient must be positive and the element not inverted");
        // The first block and the one used last are the candidates: a uniform grid needs one block,
        // and a mesh of differing cells never searches more than two.
        double ratio = 1.0;
        int found = -1;
        for (int k : {last, 0})
            if (k >= 0 && k < static_cast<int>(keptSize.size()) && multipleOf(k, M, ratio)) {
                found = k;
                break;
            }
        if (found >= 0) {
            blockOf_[e] = found;
            scale_[e] = 1.0 / ratio;
            last = found;
            continue;
        }
        // A new block: its inverse, column j solving L Lᵀ x = e_j. Applying it is a product whose
        // rows are independent, where the two triangular sweeps are chains of dependent steps.
        const int k = static_cast<int>(keptSize.size());
        keptOffset.push_back(kept.size());
        keptSize.push_back(nd);
        kept.insert(kept.end(), M.GetData(), M.GetData() + static_cast<std::size_t>(nd) * nd);
        offset_.push_back(blocks_.size());
        blocks_.resize(blocks_.size() + static_cast<std::size_t>(nd) * nd);
        double* inverse = blocks_.data() + offset_.back();
        for (int j = 0; j < nd; j++) {
            double* col = inverse + static_cast<std::size_t>(nd) * j;
            std::fill(col, col + nd, 0.0);
            col[j] = 1.0;
            CholeskySolve(nd, L.data(), col);
        }
        blockOf_[e] = k;
        last = k;
    }
}

void DGMassInverse::Mult(const Vector& x, Vector& y) const {
    FEM_VERIFY(x.Size() == width, "DGMassInverse::Mult: x has size " << x.Size() << ", expected " << width);
    y.SetSize(height);
    const int ne = fes_.GetNE();
    if (contiguous_ && x.GetData() != y.GetData()) {
        const double* xd = x.GetData();
        double* yd = y.GetData();
        std::size_t first = 0;
        for (int e = 0; e < ne; e++) {
            const int nd = fes_.GetFE(e)->GetDof();
            BlockMult(nd, Block(e), scale_[e], xd + first, yd + first);
            first += static_cast<std::size_t>(nd);
        }
        return;
    }
    const int vdim = fes_.GetVDim();
    Array<int> vdofs;
    Vector xe, ye;
    for (int e = 0; e < ne; e++) {
        const int nd = fes_.GetFE(e)->GetDof();
        fes_.GetElementVDofs(e, vdofs);
        x.GetSubVector(vdofs, xe);
        ye.SetSize(xe.Size());
        for (int c = 0; c < vdim; c++)
            BlockMult(nd, Block(e), scale_[e], xe.GetData() + c * nd, ye.GetData() + c * nd);
        y.SetSubVector(vdofs, ye);
    }
}

} // namespace fem
