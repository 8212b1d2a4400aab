// The matrix-free route and the element-by-element route of the thermal model assemble the same
// Newton systems: a temperature-dependent conductivity (both tangent variants), a volume source and
// a convection boundary on distorted hexahedra and on tetrahedra, P1 and P2, give the same
// increments and the same temperature field to round-off.
#include "Models/Thermal/tests/ThermalTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace thermaltest;

namespace {

struct NewtonRun {
    std::vector<double> increments;
    std::vector<double> temperature;
};

fem::Mesh distortedBox(bool tets) {
    fem::Mesh mesh = meshtest::box(2, 2, 2, tets);
    // Move the centre vertex off the grid: the hexahedra around it are no longer affine images of
    // the reference cube, so the geometric factors vary inside each element.
    for (int v = 0; v < mesh.GetNV(); ++v) {
        double* x = mesh.GetVertex(v);
        if (std::abs(x[0] - 0.5) < 1e-12 && std::abs(x[1] - 0.5) < 1e-12 && std::abs(x[2] - 0.5) < 1e-12) {
            x[0] += 0.11;
            x[1] -= 0.07;
            x[2] += 0.05;
        }
    }
    return mesh;
}

NewtonRun solve(bool tets, int order, LinearizationType type, bool matrixFree) {
    ThermalCase c(distortedBox(tets), order);
    c.model->addMaterial(material(std::make_shared<ThermalConductivityMethodLinearTemperatureCoefficient>(
        ostrel::Common::LinearTemperatureCoefficient{2.0, 0.02, 300.0})));
    c.model->addCondition(fixed(boundary({xLow}), 300.0));
    c.model->addCondition(std::make_shared<ConvectionBoundaryCondition>("air", boundary({xHigh}),
                                                                        constant(15.0), constant(450.0)));
    c.model->addCondition(std::make_shared<VolumetricHeatSourceCondition>("coil", everywhere(), constant(4e3)));
    c.model->getInitialCondition().setConstant(320.0);
    c.model->getSolver().setLinearizationType(type);
    c.initialize();
    WeakFormManager& forms = c.model->getWeakFormManager();
    EXPECT_TRUE(forms.getField(0).getCeedAssembly());
    if (!matrixFree) {
        // Register the same forms again with the element-by-element route.
        c.model->clearForms();
        forms.getField(0).enableCeedAssembly(false);
        c.model->registerForms(*c.simulation->getModelManager(), false);
    }
    NewtonRun run;
    run.increments = c.iterate(4);
    run.temperature.assign(c.T().GetData(), c.T().GetData() + c.T().Size());
    return run;
}

} // namespace

TEST(ThermalAssemblyRoutes, MatrixFreeAndElementRoutesGiveTheSameNewtonIterates) {
    for (bool tets : {false, true})
        for (int order : {1, 2})
            for (auto type : {LinearizationType::Symmetric, LinearizationType::Unsymmetric}) {
                std::string const label = std::string(tets ? "tets" : "hexes") + ", P" +
                                          std::to_string(order) +
                                          (type == LinearizationType::Symmetric ? ", symmetric" : ", unsymmetric");
                NewtonRun const fast = solve(tets, order, type, true);
                NewtonRun const legacy = solve(tets, order, type, false);
                ASSERT_EQ(fast.increments.size(), legacy.increments.size()) << label;
                // The first increments are O(1): equal routes agree to round-off, not to the
                // solver tolerance alone.
                for (std::size_t k = 0; k < 2; ++k)
                    EXPECT_NEAR(fast.increments[k], legacy.increments[k], 1e-12 * (1.0 + legacy.increments[k]))
                        << label << ", step " << k;
                ASSERT_EQ(fast.temperature.size(), legacy.temperature.size()) << label;
                double largest = 0.0;
                for (std::size_t i = 0; i < fast.temperature.size(); ++i)
                    largest = std::max(largest, std::abs(fast.temperature[i] - legacy.temperature[i]));
                EXPECT_LT(largest, 1e-12 * 500.0) << label;
            }
}
