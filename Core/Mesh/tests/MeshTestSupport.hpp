#pragma once
// Shared fixtures of the mesh-layer tests: the Gmsh files of the finite-element library's tests, box
// meshes written to a scratch folder, renumbered copies, and a simulation holding a loaded mesh.
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Simulation.hpp"
#include "Fem/mesh/element.hpp"
#include "Fem/mesh/mesh.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <unistd.h>

namespace meshtest {

namespace fs = std::filesystem;

/// The repository root: found above the working folder or above the test program.
inline fs::path repositoryRoot() {
    std::vector<fs::path> starts = {fs::current_path()};
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) starts.push_back(exe.parent_path());
    for (fs::path p : starts)
        for (int up = 0; up < 8 && !p.empty(); ++up, p = p.parent_path())
            if (fs::exists(p / "Core" / "Mesh" / "tests" / "data")) return p;
    return fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
}

inline std::string gmshFixture(const std::string& name) {
    return (repositoryRoot() / "Fem" / "tests" / "data" / "gmsh" / name).string();
}

inline std::string meshFixture(const std::string& name) {
    return (repositoryRoot() / "Core" / "Mesh" / "tests" / "data" / name).string();
}

/// The mesh of a .geo file with the given gmsh options (for example "-order 2 -setnumber h 0.3"), made by
/// the gmsh command and kept in a scratch folder shared by the test processes: the file name carries a
/// hash of the .geo text and the options, so every process after the first reuses the mesh and a changed
/// .geo is meshed again. A mesh is written under a private name and renamed into place, so processes
/// running side by side never read a half-written file.
inline std::string gmshMeshOf(fs::path const& source, std::string const& options) {
    std::ifstream in(source);
    if (!in) throw std::runtime_error("gmshMesh: cannot read " + source.string());
    std::stringstream text;
    text << in.rdbuf() << '\n' << options;
    std::size_t const key = std::hash<std::string>{}(text.str());
    fs::path const folder = fs::temp_directory_path() / ("ostrel-tdm-meshes-" + std::to_string(::getuid()));
    fs::create_directories(folder);
    fs::path const mesh = folder / (source.stem().string() + "-" + std::to_string(key) + ".msh");
    if (fs::exists(mesh)) return mesh.string();
    fs::path const partial = folder / (mesh.filename().string() + "." + std::to_string(::getpid()));
    std::string const command = "gmsh '" + source.string() + "' -3 " + options + " -format msh41 -v 1 -o '" +
                                partial.string() + "' > /dev/null 2>&1";
    if (std::system(command.c_str()) != 0 || !fs::exists(partial))
        throw std::runtime_error("gmshMesh: the command failed: " + command);
    fs::rename(partial, mesh);
    return mesh.string();
}

/// A scratch folder removed with the object.
struct ScratchDir {
    ScratchDir() {
        static int counter = 0;
        path = fs::temp_directory_path() /
               ("ostrel-mesh-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(path);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
    fs::path path;
};

/// The unit-spaced box [0, sx] × [0, sy] × [0, sz] of n cells per unit length; boundary attributes
/// z = 0: 1, y = 0: 2, x = sx: 3, y = sy: 4, x = 0: 5, z = sz: 6.
inline fem::Mesh box(int nx, int ny, int nz, bool tets = false, double sx = 1, double sy = 1, double sz = 1) {
    return fem::Mesh::MakeCartesian3D(nx, ny, nz, tets ? fem::Element::TETRAHEDRON : fem::Element::HEXAHEDRON,
                                      sx, sy, sz, false);
}

/// The same mesh with its vertices renumbered at random (elements and their local lists kept).
inline fem::Mesh renumbered(const fem::Mesh& src, unsigned seed) {
    std::vector<int> perm(static_cast<size_t>(src.GetNV()));
    std::iota(perm.begin(), perm.end(), 0);
    std::mt19937 rng(seed);
    std::shuffle(perm.begin(), perm.end(), rng);
    std::vector<int> inverse(perm.size());
    for (size_t i = 0; i < perm.size(); ++i)
        inverse[perm[i]] = static_cast<int>(i);
    fem::Mesh m(src.Dimension(), src.GetNV(), src.GetNE(), src.GetNBE(), src.SpaceDimension());
    for (size_t i = 0; i < perm.size(); ++i)
        m.AddVertex(src.GetVertex(perm[i]));
    fem::Array<int> v;
    auto mapped = [&](const fem::Element* e) {
        e->GetVertices(v);
        for (int& x : v)
            x = inverse[x];
    };
    for (int e = 0; e < src.GetNE(); ++e) {
        mapped(src.GetElement(e));
        fem::Element* copy = src.GetElement(e)->Duplicate();
        copy->SetVertices(v);
        m.AddElement(copy);
    }
    for (int b = 0; b < src.GetNBE(); ++b) {
        mapped(src.GetBdrElement(b));
        fem::Element* copy = src.GetBdrElement(b)->Duplicate();
        copy->SetVertices(v);
        m.AddBdrElement(copy);
    }
    m.FinalizeTopology(false);
    m.Finalize(false, true);
    return m;
}

/// Writes the mesh in the native format and returns the path.
inline std::string save(const fem::Mesh& mesh, const ScratchDir& dir, const std::string& name) {
    const std::string path = dir.file(name);
    mesh.Save(path);
    return path;
}

/// A simulation whose domain holds the mesh at `path`.
struct SimulationWithMesh {
    explicit SimulationWithMesh(const std::string& path)
        : simulation(std::make_shared<Simulation>("mesh-test")) {
        testing::internal::CaptureStdout();
        simulation->getDomain()->loadMesh(path, MeshOrdering::NONE);
        testing::internal::GetCapturedStdout();
    }
    fem::Mesh& mesh() { return *simulation->getMesh()->getParMesh(); }
    std::shared_ptr<Simulation> simulation;
};

} // namespace meshtest
