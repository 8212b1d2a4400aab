// Static condensation: trace spaces number the exposed dofs as the full spaces do, the condensed
// solve followed by recovery equals the plain solve, the reduced matrix has the trace space's size,
// and the discrete interpolators' trace-face path works on trace spaces.
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/bilininteg_vecfe.hpp"
#include "Fem/fem/interpolators.hpp"
#include "Fem/fem/lininteg_h1.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/fem/lininteg_vecfe.hpp"
#include "Fem/fem/staticcond.hpp"
#include "Fem/tests/common/fem_test_meshes.hpp"
#include "Fem/tests/integ_vecfe/vecfe_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace fem::test {
namespace test_static_condensation {

// Solves a list of small problems with and without static condensation and compares the results,
// then checks the trace spaces that condensation builds. The kind of a case selects the
// collection, the vector dimension and the integrators, and the helpers turn a case into a mesh, a
// space and a solution. The two solves share one space, so their solutions can be compared dof by
// dof. The remaining tests compare element dof lists and transformations, interpolate from the
// full space to the trace space, and provoke the refusals.
enum class Kind { H1, ND, Elasticity };

// The order p decides whether there is anything to condense: H1 of order 3 has (3 - 1)^3 = 8
// interior dofs per cube, while ND of order 2 has none on a tetrahedron, so there the reduced
// system is as large as the full one.
struct Case {
    Kind kind;
    Geometry::Type g;
    int p;
    int n;
};

std::string Describe(const Case& c) {
    const char* k = c.kind == Kind::H1 ? "H1" : (c.kind == Kind::ND ? "ND" : "vector H1 (elasticity)");
    return std::string(k) + " p=" + std::to_string(c.p) + " on " + GeomName(c.g);
}

// Elasticity uses the scalar H1 collection too; its components come from the vector dimension
// given by VDimOf.
std::unique_ptr<FiniteElementCollection> FullCollection(const Case& c, int dim) {
    if (c.kind == Kind::ND) return std::make_unique<ND_FECollection>(c.p, dim);
    return std::make_unique<H1_FECollection>(c.p, dim);
}

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {Kind::H1, Geometry::CUBE, 3, 2},        {Kind::H1, Geometry::TETRAHEDRON, 4, 1},
        {Kind::H1, Geometry::TRIANGLE, 3, 3},    {Kind::ND, Geometry::TETRAHEDRON, 2, 2},
        {Kind::ND, Geometry::TETRAHEDRON, 3, 1}, {Kind::ND, Geometry::CUBE, 2, 2},
        {Kind::ND, Geometry::SQUARE, 3, 2},      {Kind::Elasticity, Geometry::SQUARE, 3, 2},
    };
    return cases;
}

// Reads two coordinates, so it serves both 2D and 3D meshes, and is at least 1 wherever x(0) is
// not negative.
double Kappa(const Vector& x) {
    return 1.0 + 0.5 * x(0) + 0.25 * x(1) * x(1);
}

// One form of the case, condensed or not, solved by a dense LU; returns the full solution.
Vector Solve(const Case& c, Mesh& mesh, FiniteElementSpace& fes, bool condense, int* reduced_size,
             int* trace_size) {
    const int dim = mesh.Dimension();
    FunctionCoefficient kappa(Kappa);
    ConstantCoefficient one(1.0), lambda(2.0), mu(1.5);
    BilinearForm a(&fes);
    LinearForm b(&fes);
    // The last coordinate is found from the size of x, so the same load works in 2D and 3D.
    VectorFunctionCoefficient fv(dim, [](const Vector& x, Vector& f) {
        for (int i = 0; i < x.Size(); i++)
            f(i) = std::sin(1.0 + (i + 1) * x(0)) + x(x.Size() - 1) * x(i);
    });
    FunctionCoefficient fs([](const Vector& x) { return std::cos(x(0) + 2.0 * x(1)); });
    switch (c.kind) {
    case Kind::H1:
        a.AddDomainIntegrator(new DiffusionIntegrator(kappa));
        a.AddDomainIntegrator(new MassIntegrator(one));
        // Adds a term on boundary elements, so the condensed assembly is tested with more than
        // element matrices.
        a.AddBoundaryIntegrator(new BoundaryMassIntegrator(kappa));
        b.AddDomainIntegrator(new DomainLFIntegrator(fs));
        break;
    case Kind::ND:
        a.AddDomainIntegrator(new CurlCurlIntegrator(kappa));
        a.AddDomainIntegrator(new VectorFEMassIntegrator(one));
        b.AddDomainIntegrator(new VectorFEDomainLFIntegrator(fv));
        break;
    case Kind::Elasticity:
        a.AddDomainIntegrator(new ElasticityIntegrator(lambda, mu));
        b.AddDomainIntegrator(new VectorDomainLFIntegrator(fv));
        break;
    }
    // Must come before Assemble, which is where the interior dofs are eliminated.
    if (condense) a.EnableStaticCondensation();
    EXPECT_EQ(a.StaticCondensationIsEnabled(), condense);
    a.Assemble();
    a.Finalize();
    b.Assemble();
    // Essential dofs on the boundary elements of attribute 1 (a third of them), with values.
    Array<int> marker(mesh.bdr_attributes.Max()), ess;
    marker = 0;
    // Entry 0 stands for attribute 1, which CaseMesh gives to every third boundary element.
    marker[0] = 1;
    fes.GetEssentialTrueDofs(marker, ess);
    EXPECT_GT(ess.Size(), 0);
    GridFunction x(&fes);
    x = 0.0;
    for (int k : ess)
        x(k) = std::sin(1.0 + k);
    SparseMatrix A;
    Vector X, B;
    // With condensation A, X and B cover only the exposed dofs; without it they cover all true
    // dofs.
    a.FormLinearSystem(ess, x, b, A, X, B);
    *reduced_size = A.Height();
    *trace_size = condense ? a.SCFESpace()->GetTrueVSize() : fes.GetTrueVSize();
    DenseMatrix Ad = ToDense(A);
    // A direct solve keeps an iterative solver's tolerance out of the comparison.
    DenseMatrixInverse lu(Ad);
    Vector sol(X.Size());
    lu.Mult(B, sol);
    X = sol;
    Vector out;
    // Takes the original load b as well, because the interior values left out of X depend on it.
    // The result has full size in both modes.
    a.RecoverFEMSolution(X, b, out);
    return out;
}

std::unique_ptr<Mesh> CaseMesh(const Case& c) {
    auto mesh = MakeBox(c.g, {c.n, 31, 0.05});
    // Boundary elements 0, 3, 6 and so on get attribute 1, the others 2.
    for (int b = 0; b < mesh->GetNBE(); b++)
        mesh->SetBdrAttribute(b, b % 3 == 0 ? 1 : 2);
    // Refreshes the attribute lists after the change; Solve sizes its marker from their maximum.
    mesh->SetAttributes();
    return mesh;
}

int VDimOf(const Case& c, int dim) {
    return c.kind == Kind::Elasticity ? dim : 1;
}

TEST(StaticCondensation, CondensedSolveAndRecoveryEqualThePlainSolve) {
    for (const Case& c : Cases()) {
        auto mesh = CaseMesh(c);
        const int dim = mesh->Dimension();
        auto fec = FullCollection(c, dim);
        FiniteElementSpace fes(mesh.get(), fec.get(), VDimOf(c, dim), Ordering::byVDIM);
        int n_plain, t_plain, n_sc, t_sc;
        const Vector plain = Solve(c, *mesh, fes, false, &n_plain, &t_plain);
        const Vector cond = Solve(c, *mesh, fes, true, &n_sc, &t_sc);
        EXPECT_EQ(n_plain, fes.GetTrueVSize()) << Describe(c);
        EXPECT_EQ(n_sc, t_sc) << Describe(c) << ": the reduced matrix has the trace space's size";
        ASSERT_EQ(cond.Size(), plain.Size()) << Describe(c);
        double diff = 0.0;
        for (int i = 0; i < plain.Size(); i++)
            diff = std::max(diff, std::fabs(cond(i) - plain(i)));
        // Relative to the largest entry, but never tighter than 1e-10: a maximum of 20 allows
        // 2e-9, a maximum of 0.5 still allows 1e-10.
        EXPECT_LT(diff, 1e-10 * std::max(1.0, plain.Normlinf())) << Describe(c);
        // The trace space holds exactly the non-interior dofs.
        Array<int> interior;
        // An interior dof belongs to one element, so the sum counts none twice. It counts scalar
        // dofs, hence the factor of the vector dimension below. For elasticity of order 3 on 2 x 2
        // squares there are 49 dofs, 4 * 4 = 16 of them interior, which leaves (49 - 16) * 2 = 66.
        int n_interior = 0;
        for (int e = 0; e < fes.GetNE(); e++) {
            fes.GetElementInteriorDofs(e, interior);
            n_interior += interior.Size();
        }
        EXPECT_EQ(t_sc, (fes.GetNDofs() - n_interior) * fes.GetVDim()) << Describe(c);
    }
}

// On every element the trace space's dof list is the full list without the interior block, with
// the same signs and the same face orientations.
TEST(StaticCondensation, TraceSpacesNumberExposedDofsAsTheFullSpace) {
    for (const Case& c : Cases()) {
        auto mesh = CaseMesh(c);
        const int dim = mesh->Dimension();
        auto fec = FullCollection(c, dim);
        FiniteElementSpace fes(mesh.get(), fec.get(), VDimOf(c, dim), Ordering::byNODES);
        StaticCondensation sc(&fes);
        FiniteElementSpace& tr = *sc.GetTraceFESpace();
        const std::string name = tr.FEColl()->Name();
        EXPECT_NE(name.find("_Trace_"), std::string::npos) << name;
        // The name must be enough to rebuild the collection: parsing it and asking for the name
        // again gives the same string.
        std::unique_ptr<FiniteElementCollection> parsed(FiniteElementCollection::New(name.c_str()));
        EXPECT_STREQ(parsed->Name(), name.c_str());
        Array<int> full, trace;
        DofTransformation dt_full, dt_trace;
        for (int e = 0; e < fes.GetNE(); e++) {
            fes.GetElementDofs(e, full, dt_full);
            tr.GetElementDofs(e, trace, dt_trace);
            // Guards the loop below, which indexes the full list with positions of the trace list.
            ASSERT_LE(trace.Size(), full.Size()) << Describe(c);
            // Comparing equal positions works because interior dofs come last in an element's
            // list, so the trace list is its leading part.
            for (int i = 0; i < trace.Size(); i++)
                EXPECT_EQ(trace[i], full[i]) << Describe(c) << ", element " << e << ", local dof " << i;
            EXPECT_EQ(dt_trace.IsIdentity(), dt_full.IsIdentity()) << Describe(c);
            if (!dt_full.IsIdentity()) {
                EXPECT_EQ(dt_trace.GetDofTransformation()->Size(), trace.Size()) << Describe(c);
                const Array<int>& a = dt_full.GetFaceOrientations();
                const Array<int>& b = dt_trace.GetFaceOrientations();
                ASSERT_EQ(a.Size(), b.Size());
                for (int f = 0; f < a.Size(); f++)
                    EXPECT_EQ(a[f], b[f]);
                // The trace transformation acts as the full one on the exposed block.
                Vector vf(full.Size()), vt(trace.Size());
                vf.Randomize(e + 1);
                // Both vectors start with the same exposed values, but only vf has random interior
                // values behind them. Equal results after the two transformations show that the
                // interior does not mix into the exposed block.
                for (int i = 0; i < trace.Size(); i++)
                    vt(i) = vf(i);
                dt_full.TransformPrimal(vf);
                dt_trace.TransformPrimal(vt);
                for (int i = 0; i < trace.Size(); i++)
                    EXPECT_DOUBLE_EQ(vt(i), vf(i));
            }
        }
    }
}

// The identity interpolator from the full space's face elements into the trace space's, through
// the trace-face path: every exposed dof maps onto itself.
TEST(StaticCondensation, TraceFaceInterpolationOntoTraceSpaces) {
    // The triangle and tetrahedron cases have no interior dofs, so their matrix is square; the
    // cube cases have extra columns for the interiors.
    const std::vector<Case> cases = {{Kind::H1, Geometry::CUBE, 3, 2},
                                     {Kind::H1, Geometry::TRIANGLE, 2, 2},
                                     {Kind::ND, Geometry::TETRAHEDRON, 2, 2},
                                     {Kind::ND, Geometry::CUBE, 2, 1}};
    for (const Case& c : cases) {
        auto mesh = CaseMesh(c);
        const int dim = mesh->Dimension();
        auto fec = FullCollection(c, dim);
        FiniteElementSpace fes(mesh.get(), fec.get());
        StaticCondensation sc(&fes);
        FiniteElementSpace& tr = *sc.GetTraceFESpace();
        // Maps from the full space to the trace space: rows are trace dofs, columns are full dofs.
        DiscreteLinearOperator op(&fes, &tr);
        op.AddTraceFaceInterpolator(new IdentityInterpolator());
        op.Assemble();
        op.Finalize();
        const DenseMatrix G = ToDense(op.SpMat());
        ASSERT_EQ(G.Height(), tr.GetVSize());
        // Expects an identity block followed by zero columns for the interior dofs. A dof shared
        // by several faces must still give 1, not the number of faces that visit it.
        for (int i = 0; i < G.Height(); i++)
            for (int j = 0; j < G.Width(); j++)
                EXPECT_NEAR(G(i, j), i == j ? 1.0 : 0.0, 1e-12)
                    << Describe(c) << " at (" << i << ", " << j << ")";
    }
}

TEST(StaticCondensation, RefusesSpacesWithoutTraces) {
    auto mesh = MakeBox(Geometry::SQUARE, {2, 0, 0.0});
    RT_FECollection rt(1, 2);
    FiniteElementSpace fes(mesh.get(), &rt);
    BilinearForm a(&fes);
    try {
        // Refused at once, before any integrator is added.
        a.EnableStaticCondensation();
        FAIL() << "an RT space was condensed";
    } catch (const ErrorException& e) {
        EXPECT_NE(std::string(e.what()).find("RT_2D_P1 has no trace space"), std::string::npos) << e.what();
    }
    // Order 2 on a square has (2 - 1)^2 = 1 interior dof per element. The diffusion term in b
    // gives it a nonzero diagonal entry, so that elimination succeeds.
    H1_FECollection h1(2, 2);
    FiniteElementSpace hfes(mesh.get(), &h1);
    BilinearForm b(&hfes);
    b.EnableStaticCondensation();
    b.AddDomainIntegrator(new DiffusionIntegrator());
    b.Assemble();
    // The element interiors are not determined by a form without a term on them: a clear error.
    BilinearForm c(&hfes);
    Array<int> none(1);
    none = 0;
    // The zero marker switches the mass term off, so the interior entry of each element stays 0
    // and cannot be inverted.
    c.AddDomainIntegrator(new MassIntegrator(), none);
    c.EnableStaticCondensation();
    EXPECT_THROW(c.Assemble(), ErrorException);
    // Once condensed, b has no full matrix to hand out, so asking for it is an error.
    EXPECT_THROW(b.SpMat(), ErrorException);
}

} // namespace test_static_condensation
} // namespace fem::test
