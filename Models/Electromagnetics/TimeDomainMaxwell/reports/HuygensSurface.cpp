/*
 * Builds the point set on which the far-field sensor samples: quadrature points of the marked
 * faces, with outward normals, area weights and the element to evaluate in. The walk makes two
 * passes, the first collecting points and the area centroid, the second using that centroid to
 * orient interior faces and pick their enclosed side. An optional conductor plane is fitted next,
 * and the surface, together with its mirror image, is then tested for closure, orientation and
 * contact with the plane. Totals are reduced over the processes before they are judged, so the
 * processes reach the same verdict. The transforms and sample buffers are sized from the finished
 * points.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/reports/HuygensSurface.hpp"

#include "Base/Traits/MaterialTraits.hpp"
#include "Core/Common/ApplicationException.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PerfectConductorConditions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

namespace {

double dot(fem::Vector const& a, fem::Vector const& b) {
    return a(0) * b(0) + a(1) * b(1) + a(2) * b(2);
}

double length(double const (&v)[3]) {
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

/// The simulation's time-domain Maxwell model, or an error naming the surface's sensor.
std::shared_ptr<TimeDomainMaxwellModel> theModel(std::string_view name) {
    std::string const who = fmt::format("FarFieldRadiationSensor \"{}\"", name);
    auto model = Simulation::current(who).getModelManager()->has<TimeDomainMaxwellModel>(false);
    if (!model)
        throw ApplicationException("{}: the simulation holds no TimeDomainMaxwellModel; add the model before "
                                   "evaluating the sensor.",
                                   who);
    return model;
}

// The component space doubles as the readiness test: without it the model has no mesh to hand out.
// The mesh is returned by reference and remains the property of others.
fem::Mesh& meshOf(TimeDomainMaxwellModel const& model, std::string_view name) {
    fem::FiniteElementSpace const* space = model.getFESpaceComponent();
    if (!space)
        throw ApplicationException(
            "HuygensSurface \"{}\": the time-domain Maxwell model is not initialised, so there is no mesh to "
            "walk.",
            name);
    return *space->GetMesh();
}

/// Each marked boundary element's face with its full face-element transformation (both elements, both
/// local maps, the face), in increasing boundary-element order.
template <class Visit>
void forEachMarkedFace(fem::Mesh& mesh, Marker const& marker, std::string_view name, char const* what,
                       Visit&& visit) {
    // The marker's attributes are compared with boundary attributes below, so a marker defined on
    // anything else is refused before the loop.
    if (marker.getWhere() != Where::Boundary)
        throw ApplicationException(
            "HuygensSurface \"{}\": the {} must be defined on boundary elements, got {}.", name, what,
            to_string(marker));
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        if (!marker.contains(mesh.GetBdrAttribute(b))) continue;
        int const face = mesh.GetBdrElementFaceIndex(b);
        fem::FaceElementTransformations* T = mesh.GetFaceElementTransformations(face, 31);
        if (!T) continue;
        // The transformation object belongs to the mesh and is reused for the next face, so a
        // visitor has to copy what it needs before returning.
        visit(face, *T);
    }
}

/// Position, unit normal (out of element 1) and weight of the face point ip.
struct FacePoint {
    FixedVector position, normal;
    double weight;
};

FacePoint facePoint(fem::FaceElementTransformations& T, fem::IntegrationPoint const& ip) {
    // Sets the point on the face and on the adjoining elements. The Jacobian below depends on it,
    // and so do the element reference points that walk() reads from T after this function returns.
    T.SetIntPoint(&ip);
    FacePoint p;
    T.Transform(ip, p.position);
    fem::Vector n(3);
    // The vector from CalcOrtho() is scaled by the local area stretch, hence the division by its
    // length to get a unit normal.
    fem::CalcOrtho(T.Jacobian(), n);
    double const norm = std::sqrt(dot(n, n));
    for (int m = 0; m < 3; ++m)
        p.normal(m) = n(m) / norm;
    // Physical area belonging to the point, so the weights of a face add up to its area: on a flat
    // 2 m by 3 m rectangle the reference weights sum to 1, T.Weight() is 6 and the total is 6 m².
    p.weight = ip.weight * T.Weight();
    return p;
}

// Shared by the surface and the image plane. Elements of order 3 are integrated with a rule of
// order 7.
int ruleOrder(TimeDomainMaxwellModel const& model) {
    return model.getFESpaceComponent()->GetMaxElementOrder() + 4;
}

// Fits one plane to the marked faces, or throws. The tests build on each other: the faces must be
// perfect conductors, exist, lie on the outside of the mesh, be parallel, and finally lie at one
// height. The centroid is that of the Huygens surface and decides which side of the plane counts
// as positive.
HuygensSurface::ImagePlane buildImagePlane(std::string_view name, Marker const& planeMarker,
                                           FixedVector const& centroid) {
    auto const model = theModel(name);
    fem::Array<int> const conductors =
        ::get_condition_attributes<PerfectElectricConductorCondition>(*model, fem::Array<int>());
    fem::Array<int> const& attributes = planeMarker.getAssociatedAttributes();
    for (int k = 0; k < attributes.Size(); ++k)
        if (conductors.Find(attributes[k]) < 0)
            throw ApplicationException(
                "HuygensSurface \"{}\": the image plane marker {} covers boundary attribute {}, which "
                "carries "
                "no PerfectElectricConductorCondition. Only a perfect electric conductor has an image.",
                name, to_string(planeMarker), attributes[k]);

    fem::Mesh& mesh = meshOf(*model, name);
    int const order = ruleOrder(*model);
    double area = 0.0;
    int interior = 0;
    double moment[3] = {0.0, 0.0, 0.0}, normalSum[3] = {0.0, 0.0, 0.0};
    std::vector<FixedVector> points;
    forEachMarkedFace(
        mesh, planeMarker, name, "image plane marker", [&](int face, fem::FaceElementTransformations& T) {
            // Counted instead of thrown on the spot, because one process may meet such a face
            // while the others do not; the sum below lets them fail together.
            if (!mesh.GetFaceInformation(face).IsBoundary()) ++interior;
            fem::IntegrationRule const& ir = fem::IntRules.Get(mesh.GetFaceGeometry(face), order);
            for (int q = 0; q < ir.GetNPoints(); ++q) {
                FacePoint const p = facePoint(T, ir.IntPoint(q));
                area += p.weight;
                for (int m = 0; m < 3; ++m) {
                    moment[m] += p.weight * p.position(m);
                    normalSum[m] += p.weight * p.normal(m);
                }
                points.push_back(p.position);
            }
        });
    // These reductions are collective, so they must be reached by every process, including those
    // without any face of the plane.
    Parallel::Sum(area, false);
    Parallel::Sum(interior, false);
    Parallel::AllReduce(moment, 3);
    Parallel::AllReduce(normalSum, 3);
    if (!(area > 0.0))
        throw ApplicationException("HuygensSurface \"{}\": the image plane marker selects no boundary faces.",
                                   name);
    if (interior >= 1)
        throw ApplicationException("HuygensSurface \"{}\": the image plane marker covers {} face(s) interior "
                                   "to the mesh. An infinite "
                                   "conductor bounding the modelled half-space terminates the domain; an "
                                   "embedded sheet has a domain "
                                   "on both sides and so no half-space to image into.",
                                   name, interior);
    // The summed normals are as long as the total area only if the faces all point the same way.
    // Two unit squares at a right angle give a length of 1.414 against an area of 2 and are
    // refused.
    double const normalLength = length(normalSum);
    if (normalLength < 0.999999 * area)
        throw ApplicationException(
            "HuygensSurface \"{}\": the image plane marker's faces are not all parallel - their normals sum "
            "to "
            "{:.6g} m^2 against a total area of {:.6g} m^2, where parallel faces make the two equal. A "
            "curved "
            "or stepped conductor has no image; enclose it with the Huygens surface instead of closing "
            "against it.",
            name, normalLength, area);

    // The origin is the area-weighted mean of the points, and dividing by normalLength makes the
    // normal a unit vector, which the distance and reflection formulas require.
    HuygensSurface::ImagePlane plane;
    for (int m = 0; m < 3; ++m) {
        plane.origin(m) = moment[m] / area;
        plane.normal(m) = normalSum[m] / normalLength;
    }
    // Turns the normal towards the Huygens surface. The contact tests at the end of walk() depend
    // on this sign, reading a negative distance as the far side of the plane.
    if (plane.signedDistance(centroid) < 0.0)
        for (int m = 0; m < 3; ++m)
            plane.normal(m) = -plane.normal(m);

    // Parallel faces may still sit at different heights. Two patches of 1 m² at heights 0 and 0.1
    // put the origin at 0.05, so the defect is 0.05 m against a tolerance of about 1.4e-6 m.
    double defect = 0.0;
    for (FixedVector const& x : points)
        defect = std::max(defect, std::fabs(plane.signedDistance(x)));
    Parallel::GlobalMax(defect);
    if (defect > 1e-6 * std::sqrt(area))
        throw ApplicationException(
            "HuygensSurface \"{}\": the image plane marker's faces are parallel but do not form ONE plane - "
            "they stray {:.3g} m from the plane through them, against an extent of {:.3g} m. Patches stacked "
            "at different heights have no common image.",
            name, defect, std::sqrt(area));
    return plane;
}

/// One marked face of the first pass: its range of points and its two sides.
struct Face {
    // Half-open range into the arrays filled by the first pass; the second pass reads a face's
    // points back through it.
    std::uint64_t firstPoint = 0, endPoint = 0;
    // Element numbers are local to this process, and −1 in element2 means there is no second
    // element here to sample in.
    std::int32_t faceIndex = -1, element1 = -1, element2 = -1;
    bool shared = false, boundary = false;
};

} // namespace

// Positive on the side the normal points to. The result is a length in metres only because the
// normal is kept at unit length.
double HuygensSurface::ImagePlane::signedDistance(FixedVector const& x) const {
    return (x(0) - origin(0)) * normal(0) + (x(1) - origin(1)) * normal(1) + (x(2) - origin(2)) * normal(2);
}

// Moves the point by twice its distance through the plane. For the plane z = 1 a point at z = 3
// has d = 2 and lands at z = −1.
FixedVector HuygensSurface::ImagePlane::imageOfPosition(FixedVector const& x) const {
    double const d = signedDistance(x);
    return FixedVector(x(0) - 2.0 * d * normal(0), x(1) - 2.0 * d * normal(1), x(2) - 2.0 * d * normal(2));
}

// Reflects a direction, so the plane's origin plays no part: with the normal along z, (0,0,3)
// becomes (0,0,−3) wherever the plane lies. Use imageOfPosition() for points.
FixedVector HuygensSurface::ImagePlane::mirror(FixedVector const& v) const {
    double const d = dot(v, normal);
    return FixedVector(v(0) - 2.0 * d * normal(0), v(1) - 2.0 * d * normal(1), v(2) - 2.0 * d * normal(2));
}

// A reflection is linear with real coefficients, so the real and imaginary parts can be mirrored
// separately and the phase relation between components is kept.
ComplexFixedVector HuygensSurface::ImagePlane::mirror(ComplexFixedVector const& z) const {
    FixedVector const re = mirror(FixedVector(z[0].real(), z[1].real(), z[2].real()));
    FixedVector const im = mirror(FixedVector(z[0].imag(), z[1].imag(), z[2].imag()));
    return ComplexFixedVector({re(0), im(0)}, {re(1), im(1)}, {re(2), im(2)});
}

// The walk runs to completion first, so a surface that fails one of its checks throws before any
// transform is allocated.
HuygensSurface::HuygensSurface(std::string_view name, Marker const& marker,
                               std::vector<double> const& frequencies,
                               std::optional<Marker> const& imagePlaneMarker)
    : HuygensSurface(walk(name, marker, imagePlaneMarker), frequencies) {}

// The later initialisers read geometry.points.size(), so geometry has to stay declared ahead of
// the transforms and sample buffers in the class. The points are not resized afterwards; the
// samples and phasors are matched to them by index.
HuygensSurface::HuygensSurface(Geometry geometry_, std::vector<double> const& frequencies)
    : geometry(std::move(geometry_)), electricTransform(frequencies, geometry.points.size()),
      magneticTransform(frequencies, geometry.points.size()), electricSamples(geometry.points.size()),
      magneticSamples(geometry.points.size()) {}

HuygensSurface::Geometry HuygensSurface::walk(std::string_view name, Marker const& marker,
                                              std::optional<Marker> const& imagePlaneMarker) {
    auto const model = theModel(name);
    fem::Mesh& mesh = meshOf(*model, name);
    int const order = ruleOrder(*model);
    // Elements numbered from here upwards belong to neighbouring processes and cannot be sampled
    // locally.
    int const localElements = mesh.GetNE();

    // First pass: every point of every marked face, oriented out of the face's first element.
    std::vector<SurfacePoint> first;
    // Runs parallel to first: entry j is the same physical point expressed in the coordinates of
    // the face's second element.
    std::vector<fem::IntegrationPoint> secondReference;
    std::vector<Face> faces;
    forEachMarkedFace(mesh, marker, name, "marker", [&](int faceIndex, fem::FaceElementTransformations& T) {
        fem::Mesh::FaceInformation const info = mesh.GetFaceInformation(faceIndex);
        Face face;
        face.faceIndex = faceIndex;
        face.boundary = info.IsBoundary();
        face.shared = info.element[1].location == fem::Mesh::ElementLocation::FaceNbr;
        face.element1 = T.Elem1No;
        // Keeps a second element only when it is stored here. With 1000 local elements, a
        // neighbour numbered 1003 becomes −1.
        face.element2 = (T.Elem2No >= 0 && T.Elem2No < localElements) ? T.Elem2No : -1;
        face.firstPoint = first.size();
        fem::IntegrationRule const& ir = fem::IntRules.Get(mesh.GetFaceGeometry(faceIndex), order);
        for (int q = 0; q < ir.GetNPoints(); ++q) {
            FacePoint const p = facePoint(T, ir.IntPoint(q));
            SurfacePoint s;
            s.position = p.position;
            s.normal = p.normal;
            s.weight = p.weight;
            s.element = face.element1;
            // Valid because facePoint() has just set this quadrature point on T.
            s.referencePoint = T.GetElement1IntPoint();
            first.push_back(s);
            // Without a local second element the first element's point is stored as a filler,
            // which keeps both arrays the same length.
            secondReference.push_back(face.element2 >= 0 ? T.GetElement2IntPoint() : T.GetElement1IntPoint());
        }
        face.endPoint = first.size();
        faces.push_back(face);
    });

    double area = 0.0;
    double moment[3] = {0.0, 0.0, 0.0};
    for (SurfacePoint const& p : first) {
        area += p.weight;
        for (int m = 0; m < 3; ++m)
            moment[m] += p.weight * p.position(m);
    }
    Parallel::Sum(area, false);
    Parallel::AllReduce(moment, 3);
    // Has to precede the centroid, which divides by the area. An empty marker on one process is
    // fine as long as another one finds faces.
    if (!(area > 0.0))
        throw ApplicationException("HuygensSurface \"{}\": the marker selects no surface faces.", name);
    FixedVector const centroid(moment[0] / area, moment[1] / area, moment[2] / area);

    // Second pass: interior faces turned away from the centroid and sampled on the enclosed side.
    Geometry geometry;
    geometry.points.reserve(first.size());
    std::vector<int> keptFaces;
    int fallbacks = 0;
    for (Face const& face : faces) {
        // Area and first moment of this face; c / w is its own centroid, compared with that of the
        // whole surface to find the outward side.
        double w = 0.0, c[3] = {0.0, 0.0, 0.0};
        for (auto j = face.firstPoint; j < face.endPoint; ++j) {
            w += first[j].weight;
            for (int m = 0; m < 3; ++m)
                c[m] += first[j].weight * first[j].position(m);
        }
        bool reverse = false;
        int element = face.element1;
        // A face on the outer boundary has one adjoining element, and its normal already points
        // out of the mesh, so it skips the orientation test.
        if (!face.boundary) {
            fem::Vector const& n0 = first[face.firstPoint].normal;
            double d = 0.0;
            for (int m = 0; m < 3; ++m)
                d += (c[m] / w - centroid(m)) * n0(m);
            // The normal leaves element 1, so a negative d means element 1 lies outside and the
            // enclosed side is element 2. On a unit cube centred at the origin, the face at x =
            // 0.5 with normal (−1,0,0) gives d = −0.5 and is reversed. The test holds when the
            // surface is star-shaped about its centroid.
            if (!(d > 0.0)) {
                // Here the enclosed element belongs to the neighbouring process. The process that
                // has it as element 1 sees the opposite normal and keeps the face, so keeping it
                // here too would count it twice.
                if (face.shared) continue;
                reverse = true;
                element = face.element2;
            }
        }
        // The enclosed side is not available locally, so the field is taken from element 1
        // instead. The normal stays reversed; just the side of the trace changes, and the face is
        // counted for the warning at the end.
        if (element < 0) {
            element = face.element1;
            ++fallbacks;
        }
        keptFaces.push_back(face.faceIndex);
        for (auto j = face.firstPoint; j < face.endPoint; ++j) {
            SurfacePoint p = first[j];
            if (reverse)
                for (int m = 0; m < 3; ++m)
                    p.normal(m) = -p.normal(m);
            // The reference point must change together with the element, since the same
            // coordinates would denote another physical point in element 2.
            if (element != face.element1) p.referencePoint = secondReference[j];
            p.element = element;
            geometry.points.push_back(p);
        }
    }

    // Fitted after the centroid is known, because the plane's normal is turned towards it.
    if (imagePlaneMarker) geometry.imagePlane = buildImagePlane(name, *imagePlaneMarker, centroid);
    auto const& plane = geometry.imagePlane;

    // Closure and orientation, the mirror included.
    double S = 0.0, V = 0.0, F[3] = {0.0, 0.0, 0.0};
    // F is the vector area, which vanishes for a closed surface, and V is the enclosed volume from
    // the divergence theorem. A unit cube has (x − c)·n = 0.5 on its six faces, giving V = 6 · 0.5
    // / 3 = 1. With a plane, the mirrored normals cancel the part of F along the plane's normal,
    // so an opening towards the plane passes. S counts the marked surface without its mirror.
    for (SurfacePoint const& p : geometry.points) {
        S += p.weight;
        double r = 0.0;
        for (int m = 0; m < 3; ++m) {
            r += (p.position(m) - centroid(m)) * p.normal(m);
            F[m] += p.weight * p.normal(m);
        }
        V += p.weight * r / 3.0;
        if (plane) {
            FixedVector const x = plane->imageOfPosition(p.position);
            FixedVector const n = plane->mirror(p.normal);
            double ri = 0.0;
            for (int m = 0; m < 3; ++m) {
                ri += (x(m) - centroid(m)) * n(m);
                F[m] += p.weight * n(m);
            }
            V += p.weight * ri / 3.0;
        }
    }
    Parallel::Sum(S, false);
    Parallel::Sum(V, false);
    Parallel::AllReduce(F, 3);
    double const open = length(F);
    // The tolerance is relative to the surface area: with S = 6 m², a vector area of up to 0.006
    // m² still counts as closed.
    if (open > 1e-3 * S) {
        if (plane)
            throw ApplicationException(
                "HuygensSurface \"{}\": the marked surface does not close against its image plane - the "
                "vector "
                "area of the surface and its mirror is {:.3g} m^2 against a surface area of {:.6g} m^2, "
                "where a "
                "closing pair gives zero. The surface is left open in some direction other than the plane's.",
                name, open, S);
        throw ApplicationException("HuygensSurface \"{}\": the marked surface is not closed - its vector "
                                   "area is {:.3g} m^2 against a "
                                   "total area of {:.6g} m^2, where a closed surface would give zero.",
                                   name, open, S);
    }
    // Closure says nothing about direction, as a surface with all normals inward also sums to
    // zero. The sign of the volume settles it, and the negated comparison rejects NaN too.
    if (!(V > 0.0))
        throw ApplicationException(
            "HuygensSurface \"{}\": the marked surface is closed but its normals came out inward (enclosed "
            "volume {:.6g} m^3). The surface must be star-shaped about its own centroid; a convex one always "
            "is.",
            name, V);

    // The closure test cannot see a gap between rim and plane, because a shift along the plane's
    // normal leaves F unchanged. The distance of the nearest vertex is checked for that; vertices
    // are used since they lie on the rim itself.
    if (plane) {
        double nearest = std::numeric_limits<double>::max();
        fem::Array<int> vertices;
        for (int f : keptFaces) {
            mesh.GetFaceVertices(f, vertices);
            for (int v : vertices) {
                double const* x = mesh.GetVertex(v);
                nearest = std::min(nearest, plane->signedDistance(FixedVector(x[0], x[1], x[2])));
            }
        }
        // A process that kept no faces contributes the largest double, which leaves the minimum of
        // the others untouched.
        Parallel::GlobalMin(nearest);
        // Sets the length scale for both contact tests. An area of 4 m² gives an extent of 2 m, so
        // the rim may miss the plane by 2e-6 m either way.
        double const extent = std::sqrt(S);
        if (nearest < -1e-6 * extent)
            throw ApplicationException("HuygensSurface \"{}\": the marked surface crosses its image plane - "
                                       "it reaches {:.3g} m past "
                                       "it, where the whole surface has to lie on the modelled side.",
                                       name, -nearest);
        if (nearest > 1e-6 * extent)
            throw ApplicationException("HuygensSurface \"{}\": the marked surface does not reach its image "
                                       "plane - its nearest vertex "
                                       "stands off {:.3g} m, against an extent of {:.3g} m. The open rim has "
                                       "to sit on the plane, or "
                                       "the surface and its mirror leave a gap between them.",
                                       name, nearest, extent);
    }

    // The sum is collective and therefore stands outside the condition, so that processes without
    // a fallback take part in it.
    Parallel::Sum(fallbacks, false);
    if (fallbacks >= 1)
        Logger::log(Verbosity::WARNING, "HuygensSurface \"{}\": {} face(s) fall back to the Elem1 trace.",
                    name, fallbacks);
    return geometry;
}

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
