/*
 * Checks that each space wrapper creates the right kind of collection, with the expected basis and
 * number of dofs, and that vector components are laid out as the ordering asks. One table drives
 * the first test: each row holds a factory, a type check and the expected numbers, all run on a
 * shared mesh.
 */
#include "Numerics/Spaces/FeSpaces.hpp"

#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <type_traits>

namespace {

// A copied space would still point at the collection owned by its source.
static_assert(!std::is_copy_constructible_v<FeSpaceHOne> && !std::is_copy_assignable_v<FeSpaceDG>);
static_assert(std::is_base_of_v<fem::FiniteElementSpace, FeSpaceHCurl>);

TEST(FeSpaces, EachWrapperBuildsItsOwnCollection) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(2, 2, 2, fem::Element::HEXAHEDRON);
    struct Case {
        const char* kind;
        std::function<std::unique_ptr<fem::FiniteElementSpace>()> make;
        std::function<bool(const fem::FiniteElementCollection*)> isExpected;
        int basis; // of the collection, where it has one
        int dofs;  // scalar dofs of order 2 on 2 x 2 x 2 hexahedra
    };
    // The cast yields a null pointer for another collection type, which std::function turns into
    // false.
    const auto h1 = [](const fem::FiniteElementCollection* c) {
        return dynamic_cast<const fem::H1_FECollection*>(c);
    };
    const auto nd = [](const fem::FiniteElementCollection* c) {
        return dynamic_cast<const fem::ND_FECollection*>(c);
    };
    const auto rt = [](const fem::FiniteElementCollection* c) {
        return dynamic_cast<const fem::RT_FECollection*>(c);
    };
    const auto l2 = [](const fem::FiniteElementCollection* c) {
        return dynamic_cast<const fem::L2_FECollection*>(c);
    };
    // The dof counts follow from two cells per direction. H1 has 5 nodes per axis, 5^3 = 125.
    // H(curl) has 3 * 4 * 5 * 5 = 300. H(div) is created with order 1, which gives 3 * 5 * 4 * 4 =
    // 240. The two discontinuous spaces share no nodes: 8 cells * 27 = 216.
    const std::vector<Case> cases{
        {"H1 Gauss-Lobatto", [&] { return std::make_unique<FeSpaceHOne>(&mesh, 2, 3, 1, 1, 0); }, h1,
         fem::BasisType::GaussLobatto, 125},
        {"H(curl)", [&] { return std::make_unique<FeSpaceHCurl>(&mesh, 2, 3, 1, 0); }, nd, -1, 300},
        {"H(div)", [&] { return std::make_unique<FeSpaceHDiv>(&mesh, 1, 3, 1, 0); }, rt, -1, 240},
        {"L2", [&] { return std::make_unique<FeSpaceLTwo>(&mesh, 2, 3, 1, 0); }, l2,
         fem::BasisType::GaussLegendre, 216},
        {"DG", [&] { return std::make_unique<FeSpaceDG>(&mesh, 2, 3, 1, 0); }, l2,
         fem::BasisType::GaussLobatto, 216},
    };
    for (const Case& c : cases) {
        const auto space = c.make();
        const fem::FiniteElementCollection* collection = space->FEColl();
        ASSERT_NE(collection, nullptr) << c.kind;
        EXPECT_TRUE(c.isExpected(collection)) << c.kind;
        // A basis of -1 marks the collections built from two point sets, where a single basis type
        // is not compared.
        if (c.basis >= 0) {
            EXPECT_EQ(collection->GetBasisType(), c.basis) << c.kind;
        }
        EXPECT_EQ(space->GetNDofs(), c.dofs) << c.kind;
        EXPECT_EQ(space->GetMesh(), &mesh) << c.kind;
    }
    // A basis fem's continuous elements do not offer is refused by the collection, and nothing is
    // left behind.
    EXPECT_THROW(FeSpaceHOne(&mesh, 2, 3, 1, fem::BasisType::GaussLegendre, 0), fem::ErrorException);

    FeSpaceDG dg(&mesh, 1, 3, 6, 0);
    EXPECT_EQ(&dg.collection(), dg.FEColl());
    // Order 1 gives 8 nodes in each of 8 cells, 64 scalar dofs, times six components.
    EXPECT_EQ(dg.GetVSize(), 6 * 64);
}

// Ordering 0 stores the components in blocks, ordering 1 the components of a node together.
TEST(FeSpaces, VectorOrderingLaysOutComponents) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(1, 1, 1, fem::Element::HEXAHEDRON);
    for (const int ordering : {0, 1}) {
        FeSpaceHOne space(&mesh, 1, 3, 3, 1, ordering);
        EXPECT_EQ(space.GetOrdering(), ordering);
        fem::Array<int> vdofs;
        // The element list runs component by component under either ordering: 8 nodes * 3
        // components = 24 entries, with entry 8 being component 1 of node 0. Only the numbers
        // stored in it depend on the ordering.
        space.GetElementVDofs(0, vdofs);
        ASSERT_EQ(vdofs.Size(), 24);
        // Component 1 of node 0 follows all of component 0, or node 0's component 0 directly.
        EXPECT_EQ(vdofs[8] - vdofs[0], ordering == 0 ? 8 : 1) << ordering;
    }
}

} // namespace
