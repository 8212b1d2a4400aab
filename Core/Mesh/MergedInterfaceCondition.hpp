#pragma once
// A merged interface, declared before the mesh is read: the vertices of two boundaries are stitched
// into one set at load, so their faces become interior faces of one mesh. The markers are built from
// attribute numbers (names need the mesh). Restorable from "Name", "Marker0" and "Marker1"; never saved.
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/NameTrait.hpp"
#include "Core/Serialization/SerializableObject.hpp"

#include <string>

class MergedInterfaceCondition : public SerializableObject, public NameTrait {
public:
    MergedInterfaceCondition(std::string name, const Marker& marker0, const Marker& marker1);
    explicit MergedInterfaceCondition(const Properties& properties);
    ~MergedInterfaceCondition() override = default;

    std::string_view getName() const override { return name_.getName(); }
    const Marker& getMarker0() const { return marker0_; }
    const Marker& getMarker1() const { return marker1_; }

private:
    Name name_;
    Marker marker0_;
    Marker marker1_;
};
