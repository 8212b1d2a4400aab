// Fixtures for the DG integrator tests: structured boxes of triangles, quadrilaterals, tetrahedra or
// hexahedra (vertex numbers, element order and local vertex orders optionally shuffled, vertices
// optionally distorted), the inflow data of the transport problem, a block-Jacobi preconditioner
// and the observed-rate helper.
#pragma once

#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/lininteg.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Fem/tests/common/fem_test_meshes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace fem::test {

/// Second-order nodes moved by the smooth map of Distort (the box boundary stays in place).
inline void CurveNodes(Mesh& mesh, double a) {
    mesh.SetCurvature(2);
    GridFunction& nodes = *mesh.GetNodes();
    const int dim = mesh.SpaceDimension();
    const int nd = nodes.Size() / dim;
    for (int d = 0; d < nd; d++) {
        double x[3] = {0, 0, 0};
        for (int c = 0; c < dim; c++)
            x[c] = nodes(nodes.FESpace()->DofToVDof(d, c));
        Distort(x, dim, a);
        for (int c = 0; c < dim; c++)
            nodes(nodes.FESpace()->DofToVDof(d, c)) = x[c];
    }
    mesh.NodesUpdated();
}

// ---- volume terms of the model problems -----------------------------------------------------------

/// The inflow data of upwind transport on boundary faces: −∫_{β·n<0} (β·n) g v.
class TestInflowLF : public LinearFormIntegrator {
public:
    TestInflowLF(Coefficient& g, VectorCoefficient& beta) : G(g), B(beta) {}
    void AssembleRHSElementVect(const FiniteElement&, ElementTransformation&, Vector&) override {
        FEM_ABORT("TestInflowLF acts on boundary faces");
    }
    void AssembleRHSElementVect(const FiniteElement& el, FaceElementTransformations& Tr,
                                Vector& elvect) override {
        const int nd = el.GetDof();
        elvect.SetSize(nd);
        elvect = 0.0;
        const IntegrationRule& ir = IntRules.Get(Tr.GetGeometryType(), 2 * el.GetOrder() + 4);
        Vector nor(Tr.GetSpaceDim()), beta, shape(nd);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            Tr.SetAllIntPoints(&ir.IntPoint(q));
            CalcOrtho(Tr.Jacobian(), nor);
            B.Eval(beta, *Tr.Elem1, Tr.GetElement1IntPoint());
            const double bn = beta * nor;
            if (bn >= 0.0) continue;
            el.CalcPhysShape(*Tr.Elem1, shape);
            elvect.Add(-ir.IntPoint(q).weight * bn * G.Eval(*Tr.Elem1, Tr.GetElement1IntPoint()), shape);
        }
    }
    using LinearFormIntegrator::AssembleRHSElementVect;

private:
    Coefficient& G;
    VectorCoefficient& B;
};

/// Block Jacobi over the elements of an L2 space: each element's diagonal block of A, inverted.
class ElementBlockJacobi : public Solver {
public:
    ElementBlockJacobi(const SparseMatrix& A, const FiniteElementSpace& fes)
        : Solver(A.Height()), fes_(fes), inv_(fes.GetNE()) {
        Array<int> vdofs;
        for (int e = 0; e < fes.GetNE(); e++) {
            fes.GetElementVDofs(e, vdofs);
            DenseMatrix block(vdofs.Size());
            for (int i = 0; i < vdofs.Size(); i++)
                for (int j = 0; j < vdofs.Size(); j++)
                    block(i, j) = A.Elem(vdofs[i], vdofs[j]);
            inv_[e] = std::make_unique<DenseMatrixInverse>(&block);
        }
    }
    void SetOperator(const Operator&) override {}
    void Mult(const Vector& x, Vector& y) const override {
        y.SetSize(x.Size());
        Array<int> vdofs;
        Vector xe, ye;
        for (int e = 0; e < fes_.GetNE(); e++) {
            fes_.GetElementVDofs(e, vdofs);
            x.GetSubVector(vdofs, xe);
            ye.SetSize(xe.Size());
            inv_[e]->Mult(xe, ye);
            y.SetSubVector(vdofs, ye);
        }
    }

private:
    const FiniteElementSpace& fes_;
    std::vector<std::unique_ptr<DenseMatrixInverse>> inv_;
};

/// Largest |A(i, j) − A(j, i)| and largest |A(i, j)| of a finalised matrix.
inline std::pair<double, double> Asymmetry(const SparseMatrix& A) {
    std::unique_ptr<SparseMatrix> At(Transpose(A));
    std::unique_ptr<SparseMatrix> D(Add(1.0, A, -1.0, *At));
    double skew = 0.0, big = 0.0;
    for (int k = 0; k < D->NumNonZeroElems(); k++)
        skew = std::max(skew, std::abs(D->GetData()[k]));
    for (int k = 0; k < A.NumNonZeroElems(); k++)
        big = std::max(big, std::abs(A.GetData()[k]));
    return {skew, big};
}

/// Observed rate between consecutive meshes of halved size.
inline double Rate(double e_coarse, double e_fine) {
    return std::log2(e_coarse / e_fine);
}

} // namespace fem::test
