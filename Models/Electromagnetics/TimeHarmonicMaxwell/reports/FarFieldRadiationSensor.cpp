/*
 * Computes the far-field radiation pattern of a solved time-harmonic Maxwell model from the
 * tangential fields on its absorbing boundary. The sensor fixes a grid of polar and azimuthal
 * angles when it is built; the getters compare the solution stamp and frequency with those of the
 * last evaluation and recompute only when they differ. An evaluation samples n × E and n × H on
 * the marked surface once, then sums those samples for each direction. Where only absorbing or
 * radiation conditions act, n × H is derived from E through the boundary relation; elsewhere it
 * comes from the magnetic field. A model with such a condition must exist before a sensor is
 * constructed by angles.
 */
#include "Models/Electromagnetics/TimeHarmonicMaxwell/reports/FarFieldRadiationSensor.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Fem/fem/intrules.hpp"
#include "Models/Electromagnetics/Common/BoundaryElements.hpp"
#include "Models/Electromagnetics/Common/FarFieldSweep.hpp"
#include "Models/Electromagnetics/Common/HuygensSurface.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/AbsorbingBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/BoundaryAdmittance.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/RadiationBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/fields/TimeHarmonicMaxwellFields.hpp"
#include "Numerics/Math/Sequence.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <fmt/format.h>

#include <cmath>
#include <complex>
#include <vector>

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

namespace {
using cplx = std::complex<double>;

bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<FarFieldRadiationSensor>(FarFieldRadiationSensor::className);

// Callers give degrees and everything after this works in radians: a step of 90 becomes about
// 1.5708.
std::vector<double> sweep(std::string const& sensor, char const* what, double start, double stop, double step,
                          char const* prefix) {
    constexpr double pi = 3.141592653589793;
    return Common::far_field_sweep(sensor, what, start * pi / 180.0, stop * pi / 180.0, step * pi / 180.0,
                                   prefix, Common::maxFarFieldDirections, Common::sweepInDegrees);
}

/// The grid of the two sweeps (the polar one checked first), refused when it is too large to hold.
Common::AngularGrid<ComplexFixedVector> sweptGrid(std::string const& name, double polarStart,
                                                  double polarStop, double polarStep, double azimuthalStart,
                                                  double azimuthalStop, double azimuthalStep) {
    std::string const sensor = fmt::format("FarFieldRadiationSensor '{}'", name);
    std::vector<double> polar = sweep(sensor, "polar angle", polarStart, polarStop, polarStep,
                                      "FarFieldRadiationSensor polar angle:");
    std::vector<double> azimuthal = sweep(sensor, "azimuthal angle", azimuthalStart, azimuthalStop,
                                          azimuthalStep, "FarFieldRadiationSensor azimuthal angle:");
    // The sizes are tested before the grid is allocated, and before the vectors are moved from,
    // since they are empty afterwards.
    Common::require_far_field_size(sensor, 1, polar.size(), azimuthal.size());
    return Common::AngularGrid<ComplexFixedVector>(std::move(polar), std::move(azimuthal));
}

/// The simulation's time-harmonic Maxwell model, or an error naming the sensor.
std::shared_ptr<TimeHarmonicMaxwellModel> theModel(std::string_view name) {
    // An empty name is allowed: the boundary lookup passes one, and the message then names only
    // the class.
    std::string const who = name.empty() ? std::string("FarFieldRadiationSensor")
                                         : fmt::format("FarFieldRadiationSensor '{}'", name);
    auto model = Simulation::current(who).getModelManager()->has<TimeHarmonicMaxwellModel>(false);
    if (!model)
        throw ApplicationException(
            "{}: the simulation holds no TimeHarmonicMaxwellModel; add the model with its "
            "absorbing boundary first.",
            who);
    return model;
}

// Computes n × (re + i·im), with the real and imaginary parts crossed separately. For n = (0, 0,
// 1) and a real field (1, 0, 0) the result is (0, 1, 0).
ComplexFixedVector crossWithNormal(fem::Vector const& n, fem::Vector const& re, fem::Vector const& im) {
    return ComplexFixedVector(cplx(n(1) * re(2) - n(2) * re(1), n(1) * im(2) - n(2) * im(1)),
                              cplx(n(2) * re(0) - n(0) * re(2), n(2) * im(0) - n(0) * im(2)),
                              cplx(n(0) * re(1) - n(1) * re(0), n(0) * im(1) - n(1) * im(0)));
}
} // namespace

std::vector<std::optional<SurfaceRelation>> surface_relations(TimeHarmonicMaxwellModel const& model,
                                                              Marker const& surface) {
    fem::Array<int> const& attributes = model.getFeSpace()->GetMesh()->bdr_attributes;
    // Indexed directly by attribute, hence the extra slot: attributes 1 and 4 give five entries,
    // of which 0, 2 and 3 stay empty. A mesh without boundary attributes gives an empty vector.
    std::vector<std::optional<SurfaceRelation>> relations(attributes.Size() ? attributes.Max() + 1 : 0);
    auto const conditions = model.getConditions();
    for (int attribute : attributes) {
        if (!surface.contains(attribute)) continue;
        SurfaceRelation relation;
        // Any other kind of condition on the same attribute spoils the relation, because the flux
        // then no longer follows from the absorbing terms alone.
        bool other = false;
        for (auto const& condition : conditions) {
            if (!condition->getMarker().contains(attribute)) continue;
            // Tested before the absorbing type, so a condition matching both would be counted once
            // and still keep its incident wave.
            if (auto const* radiation = dynamic_cast<RadiationBoundaryCondition const*>(condition.get())) {
                ++relation.absorbing;
                // A non-owning pointer: the relation must not outlive the condition.
                relation.incident.push_back(radiation);
            } else if (dynamic_cast<AbsorbingBoundaryCondition const*>(condition.get())) {
                ++relation.absorbing;
            } else {
                other = true;
            }
        }
        // The entry stays empty when no absorbing condition touches the attribute or another kind
        // does; the caller then uses the magnetic field.
        if (!other && relation.absorbing > 0) relations[attribute] = std::move(relation);
    }
    return relations;
}

// Builds n × H from E alone: the admittance times tangential E, plus the incident fluxes, gives
// the flux n × (ν curl E), which the last factor converts. The normal n must have unit length and
// omega must not be zero.
ComplexFixedVector magnetic_trace(SurfaceRelation const& relation, ComplexFixedVector const& E,
                                  FixedVector const& x, FixedVector const& n, double nu, double epsilon,
                                  double sigma, double omega) {
    cplx const gamma = boundary_admittance(nu, epsilon, sigma, omega);
    // Subtracting this component along n leaves the tangential field. With n = (0, 0, 1) and E =
    // (1, 0, 2) it is 2, and (1, 0, 0) remains. Multiplying by the absorbing count adds the
    // admittance once for each condition on the attribute.
    cplx const normal = n(0) * E[0] + n(1) * E[1] + n(2) * E[2];
    ComplexFixedVector flux;
    for (int m = 0; m < 3; ++m)
        flux[m] = static_cast<double>(relation.absorbing) * gamma * (E[m] - normal * n(m));
    MaterialMeans::Values const medium{nu, epsilon, sigma};
    for (RadiationBoundaryCondition const* condition : relation.incident) {
        ComplexFixedVector const g = condition->incidentFlux(medium, omega, x, n);
        for (int m = 0; m < 3; ++m)
            flux[m] += g[m];
    }
    // For the time factor exp(+iωt), curl E = −iωμH, so H = (i/ω)·ν curl E. With ω = 2 the flux is
    // multiplied by 0.5i.
    cplx const factor(0.0, 1.0 / omega);
    for (int m = 0; m < 3; ++m)
        flux[m] *= factor;
    return flux;
}

// The grid is built from the member name, as name_ has been moved from. The marker starts empty
// and is filled in the body, which throws if the simulation has no model or no absorbing or
// radiation condition.
FarFieldRadiationSensor::FarFieldRadiationSensor(std::string name_, double polarStart, double polarStop,
                                                 double polarStep, double azimuthalStart,
                                                 double azimuthalStop, double azimuthalStep)
    : SerializableObject(className), name(std::move(name_)), marker(Where::Boundary, std::vector<int>{}),
      grid(sweptGrid(name, polarStart, polarStop, polarStep, azimuthalStart, azimuthalStop, azimuthalStep)) {
    marker = getComputationalDomainBoundaryMarker();
}

// The volume marker and empty grid are placeholders that the loads replace. The angles are read in
// radians, as the grid held them, so they do not pass through the degree conversion, and no model
// is needed to restore.
FarFieldRadiationSensor::FarFieldRadiationSensor(Properties const& properties)
    : SerializableObject(className, properties), marker(Where::Volume, std::vector<int>{}), grid({}, {}) {
    properties.load(name, "Name");
    properties.load(marker, "Marker");
    std::vector<double> thetas, phis;
    properties.load(thetas, "Thetas");
    properties.load(phis, "Phis");
    grid = Common::AngularGrid<ComplexFixedVector>(std::move(thetas), std::move(phis));
}

Marker FarFieldRadiationSensor::getComputationalDomainBoundaryMarker() {
    Marker result(Where::Boundary, std::vector<int>{});
    auto const model = theModel("");
    auto const conditions = model->getConditions();
    for (auto const& condition : conditions)
        if (dynamic_cast<AbsorbingBoundaryCondition const*>(condition.get()) ||
            dynamic_cast<RadiationBoundaryCondition const*>(condition.get()))
            result |= condition->getMarker();
    if (result.isEmpty())
        throw ApplicationException(
            "FarFieldRadiationSensor: No AbsorbingBoundaryCondition found in model conditions.");
    return result;
}

void FarFieldRadiationSensor::evaluate() const {
    auto const model = theModel(name);
    model->requireSolution();
    double const f = model->getFrequency();
    // Written as a negated comparison so that NaN is refused too; infinity is caught by the second
    // test. Later code divides by ω, so zero must not get through.
    if (!(f > 0.0) || !std::isfinite(f))
        throw ApplicationException(
            "FarFieldRadiationSensor '{}': the model frequency must be positive and finite, "
            "got {} Hz.",
            name, f);
    if (!model->getFeSpace())
        throw ApplicationException(
            "FarFieldRadiationSensor '{}': the time-harmonic Maxwell model is not initialised.", name);
    // A failure below leaves the grid partly written: it is not a result until the end.
    evaluatedSolution.reset();
    evaluatedFrequency.reset();
    double const omega = f * 6.283185307179586;
    fem::Mesh& mesh = *model->getFeSpace()->GetMesh();
    MaterialMeans const means(*model);
    CffElectricFieldReal::CffEngine reE(*model);
    CffElectricFieldImag::CffEngine imE(*model);
    CffMagneticFieldReal::CffEngine reH(*model);
    CffMagneticFieldImag::CffEngine imH(*model);
    Common::HuygensTraces given;
    // Takes one wavenumber per element, at its centre. The integration point is set before the
    // material values are read there, and the modulus is used because conductivity makes the
    // wavenumber complex.
    given.wavenumber = [&](fem::ElementTransformation& T) {
        fem::IntegrationPoint const& centre = fem::Geometries.GetCenter(T.GetGeometryType());
        T.SetIntPoint(&centre);
        MaterialMeans::Values const m = means.at(T, centre);
        return std::abs(wavenumber(m.nu, m.epsilon, m.sigma, omega));
    };
    std::vector<std::optional<SurfaceRelation>> const relations = surface_relations(*model, marker);
    given.traces = [&](fem::ElementTransformation& T, fem::IntegrationPoint const& ip, fem::Vector const& n,
                       Common::HuygensSample& p) {
        fem::Vector er(3), ei(3);
        reE.Eval(er, T, ip);
        imE.Eval(ei, T, ip);
        p.a = crossWithNormal(n, er, ei);
        T.SetIntPoint(&ip);
        MaterialMeans::Values const m = means.at(T, ip);
        // A set relation means that n × H can be formed from E; otherwise the magnetic field
        // engines are evaluated at the same point.
        std::optional<SurfaceRelation> const& relation = relations[T.Attribute];
        if (relation) {
            FixedVector const normal(n(0), n(1), n(2));
            ComplexFixedVector const E(cplx(er(0), ei(0)), cplx(er(1), ei(1)), cplx(er(2), ei(2)));
            p.b = magnetic_trace(*relation, E, p.position, normal, m.nu, m.epsilon, m.sigma, omega);
        } else {
            fem::Vector hr(3), hi(3);
            reH.Eval(hr, T, ip);
            imH.Eval(hi, T, ip);
            p.b = crossWithNormal(n, hr, hi);
        }
        // With ν = 1/μ these are k = ω·√(εμ) and η = √(μ/ε); the conductivity does not enter. In
        // vacuum at 1 GHz, k is about 20.96 per metre and η about 376.73 ohm.
        p.k = std::sqrt(m.epsilon / m.nu) * omega;
        p.eta = 1.0 / std::sqrt(m.epsilon * m.nu);
    };
    // The surface is sampled once, before the angle loops, so extra directions cost only another
    // sum over the points.
    std::vector<Common::HuygensSample> const points = Common::huygens_samples(
        mesh, [&](int attribute) { return marker.contains(attribute); }, model->getOrder(), given);
    std::vector<double> const& thetas = grid.getX();
    std::vector<double> const& phis = grid.getY();
    for (std::size_t i = 0; i < thetas.size(); ++i)
        for (std::size_t j = 0; j < phis.size(); ++j) {
            // The unit vector towards (θ, φ), with θ measured from the z axis: θ = π/2 and φ = 0
            // point along x, up to rounding.
            FixedVector const direction(std::sin(thetas[i]) * std::cos(phis[j]),
                                        std::sin(thetas[i]) * std::sin(phis[j]), std::cos(thetas[i]));
            grid(i, j) = Common::huygens_far_field(points, direction);
        }
    grid.collect();
    // Set last, so an exception above leaves both empty and the next getter evaluates again.
    evaluatedFrequency = f;
    evaluatedSolution = model->getSolutionStamp();
}

void FarFieldRadiationSensor::evaluateIfNeeded() const {
    auto const model = theModel(name);
    // A pattern kept from an earlier solve is no result for settings changed since.
    model->requireSolution();
    // The frequency is compared exactly, alongside the stamp: either one differing, or no
    // completed evaluation, triggers a new one.
    if (!evaluatedSolution || *evaluatedSolution != model->getSolutionStamp() || !evaluatedFrequency ||
        *evaluatedFrequency != model->getFrequency())
        evaluate();
}

// Returns a reference to the sensor's own grid, so a later evaluation overwrites what the caller
// sees; copy it to keep a pattern.
Common::AngularGrid<ComplexFixedVector> const& FarFieldRadiationSensor::getEfar() const {
    evaluateIfNeeded();
    return grid;
}

Common::AngularGrid<double> FarFieldRadiationSensor::getRadiationPattern() const {
    evaluateIfNeeded();
    return Common::radiation_pattern(grid);
}

Common::AngularGrid<double> FarFieldRadiationSensor::getRadiationIntensity() const {
    evaluateIfNeeded();
    return Common::map(grid, [](ComplexFixedVector const& v) {
        // The square undoes the root, so the value is |v|²/2 divided by the constant. A vector of
        // norm 2 gives 2/376.73, about 0.0053.
        double const t = std::sqrt(0.5 * std::pow(Common::vector_norm(v), 2));
        return t * t / 376.730313412;
    });
}

// Writes the angles in radians but no field values, stamp or frequency, so the pattern itself is
// not kept.
void FarFieldRadiationSensor::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
    properties.save("Thetas", grid.getX());
    properties.save("Phis", grid.getY());
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
