/*
 * Compares matrix-free libCEED operators with a conventionally assembled mass plus diffusion
 * matrix on a small tetrahedral mesh. The fixture builds both from the same space and integration
 * rule, so their results may differ only by rounding. Tests wrap raw operators from term() in a
 * composite, finalise it, and then apply it, its transpose or its diagonal. The threaded variant
 * sums composites that each cover part of the elements and may live on different contexts. The
 * libCEED objects in the fixture's part have to be gone before the contexts are finalised.
 */
#include "Core/Weakforms/FastIntegrators/Operator.hpp"
#include "Core/Weakforms/FastIntegrators/tests/CeedTestParts.hpp"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/general/error.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <functional>
#include <string>

namespace {

using namespace ceed_test;

class CeedOpTest : public ::testing::Test {
protected:
    // The contexts come first because the part is built on context 0. Both the part and the two
    // integrators receive the same rule, which keeps quadrature differences out of the
    // comparisons. The bilinear form takes ownership of the integrators.
    void SetUp() override {
        omp_set_num_threads(2);
        ceed::initialize("/cpu/self", nullptr);
        c = ceed::internal::getCeedObjects()[0];
        ir = &rules.Get(fem::Geometry::TETRAHEDRON, 5);
        part = std::make_unique<Part>(c, fes, *ir);
        a.AddDomainIntegrator(new fem::MassIntegrator(ir));
        a.AddDomainIntegrator(new fem::DiffusionIntegrator(ir));
        a.Assemble();
        a.Finalize();
    }
    void TearDown() override {
        // Reset by hand because fixture members are destroyed only after TearDown, when the
        // contexts would already be finalised.
        part.reset();
        ceed::finalize();
    }
    // A new H1 mass + diffusion operator on `ceed`'s context (default: context 0).
    CeedOperator term(Ceed on = nullptr) {
        Ceed ctx = on ? on : c;
        // On context 0 the restriction, basis and geometry data of the fixture's part can be
        // reused.
        if (ctx == c) {
            CeedOperator op = nullptr;
            ceed::assembleCeedOperator(describe(false, false), nullptr, 0, c, part->restr, part->restr,
                                       part->basis, part->basis, part->geom, part->geom_restr, &op);
            return op;
        }
        // Another context needs its own restriction, basis and geometry objects. This part is
        // destroyed on return, while the operator stays usable because libCEED objects hold
        // counted references to the ones they were built from.
        Part other(ctx, fes, *ir);
        CeedOperator op = nullptr;
        ceed::assembleCeedOperator(describe(false, false), nullptr, 0, ctx, other.restr, other.restr,
                                   other.basis, other.basis, other.geom, other.geom_restr, &op);
        return op;
    }
    Ceed c = nullptr;
    // Declaration order matters from here on: the space points to the mesh and the collection, and
    // the bilinear form points to the space, so each is constructed after what it uses and
    // destroyed before it.
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(2, 1, 1, fem::Element::TETRAHEDRON);
    fem::H1_FECollection fec{2, 3};
    fem::FiniteElementSpace fes{&mesh, &fec};
    // Owns the rule that ir points to, so it has to live as long as the part and the integrators.
    fem::IntegrationRules rules;
    const fem::IntegrationRule* ir = nullptr;
    std::unique_ptr<Part> part;
    fem::BilinearForm a{&fes};
};

// Two copies of the term as sub-operators: the composite applies twice the legacy matrix, and its
// diagonal is twice the matrix diagonal (overwritten, not added).
TEST_F(CeedOpTest, SumOfSubOperatorsAppliesAndAssemblesItsDiagonal) {
    const int n = fes.GetVSize();
    ceed::SymmetricCeedOp op(n, n);
    op.addSubOperator(term());
    op.addSubOperator(term());
    op.finalize();
    fem::Vector x(n), y(n), ref(n), yt(n);
    x.Randomize(11);
    a.SpMat().Mult(x, ref);
    ref *= 2.0;
    op.Mult(x, y);
    fem::Vector diff(ref);
    diff -= y;
    EXPECT_LE(diff.Normlinf(), 1e-12 * ref.Normlinf());
    // An exact zero is expected, not a small one: for the symmetric operator the transpose has to
    // give bitwise the same result as Mult.
    op.MultTranspose(x, yt);
    yt -= y;
    EXPECT_EQ(yt.Normlinf(), 0.0);
    // AddMult adds to what y holds.
    fem::Vector z(y);
    // z starts as y and becomes 2y, so subtracting 2y must leave only rounding.
    op.AddMult(x, z);
    z.Add(-2.0, y);
    EXPECT_LE(z.Normlinf(), 1e-14 * y.Normlinf());

    fem::Vector diag(n), ref_diag(n);
    // A leftover value that would show up in the comparison if the diagonal were added to instead
    // of overwritten.
    diag = 123.0;
    op.AssembleDiagonal(diag);
    a.SpMat().GetDiag(ref_diag);
    ref_diag *= 2.0;
    ref_diag -= diag;
    EXPECT_LE(ref_diag.Normlinf(), 1e-12 * diag.Normlinf());
}

TEST_F(CeedOpTest, TransposeSubOperatorsFeedMultTranspose) {
    const int n = fes.GetVSize();
    ceed::CeedOp op(n, n, c);
    // The second argument is the operator used by MultTranspose. The term is symmetric and
    // therefore its own transpose, so both directions must agree even though they run separate
    // operators.
    op.addSubOperator(term(), term());
    op.finalize();
    fem::Vector x(n), y(n), yt(n);
    x.Randomize(2);
    op.Mult(x, y);
    op.MultTranspose(x, yt);
    yt -= y;
    EXPECT_LE(yt.Normlinf(), 1e-14 * y.Normlinf());
}

TEST_F(CeedOpTest, MisuseIsRefusedBeforeAnythingIsTouched) {
    const int n = fes.GetVSize();
    ceed::CeedOp op(n, n);
    // The forward operator is added before its transpose is checked.
    const std::string ctx_msg =
        errorOf([&] { op.addSubOperator(term(), term(ceed::internal::getCeedObjects()[1])); });
    EXPECT_NE(
        ctx_msg.find("(ceed_t == ceed) is false:\n --> Ceed context mismatch for transpose CeedOperator!"),
        std::string::npos)
        << ctx_msg;
    CeedInt nsub = 0;
    CeedOperatorCompositeGetNumSub(op.getOperator(), &nsub);
    EXPECT_EQ(nsub, 1);
    // Finalised with the one forward operator it holds, so the size and coefficient errors below
    // come from an operator that is otherwise ready to apply.
    op.finalize();

    // One larger than the term in both dimensions, so adding the term has to fail.
    ceed::CeedOp wrong(n + 1, n + 1);
    fem::Vector x(n), y(n), shorter(n - 1), diag(n - 1);
    x.Randomize(1);
    // A marker value: the refused AssembleDiagonal must throw before writing, which the last check
    // confirms.
    diag = 7.0;
    const struct {
        std::function<void()> call;
        std::string expected;
    } rows[] = {
        {[&] { wrong.addSubOperator(term()); }, "Dimensions mismatch for CeedOperator!"},
        {[&] { op.AddMult(x, y, 2.0); },
         "(a == 1.0) is false:\n --> CeedOp::AddMult only supports coefficient = 1.0!"},
        {[&] { op.AddMultTranspose(x, y, 0.5); },
         "CeedOp::AddMultTranspose only supports coefficient = 1.0!"},
        {[&] { op.AssembleDiagonal(diag); },
         "(diag.Size() == height) is false:\n --> Invalid size for diagonal vector!"},
        {[&] { op.Mult(x, shorter); }, "expected " + std::to_string(n) + " and " + std::to_string(n)},
        {[&] { op.Mult(shorter, y); }, "x has size " + std::to_string(n - 1)},
        {[&] { op.MultTranspose(shorter, y); }, "x has size " + std::to_string(n - 1)},
        {[&] { ceed::CeedOp none(n, n, nullptr); }, "CeedOp: null Ceed context!"},
    };
    for (const auto& row : rows) {
        const std::string msg = errorOf(row.call);
        EXPECT_NE(msg.find(row.expected), std::string::npos) << msg;
    }
    EXPECT_EQ(diag(0), 7.0);
}

// Chunks of even and odd elements on their own contexts, plus an empty chunk: the threaded sum
// applies the legacy matrix, bitwise the same for any thread count, and sums the diagonals.
TEST_F(CeedOpTest, ThreadedSumOfChunksAppliesTheWholeOperator) {
    const int n = fes.GetVSize();
    std::vector<int> even, odd;
    for (int e = 0; e < mesh.GetNE(); ++e)
        (e % 2 ? odd : even).push_back(e);
    ceed::ParallelCeedOp op(n);
    std::vector<std::unique_ptr<Part>> parts;
    // The null entry stands for a chunk without elements. It cannot be passed on as an empty list,
    // because Part reads an empty list as the whole mesh.
    const std::vector<int>* lists[] = {&even, nullptr, &odd};
    for (int k = 0; k < 3; ++k) {
        if (!lists[k]) {
            op.ops.emplace_back();
            continue;
        }
        // Slot 0 uses context 0 and slot 2 uses context 1; the fixture's limit of two threads
        // guarantees that both exist.
        Ceed ctx = ceed::internal::getCeedObjects()[k == 0 ? 0 : 1];
        parts.push_back(std::make_unique<Part>(ctx, fes, *ir, *lists[k]));
        const Part& p = *parts.back();
        CeedOperator sub = nullptr;
        ceed::assembleCeedOperator(describe(false, false), nullptr, 0, ctx, p.restr, p.restr, p.basis,
                                   p.basis, p.geom, p.geom_restr, &sub);
        // Each chunk has the full size n although it covers only some elements, so the chunk
        // results can be added without renumbering.
        auto chunk = std::make_unique<ceed::SymmetricCeedOp>(n, n, ctx);
        chunk->addSubOperator(sub);
        chunk->finalize();
        op.ops.push_back(std::move(chunk));
    }
    op.usage_token = std::make_shared<const int>(1);
    fem::Vector x(n), y(7), ref(n), serial;
    x.Randomize(4);
    op.Mult(x, y); // y had another length
    ASSERT_EQ(y.Size(), n);
    a.SpMat().Mult(x, ref);
    fem::Vector diff(ref);
    diff -= y;
    EXPECT_LE(diff.Normlinf(), 1e-12 * ref.Normlinf());
    // The single-threaded run must match the earlier one bit for bit, so chunk results have to be
    // added in a fixed order. The limit goes back to two afterwards so that the remaining calls
    // run threaded again.
    omp_set_num_threads(1);
    op.Mult(x, serial);
    omp_set_num_threads(2);
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(serial(i), y(i));
    fem::Vector z(y), t;
    // Unlike CeedOp, the threaded sum accepts a factor: z goes from y to y + 2y = 3y.
    op.AddMult(x, z, 2.0);
    z.Add(-3.0, y);
    EXPECT_LE(z.Normlinf(), 1e-14 * y.Normlinf());
    op.MultTranspose(x, t);
    t -= y;
    EXPECT_EQ(t.Normlinf(), 0.0);
    fem::Vector diag, ref_diag(n);
    op.AssembleDiagonal(diag);
    a.SpMat().GetDiag(ref_diag);
    ref_diag -= diag;
    EXPECT_LE(ref_diag.Normlinf(), 1e-12 * diag.Normlinf());
    op.ops.clear(); // the parts' objects are released before the contexts
}

TEST_F(CeedOpTest, ThreadedSumWithoutChunksIsZero) {
    ceed::ParallelCeedOp op(5);
    // A null slot, the same form an empty chunk takes in the test above.
    op.ops.emplace_back();
    fem::Vector x(5), y(2), d;
    // The input is nonzero, so a zero result can only come from the absence of chunks. Both
    // outputs start with the wrong length and have to be resized to 5.
    x = 1.0;
    op.Mult(x, y);
    ASSERT_EQ(y.Size(), 5);
    EXPECT_EQ(y.Normlinf(), 0.0);
    op.AssembleDiagonal(d);
    ASSERT_EQ(d.Size(), 5);
    EXPECT_EQ(d.Normlinf(), 0.0);
}

// Uses no fixture, so no context set exists here. The constructor without an explicit context has
// nothing to fall back on and must say so.
TEST(CeedOpWithoutContexts, NeedsTheContextSet) {
    const std::string msg = errorOf([] { ceed::CeedOp op(3, 3); });
    EXPECT_NE(
        msg.find("CeedOp: libCEED must be initialized via ceed::initialize before creating an operator!"),
        std::string::npos)
        << msg;
}

} // namespace
