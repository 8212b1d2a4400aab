/*
 * Pools the attributes of the wall and port conditions in a set, removes the excluded ones and
 * returns the rest as an array.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/ports/ConditionAttributes.hpp"

#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PerfectConductorConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/ports/LumpedPortCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/ports/WaveguidePortCondition.hpp"

#include <set>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

fem::Array<int> get_condition_attributes(TimeDomainMaxwellModel const& model,
                                         fem::Array<int> const& exclude) {
    // The set gives the order and removes duplicates: attributes {5, 2} and {2, 7} with 7 excluded
    // return 2, 5.
    std::set<int> attributes;
    for (auto const& condition : model.getConditions()) {
        auto const* c = condition.get();
        if (!c) continue;
        if (!dynamic_cast<PerfectElectricConductorCondition const*>(c) &&
            !dynamic_cast<WaveguidePortCondition const*>(c) && !dynamic_cast<LumpedPortCondition const*>(c))
            continue;
        fem::Array<int> const& own = c->getMarker().getAssociatedAttributes();
        for (int k = 0; k < own.Size(); ++k)
            attributes.insert(own[k]);
    }
    // Runs after all conditions are gathered, so an excluded attribute is gone even when several
    // conditions carry it. Erasing an absent one does nothing.
    for (int k = 0; k < exclude.Size(); ++k)
        attributes.erase(exclude[k]);
    fem::Array<int> result;
    for (int a : attributes)
        result.Append(a);
    return result;
}

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
