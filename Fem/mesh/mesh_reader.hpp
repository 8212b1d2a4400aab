// Mesh file readers. The whole file is parsed into plain arrays first and the Mesh is built only when
// everything parsed, so a malformed file never leaves a half-loaded mesh behind. Every failure names
// the file, the line (text) or byte offset (binary data), the section and what was expected.
#pragma once

#include "Fem/mesh/mesh.hpp"

#include <string>

namespace fem {

class MeshReader {
public:
    /// Reads `content` (the whole file) named `name` in error messages; the format is detected from
    /// the content ($MeshFormat: Gmsh, the native header otherwise).
    static Mesh Read(const std::string& content, const std::string& name, bool fix_orientation);

    static Mesh ReadGmsh(const std::string& content, const std::string& name, bool fix_orientation);
    static Mesh ReadNative(const std::string& content, const std::string& name, bool fix_orientation);
};

} // namespace fem
