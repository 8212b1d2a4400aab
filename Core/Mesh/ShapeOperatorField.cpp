/*
 * Builds a tensor field describing how the surfaces normal to a vector field bend, and splits a
 * single such tensor into principal curvatures and directions. The constructor checks the source,
 * creates the target space and passes a short-lived coefficient to project, which evaluates the
 * tensor at the nodes of one element after another and replaces values at nodes where the source
 * nearly vanishes. Later evaluations go through a coefficient over the stored field, so they no
 * longer touch the source. The decomposition does not depend on the field object and works on the
 * one point it is given.
 */
#include "Core/Mesh/ShapeOperatorField.hpp"

#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/general/error.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ostrel {

namespace {

/// S = P Gs P / |v| of the source at a point; zero where |v| < 1e-15. Reads only the source.
class ShapeOperatorCoefficient : public VectorEngine<ShapeOperatorCoefficient> {
public:
    explicit ShapeOperatorCoefficient(fem::GridFunction const& source)
        : VectorEngine<ShapeOperatorCoefficient>(9), source(&source) {}

    // The returned length is dropped here, so a degenerate point shows up just as a zero tensor.
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        evaluate(V, T, ip, 1e-15);
    }

    /// As above with the floor `floor` on |v| below which S is set to zero; returns |v|.
    double evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip,
                    double floor) const {
        V.SetSize(9);
        // Clearing first means the early return below leaves a zero tensor.
        V = 0.0;
        fem::Vector v;
        source->GetVectorValue(T.ElementNo, ip, v);
        const double f = v.Norml2();
        // The negated test also catches a NaN length, which goes back to the caller with V still
        // zero.
        if (!(f >= floor)) return f;
        double n[3];
        for (int i = 0; i < 3; ++i)
            n[i] = v(i) / f;
        // The gradient is taken at the transformation's current point, so the point has to be set
        // before GetVectorGradient.
        T.SetIntPoint(&ip);
        fem::DenseMatrix G;
        source->GetVectorGradient(T, G);
        double Gs[3][3], w[3] = {0.0, 0.0, 0.0};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                Gs[i][j] = 0.5 * (G(i, j) + G(j, i));
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                w[i] += Gs[i][j] * n[j];
        const double s = n[0] * w[0] + n[1] * w[1] + n[2] * w[2];
        // This is P Gs P multiplied out, with w = Gs n and s = n·Gs n. For the radial field v = x
        // at |x| = 2, Gs = I, w = n and s = 1, so S = (I - n nᵀ) / 2 and both curvatures are 1/2.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                V(3 * i + j) = (Gs[i][j] - n[i] * w[j] - w[i] * n[j] + n[i] * n[j] * s) / f;
        return f;
    }

private:
    fem::GridFunction const* source; // not owned; used only while the field is built
};

/// |v| below this fraction of its largest nodal value in an element leaves the normal undetermined.
constexpr double degenerate_fraction = 1e-3;

/// Nodal interpolation of S, element by element. Where the source nearly vanishes at a node while it
/// does not over the element (an element with several faces on a level set of the potential, whose
/// gradient is then zero along the line where those faces meet), S = P Gs P / |v| is undetermined
/// there and would blow up; such a node takes S from the element's centre, or, where the centre is
/// degenerate too, the mean over the element's sound nodes.
void project(ShapeOperatorCoefficient const& coefficient, fem::FiniteElementSpace& space, fem::Mesh& mesh,
             fem::GridFunction& field) {
    fem::Array<int> vdofs;
    fem::Vector values, V;
    std::vector<double> norms;
    for (int e = 0; e < space.GetNE(); ++e) {
        const fem::FiniteElement& fe = *space.GetFE(e);
        const fem::IntegrationRule& nodes = fe.GetNodes();
        const int nd = nodes.GetNPoints();
        space.GetElementVDofs(e, vdofs);
        // The values are filled as nine blocks of nd entries, one block per tensor component, so
        // the dof list must have exactly that length for SetSubVector to match them up.
        FEM_VERIFY(vdofs.Size() == 9 * nd, "ShapeOperatorField: element " << e << " has " << vdofs.Size()
                                                                          << " dofs, expected " << 9 * nd);
        fem::ElementTransformation& T = *mesh.GetElementTransformation(e);
        values.SetSize(9 * nd);
        norms.assign(static_cast<std::size_t>(nd), 0.0);
        double largest = 0.0;
        for (int k = 0; k < nd; ++k) {
            const fem::IntegrationPoint& ip = nodes.IntPoint(k);
            T.SetIntPoint(&ip);
            const double f = coefficient.evaluate(V, T, ip, 1e-15);
            // A NaN or infinite length counts as zero: it cannot raise the threshold, and its node
            // is replaced once another node has a usable length.
            norms[static_cast<std::size_t>(k)] = std::isfinite(f) ? f : 0.0;
            largest = std::max(largest, norms[static_cast<std::size_t>(k)]);
            for (int c = 0; c < 9; ++c)
                values(nd * c + k) = V(c);
        }
        // The threshold is relative to the element: lengths 2, 1 and 0.001 give 0.002, so the
        // third node is replaced. If the source is zero at all nodes, the threshold is 0, no node
        // lies below it, and the zero tensors from evaluate stay.
        const double floor = degenerate_fraction * largest;
        bool degenerate = false;
        for (int k = 0; k < nd; ++k)
            degenerate = degenerate || norms[static_cast<std::size_t>(k)] < floor;
        if (degenerate) {
            fem::Vector fill(9);
            const fem::IntegrationPoint& centre = fem::Geometries.GetCenter(fe.GetGeomType());
            T.SetIntPoint(&centre);
            // The centre must pass the same threshold, and at least 1e-15. The negated comparison
            // sends a NaN length to the mean as well.
            if (!(coefficient.evaluate(fill, T, centre, std::max(floor, 1e-15)) >= std::max(floor, 1e-15))) {
                fill = 0.0;
                int sound = 0;
                // Nodes are replaced in a later loop, so the mean uses computed values alone. It
                // has at least one contributor, because the node with the largest length exceeds a
                // thousandth of itself.
                for (int k = 0; k < nd; ++k) {
                    if (norms[static_cast<std::size_t>(k)] < floor) continue;
                    ++sound;
                    for (int c = 0; c < 9; ++c)
                        fill(c) += values(nd * c + k);
                }
                fill *= 1.0 / std::max(sound, 1);
            }
            for (int k = 0; k < nd; ++k)
                if (norms[static_cast<std::size_t>(k)] < floor)
                    for (int c = 0; c < 9; ++c)
                        values(nd * c + k) = fill(c);
        }
        // Entries of nodes shared between elements are overwritten, so the element visited last
        // decides their value.
        field.SetSubVector(vdofs, values);
    }
}

} // namespace

ShapeOperatorField::ShapeOperatorField(fem::GridFunction const& source) {
    const fem::FiniteElementSpace* fes = source.FESpace();
    FEM_VERIFY(fes != nullptr, "ShapeOperatorField: the source field has no space");
    fem::Mesh* mesh = const_cast<fem::FiniteElementSpace*>(fes)->GetMesh();
    FEM_VERIFY(mesh->Dimension() == 3 && mesh->SpaceDimension() == 3,
               "ShapeOperatorField: the source's mesh has dimension "
                   << mesh->Dimension() << " in space dimension " << mesh->SpaceDimension()
                   << ", expected 3 and 3");
    // Vector-valued shape functions already carry the three space components, so such a source has
    // 1 · 3 = 3 components with VDim 1, while scalar elements need VDim 3. The element count is
    // tested first because an empty mesh has no element 0.
    const bool vector_elements =
        mesh->GetNE() > 0 && fes->GetFE(0)->GetRangeType() == fem::FiniteElement::VECTOR;
    const int components = vector_elements ? fes->GetVDim() * mesh->SpaceDimension() : fes->GetVDim();
    FEM_VERIFY(components == 3,
               "ShapeOperatorField: the source has " << components << " components, expected 3");
    const int p = fes->GetMaxElementOrder();
    space =
        std::make_unique<FeSpaceHOne>(mesh, p, 3, 9, fem::BasisType::GaussLobatto, fem::Ordering::byNODES);
    field = std::make_unique<fem::GridFunction>(space.get());
    ShapeOperatorCoefficient coefficient(source);
    project(coefficient, *space, *mesh, *field);
    fem::Vector tdofs;
    // The round trip through the true dofs recomputes dependent dofs, such as those at hanging
    // nodes, from the independent ones, so the field conforms to its space after the element-wise
    // writes.
    field->GetTrueDofs(tdofs);
    field->SetFromTrueDofs(tdofs);
}

// The field points to its space and therefore goes first. The destructor is defined here because
// the header merely declares FeSpaceHOne, and unique_ptr needs the complete type to delete it.
ShapeOperatorField::~ShapeOperatorField() {
    field.reset();
    space.reset();
}

std::shared_ptr<fem::VectorCoefficient> ShapeOperatorField::getCoefficient() const {
    return std::make_shared<FastVectorGridFunctionCoefficient>(field.get());
}

// Requires n of unit length and S symmetric: the mixed term is formed once, as t1·S t2, and parts
// of S along n drop out because both frame vectors are tangent.
void decompose_shape_operator(FixedVector const& n, fem::DenseMatrix const& S, PrincipalFrame& out) {
    FEM_VERIFY(S.Height() == 3 && S.Width() == 3, "decompose_shape_operator: the shape operator is "
                                                      << S.Height() << " x " << S.Width()
                                                      << ", expected 3 x 3");
    out.normal = n;
    int k = 0;
    for (int i = 1; i < 3; ++i)
        if (std::abs(n(i)) < std::abs(n(k))) k = i;
    double t1[3], t2[3];
    // Projects axis k onto the tangent plane. With the smallest component of a unit normal, the
    // squared length 1 - n(k)² is at least 2/3, so the division below is well conditioned. For n =
    // (0, 0, 1), k = 0, t1 = (1, 0, 0) and t2 = (0, 1, 0).
    for (int i = 0; i < 3; ++i)
        t1[i] = (i == k ? 1.0 : 0.0) - n(k) * n(i);
    const double len2 = t1[0] * t1[0] + t1[1] * t1[1] + t1[2] * t1[2];
    if (len2 > 0.0) {
        const double len = std::sqrt(len2);
        for (double& t : t1)
            t /= len;
    }
    t2[0] = n(1) * t1[2] - n(2) * t1[1];
    t2[1] = n(2) * t1[0] - n(0) * t1[2];
    t2[2] = n(0) * t1[1] - n(1) * t1[0];
    const auto form = [&](const double* a, const double* b) {
        double r = 0.0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                r += a[i] * S(i, j) * b[j];
        return r;
    };
    const double a11 = form(t1, t1), a12 = form(t1, t2), a22 = form(t2, t2);
    // Using atan2 picks the angle of the larger curvature and copes with a11 = a22. For a11 = 1,
    // a22 = 3, a12 = 0 it gives theta = π/2, so direction1 is t2, matching kappa1 = 2 + 1 = 3.
    const double theta = 0.5 * std::atan2(2.0 * a12, a11 - a22);
    const double c = std::cos(theta), s = std::sin(theta);
    const double half = 0.5 * (a11 - a22);
    const double r = std::sqrt(half * half + a12 * a12), m = 0.5 * (a11 + a22);
    // Since r is never negative, kappa1 ≥ kappa2 holds without a swap.
    out.kappa1 = m + r;
    out.kappa2 = m - r;
    out.direction1 = FixedVector(c * t1[0] + s * t2[0], c * t1[1] + s * t2[1], c * t1[2] + s * t2[2]);
    out.direction2 = FixedVector(-s * t1[0] + c * t2[0], -s * t1[1] + c * t2[1], -s * t1[2] + c * t2[2]);
}

} // namespace ostrel
