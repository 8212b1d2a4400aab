#pragma once
// Evaluation of grid functions (values, curls, gradients) at points, safe on many threads at once: the
// element's degrees of freedom are gathered into per-thread buffers, the basis values at the point come
// from a per-thread cache keyed by finite element and point (at most 16384 tables, emptied whole when
// full), and the geometric map is applied here. Covered: scalar elements mapped by value (any vdim) and
// 3-D Nédélec elements, on element transformations of 3-D meshes; scalar continuous fields also on
// boundary elements. Anything else returns false and the caller falls back to the library.
//
// The four coefficient classes put this behind the library's coefficient interfaces; their library
// fallbacks run one at a time under a process-wide mutex.
#include "Core/Coefficients/ElementBatch.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"

#include "Fem/fem/coefficient_gf.hpp"
#include "Fem/fem/gridfunc.hpp"

#include <cstddef>

namespace ostrel {

class FastFieldEvaluation {
public:
    /// vdim numbers for scalar elements, three for a Nédélec space.
    static bool value(fem::GridFunction const& gf, fem::ElementTransformation& T,
                      fem::IntegrationPoint const& ip, fem::Vector& out);
    /// The curl of a field of a 3-D Nédélec space.
    static bool curl(fem::GridFunction const& gf, fem::ElementTransformation& T,
                     fem::IntegrationPoint const& ip, fem::Vector& out);
    /// The gradient of a scalar field of a 3-D space of scalar elements.
    static bool gradient(fem::GridFunction const& gf, fem::ElementTransformation& T,
                         fem::IntegrationPoint const& ip, fem::Vector& out);
    /// curl at T's current point, else the library's GetCurl (without the fallback mutex).
    static void curl_or_mfem(fem::GridFunction const& gf, fem::ElementTransformation& T, fem::Vector& out);

    /// Positions T at ip unless it is there already, so that what T evaluated at ip (its Jacobian) is
    /// kept; ip must be the very point T was positioned at, not a copy.
    static void position(fem::ElementTransformation& T, fem::IntegrationPoint const& ip);

    /// The same at every point of an element (ElementPoints), the field's values gathered once and the
    /// basis tables kept per rule: values() the 0-based component of a field (one per point),
    /// vectorValues(), gradients() and curls() three per point. False when the element is not covered.
    static bool values(fem::GridFunction const& gf, ElementPoints const& points, int component, double* out);
    static bool vectorValues(fem::GridFunction const& gf, ElementPoints const& points, double* out);
    static bool gradients(fem::GridFunction const& gf, ElementPoints const& points, double* out);
    static bool curls(fem::GridFunction const& gf, ElementPoints const& points, double* out);

    /// Number of basis tables cached by the calling thread.
    static std::size_t cachedTables();
};

class FastGridFunctionCoefficient : public fem::GridFunctionCoefficient,
                                    public ReentrantEngineTag,
                                    public ScalarBatchEngine {
public:
    FastGridFunctionCoefficient() = default;
    /// comp is 1-based, as in the library class.
    explicit FastGridFunctionCoefficient(fem::GridFunction const* gf, int comp = 1)
        : fem::GridFunctionCoefficient(gf, comp), component(comp) {}
    double Eval(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) override;
    bool evaluateAt(ElementPoints const& points, double* values) const override;
    /// The 1-based component of the field this evaluates.
    int getComponent() const { return component; }

private:
    int component = 1;
};

class FastVectorGridFunctionCoefficient : public fem::VectorGridFunctionCoefficient,
                                          public ReentrantEngineTag,
                                          public VectorBatchEngine {
public:
    using fem::VectorGridFunctionCoefficient::Eval;
    using fem::VectorGridFunctionCoefficient::VectorGridFunctionCoefficient;
    void Eval(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) override;
    bool evaluateAt(ElementPoints const& points, double* values) const override;
};

class FastCurlGridFunctionCoefficient : public fem::CurlGridFunctionCoefficient,
                                        public ReentrantEngineTag,
                                        public VectorBatchEngine {
public:
    using fem::CurlGridFunctionCoefficient::CurlGridFunctionCoefficient;
    using fem::CurlGridFunctionCoefficient::Eval;
    /// At T's current integration point.
    void Eval(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) override;
    bool evaluateAt(ElementPoints const& points, double* values) const override;
};

class FastGradientGridFunctionCoefficient : public fem::GradientGridFunctionCoefficient,
                                            public ReentrantEngineTag,
                                            public VectorBatchEngine {
public:
    using fem::GradientGridFunctionCoefficient::Eval;
    using fem::GradientGridFunctionCoefficient::GradientGridFunctionCoefficient;
    /// At T's current integration point.
    void Eval(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) override;
    bool evaluateAt(ElementPoints const& points, double* values) const override;
};

} // namespace ostrel
