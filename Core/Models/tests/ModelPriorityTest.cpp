/*
 * Pins the exact number getPriority returns for each listed model name, and the error text for
 * names it does not hold. The numbers skip 2, 6, 9, 10 and 12, so a priority is not a position in
 * this list.
 */
#include "Core/Common/ApplicationException.hpp"
#include "Core/Models/ModelPriority.hpp"

#include <gtest/gtest.h>

TEST(ModelPriority, FixedOrderOfTheKnownModels) {
    struct Case {
        char const* name;
        int priority;
    };
    Case const cases[] = {
        {"ostrel.Models.RigidBodyMotionModel", 0},
        {"ostrel.Models.RefinementModel", 1},
        {"thermal.SolidTemperatureModel", 3},
        {"flow.PassiveScalarModel", 4},
        {"electromagnetics.electrostatics.ElectrostaticsModel", 5},
        {"electromagnetic.TimeHarmonicMagneticModel", 7},
        {"electromagnetic.TimeDomainMagneticModel", 8},
        {"electromagnetic.CoreLossModel", 11},
        {"Models.PassiveScalar.PassiveScalarModel", 13},
        {"Structural.StructuralModel", 14},
        {"AddOns.ParticleInCellModel", 15},
        {"ostrel.Models.PartitionModel", 16},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(ModelPriority::getPriority(c.name), c.priority) << c.name;
        // Asking again must give the same number, so a lookup may not change what the next one
        // sees.
        EXPECT_EQ(ModelPriority::getPriority(c.name), c.priority) << "second lookup of " << c.name;
    }
}

TEST(ModelPriority, UnknownNamesFailWithTheQuotedName) {
    // Matching is exact and case-sensitive: the third name differs from a known one only in its
    // capital E.
    for (char const* name :
         {"Time-Domain Magnetic", "", "Electromagnetic.CoreLossModel", "electromagnetic.corelossmodel"}) {
        try {
            ModelPriority::getPriority(name);
            ADD_FAILURE() << "no error for '" << name << "'";
        } catch (ApplicationException const& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Model not found in priority table: \"") + name + "\"");
        }
    }
}
