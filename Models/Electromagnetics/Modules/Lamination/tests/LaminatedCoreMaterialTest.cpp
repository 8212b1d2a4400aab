// The laminated-core materials of both magnetic models and the first-order homogenisation forms: the
// prefactor σd²/(12Δt) with the sheet conductivity, the forms each material registers by its switches and
// the run, the refusals before any form is added, the in-sheet field and heat contributions against
// closed forms, the range checks of the inputs, and persistence.
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CffExpressionScalar.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/MeshField.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Core/Weakforms/tests/WeakFormsTestSupport.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/linearform.hpp"
#include "Models/Electromagnetics/Modules/Lamination/LaminationFirstOrderHomogenizationForms.hpp"
#include "Models/Electromagnetics/Modules/Lamination/TimeDomainMagneticLaminationMaterial.hpp"
#include "Models/Electromagnetics/Modules/Lamination/TimeHarmonicMagneticLaminationMaterial.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using ostrel::Electromagnetics::Common::Formulation;
using ostrel::Electromagnetics::TimeDomainMagnetic::TimeDomainMagneticLaminationMaterial;
using ostrel::Electromagnetics::TimeDomainMagnetic::TimeDomainMagneticModel;
using ostrel::Electromagnetics::TimeHarmonicMagnetic::TimeHarmonicMagneticLaminationMaterial;
using ostrel::Electromagnetics::TimeHarmonicMagnetic::TimeHarmonicMagneticModel;
namespace homogenization =
    ostrel::Electromagnetics::TimeDomainMagnetic::LaminationFirstOrderHomogenizationForms;

namespace {

// 2π·50 in rad/s, the angular frequency that belongs to the 50 Hz of the time-harmonic model
// below.
constexpr double laminationOmega50 = 314.1592653589793;

std::shared_ptr<CffScalarVariableInputTrait> constant(double v) {
    return std::make_shared<CffConstantScalar>(v);
}
std::shared_ptr<CffVectorVariableInputTrait> direction(double x, double y, double z) {
    return std::make_shared<CffConstantVector>(x, y, z);
}

/// The five sheet inputs; the defaults are a silicon-steel sheet of 0.5 mm stacked along z.
struct Sheet {
    // With this permeability and a fill of 1, both the in-plane and the stacking reluctivity are
    // 1/1e-3 = 1000, so the default core is magnetically isotropic and only its conductivity
    // depends on the direction.
    std::shared_ptr<CffScalarVariableInputTrait> mu = constant(1e-3);
    std::shared_ptr<CffScalarVariableInputTrait> sigma = constant(2e6);
    std::shared_ptr<CffVectorVariableInputTrait> n = direction(0.0, 0.0, 1.0);
    std::shared_ptr<CffScalarVariableInputTrait> fill = constant(1.0);
    std::shared_ptr<CffScalarVariableInputTrait> d = constant(5e-4);
};

std::shared_ptr<TimeDomainMagneticLaminationMaterial> transientCore(Sheet const& s, bool eddy = true,
                                                                    bool correction = true) {
    // The name and the marker on volume attribute 1 are fixed; the refusal tests look for this
    // name in the messages. The two switches are neighbouring bools, eddy currents first, so
    // swapping them would still compile.
    return std::make_shared<TimeDomainMagneticLaminationMaterial>(
        "core", Marker(Where::Volume, {1}), s.mu, s.sigma, s.n, s.fill, s.d, eddy, correction);
}
std::shared_ptr<TimeHarmonicMagneticLaminationMaterial> harmonicCore(Sheet const& s, bool eddy = true,
                                                                     bool correction = true) {
    // Takes the same arguments in the same order as the transient core, so that one Sheet can
    // drive both materials.
    return std::make_shared<TimeHarmonicMagneticLaminationMaterial>(
        "core", Marker(Where::Volume, {1}), s.mu, s.sigma, s.n, s.fill, s.d, eddy, correction);
}

/// A transient magnetic model of order 1 on the two-region box, with an unsteady runner of step 1 ms.
struct TransientRun {
    explicit TransientRun(Formulation formulation = Formulation::A)
        : sim(weakformtest::twoRegionBox(dir, 2, false, "lamination.mesh")) {
        // The order of the set-up is runner, model, initialise: the runner is already attached to
        // the simulation when the model is initialised, and the homogenisation forms later take
        // their time step from it.
        model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                          formulation);
        runner = std::make_shared<UnsteadyRunner>(1.0, 1e-3, 1);
        sim.simulation->setRunner(runner);
        sim.simulation->getModelManager()->addModel(model);
        model->initialize(*sim.simulation->getDomain());
    }
    fem::Mesh& mesh() { return sim.mesh(); }
    /// A manager on the model's H(curl) space, separate from the model's own.
    std::unique_ptr<WeakFormManager> manager() {
        // The list of forms in a new manager starts empty, so what a test finds there was
        // registered by the material alone and not by the model's own assembly.
        return std::make_unique<WeakFormManager>(model->getFeSpace(), AssemblyType::Legacy, false,
                                                 MatrixType::General, false);
    }
    /// Sets A = (0, 0, b·y) (B = (b, 0, 0)) and A_old = (0, 0, bOld·y).
    void setFlux(double b, double bOld) {
        // The potential is linear in y, so its curl is the same everywhere: the x component is
        // ∂A_z/∂y = value and the others are zero. One sample point is therefore enough to compare
        // with a closed form.
        auto set = [](fem::GridFunction& gf, double value) {
            fem::VectorFunctionCoefficient A(3, [value](fem::Vector const& x, fem::Vector& v) {
                v.SetSize(3);
                v(0) = 0.0;
                v(1) = 0.0;
                v(2) = value * x(1);
            });
            gf.ProjectCoefficient(A);
        };
        set(model->getMagneticVectorPotential().getGridFunction(), b);
        set(model->getMagneticVectorPotentialOld().getGridFunction(), bOld);
    }

    // Members are built in the order of declaration and destroyed in reverse. The machine
    // therefore exists before the simulation and outlives it, and dir must stay ahead of sim,
    // whose initialiser uses it.
    Machine const machine{false, Verbosity::ERROR};
    meshtest::ScratchDir dir;
    meshtest::SimulationWithMesh sim;
    std::shared_ptr<TimeDomainMagneticModel> model;
    std::shared_ptr<UnsteadyRunner> runner;
};

/// The value of an engine at the centre of element 0 of the mesh.
template <class C>
auto atCentre(fem::Mesh& mesh, std::shared_ptr<C const> const& c) {
    // The integration point has to be set on the transformation before Eval, because coefficients
    // that take a curl of the potential read the Jacobian at the transformation's current point,
    // not at the ip argument.
    fem::ElementTransformation* T = mesh.GetElementTransformation(0);
    fem::IntegrationPoint ip;
    ip.Set3(0.5, 0.5, 0.5);
    T->SetIntPoint(&ip);
    // The branch, and with it the return type, follows the exact static type C. A pointer to a
    // class derived from fem::Coefficient would not match here and would end in the matrix branch,
    // so callers pass pointers to the base classes. The const_cast is needed because Eval is not a
    // const member.
    if constexpr (std::is_same_v<C, fem::Coefficient>) {
        return const_cast<C&>(*c).Eval(*T, ip);
    } else if constexpr (std::is_same_v<C, fem::VectorCoefficient>) {
        fem::Vector v;
        const_cast<C&>(*c).Eval(v, *T, ip);
        return v;
    } else {
        fem::DenseMatrix K;
        const_cast<C&>(*c).Eval(K, *T, ip);
        return K;
    }
}

std::vector<std::string> laminationFormNames(WeakFormManager const& manager) {
    std::vector<std::string> names;
    for (auto const& form : manager.getField(0).getBilinearForms()) {
        // The text before the class name is cut off. If a form does not carry the class name, find
        // returns npos and substr throws std::out_of_range, so a foreign form fails the test and
        // is not silently skipped. The order of registration is kept.
        std::string_view const name = form->getName();
        names.emplace_back(name.substr(name.find("TimeDomainMagneticLaminationMaterial::")));
    }
    return names;
}

/// The saved form without the "ID" members that every object writes anew.
nlohmann::json withoutIds(nlohmann::json json) {
    // Works on its own copy, so the caller's document keeps its IDs. The recursion goes through
    // nested objects, which removes the IDs of the inputs too; arrays are left as they are.
    if (json.is_object()) {
        json.erase("ID");
        for (auto& [key, value] : json.items())
            value = withoutIds(value);
    }
    return json;
}

template <class M>
nlohmann::json saved(M const& m) {
    Properties properties;
    m.save(properties);
    return properties.getJson();
}

} // namespace

// p = d²σ/(12Δt) of the sheet conductivity (Δt = 1 ms, d = 0.5 mm, σ = 2e6 S/m: 41.666…), zero for d = 0;
// the left form is p times the library's curl-curl matrix; the two right forms cancel when B = B_old and
// give −p(B − B_old) otherwise; a steady runner is refused.
TEST(LaminationHomogenizationForms, ThePrefactorUsesTheSheetConductivityAndTheFormsCarryIt) {
    TransientRun run;
    // The thickness comes first and the conductivity second. With 1 ms the value is
    // (5e-4)²·2e6/(12·1e-3) = 0.5/0.012 = 41.67, and doubling the step halves it.
    auto const prefactor = homogenization::makePrefactor(
        {std::make_shared<CffConstantScalar::CffEngine const>(5e-4),
         std::make_shared<CffConstantScalar::CffEngine const>(2e6), *run.model});
    EXPECT_NEAR(atCentre(run.mesh(), prefactor), 41.666666666666664, 1e-12);
    run.runner->setTimeStepSize(2e-3); // read at each evaluation: a shortened or changed step is followed
    EXPECT_NEAR(atCentre(run.mesh(), prefactor), 20.833333333333332, 1e-12);
    // Back to 1 ms, because the reference matrix and the reference load below are built with
    // 41.67.
    run.runner->setTimeStepSize(1e-3);
    auto const none = homogenization::makePrefactor(
        {std::make_shared<CffConstantScalar::CffEngine const>(0.0),
         std::make_shared<CffConstantScalar::CffEngine const>(2e6), *run.model});
    // Exactly zero and not merely small: the thickness enters as a factor.
    EXPECT_EQ(atCentre(run.mesh(), none), 0.0);

    homogenization::Parameters const parameters{std::make_shared<CffConstantScalar::CffEngine const>(5e-4),
                                                std::make_shared<CffConstantScalar::CffEngine const>(2e6),
                                                *run.model};
    Marker const everywhere(Where::Volume, true);
    fem::FiniteElementSpace& space = run.model->getFeSpace();
    homogenization::LhsForm lhs(everywhere, parameters);
    fem::BilinearForm form(&space);
    // The bilinear form takes ownership of the integrator. LhsForm hands it out once and returns
    // null afterwards, which keeps two owners from deleting the same object.
    form.AddDomainIntegrator(lhs.getIntegrator());
    EXPECT_EQ(lhs.getIntegrator(), nullptr);
    form.Assemble();
    form.Finalize();
    // The reference integrator refers to this coefficient without copying it, so p has to live
    // until the assembly is done.
    fem::ConstantCoefficient p(41.666666666666664);
    fem::BilinearForm reference(&space);
    reference.AddDomainIntegrator(new fem::CurlCurlIntegrator(p));
    reference.Assemble();
    reference.Finalize();
    // Add returns a newly allocated matrix that the caller has to delete, hence the unique_ptr.
    // Both operands must be finalised before this point. The bound is relative to the largest
    // reference entry.
    std::unique_ptr<fem::SparseMatrix> difference(fem::Add(1.0, form.SpMat(), -1.0, reference.SpMat()));
    EXPECT_LT(difference->MaxNorm(), 1e-12 * reference.SpMat().MaxNorm());

    // The Newton switch reports on stderr and returns, so the output is captured and compared as a
    // whole; the auxiliary source switch throws instead.
    testing::internal::CaptureStderr();
    lhs.enableNewtonResidualContribution(true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Assertion failed: LaminationFirstOrderHomogenizationForms::LhsForm: Newton residual not "
              "implemented; "
              "the residual is built from RhsForm1 + RhsForm2.\n");
    EXPECT_THROW(lhs.enableAuxSourceContribution(true), std::runtime_error);

    // −p (B − B_old, curl v) against the library's curl load of that vector.
    auto residual = [&](double b, double bOld) {
        // The potentials have to be set before the load is assembled, since the forms take B and
        // B_old from the model's grid functions.
        run.setFlux(b, bOld);
        // New forms are made for each call, because a form gives its integrator away only once and
        // a second assembly would receive null.
        homogenization::RhsForm1 old(everywhere, parameters);
        homogenization::RhsForm2 current(everywhere, parameters);
        fem::LinearForm load(&space);
        load.AddDomainIntegrator(old.getIntegrator());
        load.AddDomainIntegrator(current.getIntegrator());
        EXPECT_EQ(old.getIntegrator(), nullptr);
        load.Assemble();
        // Copied into a plain vector, because the linear form ends with the lambda.
        return fem::Vector(load);
    };
    // The two terms are separately nonzero at 0.7 T, so a vanishing sum shows that they carry the
    // same prefactor with opposite signs.
    fem::Vector const steady = residual(0.7, 0.7);
    EXPECT_LT(steady.Normlinf(), 1e-12);
    fem::Vector const moving = residual(1.0, 0.25);
    // B − B_old = 1.0 − 0.25 = 0.75 T along x, so the vector tested against curl v is −41.67·0.75
    // = −31.25.
    fem::VectorConstantCoefficient expected(fem::Vector({-41.666666666666664 * 0.75, 0.0, 0.0}));
    fem::LinearForm exact(&space);
    exact.AddDomainIntegrator(new fem::VectorFEDomainLFCurlIntegrator(expected));
    exact.Assemble();
    fem::Vector delta(moving);
    delta -= exact;
    // Makes sure that the reference load is of real size, so that the relative comparison after it
    // is not made between two vectors near zero.
    EXPECT_GT(fem::Vector(exact).Normlinf(), 1.0);
    EXPECT_LT(delta.Normlinf(), 1e-10 * fem::Vector(exact).Normlinf());

    // The runner is replaced on the simulation after the model was initialised. The constructor of
    // the form already refuses it, before an integrator is made or a time step is read.
    run.sim.simulation->setRunner(std::make_shared<SteadyRunner>(1u));
    try {
        homogenization::LhsForm refused(everywhere, parameters);
        ADD_FAILURE() << "a steady runner was accepted";
    } catch (std::exception const& e) {
        EXPECT_STREQ(e.what(), "NeedsA failed.");
    }
}

// The forms by the switches and the run, named after the material's class and term; a T-Ω model and a
// steady run with eddy currents are refused before any form is added.
TEST(TimeDomainMagneticLaminationMaterial, RegistersItsFormsByItsSwitchesAndRefusesBeforeAnyForm) {
    using Names = std::vector<std::string>;
    // The expected names are compared as an ordered list, so the cases also fix the sequence in
    // which the material registers its forms.
    std::string const p = "TimeDomainMagneticLaminationMaterial::";
    struct Case {
        char const* what;
        bool eddy, correction, magnetostatic;
        Names expected;
    };
    // The third case has the correction switched on but gets no correction form: without eddy
    // currents the switch has no effect. The magnetostatic flag removes both transient terms
    // although both switches are on, and the regularisation stays in all four cases.
    Case const cases[] = {
        {"eddy currents and correction",
         true,
         true,
         false,
         {p + "CurlNuCurl(Matrix)", p + "EddyCurrent(Matrix)", p + "Regularization(Scalar)",
          p + "HomogenizationCorrection(Scalar)"}},
        {"eddy currents only",
         true,
         false,
         false,
         {p + "CurlNuCurl(Matrix)", p + "EddyCurrent(Matrix)", p + "Regularization(Scalar)"}},
        {"insulating stack", false, true, false, {p + "CurlNuCurl(Matrix)", p + "Regularization(Scalar)"}},
        {"magnetostatic pass", true, true, true, {p + "CurlNuCurl(Matrix)", p + "Regularization(Scalar)"}},
    };
    {
        TransientRun run;
        for (auto const& c : cases) {
            SCOPED_TRACE(c.what);
            // A manager for each case, since registration appends and the names of earlier cases
            // would otherwise stay in the list.
            auto manager = run.manager();
            transientCore(Sheet{}, c.eddy, c.correction)
                ->registerWeakForms(*run.model, *manager, c.magnetostatic);
            EXPECT_EQ(laminationFormNames(*manager), c.expected);
        }

        // A steady run: the magnetostatic pass is accepted, the transient terms are not, and nothing is
        // added.
        run.sim.simulation->setRunner(std::make_shared<SteadyRunner>(1u));
        {
            auto manager = run.manager();
            transientCore(Sheet{})->registerWeakForms(*run.model, *manager, true);
            // The two that remain are the curl-curl form and the regularisation, neither of which
            // needs a time step.
            EXPECT_EQ(laminationFormNames(*manager).size(), 2u);
        }
        // Again a new manager: the one above already holds two forms, and the check for an empty
        // list after the refusal must speak for this call alone.
        auto manager = run.manager();
        try {
            transientCore(Sheet{})->registerWeakForms(*run.model, *manager, false);
            ADD_FAILURE() << "a steady run was accepted";
        } catch (std::exception const& e) {
            EXPECT_STREQ(e.what(), "NeedsA failed.");
        }
        // The curl-curl form would be valid in a steady run too. Its absence shows that the runner
        // is checked before the first registration, so a caller who catches the exception is not
        // left with a half-filled manager.
        EXPECT_TRUE(manager->getField(0).getBilinearForms().empty());
    }

    TransientRun scalarPotential(Formulation::TOmega);
    // The manager is built on the scalar-potential space, as this formulation would use it. The
    // run is unsteady here, so the refusal can only come from the formulation.
    WeakFormManager omegaManager(scalarPotential.model->getOmegaFeSpace(), AssemblyType::Legacy, false,
                                 MatrixType::General, false);
    try {
        transientCore(Sheet{})->registerWeakForms(*scalarPotential.model, omegaManager, false);
        ADD_FAILURE() << "the T-Ω formulation was accepted";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "TimeDomainMagneticLaminationMaterial: the Magnetic (T-Ω) formulation is not "
                               "supported; use Formulation.A.");
    }
    EXPECT_TRUE(omegaManager.getField(0).getBilinearForms().empty());
}

// F = 1, μ = 1e-3 along an unnormalised z: ν_eff = 1000·I, σ_eff = σ(I − nnᵀ), κ = 0.01; the in-sheet
// field (σd²/12)(B − B_old)/Δt and heat σd²|B − B_old|²/(12Δt²), zero under a steady runner; no
// contributions without eddy currents or without the correction; the stored energy ½B·νB.
TEST(TimeDomainMagneticLaminationMaterial, AnswersWithTheLaminateTensorsAndTheInSheetTerms) {
    TransientRun run;
    Sheet sheet;
    // A direction of length 2: without normalisation the factor n nᵀ in the conductivity would be
    // 4 and not 1, and the zz entry would not cancel.
    sheet.n = direction(0.0, 0.0, 2.0);
    auto const core = transientCore(sheet);
    fem::DenseMatrix const nu = atCentre(run.mesh(), core->getReluctivity(*run.model));
    fem::DenseMatrix const sigma = atCentre(run.mesh(), core->getConductivity(*run.model));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            EXPECT_NEAR(nu(i, j), i == j ? 1000.0 : 0.0, 1e-10);
            EXPECT_NEAR(sigma(i, j), i == j && i < 2 ? 2e6 : 0.0, 1e-8);
        }
    // The regularisation follows the effective reluctivity, 1e-5·1000 = 0.01.
    EXPECT_NEAR(atCentre(run.mesh(), core->getRegularization(*run.model)), 0.01, 1e-15);
    EXPECT_TRUE(core->isConductive());
    EXPECT_FALSE(core->isFerromagnetic());
    fem::Vector const remanence = atCentre(run.mesh(), core->getRemanence());
    EXPECT_EQ(remanence.Normlinf(), 0.0);

    // The step in B is 1.2 − 0.2 = 1 T within 1 ms, so the rate is 1000 T/s. With factor =
    // 0.041667 the expected field is 41.67 A/m and the heat 41667 W/m³.
    run.setFlux(1.2, 0.2);
    double const factor = 2e6 * 5e-4 * 5e-4 / 12.0; // σd²/12
    double const rate = 1.0 / 1e-3;                 // (B − B_old)/Δt
    fem::Vector const H = atCentre(run.mesh(), core->getMagneticFieldContribution(*run.model));
    EXPECT_NEAR(H(0), factor * rate, 1e-10 * factor * rate);
    EXPECT_NEAR(H(1), 0.0, 1e-10);
    EXPECT_NEAR(H(2), 0.0, 1e-10);
    EXPECT_NEAR(atCentre(run.mesh(), core->getOhmicHeatingContribution(*run.model)), factor * rate * rate,
                1e-10 * factor * rate * rate);
    // The stored energy uses the present flux density only: 0.5·1000·1.2² = 720 J/m³, without a
    // share from B_old or from the in-sheet term.
    EXPECT_NEAR(atCentre(run.mesh(), core->getStoredEnergy(*run.model)), 0.5 * 1000.0 * 1.2 * 1.2, 1e-9);

    // An absent contribution is a null pointer and not a zero coefficient, so callers have to test
    // for null before they evaluate it.
    EXPECT_EQ(transientCore(sheet, false, true)->getMagneticFieldContribution(*run.model), nullptr);
    EXPECT_EQ(transientCore(sheet, true, false)->getOhmicHeatingContribution(*run.model), nullptr);
    EXPECT_FALSE(transientCore(sheet, false, true)->isConductive());

    // This coefficient is made while the unsteady runner is in place and evaluated after the
    // exchange, which shows that the runner is consulted at evaluation. The field contribution
    // below is made after the exchange. Both give zero, whereas the homogenisation forms refuse a
    // steady runner.
    auto const heat = core->getOhmicHeatingContribution(*run.model);
    run.sim.simulation->setRunner(std::make_shared<SteadyRunner>(1u));
    EXPECT_EQ(atCentre(run.mesh(), heat), 0.0);
    EXPECT_EQ(atCentre(run.mesh(), core->getMagneticFieldContribution(*run.model)).Normlinf(), 0.0);
}

// Missing inputs and constant inputs out of range are refused naming the material and the value;
// functions that are not constants are accepted as they are.
TEST(LaminatedCoreMaterials, RefuseMissingAndUnphysicalInputs) {
    struct Case {
        char const* what;
        Sheet sheet;
        char const* expected;
    };
    // Starts from the valid default sheet and changes one input, so a refusal can be traced to
    // that input.
    auto with = [](auto change) {
        Sheet s;
        change(s);
        return s;
    };
    // NaN compares false with every number, so a range check of the form value <= 0 would let it
    // pass; the check has to be written so that NaN fails it.
    double const nan = std::numeric_limits<double>::quiet_NaN();
    // The expected texts are fragments of the message. Zero is out of range for the permeability
    // and the stacking factor, while for the conductivity and the thickness the cases use negative
    // values.
    Case const cases[] = {
        {"zero permeability", with([](Sheet& s) { s.mu = constant(0.0); }), "sheet permeability must be"},
        {"NaN permeability", with([&](Sheet& s) { s.mu = constant(nan); }), "got nan"},
        {"negative conductivity", with([](Sheet& s) { s.sigma = constant(-1.0); }), "got -1"},
        {"empty stack", with([](Sheet& s) { s.fill = constant(0.0); }),
         "stacking factor must be in (0, 1], got 0"},
        {"overfull stack", with([](Sheet& s) { s.fill = constant(1.5); }), "got 1.5"},
        {"negative thickness", with([](Sheet& s) { s.d = constant(-1e-3); }), "lamination thickness"},
        {"no direction", with([](Sheet& s) { s.n = direction(0.0, 0.0, 0.0); }),
         "stacking direction (0, 0, 0)"},
        {"missing permeability", with([](Sheet& s) { s.mu = nullptr; }), "the sheet permeability is missing"},
        {"missing direction", with([](Sheet& s) { s.n = nullptr; }), "the stacking direction is missing"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Both materials are run through the same table, because they have to refuse the same
        // inputs with the same wording.
        for (int model = 0; model < 2; ++model) {
            try {
                if (model == 0)
                    transientCore(c.sheet);
                else
                    harmonicCore(c.sheet);
                ADD_FAILURE() << "accepted";
            } catch (std::invalid_argument const& e) {
                std::string const message = e.what();
                // The material's name is required in addition to the fragment, so that a model
                // with several cores tells the user which one is at fault.
                EXPECT_NE(message.find("'core'"), std::string::npos) << message;
                EXPECT_NE(message.find(c.expected), std::string::npos) << message;
            }
        }
    }
    Sheet varying;
    // An expression that happens to have a constant value is still not a constant input, so
    // construction takes it without a refusal.
    varying.fill = std::make_shared<CffExpressionScalar>("0.5 + 0.0");
    EXPECT_NO_THROW(transientCore(varying));
}

// save → restore → save gives the same document (apart from the objects' IDs) for both materials; a
// null input or an unphysical constant in a document is refused naming the material.
TEST(LaminatedCoreMaterials, RestoreWhatTheySavedAndRefuseIncompleteDocuments) {
    Sheet sheet;
    // Direction and fill differ from the defaults of Sheet, so a restore that lost them could not
    // pass by falling back on those values.
    sheet.n = direction(0.0, 0.6, 0.8);
    sheet.fill = constant(0.95);
    for (int model = 0; model < 2; ++model) {
        SCOPED_TRACE(model == 0 ? "transient" : "time-harmonic");
        // The two switches are given opposite values, and the other way round for the second
        // material. A restore that exchanged them, or ignored them, would show.
        nlohmann::json const first =
            model == 0 ? saved(*transientCore(sheet, true, false)) : saved(*harmonicCore(sheet, false, true));
        EXPECT_EQ(first["ClassName"], model == 0 ? "TimeDomainMagneticLaminationMaterial"
                                                 : "TimeHarmonicMagneticLaminationMaterial");
        std::vector<std::string> keys;
        for (auto const& [key, value] : first.items())
            keys.push_back(key);
        // Fixes the number of top-level members, so a key added to or dropped from save has to be
        // accounted for here.
        EXPECT_EQ(keys.size(), 10u);
        // The document's own ClassName selects the class to create. The result comes back as a
        // general object, hence the casts below, and ASSERT stops the test before a null pointer
        // is used.
        auto const restored = Serialization::create(first["ClassName"].get<std::string>(), Properties(first));
        nlohmann::json second;
        if (model == 0) {
            auto const core = std::dynamic_pointer_cast<TimeDomainMagneticLaminationMaterial>(restored);
            ASSERT_TRUE(core);
            EXPECT_TRUE(core->hasEddyCurrents());
            EXPECT_FALSE(core->withHomogenizationCorrection());
            second = saved(*core);
        } else {
            auto const core = std::dynamic_pointer_cast<TimeHarmonicMagneticLaminationMaterial>(restored);
            ASSERT_TRUE(core);
            EXPECT_FALSE(core->hasEddyCurrents());
            EXPECT_TRUE(core->withHomogenizationCorrection());
            second = saved(*core);
        }
        EXPECT_EQ(withoutIds(first), withoutIds(second));

        nlohmann::json missing = first;
        // The key stays in the document with a null value, so this exercises the refusal of a null
        // input and not that of an absent key.
        missing["LaminationThickness"] = nullptr;
        try {
            Serialization::create(first["ClassName"].get<std::string>(), Properties(missing));
            ADD_FAILURE() << "a null input was restored";
        } catch (std::invalid_argument const& e) {
            EXPECT_NE(std::string(e.what()).find("'core': the lamination thickness is missing"),
                      std::string::npos)
                << e.what();
        }
        nlohmann::json overfull = first;
        // Only the nested value is changed. A factor of 2 lies above the upper limit of 1, so a
        // restored constant is held to the same range as one passed to the constructor.
        overfull["StackingFactor"]["Value"] = 2.0;
        EXPECT_THROW(Serialization::create(first["ClassName"].get<std::string>(), Properties(overfull)),
                     std::invalid_argument);
    }
}

// The time-harmonic forms by the switches (the in-sheet term folded into the imaginary curl-curl
// coefficient ωσd²/12·I = 13.089969389957474·I at 50 Hz for σ = 2e6 S/m, d = 0.5 mm), and the two
// contributions present only with eddy currents and the correction both on.
TEST(TimeHarmonicMagneticLaminationMaterial, FoldsTheInSheetTermIntoTheImaginaryReluctivity) {
    // Declared first so that it exists before the simulation and is destroyed after it.
    Machine const machine{false, Verbosity::ERROR};
    meshtest::ScratchDir dir;
    meshtest::SimulationWithMesh sim(weakformtest::twoRegionBox(dir, 2, false, "harmonic.mesh"));
    auto model =
        std::make_shared<TimeHarmonicMagneticModel>(50.0, Marker(Where::Volume, true), 1, Formulation::A);
    sim.simulation->getModelManager()->addModel(model);
    model->initialize(*sim.simulation->getDomain());

    auto const core = harmonicCore(Sheet{});
    // ω·σd²/12 = 314.159·0.0416667 = 13.09. It is the transient prefactor with ω in the place of
    // 1/Δt, and it multiplies the full identity, not just the in-plane part.
    fem::DenseMatrix const augmentation =
        atCentre(sim.mesh(), core->buildReluctivityImagAugmentation(laminationOmega50));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(augmentation(i, j), i == j ? 13.089969389957474 : 0.0, 1e-14);
    fem::DenseMatrix const regularization = atCentre(sim.mesh(), core->getRegularization());
    EXPECT_NEAR(regularization(0, 0), 0.01, 1e-15);
    EXPECT_NEAR(regularization(2, 2), 0.01, 1e-15);

    struct Case {
        bool eddy, correction, staticOnly;
        std::size_t forms;
        bool contributions;
    };
    // The first two cases both have three forms: the correction changes the imaginary curl-curl
    // coefficient and adds no form of its own, unlike in the transient material. In the last case
    // staticOnly removes the eddy-current form, but the contributions remain, because that flag is
    // an argument of the registration only and they follow the switches alone.
    Case const cases[] = {{true, true, false, 3, true},
                          {true, false, false, 3, false},
                          {false, true, false, 2, false},
                          {true, true, true, 2, true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.eddy << c.correction << c.staticOnly);
        auto const m = harmonicCore(Sheet{}, c.eddy, c.correction);
        // Made anew for each case so that the number of forms counts this registration only.
        WeakFormManagerComplex manager(*model->getFeSpace(), AssemblyType::Legacy, MatrixType::General,
                                       false);
        m->registerWeakForms(*model, manager, c.staticOnly);
        EXPECT_EQ(manager.getBilinearForms().size(), c.forms);
        EXPECT_EQ(m->getMagneticFieldContribution(*model) != nullptr, c.contributions);
        EXPECT_EQ(m->getOhmicHeatingContribution(*model) != nullptr, c.contributions);
    }
    // Switched off after construction: no eddy-current form and no contributions at the next build.
    auto const switched = harmonicCore(Sheet{});
    // The switch is read when a contribution is requested, so a change takes effect at the next
    // request; a coefficient handed out earlier is not part of this check.
    switched->setEddyCurrents(false);
    EXPECT_FALSE(switched->hasEddyCurrents());
    EXPECT_EQ(switched->getOhmicHeatingContribution(*model), nullptr);
    // B = 0 (nothing solved yet): no extra field and no loss.
    EXPECT_EQ(atCentre(sim.mesh(), core->getOhmicHeatingContribution(*model)), 0.0);
}
