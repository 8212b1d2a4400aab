/*
 * Exercises the registry that maps a coupling quantity to the models providing it, first alone and
 * then behind a ModelManager. Models register factories through provide, and readers get freshly
 * built coefficients through get or getAll, which the tests reduce to plain numbers for
 * comparison. VolumetricHeatSource accepts several providers and returns them in priority order,
 * while Temperature accepts one and refuses a second model. The last test checks that a refused
 * model leaves neither registry entries nor a place in the model list.
 */
#include "Core/Common/tests/ExceptionMessage.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/tests/TestTransformation.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Models/tests/TestModels.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using ostrel::Coupling::CouplingRegistry;
using ostrel::Coupling::SourceCurrentDensity;
using ostrel::Coupling::Temperature;
using ostrel::Coupling::VolumetricHeatSource;
using testing_models::TestModel;

namespace {

// Reduces a constant coefficient to its number; the cast is there because Eval is called on a
// non-const object.
double couplingRegistryValueOf(fem::Coefficient const& c) {
    fem::DenseMatrix A(3, 3);
    fem::Vector b(3);
    b = 0.0;
    AffineTransformation T(A, b);
    fem::IntegrationPoint ip;
    return const_cast<fem::Coefficient&>(c).Eval(T, ip);
}

// Keeps the order of the engines, so a comparison with a list of values also checks the provider
// order.
std::vector<double> valuesOf(std::vector<std::shared_ptr<fem::Coefficient const>> const& engines) {
    std::vector<double> values;
    for (auto const& e : engines)
        values.push_back(couplingRegistryValueOf(*e));
    return values;
}

// The value is captured by copy, so the factory stays valid after this call returns, and each call
// of it builds a new engine.
CouplingRegistry::Factory<VolumetricHeatSource> heat(double value) {
    return [value] { return std::make_shared<CffConstantScalar::CffEngine>(value); };
}

} // namespace

TEST(CouplingRegistry, ProvidersComeBackInPriorityOrder) {
    TestModel const transient("electromagnetic.TimeDomainMagneticModel", "TD");
    TestModel const harmonic("electromagnetic.TimeHarmonicMagneticModel", "TH");
    // Both registration orders must give the same result: harmonic's 7.0 precedes transient's 8.0
    // even when transient registered first, so the order does not come from the calls to provide.
    for (bool transientFirst : {true, false}) {
        CouplingRegistry registry;
        EXPECT_TRUE(registry.getAll<VolumetricHeatSource>().empty());
        if (transientFirst) {
            registry.provide<VolumetricHeatSource>(transient, heat(8.0));
            registry.provide<VolumetricHeatSource>(harmonic, heat(7.0));
        } else {
            registry.provide<VolumetricHeatSource>(harmonic, heat(7.0));
            registry.provide<VolumetricHeatSource>(transient, heat(8.0));
        }
        EXPECT_EQ(valuesOf(registry.getAll<VolumetricHeatSource>()), (std::vector<double>{7.0, 8.0}));

        // The same provider again keeps one entry, its second factory.
        registry.provide<VolumetricHeatSource>(transient, heat(80.0));
        // The replaced entry keeps its place: 8.0 becomes 80.0 and still follows 7.0.
        EXPECT_EQ(valuesOf(registry.getAll<VolumetricHeatSource>()), (std::vector<double>{7.0, 80.0}));

        registry.remove(harmonic);
        EXPECT_EQ(valuesOf(registry.getAll<VolumetricHeatSource>()), (std::vector<double>{80.0}));
        // With the last provider gone the quantity counts as not provided at all, as before the
        // first registration.
        registry.remove(transient);
        EXPECT_FALSE(registry.has<VolumetricHeatSource>());
    }
}

TEST(CouplingRegistry, SingleProviderQuantityAndItsErrors) {
    TestModel const solid("thermal.SolidTemperatureModel", "Thermal");
    TestModel const other("flow.NavierStokesModel", "Flow");
    CouplingRegistry registry;
    EXPECT_EQ(ostrel::testsupport::messageOf([&] { registry.get<Temperature>(); }),
              "Coupling: 'Temperature' is required but no model provides it.");
    EXPECT_EQ(ostrel::testsupport::messageOf([&] { registry.get<Temperature>("Steel"); }),
              "Coupling: 'Temperature' is required by 'Steel' but no model provides it.");

    registry.provide<Temperature>(solid,
                                  [] { return std::make_shared<CffConstantScalar::CffEngine>(300.0); });
    // A repeated registration by the same model is no conflict. The later factory wins, so the
    // value read below is 310 and not 300.
    registry.provide<Temperature>(solid,
                                  [] { return std::make_shared<CffConstantScalar::CffEngine>(310.0); });
    EXPECT_EQ(couplingRegistryValueOf(*registry.get<Temperature>("Steel")), 310.0);
    // This compares the pointers. Both results are alive during the comparison, so two separate
    // objects cannot share an address.
    EXPECT_NE(registry.get<Temperature>(), registry.get<Temperature>()) << "every call builds anew";

    EXPECT_EQ(ostrel::testsupport::messageOf([&] {
                  registry.provide<Temperature>(
                      other, [] { return std::make_shared<CffConstantScalar::CffEngine>(1.0); });
              }),
              "Coupling: 'Temperature' is provided by both 'thermal.SolidTemperatureModel' and "
              "'flow.NavierStokesModel'.");
    // The refused second provider must not have overwritten the entry: the value is still 310, not
    // 1.
    EXPECT_EQ(couplingRegistryValueOf(*registry.get<Temperature>()), 310.0);

    // An empty factory is accepted at registration; the error appears when getAll calls it.
    registry.provide<SourceCurrentDensity>(solid, nullptr);
    EXPECT_THROW(registry.getAll<SourceCurrentDensity>(), std::bad_function_call);
}

TEST(CouplingRegistry, PlacementThroughTheModelManager) {
    Machine const machine(false, Verbosity::DEFAULT);
    ModelManager manager(std::make_shared<CoefficientFunctionManager>(), std::make_shared<Domain>());
    auto const solid = std::make_shared<TestModel>("thermal.SolidTemperatureModel", "Thermal");
    solid->couplings = [raw = solid.get()](CouplingRegistry& r) {
        r.provide<Temperature>(*raw, [] { return std::make_shared<CffConstantScalar::CffEngine>(300.0); });
        r.provide<VolumetricHeatSource>(*raw, heat(1.0));
    };
    auto const rival = std::make_shared<TestModel>("flow.NavierStokesModel", "Flow");
    // The heat source is registered before the conflicting temperature, so the refusal comes after
    // one entry has already been accepted. Only then does the check below show that such a partial
    // registration is undone.
    rival->couplings = [raw = rival.get()](CouplingRegistry& r) {
        r.provide<VolumetricHeatSource>(*raw, heat(2.0));
        r.provide<Temperature>(*raw, [] { return std::make_shared<CffConstantScalar::CffEngine>(1.0); });
    };
    manager.addModel(solid);
    EXPECT_EQ(ostrel::testsupport::messageOf([&] { manager.addModel(rival); }),
              "Coupling: 'Temperature' is provided by both 'thermal.SolidTemperatureModel' and "
              "'flow.NavierStokesModel'.");
    // The failed placement left the registry, the run order and the model list as they were.
    auto const& registry = manager.getCouplingRegistry();
    // One value, 1.0, means that the rival's 2.0 is gone again.
    EXPECT_EQ(valuesOf(registry.getAll<VolumetricHeatSource>()), std::vector<double>{1.0});
    EXPECT_EQ(manager.listModels(), std::vector<std::string>{"Thermal"});
    EXPECT_THROW(manager.getModel("flow.NavierStokesModel"), std::runtime_error);

    // A second model of the same class is refused and provides nothing.
    auto const successor = std::make_shared<TestModel>("thermal.SolidTemperatureModel", "Thermal 2");
    // Offers a temperature but no heat source, which lets the replacement at the end show that old
    // entries are withdrawn and not merely overwritten.
    successor->couplings = [raw = successor.get()](CouplingRegistry& r) {
        r.provide<Temperature>(*raw, [] { return std::make_shared<CffConstantScalar::CffEngine>(400.0); });
    };
    EXPECT_THROW(manager.addModel(successor), std::runtime_error);
    EXPECT_EQ(valuesOf(registry.getAll<VolumetricHeatSource>()), std::vector<double>{1.0});
    EXPECT_EQ(manager.listModels(), std::vector<std::string>{"Thermal"});

    // The registry itself withdraws a replaced provider's entries before the new one provides.
    CouplingRegistry replaced = registry;
    // Works on a copy, so the manager's own registry keeps its entries. The temperature changes
    // from 300 to 400, and solid's heat source disappears because successor provides none.
    replaced.replace(solid.get(), *successor);
    EXPECT_EQ(couplingRegistryValueOf(*replaced.get<Temperature>()), 400.0);
    EXPECT_FALSE(replaced.has<VolumetricHeatSource>());
}
