// Marked-edge bisection on meshes small enough to follow by hand: the vertices, element and boundary
// lists and the marks after refining one, two and three listed elements are the ones worked out from
// the bisection rules (longest-edge marks, child numbering, closure, order), written out here.
#include "refinement_test_util.hpp"

using namespace fem;
using namespace fem::test;

namespace {

using Lists = std::vector<std::vector<int>>;
using P = std::array<int, 2>;

// Copies each element's vertex list in element order. Vertex order inside a list is kept as well,
// so a comparison checks the child numbering and the slot of each child, not just which vertices
// belong together.
Lists ElementLists(const Mesh& m) {
    Lists out;
    for (int i = 0; i < m.GetNE(); ++i) {
        const Element* e = m.GetElement(i);
        out.emplace_back(e->GetVertices(), e->GetVertices() + e->GetNVertices());
    }
    return out;
}

// Boundary lists with the attribute appended.
Lists BoundaryLists(const Mesh& m) {
    Lists out;
    for (int b = 0; b < m.GetNBE(); ++b) {
        const Element* e = m.GetBdrElement(b);
        out.emplace_back(e->GetVertices(), e->GetVertices() + e->GetNVertices());
        // The attribute goes last, so {0, 5, 1} reads as the segment (0, 5) with attribute 1, and
        // a four-entry list is a triangle followed by its attribute.
        out.back().push_back(e->GetAttribute());
    }
    return out;
}

// Reads three coordinates whatever the dimension; the expected lists for plane meshes therefore
// carry a zero as third value.
std::vector<std::array<double, 3>> Vertices(const Mesh& m) {
    std::vector<std::array<double, 3>> out;
    for (int v = 0; v < m.GetNV(); ++v)
        out.push_back({m.GetVertex(v)[0], m.GetVertex(v)[1], m.GetVertex(v)[2]});
    return out;
}

// Collects the edge at which each element would be split next, in element order. The pairs hold
// global vertex numbers, and the expected tables write the smaller number first.
std::vector<P> RefinementEdges(const Mesh& m) {
    std::vector<P> out;
    for (int i = 0; i < m.GetNE(); ++i) {
        BisectionMarks mk;
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so
        // cannot be used in a function that returns a vector.
        EXPECT_TRUE(m.GetBisectionMarks(i, mk));
        out.push_back(mk.refinement_edge);
    }
    return out;
}

// [0,2] × [0,1] cut along the diagonal (0, 2), boundary sides with attributes 1-4. Both triangles
// mark the diagonal, their longest edge.
Mesh Rectangle() {
    // The arguments are the dimension and the numbers of vertices, elements and boundary elements
    // that the calls below add.
    Mesh m(2, 4, 2, 4);
    m.AddVertex(0, 0), m.AddVertex(2, 0), m.AddVertex(2, 1), m.AddVertex(0, 1);
    // The two triangles share only the edge (0, 2), whose squared length is 5 against 4 and 1 for
    // the sides. Since both mark it, the first split needs no other element to be bisected before
    // it.
    m.AddTriangle(0, 1, 2);
    m.AddTriangle(0, 2, 3);
    m.AddBdrSegment(0, 1, 1), m.AddBdrSegment(1, 2, 2), m.AddBdrSegment(2, 3, 3), m.AddBdrSegment(3, 0, 4);
    m.FinalizeTopology();
    m.Finalize();
    return m;
}

} // namespace

TEST(BisectionExact, TrianglesOneTwoAndThreeListedElements) {
    // One listed element: the diagonal is split (both triangles), then the two children of triangle
    // 0 at their refinement edges (the edges opposite the new vertex).
    Mesh one = Rectangle();
    // Only triangle 0 is listed, yet triangle 1 must be split once too, as the midpoint of the
    // shared diagonal would otherwise hang on its edge. The result has 4 + 2 = 6 elements.
    one.GeneralRefinement(Array<int>({0}));
    // Exact comparison of doubles works here because the corners are small integers and repeated
    // halving gives values such as 0.5 and 0.25 that binary holds exactly. Corners such as 0.1
    // could need a tolerance.
    EXPECT_EQ(Vertices(one),
              (std::vector<std::array<double, 3>>{
                  {0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {0, 1, 0}, {1, 0.5, 0}, {1, 0, 0}, {2, 0.5, 0}}));
    // The first child keeps the slot of the bisected element and the second is appended. Triangle
    // (0, 1, 2) becomes (0, 1, 4) in slot 0 and (4, 1, 2) in slot 2; slot 0 is then split at (0,
    // 1) into (0, 5, 4) and (5, 1, 4), the latter in slot 4.
    EXPECT_EQ(ElementLists(one), (Lists{{0, 5, 4}, {0, 4, 3}, {4, 1, 6}, {4, 2, 3}, {5, 1, 4}, {4, 6, 2}}));
    // Each edge lies opposite the element's newest vertex: (0, 5, 4) was made by vertex 5 and
    // marks (0, 4), while (0, 4, 3), split only once, was made by vertex 4 and marks (0, 3).
    EXPECT_EQ(RefinementEdges(one), (std::vector<P>{{0, 4}, {0, 3}, {1, 4}, {2, 3}, {1, 4}, {2, 4}}));
    // Boundary segments follow the same slot rule, and both halves inherit the attribute: (0, 1)
    // with attribute 1 becomes (0, 5) in slot 0 and (5, 1) in slot 4. Sides 3 and 4 have no new
    // vertex and stay whole.
    EXPECT_EQ(BoundaryLists(one), (Lists{{0, 5, 1}, {1, 6, 2}, {2, 3, 3}, {3, 0, 4}, {5, 1, 1}, {6, 2, 2}}));

    // Two listed elements: triangle 1's descendants follow, each down to two bisections.
    Mesh two = Rectangle();
    // The repeated 1 must not refine triangle 1 twice, and the order of the list must not affect
    // the numbering: vertex 5 is still the midpoint of (0, 1), an edge of triangle 0, although
    // triangle 1 is listed first.
    two.GeneralRefinement(Array<int>({1, 0, 1}));
    const std::vector<std::array<double, 3>> v2 = {{0, 0, 0},   {2, 0, 0},   {2, 1, 0},
                                                   {0, 1, 0},   {1, 0.5, 0}, {1, 0, 0},
                                                   {2, 0.5, 0}, {0, 0.5, 0}, {1, 1, 0}};
    EXPECT_EQ(Vertices(two), v2);
    // Each triangle ends as four, eight in total. The children that triangle 1 gains in its second
    // bisections come last, in slots 6 and 7.
    EXPECT_EQ(
        ElementLists(two),
        (Lists{{0, 5, 4}, {0, 4, 7}, {4, 1, 6}, {4, 2, 8}, {5, 1, 4}, {4, 6, 2}, {7, 4, 3}, {4, 8, 3}}));
    EXPECT_EQ(RefinementEdges(two),
              (std::vector<P>{{0, 4}, {0, 4}, {1, 4}, {2, 4}, {1, 4}, {2, 4}, {3, 4}, {3, 4}}));
    // Now all four sides are split, so the second halves fill slots 4 to 7 in the order of
    // vertices 5, 6, 7 and 8.
    EXPECT_EQ(
        BoundaryLists(two),
        (Lists{{0, 5, 1}, {1, 6, 2}, {2, 8, 3}, {3, 7, 4}, {5, 1, 1}, {6, 2, 2}, {7, 0, 4}, {8, 3, 3}}));

    // Three listed elements of that mesh, with the marks its bisection left: the closure bisects
    // neighbours whose refinement edge differs first (triangles 4, then 5), and the transforms place
    // every element in its element of the previous mesh.
    Mesh coarse(two);
    // The list is unsorted again, and the new vertices show the order of work. Element 0 is split
    // at (0, 4), giving 9, and its child at (0, 5), giving 10. The other child needs (4, 5), but
    // element 4 across that edge must first be split at (1, 4), so vertex 11 is made before 12,
    // the midpoint of (4, 5).
    two.GeneralRefinement(Array<int>({6, 2, 0}));
    std::vector<std::array<double, 3>> v3 = v2;
    // The old vertices keep their numbers and the new ones are appended. Vertices 11 and 13 come
    // from the closure: 13 splits element 5 at (2, 4) so that (4, 6) can then be split at vertex
    // 14.
    for (const auto& x : std::vector<std::array<double, 3>>{{0.5, 0.25, 0},
                                                            {0.5, 0, 0},
                                                            {1.5, 0.25, 0},
                                                            {1, 0.25, 0},
                                                            {1.5, 0.75, 0},
                                                            {1.5, 0.5, 0},
                                                            {2, 0.25, 0},
                                                            {0.5, 0.75, 0},
                                                            {0.5, 0.5, 0},
                                                            {0, 0.75, 0}})
        v3.push_back(x);
    EXPECT_EQ(Vertices(two), v3);
    // Element 4 shows the closure at work. (5, 1, 4) is split at (1, 4) into (5, 1, 11), which
    // keeps slot 4, and (5, 11, 4), which is split at (4, 5) into (5, 11, 12) in slot 12 and (12,
    // 11, 4) in slot 14.
    EXPECT_EQ(ElementLists(two), (Lists{{0, 10, 9},  {0, 9, 7},   {4, 11, 14}, {4, 13, 8},  {5, 1, 11},
                                        {4, 14, 13}, {7, 17, 16}, {4, 8, 16},  {9, 5, 12},  {9, 4, 17},
                                        {10, 5, 9},  {11, 1, 15}, {5, 11, 12}, {9, 12, 4},  {12, 11, 4},
                                        {13, 2, 8},  {13, 6, 2},  {14, 11, 6}, {14, 6, 13}, {11, 15, 6},
                                        {7, 16, 18}, {16, 8, 3},  {17, 4, 16}, {9, 17, 7},  {18, 16, 3}}));
    EXPECT_EQ(RefinementEdges(two),
              (std::vector<P>{{0, 9},  {0, 7},  {4, 11}, {4, 8},  {1, 5},  {4, 13}, {7, 16}, {4, 8}, {5, 9},
                              {4, 9},  {5, 9},  {1, 11}, {5, 11}, {4, 9},  {4, 11}, {2, 8},  {2, 6}, {6, 11},
                              {6, 13}, {6, 11}, {7, 16}, {3, 8},  {4, 16}, {7, 9},  {3, 16}}));
    // Only vertices 10, 15 and 18 lie on the boundary, so three segments are split and eight
    // entries become eleven.
    EXPECT_EQ(BoundaryLists(two), (Lists{{0, 10, 1},
                                         {1, 15, 2},
                                         {2, 8, 3},
                                         {3, 18, 4},
                                         {5, 1, 1},
                                         {6, 2, 2},
                                         {7, 0, 4},
                                         {8, 3, 3},
                                         {10, 5, 1},
                                         {15, 6, 2},
                                         {18, 7, 4}}));
    // The listed elements 0, 2 and 6 have four descendants each. Their neighbours 1, 4 and 5 have
    // three, and 3 and 7 have two, which adds up to 25. The parents are elements of the mesh just
    // before this call, not of the original rectangle.
    const std::vector<int> parents = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 0, 2, 4,
                                      0, 4, 3, 5, 2, 5, 2, 6, 7, 6, 1, 6};
    const CoarseFineTransformations& cf = two.GetRefinementTransforms();
    // A fatal check, since the loop below indexes 25 embeddings and must not run past a shorter
    // array.
    ASSERT_EQ(cf.embeddings.Size(), 25);
    for (int k = 0; k < 25; ++k)
        EXPECT_EQ(cf.embeddings[k].parent, parents[k]) << "element " << k;
}

// One tetrahedron with edges of six different lengths. Its marks: refinement edge (1, 2), faces
// opposite vertices 0-3 marked (1, 2), (2, 3), (1, 3), (1, 2): a planar tetrahedron, so the children
// are flagged and their children's new faces mark the edge from the new vertex to the common vertex 0.
TEST(BisectionExact, OneTetrahedronIntoEight) {
    Mesh m(3, 4, 1, 4);
    // The squared edge lengths are 9, 4 and 1 from vertex 0 and 13, 10 and 5 on the face (1, 2,
    // 3). With no ties, the longest edge of the element and of each face is unique, so the marks
    // do not depend on a tie rule. The volume is 3 * 2 * 1 / 6 = 1.
    m.AddVertex(0, 0, 0), m.AddVertex(3, 0, 0), m.AddVertex(0, 2, 0), m.AddVertex(0, 0, 1);
    m.AddTet(0, 1, 2, 3);
    m.AddBdrTriangle(1, 2, 3, 1), m.AddBdrTriangle(0, 3, 2, 2), m.AddBdrTriangle(0, 1, 3, 3);
    m.AddBdrTriangle(0, 2, 1, 4);
    m.FinalizeTopology();
    m.Finalize(true);
    BisectionMarks mk;
    ASSERT_TRUE(m.GetBisectionMarks(0, mk));
    EXPECT_EQ(mk.refinement_edge, (P{1, 2}));
    // Entry k belongs to the face opposite local vertex k. The refinement edge (1, 2) has to
    // appear on both faces that contain it, which are entries 0 and 3.
    EXPECT_EQ(mk.face_edges, (std::array<P, 4>{P{1, 2}, P{2, 3}, P{1, 3}, P{1, 2}}));
    EXPECT_FALSE(mk.flagged);

    // The sequence number is read before refining because the call changes it in place; the test
    // asks only that it grows, not by how much.
    const long seq = m.GetSequence();
    m.GeneralRefinement(Array<int>({0}));
    EXPECT_GT(m.GetSequence(), seq);
    // Each of the six edges is split exactly once, so 4 + 6 = 10 vertices. Their order shows the
    // sweep: (1, 2), (1, 3) and (0, 1) for slot 0, then (2, 3) and (0, 2) for slot 1, and last (0,
    // 3).
    EXPECT_EQ(Vertices(m), (std::vector<std::array<double, 3>>{{0, 0, 0},
                                                               {3, 0, 0},
                                                               {0, 2, 0},
                                                               {0, 0, 1},
                                                               {1.5, 1, 0},
                                                               {1.5, 0, 0.5},
                                                               {1.5, 0, 0},
                                                               {0, 1, 0.5},
                                                               {0, 1, 0},
                                                               {0, 0, 0.5}}));
    // A bisection puts the midpoint in place of one end of the edge in the first child and of the
    // other end in the second. Slot 0 goes from (0, 1, 2, 3) through (0, 1, 4, 3) and (0, 1, 4, 5)
    // to (0, 6, 4, 5), and that last step appends (6, 1, 4, 5) in slot 3.
    EXPECT_EQ(ElementLists(m), (Lists{{0, 6, 4, 5},
                                      {0, 4, 8, 7},
                                      {0, 5, 4, 9},
                                      {6, 1, 4, 5},
                                      {0, 4, 7, 9},
                                      {8, 4, 2, 7},
                                      {9, 5, 4, 3},
                                      {9, 4, 7, 3}}));
    // Expected marks of one element: the refinement edge, and for each local vertex k the marked
    // edge of the face opposite it, all in global vertex numbers.
    struct Marks {
        P ref;
        std::array<P, 4> faces;
    };
    // These marks are handed down by the bisections and not measured again. Element 0, (0, 6, 4,
    // 5), has the refinement edge (0, 5) with squared length 2.5, although its edge (0, 4) is
    // longer with 3.25.
    const Marks expect[8] = {
        {{0, 5}, {P{4, 5}, P{0, 5}, P{0, 5}, P{0, 4}}}, {{0, 7}, {P{4, 7}, P{0, 7}, P{0, 7}, P{0, 4}}},
        {{0, 5}, {P{4, 5}, P{0, 4}, P{0, 5}, P{0, 5}}}, {{1, 4}, {P{1, 4}, P{4, 5}, P{1, 5}, P{1, 4}}},
        {{0, 7}, {P{4, 7}, P{0, 7}, P{0, 4}, P{0, 7}}}, {{2, 4}, {P{2, 4}, P{2, 7}, P{4, 7}, P{2, 4}}},
        {{3, 4}, {P{3, 4}, P{3, 4}, P{3, 5}, P{4, 5}}}, {{3, 4}, {P{3, 4}, P{3, 7}, P{3, 4}, P{4, 7}}},
    };
    for (int i = 0; i < 8; ++i) {
        // Fatal, because mk is reused: after a failed query the comparisons below could look at
        // the marks of an earlier element.
        ASSERT_TRUE(m.GetBisectionMarks(i, mk));
        EXPECT_EQ(mk.refinement_edge, expect[i].ref) << "element " << i;
        EXPECT_EQ(mk.face_edges, expect[i].faces) << "element " << i;
        EXPECT_FALSE(mk.flagged) << "element " << i;
    }
    // Every boundary triangle is cut into four, 16 in all. Triangle (1, 2, 3) is split at (1, 2)
    // and its halves at (1, 3) and (2, 3), giving (1, 4, 5), (5, 4, 3), (4, 2, 7) and (4, 7, 3),
    // all with attribute 1.
    EXPECT_EQ(BoundaryLists(m), (Lists{{1, 4, 5, 1},
                                       {0, 9, 7, 2},
                                       {0, 6, 5, 3},
                                       {0, 8, 4, 4},
                                       {4, 2, 7, 1},
                                       {0, 4, 6, 4},
                                       {5, 4, 3, 1},
                                       {0, 5, 9, 3},
                                       {6, 1, 5, 3},
                                       {6, 4, 1, 4},
                                       {0, 7, 8, 2},
                                       {4, 7, 3, 1},
                                       {8, 2, 4, 4},
                                       {8, 7, 2, 2},
                                       {9, 3, 7, 2},
                                       {9, 5, 3, 3}}));
    // Three rounds of halving a tetrahedron of volume 1 leave 1/8 for each child. The tolerance
    // allows for rounding in the computed volume.
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR(m.GetElementVolume(i), 1.0 / 8.0, 1e-15) << "element " << i;
}

// Two tetrahedra on either side of the face (1, 2, 3), both listed: the first is the planar
// tetrahedron above, the second (vertex 4 beyond the face) is of the adjacent kind, and the closure
// crosses the shared faces (elements 3 and 5 are bisected at (3, 4) before element 2 at (2, 3)).
TEST(BisectionExact, TwoTetrahedraAcrossAFace) {
    Mesh m(3, 5, 2, 6);
    m.AddVertex(0, 0, 0), m.AddVertex(3, 0, 0), m.AddVertex(0, 2, 0), m.AddVertex(0, 0, 1);
    // This vertex makes (1, 2) the longest edge of the second tetrahedron as well, so the first
    // bisection serves both. On its face (2, 3, 4) the longest edge is (3, 4), with squared length
    // 8.25 against 6.25 and 5, and this is what delays the split at (2, 3).
    m.AddVertex(2, 2, 1.5);
    m.AddTet(0, 1, 2, 3);
    m.AddTet(1, 2, 3, 4);
    m.AddBdrTriangle(0, 3, 2, 1), m.AddBdrTriangle(0, 1, 3, 2), m.AddBdrTriangle(0, 2, 1, 3);
    m.AddBdrTriangle(2, 3, 4, 4), m.AddBdrTriangle(1, 4, 3, 5), m.AddBdrTriangle(1, 2, 4, 6);
    m.FinalizeTopology();
    m.Finalize();
    // Checks that finalizing left order and orientation of the boundary triangles as entered. The
    // expected lists after refinement are derived from these, so a change here would make them all
    // meaningless.
    ASSERT_EQ(BoundaryLists(m),
              (Lists{{0, 3, 2, 1}, {0, 1, 3, 2}, {0, 2, 1, 3}, {2, 3, 4, 4}, {1, 4, 3, 5}, {1, 2, 4, 6}}));
    m.GeneralRefinement(Array<int>({0, 1}));
    // The two tetrahedra have 6 + 6 - 3 = 9 distinct edges, as the shared face counts once, and 5
    // + 9 = 14 vertices. Vertex 8, the midpoint of (3, 4), comes before vertex 9, the midpoint of
    // (2, 3), because of the closure.
    EXPECT_EQ(Vertices(m), (std::vector<std::array<double, 3>>{{0, 0, 0},
                                                               {3, 0, 0},
                                                               {0, 2, 0},
                                                               {0, 0, 1},
                                                               {2, 2, 1.5},
                                                               {1.5, 1, 0},
                                                               {1.5, 0, 0.5},
                                                               {1.5, 0, 0},
                                                               {1, 1, 1.25},
                                                               {0, 1, 0.5},
                                                               {0, 1, 0},
                                                               {0, 0, 0.5},
                                                               {2.5, 1, 0.75},
                                                               {1, 2, 0.75}}));
    EXPECT_EQ(ElementLists(m), (Lists{{0, 7, 5, 6},
                                      {1, 5, 6, 12},
                                      {0, 5, 10, 9},
                                      {5, 2, 9, 8},
                                      {0, 6, 5, 11},
                                      {6, 5, 3, 8},
                                      {7, 1, 5, 6},
                                      {5, 2, 8, 13},
                                      {6, 5, 8, 4},
                                      {0, 5, 9, 11},
                                      {5, 9, 3, 8},
                                      {10, 5, 2, 9},
                                      {11, 6, 5, 3},
                                      {11, 5, 9, 3},
                                      {12, 5, 6, 4},
                                      {5, 13, 8, 4}}));
    struct Marks {
        P ref;
        std::array<P, 4> faces;
    };
    // Neighbours must agree on the face between them or they would later cut it differently.
    // Elements 1 and 6 meet in (1, 5, 6) on the old shared face, and both mark (1, 5) there:
    // element 1 in entry 3, element 6 in entry 0.
    const Marks expect[16] = {
        {{0, 6}, {P{5, 6}, P{0, 6}, P{0, 6}, P{0, 5}}},  {{1, 5}, {P{5, 12}, P{1, 6}, P{1, 5}, P{1, 5}}},
        {{0, 9}, {P{5, 9}, P{0, 9}, P{0, 9}, P{0, 5}}},  {{2, 5}, {P{2, 8}, P{5, 9}, P{2, 5}, P{2, 5}}},
        {{0, 6}, {P{5, 6}, P{0, 5}, P{0, 6}, P{0, 6}}},  {{3, 5}, {P{3, 5}, P{3, 6}, P{5, 8}, P{3, 5}}},
        {{1, 5}, {P{1, 5}, P{5, 6}, P{1, 6}, P{1, 5}}},  {{2, 5}, {P{2, 8}, P{5, 13}, P{2, 5}, P{2, 5}}},
        {{4, 5}, {P{4, 5}, P{4, 6}, P{4, 5}, P{5, 8}}},  {{0, 9}, {P{5, 9}, P{0, 9}, P{0, 5}, P{0, 9}}},
        {{3, 5}, {P{3, 8}, P{3, 5}, P{5, 9}, P{3, 5}}},  {{2, 5}, {P{2, 5}, P{2, 9}, P{5, 9}, P{2, 5}}},
        {{3, 5}, {P{3, 5}, P{3, 5}, P{3, 6}, P{5, 6}}},  {{3, 5}, {P{3, 5}, P{3, 9}, P{3, 5}, P{5, 9}}},
        {{4, 5}, {P{4, 5}, P{4, 6}, P{4, 5}, P{5, 12}}}, {{4, 5}, {P{4, 8}, P{4, 5}, P{4, 5}, P{5, 13}}},
    };
    BisectionMarks mk;
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(m.GetBisectionMarks(i, mk));
        EXPECT_EQ(mk.refinement_edge, expect[i].ref) << "element " << i;
        EXPECT_EQ(mk.face_edges, expect[i].faces) << "element " << i;
        EXPECT_FALSE(mk.flagged) << "element " << i;
    }
    // Six outer triangles give 24 entries. The shared face (1, 2, 3) is interior, so none of its
    // four parts may appear here.
    EXPECT_EQ(
        BoundaryLists(m),
        (Lists{{0, 11, 9, 1}, {0, 7, 6, 2},  {0, 10, 5, 3}, {2, 9, 8, 4},  {1, 12, 6, 5}, {1, 5, 12, 6},
               {0, 5, 7, 3},  {5, 2, 13, 6}, {0, 6, 11, 2}, {6, 4, 8, 5},  {7, 1, 6, 2},  {7, 5, 1, 3},
               {2, 8, 13, 4}, {6, 8, 3, 5},  {0, 9, 10, 1}, {9, 3, 8, 4},  {10, 2, 5, 3}, {10, 9, 2, 1},
               {11, 3, 9, 1}, {11, 6, 3, 2}, {12, 4, 6, 5}, {12, 5, 4, 6}, {5, 13, 4, 6}, {13, 8, 4, 4}}));
    // Both tetrahedra end with eight descendants each, so the closure added no bisections beyond
    // those the list already asks for.
    const std::vector<int> parents = {0, 1, 0, 1, 0, 1, 0, 1, 1, 0, 1, 0, 0, 0, 1, 1};
    const CoarseFineTransformations& cf = m.GetRefinementTransforms();
    ASSERT_EQ(cf.embeddings.Size(), 16);
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(cf.embeddings[k].parent, parents[k]) << "element " << k;
}

// Three tetrahedra: the two above plus one beyond the face (0, 1, 3), all listed. Refining the
// first splits the edges it shares with both neighbours; the third's closure reaches back into the
// first (edge (0, 3) waits for (0, 5)).
TEST(BisectionExact, ThreeTetrahedraAroundOne) {
    Mesh m(3, 6, 3, 8);
    m.AddVertex(0, 0, 0), m.AddVertex(3, 0, 0), m.AddVertex(0, 2, 0), m.AddVertex(0, 0, 1);
    // Vertex 5 gives the third tetrahedron the refinement edge (1, 3). On its face (0, 3, 5) the
    // longest edge is (0, 5), with squared length 3.8125 against 3.3125 and 1, which is why (0, 3)
    // has to wait.
    m.AddVertex(2, 2, 1.5), m.AddVertex(1, -1.5, 0.75);
    m.AddTet(0, 1, 2, 3);
    m.AddTet(1, 2, 3, 4);
    m.AddTet(0, 1, 3, 5);
    m.AddBdrTriangle(0, 3, 2, 1), m.AddBdrTriangle(0, 2, 1, 2), m.AddBdrTriangle(2, 3, 4, 3);
    m.AddBdrTriangle(1, 4, 3, 4), m.AddBdrTriangle(1, 2, 4, 5), m.AddBdrTriangle(1, 3, 5, 6);
    m.AddBdrTriangle(0, 5, 3, 7), m.AddBdrTriangle(0, 1, 5, 8);
    m.FinalizeTopology();
    m.Finalize();
    ASSERT_EQ(BoundaryLists(m), (Lists{{0, 3, 2, 1},
                                       {0, 2, 1, 2},
                                       {2, 3, 4, 3},
                                       {1, 4, 3, 4},
                                       {1, 2, 4, 5},
                                       {1, 3, 5, 6},
                                       {0, 5, 3, 7},
                                       {0, 1, 5, 8}}));
    // Element 2 is listed first, but the first new vertex is the midpoint of (1, 2), an edge that
    // element 2 does not have.
    m.GeneralRefinement(Array<int>({2, 0, 1}));
    // The 6 + 3 + 3 = 12 distinct edges are each split once, giving 18 vertices. Vertex 12, the
    // midpoint of (0, 5), precedes vertex 13, the midpoint of (0, 3), which shows the third
    // tetrahedron being bisected to make way for the first.
    EXPECT_EQ(Vertices(m), (std::vector<std::array<double, 3>>{{0, 0, 0},
                                                               {3, 0, 0},
                                                               {0, 2, 0},
                                                               {0, 0, 1},
                                                               {2, 2, 1.5},
                                                               {1, -1.5, 0.75},
                                                               {1.5, 1, 0},
                                                               {1.5, 0, 0.5},
                                                               {1.5, 0, 0},
                                                               {1, 1, 1.25},
                                                               {0, 1, 0.5},
                                                               {0, 1, 0},
                                                               {0.5, -0.75, 0.375},
                                                               {0, 0, 0.5},
                                                               {2.5, 1, 0.75},
                                                               {1, 2, 0.75},
                                                               {2, -0.75, 0.375},
                                                               {0.5, -0.75, 0.875}}));
    EXPECT_EQ(ElementLists(m),
              (Lists{{0, 8, 6, 7},  {1, 6, 7, 14},  {0, 8, 7, 12},  {0, 6, 11, 10}, {6, 2, 10, 9},
                     {0, 7, 6, 13}, {7, 6, 3, 9},   {0, 7, 13, 12}, {8, 1, 6, 7},   {8, 1, 7, 16},
                     {6, 2, 9, 15}, {7, 6, 9, 4},   {0, 6, 10, 13}, {6, 10, 3, 9},  {11, 6, 2, 10},
                     {12, 8, 7, 5}, {12, 7, 3, 17}, {13, 7, 6, 3},  {13, 7, 3, 12}, {13, 6, 10, 3},
                     {14, 6, 7, 4}, {6, 15, 9, 4},  {8, 16, 7, 5},  {12, 7, 17, 5}}));
    struct Marks {
        P ref;
        std::array<P, 4> faces;
    };
    // The agreement across the old face (0, 1, 3) can be read off here: elements 0 and 2 share (0,
    // 8, 7), and both mark (0, 7) on it, in entries 2 and 3.
    const Marks expect[24] = {
        {{0, 7}, {P{6, 7}, P{0, 7}, P{0, 7}, P{0, 6}}},
        {{1, 6}, {P{6, 14}, P{1, 7}, P{1, 6}, P{1, 6}}},
        {{0, 7}, {P{7, 12}, P{0, 7}, P{0, 8}, P{0, 7}}},
        {{0, 10}, {P{6, 10}, P{0, 10}, P{0, 10}, P{0, 6}}},
        {{2, 6}, {P{2, 9}, P{6, 10}, P{2, 6}, P{2, 6}}},
        {{0, 7}, {P{6, 7}, P{0, 6}, P{0, 7}, P{0, 7}}},
        {{3, 6}, {P{3, 6}, P{3, 7}, P{6, 9}, P{3, 6}}},
        {{0, 7}, {P{7, 13}, P{0, 12}, P{0, 7}, P{0, 7}}},
        {{1, 6}, {P{1, 6}, P{6, 7}, P{1, 7}, P{1, 6}}},
        {{1, 7}, {P{1, 7}, P{7, 16}, P{1, 8}, P{1, 7}}},
        {{2, 6}, {P{2, 9}, P{6, 15}, P{2, 6}, P{2, 6}}},
        {{4, 6}, {P{4, 6}, P{4, 7}, P{4, 6}, P{6, 9}}},
        {{0, 10}, {P{6, 10}, P{0, 10}, P{0, 6}, P{0, 10}}},
        {{3, 6}, {P{3, 9}, P{3, 6}, P{6, 10}, P{3, 6}}},
        {{2, 6}, {P{2, 6}, P{2, 10}, P{6, 10}, P{2, 6}}},
        {{5, 7}, {P{5, 7}, P{5, 7}, P{5, 8}, P{7, 12}}},
        {{3, 7}, {P{3, 7}, P{3, 12}, P{7, 17}, P{3, 7}}},
        {{3, 6}, {P{3, 6}, P{3, 6}, P{3, 7}, P{6, 7}}},
        {{3, 7}, {P{3, 7}, P{3, 12}, P{7, 13}, P{3, 7}}},
        {{3, 6}, {P{3, 6}, P{3, 10}, P{3, 6}, P{6, 10}}},
        {{4, 6}, {P{4, 6}, P{4, 7}, P{4, 6}, P{6, 14}}},
        {{4, 6}, {P{4, 9}, P{4, 6}, P{4, 6}, P{6, 15}}},
        {{5, 7}, {P{5, 7}, P{5, 7}, P{5, 8}, P{7, 16}}},
        {{5, 7}, {P{5, 7}, P{5, 12}, P{5, 7}, P{7, 17}}},
    };
    BisectionMarks mk;
    for (int i = 0; i < 24; ++i) {
        ASSERT_TRUE(m.GetBisectionMarks(i, mk));
        EXPECT_EQ(mk.refinement_edge, expect[i].ref) << "element " << i;
        EXPECT_EQ(mk.face_edges, expect[i].faces) << "element " << i;
        EXPECT_FALSE(mk.flagged) << "element " << i;
    }
    // Three tetrahedra have 12 faces, of which two pairs coincide inside. The remaining 8 are cut
    // into four each, 32 entries.
    EXPECT_EQ(
        BoundaryLists(m),
        (Lists{{0, 13, 10, 1}, {0, 11, 6, 2},  {2, 10, 9, 3},  {1, 14, 7, 4}, {1, 6, 14, 5},  {1, 7, 16, 6},
               {0, 12, 13, 7}, {0, 8, 12, 8},  {0, 6, 8, 2},   {6, 2, 15, 5}, {7, 4, 9, 4},   {7, 3, 17, 6},
               {8, 1, 16, 8},  {8, 6, 1, 2},   {2, 9, 15, 3},  {7, 9, 3, 4},  {0, 10, 11, 1}, {10, 3, 9, 3},
               {11, 2, 6, 2},  {11, 10, 2, 1}, {12, 5, 17, 7}, {12, 8, 5, 8}, {13, 3, 10, 1}, {13, 12, 3, 7},
               {14, 4, 7, 4},  {14, 6, 4, 5},  {6, 15, 4, 5},  {15, 9, 4, 3}, {16, 7, 5, 6},  {8, 16, 5, 8},
               {7, 17, 5, 6},  {12, 17, 3, 7}}));
    // Slots 0 to 2 keep the first child of the element that held them, so the table starts 0, 1,
    // 2; each parent occurs eight times among the 24.
    const std::vector<int> parents = {0, 1, 2, 0, 1, 0, 1, 2, 0, 2, 1, 1, 0, 1, 0, 2, 2, 0, 2, 0, 1, 1, 2, 2};
    const CoarseFineTransformations& cf = m.GetRefinementTransforms();
    ASSERT_EQ(cf.embeddings.Size(), 24);
    for (int k = 0; k < 24; ++k)
        EXPECT_EQ(cf.embeddings[k].parent, parents[k]) << "element " << k;
}
