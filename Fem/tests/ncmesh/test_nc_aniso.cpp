// Anisotropic and mixed refinement of quadrilaterals and hexahedra on non-conforming meshes: the
// children of each split, faces split differently on their two sides, the nc_limit balance, the
// continuity of H1, ND and RT fields through P, exact transfer of fields of the space and Poisson
// rates on meshes refined in one direction.
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/fem/lininteg.hpp"
#include "Fem/general/error.hpp"
#include "Fem/tests/common/fem_test_meshes.hpp"
#include "Fem/tests/integ_h1/integ_test_util.hpp"
#include "Fem/tests/ncmesh/nc_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <string>

namespace fem::test {
namespace {

// Refines a random third of the elements (at least one), each with a random type (isotropic too).
void RefineRandomly(Mesh& mesh, std::mt19937& rng, int nc_limit) {
    const int ntypes = mesh.Dimension() == 2 ? 3 : 7;
    Array<Refinement> list;
    for (int e = 0; e < mesh.GetNE(); e++)
        if (rng() % 3 == 0) list.Append(Refinement(e, 1 + int(rng() % ntypes)));
    if (list.Size() == 0) list.Append(Refinement(int(rng() % mesh.GetNE()), 1 + int(rng() % ntypes)));
    mesh.GeneralRefinement(list, 1, nc_limit);
}

struct FaceCounts {
    int masters = 0, slaves = 0;
};

// Every face of the mesh: conforming, boundary (with its boundary element) or hanging; both sides of a
// hanging face put its points at one place; the fine faces cover their coarse face; a coarse face is
// at most 2^(nc_limit (dim - 1)) times a fine one when nc_limit > 0 (up to the distortion; one level
// more would double that). No two vertices coincide.
FaceCounts CheckFaces(Mesh& mesh, int nc_limit, const std::string& what) {
    const int dim = mesh.Dimension();
    FaceCounts n;
    std::vector<double> covered(mesh.GetNumFaces(), 0.0), area(mesh.GetNumFaces(), 0.0);
    std::vector<int> master_of(mesh.GetNumFaces(), -1);
    int bdr = 0;
    for (int f = 0; f < mesh.GetNumFaces(); f++) {
        IsoparametricTransformation T;
        mesh.GetFaceTransformation(f, &T);
        area[f] = Measure(T, mesh.GetFaceGeometry(f));
    }
    for (int f = 0; f < mesh.GetNumFaces(); f++) {
        const Mesh::FaceInformation info = mesh.GetFaceInformation(f);
        const Mesh::FaceInfo& fi = mesh.GetFaceInfo(f);
        if (info.IsNonconformingCoarse()) {
            n.masters++;
            EXPECT_EQ(fi.Elem2No, -1) << what;
            continue;
        }
        if (info.IsNonconformingFine()) {
            n.slaves++;
            EXPECT_GE(fi.Elem2No, 0) << what;
            if (fi.Elem2No < 0) continue;
            FaceElementTransformations& FT = *mesh.GetFaceElementTransformations(f);
            const IntegrationRule& ir = IntRules.Get(mesh.GetFaceGeometry(f), 3);
            for (int q = 0; q < ir.GetNPoints(); q++) {
                IntegrationPoint p1, p2;
                FT.Loc1.Transform(ir.IntPoint(q), p1);
                FT.Loc2.Transform(ir.IntPoint(q), p2);
                Vector x0, x1, x2;
                FT.Transform(ir.IntPoint(q), x0);
                FT.Elem1->Transform(p1, x1);
                FT.Elem2->Transform(p2, x2);
                for (int c = 0; c < dim; c++) {
                    EXPECT_NEAR(x1(c), x0(c), 1e-13) << what << ", fine side of face " << f;
                    EXPECT_NEAR(x2(c), x0(c), 1e-12) << what << ", coarse side of face " << f;
                }
            }
            Array<int> efaces, ori;
            mesh.GetElementFaces(fi.Elem2No, efaces, ori);
            const int master = efaces[info.element[1].local_face_id];
            EXPECT_TRUE(mesh.GetFaceInformation(master).IsNonconformingCoarse()) << what;
            covered[master] += area[f];
            if (nc_limit > 0) {
                EXPECT_LE(area[master] / area[f], 1.2 * std::pow(2.0, nc_limit * (dim - 1)))
                    << what << ", face " << f << " in face " << master;
            }
            continue;
        }
        if (info.IsBoundary()) {
            bdr++;
        } else {
            EXPECT_TRUE(info.IsConforming()) << what;
            EXPECT_GE(fi.Elem2No, 0) << what;
        }
    }
    EXPECT_EQ(bdr, mesh.GetNBE()) << what;
    for (int f = 0; f < mesh.GetNumFaces(); f++) {
        if (mesh.GetFaceInformation(f).IsNonconformingCoarse()) {
            EXPECT_NEAR(covered[f], area[f], 1e-12) << what << ", coarse face " << f;
        }
    }
    std::vector<std::array<double, 3>> xs;
    for (int v = 0; v < mesh.GetNV(); v++)
        xs.push_back({mesh.GetVertex(v)[0], mesh.GetVertex(v)[1], dim == 3 ? mesh.GetVertex(v)[2] : 0.0});
    std::sort(xs.begin(), xs.end());
    for (size_t i = 1; i < xs.size(); i++) {
        const double d = std::abs(xs[i][0] - xs[i - 1][0]) + std::abs(xs[i][1] - xs[i - 1][1]) +
                         std::abs(xs[i][2] - xs[i - 1][2]);
        EXPECT_GT(d, 1e-9) << what << ", two vertices at one place";
    }
    return n;
}

// Every new element is where its embedding puts it inside its parent of the previous mesh.
void CheckTransforms(Mesh& coarse, Mesh& fine, const std::string& what) {
    const CoarseFineTransformations& cf = fine.GetRefinementTransforms();
    ASSERT_EQ(cf.embeddings.Size(), fine.GetNE()) << what;
    for (int e = 0; e < fine.GetNE(); e++) {
        const Embedding& emb = cf.embeddings[e];
        ASSERT_GE(emb.parent, 0) << what;
        ASSERT_LT(emb.parent, coarse.GetNE()) << what;
        const Geometry::Type g = fine.GetElementGeometry(e);
        const DenseMatrix& pm = cf.point_matrices[g](emb.matrix);
        ElementTransformation& T = *coarse.GetElementTransformation(emb.parent);
        const int* v = fine.GetElement(e)->GetVertices();
        for (int j = 0; j < Geometry::NumVerts[g]; j++) {
            IntegrationPoint ip;
            ip.Set3(pm(0, j), pm(1, j), fine.Dimension() == 3 ? pm(2, j) : 0.0);
            Vector x;
            T.Transform(ip, x);
            for (int c = 0; c < fine.Dimension(); c++)
                EXPECT_NEAR(x(c), fine.GetVertex(v[j])[c], 1e-13) << what << ", element " << e;
        }
    }
}

// Largest jump across hanging faces of a scalar field or of the tangential (ND) or normal (RT) part of a
// vector field (relative to the field's size where that is above 1: the vector fields of small cells
// are large).
double HangingJump(Mesh& mesh, const GridFunction& u, const std::string& family) {
    double worst = 0.0;
    const int sdim = mesh.SpaceDimension();
    for (int f = 0; f < mesh.GetNumFaces(); f++) {
        if (!mesh.GetFaceInformation(f).IsNonconformingFine()) continue;
        FaceElementTransformations& FT = *mesh.GetFaceElementTransformations(f);
        const IntegrationRule& ir = IntRules.Get(mesh.GetFaceGeometry(f), 6);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            FT.SetIntPoint(&ip);
            IntegrationPoint p1, p2;
            FT.Loc1.Transform(ip, p1);
            FT.Loc2.Transform(ip, p2);
            if (family == "H1") {
                worst = std::max(worst, std::abs(u.GetValue(FT.Elem1No, p1) - u.GetValue(FT.Elem2No, p2)));
                continue;
            }
            Vector nor(sdim), v1, v2;
            CalcOrtho(FT.Jacobian(), nor);
            nor /= nor.Norml2();
            u.GetVectorValue(FT.Elem1No, p1, v1);
            u.GetVectorValue(FT.Elem2No, p2, v2);
            const double scale = std::max(1.0, v1.Normlinf());
            v1 -= v2;
            v1 /= scale;
            const double vn = v1 * nor;
            if (family == "RT") {
                worst = std::max(worst, std::abs(vn));
            } else {
                v1.Add(-vn, nor);
                worst = std::max(worst, v1.Norml2());
            }
        }
    }
    return worst;
}

// The largest difference between a field transferred to the refined mesh and the field it came from,
// at points of every fine element mapped into its parent through the refinement's embeddings.
double TransferDefect(Mesh& coarse, const GridFunction& before, Mesh& fine, const GridFunction& after) {
    const CoarseFineTransformations& cf = fine.GetRefinementTransforms();
    const bool vector = after.FESpace()->FEColl()->GetRangeType(fine.Dimension()) == FiniteElement::VECTOR;
    double worst = 0.0;
    for (int e = 0; e < fine.GetNE(); e++) {
        const Geometry::Type g = fine.GetElementGeometry(e);
        IsoparametricTransformation emb;
        emb.SetGeometry(g, 1);
        emb.GetPointMat() = cf.point_matrices[g](cf.embeddings[e].matrix);
        emb.Reset();
        const IntegrationRule& ir = IntRules.Get(g, 3);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            Vector xi;
            emb.Transform(ip, xi);
            IntegrationPoint cp;
            cp.Set3(xi(0), xi(1), xi.Size() == 3 ? xi(2) : 0.0);
            if (!vector) {
                worst = std::max(
                    worst, std::abs(after.GetValue(e, ip) - before.GetValue(cf.embeddings[e].parent, cp)));
                continue;
            }
            Vector a, b;
            after.GetVectorValue(e, ip, a);
            before.GetVectorValue(cf.embeddings[e].parent, cp, b);
            a -= b;
            worst = std::max(worst, a.Normlinf());
        }
    }
    (void)coarse;
    return worst;
}

std::unique_ptr<FiniteElementCollection> MakeCollection(const std::string& family, int p, int dim) {
    if (family == "ND") return std::make_unique<ND_FECollection>(p, dim);
    if (family == "RT") return std::make_unique<RT_FECollection>(p - 1, dim);
    return std::make_unique<H1_FECollection>(p, dim);
}

// The unit square or cube as one element whose vertex j is corner perm[j] of the standard order.
std::unique_ptr<Mesh> UnitCell(Geometry::Type g, const std::vector<int>& perm) {
    const int dim = g == Geometry::SQUARE ? 2 : 3, nv = dim == 2 ? 4 : 8;
    auto mesh = std::make_unique<Mesh>(dim, nv, 1, 0, dim);
    const IntegrationRule* rv = Geometries.GetVertices(g);
    for (int v = 0; v < nv; v++)
        mesh->AddVertex(rv->IntPoint(v).x, rv->IntPoint(v).y, rv->IntPoint(v).z);
    AddCell(*mesh, g, perm.data(), 3);
    mesh->FinalizeTopology(true);
    mesh->Finalize(false, false);
    return mesh;
}

// Two unit cells side by side along x: [0, 2] x [0, 1] (x [0, 1]), standard vertex order each.
std::unique_ptr<Mesh> CellPair(Geometry::Type g) {
    const int dim = g == Geometry::SQUARE ? 2 : 3;
    auto mesh = std::make_unique<Mesh>(dim, dim == 2 ? 6 : 12, 2, 0, dim);
    for (int k = 0; k < (dim == 3 ? 2 : 1); k++)
        for (int j = 0; j < 2; j++)
            for (int i = 0; i < 3; i++)
                mesh->AddVertex(i, j, k);
    auto id = [](int i, int j, int k) { return i + 3 * j + 6 * k; };
    for (int c = 0; c < 2; c++) {
        std::vector<int> v = {id(c, 0, 0), id(c + 1, 0, 0), id(c + 1, 1, 0), id(c, 1, 0)};
        if (dim == 3)
            for (int j = 0; j < 4; j++)
                v.push_back(v[j] + 6);
        AddCell(*mesh, g, v.data(), 1);
    }
    mesh->FinalizeTopology(true);
    mesh->Finalize(false, false);
    return mesh;
}

// The local axis (Refinement bit) of element e closest to physical axis a.
int AxisAlong(Mesh& mesh, int e, int a) {
    const int* v = mesh.GetElement(e)->GetVertices();
    const int ends[3] = {1, 3, 4};
    int best = 0;
    double most = -1.0;
    for (int k = 0; k < mesh.Dimension(); k++) {
        const double d = std::abs(mesh.GetVertex(v[ends[k]])[a] - mesh.GetVertex(v[0])[a]);
        if (d > most) most = d, best = k;
    }
    return 1 << best;
}

} // namespace

// The children of one split, in their order: child k's vertex j is the corner of its box on the side
// of its parent's vertex j, whatever the parent's orientation; attribute, boundary and depth follow.
TEST(NCAnisotropic, ChildrenOfEachSplit) {
    using Box = std::array<double, 6>; // x0 x1 y0 y1 z0 z1
    struct Case {
        Geometry::Type g;
        std::vector<int> perm;
        int type;
        std::vector<Box> boxes;
    };
    const double h = 0.5;
    const std::vector<int> q_id = {0, 1, 2, 3}, q_rot = {1, 2, 3, 0};
    const std::vector<int> c_id = {0, 1, 2, 3, 4, 5, 6, 7}, c_rot = {1, 2, 3, 0, 5, 6, 7, 4};
    const Case cases[] = {
        {Geometry::SQUARE, q_id, Refinement::X, {{0, h, 0, 1, 0, 0}, {h, 1, 0, 1, 0, 0}}},
        {Geometry::SQUARE, q_id, Refinement::Y, {{0, 1, 0, h, 0, 0}, {0, 1, h, 1, 0, 0}}},
        {Geometry::SQUARE,
         q_id,
         Refinement::XY,
         {{0, h, 0, h, 0, 0}, {h, 1, 0, h, 0, 0}, {h, 1, h, 1, 0, 0}, {0, h, h, 1, 0, 0}}},
        // Local x runs along physical y from the corner (1, 0).
        {Geometry::SQUARE, q_rot, Refinement::X, {{0, 1, 0, h, 0, 0}, {0, 1, h, 1, 0, 0}}},
        {Geometry::CUBE, c_id, Refinement::X, {{0, h, 0, 1, 0, 1}, {h, 1, 0, 1, 0, 1}}},
        {Geometry::CUBE,
         c_id,
         Refinement::XY,
         {{0, h, 0, h, 0, 1}, {h, 1, 0, h, 0, 1}, {h, 1, h, 1, 0, 1}, {0, h, h, 1, 0, 1}}},
        {Geometry::CUBE,
         c_id,
         Refinement::YZ,
         {{0, 1, 0, h, 0, h}, {0, 1, h, 1, 0, h}, {0, 1, 0, h, h, 1}, {0, 1, h, 1, h, 1}}},
        {Geometry::CUBE,
         c_rot,
         Refinement::XZ,
         {{0, 1, 0, h, 0, h}, {0, 1, h, 1, 0, h}, {0, 1, 0, h, h, 1}, {0, 1, h, 1, h, 1}}},
    };
    for (const Case& c : cases) {
        auto mesh = UnitCell(c.g, c.perm);
        const std::string what = std::string(Geometry::Name[c.g]) + " type " + std::to_string(c.type) +
                                 " corner " + std::to_string(c.perm[0]);
        const double area = BoundaryMeasure(*mesh);
        std::vector<std::array<double, 3>> parent;
        for (int j = 0; j < int(c.perm.size()); j++) {
            const double* x = mesh->GetVertex(mesh->GetElement(0)->GetVertices()[j]);
            parent.push_back({x[0], x[1], mesh->Dimension() == 3 ? x[2] : 0.0});
        }
        mesh->GeneralRefinement(Array<Refinement>({Refinement(0, c.type)}));
        ASSERT_EQ(mesh->GetNE(), int(c.boxes.size())) << what;
        for (int k = 0; k < mesh->GetNE(); k++) {
            EXPECT_EQ(mesh->GetAttribute(k), 3) << what;
            EXPECT_EQ(mesh->ncmesh->GetElementDepth(k), 1) << what;
            const int* v = mesh->GetElement(k)->GetVertices();
            for (int j = 0; j < int(c.perm.size()); j++)
                for (int a = 0; a < mesh->Dimension(); a++) {
                    const double want = parent[j][a] == 0.0 ? c.boxes[k][2 * a] : c.boxes[k][2 * a + 1];
                    EXPECT_EQ(mesh->GetVertex(v[j])[a], want) << what << ", child " << k << " vertex " << j;
                }
        }
        EXPECT_NEAR(BoundaryMeasure(*mesh), area, 1e-14) << what;
        EXPECT_EQ(CheckFaces(*mesh, 0, what).masters, 0) << what;
    }
    auto tris = MakeBox(Geometry::TRIANGLE, {1, 0, 0.0});
    try {
        tris->GeneralRefinement(Array<Refinement>({Refinement(0, Refinement::X)}), 1);
        ADD_FAILURE() << "anisotropic refinement of a triangle was accepted";
    } catch (const ErrorException& e) {
        EXPECT_NE(std::string(e.what()).find("anisotropic refinement (type 1 of element 0"),
                  std::string::npos)
            << e.what();
    }
}

// Two cells sharing a face, refined in steps: faces halved on one side and quartered on the other,
// halved across each other (the leaves there are split further until every face fits), halved by one
// side only.
TEST(NCAnisotropic, FacesSplitDifferentlyOnTheirTwoSides) {
    struct Step {
        std::vector<Refinement> refs;
        int ne, masters, slaves;
    };
    struct Case {
        Geometry::Type g;
        std::vector<Step> steps;
    };
    using R = Refinement;
    const Case cases[] = {
        // Halves against quarters; then one half is halved again: it matches two quarters.
        // (The new halves also halve the face between the two halves of the first cell.)
        {Geometry::CUBE, {{{R(0, R::Y), R(1, R::XYZ)}, 10, 2, 4}, {{R(0, R::Z)}, 11, 2, 4}}},
        // Halves across each other: both sides are quartered along the face, which then matches.
        {Geometry::CUBE, {{{R(0, R::Y), R(1, R::Z)}, 8, 0, 0}}},
        // Halves against a whole face, then one of the halves halved again.
        {Geometry::CUBE, {{{R(0, R::X), R(1, R::Y)}, 4, 1, 2}, {{R(2, R::Z)}, 5, 2, 5}}},
        {Geometry::SQUARE, {{{R(0, R::X), R(1, R::Y)}, 4, 1, 2}, {{R(0, R::Y)}, 5, 2, 4}}},
    };
    for (const Case& c : cases) {
        auto mesh = CellPair(c.g);
        for (size_t s = 0; s < c.steps.size(); s++) {
            const Step& st = c.steps[s];
            const std::string what = std::string(Geometry::Name[c.g]) + ", step " + std::to_string(s) +
                                     " of the case refining 0 as " +
                                     std::to_string(c.steps[0].refs[0].ref_type);
            Mesh before(*mesh);
            Array<Refinement> refs;
            for (const Refinement& r : st.refs)
                refs.Append(r);
            mesh->GeneralRefinement(refs);
            EXPECT_EQ(mesh->GetNE(), st.ne) << what;
            const FaceCounts n = CheckFaces(*mesh, 0, what);
            EXPECT_EQ(n.masters, st.masters) << what;
            EXPECT_EQ(n.slaves, st.slaves) << what;
            EXPECT_NEAR(Volume(*mesh), 2.0, 1e-14) << what;
            CheckTransforms(before, *mesh, what);
        }
    }
}

// Random rounds of refinement of every type on distorted boxes in every orientation: geometry,
// faces and transforms, the nc_limit bound, then H1, ND and RT fields: R P = I, random true dofs give
// continuous traces, fields of the space transfer exactly (a quadratic stays itself in H1).
TEST(NCAnisotropic, RandomMixedRefinementKeepsFacesAndFields) {
    struct Case {
        Geometry::Type g;
        int n;
        double distort;
        int vector_order; // of ND and RT (H1 has order 2)
    };
    const Case cases[] = {{Geometry::SQUARE, 3, 0.05, 2}, {Geometry::CUBE, 2, 0.04, 1}};
    const char* families[] = {"H1", "ND", "RT"};
    for (const Case& c : cases)
        for (int nc_limit : {0, 1})
            for (unsigned seed : {1u, 2u}) {
                auto mesh = MakeBox(c.g, {c.n, seed, c.distort});
                const int dim = mesh->Dimension();
                const double vol = Volume(*mesh), area = BoundaryMeasure(*mesh);
                // H1 p = 2 holds the quadratic; the vector fields start as the interpolants of a linear one.
                FunctionCoefficient sf([](const Vector& x) {
                    return 0.3 + x(0) * x(1) - 0.7 * x(0) * x(0) +
                           (x.Size() == 3 ? x(2) * (x(0) - 0.4) : 0.0);
                });
                VectorFunctionCoefficient vf(dim, [dim](const Vector& x, Vector& v) {
                    v.SetSize(dim);
                    for (int d = 0; d < dim; d++)
                        v(d) = 0.2 + d + x((d + 1) % dim) - 0.5 * x(d);
                });
                std::vector<std::unique_ptr<FiniteElementCollection>> fecs;
                std::vector<std::unique_ptr<FiniteElementSpace>> spaces;
                std::vector<std::unique_ptr<GridFunction>> fields;
                for (const char* fam : families) {
                    fecs.push_back(MakeCollection(fam, std::string(fam) == "H1" ? 2 : c.vector_order, dim));
                    spaces.push_back(std::make_unique<FiniteElementSpace>(mesh.get(), fecs.back().get()));
                    fields.push_back(std::make_unique<GridFunction>(spaces.back().get()));
                    std::string(fam) == "H1" ? fields.back()->ProjectCoefficient(sf)
                                             : fields.back()->ProjectCoefficient(vf);
                }
                std::mt19937 rng(seed + 31 * nc_limit);
                for (int round = 0; round < 3; round++) {
                    const std::string what = std::string(Geometry::Name[c.g]) + ", nc_limit " +
                                             std::to_string(nc_limit) + ", seed " + std::to_string(seed) +
                                             ", round " + std::to_string(round);
                    Mesh before(*mesh);
                    std::vector<std::unique_ptr<FiniteElementSpace>> old_spaces;
                    std::vector<std::unique_ptr<GridFunction>> old_fields;
                    for (int k = 0; k < 3; k++) {
                        old_spaces.push_back(std::make_unique<FiniteElementSpace>(&before, fecs[k].get()));
                        old_fields.push_back(std::make_unique<GridFunction>(old_spaces[k].get()));
                        *old_fields[k] = *fields[k];
                    }
                    RefineRandomly(*mesh, rng, nc_limit);
                    EXPECT_NEAR(Volume(*mesh), vol, 1e-12) << what;
                    EXPECT_NEAR(BoundaryMeasure(*mesh), area, 1e-12) << what;
                    CheckTransforms(before, *mesh, what);
                    CheckFaces(*mesh, nc_limit, what);
                    for (int k = 0; k < 3; k++) {
                        spaces[k]->Update();
                        fields[k]->Update();
                        EXPECT_LE(TransferDefect(before, *old_fields[k], *mesh, *fields[k]), 1e-12)
                            << what << ", " << families[k] << " transfer";
                        EXPECT_LE(HangingJump(*mesh, *fields[k], families[k]), 1e-12)
                            << what << ", " << families[k];
                    }
                    // Multilinear maps keep quadratics in H1 of order 2: the transferred one is the
                    // one projected on the refined mesh.
                    GridFunction ref(spaces[0].get());
                    ref.ProjectCoefficient(sf);
                    double worst = 0.0;
                    for (int i = 0; i < ref.Size(); i++)
                        worst = std::max(worst, std::abs((*fields[0])(i)-ref(i)));
                    EXPECT_LE(worst, 1e-12) << what << ", H1 quadratic";
                }
                int masters = 0;
                for (int f = 0; f < mesh->GetNumFaces(); f++)
                    masters += mesh->GetFaceInformation(f).IsNonconformingCoarse();
                ASSERT_GT(masters, 0);
                for (int k = 0; k < 3; k++) {
                    const std::string what = std::string(families[k]) + " on " + Geometry::Name[c.g] +
                                             ", nc_limit " + std::to_string(nc_limit) + ", seed " +
                                             std::to_string(seed);
                    FiniteElementSpace& fes = *spaces[k];
                    const SparseMatrix* P = fes.GetConformingProlongation();
                    const SparseMatrix* Rm = fes.GetConformingRestriction();
                    ASSERT_TRUE(P && Rm) << what;
                    ASSERT_LT(fes.GetTrueVSize(), fes.GetVSize()) << what;
                    std::unique_ptr<SparseMatrix> RP(fem::Mult(*Rm, *P));
                    for (int i = 0; i < RP->Height(); i++)
                        for (int j = 0; j < RP->RowSize(i); j++)
                            ASSERT_EQ(RP->GetRowEntries(i)[j], i == RP->GetRowColumns(i)[j] ? 1.0 : 0.0)
                                << what;
                    Vector X(fes.GetTrueVSize());
                    X.Randomize(int(seed) + k);
                    GridFunction u(&fes);
                    u.SetFromTrueDofs(X);
                    EXPECT_LE(HangingJump(*mesh, u, families[k]), 1e-12) << what;
                    for (int i = 0; i < u.Size(); i++)
                        u(i) = std::sin(1.0 + 3.0 * i);
                    EXPECT_GT(HangingJump(*mesh, u, families[k]), 1e-3) << what;
                }
            }
}

// -Δu = f with Dirichlet data on a box graded towards x = 0 by splits along x only (with a few
// splits along y that leave hanging nodes), then refined uniformly: the conforming rates.
TEST(NCAnisotropic, PoissonConvergesAtTheConformingRatesOnGradedMeshes) {
    struct Case {
        Geometry::Type g;
        int order, levels;
    };
    const Case cases[] = {{Geometry::SQUARE, 1, 4}, {Geometry::SQUARE, 2, 3}, {Geometry::CUBE, 1, 3}};
    for (const Case& c : cases) {
        const int dim = Geometry::Dimension[c.g];
        auto u = [dim](const Vector& x) {
            return std::exp(-3.0 * x(0)) * std::cos(0.9 * x(1)) * (dim == 3 ? std::cos(0.7 * x(2)) : 1.0);
        };
        auto grad = [dim](const Vector& x, Vector& g) {
            const double e = std::exp(-3.0 * x(0)), z = dim == 3 ? std::cos(0.7 * x(2)) : 1.0;
            g.SetSize(dim);
            g(0) = -3.0 * e * std::cos(0.9 * x(1)) * z;
            g(1) = -0.9 * e * std::sin(0.9 * x(1)) * z;
            if (dim == 3) g(2) = -0.7 * e * std::cos(0.9 * x(1)) * std::sin(0.7 * x(2));
        };
        const double lap = 9.0 - 0.81 - (dim == 3 ? 0.49 : 0.0);
        FunctionCoefficient exact(u), rhs([&](const Vector&x) { return -lap * u(x); });
        auto mesh = MakeBox(c.g, {2, 5, 0.0});
        for (int step = 0; step < 3; step++) {
            Array<Refinement> list;
            for (int e = 0; e < mesh->GetNE(); e++) {
                Vector xc;
                mesh->GetElementCenter(e, xc);
                if (step < 2 && xc(0) < 0.5 / (1 << step)) list.Append(Refinement(e, AxisAlong(*mesh, e, 0)));
                if (step == 2 && xc(0) < 0.125 && xc(1) < 0.5)
                    list.Append(Refinement(e, AxisAlong(*mesh, e, 1)));
            }
            mesh->GeneralRefinement(list, 1);
        }
        std::vector<double> l2, h1;
        for (int level = 0; level < c.levels; level++) {
            if (level > 0) mesh->UniformRefinement();
            H1_FECollection fec(c.order, dim);
            FiniteElementSpace fes(mesh.get(), &fec);
            ASSERT_LT(fes.GetTrueVSize(), fes.GetVSize());
            GridFunction x(&fes);
            SolveDirichletPoisson(fes, rhs, exact, x);
            const auto [e0, e1] = ScalarErrors(x, u, grad);
            l2.push_back(e0);
            h1.push_back(e1);
        }
        const std::string what = std::string(Geometry::Name[c.g]) + " p" + std::to_string(c.order);
        EXPECT_NEAR(ObservedRate(l2), c.order + 1, 0.2)
            << what << ", L2 errors " << l2[0] << " .. " << l2.back();
        EXPECT_NEAR(ObservedRate(h1), c.order, 0.2) << what << ", H1 errors " << h1[0] << " .. " << h1.back();
    }
}

// A mesh whose two cells meet along a slit (two vertices at each place of it) stays cut when refined
// isotropically; anisotropic refinement, which finds vertices by place, is refused.
TEST(NCAnisotropic, SlitMeshesRefineIsotropicallyOnly) {
    Mesh mesh(2, 8, 2, 0, 2);
    for (double x0 : {0.0, 1.0}) {
        mesh.AddVertex(x0, 0), mesh.AddVertex(x0 + 1, 0), mesh.AddVertex(x0 + 1, 1), mesh.AddVertex(x0, 1);
    }
    mesh.AddQuad(0, 1, 2, 3);
    mesh.AddQuad(4, 5, 6, 7);
    mesh.FinalizeTopology(true);
    mesh.Finalize(false, false);
    mesh.GeneralRefinement(Array<int>({0, 1}), 1);
    EXPECT_EQ(mesh.GetNE(), 8);
    EXPECT_EQ(mesh.GetNV(), 18);
    EXPECT_EQ(mesh.GetNBE(), 16);
    try {
        mesh.GeneralRefinement(Array<Refinement>({Refinement(0, Refinement::X)}));
        ADD_FAILURE() << "anisotropic refinement of a slit mesh was accepted";
    } catch (const ErrorException& e) {
        EXPECT_NE(std::string(e.what()).find("type 1 of element 0) of a mesh with two vertices at one place"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(mesh.GetNE(), 8);
}

// Interior-penalty DG over faces split differently on their two sides: a polynomial of the element
// degree satisfies the discrete equations (affine cells: every integrand is a polynomial).
TEST(NCAnisotropic, InteriorPenaltyReproducesPolynomials) {
    for (Geometry::Type g : {Geometry::SQUARE, Geometry::CUBE}) {
        auto mesh = MakeBox(g, {2, 6, 0.0});
        std::mt19937 rng(5);
        for (int round = 0; round < 2; round++)
            RefineRandomly(*mesh, rng, 0);
        const int dim = mesh->Dimension(), p = 2;
        FunctionCoefficient u([dim](const Vector& x) {
            return 0.3 + (x(0) - 0.1) * (x(0) - 0.1) + 0.7 * x(1) * x(1) + x(0) * x(1) +
                   (dim == 3 ? 0.4 * (x(2) + 0.2) * (x(2) + 0.2) - x(1) * x(2) : 0.0);
        });
        ConstantCoefficient Q(1.0), f(-(2.0 + 1.4 + (dim == 3 ? 0.8 : 0.0)));
        const double kappa = (p + 1) * (p + 1);
        L2_FECollection fec(p, dim);
        FiniteElementSpace fes(mesh.get(), &fec);
        BilinearForm a(&fes);
        a.AddDomainIntegrator(new DiffusionIntegrator(Q));
        a.AddInteriorFaceIntegrator(new DGDiffusionIntegrator(Q, -1.0, kappa));
        a.AddBdrFaceIntegrator(new DGDiffusionIntegrator(Q, -1.0, kappa));
        a.Assemble();
        a.Finalize();
        LinearForm b(&fes);
        b.AddDomainIntegrator(new DomainLFIntegrator(f, 2, 2));
        b.AddBdrFaceIntegrator(new DGDirichletLFIntegrator(u, Q, -1.0, kappa));
        b.Assemble();
        GridFunction uh(&fes);
        uh.ProjectCoefficient(u);
        Vector r(b.Size());
        a.SpMat().Mult(uh, r);
        r -= b;
        EXPECT_LT(r.Normlinf(), 1e-11 * b.Normlinf()) << Geometry::Name[g];
    }
}

} // namespace fem::test
