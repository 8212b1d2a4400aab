/*
 * Exercises Value, which holds one of several kinds of number, vector or matrix together with a
 * status. Most tests run over everyKind, so a rule is checked for the real and complex kinds
 * alike, and compare results through the JSON form. Failing operations are checked twice: for the
 * exact message, and for an operand that kept its old contents. The JSON tests go both ways,
 * including non-finite numbers and documents that must be refused.
 */
#include "Base/Types/Value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace {

// Turns a thrown std::exception into its message. The marker text for no exception cannot be
// mistaken for one of the expected messages.
template <class F>
std::string valueErrorOf(F&& f) {
    try {
        f();
    } catch (std::exception const& e) {
        return e.what();
    }
    return "(no error)";
}

std::string valueText(Value const& v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

// Numbers the entries row by row, so matrix(2, 3, 1.0) is 1 2 3 over 4 5 6. Distinct entries make
// a transposed or misplaced element visible.
fem::DenseMatrix matrix(int rows, int cols, double first) {
    fem::DenseMatrix m(rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            m(i, j) = first + i * cols + j;
    return m;
}

/// One defined value of every kind.
std::vector<Value> everyKind() {
    return {Value(2.5),
            Value(FixedVector(1, 2, 3)),
            Value(matrix(2, 3, 1.0)),
            Value::NewComplex(1.5, -2),
            Value(ComplexFixedVector({1, 2}, {3, -4}, {0.5, 0})),
            Value(ComplexMatrix(matrix(2, 2, 1.0), matrix(2, 2, -3.0)))};
}

// Equal JSON means equal type, status, shape and numbers, so one comparison serves all kinds.
bool sameNumbers(Value const& a, Value const& b) {
    return valueToJson(a) == valueToJson(b);
}

} // namespace

TEST(Value, UnassignedErrorAndAccessors) {
    Value const none;
    EXPECT_EQ(valueText(none), "Value unassigned");
    EXPECT_FALSE(none.isValid());
    EXPECT_EQ(none.getType(), ValueType::Undefined);
    EXPECT_EQ(none.getStatus(), ValueStatus::Unassigned);
    EXPECT_EQ(valueErrorOf([&] { none.Scalar(); }), "Value is not a scalar or represents an error.");

    // The number is present, but the Error status alone must block access to it.
    Value const failed(1.0, ValueStatus::Error);
    EXPECT_EQ(valueText(failed), "Value error");
    EXPECT_EQ(valueErrorOf([&] { failed.getValue(); }), "Value status error.");

    struct Case {
        std::function<void(Value const&)> access;
        ValueType type;
        char const* message;
    };
    Case const cases[] = {
        {[](Value const& v) { v.Scalar(); }, ValueType::Scalar,
         "Value is not a scalar or represents an error."},
        {[](Value const& v) { v.Vector(); }, ValueType::Vector,
         "Value is not a vector or represents an error."},
        {[](Value const& v) { v.Tensor(); }, ValueType::Tensor,
         "Value is not a tensor or represents an error."},
        {[](Value const& v) { v.Complex(); }, ValueType::Complex,
         "Value is not a complex scalar or represents an error."},
        {[](Value const& v) { v.ComplexVector(); }, ValueType::ComplexVector,
         "Value is not a complex vector or represents an error."},
        {[](Value const& v) { v.ComplexTensor(); }, ValueType::ComplexTensor,
         "Value is not a complex matrix or represents an error."},
    };
    // Pairs the six accessors with the six kinds: the matching one must succeed, and the other
    // five must throw that accessor's own message rather than convert.
    for (auto const& c : cases)
        for (auto const& v : everyKind()) {
            if (v.getType() == c.type) {
                EXPECT_NO_THROW(c.access(v));
                EXPECT_TRUE(v.isValid());
            } else {
                EXPECT_EQ(valueErrorOf([&] { c.access(v); }), c.message);
            }
        }
}

TEST(Value, StatusAgreementZeroAndCollect) {
    Value ok(3.0);
    EXPECT_TRUE(ok.agreeOnStatus());
    EXPECT_EQ(ok.getStatus(), ValueStatus::OK);
    ok.collect();
    EXPECT_EQ(ok.Scalar(), 3.0);

    // Without a value there is nothing to agree on: the call returns false and also moves the
    // status from Unassigned to Error.
    Value none;
    EXPECT_FALSE(none.agreeOnStatus());
    EXPECT_EQ(none.getStatus(), ValueStatus::Error);

    // zero() clears the Error status as well as the numbers, but keeps the 2 by 3 shape.
    Value tensor(matrix(2, 3, 1.0), ValueStatus::Error);
    tensor.zero();
    EXPECT_EQ(tensor.getStatus(), ValueStatus::OK);
    ASSERT_EQ(tensor.Tensor().Height(), 2);
    ASSERT_EQ(tensor.Tensor().Width(), 3);
    EXPECT_EQ(tensor.Tensor().MaxMaxNorm(), 0.0);

    for (auto v : everyKind()) {
        v.zero();
        EXPECT_TRUE(v.isValid());
        // Only zeros are unchanged by a factor of 5, so this detects a component that zero()
        // missed, whatever the kind.
        EXPECT_EQ(sameNumbers(v, v * 5.0), true) << valueText(v);
    }

    // With no type there is no shape to fill, so zero() throws and the status stays as it was.
    Value empty;
    EXPECT_EQ(valueErrorOf([&] { empty.zero(); }), "Value::zero(): cannot zero a Value with Undefined type.");
    EXPECT_EQ(empty.getStatus(), ValueStatus::Unassigned);

    // A document without a Status loads as OK, even for type 0, which holds no value. Status OK
    // therefore does not imply isValid(), and the text form still says unassigned.
    Value undefinedOk = valueFromJson(nlohmann::json::parse(R"({"Type": 0})"));
    EXPECT_EQ(undefinedOk.getStatus(), ValueStatus::OK);
    EXPECT_EQ(valueText(undefinedOk), "Value unassigned");
    EXPECT_FALSE(undefinedOk.isValid());
    // collect() turns this OK but empty value into an Error, whereas the OK scalar above came
    // through unchanged.
    undefinedOk.collect();
    EXPECT_EQ(undefinedOk.getStatus(), ValueStatus::Error);
}

TEST(Value, Arithmetic) {
    Value scalar(1.0);
    EXPECT_EQ(valueErrorOf([&] { scalar += Value(FixedVector(1, 2, 3)); }),
              "Value::operator+=: operand types do not match.");
    EXPECT_EQ(scalar.Scalar(), 1.0);
    Value none;
    // The types differ here too, so the message shows that the status is checked before the type.
    EXPECT_EQ(valueErrorOf([&] { none += scalar; }), "Value::operator+=: operand status is not OK.");
    EXPECT_EQ(valueErrorOf([&] { scalar += Value(1.0, ValueStatus::Error); }),
              "Value::operator+=: operand status is not OK.");
    EXPECT_EQ(valueErrorOf([&] { none * 2.0; }), "Value::operator*: operand status is not OK.");
    EXPECT_EQ(valueErrorOf([&] { none /= 2.0; }), "Value::operator/=: operand status is not OK.");

    Value const doubled = Value(FixedVector(1, 2, 3)) * 2.0;
    EXPECT_EQ(doubled.getStatus(), ValueStatus::OK);
    EXPECT_EQ(doubled.Vector()(0), 2.0);
    EXPECT_EQ(doubled.Vector()(1), 4.0);
    EXPECT_EQ(doubled.Vector()(2), 6.0);
    Value const tensor = Value(matrix(2, 3, 1.0)) * 2.0;
    EXPECT_EQ(tensor.Tensor().Height(), 2);
    // Entry (1, 2) is 1 + 1·3 + 2 = 6 before doubling.
    EXPECT_EQ(tensor.Tensor()(1, 2), 12.0);

    // Every kind: v + v == v * 2 and (v * 4) / 2 == v * 2.
    for (auto const& v : everyKind()) {
        // Factors of 2 and 4 are exact in binary floating point for these small numbers, so the
        // results can be compared without a tolerance.
        Value halved = v * 4.0;
        halved /= 2.0;
        EXPECT_TRUE(sameNumbers(v + v, v * 2.0)) << valueText(v);
        EXPECT_TRUE(sameNumbers(halved, v * 2.0)) << valueText(v);
        // Negative zero compares equal to zero and must be refused as well.
        for (double const zero : {0.0, -0.0}) {
            Value copy = v;
            try {
                copy /= zero;
                ADD_FAILURE() << "division by " << zero;
            } catch (std::invalid_argument const& e) {
                EXPECT_STREQ(e.what(), "Value::operator/=: division by zero.");
            }
            // The divisor must be tested before any component is changed, otherwise the copy would
            // hold infinities by now.
            EXPECT_TRUE(sameNumbers(copy, v));
        }
    }
    // NaN is not equal to zero, so it passes the divisor check and spreads into the result.
    Value nan(2.0);
    nan /= std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(nan.Scalar()));
    EXPECT_EQ(valueText(Value::NewComplex(1, -2)), "(1,-2)");
}

TEST(Value, TensorsOfDifferentShapesAreNotAdded) {
    Value a(matrix(2, 2, 1.0));
    EXPECT_EQ(valueErrorOf([&] { a += Value(matrix(3, 3, 1.0)); }),
              "Value::operator+=: tensor shapes do not match (2x2 and 3x3).");
    // The last entry is still 1 + 1·2 + 1 = 4, so the refused addition changed nothing.
    EXPECT_EQ(a.Tensor()(1, 1), 4.0);
    Value c(ComplexMatrix(matrix(2, 2, 1.0), matrix(2, 2, 1.0)));
    // Same height but different width: comparing the row counts alone would let this pair through.
    EXPECT_EQ(valueErrorOf([&] { c += Value(ComplexMatrix(matrix(1, 2, 1.0), matrix(1, 2, 1.0))); }),
              "Value::operator+=: tensor shapes do not match (2x2 and 1x2).");
}

TEST(Value, PropertiesFormAndJsonRoundTrips) {
    EXPECT_EQ(valueToJson(Value(2.5)), nlohmann::json::parse(R"({"Status": 0, "Type": 1, "Value": 2.5})"));
    // Data lists the matrix row by row, whatever order the matrix uses in memory.
    EXPECT_EQ(
        valueToJson(Value(matrix(2, 3, 1.0))),
        nlohmann::json::parse(
            R"({"Cols": 3, "Data": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], "Rows": 2, "Status": 0, "Type": 3})"));
    for (auto const& v : everyKind()) {
        // The three status codes are written into the document by hand. Numbers must survive under
        // the non-OK ones too, although the accessors refuse to return them.
        for (unsigned const status : {0u, 1u, 2u}) {
            nlohmann::json document = valueToJson(v);
            document["Status"] = status;
            Value const source = valueFromJson(document);
            EXPECT_EQ(static_cast<unsigned>(source.getStatus()), status);
            Value const back = valueFromJson(valueToJson(source));
            EXPECT_EQ(back.getType(), v.getType());
            EXPECT_EQ(back.getStatus(), source.getStatus());
            // Comparing the text is stricter than comparing JSON values, where 1 and 1.0 are
            // equal.
            EXPECT_EQ(valueToJson(back).dump(), document.dump());
        }
    }
}

// A history sample may be NaN or infinite (a probe outside the mesh, an empty region): it saves as a
// valueText JSON can hold and reads back as the same number, in every kind.
TEST(Value, NonFiniteNumbersSaveAndLoadBack) {
    double const nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    fem::DenseMatrix m = matrix(2, 2, 1.0);
    m(0, 1) = nan;
    m(1, 0) = -inf;
    // Non-finite numbers appear in the real and the imaginary parts, and once together with an
    // Error status.
    Value const values[] = {Value(nan),
                            Value(-inf, ValueStatus::Error),
                            Value(FixedVector(1, nan, inf)),
                            Value(m),
                            Value::NewComplex(nan, -inf),
                            Value(ComplexFixedVector({nan, 2}, {3, inf}, {0.5, 0})),
                            Value(ComplexMatrix(m, matrix(2, 2, -3.0)))};
    // JSON has no literal for NaN or infinity, so these are written as strings in place of the
    // number.
    EXPECT_EQ(valueToJson(Value(nan))["Value"], "NaN");
    EXPECT_EQ(valueToJson(Value(FixedVector(1, nan, -inf)))["Value"], nlohmann::json::parse(R"([1.0, "NaN", "-Infinity"])"));
    for (Value const& v : values) {
        nlohmann::json const document = valueToJson(v);
        Value const back = valueFromJson(nlohmann::json::parse(document.dump())); // through valueText
        EXPECT_EQ(back.getType(), v.getType()) << document;
        EXPECT_EQ(back.getStatus(), v.getStatus()) << document;
        // NaN never equals itself, so the values are compared by their saved text, where it is an
        // ordinary string.
        EXPECT_EQ(valueToJson(back).dump(), document.dump());
    }
    EXPECT_TRUE(std::isnan(valueFromJson(valueToJson(Value(nan))).Scalar()));
    Value v(4.0);
    // The spelling must match exactly: lower-case "nan" is refused, and v keeps its 4.
    EXPECT_NE(valueErrorOf([&] {
                  v.load(Properties(nlohmann::json::parse(R"({"Type": 2, "Value": [1, "nan", 3]})")));
              }),
              "(no error)");
    EXPECT_EQ(v.Scalar(), 4.0);
}

TEST(Value, LoadRefusesBadDocumentsAndKeepsTheValue) {
    struct Case {
        char const* json;
        char const* message;
    };
    // Rows -1 and Cols -3 multiply to 3, the length of Data, so the size check alone would accept
    // them; the sign has to be checked first. Type 1.5 must not be cut down to 1, which would make
    // it a valid scalar. In the two complex cases Real has the right length and Imag is one short,
    // so both parts need their own check.
    Case const cases[] = {
        {R"({"Type": 7})", "Value::load: invalid Type 7."},
        {R"({"Type": -1})", "Value::load: invalid Type -1."},
        {R"({"Type": 1.5, "Value": 1})", "Value::load: invalid Type 1.5."},
        {R"({"Type": 1, "Status": 3, "Value": 1})", "Value::load: invalid Status 3."},
        {R"({"Type": 2, "Value": [1, 2]})", "Vector data size does not match FixedVector size."},
        {R"({"Type": 3, "Rows": 2, "Cols": 2, "Data": [1, 2, 3]})",
         "Tensor data size does not match Rows*Cols."},
        {R"({"Type": 3, "Rows": -1, "Cols": -3, "Data": [1, 2, 3]})", "Value::load: invalid Rows -1."},
        {R"({"Type": 5, "Rows": 1, "Cols": 2, "Real": [1, 2], "Imag": [1]})",
         "Tensor data size does not match Rows*Cols."},
        {R"({"Type": 6, "Real": [1, 2, 3], "Imag": [1, 2]})",
         "Complex vector data size does not match ComplexFixedVector size."},
    };
    for (auto const& c : cases) {
        // A fresh scalar for each document; it must still read 4 after the refused load, even when
        // the document names another type.
        Value v(4.0);
        EXPECT_EQ(valueErrorOf([&] { v.load(Properties(nlohmann::json::parse(c.json))); }), c.message)
            << c.json;
        EXPECT_EQ(v.Scalar(), 4.0) << c.json;
    }
    Value v(4.0);
    // This message comes from the JSON library, so only a part of it is matched.
    EXPECT_NE(valueErrorOf([&] {
                  v.load(Properties(nlohmann::json::parse(R"({"Type": 1, "Value": "x"})")));
              }).find("type must be number"),
              std::string::npos);
    EXPECT_EQ(v.Scalar(), 4.0);
}
