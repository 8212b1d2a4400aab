// VTK's own readers (python3-vtk9) and an independent decoder of the written arrays open what the
// exporter wrote, at orders 1 and 2, and compare it with the analytic fields at the written points.
#include "Core/FieldExport/FieldExportData.hpp"
#include "Core/FieldExport/tests/FieldExportTestSupport.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>

extern char** environ;

namespace fieldexport_test {
namespace {

/// Runs /usr/bin/python3 with the arguments; returns its exit status and everything it printed.
int runPython(const std::vector<std::string>& arguments, const fs::path& log, std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {"/usr/bin/python3"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        output = "cannot start /usr/bin/python3: " + std::string(std::strerror(rc));
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    output = read(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class FieldExportVtkTest : public FieldExportTest {
public:
    using FieldExportTest::exporter;
    using FieldExportTest::functions;
    using FieldExportTest::load;
    using FieldExportTest::registerAnalyticFields;
    using FieldExportTest::runner;
    using FieldExportTest::save;
    using FieldExportTest::scratch;
};

/// Saves cycle 0 at order 1 with the first compression level and cycle 1 at order 2 with the second, then
/// lets VTK and the decoder compare both with the functions.
void saveAndCheck(FieldExportVtkTest& test, int firstLevel, int secondLevel) {
    const fs::path script =
        meshtest::repositoryRoot() / "Core" / "FieldExport" / "tests" / "check_field_export.py";
    fem::Mesh mesh = strip(3, true, [](int cell) { return cell == 1 ? 2 : 1; });
    mesh.attribute_sets.SetAttributeSet("Core", fem::Array<int>{2});
    test.load(mesh);
    test.registerAnalyticFields();
    const std::vector<std::string> fields = {"Linear", "Quadratic", "Field", "Tensor", "E-Real", "E-Imag"};
    test.exporter().addFieldOutputs({"Linear", "Quadratic", "Field", "Tensor", "E", "Cell"});
    test.exporter().setCompressionLevel(firstLevel);
    test.save(1);
    test.runner->cycleValue = 0.25;
    test.exporter().setCompressionLevel(secondLevel);
    test.save(2);

    nlohmann::json expected;
    expected["directory"] = (fs::current_path() / "VisualizationOutput").string();
    expected["fields"] = fields;
    expected["cycles"] = {{{"cycle", 0}, {"order", 1}, {"time", 0.0}},
                          {{"cycle", 1}, {"order", 2}, {"time", 0.25}}};
    for (const auto& body : test.exporter().getBodies())
        expected["bodies"].push_back(nlohmann::json{
            {"attribute", body->attribute}, {"name", body->name}, {"cells", body->subMesh->GetNE()}});
    ASSERT_EQ(expected["bodies"].size(), 2u);
    EXPECT_EQ(expected["bodies"][1]["name"], "Core");
    std::ofstream(test.scratch.file("expected.json")) << expected.dump(2);

    std::string output;
    const int status = runPython({script.string(), test.scratch.file("expected.json")},
                                 test.scratch.path / "check.log", output);
    EXPECT_EQ(status, 0) << "VTK or the decoder disagree with the functions (or VTK is missing):\n" << output;
}

TEST_F(FieldExportVtkTest, VtkReadsTheWrittenFieldsAsTheFunctionsAtThePoints) {
    saveAndCheck(*this, 1, 1);
}

// Raw arrays (level 0) and the strongest compression carry the same fields.
TEST_F(FieldExportVtkTest, RawAndStronglyCompressedFilesReadBackAlike) {
    saveAndCheck(*this, 0, 9);
    const std::string raw = read("VisualizationOutput/" + ostrel::FieldExport::dataSetPath(1, 0, 0));
    EXPECT_EQ(raw.find("compressor="), std::string::npos);
    const std::string compressed = read("VisualizationOutput/" + ostrel::FieldExport::dataSetPath(1, 1, 0));
    EXPECT_NE(compressed.find("compressor=\"vtkZLibDataCompressor\""), std::string::npos);
}

} // namespace
} // namespace fieldexport_test
