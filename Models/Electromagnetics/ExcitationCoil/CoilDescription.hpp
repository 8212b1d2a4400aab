#pragma once
// One coil of the excitation coil model: its name, conductor region, topology, type, excitation, an
// optional region whose conductor direction is reversed, and the group ids of its connected pieces.
//
// A coil whose circuit adds unknowns to a magnetic model's block system (a voltage-driven stranded coil:
// its current; a current-driven solid coil with a circuit: its voltage) is a block contributor of that
// model. It hands every request to a circuit updater chosen from its type, excitation, the magnetic
// models present and the runner. The coil model chooses the updater and registers the coil when it
// initialises (and again after a restore), so the order in which a script adds coils, models and the
// runner does not matter.
#include "Base/Traits/ConfigureAfterRestoreTrait.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/MarkerTrait.hpp"
#include "Core/Models/TimeStepUpdateTrait.hpp"
#include "Core/Serialization/NameTrait.hpp"
#include "Core/Serialization/SerializationTrait.hpp"
#include "Numerics/Solvers/LinearSystemContributionTrait.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::Electromagnetics::ExcitationCoil {

class CoilTopology;
class CoilType;
class CoilExcitation;

class CoilSpecification : public SerializationTrait,
                          public LinearSystemContributionTrait,
                          public TimeStepUpdateTrait,
                          public ConfigureAfterRestoreTrait,
                          public MarkerTrait,
                          public NameTrait,
                          public std::enable_shared_from_this<CoilSpecification> {
public:
    /// The strategy behind the block contribution.
    class UpdaterTrait {
    public:
        virtual ~UpdaterTrait() = default;
        /// Adds factor · correction to the circuit value; returns (correction², new value²).
        virtual std::pair<double, double> recover(fem::Vector const& correction, double factor) const = 0;
        virtual std::vector<BlockInfo> size(std::string_view coilName) const = 0;
        virtual std::shared_ptr<BlockSubMatrix>
        contribution(CoilSpecification const& coil, BlockSystemView const& view, int blockIndex) const = 0;
        virtual bool isActive() const = 0;
        virtual bool providesCircuitCoupling() const { return false; }
        /// True for the circuits of the time-harmonic system (registered with the time-harmonic model).
        virtual bool isHarmonic() const { return false; }
        /// The updater's name, for messages and tests.
        virtual std::string_view kind() const = 0;
    };

    /// The name must not be empty; the marker must be a volume marker; topology, type and excitation
    /// must be given. The updater is NullUpdate until the coil model configures the circuit.
    CoilSpecification(std::string name, Marker marker, std::shared_ptr<CoilTopology> topology,
                      std::shared_ptr<CoilType> type, std::shared_ptr<CoilExcitation> excitation,
                      Marker reverseDirection = Marker());
    /// Restores "Topology", "Excitation", "Type", then "Name", "Marker" and "ReverseDirection"; a null
    /// topology, type or excitation is refused.
    explicit CoilSpecification(Properties const& properties);
    CoilSpecification(CoilSpecification const&) = delete;
    CoilSpecification& operator=(CoilSpecification const&) = delete;
    ~CoilSpecification() override;

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    std::string_view getName() const override { return name; }
    Marker const& getMarker() const override { return marker; }
    std::shared_ptr<CoilTopology> const& getTopology() const { return topology; }
    std::shared_ptr<CoilType> const& getType() const { return type; }
    std::shared_ptr<CoilExcitation> const& getExcitation() const { return excitation; }
    Marker const& getReverseDirection() const { return reverseDirection; }
    std::vector<int> const& getGroupIds() const { return groupIds; }
    void setGroupIds(std::vector<int> ids) { groupIds = std::move(ids); }

    /// Resets the excitation's computed quantity.
    void reset();
    bool providesCircuitCoupling() const;
    void updateTimeStep() override {}

    // ---- block contribution --------------------------------------------------------------------------
    std::vector<BlockInfo> getBlockInfos() const override;
    std::vector<std::shared_ptr<BlockSubMatrix>>
    setSubMatrices(BlockSystemView const& view, std::vector<int> const& indices) const override;
    std::pair<double, double> recover(fem::BlockVector const& solution, std::vector<int> const& indices,
                                      double factor) const override;
    bool isActive() const override;

    /// Chooses the updater from the simulation as it is now and registers the coil with the magnetic model
    /// whose system takes its circuit: the time-harmonic model for a harmonic circuit, else the transient
    /// model (which keeps it only while it is active; a repeated registration is ignored).
    void configureCircuit();
    /// The same, after a restore.
    void configureAfterRestore() override;
    /// Registers the coil with the magnetic models of the simulation.
    void addLinearSystemContribution();

    UpdaterTrait const& getUpdater() const { return *updater; }

private:
    std::string name;
    Marker marker;
    std::shared_ptr<CoilTopology> topology;
    std::shared_ptr<CoilType> type;
    std::shared_ptr<CoilExcitation> excitation;
    Marker reverseDirection;
    std::vector<int> groupIds;
    std::shared_ptr<UpdaterTrait> updater;
};

} // namespace ostrel::Electromagnetics::ExcitationCoil
