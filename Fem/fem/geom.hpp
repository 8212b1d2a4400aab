// Reference geometries: the codes, the local numbering of vertices, edges and faces, the orientation
// tables that relate two vertex lists of one entity, and per-geometry constants (volume, centre, the
// map to the "perfect" equilateral element). The global object `Geometries` holds the reference
// vertices and centres as integration points.
#pragma once

#include "Fem/fem/intrules.hpp"

namespace fem {

class DenseMatrix;

class Geometry {
public:
    enum Type {
        INVALID = -1,
        POINT = 0,
        SEGMENT,
        TRIANGLE,
        SQUARE,
        TETRAHEDRON,
        CUBE,
        PRISM,
        PYRAMID,
        NUM_GEOMETRIES
    };
    static constexpr int NumGeom = NUM_GEOMETRIES;
    static constexpr int MaxDim = 3;

    static const char* const Name[NumGeom];
    static const double Volume[NumGeom];
    static const int Dimension[NumGeom];
    static const int NumVerts[NumGeom];
    static const int NumEdges[NumGeom];
    static const int NumFaces[NumGeom];
    /// Geometries of each dimension, as [DimStart[d], DimStart[d+1]).
    static const int DimStart[MaxDim + 2];

    Geometry();
    ~Geometry();
    Geometry(const Geometry&) = delete;
    Geometry& operator=(const Geometry&) = delete;

    /// Reference vertices of g as integration points (weight 0).
    const IntegrationRule* GetVertices(int g) const;
    /// Centroid of the reference element g.
    const IntegrationPoint& GetCenter(int g) const;

    /// PJ = J·A⁻¹, where A maps the reference element to the equilateral one.
    void JacToPerfJac(int g, const DenseMatrix& J, DenseMatrix& PJ) const;

    static bool IsTensorProduct(Type g) { return g == SEGMENT || g == SQUARE || g == CUBE; }
    static Type TensorProductGeometry(int dim) {
        return dim == 0 ? POINT : dim == 1 ? SEGMENT : dim == 2 ? SQUARE : CUBE;
    }

    /// True when ip lies in the closed reference element.
    static bool CheckPoint(int g, const IntegrationPoint& ip);
    /// True when ip lies in the reference element grown by eps.
    static bool CheckPoint(int g, const IntegrationPoint& ip, double eps);
    /// Moves `end` back along the segment beg→end onto the reference element when it left it
    /// (`beg` must be inside). Returns true when `end` was already inside.
    static bool ProjectPoint(int g, const IntegrationPoint& beg, IntegrationPoint& end);
    /// Moves ip to the closest point of the reference element; returns true when it was inside.
    static bool ProjectPoint(int g, IntegrationPoint& ip);

    /// Number of orientations of a vertex list of g (2, 6 or 8 for segment, triangle, square).
    static int NumOrientations(Type g);
    /// The o' with Orient[o'] = Orient[o]⁻¹.
    static int GetInverseOrientation(Type g, int orientation);
    /// Row o of g's orientation table (segment, triangle, square).
    static const int* GetOrientation(Type g, int orientation);

    template <int G>
    struct Constants;

private:
    IntegrationRule* GeomVert[NumGeom];
    IntegrationPoint GeomCenter[NumGeom];
    double PerfGeomToGeomJac[NumGeom][9]; // A⁻¹, column-major 3×3 (dim×dim block used)
    bool HasPerfMap[NumGeom];
};

template <>
struct Geometry::Constants<Geometry::POINT> {
    static constexpr int Dimension = 0;
    static constexpr int NumVert = 1;
    static constexpr int NumEdges = 0;
    static constexpr int NumFaces = 0;
    static constexpr int NumOrient = 1;
    static const int Orient[NumOrient][NumVert];
    static const int InvOrient[NumOrient];
};

template <>
struct Geometry::Constants<Geometry::SEGMENT> {
    static constexpr int Dimension = 1;
    static constexpr int NumVert = 2;
    static constexpr int NumEdges = 1;
    static const int Edges[NumEdges][2];
    static constexpr int NumFaces = 0;
    static constexpr int NumOrient = 2;
    static const int Orient[NumOrient][NumVert];
    static const int InvOrient[NumOrient];
};

template <>
struct Geometry::Constants<Geometry::TRIANGLE> {
    static constexpr int Dimension = 2;
    static constexpr int NumVert = 3;
    static constexpr int NumEdges = 3;
    static const int Edges[NumEdges][2];
    static constexpr int NumFaces = 1;
    static constexpr int MaxFaceVert = 3;
    static const int FaceVert[NumFaces][MaxFaceVert];
    static constexpr int NumOrient = 6;
    static const int Orient[NumOrient][NumVert];
    static const int InvOrient[NumOrient];
};

template <>
struct Geometry::Constants<Geometry::SQUARE> {
    static constexpr int Dimension = 2;
    static constexpr int NumVert = 4;
    static constexpr int NumEdges = 4;
    static const int Edges[NumEdges][2];
    static constexpr int NumFaces = 1;
    static constexpr int MaxFaceVert = 4;
    static const int FaceVert[NumFaces][MaxFaceVert];
    static constexpr int NumOrient = 8;
    static const int Orient[NumOrient][NumVert];
    static const int InvOrient[NumOrient];
};

template <>
struct Geometry::Constants<Geometry::TETRAHEDRON> {
    static constexpr int Dimension = 3;
    static constexpr int NumVert = 4;
    static constexpr int NumEdges = 6;
    static const int Edges[NumEdges][2];
    static constexpr int NumFaces = 4;
    static const Type FaceTypes[NumFaces];
    static constexpr int MaxFaceVert = 3;
    static const int FaceVert[NumFaces][MaxFaceVert];
};

template <>
struct Geometry::Constants<Geometry::CUBE> {
    static constexpr int Dimension = 3;
    static constexpr int NumVert = 8;
    static constexpr int NumEdges = 12;
    static const int Edges[NumEdges][2];
    static constexpr int NumFaces = 6;
    static const Type FaceTypes[NumFaces];
    static constexpr int MaxFaceVert = 4;
    static const int FaceVert[NumFaces][MaxFaceVert];
};

template <>
struct Geometry::Constants<Geometry::PRISM> {
    static constexpr int Dimension = 3;
    static constexpr int NumVert = 6;
    static constexpr int NumEdges = 9;
    static const int Edges[NumEdges][2];
    static constexpr int NumFaces = 5;
    static const Type FaceTypes[NumFaces];
    static constexpr int MaxFaceVert = 4;
    static const int FaceVert[NumFaces][MaxFaceVert];
};

/// Run-time access to the per-geometry tables of Constants<g>, for code that loops over geometries.
/// Face lists of triangles in FaceVert rows of length 4 end with -1.
struct GeometryRefs {
    /// Edge k of g: local vertices (Edges(g)[2k], Edges(g)[2k+1]). Null for points.
    static const int* Edges(int g);
    /// Local face f of a 3-D geometry (4 entries, -1 padded); for 2-D geometries the edges.
    static const int* FaceVert(int g, int f);
    static int FaceNumVerts(int g, int f);
    static Geometry::Type FaceType(int g, int f);
};

extern Geometry Geometries;

} // namespace fem
