// ParaViewDataCollection as a collection: where files go, the time series, settings, the field
// registry, and what happens when something cannot be written.
#include "Fem/tests/vtu/vtu_cases.hpp"

#include <gtest/gtest.h>

#include <omp.h>
#include <sys/resource.h>

#include <csignal>
#include <regex>
#include <unistd.h>

namespace fem::vtutest {
namespace {

namespace fs = std::filesystem;

// Runs the test body in a directory of its own and restores the working directory afterwards.
class InDirectory {
public:
    explicit InDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~InDirectory() { fs::current_path(old_); }

private:
    fs::path old_;
};

// (timestep, file) of every DataSet of a .pvd file.
std::vector<std::pair<std::string, std::string>> PvdEntries(const fs::path& pvd) {
    const std::string text = ReadText(pvd.string());
    std::vector<std::pair<std::string, std::string>> out;
    const std::regex entry("<DataSet timestep=\"([^\"]*)\"[^>]*file=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it)
        out.emplace_back((*it)[1], (*it)[2]);
    return out;
}

struct Fixture2D {
    OutputCase c{"paths", Geometry::TRIANGLE, false, false, 0, VTKFormat::BINARY, 1};
    FieldSet fields{c};
};

TEST(Collection, PathsFollowPrefixAndNameWithDirectoriesCreated) {
    const fs::path base = OutputDir("paths");
    InDirectory here(base);
    Fixture2D f;
    struct Case {
        std::string prefix, name;
        int cycle;
        fs::path P; // expected collection path
        std::string pvd;
    };
    const Case cases[] = {
        {"", (base / "abs/deep/field_1").string(), 0, base / "abs/deep/field_1", "field_1.pvd"},
        {"", "VisualizationOutput/field_2", 3, "VisualizationOutput/field_2", "field_2.pvd"},
        {"pre/fix", "nest/field_3", 12, "pre/fix/nest/field_3", "field_3.pvd"},
        {(base / "absprefix").string(), "plain", 123456, base / "absprefix/plain", "plain.pvd"},
        {"", "trailing/slash/", 1, "trailing/slash/", "slash.pvd"},
    };
    for (const Case& c : cases) {
        ParaViewDataCollection dc(c.name, f.fields.mesh.get());
        dc.SetPrefixPath(c.prefix);
        dc.SetCycle(c.cycle);
        f.fields.Register(dc);
        EXPECT_EQ(fs::path(dc.GetCollectionPath()), c.P);
        dc.Save();
        char cycle[32];
        std::snprintf(cycle, sizeof(cycle), "Cycle%06d", c.cycle);
        EXPECT_TRUE(fs::is_regular_file(c.P / cycle / "proc000000.vtu")) << c.P / cycle;
        EXPECT_TRUE(fs::is_regular_file(c.P / cycle / "data.pvtu")) << c.P / cycle;
        ASSERT_TRUE(fs::is_regular_file(c.P / c.pvd)) << c.P / c.pvd;
        const auto entries = PvdEntries(c.P / c.pvd);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].second, std::string(cycle) + "/data.pvtu");
        EXPECT_EQ(ReadVtu((c.P / cycle / "proc000000.vtu").string()).ncells, f.fields.mesh->GetNE());
    }
    // The relative ones really are relative to the working directory.
    EXPECT_TRUE(fs::is_directory(base / "VisualizationOutput/field_2/Cycle000003"));
    EXPECT_TRUE(fs::is_directory(base / "pre/fix/nest/field_3/Cycle000012"));
}

TEST(Collection, PvdListsEachCycleThisObjectSavedWithItsTime) {
    const fs::path P = OutputDir("pvd") / "series";
    Fixture2D f;
    ParaViewDataCollection dc(P.string(), f.fields.mesh.get());
    f.fields.Register(dc);
    dc.SetCycle(0);
    dc.SetTime(0.0);
    dc.Save();
    dc.SetCycle(5);
    dc.SetTime(0.25);
    dc.Save();
    using Entries = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(PvdEntries(P / "series.pvd"),
              (Entries{{"0", "Cycle000000/data.pvtu"}, {"0.25", "Cycle000005/data.pvtu"}}));
    // Saving a cycle again replaces its time instead of adding an entry.
    dc.SetTime(0.375);
    dc.Save();
    EXPECT_EQ(PvdEntries(P / "series.pvd"),
              (Entries{{"0", "Cycle000000/data.pvtu"}, {"0.375", "Cycle000005/data.pvtu"}}));
    for (const auto& e : PvdEntries(P / "series.pvd"))
        EXPECT_TRUE(fs::is_regular_file(P / e.second)) << e.second;
    // A new object lists only its own cycles; the older cycle directories stay.
    ParaViewDataCollection other(P.string(), f.fields.mesh.get());
    other.SetCycle(7);
    other.SetTime(1.0 / 3.0);
    other.Save();
    const auto entries = PvdEntries(P / "series.pvd");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(std::stod(entries[0].first), 1.0 / 3.0); // written to round-trip exactly
    EXPECT_TRUE(fs::is_regular_file(P / "Cycle000005/proc000000.vtu"));
}

TEST(Collection, UnwritableFilesThrowNamingThePathButAnUnwritableSeriesIsSkipped) {
    const fs::path base = OutputDir("unwritable");
    Fixture2D f;
    // The series file is in the way: Save succeeds and the cycle is written.
    {
        const fs::path P = base / "pvd_blocked";
        fs::create_directories(P / "pvd_blocked.pvd");
        ParaViewDataCollection dc(P.string(), f.fields.mesh.get());
        f.fields.Register(dc);
        EXPECT_NO_THROW(dc.Save());
        EXPECT_TRUE(fs::is_regular_file(P / "Cycle000000/proc000000.vtu"));
        EXPECT_FALSE(fs::exists(P / "pvd_blocked.pvd.tmp"));
    }
    struct Case {
        const char* label;
        fs::path blocked; // made a directory (or a file, below) before saving
        bool as_file;     // block with a regular file instead of a directory
        fs::path named;   // the path the error must name
    };
    const fs::path P1 = base / "vtu_blocked", P2 = base / "pvtu_blocked", P3 = base / "dir_blocked";
    const Case cases[] = {
        {"vtu", P1 / "Cycle000000/proc000000.vtu", false, P1 / "Cycle000000/proc000000.vtu"},
        {"pvtu", P2 / "Cycle000000/data.pvtu", false, P2 / "Cycle000000/data.pvtu"},
        {"cycle directory", P3, true, P3 / "Cycle000000"},
    };
    for (const Case& c : cases) {
        if (c.as_file)
            std::ofstream(c.blocked) << "not a directory";
        else
            fs::create_directories(c.blocked);
        const fs::path P = c.as_file ? c.blocked : c.blocked.parent_path().parent_path();
        ParaViewDataCollection dc(P.string(), f.fields.mesh.get());
        f.fields.Register(dc);
        try {
            dc.Save();
            ADD_FAILURE() << c.label << ": Save did not throw";
        } catch (const ErrorException& e) {
            EXPECT_NE(std::string(e.what()).find(c.named.string()), std::string::npos)
                << c.label << ": " << e.what();
        }
        // Files are written beside their place and renamed: a failure leaves no partial file.
        if (fs::is_directory(P)) {
            for (const auto& entry : fs::recursive_directory_iterator(P)) {
                EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
            }
        }
    }
}

// A write that fails part way through the file (a size limit below the file's size stands in for a disk
// that fills up while the arrays are still being compressed) fails the save naming the file, on one thread
// and on several, for a save that compresses every array and for one that writes the mesh arrays a cache
// kept: the file an earlier save wrote stays as it was, no partial file is left, the cache is not
// disturbed and the next save writes the same file again.
TEST(Collection, AWriteThatFailsPartWayNamesTheFileAndLeavesTheEarlierOne) {
    const OutputCase c{"write_fails", Geometry::TETRAHEDRON, false, false, 16, VTKFormat::BINARY, 1};
    FieldSet f(c);
    const int threadsBefore = omp_get_max_threads();
    for (const int threads : {1, 4})
        for (const bool kept : {false, true}) {
            const std::string label = std::to_string(threads) + " threads" + (kept ? ", kept mesh arrays" : "");
            omp_set_num_threads(threads);
            const fs::path P = OutputDir("write_fails") / (std::to_string(threads) + (kept ? "_kept" : ""));
            const fs::path vtu = P / "Cycle000000/proc000000.vtu";
            auto cache = std::make_shared<VTUArrayCache>();
            ParaViewDataCollection dc(P.string(), f.mesh.get());
            dc.SetLevelsOfDetail(c.lod);
            dc.SetCompressionLevel(c.level);
            if (kept) dc.SetArrayCache(cache);
            f.Register(dc);
            dc.Save();
            const std::string written = ReadText(vtu.string());
            ASSERT_GT(written.size(), std::size_t(2) << 20) << label; // many runs of blocks, several threads
            const long hits = cache->Hits();

            rlimit limit{};
            ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
            const auto signal = std::signal(SIGXFSZ, SIG_IGN);
            rlimit smaller = limit;
            smaller.rlim_cur = written.size() / 2;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &smaller), 0);
            std::string message;
            try {
                dc.Save();
            } catch (const ErrorException& e) {
                message = e.what();
            }
            setrlimit(RLIMIT_FSIZE, &limit);
            std::signal(SIGXFSZ, signal);
            EXPECT_NE(message.find("cannot write '" + vtu.string() + "'"), std::string::npos)
                << label << ": " << (message.empty() ? "the save did not fail" : message);
            EXPECT_TRUE(ReadText(vtu.string()) == written) << label;
            EXPECT_FALSE(fs::exists(vtu.string() + ".tmp")) << label;
            if (kept) {
                EXPECT_EQ(cache->Hits(), hits + 5) << label; // written from the kept arrays
            }
            dc.Save();
            EXPECT_TRUE(ReadText(vtu.string()) == written) << label;
        }
    omp_set_num_threads(threadsBefore);
}

TEST(Collection, RefusesBadSettingsAndInconsistentContentBeforeWriting) {
    const fs::path base = OutputDir("refusals");
    Fixture2D f;
    ParaViewDataCollection dc((base / "c").string(), f.fields.mesh.get());
    const std::function<void()> bad_settings[] = {
        [&] { dc.SetCompressionLevel(10); },        [&] { dc.SetCompressionLevel(-1); },
        [&] { dc.SetLevelsOfDetail(0); },           [&] { dc.SetDataFormat(VTKFormat(3)); },
        [&] { dc.RegisterField("null", nullptr); },
    };
    for (const auto& call : bad_settings)
        EXPECT_THROW(call(), ErrorException);
    EXPECT_EQ(dc.GetCompressionLevel(), 0);
    EXPECT_EQ(dc.GetLevelsOfDetail(), 1);
    EXPECT_EQ(dc.GetDataFormat(), VTKFormat::BINARY);
    EXPECT_FALSE(dc.HasField("null"));

    // A field of another mesh, no mesh at all, a name without a last component: nothing is written.
    OutputCase other_case = f.c;
    FieldSet other(other_case, 11);
    ParaViewDataCollection mixed((base / "mixed").string(), f.fields.mesh.get());
    mixed.RegisterField("foreign", other.fields[0].second.get());
    try {
        mixed.Save();
        ADD_FAILURE() << "a field of another mesh was accepted";
    } catch (const ErrorException& e) {
        EXPECT_NE(std::string(e.what()).find("foreign"), std::string::npos) << e.what();
    }
    ParaViewDataCollection no_mesh((base / "no_mesh").string());
    EXPECT_THROW(no_mesh.Save(), ErrorException);
    ParaViewDataCollection no_name("", f.fields.mesh.get());
    no_name.SetPrefixPath((base / "no_name").string());
    EXPECT_THROW(no_name.Save(), ErrorException);
    for (const char* dir : {"mixed", "no_mesh", "no_name"})
        EXPECT_FALSE(fs::exists(base / dir)) << dir;
}

TEST(Collection, DefaultsSwitchesAndFieldRegistry) {
    Fixture2D f;
    ParaViewDataCollection dc("registry", f.fields.mesh.get());
    EXPECT_EQ(dc.GetDataFormat(), VTKFormat::BINARY);
    EXPECT_EQ(dc.GetCompressionLevel(), 0);
    EXPECT_FALSE(dc.GetHighOrderOutput());
    EXPECT_EQ(dc.GetLevelsOfDetail(), 1);
    EXPECT_EQ(dc.GetCycle(), 0);
    EXPECT_EQ(dc.GetMesh(), f.fields.mesh.get());
    dc.SetCompression(true);
    EXPECT_EQ(dc.GetCompressionLevel(), 1);
    dc.SetCompressionLevel(6);
    dc.SetCompression(true);
    EXPECT_EQ(dc.GetCompressionLevel(), 6);
    dc.SetCompression(false);
    EXPECT_FALSE(dc.IsCompressed());

    GridFunction *a = f.fields.fields[0].second.get(), *b = f.fields.fields[1].second.get(),
                 *c = f.fields.fields[2].second.get();
    dc.RegisterField("zeta", a);
    dc.RegisterField("alpha", b);
    dc.RegisterField("mid", c);
    dc.RegisterField("zeta", c); // re-registration keeps the place
    dc.DeregisterField("alpha");
    dc.DeregisterField("never registered");
    ASSERT_EQ(dc.GetFieldMap().size(), 2u);
    EXPECT_EQ(dc.GetFieldMap()[0], std::make_pair(std::string("zeta"), c));
    EXPECT_EQ(dc.GetFieldMap()[1], std::make_pair(std::string("mid"), c));
    EXPECT_EQ(dc.GetField("mid"), c);
    EXPECT_EQ(dc.GetField("alpha"), nullptr);
    EXPECT_TRUE(dc.HasField("zeta"));

    // The base class has no file format of its own.
    DataCollection base("base", f.fields.mesh.get());
    try {
        base.Save();
        ADD_FAILURE() << "DataCollection::Save wrote something";
    } catch (const ErrorException& e) {
        EXPECT_NE(std::string(e.what()).find("DataCollection::Save is not overloaded"), std::string::npos)
            << e.what();
    }
}

TEST(Collection, FieldNamesAreEscapedInTheXml) {
    const fs::path P = OutputDir("escape") / "c";
    Fixture2D f;
    ParaViewDataCollection dc(P.string(), f.fields.mesh.get());
    dc.RegisterField("a<\"b\">&'", f.fields.fields[0].second.get());
    dc.Save();
    const std::string escaped = "Name=\"a&lt;&quot;b&quot;&gt;&amp;&apos;\"";
    EXPECT_NE(ReadText((P / "Cycle000000/proc000000.vtu").string()).find(escaped), std::string::npos);
    EXPECT_NE(ReadText((P / "Cycle000000/data.pvtu").string()).find(escaped), std::string::npos);
}


// A cache of the mesh arrays writes the file a collection without one writes, save after save, and keeps
// an array only while its bytes and the encoding stay the same: a moved vertex, a changed attribute or
// another level is written anew; raw arrays are never kept.
TEST(Collection, KeptMeshArraysGiveTheFilesOfAFreshSaveAndFollowTheMesh) {
    const fs::path base = OutputDir("kept_arrays");
    const OutputCase c{"kept", Geometry::TETRAHEDRON, false, false, 2, VTKFormat::BINARY, 1};
    FieldSet f(c);
    auto cache = std::make_shared<VTUArrayCache>();
    int save = 0;
    // Saves with the cache and without, at the level, and compares the two files byte for byte.
    const auto saveBoth = [&](int level) {
        std::string files[2];
        for (int cached = 0; cached < 2; cached++) {
            const fs::path P = base / (cached ? "cached" : "fresh") / std::to_string(save);
            ParaViewDataCollection dc(P.string(), f.mesh.get());
            dc.SetCompressionLevel(level);
            dc.SetLevelsOfDetail(2);
            if (cached) dc.SetArrayCache(cache);
            f.Register(dc);
            dc.Save();
            files[cached] = ReadText((P / "Cycle000000/proc000000.vtu").string());
        }
        EXPECT_EQ(files[0], files[1]) << "save " << save;
        ++save;
        return cache->Hits();
    };
    // attribute, Points, connectivity, offsets and types: the five arrays of the mesh.
    EXPECT_EQ(saveBoth(1), 0);
    const std::size_t kept = cache->KeptBytes();
    EXPECT_GT(kept, 0u);
    EXPECT_EQ(saveBoth(1), 5);
    // New field values change nothing that is kept.
    for (auto& [name, gf] : f.fields)
        *gf *= -3.0;
    EXPECT_EQ(saveBoth(1), 10);
    // A moved vertex changes the points only, a changed attribute the attribute array only.
    f.mesh->GetVertex(0)[1] += 0.125;
    EXPECT_EQ(saveBoth(1), 14);
    f.mesh->SetAttribute(f.mesh->GetNE() - 1, 9);
    EXPECT_EQ(saveBoth(1), 18);
    // Another level encodes anew; raw arrays are written as they are and not kept.
    EXPECT_EQ(saveBoth(6), 18);
    EXPECT_EQ(saveBoth(6), 23);
    const std::size_t before = cache->KeptBytes();
    EXPECT_EQ(saveBoth(0), 23);
    EXPECT_EQ(cache->KeptBytes(), before);
    cache->Clear();
    EXPECT_EQ(cache->KeptBytes(), 0u);
    EXPECT_EQ(saveBoth(6), 23);
}

// The value buffers a cache hands out are kept from call to call while they fit without holding more than
// twice what is asked, one per field, and go with Clear; a collection writes the same files through them
// save after save while the fields change.
TEST(Collection, ValueBuffersAreKeptForTheNextSaveOfTheSameSize) {
    VTUArrayCache cache;
    const std::vector<double*> first = cache.ValueBuffers({100, 300});
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(cache.ValueBuffers({100, 300}), first);
    EXPECT_EQ(cache.ValueBuffers({60, 300})[0], first[0]); // fits, less than half unused
    const std::vector<double*> other = cache.ValueBuffers({40, 301, 7});
    ASSERT_EQ(other.size(), 3u);
    for (std::size_t i = 0; i < 301; i++)
        other[1][i] = double(i); // too small before: a new one, writable to its end (checked by sanitizers)
    EXPECT_EQ(cache.ValueBuffers({40, 301, 7}), other);
    cache.Clear();
    EXPECT_EQ(cache.ValueBuffers({}).size(), 0u);

    const OutputCase c{"value_buffers", Geometry::CUBE, false, true, 2, VTKFormat::BINARY, 1};
    FieldSet f(c);
    auto kept = std::make_shared<VTUArrayCache>();
    for (int save = 0; save < 3; save++) {
        std::string files[2];
        for (int cached = 0; cached < 2; cached++) {
            const fs::path P =
                OutputDir("value_buffers") / (cached ? "cached" : "fresh") / std::to_string(save);
            ParaViewDataCollection dc(P.string(), f.mesh.get());
            Configure(dc, c);
            if (cached) dc.SetArrayCache(kept);
            f.Register(dc);
            dc.Save();
            files[cached] = ReadText((P / "Cycle000000/proc000000.vtu").string());
        }
        EXPECT_TRUE(files[0] == files[1]) << "save " << save;
        for (auto& [name, gf] : f.fields)
            *gf *= -0.75;
    }
}

// An unchanged mesh is recognised by a stamp of what its arrays are made of: its five mesh arrays are then
// written from the cache without being computed, and the file is still the one a collection without a
// cache writes, for every geometry, output resolution, encoding and level, with and without mesh nodes; a
// moved vertex or node, a changed attribute or another resolution is written anew.
TEST(Collection, AnUnchangedMeshIsWrittenFromTheCacheAsAFreshSaveWritesIt) {
    for (const OutputCase& c : Cases())
        for (const bool nodes : {false, true}) {
            if (c.curved && !nodes) continue; // curved meshes have nodes
            if (c.refinements > 0) continue;  // a large mesh of the table; the small ones cover the cache
            const std::string label = std::string(c.label) + (nodes ? " with nodes" : "");
            const fs::path base = OutputDir("kept_mesh") / (std::string(c.label) + (nodes ? "_nodes" : ""));
            FieldSet f(c);
            if (nodes) f.mesh->EnsureNodes();
            auto cache = std::make_shared<VTUArrayCache>();
            const bool kept = c.format != VTKFormat::ASCII && c.level > 0;
            int save = 0;
            int lod = c.lod;
            // Saves with the cache and without, compares the files byte for byte; the cache's hits.
            const auto saveBoth = [&] {
                std::string files[2];
                for (int cached = 0; cached < 2; cached++) {
                    const fs::path P = base / (cached ? "cached" : "fresh") / std::to_string(save);
                    ParaViewDataCollection dc(P.string(), f.mesh.get());
                    Configure(dc, c);
                    if (lod > 0) dc.SetLevelsOfDetail(lod);
                    if (cached) dc.SetArrayCache(cache);
                    f.Register(dc);
                    dc.Save();
                    files[cached] = ReadText((P / "Cycle000000/proc000000.vtu").string());
                }
                EXPECT_EQ(files[0], files[1]) << label << ", save " << save;
                ++save;
                return cache->Hits();
            };
            const auto hits = [kept](long n) { return kept ? n : 0L; };
            EXPECT_EQ(saveBoth(), 0) << label;
            EXPECT_EQ(saveBoth(), hits(5)) << label;
            for (auto& [name, gf] : f.fields)
                *gf *= -0.5;
            EXPECT_EQ(saveBoth(), hits(10)) << label;
            // A moved vertex or node changes the points only, a changed attribute the attribute array only.
            if (nodes) {
                (*f.mesh->GetNodes())(0) += 0.125;
                f.mesh->NodesUpdated();
            } else {
                f.mesh->GetVertex(0)[0] += 0.125;
            }
            EXPECT_EQ(saveBoth(), hits(14)) << label;
            EXPECT_EQ(saveBoth(), hits(19)) << label;
            f.mesh->SetAttribute(f.mesh->GetNE() - 1, 9);
            EXPECT_EQ(saveBoth(), hits(23)) << label;
            EXPECT_EQ(saveBoth(), hits(28)) << label;
            // Another resolution: other points and cells.
            lod = (c.lod > 0 ? c.lod : 1) + 1;
            const long changed = saveBoth();
            if (kept) {
                EXPECT_LT(changed, hits(28) + 5) << label;
            }
            EXPECT_EQ(saveBoth(), changed + hits(5)) << label;
        }
}

// A save that assumes every element has one attribute and the elements' geometries are the ones it names
// checks that in its own pass over the elements: it writes the file Save writes when they do, and nothing
// (no file of the cycle, no entry in the series) when one element has another attribute (the first, one in
// the middle, the last: in the chunks of different threads) or the geometries are others (one too many,
// one missing), on 1, 2, 3 and 8 threads, with and without the mesh arrays a cache kept from an earlier save
// (then the fields' values are computed in that same pass); the next save is still the right one.
TEST(Collection, ASaveAssumingTheElementsWritesWhatSaveWritesOrNothing) {
    struct Change {
        const char* label;
        double at;      // the element given another attribute, as a fraction of the elements (< 0: none)
        int geometries; // +1: a geometry too many, -1: one missing, 0: the elements' own
    };
    const std::vector<Change> changes = {
        {"none", -1, 0},        {"first element", 0, 0},        {"middle element", 0.5, 0},
        {"last element", 1, 0}, {"a geometry too many", -1, 1}, {"a geometry missing", -1, -1}};
    // Enough tetrahedra for the pass to run on 8 threads; triangles and quadrilaterals for the geometries.
    const OutputCase tets{"assumed_tets", Geometry::TETRAHEDRON, false, false, 1, VTKFormat::BINARY, 1};
    const OutputCase mixed{"assumed_mixed",
                           Geometry::INVALID,
                           false,
                           false,
                           1,
                           VTKFormat::BINARY,
                           1,
                           "gmsh/mixed2d_msh22.msh",
                           3};
    const int threadsBefore = omp_get_max_threads();
    for (const OutputCase* c : {&tets, &mixed}) {
        std::unique_ptr<Mesh> owned =
            c->mesh_file != nullptr
                ? std::make_unique<Mesh>(std::string(FEM_TEST_DATA_DIR) + "/" + c->mesh_file)
                : MakeBox(c->geom, 23, 7);
        Mesh& mesh = *owned;
        for (int r = 0; r < c->refinements; r++)
            mesh.UniformRefinement();
        for (int e = 0; e < mesh.GetNE(); e++)
            mesh.SetAttribute(e, 2);
        mesh.SetAttributes();
        unsigned present = 0;
        for (int e = 0; e < mesh.GetNE(); e++)
            present |= 1u << mesh.GetElementGeometry(e);
        if (c == &tets) {
            ASSERT_GE(mesh.GetNE(), 8 * 4 * 2048);
        }
        // A quadratic field and the element numbers.
        H1_FECollection h1(2, mesh.Dimension());
        L2_FECollection l0(0, mesh.Dimension());
        FiniteElementSpace h1Space(&mesh, &h1), l0Space(&mesh, &l0);
        GridFunction u(&h1Space), number(&l0Space);
        FunctionCoefficient quadratic([](const Vector& x) {
            double p[3] = {0, 0, 0};
            for (int i = 0; i < x.Size(); i++)
                p[i] = x(i);
            return Quadratic(p);
        });
        u.ProjectCoefficient(quadratic);
        for (int e = 0; e < mesh.GetNE(); e++)
            number(e) = e;
        const auto registerFields = [&](ParaViewDataCollection& dc) {
            dc.RegisterField("u", &u);
            dc.RegisterField("number", &number);
        };
        const fs::path base = OutputDir(c->label);
        // The file Save writes.
        ParaViewDataCollection reference((base / "reference").string(), &mesh);
        Configure(reference, *c);
        registerFields(reference);
        reference.Save();
        const std::string expected = ReadText((base / "reference/Cycle000000/proc000000.vtu").string());
        for (const int threads : {1, 2, 3, 8})
            for (const bool cached : {false, true})
                for (const Change& change : changes) {
                    // The attributes on the tetrahedra, the geometries on the mixed mesh.
                    if (c == &tets ? change.geometries < 0 : change.at >= 0) continue;
                    const std::string label = std::string(c->label) + ", " + std::to_string(threads) +
                                              " threads" + (cached ? ", kept arrays, " : ", ") + change.label;
                    omp_set_num_threads(threads);
                    const fs::path P =
                        base / std::to_string(threads) / (cached ? "kept" : "fresh") / change.label;
                    ParaViewDataCollection dc(P.string(), &mesh);
                    Configure(dc, *c);
                    if (cached) dc.SetArrayCache(std::make_shared<VTUArrayCache>());
                    registerFields(dc);
                    if (cached) dc.Save(); // cycle 0: the arrays the next save finds kept
                    const int changed =
                        change.at < 0 ? -1 : std::min(mesh.GetNE() - 1, int(change.at * mesh.GetNE()));
                    if (changed >= 0) mesh.SetAttribute(changed, 3);
                    unsigned geometries = present;
                    if (change.geometries > 0) geometries |= 1u << Geometry::CUBE;
                    if (change.geometries < 0) geometries &= geometries - 1; // the lowest one gone
                    dc.SetCycle(1);
                    const bool wrote = dc.SaveIfAllElements(2, geometries);
                    EXPECT_EQ(wrote, std::string(change.label) == "none") << label;
                    if (wrote) {
                        EXPECT_TRUE(ReadText((P / "Cycle000001/proc000000.vtu").string()) == expected)
                            << label;
                    } else {
                        EXPECT_FALSE(fs::exists(P / "Cycle000001")) << label;
                        EXPECT_EQ(fs::exists(P / (P.filename().string() + ".pvd")), cached) << label;
                        if (cached) {
                            EXPECT_EQ(PvdEntries(P / (P.filename().string() + ".pvd")).size(), 1u) << label;
                        }
                    }
                    if (changed >= 0) mesh.SetAttribute(changed, 2);
                    dc.SetCycle(2);
                    dc.Save();
                    EXPECT_TRUE(ReadText((P / "Cycle000002/proc000000.vtu").string()) == expected) << label;
                }
    }
    omp_set_num_threads(threadsBefore);
}

} // namespace
} // namespace fem::vtutest
