/*
 * Enters the partition model in the serialization registry, supplies its process-number
 * coefficient and turns a rebalance request into a mesh change event for the current simulation.
 * The model has no state, so building it from saved properties falls back on the default
 * constructor.
 */
#include "Models/Partition/PartitionModel.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/MeshUtilities.hpp"
#include "Core/Models/MeshChangeCheck.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"

#include <stdexcept>

namespace ostrel::Models::Partition {

namespace {
bool const
    OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<PartitionModel>(PartitionModel::className);
}

CffPartitionIndex::CffEngine::CffEngine() : process(static_cast<double>(Machine::getProcessId())) {}

PartitionModel::PartitionModel() : SerializableObject(className) {}

PartitionModel::PartitionModel(Properties const&) : PartitionModel() {}

void PartitionModel::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    ClientServerObject::save(properties);
}

void PartitionModel::registerCoefficientFunctions(CoefficientFunctionManager& manager) {
    // The engine reads the process number when it is made, so an engine fetched earlier keeps the
    // number it was built with.
    manager.registerCff(std::shared_ptr<CffScalarVariableTrait>(std::make_shared<CffPartitionIndex>()));
}

void PartitionModel::rebalance() {
    Simulation& simulation = Simulation::current("PartitionModel::rebalance");
    Mesh* mesh = simulation.getDomain()->getMesh();
    if (!mesh) throw std::runtime_error("PartitionModel::rebalance: the simulation has no mesh loaded.");
    MeshChangeContext const context(mesh);
    // The check comes before the signal, so an exception thrown by it leaves the models without
    // any notice of the rebalance.
    checkMeshChange(*simulation.getModelManager(), MeshChangeEvent::Rebalance);
    signalMeshChange(MeshChangeEvent::Rebalance, *simulation.getModelManager(), context);
}

} // namespace ostrel::Models::Partition
