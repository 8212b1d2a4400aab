// The model's inputs and refusals: messages, validation of the domain and the boundary, persistence of
// the model with its materials, methods and conditions, the lumped inverse mass and its refusal.
#include "Models/Electromagnetics/TimeDomainMaxwell/tests/MaxwellTestSupport.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CffTimeFunctions.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_h1.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/quadrature1d.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/SurfaceFieldInjectionCondition.hpp"
#include "Numerics/Solvers/DGLumpedMassInverseSolver.hpp"

namespace {

using namespace maxwelltest;

// Works on its own by-value copy, so the caller's JSON keeps its identifiers. The recursion goes
// through objects and arrays and hands scalars back unchanged; erasing a key that is absent does
// nothing. For example {"ID": 1, "Materials": [{"ID": 2, "Value": 3}]} becomes {"Materials":
// [{"Value": 3}]}.
nlohmann::json withoutId(nlohmann::json j) {
    if (j.is_object()) {
        j.erase("ID");
        for (auto& [k, v] : j.items())
            v = withoutId(v);
    } else if (j.is_array()) {
        for (auto& v : j)
            v = withoutId(v);
    }
    return j;
}

TEST(TimeDomainMaxwellInputs, RunnerMeshChangeSchemeAndOrderAreRefusedWithTheirMessages) {
    BoxCase c(1, 1, 1, 1.0, 1.0, 1.0, 1);
    c.model->addMaterial(material("vacuum", Marker(Where::Volume, true)));
    c.pecWalls();
    c.simulation->getModelManager()->addModel(c.model);
    // The material and the walls are complete at this point, so the steady runner is the only
    // thing left for initialize() to object to.
    c.simulation->setRunner(std::make_shared<SteadyRunner>(1));
    // GoogleTest allows one stdout capture at a time, so the capture is closed again right after
    // the call. The message is kept outside it and printed if the expectation fails.
    testing::internal::CaptureStdout();
    std::string const runner = messageOf([&] { c.simulation->initialize(); });
    testing::internal::GetCapturedStdout();
    EXPECT_NE(runner.find("TimeDomainMaxwellModel requires an UnsteadyRunner."), std::string::npos) << runner;
    EXPECT_EQ(messageOf([&] { c.model->meshChange(MeshChangeEvent::Refine, MeshChangeContext()); }),
              "TimeDomainMaxwellModel: the mesh changed during the run, which this model does not support. "
              "Run on a "
              "fixed mesh.");
    // The cast produces a value with no usable scheme behind it, which the compiler accepts, so
    // the constructor has to reject it at run time.
    EXPECT_EQ(messageOf([] {
                  TimeDomainMaxwellModel(Marker(Where::Volume, true), 1, static_cast<TimeSteppingScheme>(3));
              }),
              "Unsupported time stepping scheme");
    EXPECT_NE(messageOf([] {
                  TimeDomainMaxwellModel(Marker(Where::Volume, true), 0, TimeSteppingScheme::RK4);
              }).find("order 0 is out of range"),
              std::string::npos);
    // This model is valid but was never attached to a simulation, so the refusal concerns call
    // order: the stable step can be asked for only after initialize().
    TimeDomainMaxwellModel fresh(Marker(Where::Volume, true), 1, TimeSteppingScheme::RK4);
    EXPECT_NE(messageOf([&] { fresh.getCFLTimeStep(); }).find("initialize() has not been called yet"),
              std::string::npos);
}

TEST(TimeDomainMaxwellInputs, ValidationNamesUncoveredElementsAndOuterFaces) {
    // One defect per case. The first closes all six faces but leaves out the material; the second
    // has the material but leaves faces 5 and 6 without a condition, and the message must list
    // exactly those two.
    struct Case {
        char const* name;
        bool material;
        std::vector<int> walls;
        char const* expected;
    };
    for (Case const& k :
         {Case{"no material",
               false,
               {1, 2, 3, 4, 5, 6},
               "ModelManager: Model 'Time-Domain Maxwell' has inconsistent domain and material definitions."},
          Case{"open faces", true, {1, 2, 3, 4}, "boundary attributes [5, 6]"}}) {
        SCOPED_TRACE(k.name);
        BoxCase c(1, 1, 1, 1.0, 1.0, 1.0, 1);
        if (k.material) c.model->addMaterial(material("vacuum", Marker(Where::Volume, true)));
        c.pecWalls(k.walls);
        c.simulation->getModelManager()->addModel(c.model);
        // An unsteady runner is the kind the model accepts, so the refusal comes from the domain
        // or boundary check and not from the runner check.
        c.simulation->setRunner(std::make_shared<UnsteadyRunner>(1e-9, 1e-10, 1));
        testing::internal::CaptureStdout();
        std::string const message = messageOf([&] { c.simulation->initialize(); });
        testing::internal::GetCapturedStdout();
        EXPECT_NE(message.find(k.expected), std::string::npos) << message;
    }
    // Tetrahedra are refused at validation, naming the tensor-product kernels.
    meshtest::ScratchDir dir;
    testing::internal::CaptureStdout();
    auto simulation = Simulation::New("tets", meshtest::save(meshtest::box(1, 1, 1, true), dir, "tets.mesh"),
                                      false, Verbosity::WARNING, MeshOrdering::NONE);
    auto model =
        std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), 1, TimeSteppingScheme::RK4);
    model->addMaterial(material("vacuum", Marker(Where::Volume, true)));
    model->addCondition(
        std::make_shared<PerfectElectricConductorCondition>("walls", Marker(Where::Boundary, true)));
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<UnsteadyRunner>(1e-9, 1e-10, 1));
    std::string const message = messageOf([&] { simulation->initialize(); });
    // Both owners are released while stdout is still captured, so anything printed during teardown
    // stays out of the test log.
    model.reset();
    simulation.reset();
    testing::internal::GetCapturedStdout();
    EXPECT_NE(message.find("tensor-product kernels"), std::string::npos) << message;
}

TEST(TimeDomainMaxwellInputs, MaterialsMethodsAndInjectionRefuseUnphysicalInput) {
    // Zero is tested as well as a negative value because the permittivity bound is strict, whereas
    // a conductivity of 0 is legal and is used as such further down.
    EXPECT_NE(messageOf([] { ElectricPermittivityMethodLinearIsotropic(0.0); }).find("above 0"),
              std::string::npos);
    EXPECT_NE(messageOf([] { ElectricPermittivityMethodLinearIsotropic(-2.0); }).find("above 0"),
              std::string::npos);
    EXPECT_NE(messageOf([] { ElectricConductivityMethodLinearIsotropic(-1.0); }).find("at least 0"),
              std::string::npos);
    // NaN compares false with every number, so a plain "value < 0" test would let it through; it
    // needs a refusal of its own.
    EXPECT_NE(messageOf([] { ElectricConductivityMethodLinearIsotropic(std::nan("")); }).find("Value"),
              std::string::npos);
    // The conductivity method is valid here, so the null permittivity method is the only possible
    // cause of the refusal.
    EXPECT_NE(messageOf([] {
                  TimeDomainMaxwellGeneralMaterial(
                      "m", Marker(Where::Volume, true), nullptr,
                      std::make_shared<ElectricConductivityMethodLinearIsotropic>(0.0));
              }).find("TimeDomainMaxwellGeneralMaterial 'm': the electric permittivity method is missing."),
              std::string::npos);
    auto wave = std::make_shared<CffConstantScalar>(1.0);
    // Builds a temporary condition from the two vectors and returns its refusal, or an empty
    // string when the constructor accepts them.
    auto inject = [&](FixedVector p, FixedVector d) {
        return messageOf(
            [&] { SurfaceFieldInjectionCondition("s", Marker(Where::Boundary, {1}), p, d, wave); });
    };
    // Both vectors are zero, yet the polarization is the one named: it is checked first. The next
    // call makes it non-zero to reach the check of the direction.
    EXPECT_EQ(inject(FixedVector(0, 0, 0), FixedVector(0, 0, 0)),
              "SurfaceFieldInjectionCondition 's': polarization_vector must be non-zero");
    EXPECT_EQ(inject(FixedVector(1, 0, 0), FixedVector(0, 0, 0)),
              "SurfaceFieldInjectionCondition 's': propagation_direction must be non-zero");
    EXPECT_EQ(
        inject(FixedVector(1, 0, 0), FixedVector(1, 0, 0)),
        "SurfaceFieldInjectionCondition 's': polarization_vector must be orthogonal to propagation_direction "
        "(got |cos(angle)| = 1)");
    // The cosine is about 1e-12, well below the 1e-9 limit, so a tiny departure from orthogonality
    // caused by rounding is tolerated.
    EXPECT_EQ(inject(FixedVector(1, 1e-12, 0), FixedVector(0, 1, 0)), "");
    // A cosine of exactly 1e-9 passes: p = (1, 1e-9, 0)/|.|, d = (0, 1, 0) gives 1e-9/√(1 + 1e-18) ≤ 1e-9.
    EXPECT_EQ(inject(FixedVector(1, 1e-9, 0), FixedVector(0, 1, 0)), "");
    // Twice the limit is refused. The cosine is 2e-9/√(1 + 4e-18), which prints as 2e-09.
    EXPECT_NE(inject(FixedVector(1, 2e-9, 0), FixedVector(0, 1, 0)).find("(got |cos(angle)| = 2e-09)"),
              std::string::npos);
    // Inputs need not have unit length: the condition stores them normalised, so (2, 0, 0) becomes
    // (1, 0, 0) and (0, 0, 5) becomes (0, 0, 1).
    SurfaceFieldInjectionCondition ok("s", Marker(Where::Boundary, {1}), FixedVector(2, 0, 0),
                                      FixedVector(0, 0, 5), wave);
    EXPECT_EQ(ok.getPolarization()(0), 1.0);
    EXPECT_EQ(ok.getPropagationDirection()(2), 1.0);
}

TEST(TimeDomainMaxwellInputs, SaveRestoreSaveIsIdenticalApartFromIdentifiers) {
    BoxCase c(1, 1, 1, 1.0, 1.0, 1.0, 2, TimeSteppingScheme::RK2);
    c.model->setLumpedMass(true);
    c.model->addMaterial(material("teflon", Marker(Where::Volume, true), 2.08, 0.25));
    // The three conditions share out the six faces in pairs: 1 and 6 here, then 2 and 4, then 3
    // and 5. The order in which they are added fixes their index in the saved array, so the
    // injection is entry 2 below.
    c.pecWalls({1, 6});
    c.model->addCondition(
        std::make_shared<PerfectMagneticConductorCondition>("pmc", Marker(Where::Boundary, {2, 4})));
    c.model->addCondition(std::make_shared<SurfaceFieldInjectionCondition>(
        "in", Marker(Where::Boundary, {3, 5}), FixedVector(0, 0, 1), FixedVector(1, 0, 0),
        std::make_shared<CffSinusoidal>(2.0, 1e9, 45.0)));
    c.model->setInitialElectricField(std::make_shared<CffConstantVector>(0.0, 0.0, 1.0));
    c.model->setSourceMagneticField(std::make_shared<CffConstantVector>(1.0, 2.0, 3.0));
    Properties first;
    c.model->save(first);
    // The second model is built from the saved properties alone, so a setting that save() writes
    // but the constructor fails to read shows up as a difference between the two documents.
    auto restored = std::make_shared<TimeDomainMaxwellModel>(first);
    Properties second;
    restored->save(second);
    EXPECT_EQ(withoutId(first.getJson()), withoutId(second.getJson()));
    EXPECT_EQ(restored->getScheme(), TimeSteppingScheme::RK2);
    EXPECT_TRUE(restored->getLumpedMass());
    EXPECT_EQ(first.getJson()["Conditions"][2]["TemporalWaveform"]["ClassName"], "CffSinusoidal");
    // A bad scheme, a missing key and a non-finite value are refused.
    nlohmann::json bad = first.getJson();
    bad["TimeSteppingScheme"] = "RK3";
    EXPECT_NE(messageOf([&] { TimeDomainMaxwellModel(Properties(bad)); }).find("'RK3'"), std::string::npos);
    bad = first.getJson();
    // A stored value has to pass the same lower bound as one given in code, hence the same "above
    // 0" text as in the constructor test.
    bad["Materials"][0]["ElectricPermittivityMethod"]["Value"] = -1.0;
    EXPECT_NE(messageOf([&] { TimeDomainMaxwellModel(Properties(bad)); }).find("above 0"), std::string::npos);
    bad = first.getJson();
    bad["Conditions"][2].erase("TemporalWaveform");
    EXPECT_NE(messageOf([&] { TimeDomainMaxwellModel(Properties(bad)); }).find("\"TemporalWaveform\""),
              std::string::npos);
    bad = first.getJson();
    bad.erase("Order");
    EXPECT_NE(messageOf([&] { TimeDomainMaxwellModel(Properties(bad)); }).find("\"Order\""),
              std::string::npos);
}

// The PARTIAL mass on the Gauss-Lobatto rule of the element's own nodes: tensor maps that collocate, and a
// diagonal equal to w_q·det J_q·coefficient at the nodes, on a curved hexahedron.
TEST(TimeDomainMaxwellLumpedMass, TheCollocatedDiagonalIsExactAndTetrahedraAreRefused) {
    fem::Mesh mesh = meshtest::box(2, 2, 2);
    // Quadratic nodes let the mapping below bend edges and faces. The Jacobian determinant then
    // varies inside an element, so a diagonal that used one determinant per element would fail.
    mesh.SetCurvature(2);
    mesh.Transform([](fem::Vector const& x, fem::Vector& y) {
        y.SetSize(3);
        // The sine product vanishes wherever a coordinate is a whole number and is 1 at (0.5, 0.5,
        // 0.5), which moves to (0.55, 0.47, 0.54).
        double const s = std::sin(M_PI * x(0)) * std::sin(M_PI * x(1)) * std::sin(M_PI * x(2));
        y(0) = x(0) + 0.05 * s;
        y(1) = x(1) - 0.03 * s;
        y(2) = x(2) + 0.04 * s;
    });
    for (int p : {1, 2, 3}) {
        SCOPED_TRACE(p);
        fem::L2_FECollection fec(p, 3, fem::BasisType::GaussLobatto);
        fem::FiniteElementSpace space(&mesh, &fec);
        fem::FiniteElement const& fe = *space.GetFE(0);
        fem::IntegrationRules gll(0, fem::Quadrature1D::GaussLobatto);
        // A Gauss-Lobatto rule with n points is exact up to degree 2n − 3. Asking for 2p − 1
        // therefore gives n = p + 1 points per direction, as many as the basis has nodes; for p =
        // 2 that is degree 3 with 3 points.
        fem::IntegrationRule const& rule = gll.Get(fem::Geometry::CUBE, 2 * p - 1);
        fem::DofToQuad const& maps = fe.GetDofToQuad(rule, fem::DofToQuad::TENSOR);
        EXPECT_EQ(maps.mode, fem::DofToQuad::TENSOR);
        // A hard assertion, because the loops below index the table on the assumption of p + 1
        // points.
        ASSERT_EQ(maps.nqpt, p + 1);
        // In tensor mode B is the one-dimensional table, with the point index running fastest. It
        // must be the identity: basis function d is 1 at its own node and 0 at the others, which
        // is what makes the mass matrix diagonal.
        for (int q = 0; q < p + 1; ++q)
            for (int d = 0; d < p + 1; ++d)
                EXPECT_NEAR(maps.B[q + (p + 1) * d], q == d ? 1.0 : 0.0, 1e-14);
        // The coefficient varies in space, so the check also fails if it is sampled anywhere but
        // at the node itself.
        auto weight = std::make_shared<fem::FunctionCoefficient>(
            [](fem::Vector const& x) { return 2.0 + x(0) * x(1); });
        DGLumpedMassInverseSolver lumped(space, weight);
        fem::Vector expected(space.GetVSize());
        fem::Array<int> dofs;
        for (int e = 0; e < mesh.GetNE(); ++e) {
            fem::ElementTransformation& T = *mesh.GetElementTransformation(e);
            // Discontinuous elements share no degrees of freedom, so each entry of the expected
            // diagonal is assigned once and nothing is summed across neighbours.
            space.GetElementDofs(e, dofs);
            fem::IntegrationRule const& nodes = space.GetFE(e)->GetNodes();
            for (int i = 0; i < nodes.GetNPoints(); ++i) {
                // The node's weight in the tensor GLL rule.
                fem::IntegrationPoint const& x = nodes.IntPoint(i);
                // Nodes and rule points are matched by position, so the test does not depend on
                // the two being numbered alike. For p = 1 each corner has weight (1/2)³ = 1/8. If
                // nothing matched, w would stay 0 and the comparison below would fail.
                double w = 0.0;
                for (int q = 0; q < rule.GetNPoints(); ++q)
                    if (std::abs(rule.IntPoint(q).x - x.x) + std::abs(rule.IntPoint(q).y - x.y) +
                            std::abs(rule.IntPoint(q).z - x.z) <
                        1e-14)
                        w = rule.IntPoint(q).weight;
                // The point must be set before Weight() is called, since the Jacobian determinant
                // is evaluated at the transformation's current point.
                T.SetIntPoint(&x);
                expected(dofs[i]) = w * T.Weight() * weight->Eval(T, x);
            }
        }
        fem::Vector ones(space.GetVSize()), d(space.GetVSize());
        ones = 1.0;
        // The solver applies the inverse, so for a diagonal mass the vector of ones returns the
        // reciprocals of the entries. Inverting each result recovers the diagonal, which is
        // compared with a relative tolerance.
        lumped.Mult(ones, d);
        for (int i = 0; i < d.Size(); ++i)
            EXPECT_NEAR(1.0 / d(i), expected(i), 1e-14 * expected(i));
    }
    fem::Mesh tets = meshtest::box(1, 1, 1, true);
    // The basis is still Gauss-Lobatto, so the refusal is due to the element shape and not to the
    // choice of nodes.
    fem::L2_FECollection fec(1, 3, fem::BasisType::GaussLobatto);
    fem::FiniteElementSpace space(&tets, &fec);
    std::string const message =
        messageOf([&] { DGLumpedMassInverseSolver(space, std::make_shared<fem::ConstantCoefficient>(1.0)); });
    EXPECT_NE(message.find("(is_gll && homogeneous)"), std::string::npos) << message;
    EXPECT_NE(
        message.find(
            "DGLumpedMassInverseSolver requires a homogeneous tensor-product (quad/hex) mesh with a "
            "GaussLobatto nodal basis: GLL collocation gives a diagonal mass only then. Use the default "
            "consistent-mass path (do not enable TimeDomainMaxwellModel::setLumpedMass) otherwise."),
        std::string::npos);
    // Without the lumped setting tetrahedra fall back to the general element-wise inverse.
    EXPECT_NE(dynamic_cast<DGMassInverseSolver*>(
                  makeInverseMassSolver(space, std::make_shared<fem::ConstantCoefficient>(1.0), false).get()),
              nullptr);
}

} // namespace

namespace {

// A source set after initialisation acts from the next step (its engines are rebuilt), as a rate: a
// uniform E source s in a box with PEC z-faces and PMC sides gives E_z = s·t exactly; a reset starts
// again from the initial field.
TEST(TimeDomainMaxwellInputs, SourcesSetLateActAsRatesAndResetStartsOver) {
    // The exact solution holds because a uniform E_z has no curl and is normal to the z-faces,
    // while H stays zero and so satisfies the side walls. The field is constant in space and
    // linear in time, which the scheme reproduces up to rounding.
    BoxCase c(2, 2, 2, 1.0, 1.0, 1.0, 1);
    c.model->addMaterial(material("vacuum", Marker(Where::Volume, true)));
    c.model->addCondition(
        std::make_shared<PerfectElectricConductorCondition>("z", Marker(Where::Boundary, {1, 6})));
    c.model->addCondition(
        std::make_shared<PerfectMagneticConductorCondition>("sides", Marker(Where::Boundary, {2, 3, 4, 5})));
    c.model->setInitialElectricField(std::make_shared<CffConstantVector>(0.0, 0.0, 2.0));
    auto runner = c.start(1e-9, 1e-10);
    double const s = 3e9;
    // Must come after start(): the point is that a source given to an already initialised model
    // still takes effect.
    c.model->setSourceElectricField(std::make_shared<CffConstantVector>(0.0, 0.0, s));
    testing::internal::CaptureStdout();
    c.simulation->run();
    testing::internal::GetCapturedStdout();
    auto exact = [&](double value) {
        // The value is captured by copy because the returned function outlives the call that
        // created it. Position and time are ignored, the field being uniform and the time already
        // included in the value.
        return [value](fem::Vector const&, double, double* v) { v[0] = v[1] = 0.0, v[2] = value; };
    };
    // The end time is read back from the runner, so the expected value follows the time actually
    // reached. At t = 1e-9 the source has added 3e9 · 1e-9 = 3 to the initial 2, giving 5.
    double const end = runner->getTime();
    EXPECT_NEAR(c.l2Error(0, exact(2.0 + s * end), end), 0.0, 1e-9 * (2.0 + s * end));
    // After the reset the field must be back at 2 and not at the value reached by the run, which
    // shows that the accumulated source contribution is dropped.
    c.model->reset();
    EXPECT_NEAR(c.l2Error(0, exact(2.0), 0.0), 0.0, 1e-12);
}

} // namespace
