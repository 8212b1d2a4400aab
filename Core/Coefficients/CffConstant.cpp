/*
 * Implements coefficients whose value does not depend on the point: a scalar, a 3-vector and a 3×3
 * matrix. Each object holds the editable and savable value and hands out engines that do the
 * evaluating. Vector and matrix engines carry their own copy of the value, whereas the scalar
 * remembers its engines so that setValue can update them. The class name given to each base
 * constructor matches the name registered here, which ties saved data to the right class.
 */
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace {
// Registration happens as a side effect of initialising this constant, during static
// initialisation; the bool itself is not read in this file.
bool const OSTREL_UNIQUE_NAME(registeredScalar) =
    Serialization::registerClass<CffConstantScalar>("CffConstantScalar");
bool const OSTREL_UNIQUE_NAME(registeredVector) =
    Serialization::registerClass<CffConstantVector>("CffConstantVector");
bool const OSTREL_UNIQUE_NAME(registeredMatrix) =
    Serialization::registerClass<CffConstantMatrix>("CffConstantMatrix");

// Row letter first, then column letter.
constexpr std::array<std::string_view, 9> rowColumnKeys{"XX", "XY", "XZ", "YX", "YY", "YZ", "ZX", "ZY", "ZZ"};
} // namespace

CffConstantScalar::CffConstantScalar(double value)
    : CffScalarVariableInputTrait("CffConstantScalar"), value(value) {}

// The value is set to 0.0 first so that it is defined before load reads "Value" into it.
CffConstantScalar::CffConstantScalar(Properties const& properties)
    : CffScalarVariableInputTrait("CffConstantScalar"), value(0.0) {
    load(properties);
}

std::shared_ptr<fem::Coefficient const> CffConstantScalar::getEngine() const {
    auto engine = std::make_shared<CffEngine>(value);
    // Only a weak reference is kept, so the engine lives as long as its users hold it. The list is
    // mutable because this method is const.
    engines.push_back(engine);
    return engine;
}

void CffConstantScalar::setValue(double v) {
    value = v;
    // Entries of engines that have since been destroyed are removed first, which keeps the list
    // from growing with dead ones.
    std::erase_if(engines, [](auto const& weak) { return weak.expired(); });
    // lock() yields an owning pointer, so an engine cannot disappear between the check and the
    // write.
    for (auto const& weak : engines)
        if (auto engine = weak.lock()) engine->setValue(v);
}

void CffConstantScalar::load(Properties const& properties) {
    properties.load(value, "Value");
}

void CffConstantScalar::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Value", value);
}

void CffConstantVector::CffEngine::evaluate(fem::Vector& V, fem::ElementTransformation&,
                                            fem::IntegrationPoint const&) const {
    // The caller's vector may arrive with any size, so it is sized before its entries are written.
    V.SetSize(3);
    for (int i = 0; i < 3; ++i)
        V(i) = components(i);
}

CffConstantVector::CffConstantVector(double x, double y, double z)
    : CffVectorVariableInputTrait("CffConstantVector"), components(x, y, z) {}

CffConstantVector::CffConstantVector(FixedVector const& c)
    : CffVectorVariableInputTrait("CffConstantVector"), components(c) {}

CffConstantVector::CffConstantVector(Properties const& properties)
    : CffVectorVariableInputTrait("CffConstantVector") {
    load(properties);
}

std::shared_ptr<fem::VectorCoefficient const> CffConstantVector::getEngine() const {
    // The engine receives the three numbers themselves, so it stays valid after this object is
    // gone and does not follow a later load.
    return std::make_shared<CffEngine>(components(0), components(1), components(2));
}

void CffConstantVector::load(Properties const& properties) {
    components.load(properties);
}

void CffConstantVector::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    components.save(properties);
}

void CffConstantMatrix::CffEngine::evaluate(fem::DenseMatrix& K, fem::ElementTransformation&,
                                            fem::IntegrationPoint const&) const {
    K.SetSize(3, 3);
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i)
            K(i, j) = matrix(i, j);
}

// The diagonal comes first, then the upper off-diagonal entries: (1, 2, 3, 4, 5, 6) gives the rows
// (1, 4, 5), (4, 2, 6), (5, 6, 3).
CffConstantMatrix::CffConstantMatrix(double xx, double yy, double zz, double xy, double xz, double yz)
    : SerializableObject("CffConstantMatrix"), matrix(FixedMatrix::SymmetricTensor(xx, yy, zz, xy, xz, yz)) {}

CffConstantMatrix::CffConstantMatrix(FixedMatrix const& m)
    : SerializableObject("CffConstantMatrix"), matrix(m) {}

CffConstantMatrix::CffConstantMatrix(Properties const& properties) : SerializableObject("CffConstantMatrix") {
    load(properties);
}

std::shared_ptr<fem::MatrixCoefficient const> CffConstantMatrix::getEngine() const {
    return std::make_shared<CffEngine>(matrix);
}

void CffConstantMatrix::load(Properties const& properties) {
    // k walks the matrix row by row in step with rowColumnKeys: k = 5 gives row 5 / 3 = 1 and
    // column 5 % 3 = 2, which is "YZ". The save below uses the same mapping, and the two must stay
    // in step.
    for (int k = 0; k < 9; ++k)
        properties.load(matrix(k / 3, k % 3), rowColumnKeys[k]);
}

void CffConstantMatrix::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    for (int k = 0; k < 9; ++k)
        properties.save(rowColumnKeys[k], matrix(k / 3, k % 3));
}
