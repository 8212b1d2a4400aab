/*
 * Computes geometric measures of one element: its curvature, its volume and its aspect ratio. The
 * volume and aspect ratio move the caller's transformation to points of their own, so each holds a
 * guard that puts the earlier point back on return. The curvature instead builds a fresh map from
 * the element number and leaves the caller's alone. Nothing is cached: each evaluation repeats the
 * whole computation.
 */
#include "Core/Coefficients/CffMeshInformation.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/intrules.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel {
namespace {

/// The integration point a transformation is positioned at (null when none is set), read without the
/// library's check so that a caller that positioned nothing gets nothing back.
struct IntPointAccess : fem::ElementTransformation {
    // The member pointer is named through the derived struct, which gives access to a protected
    // member, yet its type belongs to the base, so it applies to any transformation.
    static fem::IntegrationPoint const* of(fem::ElementTransformation const& T) {
        return T.*(&IntPointAccess::IntPoint);
    }
};

/// Puts the transformation back on the caller's integration point when a computation that moved it ends.
class IntPointGuard {
public:
    // Only the pointer is kept, so the caller's point must outlive the guard. With no point set
    // beforehand, the transformation stays at the last one used.
    explicit IntPointGuard(fem::ElementTransformation& T) : T(T), saved(IntPointAccess::of(T)) {}
    ~IntPointGuard() {
        if (saved) T.SetIntPoint(saved);
    }
    IntPointGuard(IntPointGuard const&) = delete;
    IntPointGuard& operator=(IntPointGuard const&) = delete;

private:
    fem::ElementTransformation& T;
    fem::IntegrationPoint const* saved; // the caller's point, not owned
};

/// Curvature of one element given its isoparametric map and its nodal element.
double curvatureOf(fem::Mesh const& mesh, fem::IsoparametricTransformation& T,
                   fem::FiniteElement const* nodal) {
    if (!nodal || nodal->GetOrder() < 2) return 0.0;
    int const g = T.GetGeometryType();
    int const d = mesh.SpaceDimension();
    // The collection owns the element that `first` points to, so it must live until the last
    // CalcShape.
    fem::H1_FECollection const linear(1, fem::Geometry::Dimension[g], fem::BasisType::GaussLobatto);
    fem::FiniteElement const* first = linear.FiniteElementForGeometry(static_cast<fem::Geometry::Type>(g));
    if (!first) return 0.0;

    fem::IntegrationRule const* vertices = fem::Geometries.GetVertices(g);
    int const nv = vertices->GetNPoints();
    // Column v holds vertex v, so multiplying by the first-order shape values blends the vertices
    // into the straight-sided position. The vertex order must match that of the shape functions.
    fem::DenseMatrix X(d, nv);
    fem::Vector x(d);
    for (int v = 0; v < nv; ++v) {
        T.Transform(vertices->IntPoint(v), x);
        for (int r = 0; r < d; ++r)
            X(r, v) = x(r);
    }

    double const h = mesh.GetElementSize(&T, 0);
    // Written as a negation so that a NaN size is turned away along with zero and negative ones.
    if (!(h > 0.0)) return 0.0;

    fem::Vector shape(first->GetDof());
    fem::Vector straight(d);
    double largest = 0.0;
    fem::IntegrationRule const& nodes = nodal->GetNodes();
    for (int i = 0; i < nodes.GetNPoints(); ++i) {
        fem::IntegrationPoint const& xi = nodes.IntPoint(i);
        first->CalcShape(xi, shape);
        X.Mult(shape, straight);
        T.Transform(xi, x);
        double squared = 0.0;
        for (int r = 0; r < d; ++r)
            squared += (x(r) - straight(r)) * (x(r) - straight(r));
        largest = std::max(largest, squared);
    }
    // Squares are compared in the loop and one root is taken here: a largest offset of 0.1 with h
    // = 2 gives 0.05.
    return std::sqrt(largest) / h;
}

} // namespace

double elementCurvature(fem::Mesh const& mesh, int e) {
    fem::GridFunction const* nodes = mesh.GetNodes();
    if (!nodes) return 0.0;
    fem::IsoparametricTransformation T;
    mesh.GetElementTransformation(e, &T);
    return curvatureOf(mesh, T, nodes->FESpace()->GetFE(e));
}

double elementCurvature(fem::ElementTransformation const& T) {
    fem::Mesh const* mesh = T.mesh;
    if (!mesh || !mesh->GetNodes()) return 0.0;
    fem::FiniteElementSpace const* space = mesh->GetNodes()->FESpace();
    if (T.ElementType == fem::ElementTransformation::ELEMENT) {
        if (T.ElementNo < 0 || T.ElementNo >= mesh->GetNE()) return 0.0;
        return elementCurvature(*mesh, T.ElementNo);
    }
    if (T.ElementType == fem::ElementTransformation::BDR_ELEMENT) {
        if (T.ElementNo < 0 || T.ElementNo >= mesh->GetNBE()) return 0.0;
        fem::IsoparametricTransformation boundary;
        mesh->GetBdrElementTransformation(T.ElementNo, &boundary);
        return curvatureOf(*mesh, boundary, space->GetBE(T.ElementNo));
    }
    return 0.0;
}

namespace MeshInformation {

Dimension CffCellVolume::getDimension() const {
    Dimension volume;
    volume.length = 3;
    return volume;
}

double CffCellVolume::of(fem::ElementTransformation& T) {
    IntPointGuard const guard(T);
    fem::IntegrationRule const& rule = fem::IntRules.Get(T.GetGeometryType(), T.Order());
    double volume = 0.0;
    for (int i = 0; i < rule.GetNPoints(); ++i) {
        fem::IntegrationPoint const& ip = rule.IntPoint(i);
        // Must come before Weight(), which is taken at the current point. A flat 2 by 3 rectangle
        // has weight 6 throughout, and the rule's weights on the unit square sum to 1, giving 6.
        T.SetIntPoint(&ip);
        volume += ip.weight * T.Weight();
    }
    return volume;
}

double CffCellAspectRatio::of(fem::ElementTransformation& T) {
    IntPointGuard const guard(T);
    T.SetIntPoint(&fem::IntRules.Get(T.GetGeometryType(), 1).IntPoint(0));
    fem::DenseMatrix const& J = T.Jacobian();
    fem::DenseMatrix M;
    // JᵀJ is square and symmetric even when J is not square, as on a surface element in space.
    fem::MultAtB(J, J, M);
    fem::Vector eigenvalues;
    M.Eigenvalues(eigenvalues);
    double lo = eigenvalues(0), hi = eigenvalues(0);
    for (int k = 1; k < eigenvalues.Size(); ++k) {
        lo = std::min(lo, eigenvalues(k));
        hi = std::max(hi, eigenvalues(k));
    }
    // Eigenvalues are squared stretches, hence the root: 9 and 1 give 3. The floor keeps a
    // collapsed element finite: 1 and 0 give about 1e7.
    return std::sqrt(hi / std::max(lo, 1e-14));
}

} // namespace MeshInformation
} // namespace ostrel
