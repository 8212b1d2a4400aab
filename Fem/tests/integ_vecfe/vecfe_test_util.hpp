// Helpers of the vector-family integrator tests: element-by-element assembly of square, mixed,
// discrete and linear forms (signs and dof transformations applied as the forms apply them),
// dense views of small matrices, and error norms of ND/RT fields against exact ones.
#pragma once

#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/lininteg.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Fem/tests/fespace/fespace_test_util.hpp"

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace fem::test {

using VecFn = std::function<void(const Vector&, Vector&)>;

// Anything other than a triangle or square counts as three-dimensional, so segments and points
// must not be passed.
inline int DimOf(Geometry::Type g) {
    return (g == Geometry::TRIANGLE || g == Geometry::SQUARE) ? 2 : 3;
}

// A label for failure messages. Geometries without a case of their own, the cube among them, are
// reported as "hex".
inline const char* GeomName(Geometry::Type g) {
    switch (g) {
    case Geometry::TRIANGLE:
        return "triangle";
    case Geometry::SQUARE:
        return "quad";
    case Geometry::TETRAHEDRON:
        return "tet";
    case Geometry::PRISM:
        return "prism";
    default:
        return "hex";
    }
}

/// Σ of the element (or boundary-element) matrices of the integrators, each element block
/// transformed to the global frame and scattered with signs.
inline std::unique_ptr<SparseMatrix> AssembleSquare(FiniteElementSpace& fes,
                                                    const std::vector<BilinearFormIntegrator*>& integs,
                                                    bool boundary = false) {
    auto A = std::make_unique<SparseMatrix>(fes.GetVSize());
    Mesh* mesh = fes.GetMesh();
    Array<int> vdofs;
    DofTransformation dt;
    DenseMatrix elmat, sum;
    // The flag switches element, dof list and transformation together; mixing a boundary element
    // with a volume transformation would integrate over the wrong domain.
    const int n = boundary ? fes.GetNBE() : fes.GetNE();
    for (int e = 0; e < n; e++) {
        const FiniteElement* fe = boundary ? fes.GetBE(e) : fes.GetFE(e);
        ElementTransformation* T;
        if (boundary) {
            fes.GetBdrElementVDofs(e, vdofs, dt);
            T = mesh->GetBdrElementTransformation(e);
        } else {
            fes.GetElementVDofs(e, vdofs, dt);
            T = mesh->GetElementTransformation(e);
        }
        // The block is sized from the dof list, so each integrator has to return a matrix of that
        // size. With an empty integrator list, zero blocks are scattered.
        sum.SetSize(vdofs.Size());
        sum = 0.0;
        for (auto* integ : integs) {
            integ->AssembleElementMatrix(*fe, *T, elmat);
            sum += elmat;
        }
        // The transformation is linear, so it is applied once to the sum instead of once per
        // integrator. It has to come before the scatter, because after that the entries of
        // different elements are mixed.
        dt.TransformDual(sum);
        A->AddSubMatrix(vdofs, vdofs, sum, 0);
    }
    A->Finalize(0);
    return A;
}

/// Rows: test dofs, columns: trial dofs.
inline std::unique_ptr<SparseMatrix> AssembleMixed(FiniteElementSpace& trial, FiniteElementSpace& test,
                                                   BilinearFormIntegrator& integ) {
    // Both spaces must live on the same mesh: the loop takes the mesh and the element count from
    // the trial space and uses the same element index in the test space.
    auto A = std::make_unique<SparseMatrix>(test.GetVSize(), trial.GetVSize());
    Mesh* mesh = trial.GetMesh();
    Array<int> tr_vdofs, te_vdofs;
    DofTransformation tr_dt, te_dt;
    DenseMatrix elmat;
    for (int e = 0; e < trial.GetNE(); e++) {
        trial.GetElementVDofs(e, tr_vdofs, tr_dt);
        test.GetElementVDofs(e, te_vdofs, te_dt);
        integ.AssembleElementMatrix2(*trial.GetFE(e), *test.GetFE(e), *mesh->GetElementTransformation(e),
                                     elmat);
        // Rows carry test dofs, so the test transformation acts on each column of the block and
        // the trial transformation on each row. Swapping them would apply a transformation of the
        // wrong size whenever the spaces differ.
        te_dt.TransformDualCols(elmat);
        tr_dt.TransformDualRows(elmat);
        A->AddSubMatrix(te_vdofs, tr_vdofs, elmat, 0);
    }
    A->Finalize(0);
    return A;
}

/// A discrete operator: local matrices set (not summed), as T_range·G·T_domain⁻¹.
inline std::unique_ptr<SparseMatrix> AssembleDiscrete(FiniteElementSpace& dom, FiniteElementSpace& ran,
                                                      BilinearFormIntegrator& interp) {
    auto A = std::make_unique<SparseMatrix>(ran.GetVSize(), dom.GetVSize());
    Mesh* mesh = dom.GetMesh();
    Array<int> d_vdofs, r_vdofs;
    DofTransformation d_dt, r_dt;
    DenseMatrix elmat;
    for (int e = 0; e < dom.GetNE(); e++) {
        dom.GetElementVDofs(e, d_vdofs, d_dt);
        ran.GetElementVDofs(e, r_vdofs, r_dt);
        interp.AssembleElementMatrix2(*dom.GetFE(e), *ran.GetFE(e), *mesh->GetElementTransformation(e),
                                      elmat);
        // The output of an interpolator is a set of dof values, not of integrals against basis
        // functions, so the range side uses the primal transformation.
        r_dt.TransformPrimal(elmat);
        // The dual transformation of a row r gives T⁻ᵀ rᵀ, which is the same as multiplying the
        // block by T_domain⁻¹ from the right.
        d_dt.TransformDualRows(elmat);
        // Neighbouring elements compute the same entry for a shared dof. Setting it keeps one
        // copy; adding would count an edge shared by two triangles twice.
        A->SetSubMatrix(r_vdofs, d_vdofs, elmat, 0);
    }
    A->Finalize(0);
    return A;
}

// Load vector of one integrator over the elements, or over the boundary elements when the flag is
// set. The result has one entry per vdof, and entries untouched by any element stay zero.
inline Vector AssembleLinear(FiniteElementSpace& fes, LinearFormIntegrator& lfi, bool boundary = false) {
    Vector b(fes.GetVSize());
    b = 0.0;
    Mesh* mesh = fes.GetMesh();
    Array<int> vdofs;
    DofTransformation dt;
    Vector elvect;
    const int n = boundary ? fes.GetNBE() : fes.GetNE();
    for (int e = 0; e < n; e++) {
        if (boundary) {
            fes.GetBdrElementVDofs(e, vdofs, dt);
            lfi.AssembleRHSElementVect(*fes.GetBE(e), *mesh->GetBdrElementTransformation(e), elvect);
        } else {
            fes.GetElementVDofs(e, vdofs, dt);
            lfi.AssembleRHSElementVect(*fes.GetFE(e), *mesh->GetElementTransformation(e), elvect);
        }
        // Load entries are integrals against basis functions, so they follow the dual rule, and
        // again before the signed scatter.
        dt.TransformDual(elvect);
        b.AddElementVector(vdofs, elvect);
    }
    return b;
}

// Expands the compressed row arrays, so A must be finalized first. Entries are added, so a column
// listed twice in a row sums up. Storage grows with height times width, which suits small test
// meshes only.
inline DenseMatrix ToDense(const SparseMatrix& A) {
    DenseMatrix D(A.Height(), A.Width());
    D = 0.0;
    const int* I = A.GetI();
    const int* J = A.GetJ();
    const double* V = A.GetData();
    for (int i = 0; i < A.Height(); i++)
        for (int k = I[i]; k < I[i + 1]; k++)
            D(i, J[k]) += V[k];
    return D;
}

/// Errors of a field against exact values: ‖u − u_h‖ and ‖D u − D u_h‖ in L2 with D the curl
/// (ND) or the divergence (RT); D u may be empty (not measured).
struct FieldErrors {
    double field = 0.0;
    double deriv = 0.0;
};

// Adds up squared pointwise differences by quadrature over the mesh and takes the roots at the
// end. The order selects the rule for each element's geometry, so it should be high enough for the
// square of the error. The exact functions receive physical coordinates and must fill a vector
// that is already sized.
inline FieldErrors ComputeErrors(const GridFunction& u, const VecFn& exact, const VecFn& dexact, int order) {
    const FiniteElementSpace& fes = *u.FESpace();
    Mesh* mesh = fes.GetMesh();
    const int sdim = mesh->SpaceDimension();
    FieldErrors err;
    IsoparametricTransformation T;
    Vector x(sdim), val, ex(sdim), d, dex;
    for (int e = 0; e < mesh->GetNE(); e++) {
        mesh->GetElementTransformation(e, &T);
        const IntegrationRule& ir = IntRules.Get(T.GetGeometryType(), order);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            // The weight and the field values below are evaluated at the point stored in T, so it
            // has to be set first.
            T.SetIntPoint(&ip);
            // The absolute value keeps the volume factor positive on an element whose Jacobian
            // determinant is negative.
            const double w = ip.weight * std::fabs(T.Weight());
            T.Transform(ip, x);
            u.GetVectorValue(T, ip, val);
            exact(x, ex);
            for (int c = 0; c < sdim; c++)
                err.field += w * (val(c) - ex(c)) * (val(c) - ex(c));
            // An empty function object tests false; deriv then stays 0, which means not measured
            // rather than exact.
            if (!dexact) continue;
            // The map type of the element decides: H_CURL fields are compared by curl, and any
            // other field is treated as having a divergence.
            if (fes.GetFE(e)->GetMapType() == FiniteElement::H_CURL) {
                u.GetCurl(T, d);
            } else {
                d.SetSize(1);
                d(0) = u.GetDivergence(T);
            }
            // Sized to match the computed derivative, so dexact fills one value for a divergence
            // and as many as GetCurl returned for a curl.
            dex.SetSize(d.Size());
            dexact(x, dex);
            for (int c = 0; c < d.Size(); c++)
                err.deriv += w * (d(c) - dex(c)) * (d(c) - dex(c));
        }
    }
    // Until here both members hold sums of squares over all elements; taking roots per element
    // would not give the global norm.
    err.field = std::sqrt(err.field);
    err.deriv = std::sqrt(err.deriv);
    return err;
}

/// ∫ f q for the scalar space fes (one component), with a rule of the given order.
inline Vector ScalarLoad(FiniteElementSpace& fes, Coefficient& f, int order) {
    Vector b(fes.GetVSize());
    b = 0.0;
    Mesh* mesh = fes.GetMesh();
    IsoparametricTransformation T;
    Array<int> vdofs;
    Vector shape, elvect;
    for (int e = 0; e < fes.GetNE(); e++) {
        const FiniteElement& fe = *fes.GetFE(e);
        mesh->GetElementTransformation(e, &T);
        fes.GetElementVDofs(e, vdofs);
        // One entry per scalar dof, which matches the dof list only while the space has a single
        // component.
        elvect.SetSize(fe.GetDof());
        elvect = 0.0;
        const IntegrationRule& ir = IntRules.Get(fe.GetGeomType(), order);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            T.SetIntPoint(&ip);
            // Physical shape values include the scaling of the element's map type, so the sum is
            // an integral over the physical element.
            fe.CalcPhysShape(T, shape);
            elvect.Add(ip.weight * std::fabs(T.Weight()) * f.Eval(T, ip), shape);
        }
        b.AddElementVector(vdofs, elvect);
    }
    return b;
}

/// ‖u − u_h‖ in L2 of a scalar field.
inline double ScalarL2Error(const GridFunction& u, Coefficient& exact, int order) {
    // The squares are summed over the whole mesh and rooted once. Both the discrete and the exact
    // value are taken at the same T and ip, so their difference is pointwise.
    Mesh* mesh = u.FESpace()->GetMesh();
    IsoparametricTransformation T;
    double err = 0.0;
    for (int e = 0; e < mesh->GetNE(); e++) {
        mesh->GetElementTransformation(e, &T);
        const IntegrationRule& ir = IntRules.Get(T.GetGeometryType(), order);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            T.SetIntPoint(&ip);
            const double d = u.GetValue(T, ip) - exact.Eval(T, ip);
            err += ip.weight * std::fabs(T.Weight()) * d * d;
        }
    }
    return std::sqrt(err);
}

// The order p counts from 1 for both families: p = 1 gives ND of order 1 or RT of order 0, the
// lowest of each.
inline std::unique_ptr<FiniteElementCollection> MakeVectorCollection(bool nd, int p, int dim) {
    if (nd) return std::make_unique<ND_FECollection>(p, dim);
    return std::make_unique<RT_FECollection>(p - 1, dim);
}

} // namespace fem::test
