/*
 * Turns a model's class name into the number that decides its run order, by looking the name up in
 * a fixed list where the position is the number. The list becomes a hash map on the first lookup,
 * and later lookups read that same map.
 */
#include "Core/Models/ModelPriority.hpp"

#include "Core/Common/ApplicationException.hpp"

#include <array>
#include <unordered_map>

namespace {

using PriorityTable = std::unordered_map<std::string_view, int>;

// Rows without a model in this system keep their places, so the other priorities never move.
PriorityTable initialize_priority_table() {
    static constexpr std::array<std::string_view, 17> names{
        "ostrel.Models.RigidBodyMotionModel",
        "ostrel.Models.RefinementModel",
        "walldistance.WallDistanceModel",
        "thermal.SolidTemperatureModel",
        "flow.PassiveScalarModel",
        "electromagnetics.electrostatics.ElectrostaticsModel",
        "electromagnetic.ExcitationCoilModel",
        "electromagnetic.TimeHarmonicMagneticModel",
        "electromagnetic.TimeDomainMagneticModel",
        "electromagnetic.TimeDomainMaxwellModel",
        "electromagnetic.TimeHarmonicMaxwellModel",
        "electromagnetic.CoreLossModel",
        "flow.NavierStokesModel",
        "Models.PassiveScalar.PassiveScalarModel",
        "Structural.StructuralModel",
        "AddOns.ParticleInCellModel",
        "ostrel.Models.PartitionModel",
    };
    PriorityTable table;
    // The index is the priority, so "walldistance.WallDistanceModel" in third place gets 2, and a
    // row inserted above it would shift it to 3. The keys only view the string literals, which
    // live as long as the program.
    for (std::size_t i = 0; i < names.size(); ++i)
        table.emplace(names[i], static_cast<int>(i));
    return table;
}

} // namespace

int ModelPriority::getPriority(std::string_view name) {
    static PriorityTable const table = initialize_priority_table();
    auto const found = table.find(name);
    if (found == table.end()) throw ApplicationException("Model not found in priority table: \"{}\"", name);
    return found->second;
}
