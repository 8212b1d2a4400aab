#pragma once
// How a coil's current enters and leaves its conductor: a closed loop given by a point inside the
// conductor and the current direction there (the field follows the right-hand rule), or an open
// conductor with an inflow and an outflow terminal on the boundary.
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/Point.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Core/Serialization/SerializationTrait.hpp"

#include <string_view>

namespace ostrel::Electromagnetics::ExcitationCoil {

class CoilTopology : public SerializationTrait {
public:
    ~CoilTopology() override = default;
};

class CoilTopologyClosed : public CoilTopology, public SerializableObject {
public:
    static constexpr std::string_view className = "electromagnetic.ExcitationCoil.ClosedCoil";

    /// The centre must be finite and the direction finite and not zero (std::invalid_argument naming
    /// the value).
    CoilTopologyClosed(double x, double y, double z, double dx, double dy, double dz);
    /// Reads "Center" and "Direction" with the same checks.
    explicit CoilTopologyClosed(Properties const& properties);

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    Point const& getCenter() const { return center; }
    /// As given (not normalised).
    Point const& getDirection() const { return direction; }

private:
    void check() const;

    Point center;
    Point direction;
};

class CoilTopologyOpen : public CoilTopology, public SerializableObject {
public:
    static constexpr std::string_view className = "electromagnetic.ExcitationCoil.OpenCoil";

    CoilTopologyOpen(Marker in, Marker out);
    explicit CoilTopologyOpen(Properties const& properties);

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    Marker const& getInMarker() const { return in; }
    Marker const& getOutMarker() const { return out; }

private:
    Marker in;
    Marker out;
};

} // namespace ostrel::Electromagnetics::ExcitationCoil
