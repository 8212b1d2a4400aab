#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/DGFaceAssembly.hpp"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/bilininteg_dg.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/fem/lininteg.hpp"
#include "Fem/fem/lininteg_dg.hpp"
#include "Fem/general/error.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/linalg/sparsesmoothers.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>
#include <string>

namespace fi = ostrel::Core::WeakForms::FastIntegrators;

namespace {

/// Three contexts, so groups spread over several tasks and the task results are summed.
class DGFaceAssembly : public ::testing::Test {
protected:
    void SetUp() override {
        omp_set_num_threads(3);
        fi::ceed::initialize("/cpu/self", nullptr);
    }
    void TearDown() override { fi::ceed::finalize(); }
};

std::string dGFaceAssemblyErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const fem::ErrorException& e) {
        return e.what();
    }
    return "";
}

/// A 2 × 2 × 2 box whose hexahedra are not parallelepipeds (tetrahedra stay affine).
fem::Mesh distortedBox(fem::Element::Type type, int n = 2) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(n, n, n, type, 1.0, 1.2, 0.9);
    mesh.Transform([](const fem::Vector& x, fem::Vector& y) {
        y.SetSize(3);
        y(0) = x(0) + 0.08 * x(1) * x(2);
        y(1) = x(1) + 0.05 * x(0) * x(0);
        y(2) = x(2) + 0.06 * x(0) * x(1);
    });
    return mesh;
}

double kOf(const fem::Vector& x) {
    return 1.0 + 0.5 * x(0) + 0.25 * x(1) * x(2);
}

double gOf(const fem::Vector& x) {
    return std::sin(x(0)) + x(1) * x(2) - 0.3;
}

fem::DenseMatrix dGFaceAssemblyDense(const fem::SparseMatrix& A) {
    fem::DenseMatrix D(A.Height(), A.Width());
    D = 0.0;
    for (int i = 0; i < A.Height(); ++i)
        for (int p = A.GetI()[i]; p < A.GetI()[i + 1]; ++p)
            D(i, A.GetJ()[p]) += A.GetData()[p];
    return D;
}

double maxAbs(const fem::DenseMatrix& D) {
    double m = 0.0;
    for (int j = 0; j < D.Width(); ++j)
        for (int i = 0; i < D.Height(); ++i)
            m = std::max(m, std::abs(D(i, j)));
    return m;
}

/// max |a − b| over the entries.
double maxDiff(const fem::DenseMatrix& a, const fem::DenseMatrix& b) {
    double m = 0.0;
    for (int j = 0; j < a.Width(); ++j)
        for (int i = 0; i < a.Height(); ++i)
            m = std::max(m, std::abs(a(i, j) - b(i, j)));
    return m;
}

// The face matrix and the Dirichlet load equal the element-by-element integrators for every
// variant of the method, on tetrahedra and on non-affine hexahedra, orders 1-3, with a varying
// diffusion coefficient and boundary flags selecting some faces.
TEST_F(DGFaceAssembly, EqualsTheElementByElementIntegrators) {
    fem::FunctionCoefficient k(kOf), g(gOf);
    for (auto type : {fem::Element::TETRAHEDRON, fem::Element::HEXAHEDRON}) {
        fem::Mesh mesh = distortedBox(type);
        fem::Array<int> flags(mesh.bdr_attributes.Max());
        flags = 0;
        flags[0] = 1;
        flags[2] = 1;
        flags[5] = 1;
        for (int p = 1; p <= 3; ++p) {
            fem::L2_FECollection fec(p, 3);
            fem::FiniteElementSpace fes(&mesh, &fec);
            for (double sigma : {-1.0, 0.0, 1.0}) {
                const double kappa = 10.0;
                SCOPED_TRACE(std::string(type == fem::Element::HEXAHEDRON ? "hex" : "tet") + " p" +
                             std::to_string(p) + " sigma " + std::to_string(sigma));
                fem::BilinearForm a(&fes);
                a.AddInteriorFaceIntegrator(new fem::DGDiffusionIntegrator(k, sigma, kappa));
                a.AddBdrFaceIntegrator(new fem::DGDiffusionIntegrator(k, sigma, kappa), flags);
                a.Assemble(0);
                a.Finalize(0);
                const fem::DenseMatrix expected = dGFaceAssemblyDense(a.SpMat());
                const auto A = fi::assembleDGDiffusionFaces(fes, k, sigma, kappa, true, &flags);
                ASSERT_TRUE(A->Finalized());
                ASSERT_EQ(A->Height(), fes.GetVSize());
                EXPECT_LE(maxDiff(dGFaceAssemblyDense(*A), expected), 1e-12 * maxAbs(expected));

                fem::LinearForm b(&fes);
                b.AddBdrFaceIntegrator(new fem::DGDirichletLFIntegrator(g, k, sigma, kappa), flags);
                b.Assemble();
                const auto load = fi::assembleDGDirichletLoad(fes, g, k, sigma, kappa, flags);
                ASSERT_EQ(load->Size(), b.Size());
                fem::Vector diff(*load);
                diff -= b;
                EXPECT_LE(diff.Normlinf(), 1e-12 * b.Normlinf());
            }
        }
    }
}

// Interior faces of two hexahedra: σ = −1 gives a symmetric matrix, σ = +1 a skew consistency
// part (A + Aᵀ is twice the penalty, which is what κ adds), κ = 0 leaves no penalty.
TEST_F(DGFaceAssembly, VariantsHaveTheirSymmetries) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(2, 1, 1, fem::Element::HEXAHEDRON, 2.0, 1.0, 0.7);
    fem::L2_FECollection fec(2, 3);
    fem::FiniteElementSpace fes(&mesh, &fec);
    fem::FunctionCoefficient k(kOf);
    const fem::DenseMatrix sym =
        dGFaceAssemblyDense(*fi::assembleDGDiffusionFaces(fes, k, -1.0, 10.0, true, nullptr));
    fem::DenseMatrix symT(sym);
    symT.Transpose();
    EXPECT_LE(maxDiff(sym, symT), 1e-14 * maxAbs(sym));

    const fem::DenseMatrix skew =
        dGFaceAssemblyDense(*fi::assembleDGDiffusionFaces(fes, k, 1.0, 10.0, true, nullptr));
    const fem::DenseMatrix skew0 =
        dGFaceAssemblyDense(*fi::assembleDGDiffusionFaces(fes, k, 1.0, 0.0, true, nullptr));
    fem::DenseMatrix skewT(skew0);
    skewT.Transpose();
    fem::DenseMatrix sum(skew0);
    sum += skewT;
    EXPECT_LE(maxAbs(sum), 1e-14 * maxAbs(skew0)); // no penalty: purely skew
    fem::DenseMatrix penalty(skew);
    penalty -= skew0;
    EXPECT_GT(maxAbs(penalty), 0.1);
    fem::DenseMatrix penaltyT(penalty);
    penaltyT.Transpose();
    EXPECT_LE(maxDiff(penalty, penaltyT), 1e-14 * maxAbs(penalty));
    // The penalty annihilates functions without jumps: the constants.
    fem::Vector one(fes.GetVSize()), out(fes.GetVSize());
    one = 1.0;
    penalty.Mult(one, out);
    EXPECT_LE(out.Normlinf(), 1e-12 * maxAbs(penalty));
}

// Nothing selected: an empty finalised matrix and a zero load of the space's size; a load with
// σ = κ = 0 still runs both operators and gives exact zeros.
TEST_F(DGFaceAssembly, NothingSelectedOrZeroParametersGiveZeros) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(2, 2, 1, fem::Element::TETRAHEDRON);
    fem::L2_FECollection fec(1, 3);
    fem::FiniteElementSpace fes(&mesh, &fec);
    fem::ConstantCoefficient k(2.0), g(3.0);
    fem::Array<int> none(mesh.bdr_attributes.Max()), all(mesh.bdr_attributes.Max()), empty;
    none = 0;
    all = 1;
    const auto A = fi::assembleDGDiffusionFaces(fes, k, -1.0, 10.0, false, &none);
    EXPECT_TRUE(A->Finalized());
    EXPECT_EQ(A->Height(), fes.GetVSize());
    EXPECT_EQ(A->NumNonZeroElems(), 0);
    EXPECT_EQ(fi::assembleDGDiffusionFaces(fes, k, -1.0, 10.0, false, &empty)->NumNonZeroElems(), 0);
    EXPECT_EQ(fi::assembleDGDiffusionFaces(fes, k, -1.0, 10.0, false, nullptr)->NumNonZeroElems(), 0);
    const auto b = fi::assembleDGDirichletLoad(fes, g, k, -1.0, 10.0, none);
    EXPECT_EQ(b->Size(), fes.GetVSize());
    EXPECT_EQ(b->Normlinf(), 0.0);
    EXPECT_EQ(fi::assembleDGDirichletLoad(fes, g, k, 0.0, 0.0, all)->Normlinf(), 0.0);
}

// A boundary-only matrix touches only the dofs of the elements next to the selected faces, and
// applied to the discrete function g it reproduces the load's σ and κ parts (g linear, so the
// space holds it exactly).
TEST_F(DGFaceAssembly, BoundaryMatrixIsTheBilinearTwinOfTheLoad) {
    fem::Mesh mesh = distortedBox(fem::Element::HEXAHEDRON);
    fem::L2_FECollection fec(1, 3);
    fem::FiniteElementSpace fes(&mesh, &fec);
    fem::FunctionCoefficient k(kOf);
    fem::FunctionCoefficient g([](const fem::Vector& x) { return 1.0 + 2.0 * x(0) - x(2); });
    fem::Array<int> bottom(mesh.bdr_attributes.Max());
    bottom = 0;
    bottom[0] = 1; // z = 0
    fem::GridFunction gh(&fes);
    gh.ProjectCoefficient(g);
    const double sigma = -1.0, kappa = 10.0;
    // A = −F + σFᵀ + P and the load is σFᵀg + Pg, so A g − A₀ g is the load, A₀ = −F the matrix
    // with σ = κ = 0.
    const auto A = fi::assembleDGDiffusionFaces(fes, k, sigma, kappa, false, &bottom);
    const auto A0 = fi::assembleDGDiffusionFaces(fes, k, 0.0, 0.0, false, &bottom);
    fem::Vector Ag(fes.GetVSize()), A0g(fes.GetVSize());
    A->Mult(gh, Ag);
    A0->Mult(gh, A0g);
    Ag -= A0g;
    const auto b = fi::assembleDGDirichletLoad(fes, g, k, sigma, kappa, bottom);
    fem::Vector diff(Ag);
    diff -= *b;
    EXPECT_LE(diff.Normlinf(), 1e-11 * b->Normlinf());

    // Rows of elements away from z = 0 are empty.
    fem::Array<int> dofs;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::Vector c;
        mesh.GetElementCenter(e, c);
        if (c(2) < 0.3) continue;
        fes.GetElementDofs(e, dofs);
        for (int d : dofs)
            EXPECT_EQ(A->RowSize(d), 0) << "element " << e;
    }
}

// Symmetric interior penalty for −∇·(k∇u) = f with the manufactured u = sin x cos y e^z and
// k = 1 + x: the L2 error falls at order p + 1 between two meshes.
TEST_F(DGFaceAssembly, SymmetricInteriorPenaltyConvergesAtOrderPPlusOne) {
    const auto exact = [](const fem::Vector& x) { return std::sin(x(0)) * std::cos(x(1)) * std::exp(x(2)); };
    // k = 1 + x: −∇·(k∇u) = −k Δu − ∂u/∂x = k u − cos x cos y e^z (Δu = −u).
    fem::FunctionCoefficient u(exact), k([](const fem::Vector&x) { return 1.0 + x(0); });
    fem::FunctionCoefficient f([&](const fem::Vector& x) {
        return (1.0 + x(0)) * exact(x) - std::cos(x(0)) * std::cos(x(1)) * std::exp(x(2));
    });
    struct Case {
        fem::Element::Type type;
        int p;
    };
    for (const Case c : {Case{fem::Element::HEXAHEDRON, 1}, Case{fem::Element::HEXAHEDRON, 2},
                         Case{fem::Element::TETRAHEDRON, 1}}) {
        double errors[2] = {0.0, 0.0};
        for (int level = 0; level < 2; ++level) {
            const int n = 2 << level;
            fem::Mesh mesh = fem::Mesh::MakeCartesian3D(n, n, n, c.type);
            fem::L2_FECollection fec(c.p, 3);
            fem::FiniteElementSpace fes(&mesh, &fec);
            fem::Array<int> all(mesh.bdr_attributes.Max());
            all = 1;
            const double sigma = -1.0, kappa = 10.0 * (c.p + 1) * (c.p + 1);
            fem::BilinearForm a(&fes);
            a.AddDomainIntegrator(new fem::DiffusionIntegrator(k));
            a.Assemble();
            a.Finalize();
            const auto faces = fi::assembleDGDiffusionFaces(fes, k, sigma, kappa, true, &all);
            std::unique_ptr<fem::SparseMatrix> A(fem::Add(a.SpMat(), *faces));
            fem::LinearForm b(&fes);
            b.AddDomainIntegrator(new fem::DomainLFIntegrator(f));
            b.Assemble();
            b += *fi::assembleDGDirichletLoad(fes, u, k, sigma, kappa, all);
            fem::GridFunction x(&fes);
            x = 0.0;
            fem::GSSmoother M(*A);
            fem::CGSolver cg;
            cg.SetRelTol(1e-12);
            cg.SetMaxIter(4000);
            cg.SetPreconditioner(M);
            cg.SetOperator(*A);
            cg.Mult(b, x);
            ASSERT_TRUE(cg.GetConverged());
            errors[level] = x.ComputeL2Error(u);
        }
        const double rate = std::log2(errors[0] / errors[1]);
        EXPECT_GT(rate, c.p + 1 - 0.3) << "p " << c.p << " errors " << errors[0] << " " << errors[1];
    }
}

TEST_F(DGFaceAssembly, RefusesWhatItCannotAssemble) {
    fem::ConstantCoefficient k(1.0), g(1.0);
    {
        fem::Mesh mesh = fem::Mesh::MakeCartesian2D(2, 2, fem::Element::QUADRILATERAL);
        fem::L2_FECollection fec(1, 2);
        fem::FiniteElementSpace fes(&mesh, &fec);
        fem::Array<int> all(mesh.bdr_attributes.Max());
        all = 1;
        const std::string load =
            dGFaceAssemblyErrorOf([&] { fi::assembleDGDirichletLoad(fes, g, k, -1.0, 10.0, all); });
        EXPECT_NE(load.find("Verification failed: (mesh->Dimension() == 3) is false:\n --> "
                            "assembleDGDirichletLoad: only 3D supported."),
                  std::string::npos)
            << load;
        const std::string faces =
            dGFaceAssemblyErrorOf([&] { fi::assembleDGDiffusionFaces(fes, k, -1.0, 10.0, true, &all); });
        EXPECT_NE(
            faces.find(
                "(mesh->Dimension() == 3) is false:\n --> assembleDGDiffusionFaces: only 3D supported."),
            std::string::npos)
            << faces;
    }
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(1, 1, 2, fem::Element::HEXAHEDRON);
    fem::L2_FECollection fec(1, 3);
    fem::FiniteElementSpace fes(&mesh, &fec);
    // Flags that miss a boundary attribute would be read past their end.
    fem::Array<int> short_flags(2);
    short_flags = 1;
    EXPECT_NE(dGFaceAssemblyErrorOf([&] {
                  fi::assembleDGDirichletLoad(fes, g, k, -1.0, 10.0, short_flags);
              }).find("the attribute flags have 2 entries but the mesh has boundary attribute 6"),
              std::string::npos);
    EXPECT_NE(dGFaceAssemblyErrorOf([&] {
                  fi::assembleDGDiffusionFaces(fes, k, -1.0, 10.0, false, &short_flags);
              }).find("the attribute flags have 2 entries"),
              std::string::npos);
    // A vector space is not the scalar space the method is written for.
    fem::FiniteElementSpace vfes(&mesh, &fec, 3);
    fem::Array<int> all(mesh.bdr_attributes.Max());
    all = 1;
    EXPECT_NE(dGFaceAssemblyErrorOf([&] {
                  fi::assembleDGDiffusionFaces(vfes, k, -1.0, 10.0, true, &all);
              }).find("the space has vector dimension 3, expected a scalar space (1)"),
              std::string::npos);
    // A boundary value that is not a number.
    fem::ConstantCoefficient nan(std::nan(""));
    EXPECT_NE(dGFaceAssemblyErrorOf([&] {
                  fi::assembleDGDirichletLoad(fes, nan, k, -1.0, 10.0, all);
              }).find("the boundary value is nan at point 0 of face"),
              std::string::npos);
}

// A hexahedron and a prism share a quadrilateral face: the groups' tables are built from one
// element type, so such a mesh is refused with both elements named, not assembled wrongly.
TEST_F(DGFaceAssembly, RefusesElementsOfDifferentTypes) {
    fem::Mesh mesh(3, 14, 2);
    const double v[][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1},
                           {1, 0, 1}, {1, 1, 1}, {0, 1, 1}, {2, 0, 0}, {2, 0, 1}};
    for (const auto& x : v)
        mesh.AddVertex(x);
    const int hex[] = {0, 1, 2, 3, 4, 5, 6, 7};
    const int wedge[] = {1, 8, 2, 5, 9, 6};
    mesh.AddHex(hex);
    mesh.AddWedge(wedge);
    mesh.FinalizeTopology();
    mesh.Finalize();
    fem::L2_FECollection fec(1, 3);
    fem::FiniteElementSpace fes(&mesh, &fec);
    fem::ConstantCoefficient k(1.0), g(1.0);
    fem::Array<int> all(mesh.bdr_attributes.Max());
    all = 1;
    const std::string msg =
        dGFaceAssemblyErrorOf([&] { fi::assembleDGDiffusionFaces(fes, k, -1.0, 10.0, true, nullptr); });
    EXPECT_NE(
        msg.find(
            "assembleDGDiffusionFaces: element 1 (Prism, order 1) differs from element 0 (Cube, order 1)"),
        std::string::npos)
        << msg;
    const std::string load =
        dGFaceAssemblyErrorOf([&] { fi::assembleDGDirichletLoad(fes, g, k, -1.0, 10.0, all); });
    EXPECT_NE(load.find("every element next to the selected faces must have one finite element"),
              std::string::npos)
        << load;
}

} // namespace
