// Helpers shared by the mesh tests: fixture paths, renumbered copies of meshes, volumes and the
// topology invariants every finalised mesh must satisfy.
#pragma once

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/fem/geom_basis.hpp"
#include "Fem/general/error.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/linalg/vector.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Fem/mesh/mesh_threads.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fem::test {

inline std::string GmshFixture(const std::string& name) {
    return std::string(FEM_TEST_DATA_DIR) + "/gmsh/" + name;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs f(threads) on 1, 2, 3 and 8 threads with the mesh loops' work threshold at one entry, so that
// small meshes take the threaded paths of reading and topology; the settings come back afterwards.
template <class F>
void OnThreadCounts(F&& f) {
    struct Restore {
        int threads = omp_get_max_threads();
        long min_work = mesh_threads::SetMinWorkPerThread(1);
        ~Restore() {
            omp_set_num_threads(threads);
            mesh_threads::SetMinWorkPerThread(min_work);
        }
    } restore;
    for (int t : {1, 2, 3, 8}) {
        SCOPED_TRACE("on " + std::to_string(t) + " threads");
        omp_set_num_threads(t);
        f(t);
    }
}

// Runs run() on every thread count OnThreadCounts takes: each must raise an error whose message holds
// every one of `parts`, and the message must be the one a single thread gives.
template <class F>
void ExpectSameFaultOnThreadCounts(F&& run, const std::vector<std::string>& parts) {
    std::string first;
    OnThreadCounts([&](int threads) {
        try {
            run();
            ADD_FAILURE() << "the fault was not found";
        } catch (const ErrorException& e) {
            const std::string what = e.what();
            for (const std::string& part : parts)
                EXPECT_NE(what.find(part), std::string::npos) << what;
            if (threads == 1) first = what;
            EXPECT_EQ(what, first);
        }
    });
}

inline double MeshVolume(Mesh& m) {
    double v = 0.0;
    for (int i = 0; i < m.GetNE(); ++i)
        v += m.GetElementVolume(i);
    return v;
}

// Orientation-preserving local renumberings of each geometry (rotations).
inline std::vector<std::vector<int>> Rotations(Geometry::Type g) {
    switch (g) {
    case Geometry::SEGMENT:
        return {{0, 1}};
    case Geometry::TRIANGLE:
        return {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}};
    case Geometry::SQUARE:
        return {{0, 1, 2, 3}, {1, 2, 3, 0}, {2, 3, 0, 1}, {3, 0, 1, 2}};
    case Geometry::TETRAHEDRON:
        return {{0, 1, 2, 3}, {1, 2, 0, 3}, {2, 0, 1, 3}, {0, 2, 3, 1}, {2, 3, 0, 1}, {3, 0, 2, 1},
                {0, 3, 1, 2}, {3, 1, 0, 2}, {1, 0, 3, 2}, {1, 3, 2, 0}, {3, 2, 1, 0}, {2, 1, 3, 0}};
    case Geometry::CUBE:
        return {{0, 1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 0, 5, 6, 7, 4}, {2, 3, 0, 1, 6, 7, 4, 5},
                {3, 0, 1, 2, 7, 4, 5, 6}, {4, 7, 6, 5, 0, 3, 2, 1}, {1, 0, 4, 5, 2, 3, 7, 6},
                {4, 5, 1, 0, 7, 6, 2, 3}, {3, 7, 4, 0, 2, 6, 5, 1}};
    case Geometry::PRISM:
        return {{0, 1, 2, 3, 4, 5}, {1, 2, 0, 4, 5, 3}, {3, 5, 4, 0, 2, 1},
                {2, 0, 1, 5, 3, 4}, {4, 3, 5, 1, 0, 2}, {5, 4, 3, 2, 1, 0}};
    default:
        return {{0}};
    }
}

// A copy of a straight mesh with permuted vertex numbers, permuted element order and each element's
// local vertex list rotated (orientation kept), so that every face orientation occurs.
inline Mesh Scramble(const Mesh& src, unsigned seed) {
    std::mt19937 rng(seed);
    const int nv = src.GetNV(), ne = src.GetNE();
    std::vector<int> vperm(nv), eperm(ne);
    std::iota(vperm.begin(), vperm.end(), 0);
    std::iota(eperm.begin(), eperm.end(), 0);
    std::shuffle(vperm.begin(), vperm.end(), rng);
    std::shuffle(eperm.begin(), eperm.end(), rng);
    std::vector<int> inv(nv);
    for (int v = 0; v < nv; ++v)
        inv[vperm[v]] = v;
    Mesh m(src.Dimension(), nv, ne, src.GetNBE(), src.SpaceDimension());
    for (int v = 0; v < nv; ++v)
        m.AddVertex(src.GetVertex(inv[v]));
    for (int k = 0; k < ne; ++k) {
        const Element* e = src.GetElement(eperm[k]);
        const auto rots = Rotations(e->GetGeometryType());
        const auto& r = rots[rng() % rots.size()];
        int v[8];
        for (int j = 0; j < e->GetNVertices(); ++j)
            v[j] = vperm[e->GetVertices()[r[j]]];
        m.AddElement(NewElement(e->GetGeometryType(), v, e->GetAttribute()));
    }
    for (int b = 0; b < src.GetNBE(); ++b) {
        const Element* e = src.GetBdrElement(b);
        const auto rots = Rotations(e->GetGeometryType());
        const auto& r = rots[rng() % rots.size()];
        int v[8];
        for (int j = 0; j < e->GetNVertices(); ++j)
            v[j] = vperm[e->GetVertices()[r[j]]];
        m.AddBdrElement(NewElement(e->GetGeometryType(), v, e->GetAttribute()));
    }
    m.FinalizeTopology();
    m.Finalize();
    return m;
}

// Invariants of a finalised conforming mesh of a ball-like domain (Euler characteristic `chi`).
inline void CheckTopology(Mesh& m, int chi = 1) {
    const int dim = m.Dimension();
    if (dim == 2) {
        EXPECT_EQ(m.GetNV() - m.GetNEdges() + m.GetNE(), chi);
    }
    if (dim == 3) {
        EXPECT_EQ(m.GetNV() - m.GetNEdges() + m.GetNFaces() - m.GetNE(), chi);
    }
    std::vector<int> bdr_of_face(m.GetNFaces(), -1);
    for (int b = 0; b < m.GetNBE(); ++b) {
        const int f = m.GetBdrElementFaceIndex(b);
        ASSERT_GE(f, 0);
        bdr_of_face[f] = b;
    }
    Array<int> fv;
    for (int f = 0; f < m.GetNFaces(); ++f) {
        const Mesh::FaceInfo& fi = m.GetFaceInfo(f);
        ASSERT_GE(fi.Elem1No, 0);
        m.GetFaceVertices(f, fv);
        const Geometry::Type fg = m.GetFaceGeometry(f);
        for (int side = 0; side < 2; ++side) {
            const int e = side == 0 ? fi.Elem1No : fi.Elem2No;
            const int inf = side == 0 ? fi.Elem1Inf : fi.Elem2Inf;
            if (e < 0) {
                EXPECT_EQ(inf, -1);
                // Every exterior face carries a boundary element.
                EXPECT_GE(bdr_of_face[f], 0) << "exterior face " << f;
                continue;
            }
            if (side == 0) {
                EXPECT_EQ(inf % 64, 0);
            }
            const Element* el = m.GetElement(e);
            const int lf = inf / 64, o = inf % 64;
            // face_stored[Orient[o][i]] = element's local face vertex i.
            std::vector<int> local;
            if (dim == 1)
                local = {el->GetVertices()[lf]};
            else {
                const int* lv = GeometryRefs::FaceVert(el->GetGeometryType(), lf);
                for (int k = 0; k < GeometryRefs::FaceNumVerts(el->GetGeometryType(), lf); ++k)
                    local.push_back(el->GetVertices()[lv[k]]);
            }
            ASSERT_EQ(static_cast<int>(local.size()), fv.Size());
            const int* orient = Geometry::GetOrientation(fg, o);
            for (int i = 0; i < fv.Size(); ++i)
                EXPECT_EQ(fv[orient[i]], local[i]) << "face " << f << " side " << side;
        }
    }
    // The element-to-element table is symmetric and lists the face neighbours.
    const Table& e2e = m.ElementToElementTable();
    int pairs = 0;
    for (int e = 0; e < m.GetNE(); ++e)
        for (int k = 0; k < e2e.RowSize(e); ++k) {
            const int n = e2e.GetRow(e)[k];
            const int* row = e2e.GetRow(n);
            EXPECT_TRUE(std::find(row, row + e2e.RowSize(n), e) != row + e2e.RowSize(n));
            ++pairs;
        }
    int interior = 0;
    for (int f = 0; f < m.GetNFaces(); ++f)
        interior += m.FaceIsInterior(f);
    EXPECT_EQ(pairs, 2 * interior);
}

} // namespace fem::test
