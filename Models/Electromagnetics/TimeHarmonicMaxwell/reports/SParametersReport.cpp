#include "Models/Electromagnetics/TimeHarmonicMaxwell/reports/SParametersReport.hpp"

#include "Base/Types/FixedMatrix.hpp"
#include "Base/Types/Value.hpp"
#include "Core/Common/ApplicationException.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Fem/fem/intrules.hpp"
#include "Models/Electromagnetics/Common/ComplexMaterialEngines.hpp"
#include "Models/Electromagnetics/Common/Ports/WaveguidePort.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/WaveguidePortConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/materials/TimeHarmonicMaxwellMaterialTrait.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <sstream>
#include <vector>

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

namespace {
using cplx = std::complex<double>;

bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<SParametersReport>(SParametersReport::className);

/// ∫ u_t·ν̃ v_t (no conjugation) over a surface mesh of two complex fields of its H(curl) space, whose
/// values on a surface element are tangential already; ν̃ is the reluctivity in the port's frame
/// (Common::port_frame_reluctivity), the weight under which the modes of a port are orthogonal.
cplx overlap(fem::ComplexGridFunction const& u, fem::ComplexGridFunction const& v,
             fem::MatrixCoefficient& nu) {
    fem::FiniteElementSpace const& space = *u.real().FESpace();
    fem::Mesh* mesh = space.GetMesh();
    fem::IsoparametricTransformation T;
    fem::Vector ur, ui, vr, vi;
    fem::DenseMatrix N;
    cplx total = 0.0;
    for (int e = 0; e < mesh->GetNE(); ++e) {
        mesh->GetElementTransformation(e, &T);
        fem::IntegrationRule const& ir =
            fem::IntRules.Get(space.GetFE(e)->GetGeomType(), 2 * space.GetFE(e)->GetOrder() + 2);
        for (int q = 0; q < ir.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = ir.IntPoint(q);
            T.SetIntPoint(&ip);
            u.real().GetVectorValue(T, ip, ur);
            u.imag().GetVectorValue(T, ip, ui);
            v.real().GetVectorValue(T, ip, vr);
            v.imag().GetVectorValue(T, ip, vi);
            nu.Eval(N, T, ip);
            double n[3];
            Common::surface_unit_normal(T, n);
            Common::port_frame_reluctivity(N, n);
            cplx sum = 0.0;
            for (int i = 0; i < ur.Size() && i < 3; ++i) {
                cplx nv = 0.0;
                for (int j = 0; j < vr.Size() && j < 3; ++j)
                    nv += N(i, j) * cplx(vr(j), vi(j));
                sum += cplx(ur(i), ui(i)) * nv;
            }
            total += sum * (ip.weight * std::fabs(T.Weight()));
        }
    }
    return total;
}

/// ∫ |u|² over a surface mesh, u a complex field of its H(curl) space.
double normSquared(fem::ComplexGridFunction const& u) {
    fem::FiniteElementSpace const& space = *u.real().FESpace();
    fem::Mesh* mesh = space.GetMesh();
    fem::IsoparametricTransformation T;
    fem::Vector ur, ui;
    double total = 0.0;
    for (int e = 0; e < mesh->GetNE(); ++e) {
        mesh->GetElementTransformation(e, &T);
        fem::IntegrationRule const& ir =
            fem::IntRules.Get(space.GetFE(e)->GetGeomType(), 2 * space.GetFE(e)->GetOrder() + 2);
        for (int q = 0; q < ir.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = ir.IntPoint(q);
            T.SetIntPoint(&ip);
            u.real().GetVectorValue(T, ip, ur);
            u.imag().GetVectorValue(T, ip, ui);
            total += (ur * ur + ui * ui) * ip.weight * std::fabs(T.Weight());
        }
    }
    return total;
}

/// The simulation's time-harmonic Maxwell model, or an error naming the report.
std::shared_ptr<TimeHarmonicMaxwellModel> reportModel(std::string const& name) {
    auto model = Simulation::current(fmt::format("SParametersReport '{}'", name))
                     .getModelManager()
                     ->has<TimeHarmonicMaxwellModel>(false);
    if (!model)
        throw ApplicationException(
            "SParametersReport '{}': the simulation holds no TimeHarmonicMaxwellModel; "
            "add the model with its ports and run it before evaluating the report.",
            name);
    return model;
}

/// The port surface must be boundary faces of the model's mesh.
void requirePortFaces(std::string const& name, Marker const& marker, fem::Mesh const& mesh) {
    for (int b = 0; b < mesh.GetNBE(); ++b)
        if (marker.contains(mesh.GetBdrAttribute(b))) return;
    std::vector<int> const selected(marker.getAssociatedAttributes().begin(),
                                    marker.getAssociatedAttributes().end());
    std::vector<int> const present(mesh.bdr_attributes.begin(), mesh.bdr_attributes.end());
    throw ApplicationException(
        "SParametersReport '{}': its port marker (boundary attributes [{}]) selects no "
        "boundary face of the mesh, whose boundary attributes are [{}].",
        name, fmt::join(selected, ", "), fmt::join(present, ", "));
}

int readInt(Properties const& properties, char const* key) {
    int value = 0;
    properties.load(value, key);
    return value;
}
} // namespace

SParametersReport::SParametersReport(std::string name_, WaveguideInputPortCondition const& condition,
                                     int nmodes, double shiftDistance)
    : SerializableObject(className), name(std::move(name_)), marker(condition.getMarker()), modes(nmodes),
      inputModeIndex(condition.getModeIndex()), shift(shiftDistance),
      polarization(condition.getPolarization()) {
    check();
}

SParametersReport::SParametersReport(std::string name_, WaveguideOutputPortCondition const& condition,
                                     int nmodes, double shiftDistance)
    : SerializableObject(className), name(std::move(name_)), marker(condition.getMarker()), modes(nmodes),
      inputModeIndex(-1), shift(shiftDistance), polarization(condition.getPolarization()) {
    check();
}

SParametersReport::SParametersReport(Properties const& properties)
    : SerializableObject(className, properties) {
    properties.load(marker, "Marker");
    properties.load(name, "Name");
    modes = readInt(properties, "NumberOfModes");
    inputModeIndex = readInt(properties, "InputModeIndex");
    properties.load(shift, "ShiftDistance");
    if (properties.hasKey("PolarizationDirection") &&
        !properties.getJson().at("PolarizationDirection").is_null()) {
        FixedVector direction;
        properties.load(direction, "PolarizationDirection");
        polarization = direction;
    }
    check();
}

void SParametersReport::check() const {
    if (modes < 1)
        throw ApplicationException("SParametersReport '{}': nmodes must be at least 1, got {}.", name, modes);
    if (inputModeIndex < -1)
        throw ApplicationException(
            "SParametersReport '{}': the input mode index must be -1 (an output port) or "
            "not negative, got {}.",
            name, inputModeIndex);
    if (inputModeIndex >= 0 && modes <= inputModeIndex)
        throw ApplicationException(
            "SParametersReport '{}': nmodes ({}) must exceed the input port's mode index ({})", name, modes,
            inputModeIndex);
    if (!std::isfinite(shift))
        throw ApplicationException("SParametersReport '{}': the shift distance must be finite, got {}.", name,
                                   shift);
}

void SParametersReport::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
    properties.save("NumberOfModes", modes);
    properties.save("InputModeIndex", inputModeIndex);
    properties.save("ShiftDistance", shift);
    if (polarization) properties.save("PolarizationDirection", *polarization);
}

int SParametersReport::checkPortOfModel(TimeHarmonicMaxwellModel const& model) const {
    // The report was made from a port condition (or restored with its marker): the model must hold that
    // port, an input port launching the same mode for an input-port report, an output port otherwise.
    auto sameFaces = [this](Marker const& other) {
        std::vector<int> mine(marker.getAssociatedAttributes().begin(),
                              marker.getAssociatedAttributes().end());
        std::vector<int> theirs(other.getAssociatedAttributes().begin(),
                                other.getAssociatedAttributes().end());
        std::sort(mine.begin(), mine.end());
        std::sort(theirs.begin(), theirs.end());
        mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
        theirs.erase(std::unique(theirs.begin(), theirs.end()), theirs.end());
        return mine == theirs;
    };
    for (auto const& condition : model.getConditions()) {
        if (inputModeIndex >= 0) {
            auto const* input = dynamic_cast<WaveguideInputPortCondition const*>(condition.get());
            if (input && sameFaces(input->getMarker()) && input->getModeIndex() == inputModeIndex)
                return inputModeIndex;
        } else if (auto const* output = dynamic_cast<WaveguideOutputPortCondition const*>(condition.get())) {
            if (sameFaces(output->getMarker())) return output->getModeIndex();
        }
    }
    std::ostringstream faces;
    faces << marker;
    if (inputModeIndex >= 0)
        throw ApplicationException(
            "SParametersReport '{}': the time-harmonic Maxwell model holds no waveguide input port on {} "
            "launching mode {}; add the port the report was made for to the model.",
            name, faces.str(), inputModeIndex);
    throw ApplicationException(
        "SParametersReport '{}': the time-harmonic Maxwell model holds no waveguide output port on {}; add "
        "the port the report was made for to the model.",
        name, faces.str());
}

Value SParametersReport::evaluate() const {
    auto const model = reportModel(name);
    if (!model->getFeSpace() || !model->getElectricField())
        throw ApplicationException(
            "SParametersReport '{}': the time-harmonic Maxwell model is not initialised.", name);
    model->requireSolution();
    requirePortFaces(name, marker, *model->getFeSpace()->GetMesh());
    // β of the launched mode: the model's input port (one at most when the reference plane moves).
    std::vector<WaveguideInputPortCondition const*> inputs;
    for (auto const& condition : model->getConditions())
        if (auto const* input = dynamic_cast<WaveguideInputPortCondition const*>(condition.get()))
            inputs.push_back(input);
    if (shift != 0.0 && inputs.size() > 1)
        throw ApplicationException(
            "SParametersReport '{}': the model has {} input ports; a reference-plane shift "
            "needs exactly one launched mode.",
            name, inputs.size());

    std::string const who = fmt::format("SParametersReport '{}'", name);
    int const own = checkPortOfModel(*model);
    auto const port = solve_model_port(*model, marker, modes, who, polarization);
    auto const nu = std::make_shared<Common::CffComplexMagneticReluctivity::CffEngine>(
        *model, &TimeHarmonicMaxwellMaterialTrait::getReluctivity);

    // The solved field on the port surface.
    fem::ComplexGridFunction const& field = model->getElectricField()->getGridFunction();
    auto const& first = port->getEigenpairs().front();
    FeSpaceHCurl* nd = first.ndSpace.get();
    fem::ComplexGridFunction E(nd);
    fem::SubMesh::Transfer(field.real(), E.real());
    fem::SubMesh::Transfer(field.imag(), E.imag());

    // The part of the port field outside the modes the port absorbs: E_t − Σ a_m e_m over its own mode and
    // the members of its degenerate set (|Re β| within 1 % of the own mode's, the port's rule for a set),
    // whose waves its terms take whole. A reported mode beyond them is reflected by the port, however it
    // propagates: its entry is no wave leaving the port, so its field counts as not carried. (An output
    // port's own mode beyond the reported ones: the reported modes count as carried.)
    std::vector<bool> carried(static_cast<std::size_t>(modes), true);
    if (own < modes) {
        double const reference = std::abs(port->getMode(own)->getPropagationConstant().real());
        for (int m = 0; m < modes; ++m) {
            double const b = std::abs(port->getMode(m)->getPropagationConstant().real());
            carried[static_cast<std::size_t>(m)] = m == own || std::abs(b - reference) < 0.01 * reference;
        }
    }
    fem::ComplexGridFunction rest(nd);
    rest.real() = E.real();
    rest.imag() = E.imag();
    fem::DenseMatrix re(1, modes), im(1, modes);
    std::vector<int> reflected;
    std::vector<cplx> betas(static_cast<std::size_t>(modes));
    for (int m = 0; m < modes; ++m)
        betas[static_cast<std::size_t>(m)] = port->getMode(m)->getPropagationConstant();
    for (int m = 0; m < modes; ++m) {
        auto const mode = port->getMode(m);
        if (mode->isDegenerate() && !port->hasFixedPolarisation(m))
            Logger::log(
                Verbosity::WARNING,
                "[SParametersReport '{}'] mode {} is (near-)degenerate; the mode eigensolver may pick a "
                "different member of the degenerate set than the launching port, so its S-parameters can "
                "be unreliable.",
                name, m);
        cplx const beta = mode->getPropagationConstant();
        cplx const q = cplx(0.0, 1.0) * beta, qp = 1.0 / q;
        fem::ComplexGridFunction const& T = mode->getTransverseField();
        fem::ComplexGridFunction const& G = mode->getLongitudinalGradient();
        fem::ComplexGridFunction H(nd);
        for (int i = 0; i < H.real().Size(); ++i) {
            cplx const h = q * cplx(T.real()(i), T.imag()(i)) + qp * cplx(G.real()(i), G.imag()(i));
            H.real()(i) = h.real();
            H.imag()(i) = h.imag();
        }
        cplx a = overlap(E, H, *nu) / overlap(T, H, *nu);
        bool const absorbed = carried[static_cast<std::size_t>(m)];
        if (!absorbed) reflected.push_back(m);
        for (int i = 0; absorbed && i < rest.real().Size(); ++i) {
            cplx const r = cplx(rest.real()(i), rest.imag()(i)) - a * cplx(T.real()(i), T.imag()(i));
            rest.real()(i) = r.real();
            rest.imag()(i) = r.imag();
        }
        if (m == inputModeIndex) {
            // The incident wave's share of the projection: 1 when it has the outgoing mode's transverse
            // field; for a tilted material the incoming mode's field projected alike.
            if (port->getTiltedMaterial().measure > 0.0) {
                fem::ComplexGridFunction const& in = port->getIncomingMode(m)->getTransverseField();
                cplx const share = overlap(in, H, *nu) / overlap(T, H, *nu);
                a -= share;
                // The incident wave is carried by the port too: what of it is not along the outgoing mode
                // is no field outside the modes.
                for (int i = 0; i < rest.real().Size(); ++i) {
                    cplx const r = cplx(rest.real()(i), rest.imag()(i)) - cplx(in.real()(i), in.imag()(i)) +
                                   share * cplx(T.real()(i), T.imag()(i));
                    rest.real()(i) = r.real();
                    rest.imag()(i) = r.imag();
                }
            } else {
                a -= 1.0;
            }
        }
        cplx launched = beta;
        if (m != inputModeIndex && inputs.size() == 1) launched = inputs.front()->getPropagationConstant();
        // Moving the reference plane multiplies the projection by e^{−j(β+β_k)L}, whose modulus
        // e^{Im(β+β_k)L} grows without bound for a lossy or evanescent mode moved against its decay: the
        // projection's own error grows with it, so beyond maxShiftGrowth the value carries no digit.
        double const growth = (beta + launched).imag() * shift;
        if (!(growth <= std::log(maxShiftGrowth)))
            throw ApplicationException("SParametersReport '{}': moving the reference plane by {:g} grows "
                                       "mode {} (beta = {:.6g}{:+.6g}i rad/m "
                                       "at {:g} Hz) by a factor e^{:.4g}, more than the {:g} the "
                                       "projection's accuracy allows; give a "
                                       "shorter shift distance.",
                                       name, shift, m, beta.real(), beta.imag(), model->getFrequency(),
                                       growth, maxShiftGrowth);
        cplx const s = a * std::exp(cplx(0.0, -1.0) * (beta + launched) * shift);
        re(0, m) = s.real();
        im(0, m) = s.imag();
    }
    // A port is exact for the modes it carries: the field of modes it neither absorbs nor reports (higher
    // modes from a discontinuity too close to it) is an error of the S-parameters of about its size.
    double const whole = normSquared(E);
    if (whole > 0.0) {
        double const fraction = std::sqrt(normSquared(rest) / whole);
        if (fraction > maxUncarriedFraction) {
            std::string const others =
                reflected.empty()
                    ? std::string()
                    : fmt::format("; reported mode(s) {} among them, which the port, terminating mode {}, "
                                  "reflects: their entries are no waves leaving the port",
                                  fmt::join(reflected, ", "), own);
            Logger::log(
                Verbosity::WARNING,
                "[SParametersReport '{}'] {:.3g} % of the field on the port is not carried by its {} "
                "mode(s) at {:g} Hz (more than {:g} %): modes that the port does not absorb reach it "
                "(higher modes from a discontinuity near the port, or a propagating mode other than the "
                "port's own){}, so the S-parameters and their power balance are off by about that "
                "fraction squared. Lengthen the lead between the discontinuity and the port, or "
                "launch and terminate the mode that propagates.",
                name, 100.0 * fraction, modes - static_cast<int>(reflected.size()), model->getFrequency(),
                100.0 * maxUncarriedFraction, others);
        }
    }
    return Value(ComplexMatrix(re, im));
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
