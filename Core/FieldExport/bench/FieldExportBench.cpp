// Field export speed: what a script pays for its first export (the exporter made, then its first save of
// four order-2 fields, two scalars and two vectors) on a tetrahedral box, as megabytes of data set written
// per second, next to the library's ParaViewDataCollection::Save of the same grid functions on the same
// sub-mesh, measured in the same run. The difference is what the exporter adds to the write: cutting and
// curving the sub-mesh, building the seven spaces and projecting the fields on threads. A later save of
// the same fields follows, and the stages of both saves are printed.
// Usage: ostrel_bench_FieldExportBench [--tiny] [--elements N]   (default about 1e6 tetrahedra)
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/FieldExport/FieldExportData.hpp"
#include "Core/FieldExport/FieldExporter.hpp"
#include "Core/FieldExport/SubmeshProjection.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Simulation.hpp"
#include "Fem/fem/datacollection.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/general/stage_times.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Fem/mesh/submesh.hpp"

#include <omp.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// A polynomial scalar of the coordinates.
class Polynomial : public CffScalarVariableTrait {
public:
    Polynomial(std::string name, int power) : name(std::move(name)), power(power) {}
    std::string_view getName() const override { return name; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override {
        return std::make_shared<Engine>(power);
    }

private:
    struct Engine : ostrel::ScalarEngine<Engine> {
        explicit Engine(int power) : power(power) {}
        double evaluate(fem::ElementTransformation& T, const fem::IntegrationPoint& ip) const {
            double x[3];
            fem::Vector point(x, 3);
            T.Transform(ip, point);
            return std::pow(x[0], power) + 2 * x[1] - x[2];
        }
        int power;
    };
    std::string name;
    int power;
};

/// The rotated coordinates (y, z, x).
class Rotated : public CffVectorVariableTrait {
public:
    std::string_view getName() const override { return "Rotated"; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override {
        return std::make_shared<Engine>();
    }

private:
    struct Engine : ostrel::VectorEngine<Engine> {
        Engine() : VectorEngine(3) {}
        void evaluate(fem::Vector& V, fem::ElementTransformation& T, const fem::IntegrationPoint& ip) const {
            double x[3];
            fem::Vector point(x, 3);
            T.Transform(ip, point);
            V.SetSize(3);
            V(0) = x[1];
            V(1) = x[2];
            V(2) = x[0];
        }
    };
};

std::uintmax_t sizeOf(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

} // namespace

int main(int argc, char** argv) {
    bool tiny = false;
    long elements = 1'000'000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tiny") == 0) tiny = true;
        if (std::strcmp(argv[i], "--elements") == 0 && i + 1 < argc) elements = std::atol(argv[++i]);
    }
    const int n = tiny ? 2 : std::max(1, static_cast<int>(std::lround(std::cbrt(elements / 6.0))));
    const fs::path folder =
        fs::temp_directory_path() / ("ostrel-field-export-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);

    std::ostringstream quiet;
    std::streambuf* const console = std::cout.rdbuf(quiet.rdbuf());
    double ours = 0, later = 0, reference = 0, projection = 0;
    std::vector<fem::StageTimes::Stage> firstStages, laterStages;
    std::uintmax_t oursBytes = 0, referenceBytes = 0;
    int ne = 0;
    {
        const fs::path meshPath = folder / "box.mesh";
        fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::TETRAHEDRON, 1, 1, 1, false)
            .Save(meshPath.string());
        auto simulation = Simulation::New("field export bench", std::nullopt, false, Verbosity::WARNING,
                                          MeshOrdering::NONE);
        simulation->getDomain()->loadMesh(meshPath.string(), MeshOrdering::NONE);
        ne = simulation->getMesh()->getParMesh()->GetNE();
        auto& functions = *simulation->getCoefficientManager();
        functions.registerUserCff("Linear", std::make_shared<Polynomial>("Linear", 1));
        functions.registerUserCff("Quadratic", std::make_shared<Polynomial>("Quadratic", 2));
        functions.registerUserCff("Rotated", std::make_shared<Rotated>());
        const std::vector<std::string> names = {"Linear", "Quadratic", "Rotated", "Position"};

        // Ours: what a script pays for its first export, the exporter made and the first save.
        const auto start = Clock::now();
        {
            const fem::StageTimes stages;
            FieldExporter& exporter = simulation->getFieldExporter();
            exporter.setOutputDirectory(folder / "ours");
            exporter.addFieldOutputs(names);
            exporter.save(2);
            firstStages = stages.Stages();
        }
        ours = seconds(start);
        oursBytes = sizeOf(folder / "ours" / ostrel::FieldExport::dataSetPath(1, 0, 0));
        // A later save of the same fields on the same mesh (the mesh arrays are kept from the first).
        const auto again = Clock::now();
        {
            const fem::StageTimes stages;
            simulation->getFieldExporter().save(2);
            laterStages = stages.Stages();
        }
        later = seconds(again);

        // Reference: the library's write of the same grid functions on the same curved sub-mesh.
        FieldExportData body(1, "Body_1");
        body.updateSubMesh(*simulation->getMesh());
        body.subMesh->EnsureNodes();
        body.subMesh->SetCurvature(2, false, -1, 1, 1);
        fem::ParaViewDataCollection collection((folder / "reference" / "field_1").string(),
                                               body.subMesh.get());
        collection.SetDataFormat(fem::VTKFormat::BINARY);
        collection.SetCompressionLevel(1);
        collection.SetHighOrderOutput(true);
        collection.SetLevelsOfDetail(2);
        ostrel::FieldExport::ProjectionSpaces spaces(*body.subMesh, 2);
        std::vector<std::unique_ptr<fem::GridFunction>> fields;
        const auto projecting = Clock::now();
        for (const auto& name : names)
            ostrel::FieldExport::projectField(functions, *body.subMesh, spaces, name, collection, fields);
        projection = seconds(projecting);
        const auto writing = Clock::now();
        collection.Save();
        reference = seconds(writing);
        referenceBytes = sizeOf(folder / "reference" / "field_1" / "Cycle000000" / "proc000000.vtu");
        simulation.reset();
    }
    std::cout.rdbuf(console);
    fs::remove_all(folder);

    const double mb = 1e-6;
    std::printf("field export benchmark: %d tetrahedra, order 2, 4 fields, %d OpenMP threads\n", ne,
                omp_get_max_threads());
    std::printf("getFieldExporter + first save    %8.3f s  %9.3f MB  %8.1f MB/s\n", ours, oursBytes * mb,
                oursBytes * mb / ours);
    std::printf(
        "ParaViewDataCollection::Save     %8.3f s  %9.3f MB  %8.1f MB/s   (projection alone %.3f s)\n",
        reference, referenceBytes * mb, referenceBytes * mb / reference, projection);
    std::printf("ratio ours / reference time      %8.2f\n", ours / reference);
    std::printf("a later save                     %8.3f s\n", later);
    // Where the time of each save went: wall (processor) seconds per stage.
    for (const auto* stages : {&firstStages, &laterStages}) {
        std::printf("  %s save:", stages == &firstStages ? "first" : "later");
        for (const auto& stage : *stages)
            std::printf("  %s %.3f (%.3f)", stage.name.c_str(), stage.wall, stage.cpu);
        std::printf("\n");
    }
    return oursBytes == referenceBytes && oursBytes > 0 ? 0 : 1;
}
