// How GeneralRefinement treats its requests: empty lists, refusals with the exact message, bad
// indices, marks computed by Finalize(true) and dropped by other changes, and segments.
#include "refinement_test_util.hpp"

#include "Fem/general/error.hpp"

using namespace fem;
using namespace fem::test;

namespace {

const std::string kConformingRefused =
    "GeneralRefinement: conforming refinement (nonconforming = 0) needs a mesh of "
    "simplices; this one is not";

std::vector<double> AllVertices(const Mesh& m) {
    std::vector<double> out;
    for (int v = 0; v < m.GetNV(); ++v)
        out.insert(out.end(), m.GetVertex(v), m.GetVertex(v) + 3);
    return out;
}

// Runs f, which must throw an ErrorException whose text begins with `prefix`.
template <class F>
void ExpectThrowsWith(F f, const std::string& prefix) { // prefix: a part of the message
    try {
        f();
        ADD_FAILURE() << "no exception, expected \"" << prefix << "...\"";
    } catch (const ErrorException& e) {
        EXPECT_NE(std::string(e.what()).find(prefix), std::string::npos) << e.what();
    }
}

} // namespace

TEST(BisectionRequests, EmptyListsChangeNothing) {
    for (Geometry::Type g : {Geometry::CUBE, Geometry::TETRAHEDRON}) {
        SCOPED_TRACE("geometry " + std::to_string(int(g)));
        auto mesh = MakeBox(g, 2, 3);
        mesh->UniformRefinement();
        const long seq = mesh->GetSequence();
        const int ne = mesh->GetNE(), nbe = mesh->GetNBE();
        const auto verts = AllVertices(*mesh);
        const int nemb = mesh->GetRefinementTransforms().embeddings.Size();
        mesh->GeneralRefinement(Array<int>());
        mesh->GeneralRefinement(Array<Refinement>(), 1);
        EXPECT_EQ(mesh->GetSequence(), seq);
        EXPECT_EQ(mesh->GetNE(), ne);
        EXPECT_EQ(mesh->GetNBE(), nbe);
        EXPECT_EQ(AllVertices(*mesh), verts);
        EXPECT_EQ(mesh->GetRefinementTransforms().embeddings.Size(), nemb);
    }
}

TEST(BisectionRequests, RefusalsLeaveTheMeshAsItWas) {
    auto hexes = MakeBox(Geometry::CUBE, 1, 0);
    auto quads = MakeBox(Geometry::SQUARE, 2, 0);
    auto tets = MakeBox(Geometry::TETRAHEDRON, 1, 2);
    Mesh mixed(2, 5, 2);
    mixed.AddVertex(0, 0), mixed.AddVertex(1, 0), mixed.AddVertex(1, 1), mixed.AddVertex(0, 1);
    mixed.AddVertex(2, 0);
    mixed.AddQuad(0, 1, 2, 3);
    mixed.AddTriangle(1, 4, 2);
    mixed.FinalizeTopology();
    mixed.Finalize();
    struct Case {
        const char* name;
        Mesh* mesh;
        Array<int> list;
        int nonconforming;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"conforming on quadrilaterals", quads.get(), Array<int>({1, 2}), 0, kConformingRefused},
        {"conforming on a mixed mesh", &mixed, Array<int>({1}), 0, kConformingRefused},
        {"non-conforming index past the end", hexes.get(), Array<int>({1}), -1,
         "Verification failed: (InRange(i, NumOfElements))"},
        {"index past the end", tets.get(), Array<int>({0, 6}), -1,
         "Verification failed: (InRange(i, NumOfElements))"},
        {"negative index", tets.get(), Array<int>({-1}), 0,
         "Verification failed: (InRange(i, NumOfElements))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const long seq = c.mesh->GetSequence();
        const int ne = c.mesh->GetNE();
        const auto verts = AllVertices(*c.mesh);
        ExpectThrowsWith([&] { c.mesh->GeneralRefinement(c.list, c.nonconforming); }, c.message);
        EXPECT_EQ(c.mesh->GetSequence(), seq);
        EXPECT_EQ(c.mesh->GetNE(), ne);
        EXPECT_EQ(AllVertices(*c.mesh), verts);
    }
    // The index message names the offending value.
    try {
        tets->GeneralRefinement(Array<int>({6}));
        ADD_FAILURE() << "element 6 of 6 was accepted";
    } catch (const ErrorException& e) {
        EXPECT_NE(std::string(e.what()).find("element 6 outside [0, 6)"), std::string::npos) << e.what();
    }
}

TEST(BisectionRequests, MarksFromFinalizeAndWhenTheyAreDropped) {
    // Finalize(true) marks at once; Finalize(false) does not.
    auto plain = MakeBox(Geometry::TRIANGLE, 1, 0);
    BisectionMarks mk;
    EXPECT_FALSE(plain->GetBisectionMarks(0, mk));
    Mesh m(2, 3, 1);
    m.AddVertex(0, 0), m.AddVertex(1, 0), m.AddVertex(0.2, 0.5);
    m.AddTriangle(2, 0, 1);
    m.FinalizeTopology();
    m.Finalize(true);
    ASSERT_TRUE(m.GetBisectionMarks(0, mk));
    EXPECT_EQ(mk.refinement_edge, (std::array<int, 2>{0, 1}));
    // Ties go to the smaller vertex pair: all three edges of this triangle are equally long.
    Mesh eq(2, 3, 1);
    eq.AddVertex(0, 0), eq.AddVertex(1, 0), eq.AddVertex(0.5, std::sqrt(0.75));
    eq.AddTriangle(1, 2, 0);
    eq.FinalizeTopology();
    eq.Finalize(true);
    ASSERT_TRUE(eq.GetBisectionMarks(0, mk));
    EXPECT_EQ(mk.refinement_edge, (std::array<int, 2>{0, 1}));

    // Bisection keeps marks; copies keep them; a uniform refinement drops them.
    m.GeneralRefinement(Array<int>({0}));
    ASSERT_TRUE(m.GetBisectionMarks(0, mk));
    Mesh copy(m);
    BisectionMarks mc;
    ASSERT_TRUE(copy.GetBisectionMarks(0, mc));
    EXPECT_EQ(mc.refinement_edge, mk.refinement_edge);
    m.UniformRefinement();
    EXPECT_FALSE(m.GetBisectionMarks(0, mk));
    // ... and the next bisection marks afresh.
    m.GeneralRefinement(Array<int>({0}));
    EXPECT_TRUE(m.GetBisectionMarks(0, mk));
}

// Segments: each listed segment is halved (dim = 1 bisection), the new vertex at its midpoint.
TEST(BisectionRequests, Segments) {
    Mesh m = Mesh::MakeCartesian1D(3, 3.0);
    m.GeneralRefinement(Array<int>({1}));
    ASSERT_EQ(m.GetNE(), 4);
    ASSERT_EQ(m.GetNV(), 5);
    EXPECT_DOUBLE_EQ(m.GetVertex(4)[0], 1.5);
    Array<int> v;
    m.GetElementVertices(1, v);
    EXPECT_EQ(std::vector<int>(v.begin(), v.end()), (std::vector<int>{1, 4}));
    m.GetElementVertices(3, v);
    EXPECT_EQ(std::vector<int>(v.begin(), v.end()), (std::vector<int>{4, 2}));
    EXPECT_EQ(m.GetNBE(), 2);
    const CoarseFineTransformations& cf = m.GetRefinementTransforms();
    EXPECT_EQ(cf.embeddings[3].parent, 1);
    const DenseMatrix& pm = cf.point_matrices[Geometry::SEGMENT](cf.embeddings[3].matrix);
    EXPECT_EQ(pm(0, 0), 0.5);
    EXPECT_EQ(pm(0, 1), 1.0);
}

// Marks survive changes of the geometry alone (new curvature, moved nodes) but not a renumbering of
// the elements, after which the next bisection marks longest edges afresh.
TEST(BisectionRequests, MarksFollowTheElementListsNotTheGeometry) {
    auto mesh = MakeBox(Geometry::TETRAHEDRON, 1, 4);
    mesh->GeneralRefinement(Array<int>({2}));
    std::vector<BisectionMarks> before(mesh->GetNE());
    for (int i = 0; i < mesh->GetNE(); ++i)
        ASSERT_TRUE(mesh->GetBisectionMarks(i, before[i]));
    Bend(*mesh);
    BisectionMarks mk;
    for (int i = 0; i < mesh->GetNE(); ++i) {
        ASSERT_TRUE(mesh->GetBisectionMarks(i, mk));
        EXPECT_EQ(mk.refinement_edge, before[i].refinement_edge);
        EXPECT_EQ(mk.face_edges, before[i].face_edges);
        EXPECT_EQ(mk.flagged, before[i].flagged);
    }
    Mesh moved(std::move(*mesh));
    EXPECT_TRUE(moved.GetBisectionMarks(0, mk));
    Array<int> reversed(moved.GetNE());
    for (int i = 0; i < moved.GetNE(); ++i)
        reversed[i] = moved.GetNE() - 1 - i;
    moved.ReorderElements(reversed, false);
    EXPECT_FALSE(moved.GetBisectionMarks(0, mk));
    moved.GeneralRefinement(Array<int>({0}));
    EXPECT_TRUE(moved.GetBisectionMarks(0, mk));
}
