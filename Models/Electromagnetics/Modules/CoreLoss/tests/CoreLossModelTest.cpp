// The core-loss model on a plate in a uniform field of 1 T peak at 50 Hz: the Steinmetz density and its
// volume integral, NaN where no core-loss material is, the suppression flag 2 on the core regions only
// (the eddy currents and their heat stay finite there), persistence, and the refusals.
#include "Models/Electromagnetics/Modules/CoreLoss/CoreLossModel.hpp"
#include "Models/Electromagnetics/Modules/CoreLoss/SteinmetzModelMaterial.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/tests/TimeHarmonicSlabSupport.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Weakforms/MeshField.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"

namespace core_loss_model_test {

using namespace thmtest;
using ostrel::Electromagnetics::CoreLoss::CffCoreLoss;
using ostrel::Electromagnetics::CoreLoss::CoreLossModel;
using ostrel::Electromagnetics::CoreLoss::SteinmetzModelMaterial;

namespace {

/// A plate [0, 0.02] × [0, 0.002]² of two regions (1: x < 0.01, copper; 2: air) in the tangential field
/// H0 = 1/μ0 ẑ on both faces: B = 1 T along z everywhere (the copper's eddy currents aside, at 50 Hz in a
/// plate this thin the field stays within 1e-3 of uniform).
struct CorePlate {
    // Builds the plate and both models but registers neither with the simulation, so a test can
    // still give the core its materials before run(). h0 is the z component of the applied field,
    // and conducting switches region 1 from insulating to 1e3.
    explicit CorePlate(double h0, bool conducting = false) {
        // Four layers of cells along x are 0.005 wide each, so the interface at 0.01 lies on cell
        // faces and no element straddles the two regions.
        fem::Mesh mesh = meshtest::box(4, 1, 1, false, 0.02, 0.002, 0.002);
        for (int e = 0; e < mesh.GetNE(); ++e) {
            fem::Vector centre;
            mesh.GetElementCenter(e, centre);
            mesh.SetAttribute(e, centre(0) < 0.01 ? 1 : 2);
        }
        // Rebuilds the mesh's list of distinct attributes, which changing single elements leaves
        // stale.
        mesh.SetAttributes();
        // GoogleTest allows one stdout capture at a time, so each capture here is closed before
        // the next begins.
        testing::internal::CaptureStdout();
        simulation = Simulation::New("core", meshtest::save(mesh, dir, "core.mesh"), false,
                                     Verbosity::WARNING, MeshOrdering::NONE);
        model =
            std::make_shared<TimeHarmonicMagneticModel>(50.0, Marker(Where::Volume, true), 1, Formulation::A);
        model->addMaterial(std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
            "core", Marker(Where::Volume, {1}),
            std::make_shared<MagneticPermeabilityPropertyMethodConstant>(1.0),
            conducting ? std::shared_ptr<ComplexElectricConductivityPropertyTrait>(
                             std::make_shared<ElectricConductivityPropertyMethodConstant>(1e3))
                       : std::make_shared<ElectricConductivityPropertyMethodInsulating>(),
            conducting));
        model->addMaterial(std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
            "air", Marker(Where::Volume, {2}),
            std::make_shared<MagneticPermeabilityPropertyMethodConstant>(1.0),
            std::make_shared<ElectricConductivityPropertyMethodInsulating>(), false));
        model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
            "H0", Marker(Where::Boundary, {3, 5}), std::make_shared<CffConstantVector>(0.0, 0.0, h0),
            std::make_shared<CffConstantVector>(0.0, 0.0, 0.0)));
        model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
            "walls", Marker(Where::Boundary, {2, 4})));
        // The loss goes with the square of B in the first test, which doubles a relative error of
        // the field. The solve must therefore be far tighter than the 1e-10 checked there.
        model->getSolver().setRelativeTolerance(1e-13);
        core = std::make_shared<CoreLossModel>();
        testing::internal::GetCapturedStdout();
    }
    // The members would be destroyed in this same order anyway. Resetting them by hand keeps
    // whatever the teardown prints inside the capture.
    ~CorePlate() {
        testing::internal::CaptureStdout();
        core.reset();
        model.reset();
        simulation.reset();
        testing::internal::GetCapturedStdout();
    }
    // Registers both models and then solves. The density needs the magnetic model beside the
    // core-loss one, as the last test shows by leaving it out.
    void run() {
        testing::internal::CaptureStdout();
        simulation->getModelManager()->addModel(model);
        simulation->getModelManager()->addModel(core);
        simulation->setRunner(std::make_shared<SteadyRunner>(1));
        simulation->run();
        testing::internal::GetCapturedStdout();
    }
    // Evaluates at one off-centre reference point of the element. The point must be set on the
    // transformation before Eval, since coefficients may read position or Jacobian from it. The
    // transformation belongs to the mesh and is reused by the next call. The cast is there because
    // Eval is not const.
    double at(std::shared_ptr<fem::Coefficient const> const& engine, int element) const {
        fem::ElementTransformation* T =
            simulation->getMesh()->getParMesh()->GetElementTransformation(element);
        fem::IntegrationPoint ip;
        ip.Set3(0.3, 0.6, 0.4);
        T->SetIntPoint(&ip);
        return const_cast<fem::Coefficient&>(*engine).Eval(*T, ip);
    }
    std::shared_ptr<fem::Coefficient const> named(char const* name) const {
        return simulation->getCoefficientManager()->getCffScalar(name)->getEngine();
    }
    int attribute(int element) const { return simulation->getMesh()->getParMesh()->GetAttribute(element); }
    int elements() const { return simulation->getMesh()->getParMesh()->GetNE(); }

    // Declared first and so destroyed last: the directory holding the mesh file outlives the
    // simulation.
    meshtest::ScratchDir dir;
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeHarmonicMagneticModel> model;
    std::shared_ptr<CoreLossModel> core;
};

} // namespace

TEST(CoreLoss, TheSteinmetzDensityOfAUniformFieldAndItsIntegral) {
    CorePlate plate(1.0 / mu0);
    // The four numbers are k, alpha, beta and rho, and the density is rho·k·f^alpha·B^beta with B
    // the peak value.
    plate.core->addMaterial(
        std::make_shared<SteinmetzModelMaterial>("iron", Marker(Where::Volume, {1}), 1.0, 1.0, 2.0, 7650.0));
    plate.run();
    auto const loss = plate.named("Core Loss Density");
    // Separates peak from RMS: the RMS field is 1/√2 = 0.7071068 T, and putting that into the law
    // with beta = 2 would give 191250, half the expected density.
    auto const rms = CffMagneticFluxDensityRms(*plate.model).getEngine();
    fem::Mesh& mesh = *plate.simulation->getMesh()->getParMesh();
    for (int e = 0; e < plate.elements(); ++e) {
        if (plate.attribute(e) == 1) {
            // 7650 · 1 · 50^1 · 1^2 = 382500.
            EXPECT_NEAR(plate.at(loss, e), 382500.0, 1e-10 * 382500.0) << e;
            EXPECT_NEAR(plate.at(rms, e), 0.7071068, 1e-7) << e;
        } else {
            EXPECT_TRUE(std::isnan(plate.at(loss, e))) << e;
        }
    }
    // ∫ over the core region (volume 0.01 × 0.002²) of the density.
    double sum = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        // Elements outside the core must be skipped, because a single NaN would turn the whole sum
        // into NaN.
        if (mesh.GetAttribute(e) != 1) continue;
        fem::ElementTransformation* T = mesh.GetElementTransformation(e);
        fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(e), 4);
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            T->SetIntPoint(&rule.IntPoint(q));
            // Reference weight times Jacobian determinant is the physical volume of the point. The
            // weights add up to 4e-8, so the integral is 382500 · 4e-8 = 0.0153.
            sum += rule.IntPoint(q).weight * T->Weight() *
                   const_cast<fem::Coefficient&>(*loss).Eval(*T, rule.IntPoint(q));
        }
    }
    // Dividing by the expected value makes the tolerance relative; an absolute 1e-10 would mean
    // something else for a result of 0.0153.
    EXPECT_NEAR(sum / (0.01 * 0.002 * 0.002 * 382500.0), 1.0, 1e-10);
}

TEST(CoreLoss, FlagTwoOnTheCoreOnlyAndTheEddyHeatThereStaysFinite) {
    // The core conducts here, otherwise there would be no eddy heat to look at.
    CorePlate plate(1.0 / mu0, true);
    plate.core->addMaterial(
        std::make_shared<SteinmetzModelMaterial>("iron", Marker(Where::Volume, {1}), 1.0, 1.0, 2.0, 7650.0));
    plate.run();
    auto field = MeshFieldManager::get<ostrel::Electromagnetics::Common::VarEddyCurrentSuppression>(
        plate.simulation->getMesh()->getParMesh());
    auto const heat = plate.named("Ohmic Heating");
    for (int e = 0; e < plate.elements(); ++e) {
        // The field holds one value per element, so the element number serves directly as the
        // index.
        EXPECT_EQ((*field.gridFunction)(e), plate.attribute(e) == 1 ? 2.0 : 0.0) << e;
        double const q = plate.at(heat, e);
        EXPECT_TRUE(std::isfinite(q)) << e;
        if (plate.attribute(e) == 1) {
            // Strictly positive heat shows that flag 2 marks the core without zeroing its eddy
            // currents.
            EXPECT_GT(q, 0.0) << e;
        }
    }
}

TEST(CoreLoss, BetaZeroAtZeroFieldTheLaterMaterialAndNoMaterials) {
    // With no applied field B is 0, and beta = 0 then asks for 0^0, which std::pow defines as 1.
    // The density is rho·k·f^alpha rather than 0 or NaN.
    CorePlate plate(0.0);
    plate.run();
    // The density can be looked up by name even when the model has no material, and is then NaN
    // everywhere.
    auto const none = plate.named("Core Loss Density");
    for (int e = 0; e < plate.elements(); ++e)
        EXPECT_TRUE(std::isnan(plate.at(none, e))) << e;
    // Both markers contain region 2, so the order of the list decides there. The materials arrive
    // after the run, and the density looked up next reflects them without another solve.
    plate.core->addMaterials(
        {std::make_shared<SteinmetzModelMaterial>("a", Marker(Where::Volume, {1, 2}), 2.0, 1.5, 0.0, 10.0),
         std::make_shared<SteinmetzModelMaterial>("b", Marker(Where::Volume, {2}), 1.0, 1.0, 0.0, 7650.0)});
    auto const loss = plate.named("Core Loss Density");
    for (int e = 0; e < plate.elements(); ++e) {
        // Region 1 gives 10 · 2 · 50^1.5 ≈ 7071.07 from "a". Region 2 gives 7650 · 50 = 382500
        // from "b", the later entry, so the two outcomes cannot be confused.
        double const expected = plate.attribute(e) == 1 ? 10.0 * 2.0 * std::pow(50.0, 1.5) : 7650.0 * 50.0;
        EXPECT_NEAR(plate.at(loss, e), expected, 1e-12 * expected) << e;
    }
}

TEST(CoreLoss, SavedWithItsMaterialsAndRestoredToTheSameDensity) {
    CorePlate plate(1.0 / mu0);
    plate.core->addMaterial(
        std::make_shared<SteinmetzModelMaterial>("iron", Marker(Where::Volume, {1}), 1.5, 1.2, 1.8, 7000.0));
    plate.run();
    Properties first;
    plate.core->save(first);
    ASSERT_EQ(first.getJson()["Materials"].size(), 1u);
    auto restored = std::make_shared<CoreLossModel>(first);
    Properties second;
    restored->save(second);
    // Saving, loading and saving again must give identical text, which would expose a key that is
    // written but not read back.
    EXPECT_EQ(first.getJson().dump(), second.getJson().dump());
    auto const original = plate.named("Core Loss Density");
    // The restored model was never added to the model manager, yet its density is evaluated
    // against the same solved field.
    auto const again = CffCoreLoss(*restored).getEngine();
    // Air is left out because its density is NaN, and NaN does not compare equal to itself.
    for (int e = 0; e < plate.elements(); ++e)
        if (plate.attribute(e) == 1) {
            EXPECT_EQ(plate.at(again, e), plate.at(original, e)) << e;
        }
    nlohmann::json older = first.getJson();
    // Data without the "Materials" key must load as a model with an empty list instead of
    // throwing.
    older.erase("Materials");
    EXPECT_TRUE(CoreLossModel(Properties(older)).getMaterials().empty());
}

TEST(CoreLoss, UnphysicalParametersAndAMissingModelAreRefused) {
    struct Case {
        double k, alpha, beta, rho;
        char const* parameter;
    };
    // Each case spoils one parameter and expects the message to name it. NaN has its own case
    // because it fails every ordered comparison, so a plain test for negative values would let it
    // pass. For rho zero is refused too, while beta = 0 is valid, as used above.
    for (Case const& c : {Case{-1, 1, 2, 7650, "k must"}, Case{1, -1, 2, 7650, "alpha must"},
                          Case{1, 1, -2, 7650, "beta must"}, Case{1, 1, 2, 0, "rho must"},
                          Case{1, 1, 2, -1, "rho must"}, Case{1, std::nan(""), 2, 7650, "alpha must"}}) {
        try {
            SteinmetzModelMaterial("iron", Marker(Where::Volume, {1}), c.k, c.alpha, c.beta, c.rho);
            // Reached only when the constructor accepted the values. The failure is not fatal, so
            // the remaining cases still run.
            ADD_FAILURE() << c.parameter;
        } catch (std::invalid_argument const& e) {
            EXPECT_NE(std::string(e.what()).find(c.parameter), std::string::npos) << e.what();
        }
    }
    SteinmetzModelMaterial material("iron", Marker(Where::Volume, {1}), 1.0, 1.0, 2.0, 7650.0);
    Properties saved;
    material.save(saved);
    nlohmann::json bad = saved.getJson();
    bad["Rho"] = -1.0;
    EXPECT_THROW(material.load(Properties(bad)), std::invalid_argument);
    // A refused load leaves the previous rho in place.
    EXPECT_EQ(material.getRho(), 7650.0);

    // run() is not called here: only the core-loss model is registered, so the density has no
    // magnetic model to draw on.
    CorePlate plate(1.0);
    testing::internal::CaptureStdout();
    plate.simulation->getModelManager()->addModel(plate.core);
    testing::internal::GetCapturedStdout();
    plate.core->addMaterial(std::make_shared<SteinmetzModelMaterial>(material));
    try {
        plate.named("Core Loss Density");
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        // rfind with position 0 can match only at the start, which makes this a prefix test; the
        // type name that follows is not compared.
        EXPECT_EQ(std::string(e.what()).rfind("ModelManager: No model of type ", 0), 0u) << e.what();
    }
}

} // namespace core_loss_model_test
