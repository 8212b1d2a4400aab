/*
 * Exercises loading from files: what is printed, which numbering, nodes and boundary sets result,
 * and what remains after a failed load. Many tests read the same file directly into a plain mesh
 * and use it as the reference for the loaded one. The simulation's domain builds its mesh on the
 * first load and swaps later ones into the same object, so the order of loads within a test
 * matters. The rest covers non-conforming refinement, time stamps and the checks for inverted or
 * non-finite elements.
 */
#include "Core/Common/tests/LogCapture.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/CheckMesh.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <set>

namespace {

using namespace meshtest;

// Reordering and refining must not change this sum, which makes it a cheap check that no cell or
// curved node was lost.
double volume(fem::Mesh& m) {
    double v = 0.0;
    for (int e = 0; e < m.GetNE(); ++e)
        v += m.GetElementVolume(e);
    return v;
}

// Builds the expected line from a mesh read without the loader. It always says "Conforming", so it
// suits only loads without hanging nodes.
std::string summaryOf(fem::Mesh& m, int order) {
    return fmt::format("Mesh: Elements({}) Vertices({}) Edges({}) Faces({}) Order({}) Conforming\n",
                       m.GetNE(), m.GetNV(), m.GetNEdges(), m.GetNumFaces(), order);
}

struct Fixture {
    const char* file;
    int order;
};

TEST(Mesh, GmshFilesLoadWithTheirSummaryAndHilbertKeepsTheVolume) {
    const Fixture fixtures[] = {{"box3d_msh22.msh", 1},        {"box3d_msh22_bin.msh", 1},
                                {"box3d_msh41.msh", 1},        {"box3d_msh41_bin.msh", 1},
                                {"box3d_o2_msh22_bin.msh", 2}, {"box3d_o2_msh41.msh", 2},
                                {"hex3d_msh22.msh", 1},        {"hex3d_msh41_bin.msh", 1},
                                {"hex3d_o2_msh22_bin.msh", 2}, {"hex3d_o2_msh41.msh", 2}};
    // The first load builds the mesh, every later one swaps the new file in.
    Simulation simulation("mesh-test");
    for (const Fixture& f : fixtures) {
        // Read anew for each file and left in file order, so the expected counts do not depend on
        // the loader's ordering.
        fem::Mesh bare(gmshFixture(f.file));
        for (MeshOrdering ordering : {MeshOrdering::NONE, MeshOrdering::HILBERT, MeshOrdering::GECKO}) {
            // The summary is a DEFAULT line: read at that level whatever earlier tests left.
            const std::string out = logcapture::capturedAt(
                Verbosity::DEFAULT, [&] { simulation.getDomain()->loadMesh(gmshFixture(f.file), ordering); });
            // The whole output is compared, so an extra warning fails the test just as a wrong
            // count does.
            EXPECT_EQ(out, summaryOf(bare, f.order)) << f.file;
            fem::Mesh& loaded = *simulation.getMesh()->getParMesh();
            EXPECT_NEAR(volume(loaded), volume(bare), 1e-12) << f.file;
            EXPECT_EQ(loaded.GetNE(), bare.GetNE());
            // This holds for first-order files too, and the next line relies on it to ask for the
            // order of the geometry.
            ASSERT_NE(loaded.GetNodes(), nullptr) << "loaded meshes always carry nodes";
            EXPECT_EQ(loaded.GetNodalFESpace()->GetMaxElementOrder(), f.order);
            EXPECT_EQ(simulation.getMesh()->GetTotalNumberCells(), simulation.getMesh()->GetNumberCells());
        }
    }
}

// The loader builds the topology once where the reader left it; the mesh must be the one the earlier
// sequence (topology built again before and after the nodes) gave: same numbering of edges and faces,
// same face neighbours and orientations, same boundary faces, nodes and bisection marks.
void expectSameMesh(const fem::Mesh& a, const fem::Mesh& b, const std::string& what) {
    // The counts are asserted first because every loop below uses the sizes of `a` to index both
    // meshes. A failed assertion leaves only this helper, so the calling test goes on with its
    // next file.
    ASSERT_EQ(a.GetNV(), b.GetNV()) << what;
    ASSERT_EQ(a.GetNE(), b.GetNE()) << what;
    ASSERT_EQ(a.GetNBE(), b.GetNBE()) << what;
    ASSERT_EQ(a.GetNEdges(), b.GetNEdges()) << what;
    ASSERT_EQ(a.GetNumFaces(), b.GetNumFaces()) << what;
    fem::Array<int> x, y, ox, oy;
    for (int e = 0; e < a.GetNE(); ++e) {
        a.GetElementVertices(e, x);
        b.GetElementVertices(e, y);
        ASSERT_EQ(std::vector<int>(x.begin(), x.end()), std::vector<int>(y.begin(), y.end())) << what << e;
        ASSERT_EQ(a.GetAttribute(e), b.GetAttribute(e)) << what;
        // The second array holds orientations. Equal edge numbers with other signs would still
        // change the meaning of edge-based dofs, so both arrays must agree.
        a.GetElementEdges(e, x, ox);
        b.GetElementEdges(e, y, oy);
        ASSERT_EQ(std::vector<int>(x.begin(), x.end()), std::vector<int>(y.begin(), y.end())) << what << e;
        ASSERT_EQ(std::vector<int>(ox.begin(), ox.end()), std::vector<int>(oy.begin(), oy.end())) << what;
        a.GetElementFaces(e, x, ox);
        b.GetElementFaces(e, y, oy);
        ASSERT_EQ(std::vector<int>(x.begin(), x.end()), std::vector<int>(y.begin(), y.end())) << what << e;
        ASSERT_EQ(std::vector<int>(ox.begin(), ox.end()), std::vector<int>(oy.begin(), oy.end())) << what;
        fem::BisectionMarks ma, mb;
        // The return values are compared before the marks themselves, so both meshes must agree on
        // the result for the element before its refinement edge is looked at.
        ASSERT_EQ(a.GetBisectionMarks(e, ma), b.GetBisectionMarks(e, mb)) << what;
        EXPECT_EQ(ma.refinement_edge, mb.refinement_edge) << what << e;
        EXPECT_EQ(ma.face_edges, mb.face_edges) << what << e;
    }
    for (int f = 0; f < a.GetNumFaces(); ++f) {
        int a1, a2, b1, b2;
        a.GetFaceElements(f, &a1, &a2);
        b.GetFaceElements(f, &b1, &b2);
        ASSERT_EQ(std::pair(a1, a2), std::pair(b1, b2)) << what << " face " << f;
        // The variables are reused: they held the neighbouring elements and now hold the codes for
        // local face and orientation on each side.
        a.GetFaceInfos(f, &a1, &a2);
        b.GetFaceInfos(f, &b1, &b2);
        ASSERT_EQ(std::pair(a1, a2), std::pair(b1, b2)) << what << " face " << f;
    }
    for (int k = 0; k < a.GetNBE(); ++k) {
        a.GetBdrElementVertices(k, x);
        b.GetBdrElementVertices(k, y);
        ASSERT_EQ(std::vector<int>(x.begin(), x.end()), std::vector<int>(y.begin(), y.end())) << what << k;
        ASSERT_EQ(a.GetBdrAttribute(k), b.GetBdrAttribute(k)) << what;
        ASSERT_EQ(a.GetBdrElementFaceIndex(k), b.GetBdrElementFaceIndex(k)) << what;
    }
    ASSERT_NE(a.GetNodes(), nullptr);
    ASSERT_NE(b.GetNodes(), nullptr);
    ASSERT_EQ(a.GetNodes()->Size(), b.GetNodes()->Size()) << what;
    // Equality is exact, without a tolerance: both meshes start from the same file, and a
    // different order of nodes would show here.
    for (int i = 0; i < a.GetNodes()->Size(); ++i)
        ASSERT_EQ((*a.GetNodes())(i), (*b.GetNodes())(i)) << what << " node value " << i;
}

TEST(Mesh, LoadedMeshEqualsTheMeshOfTheFullRebuildSequence) {
    Simulation simulation("mesh-test");
    // mixed3d: hexahedra beside prisms, every boundary face without a group (the boundary elements
    // are made by the loader); skin3d: one group over the whole boundary.
    for (const char* file : {"box3d_msh22.msh", "box3d_o2_msh41.msh", "hex3d_msh41_bin.msh",
                             "hex3d_o2_msh22_bin.msh", "mixed3d_msh41.msh", "skin3d_msh41_bin.msh"}) {
        for (MeshOrdering ordering : {MeshOrdering::NONE, MeshOrdering::HILBERT}) {
            testing::internal::CaptureStdout();
            // Built directly and not through a simulation, so each file takes the path of a first
            // load and no earlier mesh can influence it.
            const Mesh loaded(gmshFixture(file), {}, {}, Mesh::NonConformingOption::defaultOption(), ordering,
                              Partitioning::Balanced);
            testing::internal::GetCapturedStdout();
            fem::Mesh earlier(gmshFixture(file), 0, 1, true);
            if (ordering == MeshOrdering::HILBERT) {
                // The reference must be reordered in the same way, and before its topology is
                // built, so that edges and faces are numbered from the new element order.
                fem::Array<int> order;
                earlier.GetHilbertElementOrdering(order);
                earlier.ReorderElements(order, true);
            }
            earlier.FinalizeTopology(true);
            earlier.Finalize(true, true);
            // The nodes are added between the two topology builds. That repetition is the sequence
            // whose result the loader has to reproduce with a single build.
            earlier.EnsureNodes();
            earlier.FinalizeTopology(true);
            earlier.Finalize(false, false);
            expectSameMesh(*loaded.getParMesh(), earlier, std::string(file) + " ");
        }
    }
}

TEST(Mesh, GeckoOrderingIsNamedInTheDebugLog) {
    Machine machine(false, Verbosity::DEBUG);
    // The message appears only at debug level, so the logger is recreated at that level before the
    // load.
    Logger::createInstance(true, Verbosity::DEBUG);
    Simulation simulation("mesh-test");
    testing::internal::CaptureStdout();
    simulation.getDomain()->loadMesh(gmshFixture("hex3d_msh41.msh"), MeshOrdering::GECKO);
    const std::string out = testing::internal::GetCapturedStdout();
    // The normal level is put back before the expectation, so that a failing check does not leave
    // later tests with debug output.
    Logger::createInstance(true, Verbosity::DEFAULT);
    EXPECT_NE(out.find("[DEBUG] Mesh: GECKO ordering uses the reverse Cuthill-McKee"), std::string::npos)
        << out;
}

TEST(Mesh, ReloadedCurvedSphereKeepsItsVolume) {
    const std::string sphere = meshFixture("sphere_o2_msh41.msh");
    fem::Mesh bare(sphere);
    // The name refers to the mesh, not to the ball: this is the volume of the curved mesh as read.
    // The true ball has about 4.18879, and the coarse mesh has to come within 0.02 of it.
    const double exact = volume(bare);
    EXPECT_NEAR(exact, 4.0 / 3.0 * M_PI, 2e-2); // second-order geometry of a coarse ball
    Simulation simulation("mesh-test");
    testing::internal::CaptureStdout();
    simulation.getDomain()->loadMesh(sphere, MeshOrdering::HILBERT);
    EXPECT_NEAR(volume(*simulation.getMesh()->getParMesh()), exact, 1e-10);
    // The same file again: the first load built the mesh and this one takes the swap path. If the
    // curved nodes were lost on the way, the cells would become straight and the volume would
    // drop.
    simulation.getDomain()->loadMesh(sphere, MeshOrdering::HILBERT);
    testing::internal::GetCapturedStdout();
    fem::Mesh& reloaded = *simulation.getMesh()->getParMesh();
    EXPECT_NEAR(volume(reloaded), exact, 1e-10);
    EXPECT_EQ(reloaded.GetNodalFESpace()->GetMaxElementOrder(), 2);
}

TEST(Mesh, SwapKeepsTheObjectRenewsTheStampAndCopiesBoundarySets) {
    ScratchDir dir;
    fem::Mesh named = box(2, 2, 2);
    named.bdr_attribute_sets.CreateAttributeSet("bottom");
    named.bdr_attribute_sets.AddToAttributeSet("bottom", 1);
    const std::string first = save(named, dir, "named.mesh");
    const std::string plain = save(box(3, 1, 1, true), dir, "plain.mesh");
    Simulation simulation("mesh-test");
    testing::internal::CaptureStdout();
    simulation.getDomain()->loadMesh(first, MeshOrdering::NONE);
    Mesh* mesh = simulation.getMesh();
    fem::Mesh* address = mesh->getParMesh();
    // A copy of the stamp is kept, because the mesh object itself survives the swap and carries
    // the new stamp afterwards.
    const TimeStamp before = mesh->getTimeStamp();
    simulation.getDomain()->loadMesh(plain, MeshOrdering::NONE);
    testing::internal::GetCapturedStdout();
    // Both the wrapper and the mesh inside it must stay at their addresses, since holders of
    // either pointer are not told to fetch it again.
    EXPECT_EQ(simulation.getMesh(), mesh);
    EXPECT_EQ(mesh->getParMesh(), address);
    EXPECT_GT(mesh->getTimeStamp().value(), before.value());
    // Three cubes split into six tetrahedra each give 18 cells.
    EXPECT_EQ(mesh->GetNumberCells(), 3 * 6);
    // The second file defines no sets, so "bottom" can only come from the mesh that was replaced.
    ASSERT_TRUE(address->bdr_attribute_sets.AttributeSetExists("bottom"));
    EXPECT_EQ(address->bdr_attribute_sets.GetAttributeSet("bottom")[0], 1);

    const TimeStamp scaled = mesh->getTimeStamp();
    // A factor of 1 moves no vertex, yet the stamp must advance: every call to scale counts as a
    // change.
    mesh->scale(1.0);
    EXPECT_GT(mesh->getTimeStamp().value(), scaled.value());
    mesh->scale(2.0);
    // Doubling all lengths multiplies the unit volume by 2 * 2 * 2 = 8.
    EXPECT_NEAR(volume(*address), 8.0, 1e-12);
}

TEST(Mesh, UnreadableFilesFailClearlyAndLeaveTheDomainAsItWas) {
    ScratchDir dir;
    const std::string good = save(box(1, 1, 1), dir, "good.mesh");
    std::ofstream(dir.file("empty.msh")).close();
    std::ofstream(dir.file("garbage.msh")) << "this is not a mesh\n";
    struct Case {
        std::string path;
        std::string expected;
    };
    // Each path comes with a piece of text its error must contain. For the unreadable content that
    // piece is the file's own name. The device has to be refused by its type, because reading it
    // would not come to an end.
    const Case cases[] = {{dir.file("missing.msh"), "does not exist"},
                          {dir.path.string(), "is a directory"},
                          {dir.file("empty.msh"), "is empty"},
                          {"/dev/zero", "is a character device"},
                          {dir.file("garbage.msh"), "garbage.msh"}};
    Simulation simulation("mesh-test");
    for (const Case& c : cases) {
        EXPECT_FALSE(simulation.getDomain()->hasMesh());
        try {
            simulation.getDomain()->loadMesh(c.path, MeshOrdering::NONE);
            // A non-fatal failure is recorded here, so that the remaining cases still run.
            ADD_FAILURE() << c.path;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
        // A failed first load must not leave its path behind, or the domain would name a file
        // whose mesh it does not hold.
        EXPECT_EQ(simulation.getDomain()->getMeshPath(), "");
    }
    testing::internal::CaptureStdout();
    simulation.getDomain()->loadMesh(good, MeshOrdering::NONE);
    testing::internal::GetCapturedStdout();
    // The same failures are repeated with a mesh in place: path and cell count must still be those
    // of the good file, so the old mesh may not be given up before the new one has been read.
    for (const Case& c : cases) {
        EXPECT_ANY_THROW(simulation.getDomain()->loadMesh(c.path, MeshOrdering::NONE)) << c.path;
        EXPECT_EQ(simulation.getDomain()->getMeshPath(), good);
        EXPECT_EQ(simulation.getMesh()->GetNumberCells(), 1);
    }
}

TEST(Mesh, NonConformingOptionGivesHangingNodeRefinement) {
    ScratchDir dir;
    struct Case {
        bool tets, nonconforming, simplices;
        bool expectNonconforming;
    };
    // The last column is true when the non-conforming flag is set and the cells are hexahedra or
    // the flag for simplices is set as well. The third row shows the difference: tetrahedra with
    // only the first flag stay conforming.
    const Case cases[] = {{false, false, false, false},
                          {false, true, false, true},
                          {true, true, false, false},
                          {true, true, true, true},
                          {false, true, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(
            fmt::format("tets {} nonconforming {} simplices {}", c.tets, c.nonconforming, c.simplices));
        const std::string path = save(box(2, 2, 2, c.tets), dir, c.tets ? "tets.mesh" : "hexes.mesh");
        Mesh::NonConformingOption option;
        option.is_nonconforming = c.nonconforming;
        option.simplicies_nonconforming = c.simplices;
        testing::internal::CaptureStdout();
        Mesh mesh(path, {}, {}, option, MeshOrdering::HILBERT, Partitioning::Balanced);
        const std::string out = testing::internal::GetCapturedStdout();
        fem::Mesh& m = *mesh.getParMesh();
        EXPECT_EQ(m.Nonconforming(), c.expectNonconforming);
        // The leading bracket closes the order entry of the summary line, so the word is looked
        // for at its place there and not anywhere in the output.
        EXPECT_NE(out.find(c.expectNonconforming ? ") Nonconforming" : ") Conforming"), std::string::npos)
            << out;

        // Refining one cell: a non-conforming mesh (and any hexahedral one, which cannot be refined
        // conformingly) keeps its other cells and leaves hanging dofs, which the space's true dofs do not
        // count; conforming tetrahedra close the refinement by bisection.
        const int before = m.GetNE();
        fem::Array<int> marks;
        marks.Append(0);
        m.GeneralRefinement(marks, -1, 0);
        fem::H1_FECollection fec(1, 3);
        fem::FiniteElementSpace space(&m, &fec);
        if (c.expectNonconforming || !c.tets) {
            // One cell becomes eight, a gain of seven: 8 hexahedra turn into 15, and 48 tetrahedra
            // into 55.
            EXPECT_EQ(m.GetNE(), before + 7);
            EXPECT_LT(space.GetTrueVSize(), space.GetVSize());
        } else {
            // Without hanging nodes no dof is constrained, so both sizes agree. The cell count is
            // not checked here, because it depends on how far the bisection spreads to neighbours.
            EXPECT_EQ(space.GetTrueVSize(), space.GetVSize());
        }
        EXPECT_NEAR(volume(m), 1.0, 1e-12);
    }
}

TEST(TimeStamp, ValuesAreFreshAndIncreasing) {
    const TimeStamp a = TimeStamp::next();
    const TimeStamp b = TimeStamp::next();
    // Zero is not a value that is handed out, and the strict increase is what lets the swap test
    // detect a change by comparing stamps.
    EXPECT_GE(a.value(), 1u);
    EXPECT_GT(b.value(), a.value());
}

TEST(CheckMesh, EffectiveOrderOfStraightAndCurvedElements) {
    fem::Mesh tets = box(2, 2, 2, true);
    tets.EnsureNodes();
    for (int e = 0; e < tets.GetNE(); ++e)
        EXPECT_EQ(ostrel::cachedEffectiveOrderW(tets, e), 0);

    fem::Mesh hexes = box(2, 2, 2);
    hexes.SetCurvature(2);
    for (int e = 0; e < hexes.GetNE(); ++e)
        EXPECT_EQ(ostrel::cachedEffectiveOrderW(hexes, e), 2) << "straight second-order hexahedra";

    // Bend one element's nodes by 2 % of its size: it takes the transformation's own weight order.
    fem::GridFunction& nodes = *hexes.GetNodes();
    // The shift is at most 0.01 per coordinate, against cells 0.5 wide. Using a sine of the index
    // gives irregular but repeatable values.
    for (int i = 0; i < nodes.Size(); ++i)
        nodes(i) += 0.01 * std::sin(7.0 * i);
    // The order of every cell was already asked for above, so the mesh has to be told that its
    // nodes moved before the next query, or an answer for the straight shape could be given again.
    hexes.NodesUpdated();
    fem::IsoparametricTransformation T;
    hexes.GetElementTransformation(0, &T);
    EXPECT_EQ(ostrel::cachedEffectiveOrderW(hexes, 0), T.OrderW());
    // Without this the check above would prove nothing, since a value of 2 is also the answer for
    // the straight cell.
    EXPECT_NE(T.OrderW(), 2);
}

TEST(CheckMesh, InvertedElementsWarnAndNonFiniteGeometryStopsTheLoad) {
    fem::Mesh m(3, 5, 2, 0, 3);
    const double pts[5][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, -1}};
    // The first four points span a regular corner tetrahedron, and the fifth mirrors its tip to z
    // = -1. With the same base order the second cell has a determinant of -1 and a volume of -1/6.
    for (auto& p : pts)
        m.AddVertex(p);
    m.AddTet(0, 1, 2, 3);
    m.AddTet(0, 1, 2, 4); // negative volume
    m.FinalizeTopology(true);
    m.Finalize(false, false);
    testing::internal::CaptureStdout();
    CheckMesh::checkCurvedElementJacobians(m);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("INVERTED MESH ELEMENTS DETECTED"), std::string::npos) << out;
    EXPECT_NE(out.find("Inverted element count : 1"), std::string::npos);
    EXPECT_NE(out.find("worst local cell       : 1"), std::string::npos);
    // Inversion alone leads to a warning; the coordinates are finite, so the strict check lets the
    // mesh pass.
    EXPECT_NO_THROW(CheckMesh::validateFiniteGeometry(m));
    // The one-pass check of a load says the same.
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(CheckMesh::checkLoadedMesh(m));
    // The text must be identical to the separate check's output, not just contain the same
    // heading.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), out);

    // Vertex 3 is used only by the first tetrahedron, which is why the message below must count
    // exactly one element.
    m.GetVertex(3)[2] = std::nan("");
    m.NodesUpdated();
    std::string separate;
    try {
        CheckMesh::validateFiniteGeometry(m);
        FAIL();
    } catch (const std::runtime_error& e) {
        separate = e.what();
        // Searching backwards from position 0 can match only at the start, so this tests the
        // beginning of the message and leaves the rest open.
        EXPECT_EQ(separate.rfind("Mesh validation failed: 1 element(s) and", 0), 0u) << separate;
    }
    testing::internal::CaptureStdout();
    try {
        CheckMesh::checkLoadedMesh(m);
        ADD_FAILURE() << "a non-finite element passed the check of a load";
    } catch (const std::runtime_error& e) {
        // The combined check must fail with the same full message. The comparison is with a
        // std::string, so it goes by content and not by pointer.
        EXPECT_EQ(e.what(), separate);
    }
    testing::internal::GetCapturedStdout();
}

} // namespace
