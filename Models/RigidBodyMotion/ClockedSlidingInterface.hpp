#pragma once
// The geometry of a clocked sliding interface: a rotor turns inside a static region across a cylinder
// about an axis parallel to z, and the mesh carries that cylinder twice, as a rotating boundary (faces of
// the rotating volume) and a static boundary (faces of the static volume), coincident but made of
// distinct vertices. Both sides are rebuilt once into the same grid of `n_circle` evenly spaced angular
// columns and `n_z` strips along the axis, so that a rotor turned by whole clock steps (2π/n_circle)
// stays matched in position with the static side; after each step the rotating side is snapped back
// onto the exact grid positions.
//
// Grid: column angle θ_j = 2πj/n_circle from +x about the axis, row height z_i = z_min + (z_max −
// z_min)·i/n_z; the column of a point is round(atan2(dy, dx)·n_circle/2π), halves away from zero.
// Tolerances: on the cylinder within 0.005·r (strictly below it when classifying surface triangles, at
// most it when remapping rim vertices and picking the new interface faces); on a rim when |z − z_rim|
// is below max((z_max − z_min)·1e-6, 1e-9); snapped when within 0.05·R of the shell.
#include "Core/Mesh/Remeshing/SurfaceMeshData.hpp"

#include <array>
#include <memory>
#include <string_view>
#include <unordered_map>

class Mesh;
namespace fem {
class Mesh;
}

namespace ostrel::Models::RigidBodyMotion {

struct ClockedCylinderInfo {
    std::array<double, 2> axis_xy{0.0, 0.0};
    double z_min = 0.0;
    double z_max = 0.0;
    double r = 0.0;
    int n_circle = 0;
    int n_z = 0;
};

/// The column of the point (x, y) about the axis (not wrapped: in [−n/2, n/2]).
int clockedColumn(double x, double y, std::array<double, 2> const& axis, int n_circle);
/// k wrapped into [0, n).
int wrapClockedColumn(int k, int n_circle);
/// The number of strips: n_z when above 0, else n_circle / 4 from n_circle = 8 on, else 1.
int clockedStripCount(int n_circle, int n_z);

/// The position of vertex v: the node values at its vertex dofs when the mesh has a node field of
/// vector dimension 3, the vertex array otherwise.
std::array<double, 3> read_pos(fem::Mesh const& mesh, int v);

/// The cylinder of the boundary attribute's vertices (axis, z range and radius from their bounding box;
/// n_circle and n_z left 0). Every vertex must lie within the radial tolerance of that cylinder: a
/// boundary that is not a cylinder about an axis parallel to z is refused, naming the attribute and the
/// largest deviation.
ClockedCylinderInfo inferClockedCylinder(fem::Mesh const& mesh, int attribute);

/// The attribute of the element next to the first boundary element of the attribute that has one.
int findAdjacentVolumeAttribute(fem::Mesh const& mesh, int attribute);
/// The vertices of the boundary attribute on the cylinder's lower and upper rim (z_min, z_max).
std::array<int, 2> clockedRimVertexCounts(fem::Mesh const& mesh, int attribute,
                                          ClockedCylinderInfo const& info);

/// Replaces the triangles of the surface that lie on the cylinder wall by the clocked grid (appended
/// as (n_z + 1)·n_circle new vertices, row by row; 2·n_circle·n_z triangles, oriented like the first
/// wall triangle and carrying its attribute) and moves the rim vertices of the other triangles onto
/// their grid points; triangles that collapse are dropped. The vertices of the removed triangles stay in
/// the list. A surface without wall triangles is left as it is.
void replaceCylindricalTrisInSurface(PartialRemeshing::SurfaceMeshData& surface,
                                     ClockedCylinderInfo const& info);

/// The mesh with both volumes next to the interface re-meshed against the clocked grid, and the map
/// from source element number to new element number of the elements kept outside them.
struct DualClockedMesh {
    std::unique_ptr<fem::Mesh> mesh;
    std::unordered_map<int, int> elementMap;
};
/// Throws (leaving the source as it is) when a source boundary triangle would be lost, when a kept
/// element is not a tetrahedron, and with the errors of surface extraction and of the mesher.
DualClockedMesh buildDualClockedDstMesh(fem::Mesh& source, ClockedCylinderInfo const& info,
                                        int rotatingVolume, int staticVolume, int rotatingBoundary,
                                        int staticBoundary);

struct ClockedSnap {
    int snapped = 0;
    int skipped = 0;
    double maxDisplacement = 0.0;
};
/// Moves every vertex of the boundary attribute within 0.05·R of the shell of radius R about the axis
/// onto the grid point of its column (x and y; z kept) in the nodes and the vertex array, then follows
/// the node writers' rule (`owner`, when given, gets the new time stamp). Vertices are read from the
/// vertex array.
ClockedSnap snapCylindricalBdrVertsToCanonical(fem::Mesh& mesh, int attribute, int n_circle,
                                               std::array<double, 2> const& axis, double R,
                                               std::string_view tag, Mesh const* owner = nullptr);
/// How far (in x and y) the snap would move the farthest of those vertices; nothing moves.
double clockedGridOffset(fem::Mesh const& mesh, int attribute, int n_circle,
                         std::array<double, 2> const& axis, double R);

} // namespace ostrel::Models::RigidBodyMotion
