#pragma once
// The far field of a solved time-harmonic Maxwell problem over a grid of polar and azimuthal angles: the
// Stratton-Chu integral of the traces n × E and n × H over the outer boundary of the domain (the faces of
// every absorbing and radiation condition, n pointing out of the domain whatever the orientation of the
// mesh's boundary elements), sampled with a quadrature that follows the order of the field and the phase
// turn over each face.
//
// n × H is taken from the conditions' own boundary relation rather than from the curl of the discrete
// field: on a face of absorbing and radiation conditions the solution satisfies
//
//   n × (ν curl E) = Σ_c (γ E_t + g_c),   γ = iω/Z,   g_c = the incident wave's term of a radiation
//                                                       condition (zero for an absorbing one),
//
// and Faraday's law H = iν curl E/ω turns it into n × H = (i/ω) Σ_c (γ E_t + g_c). The curl of the
// discrete field is a degree less accurate than the field and would dominate the far field's error. A
// face that also carries another kind of condition keeps H from curl E. Entry (θ_i, φ_j) is r·E_far with the
// factor e^{−jkr}/r left out, in volts; the pattern is its magnitude, the intensity |r·E_far|²/(2η0) in W/sr.
//
// The sensor evaluates when a field getter is called and the model's solution is not the one of its last
// evaluation (another solve, frequency, model or mesh), or on `evaluate`. Saved as "ClassName", "Name",
// "Marker", "Thetas", "Phis" (radians).
#include "Base/Types/ComplexFixedVector.hpp"
#include "Base/Types/FixedVector.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/Common/AngularGrid.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

class RadiationBoundaryCondition;
class TimeHarmonicMaxwellModel;

/// The conditions on one face of the far-field surface: how many absorbing terms γ E_t they add (one
/// per absorbing or radiation condition) and the radiation conditions, whose incident waves add g_c.
struct SurfaceRelation {
    int absorbing = 0;
    std::vector<RadiationBoundaryCondition const*> incident;
};

/// The relation of each boundary attribute of the model's mesh that `surface` holds, indexed by
/// attribute; empty where a condition of another kind also acts on the attribute's faces.
std::vector<std::optional<SurfaceRelation>> surface_relations(TimeHarmonicMaxwellModel const& model,
                                                              Marker const& surface);

/// n × H at the point x of a face with outward unit normal n, field E and the mean material values m
/// (ν, ε, σ) behind the face: (i/ω) Σ_c (γ E_t + g_c).
ComplexFixedVector magnetic_trace(SurfaceRelation const& relation, ComplexFixedVector const& E,
                                  FixedVector const& x, FixedVector const& n, double nu, double epsilon,
                                  double sigma, double omega);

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
    /// The solution stamp of the model at the last evaluation.
    mutable std::optional<std::uint64_t> evaluatedSolution;
};

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
