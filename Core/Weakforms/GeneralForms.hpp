/*
 * Wraps a library integrator together with the coefficient it refers to, so that an assembler can
 * either take the integrator or read a description of the form. The public constructors of the
 * real forms mostly sort out their arguments and delegate to a private one, which checks the
 * coefficient, stores it and builds the integrator. getIntegrator hands that integrator over once,
 * while the form goes on holding the coefficient the integrator refers to. Switches that act on
 * the integrator therefore have to be set before the hand-over. The specs carry plain pointers and
 * must not outlive what they point to.
 */
#pragma once
// The general forms: one class template per form kind wrapping one library integrator on one
// coefficient. A general form
//   - names itself after its coefficient kind ("(Scalar)", "(Vector)", "(Matrix)"),
//   - chooses the integrator's default quadrature order: trial order + test order + offset + the
//     transformation's weight order − OrderReduction, clamped at 0, where the offset is 1 unless given
//     and, for bilinear forms, 0 when the coefficient declares itself constant (CoefficientOrderTrait),
//   - describes itself for the matrix-free assembly when its integrator has a matrix-free counterpart,
//   - makes per-thread integrator copies for the threaded load assembly (linear forms).
// The complex templates wrap one integrator for the real and one for the imaginary part.
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Common/Assert.hpp"
#include "Core/Weakforms/WeakForm.hpp"
#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/lininteg.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace ostrel::Core::WeakForms {

namespace detail {
// Declarations are enough here, because these classes serve just as template arguments of the
// trait below; a form instantiated on one of them needs its full definition.
class CurlCurlIntegratorFA;
class VectorFEMassIntegratorFA;
class DiffusionIntegratorFA;
class MassIntegratorFA;
} // namespace detail

/// The matrix-free operator of a bilinear integrator, when it has one. Integrators defined elsewhere
/// (the thermal Newton tangents) add their own specialisation beside their definition.
template <class Integrator>
struct CeedOperatorKindOf : std::false_type {};
// Base of the specialisations. The primary template has no member kind, so code must test value in
// an if constexpr before it reads kind.
template <CeedOperatorKind K>
struct CeedOperatorKindIs : std::true_type {
    static constexpr CeedOperatorKind kind = K;
};
// Specialisations match the exact type: a class derived from an integrator falls back to the
// primary template. That is why the forms ask with Integrator and not with their derived
// MyIntegrator.
template <>
struct CeedOperatorKindOf<detail::CurlCurlIntegratorFA> : CeedOperatorKindIs<CeedOperatorKind::CurlCurl> {};
template <>
struct CeedOperatorKindOf<detail::VectorFEMassIntegratorFA> : CeedOperatorKindIs<CeedOperatorKind::Mass> {};
template <>
struct CeedOperatorKindOf<detail::DiffusionIntegratorFA> : CeedOperatorKindIs<CeedOperatorKind::Diffusion> {};
template <>
struct CeedOperatorKindOf<detail::MassIntegratorFA> : CeedOperatorKindIs<CeedOperatorKind::H1Mass> {};

/// The matrix-free kind of a linear integrator, when it has one.
template <class Integrator>
struct CeedLinearFormKindOf : std::false_type {};
// Same scheme as for the bilinear kinds. The kind also decides which coefficient
// getCeedLinearFormSpec hands out: the scalar one for Value, the vector one for Gradient.
template <CeedLinearFormKind K>
struct CeedLinearFormKindIs : std::true_type {
    static constexpr CeedLinearFormKind kind = K;
};
template <>
struct CeedLinearFormKindOf<fem::DomainLFIntegrator> : CeedLinearFormKindIs<CeedLinearFormKind::Value> {};
template <>
struct CeedLinearFormKindOf<fem::DomainLFGradIntegrator>
    : CeedLinearFormKindIs<CeedLinearFormKind::Gradient> {};

namespace forms_detail {

/// The general forms' default rule: the library's rule of T's geometry exact to degree
/// max(trial order + test order + offset + w − reduction, 0), w the weight order of T (for an element
/// of a curved mesh its cached effective order).
const fem::IntegrationRule& defaultRule(const fem::FiniteElement& trial, const fem::FiniteElement& test,
                                        const fem::ElementTransformation& T, int orderOffset,
                                        int orderReduction);

/// Reports a null coefficient ("Assertion failed: " + message) and refuses it.
void refuseNullCoefficient(const std::string& message);

// The comparison is on the exact type, and whatever is neither fem::Coefficient nor
// fem::VectorCoefficient counts as a matrix. C must therefore be the base class, not a concrete
// coefficient class.
template <class C>
constexpr const char* suffix() {
    if constexpr (std::is_same_v<C, fem::Coefficient>)
        return "(Scalar)";
    else if constexpr (std::is_same_v<C, fem::VectorCoefficient>)
        return "(Vector)";
    else
        return "(Matrix)";
}

// Completes the name of unnamed bilinear forms. The private constructor still appends the suffix,
// so an unnamed scalar form ends up as "UnnamedBilinearFormWithScalar(Scalar)".
template <class C>
constexpr const char* kindWord() {
    if constexpr (std::is_same_v<C, fem::Coefficient>)
        return "Scalar";
    else if constexpr (std::is_same_v<C, fem::VectorCoefficient>)
        return "Vector";
    else
        return "Matrix";
}

/// A library integrator whose default quadrature rule is the general forms' rule.
template <class Integrator, int OrderReduction>
class OrderedIntegrator : public Integrator {
public:
    // The offset comes first and is kept here; the remaining arguments go on unchanged to the
    // library integrator's constructor.
    template <class... Args>
    explicit OrderedIntegrator(int orderOffset, Args&&... args)
        : Integrator(std::forward<Args>(args)...), orderOffset(orderOffset) {}

    // The rule belongs to the library's table of rules, so a caller must not delete the returned
    // pointer.
    const fem::IntegrationRule*
    GetDefaultIntegrationRule(const fem::FiniteElement& trial, const fem::FiniteElement& test,
                              const fem::ElementTransformation& T) const override {
        return &defaultRule(trial, test, T, orderOffset, OrderReduction);
    }

    // Public because the linear form reads it back when it describes itself.
    int orderOffset;
};

// The returned reference does not share ownership: c must not be null, and some shared pointer has
// to keep the object alive as long as an integrator uses it. The forms do this with their
// coefficient members.
template <class C>
C& mutableRef(const std::shared_ptr<const C>& c) {
    // The library's integrators take their coefficients by non-const reference; evaluation does not
    // change a coefficient.
    return const_cast<C&>(*c);
}

} // namespace forms_detail

// A linear form on one scalar or vector coefficient, or on two scalars for the Dirichlet load. It
// holds one ready integrator for the hand-over and, in the one-coefficient case, a factory that
// can build more of them. Face is passed on to the trait base.
template <class Integrator, int OrderReduction, bool Face>
class GeneralLinearForm : public LinearFormTrait {
public:
    using MyIntegrator = forms_detail::OrderedIntegrator<Integrator, OrderReduction>;

    /// Full form: name, marker, order offset, coefficient, further integrator arguments.
    template <class... Extra>
    requires std::is_constructible_v < Integrator, fem::Coefficient&, std::decay_t<Extra>
    &... > GeneralLinearForm(std::string name, const Marker& marker, int orderOffset,
                             std::shared_ptr<const fem::Coefficient> coefficient, Extra&&... extra)
        : GeneralLinearForm(Build{}, std::move(name), marker, orderOffset, std::move(coefficient),
                            std::forward<Extra>(extra)...) {}
    // The constraint tests the extra arguments as lvalues of their decayed types, because the
    // factory stores copies and passes those as lvalues on each call. An integrator that accepts
    // an extra argument just as an rvalue does not match.
    template <class... Extra>
    requires std::is_constructible_v < Integrator, fem::VectorCoefficient&, std::decay_t<Extra>
    &... > GeneralLinearForm(std::string name, const Marker& marker, int orderOffset,
                             std::shared_ptr<const fem::VectorCoefficient> coefficient, Extra&&... extra)
        : GeneralLinearForm(Build{}, std::move(name), marker, orderOffset, std::move(coefficient),
                            std::forward<Extra>(extra)...) {}

    /// Without order offset: offset 1.
    template <class... Extra>
    requires std::is_constructible_v < Integrator, fem::Coefficient&, std::decay_t<Extra>
    &... > GeneralLinearForm(std::string name, const Marker& marker,
                             std::shared_ptr<const fem::Coefficient> coefficient, Extra&&... extra)
        : GeneralLinearForm(Build{}, std::move(name), marker, 1, std::move(coefficient),
                            std::forward<Extra>(extra)...) {}
    // Chosen when the coefficient follows the marker directly, with no integer in between.
    template <class... Extra>
    requires std::is_constructible_v < Integrator, fem::VectorCoefficient&, std::decay_t<Extra>
    &... > GeneralLinearForm(std::string name, const Marker& marker,
                             std::shared_ptr<const fem::VectorCoefficient> coefficient, Extra&&... extra)
        : GeneralLinearForm(Build{}, std::move(name), marker, 1, std::move(coefficient),
                            std::forward<Extra>(extra)...) {}

    /// The discontinuous-Galerkin Dirichlet load: boundary value u, diffusion coefficient q.
    GeneralLinearForm(std::string name, const Marker& marker, std::shared_ptr<const fem::Coefficient> u,
                      std::shared_ptr<const fem::Coefficient> q, double sigma, double kappa) requires
        std::is_constructible_v<Integrator, fem::Coefficient&, fem::Coefficient&, double, double>
        : LinearFormTrait(marker, Face), name(std::move(name) + "(Scalar)"), orderOffset(1) {
        // Both pointers are dereferenced below, so the check has to come first.
        if (!u || !q) forms_detail::refuseNullCoefficient("scalar_parameter is null");
        // The pointers move into the members before the integrator is built, since u and q are
        // empty afterwards and the integrator must refer to objects the form keeps alive.
        scalarCoefficient = std::move(u);
        secondScalarCoefficient = std::move(q);
        // This constructor sets neither factory nor threadable, so supportsThreadedAssembly
        // answers false for the form.
        integrator =
            std::make_unique<MyIntegrator>(orderOffset, forms_detail::mutableRef(scalarCoefficient),
                                           forms_detail::mutableRef(secondScalarCoefficient), sigma, kappa);
    }

    std::string_view getName() const override { return name; }

    // Ownership passes to the caller and a second call returns null. The integrator still refers
    // to the coefficient, which must be kept alive by this form or another owner.
    fem::LinearFormIntegrator* getIntegrator() override { return integrator.release(); }

    // The kind is known at compile time, so just the branch for the matching coefficient is
    // compiled. A form whose integrator has a kind but whose matching coefficient is absent gives
    // no spec.
    std::optional<CeedLinearFormSpec> getCeedLinearFormSpec() const override {
        if constexpr (CeedLinearFormKindOf<Integrator>::value) {
            constexpr CeedLinearFormKind kind = CeedLinearFormKindOf<Integrator>::kind;
            CeedLinearFormSpec spec;
            spec.kind = kind;
            if constexpr (kind == CeedLinearFormKind::Value) {
                if (!scalarCoefficient) return std::nullopt;
                spec.scalar = scalarCoefficient.get();
            } else {
                if (!vectorCoefficient) return std::nullopt;
                spec.vector = vectorCoefficient.get();
            }
            spec.coefficientOrder = integrator ? integrator->orderOffset : 1;
            spec.orderDeficit = OrderReduction;
            // Like the coefficient pointer above, this is a plain address, so the marker and the
            // coefficient have to outlive the spec.
            spec.marker = &marker.getMarker();
            spec.name = name;
            return spec;
        } else {
            return std::nullopt;
        }
    }

    bool supportsThreadedAssembly() const override {
        // Per-thread copies need the factory, and the factory knows one coefficient, which rules
        // out the two-coefficient form.
        if (!threadable || secondScalarCoefficient || !factory) return false;
        if (scalarCoefficient) {
            // The threads share one coefficient object, so true is returned only after this check
            // has come back. The form's name goes along to identify it.
            ostrel::require_reentrant(*scalarCoefficient, name.c_str());
            return true;
        }
        if (vectorCoefficient) {
            ostrel::require_reentrant(*vectorCoefficient, name.c_str());
            return true;
        }
        return false;
    }

    // Builds a new integrator on each call and leaves the member integrator alone, so it also
    // works after getIntegrator has given that one away.
    std::optional<ThreadLocalIntegrator> makeThreadLocalIntegrator() const override {
        if (!supportsThreadedAssembly()) return std::nullopt;
        ThreadLocalIntegrator local;
        // The coefficient is shared, not cloned. Holding the shared pointer next to the integrator
        // keeps the referenced object alive for as long as the thread's copy exists.
        if (scalarCoefficient)
            local.coefficient = scalarCoefficient;
        else
            local.coefficient = vectorCoefficient;
        local.integrator = factory(orderOffset);
        return local;
    }

    int getOrderOffset() const { return orderOffset; }

private:
    // Private tag that tells the common constructor apart from the public ones, whose argument
    // lists are otherwise the same; without it the delegation could select a public overload
    // again.
    struct Build {};
    template <class C, class... Extra>
    GeneralLinearForm(Build, std::string name, const Marker& marker, int orderOffset,
                      std::shared_ptr<const C> coefficient, Extra&&... extra)
        : LinearFormTrait(marker, Face), name(std::move(name) + forms_detail::suffix<C>()),
          orderOffset(orderOffset) {
        // Has to precede the factory call, which dereferences the pointer. The refusal throws, so
        // no form with a null coefficient comes into being.
        if (!coefficient)
            forms_detail::refuseNullCoefficient(std::is_same_v<C, fem::Coefficient>
                                                    ? "scalar_parameter is null"
                                                    : "vector_parameter is null");
        if constexpr (std::is_same_v<C, fem::Coefficient>)
            scalarCoefficient = coefficient;
        else
            vectorCoefficient = coefficient;
        // The lambda owns a share of the coefficient and copies of the extra arguments, which can
        // thus serve many calls. It is mutable so that those copies are passed as non-const
        // lvalues, as the public constraints assume. They must be copyable, because std::function
        // requires a copyable callable. An integrator that keeps a reference to an extra argument
        // refers to the copy in here and needs the factory alive.
        factory = [coefficient,
                   ... extra = std::decay_t<Extra>(std::forward<Extra>(extra))](int offset) mutable {
            return std::make_unique<MyIntegrator>(offset, forms_detail::mutableRef(coefficient), extra...);
        };
        // The form's own integrator comes from the same factory as the per-thread ones, so they
        // are built from the same coefficient, offset and arguments.
        integrator = factory(orderOffset);
        threadable = true;
    }

    std::string name;
    int orderOffset = 1;
    bool threadable = false;
    std::shared_ptr<const fem::Coefficient> scalarCoefficient;
    std::shared_ptr<const fem::VectorCoefficient> vectorCoefficient;
    std::shared_ptr<const fem::Coefficient> secondScalarCoefficient;
    // Null once getIntegrator has been called.
    std::unique_ptr<MyIntegrator> integrator;
    // Builds a fresh integrator on the form's coefficient and arguments (per-thread copies).
    std::function<std::unique_ptr<MyIntegrator>(int)> factory;
};

// A bilinear form on one scalar, vector or matrix coefficient. Unlike the linear form it has no
// factory: its single integrator is built in the constructor, and the form mirrors the
// integrator's switches in its own fields so that the matrix-free spec can report them.
template <class Integrator, int OrderReduction, bool Face>
class GeneralBilinearForm : public BilinearFormTrait {
public:
    using MyIntegrator = forms_detail::OrderedIntegrator<Integrator, OrderReduction>;

    // Full form (name, marker, order offset, coefficient, further integrator arguments), without
    // offset (offset 1), and unnamed ("UnnamedBilinearFormWith" and the coefficient kind), for each
    // coefficient kind the integrator accepts.
    template <class... Extra>
    requires std::is_constructible_v<Integrator, fem::Coefficient&, Extra&&...>
    GeneralBilinearForm(std::string name, const Marker& marker, int orderOffset,
                        std::shared_ptr<const fem::Coefficient> coefficient, Extra&&... extra)
        : GeneralBilinearForm(Build{}, std::move(name), marker, orderOffset, std::move(coefficient),
                              std::forward<Extra>(extra)...) {}
    // The constraint tests the extra arguments as they arrive, not as stored lvalues, because they
    // are forwarded once to a single integrator. It also removes the overloads for coefficient
    // kinds the integrator cannot take.
    template <class... Extra>
    requires std::is_constructible_v<Integrator, fem::Coefficient&, Extra&&...>
    GeneralBilinearForm(std::string name, const Marker& marker,
                        std::shared_ptr<const fem::Coefficient> coefficient, Extra&&... extra)
        : GeneralBilinearForm(Build{}, std::move(name), marker, 1, std::move(coefficient),
                              std::forward<Extra>(extra)...) {}
    template <class... Extra>
    requires std::is_constructible_v<Integrator, fem::Coefficient&, Extra&&...>
    GeneralBilinearForm(const Marker& marker, std::shared_ptr<const fem::Coefficient> coefficient,
                        Extra&&... extra)
        : GeneralBilinearForm(
              Build{}, std::string("UnnamedBilinearFormWith") + forms_detail::kindWord<fem::Coefficient>(),
              marker, 1, std::move(coefficient), std::forward<Extra>(extra)...) {}

    template <class... Extra>
    requires std::is_constructible_v<Integrator, fem::VectorCoefficient&, Extra&&...>
    GeneralBilinearForm(std::string name, const Marker& marker, int orderOffset,
                        std::shared_ptr<const fem::VectorCoefficient> coefficient, Extra&&... extra)
        : GeneralBilinearForm(Build{}, std::move(name), marker, orderOffset, std::move(coefficient),
                              std::forward<Extra>(extra)...) {}
    template <class... Extra>
    requires std::is_constructible_v<Integrator, fem::VectorCoefficient&, Extra&&...>
    GeneralBilinearForm(std::string name, const Marker& marker,
                        std::shared_ptr<const fem::VectorCoefficient> coefficient, Extra&&... extra)
        : GeneralBilinearForm(Build{}, std::move(name), marker, 1, std::move(coefficient),
                              std::forward<Extra>(extra)...) {}
    template <class... Extra>
    requires std::is_constructible_v<Integrator, fem::VectorCoefficient&, Extra&&...>
    GeneralBilinearForm(const Marker& marker, std::shared_ptr<const fem::VectorCoefficient> coefficient,
                        Extra&&... extra)
        : GeneralBilinearForm(Build{},
                              std::string("UnnamedBilinearFormWith") +
                                  forms_detail::kindWord<fem::VectorCoefficient>(),
                              marker, 1, std::move(coefficient), std::forward<Extra>(extra)...) {}

    template <class... Extra>
    requires std::is_constructible_v<Integrator, fem::MatrixCoefficient&, Extra&&...>
    GeneralBilinearForm(std::string name, const Marker& marker, int orderOffset,
                        std::shared_ptr<const fem::MatrixCoefficient> coefficient, Extra&&... extra)
        : GeneralBilinearForm(Build{}, std::move(name), marker, orderOffset, std::move(coefficient),
                              std::forward<Extra>(extra)...) {}
    template <class... Extra>
    requires std::is_constructible_v<Integrator, fem::MatrixCoefficient&, Extra&&...>
    GeneralBilinearForm(std::string name, const Marker& marker,
                        std::shared_ptr<const fem::MatrixCoefficient> coefficient, Extra&&... extra)
        : GeneralBilinearForm(Build{}, std::move(name), marker, 1, std::move(coefficient),
                              std::forward<Extra>(extra)...) {}
    template <class... Extra>
    requires std::is_constructible_v<Integrator, fem::MatrixCoefficient&, Extra&&...>
    GeneralBilinearForm(const Marker& marker, std::shared_ptr<const fem::MatrixCoefficient> coefficient,
                        Extra&&... extra)
        : GeneralBilinearForm(Build{},
                              std::string("UnnamedBilinearFormWith") +
                                  forms_detail::kindWord<fem::MatrixCoefficient>(),
                              marker, 1, std::move(coefficient), std::forward<Extra>(extra)...) {}

    std::string_view getName() const override { return name; }

    // Gives ownership to the caller and leaves the member null, after which the two enable methods
    // throw.
    fem::BilinearFormIntegrator* getIntegrator() override { return integrator.release(); }

    // Sets the flag twice: in the form, where getCeedFormSpec reads it, and in the integrator,
    // which does the work after the hand-over. The check comes first, so a refused call changes
    // neither.
    void enableNewtonResidualContribution(bool on) override {
        requireIntegrator("enableNewtonResidualContribution");
        newtonResidual = on;
        integrator->newtonResidual = on;
    }

    void enableAuxSourceContribution(bool on) override {
        requireIntegrator("enableAuxSourceContribution");
        auxSource = on;
        integrator->auxSource = on;
    }

    // Reads the form's own fields and not the integrator, so the answer does not depend on whether
    // getIntegrator has been called.
    std::optional<CeedFormSpec> getCeedFormSpec() const override {
        if constexpr (CeedOperatorKindOf<Integrator>::value) {
            CeedFormSpec spec;
            spec.op = CeedOperatorKindOf<Integrator>::kind;
            // Of the three pointers exactly one is non-null, because the private constructor
            // stores its coefficient in the member of its kind. A reader can tell the kind from
            // that.
            spec.scalar = scalarCoefficient.get();
            spec.vector = vectorCoefficient.get();
            spec.matrix = matrixCoefficient.get();
            // The offset actually in use: 0 for a constant coefficient even if the constructor was
            // given another value.
            spec.coefficientOrder = orderOffset;
            spec.orderDeficit = OrderReduction;
            spec.newtonResidual = newtonResidual;
            spec.auxSource = auxSource;
            spec.marker = &marker.getMarker();
            spec.name = name;
            return spec;
        } else {
            return std::nullopt;
        }
    }

    int getOrderOffset() const { return orderOffset; }

private:
    struct Build {};
    template <class C, class... Extra>
    GeneralBilinearForm(Build, std::string name, const Marker& marker, int orderOffset,
                        std::shared_ptr<const C> coefficient, Extra&&... extra)
        : BilinearFormTrait(marker, Face), name(std::move(name) + forms_detail::suffix<C>()) {
        // The message calls a matrix coefficient "tensor", although the name suffix says
        // "(Matrix)". The check must come before coefficientOrderOf and mutableRef, which both
        // receive the dereferenced pointer.
        if (!coefficient)
            forms_detail::refuseNullCoefficient(std::string("GeneralBilinearForm: provided ") +
                                                (std::is_same_v<C, fem::Coefficient>         ? "scalar"
                                                 : std::is_same_v<C, fem::VectorCoefficient> ? "vector"
                                                                                             : "tensor") +
                                                " parameter is null.");
        if constexpr (std::is_same_v<C, fem::Coefficient>)
            scalarCoefficient = coefficient;
        else if constexpr (std::is_same_v<C, fem::VectorCoefficient>)
            vectorCoefficient = coefficient;
        else
            matrixCoefficient = coefficient;
        // A coefficient of order 0 overrides even an offset given explicitly. With trial and test
        // order 2, w = 0 and no reduction the rule then has degree 4, where an offset of 1 would
        // give 5. The this-> is needed because the parameter hides the member.
        this->orderOffset = ostrel::coefficientOrderOf(*coefficient) == 0 ? 0 : orderOffset;
        // Uses the adjusted member, not the parameter, so that the integrator and the spec agree
        // on the offset. The extra arguments may be moved from here, so they cannot be used again.
        integrator = std::make_unique<MyIntegrator>(this->orderOffset, forms_detail::mutableRef(coefficient),
                                                    std::forward<Extra>(extra)...);
    }

    // A switch set after the hand-over could no longer reach the integrator through this form, so
    // the call is refused with the method and the form named.
    void requireIntegrator(const char* what) const {
        if (!integrator)
            throw std::runtime_error("GeneralBilinearForm::" + std::string(what) + ": the form '" + name +
                                     "' has already handed its integrator over.");
    }

    std::string name;
    // These also keep alive the object the integrator refers to, so they are needed even when no
    // spec is ever asked for.
    std::shared_ptr<const fem::Coefficient> scalarCoefficient;
    std::shared_ptr<const fem::VectorCoefficient> vectorCoefficient;
    std::shared_ptr<const fem::MatrixCoefficient> matrixCoefficient;
    std::unique_ptr<MyIntegrator> integrator;
    int orderOffset = 1;
    bool newtonResidual = false;
    bool auxSource = false;
};

/// A complex linear form: one integrator on the real and one on the imaginary vector coefficient.
template <class Integrator>
class ComplexGeneralLinearForm : public LinearFormComplex {
public:
    // Builds the plain Integrator, not an OrderedIntegrator, so the general forms' order offset
    // and reduction do not apply here. The integrators are built from the members because the
    // parameters have already been moved from.
    ComplexGeneralLinearForm(const Marker& marker, std::shared_ptr<const fem::VectorCoefficient> real,
                             std::shared_ptr<const fem::VectorCoefficient> imag)
        : LinearFormComplex(marker, false), vectorCoefficientReal(std::move(real)),
          vectorCoefficientImag(std::move(imag)),
          integratorReal(std::make_unique<Integrator>(forms_detail::mutableRef(vectorCoefficientReal))),
          integratorImag(std::make_unique<Integrator>(forms_detail::mutableRef(vectorCoefficientImag))) {}

    // The two parts are handed over independently; each getter returns null when called again.
    fem::LinearFormIntegrator* getIntegratorReal() override { return integratorReal.release(); }
    fem::LinearFormIntegrator* getIntegratorImag() override { return integratorImag.release(); }

private:
    // Must stay declared before the integrators: members are initialised in declaration order, and
    // the integrators bind to the objects held here.
    std::shared_ptr<const fem::VectorCoefficient> vectorCoefficientReal, vectorCoefficientImag;
    std::unique_ptr<Integrator> integratorReal, integratorImag;
};

/// A complex bilinear form: real and imaginary integrators on a scalar or a matrix coefficient pair.
template <class Integrator>
class ComplexGeneralBilinearForm : public BilinearFormComplex {
public:
    // Available when the integrator takes a scalar coefficient; an integrator that takes both
    // kinds has both constructors. The matrix pair then stays null.
    ComplexGeneralBilinearForm(const Marker& marker, std::shared_ptr<const fem::Coefficient> real,
                               std::shared_ptr<const fem::Coefficient> imag) requires
        std::is_constructible_v<Integrator, fem::Coefficient&>
        : BilinearFormComplex(marker, false),
          scalarCoefficientReal(std::move(real)),
          scalarCoefficientImag(std::move(imag)),
          integratorReal(std::make_unique<Integrator>(forms_detail::mutableRef(scalarCoefficientReal))),
          integratorImag(std::make_unique<Integrator>(forms_detail::mutableRef(scalarCoefficientImag))) {}

    ComplexGeneralBilinearForm(const Marker& marker, std::shared_ptr<const fem::MatrixCoefficient> real,
                               std::shared_ptr<const fem::MatrixCoefficient> imag) requires
        std::is_constructible_v<Integrator, fem::MatrixCoefficient&>
        : BilinearFormComplex(marker, false),
          matrixCoefficientReal(std::move(real)),
          matrixCoefficientImag(std::move(imag)),
          integratorReal(std::make_unique<Integrator>(forms_detail::mutableRef(matrixCoefficientReal))),
          integratorImag(std::make_unique<Integrator>(forms_detail::mutableRef(matrixCoefficientImag))) {}

    fem::BilinearFormIntegrator* getIntegratorReal() override { return integratorReal.release(); }
    fem::BilinearFormIntegrator* getIntegratorImag() override { return integratorImag.release(); }

    // A part that has been handed over is passed over silently, where GeneralBilinearForm would
    // throw, so the switch has to be set before either getter is called.
    void enableNewtonResidualContribution(bool on) override {
        if (integratorReal) integratorReal->newtonResidual = on;
        if (integratorImag) integratorImag->newtonResidual = on;
    }

private:
    // One of the two pairs is in use, depending on the constructor. Both are declared ahead of the
    // integrators, which are built from them.
    std::shared_ptr<const fem::Coefficient> scalarCoefficientReal, scalarCoefficientImag;
    std::shared_ptr<const fem::MatrixCoefficient> matrixCoefficientReal, matrixCoefficientImag;
    std::unique_ptr<Integrator> integratorReal, integratorImag;
};

} // namespace ostrel::Core::WeakForms
