#include "Core/Analysis/IntegralEvaluation.hpp"
#include "Core/Analysis/IntegralReports.hpp"
#include "Core/Analysis/tests/AnalysisFixture.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CffExpressionScalar.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/general/stage_times.hpp"

#include <omp.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace analysistest;

namespace {

Marker volume() {
    return Marker(Where::Volume, true);
}
Marker boundary() {
    return Marker(Where::Boundary, true);
}

class IntegralTest : public AnalysisTest {
protected:
    void SetUp() override {
        loadBox(4, true);
        functions().registerUserCff("one", std::make_shared<CffConstantScalar>(1.0));
        functions().registerUserCff("x2", std::make_shared<CffExpressionScalar>("{Position}.x^2"));
        functions().registerUserCff("wave", std::make_shared<CffExpressionScalar>(
                                                "sin(3*{Position}.x)*exp({Position}.y) + {Position}.z^3"));
        functions().registerUserCff("c", std::make_shared<CffConstantVector>(1.0, -2.0, 0.5));
        functions().registerUserCff("M", std::make_shared<CffConstantMatrix>(1, 1, 1, 0, 0, 0));
    }
};

TEST_F(IntegralTest, IntegralsAndAveragesOfExactlyIntegrableFunctions) {
    struct Case {
        std::string name;
        Marker marker;
        bool average;
        double expected;
    };
    const Case cases[] = {
        {"one", volume(), false, 1.0},
        {"x2", volume(), false, 1.0 / 3.0},
        {"x2", volume(), true, 1.0 / 3.0},
        {"one", boundary(), false, 6.0},
        // x = 1 (attribute 3) and x = 0 (attribute 5): x² is 1 on one, 0 on the other.
        {"x2", Marker(Where::Boundary, {3}), true, 1.0},
        {"x2", Marker(Where::Boundary, {3, 5}), true, 0.5},
        {"x2", Marker(Where::Boundary, {1}), false, 1.0 / 3.0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name + (c.average ? " average" : " integral") + " over " + to_string(c.marker));
        Value const v = c.marker.getWhere() == Where::Volume
                            ? evaluate_volume_report(c.marker, c.name, c.average)
                            : evaluate_surface_report(c.marker, c.name, c.average);
        ASSERT_TRUE(v.isValid());
        EXPECT_NEAR(v.Scalar(), c.expected, 1e-14);
    }
}

TEST_F(IntegralTest, TheVolumeOfAStretchedBoxAndVectorsComponentByComponent) {
    loadBox(3, false, 2.0, 1.5, 0.5);
    functions().registerUserCff("one", std::make_shared<CffConstantScalar>(1.0));
    functions().registerUserCff("c", std::make_shared<CffConstantVector>(1.0, -2.0, 0.5));
    EXPECT_NEAR(evaluate_volume_report(volume(), "one", false).Scalar(), 1.5, 1e-14);
    FixedVector const integral = evaluate_volume_report(volume(), "c", false).Vector();
    FixedVector const average = evaluate_volume_report(volume(), "c", true).Vector();
    FixedVector const position = evaluate_volume_report(volume(), "Position", true).Vector();
    double const expected[][3] = {{1.5, -3.0, 0.75}, {1.0, -2.0, 0.5}, {1.0, 0.75, 0.25}};
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(integral(k), expected[0][k], 1e-14);
        EXPECT_NEAR(average(k), expected[1][k], 1e-14);
        EXPECT_NEAR(position(k), expected[2][k], 1e-14);
    }
}

TEST_F(IntegralTest, CurvedMeshesUseTheEffectiveOrderOfTheirElements) {
    fem::Mesh box = meshtest::box(2, 2, 2, true);
    box.SetCurvature(2);
    // Bend the box: x -> x + 0.1 y z keeps the volume and adds a y z term to the average of x.
    box.Transform([](fem::Vector const& p, fem::Vector& q) {
        q = p;
        q(0) = p(0) + 0.1 * p(1) * p(2);
    });
    load(box);
    functions().registerUserCff("one", std::make_shared<CffConstantScalar>(1.0));
    ASSERT_NE(mesh().GetNodes(), nullptr);
    EXPECT_NEAR(evaluate_volume_report(volume(), "one", false).Scalar(), 1.0, 1e-14);
    EXPECT_NEAR(evaluate_volume_report(volume(), "Position", true).Vector()(0), 0.5 + 0.1 / 4.0, 1e-14);
    // The faces y = 0, 1 and z = 0, 1 are only sheared within their planes.
    EXPECT_NEAR(evaluate_surface_report(Marker(Where::Boundary, {1, 2, 4, 6}), "one", false).Scalar(), 4.0,
                1e-14);
}

TEST_F(IntegralTest, VolumeIntegralsAreBitIdenticalOnAnyNumberOfThreads) {
    loadBox(8, true); // 3072 elements: 1024 chunks of 3
    functions().registerUserCff("wave", std::make_shared<CffExpressionScalar>(
                                            "sin(3*{Position}.x)*exp({Position}.y) + {Position}.z^3"));
    int const before = omp_get_max_threads();
    std::vector<double> integrals, averages;
    std::vector<FixedVector> positions;
    for (int threads : {1, 2, 8}) {
        omp_set_num_threads(threads);
        integrals.push_back(evaluate_volume_report(volume(), "wave", false).Scalar());
        averages.push_back(evaluate_volume_report(Marker(Where::Volume, {1}), "wave", true).Scalar());
        positions.push_back(evaluate_volume_report(volume(), "Position", false).Vector());
    }
    omp_set_num_threads(before);
    for (std::size_t i = 1; i < integrals.size(); ++i) {
        EXPECT_EQ(integrals[i], integrals[0]);
        EXPECT_EQ(averages[i], averages[0]);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(positions[i](k), positions[0](k));
    }
    double const exact = (1.0 - std::cos(3.0)) / 3.0 * (std::exp(1.0) - 1.0) + 0.25;
    EXPECT_NEAR(integrals[0], exact, 1e-5);
}

TEST_F(IntegralTest, AnEmptyRegionHasAZeroIntegralAndNoAverage) {
    Marker const none(Where::Volume, std::vector<int>{});
    Marker const absent(Where::Volume, {7});
    for (Marker const& m : {none, absent}) {
        Value const integral = evaluate_volume_report(m, "x2", false);
        ASSERT_TRUE(integral.isValid());
        EXPECT_EQ(integral.Scalar(), 0.0);
        Value const average = evaluate_volume_report(m, "x2", true);
        EXPECT_FALSE(average.isValid());
        EXPECT_EQ(average.getStatus(), ValueStatus::Error);
        Value const vectorAverage = evaluate_volume_report(m, "c", true);
        EXPECT_EQ(vectorAverage.getStatus(), ValueStatus::Error);
        EXPECT_EQ(vectorAverage.getType(), ValueType::Vector);
        EXPECT_TRUE(evaluate_volume_report(m, "c", false).isValid());
    }
    EXPECT_FALSE(evaluate_surface_report(Marker(Where::Boundary, {9}), "one", true).isValid());
}

TEST_F(IntegralTest, WrongMarkersAndUnknownFunctionsAreRefused) {
    EXPECT_EQ(errorOf([] { evaluate_volume_report(boundary(), "f", false); }),
              "Volume report on coefficient \"f\" requires a volume marker.");
    EXPECT_EQ(errorOf([] { evaluate_surface_report(volume(), "f", true); }),
              "Surface report on coefficient \"f\" requires a surface marker.");
    // An unknown name comes with the closest registered names, a matrix with what reports read.
    for (std::string const name : {"f", ""}) {
        std::string const error = errorOf([&] { evaluate_volume_report(volume(), name, false); });
        EXPECT_EQ(error.rfind("Coefficient function \"" + name + "\" not found; the closest names are \"", 0),
                  0u)
            << error;
    }
    EXPECT_NE(errorOf([] { evaluate_volume_report(volume(), "X2", false); }).find("\"x2\""),
              std::string::npos);
    EXPECT_EQ(errorOf([] { evaluate_volume_report(volume(), "M", false); }),
              "Coefficient function \"M\" is a matrix; reports and probes read scalar and vector functions.");
    EXPECT_EQ(errorOf([] {
                  evaluate_surface_report(boundary(), "f", false);
              }).rfind("Coefficient function \"f\" not found; the closest names are ", 0),
              0u);
}

TEST_F(IntegralTest, ReportsEvaluateTheirRegionAndComeBackFromTheirSavedForm) {
    std::vector<std::shared_ptr<ReportTrait>> const reports = {
        std::make_shared<VolumeIntegralReport>("vi", volume(), "x2"),
        std::make_shared<VolumeAverageReport>("va", Marker(Where::Volume, {1}), "x2"),
        std::make_shared<SurfaceIntegralReport>("si", Marker(Where::Boundary, {3, 5}), "x2"),
        std::make_shared<SurfaceAverageReport>("sa", Marker(Where::Boundary, {3, 5}), "x2"),
    };
    double const expected[] = {1.0 / 3.0, 1.0 / 3.0, 1.0, 0.5};
    for (std::size_t i = 0; i < reports.size(); ++i) {
        Properties saved;
        reports[i]->save(saved);
        auto const& object = dynamic_cast<SerializableObject const&>(*reports[i]);
        SCOPED_TRACE(object.getClassName());
        std::vector<std::string> keys;
        for (auto const& [key, value] : saved.getJson().items())
            keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"CffFunctionName", "ClassName", "Marker", "Name"}));
        EXPECT_EQ(saved.getJson()["ClassName"], object.getClassName());
        auto const restored =
            std::dynamic_pointer_cast<ReportTrait>(Serialization::create(object.getClassName(), saved));
        ASSERT_TRUE(restored);
        EXPECT_EQ(restored->getName(), reports[i]->getName());
        Properties again;
        restored->save(again);
        EXPECT_EQ(again.getJson(), saved.getJson());
        EXPECT_NEAR(restored->evaluate().Scalar(), expected[i], 1e-14);
        EXPECT_EQ(restored->evaluate().Scalar(), reports[i]->evaluate().Scalar());
    }
    Properties partial;
    partial.save("Name", std::string("r"));
    partial.save("Marker", volume());
    EXPECT_EQ(errorOf([&] { VolumeAverageReport{partial}; }),
              "Unknown key \"CffFunctionName\" encountered during deserialization.");
    EXPECT_EQ(errorOf([] { VolumeAverageReport{Properties(nlohmann::json::object())}; }),
              "Unknown key \"Marker\" encountered during deserialization.");
    // Markers are checked when the report is evaluated, not when it is made.
    SurfaceIntegralReport const wrong("s", volume(), "x2");
    EXPECT_EQ(errorOf([&] { wrong.evaluate(); }),
              "Surface report on coefficient \"x2\" requires a surface marker.");
}

// A report asked for a name that is no scalar or vector function says which report it is, for every
// kind of region report; the function's part of the message is the one the evaluation gives.
TEST_F(IntegralTest, AReportOfAnUnreadableNameNamesTheReport) {
    std::vector<std::shared_ptr<ReportTrait>> const reports = {
        std::make_shared<VolumeIntegralReport>("flux", volume(), "x3"),
        std::make_shared<VolumeAverageReport>("mean", Marker(Where::Volume, {1}), "M"),
        std::make_shared<SurfaceIntegralReport>("through", Marker(Where::Boundary, {3, 5}), "x3"),
        std::make_shared<SurfaceAverageReport>("side", Marker(Where::Boundary, {3}), "M"),
    };
    char const* const expected[] = {
        "VolumeIntegralReport 'flux': coefficient function \"x3\" not found; the closest names are \"x2\"",
        "VolumeAverageReport 'mean': coefficient function \"M\" is a matrix; reports and probes read scalar "
        "and vector functions.",
        "SurfaceIntegralReport 'through': coefficient function \"x3\" not found; the closest names are "
        "\"x2\"",
        "SurfaceAverageReport 'side': coefficient function \"M\" is a matrix; reports and probes read scalar "
        "and vector functions.",
    };
    for (std::size_t i = 0; i < reports.size(); ++i) {
        std::string const error = errorOf([&] { reports[i]->evaluate(); });
        EXPECT_EQ(error.rfind(expected[i], 0), 0u) << error;
    }
}

} // namespace

namespace {

TEST(AnalysisWithoutMesh, ReportsSayThatAMeshIsMissing) {
    std::shared_ptr<Simulation> simulation;
    printed([&] { simulation = Simulation::New("no mesh", std::nullopt, false, Verbosity::WARNING); });
    simulation->getCoefficientManager()->registerUserCff("one", std::make_shared<CffConstantScalar>(1.0));
    EXPECT_EQ(errorOf([] { evaluate_volume_report(Marker(Where::Volume, {1}), "one", false); }),
              "Volume report: the simulation has no mesh yet; load a mesh before evaluating.");
    EXPECT_EQ(errorOf([] { evaluate_surface_report(Marker(Where::Boundary, {1}), "one", true); }),
              "Surface report: the simulation has no mesh yet; load a mesh before evaluating.");
}

} // namespace

namespace {

/// Hides an engine's whole-element path: every point goes through Eval, as integration did before.
class PointByPoint : public ostrel::ScalarEngine<PointByPoint> {
public:
    explicit PointByPoint(std::shared_ptr<fem::Coefficient const> inner) : inner(std::move(inner)) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        return const_cast<fem::Coefficient&>(*inner).Eval(T, ip);
    }

private:
    std::shared_ptr<fem::Coefficient const> inner;
};

class VectorPointByPoint : public ostrel::VectorEngine<VectorPointByPoint> {
public:
    explicit VectorPointByPoint(std::shared_ptr<fem::VectorCoefficient const> inner)
        : VectorEngine(3), inner(std::move(inner)) {}
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        const_cast<fem::VectorCoefficient&>(*inner).Eval(V, T, ip);
    }

private:
    std::shared_ptr<fem::VectorCoefficient const> inner;
};

} // namespace

// Fields of grid functions integrate whole elements at a time (the map once per affine element, the field's
// values gathered once): the sums are those of the point-by-point path, bit for bit, on straight and
// curved tetrahedra and hexahedra, on one thread and on several.
TEST(IntegralWholeElements, GridFunctionFieldsGiveThePointByPointSums) {
    int const before = omp_get_max_threads();
    for (auto const type : {fem::Element::TETRAHEDRON, fem::Element::HEXAHEDRON})
        for (bool const curved : {false, true}) {
            fem::Mesh mesh = fem::Mesh::MakeCartesian3D(3, 3, 3, type, 1.0, 1.2, 0.8);
            if (curved) {
                mesh.SetCurvature(2);
                mesh.Transform([](fem::Vector const& x, fem::Vector& y) {
                    y.SetSize(3);
                    y(0) = x(0) + 0.05 * std::sin(3.0 * x(1));
                    y(1) = x(1) * (1.0 + 0.1 * x(2));
                    y(2) = x(2) + 0.04 * x(0) * x(1);
                });
            }
            fem::H1_FECollection const h1(2, 3);
            fem::FiniteElementSpace space(&mesh, &h1);
            fem::GridFunction phi(&space);
            for (int i = 0; i < phi.Size(); ++i)
                phi(i) = std::sin(0.7 * i) + 0.1 * i;
            auto const value = [&] {
                return std::make_shared<ostrel::FastGridFunctionCoefficient const>(&phi);
            };
            auto const gradient = [&] {
                return std::make_shared<ostrel::FastGradientGridFunctionCoefficient const>(&phi);
            };
            Marker const all(Where::Volume, {1}); // the box's one attribute
            for (int const threads : {1, 2, 3, 8}) {
                omp_set_num_threads(threads);
                std::string const what = std::string(type == fem::Element::TETRAHEDRON ? "tet" : "hex") +
                                         (curved ? " curved" : " straight") + " on " +
                                         std::to_string(threads);
                double const whole = volume_integral<double>(mesh, all, value, 4, false, false).Scalar();
                double const points =
                    volume_integral<double>(
                        mesh, all, [&] { return std::make_shared<PointByPoint const>(value()); }, 4, false,
                        false)
                        .Scalar();
                EXPECT_EQ(whole, points) << what;
                FixedVector const wholeGradient =
                    volume_integral<FixedVector>(mesh, all, gradient, 2, false, true).Vector();
                FixedVector const pointGradient =
                    volume_integral<FixedVector>(
                        mesh, all, [&] { return std::make_shared<VectorPointByPoint const>(gradient()); }, 2,
                        false, true)
                        .Vector();
                for (int k = 0; k < 3; ++k)
                    EXPECT_EQ(wholeGradient(k), pointGradient(k)) << what << " component " << k;
            }
        }
    omp_set_num_threads(before);
}

namespace {

/// Three fields of different spaces in one engine, a + (∂b/∂x)·c_z with a of second order, b of first
/// order and c a first-order field of three components: whole elements (each field through the fast
/// field evaluation's batch) or point by point (through its point path); NaN where a field is not covered.
class MixedFields : public ostrel::ScalarEngine<MixedFields>, public ostrel::ScalarBatchEngine {
public:
    MixedFields(fem::GridFunction const& a, fem::GridFunction const& b, fem::GridFunction const& c)
        : a(a), b(b), c(c) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        fem::Vector value, gradient, vector;
        if (!ostrel::FastFieldEvaluation::value(a, T, ip, value) ||
            !ostrel::FastFieldEvaluation::gradient(b, T, ip, gradient) ||
            !ostrel::FastFieldEvaluation::value(c, T, ip, vector))
            return std::nan("");
        return value(0) + gradient(0) * vector(2);
    }
    bool evaluateAt(ostrel::ElementPoints const& points, double* values) const override {
        auto const n = static_cast<std::size_t>(points.size());
        std::vector<double> value(n), gradient(3 * n), vector(3 * n);
        if (!ostrel::FastFieldEvaluation::values(a, points, 0, value.data()) ||
            !ostrel::FastFieldEvaluation::gradients(b, points, gradient.data()) ||
            !ostrel::FastFieldEvaluation::vectorValues(c, points, vector.data()))
            return false;
        for (std::size_t q = 0; q < n; ++q)
            values[q] = value[q] + gradient[3 * q] * vector[3 * q + 2];
        return true;
    }

private:
    fem::GridFunction const& a;
    fem::GridFunction const& b;
    fem::GridFunction const& c;
};

/// The same integrand through the library's own evaluation of the fields (none of the fast paths).
class LibraryFields : public ostrel::ScalarEngine<LibraryFields> {
public:
    LibraryFields(fem::GridFunction const& a, fem::GridFunction const& b, fem::GridFunction const& c)
        : a(a), b(b), c(c) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        fem::Vector gradient, vector;
        b.GetGradient(T, gradient);
        c.GetVectorValue(T, ip, vector);
        return a.GetValue(T, ip) + gradient(0) * vector(2);
    }

private:
    fem::GridFunction const& a;
    fem::GridFunction const& b;
    fem::GridFunction const& c;
};

void fill(fem::GridFunction& f, double shift) {
    for (int i = 0; i < f.Size(); ++i)
        f(i) = std::sin(0.7 * i + shift) + 0.1 * i;
}

/// The sums of the element transformations' own path (each element's transformation filled by the mesh,
/// each point through Eval), which the volume integral must give bit for bit.
template <class F>
std::pair<double, double> transformationSums(fem::Mesh const& mesh, Marker const& marker, F&& makeEngine,
                                             int order, bool complement) {
    using Partial = std::pair<double, double>;
    return ostrel::Threads::reduce_cells<Partial>(
        mesh, marker, makeEngine,
        [&](auto const& engine, fem::IsoparametricTransformation& T, Partial& partial) {
            analysis_detail::integrate_element(*engine, T, order, partial.first, partial.second);
        },
        ostrel::Threads::Sum{}, complement, Partial{0.0, 0.0});
}

} // namespace

// The volume integral maps a straight tetrahedron from its vertices or first-order nodes, keeps one rule
// per geometry and weight order, and asks the marker once per attribute: on every kind of geometry, for
// every kind of marker, with engines with and without a whole-element path, its sums are those of the
// element transformations, bit for bit, on one thread and on several.
TEST(IntegralWholeElements, EveryGeometryAndMarkerGivesTheTransformationsSums) {
    enum class Geometry { Vertices, NodesAtVertices, MovedNodes, Curved };
    struct Case {
        Geometry geometry;
        fem::Element::Type type;
        int curvedOrder; // of the mesh's geometry nodes (0: the vertex array)
    };
    Case const cases[] = {
        {Geometry::Vertices, fem::Element::TETRAHEDRON, 0},
        {Geometry::NodesAtVertices, fem::Element::TETRAHEDRON, 1},
        {Geometry::MovedNodes, fem::Element::TETRAHEDRON, 1},
        {Geometry::Curved, fem::Element::TETRAHEDRON, 2},
        {Geometry::Vertices, fem::Element::HEXAHEDRON, 0},
        {Geometry::Curved, fem::Element::HEXAHEDRON, 2},
    };
    struct Selection {
        char const* name;
        Marker marker;
        bool complement;
    };
    // Attributes 1..3 by element; attribute 9 on a few elements without the mesh's list knowing it.
    Selection const selections[] = {
        {"{1, 2, 3}", Marker(Where::Volume, {1, 2, 3}), false},
        {"{2}", Marker(Where::Volume, {2}), false},
        {"not {2}", Marker(Where::Volume, {2}), true},
        {"{1, 9}", Marker(Where::Volume, {1, 9}), false},
        {"not {1, 9}", Marker(Where::Volume, {1, 9}), true},
        {"{}", Marker(Where::Volume, std::vector<int>{}), false},
    };
    int const before = omp_get_max_threads();
    std::int64_t const work = ostrel::Threads::set_min_work_per_thread(1);
    for (Case const& c : cases) {
        fem::Mesh mesh = fem::Mesh::MakeCartesian3D(3, 3, 3, c.type, 1.0, 1.2, 0.8);
        for (int e = 0; e < mesh.GetNE(); ++e)
            mesh.SetAttribute(e, 1 + e % 3);
        mesh.SetAttributes();
        for (int e = 5; e < mesh.GetNE(); e += 17)
            mesh.SetAttribute(e, 9);
        auto const bend = [](fem::Vector const& x, fem::Vector& y) {
            y.SetSize(3);
            y(0) = x(0) + 0.05 * std::sin(3.0 * x(1));
            y(1) = x(1) * (1.0 + 0.1 * x(2));
            y(2) = x(2) + 0.04 * x(0) * x(1);
        };
        if (c.geometry == Geometry::NodesAtVertices) mesh.SetCurvature(1);
        if (c.geometry == Geometry::MovedNodes) {
            // First-order nodes of their own: the bent vertices, while the vertex array stays straight.
            std::vector<std::vector<double>> nodes(static_cast<std::size_t>(mesh.GetNE()));
            fem::Vector x(3), y;
            for (int e = 0; e < mesh.GetNE(); ++e) {
                fem::Array<int> vertices;
                mesh.GetElementVertices(e, vertices);
                for (int k = 0; k < vertices.Size(); ++k) {
                    for (int r = 0; r < 3; ++r)
                        x(r) = mesh.GetVertex(vertices[k])[r];
                    bend(x, y);
                    nodes[static_cast<std::size_t>(e)].insert(nodes[static_cast<std::size_t>(e)].end(),
                                                              {y(0), y(1), y(2)});
                }
            }
            mesh.SetElementNodes(1, nodes);
        }
        if (c.geometry == Geometry::Curved) {
            mesh.SetCurvature(2);
            mesh.Transform(bend);
        }
        std::string const shape = std::string(c.type == fem::Element::TETRAHEDRON ? "tet" : "hex") +
                                  " geometry " + std::to_string(static_cast<int>(c.geometry));
        ASSERT_EQ(mesh.GetCurvedOrder(), c.curvedOrder) << shape;
        fem::H1_FECollection const h1(1, 3);
        fem::FiniteElementSpace space(&mesh, &h1);
        fem::GridFunction phi(&space);
        for (int i = 0; i < phi.Size(); ++i)
            phi(i) = std::sin(0.7 * i) + 0.1 * i;
        auto const value = [&] { return std::make_shared<ostrel::FastGridFunctionCoefficient const>(&phi); };
        auto const constant = [] { return std::make_shared<CffConstantScalar::CffEngine const>(2.5); };
        fem::H1_FECollection const h2(2, 3);
        fem::FiniteElementSpace space2(&mesh, &h2);
        fem::FiniteElementSpace vectors(&mesh, &h1, 3);
        fem::GridFunction second(&space2), vector(&vectors);
        fill(second, 0.3);
        fill(vector, 1.1);
        auto const mixed = [&] { return std::make_shared<MixedFields const>(second, phi, vector); };
        auto const pointwise = [&] { return std::make_shared<PointByPoint const>(value()); };
        for (Selection const& s : selections)
            for (int const threads : {1, 2, 3, 8}) {
                omp_set_num_threads(threads);
                std::string const what = shape + " marker " + s.name + " on " + std::to_string(threads);
                for (int const order : {0, 3}) {
                    auto const [integral, measure] =
                        transformationSums(mesh, s.marker, value, order, s.complement);
                    EXPECT_EQ(
                        volume_integral<double>(mesh, s.marker, value, order, s.complement, false).Scalar(),
                        integral)
                        << what << " order " << order;
                    EXPECT_EQ(volume_integral<double>(mesh, s.marker, pointwise, order, s.complement, false)
                                  .Scalar(),
                              integral)
                        << what << " point by point, order " << order;
                    EXPECT_EQ(
                        volume_integral<double>(mesh, s.marker, mixed, order, s.complement, false).Scalar(),
                        transformationSums(mesh, s.marker, mixed, order, s.complement).first)
                        << what << " three fields, order " << order;
                    Value const average =
                        volume_integral<double>(mesh, s.marker, value, order, s.complement, true);
                    if (measure > 0.0)
                        EXPECT_EQ(average.Scalar(), integral / measure)
                            << what << " average, order " << order;
                    else
                        EXPECT_EQ(average.getStatus(), ValueStatus::Error) << what;
                }
                auto const [integral, measure] =
                    transformationSums(mesh, s.marker, constant, 0, s.complement);
                EXPECT_EQ(volume_integral<double>(mesh, s.marker, constant, 0, s.complement, false).Scalar(),
                          integral)
                    << what << " constant";
                // The measure itself: the selected elements' volumes.
                double volume = 0.0;
                for (int e = 0; e < mesh.GetNE(); ++e)
                    if (s.marker.contains(mesh.GetAttribute(e)) != s.complement)
                        volume += mesh.GetElementVolume(e);
                EXPECT_NEAR(measure, volume, 1e-13) << what;
                EXPECT_NEAR(integral, 2.5 * volume, 1e-13) << what;
            }
    }
    ostrel::Threads::set_min_work_per_thread(work);
    omp_set_num_threads(before);
}

// The fields' element values are read through their spaces' numbering as it stands: after the mesh's
// elements are put in another order (the same number of dofs, numbered anew) or refined, and the spaces
// updated, the integrals are again those of the element transformations, the same on any number of threads.
TEST(IntegralWholeElements, RefinedSpacesGiveTheTransformationsSumsAgain) {
    for (bool const nodes : {false, true}) {
        fem::Mesh mesh = fem::Mesh::MakeCartesian3D(2, 2, 2, fem::Element::TETRAHEDRON, 1.0, 1.2, 0.8);
        if (nodes) mesh.SetCurvature(1);
        fem::H1_FECollection const h1(1, 3), h2(2, 3);
        fem::FiniteElementSpace space1(&mesh, &h1), space2(&mesh, &h2), vectors(&mesh, &h1, 3);
        fem::GridFunction first(&space1), second(&space2), vector(&vectors);
        auto const mixed = [&] { return std::make_shared<MixedFields const>(second, first, vector); };
        Marker const all(Where::Volume, {1});
        for (int const round : {0, 1, 2}) {
            std::string const what =
                std::string(nodes ? "nodes" : "vertices") + " round " + std::to_string(round);
            if (round > 0) {
                if (round == 1) {
                    fem::Array<int> reversed(mesh.GetNE());
                    for (int e = 0; e < mesh.GetNE(); ++e)
                        reversed[e] = mesh.GetNE() - 1 - e;
                    mesh.ReorderElements(reversed);
                } else {
                    mesh.UniformRefinement();
                }
                for (fem::FiniteElementSpace* space : {&space1, &space2, &vectors})
                    space->Update();
                for (fem::GridFunction* f : {&first, &second, &vector})
                    f->Update();
            }
            fill(first, 0.1 * round);
            fill(second, 0.3 + round);
            fill(vector, 1.1 - round);
            double const whole = volume_integral<double>(mesh, all, mixed, 2, false, false).Scalar();
            EXPECT_TRUE(std::isfinite(whole)) << what;
            EXPECT_EQ(whole, transformationSums(mesh, all, mixed, 2, false).first) << what;
            // Every thread reads the renumbered spaces afresh, on any number of threads.
            int const before = omp_get_max_threads();
            std::int64_t const work = ostrel::Threads::set_min_work_per_thread(1);
            for (int const threads : {2, 3, 8}) {
                omp_set_num_threads(threads);
                EXPECT_EQ(volume_integral<double>(mesh, all, mixed, 2, false, false).Scalar(), whole)
                    << what << " on " << threads;
            }
            ostrel::Threads::set_min_work_per_thread(work);
            omp_set_num_threads(before);
            double const library =
                transformationSums(
                    mesh, all, [&] { return std::make_shared<LibraryFields const>(second, first, vector); },
                    2, false)
                    .first;
            EXPECT_NEAR(whole, library, 1e-12 * std::abs(library)) << what;
        }
    }
}

// Attribute numbers far apart (Gmsh physical tags may be any positive int) are looked up, not tabulated
// by number: the selection still answers as the marker does, for listed, unlisted and negative numbers.
TEST(AttributeSelectionTest, FarApartAttributesAnswerAsTheMarker) {
    int const huge = 2000000000;
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(2, 1, 1, fem::Element::TETRAHEDRON, 1.0, 1.0, 1.0);
    for (int e = 0; e < mesh.GetNE(); ++e)
        mesh.SetAttribute(e, e % 2 == 0 ? 1 : huge);
    mesh.SetAttributes();
    for (bool const complement : {false, true})
        for (Marker const& marker : {Marker(Where::Volume, {huge}), Marker(Where::Volume, {1, 7})}) {
            AttributeSelection const selection(mesh, marker, complement);
            for (int const a : {1, huge, 7, huge - 1, 0, -3})
                EXPECT_EQ(selection.selected(a), static_cast<bool>(marker.contains(a)) != complement)
                    << "attribute " << a << (complement ? " (complement)" : "");
        }
}

// The rule of each element is its transformation's weight order plus the coefficient's, where an element's
// effective weight order (the mesh's cache) takes the place of the transformation's on a mesh with nodes.
// Nodes of first order give every element its transformation's weight order, so the cache is used only for
// nodes of order 2 and more; the rules are those the cache gives, element by element, on every geometry.
TEST(IntegralRules, FirstOrderNodesGiveTheCachedEffectiveOrder) {
    enum class Nodes { None, AtVertices, Moved, Second, SecondStraight };
    for (auto const type : {fem::Element::TETRAHEDRON, fem::Element::HEXAHEDRON, fem::Element::WEDGE})
        for (auto const nodes :
             {Nodes::None, Nodes::AtVertices, Nodes::Moved, Nodes::Second, Nodes::SecondStraight}) {
            fem::Mesh mesh = fem::Mesh::MakeCartesian3D(2, 2, 2, type, 1.0, 1.2, 0.8);
            auto const bend = [](fem::Vector const& x, fem::Vector& y) {
                y.SetSize(3);
                y(0) = x(0) + 0.05 * std::sin(3.0 * x(1));
                y(1) = x(1) * (1.0 + 0.1 * x(2));
                y(2) = x(2) + 0.04 * x(0) * x(1);
            };
            if (nodes == Nodes::AtVertices || nodes == Nodes::Moved) mesh.SetCurvature(1);
            if (nodes == Nodes::Moved) mesh.Transform(bend);
            if (nodes == Nodes::Second || nodes == Nodes::SecondStraight) mesh.SetCurvature(2);
            if (nodes == Nodes::Second) mesh.Transform(bend);
            std::string const what =
                std::to_string(static_cast<int>(type)) + " nodes " + std::to_string(static_cast<int>(nodes));
            EXPECT_EQ(analysis_detail::curved_nodes(mesh),
                      nodes == Nodes::Second || nodes == Nodes::SecondStraight)
                << what;
            for (int e = 0; e < mesh.GetNE(); ++e) {
                fem::IsoparametricTransformation T;
                mesh.GetElementTransformation(e, &T);
                int const orderW = mesh.GetNodes() ? ostrel::cachedEffectiveOrderW(mesh, e) : T.OrderW();
                for (int const order : {0, 2, 5})
                    EXPECT_EQ(&analysis_detail::integration_rule(T, order),
                              &fem::IntRules.Get(T.GetGeometryType(), orderW + order))
                        << what << " element " << e << " order " << order;
            }
        }
}

namespace {

/// exp(36 x) (1 + 0.3 sin(17 y z)): values over fifteen orders of magnitude, so that any other order of
/// the sums changes the last bits. Elements whose number is a multiple of `slowEvery` wait a little before
/// they are evaluated, so that the threads finish their blocks out of turn; element `failing` throws.
class SteepAndUneven : public ostrel::ScalarEngine<SteepAndUneven> {
public:
    SteepAndUneven(int slowEvery, int failing) : slowEvery(slowEvery), failing(failing) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        if (T.ElementNo == failing)
            throw std::runtime_error("element " + std::to_string(failing) + " failed");
        if (slowEvery > 0 && T.ElementNo % slowEvery == 0 && ip.index == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        double x[3];
        fem::Vector p(x, 3);
        T.Transform(ip, p);
        return std::exp(36.0 * x[0]) * (1.0 + 0.3 * std::sin(17.0 * x[1] * x[2]));
    }

private:
    int slowEvery;
    int failing;
};

} // namespace

// Whichever thread takes a block and whenever it finishes it, the blocks are folded in their own order: the
// integral and the average are those of the fixed-order loop over the same blocks (one thread per block in
// turn), bit for bit, on one thread and on several, with some blocks much slower than others.
TEST(IntegralWholeElements, BlocksFinishedOutOfTurnAreFoldedInTheirOwnOrder) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(10, 10, 10, fem::Element::TETRAHEDRON, 1.0, 1.0, 1.0);
    Marker const all(Where::Volume, {1});
    int const before = omp_get_max_threads();
    std::int64_t const work = ostrel::Threads::set_min_work_per_thread(1);
    for (int const slowEvery : {0, 13, 97}) {
        auto const engine = [slowEvery] { return std::make_shared<SteepAndUneven const>(slowEvery, -1); };
        omp_set_num_threads(1);
        auto const [integral, measure] = transformationSums(mesh, all, engine, 2, false);
        for (int const threads : {1, 2, 3, 8}) {
            omp_set_num_threads(threads);
            std::string const what =
                "slow every " + std::to_string(slowEvery) + " on " + std::to_string(threads);
            EXPECT_EQ(volume_integral<double>(mesh, all, engine, 2, false, false).Scalar(), integral) << what;
            EXPECT_EQ(volume_integral<double>(mesh, all, engine, 2, false, true).Scalar(), integral / measure)
                << what;
        }
    }
    // An element that fails stops the loop and its message reaches the caller; the next loop runs in full.
    for (int const threads : {1, 3, 8}) {
        omp_set_num_threads(threads);
        auto const failing = [] { return std::make_shared<SteepAndUneven const>(0, 4321); };
        try {
            volume_integral<double>(mesh, all, failing, 2, false, false);
            ADD_FAILURE() << "no error on " << threads << " threads";
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "element 4321 failed") << threads;
        }
        auto const one = [] { return std::make_shared<CffConstantScalar::CffEngine const>(1.0); };
        EXPECT_NEAR(volume_integral<double>(mesh, all, one, 0, false, false).Scalar(), 1.0, 1e-13) << threads;
    }
    ostrel::Threads::set_min_work_per_thread(work);
    omp_set_num_threads(before);
}

// With a recorder installed on the calling thread, an evaluation on several threads tells where its time
// went, stage by stage in their order; the integral is the same with and without one.
TEST(IntegralWholeElements, AnEvaluationRecordsItsStagesOnTheCallingThread) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(6, 6, 6, fem::Element::TETRAHEDRON, 1.0, 1.0, 1.0);
    Marker const all(Where::Volume, {1});
    auto const engine = [] { return std::make_shared<SteepAndUneven const>(0, -1); };
    int const before = omp_get_max_threads();
    std::int64_t const work = ostrel::Threads::set_min_work_per_thread(1);
    for (int const threads : {1, 3}) {
        omp_set_num_threads(threads);
        double const plain = volume_integral<double>(mesh, all, engine, 2, false, false).Scalar();
        fem::StageTimes stages;
        EXPECT_EQ(volume_integral<double>(mesh, all, engine, 2, false, false).Scalar(), plain);
        std::vector<std::string> names;
        for (auto const& stage : stages.Stages()) {
            names.push_back(stage.name);
            EXPECT_GE(stage.wall, 0.0) << stage.name;
        }
        EXPECT_EQ(names, (std::vector<std::string>{"report: engines", "report: team start", "report: blocks",
                                                   "report: wait for the team", "report: fold"}))
            << threads;
    }
    ostrel::Threads::set_min_work_per_thread(work);
    omp_set_num_threads(before);
}
