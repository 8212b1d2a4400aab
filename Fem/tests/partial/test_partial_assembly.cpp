// Partial assembly against the assembled paths: for every case of the table the PARTIAL action (and
// its transpose and diagonal) on random vectors equals the LEGACY and FULL matrices to 1e-13, per
// integrator, family, geometry and order, on straight, distorted, shuffled and curved second-order
// meshes, with element and boundary markers and with DG face terms, also on non-conforming meshes
// (random isotropic refinement with nc_limit 0 and 1, random anisotropic refinement), whose hanging
// faces see the coarse element through the fine face's point matrix. Integrators without kernels for
// a space go through their element or face matrices and must give the same operator too.
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/tests/common/fem_test_meshes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace fem::test {
namespace {

double Qfun(const Vector& x) {
    return 1.0 + x(0) * x(0) + 0.5 * std::sin(x(1));
}

void Beta(const Vector& x, Vector& b) {
    b.SetSize(x.Size());
    b(0) = 1.0 + 0.3 * x(1);
    b(1) = -0.5 + x(0) * x(0);
    if (x.Size() == 3) b(2) = 0.7 - 0.2 * x(0) * x(1);
}

void Kfun(const Vector& x, DenseMatrix& K) {
    const int d = x.Size();
    K.SetSize(d);
    K = 0.1;
    K(0, 0) = 2.0 + x(1);
    K(1, 1) = 1.0 + x(0) * x(0);
    K(0, 1) = 0.3 * x(0);
    if (d == 3) {
        K(2, 2) = 1.5 + x(2);
        K(0, 2) = -0.4 * x(1);
    }
}

// Moves second-order nodes by a smooth map of the unit box that keeps its boundary.
void Curve(Mesh& mesh) {
    mesh.SetCurvature(2);
    GridFunction& nodes = *mesh.GetNodes();
    const int dim = mesh.SpaceDimension();
    const int nd = nodes.Size() / dim;
    for (int d = 0; d < nd; d++) {
        double x[3] = {0, 0, 0};
        for (int c = 0; c < dim; c++)
            x[c] = nodes(nodes.FESpace()->DofToVDof(d, c));
        Distort(x, dim, 0.06);
        for (int c = 0; c < dim; c++)
            nodes(nodes.FESpace()->DofToVDof(d, c)) = x[c];
    }
    mesh.NodesUpdated();
}

enum class Fam { H1, L2, ND };

// Non-conforming refinement applied to the box before the space is built.
enum class NC { None, Limit0, Limit1, Aniso };

// Two rounds of random refinement of about a third of the elements (element 0 always), leaving
// hanging faces: isotropic with the case's nc_limit, or of random (anisotropic) types with nc_limit 1.
void RefineNonconformingly(Mesh& mesh, NC nc, unsigned seed) {
    std::mt19937 rng(seed);
    const int ntypes = mesh.Dimension() == 2 ? 3 : 7;
    const int iso = mesh.Dimension() == 2 ? Refinement::XY : Refinement::XYZ;
    for (int round = 0; round < 2; round++) {
        Array<Refinement> list;
        for (int e = 0; e < mesh.GetNE(); e++)
            if (e == 0 || rng() % 3 == 0)
                list.Append(Refinement(e, nc == NC::Aniso ? int(1 + rng() % ntypes) : iso));
        mesh.GeneralRefinement(list, 1, nc == NC::Limit0 ? 0 : 1);
    }
}

enum Terms : unsigned {
    MASS = 1u << 0,
    DIFF = 1u << 1,
    DIFF_K = 1u << 2,
    CONV = 1u << 3,
    CONS_CONV = 1u << 4,
    TRACE = 1u << 5,    // DG trace, interior and boundary faces
    NC_TRACE = 1u << 6, // non-conservative DG trace on interior faces
    DG_DIFF = 1u << 7,  // interior-penalty diffusion, interior and boundary faces
    BDR_MASS = 1u << 8, // boundary-element mass (H1)
    VEC_MASS = 1u << 9, // ND mass (no kernels)
    INT_BDR = 1u << 10, // DG diffusion on internal boundary faces
};

struct Case {
    const char* name;
    Geometry::Type geom;
    Fam fam;
    int order;
    int btype;
    unsigned terms;
    int n;
    unsigned seed;
    double distort;
    bool curved;
    bool markers;
    NC nc = NC::None;
};

struct Coefs {
    FunctionCoefficient q{Qfun};
    VectorFunctionCoefficient beta;
    MatrixFunctionCoefficient K;
    explicit Coefs(int dim) : beta(dim, Beta), K(dim, Kfun) {}
};

void AddTerms(BilinearForm& a, const Case& c, Coefs& k, Array<int>* dmark, Array<int>* bmark) {
    auto dom = [&](BilinearFormIntegrator* i) {
        if (dmark) {
            a.AddDomainIntegrator(i, *dmark);
        } else {
            a.AddDomainIntegrator(i);
        }
    };
    if (c.terms & MASS) dom(new MassIntegrator(k.q));
    if (c.terms & DIFF) dom(new DiffusionIntegrator(k.q));
    if (c.terms & DIFF_K) dom(new DiffusionIntegrator(k.K));
    if (c.terms & CONV) dom(new ConvectionIntegrator(k.beta, 0.8));
    if (c.terms & CONS_CONV) dom(new ConservativeConvectionIntegrator(k.beta, 1.3));
    if (c.terms & VEC_MASS) dom(new VectorFEMassIntegrator(k.q));
    if (c.terms & TRACE) {
        a.AddInteriorFaceIntegrator(new DGTraceIntegrator(k.beta, 1.0, 0.5));
        if (bmark) {
            a.AddBdrFaceIntegrator(new DGTraceIntegrator(k.q, k.beta, 0.7, 0.3), *bmark);
        } else {
            a.AddBdrFaceIntegrator(new DGTraceIntegrator(k.q, k.beta, 0.7, 0.3));
        }
    }
    if (c.terms & NC_TRACE) a.AddInteriorFaceIntegrator(new NonconservativeDGTraceIntegrator(k.beta, 1.0));
    if (c.terms & DG_DIFF) {
        a.AddInteriorFaceIntegrator(new DGDiffusionIntegrator(k.q, -1.0, 4.0));
        a.AddBdrFaceIntegrator(new DGDiffusionIntegrator(k.q, 1.0, 3.0));
    }
    if (c.terms & BDR_MASS) {
        if (bmark) {
            a.AddBoundaryIntegrator(new BoundaryMassIntegrator(k.q), *bmark);
        } else {
            a.AddBoundaryIntegrator(new BoundaryMassIntegrator(k.q));
        }
    }
    if (c.terms & INT_BDR) a.AddInternalBoundaryFaceIntegrator(new DGDiffusionIntegrator(k.q, -1.0, 2.0));
}

double MaxDiff(const Vector& a, const Vector& b) {
    Vector d(a);
    d -= b;
    return d.Normlinf();
}

TEST(PartialAssembly, ActionTransposeAndDiagonalEqualTheAssembledMatrix) {
    using G = Geometry;
    const int GL = BasisType::GaussLegendre, GLL = BasisType::GaussLobatto, POS = BasisType::Positive;
    const Case cases[] = {
        // H1 element kernels on tensor elements (sum factorisation) and simplices (element by element).
        {"H1 p1 quads mass+diffusion", G::SQUARE, Fam::H1, 1, GLL, MASS | DIFF, 3, 3, 0.1, false, false},
        {"H1 p3 shuffled quads, all element terms", G::SQUARE, Fam::H1, 3, GLL,
         MASS | DIFF | DIFF_K | CONV | CONS_CONV, 3, 5, 0.1, false, false},
        {"H1 p6 quads diffusion", G::SQUARE, Fam::H1, 6, GLL, DIFF | CONV, 2, 7, 0.05, false, false},
        {"H1 p2 curved quads, markers", G::SQUARE, Fam::H1, 2, GLL, MASS | DIFF | CONV | BDR_MASS, 3, 9, 0.0,
         true, true},
        {"H1 p2 shuffled hexes", G::CUBE, Fam::H1, 2, GLL, MASS | DIFF | DIFF_K | CONV, 2, 11, 0.05, false,
         false},
        {"H1 p3 curved hexes", G::CUBE, Fam::H1, 3, GLL, MASS | DIFF | CONS_CONV, 2, 13, 0.0, true, false},
        {"H1 p2 positive hexes, markers", G::CUBE, Fam::H1, 2, POS, MASS | DIFF | BDR_MASS, 2, 17, 0.05,
         false, true},
        {"H1 p5 hexes (generic kernels)", G::CUBE, Fam::H1, 5, GLL, DIFF | CONV, 1, 19, 0.05, false, false},
        {"H1 p3 triangles", G::TRIANGLE, Fam::H1, 3, GLL, MASS | DIFF_K | CONV, 3, 23, 0.1, false, true},
        {"H1 p2 curved tets", G::TETRAHEDRON, Fam::H1, 2, GLL, MASS | DIFF | CONV | BDR_MASS, 1, 29, 0.0,
         true, false},
        {"H1 p2 prisms", G::PRISM, Fam::H1, 2, GLL, MASS | DIFF, 2, 31, 0.05, false, false},
        // ND has no kernels: its element matrices carry the PARTIAL action (non-identity transformations).
        {"ND p2 shuffled tets", G::TETRAHEDRON, Fam::ND, 2, GLL, VEC_MASS, 1, 37, 0.05, false, true},
        // DG: element kernels plus face kernels on the L2 face restrictions.
        {"L2 p0 quads transport", G::SQUARE, Fam::L2, 0, GL, MASS | CONV | TRACE, 3, 41, 0.1, false, false},
        {"L2 p2 shuffled quads transport (Gauss-Legendre)", G::SQUARE, Fam::L2, 2, GL,
         MASS | CONV | TRACE | NC_TRACE, 3, 43, 0.1, false, true},
        {"L2 p3 curved quads transport (Gauss-Lobatto)", G::SQUARE, Fam::L2, 3, GLL, CONV | TRACE, 3, 47, 0.0,
         true, false},
        {"L2 p2 shuffled hexes transport", G::CUBE, Fam::L2, 2, GL, MASS | CONV | TRACE, 2, 53, 0.05, false,
         true},
        {"L2 p3 curved hexes transport (Gauss-Lobatto)", G::CUBE, Fam::L2, 3, GLL, CONV | TRACE | NC_TRACE, 2,
         59, 0.0, true, false},
        {"L2 p1 quads interior penalty", G::SQUARE, Fam::L2, 1, GL, DIFF | DG_DIFF, 3, 61, 0.1, false, false},
        {"L2 p3 shuffled curved quads interior penalty", G::SQUARE, Fam::L2, 3, GLL, DIFF | DG_DIFF, 3, 67,
         0.0, true, false},
        {"L2 p2 shuffled hexes interior penalty", G::CUBE, Fam::L2, 2, GL, DIFF | DG_DIFF | INT_BDR, 2, 71,
         0.05, false, false},
        {"L2 p2 curved hexes interior penalty", G::CUBE, Fam::L2, 2, GLL, MASS | DG_DIFF, 2, 73, 0.0, true,
         false},
        // Simplices: faces through their matrices.
        {"L2 p2 triangles transport and penalty", G::TRIANGLE, Fam::L2, 2, GL, CONV | TRACE | DG_DIFF, 3, 79,
         0.1, false, false},
        {"L2 p2 curved triangles transport and penalty", G::TRIANGLE, Fam::L2, 2, GLL,
         MASS | CONV | TRACE | NC_TRACE | DG_DIFF, 2, 83, 0.0, true, true},
        {"L2 p1 shuffled tets transport and penalty", G::TETRAHEDRON, Fam::L2, 1, GL,
         MASS | CONV | TRACE | DG_DIFF, 1, 89, 0.05, false, true},
        {"L2 p2 curved tets transport and penalty", G::TETRAHEDRON, Fam::L2, 2, GLL, CONV | TRACE | DG_DIFF,
         1, 97, 0.0, true, false},
        {"L2 p1 prisms transport and penalty", G::PRISM, Fam::L2, 1, GL, MASS | CONV | TRACE | DG_DIFF, 1,
         101, 0.05, false, false},
        // Curved second-order simplices and prisms through the element kernels.
        {"H1 p3 curved triangles, markers", G::TRIANGLE, Fam::H1, 3, GLL, MASS | DIFF_K | CONV | BDR_MASS, 2,
         103, 0.0, true, true},
        {"H1 p2 curved prisms", G::PRISM, Fam::H1, 2, GLL, MASS | DIFF | CONS_CONV, 1, 107, 0.0, true, false},
        {"ND p2 curved tets", G::TETRAHEDRON, Fam::ND, 2, GLL, VEC_MASS, 1, 109, 0.0, true, false},
        {"ND p2 curved hexes", G::CUBE, Fam::ND, 2, GLL, VEC_MASS, 1, 113, 0.0, true, false},
        // DG on non-conforming meshes: hanging faces through the face kernels.
        {"L2 p1 nc quads transport and penalty (nc_limit 0)", G::SQUARE, Fam::L2, 1, GL,
         MASS | CONV | TRACE | DG_DIFF, 3, 127, 0.1, false, true, NC::Limit0},
        {"L2 p2 nc shuffled quads transport and penalty (nc_limit 1)", G::SQUARE, Fam::L2, 2, GLL,
         CONV | TRACE | NC_TRACE | DIFF | DG_DIFF, 3, 131, 0.05, false, false, NC::Limit1},
        {"L2 p3 anisotropic nc quads transport and penalty", G::SQUARE, Fam::L2, 3, GL,
         MASS | CONV | TRACE | DIFF | DG_DIFF, 2, 137, 0.1, false, false, NC::Aniso},
        {"L2 p1 nc hexes transport and penalty (nc_limit 0)", G::CUBE, Fam::L2, 1, GLL,
         CONV | TRACE | DIFF | DG_DIFF, 2, 139, 0.05, false, false, NC::Limit0},
        {"L2 p2 nc shuffled hexes transport and penalty (nc_limit 1)", G::CUBE, Fam::L2, 2, GL,
         MASS | CONV | TRACE | DG_DIFF, 2, 149, 0.05, false, true, NC::Limit1},
        {"L2 p3 anisotropic nc hexes transport and penalty", G::CUBE, Fam::L2, 3, GLL,
         CONV | TRACE | NC_TRACE | DIFF | DG_DIFF, 1, 151, 0.05, false, false, NC::Aniso},
        {"L2 p2 curved nc quads transport and penalty (nc_limit 1)", G::SQUARE, Fam::L2, 2, GLL,
         CONV | TRACE | DG_DIFF, 2, 167, 0.0, true, false, NC::Limit1},
        {"L2 p2 curved nc hexes transport and penalty (nc_limit 0)", G::CUBE, Fam::L2, 2, GL,
         CONV | TRACE | DG_DIFF, 1, 173, 0.0, true, false, NC::Limit0},
        {"L2 p2 nc quads interior penalty, internal boundary (nc_limit 0)", G::SQUARE, Fam::L2, 2, GL,
         DIFF | DG_DIFF | INT_BDR, 3, 157, 0.05, false, false, NC::Limit0},
        {"L2 p1 anisotropic nc hexes interior penalty, internal boundary", G::CUBE, Fam::L2, 1, GLL,
         MASS | DG_DIFF | INT_BDR, 2, 163, 0.05, false, false, NC::Aniso},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto mesh = MakeBox(c.geom, {c.n, c.seed, c.distort});
        if (c.markers || (c.terms & INT_BDR)) {
            for (int e = 0; e < mesh->GetNE(); e++)
                mesh->SetAttribute(e, 1 + e % 2);
            for (int b = 0; b < mesh->GetNBE(); b++)
                mesh->SetBdrAttribute(b, 1 + b % 3);
        }
        if (c.terms & INT_BDR) {
            // Boundary elements on the interior faces between elements of attributes 1 and 2.
            for (int f = 0; f < mesh->GetNumFaces(); f++) {
                int e1, e2;
                mesh->GetFaceElements(f, &e1, &e2);
                if (e2 < 0 || mesh->GetAttribute(e1) == mesh->GetAttribute(e2)) continue;
                Element* be = mesh->GetFace(f)->Duplicate();
                be->SetAttribute(4);
                mesh->AddBdrElement(be);
            }
            mesh->FinalizeTopology(false);
            mesh->Finalize();
        }
        if (c.nc != NC::None) {
            // After the markers and internal boundary: children keep their attributes, and boundary
            // elements are split with the faces they lie on. Curved meshes are curved first (the
            // children take their parent's second-order geometry).
            if (c.curved) Curve(*mesh);
            RefineNonconformingly(*mesh, c.nc, c.seed);
            int hanging = 0;
            for (int f = 0; f < mesh->GetNumFaces(); f++) {
                const Mesh::FaceInformation info = mesh->GetFaceInformation(f);
                hanging += info.IsInterior() && !info.IsConforming() && !info.IsNonconformingCoarse();
            }
            ASSERT_GT(hanging, 0);
            if (c.terms & INT_BDR) {
                int hanging_bdr = 0;
                for (int b = 0; b < mesh->GetNBE(); b++) {
                    const int f = mesh->GetBdrElementFaceIndex(b);
                    hanging_bdr +=
                        f >= 0 && mesh->GetFaceInformation(f).topology == Mesh::FaceTopology::Nonconforming;
                }
                ASSERT_GT(hanging_bdr, 0);
            }
        }
        mesh->SetAttributes();
        if (c.curved && c.nc == NC::None) Curve(*mesh);
        const int dim = mesh->Dimension();
        std::unique_ptr<FiniteElementCollection> fec;
        if (c.fam == Fam::H1) fec = std::make_unique<H1_FECollection>(c.order, dim, c.btype);
        if (c.fam == Fam::L2) fec = std::make_unique<L2_FECollection>(c.order, dim, c.btype);
        if (c.fam == Fam::ND) fec = std::make_unique<ND_FECollection>(c.order, dim);
        FiniteElementSpace fes(mesh.get(), fec.get());
        Coefs k(dim);
        Array<int> dmark({0, 1}), bmark({1, 0, 1, 1});
        Array<int>* dm = c.markers ? &dmark : nullptr;
        Array<int>* bm = c.markers ? &bmark : nullptr;

        BilinearForm legacy(&fes), full(&fes), partial(&fes);
        full.SetAssemblyLevel(AssemblyLevel::FULL);
        partial.SetAssemblyLevel(AssemblyLevel::PARTIAL);
        for (BilinearForm* a : {&legacy, &full, &partial}) {
            AddTerms(*a, c, k, dm, bm);
            a->Assemble();
            a->Finalize();
        }
        EXPECT_FALSE(partial.HasSpMat());
        // Kernels are used wherever they exist: element kernels on scalar spaces, face kernels on
        // squares and cubes.
        const bool tensor = c.geom == Geometry::SQUARE || c.geom == Geometry::CUBE;
        for (BilinearFormIntegrator* i : *partial.GetDBFI())
            EXPECT_EQ(i->UsesPAFallback(), c.fam == Fam::ND);
        for (auto* list : {partial.GetFBFI(), partial.GetBFBFI()})
            for (BilinearFormIntegrator* i : *list)
                EXPECT_EQ(i->UsesPAFallback(), !tensor);
        const SparseMatrix& A = legacy.SpMat();
        Vector x(fes.GetVSize()), y0(x.Size()), y1(x.Size()), y2(x.Size());
        for (int seed : {1, 2}) {
            x.Randomize(seed);
            A.Mult(x, y0);
            full.SpMat().Mult(x, y1);
            partial.Mult(x, y2);
            const double scale = y0.Normlinf();
            ASSERT_GT(scale, 0.0);
            EXPECT_LT(MaxDiff(y0, y1), 1e-13 * scale) << "FULL, seed " << seed;
            EXPECT_LT(MaxDiff(y0, y2), 1e-13 * scale) << "PARTIAL, seed " << seed;
            A.MultTranspose(x, y0);
            partial.MultTranspose(x, y2);
            EXPECT_LT(MaxDiff(y0, y2), 1e-13 * y0.Normlinf()) << "PARTIAL transpose, seed " << seed;
            // AddMult accumulates with the factor.
            y2 = y0;
            partial.AddMultTranspose(x, y2, -1.0);
            EXPECT_LT(y2.Normlinf(), 1e-13 * y0.Normlinf()) << "AddMultTranspose, seed " << seed;
        }
        Vector d0, d2;
        A.GetDiag(d0);
        partial.AssembleDiagonal(d2);
        EXPECT_LT(MaxDiff(d0, d2), 1e-13 * d0.Normlinf()) << "diagonal";
    }
}

TEST(PartialAssembly, EssentialConditionsGiveTheAssembledSystem) {
    // FormLinearSystem on a PARTIAL form constrains the action; solving gives the LEGACY solution.
    auto mesh = MakeBox(Geometry::CUBE, {2, 3, 0.05});
    H1_FECollection fec(3, 3);
    FiniteElementSpace fes(mesh.get(), &fec);
    FunctionCoefficient q(Qfun);
    Array<int> ess;
    Array<int> bdr(mesh->bdr_attributes.Max());
    bdr = 1;
    fes.GetEssentialTrueDofs(bdr, ess);
    BilinearForm legacy(&fes), partial(&fes);
    partial.SetAssemblyLevel(AssemblyLevel::PARTIAL);
    for (BilinearForm* a : {&legacy, &partial}) {
        a->AddDomainIntegrator(new DiffusionIntegrator(q));
        a->AddDomainIntegrator(new MassIntegrator);
        a->Assemble();
    }
    legacy.Finalize();
    Vector x0(fes.GetVSize()), b0(fes.GetVSize()), x1, b1;
    x0.Randomize(3);
    b0.Randomize(4);
    x1 = x0;
    b1 = b0;
    OperatorHandle A0, A1;
    Vector X0, B0, X1, B1;
    legacy.FormLinearSystem(ess, x0, b0, A0, X0, B0);
    partial.FormLinearSystem(ess, x1, b1, A1, X1, B1);
    EXPECT_LT(MaxDiff(B0, B1), 1e-12 * B0.Normlinf());
    Vector y0, y1;
    y0.SetSize(X0.Size());
    y1.SetSize(X0.Size());
    A0->Mult(X0, y0);
    A1->Mult(X0, y1);
    EXPECT_LT(MaxDiff(y0, y1), 1e-12 * y0.Normlinf());
    // A PARTIAL form has no matrix to hand out.
    SparseMatrix S;
    EXPECT_THROW(partial.FormSystemMatrix(ess, S), ErrorException);
}

} // namespace
} // namespace fem::test
