// A read cursor over a whole mesh file held in memory: tokens and numbers for text parts, fixed-size
// values (with optional byte swapping) for binary parts. Errors throw with the file name, the line or
// byte offset and the current section.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace fem {

class FileCursor {
public:
    FileCursor(const std::string& buf, const std::string& name) : buf_(buf), name_(name) {}

    /// The whole file.
    const std::string& Buffer() const { return buf_; }
    void SetSection(const std::string& s) { section_ = s; }
    const std::string& Section() const { return section_; }
    void SetSwapBytes(bool swap) { swap_ = swap; }
    size_t Pos() const { return pos_; }
    /// Bytes left after the current position.
    size_t Remaining() const { return pos_ < buf_.size() ? buf_.size() - pos_ : 0; }
    void SetPos(size_t p) { pos_ = p; }
    bool AtEnd() {
        SkipSpace();
        return pos_ >= buf_.size();
    }

    /// Throws with the line of position `at` (text) or its byte offset (binary).
    [[noreturn]] void Fail(const std::string& what, bool binary = false, size_t at = std::string::npos) const;

    void SkipSpace();
    /// The next whitespace-separated token; fails at the end of the file naming `expected`.
    std::string Token(const char* expected);
    /// Peeks at the next token without consuming it ("" at the end).
    std::string PeekToken();
    void Expect(const char* token);
    long long Int(const char* expected);
    /// An integer from `lo` to `hi`; a number outside (or beyond 64 bits) is refused as written.
    long long Int(const char* expected, long long lo, long long hi);
    /// An integer that fits an int.
    int Int32(const char* expected) { return static_cast<int>(Int(expected, INT32_MIN, INT32_MAX)); }
    /// A finite number: nan, inf and numbers beyond the range of a double are refused.
    double Double(const char* expected);
    /// A binary double that must be finite.
    double FiniteBinary(const char* expected);
    /// "line N" (text) or "byte offset N" (binary) of position `at`, as Fail writes it.
    std::string Where(size_t at, bool binary) const;
    /// The rest of the current line (without the newline), then moves past it.
    std::string Line();
    /// A double-quoted string (quotes removed).
    std::string Quoted(const char* expected);

    /// Moves past exactly one newline (binary sections start after the count line).
    void SkipLineEnd();
    template <class T>
    T Binary(const char* expected) {
        if (pos_ + sizeof(T) > buf_.size())
            Fail(std::string("unexpected end of file, expected ") + expected, true);
        const T v = BinaryAt<T>(pos_);
        pos_ += sizeof(T);
        return v;
    }
    /// The binary value at byte `at` (byte-swapped as set), without moving or checking: for blocks of
    /// fixed-size records whose end the caller has checked against Remaining().
    template <class T>
    T BinaryAt(size_t at) const {
        T v;
        std::memcpy(&v, buf_.data() + at, sizeof(T));
        if (swap_) {
            unsigned char* b = reinterpret_cast<unsigned char*>(&v);
            for (size_t i = 0; i < sizeof(T) / 2; ++i)
                std::swap(b[i], b[sizeof(T) - 1 - i]);
        }
        return v;
    }
    /// Moves past the text `$End<name>` of a section with unknown contents.
    void SkipSection(const std::string& name);

private:
    int LineOf(size_t p) const;
    /// Skips white space; the end of the token that starts there.
    size_t TokenEnd();
    /// Reads a number that fills the next token exactly (std::from_chars); false, nothing moved but
    /// white space, for anything else.
    template <class T>
    bool FastNumber(T& v);

    const std::string& buf_;
    std::string name_;
    std::string section_;
    size_t pos_ = 0;
    bool swap_ = false;
};

} // namespace fem
