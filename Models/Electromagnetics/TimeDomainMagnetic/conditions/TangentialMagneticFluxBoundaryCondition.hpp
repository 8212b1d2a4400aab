#pragma once
// Keeps the magnetic flux density tangential to the marked boundary faces: in the A formulation
// B·n = (∇ × A)·n is the surface curl of the tangential trace of A, so n × A = 0 there (essential, on
// the Newton correction of A, which keeps the zero trace of the initial A). In the T-Ω formulation a
// tangential B is the natural condition and the condition contributes nothing.
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TimeDomainMagneticConditionTrait.hpp"

#include <string>
#include <string_view>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class TangentialMagneticFluxBoundaryCondition : public TimeDomainMagneticConditionTrait,
                                                public SerializableObject {
public:
    static constexpr std::string_view className = "electromagnetics.TangentialMagneticFluxBoundaryCondition";

    TangentialMagneticFluxBoundaryCondition(std::string name, Marker const& marker);
    /// Reads "Name" and "Marker" ("ID" is never read back).
    explicit TangentialMagneticFluxBoundaryCondition(Properties const& properties);

    std::string_view getName() const override { return name.getName(); }
    Marker const& getMarker() const override { return marker; }
    EntityMask supportedEntities() const override { return static_cast<EntityMask>(Where::Boundary); }

    void registerWeakForms(WeakFormManager&, TimeDomainMagneticModel const&) const override {}
    /// A: the tangential trace of the variable set to 0 on the marked boundary, whose true dofs are
    /// returned; T-Ω: nothing.
    std::optional<fem::Array<int>> setConstraint(GfVariable& variable,
                                                 TimeDomainMagneticModel const& model) const override;

    /// A panel titled with the condition's name, without widgets, shown to a client.
    PropertiesPanel getPropertiesPanel() const override { return PropertiesPanel(getName()); }
    bool isPropertiesPanelVisible() const override { return true; }

    void load(Properties const&) override {}
    /// "ClassName", "Name", "Marker", then the object's "ID".
    void save(Properties& properties) const override;

private:
    Name name;
    Marker marker;
};

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
