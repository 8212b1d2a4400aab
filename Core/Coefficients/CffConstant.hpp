#pragma once
// Coefficient functions with the same value everywhere and at all times: a scalar, a 3-vector and a 3×3
// matrix. The scalar one reaches the engines it has handed out when its value changes.
#include "Base/Types/FixedMatrix.hpp"
#include "Base/Types/FixedVector.hpp"
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Coefficients/ElementBatch.hpp"

#include <memory>
#include <vector>

class CffConstantScalar : public CffScalarVariableInputTrait {
public:
    class CffEngine : public ostrel::ScalarEngine<CffEngine>,
                      public ostrel::ScalarBatchEngine,
                      public ostrel::CoefficientOrderTrait {
    public:
        explicit CffEngine(double value) : value(value) {}
        double evaluate(fem::ElementTransformation&, fem::IntegrationPoint const&) const { return value; }
        /// The value at every point, without the element's transformation.
        bool evaluateAt(ostrel::ElementPoints const& points, double* values) const override {
            for (int q = 0; q < points.size(); ++q)
                values[q] = value;
            return true;
        }
        int coefficientOrder() const override { return 0; }
        void setValue(double v) { value = v; }

    private:
        double value;
    };

    explicit CffConstantScalar(double value);
    explicit CffConstantScalar(Properties const& properties);

    std::string_view getName() const override { return "CffConstantScalar"; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override;

    double getValue() const { return value; }
    /// Sets the value here and in every engine handed out that is still alive.
    void setValue(double v);

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

private:
    double value;
    mutable std::vector<std::weak_ptr<CffEngine>> engines; // not kept alive
};

class CffConstantVector : public CffVectorVariableInputTrait {
public:
    class CffEngine : public ostrel::VectorEngine<CffEngine>, public ostrel::CoefficientOrderTrait {
    public:
        CffEngine(double x, double y, double z) : VectorEngine(3), components(x, y, z) {}
        void evaluate(fem::Vector& V, fem::ElementTransformation&, fem::IntegrationPoint const&) const;
        int coefficientOrder() const override { return 0; }

    private:
        FixedVector components;
    };

    CffConstantVector(double x, double y, double z);
    explicit CffConstantVector(FixedVector const& components);
    explicit CffConstantVector(Properties const& properties);

    static CffConstantVector Zero() { return {0.0, 0.0, 0.0}; }
    static CffConstantVector X() { return {1.0, 0.0, 0.0}; }
    static CffConstantVector Y() { return {0.0, 1.0, 0.0}; }
    static CffConstantVector Z() { return {0.0, 0.0, 1.0}; }

    std::string_view getName() const override { return "CffConstantVector"; }
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override;
    FixedVector const& getValue() const { return components; }

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

private:
    FixedVector components;
};

class CffConstantMatrix : public CffMatrixVariableTrait,
                          public SerializationTrait,
                          public SerializableObject {
public:
    class CffEngine : public ostrel::MatrixEngine<CffEngine>, public ostrel::CoefficientOrderTrait {
    public:
        explicit CffEngine(FixedMatrix matrix) : MatrixEngine(3), matrix(std::move(matrix)) {}
        void evaluate(fem::DenseMatrix& K, fem::ElementTransformation&, fem::IntegrationPoint const&) const;
        int coefficientOrder() const override { return 0; }

    private:
        FixedMatrix matrix;
    };

    /// The symmetric matrix with rows (xx, xy, xz), (xy, yy, yz), (xz, yz, zz).
    CffConstantMatrix(double xx, double yy, double zz, double xy, double xz, double yz);
    explicit CffConstantMatrix(FixedMatrix const& matrix);
    explicit CffConstantMatrix(Properties const& properties);

    static CffConstantMatrix Isotropic(double v) { return {v, v, v, 0.0, 0.0, 0.0}; }
    static CffConstantMatrix Diagonal(double xx, double yy, double zz) { return {xx, yy, zz, 0.0, 0.0, 0.0}; }

    std::string_view getName() const override { return "CffConstantMatrix"; }
    std::shared_ptr<fem::MatrixCoefficient const> getEngine() const override;
    FixedMatrix const& getValue() const { return matrix; }

    /// Keys name row then column ("XY" is row 0, column 1), unlike FixedMatrix's own storage-order keys.
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

private:
    FixedMatrix matrix;
};
