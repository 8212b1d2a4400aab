#pragma once
// The magnetic force on a body of the transient magnetic model, by the virtual work of the Maxwell
// stress over the layer of cells around the body:
//
//     F = −∫ T ∇φ dV   over the cells outside the body,   T = B ⊗ H − ½ (B·H) I,
//
// φ the body's hat function (BodyHatFunction). Every evaluation builds its own hat function and engines
// on the current mesh and solution and keeps nothing; the result does not depend on the thread count.
// Saved as "ClassName", "Name", "Marker".
#include "Base/Types/Value.hpp"
#include "Core/Analysis/ReportTrait.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/reports/MagneticInterfaces.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class MagneticForceReport : public ReportTrait, public SerializableObject {
public:
    using StressFactory = ostrel::Electromagnetics::TimeDomainMagnetic::StressFactory;

    MagneticForceReport(std::string name, Marker const& marker);
    /// Reads "Marker", then "Name".
    explicit MagneticForceReport(Properties const& properties);
    ~MagneticForceReport() override;

    std::string_view getName() const override { return name; }
    Marker const& getMarker() const { return marker; }
    /// (Fx, Fy, Fz) from the first transient magnetic model of the simulation; quadrature order
    /// 2 × the model's order above the cells' weight order.
    Value evaluate() const override;
    /// Nothing: a report's state comes from its constructor alone.
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    /// The force integral with the stress of `makeStress` over `mesh`, the body carried across
    /// `interfaces`.
    static Value integrate(Mesh const& mesh, Marker const& body,
                           std::vector<BodyHatFunction::MatchingInterface> const& interfaces,
                           StressFactory const& makeStress, int orderIncrement);

private:
    Marker marker;
    std::string name;
};
