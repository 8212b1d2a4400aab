// The complex weak-form manager: the explicit and the Newton residual against the dense
// b − (A_r + i A_i) x, refused inputs, and the paths a complex system does not have.
#include "Core/Weakforms/WeakFormManagerComplex.hpp"

#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/tests/WeakFormsTestSupport.hpp"

#include "Fem/fem/fe_coll.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ostrel::Core::WeakForms::ComplexGeneralBilinearForm;
using ostrel::Core::WeakForms::ComplexGeneralLinearForm;
using ostrel::Core::WeakForms::detail::CurlCurlIntegratorFA;
using ostrel::Core::WeakForms::detail::VectorFEDomainLFIntegratorFA;
using ostrel::Core::WeakForms::detail::VectorFEMassIntegratorFA;

/// A simulation with the two-region box and an order-1 Nédélec space on it.
struct NDSetup {
    NDSetup()
        : sim(weakformtest::twoRegionBox(dir, 2, true, "complex.mesh")), collection(1, 3),
          space(&sim.mesh(), &collection) {}
    // Members are initialised in the order of declaration: the directory has to exist before the
    // mesh is written to it, and the space needs both the mesh and the collection. Destruction
    // runs the other way round.
    meshtest::ScratchDir dir;
    meshtest::SimulationWithMesh sim;
    fem::ND_FECollection collection;
    fem::FiniteElementSpace space;
};

std::shared_ptr<const fem::Coefficient> weakFormManagerComplexConstant(double c) {
    return std::make_shared<fem::ConstantCoefficient>(c);
}

std::shared_ptr<const fem::Coefficient> function(std::function<double(const fem::Vector&)> f) {
    return std::make_shared<fem::FunctionCoefficient>(std::move(f));
}

std::shared_ptr<const fem::VectorCoefficient> load(double scale) {
    // `scale` is captured by value because the coefficient outlives this call. The field is scale
    // · (1 + y, xz, −1).
    return std::make_shared<fem::VectorFunctionCoefficient>(3, [scale](const fem::Vector& x, fem::Vector& f) {
        f.SetSize(3);
        f(0) = scale * (1.0 + x(1));
        f(1) = scale * x(0) * x(2);
        f(2) = -scale;
    });
}

/// curl-curl with ν = 1 + i·(x₀) on region 1, mass with 2 + 0.5 i everywhere, a complex load.
void registerForms(WeakFormManagerComplex& m, bool newtonResidual) {
    const Marker region1(Where::Volume, {1});
    const Marker all(Where::Volume, {1, 2});
    auto cc = std::make_shared<ComplexGeneralBilinearForm<CurlCurlIntegratorFA>>(
        region1, weakFormManagerComplexConstant(1.0), function([](const fem::Vector& x) { return x(0); }));
    auto mass = std::make_shared<ComplexGeneralBilinearForm<VectorFEMassIntegratorFA>>(
        all, weakFormManagerComplexConstant(2.0), weakFormManagerComplexConstant(0.5));
    // The forms are switched before they are handed to the manager. With the flag set, they supply
    // the −A x part of the residual themselves during assembly.
    if (newtonResidual) {
        cc->enableNewtonResidualContribution(true);
        mass->enableNewtonResidualContribution(true);
    }
    m.addBilinearForm(region1, cc, WeakFormManagerComplex::FormType::Bilinear);
    m.addBilinearForm(all, mass, WeakFormManagerComplex::FormType::Bilinear);
    // The two parts use the same field with factors 1 and −0.3, so the complex load is (1 − 0.3i)
    // times that field.
    m.addForm<ComplexGeneralLinearForm<VectorFEDomainLFIntegratorFA>>(all, load(1.0), load(-0.3));
}

void fillState(fem::ComplexGridFunction& x) {
    // Fixed formulas give repeatable values without a random seed. Real and imaginary parts follow
    // different waves, so exchanging the two halves would change the residual.
    for (int k = 0; k < x.real().Size(); k++) {
        x.real()(k) = std::sin(0.7 * k + 0.1);
        x.imag()(k) = std::cos(1.3 * k);
    }
}

/// b − (A_r + i A_i) x from the dense matrices and b of an assembled manager.
std::vector<std::complex<double>> denseResidual(WeakFormManagerComplex& m,
                                                const fem::ComplexGridFunction& x) {
    // The manager must have been assembled without a state. Otherwise its linear form already
    // holds a residual, and A x would be subtracted twice.
    fem::DenseMatrix Ar, Ai;
    m.getBilinearForm().real().SpMat().ToDenseMatrix(Ar);
    m.getBilinearForm().imag().SpMat().ToDenseMatrix(Ai);
    const int n = Ar.Height();
    std::vector<std::complex<double>> r(n);
    for (int i = 0; i < n; i++) {
        const fem::Vector& b = m.getLinearForm(); // real half, then imaginary half
        std::complex<double> s(b(i), b(n + i));
        // The complex product brings in the cross terms: the real part loses Ar·xr − Ai·xi, the
        // imaginary part Ar·xi + Ai·xr. A wrong sign in the coupling of the two parts therefore
        // shows up.
        for (int j = 0; j < n; j++)
            s -= std::complex<double>(Ar(i, j), Ai(i, j)) * std::complex<double>(x.real()(j), x.imag()(j));
        r[i] = s;
    }
    return r;
}

// b holds 2n real numbers, r holds n complex ones: entry i of r belongs to b(i) and b(i + n). The
// result is the largest difference divided by the largest entry of r, with a floor that avoids
// 0/0.
double weakFormManagerComplexMaxDiff(const fem::ComplexLinearForm& b,
                                     const std::vector<std::complex<double>>& r) {
    double worst = 0.0, scale = 0.0;
    for (std::size_t i = 0; i < r.size(); i++) {
        worst = std::max(worst, std::abs(std::complex<double>(b(int(i)), b(int(i + r.size()))) - r[i]));
        scale = std::max(scale, std::abs(r[i]));
    }
    return worst / std::max(scale, 1e-300);
}

std::string weakFormManagerComplexErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    // A text and not an empty string, so that a failed comparison says plainly that nothing was
    // thrown.
    return "no exception";
}

TEST(WeakFormManagerComplex, ExplicitResidualIsBMinusAx) {
    NDSetup s;
    WeakFormManagerComplex reference(s.space, AssemblyType::Legacy, MatrixType::General, false);
    registerForms(reference, false);
    // Assembled without a state, so this manager keeps the plain b and A from which the expected
    // residual is computed independently.
    reference.assembleAndFinalize();
    fem::ComplexGridFunction x(&s.space);
    fillState(x);
    const auto expected = denseResidual(reference, x);

    WeakFormManagerComplex m(s.space, AssemblyType::Legacy, MatrixType::General, false);
    registerForms(m, false);
    m.assembleAndFinalize(x);
    EXPECT_LT(weakFormManagerComplexMaxDiff(m.getLinearForm(), expected), 1e-13);

    // x = 0 leaves b as assembled.
    fem::ComplexGridFunction zero(&s.space);
    zero = 0.0;
    // The manager was assembled with another x before. The result matches only if b is built
    // afresh and the earlier residual is dropped.
    m.assembleAndFinalize(zero);
    EXPECT_LT(weakFormManagerComplexMaxDiff(m.getLinearForm(), denseResidual(reference, zero)), 1e-15);
}

// The Newton residual collected by the sesquilinear form gives the same b − A x.
TEST(WeakFormManagerComplex, NewtonResidualThroughTheFormIsBMinusAx) {
    NDSetup s;
    WeakFormManagerComplex reference(s.space, AssemblyType::Legacy, MatrixType::General, false);
    registerForms(reference, false);
    reference.assembleAndFinalize();
    fem::ComplexGridFunction x(&s.space);
    fillState(x);

    WeakFormManagerComplex m(s.space, AssemblyType::Legacy, MatrixType::General, false);
    registerForms(m, true);
    fem::GridFunction state;
    // A plain grid function without a space is given the full length 2n and then filled from x,
    // with the real half first. Its type selects the overload that takes a real vector, not the
    // one for a complex grid function.
    state.SetSize(x.Size());
    state = x;
    m.assembleAndFinalize(state);
    EXPECT_LT(weakFormManagerComplexMaxDiff(m.getLinearForm(), denseResidual(reference, x)), 1e-13);
    // The manager must not hold on to the state after the assembly, as the caller is free to
    // destroy it.
    EXPECT_EQ(m.getCurrentSolution(), nullptr);
}

/// u and v of a rank-one term: u on a few scattered dofs, v on most of them.
void rankOneVectors(int n, std::vector<std::complex<double>>& u, std::vector<std::complex<double>>& v) {
    u.assign(static_cast<std::size_t>(n), 0.0);
    v.assign(static_cast<std::size_t>(n), 0.0);
    // u is nonzero on dofs 0, 7, 14 and so on, v on 0, 2, 3, 5, 6 and so on. As the patterns
    // differ, u vᵀ is not symmetric, and mixing up the two vectors would change the result.
    for (int k = 0; k < n; k += 7)
        u[static_cast<std::size_t>(k)] = std::complex<double>(0.3 + 0.01 * k, -0.2);
    for (int k = 0; k < n; ++k)
        if (k % 3 != 1) v[static_cast<std::size_t>(k)] = std::complex<double>(std::cos(0.4 * k), 0.5);
}

// A rank-one term u vᵀ enters the explicit and the Newton residual b − (A + u vᵀ) x and stays beside the
// sparse matrix (which keeps the forms' entries only), and leaves with resetForms; vectors of another size or
// not finite are refused naming the dof.
TEST(WeakFormManagerComplex, RankOneTermsEnterBothResidualsBesideTheMatrix) {
    NDSetup s;
    WeakFormManagerComplex reference(s.space, AssemblyType::Legacy, MatrixType::General, false);
    registerForms(reference, false);
    reference.assembleAndFinalize();
    fem::DenseMatrix Ar, Ai;
    reference.getBilinearForm().real().SpMat().ToDenseMatrix(Ar);
    reference.getBilinearForm().imag().SpMat().ToDenseMatrix(Ai);
    const int n = Ar.Height();
    std::vector<std::complex<double>> u, v;
    rankOneVectors(n, u, v);
    fem::ComplexGridFunction x(&s.space);
    fillState(x);
    // b − (A + u vᵀ) x from the reference's dense matrices.
    std::vector<std::complex<double>> expected = denseResidual(reference, x);
    // (u vᵀ) x equals u times the single number vᵀx, so the full n × n product is never formed.
    // The product is not conjugated; with conj(v) the expected residual would be a different one.
    std::complex<double> vx = 0.0;
    for (int j = 0; j < n; ++j)
        vx += v[static_cast<std::size_t>(j)] * std::complex<double>(x.real()(j), x.imag()(j));
    for (int i = 0; i < n; ++i)
        expected[static_cast<std::size_t>(i)] -= u[static_cast<std::size_t>(i)] * vx;

    // The same expected vector serves both ways of forming the residual: subtracting A x
    // explicitly, and letting the forms contribute it.
    for (bool newton : {false, true}) {
        WeakFormManagerComplex m(s.space, AssemblyType::Legacy, MatrixType::General, false);
        registerForms(m, newton);
        m.addRankOneTerm(u, v);
        if (newton) {
            fem::GridFunction state;
            state.SetSize(x.Size());
            state = x;
            m.assembleAndFinalize(state);
        } else {
            m.assembleAndFinalize(x);
        }
        EXPECT_LT(weakFormManagerComplexMaxDiff(m.getLinearForm(), expected), 1e-13) << newton;
        fem::DenseMatrix Br, Bi;
        m.getBilinearForm().real().SpMat().ToDenseMatrix(Br);
        m.getBilinearForm().imag().SpMat().ToDenseMatrix(Bi);
        // The matrix entries must agree exactly with those assembled without the term. Code that
        // uses only the sparse matrix therefore has to add the term itself from getRankOneTerms.
        double worst = 0.0;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                worst =
                    std::max(worst, std::abs(std::complex<double>(Br(i, j) - Ar(i, j), Bi(i, j) - Ai(i, j))));
        EXPECT_EQ(m.getRankOneTerms().size(), 1u);
        EXPECT_EQ(worst, 0.0) << newton;
    }

    WeakFormManagerComplex m(s.space, AssemblyType::Legacy, MatrixType::General, false);
    registerForms(m, false);
    m.addRankOneTerm(u, v);
    // resetForms drops the forms together with the term, hence the second registration before
    // assembling again.
    m.resetForms();
    EXPECT_TRUE(m.getRankOneTerms().empty());
    registerForms(m, false);
    m.assembleAndFinalize(x);
    EXPECT_LT(weakFormManagerComplexMaxDiff(m.getLinearForm(), denseResidual(reference, x)), 1e-13);

    // `shorter` lacks the last value, so its length is n − 1 and the message has to name both
    // lengths. `bad` has the right length and differs from v in one entry only.
    std::vector<std::complex<double>> shorter(u.begin(), u.end() - 1), bad = v;
    EXPECT_EQ(weakFormManagerComplexErrorOf([&] { m.addRankOneTerm(shorter, v); }),
              "WeakFormManagerComplex::addRankOneTerm: the vectors hold " + std::to_string(n - 1) + " and " +
                  std::to_string(n) + " values, expected " + std::to_string(n) + " (one for each dof)");
    bad[5] = std::complex<double>(std::nan(""), 0.0);
    EXPECT_EQ(weakFormManagerComplexErrorOf([&] { m.addRankOneTerm(u, bad); }),
              "WeakFormManagerComplex::addRankOneTerm: the value nan+0i of dof 5 is not finite");
}

/// The same finalised matrix, bit for bit.
void expectSameMatrix(const fem::SparseMatrix& a, const fem::SparseMatrix& b, const std::string& what) {
    ASSERT_TRUE(a.Finalized() && b.Finalized()) << what;
    ASSERT_EQ(a.NumNonZeroElems(), b.NumNonZeroElems()) << what;
    // Row offsets, column indices and values are compared as stored, so the entries within a row
    // also have to be in the same order. The equal entry counts checked above let the same length
    // be used for both matrices.
    const int nnz = a.NumNonZeroElems();
    EXPECT_TRUE(std::equal(a.GetI(), a.GetI() + a.Height() + 1, b.GetI())) << what;
    EXPECT_TRUE(std::equal(a.GetJ(), a.GetJ() + nnz, b.GetJ())) << what;
    EXPECT_TRUE(std::equal(a.GetData(), a.GetData() + nnz, b.GetData())) << what;
}

// assembleAndFinalize finalises the main form part by part while it assembles: every entry point gives the
// matrices, the mass matrix (its coefficient zero on half of the box) and the right-hand side of assemble
// followed by finalize, bit for bit.
TEST(WeakFormManagerComplex, AssembleAndFinalizeEqualsAssembleThenFinalize) {
    NDSetup s;
    fem::ComplexGridFunction x(&s.space);
    fillState(x);
    fem::GridFunction state;
    state.SetSize(x.Size());
    state = x;
    // Each call gives a fresh manager with the same forms, so reference and candidate share no
    // assembled state. The last constructor argument enables the mass system, without which
    // addFormMass would throw.
    auto make = [&] {
        auto m = std::make_unique<WeakFormManagerComplex>(s.space, AssemblyType::Legacy, MatrixType::General,
                                                          true);
        registerForms(*m, true);
        const Marker all(Where::Volume, {1, 2});
        m->addFormMass<ComplexGeneralBilinearForm<VectorFEMassIntegratorFA>>(
            all, function([](const fem::Vector& p) { return p(0) > 0.5 ? 0.0 : 1.0 + p(1); }),
            weakFormManagerComplexConstant(0.0));
        return m;
    };
    for (const char* entry : {"plain", "state", "complex state"}) {
        auto reference = make();
        auto m = make();
        const std::string what(entry);
        if (what == "plain") {
            reference->assemble();
            reference->finalize();
            m->assembleAndFinalize();
        } else if (what == "state") {
            reference->assemble(state);
            reference->finalize();
            m->assembleAndFinalize(state);
        } else {
            // The reference takes no state here. Its matrices are still the right ones to compare,
            // since the coefficients depend on position only and not on x.
            reference->assemble();
            reference->finalize();
            m->assembleAndFinalize(x);
        }
        expectSameMatrix(reference->getBilinearForm().real().SpMat(), m->getBilinearForm().real().SpMat(),
                         what + ", real part");
        expectSameMatrix(reference->getBilinearForm().imag().SpMat(), m->getBilinearForm().imag().SpMat(),
                         what + ", imaginary part");
        expectSameMatrix(reference->getBilinearFormMass().real().SpMat(),
                         m->getBilinearFormMass().real().SpMat(), what + ", mass");
        if (what == "plain") {
            EXPECT_TRUE(std::equal(m->getLinearForm().begin(), m->getLinearForm().end(),
                                   reference->getLinearForm().begin()))
                << what;
        }
    }
}

// A solution of the wrong size is refused before anything is assembled.
TEST(WeakFormManagerComplex, SolutionsOfAnotherSizeAreRefused) {
    NDSetup s;
    WeakFormManagerComplex m(s.space, AssemblyType::Legacy, MatrixType::General, false);
    registerForms(m, true);
    // A valid assembly comes first, so that there is a right-hand side which the refused calls
    // could spoil.
    m.assembleAndFinalize();
    const fem::Vector before(m.getLinearForm());

    // The order-2 space on the same mesh has more dofs than the manager's order-1 space, so its
    // vector is too long.
    fem::ND_FECollection p2(2, 3);
    fem::FiniteElementSpace other(&s.sim.mesh(), &p2);
    fem::ComplexGridFunction wrong(&other);
    wrong = 1.0;
    EXPECT_THROW(m.assembleAndFinalize(wrong), std::invalid_argument);
    fem::GridFunction half;
    half.SetSize(s.space.GetVSize()); // the real part only
    half = 1.0;
    // The message has to name both numbers, the length that was given and the 2n that a complex
    // state needs.
    const std::string message = weakFormManagerComplexErrorOf([&] { m.assembleAndFinalize(half); });
    EXPECT_NE(message.find(std::to_string(half.Size())), std::string::npos) << message;
    EXPECT_NE(message.find(std::to_string(2 * s.space.GetVSize())), std::string::npos) << message;
    // Checked for exact equality: a size test made only after the assembly had begun would already
    // have changed these entries.
    for (int i = 0; i < before.Size(); i++)
        ASSERT_EQ(m.getLinearForm()(i), before(i)) << "entry " << i;
}

/// A complex form acting on faces.
class FaceForm : public BilinearFormComplex {
public:
    // The `true` passed to the base class is what marks the form as a face form; the mass
    // integrators below are there because the base class asks for some.
    explicit FaceForm(const Marker& marker) : BilinearFormComplex(marker, true) {}
    fem::BilinearFormIntegrator* getIntegratorReal() override { return new fem::MassIntegrator(); }
    fem::BilinearFormIntegrator* getIntegratorImag() override { return new fem::MassIntegrator(); }
    void enableNewtonResidualContribution(bool) override {}
};

TEST(WeakFormManagerComplex, RefusesWhatAComplexSystemDoesNotHave) {
    NDSetup s;
    WeakFormManagerComplex m(s.space, AssemblyType::Legacy, MatrixType::General, false);
    const Marker all(Where::Volume, {1, 2});
    EXPECT_EQ(weakFormManagerComplexErrorOf([&] {
                  m.addBilinearForm(all, std::make_shared<FaceForm>(all),
                                    WeakFormManagerComplex::FormType::Bilinear);
              }),
              "Face integrators are not supported for complex bilinear forms.");
    // The same kind of form is refused on a boundary marker as well, so the refusal does not
    // depend on where the form acts.
    const Marker boundary(Where::Boundary, {1});
    EXPECT_EQ(weakFormManagerComplexErrorOf([&] {
                  m.addBilinearForm(boundary, std::make_shared<FaceForm>(boundary),
                                    WeakFormManagerComplex::FormType::Bilinear);
              }),
              "Face integrators are not supported for complex bilinear forms.");
    // A refused form is nevertheless in the manager's list: both attempts above threw, and the
    // count is 2. Whoever catches this error and goes on has to reckon with it.
    EXPECT_NE(m.infoText().find("  Number of Bilinear Forms: 2\n"), std::string::npos) << m.infoText();
    EXPECT_EQ(m.infoText(),
              "WeakFormManager Info:\n  Matrix Type: General\n  Number of Bilinear Forms: 2\n"
              "  Number of Mass Bilinear Forms: 0\n  Number of Linear Forms: 0\n  Skip Zeros: True"
              "\n    Bilinear Form: No name yet\n    Bilinear Form: No name yet");

    const std::string noMass =
        "WeakFormManager: the mass form system is not enabled; construct with with_mass_system = true.";
    // The manager was constructed with the mass system off. Asking for the mass form and adding a
    // form to it both have to give this same message.
    EXPECT_EQ(weakFormManagerComplexErrorOf([&] { m.getBilinearFormMass(); }), noMass);
    EXPECT_EQ(weakFormManagerComplexErrorOf([&] {
                  m.addFormMass<ComplexGeneralBilinearForm<VectorFEMassIntegratorFA>>(
                      all, weakFormManagerComplexConstant(1.0), weakFormManagerComplexConstant(0.0));
              }),
              noMass);
    // Both vectors are empty, so the expected message also shows that the channel is refused
    // before any size is looked at.
    fem::GridFunction x, x_old;
    const std::string noAux = "WeakFormManager: the auxiliary-source channel requires real-valued forms.";
    EXPECT_EQ(weakFormManagerComplexErrorOf([&] { m.assemble(x, x_old); }), noAux);
    EXPECT_EQ(weakFormManagerComplexErrorOf([&] { m.assembleAndFinalize(x, x_old); }), noAux);
    EXPECT_EQ(weakFormManagerComplexErrorOf([&] { m.assembleCeedStiffness(); }),
              "WeakFormManager: CEED assembly requires real-valued forms.");
    // An edge marker is neither a volume nor a boundary one, and addForm finds no place for it.
    EXPECT_EQ(weakFormManagerComplexErrorOf([&] {
                  m.addForm<ComplexGeneralBilinearForm<VectorFEMassIntegratorFA>>(
                      Marker(Where::Edge, {1}), weakFormManagerComplexConstant(1.0),
                      weakFormManagerComplexConstant(0.0));
              }),
              "Unknown marker type");
}

TEST(WeakFormManagerComplex, AssemblyLevelsReachBothPartsOfBothForms) {
    NDSetup s;
    WeakFormManagerComplex m(s.space, AssemblyType::Full, MatrixType::General, true);
    // Each sesquilinear form consists of two real forms with an assembly level of their own, so
    // four settings have to agree with the type given to the constructor.
    for (fem::SesquilinearForm* f : {&m.getBilinearForm(), &m.getBilinearFormMass()}) {
        EXPECT_EQ(f->real().GetAssemblyLevel(), fem::AssemblyLevel::FULL);
        EXPECT_EQ(f->imag().GetAssemblyLevel(), fem::AssemblyLevel::FULL);
    }
    m.resetForms();
    // The level must survive a reset. Otherwise forms added after it would be assembled in another
    // way than before.
    EXPECT_EQ(m.getBilinearFormMass().imag().GetAssemblyLevel(), fem::AssemblyLevel::FULL);
    EXPECT_TRUE(m.getBilinearForms().empty());
}

} // namespace
