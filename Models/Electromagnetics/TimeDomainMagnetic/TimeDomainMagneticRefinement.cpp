/*
 * Measures the error of the discrete flux density curl A and turns per-element errors into
 * refinement marks. The estimators first look up each region's reluctivity by element attribute,
 * then compare fields: the recovery estimate against a smoothed field, the residual indicator
 * across interior faces. The squared errors stay per element until estimatorRatio sums them over
 * the processes and divides by the squared energy norm, so the ratio functions have to be called
 * on all processes together. mark works on the unsummed squares instead. A separate free function
 * measures the face jumps of an arbitrary vector coefficient and stores them in a mesh field.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticRefinement.hpp"

#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Machine/Threads.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Simulation.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticMaterialTrait.hpp"
#include "Models/Refinement/RegionCurlRecovery.hpp"

#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace {

using EstimatorReluctivities = std::vector<std::shared_ptr<fem::MatrixCoefficient const>>;

/// Entry a − 1: the reluctivity of attribute a (the last material that covers it), null where none does.
EstimatorReluctivities estimatorReluctivityTable(TimeDomainMagneticModel const& model, int n) {
    // Entries start out null, and null is what the estimators later read as "no material here".
    // The table shares ownership of the coefficients, so raw pointers taken from it stay valid as
    // long as the table lives.
    EstimatorReluctivities table(static_cast<std::size_t>(n));
    for (auto const& material : model.getMaterials()) {
        if (!material) continue;
        std::shared_ptr<fem::MatrixCoefficient const> nu = material->getReluctivity(model);
        fem::Array<int> const& attributes = material->getMarker().getAssociatedAttributes();
        for (int k = 0; k < attributes.Size(); ++k) {
            int const a = attributes[k];
            // Attributes are 1-based and the table 0-based, so attribute 3 lands in slot 2. An
            // attribute beyond n belongs to no element of the mesh and is dropped, which also
            // keeps the write in bounds.
            if (a >= 1 && a <= n) table[static_cast<std::size_t>(a - 1)] = nu;
        }
    }
    return table;
}

// Returns null both for an attribute outside the table and for one no material covers, so callers
// need a single test. The const is cast away because the callers evaluate the coefficient through
// a non-const pointer. The result must not outlive the table.
fem::MatrixCoefficient* estimatorReluctivityOf(EstimatorReluctivities const& table, int attribute) {
    if (attribute < 1 || attribute > static_cast<int>(table.size())) return nullptr;
    return const_cast<fem::MatrixCoefficient*>(table[static_cast<std::size_t>(attribute - 1)].get());
}

/// The scratch state of one thread of the source loop: the element map and the summed density.
struct SourceDensityScratch {
    fem::IsoparametricTransformation transformation;
    fem::Vector density = fem::Vector(3);
};

// The common gate of the estimators: computeErrorEstimate throws when it is false, while the
// residual functions return empty errors and a zero norm.
bool estimatorHasVectorPotential(TimeDomainMagneticModel const& model) {
    return model.getFormulation() == Formulation::A && model.findMagneticVectorPotential() != nullptr;
}

/// Σ_K ∫_K B_h·(ν_K B_h) over the elements with a reluctivity, summed in element order.
double estimatorEnergyNormSquared(TimeDomainMagneticModel const& model, fem::GridFunction const& a, int n) {
    return Refinement::curlEnergyNormSquared(
        a, [&] { return estimatorReluctivityTable(model, n); }, Refinement::Unweighted::Skip);
}

// Both sums are taken before the early return, so all processes take part in them even where the
// local share is zero. The negated comparison also sends a NaN norm to 0. With a summed error of
// 0.04 and a norm of 4 the result is 0.2 / 2 = 0.1.
double estimatorRatio(double errorSquared, double normSquared) {
    double const error = Parallel::GetSum(errorSquared);
    double const norm = Parallel::GetSum(normSquared);
    if (!(norm > 0.0)) return 0.0;
    return std::sqrt(std::max(error, 0.0)) / std::sqrt(norm);
}

} // namespace

int largestElementAttribute(fem::Mesh const& mesh) {
    int n = 0;
    for (int e = 0; e < mesh.GetNE(); ++e)
        n = std::max(n, mesh.GetAttribute(e));
    // The maximum over the processes gives tables of the same length everywhere, including on a
    // process without elements, whose own maximum is 0.
    Parallel::GlobalMax(n);
    return n;
}

void TimeDomainMagneticRefinement::setMarkingFraction(double fraction) {
    // The finiteness test is needed on its own: NaN fails both comparisons and would otherwise be
    // stored.
    if (!std::isfinite(fraction) || fraction <= 0.0 || fraction > 1.0)
        throw std::runtime_error(
            "TimeDomainMagneticRefinement::setMarkingFraction: fraction must be in (0, 1].");
    markingFraction = fraction;
}

double TimeDomainMagneticRefinement::computeErrorEstimate() const {
    PerformanceTracker const scope("TimeDomainMagneticRefinement::computeErrorEstimate");
    if (!estimatorHasVectorPotential(*model))
        throw std::runtime_error(
            "TimeDomainMagneticRefinement::computeErrorEstimate: Zienkiewicz-Zhu flux "
            "recovery is only available for the A (vector-potential) formulation after a "
            "solve.");
    fem::GridFunction const& a = model->getMagneticVectorPotential().getGridFunction();
    int const n = largestElementAttribute(*a.FESpace()->GetMesh());
    Refinement::RecoverySums const sums = Refinement::recoverCurlByRegion(
        a, n, [&] { return estimatorReluctivityTable(*model, n); }, Refinement::Unweighted::Skip);
    return estimatorRatio(sums.error, sums.norm);
}

// Fills errors in two passes, first the face jumps and then, on request, the source term, and
// returns the energy norm as the denominator for estimatorRatio. Each face adds its full value to
// both neighbours, so a caller that sums over the elements has to halve the face part.
double TimeDomainMagneticRefinement::computeElementResidualErrorsSquared(fem::Vector& errors,
                                                                         bool withSource) const {
    PerformanceTracker const scope("TimeDomainMagneticRefinement::computeElementResidualErrorsSquared");
    // Emptied before the gate, so a vector reused from an earlier call does not keep old values
    // when there is nothing to estimate.
    errors.SetSize(0);
    if (!estimatorHasVectorPotential(*model)) return 0.0;
    fem::GridFunction const& a = model->getMagneticVectorPotential().getGridFunction();
    fem::FiniteElementSpace const& space = *a.FESpace();
    fem::Mesh& mesh = *space.GetMesh();
    int const order = space.GetMaxElementOrder();
    int const n = largestElementAttribute(mesh);
    errors.SetSize(mesh.GetNE());
    errors = 0.0;

    // The jumps across the interior faces between two covered regions. The face transformations are the
    // mesh's own scratch, so the faces are visited in order on this thread.
    EstimatorReluctivities const table = estimatorReluctivityTable(*model, n);
    fem::DenseMatrix nu1(3, 3), nu2(3, 3);
    fem::Vector normal(3), b1(3), b2(3);
    for (int f = 0; f < mesh.GetNumFaces(); ++f) {
        int e1 = -1, e2 = -1;
        mesh.GetFaceElements(f, &e1, &e2);
        // A face with an element on one side only has no jump to measure.
        if (e1 < 0 || e2 < 0) continue;
        fem::MatrixCoefficient* n1 = estimatorReluctivityOf(table, mesh.GetAttribute(e1));
        fem::MatrixCoefficient* n2 = estimatorReluctivityOf(table, mesh.GetAttribute(e2));
        if (!n1 || !n2) continue;
        fem::FaceElementTransformations& T = *mesh.GetFaceElementTransformations(f);
        if (T.Elem2No < 0 || T.Elem1 == nullptr || T.Elem2 == nullptr) continue;
        // The rule's order follows the space: order 1 gives 3, order 2 gives 5.
        fem::IntegrationRule const& rule = fem::IntRules.Get(T.GetGeometryType(), 2 * order + 1);
        if (rule.GetNPoints() == 0) continue;
        double jumpB = 0.0, jumpH = 0.0, area = 0.0, nuSum = 0.0;
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            // Places the point on the face and in both neighbouring elements at once; the curls
            // and reluctivities below are evaluated at those element points.
            T.SetAllIntPoints(&ip);
            // The vector's length is the local area scale of the face, so length times the rule's
            // weight is the area share of this point. Its direction may point either way, because
            // both jumps are squared.
            fem::CalcOrtho(T.Jacobian(), normal);
            double const length = normal.Norml2();
            // A degenerate point has no direction, and dividing by its length would spoil the
            // whole sum.
            if (!(length > 0.0)) continue;
            double const w = length * ip.weight;
            double nh[3];
            for (int c = 0; c < 3; ++c)
                nh[c] = normal(c) / length;
            FastFieldEvaluation::curl_or_mfem(a, *T.Elem1, b1);
            FastFieldEvaluation::curl_or_mfem(a, *T.Elem2, b2);
            n1->Eval(nu1, *T.Elem1, T.GetElement1IntPoint());
            n2->Eval(nu2, *T.Elem2, T.GetElement2IntPoint());
            double db[3], dh[3];
            for (int i = 0; i < 3; ++i) {
                // db is the jump of B and dh the jump of ν B, each side using its own reluctivity
                // tensor. For equal B on both sides db vanishes while dh still shows the change of
                // material.
                db[i] = b1(i) - b2(i);
                dh[i] = 0.0;
                for (int j = 0; j < 3; ++j)
                    dh[i] += nu1(i, j) * b1(j) - nu2(i, j) * b2(j);
            }
            double const normalJump = nh[0] * db[0] + nh[1] * db[1] + nh[2] * db[2];
            // t is the cross product n × dh, which leaves just the tangential part of the jump.
            double const t0 = nh[1] * dh[2] - nh[2] * dh[1];
            double const t1 = nh[2] * dh[0] - nh[0] * dh[2];
            double const t2 = nh[0] * dh[1] - nh[1] * dh[0];
            jumpB += w * normalJump * normalJump;
            jumpH += w * (t0 * t0 + t1 * t1 + t2 * t2);
            area += w;
            // Entry (0, 0) of each tensor stands in for the scalar reluctivity of its side; the
            // two are averaged here and over the points below.
            nuSum += 0.5 * (nu1(0, 0) + nu2(0, 0));
        }
        if (!(area > 0.0)) continue;
        double const nuMean = nuSum / rule.GetNPoints();
        double const h = std::sqrt(area);
        // Multiplying one jump by the mean reluctivity and dividing the other by it brings both to
        // the same unit. With area 1, mean 2, jumpB 0.5 and jumpH 4 this gives 1 · (2 · 0.5 + 4 /
        // 2) = 3. A mean that is not positive drops the second term instead of dividing by it.
        double const eta = h * (nuMean * jumpB + (nuMean > 0.0 ? jumpH / nuMean : 0.0));
        errors(e1) += eta;
        errors(e2) += eta;
    }

    // The interior term of the impressed current density, at order 1 only.
    if (withSource && order == 1 && Simulation::hasInstance()) {
        auto const providers = Coupling::registry().getAll<Coupling::SourceCurrentDensity>();
        if (!providers.empty()) {
            std::vector<double> source(static_cast<std::size_t>(mesh.GetNE()), 0.0);
            // Each iteration writes just its own slot of source, and each scratch object carries
            // its own element transformation, so the loop does not use the mesh's shared one.
            Threads::blocked_for(
                mesh.GetNE(), [&] { return SourceDensityScratch(); },
                [&](SourceDensityScratch& s, std::int64_t i) {
                    int const e = static_cast<int>(i);
                    mesh.GetElementTransformation(e, &s.transformation);
                    fem::IntegrationRule const& rule =
                        fem::IntRules.Get(mesh.GetElementGeometry(e), 2 * order + 2);
                    double sum = 0.0;
                    fem::Vector one(3);
                    for (int q = 0; q < rule.GetNPoints(); ++q) {
                        fem::IntegrationPoint const& ip = rule.IntPoint(q);
                        s.transformation.SetIntPoint(&ip);
                        // Cleared at each point, since the providers' densities are added up
                        // before squaring: two opposite currents cancel rather than count twice.
                        s.density = 0.0;
                        for (auto const& provider : providers) {
                            const_cast<fem::VectorCoefficient&>(*provider).Eval(one, s.transformation, ip);
                            // Guards against a provider whose vector is not three long; components
                            // past the third are ignored.
                            for (int c = 0; c < std::min(3, one.Size()); ++c)
                                s.density(c) += one(c);
                        }
                        sum += ip.weight * s.transformation.Weight() * (s.density * s.density);
                    }
                    source[static_cast<std::size_t>(e)] = sum;
                });
            fem::IsoparametricTransformation T;
            for (int e = 0; e < mesh.GetNE(); ++e) {
                double const s = source[static_cast<std::size_t>(e)];
                // Elements without impressed current skip the reluctivity evaluation.
                if (!(s > 0.0)) continue;
                double nu00 = 1.0;
                if (fem::MatrixCoefficient* nu = estimatorReluctivityOf(table, mesh.GetAttribute(e))) {
                    mesh.GetElementTransformation(e, &T);
                    fem::IntegrationPoint const& ip =
                        fem::IntRules.Get(mesh.GetElementGeometry(e), 2 * order + 2).IntPoint(0);
                    T.SetIntPoint(&ip);
                    nu->Eval(nu1, T, ip);
                    nu00 = nu1(0, 0);
                }
                double const h = mesh.GetElementSize(e, 0);
                // With ν = 2, h = 0.5 and s = 8 the term is 0.5 · 0.25 · 8 = 1. It belongs to one
                // element alone and, unlike the face part, must not be halved in a sum.
                errors(e) += (nu00 > 0.0 ? 1.0 / nu00 : 0.0) * h * h * s;
            }
        }
    }
    return estimatorEnergyNormSquared(*model, a, n);
}

// Leaves the source term out, so refinement driven by these values follows the interface jumps
// alone.
double TimeDomainMagneticRefinement::computeElementErrorsSquared(fem::Vector& errors) const {
    return computeElementResidualErrorsSquared(errors, false);
}

std::vector<double> TimeDomainMagneticRefinement::computeElementErrorsSquared() const {
    fem::Vector errors;
    computeElementErrorsSquared(errors);
    // With nothing estimated the size is 0 and the range is empty.
    return std::vector<double>(errors.GetData(), errors.GetData() + errors.Size());
}

void TimeDomainMagneticRefinement::mark(std::vector<double> const& errorsSquared, double fraction,
                                        fem::Array<fem::Refinement>& marks) {
    double largest =
        errorsSquared.empty() ? 0.0 : *std::max_element(errorsSquared.begin(), errorsSquared.end());
    // Has to come before the early return: a process without elements still takes part in the
    // reduction, and the others would wait for it.
    Parallel::GlobalMax(largest);
    if (errorsSquared.empty() || !(largest > 0.0)) return;
    // The fraction applies to errors but the input holds squares, hence fraction². With fraction
    // 0.3 and a largest square of 4 the threshold is 0.36, so 0.5 is marked and 0.3 is not. At
    // fraction 1 the threshold equals the largest value and nothing is marked.
    double const threshold = fraction * fraction * largest;
    for (std::size_t e = 0; e < errorsSquared.size(); ++e)
        if (errorsSquared[e] > threshold) marks.Append(fem::Refinement(static_cast<int>(e)));
}

double TimeDomainMagneticRefinement::computeResidualErrorIndicator() const {
    fem::Vector errors;
    double const norm = computeElementResidualErrorsSquared(errors, false);
    double sum = 0.0;
    for (int e = 0; e < errors.Size(); ++e)
        sum += errors(e);
    // Halved because each face was added to both of its elements: one face with value 4 gives 4 +
    // 4 = 8, and half of that is 4 again.
    return estimatorRatio(0.5 * sum, norm);
}

// Runs the residual pass twice, because the face part needs halving and the source part does not.
// Their difference isolates the source: faces 4 and complete 5 give 0.5 · 4 + (5 − 4) = 3 for that
// element.
double TimeDomainMagneticRefinement::computeCompleteResidualErrorIndicator() const {
    fem::Vector faces, complete;
    double const norm = computeElementResidualErrorsSquared(faces, false);
    computeElementResidualErrorsSquared(complete, true);
    double sum = 0.0;
    for (int e = 0; e < faces.Size(); ++e)
        sum += 0.5 * faces(e) + (complete(e) - faces(e));
    return estimatorRatio(sum, norm);
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic

// Sums the squared jump of the coefficient over each interior face, credits it to both neighbours,
// and takes the root at the end. There is no material weighting and no normalisation, so the
// values carry the coefficient's own units.
void ComputeErrorEstimator(Mesh const& mesh, fem::VectorCoefficient& coefficient) {
    using ostrel::Electromagnetics::TimeDomainMagnetic::VarErrorEstimator;
    fem::Mesh& m = *mesh.getParMesh();
    std::vector<double> sums(static_cast<std::size_t>(m.GetNE()), 0.0);
    fem::Vector v1, v2;
    for (int f = 0; f < m.GetNumFaces(); ++f) {
        int e1 = -1, e2 = -1;
        m.GetFaceElements(f, &e1, &e2);
        if (e1 < 0 || e2 < 0) continue;
        fem::FaceElementTransformations& T = *m.GetFaceElementTransformations(f);
        if (T.Elem1 == nullptr || T.Elem2 == nullptr) continue;
        fem::IntegrationRule const& rule = fem::IntRules.Get(T.GetGeometryType(), 2);
        double sum = 0.0;
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            T.SetAllIntPoints(&ip);
            coefficient.Eval(v1, *T.Elem1, T.GetElement1IntPoint());
            coefficient.Eval(v2, *T.Elem2, T.GetElement2IntPoint());
            double jump = 0.0;
            for (int c = 0; c < std::min(v1.Size(), v2.Size()); ++c)
                jump += (v1(c) - v2(c)) * (v1(c) - v2(c));
            sum += ip.weight * T.Weight() * jump;
        }
        // Both sides receive the whole face integral, so a face with value 9 as the only
        // contribution gives 3 in each of its elements.
        sums[static_cast<std::size_t>(T.Elem1No)] += sum;
        sums[static_cast<std::size_t>(T.Elem2No)] += sum;
    }
    // The field is made here when nobody made it before.
    VarErrorEstimator field = MeshFieldManager::create<VarErrorEstimator>(mesh, 0.0);
    fem::GridFunction& values = *field.gridFunction;
    // The field is indexed by element number, and the second bound keeps the writes inside it if
    // it holds fewer values than there are elements.
    for (int e = 0; e < m.GetNE() && e < values.Size(); ++e)
        values(e) = std::sqrt(sums[static_cast<std::size_t>(e)]);
}
