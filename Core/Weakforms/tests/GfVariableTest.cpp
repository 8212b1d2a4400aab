/*
 * Tests that field variables follow their mesh. The mesh is changed first, then applyMeshChange
 * receives the event and the variables, and each variable's policy decides whether its values are
 * interpolated, zeroed or left to a callback. Real and complex variables are both covered,
 * together with the one transfer that complex ones refuse and their printed form.
 */
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fe_coll.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// A linear function lies in the order 1 space, so projection and refinement reproduce it up to
// rounding, which allows the tolerance of 1e-13.
double linear(const fem::Vector& x) {
    return 1.0 + x(0) - 2.0 * x(1) + 0.5 * x(2);
}

class Variables : public testing::Test {
protected:
    // The space keeps pointers to the mesh and the collection, so both are declared before it and
    // destroyed after it.
    fem::Mesh mesh = meshtest::box(1, 1, 1, true);
    fem::H1_FECollection collection{1, 3};
    fem::FiniteElementSpace space{&mesh, &collection};
};

TEST_F(Variables, FreshVariablesAreZeroAndRefinementInterpolates) {
    GfVariable kept(space), zeroed(space);
    GfVariableComplex complex(space);
    EXPECT_EQ(kept.getGridFunction().Normlinf(), 0.0);
    EXPECT_EQ(complex.getGridFunction().real().Normlinf(), 0.0);
    EXPECT_EQ(complex.getGridFunction().imag().Normlinf(), 0.0);
    EXPECT_EQ(kept.meshManagedRealGridFunction(), &kept.getGridFunction());
    // A complex variable has two real parts and no single real field to offer, hence null.
    EXPECT_EQ(complex.meshManagedRealGridFunction(), nullptr);
    EXPECT_EQ(kept.meshManagedSpace(), &space);

    fem::FunctionCoefficient f(linear);
    kept.getGridFunction().ProjectCoefficient(f);
    zeroed.getGridFunction().ProjectCoefficient(f);
    complex.getGridFunction().real().ProjectCoefficient(f);
    zeroed.meshChangePolicy().set(MeshChangeEvent::Refine, MeshChangeAction::Zero);

    mesh.UniformRefinement();
    ostrel::applyMeshChange(MeshChangeEvent::Refine, MeshChangeContext(nullptr), {&kept, &zeroed, &complex});
    // An order 1 space has one unknown per vertex, and the loop below uses v as the index of both.
    ASSERT_EQ(kept.getGridFunction().Size(), mesh.GetNV());
    ASSERT_EQ(complex.getGridFunction().real().Size(), mesh.GetNV());
    for (int v = 0; v < mesh.GetNV(); ++v) {
        const fem::Vector x(mesh.GetVertex(v), 3);
        EXPECT_NEAR(kept.getGridFunction()(v), linear(x), 1e-13);
        EXPECT_NEAR(complex.getGridFunction().real()(v), linear(x), 1e-13);
    }
    // Zeroing still has to resize the field to the refined space.
    EXPECT_EQ(zeroed.getGridFunction().Size(), mesh.GetNV());
    EXPECT_EQ(zeroed.getGridFunction().Normlinf(), 0.0);

    kept.meshManagedZero();
    EXPECT_EQ(kept.getGridFunction().Normlinf(), 0.0);
}

TEST_F(Variables, PolicyActionsAndCallbacks) {
    GfVariable variable(space);
    auto& policy = variable.meshChangePolicy();
    EXPECT_EQ(policy.action(MeshChangeEvent::Refine), MeshChangeAction::Keep);
    EXPECT_EQ(policy.action(MeshChangeEvent::Replace), MeshChangeAction::Zero);
    EXPECT_EQ(policy.action(MeshChangeEvent::PartialReplace), MeshChangeAction::Zero);
    EXPECT_EQ(policy.action(MeshChangeEvent::Rebalance), MeshChangeAction::Keep);

    policy.set(MeshChangeEvent::Rebalance, MeshChangeAction::Zero);
    policy.set(MeshChangeEvent::Rebalance, MeshChangeAction::Keep);
    EXPECT_EQ(policy.action(MeshChangeEvent::Rebalance), MeshChangeAction::Keep)
        << "the second setting holds";

    int calls = 0;
    policy.set(MeshChangeEvent::Refine, MeshChangeAction::Callback, [&] { ++calls; });
    // If this call cleared the stored callback, calls would stay 0 below.
    policy.set(MeshChangeEvent::Refine, MeshChangeAction::Callback); // keeps the earlier callback
    mesh.UniformRefinement();
    ostrel::applyMeshChange(MeshChangeEvent::Refine, MeshChangeContext(nullptr), {&variable});
    EXPECT_EQ(calls, 1);
}

TEST_F(Variables, ComplexVariablesCannotBeTransferred) {
    GfVariableComplex complex(space);
    // The policy accepts the action; the refusal comes when the change is applied.
    complex.meshChangePolicy().set(MeshChangeEvent::PartialReplace, MeshChangeAction::SubdomainTransfer);
    try {
        ostrel::applyMeshChange(MeshChangeEvent::PartialReplace, MeshChangeContext(nullptr), {&complex});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "applyMeshChange: SubdomainTransfer is only supported for real fields.");
    }
}

TEST_F(Variables, ComplexVariablesPrintAsComplexNumbers) {
    GfVariableComplex complex(space);
    auto& values = complex.getGridFunction();
    // The box is a single cell with 8 corners, one value for each.
    ASSERT_EQ(values.real().Size(), 8);
    // Negative imaginary parts supply their own sign, as in 3-0.5j, while the others need a plus,
    // as in 0+0j.
    const double re[] = {1.0, -2.5, 0.0, 3.0, 0.0, 0.0, 0.0, 7.0};
    const double im[] = {2.0, -1.0, 0.0, -0.5, 0.0, 0.0, 0.0, 1e-3};
    for (int i = 0; i < 8; ++i) {
        values.real()(i) = re[i];
        values.imag()(i) = im[i];
    }
    std::ostringstream out;
    out << complex;
    EXPECT_EQ(out.str(), "[1+2j, -2.5-1j, 0+0j, 3-0.5j, 0+0j, 0+0j, 0+0j, 7+0.001j]");

    std::ostringstream none;
    fem::Mesh point = meshtest::box(1, 1, 1, true);
    const fem::L2_FECollection l2(0, 3);
    fem::FiniteElementSpace cells(&point, &l2);
    GfVariableComplex perCell(cells);
    none << perCell;
    EXPECT_EQ(none.str().front(), '[');
    EXPECT_EQ(none.str().back(), ']');
}

} // namespace
