/*
 * Assembles operators from a kernel description, a restriction, a basis and geometry data, and
 * checks what they compute against sparse matrices assembled by fem. Space owns the mesh, the
 * finite element space and the quadrature rule that both sides of a comparison share, so a
 * difference cannot come from the integration points. Further tests cover the optional context
 * bytes, the error texts of refused descriptions, and the kernels that apply stored matrices,
 * which are called directly on small arrays without any operator.
 */
#include "Core/Weakforms/FastIntegrators/tests/CeedTestParts.hpp"

#include "Core/Weakforms/FastIntegrators/qfunctions/apply/apply_22_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/apply/apply_2_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/apply/apply_3_qf.h"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/bilininteg_vecfe.hpp"
#include "Fem/general/error.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using namespace ceed_test;
using ceed::EvalMode;

class CeedOperatorAssembly : public CeedFixture {};

// The space refers to the mesh and the collection, so both are declared before it and are
// destroyed after it.
struct Space {
    fem::Mesh mesh;
    std::unique_ptr<fem::FiniteElementCollection> fec;
    std::unique_ptr<fem::FiniteElementSpace> fes;
    // Holds the rule that ir points to, so ir is valid only as long as this object lives.
    fem::IntegrationRules rules;
    const fem::IntegrationRule* ir = nullptr;
    Space(fem::Element::Type type, bool nd, int p)
        : mesh(fem::Mesh::MakeCartesian3D(2, 2, 1, type, 1.0, 1.5, 0.5)) {
        if (nd)
            fec = std::make_unique<fem::ND_FECollection>(p, 3);
        else
            fec = std::make_unique<fem::H1_FECollection>(p, 3);
        fes = std::make_unique<fem::FiniteElementSpace>(&mesh, fec.get());
        // Order 2p+1 gives 7 for p = 3. The operator and the reference form both integrate with
        // this one rule, which is what lets them agree to round-off even where the rule is not
        // exact.
        ir = &rules.Get(mesh.GetElementGeometry(0), 2 * p + 1);
    }
    // The same term assembled element by element by fem, on the same rule.
    std::unique_ptr<fem::BilinearForm> legacy(bool nd) {
        // The form deletes the integrators given to it but only refers to the space, so the
        // returned form must not outlive this Space.
        auto a = std::make_unique<fem::BilinearForm>(fes.get());
        if (nd) {
            a->AddDomainIntegrator(new fem::VectorFEMassIntegrator(ir));
            a->AddDomainIntegrator(new fem::CurlCurlIntegrator(ir));
        } else {
            a->AddDomainIntegrator(new fem::MassIntegrator(ir));
            a->AddDomainIntegrator(new fem::DiffusionIntegrator(ir));
        }
        a->Assemble();
        a->Finalize();
        return a;
    }
};

// Both routes (kernel with geometry at every apply, and precomputed per-point matrices) apply the
// matrix fem assembles for the same term: H1 mass + diffusion and H(curl) mass + curl-curl, on
// tetrahedra (whose higher-order Nédélec dofs carry face transformations) and hexahedra.
TEST_F(CeedOperatorAssembly, ApplyEqualsTheLegacyMatrixOnBothRoutes) {
    struct Case {
        fem::Element::Type type;
        bool nd;
        int p;
    };
    // For Nédélec elements on tetrahedra, p = 1 has only edge dofs, p = 2 adds face dofs and p = 3
    // adds interior ones, so the three orders bring in the dof kinds one after another.
    const Case cases[] = {{fem::Element::TETRAHEDRON, false, 1}, {fem::Element::TETRAHEDRON, false, 3},
                          {fem::Element::HEXAHEDRON, false, 2},  {fem::Element::TETRAHEDRON, true, 1},
                          {fem::Element::TETRAHEDRON, true, 2},  {fem::Element::TETRAHEDRON, true, 3},
                          {fem::Element::HEXAHEDRON, true, 2}};
    for (const Case& tc : cases) {
        for (bool q_data : {false, true}) {
            SCOPED_TRACE(std::string(tc.nd ? "ND" : "H1") + " p" + std::to_string(tc.p) +
                         (tc.type == fem::Element::HEXAHEDRON ? " hex" : " tet") +
                         (q_data ? " q-data" : " direct"));
            Space s(tc.type, tc.nd, tc.p);
            Part part(c, *s.fes, *s.ir);
            CeedOperator op = nullptr;
            ceed::assembleCeedOperator(describe(tc.nd, q_data), nullptr, 0, c, part.restr, part.restr,
                                       part.basis, part.basis, part.geom, part.geom_restr, &op);
            auto a = s.legacy(tc.nd);
            fem::Vector x(s.fes->GetVSize()), y(x.Size()), ref(x.Size());
            x.Randomize(3);
            apply(c, op, x, y);
            a->SpMat().Mult(x, ref);
            // After the subtraction ref holds the error; the bound is relative to the largest
            // entry of y, so it does not depend on the mesh size or the order.
            ref -= y;
            EXPECT_LE(ref.Normlinf(), 1e-12 * y.Normlinf());
            CeedOperatorDestroy(&op);
        }
    }
}

// Context bytes are copied at assembly; a null pointer or a zero size attaches none.
TEST_F(CeedOperatorAssembly, ContextBytesAreCopiedAndOptional) {
    Space s(fem::Element::TETRAHEDRON, false, 1);
    Part part(c, *s.fes, *s.ir);
    fem::Vector x(s.fes->GetVSize()), plain(x.Size()), y(x.Size());
    x.Randomize(5);
    CeedOperator op = nullptr;
    ceed::assembleCeedOperator(describe(false, false), nullptr, 0, c, part.restr, part.restr, part.basis,
                               part.basis, part.geom, part.geom_restr, &op);
    // The result without context is the yardstick: each row below must give a fixed multiple of
    // it.
    apply(c, op, x, plain);
    CeedOperatorDestroy(&op);
    double factor = 2.5;
    // Passing eight bytes holding 2.5 must scale the result by 2.5. Size 0 with a valid pointer,
    // and a null pointer with a nonzero size, must both leave the factor at 1.
    const struct {
        void* ctx;
        std::size_t size;
        double expected;
    } rows[] = {{&factor, sizeof factor, 2.5}, {&factor, 0, 1.0}, {nullptr, sizeof factor, 1.0}};
    for (const auto& row : rows) {
        // The previous round left 100 here, so the value has to be restored before the next
        // assembly reads it.
        factor = 2.5;
        ceed::assembleCeedOperator(describe(false, false), row.ctx, row.size, c, part.restr, part.restr,
                                   part.basis, part.basis, part.geom, part.geom_restr, &op);
        factor = 100.0; // changing the caller's bytes later changes nothing
        apply(c, op, x, y);
        y.Add(-row.expected, plain);
        EXPECT_LE(y.Normlinf(), 1e-13 * plain.Normlinf()) << row.size;
        CeedOperatorDestroy(&op);
    }
}

// Stands in as a kernel where only the checks of the description matter. It writes no output,
// which is harmless because build destroys its operator without applying it.
int DoNothing(void*, CeedInt, const CeedScalar* const*, CeedScalar* const*) {
    return 0;
}

TEST_F(CeedOperatorAssembly, RefusedDescriptionsNameTheirReason) {
    Space s(fem::Element::TETRAHEDRON, false, 1);
    Part part(c, *s.fes, *s.ir);
    fem::H1_FECollection h1(1, 3);
    fem::FiniteElementSpace vec4(&s.mesh, &h1, 4);
    Part part4(c, vec4, *s.ir);
    // The description comes in by value. A refusal leaves as a fem error through this lambda to
    // errorOf, so the destroy call is reached only when the description was accepted.
    const auto build = [&](ceed::CeedQFunctionInfo info, Part& p) {
        CeedOperator op = nullptr;
        ceed::assembleCeedOperator(info, nullptr, 0, c, p.restr, p.restr, p.basis, p.basis, p.geom,
                                   p.geom_restr, &op);
        CeedOperatorDestroy(&op);
    };
    ceed::CeedQFunctionInfo weight_out = describe(false, false);
    weight_out.test_ops |= EvalMode::Weight;
    // Three evaluation modes on each side make three active fields, the count the expected message
    // reports.
    ceed::CeedQFunctionInfo three = describe(false, true);
    three.apply_qf = DoNothing;
    three.trial_ops = three.test_ops = EvalMode::None | EvalMode::Interp | EvalMode::Grad;
    // Interpolating the four-component space gives one field of size 4 and no second one, hence
    // (4, 0) in the message.
    ceed::CeedQFunctionInfo four = describe(false, true);
    four.apply_qf = DoNothing;
    four.trial_ops = four.test_ops = EvalMode::Interp;
    ceed::CeedQFunctionInfo mismatch = describe(false, true);
    mismatch.test_ops = EvalMode::Interp; // the trial side has (1, 3)
    const struct {
        std::function<void()> call;
        const char* expected;
    } rows[] = {
        {[&] { build(weight_out, part); }, "(!(info.test_ops & EvalMode::Weight)) is false:\n --> "
                                           "CeedOperator should not have quadrature weight output!"},
        {[&] { build(three, part); }, "Invalid number of active QFunction input/output fields (3)!"},
        {[&] { build(four, part4); },
         "MFEM abort: Invalid number of QFunction input/output components (4, 0)!"},
        {[&] { build(mismatch, part); }, "needs test fields of the trial sizes (1, 3)"},
    };
    for (const auto& row : rows) {
        const std::string msg = errorOf(row.call);
        EXPECT_NE(msg.find(row.expected), std::string::npos) << msg;
    }
}

// The generic kernels apply each stored matrix as it stands, field by field.
TEST(QuadratureDataKernels, ApplyStoredMatricesFieldByField) {
    {
        // Column-major storage: d is the matrix with rows (1 2) and (3 4), so u = (1, 1) gives 1 +
        // 2 = 3 and 3 + 4 = 7. Reading it by rows would give 4 and 6.
        const double d[4] = {1, 3, 2, 4}, u[2] = {1, 1};
        double v[2] = {0, 0};
        const CeedScalar* in[2] = {d, u};
        CeedScalar* out[1] = {v};
        EXPECT_EQ(f_apply_2(nullptr, 1, in, out), 0);
        EXPECT_EQ(v[0], 3.0);
        EXPECT_EQ(v[1], 7.0);
        // The marker -1 shows whether a call with zero points touches the output.
        v[0] = v[1] = -1.0;
        f_apply_2(nullptr, 0, in, out); // an empty block writes nothing
        EXPECT_EQ(v[0], -1.0);
    }
    {
        // Non-symmetric: rows (1 2 3), (4 5 6), (7 8 10), stored column-major.
        const double d[9] = {1, 4, 7, 2, 5, 8, 3, 6, 10}, u[3] = {1, 0, 0};
        // Left uninitialised on purpose of the check: the kernel has to assign its output, not add
        // to it. With u the first unit vector the result is the first column (1, 4, 7); a
        // transposed read would give (1, 2, 3).
        double v[3];
        const CeedScalar* in[2] = {d, u};
        CeedScalar* out[1] = {v};
        f_apply_3(nullptr, 1, in, out);
        EXPECT_EQ(v[0], 1.0);
        EXPECT_EQ(v[1], 4.0);
        EXPECT_EQ(v[2], 7.0);
    }
    {
        // Two points; the second field never feeds the first.
        const CeedInt Q = 2;
        // Arrays run over the points first and then over the components, so component comp at
        // point q sits at comp * Q + q. Each point has two 2×2 matrices, eight components in all.
        double d[8 * Q], u1[2 * Q] = {1, 2, 3, 4}, u2[2 * Q] = {5, 6, 7, 8}, v1[2 * Q], v2[2 * Q];
        for (int k = 0; k < 8 * Q; ++k)
            d[k] = 0.5 + k;
        const CeedScalar* in[3] = {d, u1, u2};
        CeedScalar* out[2] = {v1, v2};
        f_apply_22(nullptr, Q, in, out);
        // Kept from the first call, because the second call with a changed u2 overwrites v1.
        const double first[4] = {v1[0], v1[1], v1[2], v1[3]};
        for (double& x : u2)
            x *= -3.0;
        f_apply_22(nullptr, Q, in, out);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(v1[k], first[k]);
        // v2 at point 1 = M2(point 1) u2(point 1), M2 from component 4 on.
        const auto D = [&](int comp, int q) { return d[comp * Q + q]; };
        // With u2 already scaled by -3, u2[1] = -18 and u2[3] = -24. The matrix entries are d[9] =
        // 9.5 and d[13] = 13.5, so v2[1] = -171 - 324 = -495.
        EXPECT_DOUBLE_EQ(v2[1], D(4, 1) * u2[1] + D(6, 1) * u2[Q + 1]);
        EXPECT_DOUBLE_EQ(v2[Q + 1], D(5, 1) * u2[1] + D(7, 1) * u2[Q + 1]);
    }
}

} // namespace
