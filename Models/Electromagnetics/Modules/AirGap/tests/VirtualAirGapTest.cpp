// The virtual air gap: the face term of one element against g·ν0·|F|·C·Cᵀ, its invariance under a
// renumbering of the mesh's vertices at order 2, a magnetic circuit whose gap is virtual against the
// reluctance formula and against the gap meshed as air; the condition's validation (kind, presence,
// negative length, the T-Ω refusal), its neutral sides (no constraint, no ties, g = 0 leaves the system as
// it was), the Newton residual it carries (one iteration or several give the same field) and persistence.
#include "Core/Common/tests/ExceptionMessage.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/linalg/sparsesmoothers.hpp"
#include "Models/Electromagnetics/Common/MagneticConstants.hpp"
#include "Models/Electromagnetics/Modules/AirGap/VirtualAirGapCondition.hpp"
#include "Models/Electromagnetics/Modules/AirGap/weakforms/VirtualAirGapForms.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFieldBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TangentialMagneticFluxBoundaryCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace virtual_air_gap_test {

using namespace ostrel::Electromagnetics::TimeDomainMagnetic;
using ostrel::Electromagnetics::mu0;
using ostrel::Electromagnetics::Common::Formulation;
namespace gap = ostrel::Electromagnetics::TimeDomainMagnetic::VirtualAirGapForms;

namespace {

constexpr double nu0 = 795774.7150262763;

std::shared_ptr<fem::Coefficient const> constant(double g) {
    return std::make_shared<CffConstantScalar::CffEngine const>(g);
}

using ostrel::testsupport::messageOf;

/// The assembled matrix of the curl-curl term ν·(curl, curl) plus the air-gap face term on the boundary
/// attributes given.
std::unique_ptr<fem::SparseMatrix> assembled(fem::FiniteElementSpace& space, fem::Coefficient& nu,
                                             std::shared_ptr<fem::Coefficient const> const& g,
                                             fem::Array<int>& faces) {
    fem::BilinearForm form(&space);
    form.AddDomainIntegrator(new fem::CurlCurlIntegrator(nu));
    gap::LhsForm term(Marker(Where::Boundary, true), g);
    form.AddBdrFaceIntegrator(term.getIntegrator(), faces);
    form.Assemble();
    form.Finalize();
    return std::unique_ptr<fem::SparseMatrix>(form.LoseMat());
}

} // namespace

// ---- the form -----------------------------------------------------------------------------------------

// On an affine first-order tetrahedron the curls are constant: the face matrix is g·ν0·|F|·C·Cᵀ.
TEST(VirtualAirGapForms, TheFaceMatrixOfAnAffineTetrahedronIsTheScaledCurlProduct) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(1, 1, 1, fem::Element::TETRAHEDRON, 1.0, 2.0, 0.5);
    fem::ND_FECollection collection(1, 3);
    fem::FiniteElementSpace space(&mesh, &collection);
    double const g = 1e-3;
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        gap::LhsForm form(Marker(Where::Boundary, true), constant(g));
        std::unique_ptr<fem::BilinearFormIntegrator> integrator(form.getIntegrator());
        EXPECT_EQ(form.getIntegrator(), nullptr);
        fem::FaceElementTransformations* T = mesh.GetBdrFaceTransformations(b);
        fem::FiniteElement const& el = *space.GetFE(T->Elem1No);
        fem::DenseMatrix elmat;
        integrator->AssembleFaceMatrix(el, el, *T, elmat);

        fem::IntegrationRule const& rule = fem::IntRules.Get(T->GetGeometryType(), 2);
        double area = 0.0;
        for (int k = 0; k < rule.GetNPoints(); ++k) {
            T->SetAllIntPoints(&rule.IntPoint(k));
            area += rule.IntPoint(k).weight * T->Weight();
        }
        fem::DenseMatrix C(el.GetDof(), 3), expected(el.GetDof());
        expected = 0.0;
        el.CalcPhysCurlShape(*T->Elem1, C);
        fem::AddMult_a_AAt(g * nu0 * area, C, expected);
        expected -= elmat;
        EXPECT_LT(expected.MaxMaxNorm(), 1e-12 * elmat.MaxMaxNorm()) << "face " << b;
        EXPECT_GT(elmat.MaxMaxNorm(), 0.0);
    }
}

TEST(VirtualAirGapForms, IsAFaceFormThatRefusesElementAssemblyAndAuxiliarySources) {
    gap::LhsForm form(Marker(Where::Boundary, {1}), constant(1e-3));
    EXPECT_TRUE(form.isFaceForm());
    EXPECT_EQ(form.getName(), "No name yet");
    form.enableNewtonResidualContribution(true);
    form.enableAuxSourceContribution(false);
    EXPECT_EQ(messageOf([&] { form.enableAuxSourceContribution(true); }),
              "BilinearFormTrait: aux-source contribution is not supported by this form.");
    std::unique_ptr<fem::BilinearFormIntegrator> integrator(form.getIntegrator());
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(1, 1, 1, fem::Element::TETRAHEDRON);
    fem::ND_FECollection collection(1, 3);
    fem::FiniteElementSpace space(&mesh, &collection);
    fem::DenseMatrix elmat;
    std::string const message = messageOf([&] {
        integrator->AssembleElementMatrix(*space.GetFE(0), *mesh.GetElementTransformation(0), elmat);
    });
    EXPECT_EQ(message.rfind(
                  "MFEM abort: VirtualAirGapVolumeCurlIntegrator: AssembleElementMatrix is not supported; "
                  "this is a boundary-face integrator (AddBdrFaceIntegrator).",
                  0),
              0u)
        << message;
    // A null gap is refused when the form is made.
    EXPECT_THROW(gap::LhsForm(Marker(Where::Boundary, {1}), nullptr), std::invalid_argument);
}

// The dof transformations of second-order tetrahedra reach the face matrices: the gap energy of one
// field does not depend on how the mesh's vertices are numbered.
TEST(VirtualAirGapForms, TheSecondOrderEnergyDoesNotDependOnTheVertexNumbering) {
    fem::VectorFunctionCoefficient field(3, [](fem::Vector const& x, fem::Vector& v) {
        v.SetSize(3);
        v(0) = x(1) * x(2);
        v(1) = x(0) * x(0) - x(2);
        v(2) = x(0) * x(1) + x(1) * x(1);
    });
    auto energy = [&](fem::Mesh& mesh) {
        fem::ND_FECollection collection(2, 3);
        fem::FiniteElementSpace space(&mesh, &collection);
        fem::GridFunction a(&space);
        a.ProjectCoefficient(field);
        fem::ConstantCoefficient zero(0.0);
        fem::Array<int> faces(mesh.bdr_attributes.Max());
        faces = 1;
        auto const G = assembled(space, zero, constant(2e-3), faces);
        fem::Vector Ga(a.Size());
        G->Mult(a, Ga);
        return a * Ga;
    };
    fem::Mesh original = meshtest::box(2, 2, 2, true);
    double const reference = energy(original);
    {
        // A gap of length 0 leaves the matrix as it was, bit for bit.
        fem::ND_FECollection collection(2, 3);
        fem::FiniteElementSpace space(&original, &collection);
        fem::ConstantCoefficient one(1.0);
        fem::Array<int> faces(original.bdr_attributes.Max());
        faces = 1;
        auto const withZeroGap = assembled(space, one, constant(0.0), faces);
        fem::BilinearForm plain(&space);
        plain.AddDomainIntegrator(new fem::CurlCurlIntegrator(one));
        plain.Assemble();
        plain.Finalize();
        ASSERT_EQ(withZeroGap->NumNonZeroElems(), plain.SpMat().NumNonZeroElems());
        for (int k = 0; k < plain.SpMat().NumNonZeroElems(); ++k)
            ASSERT_EQ(withZeroGap->GetData()[k], plain.SpMat().GetData()[k]) << "entry " << k;
    }
    EXPECT_GT(reference, 0.0);
    for (unsigned seed : {1u, 7u, 42u}) {
        fem::Mesh shuffled = meshtest::renumbered(original, seed);
        EXPECT_NEAR(energy(shuffled), reference, 1e-12 * reference) << "seed " << seed;
    }
}

namespace {

/// The energy ½ aᵀKa of an iron block (μr = 1000, section w × w, length ℓ along z) whose sides carry
/// A = (0, Bz·x − Bx·(z − ℓ), 0), a flux Bz·w² along z and a tangential field Bx in the iron; its end face
/// z = ℓ carries the virtual gap g, or (meshed) the block continues by an air layer up to the largest z,
/// whose sides carry A = (0, Bz·x, 0) (no tangential flux is driven through the air).
double obliqueEnergy(fem::Mesh& mesh, double length, double g, double Bx, double Bz) {
    fem::ND_FECollection collection(1, 3);
    fem::FiniteElementSpace space(&mesh, &collection);
    fem::Vector nus(mesh.attributes.Max());
    nus = 1.0 / (mu0 * 1000.0);
    if (nus.Size() > 1) nus(1) = nu0;
    fem::PWConstCoefficient nu(nus);
    fem::Array<int> end(mesh.bdr_attributes.Max());
    end = 0;
    end[5] = 1; // z = top
    auto K = assembled(space, nu, constant(g), end);
    fem::VectorFunctionCoefficient A(3, [&](fem::Vector const& x, fem::Vector& v) {
        v.SetSize(3);
        v = 0.0;
        v(1) = Bz * x(0) - (x(2) < length ? Bx * (x(2) - length) : 0.0);
    });
    fem::Array<int> sides(mesh.bdr_attributes.Max()), ess;
    sides = 0;
    for (int attribute : {2, 3, 4, 5})
        sides[attribute - 1] = 1;
    space.GetEssentialTrueDofs(sides, ess);
    fem::GridFunction a(&space);
    a = 0.0;
    a.ProjectBdrCoefficientTangent(A, sides);
    fem::Vector b(space.GetVSize());
    b = 0.0;
    fem::SparseMatrix Kc(*K);
    fem::Vector x(a);
    for (int k = 0; k < ess.Size(); ++k)
        Kc.EliminateRowCol(ess[k], x(ess[k]), b);
    fem::GSSmoother smoother(Kc);
    fem::CGSolver cg;
    cg.SetOperator(Kc);
    cg.SetPreconditioner(smoother);
    cg.SetRelTol(1e-13);
    cg.SetAbsTol(0.0);
    cg.SetMaxIter(50000);
    cg.Mult(b, x);
    EXPECT_TRUE(cg.GetConverged()) << cg.GetNumIterations() << " iterations";
    fem::Vector Kx(x.Size());
    K->Mult(x, Kx);
    return 0.5 * (x * Kx);
}

/// The block of n × n × layers cells (section w × w, length ℓ) continued by an air layer (attribute 2) of
/// thickness g meshed as one more layer of cells.
fem::Mesh meshedGapBlock(int n, int layers, double w, double length, double g) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(n, n, layers + 1, fem::Element::HEXAHEDRON, w, w,
                                                length * (layers + 1) / layers);
    for (int v = 0; v < mesh.GetNV(); ++v)
        if (mesh.GetVertex(v)[2] > length + 1e-9) mesh.GetVertex(v)[2] = length + g;
    fem::Vector centre;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        mesh.GetElementCenter(e, centre);
        mesh.SetAttribute(e, centre(2) > length ? 2 : 1);
    }
    mesh.SetAttributes();
    return mesh;
}

} // namespace

// A flux tube of μr = 1000 (length 0.1 m, section 1e-4 m²) closed by a gap of 1 mm on its end face: the
// energy of a flux Φ is ½Φ²R, R = ℓ/(μ0μrS) + g/(μ0S), so a magnetomotive force of 100 A drives
// Φ = F/R = 1.142397e-5 Wb; the same tube with the gap meshed as air gives the same reluctance.
TEST(VirtualAirGapForms, AMagneticCircuitClosedByTheGapFollowsItsReluctance) {
    double const length = 0.1, side = 0.01, g = 1e-3, mur = 1000.0, F = 100.0, flux = 1e-5;
    double const S = side * side;
    double const expected = F / (length / (mu0 * mur * S) + g / (mu0 * S));
    EXPECT_NEAR(expected, 1.142397e-5, 1e-11);
    // The flux runs along z: A = (0, Φ·x/S, 0) on the side faces, the end faces free; the energy of the
    // flux is ½Φ²R.
    auto reluctance = [&](fem::Mesh& mesh, double virtualGap) {
        return 2.0 * obliqueEnergy(mesh, length, virtualGap, 0.0, flux / S) / (flux * flux);
    };
    fem::Mesh tube = fem::Mesh::MakeCartesian3D(2, 2, 20, fem::Element::HEXAHEDRON, side, side, length);
    double const virtualFlux = F / reluctance(tube, g);
    EXPECT_NEAR(virtualFlux, expected, 0.02 * expected);

    // The gap meshed: one more layer of air, 1 mm thick.
    fem::Mesh meshed = meshedGapBlock(2, 20, side, length, g);
    double const meshedFlux = F / reluctance(meshed, 0.0);
    EXPECT_NEAR(virtualFlux, meshedFlux, 0.02 * meshedFlux);
}

// Flux crossing the gap obliquely (45°): the virtual gap takes the whole curl of the iron element behind
// the face, ν0·g·|B|², while in a meshed air layer the tangential flux density is that of the iron over
// μr (the tangential H is continuous), so only B·n crosses it. For a normal flux the two store the same
// energy; with the tangential part the meshed gap still stores ½ν0·g·Bn²·S, the virtual gap more, but less
// than the whole ½ν0·g·Bt²·S on top (its term also pulls the tangential field at the face down): 21 % more
// gap energy than the meshed layer, the whole block 18 % more, on this block.
TEST(VirtualAirGapForms, AnObliqueFluxAddsItsTangentialPartToTheVirtualGapOnly) {
    double const w = 0.01, length = 0.1, g = 1e-3, Bz = 0.5;
    fem::Mesh block = fem::Mesh::MakeCartesian3D(3, 3, 20, fem::Element::HEXAHEDRON, w, w, length);
    fem::Mesh meshed = meshedGapBlock(3, 20, w, length, g);
    for (double const angle : {0.0, 45.0}) {
        double const Bx = Bz * std::tan(angle * M_PI / 180.0);
        double const iron = obliqueEnergy(block, length, 0.0, Bx, Bz);
        double const virtualGap = obliqueEnergy(block, length, g, Bx, Bz) - iron;
        double const meshedGap = obliqueEnergy(meshed, length, 0.0, Bx, Bz) - iron;
        double const normalPart = 0.5 * nu0 * g * Bz * Bz * w * w;
        double const tangentialPart = 0.5 * nu0 * g * Bx * Bx * w * w;
        std::cout << angle << "°: gap energy virtual " << virtualGap << " J, meshed " << meshedGap
                  << " J, ratio " << virtualGap / meshedGap << "; whole block "
                  << (virtualGap + iron) / (meshedGap + iron) << "\n";
        EXPECT_NEAR(meshedGap, normalPart, 0.01 * normalPart) << angle << "°";
        if (angle == 0.0) {
            EXPECT_NEAR(virtualGap, meshedGap, 0.02 * meshedGap);
        } else {
            EXPECT_GT(virtualGap, 1.1 * meshedGap);
            EXPECT_LT(virtualGap, normalPart + tangentialPart);
        }
    }
}

// ---- the condition ----------------------------------------------------------------------------------

namespace {

/// A simulation on the unit box (2 cells per side) whose markers resolve against its mesh.
struct Loaded {
    Loaded() : sim(meshtest::save(meshtest::box(2, 2, 2), dir, "gap.mesh")) {}
    meshtest::ScratchDir dir;
    meshtest::SimulationWithMesh sim;
};

} // namespace

TEST(VirtualAirGapCondition, ValidationReportsTheMarkerAndANegativeGapNamingTheCondition) {
    Machine const machine{false, Verbosity::ERROR};
    Loaded c;
    MeshTopology const topology(c.sim.mesh());
    ValidationContext const context{&topology, *c.sim.simulation->getModelManager()};
    struct Case {
        Marker marker;
        double g;
        std::vector<std::string> messages;
    };
    Case const cases[] = {
        {Marker(Where::Boundary, {3}), 1e-3, {}},
        {Marker(Where::Boundary, {3}), 0.0, {}},
        {Marker(Where::Volume, true), 1e-3, {"The marker is not supported by the condition gap1"}},
        {Marker(Where::Boundary, {7, 8}), 1e-3, {"Condition 'gap1' marker (7, 8) matches no mesh entities."}},
        {Marker(Where::Volume, {9}),
         1e-3,
         {"The marker is not supported by the condition gap1",
          "Condition 'gap1' marker (9) matches no mesh entities."}},
        {Marker(Where::Boundary, {3}),
         -1e-3,
         {"Condition 'gap1': the gap length must be a finite length of at least 0 m, got -0.001."}},
    };
    for (auto const& [marker, g, messages] : cases) {
        auto const condition = VirtualAirGapCondition::Constant("gap1", marker, g);
        Validation const result = condition.validate(context);
        std::vector<std::string> got;
        for (auto const& issue : result.issues) {
            EXPECT_EQ(issue.severity, Validation::error);
            got.push_back(issue.message);
        }
        EXPECT_EQ(got, messages) << g;
    }
    auto const condition = VirtualAirGapCondition::Constant("gap1", Marker(Where::Boundary, {3}), 1e-3);
    EXPECT_TRUE(condition.appliesToFormulation(Formulation::A));
    EXPECT_FALSE(condition.appliesToFormulation(Formulation::TOmega));
    EXPECT_EQ(condition.supportedEntities(), 2);
    EXPECT_EQ(messageOf([] { VirtualAirGapCondition("g", Marker(Where::Boundary, {3}), nullptr); }),
              "VirtualAirGapCondition 'g': the gap length is null.");
}

namespace {

/// A linear iron block (μr = 1000) in the A formulation driven by a tangential field on the faces x = 0 and
/// x = 1, flux walls on y = 0 and y = 1, and the gap (if any) on z = 1.
struct Circuit {
    explicit Circuit(std::shared_ptr<VirtualAirGapCondition> gapCondition,
                     Formulation formulation = Formulation::A) {
        testing::internal::CaptureStdout();
        simulation = Simulation::New("circuit", meshtest::save(meshtest::box(3, 3, 3), dir, "circuit.mesh"),
                                     false, Verbosity::WARNING, MeshOrdering::NONE);
        model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                          formulation);
        model->addMaterial(std::make_shared<TimeDomainMagneticGeneralMaterial>(
            "iron", Marker(Where::Volume, true),
            std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(1000.0), nullptr, nullptr, false));
        model->addCondition(std::make_shared<TangentialMagneticFieldBoundaryCondition>(
            TangentialMagneticFieldBoundaryCondition::Constant("H", Marker(Where::Boundary, {3, 5}), 0.0, 0.0,
                                                               1000.0)));
        model->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
            "walls", Marker(Where::Boundary, {2, 4})));
        if (gapCondition) model->addCondition(std::move(gapCondition));
        model->getSolver().setRelativeTolerance(1e-13);
        testing::internal::GetCapturedStdout();
    }
    ~Circuit() {
        testing::internal::CaptureStdout();
        model.reset();
        simulation.reset();
        testing::internal::GetCapturedStdout();
    }
    fem::Vector run(std::uint32_t iterations) {
        testing::internal::CaptureStdout();
        simulation->getModelManager()->addModel(model);
        simulation->setRunner(std::make_shared<SteadyRunner>(iterations));
        simulation->run();
        testing::internal::GetCapturedStdout();
        return model->getMagneticVectorPotential().getGridFunction();
    }

    meshtest::ScratchDir dir;
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeDomainMagneticModel> model;
};

double relativeDifference(fem::Vector const& a, fem::Vector const& b) {
    fem::Vector d(a);
    d -= b;
    return d.Normlinf() / b.Normlinf();
}

} // namespace

// The gap's term is in the Newton residual too: one iteration and four reach the same field (without it
// the later iterations would walk back to the field without the gap), and that field differs from the
// one without the gap. A gap of 0 gives exactly the field without the gap.
TEST(VirtualAirGapCondition, TheGapIsHeldThroughNewtonIterationsAndAZeroGapChangesNothing) {
    Machine const machine{false, Verbosity::ERROR};
    auto withGap = [](double g) {
        return std::make_shared<VirtualAirGapCondition>(
            VirtualAirGapCondition::Constant("gap1", Marker(Where::Boundary, {6}), g));
    };
    fem::Vector const once = Circuit(withGap(0.05)).run(1);
    fem::Vector const four = Circuit(withGap(0.05)).run(4);
    fem::Vector const without = Circuit(nullptr).run(1);
    fem::Vector const zero = Circuit(withGap(0.0)).run(1);
    EXPECT_LT(relativeDifference(four, once), 1e-7);
    EXPECT_GT(relativeDifference(once, without), 1e-2);
    // Without the gap the model takes its matrix-free route, with it the library's: the two agree to the
    // solver's tolerance (the matrices themselves are equal bit for bit, see the forms' test).
    EXPECT_LT(relativeDifference(zero, without), 1e-7);
}

// T-Ω has no gap term: the model reports the condition instead of solving without it.
TEST(VirtualAirGapCondition, AModelInTOmegaReportsTheGapAsNotApplicable) {
    Machine const machine{false, Verbosity::ERROR};
    Circuit c(std::make_shared<VirtualAirGapCondition>(
                  VirtualAirGapCondition::Constant("gap1", Marker(Where::Boundary, {6}), 1e-3)),
              Formulation::TOmega);
    MeshTopology const topology(*c.simulation->getMesh()->getParMesh());
    ValidationContext const context{&topology, *c.simulation->getModelManager()};
    Validation const result = c.model->validate(context);
    std::vector<std::string> messages;
    for (auto const& issue : result.issues)
        messages.push_back(issue.message);
    std::string const expected = "Condition 'gap1' is not applicable to the TOmega formulation of model '" +
                                 std::string(c.model->getModelName()) + "'.";
    EXPECT_NE(std::find(messages.begin(), messages.end(), expected), messages.end()) << expected;
}

TEST(VirtualAirGapCondition, AddsOneFaceTermAndResidualPerRegistrationAndNothingElse) {
    Machine const machine{false, Verbosity::ERROR};
    Circuit c(std::make_shared<VirtualAirGapCondition>(
        VirtualAirGapCondition::Constant("gap1", Marker(Where::Boundary, {6}), 1e-3)));
    c.run(1);
    auto const& condition = *c.model->getConditions().back();
    fem::GridFunction& A = c.model->getMagneticVectorPotential().getGridFunction();
    EXPECT_FALSE(condition.setConstraint(c.model->getMagneticVectorPotential(), *c.model).has_value());
    EXPECT_TRUE(condition.dofPairs(*A.FESpace()).empty());
    auto faceForms = [&] {
        int count = 0;
        for (auto const& form : c.model->getWeakFormManager().getField(0).getBilinearForms())
            count += form->isFaceForm() && form->getName() == "No name yet";
        return count;
    };
    EXPECT_EQ(faceForms(), 1);
    // The manager's re-registration starts from cleared forms: still one gap term.
    c.model->clearForms();
    c.model->registerForms(*c.simulation->getModelManager(), true);
    EXPECT_EQ(faceForms(), 1);
    // Two registrations on one manager without a reset count the term twice.
    condition.registerWeakForms(c.model->getWeakFormManager(), *c.model);
    EXPECT_EQ(faceForms(), 2);
}

TEST(VirtualAirGapCondition, SavesAndRestoresItsGapAndRefusesDocumentsWithoutOne) {
    Machine const machine{false, Verbosity::ERROR};
    auto const condition = VirtualAirGapCondition::Constant("gap1", Marker(Where::Boundary, {6}), 1e-3);
    Properties saved;
    condition.save(saved);
    EXPECT_EQ(saved.getJson()["ClassName"], "electromagnetics.VirtualAirGapCondition");
    auto const restored = std::dynamic_pointer_cast<VirtualAirGapCondition>(
        Serialization::create("electromagnetics.VirtualAirGapCondition", saved));
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->getName(), "gap1");
    auto const* g = dynamic_cast<CffConstantScalar const*>(restored->getGapLength().get());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->getValue(), 1e-3);
    Properties again;
    restored->save(again);
    auto strip = [](nlohmann::json json) {
        json.erase("ID");
        if (json["GapLength"].is_object()) json["GapLength"].erase("ID");
        return json;
    };
    EXPECT_EQ(strip(again.getJson()), strip(saved.getJson()));

    struct Case {
        char const* key;
        nlohmann::json value; // a discarded value removes the key
        char const* message;
    };
    for (Case const& c :
         {Case{"GapLength", nlohmann::json(nlohmann::json::value_t::discarded),
               "Unknown key \"GapLength\" encountered during deserialization."},
          Case{"GapLength", nullptr, "holds null under \"GapLength\""},
          Case{"GapLength",
               {{"ClassName", "electromagnetics.VirtualAirGapCondition"}},
               "Unknown key \"Name\""},
          Case{"GapLength",
               {{"ClassName",
                 "Model.Electromagnetism.TimeDomainMagnetic.ElectricConductivityPropertyMethodInsulating"}},
               "Could not restore object of type"},
          Case{"Marker", nlohmann::json(nlohmann::json::value_t::discarded),
               "Unknown key \"Marker\" encountered during deserialization."}}) {
        nlohmann::json document = saved.getJson();
        if (c.value.is_discarded())
            document.erase(c.key);
        else
            document[c.key] = c.value;
        std::string const message = messageOf(
            [&] { Serialization::create("electromagnetics.VirtualAirGapCondition", Properties(document)); });
        EXPECT_NE(message.find(c.message), std::string::npos) << c.key << ": " << message;
    }
}

// The face term and the cut-cell correction take three-component curls: a two-dimensional mesh is refused
// when the model is initialised, before any of these forms exists.
TEST(VirtualAirGapCondition, ATwoDimensionalMeshIsRefusedBeforeAnyForm) {
    Machine const machine{false, Verbosity::ERROR};
    meshtest::ScratchDir dir;
    testing::internal::CaptureStdout();
    auto simulation = Simulation::New(
        "flat",
        meshtest::save(fem::Mesh::MakeCartesian2D(2, 2, fem::Element::QUADRILATERAL), dir, "flat.mesh"),
        false, Verbosity::WARNING, MeshOrdering::NONE);
    testing::internal::GetCapturedStdout();
    auto model = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), 1, false, true,
                                                           Formulation::A);
    model->addCondition(std::make_shared<VirtualAirGapCondition>(
        VirtualAirGapCondition::Constant("gap1", Marker(Where::Boundary, {1}), 1e-3)));
    simulation->getModelManager()->addModel(model);
    std::string const message = messageOf([&] { model->initialize(*simulation->getDomain()); });
    EXPECT_NE(message.find("needs a three-dimensional mesh; the mesh is 2-dimensional."), std::string::npos)
        << message;
    testing::internal::CaptureStdout();
    model.reset();
    simulation.reset();
    testing::internal::GetCapturedStdout();
}

} // namespace virtual_air_gap_test
