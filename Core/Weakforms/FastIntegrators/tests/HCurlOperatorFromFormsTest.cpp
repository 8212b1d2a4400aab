// The matrix-free operator of a list of form specifications against the library's assembly of the
// same forms on the same quadrature rule, the summing of forms of equal key, the pooling of the
// ceed operators across rebuilds, and the refused specifications.
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Weakforms/FastIntegrators/HCurlOperator.hpp"
#include "Core/Weakforms/FastIntegrators/HCurlOperatorFromForms.hpp"
#include "Core/Weakforms/FastIntegrators/Operator.hpp"
#include "Core/Weakforms/FastIntegrators/tests/HCurlTestMeshes.hpp"

#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/intrules.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using namespace hcurl_test;
using fem::Element;
using ostrel::Core::WeakForms::CeedFormSpec;
using ostrel::Core::WeakForms::CeedOperatorKind;

/// s (1 + x² + y/2): a coefficient that varies inside the elements.
class HCurlOperatorFromFormsSmooth : public ostrel::ScalarEngine<HCurlOperatorFromFormsSmooth> {
public:
    explicit HCurlOperatorFromFormsSmooth(double s) : s_(s) {}
    // The point is a local, so evaluations of one object share nothing but the constant s_. With s
    // = 0.5 at x = 1, y = 2 the value is 0.5 · (1 + 1 + 1) = 1.5.
    double evaluate(fem::ElementTransformation& T, const fem::IntegrationPoint& ip) const {
        fem::Vector x(3);
        T.Transform(ip, x);
        return s_ * (1.0 + x(0) * x(0) + 0.5 * x(1));
    }

private:
    double s_;
};

/// A symmetric positive definite tensor field.
class Tensor : public ostrel::MatrixEngine<Tensor> {
public:
    // The base class is told the matrix size, 3 × 3.
    Tensor() : ostrel::MatrixEngine<Tensor>(3) {}
    void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T, const fem::IntegrationPoint& ip) const {
        fem::Vector x(3);
        T.Transform(ip, x);
        K.SetSize(3);
        // Entries (0, 2) and (2, 0) are not assigned below, so they depend on this reset; setting
        // the size alone does not clear the matrix.
        K = 0.0;
        K(0, 0) = 2.0 + x(2);
        K(1, 1) = 1.5 + x(0) * x(1);
        K(2, 2) = 1.0;
        // Mirrored entries are written together, which keeps K symmetric.
        K(0, 1) = K(1, 0) = 0.3 * x(0);
        K(1, 2) = K(2, 1) = 0.1;
    }
};

// Stores the pointers as given, without checks or ownership, so the coefficients and the marker
// must live while the form is used. An accepted form has exactly one of s and m; the refusal test
// passes both or neither on purpose. A null marker means no restriction by attribute.
CeedFormSpec spec(CeedOperatorKind op, const fem::Coefficient* s, const fem::MatrixCoefficient* m,
                  const fem::Array<int>* marker = nullptr) {
    CeedFormSpec f;
    f.op = op;
    f.scalar = s;
    f.matrix = m;
    f.marker = marker;
    // The degree of the highest terms in the test coefficients, x² in the scalar one and x y in
    // the tensor. Forms with a simpler coefficient override it.
    f.coefficientOrder = 2;
    f.name = "test form";
    return f;
}

/// y = op x against y = ref x, relative to |y|.
double productDifference(const fem::Operator& op, const fem::SparseMatrix& ref, int seed) {
    // Both operators get the same random vector, and the largest entry of the difference is
    // divided by the largest of y. The floor 1e-300 avoids a division by zero: if op wrongly gives
    // zero the ratio becomes huge and the test fails, while two zero results give 0.
    fem::Vector x(op.Width()), y(op.Height()), yr(op.Height());
    x.Randomize(seed);
    op.Mult(x, y);
    ref.Mult(x, yr);
    yr -= y;
    return yr.Normlinf() / std::max(y.Normlinf(), 1e-300);
}

// A suite name of its own on the shared fixture, whose backend splits the work in two; the tests
// rely on that when they expect two chunk operators.
class HcurlOperatorFromForms : public TwoChunkBackend {};

// Five forms go into one operator, which is compared with the reference first as a matrix-free
// product and then as an assembled matrix. The cache is inspected last, to see how the forms were
// grouped.
TEST_F(HcurlOperatorFromForms, EqualsTheSumOfTheAssembledForms) {
    struct Case {
        Element::Type type;
        int order;
    };
    for (const Case c : {Case{Element::TETRAHEDRON, 1}, Case{Element::TETRAHEDRON, 2},
                         Case{Element::HEXAHEDRON, 2}, Case{Element::HEXAHEDRON, 3}}) {
        SCOPED_TRACE(std::string(c.type == Element::TETRAHEDRON ? "tet" : "hex") +
                     " p=" + std::to_string(c.order));
        fem::Mesh mesh = shearedBox(c.type);
        fem::ND_FECollection fec(c.order, 3);
        fem::FiniteElementSpace space(&mesh, &fec);
        HCurlOperatorFromFormsSmooth nu(1.0), sigma(0.5), local(0.3);
        Tensor aniso;
        // Attribute 1 gets the value 2, attribute 2 the value 3.
        fem::Vector pw(2);
        pw(0) = 2.0;
        pw(1) = 3.0;
        fem::PWConstCoefficient piecewise(pw);
        // A marker has one entry per attribute, at index attribute − 1, so {1, 0} selects
        // attribute 1.
        fem::Array<int> first(2);
        first[0] = 1;
        first[1] = 0;
        // Two scalar mass forms (one per-element constant) share a group; scalar and matrix
        // curl-curl forms make two groups; one mass form is restricted to attribute 1.
        std::vector<CeedFormSpec> forms = {spec(CeedOperatorKind::CurlCurl, &nu, nullptr),
                                           spec(CeedOperatorKind::Mass, &sigma, nullptr),
                                           spec(CeedOperatorKind::CurlCurl, nullptr, &aniso),
                                           spec(CeedOperatorKind::Mass, &piecewise, nullptr),
                                           spec(CeedOperatorKind::Mass, &local, nullptr, &first)};
        // The piecewise coefficient is constant in each element. Its different order does not
        // split the group: it still ends up under the one scalar mass key checked below.
        forms[3].coefficientOrder = 0;

        // The fast path integrates on the base rule of degree 2p: so does the reference.
        const fem::IntegrationRule& ir = fem::IntRules.Get(space.GetFE(0)->GetGeomType(), 2 * c.order);
        // The bilinear form takes ownership of the integrators made with new, but it refers to the
        // coefficients and to the marker, which therefore have to outlive the assembly.
        auto reference = referenceMatrix(space, [&](fem::BilinearForm& form) {
            form.AddDomainIntegrator(new fem::CurlCurlIntegrator(nu, &ir));
            form.AddDomainIntegrator(new fem::VectorFEMassIntegrator(sigma, &ir));
            form.AddDomainIntegrator(new fem::CurlCurlIntegrator(aniso, &ir));
            form.AddDomainIntegrator(new fem::VectorFEMassIntegrator(piecewise, &ir));
            form.AddDomainIntegrator(new fem::VectorFEMassIntegrator(local, &ir), first);
        });

        auto op = FI::buildHcurlOperatorFromForms(space, TimeStamp(4), forms);
        const auto* pop = dynamic_cast<const FI::ceed::ParallelCeedOp*>(op.get());
        ASSERT_NE(pop, nullptr);
        ASSERT_EQ(pop->ops.size(), 2u);
        // The token marks the pooled operators as taken for as long as this operator lives.
        EXPECT_TRUE(pop->usage_token);
        ASSERT_TRUE(pop->coo_maps);
        // One slot per chunk operator; a slot is empty until an assembly fills it.
        EXPECT_EQ(pop->coo_maps->size(), 2u);
        EXPECT_LE(productDifference(*op, *reference, 11), 1e-12);

        auto matrix = FI::assembleHcurlOperator(*op, space);
        auto local_matrix = ostrel::toSparseMatrix(*matrix);
        EXPECT_LE(relativeDifference(*local_matrix, *reference), 1e-12);
        EXPECT_TRUE((*pop->coo_maps)[0].has_value()); // built by the first assembly

        // The same space and stamp as in the build, so this finds the cache that the build filled
        // instead of starting another.
        FI::HcurlAssemblyCache& cache = FI::getOrBuildCache(space, TimeStamp(4));
        ASSERT_EQ(cache.pooled.size(), 1u);
        const auto& keys = cache.pooled[0]->keys;
        // The second number of a key is the coefficient's component count, 1 for a scalar and 9
        // for a 3 × 3 matrix. Keys come in order of first appearance, and the three scalar mass
        // forms collapse into one.
        ASSERT_EQ(keys.size(), 3u); // (CurlCurl, 1), (Mass, 1), (CurlCurl, 9)
        EXPECT_EQ(keys[0], FI::HcurlGroupKey(CeedOperatorKind::CurlCurl, 1));
        EXPECT_EQ(keys[1], FI::HcurlGroupKey(CeedOperatorKind::Mass, 1));
        EXPECT_EQ(keys[2], FI::HcurlGroupKey(CeedOperatorKind::CurlCurl, 9));
    }
}

// Follows one cache through three builds: a pool is taken while its operator lives, and is handed
// out again with new values once that operator is gone.
TEST_F(HcurlOperatorFromForms, RebuildsReuseThePooledOperators) {
    fem::Mesh mesh = shearedBox(Element::TETRAHEDRON);
    fem::ND_FECollection fec(2, 3);
    fem::FiniteElementSpace space(&mesh, &fec);
    const fem::IntegrationRule& ir = fem::IntRules.Get(fem::Geometry::TETRAHEDRON, 4);
    const TimeStamp stamp(9);
    // The specifications point at the arguments, so the coefficients are taken by reference and
    // belong to the caller.
    auto formsOf = [](const HCurlOperatorFromFormsSmooth& nu, const HCurlOperatorFromFormsSmooth& sigma) {
        return std::vector<CeedFormSpec>{spec(CeedOperatorKind::CurlCurl, &nu, nullptr),
                                         spec(CeedOperatorKind::Mass, &sigma, nullptr)};
    };
    auto referenceOf = [&](HCurlOperatorFromFormsSmooth& nu, HCurlOperatorFromFormsSmooth& sigma) {
        return referenceMatrix(space, [&](fem::BilinearForm& form) {
            form.AddDomainIntegrator(new fem::CurlCurlIntegrator(nu, &ir));
            form.AddDomainIntegrator(new fem::VectorFEMassIntegrator(sigma, &ir));
        });
    };
    // Three different pairs, so values left over from an earlier build would spoil the comparisons
    // at the end.
    HCurlOperatorFromFormsSmooth nu1(1.0), sigma1(2.0), nu2(0.5), sigma2(4.0), nu3(3.0), sigma3(0.25);

    auto op1 = FI::buildHcurlOperatorFromForms(space, stamp, formsOf(nu1, sigma1));
    // Held by reference, so the sizes read further down show the effect of the later builds.
    FI::HcurlAssemblyCache& cache = FI::getOrBuildCache(space, stamp);
    ASSERT_EQ(cache.pooled.size(), 1u);
    // The bare address is kept as an identity check: finding it again after the third build proves
    // that the operator was reused and not created anew.
    const CeedOperator pooledFirst = cache.pooled[0]->operators[0][0].get();
    FI::assembleHcurlOperator(*op1, space); // fills the shared COO-to-CSR maps

    // op1 still alive: a second pool.
    auto op2 = FI::buildHcurlOperatorFromForms(space, stamp, formsOf(nu2, sigma2));
    EXPECT_EQ(cache.pooled.size(), 2u);
    op1.reset();
    // The first pool is free again: reused, with the new coefficient values.
    auto op3 = FI::buildHcurlOperatorFromForms(space, stamp, formsOf(nu3, sigma3));
    // Still two, because op2 holds the second pool and op3 took over the first one.
    EXPECT_EQ(cache.pooled.size(), 2u);
    EXPECT_EQ(cache.pooled[0]->operators[0][0].get(), pooledFirst);
    const auto* pop3 = dynamic_cast<const FI::ceed::ParallelCeedOp*>(op3.get());
    ASSERT_NE(pop3, nullptr);
    // The operator shares the pool's maps and has no copy, so a map built for op1 serves op3 as
    // well.
    EXPECT_EQ(pop3->coo_maps, cache.pooled[0]->maps);
    EXPECT_TRUE((*pop3->coo_maps)[0].has_value()); // kept across the rebuild

    // The references are built after all three operators, and op2 is applied after op3 was filled,
    // so a rebuild that wrote into the wrong pool would change the product of op2.
    auto ref2 = referenceOf(nu2, sigma2);
    auto ref3 = referenceOf(nu3, sigma3);
    EXPECT_LE(productDifference(*op3, *ref3, 5), 1e-12);
    EXPECT_LE(productDifference(*op2, *ref2, 5), 1e-12); // the other pool is untouched
    // This assembly goes through the maps left by op1, now with the values of nu3 and sigma3.
    auto matrix3 = ostrel::toSparseMatrix(*FI::assembleHcurlOperator(*op3, space));
    EXPECT_LE(relativeDifference(*matrix3, *ref3), 1e-12);
}

// The builder is not tied to edge elements: a diffusion form works on a nodal space. An empty list
// is accepted too and gives the zero operator.
TEST_F(HcurlOperatorFromForms, DiffusionOnAnH1SpaceAndEmptyLists) {
    fem::Mesh mesh = shearedBox(Element::HEXAHEDRON);
    fem::H1_FECollection fec(2, 3);
    fem::FiniteElementSpace space(&mesh, &fec);
    HCurlOperatorFromFormsSmooth kappa(1.5);
    // Degree 4 = 2p for p = 2, as in the other comparisons of this suite.
    const fem::IntegrationRule& ir = fem::IntRules.Get(fem::Geometry::CUBE, 4);
    auto reference = referenceMatrix(space, [&](fem::BilinearForm& form) {
        form.AddDomainIntegrator(new fem::DiffusionIntegrator(kappa, &ir));
    });
    auto op = FI::buildHcurlOperatorFromForms(space, TimeStamp(0),
                                              {spec(CeedOperatorKind::Diffusion, &kappa, nullptr)});
    EXPECT_LE(productDifference(*op, *reference, 2), 1e-12);

    auto none = FI::buildHcurlOperatorFromForms(space, TimeStamp(0), {});
    const auto* pop = dynamic_cast<const FI::ceed::ParallelCeedOp*>(none.get());
    ASSERT_NE(pop, nullptr);
    // No chunk operators at all, yet the operator keeps the height of the space.
    EXPECT_TRUE(pop->ops.empty());
    EXPECT_EQ(none->Height(), space.GetVSize());
    fem::Vector x(space.GetVSize()), y(space.GetVSize());
    x = 1.0;
    // Nonzero on purpose: Mult has to overwrite y with zeros even though there is no chunk to
    // write to it.
    y = 7.0;
    none->Mult(x, y);
    EXPECT_EQ(y.Normlinf(), 0.0);
}

// Two kinds of refusal are checked, a wrong number of coefficients and an unsupported operator
// kind, followed by a call without an initialized backend.
TEST_F(HcurlOperatorFromForms, RefusesBadSpecifications) {
    fem::Mesh mesh = shearedBox(Element::TETRAHEDRON);
    fem::ND_FECollection fec(1, 3);
    fem::FiniteElementSpace space(&mesh, &fec);
    HCurlOperatorFromFormsSmooth nu(1.0);
    Tensor aniso;
    const std::string oneOf =
        "buildHcurlOperatorFromForms: each form must carry exactly one of scalar / vector / matrix.";
    const std::string kind =
        "buildHcurlOperatorFromForms: unsupported operator kind (only CurlCurl / Mass / Diffusion).";
    struct Bad {
        CeedFormSpec form;
        std::string message;
    };
    // The last two rows carry exactly one coefficient each, so that they pass the first check and
    // are refused for their kind.
    const std::vector<Bad> cases = {
        {spec(CeedOperatorKind::Mass, &nu, &aniso), oneOf},
        {spec(CeedOperatorKind::Mass, nullptr, nullptr), oneOf},
        {spec(CeedOperatorKind::H1Mass, &nu, nullptr), kind},
        {spec(CeedOperatorKind::Elasticity, nullptr, &aniso), kind},
    };
    for (const Bad& b : cases) {
        // An acceptable form comes first in the list, so the bad one has to be found behind it.
        const std::string error = errorOf([&] {
            FI::buildHcurlOperatorFromForms(space, TimeStamp(0),
                                            {spec(CeedOperatorKind::CurlCurl, &nu, nullptr), b.form});
        });
        EXPECT_NE(error.find(b.message), std::string::npos) << error;
    }
    // A refused list leaves no pool behind, not even for the acceptable first form.
    EXPECT_TRUE(FI::getOrBuildCache(space, TimeStamp(0)).pooled.empty());

    // With the backend closed even an empty list is refused, although it would need no ceed
    // operator.
    FI::finalize();
    EXPECT_NE(errorOf([&] {
                  FI::buildHcurlOperatorFromForms(space, TimeStamp(0), {});
              }).find("FastIntegrators::initialize must be called before buildHcurlOperatorFromForms."),
              std::string::npos);
    // Opens the backend again, since the fixture's TearDown expects one.
    FI::initialize("/cpu/self", "");
}

} // namespace
