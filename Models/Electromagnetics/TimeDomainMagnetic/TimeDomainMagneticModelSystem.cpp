// The transient magnetic model's solves: the time-step iteration, the magnetostatic initialization and
// the model's own block of the coupled system.
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"

#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticMaterialTrait.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <stdexcept>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

bool TimeDomainMagneticModel::initializeSolution() { return false; }

std::optional<double> TimeDomainMagneticModel::solve() {
    throw std::logic_error("TimeDomainMagneticModel::solve: not available yet");
}

std::vector<BlockInfo> TimeDomainMagneticModel::getBlockInfos() const {
    throw std::logic_error("TimeDomainMagneticModel::getBlockInfos: not available yet");
}

std::vector<std::shared_ptr<BlockSubMatrix>> TimeDomainMagneticModel::setSubMatrices(BlockSystemView const&,
                                                                                     std::vector<int> const&) const {
    throw std::logic_error("TimeDomainMagneticModel::setSubMatrices: not available yet");
}

std::pair<double, double> TimeDomainMagneticModel::recover(fem::BlockVector const&, std::vector<int> const&,
                                                           double) const {
    throw std::logic_error("TimeDomainMagneticModel::recover: not available yet");
}

bool TimeDomainMagneticModel::isSingular() const {
    if (getFormulation() == Formulation::TOmega || getAddRegularization()) return false;
    Simulation* simulation = Simulation::getInstance();
    if (!simulation || !dynamic_cast<UnsteadyRunner const*>(simulation->getRunner())) return true;
    for (auto const& material : getMaterials())
        if (material->hasEddyCurrents()) return false;
    return true;
}

bool TimeDomainMagneticModel::useFastAssembly() const {
    for (auto const& material : getMaterials())
        if (!material->supportsFastAssembly()) return false;
    return true;
}

fem::Mesh* TimeDomainMagneticModel::getMesh() const {
    if (getFormulation() == Formulation::A) return getFeSpace().GetMesh();
    return getOmegaFeSpace().GetMesh();
}

std::unique_ptr<fem::SparseMatrix> TimeDomainMagneticModel::assembleOmpCeedAForm(fem::Vector&, fem::Vector&,
                                                                                 bool&) const {
    throw std::logic_error("TimeDomainMagneticModel::assembleOmpCeedAForm: not available yet");
}

void TimeDomainMagneticModel::buildLoopDofsOnce() const {
    throw std::logic_error("TimeDomainMagneticModel::buildLoopDofsOnce: not available yet");
}

std::optional<double> TimeDomainMagneticModel::solveEddyTOmega(bool) {
    throw std::logic_error("TimeDomainMagneticModel::solveEddyTOmega: not available yet");
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
