#pragma once
// Geometry of periodic and merged boundaries: a vertex-to-vertex map built from pairs of boundary
// markers related by rigid transforms, and the translation between two boundary attribute sets.
// Stateless; only reads the finite-element mesh.
#include "Base/Types/FixedMatrix.hpp"
#include "Base/Types/FixedVector.hpp"
#include "Base/Types/RigidTransform.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Fem/linalg/vector.hpp"

#include <vector>

namespace fem {
class Mesh;
}

namespace ostrel::Core::Mesh {

struct MarkerTransform {
    Marker marker0;
    Marker marker1;
    ostrel::Types::RigidTransform transform;
};

class PeriodicityMapping {
public:
    struct Options {
        double tolerance = 1e-10;
        int min_points = 3;
    };

    /// Entry i: the smallest vertex glued (directly or through a chain) to vertex i.
    static std::vector<int> create_vertex_mapping_from_marker_transforms(const fem::Mesh& mesh,
                                                                         const std::vector<MarkerTransform>& maps,
                                                                         double tol);
    /// The translation carrying bdr_attrs0 onto bdr_attrs1: the difference of the centroids of their
    /// boundary vertices (the two sets must be disjoint and equally large).
    static fem::Vector compute_translation_from_bdr_attrs(const fem::Mesh& mesh, const Marker& bdr_attrs0,
                                                          const Marker& bdr_attrs1, const Options& options);
    /// Boundary vertices of the marker's boundary elements, ascending, each once.
    static std::vector<int> collect_bdr_vertices(const fem::Mesh& mesh, const Marker& marker);
    static std::vector<FixedVector> extract_points(const fem::Mesh& mesh, const std::vector<int>& vertices);
    /// Least-squares rigid fit Q_i ≈ R·P_i + t (a proper rotation, never a reflection).
    static ostrel::Types::RigidTransform compute_rigid_transform(const std::vector<FixedVector>& P,
                                                                 const std::vector<FixedVector>& Q, int min_points);
};

} // namespace ostrel::Core::Mesh
