#pragma once
// UniformFieldObjective: how far the flux density B of the transient magnetic model (A formulation)
// departs, inside a target region Ω, from a prescribed value along one direction:
//
//     F = (1/V) ∫_Ω (d·B − B_t)² dΩ,   V = ∫_Ω dΩ,
//
// Ω a volume marker (elements by attribute) or a boundary marker (faces by boundary attribute, B from the
// adjacent volume element). d is used as given (not normalised). A report: evaluate() gives F as a scalar
// Value, the error status when Ω has no measure. Saved as "ClassName", "Name", "Marker", "TargetValue" and
// "SamplingDirection" (a document without the direction samples along (0, 0, 1)).
#include "Core/Analysis/ReportTrait.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/SerializableObject.hpp"

#include <array>
#include <string>
#include <string_view>

namespace ostrel::Electromagnetics::Optimization {

class UniformFieldObjective : public ReportTrait, public SerializableObject {
public:
    static constexpr std::string_view className = "Optimization.UniformFieldObjective";

    UniformFieldObjective(std::string name, Marker const& target_marker, double target_value,
                          std::array<double, 3> sampling_direction);
    /// Reads "Name", "Marker", "TargetValue" and, when present, "SamplingDirection" (three finite numbers).
    explicit UniformFieldObjective(Properties const& properties);
    ~UniformFieldObjective() override;

    std::string_view getName() const override { return name; }
    Value evaluate() const override;
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    Marker const& getTargetMarker() const { return targetMarker; }
    double getTargetValue() const { return targetValue; }
    std::array<double, 3> const& getSamplingDirection() const { return samplingDirection; }

private:
    std::string name;
    Marker targetMarker;
    double targetValue = 0.0;
    std::array<double, 3> samplingDirection{0.0, 0.0, 1.0};
};

} // namespace ostrel::Electromagnetics::Optimization
