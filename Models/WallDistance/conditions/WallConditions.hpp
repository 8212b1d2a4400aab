#pragma once
// The boundaries of the wall-distance model: WallCondition marks walls, where the potential is held at
// 0; NoWallCondition marks boundaries that are not walls (inlets, outlets, symmetry planes) and, like a
// boundary named by no condition, leaves the natural condition (zero normal derivative). Conditions add
// no forms; they act through the constraint step of the model's solve. Both take boundary markers only.
#include "Base/Traits/MaterialTraits.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Core/Serialization/SerializationTrait.hpp"
#include "Fem/general/array.hpp"

#include <string>
#include <string_view>

class Mesh;
class GfVariable;
class WeakFormManager;
namespace fem {
class FiniteElementSpace;
}

namespace ostrel::Models::WallDistance {

class WallConditionTrait : public ConditionTrait {
public:
    ~WallConditionTrait() override = default;
    virtual void registerWeakForms(WeakFormManager& manager) const = 0;
    /// Fills `dofs` with the condition's constrained true dofs and writes its target value there into the
    /// variable.
    virtual void setConstraint(Mesh const& mesh, fem::FiniteElementSpace const& space, fem::Array<int>& dofs,
                               GfVariable& variable) const = 0;
};

/// A set of boundary attributes where the wall distance is 0.
class WallCondition : public WallConditionTrait, public SerializableObject, public SerializationTrait {
public:
    static constexpr std::string_view className = "walldistance.WallCondition";

    /// Refuses a marker that is not a boundary marker.
    WallCondition(std::string name, Marker const& marker);
    /// Reads "Name" and "Marker".
    explicit WallCondition(Properties const& properties);

    std::string_view getName() const override { return name.getName(); }
    EntityMask supportedEntities() const override { return static_cast<EntityMask>(Where::Boundary); }
    Marker const& getMarker() const override { return marker; }
    void registerWeakForms(WeakFormManager&) const override {}
    /// The essential dofs of the marked boundary (all components); the variable becomes 0 there.
    void setConstraint(Mesh const& mesh, fem::FiniteElementSpace const& space, fem::Array<int>& dofs,
                       GfVariable& variable) const override;

    void load(Properties const& properties) override;
    /// "ClassName", "Name", "Marker": what the restore constructor reads.
    void save(Properties& properties) const override;

private:
    Name name;
    Marker marker;
};

/// A boundary that is not a wall; contributes nothing.
class NoWallCondition : public WallConditionTrait, public SerializableObject, public SerializationTrait {
public:
    static constexpr std::string_view className = "walldistance.NoWallCondition";

    /// Refuses a marker that is not a boundary marker.
    NoWallCondition(std::string name, Marker const& marker);
    explicit NoWallCondition(Properties const& properties);

    std::string_view getName() const override { return name.getName(); }
    EntityMask supportedEntities() const override { return static_cast<EntityMask>(Where::Boundary); }
    Marker const& getMarker() const override { return marker; }
    void registerWeakForms(WeakFormManager&) const override {}
    void setConstraint(Mesh const&, fem::FiniteElementSpace const&, fem::Array<int>& dofs,
                       GfVariable&) const override {
        dofs.DeleteAll();
    }

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

private:
    Name name;
    Marker marker;
};

/// Refuses a condition marker that does not select boundary attributes (the condition's class and name
/// in the message).
void requireBoundaryMarker(Marker const& marker, std::string_view condition, std::string_view name);

} // namespace ostrel::Models::WallDistance
