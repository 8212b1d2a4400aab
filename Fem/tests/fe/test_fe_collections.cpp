// Collections (names, codes, entity dof counts, orientation tables) and the face-interior dof
// transformation of Nedelec elements, checked for all six triangle orientations against the
// tangential components computed directly from the orientation table.
#include "Fem/fem/fe_coll.hpp"
#include "Fem/general/error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>

using namespace fem;

namespace {

// Row o lists, for each local vertex i, its position in the shared frame. Even rows are the
// rotations and odd rows the reflections of the triangle. The table is written out here so that
// the expected tangents do not come from the code under test.
const int kTriOrient[6][3] = {{0, 1, 2}, {1, 0, 2}, {2, 0, 1}, {2, 1, 0}, {1, 2, 0}, {0, 2, 1}};

// New returns a raw pointer that the caller must delete, so it goes straight into a unique_ptr. An
// invalid name throws before there is anything to own.
std::unique_ptr<FiniteElementCollection> Make(const std::string& name) {
    return std::unique_ptr<FiniteElementCollection>(FiniteElementCollection::New(name.c_str()));
}

} // namespace

TEST(FiniteElementCollection, NamesRoundTripAndCodes) {
    struct Row {
        std::string name;
        // The order is the one GetOrder reports. For RT it is one above the number in the name
        // (RT_2D_P2 has order 3); for the other families the two agree.
        int order, cont, dim;
    } rows[] = {
        {"H1_3D_P2", 2, FiniteElementCollection::CONTINUOUS, 3},
        {"H1_2D_P1", 1, FiniteElementCollection::CONTINUOUS, 2},
        {"H1Pos_3D_P3", 3, FiniteElementCollection::CONTINUOUS, 3},
        {"L2_T0_3D_P0", 0, FiniteElementCollection::DISCONTINUOUS, 3},
        {"L2_T1_2D_P2", 2, FiniteElementCollection::DISCONTINUOUS, 2},
        {"L2Int_T0_2D_P1", 1, FiniteElementCollection::DISCONTINUOUS, 2},
        {"ND_3D_P2", 2, FiniteElementCollection::TANGENTIAL, 3},
        {"ND_2D_P1", 1, FiniteElementCollection::TANGENTIAL, 2},
        {"RT_3D_P0", 1, FiniteElementCollection::NORMAL, 3},
        {"RT_2D_P2", 3, FiniteElementCollection::NORMAL, 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto c = Make(r.name);
        EXPECT_EQ(std::string(c->Name()), r.name);
        EXPECT_EQ(c->GetOrder(), r.order);
        EXPECT_EQ(c->GetContType(), r.cont);
        EXPECT_EQ(c->GetDim(), r.dim);
    }
    EXPECT_EQ(Make("L2_3D_P1")->GetBasisType(), BasisType::GaussLegendre);
    EXPECT_EQ(Make("H1Pos_2D_P2")->GetBasisType(), BasisType::Positive);
    // The argument of GetMapType is the dimension of the geometry asked about, not that of the
    // space. The same RT collection therefore answers H_DIV for the volume and INTEGRAL for a 2-D
    // face, where only the scalar normal component is left.
    EXPECT_EQ(Make("L2Int_T0_2D_P1")->GetMapType(2), FiniteElement::INTEGRAL);
    EXPECT_EQ(Make("ND_3D_P1")->GetMapType(3), FiniteElement::H_CURL);
    EXPECT_EQ(Make("RT_3D_P1")->GetMapType(3), FiniteElement::H_DIV);
    EXPECT_EQ(Make("RT_3D_P1")->GetMapType(2), FiniteElement::INTEGRAL);
}

TEST(FiniteElementCollection, RefusesBadInput) {
    // The names fail for different reasons, among them a missing number, text after the number and
    // an order below the family's lowest. ND starts at 1, whereas RT_3D_P0 is valid.
    for (const char* bad : {"H1_3D_Px", "Foo", "H1_3D_P2junk", "ND_3D_P0", "L2_T2_3D_P1", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Make(bad), ErrorException);
    }
    try {
        // Gauss-Legendre points leave out the end points of the interval, so there would be no
        // vertex dofs for neighbouring elements to share and the space could not be continuous.
        // The 0 searched for in the message is the number of that basis type.
        H1_FECollection c(2, 3, BasisType::GaussLegendre);
        FAIL() << "no error for an open H1 basis";
    } catch (const ErrorException& e) {
        EXPECT_NE(std::string(e.what()).find("got 0"), std::string::npos) << e.what();
    }
    EXPECT_THROW(H1_FECollection(2, 3, 7), ErrorException);
    for (const char* bad : {"ND_Trace_3D_P0", "ND_Trace_1D_P2", "H1_Trace_3D_P0", "H1_Trace_4D_P1"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Make(bad), ErrorException);
    }
    EXPECT_THROW(ND_FECollection(2, 3, BasisType::GaussLegendre), ErrorException);
    H1_FECollection h1(2, 3);
    // Triangle orientations run from 0 to 5, so 6 is the first value past the end; -1 below lies
    // under the range for a segment.
    EXPECT_THROW(h1.DofOrderForOrientation(Geometry::TRIANGLE, 6), ErrorException);
    EXPECT_THROW(h1.DofOrderForOrientation(Geometry::SEGMENT, -1), ErrorException);
}

// Each element's dofs are the sum of its entities' interior dofs, laid out vertex, edge, face, interior.
TEST(FiniteElementCollection, EntityDofCountsAddUp) {
    // These tables are indexed by Geometry::Type, from POINT to PRISM, and hold the vertices,
    // edges, triangular faces and quadrilateral faces of each shape. Reordering the enum or adding
    // a shape means changing them too.
    const int nv[] = {1, 2, 3, 4, 4, 8, 6}, ne[] = {0, 1, 3, 4, 6, 12, 9}, ntri[] = {0, 0, 1, 0, 4, 0, 2},
              nquad[] = {0, 0, 0, 1, 0, 6, 3};
    for (int p = 1; p <= 4; p++)
        for (const std::string fam :
             {"H1_3D_P", "H1Pos_3D_P", "ND_3D_P", "RT_3D_P", "L2_T1_3D_P", "ND_2D_P", "RT_2D_P"}) {
            const bool rt = fam.rfind("RT", 0) == 0;
            auto c = Make(fam + std::to_string(rt ? p - 1 : p));
            const int dim = c->GetDim();
            for (int g = Geometry::SEGMENT; g <= Geometry::PRISM; g++) {
                const auto G = Geometry::Type(g);
                const FiniteElement* fe = c->FiniteElementForGeometry(G);
                // A collection may have no element for a shape, or may return the trace element of
                // a lower-dimensional one, such as the ND triangle of a 3-D space. The sum below
                // holds only for full-dimensional elements.
                if (!fe || fe->GetDim() != dim) continue;
                SCOPED_TRACE(std::string(c->Name()) + " geometry " + std::to_string(g));
                // DofForGeometry counts only the dofs interior to an entity, so each entity adds
                // its own without overlap. For ND of order 2 on a tetrahedron this gives 0 from
                // vertices, 6·2 from edges, 4·2 from faces and 0 inside, 20 in all.
                int sum = nv[g] * c->DofForGeometry(Geometry::POINT) + c->DofForGeometry(G);
                if (dim > 1) sum += ne[g] * c->DofForGeometry(Geometry::SEGMENT);
                if (dim > 2)
                    sum += ntri[g] * c->DofForGeometry(Geometry::TRIANGLE) +
                           nquad[g] * c->DofForGeometry(Geometry::SQUARE);
                // Discontinuous elements share nothing, so all their dofs belong to the interior
                // and the sum over entities is replaced.
                if (fam.rfind("L2", 0) == 0) sum = c->DofForGeometry(G);
                EXPECT_EQ(sum, fe->GetDof());
            }
        }
}

// Frame dof k of an edge is the local dof ind[k]: H1 reversed, ND reversed and negated.
TEST(FiniteElementCollection, EdgeOrientationTables) {
    // The orders are chosen so that each edge has three interior dofs, which is the length read
    // from every table below.
    H1_FECollection h1(4, 3);
    ND_FECollection nd(3, 3);
    RT_FECollection rt(2, 2);
    const int* h = h1.DofOrderForOrientation(Geometry::SEGMENT, 1);
    EXPECT_EQ(std::vector<int>(h, h + 3), (std::vector<int>{2, 1, 0}));
    const int* n = nd.DofOrderForOrientation(Geometry::SEGMENT, 1);
    // A negative entry -1 - i stands for dof i with its sign flipped, since a plain minus could
    // not mark dof 0. Thus -3, -2, -1 reads as dofs 2, 1, 0, all negated.
    EXPECT_EQ(std::vector<int>(n, n + 3), (std::vector<int>{-3, -2, -1}));
    // In 2-D the edges are the faces that carry the normal component, and reversing an edge turns
    // its normal round, hence the same signs as for ND.
    const int* r = rt.DofOrderForOrientation(Geometry::SEGMENT, 1);
    EXPECT_EQ(std::vector<int>(r, r + 3), (std::vector<int>{-3, -2, -1}));
    // A null table means there is nothing to reorder: linear H1 has no interior edge dofs, and L2
    // dofs are not shared. Callers must test for null before reading entries.
    EXPECT_EQ(H1_FECollection(1, 3).DofOrderForOrientation(Geometry::SEGMENT, 1), nullptr);
    EXPECT_EQ(L2_FECollection(2, 3).DofOrderForOrientation(Geometry::TRIANGLE, 3), nullptr);
}

TEST(DofTransformation, OnlyNedelecOfOrderTwoAndUpIn3D) {
    for (int p = 1; p <= 3; p++) {
        ND_FECollection nd3(p, 3), nd2(p, 2);
        H1_FECollection h1(p, 3);
        RT_FECollection rt(p - 1, 3);
        for (int g = Geometry::POINT; g <= Geometry::PRISM; g++) {
            const auto G = Geometry::Type(g);
            // An ND triangle has p(p - 1) interior dofs, so order 1 has none to transform. Squares
            // and cubes need only permutations and signs, and in 2-D the triangle is the element
            // itself, not a face shared by two.
            const bool expect =
                p >= 2 && (G == Geometry::TRIANGLE || G == Geometry::TETRAHEDRON || G == Geometry::PRISM);
            EXPECT_EQ(nd3.DofTransformationForGeometry(G) != nullptr, expect) << "p " << p << " g " << g;
            EXPECT_EQ(nd2.DofTransformationForGeometry(G), nullptr);
            EXPECT_EQ(h1.DofTransformationForGeometry(G), nullptr);
            EXPECT_EQ(rt.DofTransformationForGeometry(G), nullptr);
        }
        if (p >= 2) {
            // The transformation acts on whole element vectors, edge dofs included, so its size is
            // that of the element and not just the number of face dofs.
            EXPECT_EQ(nd3.DofTransformationForGeometry(Geometry::TETRAHEDRON)->Size(),
                      nd3.FiniteElementForGeometry(Geometry::TETRAHEDRON)->GetDof());
            EXPECT_EQ(nd3.DofTransformationForGeometry(Geometry::TRIANGLE)->Size(),
                      nd3.FiniteElementForGeometry(Geometry::TRIANGLE)->GetDof());
            EXPECT_EQ(nd3.DofTransformationForGeometry(Geometry::PRISM)->Size(),
                      nd3.FiniteElementForGeometry(Geometry::PRISM)->GetDof());
            EXPECT_FALSE(nd3.DofTransformationForGeometry(Geometry::TRIANGLE)->IsIdentity());
        }
    }
}

// For each orientation o: lay the reference triangle's frame list F with F[Orient[o][i]] = i,
// take a random vector u, and compare the pair (u·t1, u·t2) along the local list with the pair
// along the frame; B_o must map the frame pair to the local pair, and TransformPrimal the local
// pair to the frame pair inside an element vector.
TEST(DofTransformation, SixTriangleOrientationsMatchDirectComputation) {
    const double V[3][2] = {{0, 0}, {1, 0}, {0, 1}};
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> ud(-1, 1);
    for (int p = 2; p <= 4; p++) {
        ND_TriDofTransformation tr(p);
        // The p dofs on each of the three edges come first, then the interior ones in tangential
        // pairs. For p = 3 that is 9 edge dofs and 3 pairs, 15 in all.
        const int off = 3 * p, npair = p * (p - 1) / 2;
        for (int o = 0; o < 6; o++) {
            SCOPED_TRACE("p " + std::to_string(p) + " orientation " + std::to_string(o));
            // For o = 2 the row {2, 0, 1} gives F = {1, 2, 0}, so t1F = (-1, 1) and t2F = (-1, 0).
            // Then t1L = -t2F and t2L = t1F - t2F, which makes B_2 the rows (0, -1) and (1, -1).
            int F[3];
            for (int i = 0; i < 3; i++)
                F[kTriOrient[o][i]] = i;
            const double t1L[2] = {V[1][0] - V[0][0], V[1][1] - V[0][1]},
                         t2L[2] = {V[2][0] - V[0][0], V[2][1] - V[0][1]};
            const double t1F[2] = {V[F[1]][0] - V[F[0]][0], V[F[1]][1] - V[F[0]][1]};
            const double t2F[2] = {V[F[2]][0] - V[F[0]][0], V[F[2]][1] - V[F[0]][1]};
            Vector v(tr.Size()), frame(tr.Size());
            v.Randomize(o + 1);
            frame = v;
            for (int k = 0; k < npair; k++) {
                // Each pair gets its own random vector, so mixing entries of different pairs would
                // show up.
                const double u[2] = {ud(rng), ud(rng)};
                v(off + 2 * k) = u[0] * t1L[0] + u[1] * t1L[1];
                v(off + 2 * k + 1) = u[0] * t2L[0] + u[1] * t2L[1];
                frame(off + 2 * k) = u[0] * t1F[0] + u[1] * t1F[1];
                frame(off + 2 * k + 1) = u[0] * t2F[0] + u[1] * t2F[1];
                // B is a 2×2 matrix stored by rows: the first two entries yield the local t1
                // component, the last two the local t2 component.
                const double* B = ND_FaceBlockDofTransformation::B(o);
                EXPECT_NEAR(B[0] * frame(off + 2 * k) + B[1] * frame(off + 2 * k + 1), v(off + 2 * k), 1e-14);
                EXPECT_NEAR(B[2] * frame(off + 2 * k) + B[3] * frame(off + 2 * k + 1), v(off + 2 * k + 1),
                            1e-14);
            }
            // Edge dofs must pass through unchanged, as their orientation is dealt with by the
            // signed edge tables.
            for (int i = 0; i < off; i++)
                frame(i) = v(i);
            Array<int> Fo(1);
            Fo[0] = o;
            Vector w(v);
            tr.TransformPrimal(Fo, w.GetData());
            for (int i = 0; i < tr.Size(); i++)
                EXPECT_NEAR(w(i), frame(i), 1e-14);
            tr.InvTransformPrimal(Fo, w.GetData());
            for (int i = 0; i < tr.Size(); i++)
                EXPECT_NEAR(w(i), v(i), 1e-14);
        }
    }
}

TEST(DofTransformation, InversesAndDualityForAllOrientations) {
    const int p = 3;
    ND_TetDofTransformation tr(p);
    for (int o = 0; o < 6; o++) {
        SCOPED_TRACE("orientation " + std::to_string(o));
        const double* B = ND_FaceBlockDofTransformation::B(o);
        const double* Bi = ND_FaceBlockDofTransformation::InvB(o);
        // The tangents of one triangle are integer combinations of each other, so these products
        // carry no rounding and can be compared exactly.
        EXPECT_EQ(B[0] * Bi[0] + B[1] * Bi[2], 1.0);
        EXPECT_EQ(B[0] * Bi[1] + B[1] * Bi[3], 0.0);
        EXPECT_EQ(B[2] * Bi[0] + B[3] * Bi[2], 0.0);
        EXPECT_EQ(B[2] * Bi[1] + B[3] * Bi[3], 1.0);
        // Faces 0-3 get o, o+1, ... so every face sees a different orientation.
        DofTransformation dt;
        dt.SetDofTransformation(tr);
        Array<int> Fo(4);
        for (int f = 0; f < 4; f++)
            Fo[f] = (o + f) % 6;
        dt.SetFaceOrientations(Fo);
        EXPECT_FALSE(dt.IsIdentity());
        Vector v(tr.Size()), f(tr.Size());
        v.Randomize(10 + o);
        f.Randomize(20 + o);
        // If primal vectors go through T and dual ones through T^{-T}, the pairing is kept:
        // (T^{-T} f)·(T v) = f·v. This ties the two transforms together without needing T itself.
        const double fv = f * v;
        Vector v2(v), f2(f);
        dt.TransformPrimal(v2);
        dt.TransformDual(f2);
        EXPECT_NEAR(f2 * v2, fv, 1e-13);
        Vector w(v);
        dt.TransformPrimal(w);
        dt.InvTransformPrimal(w);
        for (int i = 0; i < w.Size(); i++)
            EXPECT_NEAR(w(i), v(i), 1e-14);
        w = f;
        dt.TransformDual(w);
        dt.InvTransformDual(w);
        for (int i = 0; i < w.Size(); i++)
            EXPECT_NEAR(w(i), f(i), 1e-14);
        // A <- T^{-T} A T^{-1} keeps the bilinear form: (T v)^T A' (T v) = v^T A v.
        const int n = tr.Size();
        DenseMatrix A(n, n);
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++)
                A(i, j) = std::sin(1.0 + i + 3.0 * j);
        DenseMatrix At(A);
        dt.TransformDual(At);
        Vector Av(n), Atv(n);
        A.Mult(v, Av);
        At.Mult(v2, Atv);
        // The tolerance is wider than above because the form sums n² products, with n = 45 for
        // this order.
        EXPECT_NEAR(v2 * Atv, v * Av, 1e-11);
        // Element vdofs come in component blocks for both orderings: each block is transformed.
        for (int ordering : {0, 1}) {
            DofTransformation dv(2, ordering);
            dv.SetDofTransformation(tr);
            dv.SetFaceOrientations(Fo);
            Vector two(2 * n);
            for (int i = 0; i < n; i++)
                two(i) = v(i), two(n + i) = f(i);
            dv.TransformPrimal(two);
            Vector ft(f);
            // The second block holds f but is transformed as a primal vector, so it is compared
            // with a fresh primal transform and not with f2, which went through the dual one.
            dt.TransformPrimal(ft);
            for (int i = 0; i < n; i++) {
                EXPECT_NEAR(two(i), v2(i), 1e-14);
                EXPECT_NEAR(two(n + i), ft(i), 1e-14);
            }
        }
    }
    // A default-constructed transformation has neither blocks nor orientations. It must act as the
    // identity on a vector of any length, leaving every entry bit for bit as it was.
    DofTransformation none;
    Vector v(5);
    v.Randomize(1);
    Vector w(v);
    none.TransformPrimal(w);
    EXPECT_TRUE(none.IsIdentity());
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(w(i), v(i));
}
