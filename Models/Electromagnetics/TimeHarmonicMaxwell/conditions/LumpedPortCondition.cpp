/*
 * Models a port as a resistive sheet that absorbs arriving waves and launches an incident wave of
 * fixed power. Construction validates the impedance and the given vector; initialize then
 * integrates the power of that vector over the port faces and stores a scaled copy carrying one
 * watt. registerWeakForms builds the absorbing mass term from the impedance and the load from the
 * scaled copy, so initialize has to run first for the load to have the right size. Saving writes
 * the vector as given, never the scaled one.
 */
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/LumpedPortCondition.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Fem/fem/intrules.hpp"
#include "Models/Electromagnetics/Common/BoundaryElements.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/BoundaryAdmittance.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/WaveguidePortConditions.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <fmt/format.h>

#include <cmath>

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

namespace {
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<LumpedPortCondition>(LumpedPortCondition::factoryKey);

/// n × (E × n) with n the outward unit normal of the face.
void tangentialPart(fem::ElementTransformation& T, fem::IntegrationPoint const& ip, FixedVector const& E,
                    double t[3]) {
    // Subtracting the normal component gives the same vector as the double cross product: E = (1,
    // 0, 2) with n = (0, 0, 1) has en = 2 and leaves t = (1, 0, 0). The sign of n cancels, so the
    // orientation of the face does not matter.
    fem::Vector n(3);
    Common::boundaryNormal(T, ip, n);
    double const en = E(0) * n(0) + E(1) * n(1) + E(2) * n(2);
    for (int i = 0; i < 3; ++i)
        t[i] = E(i) - en * n(i);
}

/// factor · (E_inc)_t, one part of the load.
class TangentialSource : public ostrel::VectorEngine<TangentialSource> {
public:
    TangentialSource(FixedVector field, double factor) : VectorEngine(3), field(field), factor(factor) {}
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double t[3];
        tangentialPart(T, ip, field, t);
        for (int i = 0; i < 3; ++i)
            V(i) = factor * t[i];
    }

private:
    // Held by value: a later initialize does not change a load that is already registered.
    FixedVector field;
    double factor;
};

// Ignores the point and the element, as the sheet impedance is the same over the whole port.
class ConstantScalar : public ostrel::ScalarEngine<ConstantScalar> {
public:
    explicit ConstantScalar(double value) : value(value) {}
    double evaluate(fem::ElementTransformation&, fem::IntegrationPoint const&) const { return value; }

private:
    double value;
};
} // namespace

LumpedPortCondition::LumpedPortCondition(std::string const& name, Marker const& marker,
                                         double surfaceImpedance, FixedVector const& incidentField)
    : TimeHarmonicMaxwellBoundaryCondition(factoryKey, name, marker), impedance(surfaceImpedance),
      given(incidentField), scaled(incidentField) {
    check();
}

LumpedPortCondition::LumpedPortCondition(Properties const& properties)
    : TimeHarmonicMaxwellBoundaryCondition(factoryKey, properties) {
    properties.load(impedance, "surface_impedance");
    properties.load(given, "incident_electric_field_vector");
    // Until initialize runs, the scaled vector equals the given one and its power is arbitrary.
    scaled = given;
    check();
}

void LumpedPortCondition::check() const {
    // Written as a negated comparison so that NaN is refused too; infinity passes the comparison
    // and needs the second test.
    if (!(impedance > 0.0) || !std::isfinite(impedance))
        throw ApplicationException(
            "LumpedPortCondition '{}': the surface impedance must be positive and finite, got "
            "{} Ohm.",
            getName(), impedance);
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(given(i)))
            throw ApplicationException(
                "LumpedPortCondition '{}': the incident electric field vector must have finite "
                "components, got ({}, {}, {}).",
                getName(), given(0), given(1), given(2));
    // Only an exactly zero vector is caught here. Whether the vector has a tangential part depends
    // on the faces, so that is tested in initialize, where the mesh is available.
    if (given(0) == 0.0 && given(1) == 0.0 && given(2) == 0.0)
        throw ApplicationException(
            "LumpedPortCondition '{}': the incident electric field vector must not be the "
            "zero vector.",
            getName());
}

void LumpedPortCondition::save(Properties& properties) const {
    TimeHarmonicMaxwellBoundaryCondition::save(properties);
    properties.save("surface_impedance", impedance);
    properties.save("incident_electric_field_vector", given);
}

// Sums quadrature contributions over the marked boundary elements. Both integrals use the same
// material factor and weights, so their ratio depends only on how much of the field is tangential.
// Conductivity does not enter, and a port without faces yields zero for both.
double LumpedPortCondition::portPower(TimeHarmonicMaxwellModel const& model, FixedVector const& field,
                                      double* whole) const {
    if (!model.getFeSpace())
        throw ApplicationException(
            "LumpedPortCondition '{}': the time-harmonic Maxwell model is not initialised.", getName());
    MaterialMeans const means(model);
    fem::Mesh& mesh = *model.getFeSpace()->GetMesh();
    double total = 0.0, full = 0.0;
    fem::IsoparametricTransformation T;
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        if (!marker.contains(mesh.GetBdrAttribute(b))) continue;
        mesh.GetBdrElementTransformation(b, &T);
        // The squared field and the shape functions are handled with a rule whose order grows with
        // the element order; the margin of 2 leaves room for curved faces.
        fem::IntegrationRule const& ir =
            fem::IntRules.Get(mesh.GetBdrElementGeometry(b), 2 * model.getOrder() + 2);
        for (int q = 0; q < ir.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = ir.IntPoint(q);
            // The point must be set before T.Weight() is read, since the weight belongs to the
            // current point.
            T.SetIntPoint(&ip);
            MaterialMeans::Values const m = means.at(T, ip);
            double t[3];
            tangentialPart(T, ip, field, t);
            double const density =
                0.5 * std::sqrt(m.epsilon * m.nu) * (t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
            total += density * ip.weight * std::fabs(T.Weight());
            full += 0.5 * std::sqrt(m.epsilon * m.nu) *
                    (field(0) * field(0) + field(1) * field(1) + field(2) * field(2)) * ip.weight *
                    std::fabs(T.Weight());
        }
    }
    if (whole) *whole = full;
    return total;
}

void LumpedPortCondition::initialize(TimeHarmonicMaxwellModel const& model) {
    // Runs before the integration: a conductor would fix to zero the tangential field that the
    // port is meant to drive.
    refuse_conductor_on_port(model, marker, fmt::format("LumpedPortCondition '{}'", getName()));
    double whole = 0.0;
    double const power = portPower(model, given, &whole);
    // Round-off leaves a vector normal to the faces a tangential part of order 1e-16 of its size.
    if (whole > 0.0 && std::isfinite(whole) && !(power > 1e-12 * whole))
        throw ApplicationException(
            "LumpedPortCondition '{}': the incident electric field vector ({}, {}, {}) is normal to the port "
            "faces; it has no tangential part to drive the port.",
            getName(), given(0), given(1), given(2));
    // Reached when the first test could not judge, for example with no faces, where both integrals
    // are zero, or with a non-finite integral. It also protects the division by the root below.
    if (!(power > 0.0) || !std::isfinite(power))
        throw ApplicationException(
            "LumpedPortCondition '{}': the incident field has no tangential part on the port.", getName());
    // Power grows with the square of the field, so the factor is an inverse root: a given vector
    // carrying 4 W is multiplied by 0.5 and then carries 1 W. Starting from the given vector each
    // time keeps repeated calls from compounding the scaling.
    double const factor = 1.0 / std::sqrt(power);
    scaled = FixedVector(given(0) * factor, given(1) * factor, given(2) * factor);
}

void LumpedPortCondition::registerWeakForms(WeakFormManagerComplex& manager,
                                            TimeHarmonicMaxwellModel const& model) const {
    double const omega = model.getAngularFrequency();
    // For finite ω the real part is zero and the term is purely imaginary: ω = 10 and an impedance
    // of 50 give 0.2i.
    addBoundaryMass(manager, marker, std::make_shared<ConstantScalar const>((omega * 0.0) / impedance),
                    std::make_shared<ConstantScalar const>(omega / impedance));
    using Load = ostrel::Core::WeakForms::ComplexGeneralLinearForm<
        ostrel::Core::WeakForms::detail::VectorFEDomainLFIntegratorFA>;
    // The load has twice the mass coefficient, 0.4i for ω = 10 and an impedance of 50. One share
    // balances the absorbing term acting on the incident field itself, the other launches the
    // wave.
    manager.addForm<Load>(marker, std::make_shared<TangentialSource const>(scaled, (omega * 0.0) / impedance),
                          std::make_shared<TangentialSource const>(scaled, (omega + omega) / impedance));
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
