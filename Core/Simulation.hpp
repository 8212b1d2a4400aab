#pragma once
// Simulation: the one object through which every script call reaches the framework.
//
// It holds the managers that own the object tree (domain and mesh, models, materials, coefficient
// functions, reports, monitors, events), the active runner, the machine description and the
// timing root. Only one exists at a time; everything finds it through getInstance(). It starts,
// runs and resets a computation by delegating to its runner, and writes the whole object tree to
// one JSON document and reads it back. A load is all-or-nothing: the restored tree replaces the
// current one only when every member was restored.
#include "Core/Common/Verbosity.hpp"
#include "Core/Models/ModelState.hpp"
#include "Core/Mesh/MeshOrdering.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/NameTrait.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Core/Serialization/SerializationTrait.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CoefficientFunctionManager;
class Domain;
class EventManager;
class FieldExporter;
class Machine;
class MaterialManager;
class Mesh;
class ModelManager;
class MonitorManager;
class PerformanceTracker;
class ReportManager;
class RunnerTrait;
class Server;

namespace ostrel {
class HeldStateTrait;
} // namespace ostrel

class Simulation : public SerializableObject, public SerializationTrait, public NameTrait {
public:
    /// Creates the machine (printing the banner and machine report), the simulation, and loads
    /// the mesh when a path is given.
    static std::shared_ptr<Simulation> New(const std::string& name,
                                           const std::optional<std::string>& meshPath = std::nullopt,
                                           bool serverMode = false, Verbosity verbosity = Verbosity::DEFAULT,
                                           MeshOrdering ordering = MeshOrdering::HILBERT);

    /// Builds the managers; fails while another simulation is current.
    explicit Simulation(const std::string& name);
    /// Rebuilds the managers from a saved document.
    explicit Simulation(const Properties& properties);
    ~Simulation() override;
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    /// The current simulation; null (after a report on standard error) when there is none.
    static Simulation* getInstance();
    static bool hasInstance();
    /// The current simulation or null, quietly: for code that handles "no simulation" itself.
    static Simulation* currentOrNull() noexcept;
    /// The current simulation for code that cannot go on without one (runners, events, couplings
    /// kept by a script after its simulation was destroyed): throws ApplicationException
    /// "no simulation: ..." naming `user` when there is none, and writes nothing.
    static Simulation& current(std::string_view user);

    /// Replaces the runner and lets it publish its coefficient functions.
    void setRunner(std::shared_ptr<RunnerTrait> runner);
    RunnerTrait* getRunner() { return runner_.get(); }
    const RunnerTrait* getRunner() const { return runner_.get(); }

    void initialize() const;
    void run() const;
    void reset() const;
    void finalize() const;

    /// Writes every manager under its key (no "ClassName" for the simulation itself).
    void save(Properties& properties) const override;
    /// Reads nothing: the saved name is not taken over.
    void load(const Properties& properties) override;
    /// Writes the saved document (four-space indent, sorted keys, no line end after the brace) and,
    /// once models were initialised, their state beside it (StateFile.hpp), named under "State".
    void saveProperties(const std::filesystem::path& path) const;
    /// Replaces the object tree by the one in the file and gives the models the state it names, so that
    /// the loaded simulation reports and goes on as the saved one would; a document without a state
    /// starts from the initial fields at t = 0. On any error (a missing, truncated or corrupt state, one
    /// of another mesh or version) the simulation is unchanged.
    void loadFromFile(const std::filesystem::path& path);
    /// Re-attaches objects after a load.
    void postRestore();

    ModelManager* getModelManager() const { return modelManager_.get(); }
    Domain* getDomain() const { return domain_.get(); }
    MaterialManager* getMaterialManager() const { return materialManager_.get(); }
    ReportManager* getReportManager() const { return reportManager_.get(); }
    CoefficientFunctionManager* getCoefficientManager() const { return coefficientManager_.get(); }
    MonitorManager* getMonitorManager() const { return monitorManager_.get(); }
    EventManager* getEventManager() const { return eventManager_.get(); }
    PerformanceTracker* getPerformanceTracker() const { return performanceTracker_.get(); }
    /// The simulation's field exporter, created from the domain's mesh on the first call and kept for
    /// the simulation's life; fails while no mesh is loaded.
    FieldExporter& getFieldExporter() const;
    Machine* getMachine() const { return machine_.get(); }
    /// The domain's mesh; null while none is loaded.
    Mesh* getMesh() const;

    /// The members as shared objects, for holders (script handles) that must stay valid after a load
    /// replaced the member or the simulation went away.
    std::shared_ptr<Domain> sharedDomain() const { return domain_; }
    std::shared_ptr<ModelManager> sharedModelManager() const { return modelManager_; }
    std::shared_ptr<MaterialManager> sharedMaterialManager() const { return materialManager_; }
    std::shared_ptr<ReportManager> sharedReportManager() const { return reportManager_; }
    std::shared_ptr<CoefficientFunctionManager> sharedCoefficientManager() const {
        return coefficientManager_;
    }
    std::shared_ptr<MonitorManager> sharedMonitorManager() const { return monitorManager_; }
    std::shared_ptr<EventManager> sharedEventManager() const { return eventManager_; }
    std::shared_ptr<RunnerTrait> sharedRunner() const { return runner_; }
    std::shared_ptr<Machine> sharedMachine() const { return machine_; }
    std::shared_ptr<PerformanceTracker> sharedPerformanceTracker() const { return performanceTracker_; }
    /// As getFieldExporter; the exporter keeps the domain and the coefficient manager it reads alive.
    std::shared_ptr<FieldExporter> sharedFieldExporter() const;

    /// Why `member`, once the domain, a manager, the runner or the field exporter of a simulation, no
    /// longer belongs to it (a load replaced it, or the simulation was destroyed); empty for an object
    /// that is still a simulation's, or never was one's. Compare the address of the member's declared
    /// type (Domain*, RunnerTrait*, ...).
    static std::optional<std::string> whyReleased(void const* member);
    /// The reason whyReleased gives for what a load replaced.
    static constexpr const char* replacedByLoad = "a load replaced it";

    /// `holder` keeps the state of that name (Core/Models/HeldState.hpp) for the next save, in place of
    /// an earlier holder of the name; a holder that is gone by then is skipped.
    void holdState(std::string const& name, std::weak_ptr<ostrel::HeldStateTrait const> holder);
    /// After a load, the saved held state of that name that no object has taken yet; taking it removes
    /// it (a save before it is taken writes it again).
    std::optional<ostrel::StateSnapshot> takeLoadedState(std::string const& name);
    /// Gives a state taken from the load back, untaken.
    void returnLoadedState(ostrel::StateSnapshot state);

    std::string_view getName() const override { return name_.getName(); }

private:
    struct Members;
    Members takeMembers();
    void installMembers(Members&& members);
    void restoreMembers(const Properties& properties);
    /// Writes the models' state beside the document at `path`; what the document records of it, or
    /// null when no model was initialised.
    nlohmann::json saveState(const std::filesystem::path& path) const;
    /// Initialises the restored models and gives them the state the document names.
    void restoreState(const Properties& properties, const std::filesystem::path& path);
    /// Puts the mesh a save kept beside the document (a refined, re-meshed or morphed one) in place of
    /// the mesh file's, before the models are built; a missing or corrupt file is refused naming it.
    void restoreSavedMesh(const Properties& properties, const std::filesystem::path& path);
    /// Makes the exporter of the restored members with the saved settings, when the document has them.
    void restoreFieldExporter(const Properties& properties);

    Name name_;
    std::shared_ptr<Domain> domain_;
    std::shared_ptr<ModelManager> modelManager_;
    std::shared_ptr<MaterialManager> materialManager_;
    std::shared_ptr<ReportManager> reportManager_;
    std::shared_ptr<RunnerTrait> runner_;
    std::shared_ptr<CoefficientFunctionManager> coefficientManager_;
    std::shared_ptr<MonitorManager> monitorManager_;
    std::shared_ptr<Machine> machine_;
    std::shared_ptr<Server> server_;
    std::shared_ptr<PerformanceTracker> performanceTracker_;
    mutable std::shared_ptr<FieldExporter> fieldExporter_;
    std::shared_ptr<FieldExporter> restoredExporter_; // made by a load until it succeeds
    std::shared_ptr<EventManager> eventManager_;
    mutable bool initialized_ = false;
    std::map<std::string, std::weak_ptr<ostrel::HeldStateTrait const>> stateHolders_;
    std::vector<ostrel::StateSnapshot> loadedStates_;   // held states of the last load, not yet taken
    std::vector<ostrel::StateSnapshot> restoredStates_; // held states a load read, until it succeeds
};

namespace ostrel::Core {
/// A duration as days, hours, minutes and seconds: "0d:01h:02m:05s".
std::string to_string(std::chrono::nanoseconds duration);
} // namespace ostrel::Core
