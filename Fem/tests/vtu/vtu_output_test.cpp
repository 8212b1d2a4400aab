// ParaViewDataCollection: files decoded here and compared with exact positions and field values.
#include "Fem/tests/vtu/vtu_cases.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

namespace fem::vtutest {
namespace {

// Takes the edge vectors from the cell's first vertex and returns half their 2x2 determinant, or a
// sixth of the 3x3 one. The result is signed: swapping two vertices negates it, so the caller's
// check for a positive measure also catches a wrong vertex order. The entries of cell are point
// numbers held as doubles, as the reader decodes them, hence the casts.
double SimplexMeasure(int dim, const std::vector<double>& X, const double* cell) {
    double a[3][3] = {};
    for (int r = 0; r < dim; r++)
        for (int c = 0; c < 3; c++)
            a[r][c] = X[3 * std::size_t(cell[r + 1]) + c] - X[3 * std::size_t(cell[0]) + c];
    // Uses x and y only, so it holds for meshes in the plane. The points (0,0), (1,0), (0,1) give
    // 0.5.
    if (dim == 2) return 0.5 * (a[0][0] * a[1][1] - a[0][1] * a[1][0]);
    return (a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
            a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
            a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0])) /
           6.0;
}

class OutputCases : public ::testing::TestWithParam<OutputCase> {};

// Builds the expected arrays from the mesh and the reference points, then compares them with what
// ReadVtu decodes. Sizes are checked with ASSERT before any loop that indexes by them, so a short
// array ends the test instead of being read out of range.
TEST_P(OutputCases, DecodedFileHoldsExactPointsCellsAndValues) {
    const OutputCase& c = GetParam();
    FieldSet s(c);
    const Mesh& mesh = *s.mesh;
    const int sdim = mesh.SpaceDimension(), dim = mesh.Dimension();
    const auto dir = OutputDir(std::string("cases/") + c.label);
    ParaViewDataCollection dc((dir / "fields").string(), s.mesh.get());
    Configure(dc, c);
    s.Register(dc);
    dc.Save();

    // No cycle was set, so the save lands in the directory of cycle 0.
    const VtuFile f = ReadVtu((dir / "fields/Cycle000000/proc000000.vtu").string());
    EXPECT_EQ(f.root.at("type"), "UnstructuredGrid");
    EXPECT_EQ(f.root.at("byte_order"), "LittleEndian");
    EXPECT_EQ(f.root.at("header_type"), "UInt32");
    // ASCII arrays are never compressed, so a level above 0 must not bring a compressor attribute
    // into such a file.
    const bool compressed = c.level > 0 && c.format != VTKFormat::ASCII;
    EXPECT_EQ(f.root.count("compressor") ? f.root.at("compressor") : "",
              compressed ? "vtkZLibDataCompressor" : "");
    const std::string real = c.format == VTKFormat::BINARY32 ? "Float32" : "Float64";
    const std::string fmt = c.format == VTKFormat::ASCII ? "ascii" : "binary";
    // Float32 rounds a coordinate near 1 by up to about 6e-8, so 2e-6 leaves room for that and
    // little else. Double and ASCII output must agree to 1e-12.
    const double tol = c.format == VTKFormat::BINARY32 ? 2e-6 : 1e-12;

    // What each element contributes: its reference points, and its cells as lists of those points.
    struct Layout {
        // In the order in which the file lists the element's points.
        std::vector<IntegrationPoint> ref;
        // Flat list with nv entries per cell, each an index into ref and so local to the element.
        std::vector<int> cells;
        int nv, type;
    };
    // A level of detail of 0 or less counts as one subdivision.
    const int L = c.lod > 0 ? c.lod : 1;
    auto layout = [&](Geometry::Type g) {
        Layout l;
        l.ref = WrittenPoints(g, c);
        if (c.high_order) {
            // A high-order element is a single cell over all its points. They are already in the
            // cell's node order, so its connectivity is simply 0, 1, 2 and so on.
            l.cells.resize(l.ref.size());
            std::iota(l.cells.begin(), l.cells.end(), 0);
        } else {
            l.cells = vtk::LatticeCells(g, L);
        }
        // Points per cell: a second-order triangle has one cell of 6 points, while linear output
        // splits it into cells of 3.
        l.nv = c.high_order ? int(l.ref.size()) : Geometry::NumVerts[g];
        l.type = c.high_order ? vtk::LagrangeCellType(g) : vtk::LinearCellType(g);
        return l;
    };
    const int ne = mesh.GetNE();
    std::vector<Layout> layouts;
    // Running sums over the elements: entry e is where element e starts in each array, and the
    // extra last entry is the total. Elements do not share points, so two tetrahedra written as
    // one linear cell each give point0 = 0, 4, 8, cell0 = 0, 1, 2 and conn0 = 0, 4, 8.
    std::vector<std::size_t> point0(ne + 1, 0), cell0(ne + 1, 0), conn0(ne + 1, 0);
    for (int e = 0; e < ne; e++) {
        layouts.push_back(layout(mesh.GetElementGeometry(e)));
        point0[e + 1] = point0[e] + layouts[e].ref.size();
        cell0[e + 1] = cell0[e] + layouts[e].cells.size() / layouts[e].nv;
        conn0[e + 1] = conn0[e] + layouts[e].cells.size();
    }
    ASSERT_EQ(std::size_t(f.npoints), point0[ne]);
    ASSERT_EQ(std::size_t(f.ncells), cell0[ne]);

    // Points: per element, at the exact image of each reference point.
    EXPECT_EQ(f.points.type, real);
    EXPECT_EQ(f.points.format, fmt);
    // Points have three coordinates even for a mesh in the plane.
    ASSERT_EQ(f.points.ncomp, 3);
    ASSERT_EQ(f.points.values.size(), 3 * std::size_t(f.npoints));
    for (int e = 0; e < ne; e++)
        for (std::size_t k = 0; k < layouts[e].ref.size(); k++) {
            const auto x = ExactPoint(mesh, e, layouts[e].ref[k], c.curved);
            for (int d = 0; d < 3; d++)
                ASSERT_NEAR(f.points.values[3 * (point0[e] + k) + d], x[d], tol)
                    << "element " << e << " point " << k << " coordinate " << d;
        }

    // Cells: connectivity within the element's own points, offsets, types and attributes.
    ASSERT_EQ(f.connectivity.values.size(), conn0[ne]);
    ASSERT_EQ(f.offsets.values.size(), std::size_t(f.ncells));
    ASSERT_EQ(f.types.values.size(), std::size_t(f.ncells));
    EXPECT_EQ(f.connectivity.type, "Int32");
    EXPECT_EQ(f.offsets.type, "Int32");
    EXPECT_EQ(f.types.type, "UInt8");
    ASSERT_EQ(f.cell_data.size(), 1u);
    EXPECT_EQ(f.cell_data[0].name, "attribute");
    EXPECT_EQ(f.cell_data[0].type, "Int32");
    for (int e = 0; e < ne; e++) {
        const Layout& l = layouts[e];
        for (std::size_t s2 = 0; s2 < cell0[e + 1] - cell0[e]; s2++) {
            const std::size_t cell = cell0[e] + s2;
            // A VTK offset marks the end of a cell's connectivity, not its start, hence s2 + 1:
            // the first triangle of a file has offset 3.
            EXPECT_EQ(f.offsets.values[cell], double(conn0[e] + (s2 + 1) * l.nv));
            EXPECT_EQ(f.types.values[cell], l.type);
            EXPECT_EQ(f.cell_data[0].values[cell], mesh.GetAttribute(e));
            // The file numbers points across the whole piece, so the element's local index is
            // shifted by its first point.
            for (int j = 0; j < l.nv; j++)
                EXPECT_EQ(f.connectivity.values[conn0[e] + s2 * l.nv + j],
                          double(point0[e] + l.cells[s2 * l.nv + j]));
        }
    }

    // Linear simplex sub-cells cover each straight element exactly, each with positive measure.
    if (!c.high_order && !c.curved && (c.geom == Geometry::TRIANGLE || c.geom == Geometry::TETRAHEDRON)) {
        // All cells of these meshes have the same size, so cell * nv is where a cell's
        // connectivity starts.
        const int nv = dim + 1;
        double total = 0.0;
        for (long cell = 0; cell < f.ncells; cell++) {
            const double m = SimplexMeasure(dim, f.points.values, &f.connectivity.values[cell * nv]);
            EXPECT_GT(m, 0.0);
            total += m;
        }
        // The box has unit measure before Shear, whose determinant is 1 * 0.9 in 2-D and 1 * 0.9 *
        // 1.1 in 3-D. With every cell positive, a missing or doubled sub-cell would change the
        // sum.
        EXPECT_NEAR(total, dim == 2 ? 0.9 : 0.99, 1e-12);
    }

    // Point data: the fields in registration order, exact where the field represents its function,
    // else the field's own evaluation at that point of that element.
    ASSERT_EQ(f.point_data.size(), s.fields.size());
    IsoparametricTransformation T;
    Vector direct;
    for (std::size_t fi = 0; fi < s.fields.size(); fi++) {
        const DataArray& a = f.point_data[fi];
        const auto& [name, gf] = s.fields[fi];
        EXPECT_EQ(a.name, name);
        EXPECT_EQ(a.type, real);
        // Vector fields are expected with as many components as the space has dimensions: a plane
        // field has 2, with no padding to 3.
        const int ncomp = (name == "vh1" || name == "nd" || name == "rt") ? sdim : 1;
        ASSERT_EQ(a.ncomp, ncomp) << name;
        ASSERT_EQ(a.values.size(), std::size_t(ncomp) * f.npoints) << name;
        for (int e = 0; e < ne; e++) {
            mesh.GetElementTransformation(e, &T);
            const auto& ref = layouts[e].ref;
            for (std::size_t k = 0; k < ref.size(); k++) {
                const auto x = ExactPoint(mesh, e, ref[k], c.curved);
                double v[3];
                // A false return means there is no closed form to compare with, and v is then
                // filled from the field itself.
                if (!ExactValue(name, x.data(), e, sdim, c, v)) {
                    // The transformation must stand at this point before the field is evaluated
                    // through it.
                    T.SetIntPoint(&ref[k]);
                    gf->GetVectorValue(T, ref[k], direct);
                    for (int d = 0; d < ncomp; d++)
                        v[d] = direct(d);
                }
                // Float32 error grows with the value, so the tolerance is scaled by the first
                // component: at 50 it becomes 10 * 2e-6 * 50 = 1e-3. Values below 1 keep the
                // absolute tolerance.
                const double scale = c.format == VTKFormat::BINARY32 ? std::max(1.0, std::abs(v[0])) : 1.0;
                for (int d = 0; d < ncomp; d++)
                    ASSERT_NEAR(a.values[ncomp * (point0[e] + k) + d], v[d], 10 * tol * scale)
                        << name << " element " << e << " point " << k << " component " << d;
            }
        }
    }

    // The parallel header names the piece and declares the same arrays.
    const std::string pvtu = ReadText((dir / "fields/Cycle000000/data.pvtu").string());
    // The header is searched as plain text, so attribute order and spacing are part of what these
    // checks demand.
    EXPECT_NE(pvtu.find("type=\"PUnstructuredGrid\""), std::string::npos);
    EXPECT_NE(pvtu.find("<Piece Source=\"proc000000.vtu\"/>"), std::string::npos);
    for (const DataArray& a : f.point_data)
        EXPECT_NE(pvtu.find("<PDataArray type=\"" + real + "\" Name=\"" + a.name +
                            "\" NumberOfComponents=\"" + std::to_string(a.ncomp) + "\"/>"),
                  std::string::npos)
            << a.name;
    EXPECT_NE(pvtu.find("<PDataArray type=\"Int32\" Name=\"attribute\""), std::string::npos);
    EXPECT_NE(pvtu.find("<PDataArray type=\"" + real + "\" Name=\"Points\" NumberOfComponents=\"3\"/>"),
              std::string::npos);
}

// Bit for bit the numbers of point-by-point evaluation (the transformation's Transform, GridFunction's
// GetValue), also where the written points are the elements' own nodes (corners of straight elements at one
// level of detail, the Lagrange points of a second-order field on a second-order mesh at two): coordinates
// and values of -0 are written as the sums give them (+0), and an element with an infinite or undefined
// value writes what the sums make of it.
TEST(OutputNumbers, PointsAndValuesAreThoseOfEvaluationBitForBit) {
    struct Case {
        const char* label;
        Geometry::Type geometry;
        int order; // of the field; 2 also curves the mesh and writes Lagrange cells of order 2
    };
    // Comparing bits tells -0 from +0, which == would not. Any two NaNs count as equal whatever
    // their payload.
    const auto same = [](double a, double b) {
        return (std::isnan(a) && std::isnan(b)) ||
               std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
    };
    for (const Case c :
         {Case{"numbers_tet1", Geometry::TETRAHEDRON, 1}, Case{"numbers_hex1", Geometry::CUBE, 1},
          Case{"numbers_tet2", Geometry::TETRAHEDRON, 2}, Case{"numbers_tri2", Geometry::TRIANGLE, 2}}) {
        SCOPED_TRACE(c.label);
        auto mesh = MakeBox(c.geometry, 2, 5);
        // A +0 compares equal to 0.0, so every zero coordinate becomes -0. In the triangle mesh
        // that includes the z of all vertices.
        for (int v = 0; v < mesh->GetNV(); v++)
            for (int d = 0; d < 3; d++)
                if (mesh->GetVertex(v)[d] == 0.0) mesh->GetVertex(v)[d] = -0.0;
        // Comes after the vertices are changed, so that the second-order nodes are made from the
        // -0 coordinates.
        if (c.order == 2) mesh->SetCurvature(2, false, -1, 1);
        H1_FECollection h1(c.order, mesh->Dimension());
        FiniteElementSpace space(mesh.get(), &h1);
        GridFunction u(&space);
        // Entries 0, 5, 10 and so on are -0; the others are distinct finite numbers such as -0.9
        // for entry 1.
        for (int i = 0; i < u.Size(); i++)
            u(i) = i % 5 == 0 ? -0.0 : 0.1 * double(i) - 1.0;
        u(3) = std::numeric_limits<double>::infinity();
        u(7) = std::numeric_limits<double>::quiet_NaN();
        const auto dir = OutputDir(c.label);
        ParaViewDataCollection dc((dir / "fields").string(), mesh.get());
        dc.SetCompressionLevel(1);
        if (c.order == 2) {
            dc.SetHighOrderOutput(true);
            dc.SetLevelsOfDetail(2);
        }
        dc.RegisterField("u", &u);
        dc.Save();
        const VtuFile f = ReadVtu((dir / "fields/Cycle000000/proc000000.vtu").string());
        ASSERT_EQ(f.point_data.size(), 1u);
        IsoparametricTransformation T;
        Vector x;
        // Runs through the file's points without a reset per element, since each element writes
        // its own.
        std::size_t point = 0, undefined = 0;
        for (int e = 0; e < mesh->GetNE(); e++) {
            const Geometry::Type g = mesh->GetElementGeometry(e);
            mesh->GetElementTransformation(e, &T);
            const auto ref = c.order == 2 ? vtk::LagrangePoints(g, 2, vtk::HexEdgeOrder::Legacy)
                                          : vtk::LatticePoints(g, 1);
            for (const IntegrationPoint& ip : ref) {
                T.SetIntPoint(&ip);
                T.Transform(ip, x);
                for (int d = 0; d < 3; d++) {
                    // A coordinate beyond the space dimension must be +0 bit for bit, although the
                    // triangle mesh's vertices were given -0 there.
                    const double expected = d < x.Size() ? x(d) : 0.0;
                    ASSERT_TRUE(same(f.points.values[3 * point + std::size_t(d)], expected))
                        << "element " << e << ", point " << point << ", coordinate " << d << ": "
                        << f.points.values[3 * point + std::size_t(d)] << " against " << expected;
                }
                const double value = u.GetValue(e, ip);
                ASSERT_TRUE(same(f.point_data[0].values[point], value))
                    << "element " << e << ", point " << point << ": " << f.point_data[0].values[point]
                    << " against " << value;
                undefined += std::isnan(value);
                point++;
            }
        }
        ASSERT_EQ(std::size_t(f.npoints), point);
        EXPECT_GT(undefined, 1u); // the NaN, and the infinite value times the zeros of other points
    }
}

// The case label becomes the test's name, so labels must be unique within the table.
INSTANTIATE_TEST_SUITE_P(Table, OutputCases, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<OutputCase>& info) { return info.param.label; });

} // namespace
} // namespace fem::vtutest
