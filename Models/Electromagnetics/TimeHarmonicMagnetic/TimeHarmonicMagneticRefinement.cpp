#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticRefinement.hpp"

#include "Core/Coefficients/FastFieldEvaluation.hpp"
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
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

namespace {

constexpr double thrTwoPi = 6.283185307179586;

using MatrixCoefficientPointer = std::shared_ptr<fem::MatrixCoefficient const>;

/// Entry a − 1 of each list: the reluctivity and the conductivity of attribute a (the last material that
/// covers it), null where none does; conductivities only when asked and only of eddy-current materials.
struct MaterialCoefficients {
    std::vector<MatrixCoefficientPointer> reluctivity;
    std::vector<MatrixCoefficientPointer> conductivity;

    static fem::MatrixCoefficient* of(std::vector<MatrixCoefficientPointer> const& list, int attribute) {
        if (attribute < 1 || attribute > static_cast<int>(list.size())) return nullptr;
        return const_cast<fem::MatrixCoefficient*>(list[static_cast<std::size_t>(attribute - 1)].get());
    }
    fem::MatrixCoefficient* nu(int attribute) const { return of(reluctivity, attribute); }
    fem::MatrixCoefficient* sigma(int attribute) const { return of(conductivity, attribute); }
};

MaterialCoefficients material_coefficients(TimeHarmonicMagneticModel const& model, int n,
                                           bool withConductivity) {
    MaterialCoefficients result;
    result.reluctivity.resize(static_cast<std::size_t>(n));
    result.conductivity.resize(static_cast<std::size_t>(n));
    for (auto const& material : model.getMaterials()) {
        if (!material) continue;
        MatrixCoefficientPointer const nu = material->getReluctivity();
        MatrixCoefficientPointer const sigma =
            withConductivity && material->hasEddyCurrents() ? material->getConductivity() : nullptr;
        fem::Array<int> const& attributes = material->getMarker().getAssociatedAttributes();
        for (int k = 0; k < attributes.Size(); ++k) {
            int const a = attributes[k];
            if (a < 1 || a > n) continue;
            result.reluctivity[static_cast<std::size_t>(a - 1)] = nu;
            result.conductivity[static_cast<std::size_t>(a - 1)] = sigma;
        }
    }
    return result;
}

bool thrHasVectorPotential(TimeHarmonicMagneticModel const& model) {
    return model.getFormulation() == Formulation::A && model.getMagneticVectorPotential() != nullptr;
}

/// Whether eddy currents flow in element e: a positive attribute with a conductivity, not suppressed.
bool thrConducting(MaterialCoefficients const& m, fem::Mesh const& mesh, fem::GridFunction const& suppression,
                   int e) {
    int const attribute = mesh.GetAttribute(e);
    if (attribute < 1 || !m.sigma(attribute)) return false;
    if (e < suppression.Size() && (static_cast<std::int64_t>(suppression(e)) & 0xff) == 1) return false;
    return true;
}

/// One impressed current density of the model and the attributes it acts on.
struct Source {
    fem::VectorCoefficient* real;
    fem::VectorCoefficient* imag;
    fem::Array<int> attributes;
};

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
};

void thrValue(fem::GridFunction const& gf, fem::ElementTransformation& T, fem::IntegrationPoint const& ip,
              fem::Vector& out) {
    if (!FastFieldEvaluation::value(gf, T, ip, out)) gf.GetVectorValue(T, ip, out);
}

/// ν curl a on one element, as a coefficient for the element's own interpolation.
class ReluctiveCurl : public fem::VectorCoefficient {
public:
    ReluctiveCurl(fem::GridFunction const& a, fem::MatrixCoefficient& nu)
        : fem::VectorCoefficient(3), a(&a), nu(&nu) {}
    void Eval(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) override {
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
    curlShape.SetSize(fe.GetDof(), 3);
    fe.CalcPhysCurlShape(T, curlShape);
    curlShape.MultTranspose(dofs, out);
}

/// The transformations of interior face f of a conforming mesh (the face map, both elements and both
/// face-to-element reference maps) filled into T from the mesh's const accessors, so that several
/// threads may fill faces at once; the mesh's own face transformation is a single shared object.
void thrFaceTransformations(fem::Mesh const& mesh, int f, fem::FaceElementTransformations& T) {
    int e1 = -1, e2 = -1, info1 = -1, info2 = -1;
    mesh.GetFaceElements(f, &e1, &e2);
    mesh.GetFaceInfos(f, &info1, &info2);
    mesh.GetFaceTransformation(f, &T);
    T.Attribute = -1;
    T.Elem1No = e1;
    T.Elem2No = e2;
    mesh.GetElementTransformation(e1, &T.Elem1Transformation());
    mesh.GetElementTransformation(e2, &T.Elem2Transformation());
    T.Elem1 = &T.Elem1Transformation();
    T.Elem2 = &T.Elem2Transformation();
    fem::Geometry::Type const g = mesh.GetFaceGeometry(f);
    mesh.GetLocalFaceTransformation(g, mesh.GetElementGeometry(e1), T.Loc1.Transf, info1);
    mesh.GetLocalFaceTransformation(g, mesh.GetElementGeometry(e2), T.Loc2.Transf, info2);
    T.SetConfigurationMask(fem::FaceElementTransformations::HAVE_ELEMS |
                           fem::FaceElementTransformations::HAVE_LOCS |
                           fem::FaceElementTransformations::HAVE_FACE);
}

} // namespace

void TimeHarmonicMagneticRefinement::setMarkingFraction(double fraction) {
    if (!(fraction > 0.0 && fraction <= 1.0))
        throw std::runtime_error(
            "TimeHarmonicMagneticRefinement::setMarkingFraction: fraction must be in (0, 1].");
    markingFraction = fraction;
}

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
    bool const withConductivity = omega > 0.0;
    std::shared_ptr<fem::GridFunction> const suppression =
        MeshFieldManager::get<Common::VarEddyCurrentSuppression>(&mesh).gridFunction;
    faceTerms.SetSize(ne);
    faceTerms = 0.0;
    interiorTerms.SetSize(ne);
    interiorTerms = 0.0;

    // Face jumps, one slot per face; the slots are added to the elements in face order afterwards, so
    // the sums do not depend on the thread count. On a conforming mesh each thread fills face
    // transformations of its own; a non-conforming mesh's hanging faces need the mesh's shared one, so
    // its faces are visited in order on this thread.
    int const nf = mesh.GetNumFaces();
    std::vector<double> faceValues(static_cast<std::size_t>(nf), 0.0);
    std::vector<std::pair<int, int>> neighbours(static_cast<std::size_t>(nf), {-1, -1});
    bool const ownFaces = mesh.Conforming();
    auto const faceLoop = [&](Evaluator& s, std::int64_t index) {
        int const f = static_cast<int>(index);
        int e1 = -1, e2 = -1;
        mesh.GetFaceElements(f, &e1, &e2);
        if (e1 < 0 || e2 < 0) return;
        fem::MatrixCoefficient* n1 = s.coefficients.nu(mesh.GetAttribute(e1));
        fem::MatrixCoefficient* n2 = s.coefficients.nu(mesh.GetAttribute(e2));
        if (!n1 || !n2) return;
        fem::MatrixCoefficient* c1 = thrConducting(s.coefficients, mesh, *suppression, e1)
                                         ? s.coefficients.sigma(mesh.GetAttribute(e1))
                                         : nullptr;
        fem::MatrixCoefficient* c2 = thrConducting(s.coefficients, mesh, *suppression, e2)
                                         ? s.coefficients.sigma(mesh.GetAttribute(e2))
                                         : nullptr;
        fem::FaceElementTransformations& T = ownFaces ? s.face : *mesh.GetFaceElementTransformations(f);
        if (ownFaces) thrFaceTransformations(mesh, f, T);
        if (!T.Elem1 || !T.Elem2) return;
        fem::IntegrationRule const& rule = fem::IntRules.Get(T.GetGeometryType(), 2 * order + 1);
        double jt = 0.0, jn = 0.0, jc = 0.0, nuSum = 0.0, area = 0.0;
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            T.SetAllIntPoints(&ip);
            fem::CalcOrtho(T.Jacobian(), s.normal);
            double const measure = s.normal.Norml2();
            if (!(measure > 0.0)) continue;
            double const P = measure * ip.weight;
            double nh[3];
            for (int c = 0; c < 3; ++c)
                nh[c] = s.normal(c) / measure;
            n1->Eval(s.nu1, *T.Elem1, T.GetElement1IntPoint());
            n2->Eval(s.nu2, *T.Elem2, T.GetElement2IntPoint());
            if (c1) c1->Eval(s.sigma1, *T.Elem1, T.GetElement1IntPoint());
            if (c2) c2->Eval(s.sigma2, *T.Elem2, T.GetElement2IntPoint());
            for (fem::GridFunction const* part : parts) {
                FastFieldEvaluation::curl_or_mfem(*part, *T.Elem1, s.b1);
                FastFieldEvaluation::curl_or_mfem(*part, *T.Elem2, s.b2);
                double db[3], dh[3];
                for (int i = 0; i < 3; ++i) {
                    db[i] = s.b1(i) - s.b2(i);
                    dh[i] = 0.0;
                    for (int k = 0; k < 3; ++k)
                        dh[i] += s.nu1(i, k) * s.b1(k) - s.nu2(i, k) * s.b2(k);
                }
                double const normalJump = nh[0] * db[0] + nh[1] * db[1] + nh[2] * db[2];
                double const t0 = nh[1] * dh[2] - nh[2] * dh[1];
                double const t1 = nh[2] * dh[0] - nh[0] * dh[2];
                double const t2 = nh[0] * dh[1] - nh[1] * dh[0];
                jt += P * (t0 * t0 + t1 * t1 + t2 * t2);
                jn += P * normalJump * normalJump;
                if (c1 || c2) {
                    double current[3] = {0.0, 0.0, 0.0};
                    if (c1) {
                        thrValue(*part, *T.Elem1, T.GetElement1IntPoint(), s.a1);
                        for (int i = 0; i < 3; ++i)
                            for (int k = 0; k < 3; ++k)
                                current[i] += s.sigma1(i, k) * s.a1(k);
                    }
                    if (c2) {
                        thrValue(*part, *T.Elem2, T.GetElement2IntPoint(), s.a2);
                        for (int i = 0; i < 3; ++i)
                            for (int k = 0; k < 3; ++k)
                                current[i] -= s.sigma2(i, k) * s.a2(k);
                    }
                    double const jump =
                        omega * (nh[0] * current[0] + nh[1] * current[1] + nh[2] * current[2]);
                    jc += P * jump * jump;
                }
            }
            nuSum += 0.5 * (s.nu1(0, 0) + s.nu2(0, 0));
            area += P;
        }
        auto const slot = static_cast<std::size_t>(f);
        neighbours[slot] = {e1, e2};
        if (!(area > 0.0)) return;
        double const h = std::sqrt(area);
        double const nuMean = nuSum / rule.GetNPoints();
        double const nuInverse = nuMean > 0.0 ? 1.0 / nuMean : 0.0;
        faceValues[slot] = h * (nuInverse * jt + nuMean * jn) + h * h * h * nuInverse * jc;
    };
    if (ownFaces)
        Threads::blocked_for(
            nf, [&] { return Evaluator(*model, n, withConductivity); }, faceLoop);
    else {
        Evaluator s(*model, n, withConductivity);
        for (int f = 0; f < nf; ++f)
            faceLoop(s, f);
    }
    for (std::size_t f = 0; f < faceValues.size(); ++f) {
        auto const [e1, e2] = neighbours[f];
        if (e1 < 0 || e2 < 0) continue;
        faceTerms(e1) += faceValues[f];
        faceTerms(e2) += faceValues[f];
    }

    // Interior residuals J_s − curl(ν curl A_h) − iωσA_h, one slot per element.
    std::vector<Source> sources;
    if (withSources)
        for (auto const& registration : model->getSources())
            sources.push_back(Source{const_cast<fem::VectorCoefficient*>(registration.real.get()),
                                     const_cast<fem::VectorCoefficient*>(registration.imag.get()),
                                     registration.marker.getAssociatedAttributes()});
    std::vector<double> residuals(static_cast<std::size_t>(ne), 0.0);
    auto interior = [&](Evaluator& s, std::int64_t index) {
        int const e = static_cast<int>(index);
        int const attribute = mesh.GetAttribute(e);
        bool const conducting = withConductivity && thrConducting(s.coefficients, mesh, *suppression, e);
        bool sourced = false;
        for (Source const& source : sources)
            if (source.attributes.Find(attribute) >= 0) sourced = true;
        fem::MatrixCoefficient* nu = s.coefficients.nu(attribute);
        fem::FiniteElement const& fe = *space.GetFE(e);
        // The interpolant's curl is zero at order 1 on affine elements; it is taken from order 2 on.
        bool const curlTerm = nu && fe.GetOrder() >= 2;
        if (!conducting && !sourced && !curlTerm) return;
        mesh.GetElementTransformation(e, &s.element);
        fem::MatrixCoefficient* sigma = conducting ? s.coefficients.sigma(attribute) : nullptr;
        if (curlTerm) {
            ReluctiveCurl hr(*parts[0], *nu);
            ReluctiveCurl hi(*parts[1], *nu);
            s.dofsR.SetSize(fe.GetDof());
            s.dofsI.SetSize(fe.GetDof());
            fe.Project(hr, s.element, s.dofsR);
            fe.Project(hi, s.element, s.dofsI);
        }
        fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(e), 2 * order + 2);
        double sum = 0.0;
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            s.element.SetIntPoint(&ip);
            double rr[3] = {0.0, 0.0, 0.0}, ri[3] = {0.0, 0.0, 0.0};
            for (Source const& source : sources) {
                if (source.attributes.Find(attribute) < 0) continue;
                source.real->Eval(s.j, s.element, ip);
                for (int c = 0; c < std::min(3, s.j.Size()); ++c)
                    rr[c] += s.j(c);
                source.imag->Eval(s.j, s.element, ip);
                for (int c = 0; c < std::min(3, s.j.Size()); ++c)
                    ri[c] += s.j(c);
            }
            if (sigma) {
                thrValue(*parts[0], s.element, ip, s.ar);
                thrValue(*parts[1], s.element, ip, s.ai);
                sigma->Eval(s.sigma1, s.element, ip);
                for (int i = 0; i < 3; ++i)
                    for (int k = 0; k < 3; ++k) {
                        rr[i] += omega * s.sigma1(i, k) * s.ai(k);
                        ri[i] -= omega * s.sigma1(i, k) * s.ar(k);
                    }
            }
            if (curlTerm) {
                thrCurlOfInterpolant(fe, s.element, s.dofsR, s.curlShape, s.curlR);
                thrCurlOfInterpolant(fe, s.element, s.dofsI, s.curlShape, s.curlI);
                for (int c = 0; c < 3; ++c) {
                    rr[c] -= s.curlR(c);
                    ri[c] -= s.curlI(c);
                }
            }
            double const magnitude =
                rr[0] * rr[0] + rr[1] * rr[1] + rr[2] * rr[2] + ri[0] * ri[0] + ri[1] * ri[1] + ri[2] * ri[2];
            sum += ip.weight * std::abs(s.element.Weight()) * magnitude;
        }
        if (!(sum > 0.0)) return;
        // Scaling by h_K² / ν_K, ν_K at the rule's first point.
        double nu00 = 1.0;
        if (nu) {
            fem::IntegrationPoint const& ip = rule.IntPoint(0);
            s.element.SetIntPoint(&ip);
            nu->Eval(s.nu1, s.element, ip);
            nu00 = s.nu1(0, 0);
        }
        double const h = mesh.GetElementSize(&s.element, 0);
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

    for (int e = 0; e < ne; ++e)
        interiorTerms(e) = residuals[static_cast<std::size_t>(e)];

    // ‖B_h‖²_ν over both parts.
    auto const makeTable = [&] { return material_coefficients(*model, n, false).reluctivity; };
    return Refinement::curlEnergyNormSquared(*parts[0], makeTable, Refinement::Unweighted::Identity) +
           Refinement::curlEnergyNormSquared(*parts[1], makeTable, Refinement::Unweighted::Identity);
}

double TimeHarmonicMagneticRefinement::relativeIndicator(bool withSources) const {
    fem::Vector faces, interior;
    double const normSquared = computeResidualTerms(faces, interior, withSources);
    double sum = 0.0;
    for (int e = 0; e < faces.Size(); ++e)
        sum += 0.5 * faces(e);
    for (int e = 0; e < interior.Size(); ++e)
        sum += interior(e);
    double const numerator = Parallel::GetSum(sum);
    double const denominator = Parallel::GetSum(normSquared);
    if (!(denominator > 0.0)) return 0.0;
    return std::sqrt(std::max(numerator, 0.0)) / std::sqrt(denominator);
}

double TimeHarmonicMagneticRefinement::computeResidualErrorIndicator() const {
    return relativeIndicator(false);
}

double TimeHarmonicMagneticRefinement::computeCompleteResidualErrorIndicator() const {
    return relativeIndicator(true);
}

double TimeHarmonicMagneticRefinement::computeElementErrorsSquared(fem::Vector& eta2) const {
    fem::Vector interior;
    double const normSquared = computeResidualTerms(eta2, interior, false);
    if (eta2.Size() == interior.Size()) eta2 += interior;
    return normSquared;
}

double TimeHarmonicMagneticRefinement::computeErrorEstimate() const {
    PerformanceTracker const scope("TimeHarmonicMagneticRefinement::computeErrorEstimate");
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
    auto const makeTable = [&] { return material_coefficients(*model, n, false).reluctivity; };
    Refinement::RecoverySums const real =
        Refinement::recoverCurlByRegion(A.real(), n, makeTable, Refinement::Unweighted::Identity);
    Refinement::RecoverySums const imag =
        Refinement::recoverCurlByRegion(A.imag(), n, makeTable, Refinement::Unweighted::Identity);
    double const error = Parallel::GetSum(real.error + imag.error);
    double const norm = Parallel::GetSum(real.norm + imag.norm);
    if (!(norm > 0.0)) return 0.0;
    return std::sqrt(std::max(error, 0.0)) / std::sqrt(norm);
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
