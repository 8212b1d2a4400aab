// A tetrahedral mesh as a Gmsh MSH 2.2 file, ASCII or binary, the way the benchmarks hand one mesh to
// every side they compare: vertices in their order, the boundary triangles first (each in the physical
// group of its attribute), then the tetrahedra (all in physical group 1), element tags counting from 1
// across both. With `sync` the file is on disk before the call returns, so that a side started next
// does not read it while the system still writes it out.
#pragma once

#include "Fem/mesh/mesh.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace fem::bench {

inline void WriteMsh22(const fem::Mesh& mesh, const std::string& path, bool binary, bool sync) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    // A line of integers in ASCII, or the integers' bytes in binary.
    auto ints = [&](std::initializer_list<std::int32_t> values) {
        if (!binary) {
            const char* separator = "";
            for (std::int32_t v : values) {
                std::fprintf(f, "%s%d", separator, static_cast<int>(v));
                separator = " ";
            }
            std::fputc('\n', f);
        } else {
            for (std::int32_t v : values)
                std::fwrite(&v, sizeof v, 1, f);
        }
    };
    std::fprintf(f, "$MeshFormat\n2.2 %d 8\n", binary ? 1 : 0);
    if (binary) {
        ints({1}); // the byte order's witness
        std::fputc('\n', f);
    }
    std::fprintf(f, "$EndMeshFormat\n$Nodes\n%d\n", mesh.GetNV());
    for (int v = 0; v < mesh.GetNV(); ++v) {
        const double* x = mesh.GetVertex(v);
        if (binary) {
            ints({v + 1});
            std::fwrite(x, sizeof(double), 3, f);
        } else {
            std::fprintf(f, "%d %.17g %.17g %.17g\n", v + 1, x[0], x[1], x[2]);
        }
    }
    std::fprintf(f, "%s$EndNodes\n$Elements\n%d\n", binary ? "\n" : "", mesh.GetNBE() + mesh.GetNE());
    std::int32_t tag = 1;
    if (binary) ints({2, mesh.GetNBE(), 2}); // a block of triangles with two tags each
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        const int* v = mesh.GetBdrElement(b)->GetVertices();
        const int a = mesh.GetBdrAttribute(b);
        if (binary)
            ints({tag++, a, a, v[0] + 1, v[1] + 1, v[2] + 1});
        else
            ints({tag++, 2, 2, a, a, v[0] + 1, v[1] + 1, v[2] + 1});
    }
    if (binary) ints({4, mesh.GetNE(), 2}); // then the tetrahedra
    for (int e = 0; e < mesh.GetNE(); ++e) {
        const int* v = mesh.GetElement(e)->GetVertices();
        if (binary)
            ints({tag++, 1, 1, v[0] + 1, v[1] + 1, v[2] + 1, v[3] + 1});
        else
            ints({tag++, 4, 2, 1, 1, v[0] + 1, v[1] + 1, v[2] + 1, v[3] + 1});
    }
    std::fprintf(f, "%s$EndElements\n", binary ? "\n" : "");
    bool written = std::ferror(f) == 0 && std::fflush(f) == 0;
    if (written && sync) written = ::fsync(::fileno(f)) == 0;
    if (std::fclose(f) != 0 || !written) throw std::runtime_error("cannot write " + path);
}

} // namespace fem::bench
