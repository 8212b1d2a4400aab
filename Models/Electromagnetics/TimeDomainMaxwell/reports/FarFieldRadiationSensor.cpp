/*
 * Turns field samples taken on a Huygens surface during a transient run into far-field grids, one
 * per frequency. The constructor fixes the frequencies and angles; the surface itself is built on
 * first use by evaluate(), which caches the basis values at the surface points and feeds n × E and
 * n × H into two running Fourier transforms. Sampling just marks the grids as out of date, and the
 * costly surface integral runs when a getter next asks for a result. getEfar() and
 * getRadiationPattern() check the index, then that the samples still match the model, then
 * transform.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/reports/FarFieldRadiationSensor.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/Electromagnetics/Common/FarFieldSweep.hpp"
#include "Models/Electromagnetics/Common/StrattonChu.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/ElectromagneticState.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Numerics/Math/Sequence.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace ostrel::Electromagnetics::TimeDomainMaxwell {

namespace {

bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<FarFieldRadiationSensor>(FarFieldRadiationSensor::className);

std::string sensorName(std::string const& name) {
    return fmt::format("FarFieldRadiationSensor \"{}\"", name);
}

// Start, stop and step are converted together, so the sweep and the grids built from it are in
// radians: a step of 90 degrees is passed on as about 1.5708.
std::vector<double> angles(std::string const& name, char const* what, double start, double stop, double step,
                           char const* prefix) {
    constexpr double pi = 3.141592653589793;
    return Common::far_field_sweep(sensorName(name), what, start * pi / 180.0, stop * pi / 180.0,
                                   step * pi / 180.0, prefix, Common::maxFarFieldDirections,
                                   Common::sweepInDegrees);
}

std::vector<double> sweptFrequencies(std::string const& name, double start, double stop, double step) {
    std::vector<double> f = Common::far_field_sweep(
        sensorName(name), "frequency", start, stop, step,
        "FarFieldRadiationSensor frequency:", Common::maxFarFieldFrequencies, Common::SweepUnit{1.0, " Hz"});
    // The emptiness test has to come before front() is read. It also guarantees at least one grid,
    // which save() and the angle getters rely on when they read grids.front().
    if (f.empty())
        throw ApplicationException("FarFieldRadiationSensor \"{}\": the frequency sweep is empty.", name);
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (!(f.front() > 0.0))
        throw ApplicationException(
            "FarFieldRadiationSensor \"{}\": every frequency must be > 0, got {:.6g} Hz.", name, f.front());
    return f;
}

// The product n × v, in that order; swapping the arguments flips the sign. For n = (0,0,1) and v =
// (1,0,0) it gives (0,1,0).
FixedVector cross(fem::Vector const& n, fem::Vector const& v) {
    return FixedVector(n(1) * v(2) - n(2) * v(1), n(2) * v(0) - n(0) * v(2), n(0) * v(1) - n(1) * v(0));
}

} // namespace

// The initialiser of frequencies reads the member name, not the moved-from parameter name_. That
// works because name is declared before frequencies in the class, and members are initialised in
// declaration order.
FarFieldRadiationSensor::FarFieldRadiationSensor(std::string name_, Marker marker_, double frequencyStart,
                                                 double frequencyStop, double frequencyStep,
                                                 double polarStart, double polarStop, double polarStep,
                                                 double azimuthalStart, double azimuthalStop,
                                                 double azimuthalStep, std::optional<Marker> imagePlane)
    : SerializableObject(className), name(std::move(name_)), marker(std::move(marker_)),
      imagePlaneMarker(std::move(imagePlane)),
      frequencies(sweptFrequencies(name, frequencyStart, frequencyStop, frequencyStep)) {
    auto polar =
        angles(name, "polar angle", polarStart, polarStop, polarStep, "FarFieldRadiationSensor polar angle:");
    auto azimuthal = angles(name, "azimuthal angle", azimuthalStart, azimuthalStop, azimuthalStep,
                            "FarFieldRadiationSensor azimuthal angle:");
    // Checked before the grids are allocated, since the storage grows with the product of the
    // three counts: 10 frequencies with 181 polar and 361 azimuthal angles already need 653,410
    // complex vectors.
    Common::require_far_field_size(sensorName(name), frequencies.size(), polar.size(), azimuthal.size());
    // One prototype grid is copied per frequency, so the grids share the same angles and grids[i]
    // belongs to frequencies[i].
    grids.assign(frequencies.size(),
                 Common::AngularGrid<ComplexFixedVector>(std::move(polar), std::move(azimuthal)));
}

FarFieldRadiationSensor::FarFieldRadiationSensor(Properties const& properties)
    : SerializableObject(className, properties) {
    // Loaded ahead of the throw so that the message can name the sensor.
    properties.load(name, "Name");
    throw ApplicationException(
        "FarFieldRadiationSensor \"{}\": cannot be restored from a checkpoint. The running Fourier transform "
        "accumulates over the whole run and is not serialized, so a continued run would report the transform "
        "of the post-restart window only. Run the far field from t = 0, or drop the sensor from the "
        "continuation.",
        name);
}

HuygensSurface& FarFieldRadiationSensor::buildSurface() const {
    // Built once and then kept together with its transforms. If the construction throws, the
    // optional stays empty and the next call tries again.
    if (!surface) surface.emplace(name, marker, frequencies, imagePlaneMarker);
    return *surface;
}

void FarFieldRadiationSensor::evaluate(double t) const {
    // A NaN time would compare false in the restart test below and so be accumulated as if it were
    // an ordinary sample.
    if (!std::isfinite(t))
        throw ApplicationException("FarFieldRadiationSensor \"{}\": the sample time must be finite, got {}.",
                                   name, t);
    ModelManager const* manager = Simulation::current(sensorName(name)).getModelManager();
    auto const model = manager->has<TimeDomainMaxwellModel>(false);
    if (!model)
        throw ApplicationException("{}: the simulation holds no TimeDomainMaxwellModel; add the model before "
                                   "evaluating the sensor.",
                                   sensorName(name));
    // On the first call this walks the mesh and refuses an uninitialised model by itself; the test
    // of the space below covers later calls, when the surface already exists.
    HuygensSurface& s = buildSurface();
    fem::FiniteElementSpace const* space = model->getFESpaceComponent();
    if (!space)
        throw ApplicationException("FarFieldRadiationSensor \"{}\": the time-domain Maxwell model is not "
                                   "initialised, so there is no "
                                   "field to sample.",
                                   name);
    // After an edit the field describes settings the model no longer has (a run initialises the model
    // again first, and its initial field is then a sample of the present settings).
    if (manager->holdsEditedModel()) model->requireSolution();
    // Held weakly, so the sensor does not keep the model alive; requireCurrentSamples() uses it to
    // tell whether the samples still belong to the simulation's model.
    sampledModel = model;

    // A sample before the previous one belongs to a new run: the old accumulation ends here.
    if (s.electricTransform.hasPrevious && t < s.electricTransform.previousTime) {
        // Both transforms are replaced together, because the restart test looks at the electric
        // one alone. The surface and the cached basis stay. A sample at exactly the previous time
        // does not restart anything.
        s.electricTransform = Common::RunningFourierTransform(frequencies, s.geometry.points.size());
        s.magneticTransform = Common::RunningFourierTransform(frequencies, s.geometry.points.size());
        Logger::log(
            Verbosity::INFO,
            "FarFieldRadiationSensor \"{}\": the sample at t = {:.6g} s precedes the previous one; the "
            "running transforms start again from it.",
            name, t);
    }

    auto const& points = s.geometry.points;
    // A built table has one offset more than there are points, so the empty initial table fails
    // this test even on a process that holds no surface points, where the finished table is just
    // {0}. Two points with four degrees of freedom each give offsets 0, 4, 8.
    if (basisOffsets.size() != points.size() + 1) {
        fem::Mesh& mesh = *space->GetMesh();
        basisValues.clear();
        basisDofs.clear();
        basisOffsets.assign(1, 0);
        fem::Array<int> dofs;
        fem::Vector shape;
        for (auto const& p : points) {
            fem::ElementTransformation* T = mesh.GetElementTransformation(p.element);
            // The reference point must be set before CalcPhysShape(), which evaluates the basis at
            // the transformation's current point. It is expressed in the coordinates of p.element,
            // the element that walk() chose for sampling.
            T->SetIntPoint(&p.referencePoint);
            fem::FiniteElement const* fe = space->GetFE(p.element);
            shape.SetSize(fe->GetDof());
            fe->CalcPhysShape(*T, shape);
            space->GetElementDofs(p.element, dofs);
            for (int i = 0; i < dofs.Size(); ++i) {
                basisValues.push_back(shape(i));
                basisDofs.push_back(dofs[i]);
            }
            basisOffsets.push_back(basisValues.size());
        }
    }
    GfElectromagneticFields const& fields = model->getFields();
    // Slots 0 to 2 are the electric components and 3 to 5 the magnetic ones. They are indexed with
    // the same degrees of freedom, so one pass over a point's basis entries interpolates all six.
    double const* component[6];
    for (int m = 0; m < 3; ++m) {
        component[m] = fields.electric(m).GetData();
        component[3 + m] = fields.magnetic(m).GetData();
    }
    fem::Vector e(3), h(3);
    for (std::size_t k = 0; k < points.size(); ++k) {
        double v[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        for (std::size_t i = basisOffsets[k]; i < basisOffsets[k + 1]; ++i) {
            double const phi = basisValues[i];
            int const dof = basisDofs[i];
            for (int m = 0; m < 6; ++m)
                v[m] += phi * component[m][dof];
        }
        for (int m = 0; m < 3; ++m) {
            e(m) = v[m];
            h(m) = v[3 + m];
        }
        // The cross product drops the field component along the normal, leaving the tangential
        // traces that the surface integral takes. The normal is the one walk() turned outward, so
        // the sign of both traces depends on it.
        s.electricSamples[k] = cross(points[k].normal, e);
        s.magneticSamples[k] = cross(points[k].normal, h);
    }
    // Both transforms receive the same time, which lets the restart test and the sampling check
    // read the electric one for both.
    s.electricTransform.accumulate(t, s.electricSamples);
    s.magneticTransform.accumulate(t, s.magneticSamples);
    // Called after the accumulation so that the interval ending at this sample is taken into
    // account.
    warnIfUndersampled();
    pending = true;
}

// Compares the highest frequency with half the sampling rate of the widest gap so far. A gap of
// 1e-10 s reaches 5e9 Hz, so a request for 6e9 Hz warns. While no positive interval exists the
// method returns early, which also avoids dividing by zero. The warned flag is not cleared when a
// run restarts, so a sensor warns at most once.
void FarFieldRadiationSensor::warnIfUndersampled() const {
    HuygensSurface const& s = buildSurface();
    double const interval = s.electricTransform.largestInterval;
    if (warned || !(interval > 0.0)) return;
    double const highest = s.electricTransform.frequencies.back();
    double const nyquist = 0.5 / interval;
    if (highest > nyquist) {
        warned = true;
        Logger::log(
            Verbosity::WARNING,
            "FarFieldRadiationSensor \"{}\": sampled every {:.4g} s, which reaches only {:.6g} Hz, but "
            "{:.6g} Hz was requested. Register the sensor on more frequent events.",
            name, interval, nyquist, highest);
    }
}

void FarFieldRadiationSensor::checkFrequencyIndex(std::size_t index) const {
    if (index >= frequencies.size())
        throw ApplicationException("FarFieldRadiationSensor \"{}\": frequency index {} is out of range - the "
                                   "sensor transforms at {} "
                                   "frequencies.",
                                   name, index, frequencies.size());
}

// Does nothing when the sampled model has been destroyed, when there is no current simulation, or
// when the simulation holds a different model. Results therefore stay readable after the
// simulation is gone.
void FarFieldRadiationSensor::requireCurrentSamples() const {
    auto const model = sampledModel.lock();
    Simulation const* simulation = Simulation::currentOrNull();
    ModelManager const* manager = simulation ? simulation->getModelManager() : nullptr;
    if (model && manager && manager->holds(*model) && manager->holdsEditedModel()) model->requireSolution();
}

// Several getters called between two samples share one transform.
void FarFieldRadiationSensor::transformIfPending() const {
    if (pending) transform();
}

void FarFieldRadiationSensor::transform() const {
    pending = false;
    HuygensSurface const& s = buildSurface();
    auto const& points = s.geometry.points;
    auto const& plane = s.geometry.imagePlane;
    for (std::size_t i = 0; i < frequencies.size(); ++i) {
        // Wavenumber 2πf/c in rad/m; 1 GHz gives about 20.96.
        double const k = frequencies[i] * 6.283185307179586 / Common::farFieldSpeedOfLight;
        auto const& electricPhasors = s.electricTransform.phasors[i];
        auto const& magneticPhasors = s.magneticTransform.phasors[i];
        auto& grid = grids[i];
        std::vector<double> const& thetas = grid.getX();
        std::vector<double> const& phis = grid.getY();
        for (std::size_t p = 0; p < thetas.size(); ++p)
            for (std::size_t a = 0; a < phis.size(); ++a) {
                // Unit vector with the polar angle measured from z and the azimuth from x: a polar
                // angle of 90 degrees with azimuth 0 points along x.
                FixedVector const direction(std::sin(thetas[p]) * std::cos(phis[a]),
                                            std::sin(thetas[p]) * std::sin(phis[a]), std::cos(thetas[p]));
                ComplexFixedVector sum;
                for (std::size_t j = 0; j < points.size(); ++j) {
                    ComplexFixedVector term =
                        Common::stratton_chu_integrand(direction, points[j].position, electricPhasors[j],
                                                       magneticPhasors[j], k, Common::farFieldImpedance);
                    // The plane is replaced by a mirrored copy of the surface. The n × E phasor is
                    // reflected as it is, whereas n × H is reflected and negated, because the
                    // image of an electric current in a perfect conductor reverses its tangential
                    // part and keeps its normal part. With the plane normal along z, (1,0,2)
                    // reflects to (1,0,−2) and enters as (−1,0,2).
                    if (plane) {
                        ComplexFixedVector const mirroredH = plane->mirror(magneticPhasors[j]);
                        ComplexFixedVector const image = Common::stratton_chu_integrand(
                            direction, plane->imageOfPosition(points[j].position),
                            plane->mirror(electricPhasors[j]),
                            ComplexFixedVector(-mirroredH[0], -mirroredH[1], -mirroredH[2]), k,
                            Common::farFieldImpedance);
                        for (int m = 0; m < 3; ++m)
                            term[m] += image[m];
                    }
                    // The weight is applied after the image has been added, since a reflection
                    // preserves area and both points carry the same weight.
                    for (int m = 0; m < 3; ++m)
                        sum[m] += points[j].weight * term[m];
                }
                grid(p, a) = sum;
            }
    }
    // Until this step each grid holds the sums over the surface points of this process alone.
    for (auto& grid : grids)
        grid.collect();
}

// The index is tested first, so a bad one throws before any transform starts. The returned
// reference points into the sensor: a transform after later samples overwrites the same grid in
// place, so copy it to keep a snapshot.
Common::AngularGrid<ComplexFixedVector> const& FarFieldRadiationSensor::getEfar(std::size_t index) const {
    checkFrequencyIndex(index);
    requireCurrentSamples();
    transformIfPending();
    return grids[index];
}

Common::AngularGrid<double> FarFieldRadiationSensor::getRadiationPattern(std::size_t index) const {
    checkFrequencyIndex(index);
    requireCurrentSamples();
    transformIfPending();
    return Common::radiation_pattern(grids[index]);
}

// The angles can be taken from the first grid because the grids were copied from one prototype.
// They are written in radians although the constructor takes degrees.
void FarFieldRadiationSensor::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
    if (imagePlaneMarker)
        properties.save("ImagePlaneMarker", *imagePlaneMarker);
    else
        properties.save("ImagePlaneMarker", nlohmann::json());
    properties.save("Frequencies", frequencies);
    properties.save("Thetas", grids.front().getX());
    properties.save("Phis", grids.front().getY());
}

} // namespace ostrel::Electromagnetics::TimeDomainMaxwell
