/*
 * Provides an electric conductivity that falls or rises with the electric field by a power law in
 * Ec, Jc and n, together with the derivative terms a Newton solve needs. The law itself is a small
 * value type, and each coefficient handed out carries its own copy, so a later load() does not
 * alter coefficients already built. The separate value, tangent and correction coefficients
 * evaluate the law on any given field; the model-based methods feed them ∂A/∂t. The scaled pair
 * instead shares one evaluator, which keeps the last element's results per thread so that the
 * second part can reuse the work of the first.
 */
#include "Models/Electromagnetics/Modules/Superconductor/ElectricConductivityMethodSuperConductorPowerLaw.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Methods/FieldLaws.hpp"
#include "Core/Coefficients/ElementBatch.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticPotentialFields.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

namespace {
// Runs during static initialisation so that Serialization can create the class from its key; the
// variable exists only to trigger the call.
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<ElectricConductivityMethodSuperConductorPowerLaw>(
        ElectricConductivityMethodSuperConductorPowerLaw::factoryKey);

// Written as a negated condition so that NaN, which fails every comparison, is refused along with
// zero, negative and infinite values. The law divides by Ec, Jc and n, so none of them may be
// zero.
void require_positive(std::string_view parameter, double value) {
    if (!(std::isfinite(value) && value > 0.0))
        throw std::invalid_argument(
            fmt::format("{}: the parameter {} must be a finite number greater than 0, got {}.",
                        ElectricConductivityMethodSuperConductorPowerLaw::factoryKey, parameter, value));
}

// Checks in a fixed order, so with several bad values the error names the first. An exponent below
// 1 passes: n = 0.5 gives p = -1, and σ then grows with the field.
void require_parameters(double Ec, double Jc, double n) {
    require_positive("Ec", Ec);
    require_positive("Jc", Jc);
    require_positive("n", n);
}

/// σ(s) = 1/(ρc·(s/Ec)^p + 10⁻²⁰) on the smoothed length s = √(|E|² + ε²); the numbers are computed
/// once when an engine is built.
struct PowerLaw {
    // For Ec = 1e-4, Jc = 1e8 and n = 20 this gives eps = 1e-7, rhoC = 1e-12, EcJc = 1e4, p = 0.95
    // and q = 1.05. With n = 1, p is 0 and the law becomes the constant Jc/Ec.
    PowerLaw(double Ec, double Jc, double n)
        : Ec(Ec), eps(1e-3 * Ec), rhoC(Ec / Jc), EcJc(Ec * Jc), p((n - 1.0) / n), q((n + 1.0) / n) {}

    // The added 1e-20 caps σ at 1e20 when the resistive term vanishes. With the numbers above, s =
    // Ec gives σ = 1e12 and s = eps gives about 7.1e14.
    double sigma(double s) const { return 1.0 / (rhoC * std::pow(s / Ec, p) + 1e-20); }

    /// Value σ(s) and slope term b = (dσ/ds)/s over the smoothed length s, so that the law's tangent
    /// σ·I + b·E Eᵀ is the derivative of σ(s)·E with respect to E.
    ostrel::Common::Laws::FieldLawPoint at(double length) const {
        // ε keeps s above zero, so Ec / s below stays finite even at length 0.
        double const s = std::sqrt(length * length + eps * eps);
        double const value = sigma(s);
        // Since ds/dE = E/s, the derivative of σ along E is b·E. Differentiating sigma() gives b =
        // -σ²·p·ρc/Ec²·(s/Ec)^(p-2), where ρc/Ec² = 1/(Ec·Jc) and p - 2 = -q. For Ec = 1e-4, Jc =
        // 1e8, n = 20 and |E| = Ec, b·|E|² is about -9.5e11 against σ = 1e12, so the tangent along
        // E is about 5e10, which is σ/n. A change to sigma() must be carried over here.
        return {value, -p * value * value / EcJc * std::pow(Ec / s, q)};
    }
    double valueAtZero() const { return sigma(eps); }

    double Ec, eps, rhoC, EcJc, p, q;
};
static_assert(ostrel::Common::Laws::FieldLaw<PowerLaw>);

std::shared_ptr<fem::VectorCoefficient const> electric_field(TimeDomainMagneticModel const& model) {
    return std::make_shared<CffMagneticVectorPotentialTimeDerivative::CffEngine const>(model);
}

/// The law at one point: E = ∂A/∂t, σ and the slope term b (0 where E = 0).
struct LawPoint {
    double E[3];
    double value;
    double slope;
};

/// The power law at ∂A/∂t of the model, shared by the secant and the tangent-correction engines of one
/// pair. Point by point it evaluates as the separate engines do; on a whole element it evaluates every
/// point once and keeps the result, per thread, for the element last evaluated, keyed by this object's
/// serial number, the mesh, the element, the rule's points, the element's node positions and its values
/// of A and A_old: a later request of the same element with the same inputs reads the very same numbers.
class PowerLawAtPoints {
public:
    PowerLawAtPoints(PowerLaw law, TimeDomainMagneticModel const& model)
        : law(law), field(model), potential(model), previous(model), serial(nextSerial()) {}

    // Evaluates a single point without touching the memo. The vector wraps the local array, so
    // Eval writes straight into e; the cast is there because this method is const and Eval is not.
    LawPoint at(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double e[3];
        fem::Vector v(e, 3);
        const_cast<CffMagneticVectorPotentialTimeDerivative::CffEngine&>(field).Eval(v, T, ip);
        return of(e);
    }

    /// The law at every point of the element, or null when the element is not covered.
    LawPoint const* atPoints(ostrel::ElementPoints const& points) const {
        // One slot per thread serves all objects of this class. The returned pointer therefore
        // holds only until the next call on the same thread that evaluates another element or
        // another object's law.
        Memo& m = memo();
        fem::GridFunction const* a = potential.GetGridFunction();
        fem::GridFunction const* old = previous.GetGridFunction();
        // One list of degrees of freedom is used for both A and A_old, so they must live on the
        // same space. Otherwise null tells the caller that this element has to be evaluated point
        // by point.
        if (!a || !old || a->FESpace() != old->FESpace()) return nullptr;
        fem::FiniteElementSpace const& space = *a->FESpace();
        fem::Mesh const& mesh = points.mesh();
        if (space.GetMesh() != &mesh) return nullptr;
        int const e = points.element();
        int const n = points.size();
        fem::IntegrationRule const& rule = points.rule();
        fem::DenseMatrix const& nodes = points.transformation().GetPointMat();

        // The current coefficients are fetched on every call, even for a repeated element, because
        // a new iterate changes them without any signal to this class.
        space.GetElementVDofs(e, m.vdofs);
        a->GetSubVector(m.vdofs, m.values);
        old->GetSubVector(m.vdofs, m.oldValues);
        // The size checks come first so that the loops below stay within the kept arrays.
        // Comparisons are exact: a change in the last bit causes a new evaluation, and a NaN never
        // matches.
        bool same = m.serial == serial && m.mesh == &mesh && m.sequence == mesh.GetSequence() &&
                    m.element == e && static_cast<int>(m.points.size()) == n && equal(m.aKept, m.values) &&
                    equal(m.oldKept, m.oldValues) &&
                    m.nodes.size() == static_cast<std::size_t>(nodes.Height() * nodes.Width()) &&
                    m.coordinates.size() == static_cast<std::size_t>(3 * n);
        for (std::size_t k = 0; same && k < m.nodes.size(); ++k)
            same = m.nodes[k] == nodes.GetData()[k];
        for (int q = 0; same && q < n; ++q) {
            // Only the positions are compared; the law does not use the weights.
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            same = m.coordinates[3 * q] == ip.x && m.coordinates[3 * q + 1] == ip.y &&
                   m.coordinates[3 * q + 2] == ip.z;
        }
        if (same) return m.points.data();

        // Serial numbers start at 1, so 0 matches no object. If an evaluation below throws, the
        // half-filled memo cannot be taken for a valid one.
        m.serial = 0; // nothing valid until the element is evaluated in full
        m.a.resize(3 * static_cast<std::size_t>(n));
        m.old.resize(3 * static_cast<std::size_t>(n));
        ostrel::VectorPoints(potential).evaluate(points, m.a.data());
        ostrel::VectorPoints(previous).evaluate(points, m.old.data());
        // E is the difference of the two potentials times the factor of the time-derivative
        // engine. The sign of E has no effect on the results, as σ uses |E| and the correction
        // uses E Eᵀ.
        double const factor = field.getFactor();
        m.points.resize(static_cast<std::size_t>(n));
        m.coordinates.resize(3 * static_cast<std::size_t>(n));
        for (int q = 0; q < n; ++q) {
            double e3[3];
            for (int i = 0; i < 3; ++i)
                e3[i] = (m.a[3 * q + i] - m.old[3 * q + i]) * factor;
            m.points[static_cast<std::size_t>(q)] = of(e3);
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            m.coordinates[3 * q] = ip.x;
            m.coordinates[3 * q + 1] = ip.y;
            m.coordinates[3 * q + 2] = ip.z;
        }
        m.nodes.assign(nodes.GetData(), nodes.GetData() + nodes.Height() * nodes.Width());
        // The inputs are copied because values and oldValues are scratch vectors that the next
        // call overwrites before it compares.
        m.aKept.assign(m.values.GetData(), m.values.GetData() + m.values.Size());
        m.oldKept.assign(m.oldValues.GetData(), m.oldValues.GetData() + m.oldValues.Size());
        m.mesh = &mesh;
        m.sequence = mesh.GetSequence();
        m.element = e;
        // Set last, since this is what makes the entry valid.
        m.serial = serial;
        return m.points.data();
    }

private:
    // The initial values describe an empty entry. The arrays stay allocated between elements, so
    // elements of equal size need no new memory.
    struct Memo {
        std::uint64_t serial = 0;
        fem::Mesh const* mesh = nullptr;
        long sequence = -1;
        int element = -1;
        std::vector<double> nodes, coordinates, aKept, oldKept, a, old;
        std::vector<LawPoint> points;
        fem::Array<int> vdofs;
        fem::Vector values, oldValues;
    };
    static Memo& memo() {
        thread_local Memo m;
        return m;
    }
    // The counter is atomic because evaluators may be built on several threads. Unlike an address,
    // a number is not given out again after its object is gone, so a stale entry cannot match a
    // new object.
    static std::uint64_t nextSerial() {
        static std::atomic<std::uint64_t> counter{0};
        return ++counter;
    }
    static bool equal(std::vector<double> const& kept, fem::Vector const& now) {
        if (kept.size() != static_cast<std::size_t>(now.Size())) return false;
        for (std::size_t k = 0; k < kept.size(); ++k)
            if (kept[k] != now.GetData()[k]) return false;
        return true;
    }

    /// The same operations as the law's separate engines.
    LawPoint of(double const e[3]) const {
        LawPoint p{{e[0], e[1], e[2]}, 0.0, 0.0};
        double const s2 = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
        // Also reached when the squares underflow, for example with components of 1e-170. The
        // slope stays 0, which is exact for E = 0 because E Eᵀ vanishes there.
        if (s2 == 0.0) {
            p.value = law.valueAtZero();
            return p;
        }
        ostrel::Common::Laws::FieldLawPoint const at = law.at(std::sqrt(s2));
        p.value = at.value;
        p.slope = at.slopeTerm;
        return p;
    }

    PowerLaw law;
    // This engine serves single points and supplies the factor; the next two deliver A and A_old
    // for whole elements.
    CffMagneticVectorPotentialTimeDerivative::CffEngine field;
    CffMagneticVectorPotential::CffEngine potential;
    CffMagneticVectorPotentialOld::CffEngine previous;
    std::uint64_t serial;
};

/// c·σ·I (secant) or c·b·E Eᵀ (correction) of a shared law, point by point or element by element.
class ScaledLawPart : public ostrel::MatrixEngine<ScaledLawPart>, public ostrel::MatrixBatchEngine {
public:
    ScaledLawPart(std::shared_ptr<PowerLawAtPoints const> law, double c, bool secant)
        : MatrixEngine(3), law(std::move(law)), c(c), secant(secant) {}

    void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        LawPoint const p = law->at(T, ip);
        K.SetSize(3, 3);
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 3; ++i)
                K(i, j) = entry(p, i, j);
    }

    // Writes nine numbers per point, column by column: for q = 2, i = 1, j = 2 the index is 18 + 1
    // + 6 = 25. When the law does not cover the element it returns false and leaves values
    // untouched.
    bool evaluateAt(ostrel::ElementPoints const& points, double* values) const override {
        LawPoint const* p = law->atPoints(points);
        if (!p) return false;
        int const n = points.size();
        for (int q = 0; q < n; ++q)
            for (int j = 0; j < 3; ++j)
                for (int i = 0; i < 3; ++i)
                    values[9 * q + i + 3 * j] = entry(p[q], i, j);
        return true;
    }

private:
    /// c times the separate engines' entry: σ on the diagonal (0 elsewhere), or (b·E_i)·E_j.
    double entry(LawPoint const& p, int i, int j) const {
        if (secant) return c * (i == j ? p.value : 0.0);
        // The order of the products matters for the last bits: regrouping them would break the
        // exact agreement with the separate engines.
        return c * (p.slope * p.E[i] * p.E[j]);
    }

    std::shared_ptr<PowerLawAtPoints const> law;
    double c;
    bool secant;
};
} // namespace

ElectricConductivityMethodSuperConductorPowerLaw::ElectricConductivityMethodSuperConductorPowerLaw(double Ec,
                                                                                                   double Jc,
                                                                                                   double n)
    : SerializableObject(factoryKey), Ec(Ec), Jc(Jc), n(n) {
    require_parameters(Ec, Jc, n);
}

ElectricConductivityMethodSuperConductorPowerLaw::ElectricConductivityMethodSuperConductorPowerLaw(
    Properties const& properties)
    : SerializableObject(factoryKey) {
    load(properties);
}

// Reads and checks into locals first, so a missing or invalid parameter throws and leaves an
// existing object unchanged.
void ElectricConductivityMethodSuperConductorPowerLaw::load(Properties const& properties) {
    double ec = 0.0, jc = 0.0, exponent = 0.0;
    properties.load(ec, "Ec");
    properties.load(jc, "Jc");
    properties.load(exponent, "n");
    require_parameters(ec, jc, exponent);
    Ec = ec;
    Jc = jc;
    n = exponent;
}

// Writes the same three keys that load() reads, plus the class name under which the object can be
// created again.
void ElectricConductivityMethodSuperConductorPowerLaw::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Ec", Ec);
    properties.save("Jc", Jc);
    properties.save("n", n);
}

// The scalar σ is wrapped as a matrix coefficient, so the secant has the same type as the tangent
// and the correction.
std::shared_ptr<fem::MatrixCoefficient const> ElectricConductivityMethodSuperConductorPowerLaw::secantOf(
    std::shared_ptr<fem::VectorCoefficient const> field) const {
    return std::make_shared<CffMatrixFromScalar::CffEngine const>(
        ostrel::Common::Laws::field_law_value(PowerLaw(Ec, Jc, n), std::move(field)), false);
}

std::shared_ptr<fem::MatrixCoefficient const> ElectricConductivityMethodSuperConductorPowerLaw::tangentOf(
    std::shared_ptr<fem::VectorCoefficient const> field) const {
    return ostrel::Common::Laws::field_law_tangent(PowerLaw(Ec, Jc, n), std::move(field));
}

// Gives only b·E Eᵀ, the part that has to be added to the secant to obtain the full tangent.
std::shared_ptr<fem::MatrixCoefficient const>
ElectricConductivityMethodSuperConductorPowerLaw::tangentCorrectionOf(
    std::shared_ptr<fem::VectorCoefficient const> field) const {
    return ostrel::Common::Laws::field_law_tangent_correction(PowerLaw(Ec, Jc, n), std::move(field));
}

std::shared_ptr<fem::MatrixCoefficient const>
ElectricConductivityMethodSuperConductorPowerLaw::getJacobianCorrection(
    TimeDomainMagneticModel const& model) const {
    return tangentCorrectionOf(electric_field(model));
}

// Both parts hold the same evaluator. If they are assembled one after the other on an element in
// the same thread, the second finds the law already evaluated; interleaving other elements gives
// the same numbers but loses the saving.
ElectricConductivityMethodSuperConductorPowerLaw::MatrixPair
ElectricConductivityMethodSuperConductorPowerLaw::scaledSecantAndCorrection(
    TimeDomainMagneticModel const& model, double c) const {
    auto const law = std::make_shared<PowerLawAtPoints const>(PowerLaw(Ec, Jc, n), model);
    return {std::make_shared<ScaledLawPart const>(law, c, true),
            std::make_shared<ScaledLawPart const>(law, c, false)};
}

ostrel::Common::MethodCoefficient
ElectricConductivityMethodSuperConductorPowerLaw::getMethod(TimeDomainMagneticModel const& model) const {
    return secantOf(electric_field(model));
}

// Equals the sum of getMethod() and getJacobianCorrection(), so a caller uses either this or the
// two parts, not both.
std::shared_ptr<fem::MatrixCoefficient const>
ElectricConductivityMethodSuperConductorPowerLaw::getJacobianMethod(
    TimeDomainMagneticModel const& model) const {
    return tangentOf(electric_field(model));
}

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
