#pragma once
// Stateless operations on meshes that several models share: connected components of selected cells,
// boundary areas, geometric queries, and the classification of faces under boundary elements.
#include "Fem/general/array.hpp"
#include "Fem/linalg/vector.hpp"

#include <cstdint>
#include <functional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace fem {
class GridFunction;
class Mesh;
} // namespace fem
class Marker;
class MeshChangeContext;
class ModelManager;
class Point;
enum class MeshChangeEvent : std::uint8_t;

/// After a model changed the mesh: moves the mesh's time stamp on, tells the manager (which tells its
/// initialised models) and refreshes the mesh fields, in that order. The event passes unchanged.
void signalMeshChange(MeshChangeEvent event, ModelManager& manager, const MeshChangeContext& context);

/// Relabels one value per cell: cells valued > 0 get the number of their face-connected component
/// (0, 1, … in order of their lowest cell), every other cell −1.
void assign_connected_components(fem::GridFunction& cells);

class MeshProperties {
public:
    /// Area of every boundary attribute of the simulation's mesh.
    static std::unordered_map<int, double> calculateSurfaceArea();
    /// Summed area of the marker's attributes (a number listed twice counts twice).
    static double getBoundaryArea(const Marker& marker);
};

class MeshQuery {
public:
    /// (point − origin)·normal (a signed distance for a unit normal).
    static double distanceToPlane(const Point& point, const Point& origin, const Point& normal);
    static fem::Vector calculateAverage(const fem::Vector& a, const fem::Vector& b, const fem::Vector& c);
    /// True when the point is on the inner side of every face plane of the cell (faces included); on a
    /// curved mesh, when the cell's own map takes a point of its reference cell there.
    static bool isPointInsideElement(fem::Mesh& mesh, int element, const Point& point);
    /// True when some edge of the cell has its ends strictly on opposite sides of the plane (the cut of the
    /// polyhedron of its vertices, also on a curved mesh).
    static bool isElementCutByPlane(const fem::Mesh& mesh, int element, const Point& origin,
                                    const Point& normal);
    static std::unordered_set<int> boundaryEdgesWithAttributes(const fem::Mesh& mesh,
                                                               const fem::Array<int>& attributes);
    /// (minimum corner, maximum corner), curved cells sampled.
    static std::pair<fem::Vector, fem::Vector> boundingBox(const fem::Mesh& mesh);
};

namespace ostrel {
/// Exterior faces under boundary elements whose cell's attribute passes the predicate.
std::vector<int> compute_outer_faces(const fem::Mesh& mesh, const std::function<bool(int)>& predicate);
/// Whether every listed face lies under a boundary element with one of the attributes.
bool does_every_face_have_attribute(const fem::Mesh& mesh, const std::vector<int>& faces,
                                    const std::set<int>& attributes);
/// (interior faces, exterior faces) under the marker's boundary elements.
std::pair<std::unordered_set<int>, std::unordered_set<int>> split_boundary_faces(const fem::Mesh& mesh,
                                                                                 const Marker& marker);
} // namespace ostrel
