/*
 * Checks that the bases made by initBasis and initInterpolatorBasis agree with the finite elements
 * they are built from. The first three tests build a basis on the fixture's Ceed object, send a
 * dof vector through the fixture's apply and compare the output with numbers from the element, the
 * rule or a known linear function. The last test covers requests that must be refused with a given
 * message. The fixture opens and closes the library around each test, so a basis has to be
 * destroyed inside the test that made it.
 */
#include "Core/Weakforms/FastIntegrators/tests/CeedTestParts.hpp"

#include "Core/Weakforms/FastIntegrators/Basis.hpp"
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"

#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/general/error.hpp"
#include "Fem/linalg/densemat.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <functional>
#include <memory>
#include <string>

namespace ceed = ostrel::Core::WeakForms::FastIntegrators::ceed;

namespace {

using ceed_test::CeedFixture;
using ceed_test::errorOf;

// Holds one Ceed object for the length of a test. The object is fetched from the library's list,
// not created here, so the fixture never destroys it itself and leaves that list to finalize.
class CeedBasisFromElement : public ::testing::Test {
protected:
    void SetUp() override {
        omp_set_num_threads(1);
        ceed::initialize("/cpu/self", nullptr);
        c = ceed::internal::getCeedObjects()[0];
    }
    void TearDown() override { ceed::finalize(); }
    Ceed c = nullptr;

    // Applies b to a single element without transpose and returns a copy of the output. The caller
    // supplies out_len as components times points (or times test dofs for an interpolator), and
    // component d at point q is found at d·nq + q.
    std::vector<double> apply(CeedBasis b, CeedEvalMode mode, const std::vector<double>& u,
                              CeedSize out_len) {
        CeedVector cu = nullptr, cv = nullptr;
        CeedVectorCreate(c, CeedSize(u.size()), &cu);
        CeedVectorSetArray(cu, CEED_MEM_HOST, CEED_COPY_VALUES, const_cast<double*>(u.data()));
        CeedVectorCreate(c, out_len, &cv);
        // A null array with CEED_COPY_VALUES asks the library to allocate the storage itself; the
        // values are then written by the apply.
        CeedVectorSetArray(cv, CEED_MEM_HOST, CEED_COPY_VALUES, nullptr);
        // A non-fatal check is needed here, because the fatal ASSERT forms only compile in
        // functions returning void.
        EXPECT_EQ(CeedBasisApply(b, 1, CEED_NOTRANSPOSE, mode, cu, cv), 0);
        const CeedScalar* v = nullptr;
        CeedVectorGetArrayRead(cv, CEED_MEM_HOST, &v);
        // v points into storage held by cv, so the values are copied out before the read access is
        // given back and cv is destroyed.
        std::vector<double> out(v, v + out_len);
        CeedVectorRestoreArrayRead(cv, &v);
        CeedVectorDestroy(&cu);
        CeedVectorDestroy(&cv);
        return out;
    }
};

// The basis must evaluate, at every point of the rule, the element's own shape functions (values
// and reference derivatives, curls or divergences), whichever path built it.
TEST_F(CeedBasisFromElement, EvaluatesTheElementShapesAtTheRulePoints) {
    struct Case {
        const char* name;
        std::function<fem::FiniteElementCollection*()> fec;
        fem::Geometry::Type geom;
        int rule_order;
        bool tensor;
    };
    // The cases mix scalar elements with H(curl) and H(div) ones, so that values, gradients, curls
    // and divergences are all compared. The tensor flag states whether the basis expects
    // lexicographic dofs; the hexahedral ND case has it off and is compared in native order.
    const Case cases[] = {
        {"H1 p2 hex", [] { return new fem::H1_FECollection(2, 3); }, fem::Geometry::CUBE, 5, true},
        {"H1 p3 quad", [] { return new fem::H1_FECollection(3, 2); }, fem::Geometry::SQUARE, 7, true},
        {"H1 p3 tet", [] { return new fem::H1_FECollection(3, 3); }, fem::Geometry::TETRAHEDRON, 6, false},
        {"ND p2 hex", [] { return new fem::ND_FECollection(2, 3); }, fem::Geometry::CUBE, 4, false},
        {"ND p2 tet", [] { return new fem::ND_FECollection(2, 3); }, fem::Geometry::TETRAHEDRON, 4, false},
        {"RT p1 tet", [] { return new fem::RT_FECollection(1, 3); }, fem::Geometry::TETRAHEDRON, 4, false},
    };
    fem::IntegrationRules rules;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // fe is a reference into this collection, which therefore has to live until the end of the
        // iteration.
        std::unique_ptr<fem::FiniteElementCollection> fec(tc.fec());
        const fem::FiniteElement& fe = *fec->FiniteElementForGeometry(tc.geom);
        const fem::IntegrationRule& ir = rules.Get(tc.geom, tc.rule_order);
        CeedBasis b = nullptr;
        ceed::initBasis(fe, ir, 1, c, &b);
        CeedInt P = 0, Q = 0;
        CeedBasisGetNumNodes(b, &P);
        CeedBasisGetNumQuadraturePoints(b, &Q);
        const int dim = fe.GetDim(), nq = ir.GetNPoints(), nd = fe.GetDof();
        ASSERT_EQ(P, nd);
        ASSERT_EQ(Q, nq);
        // Tensor bases take dofs in lexicographic order.
        const auto* tel = dynamic_cast<const fem::TensorBasisElement*>(&fe);
        std::vector<int> native(nd);
        std::vector<double> sign(nd, 1.0);
        for (int k = 0; k < nd; ++k) {
            // Maps basis dof k to the element's own numbering. A negative entry encodes a flipped
            // dof as -1 - index: m = -4 means native dof 3 with sign -1. An empty map, like a case
            // without the flag, leaves the order unchanged. The flag is tested first, so tel is
            // not dereferenced when the cast gave null.
            const int m = (tc.tensor && tel->GetDofMap().Size()) ? tel->GetDofMap()[k] : k;
            native[k] = m >= 0 ? m : -1 - m;
            sign[k] = m >= 0 ? 1.0 : -1.0;
        }
        // The input differs from dof to dof without a simple pattern, so swapped dofs or a wrong
        // sign change the result.
        std::vector<double> u(nd);
        for (int k = 0; k < nd; ++k)
            u[k] = std::sin(1.0 + 3.7 * k);
        const bool vector = fe.GetRangeType() == fem::FiniteElement::VECTOR;
        const int vcomp = vector ? dim : 1;
        const auto val = apply(b, CEED_EVAL_INTERP, u, CeedSize(vcomp) * nq);
        // The derivative follows from the element's map type: curl for H(curl), divergence for
        // H(div), gradient otherwise.
        const CeedEvalMode dmode = fe.GetMapType() == fem::FiniteElement::H_CURL  ? CEED_EVAL_CURL
                                   : fe.GetMapType() == fem::FiniteElement::H_DIV ? CEED_EVAL_DIV
                                                                                  : CEED_EVAL_GRAD;
        // A curl has dim components here because the ND cases are three-dimensional; a divergence
        // has one.
        const int dcomp = dmode == CEED_EVAL_DIV ? 1 : dim;
        const auto der = apply(b, dmode, u, CeedSize(dcomp) * nq);
        double worst = 0.0;
        for (int q = 0; q < nq; ++q) {
            const fem::IntegrationPoint& ip = ir.IntPoint(q);
            // Rows are native dofs and columns are components, so one summation below serves
            // scalar and vector elements alike.
            fem::DenseMatrix shape(nd, vcomp), dshape(nd, dcomp);
            fem::Vector s(nd), divs(nd);
            if (vector) {
                fe.CalcVShape(ip, shape);
                if (dmode == CEED_EVAL_CURL) fe.CalcCurlShape(ip, dshape);
                if (dmode == CEED_EVAL_DIV) {
                    // Divergences come as a vector and are copied into column 0 to fit the same
                    // layout.
                    fe.CalcDivShape(ip, divs);
                    for (int k = 0; k < nd; ++k)
                        dshape(k, 0) = divs(k);
                }
            } else {
                fe.CalcShape(ip, s);
                for (int k = 0; k < nd; ++k)
                    shape(k, 0) = s(k);
                fe.CalcDShape(ip, dshape);
            }
            for (int d = 0; d < vcomp; ++d) {
                double ref = 0.0;
                for (int k = 0; k < nd; ++k)
                    ref += sign[k] * u[k] * shape(native[k], d);
                worst = std::max(worst, std::abs(val[std::size_t(d) * nq + q] - ref));
            }
            for (int d = 0; d < dcomp; ++d) {
                double ref = 0.0;
                for (int k = 0; k < nd; ++k)
                    ref += sign[k] * u[k] * dshape(native[k], d);
                worst = std::max(worst, std::abs(der[std::size_t(d) * nq + q] - ref));
            }
        }
        EXPECT_LE(worst, 1e-12);
        CeedBasisDestroy(&b);
    }
}

TEST_F(CeedBasisFromElement, TensorWeightsAreTheOneDimensionalWeights) {
    fem::H1_FECollection fec(2, 3);
    fem::IntegrationRules rules;
    const fem::IntegrationRule& ir = rules.Get(fem::Geometry::CUBE, 5); // 3 points per direction
    CeedBasis b = nullptr;
    ceed::initBasis(*fec.FiniteElementForGeometry(fem::Geometry::CUBE), ir, 1, c, &b);
    CeedInt Q = 0;
    CeedBasisGetNumQuadraturePoints(b, &Q);
    ASSERT_EQ(Q, ir.GetNPoints());
    // Quadrature weights depend on the rule alone, so the input vector is empty.
    const auto w = apply(b, CEED_EVAL_WEIGHT, {}, Q);
    for (int q = 0; q < Q; ++q)
        EXPECT_NEAR(w[q], ir.IntPoint(q).weight, 1e-15) << q;
    CeedBasisDestroy(&b);
}

// Interpolators map the trial dofs of a linear function to the test dofs of the same function:
// nodal values for a transfer, tangential components of its gradient for the discrete gradient.
TEST_F(CeedBasisFromElement, InterpolatorsReproduceLinearFunctions) {
    // Order 1 is enough to hold f exactly and its constant gradient lies in the lowest-order ND
    // space, so the comparisons need only a rounding tolerance.
    fem::H1_FECollection h1_1(1, 3), h1_2(2, 3);
    fem::ND_FECollection nd1(1, 3);
    const auto g = fem::Geometry::TETRAHEDRON;
    const fem::FiniteElement& p1 = *h1_1.FiniteElementForGeometry(g);
    auto f = [](const fem::IntegrationPoint& ip) { return 0.5 + 2.0 * ip.x - 1.0 * ip.y + 3.0 * ip.z; };
    std::vector<double> u(p1.GetDof());
    for (int k = 0; k < p1.GetDof(); ++k)
        u[k] = f(p1.GetNodes().IntPoint(k));

    // For example, f is 0.5 at the origin and 2.5 at (1, 0, 0), so the order 2 node midway must
    // receive 1.5.
    const fem::FiniteElement& p2 = *h1_2.FiniteElementForGeometry(g);
    CeedBasis b = nullptr;
    ceed::initInterpolatorBasis(p1, p2, 1, 1, c, &b);
    auto v = apply(b, CEED_EVAL_INTERP, u, p2.GetDof());
    for (int k = 0; k < p2.GetDof(); ++k)
        EXPECT_NEAR(v[k], f(p2.GetNodes().IntPoint(k)), 1e-13) << k;
    CeedBasisDestroy(&b);

    const auto& nd = dynamic_cast<const fem::VectorFiniteElement&>(*nd1.FiniteElementForGeometry(g));
    ceed::initInterpolatorBasis(p1, nd, 1, 1, c, &b);
    v = apply(b, CEED_EVAL_INTERP, u, nd.GetDof());
    // The gradient of f, read off its coefficients; keep the two in step.
    const double grad[3] = {2.0, -1.0, 3.0};
    for (int k = 0; k < nd.GetDof(); ++k) {
        // Each ND dof is the gradient dotted with that dof's direction, three numbers per dof:
        // direction (1, 0, 0) expects 2, and (-1, 1, 0) expects -3.
        const double* t = nd.GetDofDirections().data() + 3 * k;
        EXPECT_NEAR(v[k], t[0] * grad[0] + t[1] * grad[1] + t[2] * grad[2], 1e-13) << k;
    }
    CeedBasisDestroy(&b);
}

TEST_F(CeedBasisFromElement, RefusedRequestsNameTheirReason) {
    fem::ND_FECollection nd(1, 3);
    fem::RT_FECollection rt(0, 3);
    fem::L2_FECollection l2(0, 3, fem::BasisType::GaussLegendre, fem::FiniteElement::INTEGRAL);
    fem::H1_FECollection h1(1, 3);
    const auto g = fem::Geometry::TETRAHEDRON;
    CeedBasis b = nullptr;
    const struct {
        std::function<void()> call;
        const char* expected;
    } rows[] = {
        {[&] {
             ceed::initInterpolatorBasis(*nd.FiniteElementForGeometry(g), *l2.FiniteElementForGeometry(g), 1,
                                         1, c, &b);
         },
         "MFEM abort: Unsupported trial/test FE spaces for libCEED discrete linear operator!"},
        {[&] {
             // Equal component counts are not sufficient: 2 and 2 match, but the condition also
             // demands 1.
             ceed::initInterpolatorBasis(*h1.FiniteElementForGeometry(g), *h1.FiniteElementForGeometry(g), 2,
                                         2, c, &b);
         },
         "(trial_num_comp == test_num_comp && trial_num_comp == 1) is false:\n --> libCEED discrete linear "
         "operator requires same vdim = 1 for trial and test FE spaces!"},
        {[&] {
             fem::IntegrationRule one(1);
             ceed::initBasis(*h1.FiniteElementForGeometry(fem::Geometry::POINT), one, 1, c, &b);
         },
         "This type of element is not supported!"},
    };
    for (const auto& row : rows) {
        const std::string msg = errorOf(row.call);
        // A substring search lets the message carry extra text around the expected reason.
        EXPECT_NE(msg.find(row.expected), std::string::npos) << msg;
        // b starts null and must stay null, so a refused request hands back no basis.
        EXPECT_EQ(b, nullptr);
    }
    // The discrete curl and divergence are available.
    ceed::initInterpolatorBasis(*nd.FiniteElementForGeometry(g), *rt.FiniteElementForGeometry(g), 1, 1, c,
                                &b);
    // Nothing is compared for these two pairs; the test requires just that the calls complete
    // without raising an error.
    CeedBasisDestroy(&b);
    ceed::initInterpolatorBasis(*rt.FiniteElementForGeometry(g), *l2.FiniteElementForGeometry(g), 1, 1, c,
                                &b);
    CeedBasisDestroy(&b);
}

} // namespace
