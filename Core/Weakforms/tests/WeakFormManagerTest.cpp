/*
 * Checks how a weak-form manager sorts added forms into the integrator lists of the underlying
 * finite-element library, a threaded-assembly list, or lists of its own. The cases share a fixture
 * holding one space and three markers; each builds its own manager, adds forms through it or
 * through a field, then reads back list sizes, flags and marker pointers. Refusals are checked by
 * message and by what stays listed afterwards. Further cases cover what a reset clears, what
 * copies share, and the exact text of the info report.
 */
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Core/Weakforms/tests/WeakFormsTestSupport.hpp"
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/lininteg.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

// A test stand-in for an integrator with a matrix-free counterpart.
struct MatrixFreeDiffusion : fem::DiffusionIntegrator {
    using fem::DiffusionIntegrator::DiffusionIntegrator;
};
template <>
struct ostrel::Core::WeakForms::CeedOperatorKindOf<MatrixFreeDiffusion>
    : ostrel::Core::WeakForms::CeedOperatorKindIs<ostrel::Core::WeakForms::CeedOperatorKind::Diffusion> {};

namespace weak_form_manager_test {

namespace {

using namespace ostrel::Core::WeakForms;
using Flags = WeakFormManager::Flags;
using Diffusion = GeneralBilinearForm<fem::DiffusionIntegrator, 2, false>;
using Mass = GeneralBilinearForm<fem::MassIntegrator, 0, false>;
using BoundaryMass = GeneralBilinearForm<fem::BoundaryMassIntegrator, 0, false>;
using DGDiffusion = GeneralBilinearForm<fem::DGDiffusionIntegrator, 0, true>;
using CeedDiffusion = GeneralBilinearForm<MatrixFreeDiffusion, 2, false>;
using Load = GeneralLinearForm<fem::DomainLFIntegrator, 0, false>;
using GradLoad = GeneralLinearForm<fem::DomainLFGradIntegrator, 2, false>;
using BoundaryLoad = GeneralLinearForm<fem::BoundaryLFIntegrator, 0, false>;
using DGDirichlet = GeneralLinearForm<fem::DGDirichletLFIntegrator, 0, true>;

std::shared_ptr<const fem::Coefficient> weakFormManagerConstant(double v) {
    return std::make_shared<fem::ConstantCoefficient>(v);
}

// Counterpart to the constant helper: this coefficient is accepted by bilinear forms but refused
// for volume loads, because it does not count as reentrant.
std::shared_ptr<const fem::Coefficient> weakFormManagerFunction() {
    return std::make_shared<fem::FunctionCoefficient>([](const fem::Vector& x) { return x(0); });
}

// GoogleTest builds a fresh fixture for every case, so no forms or switches leak between them. The
// markers differ in location and coverage, the two properties that decide where a form is
// installed and how it is printed.
class Manager : public testing::Test {
protected:
    weakformtest::H1Setup setup{2, true, 1};
    Marker all{Where::Volume, true};
    Marker left{Where::Volume, {1}};
    Marker bottom{Where::Boundary, {1}};
};

TEST_F(Manager, VolumeAndBoundaryFormsGoToTheirLibraryIntegratorLists) {
    WeakFormManager manager(setup.space, AssemblyType::Legacy, false, MatrixType::SymmetricPositiveDefinite,
                            false);
    auto& field = manager.getField(0);
    manager.addForm<Diffusion>("k", all, weakFormManagerConstant(2.0));
    manager.addForm<Diffusion>("k left", left, Flags::None, weakFormManagerFunction());
    manager.addForm<BoundaryMass>("h", bottom, weakFormManagerConstant(1.0));
    manager.addForm<DGDiffusion>("dg", all, weakFormManagerConstant(1.0), -1.0, 2.0);
    // Same form type and arguments as the line above; only the marker location differs. That alone
    // moves the integrator from the interior-face list to the boundary-face list.
    manager.addForm<DGDiffusion>("dg bnd", bottom, weakFormManagerConstant(1.0), -1.0, 2.0);

    auto& a = field.getBilinearForm();
    // Fatal on mismatch, because the next checks index entries 0 and 1. The two entries are "k"
    // and "k left", in the order they were added.
    ASSERT_EQ(a.GetDBFI()->Size(), 2);
    EXPECT_EQ((*a.GetDBFI_Marker())[0], nullptr) << "an all-covering marker installs without an array";
    const auto& leftForm = *field.getBilinearForms()[1];
    // Compares addresses, not contents. The library list points into the marker held by the listed
    // form rather than the fixture's own marker, so that form has to outlive any use of the
    // library's pointer.
    EXPECT_EQ((*a.GetDBFI_Marker())[1], &leftForm.getMarker().getMarker())
        << "the array is the one of the marker stored in the form";
    EXPECT_EQ(a.GetBBFI()->Size(), 1);
    EXPECT_EQ(a.GetFBFI()->Size(), 1);
    EXPECT_EQ(a.GetBFBFI()->Size(), 1);
    // Two volume, one boundary and two DG forms: the manager's own list holds all five, whichever
    // library list each one went to.
    EXPECT_EQ(field.getBilinearForms().size(), 5u);
}

TEST_F(Manager, VolumeLoadsOnReentrantCoefficientsAreKeptForTheThreadedAssembly) {
    WeakFormManager manager(setup.space, AssemblyType::Legacy, false, MatrixType::General, false);
    auto& field = manager.getField(0);
    manager.addForm<Load>("f", all, weakFormManagerConstant(1.0));
    // A second coefficient type that passes the reentrancy check, this time with a restricted
    // marker, so both volume loads land in the threaded list.
    manager.addForm<Load>("f left", left, std::make_shared<CffConstantScalar::CffEngine>(3.0));
    manager.addForm<BoundaryLoad>("g", bottom, weakFormManagerConstant(1.0));
    manager.addForm<DGDirichlet>("dgd", bottom, weakFormManagerConstant(1.0), weakFormManagerConstant(1.0),
                                 -1.0, 2.0);

    auto& b = field.getLinearForm();
    EXPECT_EQ(b.GetDLFI()->Size(), 0) << "threaded loads never get a library integrator";
    EXPECT_EQ(field.getThreadedLinearForms().size(), 2u);
    EXPECT_EQ(b.GetBLFI()->Size(), 1) << "boundary loads always go to the library";
    EXPECT_EQ(b.GetFLFI()->Size(), 1);
    // The two threaded loads plus the boundary and DG loads: 2 + 1 + 1 = 4. Being threaded does
    // not take a load off the general list.
    EXPECT_EQ(field.getLinearForms().size(), 4u);

    // A coefficient that may not be evaluated from several threads is refused, naming the form.
    try {
        manager.addForm<Load>("unsafe", all, weakFormManagerFunction());
        // By default FAIL records the failure and returns from the test instead of throwing, so
        // the handler below sees only exceptions raised by the call under test.
        FAIL() << "a non-reentrant coefficient was accepted for threaded assembly";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("is not reentrant"), std::string::npos) << e.what();
        // The form's name appears in the message in the same "::name(Scalar)" style as in the info
        // report, so changing that format affects both.
        EXPECT_NE(std::string(e.what()).find("::unsafe(Scalar)"), std::string::npos) << e.what();
    }
}

TEST_F(Manager, MassFormsNeedAMassSystem) {
    const std::string message =
        "WeakFormManager: the mass form system is not enabled; construct with with_mass_system = true.";
    WeakFormManager without(setup.space, AssemblyType::Legacy, false, MatrixType::General, false);
    auto& field = without.getField(0);
    try {
        field.addFormMass<Mass>(all, weakFormManagerConstant(1.0));
        FAIL();
    } catch (const std::runtime_error& e) {
        // One side is a std::string, so this compares the characters and not the pointers.
        EXPECT_EQ(e.what(), message);
    }
    EXPECT_TRUE(field.getMassForms().empty()) << "nothing is recorded";
    // EXPECT_THROW checks only the type, so the inner handler checks the text first and then
    // rethrows. Without the rethrow the outer macro would see no exception and fail.
    EXPECT_THROW(
        {
            try {
                field.getBilinearFormMass();
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), message);
                throw;
            }
        },
        std::runtime_error);

    WeakFormManager with(setup.space, AssemblyType::Legacy, false, MatrixType::General, true);
    with.getField(0).addFormMass<Mass>(all, weakFormManagerConstant(1.0));
    EXPECT_EQ(with.getField(0).getBilinearFormMass().GetDBFI()->Size(), 1);
    EXPECT_EQ(with.getField(0).getMassForms().size(), 1u);
    // Mass forms are kept in a list of their own, so adding one leaves the ordinary bilinear list
    // empty.
    EXPECT_TRUE(with.getField(0).getBilinearForms().empty());
}

TEST_F(Manager, OtherMarkerLocationsAreRefusedAfterTheFormWasListed) {
    WeakFormManager manager(setup.space, AssemblyType::Legacy, false, MatrixType::General, false);
    const Marker face(Where::Face, {1});
    try {
        manager.addForm<Diffusion>("k", face, weakFormManagerConstant(1.0));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown marker type");
    }
    // The form is appended before its marker location is examined, so the exception leaves it
    // listed. Code that catches this error cannot assume the field is unchanged; linear forms
    // behave the same way below.
    EXPECT_EQ(manager.getField(0).getBilinearForms().size(), 1u);
    EXPECT_THROW(manager.addForm<Load>("f", face, weakFormManagerConstant(1.0)), std::runtime_error);
    EXPECT_EQ(manager.getField(0).getLinearForms().size(), 1u);
}

TEST_F(Manager, FlagsSwitchTheIntegratorsResidualContributions) {
    WeakFormManager manager(setup.space, AssemblyType::Legacy, false, MatrixType::General, false);
    manager.addForm<Diffusion>("plain", all, weakFormManagerConstant(1.0));
    manager.addForm<Diffusion>("newton", all, Flags::NewtonResidual, weakFormManagerConstant(1.0));
    manager.addForm<Diffusion>("both", all, Flags::NewtonResidual | Flags::AuxSource,
                               weakFormManagerConstant(1.0));
    // Entries follow the order of addForm calls, so indices 0, 1 and 2 are "plain", "newton" and
    // "both".
    const auto& integrators = *manager.getField(0).getBilinearForm().GetDBFI();
    EXPECT_FALSE(integrators[0]->newtonResidual);
    EXPECT_FALSE(integrators[0]->auxSource);
    EXPECT_TRUE(integrators[1]->newtonResidual);
    // Flags are independent bits: asking for the Newton residual alone must not switch on the
    // auxiliary source as well.
    EXPECT_FALSE(integrators[1]->auxSource);
    EXPECT_TRUE(integrators[2]->newtonResidual);
    EXPECT_TRUE(integrators[2]->auxSource);
    auto spec = manager.getField(0).getBilinearForms()[2]->getCeedFormSpec();
    EXPECT_FALSE(spec) << "a library-only integrator has no matrix-free description";
}

// A form that has no auxiliary-source contribution.
class PlainForm : public BilinearFormTrait {
public:
    // Takes a name and a marker because addForm passes both to the constructor; the name is not
    // used here.
    PlainForm(const std::string&, const Marker& marker) : BilinearFormTrait(marker, false) {}
    void enableNewtonResidualContribution(bool) override {}
    // Allocates a new integrator on every call and keeps no pointer to it, so whoever receives it
    // has to take ownership.
    fem::BilinearFormIntegrator* getIntegrator() override { return new fem::MassIntegrator(); }
};

TEST_F(Manager, AnAuxSourceRequestOnAFormWithoutOneIsRefusedAndNothingIsRegistered) {
    WeakFormManager manager(setup.space, AssemblyType::Legacy, false, MatrixType::General, false);
    try {
        manager.addForm<PlainForm>("p", all, Flags::AuxSource);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "BilinearFormTrait: aux-source contribution is not supported by this form.");
    }
    // Unlike a bad marker location, an unsupported flag is refused before the form is listed. The
    // same form is then accepted without the flag, which shows the flag was the only obstacle.
    EXPECT_TRUE(manager.getField(0).getBilinearForms().empty());
    manager.addForm<PlainForm>("p", all);
    EXPECT_EQ(manager.getField(0).getBilinearForms().size(), 1u);
}

TEST_F(Manager, TheMatrixFreeSwitchTakesDescribedVolumeFormsAwayFromTheLibrary) {
    WeakFormManager manager(setup.space, AssemblyType::Legacy, false, MatrixType::General, true);
    auto& field = manager.getField(0);
    // Turned on before any form is added, so every form below is routed with matrix-free assembly
    // active.
    field.enableCeedAssembly(true);
    EXPECT_TRUE(field.getCeedAssembly());
    manager.addForm<CeedDiffusion>("k", all, weakFormManagerConstant(1.0));
    manager.addForm<Diffusion>("plain", all, weakFormManagerConstant(1.0));
    // This integrator type does have a matrix-free description, so its arrival in the library's
    // mass list below shows that the switch does not affect mass forms.
    field.addFormMass<CeedDiffusion>(all, weakFormManagerConstant(1.0));
    manager.addForm<Load>("f", all, weakFormManagerConstant(1.0));
    EXPECT_TRUE(field.getBilinearForms()[0]->getCeedFormSpec());
    EXPECT_EQ(field.getBilinearForms().size(), 2u) << "every form is still listed";
    EXPECT_EQ(field.getBilinearForm().GetDBFI()->Size(), 1) << "only the form without a description";
    EXPECT_EQ(field.getBilinearFormMass().GetDBFI()->Size(), 1) << "mass forms stay with the library";
    // This load's constant coefficient would put it in the threaded list with the switch off. With
    // it on, the load is in neither the threaded list nor the library's domain list.
    EXPECT_TRUE(field.getThreadedLinearForms().empty());
    EXPECT_EQ(field.getLinearForm().GetDLFI()->Size(), 0);
}

TEST_F(Manager, ResetDropsTheFormsButKeepsRequestsAndSwitches) {
    WeakFormManager manager(setup.space, AssemblyType::Legacy, false, MatrixType::General, true);
    auto& field = manager.getField(0);
    manager.addForm<Diffusion>("k", all, weakFormManagerConstant(1.0));
    field.addFormMass<Mass>(all, weakFormManagerConstant(1.0));
    manager.addForm<Load>("f", all, weakFormManagerConstant(1.0));
    manager.addCeedBoundaryMass(weakFormManagerConstant(1.0), fem::Array<int>({1, 0, 0, 0, 0, 0}));
    manager.addCeedDGDiffusion(weakFormManagerConstant(1.0), true, fem::Array<int>(), -1.0, 3.0);
    // Both switches are given values chosen to be recognisable later; skip-zeros in particular
    // starts out true, so a reset that restored defaults would show up at the end.
    field.setSkipZeros(false);
    field.setSkipLinearFormAssembly(true);
    // Remembered so that the right-hand-side reset can be shown to keep the very same bilinear
    // form object, not merely an equal one.
    fem::BilinearForm* before = &field.getBilinearForm();

    // The narrower reset has to run first: the full reset below empties the bilinear lists, after
    // which nothing would be left to prove them untouched.
    field.resetFormsRhs();
    EXPECT_TRUE(field.getLinearForms().empty());
    EXPECT_TRUE(field.getThreadedLinearForms().empty());
    EXPECT_EQ(field.getBilinearForms().size(), 1u) << "the bilinear side is untouched";
    EXPECT_EQ(&field.getBilinearForm(), before);

    field.resetForms();
    EXPECT_TRUE(field.getBilinearForms().empty());
    EXPECT_TRUE(field.getMassForms().empty());
    // Both library forms are fetched again through their getters after the reset instead of
    // through the earlier pointer.
    EXPECT_EQ(field.getBilinearForm().GetDBFI()->Size(), 0);
    EXPECT_EQ(field.getBilinearFormMass().GetDBFI()->Size(), 0);
    ASSERT_EQ(field.getCeedBoundaryMassSpecs().size(), 1u);
    ASSERT_EQ(field.getCeedDGDiffusionSpecs().size(), 1u);
    // The 3.0 is the last argument given to addCeedDGDiffusion and the true its second, so the
    // stored request still carries its original values.
    EXPECT_DOUBLE_EQ(field.getCeedDGDiffusionSpecs()[0].kappa, 3.0);
    EXPECT_TRUE(field.getCeedDGDiffusionSpecs()[0].interiorFaces);
    EXPECT_FALSE(field.getSkipZeros());
    EXPECT_TRUE(field.getSkipLinearFormAssembly());
}

TEST_F(Manager, StaticCondensationOnlyAtTheLegacyLevel) {
    weakformtest::DetachedSpace p2(2, true, 2);
    // Both managers here ask for static condensation with the same argument; only the assembly
    // level differs, and only the legacy one honours it.
    WeakFormManager legacy(p2.space, AssemblyType::Legacy, true, MatrixType::General, false);
    EXPECT_TRUE(legacy.getField(0).getStaticCondensation());
    EXPECT_TRUE(legacy.getField(0).getBilinearForm().StaticCondensationIsEnabled());
    // A reset has to enable condensation anew along with the emptied form, or later assemblies
    // would silently run without it.
    legacy.getField(0).resetForms();
    EXPECT_TRUE(legacy.getField(0).getBilinearForm().StaticCondensationIsEnabled()) << "again after a reset";

    WeakFormManager full(p2.space, AssemblyType::Full, true, MatrixType::General, false);
    EXPECT_FALSE(full.getField(0).getStaticCondensation());
    EXPECT_FALSE(full.getField(0).getBilinearForm().StaticCondensationIsEnabled());
    EXPECT_EQ(full.getField(0).getBilinearForm().GetAssemblyLevel(), fem::AssemblyLevel::FULL);
}

TEST_F(Manager, MultiFieldConstructionAndCopies) {
    try {
        WeakFormManager none(std::vector<WeakFormManager::FieldDefinition>{}, AssemblyType::Legacy);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "WeakFormManager: at least one field is required.");
    }
    // The first field sets its last member to true to get a mass system; the second leaves its
    // trailing members at their defaults and gets none.
    WeakFormManager two(
        {{&setup.space, MatrixType::General, false, true}, {&setup.space, MatrixType::General}},
        AssemblyType::Legacy);
    EXPECT_EQ(two.numberOfFields(), 2);
    EXPECT_TRUE(two.getField(0).hasMassSystem());
    EXPECT_FALSE(two.getField(1).hasMassSystem());
    // With two fields the valid indices are 0 and 1, so 2 is the first one out of range.
    EXPECT_THROW(two.getField(2), std::out_of_range);

    two.addForm<Diffusion>("k", all, weakFormManagerConstant(1.0));
    // A copy is shallow for the library forms but has its own form lists. Resetting the copy
    // therefore leaves the original's list at one entry, although both started from the same
    // library object.
    WeakFormManager copy(two);
    EXPECT_EQ(&copy.getField(0).getBilinearForm(), &two.getField(0).getBilinearForm())
        << "library forms are shared";
    copy.getField(0).resetForms();
    EXPECT_EQ(two.getField(0).getBilinearForms().size(), 1u) << "the lists are the copy's own";
}

TEST_F(Manager, InfoReportIsExact) {
    Machine machine(false, Verbosity::INFO);
    WeakFormManager manager(setup.space, AssemblyType::Legacy, false, MatrixType::SymmetricPositiveDefinite,
                            true);
    // Capture has to start before printing; reading the captured text also ends the capture.
    testing::internal::CaptureStdout();
    manager.getField(0).printInfo();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[INFO] WeakFormManager Info:\n"
                                                      "  Matrix Type: Symmetric Positive Definite\n"
                                                      "  Number of Bilinear Forms: 0\n"
                                                      "  Number of Mass Bilinear Forms: 0\n"
                                                      "  Number of Linear Forms: 0\n"
                                                      "  Skip Zeros: True\n");

    manager.addForm<Diffusion>("k", left, weakFormManagerConstant(1.0));
    manager.getField(0).addFormMass<Mass>(all, weakFormManagerConstant(1.0));
    manager.addForm<Load>("f", all, weakFormManagerConstant(1.0));
    manager.addForm<BoundaryLoad>("g", bottom, weakFormManagerConstant(1.0));
    manager.getField(0).setSkipZeros(false);
    // Here the text is taken directly, so it lacks the "[INFO] " prefix and the final newline of
    // the printed version. The mass form is counted but gets no line of its own, while the other
    // three do. A full marker prints as "Everywhere", a restricted one as its attribute list.
    EXPECT_EQ(manager.getField(0).infoText(), "WeakFormManager Info:\n"
                                              "  Matrix Type: Symmetric Positive Definite\n"
                                              "  Number of Bilinear Forms: 1\n"
                                              "  Number of Mass Bilinear Forms: 1\n"
                                              "  Number of Linear Forms: 2\n"
                                              "  Skip Zeros: False\n"
                                              "    Bilinear Form: [1] @Vol::k(Scalar)\n"
                                              "    Linear Form: Everywhere@Vol::f(Scalar)\n"
                                              "    Linear Form: [1] @Bnd::g(Scalar)");
    // A value outside the named matrix types falls back to a fixed word instead of throwing.
    EXPECT_EQ(to_string(static_cast<MatrixType>(9)), "Undefined");
    EXPECT_EQ(to_string(MatrixType::SymmetricIndefinite), "Symmetric Indefinite");
    EXPECT_EQ(to_string(MatrixType::General), "General");
}

} // namespace

} // namespace weak_form_manager_test
