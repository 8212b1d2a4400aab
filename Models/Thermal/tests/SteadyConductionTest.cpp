// Steady heat conduction against closed forms: linear slabs, the Kirchhoff solution of a conductivity
// linear in T (with its convergence rate and the Newton convergence of both tangents), Robin, heat
// flux, volume source and radiation slabs.
#include "Models/Thermal/tests/ThermalTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace thermaltest;

namespace {

// Returns the largest absolute difference over all dofs, so it suits only models that cover the
// whole mesh. The exact field depends on x alone.
double maxNodalError(ThermalCase& c, std::function<double(double)> const& exact) {
    fem::GridFunction& T = c.T();
    fem::FiniteElementSpace& space = *T.FESpace();
    fem::Mesh& mesh = *space.GetMesh();
    // The dofs of a Lagrange space sit at nodes: compare with the exact field interpolated there.
    fem::GridFunction interpolated(&space);
    fem::FunctionCoefficient coefficient([&](fem::Vector const& x) { return exact(x(0)); });
    interpolated.ProjectCoefficient(coefficient);
    (void)mesh;
    double error = 0.0;
    for (int i = 0; i < T.Size(); ++i)
        error = std::max(error, std::abs(T(i) - interpolated(i)));
    return error;
}

} // namespace

// With constant k the conductivity drops out and T = 300 + 100 x, which P1 elements represent
// exactly, so the error is round-off and not discretisation error.
TEST(SteadyConduction, LinearSlabIsExactAndAnAdiabaticWallChangesNothing) {
    for (bool tets : {false, true}) {
        std::vector<double> solutions[2];
        for (int withAdiabatic = 0; withAdiabatic < 2; ++withAdiabatic) {
            ThermalCase c(meshtest::box(3, 2, 2, tets), 1);
            c.model->addMaterial(material(2.5));
            c.model->addCondition(fixed(boundary({xLow}), 300.0, "cold"));
            c.model->addCondition(fixed(boundary({xHigh}), 400.0, "hot"));
            // Zero flux is the natural condition of the weak form, so walls without any condition
            // are already adiabatic and naming them must add nothing.
            if (withAdiabatic)
                c.model->addCondition(
                    std::make_shared<AdiabaticBoundaryCondition>("wall", boundary({1, 2, 4, 6})));
            c.initialize();
            c.iterate(2);
            EXPECT_LT(maxNodalError(c, [](double x) { return 300.0 + 100.0 * x; }), 1e-10) << "tets " << tets;
            solutions[withAdiabatic].assign(c.T().GetData(), c.T().GetData() + c.T().Size());
        }
        // The comparison is exact, without a tolerance: the adiabatic condition may not even
        // change the rounding of the assembled system.
        EXPECT_EQ(solutions[0], solutions[1]) << "tets " << tets;
    }
}

// k(T) = 1 + 0.01 (T − 300), T(0) = 300, T(1) = 400: T(x) = 300 + (√(1 + 3x) − 1)/0.01.
TEST(SteadyConduction, KirchhoffSolutionConvergesAtOrderPPlusOneAndNewtonIsQuadratic) {
    // With s = T − 300 the integral of k is s + 0.005 s², which must be linear in x and reaches
    // 150 at x = 1. Solving s + 0.005 s² = 150 x for s gives this formula.
    auto exact = [](fem::Vector const& x) { return 300.0 + (std::sqrt(1.0 + 3.0 * x(0)) - 1.0) / 0.01; };
    // Checks the closed form itself before the errors rely on it: √2.5 = 1.58114 gives 300 +
    // 58.114.
    EXPECT_NEAR(exact(fem::Vector({0.5, 0.0, 0.0})), 358.1139, 5e-5);
    for (int order : {1, 2}) {
        std::vector<double> errors;
        // Each mesh halves the element length along x, which is why the rate below is a base-2
        // logarithm.
        for (int n : {4, 8, 16}) {
            ThermalCase c(meshtest::box(n, 1, 1), order);
            c.model->addMaterial(
                material(std::make_shared<ThermalConductivityMethodLinearTemperatureCoefficient>(
                    ostrel::Common::LinearTemperatureCoefficient{1.0, 0.01, 300.0})));
            c.model->addCondition(fixed(boundary({xLow}), 300.0));
            c.model->addCondition(fixed(boundary({xHigh}), 400.0));
            c.model->getInitialCondition().setConstant(350.0);
            c.model->getSolver().setLinearizationType(LinearizationType::Unsymmetric);
            c.initialize();
            auto const increments = c.iterate(8);
            // Quadratic: each increment at most about the square of the one before, once in range.
            int converged = 0;
            // The bound is tested first so that the index stays within the eight increments. A
            // count of at most 6 means that increments[6] or an earlier one has dropped to 1e-10.
            while (converged < 8 && increments[converged] > 1e-10)
                ++converged;
            EXPECT_LE(converged, 6) << "order " << order << ", n " << n;
            // The first two increments are exempt because the start may lie outside the quadratic
            // range. After an increment of 1e-3 the next may be about 1e-5; the added 1e-14 leaves
            // room for round-off.
            for (int k = 2; k < converged; ++k)
                EXPECT_LT(increments[k], 10.0 * increments[k - 1] * increments[k - 1] + 1e-14)
                    << "order " << order << ", n " << n << ", step " << k;
            errors.push_back(c.l2Error(exact));
        }
        for (std::size_t k = 1; k < errors.size(); ++k) {
            // An error falling by a factor of 4 gives rate 2, expected for P1, and a factor of 8
            // gives 3, expected for P2. The tolerance of 0.15 accepts factors from about 3.6 to
            // 4.4 for P1.
            double const rate = std::log2(errors[k - 1] / errors[k]);
            EXPECT_NEAR(rate, order + 1, 0.15)
                << "order " << order << ": errors " << errors[k - 1] << ", " << errors[k];
        }
    }
}

// The variants differ only in the matrix. The residual is the same, so both must stop at the same
// temperature, though the symmetric one gives up quadratic convergence and needs a larger step
// limit.
TEST(SteadyConduction, SymmetricTangentReachesTheSameSolution) {
    std::vector<double> solutions[2];
    for (auto type : {LinearizationType::Symmetric, LinearizationType::Unsymmetric}) {
        ThermalCase c(meshtest::box(6, 1, 1), 2);
        c.model->addMaterial(material(std::make_shared<ThermalConductivityMethodLinearTemperatureCoefficient>(
            ostrel::Common::LinearTemperatureCoefficient{1.0, 0.01, 300.0})));
        c.model->addCondition(fixed(boundary({xLow}), 300.0));
        c.model->addCondition(fixed(boundary({xHigh}), 400.0));
        c.model->getSolver().setLinearizationType(type);
        c.initialize();
        auto const increments = c.iterateUntil(1e-11, 40);
        // Catches a run that used up its 40 steps without converging.
        EXPECT_LT(increments.back(), 1e-11);
        // The enum value serves as the array index, so the two types must have the values 0 and 1.
        solutions[static_cast<int>(type)].assign(c.T().GetData(), c.T().GetData() + c.T().Size());
        // Form names after the marker's text.
        auto const& forms = c.model->getWeakFormManager().getField(0).getBilinearForms();
        std::string const expected = type == LinearizationType::Symmetric
                                         ? "::ThermalConductivity::KappaNewtonSymmetric(Vector)"
                                         : "::ThermalConductivity::KappaNewton(Vector)";
        ASSERT_FALSE(forms.empty());
        // The order of the list is checked too: the conductivity method's Newton term comes first
        // and the material's conduction form second.
        std::string const name(forms.front()->getName());
        EXPECT_EQ(name, to_string(everywhere()) + expected);
        EXPECT_EQ(std::string(forms[1]->getName()),
                  to_string(everywhere()) + "::SolidTemperatureMaterial::GradKappaGrad(Scalar)");
    }
    for (std::size_t i = 0; i < solutions[0].size(); ++i)
        EXPECT_NEAR(solutions[0][i], solutions[1][i], 1e-9) << i;
}

TEST(SteadyConduction, RobinHeatFluxAndSourceSlabsMatchTheirClosedForms) {
    struct Case {
        char const* name;
        // The order is picked so that the space contains the exact solution: P1 for the linear
        // profiles, P2 for the parabola. That allows a tight nodal tolerance on a coarse mesh.
        int order;
        std::function<void(SolidTemperatureModel&)> setup;
        std::function<double(double)> exact;
    };
    Case const cases[] = {
        // T(0) = 400, h = 10, T∞ = 300, k = 1: T = 400 − 90.909… x, T(1) = 309.0909…
        {"robin", 1,
         [](SolidTemperatureModel& m) {
             // At the wall conduction equals convection: 400 − T1 = 10 (T1 − 300), so T1 = 3400/11
             // and the slope is −1000/11.
             m.addMaterial(material(1.0));
             m.addCondition(fixed(boundary({xLow}), 400.0));
             m.addCondition(std::make_shared<ConvectionBoundaryCondition>("air", boundary({xHigh}),
                                                                          constant(10.0), constant(300.0)));
         },
         [](double x) { return 400.0 - 1000.0 / 11.0 * x; }},
        // q_n = 5 entering at x = 1, k = 2, T(0) = 300: T = 300 + 2.5 x.
        {"flux", 1,
         [](SolidTemperatureModel& m) {
             // The slope is q_n / k = 5/2, which puts the heated end at 302.5.
             m.addMaterial(material(2.0));
             m.addCondition(fixed(boundary({xLow}), 300.0));
             m.addCondition(std::make_shared<HeatFluxBoundaryCondition>("heater", boundary({xHigh}),
                                                                        constant(5.0), nullptr));
         },
         [](double x) { return 300.0 + 2.5 * x; }},
        // f = 6, k = 1, T(0) = T(1) = 300: T = 300 + 3 x (1 − x).
        {"source", 2,
         [](SolidTemperatureModel& m) {
             // Integrating −k T'' = 6 twice with both ends at 300 gives the parabola, whose peak
             // is 300.75 at x = 0.5.
             m.addMaterial(material(1.0));
             m.addCondition(fixed(boundary({xLow, xHigh}), 300.0));
             m.addCondition(
                 std::make_shared<VolumetricHeatSourceCondition>("coil", everywhere(), constant(6.0)));
         },
         [](double x) { return 300.0 + 3.0 * x * (1.0 - x); }},
    };
    for (auto const& test : cases) {
        ThermalCase c(meshtest::box(4, 2, 1), test.order);
        // Materials and conditions have to be in the model before initialize(), which sets up its
        // forms.
        test.setup(*c.model);
        c.initialize();
        c.iterate(3);
        EXPECT_LT(maxNodalError(c, test.exact), 1e-9) << test.name;
    }
}

// k = 10, L = 0.1, T(0) = 1000, ε = 1, T_amb = 300 at x = L: k (T1 − Ts)/L = σ (Ts⁴ − Ta⁴), Ts = 787.0319 K.
TEST(SteadyConduction, RadiationSlabSurfaceTemperatureWithQuadraticNewton) {
    ThermalCase c(meshtest::box(4, 1, 1, false, 0.1, 0.1, 0.1), 1);
    c.model->addMaterial(material(10.0));
    c.model->addCondition(fixed(boundary({xLow}), 1000.0));
    c.model->addCondition(std::make_shared<RadiationBoundaryCondition>("sky", boundary({xHigh}),
                                                                       constant(1.0), constant(300.0)));
    // Starting at the hot end's temperature makes the first radiation flux large, about 5.6e4 W/m²
    // against 2.1e4 at the solution, so Newton has a real nonlinearity to work through.
    c.model->getInitialCondition().setConstant(1000.0);
    c.initialize();
    auto const increments = c.iterate(8);
    // The check ends once an increment reaches 1e-13, where round-off hides the quadratic rate.
    for (int k = 2; k < 8 && increments[k] > 1e-13; ++k)
        EXPECT_LT(increments[k], 10.0 * increments[k - 1] * increments[k - 1] + 1e-14) << "step " << k;
    // The exact surface temperature: Newton on the scalar balance.
    double Ts = 800.0;
    // Taking the constant from the boundary condition keeps a different rounding of σ from showing
    // up as a solver error.
    double const sigma = RadiationBoundaryCondition::stefanBoltzmann;
    for (int k = 0; k < 50; ++k) {
        // The factor 100 is k/L = 10/0.1. The derivative used below is negative for every positive
        // Ts, so the division is well defined.
        double const f = 100.0 * (1000.0 - Ts) - sigma * (Ts * Ts * Ts * Ts - 300.0 * 300.0 * 300.0 * 300.0);
        Ts -= f / (-100.0 - 4.0 * sigma * Ts * Ts * Ts);
    }
    EXPECT_NEAR(Ts, 787.0319, 1e-4);
    // Between the ends the profile is linear, so P1 adds no discretisation error and the surface
    // value can be compared directly, to about 8e-4 K.
    EXPECT_NEAR(c.at(0.1, 0.05, 0.05), Ts, 1e-6 * Ts);
}

// Under-relaxed and Aitken-relaxed Newton steps reach the same radiating surface temperature.
TEST(SteadyConduction, RelaxedStepsReachTheSameRadiationBalance) {
    // Holds one surface temperature per relaxation type, in loop order: the constant factor first,
    // then Aitken.
    std::vector<double> surface;
    for (auto relaxation : {RelaxationType::Constant, RelaxationType::Aitken}) {
        ThermalCase c(meshtest::box(2, 1, 1, false, 0.1, 0.1, 0.1), 1);
        c.model->addMaterial(material(10.0));
        c.model->addCondition(fixed(boundary({xLow}), 1000.0));
        c.model->addCondition(std::make_shared<RadiationBoundaryCondition>("sky", boundary({xHigh}),
                                                                           constant(1.0), constant(300.0)));
        c.model->getInitialCondition().setConstant(1000.0);
        // With a constant factor of 0.5, each step near the solution leaves about half the error.
        // A reduction by 1e12 then takes some 40 steps, well within the limit of 80 below.
        c.model->getSolver().setUnderrelaxationFactor(0.5);
        c.model->getSolver().setRelaxationType(relaxation);
        c.initialize();
        c.model->getSolver().resetRelaxation(); // as at a time step: Aitken starts from the factor
        auto const increments = c.iterateUntil(1e-12, 80);
        EXPECT_LT(increments.back(), 1e-12);
        surface.push_back(c.at(0.1, 0.05, 0.05));
    }
    // The first result is held against the closed form and the second against the first, so the
    // Aitken run is tied to the same balance.
    EXPECT_NEAR(surface[0], 787.0319413174791, 1e-6);
    EXPECT_NEAR(surface[1], surface[0], 1e-9);
}

// A model on one region of a connected mesh: the half x < 0.5 of a box (attribute 1) conducts with
// f = 6, k = 1, T(0) = 300 and the interface with the other half (attribute 2) adiabatic, so
// T = 300 + 3 x − 3 x²; the nodes of the other half belong to no element of the model and keep the
// initial temperature.
TEST(SteadyConduction, AModelOnPartOfAConnectedMeshSolvesItsRegionAndLeavesTheRest) {
    for (bool tets : {false, true}) {
        fem::Mesh mesh = meshtest::box(4, 2, 1, tets);
        for (int e = 0; e < mesh.GetNE(); ++e) {
            fem::Vector centre(3);
            mesh.GetElementCenter(e, centre);
            // Four cells along x place element faces at x = 0.5, so no element straddles the
            // interface and the centre decides its region clearly.
            mesh.SetAttribute(e, centre(0) < 0.5 ? 1 : 2);
        }
        // Rebuilds the mesh's list of attributes, which SetAttribute() on single elements does not
        // update.
        mesh.SetAttributes();
        Marker const half(Where::Volume, {1});
        ThermalCase c(mesh, 2, half);
        c.model->addMaterial(material(1.0, 1.0, 1.0, half));
        // Nothing is prescribed at the interface, so it is adiabatic by the natural condition. The
        // exact slope 3 − 6 x is indeed zero at x = 0.5.
        c.model->addCondition(fixed(boundary({xLow}), 300.0));
        c.model->addCondition(std::make_shared<VolumetricHeatSourceCondition>("coil", half, constant(6.0)));
        c.initialize();
        // This has to be a copy taken before the iterations, since the dofs outside the region are
        // later compared with it for exact equality.
        fem::Vector const initial(c.T());
        c.iterate(3);

        fem::GridFunction& T = c.T();
        fem::FiniteElementSpace& space = *T.FESpace();
        std::vector<bool> inside(static_cast<size_t>(T.Size()), false);
        for (int e = 0; e < c.mesh().GetNE(); ++e) {
            // Nodes on the interface belong to elements of both halves. Marking through the
            // elements of attribute 1 counts them as inside, where they are solved for.
            if (c.mesh().GetAttribute(e) != 1) continue;
            fem::Array<int> dofs;
            space.GetElementDofs(e, dofs);
            for (int d : dofs)
                inside[static_cast<size_t>(d)] = true;
        }
        fem::GridFunction exact(&space);
        fem::FunctionCoefficient coefficient(
            [](fem::Vector const& x) { return 300.0 + 3.0 * x(0) * (1.0 - x(0)); });
        // The parabola is projected onto the whole mesh, but only its values at inside dofs are
        // used.
        exact.ProjectCoefficient(coefficient);
        double error = 0.0;
        for (int i = 0; i < T.Size(); ++i) {
            // This check must come before the maximum: std::max(error, NaN) returns error, so a
            // NaN inside the region would otherwise go unnoticed.
            ASSERT_TRUE(std::isfinite(T(i))) << "dof " << i << " tets " << tets;
            if (inside[static_cast<size_t>(i)])
                error = std::max(error, std::abs(T(i) - exact(i)));
            else
                EXPECT_EQ(T(i), initial(i)) << "dof " << i << " outside the model, tets " << tets;
        }
        EXPECT_LT(error, 1e-9) << "tets " << tets;
    }
}
