#pragma once
// Hexahedral meshes of a square annulus around the z axis, [-2, 2]² minus the hole [-1, 1]², z in
// [0, 1], for the matching-interface tests. The half y ≥ 0 is built cell by cell on a grid of
// spacing 1/n; the half y ≤ 0 is its copy turned by 180° about the z axis, so that the two halves of
// the full mesh are the same mesh by construction and every field that the rotation maps onto itself
// (or onto its negative) is reproduced exactly by a half model with a periodic (anti-periodic)
// interface. The interface of the half model lies in the plane y = 0 and does not touch the axis:
//   boundary attribute 1: y = 0, x > 0 (side 0),  2: y = 0, x < 0 (side 1),  3: every other face.
// Volume attributes: `attribute(centre)` of each cell of the half y ≥ 0; its turned copy gets
// `attribute(centre) + turnedOffset`.
#include "Base/Types/RigidTransform.hpp"
#include "Fem/mesh/mesh.hpp"

#include <array>
#include <functional>
#include <map>
#include <vector>

namespace tdmtest {

/// The half turn about the z axis, which maps side 1 of the half annulus onto side 0.
inline ostrel::Types::RigidTransform halfTurn() {
    ostrel::Types::RigidTransform transform;
    transform.rotation(0, 0) = -1.0;
    transform.rotation(1, 1) = -1.0;
    return transform;
}

using CellAttribute = std::function<int(double x, double y, double z)>;

/// One annulus of a mesh: the upper half alone or with its turned copy, moved up by zShift; its cells
/// get attribute(centre before the move) + volumeOffset (+ turnedOffset on the turned copy), its
/// outer faces `wall`, the faces of the cut (upper half alone) side0 (x > 0) and side1 (x < 0).
struct AnnulusPiece {
    bool full = false;
    double zShift = 0.0;
    int volumeOffset = 0;
    int turnedOffset = 0;
    int wall = 3;
    int side0 = 1;
    int side1 = 2;
};

namespace detail {
struct AnnulusBuilder {
    int n, nz, nx, ny;
    double h;
    double zShift = 0.0;
    fem::Mesh& mesh;
    std::map<std::array<int, 3>, int> upper, lower;

    AnnulusBuilder(fem::Mesh& mesh, int n, int nz)
        : n(n), nz(nz), nx(4 * n), ny(2 * n), h(1.0 / n), mesh(mesh) {}

    bool kept(int i, int j, int k) const {
        bool const hole = i >= n && i < 3 * n && j < n;
        return i >= 0 && i < nx && j >= 0 && j < ny && k >= 0 && k < nz && !hole;
    }
    std::array<double, 3> point(int i, int j, int k) const {
        return {-2.0 + i * h, j * h, static_cast<double>(k) / nz};
    }
    /// The vertex at grid point (i, j, k) of the upper half, or of its turned copy; the copy of a
    /// vertex in the plane y = 0 is the upper half's vertex (nx − i, 0, k).
    int vertex(int i, int j, int k, bool turned) {
        if (turned && j == 0) return vertex(nx - i, 0, k, false);
        auto& table = turned ? lower : upper;
        auto [it, fresh] = table.try_emplace({i, j, k}, 0);
        if (fresh) {
            auto const p = point(i, j, k);
            it->second = turned ? mesh.AddVertex(-p[0], -p[1], p[2] + zShift)
                                : mesh.AddVertex(p[0], p[1], p[2] + zShift);
        }
        return it->second;
    }

    void add(AnnulusPiece const& piece, CellAttribute const& attribute) {
        upper.clear();
        lower.clear();
        zShift = piece.zShift;
        // The library's hexahedron: vertices 0-3 around the bottom (x, then y), 4-7 above them; its
        // faces listed outward in the same order as the neighbour offsets.
        static constexpr int corner[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                             {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
        static constexpr int faces[6][4] = {{3, 2, 1, 0}, {0, 1, 5, 4}, {1, 2, 6, 5},
                                            {2, 3, 7, 6}, {3, 0, 4, 7}, {4, 5, 6, 7}};
        static constexpr int neighbour[6][3] = {{0, 0, -1}, {0, -1, 0}, {1, 0, 0},
                                                {0, 1, 0},  {-1, 0, 0}, {0, 0, 1}};
        for (int turned = 0; turned < (piece.full ? 2 : 1); ++turned)
            for (int k = 0; k < nz; ++k)
                for (int j = 0; j < ny; ++j)
                    for (int i = 0; i < nx; ++i) {
                        if (!kept(i, j, k)) continue;
                        int v[8];
                        for (int c = 0; c < 8; ++c)
                            v[c] = vertex(i + corner[c][0], j + corner[c][1], k + corner[c][2], turned == 1);
                        auto const lo = point(i, j, k);
                        double const cx = lo[0] + 0.5 * h, cy = lo[1] + 0.5 * h, cz = lo[2] + 0.5 / nz;
                        mesh.AddHex(v, attribute(cx, cy, cz) + piece.volumeOffset +
                                           (turned == 1 ? piece.turnedOffset : 0));
                        for (int f = 0; f < 6; ++f) {
                            int const in = i + neighbour[f][0], jn = j + neighbour[f][1],
                                      kn = k + neighbour[f][2];
                            if (kept(in, jn, kn)) continue;
                            int attr = piece.wall;
                            if (jn < 0) {
                                if (piece.full) continue; // the other half lies beyond
                                attr = cx > 0.0 ? piece.side0 : piece.side1;
                            }
                            int q[4];
                            for (int c = 0; c < 4; ++c)
                                q[c] = v[faces[f][c]];
                            mesh.AddBdrQuad(q, attr);
                        }
                    }
    }
};
} // namespace detail

/// Several annuli in one mesh (disjoint when their z shifts differ by more than 1); n cells per unit
/// length in x and y, nz cells across the height.
inline fem::Mesh squareAnnuli(int n, int nz, CellAttribute const& attribute,
                              std::vector<AnnulusPiece> const& pieces) {
    fem::Mesh mesh(3, 0, 0, 0, 3);
    detail::AnnulusBuilder builder(mesh, n, nz);
    for (auto const& piece : pieces)
        builder.add(piece, attribute);
    mesh.FinalizeTopology(false);
    mesh.Finalize(false, true);
    return mesh;
}

/// One annulus: `full` adds the turned half to the upper one.
inline fem::Mesh squareAnnulus(bool full, int n, int nz, CellAttribute const& attribute,
                               int turnedOffset = 0) {
    AnnulusPiece piece;
    piece.full = full;
    piece.turnedOffset = turnedOffset;
    return squareAnnuli(n, nz, attribute, {piece});
}

} // namespace tdmtest
