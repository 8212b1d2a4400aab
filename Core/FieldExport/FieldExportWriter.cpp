// The writer of the field exporter: one output cycle per save.
#include "Core/FieldExport/FieldExportData.hpp"
#include "Core/FieldExport/FieldExporter.hpp"
#include "Core/FieldExport/SubmeshProjection.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/Threads.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/RunnerTrait.hpp"
#include "Core/Runners/SteadyRunner.hpp"
#include "Core/Server/StepLock.hpp"
#include "Core/Simulation.hpp"
#include "Fem/fem/datacollection.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/general/stage_times.hpp"
#include "Fem/mesh/submesh.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace ostrel::FieldExport {

std::string dataSetPath(std::int32_t attribute, std::int32_t cycle, int rank) {
    return fmt::format("field_{}/Cycle{:06}/proc{:06}.vtu", attribute, cycle, rank);
}

std::string collectionFileName(std::int32_t cycle) {
    return fmt::format("Output_{}.vtpc", cycle);
}

std::string collectionDocument(const std::vector<std::shared_ptr<FieldExportData>>& bodies,
                               std::int32_t cycle, int processes) {
    pugi::xml_document document;
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    pugi::xml_node root = document.append_child("VTKFile");
    root.append_attribute("type") = "vtkPartitionedDataSetCollection";
    root.append_attribute("version") = "1.0";
    root.append_attribute("byte_order") = "LittleEndian";
    root.append_attribute("header_type") = "UInt32";
    root.append_attribute("compressor") = "vtkZLibDataCompressor";
    pugi::xml_node collection = root.append_child("vtkPartitionedDataSetCollection");
    for (std::size_t index = 0; index < bodies.size(); ++index) {
        pugi::xml_node partitions = collection.append_child("Partitions");
        partitions.append_attribute("index") = std::to_string(index).c_str();
        partitions.append_attribute("name") = bodies[index]->name.c_str();
        for (int rank = 0; rank < processes; ++rank) {
            pugi::xml_node dataSet = partitions.append_child("DataSet");
            dataSet.append_attribute("index") = std::to_string(rank).c_str();
            dataSet.append_attribute("file") = dataSetPath(bodies[index]->attribute, cycle, rank).c_str();
        }
    }
    std::ostringstream text;
    document.save(text, "  ", pugi::format_indent, pugi::encoding_utf8);
    return text.str();
}

std::string seriesDocument(const std::vector<double>& times) {
    nlohmann::json files = nlohmann::json::array();
    for (std::size_t k = 0; k < times.size(); ++k)
        files.push_back({{"name", collectionFileName(static_cast<std::int32_t>(k))}, {"time", times[k]}});
    const nlohmann::json series = {{"file-series-version", "1.0"}, {"files", std::move(files)}};
    return series.dump(2);
}

namespace {

/// Replaces the file as one step (written beside it, then renamed), so a failure leaves the previous
/// file as it was; the error names the file. Not synced to the disk, as the data sets it names are not
/// (a sync of the file and of its folder cost 1-20 ms a save, more on a busy disk).
void writeWhole(const std::string& path, const std::string& text) {
    try {
        fem::WriteFileReplacing(path, text);
    } catch (const std::exception& error) {
        throw std::runtime_error(
            fmt::format("FieldExporter: {} could not be written: {}", path, error.what()));
    }
}

/// Cuts the bodies' sub-meshes at once, the largest first, the threads shared among them: each cut runs its
/// loops on its share (a mesh of one body cuts it on all the threads; of as many bodies as threads, one
/// body a thread). The first failure is thrown once all are done.
void cutConcurrently(std::vector<FieldExportData*>& bodies, const Mesh& mesh,
                     const FieldExportData::Parent& parent, int order) {
    const fem::Mesh& whole = *mesh.getParMesh();
    // The elements of each attribute, counted on the threads a block at a time.
    const std::size_t slots =
        whole.attributes.Size() > 0 ? static_cast<std::size_t>(std::max(whole.attributes.Max(), 0)) + 1 : 1;
    std::vector<std::atomic<long>> counts(slots);
    ostrel::Threads::for_each_block(
        whole.GetNE(), [slots] { return std::vector<long>(slots, 0); },
        [&](std::vector<long>& own, std::int64_t begin, std::int64_t end) {
            std::fill(own.begin(), own.end(), 0);
            for (std::int64_t e = begin; e < end; ++e) {
                // An attribute above the mesh's list (not refreshed) is no body's: not counted.
                const auto a = static_cast<std::size_t>(std::max(whole.GetAttribute(static_cast<int>(e)), 0));
                if (a < slots) ++own[a];
            }
            for (std::size_t a = 0; a < slots; ++a)
                if (own[a] != 0) counts[a].fetch_add(own[a], std::memory_order_relaxed);
        });
    std::vector<long> sizes(slots);
    for (std::size_t a = 0; a < slots; ++a)
        sizes[a] = counts[a].load();
    const auto size = [&](const FieldExportData* body) {
        const auto a = static_cast<std::size_t>(body->attribute);
        return body->attribute >= 0 && a < sizes.size() ? sizes[a] : 0L;
    };
    std::stable_sort(bodies.begin(), bodies.end(),
                     [&](const FieldExportData* a, const FieldExportData* b) { return size(a) > size(b); });
    // A cut reads the parent's nodes, which a first request makes (or brings in line with the geometry):
    // that happens here, before the cuts read them at once.
    static_cast<void>(whole.GetNodes());
    const int count = static_cast<int>(bodies.size());
    const int threads = std::max(1, omp_get_max_threads());
    const int teams = std::max(1, std::min(count, threads));
    std::exception_ptr error;
    // The cuts' own loops are parallel regions nested in this one: allowed for this loop only.
    struct NestedLevels {
        int before = omp_get_max_active_levels();
        NestedLevels() { omp_set_max_active_levels(std::max(before, 2)); }
        ~NestedLevels() { omp_set_max_active_levels(before); }
    } nested;
#pragma omp parallel for schedule(dynamic, 1) num_threads(teams)
    for (int i = 0; i < count; ++i) {
        try {
            // Bodies cut one after another on a thread keep that thread's share.
            omp_set_num_threads(
                std::max(1, threads / teams + (omp_get_thread_num() < threads % teams ? 1 : 0)));
            bodies[static_cast<std::size_t>(i)]->cut(mesh, parent, order);
        } catch (...) {
#pragma omp critical(field_export_cut_error)
            {
                if (!error) error = std::current_exception();
            }
        }
    }
    if (error) std::rethrow_exception(error);
}

/// The elements of each body (in the order of `bodies`), each list ascending as a cut of the body's
/// sub-mesh holds them, found in one pass over the mesh's elements on the threads; empty when a body has no
/// element (or an attribute the mesh's list does not hold, or one another body has too): a cut then reports
/// it. Elements of no body's attribute belong to none.
std::vector<std::shared_ptr<const std::vector<int>>>
elementsOfBodies(const fem::Mesh& whole, const std::vector<std::shared_ptr<FieldExportData>>& bodies) {
    const std::size_t slots =
        whole.attributes.Size() > 0 ? static_cast<std::size_t>(std::max(whole.attributes.Max(), 0)) + 1 : 1;
    std::vector<int> bodyOf(slots, -1);
    for (std::size_t b = 0; b < bodies.size(); ++b) {
        const int a = bodies[b]->attribute;
        if (a < 0 || static_cast<std::size_t>(a) >= slots || bodyOf[static_cast<std::size_t>(a)] >= 0)
            return {};
        bodyOf[static_cast<std::size_t>(a)] = static_cast<int>(b);
    }
    const auto bodyOfElement = [&](int e) {
        const int a = whole.GetAttribute(e);
        return a >= 0 && static_cast<std::size_t>(a) < slots ? bodyOf[static_cast<std::size_t>(a)] : -1;
    };
    // Chunks of a fixed size, so that the lists come out in element order on any number of threads.
    constexpr int chunk = 1 << 15;
    const int ne = whole.GetNE();
    const int chunks = (ne + chunk - 1) / chunk;
    const std::size_t nb = bodies.size();
    std::vector<long> counts(static_cast<std::size_t>(chunks) * nb, 0);
#pragma omp parallel for schedule(dynamic, 4) if (chunks > 1)
    for (int c = 0; c < chunks; ++c) {
        long* own = &counts[static_cast<std::size_t>(c) * nb];
        for (int e = c * chunk, last = std::min(ne, (c + 1) * chunk); e < last; ++e)
            if (const int b = bodyOfElement(e); b >= 0) ++own[b];
    }
    // counts[c][b] becomes where chunk c's elements of body b start in body b's list.
    std::vector<std::shared_ptr<std::vector<int>>> lists(nb);
    for (std::size_t b = 0; b < nb; ++b) {
        long at = 0;
        for (int c = 0; c < chunks; ++c)
            at += std::exchange(counts[static_cast<std::size_t>(c) * nb + b], at);
        if (at == 0) return {};
        lists[b] = std::make_shared<std::vector<int>>(static_cast<std::size_t>(at));
    }
#pragma omp parallel for schedule(dynamic, 4) if (chunks > 1)
    for (int c = 0; c < chunks; ++c) {
        long* at = &counts[static_cast<std::size_t>(c) * nb];
        for (int e = c * chunk, last = std::min(ne, (c + 1) * chunk); e < last; ++e)
            if (const int b = bodyOfElement(e); b >= 0)
                (*lists[static_cast<std::size_t>(b)])[static_cast<std::size_t>(at[b]++)] = e;
    }
    return {lists.begin(), lists.end()};
}

/// The time a save is stamped with: the simulated time of an unsteady run; a steady run has no time, and
/// its iteration count would read as one, so its saves are stamped with the save's cycle, which keeps the
/// series increasing; 0 without a runner.
double stampOf(const RunnerTrait* runner, std::int32_t cycle) {
    if (runner == nullptr) return 0.0;
    if (dynamic_cast<const SteadyRunner*>(runner) != nullptr) return static_cast<double>(cycle);
    return runner->getCycleValue();
}

} // namespace

} // namespace ostrel::FieldExport

void FieldExporter::save(std::int32_t saveOrder) {
    using namespace ostrel::FieldExport;
    // A "/config" request or another server handler must not see the exporter half-way through a save.
    std::lock_guard step(StepLock::instance());
    const PerformanceTracker scope("FieldExporter::save");
    if (saveOrder < 1)
        throw std::invalid_argument(fmt::format(
            "FieldExporter::save: order {} is not supported; the export order must be 1 or higher.",
            saveOrder));
    Simulation& simulation = Simulation::current("FieldExporter::save");
    if (!simulation.getModelManager()->isInitialized())
        throw std::runtime_error("FieldExporter: Initialize Simulation before saving fields.");
    // A loaded simulation document brings its own mesh and functions: follow the current ones.
    const Mesh* currentMesh = simulation.getMesh();
    if (currentMesh == nullptr)
        throw std::runtime_error("FieldExporter: the simulation holds no mesh to save.");
    mesh = currentMesh;
    coefficientManager = simulation.getCoefficientManager();
    // A field whose model was edited since its last solve (or whose solve failed) is not written as a result.
    for (const auto& name : fieldOutputs)
        coefficientManager->requireSolution(name);

    std::filesystem::create_directories(outputDirectory);
    const double time = stampOf(simulation.getRunner(), cycle);
    const std::string directory = outputDirectory.string();

    // The mesh's elements as they are now, against which each body's kept sub-mesh is checked (one pass,
    // made when a body needs a sub-mesh).
    std::optional<FieldExportData::Parent> parent;
    fem::StageClock clock;
    // The bodies' files are written one after another: each builds its mesh arrays in the memory the one
    // before it used, given back when the save ends.
    const auto scratch = std::make_shared<fem::VTUScratch>();
    // Writes the body through the whole mesh (of these element geometries) or, when that is null, its
    // sub-mesh; with `assumed`, only if the save's pass over the elements finds the body still the whole
    // mesh (returns whether it wrote).
    const auto writeBody = [&](FieldExportData& body, fem::Mesh* whole, unsigned geometries, bool assumed) {
        const std::string collectionName = directory + "/field_" + std::to_string(body.attribute);
        fem::Mesh* written = whole;
        if (whole == nullptr) {
            const PerformanceTracker submesh("FieldExporter::save::submesh");
            if (!parent) parent = FieldExportData::parentOf(*mesh);
            written = &body.subMeshFor(*mesh, *parent, saveOrder);
            clock.Mark("export: sub-mesh");
        }
        fem::ParaViewDataCollection collection(collectionName, written);
        collection.SetDataFormat(fem::VTKFormat::BINARY);
        collection.SetCompressionLevel(compressionLevel);
        collection.SetArrayCache(body.meshArrays);
        collection.SetScratch(scratch);
        if (saveOrder >= 2) {
            collection.SetHighOrderOutput(true);
            collection.SetLevelsOfDetail(saveOrder);
        }
        collection.SetCycle(cycle);

        // The spaces of a sub-mesh are kept with it; the whole mesh's are built for this save.
        std::optional<ProjectionSpaces> ownSpaces;
        {
            const PerformanceTracker building("FieldExporter::save::spaces");
            if (whole != nullptr) ownSpaces.emplace(*whole, saveOrder, geometries);
        }
        const ProjectionSpaces& spaces = whole != nullptr ? *ownSpaces : body.spaces();
        clock.Mark("export: set-up");
        std::vector<std::unique_ptr<fem::GridFunction>> fields;
        for (const auto& name : fieldOutputs) {
            if (whole != nullptr)
                addFieldOnMesh(*coefficientManager, *whole, spaces, name, collection, fields);
            else
                projectField(*coefficientManager, *body.subMesh, spaces, name, collection, fields);
        }
        clock.Restart();
        bool wrote = true;
        {
            const PerformanceTracker writing("FieldExporter::save::write");
            if (assumed)
                wrote = collection.SaveIfAllElements(body.attribute, geometries);
            else
                collection.Save();
        }
        clock.Restart();
        return wrote;
    };
    // A first-order save whose fields are all grid functions of the mesh that a file takes as they are (the
    // solution of a first-order model, exported as it is) writes each body straight from the mesh's elements
    // of its attribute: the bytes of its sub-mesh's file, without cutting the sub-mesh, building its spaces
    // and copying the fields onto them. A body that is the whole mesh keeps its own way below.
    fem::Mesh* const meshElements = mesh->getParMesh();
    std::vector<std::shared_ptr<const std::vector<int>>> listed;
    std::vector<std::pair<std::string, const fem::GridFunction*>> fieldsAsTheyAre;
    if (saveOrder == 1 && meshElements != nullptr && meshElements->Conforming() &&
        meshElements->GetNE() > 0) {
        const ProjectionSpaces onMesh(*meshElements, saveOrder);
        for (const auto& name : fieldOutputs) { // in the order the other ways register them
            const fem::GridFunction* field = fieldAsItIs(*coefficientManager, onMesh, name);
            if (field == nullptr) break;
            fieldsAsTheyAre.emplace_back(name, field);
        }
        if (fieldsAsTheyAre.size() == fieldOutputs.size()) listed = elementsOfBodies(*meshElements, bodies);
        // The writer reads the mesh's nodes on its threads: a first request makes them, here.
        if (!listed.empty()) static_cast<void>(static_cast<const fem::Mesh*>(meshElements)->GetNodes());
        clock.Mark("export: bodies' elements");
    }
    const auto writeListed = [&](FieldExportData& body,
                                 const std::shared_ptr<const std::vector<int>>& elements) {
        fem::ParaViewDataCollection collection(directory + "/field_" + std::to_string(body.attribute),
                                               meshElements);
        collection.SetDataFormat(fem::VTKFormat::BINARY);
        collection.SetCompressionLevel(compressionLevel);
        collection.SetArrayCache(body.meshArrays);
        collection.SetElements(elements);
        collection.SetScratch(scratch);
        collection.SetCycle(cycle);
        // The collection only reads the fields, while this save runs.
        for (const auto& [name, field] : fieldsAsTheyAre)
            collection.RegisterField(name, const_cast<fem::GridFunction*>(field));
        clock.Restart();
        const PerformanceTracker writing("FieldExporter::save::write");
        collection.Save();
        clock.Restart();
    };
    // The bodies whose sub-mesh must be cut (all of them at a first save) are cut first, together.
    if (listed.empty()) {
        std::vector<FieldExportData*> toCut;
        const fem::Mesh* const meshItself = mesh->getParMesh();
        for (const auto& body : bodies) {
            if (saveOrder == 1 && meshItself != nullptr && meshItself->GetNodes() != nullptr &&
                body->mayBeWholeMesh(*mesh))
                continue; // written from the mesh itself
            if (!parent) parent = FieldExportData::parentOf(*mesh);
            if (body->needsCut(*parent, saveOrder)) toCut.push_back(body.get());
        }
        if (!toCut.empty()) {
            const PerformanceTracker submesh("FieldExporter::save::submesh");
            cutConcurrently(toCut, *mesh, *parent, saveOrder);
            clock.Mark("export: sub-mesh cuts");
        }
    }
    for (std::size_t b = 0; b < bodies.size(); ++b) {
        const auto& body = bodies[b];
        // A first-order save of a body that is the whole mesh writes the mesh itself: a sub-mesh of every
        // element with the mesh's own nodes would give the same cells, points and values.
        fem::Mesh* const meshItself = mesh->getParMesh();
        const bool itself = saveOrder == 1 && meshItself != nullptr &&
                            static_cast<const fem::Mesh*>(meshItself)->GetNodes() != nullptr &&
                            body->mayBeWholeMesh(*mesh);
        // A body that was the whole mesh at its last save is written as such again, its elements checked
        // in the save's own pass over them: a pass of its own reads every element once more, and that
        // memory traffic gains nothing from more threads. Only when they fail is the body checked below.
        if (itself && body->wholeGeometries && writeBody(*body, meshItself, *body->wholeGeometries, true))
            continue;
        unsigned geometries = 0; // of the whole mesh's elements
        fem::Mesh* const whole = itself && body->isWholeMesh(*mesh, &geometries) ? meshItself : nullptr;
        clock.Mark("export: body check");
        body->wholeGeometries.reset(); // until written
        if (whole == nullptr && !listed.empty()) {
            writeListed(*body, listed[b]);
            continue;
        }
        writeBody(*body, whole, geometries, false);
        if (whole != nullptr) body->wholeGeometries = geometries;
    }

    if (!bodies.empty()) {
        const PerformanceTracker index("FieldExporter::save::index");
        writeWhole(directory + "/" + collectionFileName(cycle),
                   collectionDocument(bodies, cycle, Parallel::GetNumProcesses()));
        // The time joins the series only with a completed save, so entry k always names cycle k.
        std::vector<double> completed = times;
        completed.push_back(time);
        writeWhole(directory + "/Output.vtpc.series", seriesDocument(completed));
        clock.Mark("export: collection and series");
    }
    times.push_back(time);
    Logger::log(Verbosity::INFO, "FieldExporter: saved cycle {} (t = {}) to {}", cycle, time,
                std::filesystem::absolute(outputDirectory / "Output.vtpc.series").string());
    ++cycle;
}
