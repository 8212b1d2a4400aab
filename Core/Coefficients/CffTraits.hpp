#pragma once
// Interfaces of coefficient functions: named, typed quantities (scalar, vector, matrix, complex vector)
// that hand out evaluation engines. A function makes a new engine at every getEngine() call and keeps none
// alive; the caller owns the engine while it evaluates. User-given functions add persistence through the
// input traits.
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Common/Dimension.hpp"
#include "Core/Serialization/NameTrait.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/SerializableObject.hpp"

#include <concepts>
#include <cstdint>
#include <memory>
#include <string_view>

enum class CffEngineValueType : std::uint8_t {
    Scalar = 0,
    Vector = 1,
    Matrix = 2,
    SymmetricTensor = 3,
    ComplexVector = 4
};

/// How a function's values vary in space; consumers choose by it how to sample or project the function.
enum class FieldSupport : std::uint8_t { Global = 0, Cell = 1, Continuous = 2, Discontinuous = 3 };

class DimensionTrait {
public:
    virtual ~DimensionTrait() = default;
    virtual Dimension getDimension() const = 0;
};

class IsAvailableTrait {
public:
    virtual ~IsAvailableTrait() = default;
    virtual bool isAvailable() const = 0;
};

class FieldSupportTrait {
public:
    virtual ~FieldSupportTrait() = default;
    virtual FieldSupport getFieldSupport() const = 0;
};

class CffVariableTrait : public NameTrait,
                         public DimensionTrait,
                         public IsAvailableTrait,
                         public FieldSupportTrait {
public:
    virtual CffEngineValueType getEngineType() const = 0;
    /// A function its owner uses internally: not entered when registered under its own name.
    virtual bool isInternalOnly() const { return false; }
    bool isAvailable() const override { return true; }
    Dimension getDimension() const override { return Dimension{}; }
    FieldSupport getFieldSupport() const override { return FieldSupport::Continuous; }
};

template <CffEngineValueType V>
class CffVariableTraitT : public CffVariableTrait {
public:
    CffEngineValueType getEngineType() const override { return V; }
};

class CffScalarVariableTrait : public CffVariableTraitT<CffEngineValueType::Scalar> {
public:
    virtual std::shared_ptr<fem::Coefficient const> getEngine() const = 0;
};

class CffVectorVariableTrait : public CffVariableTraitT<CffEngineValueType::Vector> {
public:
    virtual std::shared_ptr<fem::VectorCoefficient const> getEngine() const = 0;
};

class CffMatrixVariableTrait : public CffVariableTraitT<CffEngineValueType::Matrix> {
public:
    virtual std::shared_ptr<fem::MatrixCoefficient const> getEngine() const = 0;
};

class CffComplexVectorVariableTrait : public CffVariableTraitT<CffEngineValueType::ComplexVector> {
public:
    virtual std::shared_ptr<fem::ComplexVectorCoefficient> getEngine() const = 0;
};

class CffScalarVariableInputTrait : public CffScalarVariableTrait,
                                    public SerializableObject,
                                    public SerializationTrait {
public:
    explicit CffScalarVariableInputTrait(std::string_view className) : SerializableObject(className) {}
};

class CffVectorVariableInputTrait : public CffVectorVariableTrait,
                                    public SerializableObject,
                                    public SerializationTrait {
public:
    explicit CffVectorVariableInputTrait(std::string_view className) : SerializableObject(className) {}
};

class CffMatrixVariableInputTrait : public CffMatrixVariableTrait, public SerializableObject {
public:
    explicit CffMatrixVariableInputTrait(std::string_view className) : SerializableObject(className) {}
};

template <class T>
concept IsCffVariableTrait = std::derived_from<T, CffVariableTrait>;
