/*
 * Checks the assembled boundary mass matrix and boundary load vector of an H1 space against
 * integrals known in closed form. The scalar cases rest on the H1 basis functions summing to one,
 * so the entries add up to the integral of the coefficient over the marked faces. Markers are
 * indexed by boundary attribute minus one. The fixture creates the libCEED contexts before each
 * test and releases them afterwards. Further tests cover an empty selection, a changed thread
 * limit and refused arguments.
 */
#include "Core/Weakforms/FastIntegrators/BoundaryFaceAssembly.hpp"
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"

#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <functional>
#include <string>

namespace fi = ostrel::Core::WeakForms::FastIntegrators;

namespace {

class CeedBoundaryAssembly : public ::testing::Test {
protected:
    void SetUp() override {
        // The limit has to be set before initialize, because the context set is sized from the
        // OpenMP thread limit in force at that call.
        omp_set_num_threads(3);
        fi::ceed::initialize("/cpu/self", nullptr);
    }
    void TearDown() override { fi::ceed::finalize(); }
};

// Equals 1ᵀA1: adding up the stored values is the same as applying A to a vector of ones and
// summing the result.
double sumOf(const fem::SparseMatrix& A) {
    double s = 0.0;
    for (int k = 0; k < A.NumNonZeroElems(); ++k)
        s += A.GetData()[k];
    return s;
}

// Constant 1 on a box 1 × 2 × 0.5: the mass entries and the load entries sum to the selected area,
// for hexahedra and tetrahedra (triangles), p = 1 and 2.
TEST_F(CeedBoundaryAssembly, UnitCoefficientIntegratesTheSelectedArea) {
    for (auto type : {fem::Element::HEXAHEDRON, fem::Element::TETRAHEDRON}) {
        for (int p : {1, 2}) {
            SCOPED_TRACE(std::string(type == fem::Element::HEXAHEDRON ? "hex" : "tet") + " p" +
                         std::to_string(p));
            fem::Mesh mesh = fem::Mesh::MakeCartesian3D(2, 3, 2, type, 1.0, 2.0, 0.5);
            fem::H1_FECollection fec(p, 3);
            fem::FiniteElementSpace fes(&mesh, &fec);
            fem::ConstantCoefficient one(1.0);
            fem::Array<int> all(mesh.bdr_attributes.Max()), bottom(mesh.bdr_attributes.Max());
            all = 1;
            bottom = 0;
            bottom[0] = 1; // z = 0: area 2
            const auto M = fi::assembleBoundaryMass(fes, one, all);
            EXPECT_TRUE(M->Finalized());
            // The six sides of the box add up to 2 · (2 + 0.5 + 1) = 7, whatever the element type
            // or order.
            EXPECT_NEAR(sumOf(*M), 2 * (1.0 * 2.0 + 1.0 * 0.5 + 2.0 * 0.5), 1e-12);
            EXPECT_NEAR(sumOf(*fi::assembleBoundaryMass(fes, one, bottom)), 2.0, 1e-12);
            EXPECT_NEAR(fi::assembleBoundaryLoad(fes, &one, nullptr, bottom)->Sum(), 2.0, 1e-12);
            // Symmetric.
            fem::Vector x(fes.GetVSize()), y(x.Size()), Mx(x.Size()), My(x.Size());
            // The seeds differ on purpose: with x equal to y, comparing yᵀMx with xᵀMy would
            // succeed for an unsymmetric matrix too.
            x.Randomize(1);
            y.Randomize(2);
            M->Mult(x, Mx);
            M->Mult(y, My);
            EXPECT_NEAR(Mx * y, My * x, 1e-13);
        }
    }
}

TEST_F(CeedBoundaryAssembly, VectorLoadIntegratesTheNormalComponent) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(2, 2, 2, fem::Element::HEXAHEDRON);
    fem::H1_FECollection fec(2, 3);
    fem::FiniteElementSpace fes(&mesh, &fec);
    fem::Array<int> bottom(mesh.bdr_attributes.Max());
    bottom = 0;
    bottom[0] = 1;
    fem::Vector tangent(3), normal(3);
    tangent = 0.0;
    // The marked face lies in the plane z = 0, so F = (1, 0, 0) has no component along its normal.
    tangent(0) = 1.0;
    normal = 0.0;
    normal(2) = 3.0;
    fem::VectorConstantCoefficient Ft(tangent), Fn(normal);
    fem::ConstantCoefficient ignored(5.0);
    // The scalar 5 is passed along with F and must not contribute; integrated over the unit face
    // it would leave a clearly nonzero load.
    EXPECT_EQ(fi::assembleBoundaryLoad(fes, &ignored, &Ft, bottom)->Normlinf(), 0.0);
    // |F·n| integrated over the unit bottom face is 3; the sign is the face's own orientation.
    EXPECT_NEAR(std::abs(fi::assembleBoundaryLoad(fes, nullptr, &Fn, bottom)->Sum()), 3.0, 1e-12);
}

TEST_F(CeedBoundaryAssembly, NothingSelectedAndThreadLimitIndependence) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(3, 2, 2, fem::Element::TETRAHEDRON);
    fem::H1_FECollection fec(2, 3);
    fem::FiniteElementSpace fes(&mesh, &fec);
    fem::ConstantCoefficient c(2.0);
    fem::Array<int> none(mesh.bdr_attributes.Max()), all(mesh.bdr_attributes.Max());
    none = 0;
    all = 1;
    // An empty selection gives a finalised matrix of full height without stored entries, not a
    // null pointer.
    const auto M0 = fi::assembleBoundaryMass(fes, c, none);
    EXPECT_EQ(M0->Height(), fes.GetVSize());
    EXPECT_TRUE(M0->Finalized());
    EXPECT_EQ(M0->NumNonZeroElems(), 0);
    const auto b0 = fi::assembleBoundaryLoad(fes, &c, nullptr, none);
    EXPECT_EQ(b0->Size(), fes.GetVSize());
    EXPECT_EQ(b0->Normlinf(), 0.0);

    const auto M3 = fi::assembleBoundaryMass(fes, c, all);
    const auto b3 = fi::assembleBoundaryLoad(fes, &c, nullptr, all);
    // Only the thread limit drops here; the contexts made in SetUp for three threads stay in
    // place. M3 and b3 must be assembled before this line for the comparison to mean anything.
    omp_set_num_threads(1);
    const auto M1 = fi::assembleBoundaryMass(fes, c, all);
    const auto b1 = fi::assembleBoundaryLoad(fes, &c, nullptr, all);
    // The counts are asserted first because the loop reads both data arrays with the same index.
    // The values must then agree exactly, so the order of summation may not depend on the number
    // of threads.
    ASSERT_EQ(M1->NumNonZeroElems(), M3->NumNonZeroElems());
    for (int k = 0; k < M1->NumNonZeroElems(); ++k)
        ASSERT_EQ(M1->GetData()[k], M3->GetData()[k]);
    for (int i = 0; i < b1->Size(); ++i)
        ASSERT_EQ((*b1)(i), (*b3)(i));
}

TEST_F(CeedBoundaryAssembly, RefusesShortMarkersAndMissingCoefficients) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(1, 1, 1, fem::Element::HEXAHEDRON);
    fem::H1_FECollection fec(1, 3);
    fem::FiniteElementSpace fes(&mesh, &fec);
    fem::ConstantCoefficient c(1.0);
    fem::FunctionCoefficient plain([](const fem::Vector&) { return 1.0; });
    // Two entries reach attributes 1 and 2 only, which is the range the first row's message
    // reports.
    fem::Array<int> shorter(2), all(mesh.bdr_attributes.Max());
    shorter = 1;
    all = 1;
    const struct {
        std::function<void()> call;
        const char* expected;
    } rows[] = {
        {[&] { fi::assembleBoundaryMass(fes, c, shorter); }, "but the marker covers attributes 1 .. 2"},
        {[&] { fi::assembleBoundaryLoad(fes, nullptr, nullptr, all); }, "needs a coefficient, got none"},
        {[&] { fi::assembleBoundaryMass(fes, plain, all); }, "CEED boundary assembly: coefficient"},
    };
    for (const auto& row : rows) {
        // Stays empty when nothing is thrown, so a call that is wrongly accepted fails the search
        // below as well.
        std::string msg;
        try {
            row.call();
        } catch (const fem::ErrorException& e) {
            msg = e.what();
        }
        EXPECT_NE(msg.find(row.expected), std::string::npos) << msg;
    }
}

} // namespace
