/*
 * Finds the directions in which an absorbing layer is stretched and hands out their damping
 * coefficients. The constructor groups the layer's outer boundary faces into smooth pieces: a
 * nearly flat piece becomes a planar slab, a curved one a conformal piece with the closed-form
 * potential of a spherical shell or a numerical one. The pieces are stored in directions, whose
 * index is the argument of the getters. The coefficients combine depth, normal, gradient and
 * curvature into rates at each point they are evaluated. Curved pieces have their damping tensor
 * checked before the constructor returns.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/pml/PmlStretchProfile.hpp"

#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Common/ApplicationException.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/ShapeOperatorField.hpp"
#include "Core/Mesh/SmoothHatFunction.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Models/Electromagnetics/Common/MagneticConstants.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

namespace {

using ostrel::Electromagnetics::eps0;

/// s = (x·n − offset)/thickness, clamped to [0, 1].
class PlanarDepth : public ostrel::ScalarEngine<PlanarDepth> {
public:
    // The normal must have length 1 and the thickness must be positive; buildStretchDirections
    // passes a normalised mean and has ruled out other thicknesses by then.
    PlanarDepth(FixedVector const& normal, double offset, double thickness)
        : normal(normal), offset(offset), thickness(thickness) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double x[3];
        fem::Vector X(x, 3);
        T.Transform(ip, X);
        // With normal (1, 0, 0), offset 1 and thickness 0.5, a point at x = 1.25 gives s = 0.5.
        // The clamp below keeps the slab inactive in layer elements beside the physical region,
        // where x·n is below the offset.
        double const s = (x[0] * normal(0) + x[1] * normal(1) + x[2] * normal(2) - offset) / thickness;
        return s > 1.0 ? 1.0 : (s < 0.0 ? 0.0 : s);
    }

private:
    FixedVector normal;
    double offset, thickness;
};

double evalScalar(fem::Coefficient const& c, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
    return const_cast<fem::Coefficient&>(c).Eval(T, ip);
}
void evalVector(fem::VectorCoefficient const& c, fem::Vector& v, fem::ElementTransformation& T,
                fem::IntegrationPoint const& ip) {
    const_cast<fem::VectorCoefficient&>(c).Eval(v, T, ip);
}

// Damping rate of one direction: a part that grows with the square of the depth plus a constant
// part that fades linearly. Division by ε₀ turns a conductivity in S/m into a rate in 1/s.
class ConformalDecayRate : public ostrel::ScalarEngine<ConformalDecayRate> {
public:
    ConformalDecayRate(std::shared_ptr<fem::Coefficient> depth, double gradedRate, double constantRate)
        : depth(std::move(depth)), gradedRate(gradedRate), constantRate(constantRate) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double const s = evalScalar(*depth, T, ip);
        // At s = 0 this is constantRate/ε₀, at s = 1 gradedRate/ε₀, and at s = 0.5 it is
        // (0.25·gradedRate + 0.5·constantRate)/ε₀.
        return (s * s * gradedRate + (1.0 - s) * constantRate) / eps0;
    }

private:
    std::shared_ptr<fem::Coefficient> depth;
    double gradedRate, constantRate;
};

// The velocity runs against the stretch normal with the same quadratic grading as the decay rate.
// It is zero wherever the depth is zero, so the direction drives nothing there.
class ConformalDriveVelocity : public ostrel::VectorEngine<ConformalDriveVelocity> {
public:
    ConformalDriveVelocity(std::shared_ptr<fem::Coefficient> depth,
                           std::shared_ptr<fem::VectorCoefficient> normal, double gradedRate)
        : VectorEngine(3), depth(std::move(depth)), normal(std::move(normal)), gradedRate(gradedRate) {}
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double const s = evalScalar(*depth, T, ip);
        evalVector(*normal, V, T, ip);
        V *= -(gradedRate * s * s) / eps0;
    }

private:
    std::shared_ptr<fem::Coefficient> depth;
    std::shared_ptr<fem::VectorCoefficient> normal;
    double gradedRate;
};

class NormalComponent : public ostrel::ScalarEngine<NormalComponent> {
public:
    NormalComponent(std::shared_ptr<fem::VectorCoefficient> normal, int component)
        : normal(std::move(normal)), component(component) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double v[3];
        fem::Vector V(v, 3);
        evalVector(*normal, V, T, ip);
        return v[component];
    }

private:
    std::shared_ptr<fem::VectorCoefficient> normal;
    int component;
};

// The four fields from which the damping of a curved piece is computed. The exact shell and the
// numerical potential fill the same set, so conformal_rates need not know which one is in use. The
// shape operator comes as nine values, row by row.
struct ConformalFields {
    std::shared_ptr<fem::Coefficient> potential;
    std::shared_ptr<fem::VectorCoefficient> normal;
    std::shared_ptr<fem::VectorCoefficient> shapeOperator;
    std::shared_ptr<fem::VectorCoefficient> gradient;
};

using Sphere = PmlStretchProfile::StretchDirection::Sphere;

/// x − c and its length at a point.
double offsetFrom(Sphere const& shell, fem::ElementTransformation& T, fem::IntegrationPoint const& ip,
                  double d[3]) {
    fem::Vector X(d, 3);
    T.Transform(ip, X);
    for (int k = 0; k < 3; ++k)
        d[k] -= shell.centre(k);
    return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

/// The exact fields of the harmonic potential of a spherical shell: what 0 selects, with φ clamped to
/// [0, 1] like the discrete potential; the gradient, normal and shape operator vanish at the centre.
class ShellPotential : public ostrel::ScalarEngine<ShellPotential> {
public:
    explicit ShellPotential(Sphere shell) : shell(shell) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double d[3];
        double const r = offsetFrom(shell, T, ip, d);
        if (!(r > 0.0)) return 0.0;
        // φ solves Laplace's equation between the spheres, with 0 on the inner and 1 on the outer.
        // For radii 1 and 2, a point at r = 4/3 gives (1 − 0.75)/(1 − 0.5) = 0.5, although it lies
        // only a third of the way out.
        double const phi = (1.0 / shell.inner - 1.0 / r) / (1.0 / shell.inner - 1.0 / shell.outer);
        return phi > 1.0 ? 1.0 : (phi < 0.0 ? 0.0 : phi);
    }

private:
    Sphere shell;
};

class ShellVectorField : public ostrel::VectorEngine<ShellVectorField> {
public:
    enum class Kind { Gradient, Normal, ShapeOperator };
    ShellVectorField(Sphere shell, Kind kind)
        : VectorEngine(kind == Kind::ShapeOperator ? 9 : 3), shell(shell), kind(kind) {}
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        V.SetSize(kind == Kind::ShapeOperator ? 9 : 3);
        // Zeroing first means the early return at the centre leaves a zero vector, which
        // conformal_rates recognises as a missing normal.
        V = 0.0;
        double d[3];
        double const r = offsetFrom(shell, T, ip, d);
        if (!(r > 0.0)) return;
        double const n[3] = {d[0] / r, d[1] / r, d[2] / r};
        if (kind == Kind::ShapeOperator) {
            // The shape operator of a sphere is (I − n nᵀ)/r: curvature 1/r in the tangential
            // directions and 0 along the normal. For r = 2 and n = (1, 0, 0) it is diag(0, 0.5,
            // 0.5).
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    V(3 * i + j) = ((i == j ? 1.0 : 0.0) - n[i] * n[j]) / r;
            return;
        }
        // The gradient's length is dφ/dr. For radii 1 and 2 it falls from 2 on the inner sphere to
        // 0.5 on the outer one.
        double const length =
            kind == Kind::Normal ? 1.0 : 1.0 / (r * r * (1.0 / shell.inner - 1.0 / shell.outer));
        for (int k = 0; k < 3; ++k)
            V(k) = length * n[k];
    }

private:
    Sphere shell;
    Kind kind;
};

struct ConformalRates {
    double sigma = 0.0;
    double sigmaBarMax = 0.0;
    FixedVector firstTangent, secondTangent, normal;
};

/// The tangential and normal rates and the principal frame at a point; false where the normal vanishes.
bool conformal_rates(ConformalFields const& f, fem::ElementTransformation& T, fem::IntegrationPoint const& ip,
                     ConformalRates& rates, double scale) {
    FixedVector n;
    evalVector(*f.normal, n, T, ip);
    // A usable normal has a length near 1, so half of that tells it from a vanished one before a
    // frame is built on it.
    if (std::sqrt(n * n) < 0.5) return false;
    double s[9];
    fem::Vector S(s, 9);
    evalVector(*f.shapeOperator, S, T, ip);
    fem::DenseMatrix M(3, 3);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            M(r, c) = s[3 * r + c];
    ostrel::PrincipalFrame frame;
    ostrel::decompose_shape_operator(n, M, frame);
    double const phi = evalScalar(*f.potential, T, ip);
    double g[3];
    fem::Vector G(g, 3);
    evalVector(*f.gradient, G, T, ip);
    double const gradient = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    // Both rates start from zero where φ = 0. With φ = 1, a gradient of 0.5 and kappa1 = 0.5,
    // sigma is 0.5·scale/ε₀ and sigmaBarMax a third of it. Their ratio is kappa1·φ/(3·gradient),
    // so the normal rate overtakes the tangential one when the curvature is large against the
    // gradient.
    rates.sigma = scale * phi * phi * gradient / eps0;
    rates.sigmaBarMax = frame.kappa1 * scale * phi * phi * phi / (3.0 * eps0);
    rates.firstTangent = frame.direction1;
    rates.secondTangent = frame.direction2;
    rates.normal = frame.normal;
    return true;
}

/// A curved piece has the discrete potential or the exact one of a spherical shell.
bool isCurvedPiece(PmlStretchProfile::StretchDirection const& d) {
    return d.hat != nullptr || d.sphere.has_value();
}

ConformalFields conformalFieldsOf(PmlStretchProfile::StretchDirection const& d) {
    ConformalFields f;
    // The sphere is tested first because a recognised shell has no hat. The piece must be curved,
    // since the path below dereferences hat.
    if (d.sphere) {
        using Kind = ShellVectorField::Kind;
        f.potential = std::make_shared<ShellPotential>(*d.sphere);
        f.normal = std::make_shared<ShellVectorField>(*d.sphere, Kind::Normal);
        f.shapeOperator = std::make_shared<ShellVectorField>(*d.sphere, Kind::ShapeOperator);
        f.gradient = std::make_shared<ShellVectorField>(*d.sphere, Kind::Gradient);
        return f;
    }
    f.potential = d.hat->getPotentialCoefficient();
    f.normal = d.hat->getNormalCoefficient();
    f.shapeOperator = d.shapeOperator->getCoefficient();
    // This coefficient holds a pointer into the piece's own SmoothHatFunction, so the returned
    // fields may be evaluated only while that piece exists.
    f.gradient = std::make_shared<ostrel::FastVectorGridFunctionCoefficient>(&d.hat->getGradient());
    return f;
}

// One Cartesian entry of the 3×3 damping tensor: sigma along both tangents and sigmaBarMax along
// the normal. Each entry works out the complete frame and rates again at each point, so the nine
// need no shared state. Where the normal vanishes the entry is zero.
class ConformalTensorEntry : public ostrel::ScalarEngine<ConformalTensorEntry> {
public:
    ConformalTensorEntry(ConformalFields fields, int row, int column, double scale)
        : fields(std::move(fields)), row(row), column(column), scale(scale) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        ConformalRates r;
        if (!conformal_rates(fields, T, ip, r, scale)) return 0.0;
        return r.sigma * (r.firstTangent(row) * r.firstTangent(column) +
                          r.secondTangent(row) * r.secondTangent(column)) +
               r.sigmaBarMax * r.normal(row) * r.normal(column);
    }

private:
    ConformalFields fields;
    int row, column;
    double scale;
};

struct TerminationFace {
    std::int64_t id = 0;
    FixedVector normal;
    std::vector<std::int64_t> edges;
    std::vector<FixedVector> vertices;
};

// Disjoint sets over the indices 0 … n − 1, used to merge wall faces into smooth pieces. Each set
// is a tree whose root is its own parent and stands for the set; find also flattens the path it
// walked.
struct UnionFind {
    std::vector<int> parent, rank;
    explicit UnionFind(int n) : parent(static_cast<std::size_t>(n)), rank(static_cast<std::size_t>(n), 0) {
        for (int i = 0; i < n; ++i)
            parent[static_cast<std::size_t>(i)] = i;
    }
    int find(int i) {
        int root = i;
        while (parent[static_cast<std::size_t>(root)] != root)
            root = parent[static_cast<std::size_t>(root)];
        while (parent[static_cast<std::size_t>(i)] != root) {
            int const next = parent[static_cast<std::size_t>(i)];
            parent[static_cast<std::size_t>(i)] = root;
            i = next;
        }
        return root;
    }
    void unite(int a, int b) {
        a = find(a);
        b = find(b);
        if (a == b) return;
        auto& ra = rank[static_cast<std::size_t>(a)];
        auto& rb = rank[static_cast<std::size_t>(b)];
        // The shallower tree goes under the deeper one to keep paths short. Only a tie raises the
        // rank: uniting two single indices gives a root of rank 1.
        if (ra < rb) {
            parent[static_cast<std::size_t>(a)] = b;
        } else {
            parent[static_cast<std::size_t>(b)] = a;
            if (ra == rb) ++ra;
        }
    }
};

double dot(double const* x, FixedVector const& n) {
    return x[0] * n(0) + x[1] * n(1) + x[2] * n(2);
}

/// x − c.
FixedVector difference(double const* x, FixedVector const& c) {
    return FixedVector(x[0] - c(0), x[1] - c(1), x[2] - c(2));
}

/// The least-squares sphere |x − c| = R through points (|x|² = 2c·x + k, R² = k + |c|²); nothing when the
/// points do not determine one or one lies further than 1e-6 R from it.
std::optional<std::pair<FixedVector, double>> fitSphere(std::vector<FixedVector> const& points) {
    if (points.size() < 4) return std::nullopt;
    fem::DenseMatrix A(4, 4);
    fem::Vector b(4), u(4);
    A = 0.0;
    b = 0.0;
    // Each point adds its row (2x, 2y, 2z, 1) to the normal equations A u = b, where u holds the
    // centre and k. A vertex shared by several wall faces occurs once for each of them and simply
    // weighs more.
    for (FixedVector const& x : points) {
        double const row[4] = {2.0 * x(0), 2.0 * x(1), 2.0 * x(2), 1.0};
        double const rhs = x * x;
        for (int i = 0; i < 4; ++i) {
            b(i) += row[i] * rhs;
            for (int j = 0; j < 4; ++j)
                A(i, j) += row[i] * row[j];
        }
    }
    // Points in one plane make the determinant zero. The threshold scales with the fourth power of
    // the largest entry, since a 4×4 determinant sums products of four entries; the negated form
    // refuses NaN as well.
    if (!(std::abs(A.Det()) > 1e-14 * std::pow(A.MaxMaxNorm(), 4))) return std::nullopt;
    fem::DenseMatrixInverse const inverse(&A);
    inverse.Mult(b, u);
    FixedVector const c(u(0), u(1), u(2));
    // For a sphere of radius 2 about (1, 0, 0), k is 4 − 1 = 3 and R² is 3 + 1 = 4.
    double const R2 = u(3) + c * c;
    if (!(R2 > 0.0) || !std::isfinite(R2)) return std::nullopt;
    double const R = std::sqrt(R2);
    // A least-squares fit also exists for points that are not on a sphere, so each one must be
    // tested against the result.
    for (FixedVector const& x : points) {
        FixedVector const d = difference(x.GetData(), c);
        if (!(std::abs(std::sqrt(d * d) - R) <= 1e-6 * R)) return std::nullopt;
    }
    return std::pair{c, R};
}

/// The spherical shell of a curved wall piece, when its vertices lie on one sphere, the layer's inner face
/// (its vertices shared with the physical region) on a smaller concentric one, and every other boundary
/// face of the layer is radial (its normal at its centre orthogonal to x − c): the harmonic potential is
/// then exactly that of the shell. Checked on every process; any failure anywhere gives nothing.
std::optional<Sphere> recognizeSphericalShell(fem::Mesh& mesh, Marker const& marker,
                                              std::vector<FixedVector> const& wallVertices,
                                              std::set<std::int64_t> const& wallFaces,
                                              std::vector<char> const& physicalVertex) {
    auto const wall = fitSphere(wallVertices);
    // Failure is recorded rather than returned at once, because the GlobalMax at the end must be
    // reached whether or not the fit succeeded here.
    int failed = wall ? 0 : 1;
    Sphere shell;
    if (wall) {
        shell.centre = wall->first;
        shell.outer = wall->second;
        double const tolerance = 1e-6 * shell.outer;
        // The inner face: the vertices the layer shares with the physical region.
        std::vector<char> layerVertex(physicalVertex.size(), 0);
        for (int e = 0; e < mesh.GetNE(); ++e) {
            if (!marker.contains(mesh.GetAttribute(e))) continue;
            fem::Array<int> v;
            mesh.GetElementVertices(e, v);
            for (int k = 0; k < v.Size(); ++k)
                layerVertex[static_cast<std::size_t>(v[k])] = 1;
        }
        // If no vertex is shared, these start values survive, the inner radius becomes infinite
        // and the test below fails.
        double smallest = std::numeric_limits<double>::infinity(), largest = 0.0;
        for (std::size_t v = 0; v < physicalVertex.size(); ++v) {
            if (!physicalVertex[v] || !layerVertex[v]) continue;
            FixedVector const d = difference(mesh.GetVertex(static_cast<int>(v)), shell.centre);
            double const r = std::sqrt(d * d);
            smallest = std::min(smallest, r);
            largest = std::max(largest, r);
        }
        // The midpoint lies within the tolerance of all inner radii once their spread is at most
        // twice that tolerance. With an outer radius of 2 the tolerance is 2e-6, so the inner
        // radii may spread by 4e-6.
        shell.inner = 0.5 * (smallest + largest);
        if (!(largest - smallest <= 2.0 * tolerance) || !(shell.inner > 0.0) ||
            !(shell.inner < shell.outer - tolerance))
            failed = 1;
        // Every other boundary face of the layer is radial.
        for (int be = 0; be < mesh.GetNBE() && !failed; ++be) {
            int const f = mesh.GetBdrElementFaceIndex(be);
            // Leaves out the wall itself and boundary elements on interior faces. What remains are
            // side faces, such as a symmetry plane that cuts the shell; a closed shell has none.
            if (wallFaces.count(f) || mesh.FaceIsInterior(f)) continue;
            int element = -1, info = 0;
            mesh.GetBdrElementAdjacentElement(be, element, info);
            if (element < 0 || !marker.contains(mesh.GetAttribute(element))) continue;
            fem::ElementTransformation& T = *mesh.GetBdrElementTransformation(be);
            fem::IntegrationPoint const& centre = fem::Geometries.GetCenter(mesh.GetBdrElementGeometry(be));
            T.SetIntPoint(&centre);
            fem::Vector n(3), x(3);
            fem::CalcOrtho(T.Jacobian(), n);
            T.Transform(centre, x);
            FixedVector const d = difference(x.GetData(), shell.centre);
            double const radial = std::abs(n(0) * d(0) + n(1) * d(1) + n(2) * d(2));
            // n is not normalised, so the limit carries the lengths of both vectors and bounds the
            // cosine between n and x − c by 1e-6. A flat cut through the centre passes, one that
            // clearly misses it does not.
            if (!(radial <= 1e-6 * n.Norml2() * std::sqrt(d * d))) failed = 1;
        }
    }
    // One failure anywhere makes failed 1 everywhere, so the processes agree on the kind of
    // potential for the piece.
    Parallel::GlobalMax(failed);
    if (failed) return std::nullopt;
    return shell;
}

} // namespace

PmlStretchProfile::StretchDirection::StretchDirection() : axis(0.0, 0.0, 0.0) {}
// The special members are defined here, where SmoothHatFunction and ShapeOperatorField are
// complete types, as deleting them through unique_ptr requires.
PmlStretchProfile::StretchDirection::StretchDirection(StretchDirection&&) noexcept = default;
PmlStretchProfile::StretchDirection&
PmlStretchProfile::StretchDirection::operator=(StretchDirection&&) noexcept = default;
PmlStretchProfile::StretchDirection::~StretchDirection() = default;

PmlStretchProfile::PmlStretchProfile(std::string_view name, Marker const& marker, fem::Mesh& mesh, int order)
    : name(name), marker(marker), order(order) {
    // The order matters: the validation and the mixture warning both read directions, which the
    // first call fills.
    buildStretchDirections(mesh);
    validateConformalTensors(mesh);
    warnUnsupportedMixture();
}

PmlStretchProfile::~PmlStretchProfile() = default;

// Returns the boundary attributes that occur only on faces of the layer. An attribute used on both
// the layer and the physical region is left out, even for its faces on the layer.
std::vector<int> PmlStretchProfile::findTerminationAttributes(fem::Mesh& mesh) const {
    int A = 0;
    for (int be = 0; be < mesh.GetNBE(); ++be)
        A = std::max(A, mesh.GetBdrAttribute(be));
    Parallel::GlobalMax(A);
    std::vector<int> inLayer(static_cast<std::size_t>(A), 0), outLayer(static_cast<std::size_t>(A), 0);
    for (int be = 0; be < mesh.GetNBE(); ++be) {
        int e1 = -1, e2 = -1;
        mesh.GetFaceElements(mesh.GetBdrElementFaceIndex(be), &e1, &e2);
        int const e = e1 >= 0 ? e1 : e2;
        if (e < 0) continue;
        auto const a = static_cast<std::size_t>(mesh.GetBdrAttribute(be) - 1);
        (marker.contains(mesh.GetAttribute(e)) ? inLayer : outLayer)[a] = 1;
    }
    if (A > 0) {
        Parallel::AllReduce(inLayer.data(), A);
        Parallel::AllReduce(outLayer.data(), A);
    }
    // With attribute 1 on the layer only, 2 on both and 3 on the physical region only, the result
    // is {1}.
    std::vector<int> result;
    for (int a = 1; a <= A; ++a)
        if (inLayer[static_cast<std::size_t>(a - 1)] != 0 && outLayer[static_cast<std::size_t>(a - 1)] == 0)
            result.push_back(a);
    return result;
}

Marker PmlStretchProfile::findPhysicalRegions(fem::Mesh& mesh) const {
    std::vector<int> physical;
    for (int k = 0; k < mesh.attributes.Size(); ++k)
        if (!marker.contains(mesh.attributes[k])) physical.push_back(mesh.attributes[k]);
    return Marker(Where::Volume, physical);
}

// Works in four steps: collect the wall faces, merge them across smooth edges, class each merged
// piece as planar or curved, and build its coefficients. The member directions is replaced only at
// the end, so a throw leaves it as it was.
void PmlStretchProfile::buildStretchDirections(fem::Mesh& mesh) {
    std::vector<int> const terminationList = findTerminationAttributes(mesh);
    std::set<int> const termination(terminationList.begin(), terminationList.end());

    // Termination faces, with their outward normals, edges and vertices.
    std::vector<TerminationFace> faces;
    std::unordered_map<std::int64_t, int> localIndex;
    for (int be = 0; be < mesh.GetNBE(); ++be) {
        if (!termination.count(mesh.GetBdrAttribute(be))) continue;
        TerminationFace face;
        int const f = mesh.GetBdrElementFaceIndex(be);
        face.id = f;
        fem::FaceElementTransformations* ft = mesh.GetFaceElementTransformations(f);
        fem::IntegrationPoint const& centre = fem::Geometries.GetCenter(mesh.GetFaceGeometry(f));
        // The point must be set before Jacobian() is used. CalcOrtho then gives a normal whose
        // length is the local area factor, hence the division below.
        ft->SetAllIntPoints(&centre);
        fem::Vector n(3);
        fem::CalcOrtho(ft->Jacobian(), n);
        double const length = n.Norml2();
        face.normal = FixedVector(n(0) / length, n(1) / length, n(2) / length);
        fem::Array<int> edges, orientation, vertices;
        mesh.GetBdrElementEdges(be, edges, orientation);
        for (int k = 0; k < edges.Size(); ++k)
            face.edges.push_back(edges[k]);
        mesh.GetBdrElementVertices(be, vertices);
        for (int k = 0; k < vertices.Size(); ++k) {
            double const* x = mesh.GetVertex(vertices[k]);
            face.vertices.emplace_back(x[0], x[1], x[2]);
        }
        localIndex[face.id] = be;
        faces.push_back(std::move(face));
    }
    std::sort(faces.begin(), faces.end(),
              [](TerminationFace const& a, TerminationFace const& b) { return a.id < b.id; });

    // Vertices of the physical region.
    std::vector<char> physicalVertex(static_cast<std::size_t>(mesh.GetNV()), 0);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        if (marker.contains(mesh.GetAttribute(e))) continue;
        fem::Array<int> v;
        mesh.GetElementVertices(e, v);
        for (int k = 0; k < v.Size(); ++k)
            physicalVertex[static_cast<std::size_t>(v[k])] = 1;
    }
    std::vector<int> physicalVertices;
    for (int v = 0; v < mesh.GetNV(); ++v)
        if (physicalVertex[static_cast<std::size_t>(v)]) physicalVertices.push_back(v);
    Marker const physical = findPhysicalRegions(mesh);

    // Join faces that share an edge of exactly two faces with normals less than 45° apart.
    int const F = static_cast<int>(faces.size());
    UnionFind sets(F);
    std::map<std::int64_t, std::vector<int>> edgeFaces;
    for (int i = 0; i < F; ++i)
        for (std::int64_t e : faces[static_cast<std::size_t>(i)].edges)
            edgeFaces[e].push_back(i);
    // On a box, neighbouring walls have normals whose product is 0 and stay apart, which gives six
    // pieces, while the faces of a finely meshed sphere differ by small angles and join into one.
    // Merging is transitive, so a piece can turn through far more than 45° in total.
    for (auto const& [edge, list] : edgeFaces)
        if (list.size() == 2 && faces[static_cast<std::size_t>(list[0])].normal *
                                        faces[static_cast<std::size_t>(list[1])].normal >
                                    0.7071)
            sets.unite(list[0], list[1]);

    // Clusters in the order of their lowest face id.
    std::vector<std::vector<int>> clusters;
    std::unordered_map<int, std::size_t> clusterOf;
    for (int i = 0; i < F; ++i) {
        int const root = sets.find(i);
        // A cluster opens at the first face met of each root. Since i ascends through the sorted
        // faces, that is its lowest face, whichever one the union chose as root.
        auto [it, opened] = clusterOf.try_emplace(root, clusters.size());
        if (opened) clusters.emplace_back();
        clusters[it->second].push_back(i);
    }

    std::vector<StretchDirection> built;
    for (auto const& cluster : clusters) {
        FixedVector mean(0.0, 0.0, 0.0);
        for (int i : cluster)
            mean += faces[static_cast<std::size_t>(i)].normal;
        double const length2 = mean * mean;
        // The normals of a closed wall can cancel to zero. The mean then stays zero, its product
        // with each normal is 0 and the piece is classed as curved.
        if (length2 > 0.0) mean *= 1.0 / std::sqrt(length2);
        // The worst agreement of a face with the mean normal decides. The limit 0.985 lets a face
        // tilt by about 10° before the piece stops being planar.
        double alignment = 1.0;
        for (int i : cluster)
            alignment = std::min(alignment, faces[static_cast<std::size_t>(i)].normal * mean);
        if (alignment >= 0.985) {
            // Positions are measured along the mean normal. With physical vertices between x = −1
            // and 1 and a wall at x = 1.5, wall is 1.5, inner 1, lower −1 and the thickness 0.5.
            double wall = -std::numeric_limits<double>::infinity();
            for (int i : cluster)
                for (FixedVector const& x : faces[static_cast<std::size_t>(i)].vertices)
                    wall = std::max(wall, x * mean);
            double inner = -std::numeric_limits<double>::infinity();
            double lower = std::numeric_limits<double>::infinity();
            for (int v : physicalVertices) {
                double const s = dot(mesh.GetVertex(v), mean);
                inner = std::max(inner, s);
                lower = std::min(lower, s);
            }
            Parallel::GlobalMax(wall);
            Parallel::GlobalMax(inner);
            Parallel::GlobalMin(lower);
            double const thickness = wall - inner;
            // A wall level with the physical region's farthest point, or behind it, leaves no room
            // for a slab and adds no direction. The limit is relative to the region's extent: for
            // an extent of 2, a thickness of up to 2e-6 is dropped.
            if (thickness <= 1e-6 * (inner - lower)) continue;
            // Without physical vertices inner stays at minus infinity, so the thickness is
            // infinite and ends here.
            if (!std::isfinite(thickness) || !(thickness > 0.0))
                throw ApplicationException(fmt::format(
                    "PML material '{}': the planar stretch direction with normal ({:.6g}, {:.6g}, {:.6g}) "
                    "has "
                    "thickness {} - the layer must lie outside a physical region along every wall normal.",
                    name, mean(0), mean(1), mean(2), thickness));
            StretchDirection d;
            d.depth = std::make_shared<PlanarDepth>(mean, inner, thickness);
            d.normal = std::make_shared<fem::VectorConstantCoefficient>(mean);
            d.thickness = thickness;
            d.axis = mean;
            built.push_back(std::move(d));
        } else {
            std::vector<int> boundaryElements;
            for (int i : cluster)
                if (auto it = localIndex.find(faces[static_cast<std::size_t>(i)].id); it != localIndex.end())
                    boundaryElements.push_back(it->second);
            StretchDirection d;
            std::vector<FixedVector> wallVertices;
            std::set<std::int64_t> wallFaces;
            for (int i : cluster) {
                TerminationFace const& face = faces[static_cast<std::size_t>(i)];
                wallVertices.insert(wallVertices.end(), face.vertices.begin(), face.vertices.end());
                wallFaces.insert(face.id);
            }
            // Recognition takes the wall from this piece but the inner and side faces from the
            // whole layer, so a layer with further walls passes only if all of it fits the same
            // shell.
            d.sphere = recognizeSphericalShell(mesh, marker, wallVertices, wallFaces, physicalVertex);
            if (d.sphere) {
                // The exact potential of the shell: no solve.
                d.depth = std::make_shared<ShellPotential>(*d.sphere);
                d.normal = std::make_shared<ShellVectorField>(*d.sphere, ShellVectorField::Kind::Normal);
                Logger::log(
                    Verbosity::INFO,
                    fmt::format("PML '{}' direction {}: the wall and the inner face are concentric spheres "
                                "(centre ({:.6g}, {:.6g}, {:.6g}), radii {:.6g} and {:.6g}); the "
                                "direction uses the exact potential of the spherical shell.",
                                name, built.size(), d.sphere->centre(0), d.sphere->centre(1),
                                d.sphere->centre(2), d.sphere->inner, d.sphere->outer));
            } else {
                // Any other curved wall gets its potential, normal and gradient from a
                // SmoothHatFunction, which takes the wall as boundary elements. It must exist
                // before the shape operator, which is built from its gradient.
                d.hat = std::make_unique<SmoothHatFunction>(mesh, marker, physical, boundaryElements,
                                                            fmt::format("PML '{}' conformal potential", name),
                                                            order);
                d.depth = d.hat->getPotentialCoefficient();
                d.normal = d.hat->getNormalCoefficient();
                d.shapeOperator = std::make_unique<ShapeOperatorField>(d.hat->getGradient());
            }
            // The move transfers only the unique_ptr, so the SmoothHatFunction keeps its address
            // and pointers into it stay valid.
            built.push_back(std::move(d));
        }
    }
    if (built.empty())
        throw ApplicationException(
            fmt::format("PML material '{}': no stretch direction could be built - the PML region must be a "
                        "shell terminating on the domain boundary.",
                        name));
    directions = std::move(built);
}

PmlStretchProfile::StretchDirection const& PmlStretchProfile::at(int direction) const {
    if (direction < 0 || static_cast<std::size_t>(direction) >= directions.size())
        throw std::out_of_range(fmt::format("PML '{}': stretch direction {} is out of range [0, {}).", name,
                                            direction, directions.size()));
    return directions[static_cast<std::size_t>(direction)];
}

bool PmlStretchProfile::isCurved(int direction) const {
    return isCurvedPiece(at(direction));
}

double PmlStretchProfile::getThickness(int direction) const {
    return at(direction).thickness;
}

FixedVector const& PmlStretchProfile::getAxis(int direction) const {
    return at(direction).axis;
}

// Counts distinct planar axes without regard to sign, so opposite walls count once: a box with six
// slabs gives 3, and a purely curved layer gives 0.
int PmlStretchProfile::getNumberStretchedAxes() const {
    std::vector<FixedVector const*> axes;
    for (auto const& d : directions) {
        if (isCurvedPiece(d)) continue;
        bool seen = false;
        for (FixedVector const* a : axes)
            seen = seen || std::abs(d.axis * *a) > 0.985;
        if (!seen) axes.push_back(&d.axis);
    }
    return static_cast<int>(axes.size());
}

void PmlStretchProfile::warnUnsupportedMixture() const {
    int curved = 0, planar = 0;
    for (auto const& d : directions)
        (isCurvedPiece(d) ? curved : planar)++;
    if (curved > 0 && planar > 0)
        Logger::log(
            Verbosity::WARNING,
            "PML '{}' combines {} curved and {} planar stretch direction(s). Only two configurations are "
            "supported: an enclosure of planar slabs, or a fully closed conformal shell. Where a curved "
            "direction adjoins a planar one, the solution grows at late time.",
            name, curved, planar);
}

// Both scales are divided by the piece's thickness, so for the same scales a slab of half the
// thickness is damped at twice the rate.
std::shared_ptr<fem::Coefficient> PmlStretchProfile::getDecayRate(int direction, double gradedScale,
                                                                  double constantScale) const {
    auto const& d = at(direction);
    return std::make_shared<ConformalDecayRate>(d.depth, gradedScale / d.thickness,
                                                constantScale / d.thickness);
}

std::shared_ptr<fem::VectorCoefficient> PmlStretchProfile::getDriveVelocity(int direction,
                                                                            double gradedScale) const {
    auto const& d = at(direction);
    return std::make_shared<ConformalDriveVelocity>(d.depth, d.normal, gradedScale / d.thickness);
}

std::shared_ptr<fem::Coefficient> PmlStretchProfile::getNormalComponent(int direction, int component) const {
    return std::make_shared<NormalComponent>(at(direction).normal, component);
}

std::shared_ptr<fem::Coefficient> PmlStretchProfile::getDepth(int direction) const {
    return at(direction).depth;
}

std::shared_ptr<fem::Coefficient>
PmlStretchProfile::getConformalMetricDamping(int direction, int row, int column, double scale) const {
    auto const& d = at(direction);
    // A planar piece has neither a sphere nor a hat, so conformalFieldsOf would dereference a null
    // pointer for it.
    if (!isCurvedPiece(d))
        throw std::logic_error(fmt::format(
            "PML '{}': direction {} is planar; it has no conformal damping tensor.", name, direction));
    return std::make_shared<ConformalTensorEntry>(conformalFieldsOf(d), row, column, scale);
}

// Checks each curved piece at the centres of the layer's elements: the tensor handed out must be
// symmetric, have the normal as an eigenvector and equal the one rebuilt from the rates. Both
// rates are proportional to scale, so checking with scale 1 covers other scales.
void PmlStretchProfile::validateConformalTensors(fem::Mesh& mesh) const {
    for (int j = 0; j < static_cast<int>(directions.size()); ++j) {
        auto const& d = directions[static_cast<std::size_t>(j)];
        if (!isCurvedPiece(d)) continue;
        std::shared_ptr<fem::Coefficient> entries[3][3];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                entries[r][c] = getConformalMetricDamping(j, r, c, 1.0);
        ConformalFields const fields = conformalFieldsOf(d);
        double asymmetry = 0.0, defect = 0.0, mismatch = 0.0, excess = 0.0, trace = 0.0;
        for (int e = 0; e < mesh.GetNE(); ++e) {
            if (!marker.contains(mesh.GetAttribute(e))) continue;
            fem::ElementTransformation& T = *mesh.GetElementTransformation(e);
            fem::IntegrationPoint const& centre = fem::Geometries.GetCenter(mesh.GetElementGeometry(e));
            T.SetIntPoint(&centre);
            ConformalRates rates;
            if (!conformal_rates(fields, T, centre, rates, 1.0)) continue;
            if (!std::isfinite(rates.sigma) || !std::isfinite(rates.sigmaBarMax))
                throw ApplicationException(fmt::format(
                    "PML '{}' direction {}: the curvature of the layer is not finite in element {} "
                    "(sigma = {}, sigma_bar = {}) - the conformal coordinate of the layer is not resolved.",
                    name, j, e, rates.sigma, rates.sigmaBarMax));
            double D[3][3];
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    D[r][c] = evalScalar(*entries[r][c], T, centre);
            FixedVector const& n = rates.normal;
            double Dn[3], nDn = 0.0, tr = 0.0, frob = 0.0;
            for (int r = 0; r < 3; ++r) {
                // Dn is the tensor applied to the normal and nDn its normal part. If n is an
                // eigenvector, Dn equals nDn·n and the tangential rest summed into v2 is zero.
                Dn[r] = D[r][0] * n(0) + D[r][1] * n(1) + D[r][2] * n(2);
                nDn += n(r) * Dn[r];
                tr += D[r][r];
                for (int c = 0; c < 3; ++c) {
                    asymmetry = std::max(asymmetry, std::abs(D[r][c] - D[c][r]));
                    // E uses I − n nᵀ instead of the two tangents, so it also tests that the
                    // tangents complete n to an orthonormal frame.
                    double const E =
                        rates.sigma * ((r == c ? 1.0 : 0.0) - n(r) * n(c)) + rates.sigmaBarMax * n(r) * n(c);
                    frob += (D[r][c] - E) * (D[r][c] - E);
                }
            }
            double v2 = 0.0;
            for (int r = 0; r < 3; ++r)
                v2 += (Dn[r] - nDn * n(r)) * (Dn[r] - nDn * n(r));
            defect = std::max(defect, std::sqrt(v2));
            mismatch = std::max(mismatch, std::sqrt(frob));
            // A normal rate 1.25 times the tangential one gives an excess of 0.25, logged as 25%.
            // Points where sigma is zero are left out to avoid dividing by it.
            if (rates.sigma > 0.0) excess = std::max(excess, rates.sigmaBarMax / rates.sigma - 1.0);
            trace = std::max(trace, tr);
        }
        // After the reductions the processes hold the same maxima and so reach the same decisions
        // below.
        for (double* value : {&asymmetry, &defect, &mismatch, &excess, &trace})
            Parallel::GlobalMax(*value);
        // Errors are judged against the largest trace found: a trace of 200 allows deviations of
        // 0.2. If the damping is zero everywhere, 1 is used so that the tolerance is not zero.
        double const scale = trace > 0.0 ? trace : 1.0, tolerance = 1e-3 * scale;
        if (asymmetry > tolerance)
            throw ApplicationException(fmt::format("PML '{}' direction {}: the assembled damping is not "
                                                   "symmetric (max |D(i,j) - D(j,i)| = {:.4g} "
                                                   "against a tr(D) scale of {:.4g}).",
                                                   name, j, asymmetry, scale));
        if (defect > tolerance)
            throw ApplicationException(fmt::format("PML '{}' direction {}: n_hat is not an eigenvector of "
                                                   "the assembled damping (|(I - n n^T) D n| "
                                                   "= {:.4g} against a tr(D) scale of {:.4g}) - the stretch "
                                                   "is not aligned with the wall normal.",
                                                   name, j, defect, scale));
        if (mismatch > tolerance)
            throw ApplicationException(fmt::format(
                "PML '{}' direction {}: the assembled damping does not match the rates the geometry calls "
                "for "
                "(||D - [sigma (I - n n^T) + sigma_bar n n^T]||_F = {:.4g} against a tr(D) scale of {:.4g}, "
                "with "
                "sigma and sigma_bar recomputed from the depth field and the shape operator) - either a rate "
                "reached the wrong axis, or the tangent plane is not isotropic.",
                name, j, mismatch, scale));
        if (excess > 0.0)
            Logger::log(
                Verbosity::WARNING,
                "PML '{}' direction {}: at the most strongly curved point of the enclosing wall, the layer "
                "thickness exceeds three local radii of curvature by {:.0f}%. The curvature correction "
                "assumes a "
                "layer thin relative to that radius; beyond this limit it exceeds the term it corrects, the "
                "normal direction is damped more strongly than the tangential plane, and the absorption is "
                "no "
                "longer that for which the layer was configured. The damping remains dissipative, so the "
                "solution does not diverge on this account. Remedy: increase the radius of curvature, by "
                "placing "
                "the wall further from the model or giving it a less elongated shape. Reducing the layer "
                "thickness is also effective, provided it retains enough elements to resolve the damping "
                "profile.",
                name, j, excess * 100.0);
    }
}

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
