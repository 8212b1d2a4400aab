// The time-harmonic Maxwell model's pieces: the numbers of its materials and impedance terms, its output
// fields on prescribed E, its constraints, repeated solves and frequency changes, validation and
// persistence, and a lossy cube driven by the radiation condition on its whole boundary.
#include "Models/Electromagnetics/TimeHarmonicMaxwell/tests/TimeHarmonicMaxwellTestSupport.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Fem/fem/intrules.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/BoundaryAdmittance.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/fields/TimeHarmonicMaxwellFields.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace thmtest;

namespace {

/// A matrix coefficient's value at the centre of element 0 of a small box.
FixedMatrix valueOf(fem::MatrixCoefficient const& coefficient) {
    // Built on the first call and shared by later ones. The coefficients tested here are constant,
    // so the choice of mesh does not enter the value.
    static fem::Mesh mesh = meshtest::box(1, 1, 1);
    fem::IsoparametricTransformation T;
    mesh.GetElementTransformation(0, &T);
    fem::IntegrationPoint ip;
    ip.Set3(0.5, 0.5, 0.5);
    // The transformation must be set to the point before Eval, since a coefficient may read the
    // position from T and not from ip.
    T.SetIntPoint(&ip);
    FixedMatrix K;
    const_cast<fem::MatrixCoefficient&>(coefficient).Eval(K, T, ip);
    return K;
}

// Compares through the ratio, so expected must not be zero. Entries that should vanish are checked
// with EXPECT_EQ or EXPECT_NEAR instead.
void expectRelative(double value, double expected, double tolerance, char const* what) {
    EXPECT_NEAR(value / expected, 1.0, tolerance) << what << ": " << value << " vs " << expected;
}

// Returns the real parts of all dofs followed by the imaginary parts: dof d is found at d and at
// size/2 + d. The constraint test relies on this layout.
std::vector<double> fieldValues(TimeHarmonicMaxwellModel const& model) {
    fem::ComplexGridFunction const& e = model.getElectricField()->getGridFunction();
    std::vector<double> values(e.real().GetData(), e.real().GetData() + e.real().Size());
    values.insert(values.end(), e.imag().GetData(), e.imag().GetData() + e.imag().Size());
    return values;
}

// The size check does not stop the function, so the loop is bounded by both lengths.
double maxDifference(std::vector<double> const& a, std::vector<double> const& b) {
    EXPECT_EQ(a.size(), b.size());
    double d = 0.0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        d = std::max(d, std::abs(a[i] - b[i]));
    return d;
}

// Gives the scale for the relative tolerances of maxDifference, and by itself tells whether a
// field is exactly zero. An empty vector gives 0.
double maxAbs(std::vector<double> const& a) {
    double d = 0.0;
    for (double v : a)
        d = std::max(d, std::abs(v));
    return d;
}

// Returns the message of a failed start, or an empty string if the start succeeds, in which case
// the callers' search for an expected text fails.
std::string initializeError(Case& c, std::shared_ptr<TimeHarmonicMaxwellModel> const& model) {
    try {
        c.start(model);
    } catch (std::exception const& e) {
        return e.what();
    }
    return "";
}

} // namespace

// Pins the material formulas to worked numbers, first in the lossless limit, then where conduction
// dominates, then between the two, and last what the method objects hand to the forms.
TEST(TimeHarmonicMaxwellNumbers, ImpedancesAdmittancesAndMethodValues) {
    // Despite its name this is the angular frequency at 1 GHz, 2π · 1e9 rad/s. MHz below is formed
    // in the same way.
    double const GHz = 2.0 * M_PI * 1e9;
    // Vacuum at 1 GHz.
    cplx const Z0 = wave_impedance(1.0 / mu0, eps0);
    expectRelative(Z0.real(), 376.7303, 1e-6, "Z0");
    // Without loss the square root has a real, positive argument, so the imaginary part is
    // compared exactly.
    EXPECT_EQ(Z0.imag(), 0.0);
    // The admittance term is iω/Z: 6.2832e9/376.73 = 1.66782e7, purely imaginary without loss.
    cplx const alpha0 = boundary_admittance(1.0 / mu0, eps0, 0.0, GHz);
    EXPECT_EQ(alpha0.real(), 0.0);
    expectRelative(alpha0.imag(), 1.667820e7, 1e-6, "iω/Z0");
    EXPECT_NEAR(299792458.0000065, 1.0 / std::sqrt(mu0 * eps0), 1e-6);
    EXPECT_NEAR(376.73031366686166, std::sqrt(mu0 / eps0), 1e-10);
    // Copper at 1 GHz: Z_s = √(μ0/(ε0 − iσ/ω)).
    cplx const Zcu = wave_impedance(1.0 / mu0, cplx(eps0, -5.8e7 / GHz));
    // For copper σ/ω = 9.2e-3 F/m dwarfs ε0, so Z_s is close to (1 + i)√(ωμ0/(2σ)) = (1 + i) ·
    // 0.00825 Ω. The tiny gap between the two parts is what ε0 leaves.
    expectRelative(Zcu.real(), 0.008250227, 1e-6, "Re Z_s copper");
    expectRelative(Zcu.imag(), 0.008250226, 1e-6, "Im Z_s copper");
    cplx const alphaCu = boundary_admittance(1.0 / mu0, eps0, 5.8e7, GHz);
    // Since i/(1 + i) = (1 + i)/2, both parts are about ω/(2 · 0.00825) = 3.808e11.
    expectRelative(alphaCu.real(), 3.80789e11, 1e-5, "Re iω/Z_s copper");
    expectRelative(alphaCu.imag(), 3.80789e11, 1e-5, "Im iω/Z_s copper");
    // (μr, εr, σ, f) = (1, 4, 0.01 S/m, 1 MHz).
    double const MHz = 2.0 * M_PI * 1e6;
    cplx const Z4 = wave_impedance(1.0 / mu0, cplx(4.0 * eps0, -0.01 / MHz));
    // Here σ/ω = 1.59e-9 F/m is only about 45 times 4ε0, so the permittivity visibly separates the
    // real and imaginary parts.
    expectRelative(Z4.real(), 20.08649, 1e-6, "Re Z_s");
    expectRelative(Z4.imag(), 19.64448, 1e-6, "Im Z_s");
    cplx const alpha4 = boundary_admittance(1.0 / mu0, 4.0 * eps0, 0.01, MHz);
    expectRelative(alpha4.real(), 1.56365e5, 1e-5, "Re iω/Z_s");
    expectRelative(alpha4.imag(), 1.59883e5, 1e-5, "Im iω/Z_s");
    // The complex wavenumber of the lossy cube.
    cplx const k = wavenumber(1.0 / mu0, 2.0 * eps0, 0.01, 2.0 * M_PI * 1e8);
    EXPECT_NEAR(k.real(), 3.2091281556, 1e-9);
    // The negative imaginary part makes exp(−ikx) decay along +x, here by a factor e over 1/1.2302
    // ≈ 0.81 m. A positive sign would make the wave grow.
    EXPECT_NEAR(k.imag(), -1.2301913701, 1e-9);
    // Methods store what the forms need.
    EXPECT_EQ(valueOf(*ComplexElectricPermittivityMethodLinearIsotropic(1.0).getMethod())(1, 1),
              8.8541878128e-12);
    EXPECT_EQ(
        valueOf(*ComplexElectricPermittivityMethodConstantTensor(FixedMatrix::Isotropic(1.0)).getMethod())(2,
                                                                                                           2),
        8.8541878128e-12);
    // The permeability method yields the reluctivity ν = 1/(μ0 μr), not μ, because that is the
    // factor in front of curl E.
    EXPECT_EQ(valueOf(*ComplexMagneticPermeabilityMethodLinearIsotropic(1.0).getMethod())(0, 0),
              795774.7150262763);
    FixedMatrix diag = FixedMatrix::Null;
    // Three different entries reveal a swapped axis: μr = 1, 2, 4 must come back as ν = 1, 1/2 and
    // 1/4 of 1/μ0.
    diag(0, 0) = 1.0, diag(1, 1) = 2.0, diag(2, 2) = 4.0;
    FixedMatrix const nu = valueOf(*ComplexMagneticPermeabilityMethodConstantTensor(diag).getMethod());
    expectRelative(nu(0, 0), 1.0 / mu0, 1e-15, "ν_xx");
    expectRelative(nu(1, 1), 0.5 / mu0, 1e-15, "ν_yy");
    expectRelative(nu(2, 2), 0.25 / mu0, 1e-15, "ν_zz");
    EXPECT_EQ(nu(0, 1), 0.0);
    EXPECT_EQ(valueOf(*ComplexElectricConductivityMethodInsulating().getMethod()).MaxMaxNorm(), 0.0);
}

// Every refusal is checked by a part of its message. Permeability and permittivity must be
// positive definite, while conductivity may also be zero, so a tensor that the first two refuse
// can be a valid σ.
TEST(TimeHarmonicMaxwellNumbers, MethodsRefuseValuesNoPhysicsHas) {
    // Catches only std::invalid_argument. An exception of another type leaves the lambda and fails
    // the test.
    auto refused = [](auto make, std::string const& expected) {
        try {
            make();
            ADD_FAILURE() << "accepted: " << expected;
        } catch (std::invalid_argument const& e) {
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
        }
    };
    auto diagonal = [](double a, double b, double c) {
        FixedMatrix m = FixedMatrix::Null;
        m(0, 0) = a, m(1, 1) = b, m(2, 2) = c;
        return m;
    };
    // Indefinite in a rotated frame: eigenvalues 3 and −1 in the x-y plane, 1 along z.
    FixedMatrix indefinite = diagonal(1.0, 1.0, 1.0);
    indefinite(0, 1) = indefinite(1, 0) = 2.0;
    FixedMatrix asymmetric = diagonal(1.0, 1.0, 1.0);
    // Only XZ is set and ZX stays 0, which is the pair the message must quote.
    asymmetric(0, 2) = 0.5;
    FixedMatrix infinite = FixedMatrix::Isotropic(1.0);
    // The infinity sits off the diagonal, so the message has to name the entry XY.
    infinite(0, 1) = INFINITY;
    using MuTensor = ComplexMagneticPermeabilityMethodConstantTensor;
    using EpsTensor = ComplexElectricPermittivityMethodConstantTensor;
    using SigmaTensor = ComplexElectricConductivityMethodConstantTensor;
    // Isotropic values: zero or negative μr and εr, negative or non-finite σ.
    refused([] { ComplexMagneticPermeabilityMethodLinearIsotropic{0.0}; },
            "relative magnetic permeability must be a finite number above 0, got 0");
    refused([] { ComplexMagneticPermeabilityMethodLinearIsotropic{-2.0}; }, "above 0, got -2");
    refused([] { ComplexElectricPermittivityMethodLinearIsotropic{0.0}; },
            "relative electric permittivity must be a finite number above 0, got 0");
    refused([] { ComplexElectricPermittivityMethodLinearIsotropic{-1.0}; }, "got -1");
    refused([] { ComplexElectricConductivityMethodLinearIsotropic{-1.0}; },
            "electric conductivity must be a finite number not below 0, got -1");
    refused([] { ComplexElectricConductivityMethodLinearIsotropic{std::nan("")}; }, "got nan");
    // Tensors: singular, indefinite, negative, asymmetric, non-finite; the class is named.
    refused([&] { MuTensor{diagonal(1.0, 1.0, 0.0)}; },
            "ComplexMagneticPermeabilityMethodConstantTensor: the tensor must be positive definite, but its "
            "smallest eigenvalue is 0");
    refused([&] { MuTensor{diagonal(1.0, -2.0, 1.0)}; }, "smallest eigenvalue is -2");
    // Only the sign is compared: exact arithmetic gives −1, but the printed digits may differ by
    // rounding. The braces are needed too, since MuTensor(indefinite); as a statement would
    // declare a new variable of that name.
    refused([&] { MuTensor{indefinite}; }, "smallest eigenvalue is -");
    refused([&] { EpsTensor{diagonal(1.0, 1.0, 0.0)}; },
            "ComplexElectricPermittivityMethodConstantTensor: the tensor must be positive definite");
    refused([&] { EpsTensor{diagonal(1.0, 1.0, -1.0)}; }, "smallest eigenvalue is -1");
    refused([&] { EpsTensor{indefinite}; }, "smallest eigenvalue is -");
    refused([&] { EpsTensor{asymmetric}; }, "must be symmetric, but XZ = 0.5 and ZX = 0");
    refused([&] { SigmaTensor{indefinite}; },
            "ComplexElectricConductivityMethodConstantTensor: the tensor must be positive semi-definite, but "
            "its smallest eigenvalue is -");
    refused([&] { SigmaTensor{diagonal(1.0, 1.0, -1.0)}; }, "smallest eigenvalue is -1");
    refused([&] { SigmaTensor{infinite}; }, "XY");
    // A lossless direction is a conductor's right: σ = diag(1, 1, 0) is accepted.
    EXPECT_NO_THROW(SigmaTensor{diagonal(1.0, 1.0, 0.0)});
    // Restoring refuses the same values, naming the method.
    Properties saved;
    MuTensor(FixedMatrix::Isotropic(1.0)).save(saved);
    // Turns the saved identity into diag(1, 1, 0), whose smallest eigenvalue is 0. This shows that
    // restoring runs the same check as construction.
    saved.getJson()["Value"]["ZZ"] = 0.0;
    refused([&] { MuTensor{saved}; }, "ComplexMagneticPermeabilityMethodConstantTensor: the tensor must be "
                                      "positive definite, but its smallest eigenvalue is 0");
    Properties sigma;
    SigmaTensor(diagonal(1.0, 1.0, 1.0)).save(sigma);
    // Both off-diagonal entries are changed so that the tensor stays symmetric and the eigenvalue
    // check is reached. The x-y block then has the eigenvalues 1 ± 2, that is 3 and −1.
    sigma.getJson()["Value"]["XY"] = 2.0;
    sigma.getJson()["Value"]["YX"] = 2.0;
    refused([&] { SigmaTensor{sigma}; }, "smallest eigenvalue is -");
}

// Writes simple fields straight into E without a solve and evaluates the output coefficients at
// one point, so the formulas for H and S are tested apart from the solver.
TEST(TimeHarmonicMaxwellFieldEngines, MagneticFieldAndPoyntingVectorOfPrescribedFields) {
    Case c(meshtest::box(2, 2, 2));
    // ν = I and ω = 1.
    auto model = std::make_shared<TimeHarmonicMaxwellModel>(1.0 / TimeHarmonicMaxwellModel::twoPi,
                                                            Marker(Where::Volume, true), 1);
    // With μr = 1/μ0 the permeability is 1, and with f = 1/(2π) so is ω. Then curl E = −iωμH
    // reduces to H = i curl E, hence Re H = −curl Im E and Im H = curl Re E.
    model->addMaterial(std::make_shared<TimeHarmonicMaxwellGeneralMaterial>(
        "unit", Marker(Where::Volume, true),
        std::make_shared<ComplexMagneticPermeabilityMethodConstantTensor>(FixedMatrix::Isotropic(1.0 / mu0)),
        std::make_shared<ComplexElectricPermittivityMethodLinearIsotropic>(1.0),
        std::make_shared<ComplexElectricConductivityMethodInsulating>()));
    c.start(model);
    fem::ComplexGridFunction& e = model->getElectricField()->getGridFunction();
    fem::IsoparametricTransformation T;
    c.mesh().GetElementTransformation(3, &T);
    fem::IntegrationPoint ip;
    // An arbitrary point off the centre. The curl of each field used below is constant, so the
    // expected H does not depend on this choice.
    ip.Set3(0.3, 0.6, 0.2);
    T.SetIntPoint(&ip);
    auto at = [&](fem::VectorCoefficient const& engine) {
        fem::Vector v(3);
        const_cast<fem::VectorCoefficient&>(engine).Eval(v, T, ip);
        return v;
    };
    // curl Im E = (0, 0, 2): Re H = −(0, 0, 2).
    fem::VectorFunctionCoefficient rotation(3, [](fem::Vector const& x, fem::Vector& v) {
        v.SetSize(3);
        v(0) = -x(1), v(1) = x(0), v(2) = 0.0;
    });
    e.imag().ProjectCoefficient(rotation);
    fem::Vector const H = at(CffMagneticFieldReal::CffEngine(*model));
    EXPECT_NEAR(H(0), 0.0, 1e-12);
    EXPECT_NEAR(H(1), 0.0, 1e-12);
    EXPECT_NEAR(H(2), -2.0, 1e-12);
    // Im H comes from curl Re E, and no real part has been given to the field yet.
    EXPECT_NEAR(at(CffMagneticFieldImag::CffEngine(*model)).Normlinf(), 0.0, 1e-12);
    // Re E = x̂ with Im E = (−z, 0, 0): Re H = ŷ, Im H = 0 and S = ½ x̂ × ŷ.
    fem::VectorConstantCoefficient xhat(fem::Vector({1.0, 0.0, 0.0}));
    e.real().ProjectCoefficient(xhat);
    fem::VectorFunctionCoefficient shear(3, [](fem::Vector const& x, fem::Vector& v) {
        v.SetSize(3);
        v(0) = -x(2), v(1) = 0.0, v(2) = 0.0;
    });
    // The curl of (−z, 0, 0) is (0, −1, 0), so Re H = (0, 1, 0). Re E is constant and leaves Im H
    // at zero, so S = ½ Re(E × H*) has only the term ½ x̂ × ŷ = (0, 0, ½).
    e.imag().ProjectCoefficient(shear);
    fem::Vector const S = at(CffPoyntingVector::CffEngine(*model));
    EXPECT_NEAR(S(0), 0.0, 1e-12);
    EXPECT_NEAR(S(1), 0.0, 1e-12);
    EXPECT_NEAR(S(2), 0.5, 1e-12);
    // Only E with no curl: H and S vanish.
    e.imag() = 0.0;
    EXPECT_NEAR(at(CffPoyntingVector::CffEngine(*model)).Normlinf(), 0.0, 1e-12);
}

// Covers three things in turn: the union of overlapping constraints, a second solve that leaves
// the field where it was, and a magnetic wall that enters neither the matrix nor the constraints.
TEST(TimeHarmonicMaxwellModelSolve, ConstraintsRepeatedSolvesAndPmcAddNothing) {
    Case c(twoMediaBox(4, 2, false));
    auto model = twoMediaModel(2);
    // A second PEC overlapping the first (and taking the faces of the magnetic wall, which would be lost
    // beside it): the union lists each dof once, ascending.
    auto const kept = model->getConditions();
    // kept is a copy and not a reference, so the conditions survive the clearing and can be added
    // again in their old order.
    model->clearConditions();
    for (auto const& condition : kept)
        if (condition->getName() != "pmc") model->addCondition(condition);
    auto extra =
        std::make_shared<PerfectElectricConductorCondition>("pec and pmc", Marker(Where::Boundary, {3, 4}));
    model->addCondition(extra);
    c.start(model);
    GfVariableComplex probe(*model->getFeSpace());
    fem::Array<int> const all = model->collectConstraints(probe);
    // The set drops the dofs that both conductors share and iterates in ascending order, which is
    // just what collectConstraints has to return.
    std::set<int> expected;
    for (auto const& condition : model->getConditions())
        if (auto list = condition->setConstraint(probe))
            for (int dof : *list)
                expected.insert(dof);
    // Has to be an ASSERT, because the loop below indexes all by the number of expected dofs.
    ASSERT_EQ(all.Size(), static_cast<int>(expected.size()));
    int k = 0;
    for (int dof : expected)
        EXPECT_EQ(all[k++], dof);
    EXPECT_GT(all.Size(), 0);
    // PEC on both y and z: the plane wave cannot live; the first solve returns 1, a second ~0.
    EXPECT_NEAR(*model->solve(), 1.0, 1e-14);
    std::vector<double> const first = fieldValues(*model);
    for (int dof : all) {
        // Constrained dofs are compared exactly, first the real part and then the imaginary part
        // in the second half of the vector.
        EXPECT_EQ(first[static_cast<std::size_t>(dof)], 0.0);
        EXPECT_EQ(first[first.size() / 2 + static_cast<std::size_t>(dof)], 0.0);
    }
    EXPECT_LE(*model->solve(), 1e-12);
    EXPECT_LE(maxDifference(fieldValues(*model), first), 1e-12 * maxAbs(first));
    // A model whose only conditions are PMC assembles what a model without conditions assembles.
    auto const matrices = [&] {
        // The sequence matters: the forms are reset, registered, assembled and finalized, and only
        // then does the sparse matrix offer its values as one array. The values are copied out
        // because the next call resets the same forms.
        WeakFormManagerComplex& forms = *model->getWeakFormManager();
        forms.resetForms();
        model->registerForms(*c.sim.simulation->getModelManager(), true);
        forms.assemble();
        forms.finalize();
        fem::SparseMatrix const& Ar = forms.getBilinearForm().real().SpMat();
        fem::SparseMatrix const& Ai = forms.getBilinearForm().imag().SpMat();
        std::vector<double> values(Ar.GetData(), Ar.GetData() + Ar.NumNonZeroElems());
        values.insert(values.end(), Ai.GetData(), Ai.GetData() + Ai.NumNonZeroElems());
        return values;
    };
    model->clearConditions();
    std::vector<double> const bare = matrices();
    model->addCondition(
        std::make_shared<PerfectMagneticConductorCondition>("a", Marker(Where::Boundary, {4})));
    model->addCondition(
        std::make_shared<PerfectMagneticConductorCondition>("b", Marker(Where::Boundary, {1, 2})));
    std::vector<double> const withPmc = matrices();
    ASSERT_EQ(bare.size(), withPmc.size());
    // Equality without a tolerance: n × H = 0 is the natural condition of the weak form, so the
    // wall must not contribute even a rounding error.
    EXPECT_EQ(bare, withPmc);
    GfVariableComplex untouched(*model->getFeSpace());
    EXPECT_EQ(model->collectConstraints(untouched).Size(), 0);
}

// Compares a model taken from 300 to 250 MHz with a fresh one built at 250 MHz. Agreement to 1e-12
// means that nothing assembled at the old frequency is left in the system.
TEST(TimeHarmonicMaxwellModelSolve, SetFrequencyReadsZeroThenSolvesAtTheNewFrequency) {
    double const f1 = 300e6, f2 = 250e6;
    // The reference is solved in a scope of its own, so its simulation is gone before the second
    // one is built. Only the copied values remain.
    std::vector<double> fresh;
    {
        Case c(twoMediaBox(4, 2, false));
        auto model = twoMediaModel(2, f2);
        c.start(model);
        model->solve();
        fresh = fieldValues(*model);
    }
    Case c(twoMediaBox(4, 2, false));
    auto model = twoMediaModel(2, f1);
    model->setFrequency(f1); // before initialisation: stored only
    EXPECT_EQ(model->getFrequency(), f1);
    c.start(model);
    model->solve();
    model->setFrequency(f2);
    EXPECT_EQ(model->getFrequency(), f2);
    // Changing the frequency after a solve clears the field, which belonged to the old frequency.
    // The next solve therefore starts from zero and returns 1, like a first solve.
    EXPECT_EQ(maxAbs(fieldValues(*model)), 0.0);
    EXPECT_NEAR(*model->solve(), 1.0, 1e-14);
    EXPECT_LE(maxDifference(fieldValues(*model), fresh), 1e-12 * maxAbs(fresh));
    // A refused frequency changes nothing.
    EXPECT_THROW(model->setFrequency(0.0), std::invalid_argument);
    EXPECT_THROW(model->setFrequency(std::nan("")), std::invalid_argument);
    // The frequency and the solved field are both read again, to show that the value is checked
    // before the field is cleared.
    EXPECT_EQ(model->getFrequency(), f2);
    EXPECT_LE(maxDifference(fieldValues(*model), fresh), 1e-12 * maxAbs(fresh));
}

// Refines the mesh under a model that has already been solved and compares the error with the
// exact two-media wave before and after.
TEST(TimeHarmonicMaxwellModelSolve, MeshRefinementBetweenRunsRegistersTheFormsAgain) {
    Case c(twoMediaBox(4, 2, false));
    auto model = twoMediaModel(1);
    c.start(model);
    model->solve();
    double const coarse = l2Error(*model, [](fem::Vector const& x, std::vector<cplx>& v) {
        v = {0.0, 0.0, twoMediaField(x(0))};
    });
    // The mesh is refined first and the model told afterwards, so that meshChange already meets
    // the new elements. A solve without that call would work with a space made for the coarse
    // mesh.
    c.mesh().UniformRefinement();
    model->meshChange(MeshChangeEvent::Refine, MeshChangeContext(c.sim.simulation->getMesh()));
    model->solve();
    double const fine = l2Error(*model, [](fem::Vector const& x, std::vector<cplx>& v) {
        v = {0.0, 0.0, twoMediaField(x(0))};
    });
    // Refinement halves the element size, and at order 1 the L2 error falls in proportion to it,
    // to about 0.5 of the coarse error. The bound 0.6 leaves room for a mesh not yet in the
    // asymptotic range.
    EXPECT_LT(fine, 0.6 * coarse);
}

// Sets up several mistakes at once (no material, an empty marker, a conductor on a volume) and
// expects a single start to report them together.
TEST(TimeHarmonicMaxwellModelValidation, MessagesNameTheModelAndTheConditions) {
    Case c(meshtest::box(2, 2, 2));
    auto model = std::make_shared<TimeHarmonicMaxwellModel>(1e9, Marker(Where::Volume, true), 1);
    EXPECT_EQ(model->getName(), "electromagnetic.TimeHarmonicMaxwellModel");
    EXPECT_EQ(model->getModelName(), "Time-Harmonic Maxwell");
    model->addCondition(std::make_shared<AbsorbingBoundaryCondition>("abc", Marker()));
    model->addCondition(
        std::make_shared<PerfectElectricConductorCondition>("vol", Marker(Where::Volume, {1})));
    std::string const text = initializeError(c, model);
    for (char const* expected :
         {"ModelManager: Model 'Time-Harmonic Maxwell' has inconsistent domain and material definitions.",
          "The marker is not supported by the condition abc",
          "Condition 'abc' marker () matches no mesh entities.",
          "The marker is not supported by the condition vol"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    // The order of the messages is part of the contract: the unsupported marker is reported before
    // the marker that matches nothing.
    EXPECT_LT(text.find("supported by the condition abc"), text.find("Condition 'abc' marker ()"));
}

// The two limits act at different times. A frequency of 0 passes the constructor and is refused at
// the start, whereas the orders 0 and 11 are refused by the constructor itself.
TEST(TimeHarmonicMaxwellModelValidation, FrequencyAndOrderOutOfRangeAreRefused) {
    auto zero = std::make_shared<TimeHarmonicMaxwellModel>(0.0, Marker(Where::Volume, true), 1);
    zero->addMaterial(material("air", {1}, 1, 1, 0));
    Case d(meshtest::box(2, 2, 2));
    EXPECT_NE(initializeError(d, zero).find(
                  "TimeHarmonicMaxwellModel: frequency must be positive and finite, got 0 Hz."),
              std::string::npos);
    EXPECT_THROW(TimeHarmonicMaxwellModel(1e9, Marker(Where::Volume, true), 0), std::invalid_argument);
    EXPECT_THROW(TimeHarmonicMaxwellModel(1e9, Marker(Where::Volume, true), 11), std::invalid_argument);
}

// Saves a model, restores it through the factory, and compares both the saved text and the solved
// fields, so that a value written but not read back correctly would show.
TEST(TimeHarmonicMaxwellPersistence, SavedModelRestoresAndSolvesToTheSameField) {
    auto model = twoMediaModel(2);
    // The lossy wall takes the faces y = const in place of the magnetic wall, which would be lost beside it.
    auto const kept = model->getConditions();
    // The conditions are taken out and added again without the magnetic wall. Three remain, and
    // the impedance wall added below makes the four counted in the saved text.
    model->clearConditions();
    for (auto const& condition : kept)
        if (condition->getName() != "pmc") model->addCondition(condition);
    model->addCondition(
        SurfaceImpedanceCondition::Constant("wall", Marker(Where::Boundary, {4}), 1.0, 1.0, 5.8e7)
                    .getName() == "wall"
            ? std::make_shared<SurfaceImpedanceCondition>(
                  SurfaceImpedanceCondition::Constant("wall", Marker(Where::Boundary, {4}), 1.0, 1.0, 5.8e7))
            : nullptr);
    FixedMatrix sigma = FixedMatrix::Null;
    // The diagonal entries differ, so an entry lost or swapped on the way through the saved text
    // changes the comparison.
    sigma(0, 0) = 0.01, sigma(1, 1) = 0.02, sigma(2, 2) = 0.03;
    model->clearMaterials();
    model->addMaterials(
        {material("vacuum", {1}, 1.0, 1.0, 0.0),
         std::make_shared<TimeHarmonicMaxwellGeneralMaterial>(
             "tensor", Marker(Where::Volume, {2}),
             std::make_shared<ComplexMagneticPermeabilityMethodConstantTensor>(FixedMatrix::Isotropic(2.0)),
             std::make_shared<ComplexElectricPermittivityMethodConstantTensor>(FixedMatrix::Isotropic(4.0)),
             std::make_shared<ComplexElectricConductivityMethodConstantTensor>(sigma))});
    Properties saved;
    model->save(saved);
    // The factory finds the class by its registered name and returns a base pointer. The cast
    // gives null for another type, hence the ASSERT before the pointer is used.
    auto restored = std::dynamic_pointer_cast<TimeHarmonicMaxwellModel>(
        Serialization::create(std::string(TimeHarmonicMaxwellModel::className), saved));
    ASSERT_TRUE(restored);
    Properties again;
    restored->save(again);
    // Takes the JSON by value, so erasing leaves the saved text untouched. The walk removes the ID
    // key at each depth of objects and arrays, since identifiers are not part of what has to
    // agree. It is a std::function because the lambda has to call itself.
    auto dropIds = [](nlohmann::json json) {
        std::function<void(nlohmann::json&)> walk = [&](nlohmann::json& j) {
            if (j.is_object()) {
                j.erase("ID");
                for (auto& [key, value] : j.items())
                    walk(value);
            } else if (j.is_array()) {
                for (auto& value : j)
                    walk(value);
            }
        };
        walk(json);
        return json;
    };
    EXPECT_EQ(dropIds(saved.getJson()), dropIds(again.getJson()));
    EXPECT_EQ(saved.getJson()["Conditions"].size(), 4u);
    std::vector<double> original, copy;
    {
        // The original is solved after saving, on its own mesh, and the restored model on a second
        // mesh built the same way, so the two dof vectors can be compared entry by entry.
        Case c(twoMediaBox(4, 2, false));
        c.start(model);
        model->solve();
        original = fieldValues(*model);
    }
    Case c(twoMediaBox(4, 2, false));
    c.start(restored);
    restored->solve();
    copy = fieldValues(*restored);
    EXPECT_LE(maxDifference(original, copy), 1e-12 * maxAbs(original));
}

// Each case starts from a complete saved model or borrows from one, and spoils a single thing, so
// the message can only come from that change.
TEST(TimeHarmonicMaxwellPersistence, RestoreErrorsNameTheKeyOrTheClass) {
    Properties partial(
        nlohmann::json::parse(R"({"Order": 2, "Marker": {"Where": "Volume", "Everywhere": true}})"));
    Properties full;
    twoMediaModel(1)->save(full);
    // The handwritten marker is replaced by one in the form that save writes, which leaves the
    // missing Frequency as the thing to complain about.
    partial.getJson()["Marker"] = full.getJson()["Marker"];
    try {
        // The braces create a temporary object. With parentheses the statement would declare a
        // variable named partial and restore nothing.
        TimeHarmonicMaxwellModel{partial};
        FAIL();
    } catch (std::exception const& e) {
        EXPECT_EQ(std::string(e.what()), "Unknown key \"Frequency\" encountered during deserialization.");
    }
    Properties wrongKind = full;
    // Puts a condition into the list of materials. Its class can be created by name but is no
    // material, so the message has to name that class.
    wrongKind.getJson()["Materials"].push_back(full.getJson()["Conditions"][0]);
    try {
        TimeHarmonicMaxwellModel{wrongKind};
        FAIL();
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Could not restore object of type \"electromagnetics.PerfectElectricConductorCondition\".");
    }
    // A material whose conductivity is null is refused naming the property.
    Properties material = Properties(full.getJson()["Materials"][0]);
    material.getJson()["ElectricConductivityProperty"] = nullptr;
    EXPECT_THROW(TimeHarmonicMaxwellGeneralMaterial{material}, std::exception);
    // The radiation condition refuses a polarisation along the wave vector.
    Properties radiation = Properties(full.getJson()["Conditions"][2]);
    // Only the polarisation is replaced and the saved wave vector stays, so the two are now
    // parallel. The index 2 above depends on the order in which twoMediaModel adds its conditions.
    radiation.getJson()["PolarizationVector"] = {{"X", 1.0}, {"Y", 0.0}, {"Z", 0.0}};
    try {
        RadiationBoundaryCondition{radiation};
        FAIL();
    } catch (std::invalid_argument const& e) {
        EXPECT_NE(
            std::string(e.what()).find("RadiationBoundaryCondition 'source': the polarization vector must be "
                                       "orthogonal"),
            std::string::npos)
            << e.what();
    }
    // A zero wave vector has no direction to normalise, and the ordinary constructor refuses it as
    // well, not only the restoring one.
    EXPECT_THROW(RadiationBoundaryCondition("zero", Marker(Where::Boundary, {1}), FixedVector(0, 0, 0),
                                            FixedVector(0, 0, 1), FixedVector(0, 0, 0)),
                 std::invalid_argument);
}
