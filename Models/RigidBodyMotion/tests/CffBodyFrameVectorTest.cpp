// The body-frame vector: the body vector at time 0, a quarter turn about z, a translating pose, a zero
// vector, two engines, the missing "Time", the missing motion, and threaded evaluation of a load.
#include "Models/RigidBodyMotion/CffBodyFrameVector.hpp"
#include "Models/RigidBodyMotion/tests/MotionTestSupport.hpp"

#include "Core/Coefficients/CffRunState.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Machine/Threads.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/intrules.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>

using namespace motiontest;

namespace {

/// The coefficient's value in element 0 at its centre, with "Time" set to t.
FixedVector valueAt(MotionCase& c, std::shared_ptr<CffTime> const& time, CffBodyFrameVector const& f,
                    double t) {
    time->setValue(t);
    // getEngine returns a pointer to const, but Eval is not a const method, so the constness is
    // cast away here.
    auto engine = std::const_pointer_cast<fem::VectorCoefficient>(f.getEngine());
    fem::ElementTransformation* T = c.mesh().GetElementTransformation(0);
    fem::IntegrationPoint const& ip = fem::Geometries.GetCenter(c.mesh().GetElementGeometry(0));
    // The point is set on the transformation before Eval, which may ask the transformation about
    // its current point.
    T->SetIntPoint(&ip);
    fem::Vector v;
    engine->Eval(v, *T, ip);
    return FixedVector(v(0), v(1), v(2));
}

struct TimeCase {
    TimeCase() : c(meshtest::box(2, 2, 2)), time(std::make_shared<CffTime>(0.0)) {
        // The manager and the member share one CffTime, so a later time->setValue reaches engines
        // that looked up "Time" in this manager.
        c.simulation->getCoefficientManager()->registerCff(std::shared_ptr<CffScalarVariableTrait>(time));
    }
    MotionCase c;
    std::shared_ptr<CffTime> time;
};

} // namespace

TEST(CffBodyFrameVector, TurnsWithThePoseAndIgnoresItsTranslation) {
    TimeCase tc;
    // The axis misses the origin on purpose. A quarter turn takes the point (1, 0) to (0.5, 0.9)
    // about this axis, whereas the vector (1, 0, 0) must become (0, 1, 0).
    auto rotation = std::make_shared<RotatingMotion>("rotor", volume({1}), FixedVector(0.3, 0.2, 0),
                                                     FixedVector(0, 0, 1), 1.0);
    CffBodyFrameVector const x(FixedVector(1, 0, 0), rotation);
    CffBodyFrameVector const z(FixedVector(0, 0, 1), rotation);
    CffBodyFrameVector const zero(FixedVector(0, 0, 0), rotation);
    FixedVector const at0 = valueAt(tc.c, tc.time, x, 0.0);
    // At angle 0 the cosine is 1 and the sine 0, so exact equality is required.
    EXPECT_EQ(at0(0), 1.0);
    EXPECT_EQ(at0(1), 0.0);
    FixedVector const quarter = valueAt(tc.c, tc.time, x, 0.25);
    // cos(π/2) is not exactly zero in double precision, hence a tolerance here and none at time 0.
    EXPECT_NEAR(quarter(0), 0.0, 1e-15);
    EXPECT_NEAR(quarter(1), 1.0, 1e-15);
    EXPECT_NEAR(quarter(2), 0.0, 1e-15);
    // A vector along the axis is left unchanged by the turn.
    FixedVector const axis = valueAt(tc.c, tc.time, z, 0.25);
    EXPECT_NEAR(axis(0), 0.0, 1e-15);
    EXPECT_NEAR(axis(1), 0.0, 1e-15);
    EXPECT_NEAR(axis(2), 1.0, 1e-15);
    for (double t : {0.0, 0.1, 0.77}) {
        FixedVector const v = valueAt(tc.c, tc.time, zero, t);
        EXPECT_EQ(v(0), 0.0);
        EXPECT_EQ(v(1), 0.0);
        EXPECT_EQ(v(2), 0.0);
    }
    // A translating pose (the dynamic motion's) leaves the vector as it is.
    tc.c.simulation->getReportManager()->addReport(
        std::make_shared<FixedReport>("F", [] { return Value(FixedVector(0, 0, 50)); }));
    // The motion finds its force through the report name "F", registered just above with 50 along
    // the same axis (0, 0, 1).
    auto lift =
        std::make_shared<DynamicMotion>("lift", volume({1}), FixedVector(0, 0, 1), 1.0, "F", 9.81, 0, 0, 0);
    lift->step(0.0, 0.1);
    // Without a real displacement the equalities below would hold trivially, so the test stops
    // here.
    ASSERT_GT(lift->getDisplacement(), 0.0);
    CffBodyFrameVector const carried(FixedVector(0.3, -0.4, 0.5), lift);
    FixedVector const v = valueAt(tc.c, tc.time, carried, 0.1);
    // The comparison is exact: a pure translation may not add even round-off to the components.
    EXPECT_EQ(v(0), 0.3);
    EXPECT_EQ(v(1), -0.4);
    EXPECT_EQ(v(2), 0.5);
    // Two engines agree.
    auto const a = x.getEngine(), b = x.getEngine();
    EXPECT_NE(a, b);
    // Time changes after both engines were made, so they must read the current value and not one
    // stored at creation.
    tc.time->setValue(0.4);
    fem::ElementTransformation* T = tc.c.mesh().GetElementTransformation(1);
    fem::IntegrationPoint const& ip = fem::Geometries.GetCenter(tc.c.mesh().GetElementGeometry(1));
    T->SetIntPoint(&ip);
    fem::Vector va, vb;
    std::const_pointer_cast<fem::VectorCoefficient>(a)->Eval(va, *T, ip);
    std::const_pointer_cast<fem::VectorCoefficient>(b)->Eval(vb, *T, ip);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(va(i), vb(i));
}

TEST(CffBodyFrameVector, EnginesNeedTimeAndAMotion) {
    auto rotation = std::make_shared<RotatingMotion>("rotor", volume({1}), FixedVector(0, 0, 0),
                                                     FixedVector(0, 0, 1), 1.0);
    // Construction works without "Time"; the lookup waits until getEngine.
    CffBodyFrameVector const x(FixedVector(1, 0, 0), rotation);
    {
        meshtest::ScratchDir dir;
        // No CffTime is registered in this block, and its braces end this simulation before
        // TimeCase creates another.
        meshtest::SimulationWithMesh noRunner(meshtest::save(meshtest::box(1, 1, 1), dir, "box.mesh"));
        EXPECT_EQ(messageOf([&] { x.getEngine(); }), "CffScalar: \"Time\" not found in CffManager.");
        // Restoring with an unresolved motion name succeeds. "Time" is missing here too, so the
        // expected message also fixes that the motion is checked first.
        CffBodyFrameVector const restored{
            Properties(nlohmann::json{{"ClassName", "CffBodyFrameVector"},
                                      {"BodyVector", {{"X", 1.0}, {"Y", 0.0}, {"Z", 0.0}}},
                                      {"Motion", "elsewhere"}})};
        EXPECT_EQ(messageOf([&] { restored.getEngine(); }),
                  "CffBodyFrameVector: no motion (restored without one, or motion 'elsewhere' not found).");
    }
    // An oscillation has no pose: evaluation fails with the motion's message.
    TimeCase tc;
    auto oscillation = std::make_shared<OscillatingMotion>("osc", volume({1}), FixedVector(1, 0, 0), 0.1, 1.0,
                                                           0.0, 0.0, OscillatingMotion::Profile::Sinusoidal);
    // This stands outside messageOf, so a coefficient must accept a motion without a pose and fail
    // only when used.
    CffBodyFrameVector const o(FixedVector(1, 0, 0), oscillation);
    EXPECT_EQ(
        messageOf([&] { valueAt(tc.c, tc.time, o, 0.1); }),
        "MotionTrait::pose(t): not implemented for this motion type. Override in the concrete subclass.");
}

// Element loads ∫ f · (1, 2, 3) over every element, evaluated on 1 and 8 threads, agree bit for bit.
TEST(CffBodyFrameVector, ThreadedEvaluationEqualsSerial) {
    TimeCase tc;
    tc.time->setValue(0.3);
    // At rate 0.7 and time 0.3 the body has made 0.21 of a turn, and the oblique axis mixes all
    // three components.
    auto rotation = std::make_shared<RotatingMotion>("rotor", volume({1}), FixedVector(0, 0, 0),
                                                     FixedVector(1, 1, 1), 0.7);
    CffBodyFrameVector const f(FixedVector(0.2, -1.0, 0.6), rotation);
    fem::Mesh& mesh = tc.c.mesh();
    auto run = [&](int threads) {
        omp_set_num_threads(threads);
        // One engine serves all threads of a run, so Eval is called on it concurrently.
        auto const engine = std::const_pointer_cast<fem::VectorCoefficient>(f.getEngine());
        // Each element has its own slot, so no sum depends on the order in which threads finish.
        std::vector<double> loads(static_cast<std::size_t>(mesh.GetNE()), 0.0);
        ostrel::Threads::for_each_chunk(mesh.GetNE(), [&](int e) {
            // The transformation is local because the overload returning a pointer reuses one
            // object held by the mesh.
            fem::IsoparametricTransformation T;
            mesh.GetElementTransformation(e, &T);
            fem::IntegrationRule const& ir = fem::IntRules.Get(mesh.GetElementGeometry(e), 4);
            fem::Vector v;
            double sum = 0.0;
            for (int q = 0; q < ir.GetNPoints(); ++q) {
                T.SetIntPoint(&ir.IntPoint(q));
                engine->Eval(v, T, ir.IntPoint(q));
                // Unequal factors make swapped components visible: (1, 0, 0) contributes 1, (0, 1,
                // 0) contributes 2.
                sum += ir.IntPoint(q).weight * T.Weight() * (v(0) + 2 * v(1) + 3 * v(2));
            }
            loads[e] = sum;
        });
        return loads;
    };
    // The thread count outlives the test, so it is saved here and restored after both runs.
    int const before = omp_get_max_threads();
    std::vector<double> const serial = run(1), threaded = run(8);
    omp_set_num_threads(before);
    EXPECT_EQ(serial, threaded);
    // Two all-zero results would also be equal, so this shows that a load was really computed.
    EXPECT_NE(serial[0], 0.0);
}
