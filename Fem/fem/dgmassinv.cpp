// Per-element Cholesky factors of the L2 mass matrix.
#include "Fem/fem/dgmassinv.hpp"

#include "Fem/fem/bilininteg_h1.hpp"

#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <cmath>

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
    offset_.assign(ne + 1, 0);
    for (int e = 0; e < ne; e++) {
        const int nd = fes_.GetFE(e)->GetDof();
        offset_[e + 1] = offset_[e] + static_cast<std::size_t>(nd) * nd;
    }
    factors_.assign(offset_[ne], 0.0);
    Mesh* mesh = fes_.GetMesh();
    IsoparametricTransformation T;
    DenseMatrix M;
    MassIntegrator mass = coeff_ ? MassIntegrator(*coeff_) : MassIntegrator();
    for (int e = 0; e < ne; e++) {
        const FiniteElement& fe = *fes_.GetFE(e);
        mesh->GetElementTransformation(e, &T);
        mass.AssembleElementMatrix(fe, T, M);
        const int nd = fe.GetDof();
        double* L = factors_.data() + offset_[e];
        std::copy(M.GetData(), M.GetData() + static_cast<std::size_t>(nd) * nd, L);
        const int bad = Cholesky(nd, L);
        FEM_VERIFY(bad < 0, "DGMassInverse: the mass matrix of element "
                                << e << " is not positive definite (pivot " << bad << " of " << nd
                                << "); the coefficient must be positive and the element not inverted");
    }
}

void DGMassInverse::Mult(const Vector& x, Vector& y) const {
    FEM_VERIFY(x.Size() == width, "DGMassInverse::Mult: x has size " << x.Size() << ", expected " << width);
    y.SetSize(height);
    const int vdim = fes_.GetVDim();
    Array<int> vdofs;
    Vector xe;
    for (int e = 0; e < fes_.GetNE(); e++) {
        const int nd = fes_.GetFE(e)->GetDof();
        fes_.GetElementVDofs(e, vdofs);
        x.GetSubVector(vdofs, xe);
        for (int c = 0; c < vdim; c++)
            CholeskySolve(nd, factors_.data() + offset_[e], xe.GetData() + c * nd);
        y.SetSubVector(vdofs, xe);
    }
}

} // namespace fem
