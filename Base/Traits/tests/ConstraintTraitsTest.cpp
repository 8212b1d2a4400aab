/*
 * Tests the helpers that turn conditions into solver constraints: merging fixed dofs, caching the
 * projection for tied dofs and resolving chains of ties, along with the checked downcast NeedsA. A
 * small fake condition with preset dofs, value and pairs stands in for real ones, on a
 * one-dimensional mesh.
 */
#include "Base/Traits/ConstraintTraits.hpp"
#include "Base/Traits/NeedsA.hpp"

#include "Fem/fem/fe_coll.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

namespace {

// A condition fixing the listed dofs to its value and tying the listed pairs.
struct FixingCondition : ostrel::ConstraintsTrait {
    FixingCondition(std::vector<int> dofs, double value, std::vector<ostrel::DofPair> pairs = {})
        : dofs(std::move(dofs)), value(value), pairs(std::move(pairs)) {}
    std::optional<fem::Array<int>> setConstraint(GfVariable& variable) const override {
        // No value at all, rather than an empty array, says that the condition fixes nothing;
        // handle_constraints has to accept both kinds in one list.
        if (dofs.empty()) return std::nullopt;
        fem::Array<int> fixed(static_cast<int>(dofs.size()));
        for (std::size_t k = 0; k < dofs.size(); ++k) {
            fixed[static_cast<int>(k)] = dofs[k];
            // Writing the value while listing the dofs is what makes the order of conditions
            // matter: a later one overwrites a shared dof.
            variable.getGridFunction()(dofs[k]) = value;
        }
        return fixed;
    }
    std::vector<ostrel::DofPair> dofPairs(fem::FiniteElementSpace const&) const {
        // Counts the queries so that a test can tell a cached projection from a rebuilt one;
        // mutable because the method is const.
        ++asked;
        return pairs;
    }
    std::vector<int> dofs;
    double value;
    std::vector<ostrel::DofPair> pairs;
    mutable int asked = 0;
};

struct ConstraintsOnALine : testing::Test {
    // Six linear elements give seven dofs, 0 to 6, which covers the indices used below. The space
    // keeps pointers to the mesh and the collection, so both are declared before it.
    fem::Mesh mesh = fem::Mesh::MakeCartesian1D(6);
    fem::H1_FECollection collection{1, 1};
    fem::FiniteElementSpace space{&mesh, &collection};
};

} // namespace

TEST_F(ConstraintsOnALine, HandleConstraintsListsEachDofOnceAscendingAndTheLaterValueHolds) {
    GfVariable T(space);
    std::vector<std::shared_ptr<FixingCondition>> const conditions = {
        std::make_shared<FixingCondition>(std::vector<int>{5, 0, 3}, 1.0),
        std::make_shared<FixingCondition>(std::vector<int>{}, 9.0),
        std::make_shared<FixingCondition>(std::vector<int>{3, 2}, 2.0),
    };
    // The lists {5, 0, 3} and {3, 2} merge to 0, 2, 3, 5. Dof 3 is set to 1.0 and then to 2.0,
    // while dof 5 keeps 1.0.
    fem::Array<int> const fixed = ostrel::handle_constraints(conditions, T);
    ASSERT_EQ(fixed.Size(), 4);
    int const expected[] = {0, 2, 3, 5};
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(fixed[k], expected[k]);
    EXPECT_EQ(T.getGridFunction()(3), 2.0);
    EXPECT_EQ(T.getGridFunction()(5), 1.0);
    EXPECT_EQ(ostrel::handle_constraints(std::vector<std::shared_ptr<FixingCondition>>{}, T).Size(), 0);
}

TEST_F(ConstraintsOnALine, ProjectionCacheFollowsTheConditionsAndTheSpace) {
    ostrel::ProjectionCache cache;
    auto const free = std::make_shared<FixingCondition>(std::vector<int>{}, 0.0);
    auto const tying =
        std::make_shared<FixingCondition>(std::vector<int>{}, 0.0, std::vector<ostrel::DofPair>{{1, 4, 1.0}});
    std::vector<std::shared_ptr<FixingCondition>> conditions = {free};
    EXPECT_EQ(cache.getOrBuild(conditions, space), nullptr);
    EXPECT_FALSE(cache.holds());

    conditions.push_back(tying); // a condition added between steps is seen
    auto const first = cache.getOrBuild(conditions, space);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getPairs().size(), 1u);
    EXPECT_EQ(cache.getOrBuild(conditions, space), first); // reused without asking again
    // One query after two calls shows that the second call did not collect the pairs again.
    EXPECT_EQ(tying->asked, 1);

    auto const another = std::make_shared<FixingCondition>(std::vector<int>{}, 0.0,
                                                           std::vector<ostrel::DofPair>{{2, 5, -1.0}});
    conditions.push_back(another);
    auto const second = cache.getOrBuild(conditions, space);
    ASSERT_NE(second, first);
    // The rebuilt projection gathers the pairs of both tying conditions, not just those of the new
    // one.
    EXPECT_EQ(second->getPairs().size(), 2u);

    cache = nullptr;
    EXPECT_FALSE(cache.holds());
    conditions = {free};
    EXPECT_EQ(cache.getOrBuild(conditions, space), nullptr); // nothing tied: nothing held
}

TEST(NeedsA, GivesTheDerivedObjectOrRefuses) {
    // The virtual destructor makes Base polymorphic, which dynamic_cast needs to test the type at
    // run time.
    struct Base {
        virtual ~Base() = default;
    };
    struct Wanted : Base {};
    struct Other : Base {};
    Wanted const wanted;
    Other const other;
    // The cast to Base makes the template deduce Base instead of the object's own type. Equal
    // addresses show that the result is the same object, not a copy.
    EXPECT_EQ(&NeedsA<Wanted>(static_cast<Base const&>(wanted)), &wanted);
    try {
        NeedsA<Wanted>(static_cast<Base const&>(other));
        // Reached only when NeedsA returns instead of throwing.
        ADD_FAILURE();
    } catch (ApplicationException const& e) {
        EXPECT_STREQ(e.what(), "NeedsA failed.");
    }
}

TEST(ResolveTieChains, ChainsAndRepeatedTiesEndOnTheSmallestDof) {
    using ostrel::DofPair;
    // Three bodies along an edge: dofs 1, 5, 7 are one point; 5 is a slave of 1 and a master of 7.
    std::vector<DofPair> const pairs = {{1, 5, 1.0},  {5, 7, 1.0},  {1, 7, 1.0},
                                        {2, 3, -1.0}, {3, 4, -1.0}, {9, 8, 1.0}};
    auto const resolved = ostrel::resolve_tie_chains(pairs);
    struct Expected {
        int master, slave;
        double coefficient;
    };
    // Coefficients multiply along a chain: 2 to 3 and 3 to 4 with -1 each tie 4 to 2 with +1. The
    // pair {9, 8} is turned round so that the smaller dof is the master, the repeated tie of 1 and
    // 7 appears once, and the results come in ascending order of slave.
    Expected const expected[] = {{2, 3, -1.0}, {2, 4, 1.0}, {1, 5, 1.0}, {1, 7, 1.0}, {8, 9, 1.0}};
    ASSERT_EQ(resolved.size(), std::size(expected));
    for (std::size_t k = 0; k < resolved.size(); ++k) {
        EXPECT_EQ(resolved[k].master_tdof, expected[k].master) << k;
        EXPECT_EQ(resolved[k].slave_tdof, expected[k].slave) << k;
        EXPECT_EQ(resolved[k].coefficient, expected[k].coefficient) << k;
    }
    // Dof 5 cannot equal both dof 1 and its negative unless both are zero, so contradictory ties
    // are refused.
    EXPECT_THROW(ostrel::resolve_tie_chains({{1, 5, 1.0}, {1, 5, -1.0}}), std::runtime_error);
}
