#pragma once
// Gmsh meshes of the magnetic model's tests, generated from the .geo files in tests/data by the gmsh
// command and kept in a scratch folder shared by the test processes: the file name carries a hash of
// the .geo text and the options, so every process after the first reuses the mesh and a changed
// .geo is meshed again. A mesh is written under a private name and renamed into place, so processes
// running side by side never read a half-written file.
#include "Core/Mesh/tests/MeshTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace tdmtest {

/// The mesh of tests/data/<geo> with the given gmsh options (for example "-order 2 -setnumber h 0.3").
inline std::string gmshMesh(std::string const& geo, std::string const& options) {
    namespace fs = std::filesystem;
    fs::path const source = meshtest::repositoryRoot() / "Models" / "Electromagnetics" /
                            "TimeDomainMagnetic" / "tests" / "data" / geo;
    std::ifstream in(source);
    if (!in) throw std::runtime_error("gmshMesh: cannot read " + source.string());
    std::stringstream text;
    text << in.rdbuf() << '\n' << options;
    std::size_t const key = std::hash<std::string>{}(text.str());
    fs::path const folder = fs::temp_directory_path() / ("ostrel-tdm-meshes-" + std::to_string(::getuid()));
    fs::create_directories(folder);
    fs::path const mesh = folder / (fs::path(geo).stem().string() + "-" + std::to_string(key) + ".msh");
    if (fs::exists(mesh)) return mesh.string();
    fs::path const partial = folder / (mesh.filename().string() + "." + std::to_string(::getpid()));
    std::string const command = "gmsh '" + source.string() + "' -3 " + options + " -format msh41 -v 1 -o '" +
                                partial.string() + "' > /dev/null 2>&1";
    if (std::system(command.c_str()) != 0 || !fs::exists(partial))
        throw std::runtime_error("gmshMesh: the command failed: " + command);
    fs::rename(partial, mesh);
    return mesh.string();
}

} // namespace tdmtest
