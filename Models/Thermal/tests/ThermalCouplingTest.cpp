// What the heat-conduction model publishes and takes in: its named coefficient functions and their
// per-material values, the temperature it provides to other models, the heat sources other models
// provide to it, and a frozen solver.
#include "Models/Thermal/tests/ThermalTestSupport.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Models/tests/TestModels.hpp"
#include "Models/Thermal/ThermalCoefficientFunctions.hpp"

#include <gtest/gtest.h>

using namespace thermaltest;

namespace {
double valueAt(std::shared_ptr<fem::Coefficient const> const& engine, fem::Mesh& mesh, int element) {
    fem::ElementTransformation* T = mesh.GetElementTransformation(element);
    fem::IntegrationPoint ip;
    ip.Set3(0.5, 0.5, 0.5);
    T->SetIntPoint(&ip);
    return const_cast<fem::Coefficient&>(*engine).Eval(*T, ip);
}
} // namespace

TEST(ThermalCoupling, NamedFunctionsGiveEachMaterialsValueAndTheTemperatureInKelvin) {
    // The model's region leaves body 3 out: a region with a body no material covers is refused.
    ThermalCase c(separateBodies(1, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}), 1, Marker(Where::Volume, {1, 2}));
    c.model->addMaterial(material(10.0, 400.0, 8000.0, Marker(Where::Volume, {1}), "steel"));
    c.model->addMaterial(material(200.0, 900.0, 2700.0, Marker(Where::Volume, {2}), "aluminium"));
    c.model->getInitialCondition().setConstant(321.0);
    // A steady model is fixed on each of its bodies (1 and 2), or refused.
    c.model->addCondition(fixed(boundary({10 + xLow, 20 + xLow}), 321.0));
    c.initialize();
    auto& functions = *c.simulation->getCoefficientManager();
    struct Case {
        char const* name;
        double body1, body2, body3; // body 3 has no material: the first material's value
        Dimension dimension;
    };
    Case const cases[] = {
        {"Temperature", 321.0, 321.0, 321.0, Dimension{0, 0, 0, 0, 1, 0}},
        {"Density", 8000.0, 2700.0, 8000.0, Dimension{-3, 1, 0, 0, 0, 0}},
        {"Thermal Conductivity", 10.0, 200.0, 10.0, Dimension{1, 1, -3, 0, -1, 0}},
        {"Specific Heat Capacity", 400.0, 900.0, 400.0, Dimension{2, 0, -2, 0, -1, 0}},
    };
    fem::Mesh& mesh = c.mesh();
    for (auto const& test : cases) {
        auto const function = functions.getCffScalar(test.name);
        ASSERT_TRUE(function) << test.name;
        EXPECT_EQ(function->getDimension(), test.dimension) << test.name;
        auto const engine = function->getEngine();
        double const expected[3] = {test.body1, test.body2, test.body3};
        for (int e = 0; e < mesh.GetNE(); ++e)
            EXPECT_DOUBLE_EQ(valueAt(engine, mesh, e), expected[mesh.GetAttribute(e) - 1])
                << test.name << " " << e;
    }
    // The temperature other models read is the model's field.
    EXPECT_DOUBLE_EQ(valueAt(ostrel::Coupling::temperature("Tests"), mesh, 0), 321.0);
}

TEST(ThermalCoupling, EveryHeatSourceProviderAddsALoadOnTheModelsRegion) {
    ThermalCase c(meshtest::box(4, 1, 1), 2);
    c.model->addMaterial(material(1.0));
    c.model->addCondition(fixed(boundary({xLow, xHigh}), 300.0));
    // Two providers of 3 W/m³ each: T = 300 + 3 x (1 − x).
    std::vector<std::shared_ptr<testing_models::TestModel>> sources;
    for (char const* name :
         {"electromagnetic.TimeHarmonicMagneticModel", "electromagnetic.TimeDomainMagneticModel"}) {
        auto source = std::make_shared<testing_models::TestModel>(name, name);
        testing_models::TestModel const* provider = source.get();
        source->couplings = [provider](ostrel::Coupling::CouplingRegistry& registry) {
            registry.provide<ostrel::Coupling::VolumetricHeatSource>(*provider, [] {
                return std::shared_ptr<fem::Coefficient const>(
                    std::make_shared<CffConstantScalar::CffEngine const>(3.0));
            });
        };
        testing::internal::CaptureStdout();
        c.simulation->getModelManager()->addModel(source);
        testing::internal::GetCapturedStdout();
        sources.push_back(source);
    }
    c.initialize();
    auto const& loads = c.model->getWeakFormManager().getField(0).getLinearForms();
    int heatSources = 0;
    for (auto const& form : loads)
        if (std::string(form->getName()) ==
            to_string(everywhere()) + "::SolidTemperatureModel::VolumetricHeatSource(Scalar)")
            ++heatSources;
    EXPECT_EQ(heatSources, 2);
    c.iterate(2);
    for (double x : {0.125, 0.5, 0.8})
        EXPECT_NEAR(c.at(x, 0.5, 0.5), 300.0 + 3.0 * x * (1.0 - x), 1e-9) << x;

    // A frozen solver still assembles but leaves the temperature as it is.
    c.model->getSolver().setFrozen(true);
    std::vector<double> const before(c.T().GetData(), c.T().GetData() + c.T().Size());
    EXPECT_FALSE(c.model->solve().has_value());
    EXPECT_EQ(std::vector<double>(c.T().GetData(), c.T().GetData() + c.T().Size()), before);
}
