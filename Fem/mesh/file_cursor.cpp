/*
 * Reads a mesh file already in memory by moving one position, pos_, through a buffer it only
 * refers to, so the buffer must outlive the cursor. Token and number reads skip leading white
 * space and stop right after the token, leaving the newline unread. Numbers are tried in place
 * first; when that does not succeed they are read again from a copied token, which accepts more
 * spellings or produces the message.
 */
#include "Fem/mesh/file_cursor.hpp"

#include "Fem/general/error.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace fem {

int FileCursor::LineOf(size_t p) const {
    p = std::min(p, buf_.size());
    return 1 +
           static_cast<int>(std::count(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(p), '\n'));
}

std::string FileCursor::Where(size_t at, bool binary) const {
    size_t p = at;
    // Positions taken before a token point at the whitespace in front of it.
    while (!binary && p < buf_.size() && std::isspace(static_cast<unsigned char>(buf_[p])))
        ++p;
    return binary ? "byte offset " + std::to_string(p) : "line " + std::to_string(LineOf(p));
}

void FileCursor::Fail(const std::string& what, bool binary, size_t at) const {
    std::string where = Where(at == std::string::npos ? pos_ : at, binary);
    if (!section_.empty()) where += " (section " + section_ + ")";
    FEM_ABORT("cannot read mesh file '" << name_ << "', " << where << ": " << what);
}

namespace {

// The characters std::isspace takes for white space in the "C" locale.
inline bool IsSpace(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

size_t FileCursor::TokenEnd() {
    SkipSpace();
    size_t e = pos_;
    while (e < buf_.size() && !IsSpace(buf_[e]))
        ++e;
    return e;
}

template <class T>
bool FileCursor::FastNumber(T& v) {
    const size_t end = TokenEnd();
    if (end == pos_) return false;
    const char* first = buf_.data() + pos_;
    const char* last = buf_.data() + end;
    const auto [ptr, ec] = std::from_chars(first, last, v);
    // from_chars stops at the first character it cannot use, so "12x" is caught by ptr falling
    // short of last. A leading '+' is refused too and left to the caller's slower path.
    if (ec != std::errc() || ptr != last) return false;
    pos_ = end;
    return true;
}

void FileCursor::SkipSpace() {
    while (pos_ < buf_.size() && std::isspace(static_cast<unsigned char>(buf_[pos_])))
        ++pos_;
}

std::string FileCursor::Token(const char* expected) {
    SkipSpace();
    if (pos_ >= buf_.size()) Fail(std::string("unexpected end of file, expected ") + expected);
    const size_t b = pos_;
    while (pos_ < buf_.size() && !std::isspace(static_cast<unsigned char>(buf_[pos_])))
        ++pos_;
    return buf_.substr(b, pos_ - b);
}

std::string FileCursor::PeekToken() {
    const size_t save = pos_;
    SkipSpace();
    std::string t;
    if (pos_ < buf_.size()) t = Token("");
    pos_ = save;
    return t;
}

void FileCursor::Expect(const char* token) {
    SkipSpace();
    // Noted before Token moves on; from pos_ afterwards, Fail could name the line of the following
    // token.
    const size_t at = pos_;
    const std::string t = Token(token);
    if (t != token) Fail(std::string("expected '") + token + "', found '" + t.substr(0, 40) + "'", false, at);
}

long long FileCursor::Int(const char* expected) {
    // Plain decimal numbers are read in place; anything else (signs, junk, overflow) takes the path
    // below, which gives the same value or the message.
    long long fast = 0;
    if (FastNumber(fast)) return fast;
    SkipSpace();
    const size_t at = pos_;
    const std::string t = Token(expected);
    char* end = nullptr;
    // strtoll does not clear errno on success, so an older error would otherwise reject a good
    // number.
    errno = 0;
    const long long v = std::strtoll(t.c_str(), &end, 10);
    if (end == t.c_str() || *end != '\0' || errno != 0)
        Fail(std::string("expected ") + expected + " (an integer), found '" + t.substr(0, 40) + "'", false,
             at);
    return v;
}

long long FileCursor::Int(const char* expected, long long lo, long long hi) {
    const size_t start = pos_;
    long long fast = 0;
    if (FastNumber(fast)) {
        if (fast >= lo && fast <= hi) return fast;
        // Going back lets the path below quote the token: Int32 on 3000000000 parses, exceeds
        // 2147483647 and ends in the range message.
        pos_ = start;
    }
    SkipSpace();
    const size_t at = pos_;
    const std::string t = Token(expected);
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(t.c_str(), &end, 10);
    if (end == t.c_str() || *end != '\0')
        Fail(std::string("expected ") + expected + " (an integer), found '" + t.substr(0, 40) + "'", false,
             at);
    // On overflow strtoll returns the nearest limit of long long, which would pass the bounds if
    // hi were that limit; ERANGE catches it.
    if (errno == ERANGE || v < lo || v > hi)
        Fail(std::string(expected) + " " + t.substr(0, 40) + " is out of range, expected " +
                 std::to_string(lo) + " … " + std::to_string(hi),
             false, at);
    return v;
}

double FileCursor::Double(const char* expected) {
    const size_t start = pos_;
    double fast = 0.0;
    if (FastNumber(fast)) {
        if (std::isfinite(fast)) return fast;
        pos_ = start;
    }
    SkipSpace();
    const size_t at = pos_;
    const std::string t = Token(expected);
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (end == t.c_str() || *end != '\0')
        Fail(std::string("expected ") + expected + " (a number), found '" + t.substr(0, 40) + "'", false, at);
    // A number too large, such as 1e999, comes back infinite and is refused; one too small comes
    // back as zero or a tiny value and is accepted.
    if (!std::isfinite(v))
        Fail(std::string(expected) + " '" + t.substr(0, 40) + "' is not a finite number", false, at);
    return v;
}

double FileCursor::FiniteBinary(const char* expected) {
    const size_t at = pos_;
    const double v = Binary<double>(expected);
    if (!std::isfinite(v)) {
        std::ostringstream shown;
        shown << v;
        Fail(std::string(expected) + " is " + shown.str() + ", expected a finite number", true, at);
    }
    return v;
}

std::string FileCursor::Line() {
    const size_t b = pos_;
    while (pos_ < buf_.size() && buf_[pos_] != '\n')
        ++pos_;
    std::string l = buf_.substr(b, pos_ - b);
    if (pos_ < buf_.size()) ++pos_;
    if (!l.empty() && l.back() == '\r') l.pop_back();
    return l;
}

std::string FileCursor::Quoted(const char* expected) {
    SkipSpace();
    const size_t at = pos_;
    if (pos_ >= buf_.size() || buf_[pos_] != '"')
        Fail(std::string("expected ") + expected + " (a double-quoted name)", false, at);
    const size_t close = buf_.find('"', pos_ + 1);
    const size_t eol = buf_.find('\n', pos_ + 1);
    // Without the line end test, a missing quote would be closed by the opening quote of a name
    // further down.
    if (close == std::string::npos || (eol != std::string::npos && eol < close))
        Fail(std::string("unterminated quoted ") + expected, false, at);
    std::string s = buf_.substr(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
    return s;
}

void FileCursor::SkipLineEnd() {
    while (pos_ < buf_.size() && (buf_[pos_] == ' ' || buf_[pos_] == '\t' || buf_[pos_] == '\r'))
        ++pos_;
    // One newline at most: the next byte may already be binary data that happens to equal '\n'.
    if (pos_ < buf_.size() && buf_[pos_] == '\n') ++pos_;
}

void FileCursor::SkipSection(const std::string& name) {
    const std::string end = "$End" + name;
    size_t p = pos_;
    while (true) {
        p = buf_.find(end, p);
        if (p == std::string::npos) Fail("unexpected end of file, expected '" + end + "'");
        // A match inside a line is passed over: for the name Foo, "x$EndFoo\n$EndFoo" matches at
        // 1, then at 9, and leaves pos_ at 16.
        const bool line_start = p == 0 || buf_[p - 1] == '\n';
        if (line_start) break;
        ++p;
    }
    pos_ = p + end.size();
}

} // namespace fem
