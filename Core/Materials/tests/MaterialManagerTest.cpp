/*
 * Saves a default manager, recreates it through the factory from that output and saves it again,
 * expecting the same JSON both times: the class name and no other key.
 */
#include "Core/Materials/MaterialManager.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <gtest/gtest.h>

TEST(MaterialManager, SavesOnlyItsClassNameAndRestoresThroughTheFactory) {
    Properties saved;
    MaterialManager().save(saved);
    EXPECT_EQ(saved.getJson(), nlohmann::json::parse(R"({"ClassName": "MaterialManager"})"));

    auto restored =
        std::dynamic_pointer_cast<MaterialManager>(Serialization::create("MaterialManager", saved));
    ASSERT_TRUE(restored);
    Properties again;
    restored->save(again);
    EXPECT_EQ(again.getJson(), saved.getJson());
}
