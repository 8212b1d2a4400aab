#pragma once
// The far field of a solved time-harmonic Maxwell problem over a grid of polar and azimuthal angles: the
// Stratton-Chu integral of the traces n × E and n × H over the outer boundary of the domain (the faces of
// every absorbing and radiation condition, n pointing out of the domain whatever the orientation of the
// mesh's boundary elements), sampled with a quadrature that follows the order of the field and the phase
// turn over each face. Entry (θ_i, φ_j) is r·E_far with the factor e^{−jkr}/r left out, in volts; the
// pattern is its magnitude, the intensity |r·E_far|²/(2η0) in W/sr.
//
// The sensor evaluates when a field getter is called and the model frequency differs from that of its last
// evaluation, or on `evaluate`. Saved as "ClassName", "Name", "Marker", "Thetas", "Phis" (radians).
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/Common/AngularGrid.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

class FarFieldRadiationSensor : public SerializableObject {
public:
    static constexpr std::string_view className = "FarFieldRadiationSensor";

    /// Angles in degrees, swept by Sequence::arange_positive_with_message (the polar sweep checked first).
    /// The surface is fixed now: the model must exist and hold an absorbing or radiation condition.
    FarFieldRadiationSensor(std::string name, double polarStart, double polarStop, double polarStep,
                            double azimuthalStart, double azimuthalStop, double azimuthalStep);
    /// Reads "Name", "Marker", "Thetas" and "Phis".
    explicit FarFieldRadiationSensor(Properties const& properties);

    /// The union of the markers of the model's absorbing and radiation conditions.
    static Marker getComputationalDomainBoundaryMarker();

    /// Recomputes the far field of the current solution; a model frequency that is not positive and
    /// finite is refused.
    void evaluate() const;
    void evaluateIfNeeded() const;

    std::string_view getName() const { return name; }
    Marker const& getMarker() const { return marker; }
    std::vector<double> getPolarAngles() const { return grid.getX(); }
    std::vector<double> getAzimuthalAngles() const { return grid.getY(); }
    Common::AngularGrid<ComplexFixedVector> const& getEfar() const;
    Common::AngularGrid<double> getRadiationPattern() const;
    Common::AngularGrid<double> getRadiationIntensity() const;

    void load(Properties const&) {}
    void save(Properties& properties) const;

private:
    std::string name;
    Marker marker;
    mutable Common::AngularGrid<ComplexFixedVector> grid;
    mutable std::optional<double> evaluatedFrequency;
};

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
