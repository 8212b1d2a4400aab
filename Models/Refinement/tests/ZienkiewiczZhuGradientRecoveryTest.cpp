/*
 * Runs a recovery-based error estimator on small tetrahedral and triangular meshes and checks its
 * error per cell and its total. One case takes a constant flux that must give no error, one
 * compares two weights on the same varying flux, and one expects a planar mesh to be rejected. The
 * estimator does its work when GetLocalErrors is called, so the total must read zero before the
 * first call and again after Reset.
 */
#include "Models/Refinement/ZienkiewiczZhuGradientRecovery.hpp"

#include "Fem/fem/coefficient.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {
fem::Mesh cube() {
    return fem::Mesh::MakeCartesian3D(2, 2, 2, fem::Element::TETRAHEDRON);
}
} // namespace

TEST(ZienkiewiczZhuGradientRecovery, AFluxInTheRecoverySpaceHasNoError) {
    fem::Mesh mesh = cube();
    FeSpaceHOne space(&mesh, 1, 3, 1, 1, 0);
    fem::Vector constant(3);
    constant(0) = 1.0, constant(1) = -2.0, constant(2) = 3.0;
    fem::VectorConstantCoefficient flux(constant);
    fem::ConstantCoefficient weight(1.0);
    ZienkiewiczZhuGradientRecovery estimator(space, flux, weight);
    EXPECT_EQ(estimator.GetTotalError(), 0.0); // nothing computed yet
    fem::Vector const& errors = estimator.GetLocalErrors();
    ASSERT_EQ(errors.Size(), mesh.GetNE());
    // A bound for rounding; the total above could be compared exactly because no arithmetic had
    // run yet.
    EXPECT_LT(errors.Normlinf(), 1e-12);
    EXPECT_LT(estimator.GetTotalError(), 1e-12);
}

TEST(ZienkiewiczZhuGradientRecovery, IndicatorsScaleWithTheInverseWeightAndResetKeepsTheSize) {
    fem::Mesh mesh = cube();
    FeSpaceHOne space(&mesh, 1, 3, 1, 1, 0);
    // ∇(x² + yz) is linear: not in the lowest-order Raviart–Thomas space, so every cell has an error.
    fem::VectorFunctionCoefficient flux(3, [](fem::Vector const& x, fem::Vector& v) {
        v.SetSize(3);
        v(0) = 2.0 * x(0), v(1) = x(2), v(2) = x(1);
    });
    fem::ConstantCoefficient one(1.0), two(2.0);
    ZienkiewiczZhuGradientRecovery unit(space, flux, one);
    ZienkiewiczZhuGradientRecovery doubled(space, flux, two);
    // A copy, so that the comparison with the second call cannot end up comparing one vector with
    // itself.
    fem::Vector const first(unit.GetLocalErrors());
    fem::Vector const again(unit.GetLocalErrors()); // recomputed, the same inputs: the same values
    fem::Vector const& halved = doubled.GetLocalErrors();
    for (int i = 0; i < first.Size(); ++i) {
        EXPECT_GT(first(i), 0.0) << "cell " << i;
        EXPECT_EQ(again(i), first(i)) << "cell " << i;
        // The tolerance is relative to the cell: an error e under weight 1 must be 0.5 e under
        // weight 2, to within 1e-14 e.
        EXPECT_NEAR(halved(i), 0.5 * first(i), 1e-14 * first(i)) << "cell " << i;
    }
    EXPECT_NEAR(doubled.GetTotalError(), 0.5 * unit.GetTotalError(), 1e-14);
    // The total is the Euclidean norm of the cell errors, which is why halving each of them also
    // halves the total.
    EXPECT_NEAR(unit.GetTotalError(), first.Norml2(), 1e-15);

    unit.Reset();
    EXPECT_EQ(unit.GetTotalError(), 0.0);
    EXPECT_EQ(unit.GetLocalErrors().Size(), mesh.GetNE());
}

TEST(ZienkiewiczZhuGradientRecovery, APlanarMeshIsRefused) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian2D(2, 2, fem::Element::TRIANGLE);
    FeSpaceHOne space(&mesh, 1, 2, 1, 1, 0);
    fem::Vector zero(3);
    zero = 0.0;
    fem::VectorConstantCoefficient flux(zero);
    fem::ConstantCoefficient weight(1.0);
    ZienkiewiczZhuGradientRecovery estimator(space, flux, weight);
    // Only this call is expected to throw: the constructor accepts the planar space, and the
    // refusal comes with the first computation.
    EXPECT_THROW(estimator.GetLocalErrors(), std::invalid_argument);
}
