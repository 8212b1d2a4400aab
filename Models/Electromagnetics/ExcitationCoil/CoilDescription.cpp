/*
 * Turns a coil's circuit into unknowns of a magnetic model's block system and carries the solver's
 * corrections back into the coil's excitation. configureCircuit picks an updater from the coil's
 * type and excitation, the models present and the runner, then registers the coil. The
 * solver-facing methods of CoilSpecification forward to that updater, passing on the first block
 * index where indices are given. The updaters store no current or voltage of their own: they read
 * and write the excitation through a reference, so replacing an updater loses no circuit value.
 * The choice is a snapshot, so a later change of models or runner takes effect only at the next
 * configureCircuit.
 */
#include "Models/Electromagnetics/ExcitationCoil/CoilDescription.hpp"

#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CircuitContributions.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilExcitation.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilTopology.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilType.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <complex>
#include <stdexcept>

namespace ostrel::Electromagnetics::ExcitationCoil {

using TimeDomainMagnetic::TimeDomainMagneticModel;

namespace {

// False without a simulation, and also without a runner, because dynamic_cast of a null pointer
// gives null. Both cases are therefore handled like a steady run.
bool unsteadyRunner() {
    Simulation* simulation = Simulation::currentOrNull();
    return simulation && dynamic_cast<UnsteadyRunner const*>(simulation->getRunner()) != nullptr;
}

// Null means "no transient model", whether the simulation, its model manager or the model itself
// is absent; chooseUpdater and addLinearSystemContribution test for null instead of catching an
// error.
std::shared_ptr<TimeDomainMagneticModel> transientModel() {
    Simulation* simulation = Simulation::currentOrNull();
    if (!simulation || !simulation->getModelManager()) return nullptr;
    return simulation->getModelManager()->has<TimeDomainMagneticModel>(false);
}

using TimeHarmonicMagnetic::TimeHarmonicMagneticModel;

std::shared_ptr<TimeHarmonicMagneticModel> harmonicModel() {
    Simulation* simulation = Simulation::currentOrNull();
    if (!simulation || !simulation->getModelManager()) return nullptr;
    return simulation->getModelManager()->has<TimeHarmonicMagneticModel>(false);
}

/// The correction of a harmonic circuit's two unknowns as one phasor.
std::complex<double> phasor(fem::Vector const& x) {
    // The size check comes before the reads of x[0] and x[1], so a one-entry block from a
    // non-harmonic circuit is refused instead of being read past its end.
    if (x.Size() != 2)
        throw std::invalid_argument(fmt::format(
            "a harmonic circuit's correction has two entries (real, imaginary); got {}.", x.Size()));
    // Entry 0 is the real part and entry 1 the imaginary part: (3, -4) becomes 3 - 4j. The recover
    // methods pass such phasors to std::norm, which gives the squared magnitude, here 25 and not
    // 5.
    return {x[0], x[1]};
}

/// A voltage-driven stranded coil at one frequency: the real and imaginary parts of the coil current are
/// the block's unknowns.
class HarmonicStrandedVoltageCoil : public CoilSpecification::UpdaterTrait {
public:
    explicit HarmonicStrandedVoltageCoil(CoilExcitationVoltage& excitation) : excitation(excitation) {}
    // Although const, this changes the coil's state, because the current lives in the referenced
    // excitation. The first returned value is the squared correction before factor is applied, the
    // second the square of the stored result. With a current of 2, x = (1, 1) and factor 0.5, d is
    // 1 + 1j, the new current is 2.5 + 0.5j and the result is (2, 6.5).
    std::pair<double, double> recover(fem::Vector const& x, double factor) const override {
        std::complex<double> const d = phasor(x);
        std::complex<double> const updated = value_phasor(excitation.getCurrent()) + d * factor;
        excitation.setCurrent(Value::NewComplex(updated.real(), updated.imag()));
        return {std::norm(d), std::norm(updated)};
    }
    std::vector<BlockInfo> size(std::string_view coilName) const override {
        // One block with two rows, matching the two entries that phasor() demands when the
        // correction comes back.
        return {BlockInfo{fmt::format("Harmonic Stranded Voltage Coil - Real and Imag ({})", coilName), 2,
                          BlockInfo::Auxiliary}};
    }
    std::shared_ptr<BlockSubMatrix> contribution(CoilSpecification const& coil, BlockSystemView const& view,
                                                 int blockIndex) const override {
        return LinearSystemContributions::contributeHarmonicStrandedVoltageCoil(coil, view, blockIndex);
    }
    bool isActive() const override { return true; }
    bool providesCircuitCoupling() const override { return true; }
    // Makes addLinearSystemContribution register the coil with the time-harmonic model instead of
    // the transient one.
    bool isHarmonic() const override { return true; }
    std::string_view kind() const override { return "HarmonicStrandedVoltageCoil"; }

private:
    CoilExcitationVoltage& excitation;
};

/// A current-driven solid coil at one frequency: the block's unknowns y are the terminal voltage's
/// correction divided by ω.
class HarmonicSolidCurrentCoil : public CoilSpecification::UpdaterTrait {
public:
    explicit HarmonicSolidCurrentCoil(CoilExcitationCurrent& excitation) : excitation(excitation) {}
    std::pair<double, double> recover(fem::Vector const& x, double factor) const override {
        Simulation* simulation = Simulation::currentOrNull();
        // The frequency is read at each call, not kept from construction, so the scaling follows
        // the model's present value. The model is required here: the pointer is used without a
        // null test.
        double const f = simulation->getModelManager()->has<TimeHarmonicMagneticModel>(true)->getFrequency();
        // Multiplying by ω = 2πf undoes the scaling of the unknown. At f = 50, y = (0.01, 0) gives
        // a voltage correction of about 3.14; with factor 0.5 the stored voltage rises by about
        // 1.57, while the first returned value is still the full correction squared, about 9.87.
        std::complex<double> const d = 6.283185307179586 * f * phasor(x);
        std::complex<double> const updated = value_phasor(excitation.getVoltage()) + d * factor;
        excitation.setVoltage(Value::NewComplex(updated.real(), updated.imag()));
        return {std::norm(d), std::norm(updated)};
    }
    std::vector<BlockInfo> size(std::string_view coilName) const override {
        return {BlockInfo{fmt::format("Harmonic Solid Current Coil - Real and Imag ({})", coilName), 2,
                          BlockInfo::Auxiliary}};
    }
    std::shared_ptr<BlockSubMatrix> contribution(CoilSpecification const& coil, BlockSystemView const& view,
                                                 int blockIndex) const override {
        return LinearSystemContributions::contributeHarmonicSolidCurrentCoil(coil, view, blockIndex);
    }
    bool isActive() const override { return true; }
    bool providesCircuitCoupling() const override { return true; }
    bool isHarmonic() const override { return true; }
    std::string_view kind() const override { return "HarmonicSolidCurrentCoil"; }

private:
    CoilExcitationCurrent& excitation;
};

/// A voltage-driven stranded coil: the coil current is the block's unknown. Under a steady runner the
/// circuit is the resistive balance alone and needs no block: the coil model sets I = U/R before each
/// solve.
class StrandedVoltageCoil : public CoilSpecification::UpdaterTrait {
public:
    // The runner kind is fixed at construction; a switch between steady and unsteady running needs
    // a new updater from configureCircuit.
    StrandedVoltageCoil(CoilExcitationVoltage& excitation, bool unsteady)
        : excitation(excitation), unsteady(unsteady) {}
    // The scalar form of the same update: a current of 2 with x[0] = 1 and factor 0.5 becomes 2.5,
    // and the result is (1, 6.25).
    std::pair<double, double> recover(fem::Vector const& x, double factor) const override {
        double const current = excitation.getCurrent().Scalar();
        double const updated = current + factor * x[0];
        excitation.setCurrent(Value(updated));
        return {x[0] * x[0], updated * updated};
    }
    std::vector<BlockInfo> size(std::string_view coilName) const override {
        return {BlockInfo{fmt::format("Stranded Voltage Coil ({})", coilName), 1, BlockInfo::Auxiliary}};
    }
    std::shared_ptr<BlockSubMatrix> contribution(CoilSpecification const& coil, BlockSystemView const& view,
                                                 int blockIndex) const override {
        return LinearSystemContributions::contributeStrandedVoltageCoil(coil, view, blockIndex);
    }
    // Under a steady runner the updater is still chosen but takes no part in the block system.
    bool isActive() const override { return unsteady; }
    // Independent of isActive: a resistive coil in a steady run still reports circuit coupling
    // although it adds no unknown.
    bool providesCircuitCoupling() const override { return true; }
    std::string_view kind() const override {
        return unsteady ? "StrandedVoltageCoil" : "StrandedVoltageCoil (resistive)";
    }

private:
    CoilExcitationVoltage& excitation; // owned by the coil, which owns this updater
    bool unsteady;
};

/// A current-driven solid coil with a circuit: the coil voltage is the block's unknown.
class SolidCurrentCoil : public CoilSpecification::UpdaterTrait {
public:
    explicit SolidCurrentCoil(CoilExcitationCurrent& excitation) : excitation(excitation) {}
    // Here the current is prescribed by the excitation, so the correction goes to the voltage kept
    // beside it.
    std::pair<double, double> recover(fem::Vector const& x, double factor) const override {
        double const voltage = excitation.getVoltage().Scalar();
        double const updated = voltage + factor * x[0];
        excitation.setVoltage(Value(updated));
        return {x[0] * x[0], updated * updated};
    }
    std::vector<BlockInfo> size(std::string_view coilName) const override {
        return {BlockInfo{fmt::format("Solid Current Coil ({})", coilName), 1, BlockInfo::Auxiliary}};
    }
    std::shared_ptr<BlockSubMatrix> contribution(CoilSpecification const& coil, BlockSystemView const& view,
                                                 int blockIndex) const override {
        return LinearSystemContributions::contributeSolidCurrentCoil(coil, view, blockIndex);
    }
    bool isActive() const override { return true; }
    bool providesCircuitCoupling() const override { return true; }
    std::string_view kind() const override { return "SolidCurrentCoil"; }

private:
    CoilExcitationCurrent& excitation;
};

/// A voltage-driven solid coil behind a series resistance R: the block's unknown is the correction of its
/// terminal voltage V = U − R·I, kept as the current I = (U − V)/R in the excitation. Without a series
/// resistance the coil sees U itself and needs no block.
class SolidVoltageCoil : public CoilSpecification::UpdaterTrait {
public:
    // The harmonic flag sets the block size, the kind of contribution and the way recover reads
    // the correction. These three must agree, which is why one fixed flag drives them all.
    SolidVoltageCoil(CoilExcitationVoltage& excitation, bool harmonic)
        : excitation(excitation), harmonic(harmonic) {}
    std::pair<double, double> recover(fem::Vector const& x, double factor) const override {
        double const R = excitation.getResistance();
        if (harmonic) {
            Simulation* simulation = Simulation::currentOrNull();
            double const f =
                simulation->getModelManager()->has<TimeHarmonicMagneticModel>(true)->getFrequency();
            // As in HarmonicSolidCurrentCoil, the unknown is the voltage correction divided by ω
            // and is scaled back before use.
            std::complex<double> const d = 6.283185307179586 * f * phasor(x);
            std::complex<double> const updated = value_phasor(excitation.getCurrent()) - d * (factor / R);
            excitation.setCurrent(Value::NewComplex(updated.real(), updated.imag()));
            std::complex<double> const V = value_phasor(excitation.getVoltage()) - R * updated;
            return {std::norm(d), std::norm(V)};
        }
        double const updated = excitation.getCurrent().Scalar() - factor * x[0] / R;
        excitation.setCurrent(Value(updated));
        double const V = excitation.getVoltage().Scalar() - R * updated;
        return {x[0] * x[0], V * V};
    }
    std::vector<BlockInfo> size(std::string_view coilName) const override {
        if (harmonic)
            return {BlockInfo{fmt::format("Harmonic Solid Voltage Coil - Real and Imag ({})", coilName), 2,
                              BlockInfo::Auxiliary}};
        return {BlockInfo{fmt::format("Solid Voltage Coil ({})", coilName), 1, BlockInfo::Auxiliary}};
    }
    std::shared_ptr<BlockSubMatrix> contribution(CoilSpecification const& coil, BlockSystemView const& view,
                                                 int blockIndex) const override {
        return harmonic
                   ? LinearSystemContributions::contributeHarmonicSolidVoltageCoil(coil, view, blockIndex)
                   : LinearSystemContributions::contributeSolidVoltageCoil(coil, view, blockIndex);
    }
    /// Only behind a series resistance (a negative or non-finite one is refused by the block itself).
    bool isActive() const override {
        // Read at every call, so setting or removing the series resistance switches the block on
        // or off without choosing a new updater. A NaN compares unequal to zero and keeps the coil
        // active, so it reaches the block's own refusal instead of silently dropping the circuit.
        double const R = excitation.getResistance();
        return !(R == 0.0);
    }
    bool providesCircuitCoupling() const override { return true; }
    bool isHarmonic() const override { return harmonic; }
    std::string_view kind() const override {
        return harmonic ? "HarmonicSolidVoltageCoil" : "SolidVoltageCoil";
    }

private:
    CoilExcitationVoltage& excitation;
    bool harmonic;
};

// Stands for a coil that adds no circuit unknown. It reports itself inactive and throws on every
// request for block data, so a caller that skips the isActive() test gets an error instead of an
// empty block. It inherits false for both circuit coupling and isHarmonic.
class NullUpdate : public CoilSpecification::UpdaterTrait {
public:
    std::pair<double, double> recover(fem::Vector const&, double) const override {
        throw std::runtime_error("NullUpdate::recover() called");
    }
    std::vector<BlockInfo> size(std::string_view) const override {
        throw std::runtime_error("NullUpdate::size() called");
    }
    std::shared_ptr<BlockSubMatrix> contribution(CoilSpecification const&, BlockSystemView const&,
                                                 int) const override {
        throw std::runtime_error("NullUpdate::contribution() called");
    }
    bool isActive() const override { return false; }
    std::string_view kind() const override { return "NullUpdate"; }
};

// Picks the updater by successive tests whose order matters: stranded coils are settled first,
// then the T-Ω case, then voltage-driven solids, then the remaining harmonic solids. What reaches
// the end can only be a transient, non-harmonic case. Any combination without a match gets
// NullUpdate, so the result is never null.
std::shared_ptr<CoilSpecification::UpdaterTrait> chooseUpdater(CoilType const* type,
                                                               CoilExcitation* excitation) {
    bool const transient = transientModel() != nullptr;
    bool const harmonic = harmonicModel() != nullptr;
    bool const unsteady = unsteadyRunner();
    if (dynamic_cast<CoilTypeStranded const*>(type)) {
        auto* voltage = dynamic_cast<CoilExcitationVoltage*>(excitation);
        // The transient model is tested first and takes the coil if both magnetic models exist.
        // The runner does not decide the class here, only whether the updater is active.
        if (voltage && transient) return std::make_shared<StrandedVoltageCoil>(*voltage, unsteady);
        if (voltage && harmonic) return std::make_shared<HarmonicStrandedVoltageCoil>(*voltage);
        // Reached by a stranded coil whose current is prescribed, which leaves no circuit quantity
        // to solve for, and by a voltage-driven one when neither magnetic model is present.
        return std::make_shared<NullUpdate>();
    }
    // Null for a type that is neither stranded nor solid; the tests below include solid, so such a
    // coil ends with NullUpdate.
    auto const* solid = dynamic_cast<CoilTypeSolid const*>(type);
    // In the T-Ω formulation of the transient model a solid conductor's circuit is a row of the field's own
    // eddy-current solve (a voltage drive) or no row at all (a current drive): no block of its own.
    if (auto const magnetic = transientModel();
        solid && magnetic && !harmonic && magnetic->getFormulation() == Common::Formulation::TOmega)
        return std::make_shared<NullUpdate>();
    // Handled before the drive method is looked at, so that setting has no influence on a
    // voltage-driven solid coil. Whether a series resistance exists is not tested either;
    // SolidVoltageCoil::isActive() decides that later.
    if (auto* voltage = dynamic_cast<CoilExcitationVoltage*>(excitation); solid && voltage) {
        // For solid coils the harmonic model takes precedence, and the runner is not consulted.
        if (harmonic) return std::make_shared<SolidVoltageCoil>(*voltage, true);
        if (transient && unsteady) return std::make_shared<SolidVoltageCoil>(*voltage, false);
        return std::make_shared<NullUpdate>();
    }
    // Returns in every case, so no solid coil goes on to the transient tests while a harmonic
    // model is present. Only a current drive with the Circuit method gets a block.
    if (solid && harmonic) {
        auto* current = dynamic_cast<CoilExcitationCurrent*>(excitation);
        if (current && solid->getDriveMethod() == CoilTypeSolid::DriveMethod::Circuit)
            return std::make_shared<HarmonicSolidCurrentCoil>(*current);
        return std::make_shared<NullUpdate>();
    }
    // A current-driven solid coil needs an unsteady run for its voltage unknown; the Source drive
    // method opts out of the circuit.
    if (!solid || !transient || !unsteady || solid->getDriveMethod() == CoilTypeSolid::DriveMethod::Source)
        return std::make_shared<NullUpdate>();
    if (auto* current = dynamic_cast<CoilExcitationCurrent*>(excitation))
        return std::make_shared<SolidCurrentCoil>(*current);
    return std::make_shared<NullUpdate>();
}

// Returns the pointer it checked, so the constructor can test each part inside its initialiser
// list, before the member is set. The restoring constructor uses it for the check alone.
template <class T>
std::shared_ptr<T> requiredPart(std::shared_ptr<T> part, std::string_view coil, std::string_view key) {
    if (!part)
        throw std::invalid_argument(
            fmt::format("CoilSpecification '{}': \"{}\" must be given (got none).", coil, key));
    return part;
}

} // namespace

// The messages use this->name because the parameter has already been moved from; this works only
// while name is declared before topology, type and excitation in the class, since members are
// initialised in declaration order. The updater starts as NullUpdate and not as null because the
// methods below dereference it without a test.
CoilSpecification::CoilSpecification(std::string name, Marker marker, std::shared_ptr<CoilTopology> topology,
                                     std::shared_ptr<CoilType> type,
                                     std::shared_ptr<CoilExcitation> excitation, Marker reverseDirection)
    : ConfigureAfterRestoreTrait(*this), name(std::move(name)), marker(std::move(marker)),
      topology(requiredPart(std::move(topology), this->name, "Topology")),
      type(requiredPart(std::move(type), this->name, "Type")),
      excitation(requiredPart(std::move(excitation), this->name, "Excitation")),
      reverseDirection(std::move(reverseDirection)), updater(std::make_shared<NullUpdate>()) {
    if (this->name.empty()) throw std::invalid_argument("CoilSpecification: \"Name\" must not be empty.");
    if (this->marker.getWhere() != Where::Volume)
        throw std::invalid_argument(fmt::format(
            "CoilSpecification '{}': \"Marker\" must select volumes (the coil's conductor region).",
            this->name));
}

// load() runs first so that the messages of requiredPart can name the coil. The circuit is not
// chosen here: that needs the models and runner of the simulation, and is left to
// configureAfterRestore.
CoilSpecification::CoilSpecification(Properties const& properties)
    : ConfigureAfterRestoreTrait(*this), updater(std::make_shared<NullUpdate>()) {
    load(properties);
    Serialization::restore(properties, topology, "Topology");
    Serialization::restore(properties, excitation, "Excitation");
    Serialization::restore(properties, type, "Type");
    requiredPart(topology, name, "Topology");
    requiredPart(type, name, "Type");
    requiredPart(excitation, name, "Excitation");
}

CoilSpecification::~CoilSpecification() = default;

// Reads and checks everything in local variables before touching a member, so a missing name or a
// wrong marker throws and leaves the coil as it was. Topology, type and excitation are not
// reloaded here; the restoring constructor does that.
void CoilSpecification::load(Properties const& properties) {
    std::string restoredName;
    Marker restoredMarker;
    Marker restoredReverse;
    properties.load(restoredName, "Name");
    properties.load(restoredMarker, "Marker");
    properties.load(restoredReverse, "ReverseDirection");
    if (restoredName.empty()) throw std::invalid_argument("CoilSpecification: \"Name\" must not be empty.");
    if (restoredMarker.getWhere() != Where::Volume)
        throw std::invalid_argument(fmt::format(
            "CoilSpecification '{}': \"Marker\" must select volumes (the coil's conductor region).",
            restoredName));
    // From here on nothing is checked any more; the three members change together.
    name = std::move(restoredName);
    marker = std::move(restoredMarker);
    reverseDirection = std::move(restoredReverse);
}

// Neither the updater nor the group ids are written. The updater is derived from the simulation
// and chosen again after a restore.
void CoilSpecification::save(Properties& properties) const {
    properties.save("Name", name);
    properties.save("Marker", marker);
    properties.save("ReverseDirection", reverseDirection);
    // An absent part is written as an explicit JSON null, so its key is present in the output
    // either way.
    auto saveChild = [&](std::string_view key, SerializationTrait const* child) {
        if (child)
            properties.save(key, *child);
        else
            properties.save(key, nlohmann::json(nullptr));
    };
    saveChild("Topology", topology.get());
    saveChild("Type", type.get());
    saveChild("Excitation", excitation.get());
}

void CoilSpecification::reset() {
    if (excitation) excitation->reset();
}

bool CoilSpecification::providesCircuitCoupling() const {
    return updater->providesCircuitCoupling();
}

// Throws while the updater is NullUpdate, so isActive() has to be asked first; the same holds for
// setSubMatrices and recover.
std::vector<BlockInfo> CoilSpecification::getBlockInfos() const {
    return updater->size(name);
}

std::vector<std::shared_ptr<BlockSubMatrix>>
CoilSpecification::setSubMatrices(BlockSystemView const& view, std::vector<int> const& indices) const {
    if (indices.empty())
        throw std::invalid_argument(fmt::format("CoilSpecification '{}': no block index given.", name));
    // The first index is enough because each updater that has a block describes exactly one in
    // size().
    return {updater->contribution(*this, view, indices.front())};
}

// Passes on only the coil's own block of the solution. The indices must be those assigned for the
// block from getBlockInfos, otherwise another contributor's correction would be added to this
// circuit.
std::pair<double, double> CoilSpecification::recover(fem::BlockVector const& solution,
                                                     std::vector<int> const& indices, double factor) const {
    if (indices.empty())
        throw std::invalid_argument(fmt::format("CoilSpecification '{}': no block index given.", name));
    return updater->recover(solution.GetBlock(indices.front()), factor);
}

bool CoilSpecification::isActive() const {
    return updater->isActive();
}

// The updater must be replaced before registration, because addLinearSystemContribution asks the
// new one which model the coil belongs to.
void CoilSpecification::configureCircuit() {
    updater = chooseUpdater(type.get(), excitation.get());
    addLinearSystemContribution();
}

void CoilSpecification::configureAfterRestore() {
    configureCircuit();
}

void CoilSpecification::addLinearSystemContribution() {
    // weak_from_this() gives an empty pointer for a coil not owned by a shared_ptr, where
    // shared_from_this() would throw. A coil configured that early keeps its updater but is
    // registered nowhere until this is called again.
    auto self = weak_from_this().lock();
    if (!self) return; // not held by a coil model (yet)
    // A coil with NullUpdate counts as non-harmonic and is offered to the transient model, where
    // isActive() reports that it has no block. If the matching model is absent, nothing is
    // registered.
    if (updater->isHarmonic()) {
        if (auto model = harmonicModel()) model->registerLinearSystemContribution(self);
    } else if (auto model = transientModel()) {
        model->registerLinearSystemContribution(self);
    }
}

} // namespace ostrel::Electromagnetics::ExcitationCoil
