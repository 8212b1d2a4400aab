// Marked-edge bisection over rounds of random marking: the mesh stays conforming (no hanging vertex),
// listed elements are refined, volume and boundary measure per attribute are kept, shapes stay
// regular, neighbours agree on their marks, and fields of nested spaces transfer exactly; plus the
// refusals and no-ops.
#include "refinement_test_util.hpp"

#include "Fem/general/error.hpp"

#include <map>

using namespace fem;
using namespace fem::test;

namespace {

double Dot(const double* a, const double* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Smallest interior angle (triangles) or dihedral angle (tetrahedra) over the mesh, in degrees.
double MinAngle(const Mesh& m) {
    double amin = 180.0;
    for (int i = 0; i < m.GetNE(); ++i) {
        const int* v = m.GetElement(i)->GetVertices();
        const int n = m.GetElement(i)->GetNVertices();
        for (int a = 0; a < n; ++a)
            for (int b = a + 1; b < n; ++b) {
                // The angle at edge (a, b) between the directions to the other vertices, measured
                // perpendicular to the edge (tetrahedra) or at vertex a (triangles).
                const double* xa = m.GetVertex(v[a]);
                const double* xb = m.GetVertex(v[b]);
                std::vector<std::array<double, 3>> dirs;
                double e[3] = {xb[0] - xa[0], xb[1] - xa[1], xb[2] - xa[2]};
                for (int k = 0; k < n; ++k) {
                    if (k == a || k == b) continue;
                    const double* xk = m.GetVertex(v[k]);
                    double u[3] = {xk[0] - xa[0], xk[1] - xa[1], xk[2] - xa[2]};
                    if (n == 4) {
                        const double s = Dot(u, e) / Dot(e, e);
                        for (int c = 0; c < 3; ++c)
                            u[c] -= s * e[c];
                    }
                    dirs.push_back({u[0], u[1], u[2]});
                }
                if (n == 3) dirs.push_back({e[0], e[1], e[2]});
                const double c =
                    Dot(dirs[0].data(), dirs[1].data()) /
                    std::sqrt(Dot(dirs[0].data(), dirs[0].data()) * Dot(dirs[1].data(), dirs[1].data()));
                amin = std::min(amin, std::acos(std::clamp(c, -1.0, 1.0)) * 180.0 / M_PI);
            }
    }
    return amin;
}

double Volume(Mesh& m) {
    double v = 0.0;
    for (int i = 0; i < m.GetNE(); ++i)
        v += m.GetElementVolume(i);
    return v;
}

std::map<int, double> BoundaryMeasure(Mesh& m) {
    std::map<int, double> out;
    IsoparametricTransformation T;
    for (int b = 0; b < m.GetNBE(); ++b) {
        m.GetBdrElementTransformation(b, &T);
        const IntegrationRule& ir = IntRules.Get(m.GetBdrElementGeometry(b), 6);
        for (int q = 0; q < ir.GetNPoints(); ++q) {
            T.SetIntPoint(&ir.IntPoint(q));
            out[m.GetBdrAttribute(b)] += ir.IntPoint(q).weight * T.Weight();
        }
    }
    return out;
}

// No hanging vertex: every face is either shared by two elements or carries a boundary element (and
// no face carries two), and Euler's formula of a ball holds.
void ExpectConforming(Mesh& m) {
    std::vector<int> bdr_count(m.GetNFaces(), 0);
    for (int b = 0; b < m.GetNBE(); ++b)
        bdr_count[m.GetBdrElementFaceIndex(b)]++;
    int exterior = 0;
    for (int f = 0; f < m.GetNFaces(); ++f) {
        if (m.FaceIsInterior(f)) {
            EXPECT_EQ(bdr_count[f], 0) << "interior face " << f;
        } else {
            ++exterior;
            EXPECT_EQ(bdr_count[f], 1) << "exterior face " << f;
        }
    }
    EXPECT_EQ(exterior, m.GetNBE());
    const int euler = m.Dimension() == 2 ? m.GetNV() - m.GetNEdges() + m.GetNE()
                                         : m.GetNV() - m.GetNEdges() + m.GetNFaces() - m.GetNE();
    EXPECT_EQ(euler, 1);
}

// Tetrahedra: the refinement edge is marked on both faces containing it, and the two elements of an
// interior face mark the same edge on it.
void ExpectConsistentMarks(Mesh& m) {
    if (m.Dimension() != 3) return;
    auto local_face = [&](int e, const int* fv) {
        const int* v = m.GetElement(e)->GetVertices();
        for (int k = 0; k < 4; ++k)
            if (v[k] != fv[0] && v[k] != fv[1] && v[k] != fv[2]) return k;
        return -1;
    };
    BisectionMarks m1, m2;
    for (int e = 0; e < m.GetNE(); ++e) {
        ASSERT_TRUE(m.GetBisectionMarks(e, m1));
        const int* v = m.GetElement(e)->GetVertices();
        for (int k = 0; k < 4; ++k) {
            const bool contains_edge = m1.refinement_edge[0] != v[k] && m1.refinement_edge[1] != v[k];
            if (contains_edge) {
                EXPECT_EQ(m1.face_edges[k], m1.refinement_edge) << "element " << e << " face " << k;
            }
        }
    }
    Array<int> fv;
    for (int f = 0; f < m.GetNFaces(); ++f) {
        if (!m.FaceIsInterior(f)) continue;
        const Mesh::FaceInfo& fi = m.GetFaceInfo(f);
        m.GetFaceVertices(f, fv);
        ASSERT_TRUE(m.GetBisectionMarks(fi.Elem1No, m1));
        ASSERT_TRUE(m.GetBisectionMarks(fi.Elem2No, m2));
        EXPECT_EQ(m1.face_edges[local_face(fi.Elem1No, fv.GetData())],
                  m2.face_edges[local_face(fi.Elem2No, fv.GetData())])
            << "face " << f;
    }
}

// The mesh's node field, evaluated in every element, reproduces the element map.
void ExpectNodesMatchGeometry(Mesh& m) {
    const GridFunction* nodes = m.GetNodes();
    ASSERT_NE(nodes, nullptr);
    ASSERT_EQ(nodes->Size(), m.GetNodalFESpace()->GetVSize());
    IsoparametricTransformation T;
    Vector x, xn;
    double err = 0.0;
    for (int e = 0; e < m.GetNE(); ++e) {
        m.GetElementTransformation(e, &T);
        const IntegrationRule& ir = IntRules.Get(m.GetElementGeometry(e), 2);
        for (int q = 0; q < ir.GetNPoints(); ++q) {
            T.SetIntPoint(&ir.IntPoint(q));
            T.Transform(ir.IntPoint(q), x);
            nodes->GetVectorValue(T, ir.IntPoint(q), xn);
            xn -= x;
            err = std::max(err, xn.Normlinf());
        }
    }
    EXPECT_LT(err, 1e-12);
}

// Elements to list: random ones, or in half of the rounds random ones among those nearest to the
// origin (deep local refinement).
Array<int> PickElements(Mesh& m, std::mt19937& rng, int count, bool near_origin) {
    std::vector<std::pair<double, int>> candidates;
    Vector c;
    for (int i = 0; i < m.GetNE(); ++i) {
        m.GetElementCenter(i, c);
        candidates.push_back({near_origin ? c.Norml2() : 0.0, i});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (near_origin) candidates.resize(std::min<std::size_t>(candidates.size(), 2 * count));
    std::shuffle(candidates.begin(), candidates.end(), rng);
    Array<int> out;
    for (int k = 0; k < count && k < int(candidates.size()); ++k)
        out.Append(candidates[k].second);
    return out;
}

} // namespace

TEST(BisectionProperties, RandomRoundsKeepTheMeshConformingAndRegular) {
    struct Case {
        Geometry::Type g;
        int n;
        bool curved;
        int per_round;
    };
    const Case cases[] = {{Geometry::TRIANGLE, 2, false, 3},
                          {Geometry::TRIANGLE, 2, true, 3},
                          {Geometry::TETRAHEDRON, 1, false, 2},
                          {Geometry::TETRAHEDRON, 1, true, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE("geometry " + std::to_string(int(c.g)) + (c.curved ? " curved" : " straight"));
        auto mesh = MakeBox(c.g, c.n, 5);
        for (int b = 0; b < mesh->GetNBE(); ++b)
            mesh->SetBdrAttribute(b, 1 + b % 3);
        mesh->SetAttributes();
        if (c.curved) Bend(*mesh);
        const int dim = mesh->Dimension();
        const double volume = Volume(*mesh);
        const auto bdr_measure = BoundaryMeasure(*mesh);
        const double angle0 = MinAngle(*mesh);
        double angle = angle0;
        std::mt19937 rng(17);
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            Mesh coarse(*mesh);
            const Array<int> listed = PickElements(*mesh, rng, c.per_round, round % 2 == 1);
            const long seq = mesh->GetSequence();
            mesh->GeneralRefinement(listed);
            EXPECT_GT(mesh->GetSequence(), seq);
            EXPECT_NEAR(Volume(*mesh), volume, 1e-12);
            const auto measure = BoundaryMeasure(*mesh);
            ASSERT_EQ(measure.size(), bdr_measure.size());
            for (const auto& [attr, value] : bdr_measure)
                EXPECT_NEAR(measure.at(attr), value, c.curved ? 1e-10 : 1e-12)
                    << "boundary attribute " << attr;
            EXPECT_EQ(mesh->CheckElementOrientation(false), 0);
            ExpectConforming(*mesh);
            ExpectConsistentMarks(*mesh);
            // Every listed element is replaced by at least 2^dim elements of at most 1/2^dim of its
            // reference element each; the transforms place every element in its parent.
            const CoarseFineTransformations& cf = mesh->GetRefinementTransforms();
            ASSERT_EQ(cf.embeddings.Size(), mesh->GetNE());
            std::vector<int> children(coarse.GetNE(), 0);
            std::vector<double> largest(coarse.GetNE(), 0.0);
            IsoparametricTransformation E;
            for (int k = 0; k < mesh->GetNE(); ++k) {
                const Embedding& emb = cf.embeddings[k];
                E.SetGeometry(c.g, 1);
                E.SetPointMat(cf.point_matrices[c.g](emb.matrix));
                E.SetIntPoint(&Geometries.GetCenter(c.g));
                children[emb.parent]++;
                largest[emb.parent] = std::max(largest[emb.parent], E.Weight());
            }
            for (int L : listed) {
                EXPECT_GE(children[L], 1 << dim) << "listed element " << L;
                EXPECT_LE(largest[L], 1.0 / (1 << dim) + 1e-15) << "listed element " << L;
            }
            EXPECT_LT(MaxPlacementError(*mesh, coarse), 1e-12);
            if (c.curved) ExpectNodesMatchGeometry(*mesh);
            angle = std::min(angle, MinAngle(*mesh));
        }
        // Right isosceles triangles split by newest-vertex bisection from their hypotenuse stay
        // similar; bisected tetrahedra (and curved triangles) fall into a few similarity classes, so
        // the smallest angle stays bounded away from zero.
        EXPECT_GE(angle, dim == 2 && !c.curved ? angle0 - 1e-9 : 0.5 * angle0);
    }
}

// Nested spaces after bisection: random coarse fields equal their transferred images at every fine
// point, for every family and orders 1-3, on straight and curved meshes with shuffled numbering.
TEST(BisectionProperties, TransferIsExactForNestedSpaces) {
    const char* families[] = {"H1", "ND", "RT", "L2"};
    for (Geometry::Type g : {Geometry::TRIANGLE, Geometry::TETRAHEDRON})
        for (bool curved : {false, true})
            for (const std::string fam : families)
                for (int p = 1; p <= 3; p++) {
                    SCOPED_TRACE("geometry " + std::to_string(int(g)) + (curved ? " curved " : " straight ") +
                                 fam + " order " + std::to_string(p));
                    auto mesh = MakeBox(g, 1, 20 + p);
                    if (curved) Bend(*mesh);
                    auto fec = MakeCollection(fam, p, mesh->Dimension());
                    FiniteElementSpace fes(mesh.get(), fec.get());
                    GridFunction x(&fes);
                    x.Randomize(p);
                    std::mt19937 rng(p);
                    for (int round = 0; round < 2; round++) {
                        Mesh coarse_mesh(*mesh);
                        FiniteElementSpace coarse(&coarse_mesh, fec.get());
                        GridFunction xc(&coarse);
                        xc = x;
                        mesh->GeneralRefinement(PickElements(*mesh, rng, 2, round == 1));
                        fes.Update();
                        x.Update();
                        ASSERT_NE(fes.GetUpdateOperator(), nullptr);
                        ASSERT_EQ(x.Size(), fes.GetVSize());
                        EXPECT_LT(MaxTransferError(*mesh, x, coarse_mesh, xc), 1e-11) << "round " << round;
                    }
                }
}

// A Gmsh mesh of a cylinder slice refined locally round after round: around vertices where
// simplices of several generations meet, their refinement edges can wait on each other in a ring,
// and the closure must still end with a conforming mesh whose neighbours agree on their marks.
TEST(BisectionProperties, GmshCylinderRefinedLocallyOverRounds) {
    Mesh mesh(std::string(FEM_TEST_DATA_DIR) + "/gmsh/rod_slice_msh41.msh");
    ASSERT_EQ(mesh.GetNE(), 769);
    const double volume = Volume(mesh);
    const auto bdr_measure = BoundaryMeasure(mesh);
    std::mt19937 rng(3);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Array<int> listed;
        for (int i = 0; i < mesh.GetNE(); ++i)
            if (rng() % 10 < 2) listed.Append(i);
        const int ne = mesh.GetNE();
        ASSERT_NO_THROW(mesh.GeneralRefinement(listed));
        EXPECT_GE(mesh.GetNE(), ne + 7 * listed.Size());
        EXPECT_NEAR(Volume(mesh), volume, 1e-12 * volume);
        const auto measure = BoundaryMeasure(mesh);
        ASSERT_EQ(measure.size(), bdr_measure.size());
        for (const auto& [attr, value] : bdr_measure)
            EXPECT_NEAR(measure.at(attr), value, 1e-12 * value) << "boundary attribute " << attr;
        EXPECT_EQ(mesh.CheckElementOrientation(false), 0);
        ExpectConforming(mesh);
        ExpectConsistentMarks(mesh);
    }
}
