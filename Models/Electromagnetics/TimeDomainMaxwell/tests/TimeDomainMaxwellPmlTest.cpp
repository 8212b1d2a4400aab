// Perfectly matched layers of the time-domain Maxwell model: the stretch directions a layer's geometry
// gives, the damping law, the refusals of layers that are not backed outer shells, the auxiliary blocks,
// both operator paths with a layer, and the absorption of a pulse.
#include "Models/Electromagnetics/TimeDomainMaxwell/tests/MaxwellTestSupport.hpp"

#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/linalg/ode.hpp"
#include "Models/Electromagnetics/Common/MagneticConstants.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/MaxwellTimeDependentOperator.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/SurfaceFieldInjectionCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/pml/PmlDirectionSupport.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/pml/PmlStretchProfile.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/pml/TimeDomainMaxwellPmlMaterial.hpp"

#include <omp.h>

#include <cmath>
#include <functional>
#include <random>

namespace time_domain_maxwell_pml_test {

namespace {

using namespace maxwelltest;

/// The box [0, s]³ of n³ hexahedra; attribute 2 where layer(centre) holds, 1 elsewhere.
fem::Mesh layeredBox(int n, double s, std::function<bool(fem::Vector const&)> const& layer) {
    fem::Mesh m = meshtest::box(n, n, n, false, s, s, s);
    for (int e = 0; e < m.GetNE(); ++e) {
        fem::Vector centre(3);
        m.GetElementTransformation(e)->Transform(fem::Geometries.GetCenter(fem::Geometry::CUBE), centre);
        m.SetAttribute(e, layer(centre) ? 2 : 1);
    }
    m.SetAttributes();
    return m;
}

/// A shell of the given thickness inside [0, s]³.
std::function<bool(fem::Vector const&)> shell(double s, double t) {
    return [=](fem::Vector const& x) {
        for (int k = 0; k < 3; ++k)
            if (x(k) < t || x(k) > s - t) return true;
        return false;
    };
}

/// A simulation on a layered box with one model: vacuum, the layer on attribute 2, PEC on every wall.
struct LayerCase : MeshCase {
    LayerCase(fem::Mesh const& mesh, int order, bool block = false, bool walls = true)
        : MeshCase(mesh, order, block) {
        model->addMaterial(material("air", Marker(Where::Volume, {1})));
        layer = std::make_shared<TimeDomainMaxwellPmlMaterial>("pml", Marker(Where::Volume, {2}));
        model->addMaterial(layer);
        if (walls)
            model->addCondition(std::make_shared<PerfectElectricConductorCondition>(
                "walls", Marker(Where::Boundary, {1, 2, 3, 4, 5, 6})));
    }
    ~LayerCase() {
        testing::internal::CaptureStdout();
        model.reset();
        layer.reset();
        testing::internal::GetCapturedStdout();
    }
    std::shared_ptr<TimeDomainMaxwellPmlMaterial> layer;
};

TEST(TimeDomainMaxwellPml, ABoxShellGivesSixPlanarDirectionsOverThreeAxes) {
    LayerCase c(layeredBox(5, 1.0, shell(1.0, 0.2)), 1);
    EXPECT_EQ(c.layer->getAuxiliaryStateSize(), 0);
    c.start();
    PmlStretchProfile const& p = *c.layer->getProfile();
    ASSERT_EQ(p.getNumberDirections(), 6u);
    EXPECT_EQ(p.getNumberStretchedAxes(), 3);
    for (int d = 0; d < 6; ++d) {
        EXPECT_FALSE(p.isCurved(d));
        EXPECT_NEAR(p.getThickness(d), 0.2, 1e-12);
    }
    EXPECT_THROW(p.isCurved(6), std::out_of_range);
    EXPECT_EQ(c.log.find("combines"), std::string::npos);
    EXPECT_DOUBLE_EQ(c.layer->getGradedDampingScale(), 0.036672149961845577);
    EXPECT_DOUBLE_EQ(c.layer->getConstantDampingScale(), 0.018336074980922788);
    EXPECT_EQ(c.layer->getAuxiliaryStateSize(), 36);
    EXPECT_EQ(c.layer->getFirstAuxiliaryBlock(), 6);
    EXPECT_EQ(c.model->getState().getBlockOffsets().Size(), 6 + 36 + 1);
    auto const directions = c.layer->getFusedVolumeDirections();
    ASSERT_EQ(directions.size(), 6u);
    EXPECT_EQ(directions[1].firstBlock, 12);
    // The material is vacuum everywhere.
    fem::Mesh& mesh = *c.simulation->getMesh()->getParMesh();
    fem::ElementTransformation& T = *mesh.GetElementTransformation(0);
    fem::IntegrationPoint const& centre = fem::Geometries.GetCenter(fem::Geometry::CUBE);
    T.SetIntPoint(&centre);
    EXPECT_EQ(const_cast<fem::Coefficient&>(*c.layer->getElectricPermittivity()).Eval(T, centre),
              8.8541878128e-12);
    EXPECT_EQ(const_cast<fem::Coefficient&>(*c.layer->getMagneticPermeability()).Eval(T, centre),
              1.25663706212e-6);
    EXPECT_EQ(const_cast<fem::Coefficient&>(*c.layer->getElectricConductivity()).Eval(T, centre), 0.0);
}

// The damping law of a planar direction at the inner face, halfway and at the wall.
TEST(TimeDomainMaxwellPml, ASingleSlabGradesItsDampingQuadratically) {
    LayerCase c(layeredBox(5, 1.0, [](fem::Vector const& x) { return x(0) > 0.6; }), 2);
    c.start();
    PmlStretchProfile const& p = *c.layer->getProfile();
    ASSERT_EQ(p.getNumberDirections(), 1u);
    EXPECT_EQ(p.getNumberStretchedAxes(), 1);
    EXPECT_EQ(c.layer->getConstantDampingScale(), 0.0);
    EXPECT_NEAR(p.getAxis(0)(0), 1.0, 1e-14);
    double const d = p.getThickness(0), s0 = 0.3, a0 = 0.1;
    EXPECT_NEAR(d, 0.4, 1e-12);
    auto const decay = p.getDecayRate(0, s0, a0);
    auto const drive = p.getDriveVelocity(0, s0);
    fem::Mesh& mesh = *c.simulation->getMesh()->getParMesh();
    fem::IsoparametricTransformation T;
    mesh.GetElementTransformation(0, &T);
    // Points x = 0.6 + s·d on the element's own map are found by inverting x along the axis.
    for (double s : {0.0, 0.5, 1.0}) {
        double const x = 0.6 + s * d;
        fem::Vector point(3);
        // Evaluate through a trivial transformation of a unit reference cube mapped to the box.
        fem::IsoparametricTransformation box;
        fem::Mesh unit = meshtest::box(1, 1, 1);
        unit.GetElementTransformation(0, &box);
        fem::IntegrationPoint ip;
        ip.Set3(x, 0.5, 0.5);
        box.SetIntPoint(&ip);
        double const rate = decay->Eval(box, ip);
        fem::Vector v(3);
        drive->Eval(v, box, ip);
        double const expected = (s0 * s * s / d + a0 * (1 - s) / d) / ostrel::Electromagnetics::eps0;
        EXPECT_NEAR(rate, expected, 1e-12 * std::abs(expected)) << s;
        EXPECT_NEAR(v(0), -(s0 * s * s / d) / ostrel::Electromagnetics::eps0, 1e-3) << s;
        EXPECT_EQ(v(1), 0.0);
    }
}

TEST(TimeDomainMaxwellPml, LayersThatAreNotBackedOuterShellsAreRefused) {
    {
        // Enclosed by the physical region.
        LayerCase c(layeredBox(5, 1.0,
                               [](fem::Vector const& x) {
                                   return std::abs(x(0) - 0.5) < 0.1 && std::abs(x(1) - 0.5) < 0.1 &&
                                          std::abs(x(2) - 0.5) < 0.1;
                               }),
                    1);
        EXPECT_EQ(messageOf([&] { c.start(); })
                      .find("PML material 'pml' must be an outer layer, but none of its "
                            "faces reach the computational domain boundary."),
                  0u);
    }
    {
        // No conductor behind the layer.
        LayerCase c(layeredBox(5, 1.0, shell(1.0, 0.2)), 1, false, false);
        c.model->addCondition(std::make_shared<PerfectMagneticConductorCondition>(
            "some", Marker(Where::Boundary, {1, 2, 3, 4, 5})));
        c.model->addCondition(std::make_shared<SurfaceFieldInjectionCondition>(
            "absorbing", Marker(Where::Boundary, {6}), FixedVector(1, 0, 0), FixedVector(0, 0, 1),
            std::make_shared<CffConstantScalar>(0.0)));
        EXPECT_EQ(
            messageOf([&] { c.start(); })
                .find("PML material 'pml': its outer boundary must be fully backed by a perfect conductor "
                      "(apply a PEC or PMC condition to every PML outer face)."),
            0u);
    }
    {
        // A corner column: every wall it touches is shared with the physical region.
        LayerCase c(layeredBox(4, 1.0, [](fem::Vector const& x) { return x(0) < 0.25 && x(1) < 0.25; }), 1);
        EXPECT_EQ(
            messageOf([&] { c.start(); })
                .find("PML material 'pml': no stretch direction could be built - the PML region must be a "
                      "shell terminating on the domain boundary."),
            0u);
    }
}

// A layer under a roof with its ridge along x = 1: the normals of its two flat pieces are θ apart.
// Neighbouring wall faces join below 45°: 46° gives two planar directions, 44° one piece, too bent to be
// planar.
TEST(TimeDomainMaxwellPml, WallFacesJoinBelowFortyFiveDegrees) {
    for (auto [degrees, count] : {std::pair{46.0, 2u}, std::pair{44.0, 1u}}) {
        SCOPED_TRACE(degrees);
        fem::Mesh mesh = layeredBox(4, 2.0, [](fem::Vector const& x) { return x(2) > 1.5; });
        double const slope = std::tan(0.5 * degrees * M_PI / 180.0);
        for (int v = 0; v < mesh.GetNV(); ++v) {
            double* x = mesh.GetVertex(v);
            x[2] += (1.0 - std::abs(x[0] - 1.0)) * slope * x[2] / 2.0;
        }
        LayerCase c(std::move(mesh), 1);
        c.start();
        PmlStretchProfile const& p = *c.layer->getProfile();
        EXPECT_EQ(p.getNumberDirections(), count);
        EXPECT_EQ(p.isCurved(0), count == 1u);
    }
}

fem::Vector randomState(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    fem::Vector v(n);
    for (int i = 0; i < n; ++i)
        v(i) = u(rng);
    return v;
}

// The fused kernels and the block forms of a layer are one operator, with the full and the lumped mass:
// two directions whose supports overlap in the corner column, and a constant damping term.
TEST(TimeDomainMaxwellPml, BothOperatorPathsAgreeWithALayer) {
    for (bool lumped : {false, true}) {
        SCOPED_TRACE(lumped);
        std::vector<fem::Vector> results;
        fem::Vector x;
        for (bool block : {false, true}) {
            LayerCase c(layeredBox(4, 1.0, [](fem::Vector const& p) { return p(0) > 0.7 || p(1) < 0.3; }), 2,
                        block);
            c.model->setLumpedMass(lumped);
            c.start();
            auto& op = c.model->getOperator();
            EXPECT_EQ(op.isFused(), !block);
            if (x.Size() == 0) x = randomState(op.Height(), 17);
            ASSERT_EQ(op.Height(), x.Size());
            fem::Vector y(op.Height());
            op.applyLinear(x, y);
            results.push_back(y);
        }
        fem::Vector d = results[0];
        d -= results[1];
        EXPECT_LT(d.Normlinf(), 1e-12 * results[1].Normlinf());
    }
}

// The block path runs its rows of blocks side by side: the operator has the same bits on one and on
// three threads (each row is summed by one thread in the order of its blocks).
TEST(TimeDomainMaxwellPml, TheBlockPathHasTheSameBitsOnOneAndThreeThreads) {
    LayerCase c(layeredBox(4, 1.0, shell(1.0, 0.25)), 2, true);
    c.start();
    auto& op = c.model->getOperator();
    ASSERT_FALSE(op.isFused());
    fem::Vector const x = randomState(op.Height(), 23);
    int const saved = omp_get_max_threads();
    std::vector<fem::Vector> results;
    for (int threads : {1, 3}) {
        omp_set_num_threads(threads);
        fem::Vector y(op.Height());
        op.applyLinear(x, y);
        results.push_back(y);
    }
    omp_set_num_threads(saved);
    ASSERT_GT(results[0].Normlinf(), 0.0);
    for (int i = 0; i < x.Size(); ++i)
        ASSERT_EQ(results[0](i), results[1](i)) << "entry " << i;
}

// A planar direction keeps its auxiliary fields on the layer elements its depth reaches, and the state
// holds their dofs only: a one-cell shell of a 4³ box gives six directions of 16 elements each (a slab
// with its edges and corners), a slab two cells thick on a 5³ box 50 elements.
TEST(TimeDomainMaxwellPml, AuxiliaryFieldsLiveOnTheElementsTheirDirectionReaches) {
    struct Case {
        int n;
        std::function<bool(fem::Vector const&)> layer;
        std::size_t directions;
        std::size_t elements;
    };
    int const dofs = 27; // order 2
    for (Case const& k : {Case{4, shell(1.0, 0.25), 6, 16},
                          Case{5, [](fem::Vector const& x) { return x(0) > 0.6; }, 1, 50}}) {
        SCOPED_TRACE(k.n);
        LayerCase c(layeredBox(k.n, 1.0, k.layer), 2);
        c.start();
        auto const& supports = c.layer->getSupports();
        ASSERT_EQ(supports.size(), k.directions);
        fem::Mesh& mesh = *c.simulation->getMesh()->getParMesh();
        for (std::size_t d = 0; d < supports.size(); ++d) {
            std::vector<int> const& elements = supports[d]->getElements();
            EXPECT_EQ(elements.size(), k.elements) << d;
            auto const depth = c.layer->getProfile()->getDepth(static_cast<int>(d));
            for (int e : elements) {
                EXPECT_EQ(mesh.GetAttribute(e), 2) << e;
                fem::ElementTransformation& T = *mesh.GetElementTransformation(e);
                fem::IntegrationPoint const& centre = fem::Geometries.GetCenter(fem::Geometry::CUBE);
                T.SetIntPoint(&centre);
                EXPECT_GT(depth->Eval(T, centre), 0.0) << e;
            }
            EXPECT_EQ(c.layer->getAuxiliaryFields()[6 * d].Size(), static_cast<int>(k.elements) * dofs);
        }
        int const field = 6 * k.n * k.n * k.n * dofs;
        EXPECT_EQ(c.model->getOperator().Height(),
                  field + static_cast<int>(6 * k.directions * k.elements) * dofs);
    }
}

// Two layers take their auxiliary blocks one after the other.
TEST(TimeDomainMaxwellPml, TwoLayersStackTheirAuxiliaryBlocks) {
    fem::Mesh mesh = layeredBox(5, 1.0, [](fem::Vector const& x) { return x(0) > 0.8; });
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::Vector centre(3);
        mesh.GetElementTransformation(e)->Transform(fem::Geometries.GetCenter(fem::Geometry::CUBE), centre);
        if (centre(0) < 0.2) mesh.SetAttribute(e, 3);
    }
    mesh.SetAttributes();
    LayerCase c(std::move(mesh), 1);
    auto second = std::make_shared<TimeDomainMaxwellPmlMaterial>("pml2", Marker(Where::Volume, {3}));
    c.model->addMaterial(second);
    c.start();
    EXPECT_EQ(c.layer->getFirstAuxiliaryBlock(), 6);
    EXPECT_EQ(second->getFirstAuxiliaryBlock(), 6 + c.layer->getAuxiliaryStateSize());
    EXPECT_EQ(c.layer->getAuxiliaryStateSize(), 6);
    EXPECT_EQ(second->getAuxiliaryStateSize(), 6);
}

TEST(TimeDomainMaxwellPml, SaveRestoreSaveIsIdenticalApartFromTheIdentifier) {
    TimeDomainMaxwellPmlMaterial const layer("pml", Marker(Where::Volume, {2, 3}));
    Properties first;
    layer.save(first);
    EXPECT_EQ(first.getJson().at("ClassName"), "TimeDomainMaxwellPmlMaterial");
    auto restored = Serialization::create("TimeDomainMaxwellPmlMaterial", first);
    auto const* copy = dynamic_cast<TimeDomainMaxwellPmlMaterial const*>(restored.get());
    ASSERT_NE(copy, nullptr);
    Properties second;
    copy->save(second);
    EXPECT_EQ(first.getJson(), second.getJson());
    EXPECT_NE(messageOf([] {
                  TimeDomainMaxwellPmlMaterial("p", Marker(Where::Boundary, {1}));
              }).find("must select volume attributes"),
              std::string::npos);
}

} // namespace

} // namespace time_domain_maxwell_pml_test
