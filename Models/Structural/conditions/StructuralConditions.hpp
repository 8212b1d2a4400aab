#pragma once
// The boundary conditions of the structural model. FixedDisplacementBoundaryCondition clamps a boundary:
// every component of every dof on it is fixed at the value the displacement holds (0 from the model's
// initialisation on). TractionBoundaryCondition loads a boundary with a surface force per unit area t,
// adding ∫ t·v ds to the right-hand side. A boundary without condition is traction-free. Both take
// boundary markers only.
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Structural/StructuralTraits.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace ostrel::Models::Structural {

class FixedDisplacementBoundaryCondition : public StructuralConditionTrait, public SerializableObject {
public:
    static constexpr std::string_view className = "Structural.FixedDisplacementBoundaryCondition";

    /// Refuses a marker that is not a boundary marker.
    FixedDisplacementBoundaryCondition(std::string name, Marker const& marker);
    /// Reads "Name" and "Marker".
    explicit FixedDisplacementBoundaryCondition(Properties const& properties);

    std::string_view getName() const override { return name.getName(); }
    EntityMask supportedEntities() const override { return static_cast<EntityMask>(Where::Boundary); }
    Marker const& getMarker() const override { return marker; }
    /// Adds nothing.
    void registerWeakForms(WeakFormManager&, StructuralModel const&) const override {}
    /// The true dofs of all three components on the marked boundary; the variable is not written.
    std::optional<fem::Array<int>> setConstraint(GfVariable& variable) const override;

    void load(Properties const& properties) override;
    /// "ClassName", "Name", "Marker".
    void save(Properties& properties) const override;

private:
    Name name;
    Marker marker;
};

class TractionBoundaryCondition : public StructuralConditionTrait, public SerializableObject {
public:
    static constexpr std::string_view className = "Structural.TractionBoundaryCondition";

    /// Refuses a missing traction and a marker that is not a boundary marker.
    TractionBoundaryCondition(std::string name, Marker const& marker,
                              std::shared_ptr<CffVectorVariableTrait> traction);
    /// Reads "Name", "Marker" and "Traction" (a vector coefficient input, re-created by its "ClassName").
    explicit TractionBoundaryCondition(Properties const& properties);

    std::string_view getName() const override { return name.getName(); }
    EntityMask supportedEntities() const override { return static_cast<EntityMask>(Where::Boundary); }
    Marker const& getMarker() const override { return marker; }
    /// Adds "TractionBoundaryCondition::Traction", ∫ t·v ds over the marked boundary.
    void registerWeakForms(WeakFormManager& manager, StructuralModel const& model) const override;
    /// Fixes nothing.
    std::optional<fem::Array<int>> setConstraint(GfVariable&) const override { return std::nullopt; }
    std::shared_ptr<CffVectorVariableTrait> const& getTraction() const { return traction; }

    void load(Properties const& properties) override;
    /// "ClassName", "Name", "Marker", "Traction"; refuses a traction that is not a saveable input.
    void save(Properties& properties) const override;

private:
    Name name;
    Marker marker;
    std::shared_ptr<CffVectorVariableTrait> traction;
};

/// Refuses a condition marker that does not select boundary attributes.
void requireBoundaryMarker(Marker const& marker, std::string_view condition, std::string_view name);

} // namespace ostrel::Models::Structural
