#include "Core/Simulation.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Traits/ConfigureAfterRestoreTrait.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Common/ApplicationException.hpp"
#include "Core/Common/Assert.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Events/EventManager.hpp"
#include "Core/FieldExport/FieldExporter.hpp"
#include "Core/Machine/Machine.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Materials/MaterialManager.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/DefaultRunner.hpp"
#include "Core/Runners/RunnerTrait.hpp"
#include "Core/Serialization/Document.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Server/Server.hpp"
#include "Core/Server/StepLock.hpp"
#include "Core/Analysis/MonitorManager.hpp"
#include "Core/Analysis/ReportManager.hpp"
#include "Core/Weakforms/MeshField.hpp"
#include "Core/Models/HeldState.hpp"
#include "Core/Models/StateFile.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include <iostream>
#include <mutex>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {
Simulation* current_instance = nullptr;

[[maybe_unused]] const bool
    OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<Simulation>("Simulation");

// Members a simulation let go of while something else still held them, with the reason. Weak
// entries: a freed member drops out, so a new object at its address is not taken for it.
struct Released {
    std::weak_ptr<void const> member;
    const char* why;
};
std::mutex released_mutex;
std::vector<Released> released_members;

constexpr const char* replaced_by_load = Simulation::replacedByLoad;
constexpr const char* simulation_destroyed = "its simulation was destroyed";

template <class T>
void remember_released(std::shared_ptr<T> const& member, const char* why) {
    // Only a member someone else still holds can be reached again.
    if (!member || member.use_count() < 2) return;
    std::lock_guard lock(released_mutex);
    std::erase_if(released_members, [](Released const& entry) { return entry.member.expired(); });
    released_members.push_back({member, why});
}

constexpr const char* no_runner = "No runner (SteadyRunner, UnsteadyRunner, ...) is set.";
constexpr const char* already_initialized =
    "Simulation already initialized. One can only use one instance during a python runtime.";

// A second simulation while one lives is refused; the advice goes to the main process's output before
// the error. A simulation made after an earlier one was released is the ordinary way to start over (or
// to load a saved document into a fresh one) and is not warned about.
[[noreturn]] void refuse_second_instance() {
    if (Parallel::isMain())
        std::cout << "It is not recommended to have multiple instances of ostrel. A simulation is still "
                     "alive: go on with it (its _load reads a saved document), or release it and every "
                     "object that keeps it alive (del) before creating another one."
                  << std::endl;
    throw std::runtime_error(already_initialized);
}
} // namespace

// The members a saved document holds, in the order they are restored.
struct Simulation::Members {
    std::shared_ptr<Domain> domain;
    std::shared_ptr<RunnerTrait> runner;
    std::shared_ptr<CoefficientFunctionManager> coefficientManager;
    std::shared_ptr<MaterialManager> materialManager;
    std::shared_ptr<ModelManager> modelManager;
    std::shared_ptr<ReportManager> reportManager;
    std::shared_ptr<MonitorManager> monitorManager;
    std::shared_ptr<EventManager> eventManager;

    void rememberReleased(const char* why) const {
        remember_released(domain, why);
        remember_released(runner, why);
        remember_released(coefficientManager, why);
        remember_released(materialManager, why);
        remember_released(modelManager, why);
        // Models kept by a script refuse edits once a load replaced them
        // (ModelTrait::refuseEditOnceReplaced).
        if (modelManager)
            for (const auto& model : modelManager->getAddedModels())
                model->markReplacedByLoad();
        remember_released(reportManager, why);
        remember_released(monitorManager, why);
        remember_released(eventManager, why);
    }

    // Released in the order of the saved document.
    void release() {
        domain.reset();
        runner.reset();
        coefficientManager.reset();
        materialManager.reset();
        modelManager.reset();
        reportManager.reset();
        monitorManager.reset();
        eventManager.reset();
    }
};

std::shared_ptr<Simulation> Simulation::New(const std::string& name,
                                            const std::optional<std::string>& meshPath, bool serverMode,
                                            Verbosity verbosity, MeshOrdering ordering) {
    auto machine = std::make_shared<Machine>(true, verbosity);
    machine->printInfo();
    auto simulation = std::make_shared<Simulation>(name);
    simulation->machine_ = std::move(machine);
    if (meshPath) simulation->domain_->loadMesh(*meshPath, ordering, Partitioning::Balanced);
    if (serverMode) {
        // A port that cannot be bound is logged by start(); the script goes on without a server.
        auto server = std::make_shared<Server>(*simulation, 18080);
        server->start();
        simulation->server_ = std::move(server);
    }
    return simulation;
}

Simulation::Simulation(const std::string& name) : SerializableObject("Simulation"), name_(name) {
    if (current_instance) refuse_second_instance();
    // A simulation made directly (to load a saved one into) needs the process's machine as much as one
    // made by New: it is made here, quietly, at the log level in force.
    if (!Machine::wasCreated()) machine_ = std::make_shared<Machine>(true, Logger::getLogLevel());
    current_instance = this;
    // Mesh fields belong to one simulation: none of an earlier one is seen through a freed mesh.
    MeshFieldManager::reset();
    try {
        domain_ = std::make_shared<Domain>();
        coefficientManager_ = std::make_shared<CoefficientFunctionManager>();
        modelManager_ = std::make_shared<ModelManager>(coefficientManager_, domain_);
        reportManager_ = std::make_shared<ReportManager>();
        monitorManager_ = std::make_shared<MonitorManager>();
        materialManager_ = std::make_shared<MaterialManager>();
        runner_ = std::make_shared<DefaultRunner>();
        eventManager_ = std::make_shared<EventManager>();
        performanceTracker_ = std::make_shared<PerformanceTracker>("Simulation");
    } catch (...) {
        current_instance = nullptr;
        throw;
    }
}

Simulation::Simulation(const Properties& properties) : SerializableObject("Simulation", properties) {
    // A second current simulation would be orphaned when this one goes, so the rule holds here too.
    if (current_instance) refuse_second_instance();
    current_instance = this;
    MeshFieldManager::reset();
    try {
        restoreMembers(properties);
    } catch (...) {
        current_instance = nullptr;
        throw;
    }
}

Simulation::~Simulation() {
    Logger::log(Verbosity::DEFAULT, "Finishing. Thank you for using the software.");
    if (server_) server_->stop();
    if (current_instance == this) current_instance = nullptr;
    // Script handles may keep members alive: they refuse from now on instead of acting on a state no
    // simulation uses.
    remember_released(domain_, simulation_destroyed);
    remember_released(runner_, simulation_destroyed);
    remember_released(coefficientManager_, simulation_destroyed);
    remember_released(materialManager_, simulation_destroyed);
    remember_released(modelManager_, simulation_destroyed);
    remember_released(reportManager_, simulation_destroyed);
    remember_released(monitorManager_, simulation_destroyed);
    remember_released(eventManager_, simulation_destroyed);
    remember_released(fieldExporter_, simulation_destroyed);
    modelManager_.reset();
    MeshFieldManager::reset(); // before the mesh it follows goes
    domain_.reset();
    machine_.reset();
    eventManager_.reset();
    fieldExporter_.reset();
    performanceTracker_.reset();
    server_.reset();
    monitorManager_.reset();
    coefficientManager_.reset();
    runner_.reset();
    reportManager_.reset();
    materialManager_.reset();
}

Simulation* Simulation::getInstance() {
    assert_with_message(current_instance != nullptr,
                        "Simulation instance not initialized. Call initInstance() first.");
    return current_instance;
}

Simulation* Simulation::currentOrNull() noexcept {
    return current_instance;
}

bool Simulation::hasInstance() {
    return current_instance != nullptr;
}

Simulation& Simulation::current(std::string_view user) {
    if (current_instance == nullptr)
        throw ApplicationException(
            "no simulation: {} needs the simulation it belongs to, but that simulation "
            "was destroyed or never created; keep the simulation alive, or create one "
            "with Simulation.New(name)",
            user);
    return *current_instance;
}

void Simulation::setRunner(std::shared_ptr<RunnerTrait> runner) {
    if (!runner)
        throw std::invalid_argument("Simulation::setRunner: the runner is empty; give a SteadyRunner or an "
                                    "UnsteadyRunner.");
    runner_ = std::move(runner);
    runner_->registerCoefficientFunctions(*coefficientManager_);
}

void Simulation::initialize() const {
    if (initialized_) {
        // Models edited (or added) since they were initialised are validated and rebuilt now.
        if (modelManager_ && modelManager_->needsRebuild()) modelManager_->initialize();
        return;
    }
    Logger::log(Verbosity::DEBUG, "Initializing.");
    if (!runner_) throw std::runtime_error(no_runner);
    runner_->initialize();
    eventManager_->fire(Event::Kind::Initialization);
    initialized_ = true;
}

void Simulation::run() const {
    Logger::log(Verbosity::DEFAULT, "Starting.");
    if (!runner_) throw std::runtime_error(no_runner);
    initialize();
    const auto start = std::chrono::steady_clock::now();
    runner_->run();
    const auto stop = std::chrono::steady_clock::now();
    Logger::log(Verbosity::DEFAULT, "Simulation done. Total runtime: {}",
                ostrel::Core::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start)));
}

void Simulation::reset() const {
    Logger::log(Verbosity::DEFAULT, "Resetting simulation.");
    if (!runner_) throw std::runtime_error(no_runner);
    runner_->reset();
    modelManager_->reset();
    initialized_ = false;
}

void Simulation::finalize() const {
    Logger::log(Verbosity::DEFAULT, "Simulation finalize ...");
}

void Simulation::save(Properties& properties) const {
    const auto saveChild = [&properties](std::string_view key, const SerializationTrait* child) {
        if (child) {
            properties.save(key, *child);
        } else {
            properties.save(key, nlohmann::json(nullptr));
        }
    };
    properties.save("Name", name_);
    saveChild("Domain", domain_.get());
    saveChild("Runner", runner_.get());
    saveChild("CoefficientFunctionManager", coefficientManager_.get());
    saveChild("MaterialManager", materialManager_.get());
    saveChild("ModelManager", modelManager_.get());
    saveChild("ReportManager", reportManager_.get());
    saveChild("MonitorManager", monitorManager_.get());
    saveChild("EventManager", eventManager_.get());
    // The exporter exists once a script asked for it; its settings come back with a load.
    if (fieldExporter_) properties.save("FieldExporter", fieldExporter_->getSettings());
}

void Simulation::load(const Properties& /*properties*/) {}

namespace {
// The state folder beside a document: "run.json" keeps its state in "run.json.state".
std::filesystem::path state_folder_name(const std::filesystem::path& document) {
    return document.filename().string() + ".state";
}

std::filesystem::path state_folder_of(const std::filesystem::path& document) {
    return document.parent_path() / state_folder_name(document);
}

constexpr std::string_view state_part_suffix = ".bin";
constexpr std::string_view saved_mesh_suffix = ".mesh";

// The part files of earlier saves that the document no longer names.
void remove_other_state_parts(const std::filesystem::path& folder, const std::vector<std::string>& kept) {
    std::error_code ignored;
    for (auto const& entry : std::filesystem::directory_iterator(folder, ignored)) {
        std::string const name = entry.path().filename().string();
        const bool part = name.find(".part-") != std::string::npos && name.ends_with(state_part_suffix);
        if (!part && !name.ends_with(saved_mesh_suffix)) continue;
        if (std::find(kept.begin(), kept.end(), name) == kept.end())
            std::filesystem::remove(entry.path(), ignored);
    }
}

nlohmann::json mesh_signature(const Mesh* mesh) {
    if (!mesh || !mesh->getParMesh()) return nullptr;
    const fem::Mesh& femMesh = *mesh->getParMesh();
    return {{"Dimension", femMesh.Dimension()}, {"Vertices", femMesh.GetNV()}, {"Elements", femMesh.GetNE()}};
}

// Where the mesh's vertices are, in four sums: a mesh of the same sizes that was moved or morphed
// differs in them far beyond the rounding of a mesh built again for the same time.
std::vector<double> mesh_geometry(const Mesh* mesh) {
    if (!mesh || !mesh->getParMesh()) return {};
    const fem::Mesh& femMesh = *mesh->getParMesh();
    std::vector<double> sums(4, 0.0);
    for (int v = 0; v < femMesh.GetNV(); ++v) {
        const double* x = femMesh.GetVertex(v);
        for (int k = 0; k < 3; ++k) {
            sums[k] += x[k];
            sums[3] += x[k] * x[k];
        }
    }
    return sums;
}

bool same_geometry(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    const double scale = std::sqrt(std::max(a[3], b[3]) * 3.0) + 1e-300;
    for (std::size_t k = 0; k < 3; ++k)
        if (std::abs(a[k] - b[k]) > 1e-9 * scale) return false;
    return std::abs(a[3] - b[3]) <= 1e-9 * std::max(a[3], b[3]);
}
} // namespace

namespace {
// The exporter together with what it reads: its mesh (owned by the domain, which swaps meshes in
// place) and the coefficient functions.
struct ExporterWithSources {
    ExporterWithSources(std::shared_ptr<Domain> domain, std::shared_ptr<CoefficientFunctionManager> functions)
        : domain(std::move(domain)), functions(std::move(functions)),
          exporter(*this->domain->getMesh(), *this->functions) {}
    std::shared_ptr<Domain> domain;
    std::shared_ptr<CoefficientFunctionManager> functions;
    FieldExporter exporter;
};
} // namespace

nlohmann::json Simulation::saveState(const std::filesystem::path& path) const {
    if (!modelManager_) return nullptr;
    const auto& added = modelManager_->getAddedModels();
    if (std::none_of(added.begin(), added.end(), [](const auto& model) { return model->isInitialized(); }))
        return nullptr;
    std::vector<ostrel::StateSnapshot> snapshots = modelManager_->captureState();
    const std::size_t modelCount = snapshots.size();
    // The states the script's objects hold, after the models': each live holder's, else the one a load
    // brought that no object took yet.
    std::vector<std::string> held;
    for (const auto& [name, holder] : stateHolders_)
        if (const auto object = holder.lock())
            if (std::optional<ostrel::StateSnapshot> snapshot = object->captureHeldState()) {
                snapshot->model = name;
                snapshots.push_back(std::move(*snapshot));
                held.push_back(name);
            }
    for (const auto& loaded : loadedStates_)
        if (std::find(held.begin(), held.end(), loaded.model) == held.end()) {
            snapshots.push_back(loaded);
            held.push_back(loaded.model);
        }
    // One process holds the whole run: one part. A run on several processes writes one part each.
    constexpr std::uint32_t part = 0, parts = 1;
    const std::string bytes = ostrel::state::encode(snapshots, part, parts);
    const std::uint64_t sum = ostrel::state::checksum(bytes);
    const std::string file = fmt::format("{:016x}.part-{}-of-{}{}", sum, part, parts, state_part_suffix);
    const std::filesystem::path folder = state_folder_of(path);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        throw std::runtime_error(fmt::format("Unable to write file: {} (the state folder cannot be made: {})",
                                             folder.string(), error.message()));
    ostrel::document::writeFile(folder / file, bytes);
    nlohmann::json models = nlohmann::json::array();
    for (std::size_t k = 0; k < modelCount; ++k)
        models.push_back(snapshots[k].model);
    // A mesh that is no longer what its file holds (refined, re-meshed, morphed) is kept beside the
    // state, in the native text format with its attribute sets and curved nodes, in its element order.
    nlohmann::json savedMesh = nullptr;
    if (domain_ && domain_->meshChangedSinceLoad() && getMesh()->getParMesh()) {
        std::ostringstream text;
        // Every coordinate bit for bit: the saved fields belong to exactly this geometry.
        getMesh()->getParMesh()->Print(text, std::numeric_limits<double>::max_digits10);
        const std::string meshBytes = text.str();
        const std::uint64_t meshSum = ostrel::state::checksum(meshBytes);
        const std::string meshFile = fmt::format("{:016x}{}", meshSum, saved_mesh_suffix);
        ostrel::document::writeFile(folder / meshFile, meshBytes);
        savedMesh = {
            {"File", meshFile}, {"Bytes", meshBytes.size()}, {"Checksum", fmt::format("{:016x}", meshSum)}};
    }
    return {{"FormatVersion", ostrel::state::formatVersion},
            {"Folder", state_folder_name(path).string()},
            {"Parts",
             nlohmann::json::array(
                 {{{"File", file}, {"Bytes", bytes.size()}, {"Checksum", fmt::format("{:016x}", sum)}}})},
            {"Mesh", mesh_signature(getMesh())},
            {"Geometry", mesh_geometry(getMesh())},
            {"SavedMesh", savedMesh},
            {"Models", models},
            {"Held", held}};
}

void Simulation::saveProperties(const std::filesystem::path& path) const {
    Properties properties;
    save(properties);
    // The state goes first, under a name of its own, so that a failure before the document is
    // replaced leaves the previous document with the state it names.
    const nlohmann::json state = saveState(path);
    if (!state.is_null()) properties.save("State", state);
    // Printed before the file is touched, and written beside the old file before replacing it, so
    // a failure at any point leaves the previous save as it was.
    ostrel::document::writeFile(path, ostrel::document::print(properties.getJson()));
    std::vector<std::string> kept;
    if (!state.is_null()) kept.push_back(state["Parts"][0]["File"].get<std::string>());
    if (!state.is_null() && state["SavedMesh"].is_object())
        kept.push_back(state["SavedMesh"]["File"].get<std::string>());
    remove_other_state_parts(state_folder_of(path), kept);
}

void Simulation::restoreState(const Properties& properties, const std::filesystem::path& path) {
    restoredStates_.clear();
    if (!properties.hasKey("State") || properties.getJson()["State"].is_null()) {
        // A document of an earlier version, or of a simulation that never ran: the settings alone.
        // Models would start from their initial fields at a later time: the clock goes back with them.
        // A simulation without models has no fields, and keeps the saved clock.
        const bool holdsModels = modelManager_ && !modelManager_->getAddedModels().empty();
        const bool moved = holdsModels && runner_ && runner_->getCycleValue() != 0.0;
        if (moved) runner_->reset();
        Logger::log(Verbosity::INFO,
                    "{} holds no saved state: the models start from their initial fields at t = 0{}.",
                    path.string(), moved ? " (the runner's saved time and counters are set back to 0)" : "");
        return;
    }
    const nlohmann::json& state = properties.getJson()["State"];
    const auto refuse = [&path](const std::string& what) {
        throw ApplicationException("Unable to load the saved state of {}: {}", path.string(), what);
    };
    if (!state.is_object()) refuse("\"State\" is not an object");
    const auto member = [&](const nlohmann::json& object, const char* key) -> const nlohmann::json& {
        const auto found = object.find(key);
        if (found == object.end()) refuse(fmt::format("\"State\" holds no \"{}\"", key));
        return *found;
    };
    const nlohmann::json& version = member(state, "FormatVersion");
    if (!version.is_number_unsigned() || version.get<std::uint64_t>() != ostrel::state::formatVersion)
        refuse(fmt::format("the state has format version {}; this version reads format {}", version.dump(),
                           ostrel::state::formatVersion));
    const nlohmann::json& folderName = member(state, "Folder");
    const nlohmann::json& parts = member(state, "Parts");
    if (!folderName.is_string() || !parts.is_array() || parts.empty())
        refuse("\"State\" must name its folder and one part file per part of the run");
    const std::filesystem::path folderPath(folderName.get<std::string>());
    if (folderPath.is_absolute() || folderPath.has_parent_path())
        refuse(fmt::format("the state folder \"{}\" is not a name beside the document", folderPath.string()));
    const auto partCount = static_cast<std::uint32_t>(parts.size());
    std::vector<std::vector<ostrel::StateSnapshot>> pieces;
    std::vector<std::filesystem::path> files;
    for (std::uint32_t index = 0; index < partCount; ++index) {
        const nlohmann::json& part = parts[index];
        ostrel::state::PartFile expected;
        try {
            if (!part.is_object()) throw std::invalid_argument("not an object");
            expected.file = member(part, "File").get<std::string>();
            expected.bytes = member(part, "Bytes").get<std::uint64_t>();
            expected.checksum = std::stoull(member(part, "Checksum").get<std::string>(), nullptr, 16);
        } catch (const ApplicationException&) {
            throw;
        } catch (const std::exception& error) {
            refuse(fmt::format("the entry of part {} is malformed ({})", index, error.what()));
        }
        if (std::filesystem::path(expected.file).has_parent_path())
            refuse(fmt::format("the part file \"{}\" is not a name inside the state folder", expected.file));
        const std::filesystem::path file = path.parent_path() / folderPath / expected.file;
        if (std::find(files.begin(), files.end(), file) != files.end())
            refuse(fmt::format("the part file \"{}\" is named for two parts", expected.file));
        pieces.push_back(ostrel::state::decode(ostrel::state::readBytes(file, expected.bytes), file, expected,
                                               index, partCount));
        files.push_back(file);
    }
    std::vector<ostrel::StateSnapshot> snapshots = ostrel::state::join(pieces, files);
    // The states of the script's objects ("Held", after the models') wait for those objects.
    restoredStates_.clear();
    if (state.contains("Held")) {
        const nlohmann::json& held = state["Held"];
        if (!held.is_array()) refuse("\"Held\" is not a list of names");
        for (const auto& name : held) {
            const auto found = std::find_if(snapshots.begin(), snapshots.end(), [&](const auto& snapshot) {
                return name.is_string() && snapshot.model == name.get<std::string>();
            });
            if (found == snapshots.end())
                refuse(fmt::format("the held state {} is not in the state file", name.dump()));
            restoredStates_.push_back(std::move(*found));
            snapshots.erase(found);
        }
    }
    const std::string source = partCount == 1
                                   ? files[0].string()
                                   : fmt::format("{} and {} more part(s)", files[0].string(), partCount - 1);

    // The models are built on the restored mesh as a run would build them (a motion rebuilds the mesh
    // of the saved time), then take their saved state, which must be of that mesh.
    modelManager_->initialize();
    const nlohmann::json saved = state.contains("Mesh") ? state["Mesh"] : nlohmann::json(nullptr);
    const nlohmann::json current = mesh_signature(getMesh());
    if (saved != current)
        refuse(fmt::format("the state belongs to a mesh of {} but the document's mesh has {}",
                           saved.is_null() ? std::string("no mesh") : saved.dump(),
                           current.is_null() ? std::string("no mesh") : current.dump()));
    if (state.contains("Geometry") && state["Geometry"].is_array()) {
        std::vector<double> savedGeometry;
        for (const auto& value : state["Geometry"])
            savedGeometry.push_back(value.is_number() ? value.get<double>() : 0.0);
        if (!same_geometry(savedGeometry, mesh_geometry(getMesh())))
            refuse(
                "the state belongs to a mesh whose vertices were moved (a morph or a motion) from where the "
                "document's mesh file puts them");
    }
    modelManager_->restoreState(snapshots, source);
    Logger::log(Verbosity::INFO, "Restored the state of {} model(s) from {}.", snapshots.size(), source);
}

void Simulation::restoreSavedMesh(const Properties& properties, const std::filesystem::path& path) {
    if (!properties.hasKey("State")) return;
    const nlohmann::json& state = properties.getJson()["State"];
    if (!state.is_object() || !state.contains("SavedMesh") || state["SavedMesh"].is_null()) return;
    const nlohmann::json& entry = state["SavedMesh"];
    const auto refuse = [&path](const std::string& what) {
        throw ApplicationException("Unable to load the saved mesh of {}: {}", path.string(), what);
    };
    if (!domain_ || !domain_->hasMesh()) refuse("the document names a saved mesh but no mesh file");
    std::string name, folderName;
    std::uint64_t bytes = 0, sum = 0;
    try {
        name = entry.at("File").get<std::string>();
        bytes = entry.at("Bytes").get<std::uint64_t>();
        sum = std::stoull(entry.at("Checksum").get<std::string>(), nullptr, 16);
        folderName = state.at("Folder").get<std::string>();
    } catch (const std::exception& error) {
        refuse(fmt::format("the \"SavedMesh\" entry is malformed ({})", error.what()));
    }
    const std::filesystem::path folderPath(folderName);
    if (folderPath.is_absolute() || folderPath.has_parent_path())
        refuse(fmt::format("the state folder \"{}\" is not a name beside the document", folderPath.string()));
    if (std::filesystem::path(name).has_parent_path() || !name.ends_with(saved_mesh_suffix))
        refuse(fmt::format("the mesh file \"{}\" is not a mesh file inside the state folder", name));
    const std::filesystem::path file = path.parent_path() / folderPath / name;
    std::string text;
    try {
        text = ostrel::state::readBytes(file, bytes);
    } catch (const std::exception& error) {
        refuse(error.what());
    }
    if (text.size() != bytes)
        refuse(fmt::format(
            "{} holds {} bytes where the document names {}; the file is truncated or was replaced",
            file.string(), text.size(), bytes));
    if (ostrel::state::checksum(text) != sum)
        refuse(fmt::format("{} does not match its checksum; the file is corrupt or belongs to another save",
                           file.string()));
    try {
        domain_->installSavedMesh(text, file.string());
    } catch (const std::exception& error) {
        refuse(error.what());
    }
    Logger::log(Verbosity::INFO, "Loaded the mesh as it was saved from {} (the document's mesh file is {}).",
                file.string(), domain_->getMeshPath());
}

void Simulation::loadFromFile(const std::filesystem::path& path) {
    const Properties properties(ostrel::document::readFile(path));
    Logger::log(Verbosity::INFO, "Loading file!");

    // Restored members are installed as they come, so restoring objects see their predecessors
    // through getInstance() as usual; any failure, also while re-attaching them, puts the previous
    // members back untouched. Server handlers read the members: they wait until the new ones are
    // in place.
    std::lock_guard step(StepLock::instance());
    Members previous = takeMembers();
    ConfigureAfterRestoreTrait::forgetRegistered();
    try {
        restoreMembers(properties);
        restoreSavedMesh(properties, path);
        load(properties);
        postRestore();
        restoreState(properties, path);
        restoreFieldExporter(properties);
    } catch (...) {
        restoredExporter_.reset();
        restoredStates_.clear();
        Members failed = takeMembers();
        failed.release();
        installMembers(std::move(previous));
        throw;
    }
    // The exporter reads the previous mesh and coefficient functions: the one made from the restored
    // members (with the saved settings) takes its place, or the next is made when asked for.
    previous.rememberReleased(replaced_by_load);
    remember_released(fieldExporter_, replaced_by_load);
    fieldExporter_ = std::move(restoredExporter_);
    // The objects that held state worked on the replaced members: the loaded states wait for new ones.
    stateHolders_.clear();
    loadedStates_ = std::move(restoredStates_);
    restoredStates_.clear();
    previous.release();
}

void Simulation::holdState(std::string const& name, std::weak_ptr<ostrel::HeldStateTrait const> holder) {
    stateHolders_[name] = std::move(holder);
}

std::optional<ostrel::StateSnapshot> Simulation::takeLoadedState(std::string const& name) {
    const auto found = std::find_if(loadedStates_.begin(), loadedStates_.end(),
                                    [&](const auto& state) { return state.model == name; });
    if (found == loadedStates_.end()) return std::nullopt;
    ostrel::StateSnapshot state = std::move(*found);
    loadedStates_.erase(found);
    return state;
}

void Simulation::returnLoadedState(ostrel::StateSnapshot state) {
    std::erase_if(loadedStates_, [&](const auto& loaded) { return loaded.model == state.model; });
    loadedStates_.push_back(std::move(state));
}

void Simulation::restoreFieldExporter(const Properties& properties) {
    restoredExporter_.reset();
    if (!properties.hasKey("FieldExporter")) return;
    if (getMesh() == nullptr)
        throw std::runtime_error("FieldExporter: the saved simulation has exporter settings but no mesh");
    auto sources = std::make_shared<ExporterWithSources>(domain_, coefficientManager_);
    sources->exporter.applySettings(properties.getJson()["FieldExporter"]);
    restoredExporter_ = std::shared_ptr<FieldExporter>(sources, &sources->exporter);
}

void Simulation::postRestore() {
    if (runner_) runner_->registerCoefficientFunctions(*coefficientManager_);
    if (modelManager_) modelManager_->postRestore(coefficientManager_, domain_);
    ConfigureAfterRestoreTrait::configureAllAfterRestore();
}

Mesh* Simulation::getMesh() const {
    return domain_ ? domain_->getMesh() : nullptr;
}

FieldExporter& Simulation::getFieldExporter() const {
    return *sharedFieldExporter();
}

std::shared_ptr<FieldExporter> Simulation::sharedFieldExporter() const {
    if (!fieldExporter_) {
        if (getMesh() == nullptr)
            throw std::runtime_error(
                "FieldExporter: load a mesh before asking for the field exporter; its bodies "
                "are the element attributes of the mesh.");
        auto sources = std::make_shared<ExporterWithSources>(domain_, coefficientManager_);
        fieldExporter_ = std::shared_ptr<FieldExporter>(sources, &sources->exporter);
    }
    return fieldExporter_;
}

std::optional<std::string> Simulation::whyReleased(void const* member) {
    std::lock_guard lock(released_mutex);
    for (auto const& entry : released_members)
        if (auto const held = entry.member.lock(); held && held.get() == member)
            return std::string(entry.why);
    return std::nullopt;
}

Simulation::Members Simulation::takeMembers() {
    Members members;
    members.domain = std::move(domain_);
    members.runner = std::move(runner_);
    members.coefficientManager = std::move(coefficientManager_);
    members.materialManager = std::move(materialManager_);
    members.modelManager = std::move(modelManager_);
    members.reportManager = std::move(reportManager_);
    members.monitorManager = std::move(monitorManager_);
    members.eventManager = std::move(eventManager_);
    return members;
}

void Simulation::installMembers(Members&& members) {
    domain_ = std::move(members.domain);
    runner_ = std::move(members.runner);
    coefficientManager_ = std::move(members.coefficientManager);
    materialManager_ = std::move(members.materialManager);
    modelManager_ = std::move(members.modelManager);
    reportManager_ = std::move(members.reportManager);
    monitorManager_ = std::move(members.monitorManager);
    eventManager_ = std::move(members.eventManager);
}

// Every member must be in the document: the simulation's calls use them without looking.
void Simulation::restoreMembers(const Properties& properties) {
    Serialization::restoreRequired(properties, domain_, "Domain");
    Serialization::restoreRequired(properties, runner_, "Runner");
    Serialization::restoreRequired(properties, coefficientManager_, "CoefficientFunctionManager");
    Serialization::restoreRequired(properties, materialManager_, "MaterialManager");
    Serialization::restoreRequired(properties, modelManager_, "ModelManager");
    Serialization::restoreRequired(properties, reportManager_, "ReportManager");
    Serialization::restoreRequired(properties, monitorManager_, "MonitorManager");
    Serialization::restoreRequired(properties, eventManager_, "EventManager");
}

std::string ostrel::Core::to_string(std::chrono::nanoseconds duration) {
    const long long ns = duration.count();
    const long long s = ns / 1'000'000'000LL;
    const long long days = ns / 86'400'000'000'000LL;
    const long long hours = (s % 86400) / 3600;
    const long long minutes = (s % 3600) / 60;
    const long long seconds = s % 60;
    return fmt::format("{}d:{:02}h:{:02}m:{:02}s", days, hours, minutes, seconds);
}
