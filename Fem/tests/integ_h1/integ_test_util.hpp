// Fixtures for the H1 integrator tests: box meshes of every geometry (shuffled numbering, smooth
// distortion, second-order curved nodes), element-by-element assembly loops that scatter through
// signed vdofs and dof transformations, a dense Cholesky check, a preconditioned CG solve with
// Dirichlet elimination, and error norms computed element by element.
#pragma once

#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/lininteg.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Fem/linalg/sparsesmoothers.hpp"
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

inline int GeomDim(Geometry::Type g) {
    return (g == Geometry::TRIANGLE || g == Geometry::SQUARE) ? 2 : 3;
}

/// Boundary attribute 2 on the face x = 0 of the unit box, 1 elsewhere; boundary elements are
/// turned to point out of the box.
inline void MarkBoxBoundary(Mesh& mesh) {
    mesh.CheckBdrElementOrientation(true);
    IsoparametricTransformation T;
    Vector c;
    for (int b = 0; b < mesh.GetNBE(); b++) {
        mesh.GetBdrElementTransformation(b, &T);
        T.Transform(Geometries.GetCenter(mesh.GetBdrElementGeometry(b)), c);
        mesh.SetBdrAttribute(b, std::abs(c(0)) < 1e-12 ? 2 : 1);
    }
    mesh.SetAttributes();
}

/// Makes the mesh second order and moves every node by the smooth displacement (zero on the box
/// boundary), so that elements are truly curved while the domain stays the unit box.
inline void CurveBox(Mesh& mesh, double a) {
    mesh.SetCurvature(2);
    GridFunction& nodes = *mesh.GetNodes();
    const FiniteElementSpace& fes = *nodes.FESpace();
    const int sdim = mesh.SpaceDimension();
    const int nd = fes.GetNDofs();
    for (int i = 0; i < nd; i++) {
        double x[3] = {0, 0, 0};
        for (int c = 0; c < sdim; c++)
            x[c] = nodes(fes.DofToVDof(i, c));
        Distort(x, sdim, a);
        for (int c = 0; c < sdim; c++)
            nodes(fes.DofToVDof(i, c)) = x[c];
    }
    mesh.NodesUpdated();
}

/// Markers of one attribute set (entry a-1 for attribute a).
inline Array<int> Marker(int size, std::initializer_list<int> attrs) {
    Array<int> m(size);
    m = 0;
    for (int a : attrs)
        if (a <= size) m[a - 1] = 1;
    return m;
}

/// Σ over elements (or boundary elements) of the element matrices, scattered with signs and
/// dof transformations. Boundary elements are taken only when their attribute is marked (an empty
/// marker takes all).
inline std::unique_ptr<SparseMatrix> AssembleMatrix(const FiniteElementSpace& fes,
                                                    std::vector<BilinearFormIntegrator*> domain,
                                                    std::vector<BilinearFormIntegrator*> boundary = {},
                                                    const Array<int>* bdr_marker = nullptr) {
    auto A = std::make_unique<SparseMatrix>(fes.GetVSize());
    Mesh& mesh = *fes.GetMesh();
    IsoparametricTransformation T;
    DenseMatrix elmat, sum;
    Array<int> vdofs;
    DofTransformation dt;
    for (int e = 0; e < fes.GetNE() && !domain.empty(); e++) {
        fes.GetElementVDofs(e, vdofs, dt);
        mesh.GetElementTransformation(e, &T);
        sum.SetSize(0, 0);
        for (auto* bfi : domain) {
            bfi->AssembleElementMatrix(*fes.GetFE(e), T, elmat);
            if (sum.Height() == 0) {
                sum = elmat;
            } else {
                sum += elmat;
            }
        }
        dt.TransformDual(sum);
        A->AddSubMatrix(vdofs, vdofs, sum, 0);
    }
    for (int b = 0; b < fes.GetNBE() && !boundary.empty(); b++) {
        const int attr = mesh.GetBdrAttribute(b);
        if (bdr_marker && (attr > bdr_marker->Size() || !(*bdr_marker)[attr - 1])) continue;
        fes.GetBdrElementVDofs(b, vdofs, dt);
        mesh.GetBdrElementTransformation(b, &T);
        for (auto* bfi : boundary) {
            bfi->AssembleElementMatrix(*fes.GetBE(b), T, elmat);
            dt.TransformDual(elmat);
            A->AddSubMatrix(vdofs, vdofs, elmat, 0);
        }
    }
    A->Finalize(0);
    return A;
}

/// Σ of element (or marked boundary-element) vectors, scattered with signs and transformations.
inline Vector AssembleVector(const FiniteElementSpace& fes, std::vector<LinearFormIntegrator*> domain,
                             std::vector<LinearFormIntegrator*> boundary = {},
                             const Array<int>* bdr_marker = nullptr) {
    Vector b(fes.GetVSize());
    b = 0.0;
    Mesh& mesh = *fes.GetMesh();
    IsoparametricTransformation T;
    Vector elvec;
    Array<int> vdofs;
    DofTransformation dt;
    for (int e = 0; e < fes.GetNE(); e++) {
        fes.GetElementVDofs(e, vdofs, dt);
        mesh.GetElementTransformation(e, &T);
        for (auto* lfi : domain) {
            lfi->AssembleRHSElementVect(*fes.GetFE(e), T, elvec);
            dt.TransformDual(elvec);
            b.AddElementVector(vdofs, elvec);
        }
    }
    for (int be = 0; be < fes.GetNBE(); be++) {
        const int attr = mesh.GetBdrAttribute(be);
        if (bdr_marker && (attr > bdr_marker->Size() || !(*bdr_marker)[attr - 1])) continue;
        fes.GetBdrElementVDofs(be, vdofs, dt);
        mesh.GetBdrElementTransformation(be, &T);
        for (auto* lfi : boundary) {
            lfi->AssembleRHSElementVect(*fes.GetBE(be), T, elvec);
            dt.TransformDual(elvec);
            b.AddElementVector(vdofs, elvec);
        }
    }
    return b;
}

/// The finalised sparse matrix as a dense one.
inline DenseMatrix ToDense(const SparseMatrix& A) {
    DenseMatrix D(A.Height(), A.Width());
    const int* I = A.GetI();
    const int* J = A.GetJ();
    const double* V = A.GetData();
    for (int i = 0; i < A.Height(); i++)
        for (int k = I[i]; k < I[i + 1]; k++)
            D(i, J[k]) += V[k];
    return D;
}

/// max |a_ij − a_ji| / max |a_ij|.
inline double RelativeAsymmetry(const DenseMatrix& A) {
    double asym = 0.0;
    for (int i = 0; i < A.Height(); i++)
        for (int j = 0; j < A.Width(); j++)
            asym = std::max(asym, std::abs(A(i, j) - A(j, i)));
    return asym / A.MaxMaxNorm();
}

/// Cholesky factorisation of the symmetric part; false when a pivot is not positive.
inline bool CholeskySucceeds(const DenseMatrix& A) {
    const int n = A.Height();
    std::vector<double> L(std::size_t(n) * n, 0.0);
    for (int j = 0; j < n; j++) {
        double d = A(j, j);
        for (int k = 0; k < j; k++)
            d -= L[j + n * k] * L[j + n * k];
        if (!(d > 0.0)) return false;
        d = std::sqrt(d);
        L[j + n * j] = d;
        for (int i = j + 1; i < n; i++) {
            double s = A(i, j);
            for (int k = 0; k < j; k++)
                s -= L[i + n * k] * L[j + n * k];
            L[i + n * j] = s / d;
        }
    }
    return true;
}

/// Essential vdofs of the marked boundary attributes.
inline Array<int> EssentialDofs(const FiniteElementSpace& fes, const Array<int>& marker) {
    Array<int> list;
    fes.GetEssentialTrueDofs(marker, list);
    return list;
}

/// Solves A x = b with x fixed on the essential dofs (x holds their values on entry): eliminates,
/// then runs CG with a Gauss–Seidel preconditioner to a tight tolerance.
inline void SolveDirichlet(SparseMatrix& A, Vector& b, const Array<int>& ess, Vector& x) {
    for (int k : ess)
        A.EliminateRowCol(k, x(k), b);
    GSSmoother prec(A);
    CGSolver cg;
    cg.SetOperator(A);
    cg.SetPreconditioner(prec);
    cg.SetRelTol(1e-13);
    cg.SetAbsTol(0.0);
    cg.SetMaxIter(5000);
    cg.SetPrintLevel(-1);
    cg.iterative_mode = true;
    cg.Mult(b, x);
}

/// (‖u − u_h‖_L2, |u − u_h|_H1) of a scalar field against the exact value and gradient.
inline std::pair<double, double> ScalarErrors(const GridFunction& uh,
                                              const std::function<double(const Vector&)>& u,
                                              const std::function<void(const Vector&, Vector&)>& grad) {
    const FiniteElementSpace& fes = *uh.FESpace();
    const Mesh& mesh = *fes.GetMesh();
    IsoparametricTransformation T;
    Vector vals, shape, x, gh, ge;
    DenseMatrix dshape;
    double l2 = 0.0, h1 = 0.0;
    for (int e = 0; e < fes.GetNE(); e++) {
        const FiniteElement& fe = *fes.GetFE(e);
        mesh.GetElementTransformation(e, &T);
        uh.GetElementDofValues(e, vals);
        const IntegrationRule& ir = IntRules.Get(fe.GetGeomType(), 2 * fe.GetOrder() + 4 + T.OrderW());
        shape.SetSize(fe.GetDof());
        dshape.SetSize(fe.GetDof(), T.GetSpaceDim());
        gh.SetSize(T.GetSpaceDim());
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            T.SetIntPoint(&ip);
            T.Transform(ip, x);
            fe.CalcPhysShape(T, shape);
            fe.CalcPhysDShape(T, dshape);
            dshape.MultTranspose(vals, gh);
            grad(x, ge);
            const double w = ip.weight * T.Weight();
            const double d = (shape * vals) - u(x);
            l2 += w * d * d;
            for (int c = 0; c < gh.Size(); c++)
                h1 += w * (gh(c) - ge(c)) * (gh(c) - ge(c));
        }
    }
    return {std::sqrt(l2), std::sqrt(h1)};
}

/// ‖u − u_h‖_L2 of a vector H1 field (component blocks of the element values).
inline double VectorL2Error(const GridFunction& uh, const std::function<void(const Vector&, Vector&)>& u) {
    const FiniteElementSpace& fes = *uh.FESpace();
    const Mesh& mesh = *fes.GetMesh();
    const int vdim = fes.GetVDim();
    IsoparametricTransformation T;
    Vector vals, shape, x, ue;
    double l2 = 0.0;
    for (int e = 0; e < fes.GetNE(); e++) {
        const FiniteElement& fe = *fes.GetFE(e);
        const int nd = fe.GetDof();
        mesh.GetElementTransformation(e, &T);
        uh.GetElementDofValues(e, vals);
        const IntegrationRule& ir = IntRules.Get(fe.GetGeomType(), 2 * fe.GetOrder() + 4 + T.OrderW());
        shape.SetSize(nd);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            T.SetIntPoint(&ip);
            T.Transform(ip, x);
            fe.CalcPhysShape(T, shape);
            u(x, ue);
            const double w = ip.weight * T.Weight();
            for (int c = 0; c < vdim; c++) {
                double v = 0.0;
                for (int i = 0; i < nd; i++)
                    v += shape(i) * vals(c * nd + i);
                l2 += w * (v - ue(c)) * (v - ue(c));
            }
        }
    }
    return std::sqrt(l2);
}

/// Least-squares slope of log(err) against log(1/h) with h halved per level.
inline double ObservedRate(const std::vector<double>& err) {
    const int n = int(err.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int i = 0; i < n; i++) {
        const double x = i * std::log(2.0), y = -std::log(err[i]);
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

} // namespace fem::test
