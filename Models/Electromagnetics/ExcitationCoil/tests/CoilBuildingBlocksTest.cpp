// The building blocks of the coil preparation and circuits on a straight bar in a box (section 1 cm²,
// length 10 cm, terminals on the box's end faces):
//   - the skin layer at a terminal: the coil's cells with at least one vertex on the terminal;
//   - the unit-current boundary load: ±1/area on the terminal, one ampere in total whatever the area;
//   - the parallel cell sums of the circuits: the integrals of the cell loop, independent of the
//     number of threads; volume markers only;
//   - the stranded fill-ratio field and the imaginary part of the coils' combined current density.
#include "Models/Electromagnetics/ExcitationCoil/tests/CoilTestSupport.hpp"

#include "Core/Mesh/MeshUtilities.hpp"
#include "Core/Weakforms/MeshField.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CircuitContributions.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilFields.hpp"
#include "Models/Electromagnetics/ExcitationCoil/SkinLayerFunction.hpp"
#include "Models/Electromagnetics/ExcitationCoil/UnitCurrentBoundaryForm.hpp"

#include "Fem/fem/linearform.hpp"

#include <omp.h>

#include <cmath>
#include <algorithm>
#include <set>
#include <vector>

namespace coil_building_blocks_test {

using namespace coiltest;
using namespace ostrel::Electromagnetics::ExcitationCoil;
using ostrel::Electromagnetics::Common::VarEddyCurrentSuppression;

namespace {

constexpr double barSection = 1e-4, barLength = 0.1;

std::shared_ptr<CoilSpecification> barCoil(std::shared_ptr<CoilType> type,
                                           std::shared_ptr<CoilExcitation> excitation) {
    return std::make_shared<CoilSpecification>(
        "bar", Marker(Where::Volume, {1}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {2})),
        std::move(type), std::move(excitation));
}

/// The cells of the attribute with a vertex on the plane x = 0 (the bar's In terminal lies there).
std::set<int> cellsTouchingInPlane(fem::Mesh& mesh, int attribute) {
    std::set<int> cells;
    fem::Array<int> vertices;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        if (mesh.GetAttribute(e) != attribute) continue;
        mesh.GetElementVertices(e, vertices);
        for (int v : vertices) {
            double const* x = mesh.GetVertex(v);
            if (std::abs(x[0]) < 1e-12 && std::abs(x[1]) <= 0.005 + 1e-12 &&
                std::abs(x[2]) <= 0.005 + 1e-12) {
                cells.insert(e);
                break;
            }
        }
    }
    return cells;
}

std::set<int> painted(MeshField const& field) {
    std::set<int> cells;
    for (int e = 0; e < field.gridFunction->Size(); ++e)
        if ((*field.gridFunction)(e) == 1.0) cells.insert(e);
    return cells;
}

} // namespace

TEST(CoilSkinLayer, PaintsTheCoilCellsWithAVertexOnTheTerminalAndNothingElse) {
    CoilCase c(mesh("bar_box.geo", "-order 1"), 1, 0.0, {1, 2, 3});
    Mesh const& mesh = *c.simulation->getMesh();
    fem::Mesh& fmesh = *mesh.getParMesh();
    auto field = MeshFieldManager::create<VarEddyCurrentSuppression>(mesh, 0.0);
    SkinLayerFunction const layer(Marker(Where::Boundary, {1}), mesh);
    layer.paintVar(field, Marker(Where::Volume, {1}));
    std::set<int> const expected = cellsTouchingInPlane(fmesh, 1);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(painted(field), expected);
    // Some of them touch the terminal with fewer than three vertices (an edge or a single vertex).
    int partial = 0;
    fem::Array<int> vertices;
    for (int e : expected) {
        fmesh.GetElementVertices(e, vertices);
        int on = 0;
        for (int v : vertices)
            on += std::abs(fmesh.GetVertex(v)[0]) < 1e-12;
        partial += on < 3;
    }
    EXPECT_GT(partial, 0);
    // The air cells next to the terminal are outside the marker: not painted; painting twice changes nothing.
    EXPECT_FALSE(cellsTouchingInPlane(fmesh, 2).empty());
    layer.paintVar(field, Marker(Where::Volume, {1}));
    EXPECT_EQ(painted(field), expected);

    // A boundary marker where a volume marker belongs: refused, the field untouched.
    auto fresh = MeshFieldManager::create<VarEddyCurrentSuppression>(mesh, 0.0);
    try {
        layer.paintVar(fresh, Marker(Where::Boundary, {1}));
        ADD_FAILURE() << "a boundary marker was accepted";
    } catch (std::exception const& error) {
        EXPECT_EQ(std::string(error.what()), "MeshIteratorCell: Marker must be defined on volume elements.");
    }
    EXPECT_TRUE(painted(fresh).empty());
    // A terminal that selects no face paints nothing.
    SkinLayerFunction(Marker(Where::Boundary, {7}), mesh).paintVar(fresh, Marker(Where::Volume, {1}));
    EXPECT_TRUE(painted(fresh).empty());
}

TEST(CoilUnitCurrentBoundaryForm, InjectsOneAmpereThroughATerminalWhateverItsArea) {
    UnitCurrentBoundaryForm const in(Marker(Where::Boundary, {1}), 2.0, true);
    UnitCurrentBoundaryForm const out(Marker(Where::Boundary, {1}), 2.0, false);
    EXPECT_EQ(in.getCurrentDensity(), 0.5);
    EXPECT_EQ(out.getCurrentDensity(), -0.5);
    EXPECT_EQ(in.getName(), "No name yet");
    EXPECT_FALSE(in.supportsThreadedAssembly());
    EXPECT_FALSE(in.getCeedLinearFormSpec().has_value());
    for (double area : {0.0, -1.0, std::nan(""), double(INFINITY)})
        EXPECT_THROW(UnitCurrentBoundaryForm(Marker(Where::Boundary, {1}), area, true), std::invalid_argument)
            << area;

    CoilCase c(mesh("bar_box.geo", "-order 1"), 1, 0.0, {1, 2, 3});
    fem::Mesh& mesh = *c.simulation->getMesh()->getParMesh();
    for (int order : {1, 2}) {
        FeSpaceHOne space(&mesh, order, 3, 1, 1, 0);
        for (bool inflow : {true, false}) {
            Marker const terminal(Where::Boundary, {inflow ? 1 : 2});
            double const area = MeshProperties::getBoundaryArea(terminal);
            EXPECT_NEAR(area, barSection, barSection * 1e-12);
            UnitCurrentBoundaryForm form(terminal, area, inflow);
            fem::LinearFormIntegrator* integrator = form.getIntegrator();
            ASSERT_NE(integrator, nullptr);
            EXPECT_EQ(form.getIntegrator(), nullptr);
            fem::LinearForm load(&space);
            fem::Array<int> attributes(terminal.getMarker());
            attributes.SetSize(mesh.bdr_attributes.Max(), 0);
            load.AddBoundaryIntegrator(integrator, attributes);
            load.Assemble();
            // The basis functions sum to one: the entries add up to the injected current.
            EXPECT_NEAR(load.Sum(), inflow ? 1.0 : -1.0, 1e-12) << "order " << order;
        }
    }
}

TEST(CoilCellSums, IntegrateOverTheCoilCellsOnlyWhateverTheNumberOfThreads) {
    CoilCase c(mesh("bar_box.geo", "-order 1"), 2, 0.0, {1, 2, 3});
    c.start(std::make_shared<SteadyRunner>(1));
    fem::Mesh const& mesh = *c.simulation->getMesh()->getParMesh();
    fem::FiniteElementSpace const& space = c.magnetic->getFeSpace();
    struct Engines {
        int unused = 0;
    };
    auto factory = [] { return Engines{}; };
    // ∫ 1 and ∫ x over the bar: its volume and volume · length/2.
    auto integrand = [](Engines&, fem::ElementTransformation& T, fem::IntegrationPoint const& ip, double w,
                        std::array<double, 2>& sums) {
        fem::Vector x;
        T.Transform(ip, x);
        sums[0] += w;
        sums[1] += w * x(0);
    };
    auto const sums = coil_cell_sums<2>(mesh, space, Marker(Where::Volume, {1}), factory, integrand);
    double const volume = barSection * barLength;
    EXPECT_NEAR(sums[0], volume, volume * 1e-12);
    EXPECT_NEAR(sums[1], volume * barLength / 2, volume * barLength * 1e-12);
    int const threads = omp_get_max_threads();
    omp_set_num_threads(1);
    auto const serial = coil_cell_sums<2>(mesh, space, Marker(Where::Volume, {1}), factory, integrand);
    omp_set_num_threads(threads);
    EXPECT_EQ(serial, sums);
    // No cell selected: zero sums; a boundary marker: refused.
    auto const none = coil_cell_sums<2>(mesh, space, Marker(Where::Volume, {9}), factory, integrand);
    EXPECT_EQ(none, (std::array<double, 2>{0.0, 0.0}));
    try {
        coil_cell_sums<2>(mesh, space, Marker(Where::Boundary, {1}), factory, integrand);
        ADD_FAILURE() << "a boundary marker was accepted";
    } catch (std::exception const& error) {
        EXPECT_EQ(std::string(error.what()), "coil_cell_sums: Marker must be defined on volume elements.");
    }
}

TEST(CoilFillRatio, TheStrandedFillRatioFieldFollowsTheWireAndIsOneOutsideTheWinding) {
    // 20 turns of 1e-6 m² in 1e-4 m²: 0.2; 100 turns fill it: 1; a given ratio of 0.4 as it is. A whole
    // element at a time gives the numbers of the point-by-point path.
    struct Case {
        std::shared_ptr<StrandedWireSpecification> wire;
        unsigned turns;
        double expected;
    };
    for (Case const& k : {Case{std::make_shared<StrandedWireSpecificationWireCrossSection>(1e-6), 20u, 0.2},
                          Case{std::make_shared<StrandedWireSpecificationWireCrossSection>(1e-6), 100u, 1.0},
                          Case{std::make_shared<StrandedWireSpecificationFillRatio>(0.4), 20u, 0.4}}) {
        CoilCase c(mesh("bar_box.geo", "-order 1"), 1, 0.0, {1, 2, 3});
        c.coils->addCoilSpecification(barCoil(std::make_shared<CoilTypeStranded>(k.turns, k.wire),
                                              std::make_shared<CoilExcitationCurrent>(constant(1.0))));
        c.start(std::make_shared<SteadyRunner>(1));
        quiet([&] { c.coils->solve(); });
        CffStrandedCoilFillRatio const function(*c.coils);
        EXPECT_EQ(function.getName(), "StrandedCoilFillRatio");
        EXPECT_TRUE(function.isInternalOnly());
        auto const engine = std::const_pointer_cast<fem::Coefficient>(function.getEngine());
        auto const* whole = dynamic_cast<CffStrandedCoilFillRatio::CffEngine const*>(engine.get());
        ASSERT_NE(whole, nullptr);
        fem::Mesh& mesh = *c.simulation->getMesh()->getParMesh();
        fem::IntegrationRule const& rule = fem::IntRules.Get(fem::Geometry::TETRAHEDRON, 4);
        ostrel::ElementPoints points;
        std::vector<double> values(static_cast<std::size_t>(rule.GetNPoints()));
        for (int e = 0; e < mesh.GetNE(); ++e) {
            fem::ElementTransformation* T = mesh.GetElementTransformation(e);
            fem::IntegrationPoint const& ip = fem::Geometries.GetCenter(mesh.GetElementGeometry(e));
            T->SetIntPoint(&ip);
            EXPECT_NEAR(engine->Eval(*T, ip), mesh.GetAttribute(e) == 1 ? k.expected : 1.0, 1e-10) << e;
            points.set(mesh, e);
            points.map(rule);
            std::fill(values.begin(), values.end(), -1.0);
            whole->evaluateAt(points, values.data());
            for (int q = 0; q < rule.GetNPoints(); ++q) {
                T->SetIntPoint(&rule.IntPoint(q));
                ASSERT_EQ(values[static_cast<std::size_t>(q)], engine->Eval(*T, rule.IntPoint(q)))
                    << "cell " << e << ", point " << q;
            }
        }
    }
}

TEST(CoilFillRatio, AWindingThatDoesNotFitItsCrossSectionIsRefusedNamingTheCoilTheWireAndTheTurns) {
    // The bar's cross-section is 1e-4 m²: 250 turns of 1e-6 m² fill 2.5 of it, 100 turns of a wire 2 mm thick
    // (3.14e-6 m² each) 3.14.
    struct Case {
        std::shared_ptr<StrandedWireSpecification> wire;
        unsigned turns;
        std::string wireText, ratio;
    };
    for (Case const& k : {Case{std::make_shared<StrandedWireSpecificationWireCrossSection>(1e-6), 250u,
                               "wire cross-section 1e-06 m²", "a fill ratio of 2.5"},
                          Case{std::make_shared<StrandedWireSpecificationWireDiameter>(0.002), 100u,
                               "wire diameter 0.002 m", "a fill ratio of 3.14159"}}) {
        CoilCase c(mesh("bar_box.geo", "-order 1"), 1, 0.0, {1, 2, 3});
        c.coils->addCoilSpecification(barCoil(std::make_shared<CoilTypeStranded>(k.turns, k.wire),
                                              std::make_shared<CoilExcitationCurrent>(constant(1.0))));
        std::string const message = errorText([&] { c.start(std::make_shared<SteadyRunner>(1)); });
        EXPECT_NE(message.find("coil 'bar' cannot be wound: " + std::to_string(k.turns) + " turns of " +
                               k.wireText),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find("its cross-section of 0.0001"), std::string::npos) << message;
        EXPECT_NE(message.find(k.ratio), std::string::npos) << message;
        EXPECT_NE(message.find("it must be at most 1."), std::string::npos) << message;
        // Nothing was prepared: the next preparation refuses again.
        EXPECT_EQ(errorText([&] { quiet([&] { c.coils->solve(); }); }), message);
        EXPECT_FALSE(c.coils->arePotentialsReady());
    }
}

TEST(CoilCouplings, TheCombinedCurrentDensityIsOfferedWithItsImaginaryPart) {
    CoilCase c(mesh("bar_box.geo", "-order 1"), 1, 0.0, {1, 2, 3});
    c.coils->addCoilSpecification(barCoil(std::make_shared<CoilTypeStranded>(20, nullptr),
                                          std::make_shared<CoilExcitationCurrent>(constant(3.0))));
    c.start(std::make_shared<SteadyRunner>(1));
    quiet([&] { c.coils->solve(); });
    auto const& registry = c.simulation->getModelManager()->getCouplingRegistry();
    auto const real = registry.getAll<ostrel::Coupling::SourceCurrentDensity>();
    auto const imag = registry.getAll<ostrel::Coupling::SourceCurrentDensityImag>();
    ASSERT_EQ(real.size(), 1u);
    ASSERT_EQ(imag.size(), 1u);
    // The same coil with a phasor current 3 + 4j: its imaginary engine carries 4 A.
    auto const phasor = barCoil(std::make_shared<CoilTypeStranded>(20, nullptr),
                                std::make_shared<CoilExcitationCurrent>(constant(3.0), constant(4.0)));
    CffCoilElectricCurrentDensityEngine phasorImag(*c.coils, *phasor, true);
    fem::Mesh& mesh = *c.simulation->getMesh()->getParMesh();
    double const unit = 20.0 / barSection;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::ElementTransformation* T = mesh.GetElementTransformation(e);
        fem::IntegrationPoint const& ip = fem::Geometries.GetCenter(mesh.GetElementGeometry(e));
        T->SetIntPoint(&ip);
        fem::Vector Jr(3), Ji(3), Jp(3);
        const_cast<fem::VectorCoefficient&>(*real[0]).Eval(Jr, *T, ip);
        const_cast<fem::VectorCoefficient&>(*imag[0]).Eval(Ji, *T, ip);
        phasorImag.Eval(Jp, *T, ip);
        bool const inside = mesh.GetAttribute(e) == 1;
        EXPECT_NEAR(Jr(0), inside ? 3.0 * unit : 0.0, unit * 1e-9) << e;
        EXPECT_EQ(Ji.Norml2(), 0.0) << e;
        EXPECT_NEAR(Jp(0), inside ? 4.0 * unit : 0.0, unit * 1e-9) << e;
    }
}

} // namespace coil_building_blocks_test
