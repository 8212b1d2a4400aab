#pragma once
// Value: what reports, monitors, circuit quantities and objectives return to the user. Exactly one of a
// real scalar, real 3-vector, real matrix, complex scalar, complex 3-vector or complex matrix, with a
// status saying whether it is a usable result. Typed access and arithmetic require status OK; addition
// requires equal kinds (and, for matrices, equal shapes). Saved as a nested object of its owner (no
// "ClassName"): the kind's keys, then "Type" and "Status" as numbers.
#include "Base/Types/ComplexFixedVector.hpp"
#include "Base/Types/FixedMatrix.hpp"
#include "Base/Types/FixedVector.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Fem/linalg/densemat.hpp"

#include <nlohmann/json.hpp>

#include <complex>
#include <cstdint>
#include <ostream>
#include <variant>

/// Persisted codes.
enum class ValueType : std::uint8_t {
    Undefined = 0,
    Scalar = 1,
    Vector = 2,
    Tensor = 3,
    Complex = 4,
    ComplexTensor = 5,
    ComplexVector = 6
};

enum class ValueStatus : std::uint8_t { OK = 0, Unassigned = 1, Error = 2 };

class Value : public SerializationTrait {
public:
    using Variant = std::variant<double, FixedVector, fem::DenseMatrix, std::complex<double>,
                                 ComplexFixedVector, ComplexMatrix>;

    Value();
    Value(double v);
    Value(double v, ValueStatus status);
    Value(FixedVector const& v);
    Value(FixedVector v, ValueStatus status);
    Value(fem::DenseMatrix v);
    Value(fem::DenseMatrix v, ValueStatus status);
    Value(std::complex<double> v);
    Value(std::complex<double> v, ValueStatus status);
    Value(ComplexFixedVector const& v);
    Value(ComplexFixedVector v, ValueStatus status);
    Value(ComplexMatrix const& v);
    Value(ComplexMatrix v, ValueStatus status);
    static Value NewComplex(double real, double imag);

    Value(Value const&) = default;
    Value(Value&&) noexcept = default;
    Value& operator=(Value const&) = default;
    Value& operator=(Value&&) noexcept = default;
    ~Value() override = default;

    ValueType getType() const { return type; }
    ValueStatus getStatus() const { return status; }
    /// Status OK and a defined type.
    bool isValid() const { return status == ValueStatus::OK && type != ValueType::Undefined; }
    Variant const& getValue() const;

    double const& Scalar() const;
    FixedVector const& Vector() const;
    fem::DenseMatrix const& Tensor() const;
    std::complex<double> const& Complex() const;
    ComplexMatrix const& ComplexTensor() const;
    ComplexFixedVector const& ComplexVector() const;

    /// Every number to zero (matrices keep their shape), status OK; refused for an Undefined value.
    void zero();
    /// Sets Error unless every process holds a defined OK value; true when all do.
    bool agreeOnStatus();
    /// agreeOnStatus, then (when all agree) the sum of the numbers over processes.
    void collect();

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    friend Value& operator+=(Value& a, Value const& b);
    friend Value operator*(Value const& a, double x);
    friend Value& operator/=(Value& a, double x);

private:
    Variant value;
    ValueType type;
    ValueStatus status;
};

Value& operator+=(Value& a, Value const& b);
Value operator+(Value a, Value const& b);
Value operator*(Value const& a, double x);
Value& operator/=(Value& a, double x);
std::ostream& operator<<(std::ostream& out, Value const& v);

nlohmann::json valueToJson(Value const& v);
Value valueFromJson(nlohmann::json const& json);
