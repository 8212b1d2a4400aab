// The general transient magnetic material: what it answers for its methods, its persistence, the forms
// it registers in both formulations, and the matrix-free route of every form it registers against the
// library's assembly.
#include "Core/Coefficients/tests/TestTransformation.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/FastIntegrators/Facade.hpp"
#include "Core/Weakforms/MeshField.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Core/Weakforms/tests/WeakFormsTestSupport.hpp"
#include "Models/Electromagnetics/Common/MagneticConstants.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace general_material_test {

using namespace ostrel::Electromagnetics::TimeDomainMagnetic;
using ostrel::Electromagnetics::Common::Formulation;

namespace {

// Paired by index with generalIronB: point k is (H[k], B[k]), so both tables need the same length
// and order. The curve saturates strongly: the first segment rises 0.6 T over 100 A/m, the last
// only 0.1 T over 40000 A/m, which makes the law clearly nonlinear around 1 T.
std::vector<double> const generalIronH = {0.0, 100.0, 200.0, 500.0, 1000.0, 5000.0, 20000.0, 60000.0};
std::vector<double> const generalIronB = {0.0, 0.6, 1.0, 1.35, 1.5, 1.7, 1.8, 1.9};

using Material = TimeDomainMagneticGeneralMaterial;
using PermeabilityPtr = std::shared_ptr<MagneticPermeabilityMethodTrait>;
using ConductivityPtr = std::shared_ptr<ElectricConductivityMethodTrait>;
using MagnetizationPtr = std::shared_ptr<MagnetizationPropertyTrait>;

// The argument is a relative permeability, so linear(200.0) means a reluctivity of 1/(200·μ0), and
// linear(1.0) behaves like vacuum.
PermeabilityPtr linear(double mur) {
    return std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(mur);
}
// The tensor is a reluctivity, not a permeability. The first three arguments are the diagonal and
// the fourth is entry (0, 1); the tests below read back (2, 2) = 2e5 and (0, 1) = 1e5. The
// non-zero off-diagonals keep a route that looks only at the diagonal from passing.
PermeabilityPtr tensorNu() {
    return std::make_shared<MagneticPermeabilityPropertyMethodConstantTensor>(
        FixedMatrix::SymmetricTensor(8e5, 6e5, 2e5, 1e5, 0.0, 5e4));
}
PermeabilityPtr bhCurve() {
    return std::make_shared<MagneticPermeabilityMethodBHCurve>(generalIronH, generalIronB);
}
ConductivityPtr sigma(double value) {
    return std::make_shared<ElectricConductivityPropertyMethodConstant>(value);
}
ConductivityPtr sigmaTensor() {
    return std::make_shared<ElectricConductivityPropertyMethodConstantTensor>(
        FixedMatrix::SymmetricTensor(5e7, 3e7, 1e7, 1e7, 0.0, 2e6));
}
ConductivityPtr insulating() {
    return std::make_shared<ElectricConductivityPropertyMethodInsulating>();
}
MagnetizationPtr noMagnet() {
    return std::make_shared<MagnetizationPropertyMethodZero>();
}

// The defaults give a material on attribute 1 with eddy currents switched on and an explicit zero
// magnetisation. Passing nullptr for m is a different case from leaving it out: the material then
// holds no magnetisation method at all. The name "iron" is fixed here and reappears in each
// expected form name.
std::shared_ptr<Material> material(PermeabilityPtr nu, ConductivityPtr s, MagnetizationPtr m = noMagnet(),
                                   bool eddy = true, std::vector<int> attributes = {1}) {
    return std::make_shared<Material>("iron", Marker(Where::Volume, attributes), std::move(nu), std::move(s),
                                      std::move(m), eddy);
}

// Evaluates a coefficient without a mesh, through a transformation built from a zero matrix and a
// zero offset. That suits coefficients whose value does not depend on the element or the position.
// K starts without a size, so the coefficient has to size it. The const_cast is there because Eval
// is not a const method, while the material hands out const pointers.
fem::DenseMatrix pointValue(std::shared_ptr<fem::MatrixCoefficient const> const& c) {
    fem::DenseMatrix A(3, 3);
    A = 0.0;
    fem::Vector b(3);
    b = 0.0;
    AffineTransformation T(A, b);
    fem::IntegrationPoint ip;
    T.SetIntPoint(&ip);
    fem::DenseMatrix K;
    const_cast<fem::MatrixCoefficient&>(*c).Eval(K, T, ip);
    return K;
}
double pointValue(std::shared_ptr<fem::Coefficient const> const& c) {
    fem::DenseMatrix A(3, 3);
    A = 0.0;
    fem::Vector b(3);
    b = 0.0;
    AffineTransformation T(A, b);
    fem::IntegrationPoint ip;
    T.SetIntPoint(&ip);
    return const_cast<fem::Coefficient&>(*c).Eval(T, ip);
}

// A simulation on the two-region box (x < 1/2: attribute 1) with a transient magnetic model of order 1
// held by its model manager, and an unsteady runner of step 0.1 s.
struct MagneticRun {
    // Materials are added and the runner and the model are attached to the simulation before
    // initialize runs, so initialize finds the complete setup. The element type goes into the mesh
    // name: "tdmt.mesh" for tetrahedra, "tdmh.mesh" for hexahedra.
    MagneticRun(bool tets, Formulation formulation, bool regularization, int n = 2,
                std::vector<std::shared_ptr<Material>> const& materials = {})
        : sim(weakformtest::twoRegionBox(dir, n, tets, std::string("tdm") + (tets ? "t" : "h") + ".mesh")) {
        model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false,
                                                          regularization, formulation);
        for (auto const& m : materials)
            model->addMaterial(m);
        runner = std::make_shared<UnsteadyRunner>(1.0, 0.1, 1);
        sim.simulation->setRunner(runner);
        sim.simulation->getModelManager()->addModel(model);
        model->initialize(*sim.simulation->getDomain());
    }
    fem::Mesh& mesh() { return sim.mesh(); }
    /// Marks the eddy-current suppression flag of every element with an odd index.
    void suppressOddElements() {
        // The field belongs to the mesh, not to a form, so the marks stay set for everything
        // assembled later on the same run. Nothing here resets them; a test that needs the
        // unsuppressed result must compute it first.
        auto flag =
            MeshFieldManager::get<ostrel::Electromagnetics::Common::VarEddyCurrentSuppression>(&mesh());
        for (int e = 1; e < flag.gridFunction->Size(); e += 2)
            (*flag.gridFunction)(e) = 1.0;
    }

    // The declaration order matters. Members are built from top to bottom, and the initialiser of
    // sim writes its mesh into dir, so dir has to come before sim. Destruction runs the other way
    // round, and the simulation is gone before its scratch directory.
    Machine const machine{false, Verbosity::ERROR};
    meshtest::ScratchDir dir;
    meshtest::SimulationWithMesh sim;
    std::shared_ptr<TimeDomainMagneticModel> model;
    std::shared_ptr<UnsteadyRunner> runner;
};

/// The stored names of the forms of a field, without the marker's text in front.
std::vector<std::string> formNames(WeakFormManager const& manager, int field) {
    // Bilinear forms come first, then linear forms, each in the order the manager holds them. The
    // expected lists in the tests rely on this, for example GradMuGrad before RemanenceGrad.
    std::vector<std::string> names;
    auto strip = [](std::string_view name) {
        auto const at = name.find("TimeDomainMagneticGeneralMaterial(");
        auto const bh = name.find("MagneticPermeabilityMethodBHCurve::");
        // A prefix that is not found gives npos, the largest possible value, so the minimum picks
        // the one that is present. If neither occurs, substr throws and the test fails instead of
        // comparing an unstripped name.
        return std::string(name.substr(std::min(at, bh)));
    };
    for (auto const& form : manager.getField(field).getBilinearForms())
        names.push_back(strip(form->getName()));
    for (auto const& form : manager.getField(field).getLinearForms())
        names.push_back(strip(form->getName()));
    return names;
}

// Expands compressed rows into a row-major array: with 3 columns, entry (1, 2) lands at index 1·3
// + 2 = 5. Using += sums entries that share a position, and the cast to size_t keeps the size and
// index products out of int range limits.
std::vector<double> dense(fem::SparseMatrix const& A) {
    std::vector<double> D(std::size_t(A.Height()) * A.Width(), 0.0);
    for (int i = 0; i < A.Height(); ++i)
        for (int k = A.GetI()[i]; k < A.GetI()[i + 1]; ++k)
            D[std::size_t(i) * A.Width() + A.GetJ()[k]] += A.GetData()[k];
    return D;
}

// Largest entrywise deviation divided by the largest magnitude in b, so b is the reference and
// swapping the arguments can change the result. For a = {1, 2} and b = {1, 4} it is 2/4 = 0.5. If
// b is entirely zero the absolute deviation is returned, which avoids dividing by zero. b must be
// at least as long as a.
double relativeDifference(std::vector<double> const& a, std::vector<double> const& b) {
    double diff = 0.0, scale = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        diff = std::max(diff, std::abs(a[k] - b[k]));
        scale = std::max(scale, std::abs(b[k]));
    }
    return diff / (scale > 0.0 ? scale : 1.0);
}

// The text form lets two materials be compared in full with one string comparison.
std::string saved(Material const& m) {
    Properties properties;
    m.save(properties);
    return properties.getJson().dump();
}

} // namespace

TEST(TimeDomainMagneticGeneralMaterial, AnswersThroughItsMethods) {
    double const mu0 = ostrel::Electromagnetics::mu0;
    MagneticRun s(false, Formulation::A, true, 1);
    auto const air = material(std::make_shared<MagneticPermeabilityMethodNonMagnetic>(), insulating());
    fem::DenseMatrix const nu = pointValue(air->getReluctivity(*s.model));
    // Exact comparison is intended: a non-magnetic method must give precisely 1/μ0 on the
    // diagonal, with no rounding from a detour through a relative permeability, and true zeros
    // elsewhere.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(nu(i, j), i == j ? 1.0 / mu0 : 0.0);
    // This is 1e-5/μ0: with 1/μ0 = 795774.715… the scaled value is 7.95774715…. The same factor
    // 1e-5 shows up in the tensor case below.
    EXPECT_NEAR(pointValue(air->getRegularization(*s.model)), 7.957747150262763, 1e-12);
    EXPECT_EQ(air->getConstantReluctivity(), 1.0 / mu0);
    // An insulating method answers with an empty optional rather than 0, so callers must test for
    // a value before using it.
    EXPECT_FALSE(air->getConstantConductivity().has_value());

    // A tensor reluctivity is handed on unchanged; κ averages its diagonal.
    auto const anisotropic = material(tensorNu(), sigma(1e6));
    fem::DenseMatrix const t = pointValue(anisotropic->getReluctivity(*s.model));
    EXPECT_EQ(t(0, 1), 1e5);
    EXPECT_EQ(t(2, 2), 2e5);
    // Worked through: the diagonal average is 1.6e6/3 ≈ 533333, and times 1e-5 this gives κ ≈
    // 5.333. The off-diagonal entries do not take part.
    EXPECT_DOUBLE_EQ(pointValue(anisotropic->getRegularization(*s.model)), 1e-5 * (8e5 + 6e5 + 2e5) / 3.0);
    EXPECT_EQ(anisotropic->getConstantConductivity(), 1e6);
    // A full tensor cannot be expressed as one number, so the scalar shortcut stays empty even
    // though the tensor is constant in space.
    EXPECT_FALSE(anisotropic->getConstantReluctivity().has_value());
    // The conductivity is always asked for here as a matrix; a scalar method has to appear as σ on
    // the diagonal and 0 beside it.
    fem::DenseMatrix const sc = pointValue(anisotropic->getConductivity(*s.model));
    EXPECT_EQ(sc(0, 0), 1e6);
    EXPECT_EQ(sc(0, 1), 0.0);

    // Without a magnetisation method the remanence is zero and nothing is added for it.
    auto const bare = material(linear(1000.0), insulating(), nullptr);
    EXPECT_TRUE(bare->isFerromagnetic());
    // The material holds a null magnetisation method at this point, yet getRemanence must still
    // return a coefficient that callers can use without a null check.
    auto remanence = bare->getRemanence();
    ASSERT_TRUE(remanence);
}

TEST(TimeDomainMagneticGeneralMaterial, ConductsOnlyWithEddyCurrentsAndANonZeroConductivity) {
    struct Case {
        char const* what;
        ConductivityPtr method;
        bool eddy;
        bool conductive;
    };
    // Conduction needs both conditions at once: the eddy-current switch and a conductivity that is
    // not identically zero. The semi-definite tensor marks the boundary, since a single non-zero
    // direction is enough to count as conducting.
    Case const cases[] = {
        {"copper", sigma(5.8e7), true, true},
        {"copper without eddy currents", sigma(5.8e7), false, false},
        {"insulating", insulating(), true, false},
        {"a conductivity of exactly 0", sigma(0.0), true, false},
        {"a zero tensor",
         std::make_shared<ElectricConductivityPropertyMethodConstantTensor>(FixedMatrix::Null), true, false},
        {"a semi-definite tensor",
         std::make_shared<ElectricConductivityPropertyMethodConstantTensor>(
             FixedMatrix::Orthotropic(1e6, 0.0, 0.0)),
         true, true},
    };
    for (auto const& c : cases) {
        auto m = material(linear(1.0), c.method, noMagnet(), c.eddy);
        EXPECT_EQ(m->isConductive(), c.conductive) << c.what;
        // hasEddyCurrents reports only the switch. For the insulating case it stays true while
        // isConductive is false, so the two answers must not be used in place of each other.
        EXPECT_EQ(m->hasEddyCurrents(), c.eddy) << c.what;
    }
    auto copper = material(linear(1.0), sigma(5.8e7));
    // Switching off after construction has to show at once, which rules out an answer fixed when
    // the material was built.
    copper->setEddyCurrents(false);
    EXPECT_FALSE(copper->isConductive());
}

TEST(TimeDomainMagneticGeneralMaterial, SaveRestoreSaveIsIdentical) {
    // The list mixes constant, tensor, table and coefficient-based methods so that nested objects
    // of different classes go through the round trip. The last entry must remain the one with a
    // null magnetisation, because the check after the loop reads materials.back().
    std::vector<std::shared_ptr<Material>> const materials = {
        material(std::make_shared<MagneticPermeabilityMethodNonMagnetic>(), insulating()),
        material(linear(4000.0), sigma(5.8e7),
                 std::make_shared<MagnetizationPropertyMethodConstant>(0.0, 0.0, 1.2)),
        material(tensorNu(), sigmaTensor(), noMagnet(), false),
        material(bhCurve(),
                 std::make_shared<ElectricConductivityMethodTemperatureTable>(
                     ostrel::Common::TemperatureTable{{273.0, 373.0}, {6e7, 4e7}}),
                 std::make_shared<MagnetizationPropertyMethodVariable>(
                     std::make_shared<CffConstantVector>(1.0, 0, 0))),
        material(linear(2.0),
                 std::make_shared<ElectricConductivityMethodLinearTemperatureCoefficient>(
                     ostrel::Common::LinearTemperatureCoefficient{5.8e7, -1e5, 293.0}),
                 nullptr),
    };
    for (auto const& m : materials) {
        std::string const first = saved(*m);
        SCOPED_TRACE(first);
        // Parsing the dumped text, instead of handing over the JSON object, also covers number
        // formatting: a double that lost digits on the way out would change the second dump.
        Properties const properties(nlohmann::json::parse(first));
        // Restoring goes through the factory by class name, as for any stored object. The cast
        // yields null if the factory builds another type, and the assertion below stops before
        // that pointer is used.
        auto const back = std::dynamic_pointer_cast<Material>(
            Serialization::create("TimeDomainMagneticGeneralMaterial", properties));
        ASSERT_TRUE(back);
        EXPECT_EQ(saved(*back), first);
        EXPECT_EQ(back->getName(), "iron");
        EXPECT_EQ(back->hasEddyCurrents(), m->hasEddyCurrents());
    }
    auto const json = nlohmann::json::parse(saved(*materials.back()));
    // A missing method is written as an explicit null under its key, so restoring can tell "no
    // magnetisation" from an incomplete record.
    EXPECT_TRUE(json["MagnetizationProperty"].is_null());
    EXPECT_EQ(json["ClassName"], "TimeDomainMagneticGeneralMaterial");
}

TEST(TimeDomainMagneticGeneralMaterial, RestoreRefusesAMethodOfTheWrongKind) {
    auto json = nlohmann::json::parse(saved(*material(linear(2.0), sigma(1.0))));
    // Puts a valid conductivity object under the permeability key. The object itself can be
    // restored, so only the check of its kind can reject it.
    json["MagneticPermeabilityProperty"] =
        nlohmann::json::parse(saved(*material(linear(2.0), sigma(1.0))))["ElectricConductivityProperty"];
    // A try block is used instead of a throw macro because the message matters too. Any exception
    // not derived from runtime_error leaves the test body and also counts as a failure.
    try {
        Material{Properties(json)};
        ADD_FAILURE() << "a conductivity method was taken as permeability";
    } catch (std::runtime_error const& e) {
        // The message names the class found in the record, not the kind that was expected there.
        EXPECT_STREQ(
            e.what(),
            "Could not restore object of type "
            "\"Model.Electromagnetism.TimeDomainMagnetic.ElectricConductivityPropertyMethodConstant\".");
    }
    json = nlohmann::json::parse(saved(*material(linear(2.0), sigma(1.0))));
    // The switch has no silent default: a record without it must be refused, as otherwise a
    // conductor could quietly change its behaviour on loading.
    json.erase("HasEddyCurrents");
    // Capturing has to start before the constructor runs, since the name of the missing key is
    // looked for on stderr and not in the exception.
    testing::internal::CaptureStderr();
    EXPECT_ANY_THROW(Material{Properties(json)});
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Unknown key \"HasEddyCurrents\""),
              std::string::npos);
}

TEST(TimeDomainMagneticGeneralMaterial, VectorPotentialFormsFollowTheRegionAndTheRun) {
    using Names = std::vector<std::string>;
    struct Case {
        char const* what;
        std::shared_ptr<Material> m;
        bool regularization;
        bool magnetostatic;
        bool steady;
        Names expected;
    };
    std::string const p = "TimeDomainMagneticGeneralMaterial(iron)::";
    // The suffix tells which kind of coefficient the form carries: Scalar where one number
    // suffices, Matrix for a tensor. EddyCurrent is expected only if the material conducts, the
    // run is unsteady and the pass is not magnetostatic; each copper case turns off one of these.
    Case const cases[] = {
        {"air",
         material(linear(1.0), insulating()),
         true,
         false,
         false,
         {p + "CurlNuCurl(Scalar)", p + "Regularization(Scalar)"}},
        {"air without regularisation",
         material(linear(1.0), insulating()),
         false,
         false,
         false,
         {p + "CurlNuCurl(Scalar)"}},
        {"tensor reluctivity",
         material(tensorNu(), insulating()),
         true,
         false,
         false,
         {p + "CurlNuCurl(Matrix)", p + "Regularization(Scalar)"}},
        {"copper",
         material(linear(1.0), sigma(5.8e7)),
         false,
         false,
         false,
         {p + "CurlNuCurl(Scalar)", p + "EddyCurrent(Scalar)"}},
        {"copper, magnetostatic pass",
         material(linear(1.0), sigma(5.8e7)),
         false,
         true,
         false,
         {p + "CurlNuCurl(Scalar)"}},
        {"copper, steady run",
         material(linear(1.0), sigma(5.8e7)),
         false,
         false,
         true,
         {p + "CurlNuCurl(Scalar)"}},
        {"conductivity exactly 0",
         material(linear(1.0), sigma(0.0)),
         false,
         false,
         false,
         {p + "CurlNuCurl(Scalar)"}},
        {"tensor conductivity",
         material(linear(1.0), sigmaTensor()),
         false,
         false,
         false,
         {p + "CurlNuCurl(Scalar)", p + "EddyCurrent(Matrix)"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // A new run for each case, because regularisation is a constructor argument of the model
        // and cannot be varied on a shared one.
        MagneticRun s(true, Formulation::A, c.regularization, 1);
        // The runner is replaced after the model was initialised with the unsteady one. The eddy
        // term must still drop out, so registration has to consult the simulation's current
        // runner.
        if (c.steady) s.sim.simulation->setRunner(std::make_shared<SteadyRunner>(1u));
        WeakFormManager manager(s.model->getFeSpace(), AssemblyType::Legacy, false, MatrixType::General,
                                false);
        c.m->registerWeakForms(*s.model, manager, c.magnetostatic);
        EXPECT_EQ(formNames(manager, 0), c.expected);
    }
}

TEST(TimeDomainMagneticGeneralMaterial, EddyCurrentTermFollowsTheStepSizeAndTheSuppressionFlag) {
    // The eddy term alone: the system with eddy currents minus the one without.
    MagneticRun s(true, Formulation::A, false, 1);
    auto eddyMatrix = [&](bool suppressed) {
        // Both attributes are covered so that the eddy term spans the whole box and can be
        // compared with a reference integrated over the entire domain.
        auto conducting = material(linear(1.0), sigma(2e6), noMagnet(), true, {1, 2});
        auto plain = material(linear(1.0), sigma(2e6), noMagnet(), false, {1, 2});
        std::vector<double> result;
        // The order is essential: the first matrix fills the empty result and the second is
        // subtracted from it. With plain first, the difference would change sign.
        for (auto const& m : {conducting, plain}) {
            WeakFormManager manager(s.model->getFeSpace(), AssemblyType::Legacy, false, MatrixType::General,
                                    false);
            m->registerWeakForms(*s.model, manager, false);
            auto& field = manager.getField(0);
            // The flag is set between registration and assembly, so the form must read it while
            // integrating and not when it is created. Only the conducting pass needs it, as the
            // plain material has no eddy term to suppress.
            if (m == conducting && suppressed) s.suppressOddElements();
            field.assembleAndFinalize();
            auto const d = dense(field.getBilinearForm().SpMat());
            if (result.empty())
                result = d;
            else
                for (std::size_t k = 0; k < d.size(); ++k)
                    result[k] -= d[k];
        }
        return result;
    };
    std::vector<double> const at01 = eddyMatrix(false);
    s.runner->setTimeStepSize(0.025); // as the runner shortens a last step, after the forms were made
    std::vector<double> const at0025 = eddyMatrix(false);
    // The library's vector mass with σ/Δt as the reference.
    fem::BilinearForm reference(&s.model->getFeSpace());
    fem::ConstantCoefficient q(2e6 / 0.1);
    // The form takes ownership of the integrator, while q is only referred to and has to stay
    // alive until Assemble is done.
    reference.AddDomainIntegrator(new fem::VectorFEMassIntegrator(q));
    reference.Assemble();
    reference.Finalize();
    auto const expected = dense(reference.SpMat());
    EXPECT_LE(relativeDifference(at01, expected), 1e-12);
    // Going from 0.1 s to 0.025 s raises σ/Δt from 2e7 to 8e7, a factor of 4; multiplying by 0.25
    // brings the matrix back to the reference.
    std::vector<double> scaled(at0025);
    for (double& v : scaled)
        v *= 0.25;
    EXPECT_LE(relativeDifference(scaled, expected), 1e-12);
    // Suppressed elements carry no eddy term.
    std::vector<double> const partly = eddyMatrix(true);
    double partlyNorm = 0.0, fullNorm = 0.0;
    for (std::size_t k = 0; k < partly.size(); ++k) {
        partlyNorm += std::abs(partly[k]);
        // The full matrix is the one at 0.025 s because the runner still has that step when the
        // suppressed matrix is made. Against the 0.1 s matrix the ratio would be off by a factor
        // of 4.
        fullNorm += std::abs(at0025[k]);
    }
    EXPECT_GT(partlyNorm, 0.0);
    // With every second element suppressed the sum should fall well below the full one; 0.75
    // leaves room for entries on shared edges. The check above it excludes the other extreme,
    // where everything was suppressed.
    EXPECT_LT(partlyNorm, 0.75 * fullNorm);
}

namespace {

// Add returns a newly allocated matrix that the caller owns, hence the unique_ptr. Working on the
// sum allows A and B to store different sparsity patterns. As in relativeDifference, the second
// argument is the reference and an all-zero reference gives the absolute deviation.
double sparseDifference(fem::SparseMatrix const& A, fem::SparseMatrix const& B) {
    std::unique_ptr<fem::SparseMatrix> D(fem::Add(1.0, A, -1.0, B));
    double const scale = B.MaxNorm();
    return D->MaxNorm() / (scale > 0.0 ? scale : 1.0);
}

double vectorDifference(fem::Vector const& a, fem::Vector const& b) {
    double diff = 0.0, scale = 0.0;
    for (int i = 0; i < a.Size(); ++i) {
        diff = std::max(diff, std::abs(a(i) - b(i)));
        scale = std::max(scale, std::abs(b(i)));
    }
    return diff / (scale > 0.0 ? scale : 1.0);
}

class MaterialAssemblyRoutes : public ::testing::Test {
protected:
    // Runs after the test body has ended, so the managers created there are already destroyed when
    // the fast integrators are finalised. It also runs when an assertion ends a test early.
    void TearDown() override { ostrel::Core::WeakForms::FastIntegrators::finalize(); }
};

} // namespace

TEST_F(MaterialAssemblyRoutes, FastAndLibraryAssemblyOfEveryFormAgree) {
    // Every case carries the regularisation (the model's setting is on).
    struct Case {
        char const* what;
        // A factory instead of a finished material: each combination of mesh, order and case
        // builds its own, so nothing a material may keep from one space reaches the next.
        std::function<std::shared_ptr<Material>()> make;
    };
    std::vector<Case> const cases = {
        {"scalar reluctivity", [] { return material(linear(300.0), insulating()); }},
        {"tensor reluctivity", [] { return material(tensorNu(), insulating()); }},
        {"scalar σ/Δt",
         [] {
             return material(linear(1.0), sigma(5.8e7), noMagnet(), true, {1, 2});
         }},
        {"tensor σ/Δt",
         [] {
             return material(linear(1.0), sigmaTensor(), noMagnet(), true, {1, 2});
         }},
        {"B-H curve with its Newton tangent",
         [] {
             return material(bhCurve(), insulating(), noMagnet(), true, {1, 2});
         }},
        {"magnet",
         [] {
             return material(linear(1.05), insulating(),
                             std::make_shared<MagnetizationPropertyMethodConstant>(0.3, -0.2, 1.2));
         }},
    };
    for (bool tets : {true, false}) {
        MagneticRun s(tets, Formulation::A, true, 2);
        // Marked before any assembly, so both routes must honour the flag in the σ/Δt cases, with
        // suppressed and active elements side by side.
        s.suppressOddElements();
        // A field in which the B-H law is nonlinear: a ≈ (0, 0, 1.5·x·y) + small variations, B of order 1 T.
        auto& A = s.model->getMagneticVectorPotential().getGridFunction();
        // A fixed sine pattern with amplitude 0.4 varies from one degree of freedom to the next
        // and is the same in each run, so a failure can be reproduced.
        for (int i = 0; i < A.Size(); ++i)
            A(i) = 0.4 * std::sin(1.0 + 0.7 * i);
        for (int p = 1; p <= 3; ++p) {
            // The forms are tested on a space of order p, while the model's own potential stays at
            // order 1. The coefficients therefore come from a different space than the one being
            // assembled.
            FeSpaceHCurl space(&s.mesh(), p, 3, 1, 0);
            // Two different non-trivial vectors, so that mixing up the current and the old
            // solution would show in the result. Both routes receive the same pair.
            fem::GridFunction x(&space), xOld(&space);
            for (int i = 0; i < x.Size(); ++i) {
                x(i) = std::sin(0.3 + i);
                xOld(i) = std::cos(1.0 + 0.5 * i);
            }
            for (auto const& c : cases) {
                SCOPED_TRACE(std::string(tets ? "tetrahedra" : "hexahedra") + ", p = " + std::to_string(p) +
                             ", " + c.what);
                auto const m = c.make();
                WeakFormManager library(space, AssemblyType::Legacy, false, MatrixType::General, false);
                WeakFormManager fast(space, AssemblyType::Legacy, false, MatrixType::General, false);
                // The fast route is enabled before the forms are registered. The same material
                // then registers in both managers, which leaves the assembly route as the only
                // difference.
                fast.getField(0).enableCeedAssembly(true);
                m->registerWeakForms(*s.model, library, false);
                m->registerWeakForms(*s.model, fast, false);
                auto& lib = library.getField(0);
                auto& ceed = fast.getField(0);
                lib.assembleAndFinalize(x, xOld);
                ceed.assembleAndFinalize(x, xOld);
                EXPECT_LE(sparseDifference(ceed.getBilinearForm().SpMat(), lib.getBilinearForm().SpMat()),
                          1e-12);
                EXPECT_LE(vectorDifference(ceed.getLinearForm(), lib.getLinearForm()), 1e-12);
                // Two zero matrices would agree perfectly; this makes sure there was something to
                // compare.
                EXPECT_GT(lib.getBilinearForm().SpMat().MaxNorm(), 0.0);
                // An empty list of domain integrators shows that no bilinear form fell back to the
                // library. Without this check a fallback would compare the library with itself and
                // pass.
                EXPECT_EQ(ceed.getBilinearForm().GetDBFI()->Size(), 0)
                    << "a form stayed on the library route";
            }
        }
    }
}

TEST(TimeDomainMagneticGeneralMaterial, ScalarPotentialFormsFollowTheRegion) {
    using Names = std::vector<std::string>;
    std::string const p = "TimeDomainMagneticGeneralMaterial(iron)::";
    struct Case {
        char const* what;
        std::shared_ptr<Material> m;
        Names expected;
    };
    // In this formulation even a scalar permeability is registered as a Matrix form. A B-H curve
    // replaces GradMuGrad by the tangent form and its right-hand side correction, and a zero or a
    // null magnetisation adds no RemanenceGrad.
    Case const cases[] = {
        {"linear", material(linear(100.0), insulating()), {p + "GradMuGrad(Matrix)"}},
        // The tensor method's permeability is the inverse of its reluctivity tensor, never null.
        {"tensor reluctivity", material(tensorNu(), insulating()), {p + "GradMuGrad(Matrix)"}},
        {"magnet",
         material(linear(1.05), insulating(),
                  std::make_shared<MagnetizationPropertyMethodConstant>(0.0, 0.0, 1.2)),
         {p + "GradMuGrad(Matrix)", p + "RemanenceGrad(Vector)"}},
        {"zero magnetisation", material(linear(1.05), insulating(), noMagnet()), {p + "GradMuGrad(Matrix)"}},
        {"missing magnetisation", material(linear(1.05), insulating(), nullptr), {p + "GradMuGrad(Matrix)"}},
        // One field only: no eddy-current forms even for a conductor.
        {"copper, one field", material(linear(1.0), sigma(5.8e7)), {p + "GradMuGrad(Matrix)"}},
        {"B-H curve",
         material(bhCurve(), insulating()),
         {p + "GradNewtonTangentGrad(Matrix)", p + "NewtonRhsCorrection(Vector)"}},
    };
    // One run serves all cases because no model setting changes between them. The manager is
    // created anew inside the loop, as otherwise the forms of earlier cases would pile up in the
    // list.
    MagneticRun s(true, Formulation::TOmega, true, 1);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        WeakFormManager manager(s.model->getOmegaFeSpace(), AssemblyType::Legacy, false, MatrixType::General,
                                false);
        c.m->registerWeakForms(*s.model, manager, false);
        EXPECT_EQ(formNames(manager, 0), c.expected);
    }
}

TEST(TimeDomainMagneticGeneralMaterial, ScalarPotentialEddyFormsNeedAConductor) {
    // A second field (T) exists, but an insulating region adds nothing to it nor to the coupling.
    auto const air = material(linear(1.0), insulating(), noMagnet(), true, {2});
    MagneticRun s(true, Formulation::TOmega, true, 1, {air});
    FeSpaceHCurl currentPotential(&s.mesh(), 1, 3, 1, 0);
    // The order of the definitions sets the field numbers: 0 is the scalar potential, 1 the
    // current potential. The manager is given the addresses of both spaces, so they are declared
    // before it and outlive it.
    WeakFormManager manager(
        std::vector<WeakFormManager::FieldDefinition>{{&s.model->getOmegaFeSpace(), MatrixType::General},
                                                      {&currentPotential, MatrixType::General}},
        AssemblyType::Legacy);
    air->registerWeakForms(*s.model, manager, false);
    EXPECT_EQ(formNames(manager, 0),
              std::vector<std::string>{"TimeDomainMagneticGeneralMaterial(iron)::GradMuGrad(Matrix)"});
    EXPECT_TRUE(formNames(manager, 1).empty());
    EXPECT_TRUE(manager.getCouplingBlocks().empty());
}

TEST(TimeDomainMagneticGeneralMaterial, StoredEnergyAndReluctivityOfAUniformFluxDensity) {
    // A = (−b·y/2, b·x/2, 0) is exact in the lowest-order space and gives B = (0, 0, b) everywhere.
    double const b = 1.2, mu0 = ostrel::Electromagnetics::mu0;
    struct Case {
        char const* what;
        PermeabilityPtr method;
        double energy;      // J/m³ in region 1
        double reluctivity; // ν_zz in region 1
    };
    // Kept as the concrete type, unlike what bhCurve() returns, because the expected values below
    // need getEvaluation.
    auto const curve = std::make_shared<MagneticPermeabilityMethodBHCurve>(generalIronH, generalIronB);
    // With B along z only the zz entry of the tensor counts: 0.5 · 1.44 · 2e5 = 144000 J/m³. For
    // the curve, 1.2 T falls between the table points 1.0 and 1.35; the expected values come from
    // the curve's own evaluation, so the case tests that the material passes on the local flux
    // density correctly.
    Case const cases[] = {
        {"linear", linear(200.0), b * b / (2.0 * 200.0 * mu0), 1.0 / (200.0 * mu0)},
        {"tensor", tensorNu(), 0.5 * b * b * 2e5, 2e5},
        {"B-H curve", curve, curve->getEvaluation().getEnergy(b),
         curve->getEvaluation().getSecantReluctivity(b)},
    };
    for (bool tets : {true, false})
        for (auto const& c : cases) {
            SCOPED_TRACE(std::string(tets ? "tetrahedra, " : "hexahedra, ") + c.what);
            auto const region = material(c.method, insulating());
            auto const air = material(std::make_shared<MagneticPermeabilityMethodNonMagnetic>(), insulating(),
                                      noMagnet(), true, {2});
            MagneticRun s(tets, Formulation::A, true, 1, {region, air});
            fem::VectorFunctionCoefficient potential(3, [b](fem::Vector const& x, fem::Vector& A) {
                A.SetSize(3);
                A(0) = -0.5 * b * x(1);
                A(1) = 0.5 * b * x(0);
                A(2) = 0.0;
            });
            // Overwrites the potential held by the model, from which the energy and reluctivity
            // coefficients derive the flux density.
            s.model->getMagneticVectorPotential().getGridFunction().ProjectCoefficient(potential);
            auto const energy = region->getStoredEnergy(*s.model);
            auto const airEnergy = air->getStoredEnergy(*s.model);
            auto const nu = region->getReluctivity(*s.model);
            for (int e = 0; e < s.mesh().GetNE(); ++e) {
                fem::ElementTransformation* T = s.mesh().GetElementTransformation(e);
                fem::IntegrationPoint ip;
                // The point lies inside both reference shapes: its coordinates are below 1 for the
                // cube and add up to 0.6 < 1 for the tetrahedron. It must be set on the
                // transformation before Eval, which takes the position from there.
                ip.Set3(0.2, 0.3, 0.1);
                T->SetIntPoint(&ip);
                if (s.mesh().GetAttribute(e) == 1) {
                    EXPECT_NEAR(const_cast<fem::Coefficient&>(*energy).Eval(*T, ip), c.energy,
                                1e-9 * c.energy);
                    fem::DenseMatrix K;
                    const_cast<fem::MatrixCoefficient&>(*nu).Eval(K, *T, ip);
                    EXPECT_NEAR(K(2, 2), c.reluctivity, 1e-9 * c.reluctivity);
                } else {
                    // Vacuum energy density at the same flux density, 1.44/(2·μ0) ≈ 5.73e5 J/m³. B
                    // is uniform across the interface, so the two regions differ only through
                    // their material law.
                    double const expected = b * b / (2.0 * mu0);
                    EXPECT_NEAR(const_cast<fem::Coefficient&>(*airEnergy).Eval(*T, ip), expected,
                                1e-9 * expected);
                }
            }
        }
}

} // namespace general_material_test
