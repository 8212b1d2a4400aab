/*
 * Loads, saves and restores a Domain and checks that its path, ordering and mesh stay in step,
 * including when a load is refused. The mesh itself is not saved: the JSON holds only its path and
 * ordering, so a restore has to read the mesh file again. The files are therefore written into a
 * scratch directory that lives as long as the test body. Refusals are checked both by exception
 * type and by message text.
 */
#include "Core/Common/ApplicationException.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/tests/MeshFiles.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
    // Comparing exact text works because nlohmann::json keeps object keys sorted, whatever order
    // save writes them in.
    EXPECT_EQ(saved.getJson().dump(), R"({"ClassName":"Domain","MeshOrdering":"HILBERT","MeshPath":""})");
}

TEST(Domain, PathAndOrderingRoundTripThroughTheFactory) {
    const testing_meshes::ScratchDir scratch("domain-round-trip");
    const std::string path = testing_meshes::writeSquare(scratch.path / "coil.msh");
    Domain domain;
    domain.loadMesh(path, MeshOrdering::GECKO);
    Properties saved;
    domain.save(saved);
    // The path is pasted in unescaped, so this holds only for scratch paths without quotes or
    // backslashes.
    EXPECT_EQ(saved.getJson().dump(),
              R"({"ClassName":"Domain","MeshOrdering":"GECKO","MeshPath":")" + path + R"("})");

    // The cast yields null if the factory builds some other type, which the next assertion
    // catches.
    const auto restored = std::dynamic_pointer_cast<Domain>(Serialization::create("Domain", saved));
    ASSERT_TRUE(restored);
    ASSERT_TRUE(restored->hasMesh()) << "a restored domain loads its mesh again";
    EXPECT_EQ(restored->getMesh()->GetNumberCells(), domain.getMesh()->GetNumberCells());
    EXPECT_EQ(restored->getMeshPath(), path);
    EXPECT_EQ(restored->getMeshOrdering(), MeshOrdering::GECKO);
    EXPECT_EQ(restored->getClassName(), "Domain");

    // Capturing starts after both loads, so nothing they print can end up in the compared text.
    testing::internal::CaptureStdout();
    Domain::printInfo(*restored);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Mesh Path: " + path + "\n");
}

TEST(Domain, MeshPathsThatNameNoMeshAreRefusedAtOnce) {
    namespace fs = std::filesystem;
    const testing_meshes::ScratchDir scratch("domain-paths");
    const fs::path& dir = scratch.path;
    const std::string good = testing_meshes::writeSquare(dir / "good.msh");
    std::ofstream(dir / "empty.msh").flush();
    std::ofstream(dir / "text.msh") << "this is not a mesh\n";
    // The node section announces 4 nodes but ends after the first, so the header is valid and
    // reading fails later.
    std::ofstream(dir / "cut.msh") << "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n4\n1 0 0 0\n";
    // The target is never created. The dangling link must be reported like a missing file, under
    // the link's own path.
    fs::create_symlink(dir / "gone.msh", dir / "link.msh");
    struct Case {
        std::string path, expected;
    };
    const Case cases[] = {
        {(dir / "missing.msh").string(), "' does not exist"},
        {(dir / "link.msh").string(), "' does not exist"},
        {"", "Domain: the mesh file '' does not exist"},
        {dir.string(), "' is a directory; expected a mesh file"},
        {"/dev/zero", "' is a character device; expected a mesh file"},
        {(dir / "empty.msh").string(), "' is empty"},
        {(dir / "text.msh").string(), "' cannot be read as a mesh: "},
        {(dir / "cut.msh").string(), "' cannot be read as a mesh: "},
    };
    for (const auto& c : cases) {
        Domain domain;
        // Each case starts from a loaded mesh with GECKO and then asks for NONE, so a refused call
        // that had already stored its ordering would show up below.
        domain.loadMesh(good, MeshOrdering::GECKO);
        try {
            domain.loadMesh(c.path, MeshOrdering::NONE);
            ADD_FAILURE() << c.path << " was accepted";
        } catch (const ApplicationException& e) {
            const std::string message = e.what();
            EXPECT_TRUE(message.starts_with("Domain: the mesh ")) << message;
            EXPECT_NE(message.find("'" + c.path + "'"), std::string::npos) << message;
            EXPECT_NE(message.find(c.expected), std::string::npos) << message;
        }
        EXPECT_EQ(domain.getMeshPath(), good) << "a refused path changes nothing";
        EXPECT_EQ(domain.getMeshOrdering(), MeshOrdering::GECKO);
        // A saved domain naming such a path does not restore either.
        Properties saved;
        saved.save("MeshPath", c.path);
        saved.save("MeshOrdering", MeshOrdering::NONE);
        // An empty path is what a domain without a mesh saves, so it is left out of the restore
        // check.
        if (!c.path.empty()) {
            // The braces matter: Domain(saved) as a statement would declare a new variable named
            // saved instead of restoring from it.
            EXPECT_THROW(Domain{saved}, ApplicationException) << c.path;
        }
    }
}

TEST(Domain, BadSavedDomains) {
    try {
        // Ordering names are case-sensitive: HILBERT is the saved spelling. The error concerns the
        // ordering and not the path, so the ordering is read before a mesh problem is reported.
        Domain(parse(R"({"ClassName": "Domain", "MeshPath": "m.msh", "MeshOrdering": "Hilbert"})"));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Properties::load: unknown MeshOrdering value 'Hilbert' for key 'MeshOrdering'.");
    }
    // Each text lacks one of the two keys; neither has a default, and the failure is also logged
    // to stderr.
    for (const char* text : {R"({"MeshOrdering": "NONE"})", R"({"MeshPath": "m.msh"})"}) {
        testing::internal::CaptureStderr();
        EXPECT_THROW(Domain{parse(text)}, ApplicationException) << text;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("encountered during deserialization."),
                  std::string::npos);
    }
    // A value of the wrong type surfaces as the JSON library's own exception, unlike a missing
    // key.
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
    // The recorder is declared after the domain and is destroyed first, so clearing the pointer
    // keeps the domain from outliving an observer it still points to.
    domain.setMeshChangeObserver(nullptr);
    EXPECT_EQ(domain.getMeshChangeObserver(), nullptr);
}

} // namespace
