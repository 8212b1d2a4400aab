/*
 * Checks what the general weak-form wrappers decide for themselves: quadrature order, name,
 * refusal of null coefficients and the description they give for matrix-free assembly. Each test
 * builds forms from a marker and shared coefficients, then inspects either the form or the
 * integrator taken out of it. getIntegrator hands ownership to the caller and leaves the form
 * without one, so a form can be asked once, and whatever needs the integrator has to run before
 * that. Several expected numbers depend on whether a coefficient declares its order, which is why
 * two kinds of constant are used throughout.
 */
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/tests/WeakFormsTestSupport.hpp"
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/lininteg.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

// A test stand-in for an integrator with a matrix-free counterpart.
struct FastDiffusion : fem::DiffusionIntegrator {
    using fem::DiffusionIntegrator::DiffusionIntegrator;
};
// Ties FastDiffusion to an operator kind, which is what gives its form a matrix-free description;
// the plain DiffusionIntegrator gets none, as MatrixFreeDescriptions checks. C++ requires the
// specialization to be declared before the first use that would instantiate the trait for this
// type, so it has to stand ahead of the tests.
template <>
struct ostrel::Core::WeakForms::CeedOperatorKindOf<FastDiffusion>
    : ostrel::Core::WeakForms::CeedOperatorKindIs<ostrel::Core::WeakForms::CeedOperatorKind::Diffusion> {};

namespace general_forms_test {

namespace {

using namespace ostrel::Core::WeakForms;

// A bilinear form sees the declared order 0 and drops its quadrature offset, so the same setup
// that gives order 3 with libraryConstant gives order 2 with this one.
std::shared_ptr<const fem::Coefficient> engineConstant(double v) {
    return std::make_shared<CffConstantScalar::CffEngine>(v); // declares order 0
}
// The form cannot tell that this value is constant and treats it like a varying coefficient,
// keeping the offset. Both helpers return the same value, so a difference in a result comes from
// the declared order alone.
std::shared_ptr<const fem::Coefficient> libraryConstant(double v) {
    return std::make_shared<fem::ConstantCoefficient>(v); // declares nothing
}

class Forms : public testing::Test {
protected:
    weakformtest::H1Setup setup{1, true, 1};
    Marker all{Where::Volume, true};
    Marker left{Where::Volume, {1}};

    fem::IsoparametricTransformation element(int e) {
        fem::IsoparametricTransformation T;
        setup.mesh().GetElementTransformation(e, &T);
        return T;
    }

    // Uses up the form's integrator, so it works once per form: a second call would get null and
    // dereference it. Nothing is assembled; the rule is just asked for, and its order is copied
    // out before the integrator is deleted.
    template <class Form>
    int ruleOrder(Form& form, const fem::FiniteElement& fe, const fem::ElementTransformation& T) {
        auto* integrator = form.getIntegrator();
        const auto* rule = integrator->GetDefaultIntegrationRule(fe, fe, T);
        const int order = rule->GetOrder();
        delete integrator;
        return order;
    }
};

TEST_F(Forms, QuadratureOrderFollowsOffsetReductionAndConstantCoefficients) {
    const auto T = element(0); // straight tetrahedron: weight order 0
    // The expected orders below take the weight term as 0. A curved element would add to them, so
    // the test stops here rather than report misleading numbers.
    ASSERT_EQ(T.OrderW(), 0);
    const fem::H1_FECollection p2(2, 3);
    const fem::FiniteElement& fe = *p2.FiniteElementForGeometry(fem::Geometry::TETRAHEDRON);

    struct Case {
        const char* what;
        std::shared_ptr<const fem::Coefficient> coefficient;
        int offset;
        int expected; // 2 + 2 + offset' + 0 − 2
    };
    // Worked through: row one is 2 + 2 + 1 + 0 − 2 = 3; rows two and three lose their offsets of 1
    // and 3 and both give 2; row four keeps its offset and gives 2 + 2 + 3 + 0 − 2 = 5.
    const Case cases[] = {
        {"non-constant coefficient keeps +1", libraryConstant(1.0), 1, 3},
        {"constant coefficient drops the offset", engineConstant(1.0), 1, 2},
        {"an explicit offset with a constant coefficient still ends at 0", engineConstant(1.0), 3, 2},
        {"an explicit offset with an undeclared coefficient", libraryConstant(1.0), 3, 5},
    };
    for (const Case& c : cases) {
        // A new form is needed for each case because ruleOrder takes its integrator away. The
        // template argument 2 is the amount subtracted from the order, one for the gradient on
        // each side.
        GeneralBilinearForm<fem::DiffusionIntegrator, 2, false> form("k", all, c.offset, c.coefficient);
        EXPECT_EQ(ruleOrder(form, fe, T), c.expected) << c.what;
    }

    // Linear forms keep their offset for constant coefficients.
    GeneralLinearForm<fem::DomainLFIntegrator, 0, false> load("f", all, engineConstant(1.0));
    // The default offset of 1 survives although the coefficient declares order 0; with the
    // bilinear rule the result would be 4. The template argument 0 means nothing is subtracted.
    EXPECT_EQ(ruleOrder(load, fe, T), 2 + 2 + 1);

    // Lowest order: 0 + 0 + 0 − 2 is clamped at 0.
    const fem::L2_FECollection p0(0, 3);
    // This element serves purely as a source of order 0. Its gradients are not evaluated, since
    // the integrator is asked for a rule and assembles nothing.
    const fem::FiniteElement& fe0 = *p0.FiniteElementForGeometry(fem::Geometry::TETRAHEDRON);
    GeneralBilinearForm<fem::DiffusionIntegrator, 2, false> low("k", all, engineConstant(1.0));
    EXPECT_EQ(ruleOrder(low, fe0, T), 0);
}

TEST_F(Forms, HexahedraAddTheirWeightOrder) {
    weakformtest::DetachedSpace hex(1, false, 1);
    fem::IsoparametricTransformation T;
    hex.mesh.GetElementTransformation(0, &T);
    // Read from the transformation instead of being written as a number, so the expected order
    // follows the weight order the library reports for this element.
    const int w = T.OrderW();
    // With a weight order of 0 the final check would also pass if the form left the term out.
    EXPECT_GT(w, 0);
    const fem::FiniteElement& fe = *hex.space.GetFE(0);
    GeneralBilinearForm<fem::MassIntegrator, 0, false> form("m", all, libraryConstant(1.0));
    auto* integrator = form.getIntegrator();
    // Order 1 for each of the two factors, 1 for the default offset, which stays because the
    // coefficient declares no order, and w for the weight. A mass form has no derivatives, so
    // nothing is subtracted.
    EXPECT_EQ(integrator->GetDefaultIntegrationRule(fe, fe, T)->GetOrder(), 1 + 1 + 1 + w);
    delete integrator;
}

TEST_F(Forms, NamesCarryTheCoefficientKind) {
    GeneralBilinearForm<fem::DiffusionIntegrator, 2, false> scalar("a::k", all, libraryConstant(1.0));
    // The name depends on the kind of coefficient and not on its values, so the contents of the
    // matrix here and of the vector below do not matter.
    GeneralBilinearForm<fem::DiffusionIntegrator, 2, false> matrix(
        "a::k", all, std::make_shared<fem::MatrixConstantCoefficient>(fem::DenseMatrix(3)));
    // Without a given name the kind shows up twice, once in the default name and once in the
    // suffix that named forms get too.
    GeneralBilinearForm<fem::MassIntegrator, 0, false> unnamed(all, libraryConstant(1.0));
    GeneralBilinearForm<fem::ConvectionIntegrator, 1, false> unnamedVector(
        all, std::make_shared<fem::VectorConstantCoefficient>(fem::Vector(3)));
    // Two scalar coefficients still give a single suffix.
    GeneralLinearForm<fem::DGDirichletLFIntegrator, 0, true> dirichlet("d", all, libraryConstant(1.0),
                                                                       libraryConstant(1.0), -1.0, 2.0);
    EXPECT_EQ(scalar.getName(), "a::k(Scalar)");
    EXPECT_EQ(matrix.getName(), "a::k(Matrix)");
    EXPECT_EQ(unnamed.getName(), "UnnamedBilinearFormWithScalar(Scalar)");
    EXPECT_EQ(unnamedVector.getName(), "UnnamedBilinearFormWithVector(Vector)");
    EXPECT_EQ(dirichlet.getName(), "d(Scalar)");
    EXPECT_TRUE(dirichlet.isFaceForm());
    EXPECT_FALSE(dirichlet.supportsThreadedAssembly()) << "the DG Dirichlet load is never threaded";
    EXPECT_FALSE(dirichlet.makeThreadLocalIntegrator());
}

TEST_F(Forms, ANullCoefficientIsReportedAndRefused) {
    struct Case {
        std::function<void()> make;
        std::string message;
    };
    // The type of the empty pointer selects the constructor, and with it the word scalar, tensor
    // or vector in the message. An untyped nullptr could not make that choice.
    const Case cases[] = {
        {[&] {
             GeneralBilinearForm<fem::DiffusionIntegrator, 2, false>(
                 "k", all, std::shared_ptr<const fem::Coefficient>());
         },
         "GeneralBilinearForm: provided scalar parameter is null."},
        {[&] {
             GeneralBilinearForm<fem::DiffusionIntegrator, 2, false>(
                 "k", all, std::shared_ptr<const fem::MatrixCoefficient>());
         },
         "GeneralBilinearForm: provided tensor parameter is null."},
        {[&] {
             GeneralBilinearForm<fem::ConvectionIntegrator, 1, false>(
                 "c", all, std::shared_ptr<const fem::VectorCoefficient>());
         },
         "GeneralBilinearForm: provided vector parameter is null."},
        {[&] {
             GeneralLinearForm<fem::DomainLFIntegrator, 0, false>("f", all,
                                                                  std::shared_ptr<const fem::Coefficient>());
         },
         "scalar_parameter is null"},
        {[&] {
             GeneralLinearForm<fem::DomainLFGradIntegrator, 2, false>(
                 "g", all, std::shared_ptr<const fem::VectorCoefficient>());
         },
         "vector_parameter is null"},
    };
    for (const Case& c : cases) {
        // GoogleTest allows one active stderr capture at a time, so every pass that starts one has
        // to collect it before the next pass begins.
        testing::internal::CaptureStderr();
        try {
            c.make();
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::invalid_argument& e) {
            // The std::string on one side makes this a comparison of text and not of pointers.
            EXPECT_EQ(e.what(), c.message);
        }
        // Placed after the try block so that it runs whether the constructor threw or not, and so
        // ends the capture on both paths. The message has to reach stderr as well as the
        // exception.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Assertion failed: " + c.message + "\n");
    }
}

TEST_F(Forms, IntegratorIsHandedOverOnce) {
    GeneralLinearForm<fem::DomainLFIntegrator, 0, false> load("f", all, 3, engineConstant(2.0));
    auto spec = load.getCeedLinearFormSpec();
    ASSERT_TRUE(spec);
    // The explicit offset 3 is reported unchanged although the coefficient is constant, in line
    // with the rule that linear forms keep their offset.
    EXPECT_EQ(spec->coefficientOrder, 3);
    std::unique_ptr<fem::LinearFormIntegrator> first(load.getIntegrator());
    EXPECT_TRUE(first);
    EXPECT_EQ(load.getIntegrator(), nullptr);
    EXPECT_EQ(load.getCeedLinearFormSpec()->coefficientOrder, 1)
        << "without its integrator the form reports 1";

    GeneralBilinearForm<fem::DiffusionIntegrator, 2, false> form("k", all, libraryConstant(1.0));
    std::unique_ptr<fem::BilinearFormIntegrator> taken(form.getIntegrator());
    EXPECT_EQ(form.getIntegrator(), nullptr);
    // The Newton flag is set on the integrator itself, as ComplexForms shows, so a form that has
    // given its integrator away refuses the call instead of ignoring it.
    EXPECT_THROW(form.enableNewtonResidualContribution(true), std::runtime_error);
}

TEST_F(Forms, MatrixFreeDescriptions) {
    auto kappa = engineConstant(4.0);
    GeneralBilinearForm<FastDiffusion, 2, false> fast("k", left, kappa);
    fast.enableAuxSourceContribution(true);
    auto spec = fast.getCeedFormSpec();
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->op, CeedOperatorKind::Diffusion);
    // The description holds plain pointers to the coefficient and, further down, to the form's
    // marker. It owns neither, so it must not be used after they are gone.
    EXPECT_EQ(spec->scalar, kappa.get());
    EXPECT_EQ(spec->vector, nullptr);
    EXPECT_EQ(spec->matrix, nullptr);
    EXPECT_EQ(spec->coefficientOrder, 0) << "a constant coefficient";
    EXPECT_EQ(spec->orderDeficit, 2);
    EXPECT_FALSE(spec->newtonResidual);
    EXPECT_TRUE(spec->auxSource);
    EXPECT_EQ(spec->marker, &fast.getMarker().getMarker());
    EXPECT_EQ(spec->name, "k(Scalar)");

    auto field = std::make_shared<fem::VectorConstantCoefficient>(fem::Vector({1.0, 2.0, 3.0}));
    GeneralLinearForm<fem::DomainLFGradIntegrator, 2, false> grad("g", all, field);
    auto lspec = grad.getCeedLinearFormSpec();
    ASSERT_TRUE(lspec);
    EXPECT_EQ(lspec->kind, CeedLinearFormKind::Gradient);
    EXPECT_EQ(lspec->vector, field.get());
    EXPECT_EQ(lspec->scalar, nullptr);
    EXPECT_EQ(lspec->orderDeficit, 2);
    // This coefficient declares no order, so the default of 1 is reported.
    EXPECT_EQ(lspec->coefficientOrder, 1);

    GeneralLinearForm<fem::DomainLFIntegrator, 0, false> value("f", all, libraryConstant(1.0));
    EXPECT_EQ(value.getCeedLinearFormSpec()->kind, CeedLinearFormKind::Value);
    EXPECT_EQ(value.getCeedLinearFormSpec()->orderDeficit, 0);

    // The coefficient is the one that worked for FastDiffusion, so the empty description comes
    // from the integrator type.
    GeneralBilinearForm<fem::DiffusionIntegrator, 2, false> library("k", all, kappa);
    EXPECT_FALSE(library.getCeedFormSpec());
    GeneralLinearForm<fem::BoundaryLFIntegrator, 0, false> boundary("b", all, kappa);
    EXPECT_FALSE(boundary.getCeedLinearFormSpec());
}

TEST_F(Forms, ThreadLocalIntegratorsAreIndependentCopies) {
    GeneralLinearForm<fem::DomainLFIntegrator, 0, false> load("f", all, 2, engineConstant(2.0));
    ASSERT_TRUE(load.supportsThreadedAssembly());
    auto a = load.makeThreadLocalIntegrator();
    auto b = load.makeThreadLocalIntegrator();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->integrator.get(), b->integrator.get());
    EXPECT_TRUE(a->coefficient);

    // Each copy computes what the form's own integrator computes, with the same rule.
    const auto T0 = element(0);
    // Assembly takes a transformation it may modify, so it works on a copy of the const one.
    auto T = T0;
    const fem::FiniteElement& fe = *setup.space.GetFE(0);
    fem::Vector own, copy;
    // Taking the form's own integrator here also sets up the last check, which asks for a copy
    // when the form no longer holds one.
    std::unique_ptr<fem::LinearFormIntegrator> original(load.getIntegrator());
    original->AssembleRHSElementVect(fe, T, own);
    a->integrator->AssembleRHSElementVect(fe, T, copy);
    ASSERT_EQ(own.Size(), copy.Size());
    // Exact equality is expected because both integrators do the same arithmetic with the same
    // rule and coefficient.
    for (int i = 0; i < own.Size(); ++i)
        EXPECT_EQ(own(i), copy(i));
    EXPECT_TRUE(load.makeThreadLocalIntegrator()) << "copies remain available after the hand-over";
}

TEST_F(Forms, ComplexForms) {
    ComplexGeneralBilinearForm<fem::MassIntegrator> form(all, libraryConstant(1.0), libraryConstant(2.0));
    EXPECT_EQ(form.getName(), "No name yet");
    // Has to come before the integrators are taken, since the flag is passed on to the real and
    // the imaginary one.
    form.enableNewtonResidualContribution(true);
    std::unique_ptr<fem::BilinearFormIntegrator> re(form.getIntegratorReal()), im(form.getIntegratorImag());
    EXPECT_TRUE(re->newtonResidual);
    EXPECT_TRUE(im->newtonResidual);

    testing::internal::CaptureStderr();
    // Unlike a null coefficient, this request is reported on stderr without an exception.
    // Switching the contribution off asks for nothing unsupported and stays silent.
    form.enableAuxSourceContribution(true);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "Assertion failed: RhsForm: Auxiliary-source contribution not implemented for complex forms.\n");
    testing::internal::CaptureStderr();
    form.enableAuxSourceContribution(false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    auto v = std::make_shared<fem::VectorConstantCoefficient>(fem::Vector({1.0, 0.0, 0.0}));
    ComplexGeneralLinearForm<fem::VectorFEDomainLFIntegrator> load(all, v, v);
    EXPECT_EQ(load.getName(), "No name yet");
    EXPECT_FALSE(load.isFaceForm());
    std::unique_ptr<fem::LinearFormIntegrator> lr(load.getIntegratorReal());
    EXPECT_TRUE(lr);
}

} // namespace

} // namespace general_forms_test
