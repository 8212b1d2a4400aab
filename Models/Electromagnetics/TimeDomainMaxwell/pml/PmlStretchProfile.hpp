#pragma once
// The stretch directions of a perfectly matched layer, derived from its geometry. The outer wall of the
// layer (boundary attributes all of whose faces lie on the layer) is cut into pieces of joined faces
// (neighbours sharing an edge whose normals are less than 45° apart). A flat piece gives a planar
// direction: depth s = (x·n − inner)/thickness clamped to [0, 1], n the piece's mean normal. A curved
// piece gives a curved direction: depth φ, the harmonic potential that is 0 on the physical region and
// 1 on the piece, with its normal ∇φ/|∇φ| and its shape operator. When the piece and the layer's inner
// face lie on two concentric spheres (radii a < b about c) and every other boundary face of the layer is
// radial, the potential is that of the spherical shell, φ = (1/a − 1/r)/(1/a − 1/b) with r = |x − c|,
// and the direction takes φ, its gradient, normal (x − c)/r and shape operator (I − n nᵀ)/r exactly
// instead of solving for them (the discrete solve's recovered gradient is rough where wall faces meet at
// an element). A direction is curved when it has either potential.
//
// Damping law, σ0 the graded scale, α0 the constant scale, d the thickness, all rates over ε0:
//   planar: decay rate (σ0 s²/d + α0 (1 − s)/d)/ε0, drive velocity −(σ0 s²/d)/ε0 · n;
//   curved: tensor D = σ (I − n nᵀ) + σ̄ n nᵀ, σ = σ0 φ² |∇φ|/ε0, σ̄ = κmax σ0 φ³/(3ε0).
#include "Base/Types/FixedVector.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/mesh/mesh.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {
class SmoothHatFunction;
class ShapeOperatorField;
} // namespace ostrel

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

class PmlStretchProfile {
public:
    struct StretchDirection {
        std::shared_ptr<fem::Coefficient> depth;
        std::shared_ptr<fem::VectorCoefficient> normal;
        std::unique_ptr<SmoothHatFunction> hat;
        std::unique_ptr<ShapeOperatorField> shapeOperator;
        double thickness = 0.0;
        FixedVector axis;
        /// A curved piece recognised as a spherical shell: its centre and inner and outer radii.
        struct Sphere {
            FixedVector centre;
            double inner = 0.0, outer = 0.0;
        };
        std::optional<Sphere> sphere;

        StretchDirection();
        StretchDirection(StretchDirection&&) noexcept;
        StretchDirection& operator=(StretchDirection&&) noexcept;
        ~StretchDirection();
    };

    /// Builds the directions, checks the conformal tensors and warns about mixed configurations.
    PmlStretchProfile(std::string_view name, Marker const& marker, fem::Mesh& mesh, int order);
    ~PmlStretchProfile();
    PmlStretchProfile(PmlStretchProfile const&) = delete;
    PmlStretchProfile& operator=(PmlStretchProfile const&) = delete;

    /// The boundary attributes all of whose faces lie on the layer, ascending.
    std::vector<int> findTerminationAttributes(fem::Mesh& mesh) const;
    /// A volume marker of the attributes outside the layer.
    Marker findPhysicalRegions(fem::Mesh& mesh) const;

    std::size_t getNumberDirections() const { return directions.size(); }
    bool isCurved(int direction) const;
    /// The number of distinct planar axes (opposite slabs share one).
    int getNumberStretchedAxes() const;
    /// The thickness (planar) or 0 (curved) and the unit axis of a direction.
    double getThickness(int direction) const;
    /// The spherical shell a curved direction was recognised as, if any.
    std::optional<StretchDirection::Sphere> getSphere(int direction) const { return at(direction).sphere; }
    FixedVector const& getAxis(int direction) const;
    void warnUnsupportedMixture() const;

    std::shared_ptr<fem::Coefficient> getDecayRate(int direction, double gradedScale,
                                                   double constantScale) const;
    std::shared_ptr<fem::VectorCoefficient> getDriveVelocity(int direction, double gradedScale) const;
    std::shared_ptr<fem::Coefficient> getNormalComponent(int direction, int component) const;
    std::shared_ptr<fem::Coefficient> getConformalMetricDamping(int direction, int row, int column,
                                                                double scale) const;
    std::shared_ptr<fem::Coefficient> getDepth(int direction) const;

private:
    void buildStretchDirections(fem::Mesh& mesh);
    void validateConformalTensors(fem::Mesh& mesh) const;
    StretchDirection const& at(int direction) const;

    std::string name;
    Marker marker;
    int order = 3;
    std::vector<StretchDirection> directions;
};

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
