// Lumped ports of the time-domain Maxwell model: the compact operator group that merges them, the
// driven port's power normalisation, the refusals, the sheet on both operator paths and in the stable
// step, and persistence.
#include "Models/Electromagnetics/TimeDomainMaxwell/tests/MaxwellTestSupport.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/linalg/ode.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/MaxwellTimeDependentOperator.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/fields/MaxwellCoefficientFunctions.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/ports/CompactOperatorGroup.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/ports/LumpedPortCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/ports/LumpedPortGroup.hpp"

#include <omp.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using namespace maxwelltest;

// Builds an n × n matrix from (row, column, value) triplets. Finalize closes the assembly, so what
// the caller receives is ready to be compacted; indices must lie in 0..n-1.
fem::SparseMatrix sparse(int n, std::vector<std::tuple<int, int, double>> const& entries) {
    fem::SparseMatrix a(n, n);
    for (auto const& [i, j, v] : entries)
        a.Add(i, j, v);
    a.Finalize();
    return a;
}

fem::Vector vectorOf(std::vector<double> const& v) {
    fem::Vector r(static_cast<int>(v.size()));
    for (int i = 0; i < r.Size(); ++i)
        r(i) = v[static_cast<std::size_t>(i)];
    return r;
}

// Two matrices on overlapping rows add; sources are scaled by their own entry of the scale list.
TEST(CompactOperatorGroup, MergedMatricesAddAndSourcesTakeTheirScales) {
    ostrel::CompactOperatorGroup group;
    group.addMatrix(ostrel::CompactSparseMatrix(sparse(6, {{1, 2, 2.0}, {4, 4, 1.0}})));
    group.addMatrix(ostrel::CompactSparseMatrix(sparse(6, {{1, 2, 3.0}, {1, 5, -1.0}})));
    EXPECT_EQ(group.addSource(ostrel::CompactVector(vectorOf({0, 1, 0, 0, 0, 2}))), 0);
    EXPECT_EQ(group.addSource(ostrel::CompactVector(vectorOf({0, 0, 0, 4, 0, 0}))), 1);
    group.finalize();
    fem::Vector x = vectorOf({1, 2, 3, 4, 5, 6}), y(6);
    // y starts at one, not zero, so the check can tell adding from overwriting: rows 0 and 2 have
    // no matrix entry and no source and must still read 1 afterwards.
    y = 1.0;
    std::vector<double> const scales{10.0, -0.5};
    group.apply(x, y, scales);
    // Row 1 collects everything: 1 + (2+3)·x[2] - 1·x[5] + 10·1 = 1 + 15 - 6 + 10 = 20. Row 3 sees
    // only source 1, 1 + 4·(-0.5) = -1, and row 5 only source 0, 1 + 2·10 = 21.
    std::vector<double> const expected{1, 1 + 5 * 3 - 6 + 10, 1, 1 - 2, 1 + 5, 1 + 20};
    for (int i = 0; i < 6; ++i)
        EXPECT_DOUBLE_EQ(y(i), expected[static_cast<std::size_t>(i)]) << i;

    // One scale per source; nothing is added after finalize, and finalize runs once.
    std::vector<double> const one{1.0};
    EXPECT_EQ(messageOf([&] { group.apply(x, y, one); }), "CompactOperatorGroup: one scale per source.");
    EXPECT_NE(messageOf([&] {
                  group.addSource(ostrel::CompactVector(vectorOf({1, 0, 0, 0, 0, 0})));
              }).find("addSource"),
              std::string::npos);
    EXPECT_NE(messageOf([&] {
                  group.addMatrix(ostrel::CompactSparseMatrix(sparse(6, {{0, 0, 1.0}})));
              }).find("addMatrix"),
              std::string::npos);
    EXPECT_NE(messageOf([&] { group.finalize(); }).find("finalize"), std::string::npos);
}

// 65 sources fill two blocks of 64, and the last one reads scales[64].
TEST(CompactOperatorGroup, SixtyFiveSourcesMakeTwoBlocks) {
    ostrel::CompactOperatorGroup group;
    int const n = 65;
    for (int s = 0; s < n; ++s) {
        fem::Vector v(n + 1);
        v = 0.0;
        // n - s runs from 65 down to 1, so each source has a row of its own and never lands on row
        // 0, which all of them share. A scale read from the wrong slot therefore shows up in a
        // single known row.
        v(n - s) = 1.0; // rows in reverse order of the sources
        v(0) = 1.0;
        group.addSource(ostrel::CompactVector(v));
    }
    group.finalize();
    EXPECT_EQ(group.numSources(), 65);
    EXPECT_EQ(group.numSourceBlocks(), 2);
    std::vector<double> scales(n);
    for (int s = 0; s < n; ++s)
        scales[static_cast<std::size_t>(s)] = s + 1.0;
    fem::Vector x(n + 1), y(n + 1);
    // With x zero and no matrix in the group, y receives source contributions alone.
    x = 0.0;
    y = 0.0;
    group.apply(x, y, scales);
    // The shared row sums all the scales, 1 + 2 + … + 65 = 65·66/2 = 2145, so a source dropped or
    // counted twice at the block boundary changes it.
    EXPECT_DOUBLE_EQ(y(0), n * (n + 1) / 2.0);
    EXPECT_DOUBLE_EQ(y(1), 65.0); // source 64
    EXPECT_DOUBLE_EQ(y(n), 1.0);  // source 0
}

TEST(TimeDomainMaxwellLumpedPort, ConstructionRefusesBadInputWithItsMessages) {
    // No mesh exists in this test: every refusal here depends on the constructor's arguments
    // alone. Refusals that need the faces come at initialize and are tested separately.
    Marker const sheet(Where::Boundary, {7});
    auto const w = std::make_shared<CffConstantScalar>(1.0);
    EXPECT_EQ(
        messageOf([&] { LumpedPortCondition("p", sheet, 50.0, std::nullopt, FixedVector(1, 0, 0), w); }),
        "LumpedPortCondition 'p': a driven port needs field_direction and propagation_direction");
    EXPECT_EQ(
        messageOf([&] { LumpedPortCondition("p", sheet, 50.0, FixedVector(0, 0, 1), std::nullopt, w); }),
        "LumpedPortCondition 'p': a driven port needs field_direction and propagation_direction");
    // This case and the next bracket the orthogonality tolerance. Both vectors have length 1 to
    // rounding, so their dot product is the first component: 1.1e-9 is refused, while 1e-9 passes
    // and yields an empty message.
    EXPECT_EQ(messageOf([&] {
                  LumpedPortCondition("p", sheet, 50.0, FixedVector(1.1e-9, 1, 0), FixedVector(1, 0, 0), w);
              }),
              "LumpedPortCondition 'p': field_direction must be orthogonal to propagation_direction");
    EXPECT_EQ(messageOf([&] {
                  LumpedPortCondition("p", sheet, 50.0, FixedVector(1e-9, 1, 0), FixedVector(1, 0, 0), w);
              }),
              "");
    // Directions are stored as unit vectors once the port is driven; a passive port keeps them.
    LumpedPortCondition const driven("p", sheet, 50.0, FixedVector(2, 0, 0), FixedVector(0, 0, 5), w);
    EXPECT_DOUBLE_EQ((*driven.getFieldDirection())(0), 1.0);
    EXPECT_DOUBLE_EQ((*driven.getPropagationDirection())(2), 1.0);
    // The two directions are parallel, which a driven port would refuse; without a waveform the
    // orthogonality rule is not applied and the length 2 survives.
    LumpedPortCondition const passive("p", sheet, 50.0, FixedVector(2, 0, 0), FixedVector(2, 0, 0));
    EXPECT_DOUBLE_EQ((*passive.getFieldDirection())(0), 2.0);
    EXPECT_FALSE(passive.isDriven());
    EXPECT_EQ(passive.injectionAmplitude(), 0.0);
    // NaN and infinity are listed because a plain z <= 0 test would let both through.
    for (double z : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_NE(messageOf([&] { LumpedPortCondition("p", sheet, z); }).find("surface_impedance must be"),
                  std::string::npos)
            << z;
    // A zero vector has a zero dot product with any direction, so the orthogonality check cannot
    // catch it, and scaling it to unit length would divide by zero. It needs its own refusal.
    EXPECT_NE(messageOf([&] {
                  LumpedPortCondition("p", sheet, 50.0, FixedVector(0, 0, 0), FixedVector(1, 0, 0), w);
              }).find("field_direction must be finite and non-zero"),
              std::string::npos);
    EXPECT_NE(messageOf([&] {
                  LumpedPortCondition("p", Marker(Where::Volume, {1}), 50.0);
              }).find("must select boundary attributes"),
              std::string::npos);
}

/// A model on the sheet box: air and a dielectric, PEC z-faces, PMC y-faces; the x-ends are left to the test.
struct SheetCase : MeshCase {
    // The constructor only registers materials and conditions; nothing is initialised until
    // start(), so a test can still add its x-end walls (attributes 3 and 5) and its ports on the
    // inner sheets 7 and 8.
    explicit SheetCase(int order = 2, bool block = false) : MeshCase(sheetBox(), order, block) {
        model->addMaterial(material("air", Marker(Where::Volume, {1})));
        model->addMaterial(material("dielectric", Marker(Where::Volume, {2}), 2.0));
        model->addCondition(
            std::make_shared<PerfectElectricConductorCondition>("z", Marker(Where::Boundary, {1, 6})));
        model->addCondition(
            std::make_shared<PerfectMagneticConductorCondition>("y", Marker(Where::Boundary, {2, 4})));
    }
};

// ½∫Y|E_inc|² over the sheet is w(t)², integrated independently of the port on a finer rule; the
// amplitude is the waveform at the operator's time.
TEST(TimeDomainMaxwellLumpedPort, TheDrivenPortCarriesThePowerOfItsWaveform) {
    SheetCase c;
    c.model->addCondition(
        std::make_shared<PerfectElectricConductorCondition>("x", Marker(Where::Boundary, {3, 5})));
    // The field direction has length 3 on purpose: the injected power must depend on the waveform
    // value 1.7 and not on the length of the direction given.
    auto port = std::make_shared<LumpedPortCondition>("port", Marker(Where::Boundary, {7}), 100.0,
                                                      FixedVector(0, 0, 3), FixedVector(1, 0, 0),
                                                      std::make_shared<CffConstantScalar>(1.7));
    c.model->addCondition(port);
    c.start();
    EXPECT_DOUBLE_EQ(port->injectionAmplitude(), 1.7);
    fem::Mesh& mesh = *c.simulation->getMesh()->getParMesh();
    // The admittance is evaluated from the model's materials here, so the integral below shares
    // only the injection vector and the amplitude with the port.
    CffAdmittance::CffEngine const Y(*c.model);
    double integral = 0.0;
    FixedVector const& e = port->getInjectionVector();
    // The injection vector is constant over the sheet, so |E_inc|² = (e·e)·w² can be taken out of
    // the loop and only the admittance varies from point to point.
    double const w = port->injectionAmplitude(), e2 = (e * e) * w * w;
    for (int be = 0; be < mesh.GetNBE(); ++be) {
        if (mesh.GetBdrAttribute(be) != 7) continue;
        // The sheet lies inside the mesh, so each of its faces has an element on both sides and
        // Elem2 can be used below; on an outer face there would be no second element.
        fem::FaceElementTransformations* ft =
            mesh.GetFaceElementTransformations(mesh.GetBdrElementFaceIndex(be));
        fem::IntegrationRule const& rule = fem::IntRules.Get(fem::Geometry::SQUARE, 9);
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            // Sets the point on the face and in both neighbouring elements together. It has to
            // come before the two admittance evaluations and before Weight(), which all read the
            // current point.
            ft->SetAllIntPoints(&rule.IntPoint(q));
            // Y at the sheet is the mean of the admittances on its two sides, so the result also
            // holds where the sheet separates different materials.
            double const y = 0.5 * (Y.evaluate(*ft->Elem1, ft->GetElement1IntPoint()) +
                                    Y.evaluate(*ft->Elem2, ft->GetElement2IntPoint()));
            integral += 0.5 * y * e2 * rule.IntPoint(q).weight * ft->Weight();
        }
    }
    // With w = 1.7 the sheet must carry 1.7² = 2.89; the tolerance is relative to that value.
    EXPECT_NEAR(integral, w * w, 1e-12 * w * w);
    // The port scales its unit field direction by 1/√P, with P the port power, which is what makes
    // the power equal w² for any impedance or sheet area. Only z is checked, since the field
    // points along z.
    EXPECT_NEAR(e(2) * std::sqrt(port->getPortPower()), 1.0, 1e-15);
    auto const* group = c.model->getOperator().getLumpedPortGroup();
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->getOperatorGroup().numSources(), 1);
}

// The port's refusals at initialize: outer faces (named by attribute) and a sheet that selects no face.
TEST(TimeDomainMaxwellLumpedPort, OuterFacesAndAnEmptySheetAreRefusedAtInitialize) {
    {
        SheetCase c;
        // Only end 3 gets a wall; end 5 is left to the port, so the port's position on an outer
        // face is the one thing wrong with this model.
        c.model->addCondition(
            std::make_shared<PerfectElectricConductorCondition>("x", Marker(Where::Boundary, {3})));
        c.model->addCondition(
            std::make_shared<LumpedPortCondition>("end", Marker(Where::Boundary, {5}), 50.0));
        std::string const m = messageOf([&] { c.start(); });
        EXPECT_NE(m.find("LumpedPortCondition 'end': the marker selects"), std::string::npos) << m;
        EXPECT_NE(m.find("[5]"), std::string::npos) << m;
    }
    {
        SheetCase c;
        c.model->addCondition(
            std::make_shared<PerfectElectricConductorCondition>("x", Marker(Where::Boundary, {3, 5})));
        // Attribute 9 does not occur in the mesh. The constructor accepts it, having no mesh to
        // compare with, and the error appears only in start().
        c.model->addCondition(std::make_shared<LumpedPortCondition>(
            "none", Marker(Where::Boundary, {9}), 50.0, FixedVector(0, 0, 1), FixedVector(1, 0, 0),
            std::make_shared<CffConstantScalar>(1.0)));
        // A marker that selects no face is a validation error naming the condition, as in every model.
        std::string const m = messageOf([&] { c.start(); });
        EXPECT_NE(m.find("Condition 'none' marker ("), std::string::npos) << m;
        EXPECT_NE(m.find(") matches no mesh entities."), std::string::npos) << m;
    }
}

// The same size and seed give the same vector within a build. The comparison of the two operator
// paths relies on this, because each path builds its own model and draws its input again.
fem::Vector randomVector(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    fem::Vector v(n);
    for (int i = 0; i < n; ++i)
        v(i) = u(rng);
    return v;
}

// The sheet enters applyLinear on both paths alike, and the sources only through Mult.
TEST(TimeDomainMaxwellLumpedPort, BothPathsApplyTheSheetAlike) {
    std::vector<fem::Vector> linear, full;
    for (bool block : {false, true}) {
        SheetCase c(2, block);
        c.model->addCondition(
            std::make_shared<PerfectElectricConductorCondition>("x", Marker(Where::Boundary, {3, 5})));
        c.model->addCondition(
            std::make_shared<LumpedPortCondition>("passive", Marker(Where::Boundary, {8}), 30.0));
        c.model->addCondition(std::make_shared<LumpedPortCondition>(
            "driven", Marker(Where::Boundary, {7}), 377.0, FixedVector(0, 0, 1), FixedVector(1, 0, 0),
            std::make_shared<CffConstantScalar>(0.5)));
        c.start();
        auto& op = c.model->getOperator();
        fem::Vector const x = randomVector(op.Height(), 11);
        fem::Vector y(op.Height()), z(op.Height());
        // applyLinear leaves the sources out and Mult includes them, so storing both for the same
        // x lets the sources be isolated afterwards as a difference.
        op.applyLinear(x, y);
        op.Mult(x, z);
        linear.push_back(y);
        full.push_back(z);
    }
    // Index 0 holds the result without the block path, index 1 the result with it. The largest
    // deviation is measured against the largest entry, so the bound is independent of the scale of
    // the fields.
    for (auto* pair : {&linear, &full}) {
        fem::Vector d = (*pair)[0];
        d -= (*pair)[1];
        EXPECT_LT(d.Normlinf(), 1e-12 * (*pair)[1].Normlinf());
    }
    fem::Vector sources = full[0];
    sources -= linear[0];
    // The 1e-6 threshold lies far above the 1e-12 agreement asked for above, so the difference
    // must be a real source term and not rounding.
    EXPECT_GT(sources.Normlinf(), 1e-6 * full[0].Normlinf());
}

// A 1 Ω sheet is stiff; the stable-step estimate sees it, and 1e4 steps at the chosen step lose energy
// monotonically.
TEST(TimeDomainMaxwellLumpedPort, AStiffSheetRunsStableAtTheEstimatedStep) {
    // The captured output is discarded; it only keeps setup messages out of the test log. Captures
    // cannot be nested, so this one is closed before the second one opens around the teardown.
    testing::internal::CaptureStdout();
    meshtest::ScratchDir dir;
    auto simulation = Simulation::New("maxwell", meshtest::save(sheetBox(4, 1, 1), dir, "sheet.mesh"), false,
                                      Verbosity::WARNING, MeshOrdering::NONE);
    auto model =
        std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), 1, TimeSteppingScheme::RK4);
    model->addMaterial(material("air", Marker(Where::Volume, true)));
    // All outer faces are perfect conductors, so the sheet is the only port or open surface
    // through which the fields can lose energy.
    model->addCondition(std::make_shared<PerfectElectricConductorCondition>(
        "walls", Marker(Where::Boundary, {1, 2, 3, 4, 5, 6})));
    auto port = std::make_shared<LumpedPortCondition>("sheet", Marker(Where::Boundary, {7}), 1.0);
    model->addCondition(port);
    simulation->getModelManager()->addModel(model);
    // The runner is needed for initialize() but is never run: the test advances the state itself
    // below, with a step it controls.
    simulation->setRunner(std::make_shared<UnsteadyRunner>(1e-9, 1e-11, 1));
    simulation->initialize();
    testing::internal::GetCapturedStdout();
    auto& op = model->getOperator();
    double const stable = model->getStableTimeStep();
    // The vacuum box alone allows about h/(4c)·1.95 ≈ 4e-10 s; the sheet's conductance is far stiffer.
    EXPECT_LT(stable, 1e-2 * 0.25 / (4.0 * c0) * 1.9495);
    fem::BlockVector& U = model->getState().getU();
    fem::Vector const start = randomVector(op.Height(), 5);
    // Assigning through the base class copies the entries into the model's own state and leaves
    // its block layout alone. Random data is far from smooth, so it also excites the stiff modes
    // that would blow up first if the step were too long.
    static_cast<fem::Vector&>(U) = start;
    auto ode = fem::ODESolver::Select(4);
    ode->Init(op);
    // 192 unknowns: threads would only add their synchronisation to each of the 4e4 evaluations.
    omp_set_num_threads(1);
    double t = 0.0, h = TimeDomainMaxwellModel::substepSafety * stable;
    double previous = energy(*model);
    bool grew = false;
    for (int i = 0; i < 10000; ++i) {
        ode->Step(U, t, h);
        // Energy is compared every 500 steps, 20 times in all; the last comparison, at i = 9999,
        // falls on the final state.
        if (i % 500 == 499) {
            double const now = energy(*model);
            // The factor allows for rounding once the energy has nearly stopped falling. A NaN
            // compares false and would leave grew unset, which is why the last energy is also
            // tested for being finite.
            grew = grew || now > previous * (1 + 1e-12);
            previous = now;
        }
    }
    EXPECT_FALSE(grew);
    EXPECT_TRUE(std::isfinite(previous));
    testing::internal::CaptureStdout();
    // op and U refer to objects owned by the model, so nothing may use them from here on.
    model.reset();
    simulation.reset();
    testing::internal::GetCapturedStdout();
}

// A port saves everything it restores; a restored driven port has its waveform.
TEST(TimeDomainMaxwellLumpedPort, SaveRestoreSaveIsIdenticalApartFromTheIdentifier) {
    auto const check = [](LumpedPortCondition const& port) -> nlohmann::json {
        Properties first;
        port.save(first);
        auto restored = Serialization::create(std::string(LumpedPortCondition::className), first);
        auto const* copy = dynamic_cast<LumpedPortCondition const*>(restored.get());
        // The lambda returns a value, so the ASSERT macros, which return void, cannot be used in
        // it. The failure is recorded by hand and a null JSON value returned.
        if (!copy) {
            ADD_FAILURE() << "not restored as a lumped port";
            return {};
        }
        Properties second;
        copy->save(second);
        nlohmann::json a = first.getJson(), b = second.getJson();
        a.erase("ID");
        b.erase("ID");
        EXPECT_EQ(a, b);
        // Equal JSON shows only that both objects save alike; this also checks that the restored
        // waveform makes the port driven again.
        EXPECT_EQ(copy->isDriven(), port.isDriven());
        return a;
    };
    auto const driven =
        check(LumpedPortCondition("p", Marker(Where::Boundary, {7}), 50.0, FixedVector(0, 1, 0),
                                  FixedVector(1, 0, 0), std::make_shared<CffConstantScalar>(2.0)));
    EXPECT_EQ(driven.at("ClassName"), "electromagnetics.TimeDomainMaxwell.LumpedPortCondition");
    EXPECT_EQ(driven.at("SurfaceImpedance"), 50.0);
    auto const passive = check(LumpedPortCondition("q", Marker(Where::Boundary, {7}), 25.0));
    // A passive port writes the waveform key with a null value instead of omitting it; at() would
    // throw if the key were absent.
    EXPECT_TRUE(passive.at("FieldWaveform").is_null());
    nlohmann::json bad = driven;
    bad["SurfaceImpedance"] = -3.0;
    // Restoring goes through the same impedance check as direct construction, so an edited file
    // cannot bring in a value the constructor would refuse.
    EXPECT_NE(messageOf([&] { LumpedPortCondition{Properties(bad)}; }).find("surface_impedance must be"),
              std::string::npos);
}

} // namespace
