#pragma once
// The integration surface of the time-domain far-field sensor: the quadrature points of the faces of a
// boundary marker that encloses the radiating structure, each with its position, its unit normal out of
// the enclosed volume, its area weight and the element (on the enclosed side) and reference point at which
// the discontinuous field is sampled. An open surface may be closed by its mirror image in a planar perfect
// electric conductor (the image plane). The walk that builds the points proves that the surface is closed
// (alone or with its mirror), that its normals point outward and that an image plane is one plane of
// perfect conductor on which the surface's open rim sits.
//
// The surface also keeps what the sensor accumulates: the latest n × E and n × H samples per point and
// one running Fourier transform of each.
#include "Base/Types/ComplexFixedVector.hpp"
#include "Base/Types/FixedVector.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Fem/fem/intrules.hpp"
#include "Models/Electromagnetics/Common/RunningFourierTransform.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

class HuygensSurface {
public:
    struct SurfacePoint {
        FixedVector position;
        /// Unit, out of the enclosed volume.
        FixedVector normal;
        /// The point's share of the area [m²].
        double weight = 0.0;
        /// The element whose trace is sampled and the point's reference coordinates in it.
        std::int32_t element = -1;
        fem::IntegrationPoint referencePoint;
    };

    /// A planar perfect electric conductor; `normal` is unit and points to the modelled side.
    struct ImagePlane {
        FixedVector origin;
        FixedVector normal;
        /// (x − origin) · normal, positive on the modelled side.
        double signedDistance(FixedVector const& x) const;
        /// x − 2 ((x − origin) · normal) normal.
        FixedVector imageOfPosition(FixedVector const& x) const;
        /// v − 2 (v · normal) normal: the tangential part kept, the normal part reversed.
        FixedVector mirror(FixedVector const& v) const;
        /// The mirror of the real and of the imaginary part.
        ComplexFixedVector mirror(ComplexFixedVector const& z) const;
    };

    struct Geometry {
        std::vector<SurfacePoint> points;
        std::optional<ImagePlane> imagePlane;
    };

    /// Walks the markers (see walk) and sizes the transforms and samples over the points.
    HuygensSurface(std::string_view name, Marker const& marker, std::vector<double> const& frequencies,
                   std::optional<Marker> const& imagePlaneMarker);
    HuygensSurface(Geometry geometry, std::vector<double> const& frequencies);

    /// Builds, orients and checks the points of the marker's faces (every marked face, on the mesh boundary
    /// or inside it), and the image plane when a marker for it is given. Needs the simulation's time-domain
    /// Maxwell model, initialised. Every failure throws an ApplicationException naming the surface.
    static Geometry walk(std::string_view name, Marker const& marker,
                         std::optional<Marker> const& imagePlaneMarker);

    Geometry geometry;
    Common::RunningFourierTransform electricTransform;
    Common::RunningFourierTransform magneticTransform;
    std::vector<FixedVector> electricSamples;
    std::vector<FixedVector> magneticSamples;
};

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
