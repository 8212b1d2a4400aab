// VTK's own readers (python3-vtk9) open every file we write and must see the same counts, ranges and
// Lagrange point order as the C++ side: the written cases plus Lagrange cells of orders 1-5 of every
// geometry, each saved at two cycles.
#include "Fem/tests/vtu/vtu_cases.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

// The child process gets this environment through posix_spawn, so Python sees the same variables
// as the test.
extern char** environ;

namespace fem::vtutest {
namespace {

// Escapes only quotes and backslashes, so a\b becomes "a\\b"; control characters pass through
// unchanged, and labels and paths must have none for the JSON to stay valid.
std::string Quoted(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// 17 significant digits let a double survive the trip through text unchanged.
std::string Number(double v) {
    std::ostringstream os;
    os.precision(17);
    os << v;
    return os.str();
}

std::string List(const std::vector<double>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); i++)
        s += (i ? ", " : "") + Number(v[i]);
    return s + "]";
}

// Values are stored tuple by tuple, so i % ncomp is the component: with ncomp 3, value 7 is
// component 1 of tuple 2.
std::string ArrayRanges(const DataArray& a) {
    // An array without values keeps these start values, min 1e300 and max -1e300, which are still
    // valid JSON numbers.
    std::vector<double> lo(a.ncomp, 1e300), hi(a.ncomp, -1e300);
    for (std::size_t i = 0; i < a.values.size(); i++) {
        lo[i % a.ncomp] = std::min(lo[i % a.ncomp], a.values[i]);
        hi[i % a.ncomp] = std::max(hi[i % a.ncomp], a.values[i]);
    }
    return "{\"name\": " + Quoted(a.name) + ", \"ncomp\": " + std::to_string(a.ncomp) +
           ", \"min\": " + List(lo) + ", \"max\": " + List(hi) + "}";
}

// Writes the case at cycles 0 and 1 and returns its expectations, taken from our decoder (which the
// decoder tests hold to the exact values).
std::string WriteCase(const OutputCase& c, const std::filesystem::path& root) {
    // The collection holds a raw pointer to this mesh, so s is declared first and outlives dc.
    FieldSet s(c);
    const std::filesystem::path P = root / c.label;
    ParaViewDataCollection dc(P.string(), s.mesh.get());
    Configure(dc, c);
    s.Register(dc);
    dc.SetCycle(0);
    dc.SetTime(0.0);
    dc.Save();
    dc.SetCycle(1);
    dc.SetTime(0.5);
    dc.Save();

    // Expectations come from the second save, so the counts and ranges belong to cycle 1.
    const VtuFile f = ReadVtu((P / "Cycle000001/proc000000.vtu").string());
    std::vector<double> lo(3, 1e300), hi(3, -1e300);
    for (std::size_t i = 0; i < f.points.values.size(); i++) {
        lo[i % 3] = std::min(lo[i % 3], f.points.values[i]);
        hi[i % 3] = std::max(hi[i % 3], f.points.values[i]);
    }
    const int dim = s.mesh->Dimension();
    // Works on a copy, leaving the decoded file alone; sorting comes first because std::unique
    // drops only adjacent repeats. Types 5, 9, 5 become 5, 9.
    std::vector<double> types(f.types.values);
    std::sort(types.begin(), types.end());
    types.erase(std::unique(types.begin(), types.end()), types.end());
    // Summed from the mesh rather than the decoded file, which gives a size that does not depend
    // on what was written.
    double measure = 0.0;
    for (int e = 0; e < s.mesh->GetNE(); e++)
        measure += s.mesh->GetElementVolume(e);
    std::ostringstream os;
    os << "{\"label\": " << Quoted(c.label)
       << ", \"vtu\": " << Quoted((P / "Cycle000001/proc000000.vtu").string())
       << ", \"pvtu\": " << Quoted((P / "Cycle000001/data.pvtu").string())
       << ", \"pvd\": " << Quoted((P / (std::string(c.label) + ".pvd")).string())
       << ", \"points\": " << f.npoints << ", \"cells\": " << f.ncells << ", \"types\": " << List(types)
       << ", \"bounds\": " << List({lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]}) << ", \"point_data\": [";
    for (std::size_t i = 0; i < f.point_data.size(); i++)
        os << (i ? ", " : "") << ArrayRanges(f.point_data[i]);
    // Only the first cell array is described, and at(0) throws if there is none. The tolerance is
    // looser for BINARY32 because single precision keeps only about seven digits. The times repeat
    // the two SetTime values above and must change with them.
    os << "], \"cell_data\": [" << ArrayRanges(f.cell_data.at(0)) << "]"
       << ", \"tol\": " << (c.format == VTKFormat::BINARY32 ? 1e-6 : 1e-12)
       << ", \"straight\": " << (c.curved ? "false" : "true")
       << ", \"lagrange\": " << (c.high_order ? "true" : "false") << ", \"dim\": " << dim
       << ", \"measure\": " << Number(measure) << ", \"times\": [0.0, 0.5]}";
    return os.str();
}

// Runs /usr/bin/python3 on the checker; returns its exit status and everything it printed.
int RunPython(const std::string& script, const std::string& json, const std::string& log,
              std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order added: stdout goes to the log first, then stderr is duplicated
    // from it. Swapped, stderr would keep the parent's stream.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {"/usr/bin/python3", script, json};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change or go away before the spawn.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        output = "cannot start /usr/bin/python3: " + std::string(std::strerror(rc));
        return -1;
    }
    int status = 0;
    // The log is read only after the child has ended, when its output is complete.
    waitpid(pid, &status, 0);
    output = ReadText(log);
    // A child killed by a signal has no exit status and gives -1, which also fails the test.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(VtkReaders, OpenEveryFileWithTheSameCountsRangesAndPointOrder) {
    const auto root = OutputDir("vtk_readers");
    std::vector<OutputCase> cases = Cases();
    // Lagrange cells of every geometry at orders 1-5 on straight elements: VTK's point order check.
    static std::vector<std::string> labels;
    // The labels are static, so a repeated run of the test in one process starts by emptying them.
    labels.clear();
    // Six geometries times five orders make 30 labels. The cases keep c_str() pointers into these
    // strings, and a reallocation could leave them dangling; raise this number when adding
    // geometries or orders.
    labels.reserve(30);
    const Geometry::Type geoms[] = {Geometry::SEGMENT,     Geometry::TRIANGLE, Geometry::SQUARE,
                                    Geometry::TETRAHEDRON, Geometry::CUBE,     Geometry::PRISM};
    for (const Geometry::Type g : geoms)
        for (int L = 1; L <= 5; L++) {
            labels.push_back(std::string("order_") + Geometry::Name[g] + "_" + std::to_string(L));
            cases.push_back({labels.back().c_str(), g, false, true, L, VTKFormat::BINARY, 1});
        }
    std::string json = "{\"cases\": [\n";
    for (std::size_t i = 0; i < cases.size(); i++)
        json += (i ? ",\n" : "") + WriteCase(cases[i], root);
    json += "\n]}\n";
    const std::string json_path = (root / "expected.json").string();
    // The temporary stream closes at the end of this statement, so the file is flushed before
    // Python opens it.
    std::ofstream(json_path) << json;

    // The checker sits beside this file, in the source tree (the data directory is its sibling).
    const std::string script =
        std::filesystem::path(FEM_TEST_DATA_DIR).parent_path() / "vtu" / "check_vtk_readers.py";
    std::string output;
    const int status = RunPython(script, json_path, (root / "check.log").string(), output);
    EXPECT_EQ(status, 0) << "VTK's readers disagree with the written files (or VTK is missing):\n" << output;
}

} // namespace
} // namespace fem::vtutest
