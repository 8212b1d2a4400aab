// The lumped port: its incident field carries one watt through the port whatever the length of the given
// vector, and a port matched to the wave impedance closing a TEM channel launches a pure travelling wave.
#include "Models/Electromagnetics/TimeHarmonicMaxwell/tests/TimeHarmonicMaxwellTestSupport.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Fem/fem/intrules.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/LumpedPortCondition.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/fields/TimeHarmonicMaxwellFields.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace lumped_port_test {

using namespace thmtest;

namespace {

// The sizes run along y, z and x in that order, and channelMesh hands them over as length, width,
// height. At 300 MHz the vacuum wavelength is about 1 m, so the channel is one wavelength long.
// The port face measures 0.2 × 0.1 = 0.02 m², the area that the power formula uses.
double const width = 0.2, height = 0.1, length = 1.0, f = 300e6;

/// The channel [0, 1] × [0, 0.2] × [0, 0.1]: PEC on z (1, 6), PMC on y (2, 4), the port at x = 0 (5), an
/// absorbing boundary at x = 1 (3).
std::shared_ptr<TimeHarmonicMaxwellModel> channel(int order, FixedVector const& direction, double impedance) {
    auto model = std::make_shared<TimeHarmonicMaxwellModel>(f, Marker(Where::Volume, true), order);
    model->addMaterial(material("air", {1}, 1.0, 1.0, 0.0));
    // A wave along x with E along z and H along y meets both kinds of wall by itself: E is normal
    // to the PEC faces and H is normal to the PMC faces. The field is therefore uniform over the
    // cross-section.
    model->addCondition(
        std::make_shared<PerfectElectricConductorCondition>("pec", Marker(Where::Boundary, {1, 6})));
    model->addCondition(
        std::make_shared<PerfectMagneticConductorCondition>("pmc", Marker(Where::Boundary, {2, 4})));
    // The port has to stay the third condition added, because portOf picks it by index 2.
    model->addCondition(
        std::make_shared<LumpedPortCondition>("port", Marker(Where::Boundary, {5}), impedance, direction));
    model->addCondition(std::make_shared<AbsorbingBoundaryCondition>("exit", Marker(Where::Boundary, {3})));
    return model;
}

fem::Mesh channelMesh(int n) {
    return meshtest::box(n, 2, 1, false, length, width, height);
}

// The cast to a reference throws std::bad_cast if the third condition is not the port, so a
// changed order in channel shows up at once.
LumpedPortCondition const& portOf(TimeHarmonicMaxwellModel const& model) {
    return dynamic_cast<LumpedPortCondition const&>(*model.getConditions()[2]);
}

/// E_z at the centre of every element.
std::vector<cplx> centreFields(TimeHarmonicMaxwellModel const& model, fem::Mesh& mesh) {
    fem::ComplexGridFunction const& E = model.getElectricField()->getGridFunction();
    std::vector<cplx> values;
    fem::IntegrationPoint centre;
    // Reference coordinates of the centre of a hexahedron. In a reference tetrahedron this point
    // would lie outside, since its coordinates add up to more than 1.
    centre.Set3(0.5, 0.5, 0.5);
    fem::Vector re, im;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        E.real().GetVectorValue(*mesh.GetElementTransformation(e), centre, re);
        E.imag().GetVectorValue(*mesh.GetElementTransformation(e), centre, im);
        values.emplace_back(re(2), im(2));
    }
    return values;
}

// The result for scale 1 is the reference for the other two. Scale 7 must give the same field, and
// scale −1 the same field with its sign turned.
TEST(LumpedPort, IncidentFieldCarriesOneWattWhateverTheGivenLength) {
    std::vector<cplx> first;
    for (double scale : {1.0, 7.0, -1.0}) {
        Case c(channelMesh(8));
        auto model = channel(2, FixedVector(0, 0, scale), eta0);
        c.start(model);
        auto const& port = portOf(*model);
        // With area 0.02 m² and root 1/376.73 S, a given vector of length 1 carries ½ ·
        // 0.02/376.73 = 2.65e-5 W and one of length 7 carries 49 times that. One watt needs |E| =
        // √(2 · 376.73/0.02) ≈ 194.1 V/m.
        double const area = width * height;
        double const root = std::sqrt(eps0 / mu0);
        // Before the scaling: ½ A √(εν) |E|² with √(εν) = √(ε0/μ0) in vacuum.
        EXPECT_NEAR(port.portPower(*model, FixedVector(0, 0, scale)), 0.5 * area * root * scale * scale,
                    1e-12 * area * root * scale * scale);
        double const expected = std::sqrt(2.0 / (area * root));
        EXPECT_NEAR(std::abs(port.getScaledIncidentField()(2)), expected, 1e-12 * expected);
        EXPECT_NEAR(port.portPower(*model, port.getScaledIncidentField()), 1.0, 1e-12);
        model->solve();
        std::vector<cplx> const values = centreFields(*model, c.mesh());
        if (first.empty()) {
            first = values;
            continue;
        }
        // Scaling to one watt removes the length of the given vector but keeps its direction,
        // hence the sign. Comparing by index works because each pass builds its mesh with the same
        // channelMesh(8).
        double const sign = scale > 0 ? 1.0 : -1.0;
        for (std::size_t i = 0; i < values.size(); ++i)
            EXPECT_LT(std::abs(values[i] - sign * first[i]), 1e-10 * std::abs(first[i]) + 1e-12) << i;
    }
}

// A pure travelling wave has the same |E| everywhere. A reflection ρ would make |E| swing between
// 1 − |ρ| and 1 + |ρ| times the incident amplitude, so the spread (hi − lo)/hi is about 2|ρ| and
// the bound 1e-3 admits |ρ| of about 5e-4.
TEST(LumpedPort, AMatchedPortLaunchesATravellingWave) {
    Case c(channelMesh(8));
    auto model = channel(3, FixedVector(0, 0, 1), eta0);
    c.start(model);
    model->solve();
    std::vector<cplx> const values = centreFields(*model, c.mesh());
    double lo = 1e300, hi = 0.0;
    for (cplx v : values) {
        lo = std::min(lo, std::abs(v));
        hi = std::max(hi, std::abs(v));
    }
    EXPECT_LT((hi - lo) / hi, 1e-3) << lo << " " << hi;
    // The same power through both ends: what the port launches leaves at the exit.
    double const out = poyntingFlux(*model, c.mesh(), 3), in = poyntingFlux(*model, c.mesh(), 5);
    // The sign is checked first, so that the ratio below compares two positive fluxes.
    EXPECT_GT(out, 0.0);
    EXPECT_NEAR(in / out, 1.0, 1e-3);
}

// An impedance or vector that can be judged by itself is refused in the constructor. A vector
// normal to the port is refused only at the start, when the faces are known.
TEST(LumpedPort, RefusalsAndPersistence) {
    Marker const port(Where::Boundary, {5});
    for (double z : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_THROW(LumpedPortCondition("p", port, z, FixedVector(0, 0, 1)), ApplicationException) << z;
    EXPECT_THROW(LumpedPortCondition("p", port, 50.0, FixedVector(0, 0, 0)), ApplicationException);
    EXPECT_THROW(LumpedPortCondition("p", port, 50.0, FixedVector(0, std::nan(""), 0)), ApplicationException);
    LumpedPortCondition const saved("p", port, 50.0, FixedVector(0, 0, 3));
    Properties first;
    saved.save(first);
    LumpedPortCondition const restored(first);
    Properties second;
    restored.save(second);
    EXPECT_EQ(first.getJson().dump(), second.getJson().dump());
    EXPECT_EQ(restored.getSurfaceImpedance(), 50.0);
    // A field normal to the port has nothing to launch.
    Case c(channelMesh(2));
    // The port lies at x = 0, so (1, 0, 0) is its normal. Building the model outside the try block
    // shows that the constructor still takes this vector.
    auto model = channel(1, FixedVector(1, 0, 0), eta0);
    try {
        c.start(model);
        ADD_FAILURE() << "a normal incident field was accepted";
    } catch (std::exception const& e) {
        EXPECT_NE(std::string(e.what()).find(
                      "LumpedPortCondition 'port': the incident electric field vector (1, 0, 0) is normal to "
                      "the port faces; it has no tangential part to drive the port."),
                  std::string::npos)
            << e.what();
    }
}

} // namespace

} // namespace lumped_port_test
