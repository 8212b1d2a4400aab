#pragma once
// Small mesh files for tests that need a real file behind a mesh path.
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace testing_meshes {

/// A folder of its own below the system's temporary folder (tests of several builds may run at
/// once), removed with everything in it at the end of the scope.
struct ScratchDir {
    explicit ScratchDir(const std::string& name)
        : path(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::filesystem::path path;
};

/// Writes a Gmsh 2.2 mesh of two triangles forming the unit square (physical group 1) to `path`,
/// creating its folder, and returns the path as text.
inline std::string writeSquare(const std::filesystem::path& path) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n"
                           "$Nodes\n4\n1 0 0 0\n2 1 0 0\n3 1 1 0\n4 0 1 0\n$EndNodes\n"
                           "$Elements\n2\n1 2 2 1 1 1 2 3\n2 2 2 1 1 1 3 4\n$EndElements\n";
    return path.string();
}

} // namespace testing_meshes
