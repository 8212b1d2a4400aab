// The transient magnetic model's output fields: the names found in each formulation, units, the
// material-wise lookup (later material wins, unclaimed attributes NaN or 0), and the engines on fields
// set to exact polynomials (A = ½ B0 × r, Ω = −H0·r, A − A_old constant) whose values are known in closed
// form.
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/TimeDomainMagneticFields.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/ContributionProviders.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/tests/TestMaterial.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include "Base/Types/FixedMatrix.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Weakforms/MeshField.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

namespace time_domain_magnetic_fields_test {

using namespace ostrel::Electromagnetics::TimeDomainMagnetic;
using ostrel::Electromagnetics::mu0;
using tdmtest::material;
using tdmtest::TestMaterial;

namespace {

/// A 3 × 1 × 1 box of 3 × 2 × 2 cells whose cells carry attribute 1, 2, 3 along x.
struct Fixture {
    explicit Fixture(bool tets = false) : sim(path(tets)) {}

    // Static because it runs in the constructor's initialiser list, before sim exists. The scratch
    // directory is a function-local static, so it is shared by the fixtures and lasts until the
    // program ends. The two cell types use different file names and do not overwrite each other.
    static std::string path(bool tets) {
        static meshtest::ScratchDir dir;
        fem::Mesh mesh = meshtest::box(3, 2, 2, tets, 3.0, 1.0, 1.0);
        for (int e = 0; e < mesh.GetNE(); ++e) {
            fem::Vector c;
            mesh.GetElementCenter(e, c);
            // The cells are 1 long in x, so their centres lie at x = 0.5, 1.5 and 2.5. The cast
            // cuts these to 0, 1 and 2, which gives attributes 1, 2 and 3. Tetrahedra cut from
            // such a cell have their centres strictly inside it and get the same attribute.
            mesh.SetAttribute(e, 1 + static_cast<int>(c(0)));
        }
        // SetAttribute changes single elements; this call then rebuilds the mesh's list of the
        // attributes in use.
        mesh.SetAttributes();
        return meshtest::save(mesh, dir, tets ? "tets.mesh" : "hexes.mesh");
    }

    // Builds an initialised model on the fixture's mesh. The order of materials matters, since a
    // later one wins on an attribute that two of them claim. The model is not added to the
    // simulation's model manager, so the returned pointer is what keeps it alive.
    std::shared_ptr<TimeDomainMagneticModel>
    model(Formulation formulation, int order,
          std::vector<std::shared_ptr<TimeDomainMagneticMaterialTrait>> const& materials,
          bool regularized = true) {
        auto m = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), order, false,
                                                           regularized, formulation);
        for (auto const& material : materials)
            m->addMaterial(material);
        // Captures what initialize prints and discards it, to keep the test output readable. The
        // two calls must stay paired, as a capture that is still open makes the next one fail.
        testing::internal::CaptureStdout();
        m->initialize(*sim.simulation->getDomain());
        testing::internal::GetCapturedStdout();
        return m;
    }

    fem::Mesh& mesh() { return sim.mesh(); }

    /// Calls check(T, ip) at the centre of every cell.
    template <class F>
    void atCentres(F&& check) {
        // One transformation object is reused for all cells and refilled for each. SetIntPoint has
        // to follow GetElementTransformation, because the Jacobian used by curls and gradients is
        // evaluated at the point set last.
        fem::IsoparametricTransformation T;
        for (int e = 0; e < mesh().GetNE(); ++e) {
            mesh().GetElementTransformation(e, &T);
            fem::IntegrationPoint const& ip = fem::Geometries.GetCenter(mesh().GetElementGeometry(e));
            T.SetIntPoint(&ip);
            check(T, ip);
        }
    }

    meshtest::SimulationWithMesh sim;
};

// Interpolates f into the space of A. The change is made in the model's own grid function, so no
// solve is needed before the engines are evaluated.
void setVectorPotential(fem::GridFunction& A, std::function<void(fem::Vector const&, fem::Vector&)> f) {
    fem::VectorFunctionCoefficient c(3, std::move(f));
    A.ProjectCoefficient(c);
}

// Eval is not a const member while the engines are held as const, hence the cast. Returning a
// fixed-size vector by value keeps the calls in the tests to one expression.
FixedVector eval(fem::VectorCoefficient const& c, fem::ElementTransformation& T,
                 fem::IntegrationPoint const& ip) {
    FixedVector v;
    const_cast<fem::VectorCoefficient&>(c).Eval(v, T, ip);
    return v;
}

/// The names the model adds to a manager.
std::set<std::string> registeredNames(TimeDomainMagneticModel& model) {
    CoefficientFunctionManager manager;
    std::set<std::string> builtins;
    for (auto const& property : manager.listFunctions())
        builtins.insert(property.name);
    model.registerCoefficientFunctions(manager);
    std::set<std::string> names;
    for (auto const& property : manager.listFunctions())
        if (!builtins.count(property.name)) names.insert(property.name);
    return names;
}

} // namespace

TEST(TimeDomainMagneticFields, TheModelPublishesTheSameNineNamesInBothFormulations) {
    Fixture f;
    std::set<std::string> const published{"Magnetic Flux Density",          "Magnetic Field",
                                          "Electric Conductivity",          "Magnetic Energy Density",
                                          "Relative Magnetic Permeability", "Remanence Flux Density",
                                          "Electric Current Density",       "Ohmic Heating",
                                          "Time Step Energy Loss"};
    for (Formulation formulation : {Formulation::A, Formulation::TOmega}) {
        auto model = f.model(formulation, 1, {material({.attributes = {1, 2, 3}})});
        // Comparing whole sets ignores the order of registration and fails on a missing name as
        // well as on an extra one.
        EXPECT_EQ(registeredNames(*model), published) << to_string(formulation);
    }
}

// Compares the declared units with exponents worked out by hand. Conductivity, for example, is S/m
// = A²·s³/(kg·m³), hence {-3, -1, 3, 2}.
TEST(TimeDomainMagneticFields, UnitsOfTheMembers) {
    Fixture f;
    // One A model serves for every row, the scalar potential included: making a field does not
    // build its engine, and it is the engine that refuses a model without the needed potential.
    auto model = f.model(Formulation::A, 1, {material({.attributes = {1, 2, 3}})});
    struct Row {
        std::unique_ptr<CffVariableTrait> member;
        Dimension unit; // m, kg, s, A
    };
    // The rows give the exponents of m, kg, s and A, and {} means dimensionless. The unit of κ
    // follows from J = −κA: A/m² divided by kg·m/(s²·A) is A²·s²/(kg·m³), hence {-3, -1, 2, 2}.
    Row rows[] = {
        {std::make_unique<CffMagneticFluxDensity>(*model), {0, 1, -2, -1}},
        {std::make_unique<CffMagneticField>(*model), {-1, 0, 0, 1}},
        {std::make_unique<CffElectricConductivity>(*model), {-3, -1, 3, 2}},
        {std::make_unique<CffMagneticEnergyDensity>(*model), {-1, 1, -2, 0}},
        {std::make_unique<CffRelativeMagneticPermeability>(*model), {}},
        {std::make_unique<CffRemanenceFluxDensity>(*model), {0, 1, -2, -1}},
        {std::make_unique<CffFieldPower>(*model), {-1, 1, -3, 0}},
        {std::make_unique<CffEddyElectricCurrentDensity>(*model), {-2, 0, 0, 1}},
        {std::make_unique<CffElectricCurrentDensity>(*model), {-2, 0, 0, 1}},
        {std::make_unique<CffLorentzForceDensity>(*model), {-2, 1, -2, 0}},
        {std::make_unique<CffOhmicHeating>(*model), {-1, 1, -3, 0}},
        {std::make_unique<CffTimeStepEnergyLoss>(*model), {-1, 1, -2, 0}},
        {std::make_unique<CffElectromechanicalStressTensor>(*model), {-1, 1, -2, 0}},
        {std::make_unique<CffMagneticVectorPotential>(*model), {1, 1, -2, -1}},
        {std::make_unique<CffMagneticScalarPotential>(*model), {0, 0, 0, 1}},
        {std::make_unique<CffRegularizationCoefficient>(*model), {-3, -1, 2, 2}},
        {std::make_unique<CffMagneticFieldOld>(*model), {-1, 0, 0, 1}},
        {std::make_unique<CffMagneticFluxDensityOld>(*model), {0, 1, -2, -1}},
    };
    // Comparing the units as text makes a failure print both of them in readable form.
    for (auto const& row : rows)
        EXPECT_EQ(to_string(row.member->getDimension()), to_string(row.unit)) << row.member->getName();
    EXPECT_EQ(CffEddyCurrentSuppressionFlag(*model).getFieldSupport(), FieldSupport::Cell);
    EXPECT_EQ(CffOhmicHeating(*model).getFieldSupport(), FieldSupport::Continuous);
}

TEST(TimeDomainMagneticFields, LorentzForceAndMaxwellStressFormulas) {
    struct ForceCase {
        std::array<double, 3> J, B, f;
    };
    // The first case is z × x = y, which fixes the sign; the second has parallel vectors and gives
    // 0. In the third, (1, 2, 3) × (4, 5, 6) = (2·6 − 3·5, 3·4 − 1·6, 1·5 − 2·4) = (−3, 6, −3).
    // Small integers are exact in double, so the test can compare with EXPECT_EQ.
    for (ForceCase const& c :
         {ForceCase{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}}, ForceCase{{2, 0, 0}, {3, 0, 0}, {0, 0, 0}},
          ForceCase{{1, 2, 3}, {4, 5, 6}, {-3, 6, -3}}}) {
        double f[3];
        lorentz_force_density(c.J.data(), c.B.data(), f);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(f[i], c.f[i]) << "component " << i;
    }
    struct StressCase {
        std::array<double, 3> B, H;
        std::array<double, 9> T; // row by row
    };
    // b·h = 10.5 and half of it, 5.25, are exact in binary, which allows exact comparison below.
    double const b = 1.5, h = 7.0;
    // With B and H both along z the tensor is diag(−5.25, −5.25, 5.25): tension along the field
    // and pressure across it. With B along x and H along y, B·H is 0 and just T(0, 1) = 10.5
    // remains. That entry would land in T(1, 0) if rows and columns were swapped.
    for (StressCase const& c :
         {StressCase{{0, 0, b}, {0, 0, h}, {-0.5 * b * h, 0, 0, 0, -0.5 * b * h, 0, 0, 0, 0.5 * b * h}},
          StressCase{{b, 0, 0}, {0, h, 0}, {0, b * h, 0, 0, 0, 0, 0, 0, 0}}}) {
        FixedMatrix T;
        maxwell_stress(c.B.data(), c.H.data(), T);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_EQ(T(i, j), c.T[3 * i + j]) << "entry " << i << ", " << j;
    }
}

// Attribute 1: a magnet (μr 1, Br along z); attribute 2: iron (μr 1000), listed by two materials of which
// the later wins; attribute 3 claimed by none.
TEST(TimeDomainMagneticFields, VectorPotentialFormulationOnAUniformField) {
    Fixture f;
    for (int order : {1, 2}) {
        // The two materials on attribute 2 differ in μr, σ and energy, so each of these lookups
        // shows on its own whether the later material won. The expected values there are 1000, 2
        // and 5, not 5, 9 and 4.
        auto model =
            f.model(Formulation::A, order,
                    {material({.attributes = {1}, .mur = 1.0, .remanence = {0, 0, 1.2}, .energy = 3.0}),
                     material({.attributes = {2}, .mur = 5.0, .sigma = 9.0, .energy = 4.0}),
                     material({.attributes = {2}, .mur = 1000.0, .sigma = 2.0, .energy = 5.0})});
        // All three components are nonzero and different, so a swapped index or a wrong sign in
        // the curl changes the result.
        double const B0[3] = {0.3, -0.2, 0.7};
        setVectorPotential(model->getMagneticVectorPotential().getGridFunction(),
                           [&](fem::Vector const& x, fem::Vector& A) {
                               // The three components of ½ B0 × r. They are linear in position and
                               // their curl is B0 everywhere, so the same B is expected in each
                               // cell and at both orders.
                               A(0) = 0.5 * (B0[1] * x(2) - B0[2] * x(1));
                               A(1) = 0.5 * (B0[2] * x(0) - B0[0] * x(2));
                               A(2) = 0.5 * (B0[0] * x(1) - B0[1] * x(0));
                           });
        CffMagneticFluxDensity::CffEngine const B(*model);
        CffMagneticField::CffEngine const H(*model);
        CffRelativeMagneticPermeability::CffEngine const mur(*model);
        CffRemanenceFluxDensity::CffEngine const Br(*model);
        CffRemanentMagnetization::CffEngine const M(*model);
        CffElectricConductivity::CffEngine const sigma(*model);
        CffMagneticEnergyDensity::CffEngine const energy(*model);
        CffElectromechanicalStressTensor::CffEngine const stress(*model);
        CffLorentzForceDensity::CffEngine const force(*model);
        CffFieldPower::CffEngine const power(*model);
        CffMagneticPermeability::CffEngine const mu(*model);
        f.atCentres([&](fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
            int const a = T.Attribute;
            SCOPED_TRACE("order " + std::to_string(order) + ", attribute " + std::to_string(a));
            FixedVector const b = eval(B, T, ip);
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(b(i), B0[i], 1e-12);
            // Attribute 3 also gets values here, but they are not used: its branch returns before
            // the material checks.
            double const relative = a == 1 ? 1.0 : 1000.0;
            double const remanence = a == 1 ? 1.2 : 0.0;
            FixedVector const h = eval(H, T, ip);
            FixedVector const br = eval(Br, T, ip);
            FixedVector const m = eval(M, T, ip);
            FixedMatrix s, k, p;
            // The engines are const objects, so matrix and scalar calls need the same cast that
            // eval hides for vectors.
            const_cast<CffElectricConductivity::CffEngine&>(sigma).Eval(s, T, ip);
            const_cast<CffElectromechanicalStressTensor::CffEngine&>(stress).Eval(k, T, ip);
            const_cast<CffMagneticPermeability::CffEngine&>(mu).Eval(p, T, ip);
            EXPECT_EQ(br(2), remanence);
            // Neither eddy currents nor coils are present, so J is exactly zero even on attribute
            // 2, where σ = 2. The product also stays zero rather than NaN on attribute 3, since B
            // comes from A and needs no material.
            EXPECT_EQ(eval(force, T, ip).Norml2(), 0.0);
            EXPECT_EQ(const_cast<CffFieldPower::CffEngine&>(power).Eval(T, ip), 0.0); // steady: ∂A/∂t = 0
            // Without a material there is no ν, so H, μr and μ are NaN, while σ and the energy
            // fall back to 0. The return also skips the stress check, because the stress is built
            // from H.
            if (a == 3) {                                                             // unclaimed
                EXPECT_TRUE(std::isnan(h(0)) && std::isnan(h(1)) && std::isnan(h(2)));
                EXPECT_TRUE(
                    std::isnan(const_cast<CffRelativeMagneticPermeability::CffEngine&>(mur).Eval(T, ip)));
                EXPECT_TRUE(std::isnan(p(0, 0)));
                EXPECT_EQ(s(0, 0), 0.0);
                EXPECT_EQ(const_cast<CffMagneticEnergyDensity::CffEngine&>(energy).Eval(T, ip), 0.0);
                return;
            }
            double const nu = 1.0 / (relative * mu0);
            // H = ν(B − Br). In the magnet the z component is (0.7 − 1.2)/μ0, about −397887 A/m,
            // opposite to B. In the iron ν is about 795.8 and H is parallel to B.
            double const Hx[3] = {nu * B0[0], nu * B0[1], nu * (B0[2] - remanence)};
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(h(i), Hx[i], 1e-9 * nu);
            EXPECT_NEAR(const_cast<CffRelativeMagneticPermeability::CffEngine&>(mur).Eval(T, ip), relative,
                        1e-12 * relative);
            EXPECT_NEAR(p(1, 1), relative * mu0, 1e-12 * relative * mu0);
            // The remanent magnetisation is ν·Br: 1.2/μ0, about 954930 A/m, in the magnet and 0 in
            // the iron.
            EXPECT_NEAR(m(2), remanence * nu, 1e-9 * nu);
            EXPECT_EQ(s(1, 1), a == 2 ? 2.0 : 0.0);
            EXPECT_EQ(const_cast<CffMagneticEnergyDensity::CffEngine&>(energy).Eval(T, ip),
                      a == 1 ? 3.0 : 5.0);
            // In the magnet B and H are not parallel, so the tensor is not symmetric: k(0, 2) =
            // 0.3·(−0.5)ν = −0.15ν, but k(2, 0) = 0.7·0.3ν = 0.21ν. A transposed result would fail
            // there, though not in the iron.
            double const half = 0.5 * (B0[0] * Hx[0] + B0[1] * Hx[1] + B0[2] * Hx[2]);
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    EXPECT_NEAR(k(i, j), B0[i] * Hx[j] - (i == j ? half : 0.0), 1e-9 * nu) << i << ", " << j;
        });
    }
}

TEST(TimeDomainMagneticFields, ScalarPotentialFormulationOnAUniformField) {
    Fixture f;
    auto model = f.model(Formulation::TOmega, 2,
                         {material({.attributes = {1}, .mur = 1.0, .remanence = {0, 0, 1.2}}),
                          material({.attributes = {2}, .mur = 1000.0})});
    double const H0[3] = {100.0, -30.0, 20.0};
    // H = −∇Ω, so this linear potential gives the uniform field H0, and the minus sign here
    // cancels the one in the gradient.
    fem::FunctionCoefficient omega(
        [&](fem::Vector const& x) { return -(H0[0] * x(0) + H0[1] * x(1) + H0[2] * x(2)); });
    model->getMagneticScalarPotential().getGridFunction().ProjectCoefficient(omega);
    CffMagneticFluxDensity::CffEngine const B(*model);
    CffMagneticField::CffEngine const H(*model);
    CffCurrentVectorPotential::CffEngine const T_(*model);
    CffCurlCurrentVectorPotential::CffEngine const curlT(*model);
    CffLoopCochain::CffEngine const loop(*model);
    CffElectricCurrentDensity::CffEngine const J(*model);
    f.atCentres([&](fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
        int const a = T.Attribute;
        SCOPED_TRACE("attribute " + std::to_string(a));
        FixedVector const h = eval(H, T, ip);
        FixedVector const b = eval(B, T, ip);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(h(i), H0[i], 1e-9);
        // Without conductors (and under a steady runner) T, ∇×T, the loop cochain and J are zero.
        EXPECT_EQ(eval(T_, T, ip).Norml2(), 0.0);
        EXPECT_EQ(eval(curlT, T, ip).Norml2(), 0.0);
        EXPECT_EQ(eval(loop, T, ip).Norml2(), 0.0);
        EXPECT_EQ(eval(J, T, ip).Norml2(), 0.0);
        // The reverse of the A formulation: H comes from the potential and stays finite on the
        // unclaimed attribute, whereas B needs a permeability and is NaN.
        if (a == 3) {
            EXPECT_TRUE(std::isnan(b(0)) && std::isnan(b(1)) && std::isnan(b(2)));
            return;
        }
        // B = μH + Br. In the iron B_x = 1000·μ0·100, about 0.126 T; in the magnet B_z = 20μ0 +
        // 1.2, about 1.200025 T.
        double const mu = (a == 1 ? 1.0 : 1000.0) * mu0;
        double const remanence[3] = {0, 0, a == 1 ? 1.2 : 0.0};
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(b(i), mu * H0[i] + remanence[i], 1e-9);
    });
    // Building the engine is expected to throw before anything is evaluated. The exception is
    // caught by hand because its text is checked too: it must say which potential is missing.
    try {
        CffFieldPower::CffEngine const power(*model);
        FAIL() << "the field power was built for a T-Ω model";
    } catch (std::runtime_error const& e) {
        EXPECT_NE(std::string(e.what()).find("needs the magnetic vector potential"), std::string::npos)
            << e.what();
    }
    // The braces matter: with round brackets the statement would declare a pointer named model
    // instead of building an engine, and nothing would be thrown.
    EXPECT_THROW(CffMagneticVectorPotential::CffEngine{*model}, std::runtime_error);
    EXPECT_THROW(CffMagneticFluxDensityOld::CffEngine{*model}, std::runtime_error);
    EXPECT_THROW(CffMagneticFieldOld::CffEngine{*model}, std::runtime_error); // no eddy-current variables
}

// ∂A/∂t = (A − A_old)/Δt: with A = 3c and A_old = 2c (c a constant field), J_e = −σ c/Δt on the materials
// with eddy currents, and the Ohmic heat is |J|²/(σ + 0.001).
TEST(TimeDomainMagneticFields, EddyCurrentsAndOhmicHeatingUnderAnUnsteadyRunner) {
    Fixture f;
    double const dt = 0.25;
    // The time derivative needs a time step, which the runner supplies; it is set before the model
    // is initialised and before the engines are built.
    f.sim.simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, dt, 1));
    // The three materials separate the conditions: a good conductor with eddy currents, a
    // conductor without them, and one with eddy currents whose σ lies just below the 10⁻³ S/m from
    // which Joule heat is counted.
    auto model = f.model(Formulation::A, 1,
                         {material({.attributes = {1}, .sigma = 5.8e7, .eddy = true}),
                          material({.attributes = {2}, .sigma = 3.0, .eddy = false}),
                          material({.attributes = {3}, .sigma = 0.000999 * 3 / 3, .eddy = true})});
    double const c[3] = {1e-6, -2e-6, 3e-6};
    setVectorPotential(model->getMagneticVectorPotential().getGridFunction(),
                       [&](fem::Vector const&, fem::Vector& A) {
                           for (int i = 0; i < 3; ++i)
                               A(i) = 3.0 * c[i];
                       });
    // Both time levels are nonzero, so an engine that used A alone instead of A − A_old would give
    // three times the expected current.
    setVectorPotential(model->getMagneticVectorPotentialOld().getGridFunction(),
                       [&](fem::Vector const&, fem::Vector& A) {
                           for (int i = 0; i < 3; ++i)
                               A(i) = 2.0 * c[i];
                       });
    CffElectricCurrentDensity::CffEngine const J(*model);
    CffOhmicHeating::CffEngine const heat(*model);
    CffFieldPower::CffEngine const power(*model);
    // The Joule heat is quadratic in J, so its polynomial order is twice that of J.
    EXPECT_EQ(heat.coefficientOrder(), 2 * J.coefficientOrder());
    f.atCentres([&](fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
        int const a = T.Attribute;
        SCOPED_TRACE("attribute " + std::to_string(a));
        double const sigma = a == 1 ? 5.8e7 : a == 2 ? 3.0 : 0.000999;
        bool const eddy = a != 2;
        FixedVector const j = eval(J, T, ip);
        // On attribute 1 the x component is −5.8e7·1e-6/0.25 = −232 A/m². On attribute 2 J is zero
        // in spite of σ = 3, because that material has no eddy currents.
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(j(i), eddy ? -sigma * c[i] / dt : 0.0, 1e-9 * sigma * 1e-6 / dt);
        double const q = const_cast<CffOhmicHeating::CffEngine&>(heat).Eval(T, ip);
        // On attribute 1, J = (−232, 464, −696) gives |J|² = 753536 and a heat of about 0.013
        // W/m³. On attribute 3 a small J does flow, yet the heat is 0. Where 0 is expected the
        // tolerance is 0 as well, so the value must be exactly zero.
        double const expected = a == 1 ? (j * j) / (sigma + 0.001) : 0.0; // 0.000999 S/m counts as insulating
        EXPECT_NEAR(q, expected, 1e-9 * expected);
        // The field power is J·∂A/∂t with ∂A/∂t = c/dt. As J = −σ ∂A/∂t it is negative wherever
        // eddy currents flow, about −0.013 W/m³ on attribute 1.
        double const p = (j(0) * c[0] + j(1) * c[1] + j(2) * c[2]) / dt;
        EXPECT_NEAR(const_cast<CffFieldPower::CffEngine&>(power).Eval(T, ip), p, 1e-9 * std::abs(p));
    });

    // The model offers its heat as a volumetric source; a second offer replaces the first.
    ostrel::Coupling::CouplingRegistry registry;
    model->provideCouplings(registry);
    model->provideCouplings(registry);
    auto const sources = registry.getAll<ostrel::Coupling::VolumetricHeatSource>();
    ASSERT_EQ(sources.size(), 1u);
    f.atCentres([&](fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
        // The offered source and the engine built directly are of the same class and read the same
        // model, so their values must agree exactly.
        EXPECT_EQ(const_cast<fem::Coefficient&>(*sources[0]).Eval(T, ip),
                  const_cast<CffOhmicHeating::CffEngine&>(heat).Eval(T, ip));
    });
}

// κ = 10⁻⁵ · mean diagonal of ν on the general materials' attributes (the later material's where two
// claim one), 0 on other kinds of material and when the model adds no regularisation; the current
// density is −κA.
TEST(TimeDomainMagneticFields, RegularizationCoefficientAndCurrentDensity) {
    Fixture f;
    // Makes a general material with a linear isotropic permeability. The regularisation covers
    // this kind of material, which is why TestMaterial, used for attribute 3, gets κ = 0.
    auto const general = [](std::vector<int> attributes, double mur) {
        return std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "general", Marker(Where::Volume, attributes),
            std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(mur), nullptr, nullptr, false);
    };
    for (bool regularized : {true, false}) {
        auto model =
            f.model(Formulation::A, 2,
                    {general({1, 2}, 4.0), general({2}, 8.0), material({.attributes = {3}})}, regularized);
        // The components differ and two of them vary in space, so a swapped component or a wrong
        // evaluation point shows up in J = −κA.
        setVectorPotential(
            model->getMagneticVectorPotential().getGridFunction(),
            [](fem::Vector const& x, fem::Vector& A) { A(0) = x(1), A(1) = -2.0, A(2) = x(0) * x(2); });
        CffRegularizationCoefficient::CffEngine const kappa(*model);
        CffRegularizationElectricCurrentDensity::CffEngine const J(*model);
        if (!regularized) { // nothing to regularise: κ = 0 of order 0, and J is of A's order
            EXPECT_EQ(kappa.coefficientOrder(), 0);
            EXPECT_EQ(J.coefficientOrder(), 2);
        }
        f.atCentres([&](fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
            int const a = T.Attribute;
            SCOPED_TRACE("attribute " + std::to_string(a) + (regularized ? ", regularised" : ""));
            // κ is about 1.989 for μr = 4 and about 0.995 for μr = 8. Attribute 2 is claimed by
            // both general materials and must show the second value.
            double const expected = !regularized || a == 3 ? 0.0 : 1e-5 / ((a == 1 ? 4.0 : 8.0) * mu0);
            double const k = const_cast<CffRegularizationCoefficient::CffEngine&>(kappa).Eval(T, ip);
            EXPECT_NEAR(k, expected, 1e-12 * expected);
            double xs[3];
            fem::Vector x(xs, 3);
            // The physical position is needed because A is written in x, y, z while ip is in the
            // reference coordinates of the cell.
            T.Transform(ip, x);
            FixedVector const j = eval(J, T, ip);
            double const A[3] = {xs[1], -2.0, xs[0] * xs[2]};
            // When κ is 0 this tolerance is 0 too, so J must vanish exactly.
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(j(i), -k * A[i], 1e-9 * std::abs(k));
        });
    }
}

namespace {
/// A material that adds its own magnetic field and Joule heat on its attributes (as a laminated core).
class ContributingMaterial
    : public TestMaterial,
      public ostrel::Electromagnetics::MagneticFieldContributionProvider<TimeDomainMagneticModel>,
      public ostrel::Electromagnetics::OhmicHeatingContributionProvider<TimeDomainMagneticModel> {
public:
    // In the initialisers the inner name is the parameter and the outer one the member, so the
    // equal names are not a self-assignment.
    ContributingMaterial(Settings s, std::array<double, 3> field, double heat)
        : TestMaterial(std::move(s)), field(field), heat(heat) {}
    std::shared_ptr<fem::VectorCoefficient const>
    getMagneticFieldContribution(TimeDomainMagneticModel const&) const override {
        return std::make_shared<CffConstantVector::CffEngine const>(field[0], field[1], field[2]);
    }
    std::shared_ptr<fem::Coefficient const>
    getOhmicHeatingContribution(TimeDomainMagneticModel const&) const override {
        return std::make_shared<CffConstantScalar::CffEngine const>(heat);
    }

private:
    std::array<double, 3> field;
    double heat;
};
} // namespace

// Attributes 1 and 2 belong to a contributing material, attribute 2 also to a later one: its
// contributions replace the first one's there; attribute 3 gets none.
TEST(TimeDomainMagneticFields, MaterialContributionsToHAndHeatOnTheirOwnAttributes) {
    Fixture f;
    // The contributions differ in direction and size, so a sum on attribute 2, (0, 2, 3) and 18,
    // can be told from the expected replacement, (−1, 0, 0) and 11.
    auto model = f.model(Formulation::A, 1,
                         {std::make_shared<ContributingMaterial>(TestMaterial::Settings{.attributes = {1, 2}},
                                                                 std::array<double, 3>{1, 2, 3}, 7.0),
                          std::make_shared<ContributingMaterial>(TestMaterial::Settings{.attributes = {2}},
                                                                 std::array<double, 3>{-1, 0, 0}, 11.0),
                          material({.attributes = {3}})});
    double const B0[3] = {0.0, 0.0, 0.4};
    setVectorPotential(model->getMagneticVectorPotential().getGridFunction(),
                       [&](fem::Vector const& x, fem::Vector& A) {
                           A(0) = -0.5 * B0[2] * x(1), A(1) = 0.5 * B0[2] * x(0), A(2) = 0.0;
                       });
    CffMagneticField::CffEngine const H(*model);
    CffOhmicHeating::CffEngine const heat(*model);
    f.atCentres([&](fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
        int const a = T.Attribute;
        SCOPED_TRACE("attribute " + std::to_string(a));
        std::array<double, 3> const added = a == 1   ? std::array<double, 3>{1, 2, 3}
                                            : a == 2 ? std::array<double, 3>{-1, 0, 0}
                                                     : std::array<double, 3>{0, 0, 0};
        FixedVector const h = eval(H, T, ip);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(h(i), B0[i] / mu0 + added[i], 1e-9 * B0[2] / mu0);
        // σ is 0 and no current flows, so the heat is the declared contribution alone and can be
        // compared exactly.
        EXPECT_EQ(const_cast<CffOhmicHeating::CffEngine&>(heat).Eval(T, ip), a == 1   ? 7.0
                                                                             : a == 2 ? 11.0
                                                                                      : 0.0);
    });
}

namespace {
/// Stands in for the excitation coils: a source current density J_s everywhere, and a Joule heat it
/// declares for the magnetic model.
class CoilStandIn
    : public ModelTrait,
      public ostrel::Electromagnetics::OhmicHeatingContributionProvider<TimeDomainMagneticModel> {
public:
    std::string_view getName() const override { return "electromagnetic.ExcitationCoilModel"; }
    void load(Properties const&) override {}
    void save(Properties&) const override {}
    void registerCoefficientFunctions(CoefficientFunctionManager&) override {}
    bool initialize(Domain const&) override { return true; }
    std::optional<double> solve() override { return std::nullopt; }
    // Offers a uniform current density of 2·10⁶ A/m² along z through the coupling registry. The
    // heat takes another path, the contribution interface, so the two can be checked separately.
    void provideCouplings(ostrel::Coupling::CouplingRegistry& registry) const override {
        registry.provide<ostrel::Coupling::SourceCurrentDensity>(
            *this, [] { return std::make_shared<CffConstantVector::CffEngine const>(0.0, 0.0, 2.0e6); });
    }
    std::shared_ptr<fem::Coefficient const>
    getOhmicHeatingContribution(TimeDomainMagneticModel const&) const override {
        return std::make_shared<CffConstantScalar::CffEngine const>(13.0);
    }
};
} // namespace

// The coils' source current density joins J wherever it is given; their declared heat is added at every
// point, on top of the Joule heat of J in conducting elements; the Lorentz force is J × B.
TEST(TimeDomainMagneticFields, CoilSourcesJoinTheCurrentDensityAndTheirHeatIsAdded) {
    Fixture f;
    auto model = f.model(Formulation::A, 1,
                         {material({.attributes = {1}, .sigma = 5.0e7}), material({.attributes = {2, 3}})});
    // The coils are added after the magnetic model was initialised but before the engines below
    // are built.
    f.sim.simulation->getModelManager()->addModel(std::make_shared<CoilStandIn>());
    double const B0[3] = {0.5, 0.0, 0.0};
    // A = ½ B0 × r for a field along x, which leaves (0, −½B_x z, ½B_x y).
    setVectorPotential(model->getMagneticVectorPotential().getGridFunction(),
                       [&](fem::Vector const& x, fem::Vector& A) {
                           A(0) = 0.0, A(1) = -0.5 * B0[0] * x(2), A(2) = 0.5 * B0[0] * x(1);
                       });
    CffElectricCurrentDensity::CffEngine const J(*model);
    CffOhmicHeating::CffEngine const heat(*model);
    CffLorentzForceDensity::CffEngine const force(*model);
    f.atCentres([&](fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
        int const a = T.Attribute;
        SCOPED_TRACE("attribute " + std::to_string(a));
        FixedVector const j = eval(J, T, ip);
        EXPECT_EQ(j(2), 2.0e6);
        // On attribute 1 the Joule heat is 4·10¹²/5·10⁷ = 80000 W/m³, so 80013 is expected with
        // the declared 13. On attributes 2 and 3 σ is 0 and 13 remains, although the coil current
        // passes there as well.
        double const joule = a == 1 ? 2.0e6 * 2.0e6 / (5.0e7 + 0.001) : 0.0;
        EXPECT_NEAR(const_cast<CffOhmicHeating::CffEngine&>(heat).Eval(T, ip), joule + 13.0,
                    1e-9 * (joule + 13.0));
        FixedVector const fl = eval(force, T, ip);
        // 2·10⁶·0.5 = 10⁶ N/m³. J along z and B along x leave no force in the other two
        // directions.
        EXPECT_NEAR(fl(1), 2.0e6 * B0[0], 1e-9 * 2.0e6 * B0[0]); // J_z B_x along +y
        EXPECT_NEAR(fl(0), 0.0, 1e-9);
        EXPECT_NEAR(fl(2), 0.0, 1e-9);
    });
}

// J·n on boundary elements, with J taken in the adjacent cell at the point the face maps to: a uniform
// J gives J·n with the normal of the boundary element's own orientation.
class TimeDomainMagneticFieldsOnMeshes : public testing::TestWithParam<bool> {};

TEST_P(TimeDomainMagneticFieldsOnMeshes, NormalCurrentDensityOnBoundaryElements) {
    bool const tets = GetParam();
    {
        Fixture f(tets);
        double const dt = 0.5;
        f.sim.simulation->setRunner(std::make_shared<UnsteadyRunner>(1.0, dt, 1));
        auto model =
            f.model(Formulation::A, 1, {material({.attributes = {1, 2, 3}, .sigma = 2.0, .eddy = true})});
        setVectorPotential(model->getMagneticVectorPotential().getGridFunction(),
                           [](fem::Vector const&, fem::Vector& A) { A(0) = 0.1, A(1) = 0.2, A(2) = -0.3; });
        // J = −σ(A − A_old)/Δt with the old potential left at zero, which gives (−0.4, −0.8, 1.2)
        // A/m². The three sizes differ, so faces with different normals give different values.
        double const J0[3] = {-2.0 * 0.1 / dt, -2.0 * 0.2 / dt, 2.0 * 0.3 / dt};
        CffElectricCurrentDensityNormal::CffEngine const Jn(*model);
        CffBoundaryNormal::CffEngine const normal;
        fem::IsoparametricTransformation T;
        for (int b = 0; b < f.mesh().GetNBE(); ++b) {
            f.mesh().GetBdrElementTransformation(b, &T);
            // A rule of order 2 has several points per face, so the mapping into the adjacent cell
            // is tested away from the face centre too.
            fem::IntegrationRule const& rule = fem::IntRules.Get(f.mesh().GetBdrElementGeometry(b), 2);
            for (int q = 0; q < rule.GetNPoints(); ++q) {
                T.SetIntPoint(&rule.IntPoint(q));
                FixedVector n;
                normal.evaluate(n, T, rule.IntPoint(q));
                // The normal comes from the same transformation the engine is given, so the
                // expected sign follows the orientation of that boundary element, whichever way it
                // points.
                double const expected = J0[0] * n(0) + J0[1] * n(1) + J0[2] * n(2);
                EXPECT_NEAR(
                    const_cast<CffElectricCurrentDensityNormal::CffEngine&>(Jn).Eval(T, rule.IntPoint(q)),
                    expected, 1e-12)
                    << (tets ? "tetrahedra" : "hexahedra") << ", boundary element " << b;
            }
        }
    }
}

TEST_P(TimeDomainMagneticFieldsOnMeshes, OrdersOfTheCurrentVectorPotentialCurl) {
    bool const tets = GetParam();
    {
        Fixture f(tets);
        auto model = f.model(Formulation::TOmega, 2, {material({.attributes = {1, 2, 3}})});
        // T lives on an order-1 Nédélec space: its curl is constant on tetrahedra, of degree 1 on hexahedra.
        EXPECT_EQ(CffCurlCurrentVectorPotential::CffEngine(*model).coefficientOrder(), tets ? 0 : 1);
        EXPECT_EQ(CffCurrentVectorPotential::CffEngine(*model).coefficientOrder(), 1);
    }
}

// testing::Bool() yields false and then true, so each test runs on hexahedra first and on
// tetrahedra second.
INSTANTIATE_TEST_SUITE_P(HexahedraAndTetrahedra, TimeDomainMagneticFieldsOnMeshes, testing::Bool());

TEST(TimeDomainMagneticFields, EddyCurrentSuppressionFlagFollowsTheMeshField) {
    Fixture f;
    auto model = f.model(Formulation::A, 1, {material({.attributes = {1, 2, 3}})});
    CffEddyCurrentSuppressionFlag::CffEngine const flag(*model);
    auto field =
        MeshFieldManager::get<ostrel::Electromagnetics::Common::VarEddyCurrentSuppression>(&f.mesh());
    (*field.gridFunction)(1) = 1.0; // set after the engine was built
    // The flag was written after the engine was built, so the engine has to read the mesh field at
    // each evaluation and not a copy taken in its constructor.
    fem::IsoparametricTransformation T;
    for (int e = 0; e < f.mesh().GetNE(); ++e) {
        f.mesh().GetElementTransformation(e, &T);
        // The default point is the origin of the reference cell, a corner, and the second is its
        // centre. Equal values at both show that the flag is constant in a cell; the 1 belongs to
        // element 1 alone.
        for (fem::IntegrationPoint const& ip :
             {fem::IntegrationPoint{}, fem::Geometries.GetCenter(f.mesh().GetElementGeometry(e))})
            EXPECT_EQ(const_cast<CffEddyCurrentSuppressionFlag::CffEngine&>(flag).Eval(T, ip),
                      e == 1 ? 1.0 : 0.0);
    }
}

TEST(TimeDomainMagneticFields, FieldsOutlivingTheirModelAndEnginesWithoutAModelAreRefused) {
    Fixture f;
    auto model = f.model(Formulation::A, 1, {material({.attributes = {1, 2, 3}})});
    auto const member = std::make_shared<CffMagneticFluxDensity>(*model);
    // While the model lives the field can build an engine. This one is dropped at the end of the
    // statement, so it does not take part in what follows.
    EXPECT_NE(member->getEngine(), nullptr);
    // The fixture keeps no pointer to the model, so this releases the last owner and the weak
    // reference in the field expires.
    model.reset();
    try {
        member->getEngine();
        FAIL() << "an engine was built for a model that is gone";
    } catch (std::runtime_error const& e) {
        // The message must begin with the name of the field, which tells a user which output was
        // taken from the dead model.
        EXPECT_NE(std::string(e.what()).find("\"Magnetic Flux Density\": the transient magnetic model"),
                  std::string::npos)
            << e.what();
    }
    // No transient magnetic model in the simulation: the conductivity engine without a model is refused.
    try {
        // The default constructor has to find a model in the simulation by itself. The fixture's
        // simulation is still there, but no transient magnetic model was ever added to its
        // manager.
        CffElectricConductivity::CffEngine const sigma;
        FAIL() << "a conductivity engine was built without a model";
    } catch (std::runtime_error const& e) {
        EXPECT_NE(std::string(e.what()).find("No model of type"), std::string::npos) << e.what();
    }
}

} // namespace time_domain_magnetic_fields_test
