#pragma once
// FieldExporter: writes named coefficient functions as VTK XML files that ParaView opens as one time
// series. Each element attribute of the mesh is a body with its own sub-mesh; every save (one output
// cycle) projects the requested fields onto each body's sub-mesh and writes, below the output directory D,
//
//   D/field_<attribute>/Cycle<cycle, 6 digits>/proc<rank, 6 digits>.vtu   per body and process
//   D/Output_<cycle>.vtpc      the cycle's partitioned-data-set collection tying the bodies together
//   D/Output.vtpc.series       every completed cycle with its time, rewritten whole at each save
//
// The time of a cycle is the simulated time of an unsteady run, the cycle number of a steady run and 0
// under the placeholder runner.
//
// Saves happen when called, or from the simulation's events while the exporter is active. The simulation
// owns the one exporter and creates it on first request. Between saves the exporter keeps each body's
// encoded mesh arrays (points, cells, attributes), written again as they are while they do not change, and
// each cut body's sub-mesh (curved to the save's order) with its projection spaces while the mesh's
// elements stay the same.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

class CoefficientFunctionManager;
class Event;
class EventManager;
class FieldExportData;
class Mesh;

class FieldExporter {
public:
    /// Finds and names the bodies of the mesh: an element attribute takes the name of the last (in
    /// ascending name order) element attribute set that holds it alone, else "Body_<attribute>".
    FieldExporter(const Mesh& mesh, const CoefficientFunctionManager& coefficientManager);
    virtual ~FieldExporter();
    FieldExporter(const FieldExporter&) = delete;
    FieldExporter& operator=(const FieldExporter&) = delete;

    /// Adds a field by the name of its coefficient function; a name already present is ignored. The
    /// name is looked up only when a save reaches it.
    void addFieldOutput(const std::string& name);
    void addFieldOutputs(const std::vector<std::string>& names);
    /// The field names, sorted.
    std::vector<std::string> getFieldOutputs() const;
    /// Throws "FieldExporter: field output '<name>' is not registered." for an absent name.
    void removeFieldOutput(const std::string& name);
    void clearFieldOutputs();

    /// Export order of save() and of event-driven saves; below 1 throws std::invalid_argument.
    void setOrder(std::int32_t order);
    /// Where the files go; created at save time.
    void setOutputDirectory(const std::filesystem::path& directory);
    /// zlib level of the data arrays of the field files: 0 writes them raw, 1 (the default, fastest
    /// compression) to 9 (smallest files); any other level throws std::invalid_argument.
    void setCompressionLevel(std::int32_t level);
    std::int32_t getCompressionLevel() const { return compressionLevel; }
    /// Event-driven saves happen only while active; explicit saves always.
    void setActive(bool active);
    /// Subscribes the exporter to each event; earlier subscriptions stay.
    void setEvents(const std::vector<std::shared_ptr<Event>>& events);
    /// Every event subscribed so far, in the order of the setEvents calls.
    const std::vector<std::shared_ptr<Event>>& getEvents() const { return events; }

    /// The settings a saved simulation keeps: fields, order, folder, compression, whether event saves
    /// are active, the cycle and times of the series written so far, and the events with what they have
    /// counted (a stride's occurrences, a time event's next target).
    nlohmann::json getSettings() const;
    /// Takes settings written by getSettings and subscribes the saved events with the simulation's
    /// event manager, so that a loaded run saves where the saved one would have; an initialisation event
    /// that has fired is not taken again (a loaded run that goes on was initialised once already). A
    /// document without "Events" subscribes nothing. A malformed entry raises std::runtime_error naming
    /// it and changes nothing.
    void applySettings(const nlohmann::json& settings);

    /// What an event does: save() when active, nothing otherwise.
    void onEvent();
    /// Writes one output cycle with the current order.
    void save();
    /// Writes one output cycle with the given export order (this save only), under the server's step
    /// lock. Throws std::invalid_argument for an order below 1 and "FieldExporter: Initialize Simulation
    /// before saving fields." before the models are initialised. A save that fails records nothing:
    /// the cycle and the series stay as they were, and the error names what could not be written.
    void save(std::int32_t order);

    std::int32_t getCycle() const { return cycle; }
    std::int32_t getOrder() const { return order; }
    bool isActive() const { return active; }
    const std::filesystem::path& getOutputDirectory() const { return outputDirectory; }
    /// The time of every completed save, in order.
    const std::vector<double>& getTimes() const { return times; }
    const std::vector<std::shared_ptr<FieldExportData>>& getBodies() const { return bodies; }

private:
    /// Subscribes the event with a callback that saves as onEvent does, and keeps it.
    void subscribe(EventManager& eventManager, std::shared_ptr<Event> event);

    std::int32_t cycle = 0;
    std::int32_t order = 1;
    bool active = true;
    std::int32_t compressionLevel = 1;
    std::filesystem::path outputDirectory = "VisualizationOutput";
    std::vector<double> times;
    std::vector<std::shared_ptr<Event>> events;
    bool initializationFired = false; // an initialisation event of the exporter has fired
    std::unordered_set<std::string> fieldOutputs;
    const Mesh* mesh;                                     // not owned
    const CoefficientFunctionManager* coefficientManager; // not owned
    std::vector<std::shared_ptr<FieldExportData>> bodies;
};

namespace ostrel::FieldExport {

/// "field_<attribute>/Cycle<cycle, at least 6 digits>/proc<rank, at least 6 digits>.vtu".
std::string dataSetPath(std::int32_t attribute, std::int32_t cycle, int rank);
/// "Output_<cycle>.vtpc".
std::string collectionFileName(std::int32_t cycle);
/// The collection file of a cycle: one Partitions element per body, one DataSet per process.
std::string collectionDocument(const std::vector<std::shared_ptr<FieldExportData>>& bodies,
                               std::int32_t cycle, int processes);
/// The series file: an entry "Output_<k>.vtpc" for the k-th time; two-space indent, no final line end.
std::string seriesDocument(const std::vector<double>& times);

} // namespace ostrel::FieldExport
