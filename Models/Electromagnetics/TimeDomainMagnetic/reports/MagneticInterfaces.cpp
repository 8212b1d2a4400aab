#include "Models/Electromagnetics/TimeDomainMagnetic/reports/MagneticInterfaces.hpp"

#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MatchingInterfaceCondition.hpp"

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

std::vector<BodyHatFunction::MatchingInterface> matchingInterfaces(TimeDomainMagneticModel const& model) {
    std::vector<BodyHatFunction::MatchingInterface> interfaces;
    for (auto const& condition : model.getConditions())
        if (auto const* matching = dynamic_cast<MatchingInterfaceCondition const*>(condition.get()))
            interfaces.push_back({matching->getMarker(), matching->getMarker1(), matching->getTransform()});
    return interfaces;
}

ReportSubject reportSubject(std::string_view report) {
    Simulation* const simulation = Simulation::getInstance();
    Mesh const* const mesh =
        simulation && simulation->getDomain() ? simulation->getDomain()->getMesh() : nullptr;
    if (!mesh || !mesh->getParMesh())
        throw std::runtime_error(std::string(report) +
                                 ": there is no simulation mesh to evaluate the report on.");
    return {*mesh, simulation->getModelManager()->has<TimeDomainMagneticModel>(true)};
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
