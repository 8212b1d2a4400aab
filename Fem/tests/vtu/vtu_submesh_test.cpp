// Sub-meshes as the framework writes them: a curved domain sub-mesh (a body) and a boundary
// sub-mesh (a surface in 3-D), each decoded and compared with exact positions and values.
#include "Fem/mesh/submesh.hpp"
#include "Fem/tests/vtu/vtu_cases.hpp"

#include <gtest/gtest.h>

#include <omp.h>

#include <memory>
#include <vector>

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

// A collection that writes a list of a mesh's elements gives, byte for byte, the file of the sub-mesh cut
// from those elements with the mesh's field transferred onto it: straight and curved tetrahedra, hexahedra
// and prisms, linear sub-cells and Lagrange cells of order 2, a first save and a later one of the same list
// (the mesh arrays then kept by the cache), on one thread and on three. An entry that is no element of the
// mesh is refused, naming it, and writes nothing.
TEST(SubMeshOutput, ListedElementsWriteTheFileOfTheirSubMesh) {
    struct Case {
        Geometry::Type geometry;
        bool curved;
        int order; // of the field and of the cells
    };
    const int threadsBefore = omp_get_max_threads();
    for (const Case c :
         {Case{Geometry::TETRAHEDRON, false, 1}, Case{Geometry::TETRAHEDRON, true, 1},
          Case{Geometry::TETRAHEDRON, false, 2}, Case{Geometry::TETRAHEDRON, true, 2},
          Case{Geometry::CUBE, false, 1}, Case{Geometry::CUBE, true, 2}, Case{Geometry::PRISM, false, 1}})
        for (const int threads : {1, 3}) {
            const std::string label = "listed_" + std::to_string(int(c.geometry)) +
                                      (c.curved ? "_curved_" : "_") + std::to_string(c.order) + "_" +
                                      std::to_string(threads);
            SCOPED_TRACE(label);
            omp_set_num_threads(threads);
            auto mesh = MakeBox(c.geometry, 3, 7);
            if (c.curved) Curve(*mesh);
            Array<int> attrs;
            attrs.Append(2);
            SubMesh body = SubMesh::CreateFromDomain(*mesh, attrs);
            ASSERT_LT(body.GetNE(), mesh->GetNE());
            H1_FECollection h1(c.order, 3);
            FiniteElementSpace space(mesh.get(), &h1), bodySpace(&body, &h1);
            GridFunction u(&space), bodyU(&bodySpace);
            FunctionCoefficient quadratic([](const Vector& x) { return Quadratic(x.GetData()) - 0.5; });
            u.ProjectCoefficient(quadratic);
            SubMesh::Transfer(u, bodyU);
            const Array<int>& ids = body.GetParentElementIDMap();
            const auto listed = std::make_shared<const std::vector<int>>(ids.begin(), ids.end());

            const auto dir = OutputDir(label);
            std::vector<std::shared_ptr<VTUArrayCache>> caches; // of the cut's collection, then the list's
            const auto collection = [&](const std::string& name, Mesh* written, GridFunction* field) {
                auto dc = std::make_unique<ParaViewDataCollection>((dir / name).string(), written);
                dc->SetCompressionLevel(1);
                dc->SetArrayCache(caches.emplace_back(std::make_shared<VTUArrayCache>()));
                if (c.order >= 2) {
                    dc->SetHighOrderOutput(true);
                    dc->SetLevelsOfDetail(c.order);
                }
                dc->RegisterField("u", field);
                return dc;
            };
            const auto cut = collection("cut", &body, &bodyU);
            const auto list = collection("list", mesh.get(), &u);
            list->SetElements(listed);
            for (const int cycle : {0, 1}) {
                cut->SetCycle(cycle);
                list->SetCycle(cycle);
                cut->Save();
                list->Save();
                const std::string file = "/Cycle00000" + std::to_string(cycle) + "/proc000000.vtu";
                const std::string expected = ReadText((dir / "cut").string() + file);
                EXPECT_GT(expected.size(), 1000u);
                EXPECT_TRUE(expected == ReadText((dir / "list").string() + file)) << "cycle " << cycle;
            }
            // The second save of each wrote its five mesh arrays (points, cells, attributes) as the first
            // left them: the stamp of the first save's elements is that of the second's.
            for (const auto& cache : caches)
                EXPECT_EQ(cache->Hits(), 5);
        }
    omp_set_num_threads(threadsBefore);

    auto mesh = MakeBox(Geometry::TETRAHEDRON, 2, 3);
    const auto dir = OutputDir("listed_refused");
    ParaViewDataCollection dc((dir / "c").string(), mesh.get());
    dc.SetElements(std::make_shared<const std::vector<int>>(std::vector<int>{0, mesh->GetNE(), 1}));
    try {
        dc.Save();
        ADD_FAILURE() << "an element list with an entry past the mesh's elements was saved";
    } catch (const ErrorException& error) {
        EXPECT_NE(
            std::string(error.what()).find("entry 1 of its element list, " + std::to_string(mesh->GetNE())),
            std::string::npos)
            << error.what();
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "c/Cycle000000"));
}

// Files written one after another in shared scratch memory are byte for byte those written in memory of
// their own, whether a write finds the buffers larger than it needs (stale bytes in them) or smaller:
// meshes of other geometries and sizes in turn, linear sub-cells and Lagrange cells of order 2.
TEST(SubMeshOutput, WritesSharingScratchMemoryGiveTheirOwnFiles) {
    struct Case {
        Geometry::Type geometry;
        int n;
        int order;
    };
    const auto scratch = std::make_shared<VTUScratch>();
    int index = 0;
    for (const Case c :
         {Case{Geometry::TETRAHEDRON, 3, 2}, Case{Geometry::CUBE, 1, 1}, Case{Geometry::PRISM, 2, 2},
          Case{Geometry::TETRAHEDRON, 4, 1}, Case{Geometry::CUBE, 2, 2}}) {
        const std::string label = "scratch_" + std::to_string(index++);
        SCOPED_TRACE(label);
        auto mesh = MakeBox(c.geometry, c.n, 11);
        H1_FECollection h1(c.order, 3);
        FiniteElementSpace space(mesh.get(), &h1);
        GridFunction u(&space);
        FunctionCoefficient quadratic([](const Vector& x) { return Quadratic(x.GetData()); });
        u.ProjectCoefficient(quadratic);
        const auto dir = OutputDir(label);
        std::string files[2];
        for (const bool shared : {true, false}) {
            ParaViewDataCollection dc((dir / (shared ? "shared" : "own")).string(), mesh.get());
            dc.SetCompressionLevel(1);
            if (c.order >= 2) {
                dc.SetHighOrderOutput(true);
                dc.SetLevelsOfDetail(c.order);
            }
            if (shared) dc.SetScratch(scratch);
            dc.RegisterField("u", &u);
            dc.Save();
            files[shared ? 0 : 1] =
                ReadText((dir / (shared ? "shared" : "own")).string() + "/Cycle000000/proc000000.vtu");
        }
        EXPECT_GT(files[0].size(), 500u);
        EXPECT_TRUE(files[0] == files[1]);
        EXPECT_GT(scratch->Bytes(), 0u);
    }
}

} // namespace
} // namespace fem::vtutest
