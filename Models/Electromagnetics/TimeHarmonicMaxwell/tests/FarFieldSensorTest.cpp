// The time-harmonic far-field sensor against the far field of a Hertzian dipole, |r·E| = η k I l sin θ/(4π):
// the dipole's exact field is given to the model's Nédélec field in a box closed by absorbing boundaries
// and the sensor integrates its traces over the box.
#include "Models/Electromagnetics/TimeHarmonicMaxwell/tests/TimeHarmonicMaxwellTestSupport.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/reports/FarFieldRadiationSensor.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace thmtest;

namespace {

double const f = 300e6;

/// E of a z-directed Hertzian dipole of moment I l = 1 A·m at the centre c of the unit cube.
void dipole(fem::Vector const& x, std::vector<cplx>& E) {
    double const k = 2.0 * M_PI * f / c0;
    double const dx = x(0) - 0.5, dy = x(1) - 0.5, dz = x(2) - 0.5;
    double const r = std::sqrt(dx * dx + dy * dy + dz * dz);
    double const ct = dz / r, st = std::sqrt(dx * dx + dy * dy) / r;
    double const cp = st > 0 ? dx / (r * st) : 1.0, sp = st > 0 ? dy / (r * st) : 0.0;
    cplx const j(0.0, 1.0);
    cplx const phase = std::exp(-j * k * r);
    cplx const Er = eta0 * ct / (2.0 * M_PI * r * r) * (1.0 + 1.0 / (j * k * r)) * phase;
    cplx const Et =
        j * eta0 * k * st / (4.0 * M_PI * r) * (1.0 + 1.0 / (j * k * r) - 1.0 / (k * r * k * r)) * phase;
    // r̂ = (st cp, st sp, ct), θ̂ = (ct cp, ct sp, −st).
    E = {Er * st * cp + Et * ct * cp, Er * st * sp + Et * ct * sp, Er * ct - Et * st};
}

std::shared_ptr<TimeHarmonicMaxwellModel> boxModel(int order) {
    auto model = std::make_shared<TimeHarmonicMaxwellModel>(f, Marker(Where::Volume, true), order);
    model->addMaterial(material("air", {1}, 1.0, 1.0, 0.0));
    model->addCondition(std::make_shared<AbsorbingBoundaryCondition>("outer", Marker(Where::Boundary, true)));
    return model;
}

void giveDipoleField(TimeHarmonicMaxwellModel& model) {
    fem::ComplexGridFunction& e = model.getElectricField()->getGridFunction();
    for (bool imaginary : {false, true}) {
        fem::VectorFunctionCoefficient part(3, [imaginary](fem::Vector const& x, fem::Vector& v) {
            std::vector<cplx> E(3);
            dipole(x, E);
            v.SetSize(3);
            for (int i = 0; i < 3; ++i)
                v(i) = imaginary ? E[i].imag() : E[i].real();
        });
        (imaginary ? e.imag() : e.real()).ProjectCoefficient(part);
    }
}

TEST(FarFieldRadiationSensor, HertzianDipolePatternIsSinTheta) {
    Case c(meshtest::box(7, 7, 7, false));
    auto model = boxModel(3);
    c.start(model);
    giveDipoleField(*model);
    FarFieldRadiationSensor const sensor("far", 0, 180, 30, 0, 90, 45);
    EXPECT_EQ(sensor.getPolarAngles().size(), 7u);
    EXPECT_EQ(sensor.getAzimuthalAngles().size(), 3u);
    ostrel::Electromagnetics::Common::AngularGrid<double> const pattern = sensor.getRadiationPattern();
    double const k = 2.0 * M_PI * f / c0;
    double const peak = eta0 * k / (4.0 * M_PI);
    for (std::size_t i = 0; i < pattern.getX().size(); ++i)
        for (std::size_t a = 0; a < pattern.getY().size(); ++a) {
            double const expected = peak * std::abs(std::sin(pattern.getX()[i]));
            EXPECT_NEAR(pattern(i, a), expected, 1e-2 * peak)
                << "theta " << pattern.getX()[i] << " phi " << pattern.getY()[a];
        }
    // The intensity is |r·E|²/(2η0) with the vacuum impedance of the far-field transforms.
    ostrel::Electromagnetics::Common::AngularGrid<double> const intensity = sensor.getRadiationIntensity();
    EXPECT_NEAR(intensity(3, 0), pattern(3, 0) * pattern(3, 0) / (2.0 * 376.730313412),
                1e-12 * intensity(3, 0));
    // Saved and restored: the marker and the angles.
    Properties saved;
    sensor.save(saved);
    FarFieldRadiationSensor const restored(saved);
    Properties again;
    restored.save(again);
    EXPECT_EQ(saved.getJson().dump(), again.getJson().dump());
    // A saved angle that is no number is refused, naming the key.
    Properties broken(saved.getJson());
    broken.getJson()["Phis"][1] = std::nan("");
    try {
        FarFieldRadiationSensor const bad(broken);
        ADD_FAILURE() << "restored a NaN angle";
    } catch (ApplicationException const& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Properties::load: the value nan for key 'Phis' is not a finite number.");
    }
}

TEST(FarFieldRadiationSensor, SweepsAndSurfaceAreChecked) {
    Case c(meshtest::box(2, 2, 2, false));
    auto model = std::make_shared<TimeHarmonicMaxwellModel>(f, Marker(Where::Volume, true), 1);
    model->addMaterial(material("air", {1}, 1.0, 1.0, 0.0));
    model->addCondition(
        std::make_shared<PerfectElectricConductorCondition>("pec", Marker(Where::Boundary, true)));
    c.start(model);
    try {
        FarFieldRadiationSensor("far", 0, 180, 30, 0, 90, 45);
        ADD_FAILURE() << "a sensor without a surface was made";
    } catch (ApplicationException const& e) {
        EXPECT_EQ(std::string(e.what()),
                  "FarFieldRadiationSensor: No AbsorbingBoundaryCondition found in model conditions.");
    }
    model->addCondition(std::make_shared<RadiationBoundaryCondition>(
        "rad", Marker(Where::Boundary, {1}), FixedVector(0, 0, 1), FixedVector(1, 0, 0),
        FixedVector(0, 0, 0)));
    EXPECT_NO_THROW(FarFieldRadiationSensor("far", 0, 180, 30, 0, 90, 45));
    struct Bad {
        double values[6];
        char const* text;
    };
    for (Bad const& bad :
         {Bad{{-1, 180, 30, 0, 90, 45}, "FarFieldRadiationSensor polar angle: 'start' must be >= 0."},
          Bad{{0, 180, 30, 0, 90, 100},
              "FarFieldRadiationSensor azimuthal angle: 'step' must be <= 'stop' - 'start'."},
          Bad{{0, 180, 30, 90, 0, 45},
              "FarFieldRadiationSensor azimuthal angle: 'stop' must be >= 'start'."}}) {
        try {
            FarFieldRadiationSensor("far", bad.values[0], bad.values[1], bad.values[2], bad.values[3],
                                    bad.values[4], bad.values[5]);
            ADD_FAILURE() << bad.text;
        } catch (ApplicationException const& e) {
            EXPECT_EQ(std::string(e.what()), bad.text);
        }
    }
}

} // namespace
