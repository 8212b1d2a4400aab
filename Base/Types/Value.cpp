/*
 * Holds one result whose kind is known at run time and gives it checked reads, arithmetic, sums
 * over processes, text output and JSON storage. Most operations switch on the type code and fetch
 * the matching variant alternative with std::get, so code and alternative have to change together.
 * Typed reads and arithmetic refuse a status other than OK before they touch the numbers. Saving
 * writes the numbers whatever the status is, and helpers turn non-finite ones into texts that
 * loading turns back. Loading builds the new content in locals and stores it at the end.
 */
#include "Base/Types/Value.hpp"
#include "Core/Machine/Parallel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <optional>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

// Row-major entries of a matrix.
std::vector<double> flatten_tensor(fem::DenseMatrix const& m) {
    // Reading through m(i, j) fixes the order however the matrix stores its entries: 2 by 3 gives
    // (0,0), (0,1), (0,2), (1,0), (1,1), (1,2). make_tensor_from_flat counts on this order.
    std::vector<double> flat;
    flat.reserve(static_cast<std::size_t>(m.Height()) * static_cast<std::size_t>(m.Width()));
    for (int i = 0; i < m.Height(); ++i)
        for (int j = 0; j < m.Width(); ++j)
            flat.push_back(m(i, j));
    return flat;
}

// The inverse of flatten_tensor: entry (i, j) comes from flat[i * cols + j], so with 2 rows and 3
// columns entry (1, 2) is flat[5]. The counts must not be negative; load gets them from loadWhole
// with a lower limit of 0.
fem::DenseMatrix make_tensor_from_flat(int rows, int cols, std::vector<double> const& flat) {
    // Both counts are widened before the multiplication: 50000 by 50000 is 2500000000, more than a
    // 32-bit int holds. Checking before the matrix is made refuses a huge shape with a short list
    // without allocating for it, and keeps the indices below inside the list.
    if (static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) != flat.size())
        throw std::runtime_error("Tensor data size does not match Rows*Cols.");
    fem::DenseMatrix m(rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            m(i, j) = flat[static_cast<std::size_t>(i) * static_cast<std::size_t>(cols) +
                           static_cast<std::size_t>(j)];
    return m;
}

/// A stored code or count: a number that must be a whole value in [lo, hi]; `what` names it in the error.
int loadWhole(Properties const& properties, std::string_view key, double lo, double hi,
              std::string_view what) {
    // Read as a double so that 2.5 or 1e12 can be seen and refused instead of being cut down to an
    // int.
    double number = 0.0;
    properties.load(number, key);
    // The range test is negated so that NaN, for which both comparisons are false, is refused too.
    // With limits 0 and 6, a 7 fails the range and 2.5 fails the floor test. What passes converts
    // exactly, provided the limits themselves fit an int.
    if (!(number >= lo && number <= hi) || number != std::floor(number))
        throw std::runtime_error(fmt::format("Value::load: invalid {} {}.", what, number));
    return static_cast<int>(number);
}

// JSON holds no NaN or infinity, yet a report can yield them (an empty region, a point outside the
// mesh) and a monitor keeps them in its history: such numbers are written as the texts "NaN",
// "Infinity" and "-Infinity" and read back from them, so that a saved history loses nothing.
nlohmann::json numberToJson(double x) {
    if (std::isfinite(x)) return x;
    // NaN must be picked out before the sign test: x > 0 is false for it, so it would be written
    // as "-Infinity".
    if (std::isnan(x)) return "NaN";
    return x > 0 ? "Infinity" : "-Infinity";
}

nlohmann::json numbersToJson(std::vector<double> const& list) {
    // Starts as an explicit array so that an empty list is written as [] and not as null.
    nlohmann::json out = nlohmann::json::array();
    for (double x : list)
        out.push_back(numberToJson(x));
    return out;
}

/// The number of a text written by numberToJson, or nothing for any other JSON value.
std::optional<double> nonFiniteFromJson(nlohmann::json const& value) {
    // get_ref throws on a value that is not a string, hence this test first. A text other than the
    // three below also gives nothing and is left to the caller's ordinary reading.
    if (!value.is_string()) return std::nullopt;
    auto const& text = value.get_ref<std::string const&>();
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (text == "Infinity") return std::numeric_limits<double>::infinity();
    if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
    return std::nullopt;
}

double loadNumber(Properties const& properties, std::string_view key) {
    // The key is looked up first because indexing constant JSON needs an existing key. A missing
    // key, a plain number or an unknown text falls through to properties.load, so the usual
    // handling of bad input applies.
    if (properties.hasKey(key))
        if (auto special = nonFiniteFromJson(properties.getJson()[std::string(key)])) return *special;
    double v = 0.0;
    properties.load(v, key);
    return v;
}

std::vector<double> loadNumbers(Properties const& properties, std::string_view key) {
    if (properties.hasKey(key)) {
        nlohmann::json const& list = properties.getJson()[std::string(key)];
        // The element-by-element path is taken just for an array with at least one text: [1,
        // "NaN", 3] becomes 1, NaN, 3. An array of plain numbers, an empty array or a value that
        // is no array goes to properties.load below.
        if (list.is_array() && std::any_of(list.begin(), list.end(), [](auto const& e) { return e.is_string(); })) {
            std::vector<double> out;
            for (auto const& element : list) {
                // A text that is not one of the three known ones goes through the same conversion
                // as the plain numbers.
                if (auto special = nonFiniteFromJson(element))
                    out.push_back(*special);
                else
                    out.push_back(detail::number_from_json<double>(element, key));
            }
            return out;
        }
    }
    std::vector<double> list;
    properties.load(list, key);
    return list;
}

// Compares both dimensions and not the entry count, since 2 by 3 and 3 by 2 both hold 6 entries.
// Call it before adding, so that a mismatch leaves the left operand as it was.
void requireSameShape(fem::DenseMatrix const& a, fem::DenseMatrix const& b) {
    if (a.Height() != b.Height() || a.Width() != b.Width())
        throw std::runtime_error(
            fmt::format("Value::operator+=: tensor shapes do not match ({}x{} and {}x{}).", a.Height(),
                        a.Width(), b.Height(), b.Width()));
}

} // namespace

// The variant has no empty alternative, so an undefined value carries 0.0 as a placeholder, which
// type and status mark as no result. The constructors below pair each alternative with its type
// code; those without a status argument set OK, the others keep the status given, so an Error
// value still has a kind and numbers.
Value::Value() : value(0.0), type(ValueType::Undefined), status(ValueStatus::Unassigned) {}
Value::Value(double v) : value(v), type(ValueType::Scalar), status(ValueStatus::OK) {}
Value::Value(double v, ValueStatus s) : value(v), type(ValueType::Scalar), status(s) {}
Value::Value(FixedVector const& v) : value(v), type(ValueType::Vector), status(ValueStatus::OK) {}
Value::Value(FixedVector v, ValueStatus s) : value(std::move(v)), type(ValueType::Vector), status(s) {}
Value::Value(fem::DenseMatrix v) : value(std::move(v)), type(ValueType::Tensor), status(ValueStatus::OK) {}
Value::Value(fem::DenseMatrix v, ValueStatus s) : value(std::move(v)), type(ValueType::Tensor), status(s) {}
Value::Value(std::complex<double> v) : value(v), type(ValueType::Complex), status(ValueStatus::OK) {}
Value::Value(std::complex<double> v, ValueStatus s) : value(v), type(ValueType::Complex), status(s) {}
Value::Value(ComplexFixedVector const& v)
    : value(v), type(ValueType::ComplexVector), status(ValueStatus::OK) {}
Value::Value(ComplexFixedVector v, ValueStatus s)
    : value(std::move(v)), type(ValueType::ComplexVector), status(s) {}
Value::Value(ComplexMatrix const& v) : value(v), type(ValueType::ComplexTensor), status(ValueStatus::OK) {}
Value::Value(ComplexMatrix v, ValueStatus s)
    : value(std::move(v)), type(ValueType::ComplexTensor), status(s) {}

Value Value::NewComplex(double real, double imag) {
    return Value(std::complex<double>(real, imag));
}

// Tests the status alone. The caller has to find out which alternative is held, by getType or by
// visiting the variant.
Value::Variant const& Value::getValue() const {
    if (status != ValueStatus::OK) throw std::runtime_error("Value status error.");
    return value;
}

// The kinds are not converted into each other: a Complex value with zero imaginary part is refused
// here. The type test comes before std::get, so a wrong kind gives this message and not
// std::bad_variant_access. The reference points into this object and is valid as long as the
// alternative is held; the other typed reads work the same way.
double const& Value::Scalar() const {
    if (type != ValueType::Scalar || status != ValueStatus::OK)
        throw std::runtime_error("Value is not a scalar or represents an error.");
    return std::get<double>(value);
}

FixedVector const& Value::Vector() const {
    if (type != ValueType::Vector || status != ValueStatus::OK)
        throw std::runtime_error("Value is not a vector or represents an error.");
    return std::get<FixedVector>(value);
}

fem::DenseMatrix const& Value::Tensor() const {
    if (type != ValueType::Tensor || status != ValueStatus::OK)
        throw std::runtime_error("Value is not a tensor or represents an error.");
    return std::get<fem::DenseMatrix>(value);
}

std::complex<double> const& Value::Complex() const {
    if (type != ValueType::Complex || status != ValueStatus::OK)
        throw std::runtime_error("Value is not a complex scalar or represents an error.");
    return std::get<std::complex<double>>(value);
}

ComplexMatrix const& Value::ComplexTensor() const {
    if (type != ValueType::ComplexTensor || status != ValueStatus::OK)
        throw std::runtime_error("Value is not a complex matrix or represents an error.");
    return std::get<ComplexMatrix>(value);
}

ComplexFixedVector const& Value::ComplexVector() const {
    if (type != ValueType::ComplexVector || status != ValueStatus::OK)
        throw std::runtime_error("Value is not a complex vector or represents an error.");
    return std::get<ComplexFixedVector>(value);
}

// Looks at the type and not at the status, so a value marked Error or Unassigned becomes usable
// again as long as its kind is defined. For a matrix the shape has to be there already, since the
// entries are overwritten in place.
void Value::zero() {
    switch (type) {
    case ValueType::Undefined:
        throw std::runtime_error("Value::zero(): cannot zero a Value with Undefined type.");
    case ValueType::Scalar:
        std::get<double>(value) = 0.0;
        break;
    case ValueType::Vector:
        // The operator= of a derived class hides that of its base, so the cast is what reaches the
        // base's assignment from a number, which fills the entries.
        static_cast<fem::Vector&>(std::get<FixedVector>(value)) = 0.0;
        break;
    case ValueType::Tensor:
        std::get<fem::DenseMatrix>(value) = 0.0;
        break;
    case ValueType::Complex:
        std::get<std::complex<double>>(value) = 0.0;
        break;
    case ValueType::ComplexTensor: {
        auto& m = std::get<ComplexMatrix>(value);
        m.real() = 0.0;
        m.imag() = 0.0;
        break;
    }
    case ValueType::ComplexVector:
        static_cast<fem::ComplexVector&>(std::get<ComplexFixedVector>(value)) =
            std::complex<double>(0.0, 0.0);
        break;
    }
    // Reached after the numbers have been cleared; the throw for an Undefined value leaves the
    // status as it was.
    status = ValueStatus::OK;
}

// A collective call: each process has to make it, or the others wait in GlobalMax.
bool Value::agreeOnStatus() {
    // 1 marks a value that cannot be used, so the maximum is 1 as soon as one process has such a
    // value: flags 0, 1, 0 give 1 everywhere.
    int flag = (status != ValueStatus::OK || type == ValueType::Undefined) ? 1 : 0;
    Parallel::GlobalMax(flag);
    // Also marks processes whose own value was good, so that the status is the same on all of them
    // afterwards.
    if (flag == 1) status = ValueStatus::Error;
    return flag == 0;
}

void Value::collect() {
    // The answer is the same on each process, so either all go on to the reductions below or none
    // does, and no process waits for one that has left. The numbers are untouched when this
    // returns early.
    if (!agreeOnStatus()) return;
    // The reduction is picked from the local type and sized from the local shape, so the processes
    // must hold the same kind and, for matrices, the same shape.
    switch (type) {
    case ValueType::Undefined:
        break;
    case ValueType::Scalar:
        Parallel::Sum<double>(std::get<double>(value), false);
        break;
    case ValueType::Vector: {
        auto& v = std::get<FixedVector>(value);
        Parallel::AllReduce(v.GetData(), v.Size());
        break;
    }
    // The entries are reduced as one run of Height times Width numbers. Summing by position is
    // independent of the storage order, as it is the same on each process.
    case ValueType::Tensor: {
        auto& m = std::get<fem::DenseMatrix>(value);
        Parallel::AllReduce(m.Data(), m.Height() * m.Width());
        break;
    }
    // real() and imag() of std::complex return copies, so the parts travel through an array, in a
    // single reduction, and are put back together afterwards.
    case ValueType::Complex: {
        auto& c = std::get<std::complex<double>>(value);
        double parts[2] = {c.real(), c.imag()};
        Parallel::AllReduce(parts, 2);
        c = {parts[0], parts[1]};
        break;
    }
    // Real and imaginary parts are separate matrices and take two reductions, which must come in
    // the same order on each process.
    case ValueType::ComplexTensor: {
        auto& m = std::get<ComplexMatrix>(value);
        Parallel::AllReduce(m.real().Data(), m.real().Height() * m.real().Width());
        Parallel::AllReduce(m.imag().Data(), m.imag().Height() * m.imag().Width());
        break;
    }
    case ValueType::ComplexVector: {
        auto& v = std::get<ComplexFixedVector>(value);
        Parallel::AllReduce(v.GetData(), v.Size());
        break;
    }
    }
}

// Status, kind and shape are tested before the first number changes, so a refused addition leaves
// a as it was. An operand without a usable result is refused, not counted as zero.
Value& operator+=(Value& a, Value const& b) {
    if (a.status != ValueStatus::OK || b.status != ValueStatus::OK)
        throw std::runtime_error("Value::operator+=: operand status is not OK.");
    if (a.type != b.type) throw std::runtime_error("Value::operator+=: operand types do not match.");
    switch (a.type) {
    case ValueType::Undefined:
        break;
    case ValueType::Scalar:
        std::get<double>(a.value) += std::get<double>(b.value);
        break;
    case ValueType::Vector: {
        auto& x = std::get<FixedVector>(a.value);
        auto const& y = std::get<FixedVector>(b.value);
        for (int i = 0; i < 3; ++i)
            x(i) += y(i);
        break;
    }
    case ValueType::Tensor: {
        auto& x = std::get<fem::DenseMatrix>(a.value);
        auto const& y = std::get<fem::DenseMatrix>(b.value);
        requireSameShape(x, y);
        x += y;
        break;
    }
    case ValueType::Complex:
        std::get<std::complex<double>>(a.value) += std::get<std::complex<double>>(b.value);
        break;
    case ValueType::ComplexTensor: {
        auto& x = std::get<ComplexMatrix>(a.value);
        auto const& y = std::get<ComplexMatrix>(b.value);
        // Both parts are checked before either is added. These tests also decide the error: a
        // mismatch is a std::runtime_error here, whereas ComplexMatrix's own += throws
        // std::invalid_argument.
        requireSameShape(x.real(), y.real());
        requireSameShape(x.imag(), y.imag());
        x += y;
        break;
    }
    case ValueType::ComplexVector: {
        auto& x = std::get<ComplexFixedVector>(a.value);
        auto const& y = std::get<ComplexFixedVector>(b.value);
        for (int i = 0; i < 3; ++i)
            x[i] += y[i];
        break;
    }
    }
    return a;
}

// The left operand is taken by value and serves as the result, so the caller's object stays
// unchanged. Errors are those of operator+= and carry its name in the text.
Value operator+(Value a, Value const& b) {
    a += b;
    return a;
}

Value operator*(Value const& a, double x) {
    if (a.status != ValueStatus::OK) throw std::runtime_error("Value::operator*: operand status is not OK.");
    // The copy brings kind, shape and status along, and the cases below scale just its numbers; a
    // is not modified.
    Value result = a;
    switch (a.type) {
    case ValueType::Undefined:
        break;
    case ValueType::Scalar:
        std::get<double>(result.value) *= x;
        break;
    case ValueType::Vector: {
        auto& v = std::get<FixedVector>(result.value);
        for (int i = 0; i < 3; ++i)
            v(i) *= x;
        break;
    }
    case ValueType::Tensor:
        std::get<fem::DenseMatrix>(result.value) *= x;
        break;
    case ValueType::Complex: {
        auto& c = std::get<std::complex<double>>(result.value);
        // A real factor scales each part by itself: 1 + 2j times 0.5 is 0.5 + 1j. Treating x as
        // the complex number x + 0j would add products with zero, which turn into NaN beside an
        // infinite part.
        c = {c.real() * x, c.imag() * x};
        break;
    }
    case ValueType::ComplexTensor:
        std::get<ComplexMatrix>(result.value) = std::get<ComplexMatrix>(a.value) * x;
        break;
    case ValueType::ComplexVector: {
        auto& v = std::get<ComplexFixedVector>(result.value);
        for (int i = 0; i < 3; ++i)
            v[i] = {v[i].real() * x, v[i].imag() * x};
        break;
    }
    }
    result.status = ValueStatus::OK;
    return result;
}

Value& operator/=(Value& a, double x) {
    if (a.status != ValueStatus::OK) throw std::runtime_error("Value::operator/=: operand status is not OK.");
    // Tested ahead of the switch, so a is unchanged when this throws. The comparison holds for
    // -0.0 too, and a zero divisor is refused for a scalar as well, where plain division would
    // give infinity or NaN.
    if (x == 0.0) throw std::invalid_argument("Value::operator/=: division by zero.");
    switch (a.type) {
    case ValueType::Undefined:
        break;
    case ValueType::Scalar:
        std::get<double>(a.value) /= x;
        break;
    case ValueType::Vector:
        std::get<FixedVector>(a.value) /= x;
        break;
    case ValueType::Tensor: {
        auto& m = std::get<fem::DenseMatrix>(a.value);
        // Walks the storage directly, since the position of an entry does not matter here.
        // Dividing each entry rounds once, while multiplying by 1 / x would round twice: 49 / 49
        // is exactly 1, but 49 * (1 / 49) falls just short of it.
        for (int k = 0; k < m.Height() * m.Width(); ++k)
            m.Data()[k] /= x;
        break;
    }
    case ValueType::Complex: {
        auto& c = std::get<std::complex<double>>(a.value);
        c = {c.real() / x, c.imag() / x};
        break;
    }
    case ValueType::ComplexTensor:
        std::get<ComplexMatrix>(a.value) /= x;
        break;
    case ValueType::ComplexVector:
        std::get<ComplexFixedVector>(a.value) /= x;
        break;
    }
    return a;
}

std::ostream& operator<<(std::ostream& out, Value const& v) {
    // Has to come before the isValid test, which is false for an Error value as well and would
    // print it as unassigned. Past both tests the status is OK, so the typed reads below cannot
    // throw.
    if (v.getStatus() == ValueStatus::Error) return out << "Value error";
    if (!v.isValid()) return out << "Value unassigned";
    switch (v.getType()) {
    case ValueType::Scalar:
        return out << v.Scalar();
    case ValueType::Vector:
        return out << v.Vector();
    case ValueType::Tensor:
        return out << v.Tensor();
    case ValueType::Complex: {
        // The number is first written to a stream with the flags, locale and precision of out, but
        // not its width. A width set on out then pads the finished text as a whole and not just
        // its first piece.
        std::ostringstream text;
        text.flags(out.flags());
        text.imbue(out.getloc());
        text.precision(out.precision());
        text << v.Complex();
        return out << text.str();
    }
    case ValueType::ComplexVector:
        return out << v.ComplexVector();
    case ValueType::ComplexTensor:
        return out << v.ComplexTensor();
    case ValueType::Undefined:
        break;
    }
    return out << "Value unassigned";
}

// Reads the variant with std::get and not with the typed accessors, because those throw unless the
// status is OK, and a value marked Error or Unassigned has to be storable too. An Undefined value
// writes its type and status alone.
void Value::save(Properties& properties) const {
    switch (type) {
    case ValueType::Undefined:
        break;
    case ValueType::Scalar:
        properties.save("Value", numberToJson(std::get<double>(value)));
        break;
    case ValueType::Vector: {
        auto const& v = std::get<FixedVector>(value);
        properties.save("Value", numbersToJson({v(0), v(1), v(2)}));
        break;
    }
    case ValueType::Tensor: {
        auto const& m = std::get<fem::DenseMatrix>(value);
        // The shape is stored beside the flat list because the list does not determine it: 6
        // numbers may be 2 by 3 or 3 by 2.
        properties.save("Rows", m.Height());
        properties.save("Cols", m.Width());
        properties.save("Data", numbersToJson(flatten_tensor(m)));
        break;
    }
    case ValueType::Complex: {
        auto const& c = std::get<std::complex<double>>(value);
        properties.save("Real", numberToJson(c.real()));
        properties.save("Imag", numberToJson(c.imag()));
        break;
    }
    case ValueType::ComplexTensor: {
        auto const& m = std::get<ComplexMatrix>(value);
        properties.save("Rows", m.real().Height());
        properties.save("Cols", m.real().Width());
        properties.save("Real", numbersToJson(flatten_tensor(m.real())));
        properties.save("Imag", numbersToJson(flatten_tensor(m.imag())));
        break;
    }
    case ValueType::ComplexVector: {
        auto const& v = std::get<ComplexFixedVector>(value);
        properties.save("Real", numbersToJson({v[0].real(), v[1].real(), v[2].real()}));
        properties.save("Imag", numbersToJson({v[0].imag(), v[1].imag(), v[2].imag()}));
        break;
    }
    }
    // Cast to unsigned because the enums are based on an 8-bit type; the written numbers are the
    // ones load checks against its limits.
    properties.save("Type", static_cast<unsigned>(type));
    properties.save("Status", static_cast<unsigned>(status));
}

// Everything that can fail works on locals, so a throw leaves this value with its former content.
void Value::load(Properties const& properties) {
    // The limits are the first and last code of ValueType. A new kind has to raise the upper limit
    // here and get its own case in the switches of this file.
    auto const newType = static_cast<ValueType>(loadWhole(properties, "Type", 0, 6, "Type"));
    // An object without "Status" is read as OK; one that has the key must hold a code from 0 to 2.
    ValueStatus newStatus = ValueStatus::OK;
    if (properties.hasKey("Status"))
        newStatus = static_cast<ValueStatus>(loadWhole(properties, "Status", 0, 2, "Status"));

    auto loadList = [&](std::string_view key) { return loadNumbers(properties, key); };
    // A shape has to be a whole number that fits an int; zero is allowed and goes with an empty
    // list. The key doubles as the name in the error text.
    auto loadShape = [&](std::string_view key) { return loadWhole(properties, key, 0, INT_MAX, key); };

    // An Undefined value keeps this 0.0, the same placeholder the default constructor uses.
    Variant loaded = 0.0;
    switch (newType) {
    case ValueType::Undefined:
        break;
    case ValueType::Scalar: {
        loaded = loadNumber(properties, "Value");
        break;
    }
    case ValueType::Vector: {
        auto const list = loadList("Value");
        if (list.size() != 3) throw std::runtime_error("Vector data size does not match FixedVector size.");
        loaded = FixedVector(list[0], list[1], list[2]);
        break;
    }
    case ValueType::Tensor: {
        int const rows = loadShape("Rows");
        int const cols = loadShape("Cols");
        loaded = make_tensor_from_flat(rows, cols, loadList("Data"));
        break;
    }
    case ValueType::Complex: {
        loaded = std::complex<double>(loadNumber(properties, "Real"), loadNumber(properties, "Imag"));
        break;
    }
    case ValueType::ComplexTensor: {
        int const rows = loadShape("Rows");
        int const cols = loadShape("Cols");
        // Each list is checked against the shared shape on its own, so the two parts cannot end up
        // with different shapes.
        fem::DenseMatrix re = make_tensor_from_flat(rows, cols, loadList("Real"));
        fem::DenseMatrix im = make_tensor_from_flat(rows, cols, loadList("Imag"));
        loaded = ComplexMatrix(re, im);
        break;
    }
    case ValueType::ComplexVector: {
        auto const re = loadList("Real");
        auto const im = loadList("Imag");
        if (re.size() != 3 || im.size() != 3)
            throw std::runtime_error("Complex vector data size does not match ComplexFixedVector size.");
        loaded = ComplexFixedVector({re[0], im[0]}, {re[1], im[1]}, {re[2], im[2]});
        break;
    }
    }
    // From here on nothing is read or checked any more; alternative, type and status are replaced
    // together.
    value = std::move(loaded);
    type = newType;
    status = newStatus;
}

// Starts from empty properties, so the result holds the value's own keys and nothing else: a
// scalar 2.5 gives "Value" 2.5, "Type" 1 and "Status" 0.
nlohmann::json valueToJson(Value const& v) {
    Properties properties;
    v.save(properties);
    return properties.getJson();
}

// The inverse of valueToJson. Errors from load pass through, so a caller gets either a complete
// value or an exception.
Value valueFromJson(nlohmann::json const& json) {
    Value v;
    v.load(Properties(json));
    return v;
}
