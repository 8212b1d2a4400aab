// Sub-meshes as the framework writes them: a curved domain sub-mesh (a body) and a boundary
// sub-mesh (a surface in 3-D), each decoded and compared with exact positions and values.
#include "Fem/mesh/submesh.hpp"
#include "Fem/tests/vtu/vtu_cases.hpp"

#include <gtest/gtest.h>

namespace fem::vtutest {
namespace {

// Saves `fields` of `mesh` with Lagrange cells of order 2 and checks every point against
// exact(e, ip) and every value of field f against value(f, x).
template <class ExactPoint, class ExactValue>
void SaveAndCheck(const std::string& label, Mesh& mesh,
                  const std::vector<std::pair<std::string, GridFunction*>>& fields, ExactPoint exact,
                  ExactValue value) {
    const auto dir = OutputDir(label);
    ParaViewDataCollection dc((dir / "c").string(), &mesh);
    dc.SetCompressionLevel(1);
    dc.SetHighOrderOutput(true);
    dc.SetLevelsOfDetail(2);
    for (const auto& [name, gf] : fields)
        dc.RegisterField(name, gf);
    dc.Save();
    const VtuFile f = ReadVtu((dir / "c/Cycle000000/proc000000.vtu").string());
    const OutputCase c{label.c_str(), Geometry::INVALID, false, true, 2, VTKFormat::BINARY, 1, nullptr};
    ASSERT_EQ(f.ncells, mesh.GetNE());
    ASSERT_EQ(f.point_data.size(), fields.size());
    std::size_t n = 0;
    for (int e = 0; e < mesh.GetNE(); e++) {
        const Geometry::Type g = mesh.GetElementGeometry(e);
        EXPECT_EQ(f.types.values[e], vtk::LagrangeCellType(g));
        EXPECT_EQ(f.cell_data.at(0).values[e], mesh.GetAttribute(e));
        for (const IntegrationPoint& ip : WrittenPoints(g, c)) {
            const std::array<double, 3> x = exact(e, ip);
            for (int d = 0; d < 3; d++)
                ASSERT_NEAR(f.points.values[3 * n + d], x[d], 1e-12) << label << " element " << e;
            for (std::size_t fi = 0; fi < fields.size(); fi++) {
                const DataArray& a = f.point_data[fi];
                double v[3];
                value(fields[fi].first, x.data(), v);
                for (int d = 0; d < a.ncomp; d++)
                    ASSERT_NEAR(a.values[a.ncomp * n + d], v[d], 1e-12)
                        << label << " " << a.name << " element " << e;
            }
            n++;
        }
    }
    ASSERT_EQ(std::size_t(f.npoints), n);
}

TEST(SubMeshOutput, CurvedBodyAndFlatSurfaceInSpace) {
    // A body: attributes 1 and 3 of a curved tetrahedral box. Its elements keep the parent's local
    // vertex order, so each point is the parent element's image of the same reference point.
    auto parent = MakeBox(Geometry::TETRAHEDRON, 2, 5);
    Curve(*parent);
    Array<int> attrs;
    attrs.Append(1);
    attrs.Append(3);
    SubMesh body = SubMesh::CreateFromDomain(*parent, attrs);
    ASSERT_NE(body.GetNodes(), nullptr);
    H1_FECollection h1(2, 3);
    FiniteElementSpace scalar(&body, &h1), vector(&body, &h1, 3, Ordering::byVDIM);
    GridFunction u(&scalar), w(&vector);
    FunctionCoefficient lin([](const Vector& x) { return Linear(x.GetData()); });
    VectorFunctionCoefficient vec(3, [](const Vector& x, Vector& v) {
        v.SetSize(3);
        LinearVector(x.GetData(), 3, v.GetData());
    });
    u.ProjectCoefficient(lin);
    w.ProjectCoefficient(vec);
    auto value = [](const std::string& name, const double* x, double* v) {
        if (name == "u")
            v[0] = Linear(x);
        else
            LinearVector(x, 3, v);
    };
    const Array<int>& to_parent = body.GetParentElementIDMap();
    SaveAndCheck(
        "submesh_body", body, {{"u", &u}, {"w", &w}},
        [&](int e, const IntegrationPoint& ip) { return ExactPoint(*parent, to_parent[e], ip, true); },
        value);

    // A surface: every boundary element of a straight hexahedral box, quadrilaterals in 3-D.
    auto box = MakeBox(Geometry::CUBE, 2, 9);
    Array<int> bdr;
    bdr.Append(box->bdr_attributes);
    SubMesh surface = SubMesh::CreateFromBoundary(*box, bdr);
    ASSERT_EQ(surface.Dimension(), 2);
    ASSERT_EQ(surface.SpaceDimension(), 3);
    H1_FECollection h1s(2, 2);
    FiniteElementSpace sscalar(&surface, &h1s), svector(&surface, &h1s, 3, Ordering::byNODES);
    GridFunction su(&sscalar), sw(&svector);
    FunctionCoefficient quad([](const Vector& x) { return Quadratic(x.GetData()); });
    su.ProjectCoefficient(quad);
    sw.ProjectCoefficient(vec);
    SaveAndCheck(
        "submesh_surface", surface, {{"u", &su}, {"w", &sw}},
        [&](int e, const IntegrationPoint& ip) { return StraightPoint(surface, e, ip); },
        [](const std::string& name, const double* x, double* v) {
            if (name == "u")
                v[0] = Quadratic(x);
            else
                LinearVector(x, 3, v);
        });
}

} // namespace
} // namespace fem::vtutest
