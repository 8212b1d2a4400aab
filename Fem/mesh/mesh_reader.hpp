// Mesh file readers. The whole file is parsed into plain arrays first and the Mesh is built only when
// everything parsed, so a malformed file never leaves a half-loaded mesh behind. Every failure names
// the file, the line (text) or byte offset (binary data), the section and what was expected.
#pragma once

#include "Fem/mesh/mesh.hpp"

#include <functional>
#include <string>
#include <vector>

namespace fem {

class FileCursor;

class MeshReader {
public:
    /// Fills `order` with the new place of every element of a mesh (order[old] = new), as
    /// Mesh::GetHilbertElementOrdering does.
    using ElementOrdering = std::function<void(Mesh&, Array<int>& order)>;

    /// What a read adds to the finished mesh: nothing, or the bisection marks that
    /// Mesh::Finalize(true, ...) makes on a mesh of simplices.
    enum class Marks { None, Bisection };

    /// Reads `content` (the whole file) named `name` in error messages; the format is detected from
    /// the content ($MeshFormat: Gmsh, the native header otherwise). With an ordering, the elements
    /// are reordered and the vertices renumbered as Mesh::ReorderElements(order, true) does on the
    /// finished mesh, where possible before the topology is built so that it is built once.
    static Mesh Read(const std::string& content, const std::string& name, bool fix_orientation,
                     const ElementOrdering& ordering = {}, Marks marks = Marks::None);
    /// Reads the file at `path` as Read does.
    static Mesh ReadFile(const std::string& path, bool fix_orientation, const ElementOrdering& ordering = {},
                         Marks marks = Marks::None);

    /// Where the elements of a read mesh stand in their file, so that errors found after parsing
    /// (repeated vertices, degenerate or inverted elements) name the file's own numbers and lines.
    struct Origins {
        struct Entry {
            long long number; // the element's tag (Gmsh) or position in its section (native)
            size_t at;        // file position of its line
            bool binary;
        };
        std::vector<Entry> elements, boundary;
        std::vector<long long> vertex_numbers; // the file's number of each vertex; empty: the index
        const char* vertex_word = "vertex";
        const char* element_word = "element";
        const char* boundary_word = "boundary element";
        const char* element_section = "";
        const char* boundary_section = "";
    };

    static Mesh ReadGmsh(const std::string& content, const std::string& name, bool fix_orientation,
                         Origins* origins = nullptr);
    static Mesh ReadNative(const std::string& content, const std::string& name, bool fix_orientation,
                           Origins* origins = nullptr);

private:
    /// The curved geometry of a native file from its nodes field (any H1 or L2 collection).
    static void ReadNodesField(Mesh& mesh, FileCursor& cur, const std::string& coll, int order, bool discont,
                               int btype, int sdim, int ordering);
};

} // namespace fem
