#include "Models/Electromagnetics/TimeDomainMagnetic/reports/MagneticInterfaces.hpp"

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

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
