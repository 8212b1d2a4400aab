// The impressed source field of a ring coil of rectangular section (inner radius a = 50 mm, outer radius
// b = 70 mm, height 2l = 40 mm, J = J0 (−y, x, 0)/r with J0 = 1.25e5 A/m²) in a box ten times its size:
// its support and its log lines; the global-support field beside an iron block; the refused inputs.
#include "Models/Electromagnetics/TimeDomainMagnetic/tests/MagneticGmshFixtures.hpp"

#include "Models/Electromagnetics/Common/MagneticConstants.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/ImpressedSourceField.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/NormalMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFluxBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticFluxFields.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ElectricConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationPropertyMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Simulation.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/intrules.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace impressed_source_field_test {

using namespace ostrel::Electromagnetics::TimeDomainMagnetic;
using ostrel::Electromagnetics::Common::Formulation;

namespace {

constexpr double J0 = 1.25e5;

/// J0 (−y, x, 0)/r (or a NaN everywhere).
struct RingCurrent : ostrel::VectorEngine<RingCurrent> {
    explicit RingCurrent(double scale = J0) : VectorEngine(3), scale(scale) {}
    void evaluate(fem::Vector& out, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double x[3];
        fem::Vector p(x, 3);
        T.Transform(ip, p);
        double const r = std::hypot(x[0], x[1]);
        out.SetSize(3);
        out(0) = -scale * x[1] / r;
        out(1) = scale * x[0] / r;
        out(2) = 0.0;
    }
    double scale;
};

std::shared_ptr<TimeDomainMagneticGeneralMaterial> material(std::string name, Marker marker,
                                                            double relative) {
    std::shared_ptr<MagneticPermeabilityMethodTrait> permeability;
    if (relative == 1.0)
        permeability = std::make_shared<MagneticPermeabilityMethodNonMagnetic>();
    else
        permeability = std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(relative);
    return std::make_shared<TimeDomainMagneticGeneralMaterial>(
        std::move(name), std::move(marker), std::move(permeability),
        std::make_shared<ElectricConductivityPropertyMethodInsulating>(),
        std::make_shared<MagnetizationPropertyMethodZero>(), false);
}

/// The ring in its box (volumes 1 ring, 2 air, 3 block when c > 0; boundary 1 the box).
std::string ringMesh(std::string const& extra = "", char const* h = "0.015") {
    return tdmtest::gmshMesh(
        "ring_coil.geo",
        fmt::format("-order 2 -setnumber h {} -setnumber g 0.5 -setnumber H 0.3 {}", h, extra));
}

struct RingCase {
    RingCase(std::string const& path, Formulation formulation) : sim(path) {
        sim.simulation->setRunner(std::make_shared<SteadyRunner>(1));
        // A is regularised: the load of a current density that is not discretely divergence-free has a
        // gradient part, which the regularisation takes up in a gradient (without a curl).
        model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 2, false,
                                                          formulation == Formulation::A, formulation);
        model->addMaterial(material("coil", Marker(Where::Volume, {1}), 1.0));
        model->addMaterial(material("air", Marker(Where::Volume, {2}), 1.0));
        if (formulation == Formulation::TOmega)
            model->addCondition(
                std::make_shared<NormalMagneticFieldBoundaryCondition>("box", Marker(Where::Boundary, {1})));
        else
            model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
                "box", Marker(Where::Boundary, {1})));
        model->getSolver().setRelativeTolerance(formulation == Formulation::A ? 1e-8 : 1e-12);
    }
    ~RingCase() {
        testing::internal::CaptureStdout();
        model.reset();
        sim.simulation.reset();
        testing::internal::GetCapturedStdout();
    }
    std::string solve(std::shared_ptr<fem::VectorCoefficient const> source) {
        testing::internal::CaptureStdout();
        sim.simulation->getModelManager()->addModel(model);
        sim.simulation->getModelManager()->initialize();
        try {
            model->registerSource("ring", Marker(Where::Volume, {1}), std::move(source));
            model->solve();
        } catch (...) {
            std::cerr << testing::internal::GetCapturedStdout();
            throw;
        }
        return testing::internal::GetCapturedStdout();
    }
    /// B at a physical point.
    fem::Vector flux(std::array<double, 3> point) {
        return tdmtest::vectorAt(sim, "Magnetic Flux Density", point);
    }
    Machine const machine{false, Verbosity::DEFAULT};
    meshtest::SimulationWithMesh sim;
    std::shared_ptr<TimeDomainMagneticModel> model;
};

/// B_z at the centre of the ring of rectangular section carrying J0: μ0 J0 l ln((b + √(b² + l²))/(a + √(a² +
/// l²))).
double ringCentreField() {
    double const a = 0.05, b = 0.07, l = 0.02;
    return ostrel::Electromagnetics::mu0 * J0 * l * std::log((b + std::hypot(b, l)) / (a + std::hypot(a, l)));
}

} // namespace

// The centre field of the ring against the closed form on two meshes, in T-Ω (through the impressed source
// field on its cut) and in A (the source as a load). The box's condition acts on its outer faces only: a
// boundary marker that also covered the ring's surfaces would hold Ω (or n × A) there and make the T-Ω
// centre field 1.38 times too large (and the A field zero).
TEST(ImpressedSourceField, RingCentreFieldAgreesWithTheClosedFormInBothFormulations) {
    EXPECT_NEAR(ringCentreField(), 1.00056e-3, 1e-8);
    for (char const* h : {"0.015", "0.01"}) {
        for (Formulation formulation : {Formulation::TOmega, Formulation::A}) {
            // A on the coarser mesh only: its regularised solve is the slow one.
            if (formulation == Formulation::A && std::string_view(h) != "0.015") continue;
            RingCase c(ringMesh("", h), formulation);
            c.solve(std::make_shared<RingCurrent const>());
            // The field along the axis: its circulation (closed on the box, where H is normal) is the ring's
            // current, 100 A.
            double circulation = 0.0;
            int const n = 140;
            for (int k = 0; k < n; ++k) {
                double const z = -0.7 + (k + 0.5) * 1.4 / n;
                circulation += c.flux({1e-3, 1.3e-3, z})(2) * 1.4 / n;
            }
            circulation /= ostrel::Electromagnetics::mu0;
            double const Bz = c.flux({1e-3, 1e-3, 1e-3})(2);
            std::string const what =
                fmt::format("h = {} in {}", h, formulation == Formulation::A ? "A" : "T-Ω");
            EXPECT_NEAR(Bz, ringCentreField(), 0.01 * ringCentreField()) << what;
            if (formulation == Formulation::TOmega) {
                EXPECT_NEAR(circulation, 100.0, 1.0) << what;
            }
        }
    }
}

TEST(ImpressedSourceField, RingCoilSupportAndLogLines) {
    {
        RingCase c(ringMesh(), Formulation::TOmega);
        std::string const out = c.solve(std::make_shared<RingCurrent const>());
        std::smatch match;
        ASSERT_TRUE(std::regex_search(
            out, match,
            std::regex("ImpressedSourceField: cohomology generator \\(1 generators, ([0-9]+) edges\\)\\.")))
            << out;
        EXPECT_TRUE(std::regex_search(
            out, std::regex("ImpressedSourceField: limited-support \\(cut in air\\) T_0 "
                            "\\(curl=j_0 in coil; \\|T_0\\|_inf = [0-9]\\.[0-9]{4}e[-+][0-9]+\\)\\.")))
            << out;
        ASSERT_EQ(c.model->getImpressedSourceFields().size(), 1u);
        ImpressedSourceField const& field = *c.model->getImpressedSourceFields().front();
        EXPECT_EQ(field.getSpace()->GetMaxElementOrder(), 1);
        EXPECT_EQ(field.getCutEdgeCount(), std::stoi(match[1]));
        // T0 is zero on every held dof (outside the ring and its cut), non-zero elsewhere somewhere.
        fem::GridFunction const& t0 = *field.getSourceField();
        for (int d : field.getEssentialDofs())
            EXPECT_EQ(t0(d), 0.0);
        EXPECT_GT(t0.Normlinf(), 0.0);
        // A second solve builds nothing new.
        testing::internal::CaptureStdout();
        std::string again;
        try {
            c.model->solve();
            again = testing::internal::GetCapturedStdout();
        } catch (std::exception const& error) {
            testing::internal::GetCapturedStdout();
            FAIL() << error.what();
        }
        EXPECT_EQ(again.find("cohomology generator"), std::string::npos) << again;
        EXPECT_EQ(c.model->getImpressedSourceFields().size(), 1u);
    }
}

TEST(ImpressedSourceField, GlobalSupportBesideIronAndRefusedInputs) {
    Machine const machine{false, Verbosity::DEFAULT};
    // An iron block below the ring: global support at the requested order, nothing held, no cut.
    {
        meshtest::SimulationWithMesh sim(ringMesh("-setnumber c 0.08 -setnumber d 0.06"));
        ImpressedSourceField field(sim.mesh(), 2, Marker(Where::Volume, {1}),
                                   std::make_shared<RingCurrent const>(), {3}, "ring");
        testing::internal::CaptureStdout();
        field.build();
        std::string const out = testing::internal::GetCapturedStdout();
        EXPECT_NE(
            out.find("ImpressedSourceField: ferromagnetic regions present - using the global-support source "
                     "field."),
            std::string::npos);
        EXPECT_EQ(out.find("cohomology"), std::string::npos);
        EXPECT_NE(out.find("ImpressedSourceField: global-support T_0"), std::string::npos);
        EXPECT_EQ(field.getSpace()->GetMaxElementOrder(), 2);
        EXPECT_EQ(field.getEssentialDofs().Size(), 0);
        // The coefficient keeps the field it reads alive after a rebuild replaced it.
        auto const coefficient = field.getCoefficient();
        testing::internal::CaptureStdout();
        field.build();
        testing::internal::GetCapturedStdout();
        fem::ElementTransformation* T = sim.mesh().GetElementTransformation(0);
        fem::IntegrationPoint ip;
        ip.Set3(0.25, 0.25, 0.25);
        T->SetIntPoint(&ip);
        fem::Vector value(3);
        const_cast<fem::VectorCoefficient&>(*coefficient).Eval(value, *T, ip);
        EXPECT_TRUE(std::isfinite(value.Norml2()));
    }
    // A source on a block without a hole has no cut: it takes the global support, nothing held.
    {
        meshtest::ScratchDir dir;
        fem::Mesh box = meshtest::box(4, 4, 4, true);
        fem::Vector centre;
        for (int e = 0; e < box.GetNE(); ++e) {
            box.GetElementCenter(e, centre);
            bool const inside = std::abs(centre(0) - 0.5) < 0.25 && std::abs(centre(1) - 0.5) < 0.25 &&
                                std::abs(centre(2) - 0.5) < 0.25;
            box.SetAttribute(e, inside ? 1 : 2);
        }
        box.SetAttributes();
        meshtest::SimulationWithMesh sim(meshtest::save(box, dir, "block.mesh"));
        ImpressedSourceField field(sim.mesh(), 1, Marker(Where::Volume, {1}),
                                   std::make_shared<RingCurrent const>(), {}, "block");
        testing::internal::CaptureStdout();
        field.build();
        std::string const out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("ImpressedSourceField: coil 'block' is open (no loop) - using the global-support "
                           "source field."),
                  std::string::npos)
            << out;
        EXPECT_FALSE(field.isLimitedSupport());
        EXPECT_EQ(field.getCutEdgeCount(), 0);
        EXPECT_EQ(field.getEssentialDofs().Size(), 0);
        EXPECT_GT(field.getSourceField()->Normlinf(), 0.0);
        EXPECT_TRUE(std::isfinite(field.getSourceField()->Normlinf()));
    }
    // A source that evaluates to NaN makes the solve fail, naming the source.
    {
        meshtest::SimulationWithMesh sim(ringMesh());
        ImpressedSourceField field(
            sim.mesh(), 1, Marker(Where::Volume, {1}),
            std::make_shared<RingCurrent const>(std::numeric_limits<double>::quiet_NaN()), {}, "broken coil");
        testing::internal::CaptureStdout();
        try {
            field.build();
            ADD_FAILURE() << "no error";
        } catch (std::runtime_error const& error) {
            EXPECT_NE(std::string(error.what())
                          .find("ImpressedSourceField: the source field solve of 'broken coil' "
                                "did not converge"),
                      std::string::npos)
                << error.what();
        }
        testing::internal::GetCapturedStdout();
    }
}

// curl T0 is the coil's current density in the lowest-order space: ‖curl T0 − j0‖/‖j0‖ over the ring falls
// at first order under uniform refinement (the ring's faces are flat, so j0 has a normal part there that the
// divergence-free curls cannot carry; it shrinks with the cells).
TEST(ImpressedSourceField, CurlOfTheSourceFieldConvergesToTheCurrentDensity) {
    Machine const machine{false, Verbosity::DEFAULT};
    meshtest::SimulationWithMesh sim(
        tdmtest::gmshMesh("ring_coil.geo", "-order 2 -setnumber L 0.09 -setnumber h 0.04 -setnumber g 1 "
                                           "-setnumber H 0.06"));
    fem::Mesh& mesh = sim.mesh();
    auto const j0 = std::make_shared<RingCurrent const>();
    std::vector<double> errors;
    for (int level = 0; level < 4; ++level) {
        if (level > 0) mesh.UniformRefinement();
        ImpressedSourceField field(mesh, 1, Marker(Where::Volume, {1}), j0, {}, "ring");
        testing::internal::CaptureStdout();
        try {
            field.build();
        } catch (...) {
            std::cerr << testing::internal::GetCapturedStdout();
            throw;
        }
        testing::internal::GetCapturedStdout();
        fem::GridFunction const& t0 = *field.getSourceField();
        double error = 0.0, norm = 0.0;
        for (int e = 0; e < mesh.GetNE(); ++e) {
            if (mesh.GetAttribute(e) != 1) continue;
            fem::ElementTransformation* T = mesh.GetElementTransformation(e);
            fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(e), 4);
            for (int q = 0; q < rule.GetNPoints(); ++q) {
                fem::IntegrationPoint const& ip = rule.IntPoint(q);
                T->SetIntPoint(&ip);
                fem::Vector curl(3), j(3);
                t0.GetCurl(*T, curl);
                const_cast<RingCurrent&>(*j0).Eval(j, *T, ip);
                double const w = ip.weight * T->Weight();
                norm += (j * j) * w;
                j -= curl;
                error += (j * j) * w;
            }
        }
        errors.push_back(std::sqrt(error / norm));
    }
    for (std::size_t k = 1; k < errors.size(); ++k) {
        double const rate = std::log2(errors[k - 1] / errors[k]);
        EXPECT_GE(rate, 0.8) << "level " << k << ": " << errors[k - 1] << " -> " << errors[k];
    }
    EXPECT_LT(errors.back(), 0.05) << errors.back();
}

} // namespace impressed_source_field_test
