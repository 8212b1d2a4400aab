#pragma once
// A matching interface, declared before the mesh is read: the side-1 boundary faces, moved by the rigid
// transform T(x) = R·x + t, lie on the side-0 faces. Each side is a list of names of boundary-attribute
// sets, resolved when the mesh is loaded. The two sides stay distinct; models pair their degrees of
// freedom themselves. Restorable from "Name", "Marker0Names", "Marker1Names" and "Transform"; never saved.
#include "Base/Types/RigidTransform.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/NameTrait.hpp"
#include "Core/Serialization/SerializableObject.hpp"

#include <string>
#include <vector>

class MatchingInterfaceCondition : public SerializableObject, public NameTrait {
public:
    MatchingInterfaceCondition(std::string name, std::vector<std::string> marker0_names,
                               std::vector<std::string> marker1_names, ostrel::Types::RigidTransform transform);
    MatchingInterfaceCondition(std::string name, const std::string& marker0_name, const std::string& marker1_name,
                               ostrel::Types::RigidTransform transform);
    explicit MatchingInterfaceCondition(const Properties& properties);
    ~MatchingInterfaceCondition() override = default;

    std::string_view getName() const override { return name_.getName(); }
    const std::vector<std::string>& getMarker0Names() const { return marker0_names_; }
    const std::vector<std::string>& getMarker1Names() const { return marker1_names_; }
    const ostrel::Types::RigidTransform& getTransform() const { return transform_; }

private:
    Name name_;
    std::vector<std::string> marker0_names_;
    std::vector<std::string> marker1_names_;
    ostrel::Types::RigidTransform transform_;
};
