// Element partitioning by METIS on the element dual graph.
#include "mesh_test_utils.hpp"

#include "Fem/general/error.hpp"

#include <memory>

using namespace fem;
using namespace fem::test;

namespace {

std::vector<int> Partition(Mesh& m, int nparts, int method) {
    std::unique_ptr<int[]> p(m.GeneratePartitioning(nparts, method));
    return std::vector<int>(p.get(), p.get() + m.GetNE());
}

// Number of face-connected pieces of part q.
int Pieces(Mesh& m, const std::vector<int>& part, int q) {
    const Table& t = m.ElementToElementTable();
    std::vector<char> seen(part.size(), 0);
    int pieces = 0;
    for (int s = 0; s < m.GetNE(); ++s) {
        if (part[s] != q || seen[s]) continue;
        ++pieces;
        std::vector<int> queue{s};
        seen[s] = 1;
        for (size_t k = 0; k < queue.size(); ++k)
            for (int j = 0; j < t.RowSize(queue[k]); ++j) {
                const int n = t.GetRow(queue[k])[j];
                if (part[n] == q && !seen[n]) seen[n] = 1, queue.push_back(n);
            }
    }
    return pieces;
}

int CutFaces(Mesh& m, const std::vector<int>& part) {
    int cut = 0;
    for (int f = 0; f < m.GetNumFaces(); ++f) {
        const auto& fi = m.GetFaceInfo(f);
        if (fi.Elem2No >= 0 && part[fi.Elem1No] != part[fi.Elem2No]) ++cut;
    }
    return cut;
}

} // namespace

TEST(Partitioning, EveryPartIsNonEmptyConnectedAndTheSameOnEveryCall) {
    struct Case {
        const char* name;
        Mesh mesh;
    };
    std::vector<Case> cases;
    cases.push_back({"segments", Mesh::MakeCartesian1D(40)});
    cases.push_back({"triangles", Scramble(Mesh::MakeCartesian2D(9, 7, Element::TRIANGLE), 5)});
    cases.push_back({"quads", Scramble(Mesh::MakeCartesian2D(12, 10, Element::QUADRILATERAL), 2)});
    cases.push_back({"tets", Scramble(Mesh::MakeCartesian3D(4, 3, 3, Element::TETRAHEDRON), 7)});
    cases.push_back({"hexes", Scramble(Mesh::MakeCartesian3D(5, 4, 4, Element::HEXAHEDRON), 1)});
    for (auto& c : cases)
        for (int method : {0, 1, 2})
            for (int nparts : {2, 3, 5, 8}) {
                SCOPED_TRACE(std::string(c.name) + " method " + std::to_string(method) + " parts " +
                             std::to_string(nparts));
                const std::vector<int> part = Partition(c.mesh, nparts, method);
                std::vector<int> size(nparts, 0);
                for (int q : part) {
                    ASSERT_TRUE(q >= 0 && q < nparts) << q;
                    ++size[q];
                }
                for (int q = 0; q < nparts; ++q) {
                    EXPECT_GT(size[q], 0) << "part " << q;
                    // METIS balances parts to a few percent; a slack of 35% catches an unbalanced result.
                    EXPECT_LE(size[q], 1.35 * c.mesh.GetNE() / nparts + 1) << "part " << q;
                    // k-way is asked for connected parts (the meshes are connected).
                    if (method != 1) {
                        EXPECT_EQ(Pieces(c.mesh, part, q), 1) << "part " << q;
                    }
                }
                EXPECT_EQ(Partition(c.mesh, nparts, method), part);
                Mesh copy(c.mesh);
                EXPECT_EQ(Partition(copy, nparts, method), part);
            }
}

TEST(Partitioning, CutsFewFacesOfAGrid) {
    // Two parts of a 16 x 16 grid of squares: the best cut crosses 16 faces; a partition that ignored
    // the face graph would cut about half of the 480 interior faces.
    Mesh m = Scramble(Mesh::MakeCartesian2D(16, 16, Element::QUADRILATERAL), 3);
    for (int method : {0, 1})
        EXPECT_LE(CutFaces(m, Partition(m, 2, method)), 24) << "method " << method;
}

TEST(Partitioning, TrivialCountsAndADisconnectedMesh) {
    Mesh m = Mesh::MakeCartesian2D(2, 2, Element::QUADRILATERAL);
    EXPECT_EQ(Partition(m, 1, 1), std::vector<int>(4, 0));
    // More parts than elements: each element is a part of its own.
    EXPECT_EQ(Partition(m, 7, 1), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(Partition(m, 4, 2).size(), 4u);

    // Two separate strips of quads: every part is still non-empty (no connectivity is possible for
    // three parts of two components, and none is asked of METIS).
    Mesh two(2, 24, 10);
    for (int s = 0; s < 2; ++s)
        for (int i = 0; i <= 5; ++i) {
            two.AddVertex(i, 3.0 * s);
            two.AddVertex(i, 3.0 * s + 1.0);
        }
    for (int s = 0; s < 2; ++s)
        for (int i = 0; i < 5; ++i) {
            const int b = 12 * s + 2 * i;
            two.AddQuad(b, b + 2, b + 3, b + 1);
        }
    two.FinalizeTopology();
    two.Finalize();
    for (int method : {0, 1, 2}) {
        const std::vector<int> part = Partition(two, 3, method);
        std::vector<int> size(3, 0);
        for (int q : part)
            ++size[q];
        for (int q = 0; q < 3; ++q)
            EXPECT_GT(size[q], 0) << "method " << method << " part " << q;
    }
}

TEST(Partitioning, RefusesBadPartCountsAndMethods) {
    Mesh m = Mesh::MakeCartesian2D(3, 3, Element::TRIANGLE);
    for (int nparts : {0, -4}) {
        try {
            delete[] m.GeneratePartitioning(nparts);
            ADD_FAILURE() << "accepted " << nparts << " parts";
        } catch (const ErrorException& e) {
            EXPECT_NE(std::string(e.what()).find("into " + std::to_string(nparts) + " parts"),
                      std::string::npos)
                << e.what();
        }
    }
    try {
        delete[] m.GeneratePartitioning(2, 3);
        ADD_FAILURE() << "accepted method 3";
    } catch (const ErrorException& e) {
        EXPECT_NE(std::string(e.what()).find("unknown partitioning method 3"), std::string::npos) << e.what();
    }
}
