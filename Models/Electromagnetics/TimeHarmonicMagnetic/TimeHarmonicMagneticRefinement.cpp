/*
 * Estimates how far a solved vector potential is from satisfying the field equations on a
 * three-dimensional mesh, element by element and as one relative number. The residual path starts
 * in computeResidualTerms, which first measures field jumps across interior faces, then integrates
 * the residual inside the elements and the field energy used as the norm. relativeIndicator and
 * computeElementErrorsSquared combine those terms in different ways. Loop bodies work on a private
 * Evaluator and write to one slot per face or element, and the slots are summed serially
 * afterwards. computeErrorEstimate takes a separate path, comparing the curl with a recovered one
 * per region.
 */
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticRefinement.hpp"

#include "Core/Coefficients/ElementBatch.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Machine/Threads.hpp"
#include "Core/Weakforms/MeshField.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticRefinement.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticMaterialTrait.hpp"
#include "Models/Refinement/RegionCurlRecovery.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/geom_basis.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <vector>

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

namespace {

// Turns the model's frequency into the angular frequency omega; a frequency of 50 gives about
// 314.16.
constexpr double thrTwoPi = 6.283185307179586;

using MatrixCoefficientPointer = std::shared_ptr<fem::MatrixCoefficient const>;

/// Entry a − 1 of each list: the reluctivity and the conductivity of attribute a (the last material that
/// covers it), null where none does; conductivities only when asked and only of eddy-current materials.
struct MaterialCoefficients {
    // The lists share ownership, so the raw pointers handed out by nu() and sigma() stay valid for
    // as long as this table lives.
    std::vector<MatrixCoefficientPointer> reluctivity;
    std::vector<MatrixCoefficientPointer> conductivity;

    // Returns null for an attribute outside 1..size, so callers can pass an element's attribute
    // unchecked and test the result. The const_cast is needed because Eval is a non-const member
    // of the coefficient classes.
    static fem::MatrixCoefficient* of(std::vector<MatrixCoefficientPointer> const& list, int attribute) {
        if (attribute < 1 || attribute > static_cast<int>(list.size())) return nullptr;
        return const_cast<fem::MatrixCoefficient*>(list[static_cast<std::size_t>(attribute - 1)].get());
    }
    fem::MatrixCoefficient* nu(int attribute) const { return of(reluctivity, attribute); }
    fem::MatrixCoefficient* sigma(int attribute) const { return of(conductivity, attribute); }
};

// Builds the lookup table by walking the materials in model order. Both lists get n entries even
// without conductivity, so the two lookups accept the same attribute range.
MaterialCoefficients material_coefficients(TimeHarmonicMagneticModel const& model, int n,
                                           bool withConductivity) {
    MaterialCoefficients result;
    result.reluctivity.resize(static_cast<std::size_t>(n));
    result.conductivity.resize(static_cast<std::size_t>(n));
    for (auto const& material : model.getMaterials()) {
        if (!material) continue;
        MatrixCoefficientPointer const nu = material->getReluctivity();
        // With withConductivity false the conductivity list stays entirely null, which switches
        // off the current terms in code that tests sigma for null.
        MatrixCoefficientPointer const sigma =
            withConductivity && material->hasEddyCurrents() ? material->getConductivity() : nullptr;
        fem::Array<int> const& attributes = material->getMarker().getAssociatedAttributes();
        for (int k = 0; k < attributes.Size(); ++k) {
            int const a = attributes[k];
            if (a < 1 || a > n) continue;
            // Both entries are overwritten together. If attribute 3 is covered first by a
            // conductor and later by a material without eddy currents, the later null replaces the
            // conductivity, so the two lists never mix properties of different materials.
            result.reluctivity[static_cast<std::size_t>(a - 1)] = nu;
            result.conductivity[static_cast<std::size_t>(a - 1)] = sigma;
        }
    }
    return result;
}

// Guards both estimators: they read the potential's grid function, which exists only for the A
// formulation and once the model holds a potential.
bool thrHasVectorPotential(TimeHarmonicMagneticModel const& model) {
    return model.getFormulation() == Formulation::A && model.getMagneticVectorPotential() != nullptr;
}

/// Whether eddy currents flow in element e: a positive attribute with a conductivity, not suppressed.
bool thrConducting(MaterialCoefficients const& m, fem::Mesh const& mesh, fem::GridFunction const& suppression,
                   int e) {
    int const attribute = mesh.GetAttribute(e);
    if (attribute < 1 || !m.sigma(attribute)) return false;
    // Only the low eight bits of the stored number count: 1 and 257 both suppress the element,
    // while 0 and 256 do not. An element index beyond the end of the field counts as not
    // suppressed.
    if (e < suppression.Size() && (static_cast<std::int64_t>(suppression(e)) & 0xff) == 1) return false;
    return true;
}

/// One impressed current density of the model and the attributes it acts on.
struct Source {
    fem::VectorCoefficient* real;
    fem::VectorCoefficient* imag;
    fem::Array<int> attributes;
};

// Tries the fast evaluation first and falls back to the grid function's own evaluation when that
// reports it cannot handle the case, so callers get a value either way.
void thrValue(fem::GridFunction const& gf, fem::ElementTransformation& T, fem::IntegrationPoint const& ip,
              fem::Vector& out) {
    if (!FastFieldEvaluation::value(gf, T, ip, out)) gf.GetVectorValue(T, ip, out);
}

/// ν curl a on one element, as a coefficient for the element's own interpolation.
class ReluctiveCurl : public fem::VectorCoefficient {
public:
    // Keeps plain pointers to the field and the reluctivity, so both must outlive this object. The
    // curl and matrix members are scratch space overwritten by Eval, so one instance must not be
    // used by two threads at once.
    ReluctiveCurl(fem::GridFunction const& a, fem::MatrixCoefficient& nu)
        : fem::VectorCoefficient(3), a(&a), nu(&nu) {}
    void Eval(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) override {
        // The curl evaluation takes no point argument and works at T's current point, so T has to
        // be moved to ip first. As a side effect, T no longer stands where the caller had put it.
        FastFieldEvaluation::position(T, ip);
        FastFieldEvaluation::curl_or_mfem(*a, T, curl);
        nu->Eval(matrix, T, ip);
        V.SetSize(3);
        matrix.Mult(curl, V);
    }

private:
    fem::GridFunction const* a;
    fem::MatrixCoefficient* nu;
    fem::Vector curl = fem::Vector(3);
    fem::DenseMatrix matrix = fem::DenseMatrix(3, 3);
};

/// The physical curl of the element's interpolant of ν curl a at T's point (dofs from `project`).
void thrCurlOfInterpolant(fem::FiniteElement const& fe, fem::ElementTransformation& T,
                          fem::Vector const& dofs, fem::DenseMatrix& curlShape, fem::Vector& out) {
    // Row j of curlShape is the curl of shape function j, so the transposed product sums the rows
    // weighted by the degrees of freedom. The matrix is passed in so that its storage is reused
    // from point to point.
    curlShape.SetSize(fe.GetDof(), 3);
    fe.CalcPhysCurlShape(T, curlShape);
    curlShape.MultTranspose(dofs, out);
}

/// What one side of a face needs at the points of the face's rule, for one finite element seen through
/// one face-to-element map (the neighbour's local face and orientation): each point's place in the
/// element, the element's curl and vector shapes there (dof × 3 each, by columns), the derivatives of the
/// geometry basis there (nodes × 3, by columns) and the constant face-to-element Jacobian (3 × 2).
struct FaceSideTable {
    // These five fields form the lookup key. The element and the rule are compared by address, so
    // both objects must stay alive and in place while the table is in use.
    fem::FiniteElement const* fe = nullptr;
    fem::IntegrationRule const* rule = nullptr;
    int info = -1;
    int elementGeometry = -1;
    int geometryOrder = -1;
    int dof = 0;
    int nodes = 0;
    std::vector<fem::IntegrationPoint> points;
    // Flat arrays with one block per face point. Shape j, component c at point q sits at q * 3 *
    // dof + c * dof + j; with 6 shapes, point 2, component 1 and shape 3 that is 36 + 6 + 3 = 45.
    // The geometry array has the same layout with nodes in place of dof.
    std::vector<double> curls, shapes, geometry;
    double faceJacobian[3][2] = {};
};

/// The tables of the faces one thread has met, looked up by element, face map and rule: a conforming
/// mesh of one element type has at most 24 face maps per element geometry.
class FaceSideTables {
public:
    // Searches linearly, which suits the small number of distinct keys, and builds the table on
    // the first miss. The returned reference stays valid while further tables are added.
    FaceSideTable const& get(fem::Mesh const& mesh, fem::FiniteElement const& fe,
                             fem::IntegrationRule const& rule, int faceGeometry, int elementGeometry,
                             int geometryOrder, int info) {
        for (FaceSideTable const& t : tables)
            if (t.fe == &fe && t.rule == &rule && t.info == info && t.elementGeometry == elementGeometry &&
                t.geometryOrder == geometryOrder)
                return t;
        FaceSideTable t;
        t.fe = &fe;
        t.rule = &rule;
        t.info = info;
        t.elementGeometry = elementGeometry;
        t.geometryOrder = geometryOrder;
        t.dof = fe.GetDof();
        auto const g = static_cast<fem::Geometry::Type>(elementGeometry);
        t.nodes = fem::GeometryBasis::NumNodes(g, geometryOrder);
        fem::IsoparametricTransformation local;
        mesh.GetLocalFaceTransformation(faceGeometry, elementGeometry, local, info);
        int const n = rule.GetNPoints();
        t.points.resize(static_cast<std::size_t>(n));
        t.curls.resize(static_cast<std::size_t>(n * t.dof * 3));
        t.shapes.resize(t.curls.size());
        t.geometry.resize(static_cast<std::size_t>(n * t.nodes * 3));
        fem::DenseMatrix curl(t.dof, 3), shape(t.dof, 3);
        std::vector<double> basis(static_cast<std::size_t>(t.nodes));
        fem::Vector x(3);
        for (int q = 0; q < n; ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            local.SetIntPoint(&ip);
            // Maps the face point into the element's reference coordinates. The info value carries
            // the local face and orientation, so the tables of the two neighbours describe the
            // same physical point under the same index q.
            local.Transform(ip, x);
            fem::IntegrationPoint& eip = t.points[static_cast<std::size_t>(q)];
            eip.Set3(x(0), x(1), x(2));
            eip.weight = ip.weight;
            // The map from a reference face into a reference element is affine, so its Jacobian is
            // read once, at the first point.
            if (q == 0) {
                fem::DenseMatrix const& J = local.Jacobian();
                for (int i = 0; i < 3; ++i)
                    for (int a = 0; a < 2; ++a)
                        t.faceJacobian[i][a] = J(i, a);
            }
            fe.CalcCurlShape(eip, curl);
            fe.CalcVShape(eip, shape);
            // The matrices are stored by columns, so a straight copy of 3 * dof numbers gives the
            // layout that thrContract reads.
            std::copy(curl.Data(), curl.Data() + 3 * t.dof, t.curls.begin() + q * 3 * t.dof);
            std::copy(shape.Data(), shape.Data() + 3 * t.dof, t.shapes.begin() + q * 3 * t.dof);
            double const xi[3] = {eip.x, eip.y, eip.z};
            fem::GeometryBasis::Eval(g, geometryOrder, xi, basis.data(), t.geometry.data() + q * 3 * t.nodes);
        }
        tables.push_back(std::move(t));
        return tables.back();
    }

private:
    // A deque keeps its elements in place on push_back. conformingFace holds a pointer to the
    // first side's table while the second side's lookup may add another; a vector could reallocate
    // and leave that pointer dangling.
    std::deque<FaceSideTable> tables;
};

/// Σ_j table[j + dof c] · values[j], c < 3.
void thrContract(double const* table, int dof, double const* values, double out[3]) {
    for (int c = 0; c < 3; ++c) {
        double sum = 0.0;
        double const* column = table + static_cast<std::size_t>(c) * static_cast<std::size_t>(dof);
        for (int j = 0; j < dof; ++j)
            sum += column[j] * values[j];
        out[c] = sum;
    }
}

/// One side of an interior face during the face loop: the element's transformation, its degrees of
/// freedom of both parts, and its map and fields at the current point.
struct FaceSide {
    fem::IsoparametricTransformation T;
    fem::Array<int> vdofs;
    fem::DofTransformation doftrans;
    // Index 0 is the real part and index 1 the imaginary part, as in the other two-entry arrays of
    // this class. The values are in the element's local basis after gather.
    fem::Vector values[2];
    FaceSideTable const* table = nullptr;
    fem::MatrixCoefficient* nu = nullptr;
    fem::MatrixCoefficient* sigma = nullptr;
    bool constantNu = false, constantSigma = false;
    fem::DenseMatrix nuValue = fem::DenseMatrix(3, 3), sigmaValue = fem::DenseMatrix(3, 3);
    PointJacobian J;
    // b holds the physical curl and a the potential itself. a is refreshed only when sigma is set;
    // without it the array may hold numbers from an earlier face, and thrAccumulateJumps skips it
    // because it gets a null conductivity.
    double b[2][3] = {}, a[2][3] = {};

    /// Gathers the element's values of both parts.
    void gather(fem::FiniteElementSpace const& space, fem::GridFunction const* const parts[2], int e) {
        space.GetElementVDofs(e, vdofs, doftrans);
        for (int k = 0; k < 2; ++k) {
            parts[k]->GetSubVector(vdofs, values[k]);
            // The tabulated shapes belong to the reference element, so values stored in the
            // space's shared face basis have to be taken back to the element's own basis before
            // they are contracted with the tables.
            if (!doftrans.IsIdentity()) doftrans.InvTransformPrimal(values[k]);
        }
    }

    /// The map, the curls and (with a conductivity) the values at point q; false where the map is singular.
    bool at(int q) {
        FaceSideTable const& t = *table;
        fem::DenseMatrix const& P = T.GetPointMat();
        double const* dN =
            t.geometry.data() + static_cast<std::size_t>(q) * 3 * static_cast<std::size_t>(t.nodes);
        for (int i = 0; i < 3; ++i)
            for (int r = 0; r < 3; ++r) {
                double sum = 0.0;
                for (int k = 0; k < t.nodes; ++k)
                    sum += P(r, k) * dN[k + t.nodes * i];
                // The first index is the reference direction and the second the physical
                // component: A[i][r] is the derivative of x_r along reference axis i, the
                // transpose of the usual Jacobian. The index order in the two mappings below
                // depends on this.
                J.A[i][r] = sum;
            }
        if (!J.invert()) return false;
        std::size_t const offset = static_cast<std::size_t>(q) * 3 * static_cast<std::size_t>(t.dof);
        for (int k = 0; k < 2; ++k) {
            double c[3];
            thrContract(t.curls.data() + offset, t.dof, values[k].GetData(), c);
            // Curls of edge-type shapes map to physical space by the Jacobian divided by its
            // determinant. Scaling an element by 2 in all directions gives 2 / 8, so the reference
            // curl is divided by 4.
            for (int r = 0; r < 3; ++r)
                b[k][r] = (J.A[0][r] * c[0] + J.A[1][r] * c[1] + J.A[2][r] * c[2]) / J.det;
            if (sigma) {
                thrContract(t.shapes.data() + offset, t.dof, values[k].GetData(), c);
                // The potential maps with the inverse transposed Jacobian, unlike its curl. The
                // same scaling by 2 halves the reference value.
                for (int r = 0; r < 3; ++r)
                    a[k][r] = J.inv[r][0] * c[0] + J.inv[r][1] * c[1] + J.inv[r][2] * c[2];
            }
        }
        fem::IntegrationPoint const& eip = t.points[static_cast<std::size_t>(q)];
        if (!constantNu || q == 0) {
            T.SetIntPoint(&eip);
            nu->Eval(nuValue, T, eip);
        }
        if (sigma && (!constantSigma || q == 0)) {
            T.SetIntPoint(&eip);
            sigma->Eval(sigmaValue, T, eip);
        }
        return true;
    }
};

/// The contributions of one face point to the three jump integrals, with the unit normal nh and the
/// weight P (surface measure × quadrature weight), for the fields of both sides in both parts.
void thrAccumulateJumps(double const nh[3], double P, double omega, double const b1[2][3],
                        double const b2[2][3], double const a1[2][3], double const a2[2][3],
                        fem::DenseMatrix const& nu1, fem::DenseMatrix const& nu2,
                        fem::DenseMatrix const* sigma1, fem::DenseMatrix const* sigma2, double& jt,
                        double& jn, double& jc) {
    for (int k = 0; k < 2; ++k) {
        double db[3], dh[3];
        for (int i = 0; i < 3; ++i) {
            db[i] = b1[k][i] - b2[k][i];
            dh[i] = 0.0;
            for (int m = 0; m < 3; ++m)
                dh[i] += nu1(i, m) * b1[k][m] - nu2(i, m) * b2[k][m];
        }
        double const normalJump = nh[0] * db[0] + nh[1] * db[1] + nh[2] * db[2];
        // The cross product of the normal with the jump keeps only its tangential part. With nh =
        // (0, 0, 1) and dh = (3, 4, 5) it is (-4, 3, 0), so 25 is added and the normal component 5
        // has no effect.
        double const t0 = nh[1] * dh[2] - nh[2] * dh[1];
        double const t1 = nh[2] * dh[0] - nh[0] * dh[2];
        double const t2 = nh[0] * dh[1] - nh[1] * dh[0];
        jt += P * (t0 * t0 + t1 * t1 + t2 * t2);
        jn += P * normalJump * normalJump;
        // A side without conductivity counts as carrying no current, so at the surface of a
        // conductor the full normal current of the conducting side is the jump. The factor i in i
        // omega sigma A only swaps the real and imaginary parts, which does not matter once both
        // squares are summed.
        if (sigma1 || sigma2) {
            double current[3] = {0.0, 0.0, 0.0};
            for (int i = 0; i < 3; ++i)
                for (int m = 0; m < 3; ++m) {
                    if (sigma1) current[i] += (*sigma1)(i, m) * a1[k][m];
                    if (sigma2) current[i] -= (*sigma2)(i, m) * a2[k][m];
                }
            double const jump = omega * (nh[0] * current[0] + nh[1] * current[1] + nh[2] * current[2]);
            jc += P * jump * jump;
        }
    }
}

/// η_F² from the jump integrals, the face area and the mean reluctivity.
double thrFaceValue(double jt, double jn, double jc, double nuSum, int points, double area) {
    // The negated comparison also catches NaN. A face whose points were all skipped has zero area
    // and contributes nothing.
    if (!(area > 0.0)) return 0.0;
    double const h = std::sqrt(area);
    double const nuMean = nuSum / points;
    double const nuInverse = nuMean > 0.0 ? 1.0 / nuMean : 0.0;
    // The powers of h and the reluctivity bring the three integrals to a common energy scale. With
    // area 4, nuSum 2 and 4 points, h is 2, nuMean 0.5 and nuInverse 2, giving 4 jt + jn + 16 jc.
    // A mean that is not positive sets nuInverse to 0 and so drops jt and jc.
    return h * (nuInverse * jt + nuMean * jn) + h * h * h * nuInverse * jc;
}

/// The scratch state of one thread of the residual loops.
struct Evaluator {
    Evaluator(TimeHarmonicMagneticModel const& model, int n, bool withConductivity)
        : coefficients(material_coefficients(model, n, withConductivity)) {}
    MaterialCoefficients coefficients;
    fem::IsoparametricTransformation element;
    fem::FaceElementTransformations face;
    fem::DenseMatrix nu1 = fem::DenseMatrix(3, 3), nu2 = fem::DenseMatrix(3, 3);
    fem::DenseMatrix sigma1 = fem::DenseMatrix(3, 3), sigma2 = fem::DenseMatrix(3, 3);
    fem::Vector normal = fem::Vector(3), b1 = fem::Vector(3), b2 = fem::Vector(3);
    fem::Vector a1 = fem::Vector(3), a2 = fem::Vector(3), ar = fem::Vector(3), ai = fem::Vector(3);
    fem::Vector j = fem::Vector(3), curlR = fem::Vector(3), curlI = fem::Vector(3);
    fem::Vector dofsR, dofsI;
    fem::DenseMatrix curlShape;
    FaceSideTables tables;
    FaceSide sides[2];
    ElementPoints points;
    std::vector<double> curls[2], values[2];
    std::vector<fem::DenseMatrix> nus;
};

} // namespace

void TimeHarmonicMagneticRefinement::setMarkingFraction(double fraction) {
    // Written as a negated range test so that NaN is rejected too. The exception is thrown before
    // the assignment, leaving the previous fraction in place.
    if (!(fraction > 0.0 && fraction <= 1.0))
        throw std::runtime_error(
            "TimeHarmonicMagneticRefinement::setMarkingFraction: fraction must be in (0, 1].");
    markingFraction = fraction;
}

// Returns the energy of this mesh's elements, not yet passed through Parallel::GetSum. Both
// vectors end up with one entry per element, or empty with a return value of 0 when there is no
// vector potential. Face terms hold the full value of each face for both of its elements; any
// halving is left to the caller.
double TimeHarmonicMagneticRefinement::computeResidualTerms(fem::Vector& faceTerms,
                                                            fem::Vector& interiorTerms,
                                                            bool withSources) const {
    PerformanceTracker const scope("TimeHarmonicMagneticRefinement::computeResidualTerms");
    faceTerms.SetSize(0);
    interiorTerms.SetSize(0);
    if (!thrHasVectorPotential(*model)) return 0.0;
    fem::ComplexGridFunction const& A = model->getMagneticVectorPotential()->getGridFunction();
    fem::GridFunction const* parts[2] = {&A.real(), &A.imag()};
    fem::FiniteElementSpace const& space = *A.real().FESpace();
    fem::Mesh& mesh = *space.GetMesh();
    if (mesh.Dimension() != 3)
        throw std::runtime_error(
            "TimeHarmonicMagneticRefinement: the error estimates need a three-dimensional "
            "mesh.");
    int const ne = mesh.GetNE();
    int const order = space.GetMaxElementOrder();
    int const n = TimeDomainMagnetic::largestElementAttribute(mesh);
    double const omega = model->getFrequency() * thrTwoPi;
    // At zero frequency no eddy currents flow, so the conductivities are not even looked up and
    // the current terms disappear from both loops.
    bool const withConductivity = omega > 0.0;
    std::shared_ptr<fem::GridFunction> const suppression =
        MeshFieldManager::get<Common::VarEddyCurrentSuppression>(&mesh).gridFunction;
    faceTerms.SetSize(ne);
    faceTerms = 0.0;
    interiorTerms.SetSize(ne);
    interiorTerms = 0.0;

    // Face jumps, one slot per face; the slots are added to the elements in face order afterwards, so
    // the sums do not depend on the thread count. On a conforming mesh each thread gathers both
    // neighbours' values once per face and reads the basis at the face's points from tables kept per
    // face-to-element map; a non-conforming mesh's hanging faces need the mesh's shared face
    // transformation, so its faces are visited in order on this thread.
    int const nf = mesh.GetNumFaces();
    std::vector<double> faceValues(static_cast<std::size_t>(nf), 0.0);
    // The pair stays at -1 for faces that are skipped, such as boundary faces with one element or
    // faces where a neighbour has no reluctivity. The summation below uses it to pass over them.
    std::vector<std::pair<int, int>> neighbours(static_cast<std::size_t>(nf), {-1, -1});
    struct FaceMaterials {
        fem::MatrixCoefficient *n1 = nullptr, *n2 = nullptr, *c1 = nullptr, *c2 = nullptr;
    };
    auto const faceMaterials = [&](Evaluator& s, int e1, int e2) {
        FaceMaterials m;
        m.n1 = s.coefficients.nu(mesh.GetAttribute(e1));
        m.n2 = s.coefficients.nu(mesh.GetAttribute(e2));
        // Without both reluctivities the face is left out, so the conductivities need no lookup;
        // callers test n1 and n2 right after the call.
        if (!m.n1 || !m.n2) return m;
        if (thrConducting(s.coefficients, mesh, *suppression, e1))
            m.c1 = s.coefficients.sigma(mesh.GetAttribute(e1));
        if (thrConducting(s.coefficients, mesh, *suppression, e2))
            m.c2 = s.coefficients.sigma(mesh.GetAttribute(e2));
        return m;
    };
    auto const conformingFace = [&](Evaluator& s, std::int64_t index) {
        int const f = static_cast<int>(index);
        int e1 = -1, e2 = -1;
        mesh.GetFaceElements(f, &e1, &e2);
        if (e1 < 0 || e2 < 0) return;
        FaceMaterials const m = faceMaterials(s, e1, e2);
        if (!m.n1 || !m.n2) return;
        int infos[2] = {-1, -1};
        mesh.GetFaceInfos(f, &infos[0], &infos[1]);
        int const faceGeometry = mesh.GetFaceGeometry(f);
        // The rule grows with the element order, as the jumps are squared: order 2 gives a rule of
        // degree 5.
        fem::IntegrationRule const& rule = fem::IntRules.Get(faceGeometry, 2 * order + 1);
        int const elements[2] = {e1, e2};
        fem::MatrixCoefficient* const nus[2] = {m.n1, m.n2};
        fem::MatrixCoefficient* const sigmas[2] = {m.c1, m.c2};
        for (int k = 0; k < 2; ++k) {
            FaceSide& side = s.sides[k];
            // Fills the transformation owned by this thread's side. The overload that returns the
            // mesh's own shared transformation would let threads overwrite each other's element.
            mesh.GetElementTransformation(elements[k], &side.T);
            side.table =
                &s.tables.get(mesh, *space.GetFE(elements[k]), rule, faceGeometry,
                              mesh.GetElementGeometry(elements[k]), side.T.GetGeometryOrder(), infos[k]);
            side.gather(space, parts, elements[k]);
            side.nu = nus[k];
            side.sigma = sigmas[k];
            side.constantNu = coefficientOrderOf(*side.nu) == 0;
            side.constantSigma = side.sigma && coefficientOrderOf(*side.sigma) == 0;
        }
        FaceSide& one = s.sides[0];
        FaceSide& two = s.sides[1];
        // Only the first side's map is needed for the normal and the surface measure, because both
        // sides describe the same face.
        double const(&L)[3][2] = one.table->faceJacobian;
        double jt = 0.0, jn = 0.0, jc = 0.0, nuSum = 0.0, area = 0.0;
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            if (!one.at(q) || !two.at(q)) continue;
            // The face's tangents are the element's map applied to the face-to-element Jacobian's columns.
            double t[2][3];
            for (int a = 0; a < 2; ++a)
                for (int r = 0; r < 3; ++r)
                    t[a][r] = one.J.A[0][r] * L[0][a] + one.J.A[1][r] * L[1][a] + one.J.A[2][r] * L[2][a];
            // Cross product of the two tangents; its length is the surface measure. Tangents (2,
            // 0, 0) and (0, 3, 0) give (0, 0, 6), so a unit-square face rule with weights summing
            // to 1 yields area 6 and a triangle rule summing to 0.5 yields 3.
            double const normal[3] = {t[0][1] * t[1][2] - t[0][2] * t[1][1],
                                      t[0][2] * t[1][0] - t[0][0] * t[1][2],
                                      t[0][0] * t[1][1] - t[0][1] * t[1][0]};
            double const measure =
                std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
            if (!(measure > 0.0)) continue;
            double const P = measure * rule.IntPoint(q).weight;
            double const nh[3] = {normal[0] / measure, normal[1] / measure, normal[2] / measure};
            thrAccumulateJumps(nh, P, omega, one.b, two.b, one.a, two.a, one.nuValue, two.nuValue,
                               one.sigma ? &one.sigmaValue : nullptr, two.sigma ? &two.sigmaValue : nullptr,
                               jt, jn, jc);
            // Only the (0, 0) entry stands for the tensor in the scaling; the jumps themselves use
            // the full matrices.
            nuSum += 0.5 * (one.nuValue(0, 0) + two.nuValue(0, 0));
            area += P;
        }
        auto const slot = static_cast<std::size_t>(f);
        // Each face index has its own slot, so threads write here without locking.
        neighbours[slot] = {e1, e2};
        faceValues[slot] = thrFaceValue(jt, jn, jc, nuSum, rule.GetNPoints(), area);
    };
    auto const hangingFace = [&](Evaluator& s, int f) {
        int e1 = -1, e2 = -1;
        mesh.GetFaceElements(f, &e1, &e2);
        if (e1 < 0 || e2 < 0) return;
        FaceMaterials const m = faceMaterials(s, e1, e2);
        if (!m.n1 || !m.n2) return;
        fem::FaceElementTransformations* T = mesh.GetFaceElementTransformations(f);
        if (!T || !T->Elem1 || !T->Elem2) return;
        fem::IntegrationRule const& rule = fem::IntRules.Get(T->GetGeometryType(), 2 * order + 1);
        double jt = 0.0, jn = 0.0, jc = 0.0, nuSum = 0.0, area = 0.0;
        double b1[2][3], b2[2][3], a1[2][3] = {}, a2[2][3] = {};
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            // Places the point in the face and in both neighbours at once. The curl, value and
            // coefficient evaluations below read these positions, so this has to come first in the
            // loop.
            T->SetAllIntPoints(&ip);
            // Gives a normal whose length is the surface measure, the same quantity that
            // conformingFace forms from its tangents.
            fem::CalcOrtho(T->Jacobian(), s.normal);
            double const measure = s.normal.Norml2();
            if (!(measure > 0.0)) continue;
            double const P = measure * ip.weight;
            double const nh[3] = {s.normal(0) / measure, s.normal(1) / measure, s.normal(2) / measure};
            m.n1->Eval(s.nu1, *T->Elem1, T->GetElement1IntPoint());
            m.n2->Eval(s.nu2, *T->Elem2, T->GetElement2IntPoint());
            if (m.c1) m.c1->Eval(s.sigma1, *T->Elem1, T->GetElement1IntPoint());
            if (m.c2) m.c2->Eval(s.sigma2, *T->Elem2, T->GetElement2IntPoint());
            for (int k = 0; k < 2; ++k) {
                FastFieldEvaluation::curl_or_mfem(*parts[k], *T->Elem1, s.b1);
                FastFieldEvaluation::curl_or_mfem(*parts[k], *T->Elem2, s.b2);
                // The potential is evaluated only on conducting sides; on the others the arrays
                // keep their initial zeros.
                if (m.c1) thrValue(*parts[k], *T->Elem1, T->GetElement1IntPoint(), s.a1);
                if (m.c2) thrValue(*parts[k], *T->Elem2, T->GetElement2IntPoint(), s.a2);
                for (int r = 0; r < 3; ++r) {
                    b1[k][r] = s.b1(r);
                    b2[k][r] = s.b2(r);
                    if (m.c1) a1[k][r] = s.a1(r);
                    if (m.c2) a2[k][r] = s.a2(r);
                }
            }
            thrAccumulateJumps(nh, P, omega, b1, b2, a1, a2, s.nu1, s.nu2, m.c1 ? &s.sigma1 : nullptr,
                               m.c2 ? &s.sigma2 : nullptr, jt, jn, jc);
            nuSum += 0.5 * (s.nu1(0, 0) + s.nu2(0, 0));
            area += P;
        }
        auto const slot = static_cast<std::size_t>(f);
        neighbours[slot] = {e1, e2};
        faceValues[slot] = thrFaceValue(jt, jn, jc, nuSum, rule.GetNPoints(), area);
    };
    if (mesh.Conforming())
        Threads::blocked_for(
            nf, [&] { return Evaluator(*model, n, withConductivity); }, conformingFace);
    else {
        Evaluator s(*model, n, withConductivity);
        for (int f = 0; f < nf; ++f)
            hangingFace(s, f);
    }
    for (std::size_t f = 0; f < faceValues.size(); ++f) {
        auto const [e1, e2] = neighbours[f];
        if (e1 < 0 || e2 < 0) continue;
        // Both neighbours receive the full face value. relativeIndicator multiplies by one half to
        // count the face once, while computeElementErrorsSquared keeps it whole.
        faceTerms(e1) += faceValues[f];
        faceTerms(e2) += faceValues[f];
    }

    // Interior residuals J_s − curl(ν curl A_h) − iωσA_h and the energy ‖B_h‖²_ν of both parts, in one
    // pass over the elements with one slot each (summed in element order). Each element's values are
    // gathered once and its basis read from tables kept per rule.
    std::vector<Source> sources;
    // Without sources the list stays empty, which also selects the threaded element loop further
    // down.
    if (withSources)
        for (auto const& registration : model->getSources())
            sources.push_back(Source{const_cast<fem::VectorCoefficient*>(registration.real.get()),
                                     const_cast<fem::VectorCoefficient*>(registration.imag.get()),
                                     registration.marker.getAssociatedAttributes()});
    std::vector<double> residuals(static_cast<std::size_t>(ne), 0.0);
    std::vector<double> energies(static_cast<std::size_t>(ne), 0.0);
    auto interior = [&](Evaluator& s, std::int64_t index) {
        int const e = static_cast<int>(index);
        int const attribute = mesh.GetAttribute(e);
        fem::MatrixCoefficient* nu = s.coefficients.nu(attribute);
        fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(e), 2 * order + 2);
        int const points = rule.GetNPoints();
        // The geometry has to be set to the element and mapped to the rule before the bulk
        // evaluations and the point weights below can be used.
        s.points.set(mesh, e);
        s.points.map(rule);
        fem::IsoparametricTransformation& T = s.points.transformation();
        auto const positioned = [&](int q) -> fem::IntegrationPoint const& {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            T.SetIntPoint(&ip);
            return ip;
        };
        // B_h of both parts at every point, and ν there (once for an engine constant on the element).
        for (int k = 0; k < 2; ++k) {
            s.curls[k].resize(static_cast<std::size_t>(3 * points));
            // Fills the whole array, three components per point, in one call. If the fast route
            // declines, the loop below fills the same layout point by point.
            if (FastFieldEvaluation::curls(*parts[k], s.points, s.curls[k].data())) continue;
            for (int q = 0; q < points; ++q) {
                positioned(q);
                FastFieldEvaluation::curl_or_mfem(*parts[k], T, s.b1);
                for (int r = 0; r < 3; ++r)
                    s.curls[k][static_cast<std::size_t>(3 * q + r)] = s.b1(r);
            }
        }
        bool const constantNu = nu && coefficientOrderOf(*nu) == 0;
        // Holds no matrix without a reluctivity, one when it is constant on the element, and one
        // per point otherwise. nuAt hides this difference from the code below.
        s.nus.resize(static_cast<std::size_t>(nu ? (constantNu ? 1 : points) : 0));
        for (std::size_t q = 0; q < s.nus.size(); ++q) {
            fem::IntegrationPoint const& ip = positioned(static_cast<int>(q));
            nu->Eval(s.nus[q], T, ip);
        }
        auto const nuAt = [&](int q) -> fem::DenseMatrix const* {
            return nu ? &s.nus[constantNu ? 0 : static_cast<std::size_t>(q)] : nullptr;
        };
        double energy = 0.0;
        for (int q = 0; q < points; ++q) {
            fem::DenseMatrix const* N = nuAt(q);
            double density = 0.0;
            for (int k = 0; k < 2; ++k) {
                double const* b = s.curls[k].data() + 3 * q;
                // Where no reluctivity exists the identity takes its place, so such elements still
                // add to the norm. A curl of (1, 2, 2) then has density 9, and 4.5 with a
                // reluctivity of 0.5 times the identity.
                for (int i = 0; i < 3; ++i)
                    for (int j = 0; j < 3; ++j)
                        density += b[i] * (N ? (*N)(i, j) : (i == j ? 1.0 : 0.0)) * b[j];
            }
            energy += rule.IntPoint(q).weight * s.points.weight(q) * density;
        }
        // Stored before the early return below, because an element without any residual term still
        // counts in the energy.
        energies[static_cast<std::size_t>(e)] = energy;

        bool const conducting = withConductivity && thrConducting(s.coefficients, mesh, *suppression, e);
        bool sourced = false;
        for (Source const& source : sources)
            if (source.attributes.Find(attribute) >= 0) sourced = true;
        fem::FiniteElement const& fe = *space.GetFE(e);
        // The interpolant's curl is zero at order 1 on affine elements; it is taken from order 2 on.
        bool const curlTerm = nu && fe.GetOrder() >= 2;
        if (!conducting && !sourced && !curlTerm) return;
        // Null when the element is suppressed or not conducting, even if its material has a
        // conductivity, so later tests need only look at sigma.
        fem::MatrixCoefficient* sigma = conducting ? s.coefficients.sigma(attribute) : nullptr;
        if (sigma)
            for (int k = 0; k < 2; ++k) {
                s.values[k].resize(static_cast<std::size_t>(3 * points));
                if (FastFieldEvaluation::vectorValues(*parts[k], s.points, s.values[k].data())) continue;
                for (int q = 0; q < points; ++q) {
                    thrValue(*parts[k], T, positioned(q), s.ar);
                    for (int r = 0; r < 3; ++r)
                        s.values[k][static_cast<std::size_t>(3 * q + r)] = s.ar(r);
                }
            }
        bool const constantSigma = sigma && coefficientOrderOf(*sigma) == 0;
        if (curlTerm) {
            ReluctiveCurl hr(*parts[0], *nu);
            ReluctiveCurl hi(*parts[1], *nu);
            s.dofsR.SetSize(fe.GetDof());
            s.dofsI.SetSize(fe.GetDof());
            // The product nu curl a is known only as point values and cannot be differentiated
            // directly. Interpolating it with the element's own shapes gives something whose curl
            // thrCurlOfInterpolant can compute. Real and imaginary parts are projected separately.
            fe.Project(hr, T, s.dofsR);
            fe.Project(hi, T, s.dofsI);
        }
        double sum = 0.0;
        for (int q = 0; q < points; ++q) {
            // The projection evaluates ReluctiveCurl, which moves T, so T has to be set again at
            // each point before the coefficients and curl shapes are evaluated.
            fem::IntegrationPoint const& ip = positioned(q);
            double rr[3] = {0.0, 0.0, 0.0}, ri[3] = {0.0, 0.0, 0.0};
            for (Source const& source : sources) {
                if (source.attributes.Find(attribute) < 0) continue;
                source.real->Eval(s.j, T, ip);
                // Sources that share an attribute add up. A source vector with fewer than three
                // components leaves the remaining ones untouched.
                for (int c = 0; c < std::min(3, s.j.Size()); ++c)
                    rr[c] += s.j(c);
                source.imag->Eval(s.j, T, ip);
                for (int c = 0; c < std::min(3, s.j.Size()); ++c)
                    ri[c] += s.j(c);
            }
            if (sigma) {
                // A constant conductivity is evaluated at the first point and kept in s.sigma1 for
                // the rest of the loop, which nothing inside overwrites.
                if (!constantSigma || q == 0) sigma->Eval(s.sigma1, T, ip);
                double const* ar = s.values[0].data() + 3 * q;
                double const* ai = s.values[1].data() + 3 * q;
                for (int i = 0; i < 3; ++i)
                    for (int k = 0; k < 3; ++k) {
                        // Subtracting i omega sigma (ar + i ai) adds omega sigma ai to the real
                        // part and takes omega sigma ar from the imaginary part, hence the crossed
                        // indices and opposite signs.
                        rr[i] += omega * s.sigma1(i, k) * ai[k];
                        ri[i] -= omega * s.sigma1(i, k) * ar[k];
                    }
            }
            if (curlTerm) {
                thrCurlOfInterpolant(fe, T, s.dofsR, s.curlShape, s.curlR);
                thrCurlOfInterpolant(fe, T, s.dofsI, s.curlShape, s.curlI);
                for (int c = 0; c < 3; ++c) {
                    rr[c] -= s.curlR(c);
                    ri[c] -= s.curlI(c);
                }
            }
            double const magnitude =
                rr[0] * rr[0] + rr[1] * rr[1] + rr[2] * rr[2] + ri[0] * ri[0] + ri[1] * ri[1] + ri[2] * ri[2];
            sum += ip.weight * std::abs(s.points.weight(q)) * magnitude;
        }
        // Leaves the slot at its initial 0 when the residual vanishes or is NaN.
        if (!(sum > 0.0)) return;
        // Scaling by h_K² / ν_K, ν_K at the rule's first point.
        double const nu00 = nu ? (*nuAt(0))(0, 0) : 1.0;
        double const h = mesh.GetElementSize(&T, 0);
        // With h = 0.5, a reluctivity of 2 and sum = 8, the term is 0.25 * 0.5 * 8 = 1. A first
        // entry that is not positive makes the term 0, and a missing reluctivity counts as 1.
        residuals[static_cast<std::size_t>(e)] = h * h * (nu00 > 0.0 ? 1.0 / nu00 : 0.0) * sum;
    };
    if (sources.empty())
        Threads::blocked_for(
            ne, [&] { return Evaluator(*model, n, withConductivity); }, interior);
    else {
        // Source coefficients need not be safe on several threads.
        Evaluator s(*model, n, withConductivity);
        for (int e = 0; e < ne; ++e)
            interior(s, e);
    }

    double energy = 0.0;
    for (int e = 0; e < ne; ++e) {
        interiorTerms(e) = residuals[static_cast<std::size_t>(e)];
        energy += energies[static_cast<std::size_t>(e)];
    }
    return energy;
}

// Half of each face term goes to either neighbour: a face worth 6 appears as 6 in both elements
// and adds 3 + 3 to the sum. The interior terms enter whole.
double TimeHarmonicMagneticRefinement::relativeIndicator(bool withSources) const {
    fem::Vector faces, interior;
    double const normSquared = computeResidualTerms(faces, interior, withSources);
    double sum = 0.0;
    for (int e = 0; e < faces.Size(); ++e)
        sum += 0.5 * faces(e);
    for (int e = 0; e < interior.Size(); ++e)
        sum += interior(e);
    // Numerator and denominator are summed separately before the ratio is formed; averaging ratios
    // taken per part of the mesh would give a different number.
    double const numerator = Parallel::GetSum(sum);
    double const denominator = Parallel::GetSum(normSquared);
    // Without a solution or with a zero field there is nothing to compare with, so the indicator
    // is reported as 0. Otherwise a summed error of 4 against an energy of 100 gives 2 / 10 = 0.2.
    if (!(denominator > 0.0)) return 0.0;
    return std::sqrt(std::max(numerator, 0.0)) / std::sqrt(denominator);
}

double TimeHarmonicMagneticRefinement::computeResidualErrorIndicator() const {
    // Leaves the impressed currents out of the residual, so no source coefficient is evaluated and
    // the elements are processed in parallel.
    return relativeIndicator(false);
}

double TimeHarmonicMagneticRefinement::computeCompleteResidualErrorIndicator() const {
    // Includes the impressed currents. If the model has any, the element loop runs on the calling
    // thread alone, so this can take longer than the indicator without sources.
    return relativeIndicator(true);
}

double TimeHarmonicMagneticRefinement::computeElementErrorsSquared(fem::Vector& eta2) const {
    fem::Vector interior;
    // eta2 serves directly as the face-term output and the interior terms are added to it. Faces
    // are not halved here, so the entries can sum to more than the squared numerator in
    // relativeIndicator. Impressed currents are left out, and the returned energy has not gone
    // through Parallel::GetSum.
    double const normSquared = computeResidualTerms(eta2, interior, false);
    if (eta2.Size() == interior.Size()) eta2 += interior;
    return normSquared;
}

double TimeHarmonicMagneticRefinement::computeErrorEstimate() const {
    PerformanceTracker const scope("TimeHarmonicMagneticRefinement::computeErrorEstimate");
    // Unlike the residual indicators, which return 0 without a vector potential, this estimate
    // throws.
    if (!thrHasVectorPotential(*model))
        throw std::runtime_error(
            "TimeHarmonicMagneticRefinement::computeErrorEstimate: Zienkiewicz-Zhu flux recovery is only "
            "available for the A (vector-potential) formulation after a solve.");
    fem::ComplexGridFunction const& A = model->getMagneticVectorPotential()->getGridFunction();
    fem::Mesh const& mesh = *A.real().FESpace()->GetMesh();
    if (mesh.Dimension() != 3)
        throw std::runtime_error(
            "TimeHarmonicMagneticRefinement: the error estimates need a three-dimensional "
            "mesh.");
    int const n = TimeDomainMagnetic::largestElementAttribute(mesh);
    // Passed as a function, so the recovery can build reluctivity tables when it needs them.
    // Conductivities are not requested because only the curl and its weighting matter here.
    auto const makeTable = [&] { return material_coefficients(*model, n, false).reluctivity; };
    Refinement::RecoverySums const real =
        Refinement::recoverCurlByRegion(A.real(), n, makeTable, Refinement::Unweighted::Identity);
    Refinement::RecoverySums const imag =
        Refinement::recoverCurlByRegion(A.imag(), n, makeTable, Refinement::Unweighted::Identity);
    // The two parts are recovered independently, and their squared errors and norms add up because
    // the squared magnitude of a complex field is the sum of the squares of its parts. The square
    // root is taken only after the sums are complete.
    double const error = Parallel::GetSum(real.error + imag.error);
    double const norm = Parallel::GetSum(real.norm + imag.norm);
    if (!(norm > 0.0)) return 0.0;
    return std::sqrt(std::max(error, 0.0)) / std::sqrt(norm);
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
