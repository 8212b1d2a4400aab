// The table of output cases shared by the decoder tests and the check with VTK's own readers: each
// case writes one collection (a mesh with its fields) and knows what every point must hold.
#pragma once

#include "Fem/fem/datacollection.hpp"
#include "Fem/fem/vtk_cells.hpp"
#include "Fem/tests/vtu/vtu_test_util.hpp"

namespace fem::vtutest {

struct OutputCase {
    const char* label;
    Geometry::Type geom;
    bool curved;
    bool high_order;
    int lod; // levels of detail (0: leave the default)
    VTKFormat format;
    int level;                       // zlib level
    const char* mesh_file = nullptr; // a Gmsh fixture instead of the box of `geom`
    int refinements = 0;             // uniform refinements of the mesh (mixed meshes of many elements)
};

inline const std::vector<OutputCase>& Cases() {
    static const std::vector<OutputCase> cases = {
        {"tri_lagrange3_bin_z1", Geometry::TRIANGLE, false, true, 3, VTKFormat::BINARY, 1, nullptr},
        {"tri_sub3_ascii", Geometry::TRIANGLE, false, false, 3, VTKFormat::ASCII, 0, nullptr},
        {"quad_sub2_bin32_raw", Geometry::SQUARE, false, false, 2, VTKFormat::BINARY32, 0, nullptr},
        {"quad_lagrange4_ascii", Geometry::SQUARE, false, true, 4, VTKFormat::ASCII, 0, nullptr},
        {"tet_lagrange4_bin_raw", Geometry::TETRAHEDRON, false, true, 4, VTKFormat::BINARY, 0, nullptr},
        {"tet_sub4_bin_z9", Geometry::TETRAHEDRON, false, false, 4, VTKFormat::BINARY, 9, nullptr},
        {"hex_lagrange2_ascii", Geometry::CUBE, false, true, 2, VTKFormat::ASCII, 0, nullptr},
        {"hex_lagrange3_bin_z1", Geometry::CUBE, false, true, 3, VTKFormat::BINARY, 1, nullptr},
        {"hex_sub3_bin_z1", Geometry::CUBE, false, false, 3, VTKFormat::BINARY, 1, nullptr},
        {"seg_lagrange3_bin_z1", Geometry::SEGMENT, false, true, 3, VTKFormat::BINARY, 1, nullptr},
        {"tri_curved_lagrange2_z1", Geometry::TRIANGLE, true, true, 2, VTKFormat::BINARY, 1, nullptr},
        {"quad_curved_default_z1", Geometry::SQUARE, true, false, 0, VTKFormat::BINARY, 1, nullptr},
        {"tet_curved_sub2_bin32_z1", Geometry::TETRAHEDRON, true, false, 2, VTKFormat::BINARY32, 1, nullptr},
        {"hex_curved_lagrange2_z1", Geometry::CUBE, true, true, 2, VTKFormat::BINARY, 1, nullptr},
        {"mixed_lagrange3_z1", Geometry::INVALID, false, true, 3, VTKFormat::BINARY, 1,
         "gmsh/mixed2d_msh22.msh"},
        {"mixed_sub2_z1", Geometry::INVALID, false, false, 2, VTKFormat::BINARY, 1, "gmsh/mixed2d_msh22.msh"},
        // Thousands of elements of two geometries: the elements' starts span several chunks of the writer.
        {"mixed_refined_lagrange2_z1", Geometry::INVALID, false, true, 2, VTKFormat::BINARY, 1,
         "gmsh/mixed2d_msh22.msh", 4},
        {"prism_lagrange3_bin_z1", Geometry::PRISM, false, true, 3, VTKFormat::BINARY, 1, nullptr},
        {"prism_sub2_ascii", Geometry::PRISM, false, false, 2, VTKFormat::ASCII, 0, nullptr},
        {"prism_curved_lagrange2_z1", Geometry::PRISM, true, true, 2, VTKFormat::BINARY, 1, nullptr},
        {"prism_gmsh_lagrange2_z1", Geometry::INVALID, false, true, 2, VTKFormat::BINARY, 1,
         "gmsh/prism3d_msh41_bin.msh"},
    };
    return cases;
}

// Exact fields, functions of the physical point.
inline double Quadratic(const double* x) {
    return 1 + x[0] - 2 * x[1] + 0.5 * x[2] + x[0] * x[1] - 0.3 * x[1] * x[2] + 0.7 * x[0] * x[0];
}
inline double Linear(const double* x) {
    return 1 + x[0] - 2 * x[1] + 0.5 * x[2];
}
inline void LinearVector(const double* x, int n, double* v) {
    const double all[3] = {x[0] + x[1], 2 * x[0] - x[1], x[2] - x[0]};
    for (int c = 0; c < n; c++)
        v[c] = all[c];
}
inline const double kConstant[3] = {0.3, -0.7, 1.1};

/// True when "h1" holds a quadratic: on straight affine or parallelepiped elements, which the boxes
/// have; curved boxes and the (bilinear) quadrilaterals of the Gmsh fixture get a linear function.
inline bool QuadraticH1(const OutputCase& c) {
    return !c.curved && c.mesh_file == nullptr;
}

/// A mesh of the case's geometry with six fields: "h1" (order 2: quadratic or linear, see QuadraticH1),
/// "vh1" (order 2, vdim = sdim, byVDIM: a linear vector field), "nd" and "rt" (order 1: a constant vector,
/// absent in 1-D), "l2" (order 1: linear) and "l0" (order 0: the element number).
struct FieldSet {
    std::unique_ptr<Mesh> mesh;
    std::vector<std::unique_ptr<FiniteElementCollection>> fecs;
    std::vector<std::unique_ptr<FiniteElementSpace>> spaces;
    std::vector<std::pair<std::string, std::unique_ptr<GridFunction>>> fields;

    explicit FieldSet(const OutputCase& c, unsigned seed = 7) {
        if (c.mesh_file) {
            mesh = std::make_unique<Mesh>(std::string(FEM_TEST_DATA_DIR) + "/" + c.mesh_file);
            for (int r = 0; r < c.refinements; r++)
                mesh->UniformRefinement();
        } else {
            const int d = GeometryDim(c.geom);
            mesh = MakeBox(c.geom, d == 3 ? 2 : d == 2 ? 3 : 4, seed);
        }
        if (c.curved) Curve(*mesh);
        const int dim = mesh->Dimension();
        const int sdim = mesh->SpaceDimension();
        auto add = [&](const std::string& name, FiniteElementCollection* fec, int vdim, int ordering) {
            fecs.emplace_back(fec);
            spaces.push_back(std::make_unique<FiniteElementSpace>(mesh.get(), fec, vdim, ordering));
            fields.emplace_back(name, std::make_unique<GridFunction>(spaces.back().get()));
            return fields.back().second.get();
        };
        const bool quadratic = QuadraticH1(c);
        FunctionCoefficient scalar([quadratic](const Vector& x) {
            double p[3] = {0, 0, 0};
            for (int i = 0; i < x.Size(); i++)
                p[i] = x(i);
            return quadratic ? Quadratic(p) : Linear(p);
        });
        FunctionCoefficient linear([](const Vector& x) {
            double p[3] = {0, 0, 0};
            for (int i = 0; i < x.Size(); i++)
                p[i] = x(i);
            return Linear(p);
        });
        VectorFunctionCoefficient vector(sdim, [sdim](const Vector& x, Vector& v) {
            double p[3] = {0, 0, 0};
            for (int i = 0; i < x.Size(); i++)
                p[i] = x(i);
            v.SetSize(sdim);
            LinearVector(p, sdim, v.GetData());
        });
        VectorFunctionCoefficient constant(sdim, [sdim](const Vector&, Vector& v) {
            v.SetSize(sdim);
            for (int i = 0; i < sdim; i++)
                v(i) = kConstant[i];
        });
        add("h1", new H1_FECollection(2, dim), 1, Ordering::byNODES)->ProjectCoefficient(scalar);
        add("vh1", new H1_FECollection(2, dim), sdim, Ordering::byVDIM)->ProjectCoefficient(vector);
        if (dim > 1)
            add("nd", new ND_FECollection(1, dim), 1, Ordering::byNODES)->ProjectCoefficient(constant);
        add("l2", new L2_FECollection(1, dim), 1, Ordering::byNODES)->ProjectCoefficient(linear);
        GridFunction* l0 = add("l0", new L2_FECollection(0, dim), 1, Ordering::byNODES);
        for (int e = 0; e < mesh->GetNE(); e++)
            (*l0)(e) = e;
    }

    void Register(DataCollection& dc) const {
        for (const auto& [name, gf] : fields)
            dc.RegisterField(name, gf.get());
    }
};

/// Applies the case's settings to a collection.
inline void Configure(ParaViewDataCollection& dc, const OutputCase& c) {
    dc.SetDataFormat(c.format);
    dc.SetCompressionLevel(c.level);
    if (c.high_order) dc.SetHighOrderOutput(true);
    if (c.lod > 0) dc.SetLevelsOfDetail(c.lod);
}

/// Reference points of one element in the order the file lists them.
inline std::vector<IntegrationPoint> WrittenPoints(Geometry::Type g, const OutputCase& c) {
    const int L = c.lod > 0 ? c.lod : 1;
    return c.high_order ? vtk::LagrangePoints(g, L, vtk::HexEdgeOrder::Legacy) : vtk::LatticePoints(g, L);
}

/// The exact physical position of reference point ip of element e.
inline std::array<double, 3> ExactPoint(const Mesh& mesh, int e, const IntegrationPoint& ip, bool curved) {
    std::array<double, 3> p = StraightPoint(mesh, e, ip);
    if (curved) Bend(p.data(), mesh.SpaceDimension());
    return p;
}

/// The exact value of field `name` at physical point p of element e (components in v); false when
/// the field does not represent its function exactly (nd and l2 on curved meshes).
inline bool ExactValue(const std::string& name, const double* p, int e, int sdim, const OutputCase& c,
                       double* v) {
    const bool curved = c.curved;
    if (name == "h1") {
        v[0] = QuadraticH1(c) ? Quadratic(p) : Linear(p);
    } else if (name == "vh1") {
        LinearVector(p, sdim, v);
    } else if (name == "nd" || name == "rt") {
        if (curved) return false;
        for (int c = 0; c < sdim; c++)
            v[c] = kConstant[c];
    } else if (name == "l2") {
        if (curved) return false;
        v[0] = Linear(p);
    } else {
        v[0] = e;
    }
    return true;
}

} // namespace fem::vtutest
