/*
 * Checks the partition model on a small box mesh and on its own: the published index, the reach of
 * a rebalance, the saved properties and the failure without a simulation. The mesh tests share a
 * fixture that writes the mesh to a scratch directory and loads it into a simulation. A recording
 * test model and the mesh time stamp show what a rebalance touched.
 */
#include "Models/Partition/PartitionModel.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Models/tests/TestModels.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using ostrel::Models::Partition::PartitionModel;

namespace {

class PartitionModelOnMesh : public testing::Test {
protected:
    // Must stay declared before sim: members are initialised in this order, and the initialiser of
    // sim saves the mesh file into this directory.
    meshtest::ScratchDir dir;
    meshtest::SimulationWithMesh sim{meshtest::save(meshtest::box(2, 2, 2, true), dir, "box.mesh")};
};

} // namespace

TEST_F(PartitionModelOnMesh, PartitionIndexIsThisProcessOnEveryCell) {
    auto model = std::make_shared<PartitionModel>();
    sim.simulation->getModelManager()->addModel(model);
    auto const engine = sim.simulation->getCoefficientManager()->getCffScalar("Partition Index")->getEngine();
    fem::Mesh& mesh = sim.mesh();
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::ElementTransformation* T = mesh.GetElementTransformation(e);
        fem::IntegrationPoint ip;
        // The coordinates sum to 0.75, so the point lies inside the reference tetrahedron as well
        // as the reference cube.
        ip.Set3(0.25, 0.25, 0.25);
        T->SetIntPoint(&ip);
        EXPECT_EQ(const_cast<fem::Coefficient&>(*engine).Eval(*T, ip), 0.0) << "cell " << e;
    }
    EXPECT_FALSE(model->showResidual());
    EXPECT_TRUE(model->initialize(*sim.simulation->getDomain()));
    EXPECT_FALSE(model->solve().has_value());
}

TEST_F(PartitionModelOnMesh, RebalanceReachesInitialisedModelsAndMarksTheMesh) {
    auto journal = std::make_shared<testing_models::Journal>();
    auto waiting = std::make_shared<testing_models::TestModel>("thermal.SolidTemperatureModel", "T", journal);
    auto partition = std::make_shared<PartitionModel>();
    auto* manager = sim.simulation->getModelManager();
    manager->addModel(waiting);
    manager->addModel(partition);

    // The stamp is compared for inequality only, so the test does not depend on how far a
    // rebalance advances it.
    auto const before = sim.simulation->getMesh()->getTimeStamp();
    partition->rebalance(); // no model initialised yet: the event reaches none, the mesh still moves on
    EXPECT_TRUE(std::none_of(journal->begin(), journal->end(), [](std::string const& line) {
        return line == "mesh:thermal.SolidTemperatureModel:3";
    }));
    EXPECT_NE(sim.simulation->getMesh()->getTimeStamp(), before);

    // This flag is the only thing changed between the two rebalances, and the journal had no such
    // entry after the first, so an entry found below comes from the second.
    waiting->setInitialized(true);
    int const elements = sim.mesh().GetNE();
    partition->rebalance();
    EXPECT_TRUE(std::any_of(journal->begin(), journal->end(), [](std::string const& line) {
        return line == "mesh:thermal.SolidTemperatureModel:3";
    }));
    EXPECT_EQ(sim.mesh().GetNE(), elements); // no cell moves in one process
}

TEST(PartitionModel, SavesItsClassNameAndIdOnlyAndRestoresThroughTheFactory) {
    PartitionModel const model;
    Properties saved;
    model.save(saved);
    EXPECT_TRUE(saved.getJson().contains("ID"));
    // The class name is what a load re-creates the model by.
    EXPECT_EQ(saved.getJson()["ClassName"], "ostrel.Models.PartitionModel");
    // The size pins the saved set to ID and ClassName; a new saved property makes this fail.
    EXPECT_EQ(saved.getJson().size(), 2u);
    PartitionModel const restored(saved);
    EXPECT_EQ(restored.getName(), "ostrel.Models.PartitionModel");
}

// Uses no fixture, so the test sets up no simulation. It pins that some std::exception leaves
// rebalance, not which of its steps throws.
TEST(PartitionModel, RebalanceNeedsASimulationWithAMesh) {
    PartitionModel model;
    EXPECT_THROW(model.rebalance(), std::exception);
}
