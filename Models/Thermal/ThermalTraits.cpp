/*
 * Supplies what the thermal conditions share: the default of no tied dofs, the common start of
 * their error messages, and the check that refuses markers of an unsupported kind. The check
 * compares the markers the condition names with the kinds it supports.
 */
#include "Models/Thermal/ThermalTraits.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ostrel::Models::Thermal {

GfTemperature::~GfTemperature() = default;
GfTemperatureOld::~GfTemperatureOld() = default;

std::vector<DofPair> TemperatureConditionTrait::dofPairs(fem::FiniteElementSpace const&) const {
    return {};
}

std::string messagePrefix(std::string_view className, std::string_view name) {
    return fmt::format("{} \"{}\": ", className, name);
}

void TemperatureConditionTrait::checkMarkerKinds() const {
    auto const supported = supportedEntities();
    for (Marker const* marker : checkedMarkers()) {
        auto const where = static_cast<EntityMask>(marker->getWhere());
        // All bits of the marker's kind must be supported; a kind of 0 would pass the mask test
        // alone, so it is refused separately.
        if ((where & supported) == where && where != 0) continue;
        std::string expected;
        for (Where kind : {Where::Volume, Where::Boundary})
            if (supported & static_cast<EntityMask>(kind))
                expected += (expected.empty() ? "" : " or ") + std::string(to_string(kind));
        throw std::invalid_argument(
            fmt::format("{}a {} marker is not supported; the condition acts on {} markers.",
                        messagePrefix(conditionClass(), getName()), to_string(marker->getWhere()), expected));
    }
}

} // namespace ostrel::Models::Thermal
