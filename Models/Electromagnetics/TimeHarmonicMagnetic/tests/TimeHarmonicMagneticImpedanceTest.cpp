// The surface impedance condition: a copper layer of thickness t = 1 mm at 5 kHz driven by H0 on x = 0 and
// closed by the impedance of copper on x = t behaves like the first millimetre of a copper half-space:
// the layer's loss, the field on the impedance face and the loss the face absorbs add up to the
// half-space loss ½R_sH0².
#include "Models/Electromagnetics/TimeHarmonicMagnetic/tests/TimeHarmonicSlabSupport.hpp"

using namespace thmtest;

namespace {
// Construction meshes, solves and leaves the results ready, so the measuring methods need no setup
// call. One cell across y and z is enough because the field varies along x only.
struct LayerCase {
    static constexpr double t = 0.001;
    static constexpr double width = 0.0002;
    static constexpr double h0 = 1000.0;
    static constexpr double f = 5000.0;

    explicit LayerCase(int cells) {
        // Only one gtest stdout capture can be open at a time, so this one must end before another
        // starts; the text is dropped.
        testing::internal::CaptureStdout();
        simulation = Simulation::New(
            "layer", meshtest::save(meshtest::box(cells, 1, 1, false, t, width, width), dir, "layer.mesh"),
            false, Verbosity::WARNING, MeshOrdering::NONE);
        model =
            std::make_shared<TimeHarmonicMagneticModel>(f, Marker(Where::Volume, true), 2, Formulation::A);
        model->addMaterial(copper());
        model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
            "H0", Marker(Where::Boundary, {5}), std::make_shared<CffConstantVector>(0.0, 0.0, h0),
            std::make_shared<CffConstantVector>(0.0, 0.0, 0.0)));
        model->addCondition(std::make_shared<SurfaceImpedanceBoundaryCondition>(
            "copper beyond", Marker(Where::Boundary, {3}), std::make_shared<CffConstantScalar>(mu0),
            std::make_shared<CffConstantScalar>(sigmaCopper)));
        model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
            "walls", Marker(Where::Boundary, {2, 4})));
        // Keeps the algebraic error far below the 2 % and 4 % bounds of the test, which are left
        // to the discretisation.
        model->getSolver().setRelativeTolerance(1e-10);
        simulation->getModelManager()->addModel(model);
        simulation->setRunner(std::make_shared<SteadyRunner>(1));
        simulation->run();
        testing::internal::GetCapturedStdout();
    }
    ~LayerCase() {
        testing::internal::CaptureStdout();
        // Both releases stay inside the capture so that teardown output is swallowed too. The mesh
        // directory is declared first and therefore destroyed last.
        model.reset();
        simulation.reset();
        testing::internal::GetCapturedStdout();
    }
    // Returns the z component of H, the direction of the drive, from the first element that holds
    // the point on the bar's axis. A miss records a failure and returns 0, so the caller carries
    // on.
    cplx fieldAt(double x) const {
        fem::Mesh& mesh = *simulation->getMesh()->getParMesh();
        fem::Vector point(3);
        point(0) = x;
        point(1) = point(2) = 0.5 * width;
        CffMagneticField::CffEngine engine(*model);
        for (int e = 0; e < mesh.GetNE(); ++e) {
            fem::ElementTransformation* T = mesh.GetElementTransformation(e);
            fem::IntegrationPoint ip;
            // TransformBack yields 0 when the point lies inside the element; ip then holds its
            // reference coordinates.
            if (T->TransformBack(point, ip) != 0) continue;
            T->SetIntPoint(&ip);
            fem::ComplexVector H(3);
            engine.evaluate(H, *T, ip);
            return H[2];
        }
        ADD_FAILURE() << "no element holds x = " << x;
        return 0.0;
    }
    // Integrates the ohmic heating over the volume and divides by the cross-section, giving W/m²
    // that compares directly with ½R_sH².
    double layerLoss() const {
        fem::Mesh& mesh = *simulation->getMesh()->getParMesh();
        auto engine = CffOhmicHeatingComplex(*model).getEngine();
        auto& q = const_cast<fem::Coefficient&>(*engine);
        double sum = 0.0;
        for (int e = 0; e < mesh.GetNE(); ++e) {
            fem::ElementTransformation* T = mesh.GetElementTransformation(e);
            fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(e), 8);
            for (int k = 0; k < rule.GetNPoints(); ++k) {
                T->SetIntPoint(&rule.IntPoint(k));
                // Weight() is the Jacobian determinant at the point set just before; without it
                // the sum would measure reference cells, not metres.
                sum += rule.IntPoint(k).weight * T->Weight() * q.Eval(*T, rule.IntPoint(k));
            }
        }
        return sum / (width * width);
    }

    meshtest::ScratchDir dir;
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeHarmonicMagneticModel> model;
};
} // namespace

// H decays as exp(-x/δ): 1000·exp(-1/0.93459) = 343.013 A/m at the face. The half-space loss
// ½·1.844807e-5·1000² = 9.224034 W/m² splits into 1.085278 beyond the face and 8.138755 in the
// layer.
TEST(TimeHarmonicMagneticImpedance, ALayerClosedByTheImpedanceOfCopperLosesWhatAHalfSpaceLoses) {
    double const delta = skinDepth(LayerCase::f);
    double const Rs = 1.0 / (sigmaCopper * delta);
    EXPECT_NEAR(delta, 0.934590e-3, 1e-9);
    EXPECT_NEAR(Rs, 1.844807e-5, 1e-11);
    LayerCase layer(16);
    double const inLayer = layer.layerLoss();
    // Stays a hair inside the layer so that rounding cannot put the point outside the last
    // element.
    double const face = std::abs(layer.fieldAt(LayerCase::t * (1.0 - 1e-9)));
    double const absorbed = 0.5 * Rs * face * face;
    EXPECT_NEAR(inLayer, 8.138755, 0.02 * 8.138755);
    EXPECT_NEAR(face, 343.013, 0.02 * 343.013);
    // The loss goes with the square of the face field, so a 2 % error there becomes about 4 %
    // here.
    EXPECT_NEAR(absorbed, 1.085278, 0.04 * 1.085278);
    EXPECT_NEAR(inLayer + absorbed, 9.224034, 0.02 * 9.224034);
}

// The arguments are ω, σ, μ and the factor is √(ωσ/(2μ)), which equals 1/(μδ). For (2, 3, 5) that
// is √0.6; doubling ω multiplies it by √2, and four times μ halves it.
TEST(TimeHarmonicMagneticImpedance, TheFactorIsOneOverMuDeltaAndScalesWithFrequencyAndPermeability) {
    // σ = 1 S/m, μ = 1 H/m, ω = 1: √0.5.
    EXPECT_NEAR(SurfaceImpedanceBoundaryCondition::impedanceFactor(1.0, 1.0, 1.0), 0.7071067811865476, 1e-15);
    double const base = SurfaceImpedanceBoundaryCondition::impedanceFactor(2.0, 3.0, 5.0);
    EXPECT_NEAR(SurfaceImpedanceBoundaryCondition::impedanceFactor(4.0, 3.0, 5.0), std::sqrt(2.0) * base,
                1e-14);
    EXPECT_NEAR(SurfaceImpedanceBoundaryCondition::impedanceFactor(2.0, 3.0, 20.0), 0.5 * base, 1e-14);
    // An insulator gives exactly zero.
    EXPECT_EQ(SurfaceImpedanceBoundaryCondition::impedanceFactor(2.0, 0.0, 5.0), 0.0);
    // 1/(μδ) with δ = √(2/(ωμσ)).
    double const omega = twoPi * 5000.0;
    // The value is about 8.5e8, so the absolute 1e-6 allows only a few units in the last place.
    EXPECT_NEAR(SurfaceImpedanceBoundaryCondition::impedanceFactor(omega, sigmaCopper, mu0),
                1.0 / (mu0 * skinDepth(5000.0)), 1e-6);
}

TEST(TimeHarmonicMagneticImpedance, ConstantCoefficientsNoMaterialHasAreRefusedNamingTheCondition) {
    Marker const face(Where::Boundary, {3});
    struct Row {
        double mu, sigma;
        char const* text;
    };
    // NaN has its own row because every ordered comparison with it is false, so a plain "negative"
    // check would let it through.
    for (Row const& row : {Row{0.0, 1.0, "magnetic permeability must be a finite number > 0 H/m, got 0"},
                           Row{-1.0, 1.0, "got -1"}, Row{mu0, -2.0, "electric conductivity must be a finite"},
                           Row{mu0, std::nan(""), "got nan"}}) {
        try {
            SurfaceImpedanceBoundaryCondition("wall", face, std::make_shared<CffConstantScalar>(row.mu),
                                              std::make_shared<CffConstantScalar>(row.sigma));
            ADD_FAILURE() << "accepted " << row.mu << ", " << row.sigma;
        } catch (std::invalid_argument const& e) {
            EXPECT_NE(std::string(e.what()).find("SurfaceImpedanceBoundaryCondition 'wall'"),
                      std::string::npos);
            EXPECT_NE(std::string(e.what()).find(row.text), std::string::npos) << e.what();
        }
    }
    // A missing coefficient is refused at construction too, not at the first evaluation.
    EXPECT_THROW(
        SurfaceImpedanceBoundaryCondition("wall", face, nullptr, std::make_shared<CffConstantScalar>(1.0)),
        std::invalid_argument);
}
