// The time-harmonic magnetic model in adaptive refinement: marking by the error estimate (fraction, region)
// and by permeability contrast (which interfaces qualify, and that a refined interface is not marked
// again), the potential carried over a refined mesh and zeroed on a reloaded one, the refusals of a T-Ω
// model, and validation with its issues in order.
#include "Models/Electromagnetics/TimeHarmonicMagnetic/tests/TimeHarmonicSlabSupport.hpp"

#include "Core/Mesh/MeshTopology.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/PropertyMethods.hpp"
#include "Models/Refinement/RefinementModel.hpp"

#include <limits>

using namespace thmtest;
using ostrel::Models::Refinement::RefinementModel;

namespace {

// The last argument, the eddy-current flag, follows from sigma: a material with sigma = 0 is built
// without eddy currents. A case that needs the flag set on an insulator must construct the
// material itself.
std::shared_ptr<TimeHarmonicMagneticGeneralMaterial>
adaptivityMaterial(std::string const& name, Marker const& marker, double mur, double sigma) {
    return std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
        name, marker, std::make_shared<MagneticPermeabilityPropertyMethodConstant>(mur),
        std::make_shared<ElectricConductivityPropertyMethodConstant>(sigma), sigma > 0.0);
}

/// A material of zero permeability (infinite reluctivity), which no property method allows.
class ZeroPermeability : public TimeHarmonicMagneticMaterialTrait {
public:
    explicit ZeroPermeability(Marker marker) : marker(std::move(marker)) {}
    std::string_view getName() const override { return "superconductor"; }
    Marker const& getMarker() const override { return marker; }
    fem::Array<int> const& getAttributes() const override { return marker.getAssociatedAttributes(); }
    // Adds nothing to the system. The class serves marking, which reads the reluctivity, and a
    // solve with it would have no term from this region.
    void registerWeakForms(TimeHarmonicMagneticModel const&, WeakFormManagerComplex&, bool) const override {}
    std::shared_ptr<fem::MatrixCoefficient const> getReluctivity() const override {
        fem::DenseMatrix nu(3);
        nu = 0.0;
        // Only the diagonal is infinite; the off-diagonal entries keep the zero set above, so the
        // tensor stays isotropic.
        for (int i = 0; i < 3; ++i)
            nu(i, i) = std::numeric_limits<double>::infinity();
        return std::make_shared<fem::MatrixConstantCoefficient>(nu);
    }
    std::shared_ptr<fem::MatrixCoefficient const> getConductivity() const override {
        fem::DenseMatrix sigma(3);
        sigma = 0.0;
        return std::make_shared<fem::MatrixConstantCoefficient>(sigma);
    }
    bool hasEddyCurrents() const override { return false; }
    void load(Properties const&) override {}
    void save(Properties&) const override {}

private:
    Marker marker;
};

/// Attributes by the cell centre's x: 1 below `cut`, 2 above (or by a table of thirds).
fem::Mesh layered(int nx, int ny, int nz, std::function<int(double)> const& attribute) {
    // The marking tests count two triangles per square of a grid plane, so the box is made of
    // tetrahedra, several to each grid cell.
    fem::Mesh mesh = meshtest::box(nx, ny, nz, true);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::Vector center(3);
        mesh.GetElementCenter(e, center);
        mesh.SetAttribute(e, attribute(center(0)));
    }
    // Rebuilds the mesh's list of distinct attributes, which the per-element changes above do not
    // update. It has to come after the loop.
    mesh.SetAttributes();
    return mesh;
}

/// A model initialised on a mesh, with the refinement model beside it in the manager.
struct AdaptiveCase {
    // Writes the mesh to the scratch directory and loads it back through Simulation, then adds the
    // materials before the model is initialised. The refiner and the model both go into the same
    // manager, which is how a refinement run by one reaches the other.
    AdaptiveCase(fem::Mesh const& mesh,
                 std::vector<std::shared_ptr<TimeHarmonicMagneticMaterialTrait>> const& materials,
                 Formulation formulation = Formulation::A, double f = 50.0) {
        testing::internal::CaptureStdout();
        try {
            simulation = Simulation::New("adaptivity", meshtest::save(mesh, dir, "mesh.mesh"), false,
                                         Verbosity::WARNING, MeshOrdering::NONE);
            model =
                std::make_shared<TimeHarmonicMagneticModel>(f, Marker(Where::Volume, true), 1, formulation);
            for (auto const& m : materials)
                model->addMaterial(m);
            simulation->getModelManager()->addModel(refiner);
            // Flagged by hand, since this constructor calls initialize on the magnetic model alone
            // and not on the manager.
            refiner->setInitialized(true);
            simulation->getModelManager()->addModel(model);
            model->initialize(*simulation->getDomain());
            model->setInitialized(true);
        } catch (...) {
            // GoogleTest allows one stdout capture at a time. If a constructor step throws, the
            // capture must be ended here, or the next CaptureStdout would abort the run.
            testing::internal::GetCapturedStdout();
            throw;
        }
        testing::internal::GetCapturedStdout();
    }
    // The resets repeat the order in which the members would be destroyed anyway, but inside the
    // capture, so that output from teardown is swallowed. The scratch directory goes last, after
    // the simulation that loaded a mesh from it.
    ~AdaptiveCase() {
        testing::internal::CaptureStdout();
        model.reset();
        refiner.reset();
        simulation.reset();
        testing::internal::GetCapturedStdout();
    }
    fem::Mesh& mesh() { return *simulation->getMesh()->getParMesh(); }
    // Asks the model for its marks without changing the mesh. The list is returned as the model
    // gives it, in its order and with repeats: a cell marked through two faces appears twice.
    std::vector<int> marks() {
        fem::Array<fem::Refinement> list;
        model->meshRefinement(list);
        std::vector<int> cells;
        for (int k = 0; k < list.Size(); ++k)
            cells.push_back(list[k].index);
        return cells;
    }
    // Unlike marks(), this runs the refinement model, so the mesh and the spaces built on it
    // change. References to cells or sizes taken earlier are stale afterwards.
    void refine() {
        testing::internal::CaptureStdout();
        refiner->refineMesh(std::nullopt);
        testing::internal::GetCapturedStdout();
    }
    /// A = (0, 0.3x, x² + yz) in both parts: its curl jumps between cells.
    void setBentPotential() {
        // The exact curl is (z, -2x, 0.3), which is continuous; the jumps come from projecting
        // onto the discrete space. Call it after construction, since the grid function belongs to
        // the initialised model.
        fem::ComplexGridFunction& A = model->getMagneticVectorPotential()->getGridFunction();
        fem::VectorFunctionCoefficient bent(3, [](fem::Vector const& x, fem::Vector& v) {
            v.SetSize(3);
            v(0) = 0.0;
            v(1) = 0.3 * x(0);
            v(2) = x(0) * x(0) + x(1) * x(2);
        });
        A.real().ProjectCoefficient(bent);
        A.imag().ProjectCoefficient(bent);
    }

    // Declared first so that it is destroyed last, and so that it exists when the constructor
    // saves the mesh into it.
    meshtest::ScratchDir dir;
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<RefinementModel> refiner = std::make_shared<RefinementModel>();
    std::shared_ptr<TimeHarmonicMagneticModel> model;
};

} // namespace

TEST(TimeHarmonicMagneticAdaptivity, MaterialContrastMarksTheOneToFifteenInterfaceOnlyAndOnlyOnce) {
    // x in thirds: μr 15 | 1 | 8. Only the 15|1 plane qualifies (c' = 2·15 = 30 > 20; 2·8 = 16 does not):
    // its 2×2 squares are 8 triangles, each listed with both of its cells.
    auto thirds = [](double x) { return x < 1.0 / 3.0 ? 2 : (x < 2.0 / 3.0 ? 1 : 3); };
    // Six layers along x put mesh planes exactly at 1/3 and 2/3, so no cell straddles two
    // materials.
    AdaptiveCase c(layered(6, 2, 2, thirds),
                   {adaptivityMaterial("air", Marker(Where::Volume, {1}), 1.0, 0.0),
                    adaptivityMaterial("iron", Marker(Where::Volume, {2}), 15.0, 0.0),
                    adaptivityMaterial("steel", Marker(Where::Volume, {3}), 8.0, 0.0)});
    c.model->getRefinement().setRefinementCriterion(RefinementCriterion::MaterialContrast);
    std::vector<int> const marks = c.marks();
    // 8 triangles times 2 sides = 16 entries. The size is asserted first because the loop below
    // would pass on an empty list.
    ASSERT_EQ(marks.size(), 16u);
    for (int e : marks) {
        fem::Vector center(3);
        c.mesh().GetElementCenter(e, center);
        EXPECT_NE(c.mesh().GetAttribute(e), 3);
        // Layers are 1/6 thick, so the centres of cells touching the plane x = 1/3 lie strictly
        // between 1/6 and 1/2.
        EXPECT_LT(std::abs(center(0) - 1.0 / 3.0), 1.0 / 6.0);
    }
    // Five rounds: the first refines the interface, the later ones find it refined already.
    int const before = c.mesh().GetNE();
    c.refine();
    int const after = c.mesh().GetNE();
    EXPECT_GT(after, before);
    for (int round = 2; round <= 5; ++round) {
        // The contrast itself is still there after refinement, 15 against 1, so an empty list
        // shows that the refined state of the interface is taken into account. Without that, each
        // round would bisect the same plane again.
        EXPECT_TRUE(c.marks().empty()) << "round " << round;
        c.refine();
        EXPECT_EQ(c.mesh().GetNE(), after) << "round " << round;
    }
    std::vector<int> const& generations = c.model->getBisectionGenerations();
    // One generation per cell of the refined mesh; checked before max_element is dereferenced,
    // which needs a non-empty range.
    ASSERT_EQ(static_cast<int>(generations.size()), after);
    // A largest generation of 1 means that neither the marking nor the bisections that keep the
    // mesh conforming split a cell twice.
    EXPECT_EQ(*std::max_element(generations.begin(), generations.end()), 1);
}

TEST(TimeHarmonicMagneticAdaptivity, AZeroPermeabilityNeighbourIsMarkedAndNoInteriorFaceMarksNothing) {
    {
        // Two layers with the material border at x = 0.5, which is a mesh plane.
        AdaptiveCase c(layered(2, 1, 1, [](double x) { return x < 0.5 ? 1 : 2; }),
                       {adaptivityMaterial("air", Marker(Where::Volume, {1}), 1.0, 0.0),
                        std::make_shared<ZeroPermeability>(Marker(Where::Volume, {2}))});
        c.model->getRefinement().setRefinementCriterion(RefinementCriterion::MaterialContrast);
        // c = 0 on every interior face with a side in region 2 (inside it as well): both sides of each.
        std::vector<int> expected;
        // Recomputes the marks from the faces. A boundary face has a negative second element and
        // is skipped; a face between two cells of region 1 is skipped as well.
        for (int f = 0; f < c.mesh().GetNumFaces(); ++f) {
            int e1 = -1, e2 = -1;
            c.mesh().GetFaceElements(f, &e1, &e2);
            if (e1 < 0 || e2 < 0 || (c.mesh().GetAttribute(e1) != 2 && c.mesh().GetAttribute(e2) != 2))
                continue;
            // Repeats are kept on purpose: a cell with three qualifying faces is listed three
            // times, as the model does.
            expected.push_back(e1);
            expected.push_back(e2);
        }
        std::vector<int> marks = c.marks();
        // Both lists are sorted because only the content is compared, not the order of the faces.
        // Sorting leaves the repeats in, so their number is tested too.
        std::sort(marks.begin(), marks.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(marks, expected);
        // More than 4 entries means at least three qualifying faces, so the comparison above is
        // not between trivial lists.
        EXPECT_GT(expected.size(), 4u);
    }

    double const corners[4][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    fem::Mesh const one = oneTetrahedron(corners);
    // All four faces of a lone tetrahedron are boundary faces. With no neighbour to compare
    // against, even zero permeability marks nothing.
    AdaptiveCase single(one, {std::make_shared<ZeroPermeability>(Marker(Where::Volume, {1}))});
    single.model->getRefinement().setRefinementCriterion(RefinementCriterion::MaterialContrast);
    EXPECT_TRUE(single.marks().empty());
}

TEST(TimeHarmonicMagneticAdaptivity, ErrorMarkingByFractionOfTheLargestWithinTheRegion) {
    AdaptiveCase c(layered(4, 3, 3, [](double x) { return x < 0.5 ? 1 : 2; }),
                   {adaptivityMaterial("copper", Marker(Where::Volume, {1}), 1.0, 1e6),
                    adaptivityMaterial("iron", Marker(Where::Volume, {2}), 20.0, 0.0)});
    c.setBentPotential();
    fem::Vector eta2;
    // These are squared indicators, so a marking fraction θ corresponds to the threshold θ² · max
    // on this vector.
    c.model->getRefinement().computeElementErrorsSquared(eta2);
    double const largest = eta2.Max();
    ASSERT_GT(largest, 0.0);
    // Several cells can share the maximum on a regular mesh, so ties are counted instead of
    // assuming a single largest cell.
    int positive = 0, atMaximum = 0;
    double smallest = largest;
    for (int e = 0; e < eta2.Size(); ++e) {
        positive += eta2(e) > 0.0;
        atMaximum += eta2(e) == largest;
        if (eta2(e) > 0.0) smallest = std::min(smallest, eta2(e));
    }
    struct Case {
        double fraction;
        int expected;
    };
    // A fraction whose threshold lies below the smallest positive indicator marks every such cell.
    double const tiny = 0.5 * std::sqrt(smallest / largest);
    // Fraction 1 puts the threshold at the maximum itself; the comparison must include equality,
    // or nothing would be marked.
    for (Case const& t : {Case{1.0, atMaximum}, Case{tiny, positive}}) {
        c.model->getRefinement().setMarkingFraction(t.fraction);
        EXPECT_EQ(static_cast<int>(c.marks().size()), t.expected) << "fraction " << t.fraction;
    }
    // The default fraction, confined to region 1: the largest there sets the threshold.
    c.model->getRefinement().setMarkingFraction(0.3);
    c.model->getRefinement().setRefinementMarker(Marker(Where::Volume, {1}));
    // The maximum is taken over region 1 alone. Using the one of the whole mesh could raise the
    // threshold and leave cells of the region out.
    double regionLargest = 0.0;
    for (int e = 0; e < eta2.Size(); ++e)
        if (c.mesh().GetAttribute(e) == 1) regionLargest = std::max(regionLargest, eta2(e));
    // Filled in ascending element order and compared without sorting, so the order of the marks is
    // part of what is tested. The factor 0.09 is 0.3², because eta2 is squared.
    std::vector<int> expected;
    for (int e = 0; e < eta2.Size(); ++e)
        if (c.mesh().GetAttribute(e) == 1 && eta2(e) >= 0.09 * regionLargest) expected.push_back(e);
    EXPECT_EQ(c.marks(), expected);
    EXPECT_FALSE(expected.empty());
    // A region with no cells of the mesh marks nothing.
    c.model->getRefinement().setRefinementMarker(Marker(Where::Volume, {7}));
    EXPECT_TRUE(c.marks().empty());
}

TEST(TimeHarmonicMagneticAdaptivity, TheMarkingFractionTakesOneAndRefusesZeroAndAboveOne) {
    // A model that was never initialised is enough here: the setter and getter need no mesh.
    TimeHarmonicMagneticModel model(50.0, Marker(Where::Volume, true), 1, Formulation::A);
    TimeHarmonicMagneticRefinement& refinement = model.getRefinement();
    refinement.setMarkingFraction(1.0);
    EXPECT_EQ(refinement.getMarkingFraction(), 1.0);
    refinement.setMarkingFraction(0.45);
    // NaN compares false with everything, so a check of the form "f <= 0 or f > 1" would let it
    // through; the range has to be tested as a condition that must hold.
    for (double bad : {0.0, 1.5, -0.2, std::numeric_limits<double>::quiet_NaN()}) {
        try {
            refinement.setMarkingFraction(bad);
            ADD_FAILURE() << "fraction " << bad << " accepted";
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(),
                         "TimeHarmonicMagneticRefinement::setMarkingFraction: fraction must be in (0, 1].");
        }
        // A refused value must leave the earlier 0.45 in place, so the check has to come before
        // the assignment.
        EXPECT_EQ(refinement.getMarkingFraction(), 0.45) << "after " << bad;
    }
}

TEST(TimeHarmonicMagneticAdaptivity, ARefinedMeshKeepsThePotentialAndAReloadedOneStartsFromZero) {
    AdaptiveCase c(layered(3, 2, 2, [](double) { return 1; }),
                   {adaptivityMaterial("copper", Marker(Where::Volume, {1}), 1.0, 5.8e7)});
    c.setBentPotential();
    // Integrates the ohmic heating over the current mesh, summing weight · Jacobian · q over
    // quadrature points of order 6. The engine is built anew on each call, so the second call
    // evaluates the potential on the refined mesh.
    auto loss = [&] {
        auto engine = CffOhmicHeatingComplex(*c.model).getEngine();
        auto& q = const_cast<fem::Coefficient&>(*engine);
        double sum = 0.0;
        for (int e = 0; e < c.mesh().GetNE(); ++e) {
            fem::ElementTransformation* T = c.mesh().GetElementTransformation(e);
            fem::IntegrationRule const& rule = fem::IntRules.Get(c.mesh().GetElementGeometry(e), 6);
            for (int k = 0; k < rule.GetNPoints(); ++k) {
                // Must precede both Weight() and Eval(), which read the point stored in the
                // transformation.
                T->SetIntPoint(&rule.IntPoint(k));
                sum += rule.IntPoint(k).weight * T->Weight() * q.Eval(*T, rule.IntPoint(k));
            }
        }
        return sum;
    };
    double const before = loss();
    ASSERT_GT(before, 0.0);
    int const cells = c.mesh().GetNE();
    testing::internal::CaptureStdout();
    c.refiner->uniformRefinement();
    testing::internal::GetCapturedStdout();
    // Guards the comparison below: with an unchanged mesh, equal losses would prove nothing.
    ASSERT_GT(c.mesh().GetNE(), cells);
    // The field on the old cells is still representable on their children, and heating is
    // quadratic in the field, which the order 6 rule integrates exactly. A correct transfer
    // therefore changes the loss by rounding alone.
    EXPECT_NEAR(loss(), before, 1e-12 * before);
    // The grid function must have been resized with its space; a stale vector would keep the
    // coarse size.
    EXPECT_EQ(c.model->getMagneticVectorPotential()->getGridFunction().real().Size(),
              c.model->getFeSpace()->GetVSize());

    // The mesh handed over is the one already in use, so it is the Replace event, not a change of
    // geometry, that discards the values.
    c.model->meshChange(MeshChangeEvent::Replace, MeshChangeContext(c.simulation->getMesh()));
    EXPECT_EQ(c.model->getMagneticVectorPotential()->getGridFunction().real().Normlinf(), 0.0);
    EXPECT_EQ(c.model->getMagneticVectorPotential()->getGridFunction().imag().Normlinf(), 0.0);
}

TEST(TimeHarmonicMagneticAdaptivity, ATOmegaModelFollowsMeshChangesAndMarksNothing) {
    AdaptiveCase c(layered(2, 1, 1, [](double) { return 1; }),
                   {adaptivityMaterial("copper", Marker(Where::Volume, {1}), 1.0, 5.8e7)},
                   Formulation::TOmega);
    // Both criteria are tried, since each takes its own path to a list of marks. Neither may throw
    // or return a cell for this formulation.
    for (auto criterion : {RefinementCriterion::ErrorEstimate, RefinementCriterion::MaterialContrast}) {
        c.model->getRefinement().setRefinementCriterion(criterion);
        EXPECT_TRUE(c.marks().empty());
    }
    // The T-Omega system is assembled at every solve: its potentials follow the refined mesh.
    testing::internal::CaptureStdout();
    c.refiner->uniformRefinement();
    testing::internal::GetCapturedStdout();
    FeSpaceHOne const& omega = *c.model->getScalarPotentialSpace();
    EXPECT_EQ(omega.GetMesh()->GetNE(), c.mesh().GetNE());
    // The space has order 1, with one degree of freedom per vertex. Counting them shows that the
    // space itself was updated, which the mesh pointer compared above cannot show.
    EXPECT_EQ(omega.GetNDofs(), c.mesh().GetNV());
}

TEST(TimeHarmonicMagneticAdaptivity, ValidationListsItsIssuesInOrder) {
    fem::Mesh mesh = layered(2, 1, 1, [](double x) { return x < 0.5 ? 1 : 2; });
    meshtest::ScratchDir dir;
    testing::internal::CaptureStdout();
    auto simulation = Simulation::New("validation", meshtest::save(mesh, dir, "m.mesh"), false,
                                      Verbosity::WARNING, MeshOrdering::NONE);
    testing::internal::GetCapturedStdout();
    MeshTopology const topology(*simulation->getMesh()->getParMesh());
    // The context keeps a pointer to the topology, which must outlive it, so both are locals of
    // the whole test.
    ValidationContext const context{&topology, *simulation->getModelManager()};
    auto messages = [&](TimeHarmonicMagneticModel const& model) {
        std::vector<std::string> list;
        for (auto const& issue : model.validate(context).issues)
            list.push_back(issue.message);
        return list;
    };

    TimeHarmonicMagneticModel bad(-1.0, Marker(Where::Volume, true), 1, Formulation::A);
    // Copper covers region 1 while the model claims the whole volume, so region 2 has no material.
    // This gives the first issue.
    bad.addMaterial(adaptivityMaterial("copper", Marker(Where::Volume, {1}), 1.0, 5.8e7));
    bad.addCondition(
        std::make_shared<NormalMagneticFieldBoundaryCondition>("wall", Marker(Where::Boundary, {9})));
    bad.getRefinement().setRefinementMarker(Marker(Where::Volume, {5}));
    std::vector<std::string> const issues = messages(bad);
    // Stops the test before issues[0], issues[1] and back() are read from a list that is too
    // short.
    ASSERT_GE(issues.size(), 4u);
    EXPECT_EQ(
        issues[0],
        "ModelManager: Model 'Time-Harmonic Magnetic' has inconsistent domain and material definitions.");
    EXPECT_EQ(issues[1],
              "TimeHarmonicMagneticModel 'Time-Harmonic Magnetic': frequency must be non-negative (got -1)");
    // Searched for rather than indexed: the marker's issue may stand anywhere between the fixed
    // first two and the last.
    EXPECT_NE(
        std::find(
            issues.begin(), issues.end(),
            "TimeHarmonicMagneticModel 'Time-Harmonic Magnetic': the refinement marker (5) matches no cell "
            "of the model's domain."),
        issues.end());
    EXPECT_EQ(issues.back(), "Condition 'wall' marker (9) matches no mesh entities.");

    // T-Ω: an anisotropic conductor, an insulating conductor, an anisotropic reluctivity.
    TimeHarmonicMagneticModel tomega(50.0, Marker(Where::Volume, true), 1, Formulation::TOmega);
    // Starts from zero, so the tensor is diag(5e7, 5e7, 1e6). Its smaller third entry means it is
    // not a multiple of the identity.
    FixedMatrix sigma = FixedMatrix::Null;
    sigma(0, 0) = 5e7;
    sigma(1, 1) = 5e7;
    sigma(2, 2) = 1e6;
    tomega.addMaterial(std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
        "laminated", Marker(Where::Volume, {1}),
        std::make_shared<MagneticPermeabilityPropertyMethodConstant>(1.0),
        std::make_shared<ElectricConductivityPropertyMethodConstantTensor>(sigma), true));
    // Built directly because adaptivityMaterial would switch eddy currents off at sigma = 0, and
    // the conflict between the flag and the conductivity is the point here.
    tomega.addMaterial(std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
        "glass", Marker(Where::Volume, {2}),
        std::make_shared<MagneticPermeabilityPropertyMethodConstant>(1.0),
        std::make_shared<ElectricConductivityPropertyMethodConstant>(0.0), true));
    std::vector<std::string> const tIssues = messages(tomega);
    // Exactly two: laminated and glass together cover both regions and the frequency is positive,
    // so the issues raised for the first model do not recur. The two follow the order in which the
    // materials were added.
    ASSERT_EQ(tIssues.size(), 2u);
    EXPECT_EQ(tIssues[0],
              "Material 'laminated' of model 'Time-Harmonic Magnetic': the T-Omega formulation takes an "
              "isotropic conductivity (a multiple of the identity); use the A formulation for an "
              "anisotropic conductor.");
    EXPECT_EQ(tIssues[1],
              "Material 'glass' of model 'Time-Harmonic Magnetic': a conductor with eddy currents needs a "
              "positive conductivity in the T-Omega formulation.");
}
