/*
 * Tests a manager that sorts weak forms into the cells of a 3 x 3 block operator whose rows all
 * use one finite element space. A test builds its own manager from the fixture's space and
 * offsets, registers forms or inverse masses, and calls assemble() before it reads an operator.
 * Block values are judged by their action: the block and a separately assembled library form are
 * applied to the same random vector and the results compared. The other checks cover refused
 * input, namely bad marker types, block indices, offsets and operator sizes.
 */
#include "Numerics/Solvers/BlockWeakFormManagerBase.hpp"

#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/tests/WeakFormsTestSupport.hpp"
#include "Fem/fem/bilininteg.hpp"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <stdexcept>

namespace block_weak_form_manager_test {

namespace {

using namespace ostrel::Core::WeakForms;
using BlockManager = WeakFormManager_detail::BlockWeakFormManagerBase<NumberType::Real>;
using Mass = GeneralBilinearForm<fem::MassIntegrator, 0, false>;
using Diffusion = GeneralBilinearForm<fem::DiffusionIntegrator, 2, false>;
using BoundaryMass = GeneralBilinearForm<fem::BoundaryMassIntegrator, 0, false>;

std::shared_ptr<const fem::Coefficient> constant(double v) {
    return std::make_shared<fem::ConstantCoefficient>(v);
}

class BlockWeakFormManager : public testing::Test {
protected:
    /// The matrix of one library form with the given integrators, as a reference.
    std::unique_ptr<fem::BilinearForm> reference(bool mass, bool diffusion, double c) {
        // The factor c reaches only the mass term; the diffusion term has coefficient 1. So
        // reference(true, false, 2.0) is the expected value of a unit mass form registered with
        // scale 2.
        auto form = std::make_unique<fem::BilinearForm>(&setup.space);
        if (mass) form->AddDomainIntegrator(new fem::MassIntegrator(coefficients.emplace_back(c)));
        if (diffusion) form->AddDomainIntegrator(new fem::DiffusionIntegrator());
        form->Assemble();
        form->Finalize();
        return form;
    }

    /// ||(block (i, j)) x - expected x|| for a random x.
    double blockError(fem::BlockOperator& op, int i, int j, const fem::Operator& expected) {
        const int n = setup.space.GetVSize();
        fem::Vector x(n), y(n), z(n);
        // The fixed seed gives the same vector in each run, so a failure can be repeated.
        x.Randomize(11);
        op.GetBlock(i, j).Mult(x, y);
        // The block operator keeps a factor beside each block that the block's own Mult does not
        // apply. Without this line a scale held in that factor would be missed.
        y *= op.GetBlockCoef(i, j);
        expected.Mult(x, z);
        y -= z;
        // Adding 1 keeps the quotient finite when the expected result is zero. The measure is
        // absolute for small results and relative for large ones: a difference of 1e-12 against a
        // norm of 9 gives 1e-13.
        return y.Normlinf() / (1.0 + z.Normlinf());
    }

    weakformtest::H1Setup setup{2, false, 1};
    Marker all{Where::Volume, true};
    Marker bottom{Where::Boundary, {1}};
    // A list rather than a vector because its elements never move: a coefficient handed to an
    // integrator keeps its address while later calls append more.
    std::list<fem::ConstantCoefficient> coefficients;
    fem::Array<int> offsets;
    void SetUp() override {
        const int n = setup.space.GetVSize();
        // Four offsets bound three blocks, block i covering offsets[i] up to but not including
        // offsets[i + 1]. With n = 9 they are 0, 9, 18, 27.
        offsets.SetSize(4);
        offsets[0] = 0;
        offsets[1] = n;
        offsets[2] = 2 * n;
        offsets[3] = 3 * n;
    }
};

// Forms of one scale share one library form; several scales sum in an accumulating operator; a
// block of one form with scale 1 is that form itself, with scale 2 it is doubled; 0.1 + 0.2 and 0.3
// are different scales; empty blocks stay empty; a second assembly does not add up.
TEST_F(BlockWeakFormManager, BlocksSumTheirScaledForms) {
    BlockManager manager(setup.space, offsets, AssemblyType::Legacy);
    manager.addBilinearForm(0, 0, 1.0, all, std::make_shared<Mass>("m", all, constant(1.0)));
    manager.addBilinearForm(0, 0, 1.0, all, std::make_shared<Diffusion>("k", all, constant(1.0)));
    manager.addBilinearForm(0, 1, 2.0, all, std::make_shared<Mass>("m", all, constant(1.0)));
    // In double precision 0.1 + 0.2 is 0.30000000000000004, not 0.3, so exact comparison of the
    // scales yields two entries in this cell.
    manager.addBilinearForm(1, 0, 0.1 + 0.2, all, std::make_shared<Mass>("m", all, constant(1.0)));
    manager.addBilinearForm(1, 0, 0.3, all, std::make_shared<Diffusion>("k", all, constant(1.0)));
    manager.addBilinearForm(2, 2, 1.0, bottom, std::make_shared<BoundaryMass>("h", bottom, constant(1.0)));
    EXPECT_EQ(manager.getCell(0, 0).entries.size(), 1u);
    EXPECT_EQ(manager.getCell(0, 0).entries[0].weakForms.size(), 2u);
    EXPECT_EQ(manager.getCell(1, 0).entries.size(), 2u);
    EXPECT_EQ(manager.getOperator(), nullptr);

    // The second round would show doubled blocks if assemble() added to the earlier result, and
    // the error would be far above 1e-13.
    for (int round = 0; round < 2; ++round) {
        manager.assemble();
        fem::BlockOperator& op = *manager.getOperator();
        // Equal addresses prove that the block is the entry's form itself, with no wrapper or copy
        // around it.
        EXPECT_EQ(&op.GetBlock(0, 0), manager.getCell(0, 0).entries[0].form.get());
        EXPECT_LT(blockError(op, 0, 0, *reference(true, true, 1.0)), 1e-13) << round;
        EXPECT_LT(blockError(op, 0, 1, *reference(true, false, 2.0)), 1e-13) << round;
        EXPECT_NE(dynamic_cast<AccumulatingOperator*>(&op.GetBlock(1, 0)), nullptr);
        auto massPart = reference(true, false, 0.1 + 0.2);
        auto stiffness = reference(false, true, 1.0);
        fem::SparseMatrix sum(massPart->SpMat());
        sum.Add(0.3, stiffness->SpMat());
        EXPECT_LT(blockError(op, 1, 0, sum), 1e-13) << round;
        fem::BilinearForm boundary(&setup.space);
        fem::Array<int> marker(setup.mesh().bdr_attributes.Max());
        // The marker array is indexed by boundary attribute minus one, so entry 0 selects
        // attribute 1, the same part as the fixture's bottom marker.
        marker = 0;
        marker[0] = 1;
        boundary.AddBoundaryIntegrator(new fem::BoundaryMassIntegrator(coefficients.emplace_back(1.0)),
                                       marker);
        boundary.Assemble();
        boundary.Finalize();
        EXPECT_LT(blockError(op, 2, 2, boundary), 1e-13) << round;
        EXPECT_TRUE(op.IsZeroBlock(1, 1));
        EXPECT_TRUE(op.IsZeroBlock(2, 0));
    }
}

// Inverse masses make the block-diagonal operator; a row without one stays empty; an operator of
// the wrong size is refused and the row keeps what it had.
TEST_F(BlockWeakFormManager, InverseMassesFormABlockDiagonal) {
    BlockManager manager(setup.space, offsets, AssemblyType::Legacy);
    const int n = setup.space.GetVSize();
    auto identity = std::make_shared<fem::IdentityOperator>(n);
    manager.setInverseMass(1, identity);
    try {
        manager.setInverseMass(1, std::make_shared<fem::IdentityOperator>(n + 1));
        ADD_FAILURE() << "a wrong-size inverse mass was stored";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(
            std::string(e.what()).find("setInverseMass: the operator's size does not match the block row's"),
            std::string::npos)
            << e.what();
    }
    // Three block rows give the valid indices 0 to 2, so 3 is the first one past the end.
    EXPECT_THROW(manager.setInverseMass(3, identity), std::out_of_range);
    manager.assemble();
    fem::BlockOperator& inverse = *manager.getInverseMass();
    // This is the operator stored first, so the refused replacement above left the row untouched.
    EXPECT_EQ(&inverse.GetBlock(1, 1), identity.get());
    EXPECT_TRUE(inverse.IsZeroBlock(0, 0));
    EXPECT_TRUE(inverse.IsZeroBlock(2, 2));
    // A null operator is accepted and empties the row, seen here after another assemble().
    manager.setInverseMass(1, nullptr);
    manager.assemble();
    EXPECT_TRUE(manager.getInverseMass()->IsZeroBlock(1, 1));
}

// A marker that is neither volume nor boundary is refused; so are blocks and offsets that do not
// exist.
TEST_F(BlockWeakFormManager, RefusesUnknownMarkersBlocksAndOffsets) {
    BlockManager manager(setup.space, offsets, AssemblyType::Legacy);
    // The refusal concerns the marker passed to addBilinearForm; the form in that call carries the
    // valid volume marker.
    const Marker faces(Where::Face, {1});
    try {
        manager.addBilinearForm(0, 0, 1.0, faces, std::make_shared<Mass>("m", all, constant(1.0)));
        ADD_FAILURE() << "a face marker was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "BlockWeakFormManager: unknown marker type");
    }
    EXPECT_THROW(manager.addBilinearForm(0, 3, 1.0, all, std::make_shared<Mass>("m", all, constant(1.0))),
                 std::out_of_range);
    EXPECT_THROW(BlockManager(setup.space, fem::Array<int>(), AssemblyType::Legacy), std::length_error);
    fem::Array<int> descending(3);
    descending[0] = 0;
    descending[1] = 5;
    // Going from 5 down to 4 would give the second block a size of -1.
    descending[2] = 4;
    EXPECT_THROW(BlockManager(setup.space, descending, AssemblyType::Legacy), std::invalid_argument);
}

} // namespace

} // namespace block_weak_form_manager_test
