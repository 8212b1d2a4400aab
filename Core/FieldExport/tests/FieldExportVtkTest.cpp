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

TEST_F(FieldExportTest, VtkReadsTheWrittenFieldsAsTheFunctionsAtThePoints) {
    const fs::path script =
        meshtest::repositoryRoot() / "Core" / "FieldExport" / "tests" / "check_field_export.py";
    fem::Mesh mesh = strip(3, true, [](int cell) { return cell == 1 ? 2 : 1; });
    mesh.attribute_sets.SetAttributeSet("Core", fem::Array<int>{2});
    load(mesh);
    registerAnalyticFields();
    const std::vector<std::string> fields = {"Linear", "Quadratic", "Field", "Tensor", "E-Real", "E-Imag"};
    exporter().addFieldOutputs({"Linear", "Quadratic", "Field", "Tensor", "E", "Cell"});
    save(1);
    runner->cycleValue = 0.25;
    save(2);

    nlohmann::json expected;
    expected["directory"] = (fs::current_path() / "VisualizationOutput").string();
    expected["fields"] = fields;
    expected["cycles"] = {{{"cycle", 0}, {"order", 1}, {"time", 0.0}},
                          {{"cycle", 1}, {"order", 2}, {"time", 0.25}}};
    for (const auto& body : exporter().getBodies())
        expected["bodies"].push_back(nlohmann::json{
            {"attribute", body->attribute}, {"name", body->name}, {"cells", body->subMesh->GetNE()}});
    ASSERT_EQ(expected["bodies"].size(), 2u);
    EXPECT_EQ(expected["bodies"][1]["name"], "Core");
    std::ofstream(scratch.file("expected.json")) << expected.dump(2);

    std::string output;
    const int status =
        runPython({script.string(), scratch.file("expected.json")}, scratch.path / "check.log", output);
    EXPECT_EQ(status, 0) << "VTK or the decoder disagree with the functions (or VTK is missing):\n" << output;
}

} // namespace
} // namespace fieldexport_test
