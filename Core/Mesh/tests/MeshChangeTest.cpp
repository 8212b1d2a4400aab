/*
 * Checks how fields follow a mesh that is refined, partly replaced or swapped for another. A small
 * field type records how often it is updated, and an observer passes each event of the domain on
 * to two such fields. Each field's policy decides between interpolation, zeroing, a callback and a
 * transfer outside the changed region. In the refinement tests the mesh is changed first and the
 * fields are told afterwards, because the space needs the new mesh to update itself.
 */
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/MeshChange.hpp"
#include "Core/Mesh/SubDomainTransfer.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

namespace {

using namespace meshtest;

/// A real field on a shared space, as the weak-form layer's variables are.
struct Field : ostrel::MeshManagedField {
    // The field keeps only a reference, so the space must outlive it; several fields may share one
    // space.
    explicit Field(fem::FiniteElementSpace& space) : space(space), values(&space) {}
    fem::FiniteElementSpace* meshManagedSpace() override { return &space; }
    void meshManagedUpdate() override {
        values.Update();
        ++updates;
    }
    void meshManagedZero() override { values = 0.0; }
    // A non-null pointer is what makes a field eligible for a subdomain transfer; the complex
    // variant further down returns null and is refused.
    fem::GridFunction* meshManagedRealGridFunction() override { return &values; }
    ostrel::MeshChangeFieldPolicy& meshChangePolicy() override { return policy; }

    fem::FiniteElementSpace& space;
    fem::GridFunction values;
    ostrel::MeshChangeFieldPolicy policy;
    int updates = 0;
};

/// Hands every change to the fields, as a model does from its mesh-change handler.
struct Observer : MeshChangeObserver {
    void onMeshChange(MeshChangeEvent event, const MeshChangeContext& context) override {
        // Recording comes first, so the event is known even if applying it throws.
        events.push_back(event);
        ostrel::applyMeshChange(event, context, {a, b});
    }
    Field* a = nullptr;
    Field* b = nullptr;
    std::vector<MeshChangeEvent> events;
};

double linear(const fem::Vector& x) {
    // First-order H1 elements reproduce this function exactly, so interpolation to new vertices
    // has no error to allow for. The different factors reveal swapped axes, and the value is at
    // least 1 on the boxes used here, so it cannot be mistaken for a zeroed field.
    return 1.0 + x(0) + 2.0 * x(1) + 3.0 * x(2);
}

TEST(ApplyMeshChange, RefineKeepsAnInterpolatedLinearFieldAndUpdatesASharedSpaceOnce) {
    fem::Mesh mesh = box(1, 1, 1, true);
    const fem::H1_FECollection fec(1, 3);
    fem::FiniteElementSpace space(&mesh, &fec);
    Field kept(space), zeroed(space);
    fem::FunctionCoefficient f(linear);
    kept.values.ProjectCoefficient(f);
    zeroed.values.ProjectCoefficient(f);
    zeroed.policy.set(MeshChangeEvent::Refine, MeshChangeAction::Zero);
    int called = 0;
    Field calling(space);
    calling.policy.set(MeshChangeEvent::Refine, MeshChangeAction::Callback, [&] { ++called; });
    const long sequence = space.GetSequence();
    mesh.UniformRefinement();
    // The field `kept` has no policy entry for refinement, so it shows the default, while the
    // other two have their own. All three share the space, which must still be updated only once.
    ostrel::applyMeshChange(MeshChangeEvent::Refine, MeshChangeContext(nullptr), {&kept, &zeroed, &calling});
    EXPECT_EQ(space.GetSequence(), sequence + 1) << "one update for the shared space";
    EXPECT_EQ(kept.updates, 1);
    EXPECT_EQ(called, 1);
    // First-order H1 has one dof per vertex, which lets the loop use the vertex number as dof
    // number.
    ASSERT_EQ(kept.values.Size(), mesh.GetNV());
    for (int v = 0; v < mesh.GetNV(); ++v) {
        fem::Vector x(mesh.GetVertex(v), 3);
        EXPECT_NEAR(kept.values(v), linear(x), 1e-13);
    }
    EXPECT_EQ(zeroed.values.Normlinf(), 0.0);
}

TEST(ApplyMeshChange, TransferWithoutAPartialContextIsRefusedBeforeAnythingChanges) {
    fem::Mesh mesh = box(1, 1, 1, true);
    const fem::H1_FECollection fec(1, 3);
    fem::FiniteElementSpace space(&mesh, &fec);
    Field field(space);
    field.values = 2.0;
    field.policy.set(MeshChangeEvent::Refine, MeshChangeAction::SubdomainTransfer);
    const long sequence = space.GetSequence();
    mesh.UniformRefinement();
    EXPECT_THROW(ostrel::applyMeshChange(MeshChangeEvent::Refine, MeshChangeContext(nullptr), {&field}),
                 std::runtime_error);
    // The mesh is already refined, but space and values must still be in their old state: the
    // refusal has to come before the first update, not halfway through the list of fields.
    EXPECT_EQ(space.GetSequence(), sequence);
    EXPECT_EQ(field.updates, 0);
    EXPECT_EQ(field.values.Min(), 2.0);
}

TEST(ApplyMeshChange, ReplacedMeshZeroesAndPartialReplaceCarriesValuesOutsideTheRegion) {
    ScratchDir dir;
    // Two unit cubes along x: attribute 1 for x < 1, attribute 2 for x > 1.
    fem::Mesh two = box(2, 1, 1, false, 2.0, 1.0, 1.0);
    fem::Vector c;
    for (int e = 0; e < two.GetNE(); ++e) {
        two.GetElementCenter(e, c);
        two.SetAttribute(e, c(0) < 1.0 ? 1 : 2);
    }
    two.SetAttributes();
    const std::string path = save(two, dir, "two.mesh");

    Domain domain;
    testing::internal::CaptureStdout();
    domain.loadMesh(path, MeshOrdering::NONE);
    // The space is built on this reference, so the test depends on later loads keeping the mesh at
    // the same address.
    fem::Mesh& mesh = *domain.getMesh()->getParMesh();
    const fem::H1_FECollection fec(1, 3);
    fem::FiniteElementSpace space(&mesh, &fec);
    Field carried(space), plain(space);
    carried.policy.set(MeshChangeEvent::PartialReplace, MeshChangeAction::SubdomainTransfer);
    fem::FunctionCoefficient f(linear);
    carried.values.ProjectCoefficient(f);
    plain.values.ProjectCoefficient(f);
    Observer observer;
    observer.a = &carried;
    observer.b = &plain;
    // Registered after the first load, so that load leaves no event and the list compared below
    // holds just the partial replacement.
    domain.setMeshChangeObserver(&observer);

    // The re-meshed mesh: the same cells, elements mapped one to one.
    auto remeshed = std::make_unique<fem::Mesh>(mesh, true);
    // Volume 2 is the re-meshed region. Both cells are mapped, but the pair {1, 1} lies in the
    // region, so only cell 0 hands over its values.
    domain.loadMeshAfterPartialRemesh(std::move(remeshed), Marker(Where::Volume, {2}), {{0, 0}, {1, 1}}, {}, {}, {},
                                      {});
    ASSERT_EQ(observer.events, std::vector<MeshChangeEvent>{MeshChangeEvent::PartialReplace});
    EXPECT_EQ(plain.values.Normlinf(), 0.0) << "no policy entry: zero";
    fem::Array<int> dofs;
    space.GetElementDofs(0, dofs);
    for (int d : dofs) {
        fem::Vector x(mesh.GetVertex(d), 3);
        EXPECT_NEAR(carried.values(d), linear(x), 1e-13) << "outside the region";
    }
    for (int v = 0; v < mesh.GetNV(); ++v) {
        // Vertices at x = 2 belong to cell 1 alone and end at zero. Those at x = 1 are shared with
        // cell 0 and keep their carried values.
        if (mesh.GetVertex(v)[0] == 2.0) {
            EXPECT_EQ(carried.values(v), 0.0) << "inside the region only";
        }
    }

    // A whole replacement zeroes every field and re-points the space to the new mesh.
    carried.values = 1.0;
    domain.loadMesh(save(box(2, 2, 2, true), dir, "other.mesh"), MeshOrdering::NONE);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(observer.events.back(), MeshChangeEvent::Replace);
    EXPECT_EQ(space.GetMesh(), &mesh);
    // A 2 x 2 x 2 box has 3 * 3 * 3 = 27 vertices, so the size shows that the field follows the
    // new mesh.
    EXPECT_EQ(carried.values.Size(), 27);
    EXPECT_EQ(carried.values.Normlinf(), 0.0);
    EXPECT_EQ(domain.getMeshPath(), dir.file("other.mesh"));
}

TEST(ApplyMeshChange, ComplexFieldsCannotBeTransferred) {
    fem::Mesh mesh = box(1, 1, 1, true);
    const fem::H1_FECollection fec(1, 3);
    fem::FiniteElementSpace space(&mesh, &fec);
    struct Complex : Field {
        using Field::Field;
        fem::GridFunction* meshManagedRealGridFunction() override { return nullptr; }
    } field(space);
    field.policy.set(MeshChangeEvent::PartialReplace, MeshChangeAction::SubdomainTransfer);
    try {
        ostrel::applyMeshChange(MeshChangeEvent::PartialReplace, MeshChangeContext(nullptr), {&field});
        FAIL();
    } catch (const std::runtime_error& e) {
        // The exact text tells this refusal from the one about a context without partial data,
        // which is the same exception type.
        EXPECT_STREQ(e.what(), "applyMeshChange: SubdomainTransfer is only supported for real fields.");
    }
}

TEST(SubDomainTransfer, PairsAndSizeChecks) {
    fem::Mesh mesh = box(3, 1, 1, false, 3.0, 1.0, 1.0);
    fem::Vector c;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        mesh.GetElementCenter(e, c);
        mesh.SetAttribute(e, 1 + static_cast<int>(c(0)));
    }
    mesh.SetAttributes();
    const SubDomainTransfer transfer(mesh, mesh, Marker(Where::Volume, {2}), {{0, 0}, {1, 1}, {2, -1}});
    // Pair {1, 1} is dropped because cell 1 has the excluded attribute 2, and {2, -1} because it
    // names no counterpart.
    EXPECT_EQ(transfer.getPairs(), (std::vector<std::pair<int, int>>{{0, 0}}));
    EXPECT_TRUE(SubDomainTransfer(mesh, mesh, Marker(Where::Volume, {1, 2, 3}), {{0, 0}}).getPairs().empty());
    // The mesh has three cells, so index 7 is rejected on construction and not later during a
    // transfer.
    EXPECT_THROW(SubDomainTransfer(mesh, mesh, Marker(Where::Volume, {2}), {{0, 7}}), std::out_of_range);

    const fem::H1_FECollection p1(1, 3), p2(2, 3);
    fem::FiniteElementSpace s1(&mesh, &p1), s2(&mesh, &p2);
    fem::GridFunction a(&s1), b(&s2);
    a = 1.0;
    b = 5.0;
    // The spaces differ in order: 4 * 2 * 2 = 16 dofs against 7 * 3 * 3 = 63, so the element dofs
    // cannot be copied across.
    EXPECT_THROW(transfer.Transfer(a, b), fem::ErrorException);
}

} // namespace
