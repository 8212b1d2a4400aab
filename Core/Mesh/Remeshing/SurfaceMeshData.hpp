#pragma once
// The closed triangle surface of one volume region, cut out of a tetrahedral mesh (partial remeshing):
// positions, outward triangles with their boundary attributes, and which mesh vertex each surface vertex
// came from.
#include <array>
#include <unordered_map>
#include <vector>

namespace PartialRemeshing {

struct SurfaceMeshData {
    struct Vertex {
        double x = 0.0, y = 0.0, z = 0.0;
    };
    struct Triangle {
        std::array<int, 3> indices{};
        int attribute = 0;
    };

    SurfaceMeshData() { meshToSurface.max_load_factor(1.0F); }
    SurfaceMeshData(SurfaceMeshData const&) = default;
    SurfaceMeshData(SurfaceMeshData&&) = default;
    SurfaceMeshData& operator=(SurfaceMeshData const&) = default;
    SurfaceMeshData& operator=(SurfaceMeshData&&) = default;

    std::vector<Vertex> vertices;
    /// Right-hand normals point out of the region; the attribute is the boundary attribute the face
    /// carried in the mesh (0 for a face on the outer boundary without a boundary element).
    std::vector<Triangle> triangles;
    /// Mesh vertex number -> index into `vertices`; one-to-one. Points created later (inside planar
    /// patches) have no entry.
    std::unordered_map<int, int> meshToSurface;
};

} // namespace PartialRemeshing
