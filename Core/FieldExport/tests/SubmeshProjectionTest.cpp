/*
 * GoogleTest cases that check how named functions become grid functions on a body's sub-mesh or on
 * the whole mesh. The fixture cuts one body out of a small strip, builds lazily filled projection
 * spaces on it and hands both to the projection, which registers its results with a ParaView
 * collection and leaves their ownership in a vector. The tests then read the fields back through
 * the collection and compare them with formulas, with a slower reference projection or with the
 * bytes of a written file. Fields point into the spaces and the spaces into the sub-mesh, so a
 * test calls prepare, or loads a mesh itself, before it projects.
 */
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/FieldExport/FieldExportData.hpp"
#include "Core/FieldExport/SubmeshProjection.hpp"
#include "Core/FieldExport/tests/FieldExportTestSupport.hpp"
#include "Fem/fem/datacollection.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/mesh/submesh.hpp"
#include "Core/Machine/Threads.hpp"

#include <gmock/gmock.h>

#include <omp.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <set>

namespace fieldexport_test {
namespace {

using ostrel::FieldExport::projectField;
using ostrel::FieldExport::ProjectionSpaces;
using testing::HasSubstr;

/// Body 2 of a strip whose cells alternate between attributes 1 and 2, so that sub-mesh and parent
/// element numbers differ; spaces of the given order on its sub-mesh.
class SubmeshProjectionTest : public FieldExportTest {
protected:
    // Steps depend on each other: the body exists only after load, its sub-mesh only after
    // updateSubMesh, and the curvature has to be final before the spaces and the collection are
    // built on that mesh. The spaces start empty, which the sharing test relies on.
    void prepare(int order) {
        load(strip(4, true, [](int cell) { return 1 + cell % 2; }));
        registerAnalyticFields();
        body = exporter().getBodies().at(1);
        ASSERT_EQ(body->attribute, 2);
        body->updateSubMesh(*simulation->getMesh()); // the exporter cuts it at its first save
        body->subMesh->EnsureNodes();
        // At order 1 the nodes made by EnsureNodes are kept; a higher order gives the sub-mesh
        // geometry the same order as the fields.
        if (order >= 2) body->subMesh->SetCurvature(order, false, -1, 1, 1);
        spaces.emplace(*body->subMesh, order);
        collection.emplace("projection", body->subMesh.get());
    }

    /// Projects and returns the names registered with the collection, in order.
    std::vector<std::string> project(const std::string& name) {
        // Results accumulate: the list returned holds whatever earlier calls registered with the
        // same collection too. A test that compares the exact names has to start from a new
        // collection.
        projectField(functions(), *body->subMesh, *spaces, name, *collection, fields);
        std::vector<std::string> names;
        for (const auto& [field, gf] : collection->GetFieldMap())
            names.push_back(field);
        return names;
    }

    // Dereferences the lookup directly, so the name must already have been projected into the
    // current collection.
    const fem::GridFunction& field(const std::string& name) const { return *collection->GetField(name); }

    /// Compares a field with the formula at points spread over every sub-mesh element.
    void expectValues(const std::string& name,
                      const std::function<std::vector<double>(const Point&)>& exact) {
        const fem::SubMesh& mesh = *body->subMesh;
        // The points of a quadrature rule are in general not the nodes of the space, so the
        // comparison exercises the interpolation and not just the stored values.
        const fem::IntegrationRule& points = fem::IntRules.Get(fem::Geometry::TETRAHEDRON, 4);
        for (int e = 0; e < mesh.GetNE(); ++e) {
            fem::IsoparametricTransformation T;
            mesh.GetElementTransformation(e, &T);
            for (int q = 0; q < points.GetNPoints(); ++q) {
                const fem::IntegrationPoint& ip = points.IntPoint(q);
                T.SetIntPoint(&ip);
                fem::Vector value;
                field(name).GetVectorValue(e, ip, value);
                // The formula receives the physical position of the point, while the field is read
                // at the same point by sub-mesh element number and reference coordinates.
                const std::vector<double> expected = exact(physical(T, ip));
                // Checking the size first keeps the index into expected within range below and
                // catches a field with the wrong number of components.
                ASSERT_EQ(value.Size(), static_cast<int>(expected.size())) << name;
                for (int c = 0; c < value.Size(); ++c)
                    EXPECT_NEAR(value(c), expected[static_cast<std::size_t>(c)], 1e-13)
                        << name << " component " << c << " in element " << e;
            }
        }
    }

    // Members are destroyed in reverse order of declaration: the grid functions go first, then the
    // collection, then the spaces they refer to, and this handle on the body last.
    std::shared_ptr<FieldExportData> body;
    std::optional<ProjectionSpaces> spaces;
    std::optional<fem::ParaViewDataCollection> collection;
    // Owns the projected grid functions; the collection hands out plain pointers to them, so
    // clearing this vector makes the entries of the current collection unusable.
    std::vector<std::unique_ptr<fem::GridFunction>> fields;
};

// Works through a table with one row per requested name: the names that must be registered and the
// space they must live in. Spaces are compared by address, so an equal but separately built space
// would fail.
TEST_F(SubmeshProjectionTest, EachKindAndSupportGoesToItsSpace) {
    prepare(2);
    functions().registerUserCff("DiscontinuousScalar", std::make_shared<TestScalar>(
                                                           "DiscontinuousScalar", FieldSupport::Discontinuous,
                                                           [](auto&, auto&) { return 1.0; }));
    functions().registerUserCff(
        "Time", std::make_shared<TestScalar>("Time", FieldSupport::Global, [](auto&, auto&) { return 4.0; }));
    functions().registerUserCff("DiscontinuousVector", std::make_shared<TestVector>(
                                                           "DiscontinuousVector", FieldSupport::Discontinuous,
                                                           [](const Point& x) { return x; }));
    functions().registerUserCff(
        "DiscontinuousTensor",
        std::make_shared<TestMatrix>("DiscontinuousTensor", FieldSupport::Discontinuous));
    functions().registerUserCff("H", std::make_shared<TestComplex>("H", FieldSupport::Discontinuous));

    const struct {
        std::string name;
        std::vector<std::string> written;
        const fem::FiniteElementSpace* space;
    } cases[] = {
        {"Time", {"Time"}, &spaces->constantScalar()},
        {"Cell", {"Cell"}, &spaces->constantScalar()},
        {"Linear", {"Linear"}, &spaces->continuousScalar()},
        {"DiscontinuousScalar", {"DiscontinuousScalar"}, &spaces->discontinuousScalar()},
        {"Field", {"Field"}, &spaces->continuousVector()},
        {"DiscontinuousVector", {"DiscontinuousVector"}, &spaces->discontinuousVector()},
        {"Tensor", {"Tensor"}, &spaces->continuousTensor()},
        {"DiscontinuousTensor", {"DiscontinuousTensor"}, &spaces->discontinuousTensor()},
        {"E", {"E-Real", "E-Imag"}, &spaces->continuousVector()},
        {"H", {"H-Real", "H-Imag"}, &spaces->discontinuousVector()},
        {"H-Imag", {"H-Imag"}, &spaces->continuousVector()}, // a half asked for alone is always continuous
    };
    for (const auto& c : cases) {
        // A new collection for each row keeps earlier names out of the result. Without it the row
        // for H would also return Time, Cell and the others. It is replaced before the old grid
        // functions are released.
        collection.emplace("projection", body->subMesh.get());
        fields.clear();
        EXPECT_EQ(project(c.name), c.written) << c.name;
        for (const auto& name : c.written)
            EXPECT_EQ(field(name).FESpace(), c.space) << name;
    }
    // The last row leaves H-Imag in the collection. It has three components per node, hence three
    // times the scalar node count.
    EXPECT_EQ(field("H-Imag").Size(), 3 * spaces->continuousVector().GetNDofs());
}

// Each refused request must throw a runtime_error with exactly the listed text and leave nothing
// behind. The complex function is split before the check, so its message names the real half,
// CellComplex-Real, and not the name asked for.
TEST_F(SubmeshProjectionTest, UnknownNamesAndUnsupportedSupportsAreRefusedByName) {
    prepare(1);
    functions().registerUserCff("CellVector", std::make_shared<TestVector>("CellVector", FieldSupport::Cell,
                                                                           [](const Point& x) { return x; }));
    functions().registerUserCff("GlobalTensor",
                                std::make_shared<TestMatrix>("GlobalTensor", FieldSupport::Global));
    functions().registerUserCff("CellComplex",
                                std::make_shared<TestComplex>("CellComplex", FieldSupport::Cell));
    const struct {
        std::string name, message;
    } cases[] = {
        {"Nothing", "Cff: \"Nothing\" not found in CffManager."},
        {"CellVector", "Local function only supported for scalar values: CellVector"},
        {"GlobalTensor", "Local function only supported for scalar values: GlobalTensor"},
        {"CellComplex", "ComplexVector field support not supported: CellComplex-Real"},
    };
    for (const auto& c : cases) {
        try {
            project(c.name);
            // Reached only when no exception was thrown, which would otherwise pass unnoticed.
            ADD_FAILURE() << c.name << " was projected";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message.c_str());
        }
    }
    // Checked once after the loop: the four failed requests share one collection, so a partial
    // registration by one of them would still show here.
    EXPECT_TRUE(collection->GetFieldMap().empty());
    EXPECT_TRUE(fields.empty());
}

// The formulas for Field, Tensor and E are linear in the position, so a second-order space
// represents them without interpolation error and the comparison needs only a round-off tolerance.
TEST_F(SubmeshProjectionTest, ValuesEqualTheFunctionsEvaluatedOnTheParentElements) {
    prepare(2);
    for (const char* name : {"Quadratic", "Linear", "Field", "Tensor", "E", "Cell"})
        project(name);
    expectValues("Quadratic", [](const Point& x) { return std::vector<double>{quadratic(x)}; });
    expectValues("Field", [](const Point& x) { return std::vector<double>{x[1], x[2], x[0]}; });
    // xx, yy, zz, yz, xz, xy of [[x, 1, 2], [3, y, 4], [5, 6, z]]: the lower triangle is not read.
    expectValues("Tensor", [](const Point& x) { return std::vector<double>{x[0], x[1], x[2], 4, 2, 1}; });
    expectValues("E-Real", [](const Point& x) { return std::vector<double>{x[0], x[1], x[2]}; });
    expectValues("E-Imag", [](const Point& x) { return std::vector<double>{x[2], -x[0], 1}; });
    // The engine saw the parent element of each sub-mesh element.
    const fem::Array<int>& parents = body->subMesh->GetParentElementIDMap();
    // The constant space stores one value per element, so entry e belongs to sub-mesh element e.
    // The expected value is the parent's number, which differs from e because the bodies alternate
    // along the strip.
    for (int e = 0; e < body->subMesh->GetNE(); ++e)
        EXPECT_EQ(field("Cell")(e), parents[e]);
}

// The function returns the element number although it is declared continuous, so elements that
// meet at a node offer different values there. One must win in a reproducible way, whatever order
// the elements are evaluated in.
TEST_F(SubmeshProjectionTest, SharedNodesKeepTheValueOfTheHighestElement) {
    prepare(1);
    functions().registerUserCff(
        "Jump", std::make_shared<TestScalar>("Jump", FieldSupport::Continuous, [](auto& T, auto&) {
            return static_cast<double>(T.ElementNo);
        }));
    project("Jump");
    const fem::SubMesh& mesh = *body->subMesh;
    std::vector<int> highest(static_cast<std::size_t>(mesh.GetNV()), -1);
    // Elements are visited in ascending order and each overwrites its vertices, so the last write
    // is that of the highest one. A vertex shared by sub-mesh elements 2 and 5 ends up with the
    // parent number of element 5.
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::Array<int> vertices;
        mesh.GetElementVertices(e, vertices);
        for (int v : vertices)
            highest[static_cast<std::size_t>(v)] = mesh.GetParentElementIDMap()[e];
    }
    std::set<double> distinct;
    for (int v = 0; v < mesh.GetNV(); ++v) {
        // At first order the nodes are the vertices, so entry v of the field can be compared with
        // vertex v directly.
        EXPECT_EQ(field("Jump")(v), highest[static_cast<std::size_t>(v)]) << "vertex " << v;
        distinct.insert(field("Jump")(v));
    }
    // Guards against a vacuous pass: with a single value everywhere the rule about shared nodes
    // would not be tested.
    EXPECT_GT(distinct.size(), 1u);
}

// Follows the count of built spaces: none after prepare, one after Linear, still one after
// Quadratic, two after Field, and still two after E, whose halves both use the vector space of
// Field.
TEST_F(SubmeshProjectionTest, FieldsOfOneShapeShareOneSpaceBuiltWhenFirstNeeded) {
    prepare(2);
    EXPECT_EQ(spaces->built(), 0);
    project("Linear");
    project("Quadratic");
    EXPECT_EQ(spaces->built(), 1);
    EXPECT_EQ(field("Linear").FESpace(), field("Quadratic").FESpace());
    project("Field");
    project("E");
    EXPECT_EQ(spaces->built(), 2);
    for (const char* name : {"E-Real", "E-Imag"})
        EXPECT_EQ(field(name).FESpace(), field("Field").FESpace()) << name;
}

/// A function of the whole mesh evaluated on a sub-mesh element through its parent element: the
/// plain form of what the exporter's engines do.
template <class Base, class Wrapped>
class OnParent : public Base {
public:
    // The trailing sizes go to the coefficient base: none for a scalar, 3 for a vector, 6 for the
    // packed tensor.
    template <class... Size>
    OnParent(std::shared_ptr<Wrapped const> wrapped, const fem::SubMesh& mesh, Size... size)
        : Base(size...), wrapped(std::move(wrapped)), mesh(mesh) {}

    // Returns a reference to the member P, which the next call overwrites. One object therefore
    // cannot serve two threads at once, and the tests give project_elements a factory that makes
    // new objects instead of a finished one.
    fem::IsoparametricTransformation& parent(fem::ElementTransformation& T,
                                             const fem::IntegrationPoint& ip) const {
        // T carries the sub-mesh element number; the map turns it into the parent's. The reference
        // point is passed on unchanged, which is right as long as both elements list their
        // vertices in the same order.
        mesh.GetParent()->GetElementTransformation(mesh.GetParentElementIDMap()[T.ElementNo], &P);
        P.SetIntPoint(&ip);
        return P;
    }
    // Eval is not a const method in the coefficient classes, while the export functions hand out
    // engines as pointers to const, hence the cast.
    Wrapped& engine() const { return const_cast<Wrapped&>(*wrapped); }

private:
    std::shared_ptr<Wrapped const> wrapped;
    // Held by reference, so the sub-mesh must outlive the coefficient.
    const fem::SubMesh& mesh;
    mutable fem::IsoparametricTransformation P;
};

class ScalarOnParent : public OnParent<fem::Coefficient, fem::Coefficient> {
public:
    using OnParent::OnParent;
    double Eval(fem::ElementTransformation& T, const fem::IntegrationPoint& ip) override {
        return engine().Eval(parent(T, ip), ip);
    }
};

class VectorOnParent : public OnParent<fem::VectorCoefficient, fem::VectorCoefficient> {
public:
    using OnParent::OnParent;
    void Eval(fem::Vector& V, fem::ElementTransformation& T, const fem::IntegrationPoint& ip) override {
        engine().Eval(V, parent(T, ip), ip);
    }
};

// Presents a 3 by 3 matrix function as a six-component vector, the form in which the tensor space
// stores it.
class TensorOnParent : public OnParent<fem::VectorCoefficient, fem::MatrixCoefficient> {
public:
    using OnParent::OnParent;
    void Eval(fem::Vector& V, fem::ElementTransformation& T, const fem::IntegrationPoint& ip) override {
        fem::DenseMatrix M(3, 3);
        engine().Eval(M, parent(T, ip), ip);
        V.SetSize(6);
        // The order must match the projection's: the three diagonal entries, then (1,2), (0,2) and
        // (0,1). A different order would still compile and give six values, but in the wrong
        // components.
        const double upper[6] = {M(0, 0), M(1, 1), M(2, 2), M(1, 2), M(0, 2), M(0, 1)};
        for (int c = 0; c < 6; ++c)
            V(c) = upper[c];
    }
};

// The exporter projects into one flat array and writes it in element order; the general helper that
// keeps one array per element, written element by element, must give the same values bit for bit, also
// where the elements disagree at shared nodes, whatever the number of threads.
TEST_F(SubmeshProjectionTest, ValuesEqualTheElementByElementProjectionOnEveryThreadCount) {
    prepare(2);
    functions().registerUserCff(
        "Jump", std::make_shared<TestScalar>("Jump", FieldSupport::Continuous, [](auto& T, auto& ip) {
            // The added term makes neighbours disagree at shared nodes: parent elements 1 and 3
            // differ there by 0.5. A wrong write order therefore changes the result.
            return quadratic(physical(T, ip)) + 0.25 * T.ElementNo;
        }));
    const fem::SubMesh& mesh = *body->subMesh;
    // The OpenMP setting stays in force after the test that changes it, so the old count is kept
    // to be put back at the end.
    const int threadsBefore = omp_get_max_threads();
    for (const int threads : {1, 3}) {
        omp_set_num_threads(threads);
        collection.emplace("projection", body->subMesh.get());
        fields.clear();
        for (const char* name : {"Jump", "Cell", "Field", "Tensor"}) {
            project(name);
            const fem::GridFunction& ours = field(name);
            const fem::FiniteElementSpace& space = *ours.FESpace();
            fem::Vector expected(ours.Size());
            expected = 0.0;
            // The number of components tells which kind of function the name stands for: 1 is a
            // scalar, 3 a vector, and the remaining case is the tensor with 6.
            if (space.GetVDim() == 1) {
                const auto function = functions().getCffScalar(name);
                ostrel::project_elements(space, [&] {
                    return std::make_shared<ScalarOnParent>(function->getEngine(), mesh);
                }).writeInto(expected);
            } else if (space.GetVDim() == 3) {
                const auto function = functions().getCffVector(name);
                ostrel::project_elements(space, [&] {
                    return std::make_shared<VectorOnParent>(function->getEngine(), mesh, 3);
                }).writeInto(expected);
            } else {
                const auto function = functions().getCffMatrix(name);
                ostrel::project_elements(space, [&] {
                    return std::make_shared<TensorOnParent>(function->getEngine(), mesh, 6);
                }).writeInto(expected);
            }
            // Compared for equality and not within a tolerance, since both ways are to perform the
            // same arithmetic and keep the same element at shared nodes.
            for (int k = 0; k < ours.Size(); ++k)
                ASSERT_EQ(ours(k), expected(k)) << name << " with " << threads << " threads, entry " << k;
        }
    }
    omp_set_num_threads(threadsBefore);
}

/// A grid function as an export field: the fast engine itself, or an engine that evaluates it the same
/// way without being one (so that the projection takes its general path).
class GridFunctionField : public CffScalarVariableTrait {
public:
    // Keeps a reference to gf, so the grid function must be alive whenever an engine is requested
    // or evaluated.
    GridFunctionField(std::string name, const fem::GridFunction& gf, bool disguised)
        : name(std::move(name)), gf(gf), disguised(disguised) {}
    std::string_view getName() const override { return name; }
    FieldSupport getFieldSupport() const override { return FieldSupport::Continuous; }
    // Makes a new engine on each call, which is why the count of evaluated elements is static and
    // not kept in an engine.
    std::shared_ptr<fem::Coefficient const> getEngine() const override {
        if (disguised) return std::make_shared<Disguised>(gf);
        return std::make_shared<Counted>(gf);
    }
    /// Elements the fast engines of these fields evaluated.
    static inline std::atomic<long> evaluated{0};

private:
    // Derives from the fast coefficient, so the projection can recognise it by type, and counts
    // each batch evaluation on the way through. A count of zero after a projection shows that the
    // values were copied.
    struct Counted : ostrel::FastGridFunctionCoefficient {
        explicit Counted(const fem::GridFunction& gf) : ostrel::FastGridFunctionCoefficient(&gf) {}
        bool evaluateAt(const ostrel::ElementPoints& points, double* values) const override {
            ++evaluated;
            return ostrel::FastGridFunctionCoefficient::evaluateAt(points, values);
        }
    };
    // Holds the fast coefficient as a member instead of deriving from it. A type check does not
    // see a grid function, yet the values come from the same arithmetic, which makes it the
    // reference for the copied result. Its evaluations are not counted.
    struct Disguised : ostrel::ScalarEngine<Disguised>, ostrel::ScalarBatchEngine {
        explicit Disguised(const fem::GridFunction& gf) : inner(&gf) {}
        double evaluate(fem::ElementTransformation& T, const fem::IntegrationPoint& ip) const {
            return inner.Eval(T, ip);
        }
        bool evaluateAt(const ostrel::ElementPoints& points, double* values) const override {
            return inner.evaluateAt(points, values);
        }
        // Mutable because evaluate is const while the Eval it calls is not.
        mutable ostrel::FastGridFunctionCoefficient inner;
    };
    std::string name;
    const fem::GridFunction& gf;
    bool disguised;
};

// A field of the mesh's own nodal space is copied into the export space where its basis is exactly the
// identity at the nodes (first order); the copy holds the very bits the interpolation at the nodes gives
// (negative zeros become positive ones, as in the sums). A second-order basis is one at its nodes only
// to round-off, a field with a non-finite value or of another basis neither: those are interpolated as
// before.
TEST_F(SubmeshProjectionTest, AFieldOfTheMeshsOwnSpaceIsCopiedWithTheBitsOfItsInterpolation) {
    load(strip(3, true, [](int) { return 1; }));
    fem::Mesh& mesh = *simulation->getMesh()->getParMesh();
    mesh.EnsureNodes();
    constexpr int gaussLobatto = 1, positive = 2;
    struct Case {
        int order, basis;
        bool infinite;
    };
    // Only the first case may be copied. The others each break one condition: the order, the
    // finite values, and in the last case both order and basis.
    for (const Case c : {Case{1, gaussLobatto, false}, Case{2, gaussLobatto, false},
                         Case{1, gaussLobatto, true}, Case{2, positive, false}}) {
        FeSpaceHOne space(&mesh, c.order, 3, 1, c.basis, 0);
        fem::GridFunction gf(&space);
        // Mixes values that show a lost bit or sign: entries 0 and 5 are negative zeros, entry 1
        // is sin 2, and entry 3 is sin 4 scaled by 1e-300.
        for (int d = 0; d < gf.Size(); ++d)
            gf(d) = d % 5 == 0 ? -0.0 : std::sin(1.0 + d) * (d % 3 == 0 ? 1e-300 : 1.0);
        // Infinity times a basis value of zero is NaN, so interpolation spreads the one bad entry
        // to other nodes of its elements. A plain copy would not, and the two results would
        // differ.
        if (c.infinite) gf(1) = std::numeric_limits<double>::infinity();
        const std::string tag = std::to_string(c.order) + "/" + std::to_string(c.basis);
        functions().registerUserCff("Copied" + tag,
                                    std::make_shared<GridFunctionField>("Copied" + tag, gf, false));
        functions().registerUserCff("Evaluated" + tag,
                                    std::make_shared<GridFunctionField>("Evaluated" + tag, gf, true));
        ProjectionSpaces exportSpaces(mesh, c.order);
        fem::ParaViewDataCollection target("copy", &mesh);
        std::vector<std::unique_ptr<fem::GridFunction>> projected;
        // The counter is shared by all engines of this class, so it is reset just before the
        // projection it is to measure.
        GridFunctionField::evaluated = 0;
        ostrel::FieldExport::projectFieldOnMesh(functions(), mesh, exportSpaces, "Copied" + tag, target,
                                                projected);
        const bool copiedWhole = GridFunctionField::evaluated == 0;
        const bool copyable = c.order == 1 && !c.infinite && c.basis == gaussLobatto;
        EXPECT_EQ(copiedWhole, copyable) << tag;
        ostrel::FieldExport::projectFieldOnMesh(functions(), mesh, exportSpaces, "Evaluated" + tag, target,
                                                projected);
        ASSERT_EQ(projected.size(), 2u);
        // Results are appended in the order of the two calls, so the first is the copy candidate
        // and the second the general path.
        const fem::GridFunction &copied = *projected[0], &evaluated = *projected[1];
        ASSERT_EQ(copied.Size(), evaluated.Size());
        int negativeZeros = 0;
        for (int k = 0; k < copied.Size(); ++k) {
            // Bit patterns are compared because == treats both zeros as equal and a NaN as
            // different from itself; the infinite case can produce NaN.
            ASSERT_EQ(std::bit_cast<std::uint64_t>(copied(k)), std::bit_cast<std::uint64_t>(evaluated(k)))
                << tag << " entry " << k << ": " << copied(k) << " and " << evaluated(k);
            // A negative zero compares equal to 0.0, so the sign bit has to be tested as well.
            negativeZeros += std::signbit(copied(k)) && copied(k) == 0.0;
        }
        EXPECT_EQ(negativeZeros, 0) << tag;
        if (copyable) {
            for (int k = 0; k < copied.Size(); ++k) {
                // Equality is enough here: the source may hold -0.0 where the copy holds 0.0, and
                // these compare equal.
                ASSERT_EQ(copied(k), gf(k)) << tag << " entry " << k;
            }
        }
    }
}

// A file of the whole mesh writes a grid function of the projection's own first-order space as it is
// (registered itself, no space built), and the file is byte for byte the one its projection writes; a
// second-order basis, another basis, a non-finite value, a grid function on another mesh or an engine that
// is not a grid function's go through the projection.
TEST_F(SubmeshProjectionTest, AGridFunctionOfTheMeshsOwnSpaceIsWrittenAsItIsWithTheFileOfItsProjection) {
    load(strip(3, true, [](int) { return 1; }));
    fem::Mesh& mesh = *simulation->getMesh()->getParMesh();
    mesh.EnsureNodes();
    // A copy with the same geometry but another address, so a grid function on it must be turned
    // away because of the mesh it belongs to and not because of its shape.
    fem::Mesh other(mesh);
    constexpr int gaussLobatto = 1, positive = 2;
    struct Case {
        int order, basis;
        bool infinite, otherMesh, disguised, shared;
    };
    // The first case meets every condition for being written as it is. Each of the others changes
    // exactly one: order, basis, a non-finite value, the mesh, or the engine type.
    const Case cases[] = {{1, gaussLobatto, false, false, false, true}, {2, gaussLobatto, false, false, false, false},
                          {1, positive, false, false, false, false},    {1, gaussLobatto, true, false, false, false},
                          {1, gaussLobatto, false, true, false, false}, {1, gaussLobatto, false, false, true, false}};
    int index = 0;
    for (const Case c : cases) {
        const std::string tag = std::to_string(index++);
        FeSpaceHOne space(c.otherMesh ? &other : &mesh, c.order, 3, 1, c.basis, 0);
        fem::GridFunction gf(&space);
        for (int d = 0; d < gf.Size(); ++d)
            gf(d) = d % 5 == 0 ? -0.0 : std::sin(1.0 + d) * (d % 3 == 0 ? 1e-300 : 1.0);
        if (c.infinite) gf(1) = std::numeric_limits<double>::infinity();
        // A is offered to the shortcut with the engine the case asks for. B wraps the same grid
        // function in the disguised engine, so it serves as the projected reference.
        functions().registerUserCff("A" + tag, std::make_shared<GridFunctionField>("A" + tag, gf, c.disguised));
        functions().registerUserCff("B" + tag, std::make_shared<GridFunctionField>("B" + tag, gf, true));
        std::string files[2];
        for (const int projected : {0, 1}) {
            // New spaces for each of the two files, so that the count of built spaces below
            // reflects this one request.
            ProjectionSpaces exportSpaces(mesh, c.order);
            const std::string name = (projected ? "B" : "A") + tag;
            fem::ParaViewDataCollection target("as_it_is_" + name, &mesh);
            target.SetCompressionLevel(1);
            if (c.order >= 2) {
                target.SetHighOrderOutput(true);
                target.SetLevelsOfDetail(c.order);
            }
            std::vector<std::unique_ptr<fem::GridFunction>> owned;
            if (projected)
                ostrel::FieldExport::projectFieldOnMesh(functions(), mesh, exportSpaces, name, target, owned);
            else
                ostrel::FieldExport::addFieldOnMesh(functions(), mesh, exportSpaces, name, target, owned);
            ASSERT_NE(target.GetField(name), nullptr) << tag;
            if (!projected) {
                // Compares addresses: the collection must hold the caller's grid function itself,
                // not an equal copy. Then nothing is owned and no space is built; otherwise there
                // is one owned field and one space.
                EXPECT_EQ(target.GetField(name) == &gf, c.shared) << tag;
                EXPECT_EQ(owned.empty(), c.shared) << tag;
                EXPECT_EQ(exportSpaces.built(), c.shared ? 0 : 1) << tag;
            }
            target.Save();
            files[projected] = read(fs::path("as_it_is_" + name) / "Cycle000000" / "proc000000.vtu");
            const std::size_t at = files[projected].find("Name=\"" + name + "\"");
            ASSERT_NE(at, std::string::npos) << tag;
            // The two files differ in the first letter of the field name, A or B, so it is masked
            // before they are compared. The text Name=" has 6 characters, so at + 6 is that
            // letter, and both A0 and B0 become *0.
            files[projected][at + 6] = '*';
        }
        // Tested as a plain condition, so a mismatch does not print two whole files.
        EXPECT_TRUE(files[0] == files[1]) << "case " << tag << ": the files differ";
    }
}

TEST_F(SubmeshProjectionTest, AnEngineErrorFailsTheWholeFieldOnEveryThreadCount) {
    prepare(1);
    // The engine is called with parent elements, so the last sub-mesh element is translated to its
    // parent number. Failing there means that the other elements may already have been evaluated.
    const int failing = body->subMesh->GetParentElementIDMap()[body->subMesh->GetNE() - 1];
    functions().registerUserCff("Fails", std::make_shared<TestScalar>(
                                             "Fails", FieldSupport::Discontinuous, [failing](auto& T, auto&) {
                                                 if (T.ElementNo == failing)
                                                     throw std::domain_error("bad element");
                                                 return 1.0;
                                             }));
    // An exception must not leave an OpenMP parallel region on its own, so the projection has to
    // carry it to the calling thread. With 1 and 4 threads the same type and text must arrive.
    for (int threads : {1, 4}) {
        omp_set_num_threads(threads);
        EXPECT_THROW(
            {
                try {
                    project("Fails");
                } catch (const std::domain_error& e) {
                    EXPECT_STREQ(e.what(), "bad element");
                    // Thrown again so that the enclosing EXPECT_THROW still sees the exception and
                    // checks its type; the inner handler checks only the text.
                    throw;
                }
            },
            std::domain_error);
        // Nothing may be registered or owned after the failure, even though other elements
        // succeeded. The next thread count also reuses this collection and depends on it being
        // empty.
        EXPECT_TRUE(collection->GetFieldMap().empty());
        EXPECT_TRUE(fields.empty());
    }
}

// The name E-Real fits both the real half of E and a vector registered under that very name. The
// vector is 7 in each component, while the half equals the position, so the values show which one
// was chosen.
TEST_F(SubmeshProjectionTest, AHalfOfAComplexFunctionWinsOverAVectorOfTheSameName) {
    prepare(1);
    functions().registerUserCff(
        "E-Real", std::make_shared<TestVector>("E-Real", FieldSupport::Continuous, [](const Point&) {
            return Point{7, 7, 7};
        }));
    project("E-Real");
    expectValues("E-Real", [](const Point& x) { return std::vector<double>{x[0], x[1], x[2]}; });
}

} // namespace
} // namespace fieldexport_test
