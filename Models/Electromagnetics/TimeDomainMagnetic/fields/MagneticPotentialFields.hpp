#pragma once
// The potentials of the transient magnetic model as output fields and engines:
//   Ω (T-Ω), A, A_old and ∂A/∂t = (A − A_old)/Δt (A; 0 under a steady runner),
//   T, ∇×T and the first conductor loop's cochain (T-Ω; zero where the model holds no such variable),
//   and the per-element flag of the regions where eddy currents are suppressed (A).
// All are internal to the model: never found by name, their engines are built by the code that needs
// them. An engine of a potential that the model's formulation does not hold is refused.
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Weakforms/MeshField.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/MagneticFieldsCommon.hpp"

namespace ostrel::Electromagnetics::TimeDomainMagnetic {

class CffMagneticScalarPotential : public CffScalarVariableTrait {
public:
    class CffEngine : public ostrel::FastGridFunctionCoefficient {
    public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
    };
    explicit CffMagneticScalarPotential(TimeDomainMagneticModel const& model) : model(model) {}
    std::string_view getName() const override { return "Magnetic Scalar Potential"; }
    bool isInternalOnly() const override { return true; }
    Dimension getDimension() const override { return {0, 0, 0, 1, 0, 0}; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override;

private:
    ModelReference model;
};

class CffMagneticVectorPotential : public CffVectorVariableTrait {
public:
    class CffEngine : public ostrel::FastVectorGridFunctionCoefficient, public ostrel::CoefficientOrderTrait {
    public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        /// The largest element order of A's space.
        int coefficientOrder() const override { return order; }

    private:
        int order;
    };
    explicit CffMagneticVectorPotential(TimeDomainMagneticModel const& model) : model(model) {}
    std::string_view getName() const override { return "Magnetic Vector Potential"; }
    bool isInternalOnly() const override { return true; }
    Dimension getDimension() const override { return {1, 1, -2, -1, 0, 0}; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override;

private:
    ModelReference model;
};

/// A of the last completed time step.
class CffMagneticVectorPotentialOld {
public:
    class CffEngine : public ostrel::FastVectorGridFunctionCoefficient {
    public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
    };
};

/// (A − A_old)·(1/Δt), Δt the unsteady runner's step when the engine is built; 0 under a steady runner.
class CffMagneticVectorPotentialTimeDerivative {
public:
    class CffEngine : public ostrel::VectorEngine<CffEngine>, public ostrel::CoefficientOrderTrait {
    public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
        int coefficientOrder() const override { return potential.coefficientOrder(); }
        double getFactor() const { return factor; }

    private:
        CffMagneticVectorPotential::CffEngine potential;
        CffMagneticVectorPotentialOld::CffEngine previous;
        double factor;
    };
};

class CffCurrentVectorPotential : public CffVectorVariableTrait {
public:
    /// T of the variable that exists when the engine is built; zero without one.
    class CffEngine : public ostrel::VectorEngine<CffEngine>, public ostrel::CoefficientOrderTrait {
    public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
        /// The largest element order of T's space; 1 without T.
        int coefficientOrder() const override { return order; }

    private:
        std::unique_ptr<ostrel::FastVectorGridFunctionCoefficient> potential;
        int order;
    };
    explicit CffCurrentVectorPotential(TimeDomainMagneticModel const& model) : model(model) {}
    std::string_view getName() const override { return "Current Vector Potential"; }
    bool isInternalOnly() const override { return true; }
    Dimension getDimension() const override { return {-1, 0, 0, 1, 0, 0}; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override;

private:
    ModelReference model;
};

class CffCurlCurrentVectorPotential : public CffVectorVariableTrait {
public:
    /// ∇×T of the model's T at every evaluation (zero while the model holds none): the eddy current
    /// density of the T-Ω formulation.
    class CffEngine : public ostrel::VectorEngine<CffEngine>, public ostrel::CoefficientOrderTrait {
    public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
        /// p − 1 on simplices, p where the mesh has tensor-product elements (the curl of a Nédélec
        /// field of order p on a hexahedron is not of lower degree), p the order of T's space.
        int coefficientOrder() const override { return order; }

    private:
        TimeDomainMagneticModel const& model; // outlives the engine
        int order;
    };
    explicit CffCurlCurrentVectorPotential(TimeDomainMagneticModel const& model) : model(model) {}
    std::string_view getName() const override { return "Curl Current Vector Potential"; }
    bool isInternalOnly() const override { return true; }
    Dimension getDimension() const override { return {-2, 0, 0, 1, 0, 0}; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override;

private:
    ModelReference model;
};

class CffLoopCochain : public CffVectorVariableTrait {
public:
    /// The basis field of the model's first conductor loop at every evaluation; zero without loops.
    class CffEngine : public ostrel::VectorEngine<CffEngine>, public ostrel::CoefficientOrderTrait {
    public:
        explicit CffEngine(TimeDomainMagneticModel const& model) : VectorEngine(3), model(model) {}
        void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
        int coefficientOrder() const override { return 1; }

    private:
        TimeDomainMagneticModel const& model; // outlives the engine
    };
    explicit CffLoopCochain(TimeDomainMagneticModel const& model) : model(model) {}
    std::string_view getName() const override { return "Loop Cochain"; }
    bool isInternalOnly() const override { return true; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override;

private:
    ModelReference model;
};

class CffEddyCurrentSuppressionFlag : public CffScalarVariableTrait {
public:
    /// The element's value of the mesh field "VarEddyCurrentSuppression" (1 over stranded coils).
    class CffEngine : public ostrel::ScalarEngine<CffEngine> {
    public:
        explicit CffEngine(TimeDomainMagneticModel const& model);
        double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

    private:
        std::shared_ptr<fem::GridFunction> values; // shared with the mesh-field manager
    };
    explicit CffEddyCurrentSuppressionFlag(TimeDomainMagneticModel const& model) : model(model) {}
    std::string_view getName() const override { return "Eddy Current Suppression Flag"; }
    bool isInternalOnly() const override { return true; }
    FieldSupport getFieldSupport() const override { return FieldSupport::Cell; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override;

private:
    ModelReference model;
};

} // namespace ostrel::Electromagnetics::TimeDomainMagnetic
