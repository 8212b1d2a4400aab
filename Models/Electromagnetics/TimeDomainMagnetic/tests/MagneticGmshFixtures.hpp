#pragma once
// Gmsh meshes of the magnetic model's tests, made from the .geo files in tests/data (meshtest::gmshMeshOf).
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
    return meshtest::gmshMeshOf(meshtest::repositoryRoot() / "Models" / "Electromagnetics" /
                                    "TimeDomainMagnetic" / "tests" / "data" / geo,
                                options);
}

} // namespace tdmtest
