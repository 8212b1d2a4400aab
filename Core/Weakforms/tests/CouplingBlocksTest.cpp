/*
 * Checks the off-diagonal blocks that couple the fields of one manager, and how a single field
 * forms its linear system. Blocks are created on first request for a cell (row, col) and found
 * again afterwards; coupling forms are added to them and filled by assembleBlockSystem along with
 * the fields' own systems. The result is compared with a mixed form assembled directly by the
 * library. The last test hands a field an external matrix, which replaces the assembled one for
 * exactly one formation.
 */
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Core/Weakforms/tests/WeakFormsTestSupport.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace coupling_blocks_test {

namespace {

using namespace ostrel::Core::WeakForms;
using Mass = GeneralBilinearForm<fem::MassIntegrator, 0, false>;
using Diffusion = GeneralBilinearForm<fem::DiffusionIntegrator, 2, false>;
using Load = GeneralLinearForm<fem::DomainLFIntegrator, 0, false>;

std::shared_ptr<const fem::Coefficient> constant(double v) {
    return std::make_shared<fem::ConstantCoefficient>(v);
}

class Blocks : public testing::Test {
protected:
    weakformtest::H1Setup setup{2, true, 1};
    fem::H1_FECollection p2{2, 3};
    fem::FiniteElementSpace quadratic{&setup.mesh(), &p2};
    Marker all{Where::Volume, true};
    Marker left{Where::Volume, {1}};

    // Field 0 is quadratic and fields 1 and 2 share the linear space, so block (0, 1) is
    // rectangular and a swap of row and column is visible. The definitions point at spaces of the
    // fixture, which outlives the managers made in its tests.
    std::unique_ptr<WeakFormManager> threeFields() {
        return std::make_unique<WeakFormManager>(
            std::vector<WeakFormManager::FieldDefinition>{{&quadratic, MatrixType::General},
                                                          {&setup.space, MatrixType::General},
                                                          {&setup.space, MatrixType::General}},
            AssemblyType::Legacy);
    }
};

TEST_F(Blocks, OneBlockPerCellWithStableReferences) {
    auto manager = threeFields();
    auto& first = manager->getOrCreateCoupling(0, 1);
    EXPECT_EQ(&manager->getOrCreateCoupling(0, 1), &first);
    auto& transposed = manager->getOrCreateCoupling(1, 0);
    EXPECT_NE(&transposed, &first);
    // Asks for all cells off the diagonal, three of them existing already. A 3 x 3 grid without
    // its diagonal leaves 6 blocks.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            if (r != c) manager->getOrCreateCoupling(r, c);
    EXPECT_EQ(manager->getCouplingBlocks().size(), 6u);
    EXPECT_EQ(&manager->getOrCreateCoupling(0, 1), &first) << "earlier references survive new blocks";
    EXPECT_EQ(first.row, 0);
    EXPECT_EQ(first.col, 1);
    // The column field supplies the trial space and the row field the test space: block (0, 1)
    // takes linear dofs to quadratic ones.
    EXPECT_EQ(first.form->TrialFESpace(), &setup.space);
    EXPECT_EQ(first.form->TestFESpace(), &quadratic);

    // With three fields valid indices are 0 to 2. The list tries a diagonal cell, then an index
    // past the end and a negative one on either side; the count after the loop shows that no
    // refused request left a block behind.
    for (auto [r, c] :
         {std::pair{1, 1}, std::pair{0, 3}, std::pair{3, 0}, std::pair{-1, 0}, std::pair{0, -1}}) {
        try {
            manager->getOrCreateCoupling(r, c);
            ADD_FAILURE() << r << ", " << c;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "WeakFormManager::getOrCreateCoupling: invalid off-diagonal cell.");
        }
    }
    EXPECT_EQ(manager->getCouplingBlocks().size(), 6u);
}

TEST_F(Blocks, CouplingFormsNeedVolumeMarkersAndAssembleIntoTheirBlock) {
    auto manager = threeFields();
    try {
        manager->addCouplingForm<Mass>("m", 0, 1, Marker(Where::Boundary, {1}), constant(1.0));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "WeakFormManager::addCouplingForm: only volume markers are supported.");
    }
    EXPECT_TRUE(manager->getCouplingBlocks().empty()) << "nothing is made when refused";

    auto& form = manager->addCouplingForm<Mass>("m", 0, 1, left, constant(2.0));
    EXPECT_EQ(form.getName(), "[1] @Vol::m(Scalar)");
    // Forms added through the manager go to field 0, whose matrix and load are checked below;
    // field 1 receives its form directly.
    manager->addForm<Diffusion>("k", all, constant(1.0));
    manager->addForm<Load>("f", all, constant(1.0));
    manager->getField(1).addForm<Diffusion>("k", all, WeakFormManager::Flags::None, constant(1.0));
    manager->assembleBlockSystem();

    const auto& block = manager->getCouplingBlocks().front();
    ASSERT_EQ(block.forms.size(), 1u);
    Mass same("m", left, constant(2.0));
    // The constructor takes the trial space first and the test space second, matching the column
    // and row of block (0, 1).
    fem::MixedBilinearForm reference(&setup.space, &quadratic);
    reference.AddDomainIntegrator(same.getIntegrator(),
                                  const_cast<fem::Array<int>&>(same.getMarker().getMarker()));
    reference.Assemble(1);
    reference.Finalize();
    block.form->Finalize();
    const auto& got = block.form->SpMat();
    const auto& expected = reference.SpMat();
    ASSERT_EQ(got.Height(), quadratic.GetVSize());
    ASSERT_EQ(got.Width(), setup.space.GetVSize());
    // The matrices are compared by their action on one vector with differing entries, so their
    // sparsity layouts need not agree.
    fem::Vector x(got.Width()), y1(got.Height()), y2(got.Height());
    for (int i = 0; i < x.Size(); ++i)
        x(i) = 1.0 + 0.1 * i;
    got.Mult(x, y1);
    expected.Mult(x, y2);
    for (int i = 0; i < y1.Size(); ++i)
        EXPECT_NEAR(y1(i), y2(i), 1e-14 * (1.0 + std::abs(y2(i))));
    EXPECT_TRUE(manager->getField(0).getBilinearForm().HasSpMat());
    EXPECT_TRUE(manager->getField(1).getBilinearForm().HasSpMat());
    EXPECT_GT(fem::Vector(manager->getField(0).getLinearForm()).Normlinf(), 0.0);

    WeakFormManager copy(*manager);
    EXPECT_EQ(copy.getCouplingBlocks().front().form, block.form) << "a copy shares the block's library form";
}

TEST_F(Blocks, TheFormerUsesAnExternalMatrixOnceThenTheForm) {
    WeakFormManager manager(setup.space, AssemblyType::Legacy, false, MatrixType::General, false);
    auto& field = manager.getField(0);
    manager.addForm<Diffusion>("k", all, constant(1.0));
    manager.addForm<Mass>("m", all, WeakFormManager::Flags::None, constant(1.0));
    manager.addForm<Load>("f", all, constant(1.0));
    field.assembleAndFinalize();
    const int n = setup.space.GetVSize();
    fem::GridFunction x(&setup.space);
    for (int i = 0; i < n; ++i)
        x(i) = 0.5 + 0.01 * i;
    const fem::Array<int> ess({0, 3});
    // The load is copied before any system is formed, since elimination changes the right-hand
    // side and the checks need the values from before.
    const fem::Vector b0(field.getLinearForm());

    // An external matrix: 2 I plus one off-diagonal pair between dofs 0 and 1.
    auto external = std::make_unique<fem::SparseMatrix>(n, n);
    for (int i = 0; i < n; ++i)
        external->Add(i, i, 2.0);
    external->Add(0, 1, -1.0);
    external->Add(1, 0, -1.0);
    external->Finalize();
    // The field takes ownership, so the test must not touch the matrix after this call.
    field.setExternalSystemMatrix(std::move(external));
    EXPECT_TRUE(field.getSystemFormer().hasExternalMatrix());

    fem::HypreParMatrix A;
    fem::HypreParVector X, B;
    // Dof 0 is fixed at 0.5. Its coupling of -1 to dof 1 moves to the load as b0(1) - (-1) * 0.5,
    // and its own row becomes 1 * X(0) = 0.5. Dof 7 has no coupling to the fixed dofs 0 and 3 in
    // the external matrix, so its load is unchanged.
    field.formLinearSystem(ess, x, A, X, B);
    EXPECT_FALSE(field.getSystemFormer().hasExternalMatrix()) << "used once";
    ASSERT_EQ(A.Height(), n);
    // Multiplying by a unit vector reads out one column of the matrix, here that of the fixed dof
    // 0.
    fem::Vector e0(n), col(n);
    e0 = 0.0;
    e0(0) = 1.0;
    A.Mult(e0, col);
    EXPECT_EQ(col(0), 1.0) << "eliminated with 1 on the diagonal";
    EXPECT_EQ(col(1), 0.0);
    EXPECT_EQ(X(0), x(0));
    EXPECT_EQ(X(5), x(5));
    EXPECT_DOUBLE_EQ(B(1), b0(1) + x(0)) << "the known value moved to the right-hand side";
    EXPECT_DOUBLE_EQ(B(0), x(0));
    EXPECT_DOUBLE_EQ(B(7), b0(7));

    // The second formation is the library's elimination of the form's matrix.
    fem::HypreParMatrix A2;
    fem::HypreParVector X2, B2;
    field.formLinearSystem(ess, x, A2, X2, B2);
    A2.Mult(e0, col);
    EXPECT_EQ(col(0), 1.0);
    // Dof 2 is not fixed, so elimination leaves its diagonal entry as the form assembled it. That
    // is the value expected here, in place of the 2 of the external matrix.
    fem::Vector e2(n), col2(n), expected(n);
    e2 = 0.0;
    e2(2) = 1.0;
    A2.Mult(e2, col2);
    field.getBilinearForm().SpMat().Mult(e2, expected);
    EXPECT_DOUBLE_EQ(col2(2), expected(2));
    EXPECT_EQ(X2(0), x(0));
}

} // namespace

} // namespace coupling_blocks_test
