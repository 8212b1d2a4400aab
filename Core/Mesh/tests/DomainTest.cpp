#include "Core/Common/ApplicationException.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <gtest/gtest.h>

namespace {

Properties parse(const char* text) {
    return Properties(nlohmann::json::parse(text));
}

TEST(Domain, FreshDomainSavesAnEmptyPathAndHilbert) {
    const Domain domain;
    EXPECT_FALSE(domain.hasMesh());
    EXPECT_EQ(domain.getMesh(), nullptr);
    Properties saved;
    domain.save(saved);
    EXPECT_EQ(saved.getJson().dump(), R"({"ClassName":"Domain","MeshOrdering":"HILBERT","MeshPath":""})");
}

TEST(Domain, PathAndOrderingRoundTripThroughTheFactory) {
    Domain domain;
    domain.loadMesh("meshes/coil.msh", MeshOrdering::GECKO);
    Properties saved;
    domain.save(saved);
    EXPECT_EQ(saved.getJson().dump(),
              R"({"ClassName":"Domain","MeshOrdering":"GECKO","MeshPath":"meshes/coil.msh"})");

    const auto restored = std::dynamic_pointer_cast<Domain>(Serialization::create("Domain", saved));
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->getMeshPath(), "meshes/coil.msh");
    EXPECT_EQ(restored->getMeshOrdering(), MeshOrdering::GECKO);
    EXPECT_EQ(restored->getClassName(), "Domain");

    testing::internal::CaptureStdout();
    Domain::printInfo(*restored);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Mesh Path: meshes/coil.msh\n");
}

TEST(Domain, BadSavedDomains) {
    try {
        Domain(parse(R"({"ClassName": "Domain", "MeshPath": "m.msh", "MeshOrdering": "Hilbert"})"));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Properties::load: unknown MeshOrdering value 'Hilbert' for key 'MeshOrdering'.");
    }
    for (const char* text : {R"({"MeshOrdering": "NONE"})", R"({"MeshPath": "m.msh"})"}) {
        testing::internal::CaptureStderr();
        EXPECT_THROW(Domain{parse(text)}, ApplicationException) << text;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("encountered during deserialization."),
                  std::string::npos);
    }
    EXPECT_THROW(Domain(parse(R"({"MeshPath": 3, "MeshOrdering": "NONE"})")), nlohmann::json::type_error);
}

struct Recorder : MeshChangeObserver {
    void onMeshChange(MeshChangeEvent event, const MeshChangeContext&) override { events.push_back(event); }
    std::vector<MeshChangeEvent> events;
};

TEST(Domain, ObserverIsHeldNotOwned) {
    Domain domain;
    Recorder recorder;
    domain.setMeshChangeObserver(&recorder);
    EXPECT_EQ(domain.getMeshChangeObserver(), &recorder);
    domain.setMeshChangeObserver(nullptr);
    EXPECT_EQ(domain.getMeshChangeObserver(), nullptr);
}

} // namespace
