/*
 * Translates formula text into a flat program over numbered frame slots, in one pass: a
 * recursive-descent parser emits instructions while it reads and builds no tree. run() lexes,
 * parses the statements and hands over code, start frame and the cells to load and store. Grammar
 * methods return a Val telling where a value sits: a folded constant, a slot, or an element still
 * to be read. need() has to run on a left operand before the right one is parsed, and protect()
 * afterwards, so that operands keep their left-to-right values. Errors leave as a thrown Failure,
 * which compile_program catches.
 */
#include "Core/Expressions/detail/Compiler.hpp"

#include "Core/Expressions/detail/Lexer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

// Helpers kept out of line, so that their locals stay out of the recursive descent's frames.
// Even so, one bracket level costs about 4 KB of stack: the default limit of 400 levels needs
// up to 2 MB, which the usual 8 MB thread stacks provide.
#if defined(__GNUC__)
#define OSTREL_EXPR_NOINLINE [[gnu::noinline]]
#else
#define OSTREL_EXPR_NOINLINE
#endif

namespace ostrel::expr::detail {

namespace {

// ---- built-in functions ------------------------------------------------------------------

enum class FnKind { Unary, Binary, Ternary, Pow, Sum, Avg, Min, Max, Mul, Mand, Mor, If };

// One row per callable name. kind selects the argument check and the code path in parse_call; op
// is the instruction to emit, and for kinds that fold a list, such as Sum, it is the operator
// placed between the arguments.
struct Builtin {
    const char* name;
    FnKind kind;
    Op op;
};

// Names must be lower case, because find_builtin compares them with a token's lower-cased text.
// avg shares Add with sum and differs in the division that parse_call appends.
constexpr Builtin kBuiltins[] = {
    {"abs", FnKind::Unary, Op::Abs},
    {"ceil", FnKind::Unary, Op::Ceil},
    {"floor", FnKind::Unary, Op::Floor},
    {"trunc", FnKind::Unary, Op::Trunc},
    {"sqrt", FnKind::Unary, Op::Sqrt},
    {"exp", FnKind::Unary, Op::Exp},
    {"expm1", FnKind::Unary, Op::Expm1},
    {"log", FnKind::Unary, Op::Log},
    {"log10", FnKind::Unary, Op::Log10},
    {"log1p", FnKind::Unary, Op::Log1p},
    {"log2", FnKind::Unary, Op::Log2},
    {"erf", FnKind::Unary, Op::Erf},
    {"erfc", FnKind::Unary, Op::Erfc},
    {"sin", FnKind::Unary, Op::Sin},
    {"cos", FnKind::Unary, Op::Cos},
    {"tan", FnKind::Unary, Op::Tan},
    {"asin", FnKind::Unary, Op::Asin},
    {"acos", FnKind::Unary, Op::Acos},
    {"atan", FnKind::Unary, Op::Atan},
    {"sinh", FnKind::Unary, Op::Sinh},
    {"cosh", FnKind::Unary, Op::Cosh},
    {"tanh", FnKind::Unary, Op::Tanh},
    {"asinh", FnKind::Unary, Op::Asinh},
    {"acosh", FnKind::Unary, Op::Acosh},
    {"atanh", FnKind::Unary, Op::Atanh},
    {"cot", FnKind::Unary, Op::Cot},
    {"sec", FnKind::Unary, Op::Sec},
    {"csc", FnKind::Unary, Op::Csc},
    {"sinc", FnKind::Unary, Op::Sinc},
    {"round", FnKind::Unary, Op::Round},
    {"frac", FnKind::Unary, Op::Frac},
    {"sgn", FnKind::Unary, Op::Sgn},
    {"ncdf", FnKind::Unary, Op::Ncdf},
    {"deg2rad", FnKind::Unary, Op::Deg2rad},
    {"rad2deg", FnKind::Unary, Op::Rad2deg},
    {"deg2grad", FnKind::Unary, Op::Deg2grad},
    {"grad2deg", FnKind::Unary, Op::Grad2deg},
    {"atan2", FnKind::Binary, Op::Atan2},
    {"pow", FnKind::Pow, Op::Pow},
    {"hypot", FnKind::Binary, Op::Hypot},
    {"logn", FnKind::Binary, Op::Logn},
    {"root", FnKind::Binary, Op::Root},
    {"roundn", FnKind::Binary, Op::Roundn},
    {"equal", FnKind::Binary, Op::Equal},
    {"not_equal", FnKind::Binary, Op::NotEqual},
    {"clamp", FnKind::Ternary, Op::Clamp},
    {"iclamp", FnKind::Ternary, Op::Iclamp},
    {"inrange", FnKind::Ternary, Op::Inrange},
    {"sum", FnKind::Sum, Op::Add},
    {"avg", FnKind::Avg, Op::Add},
    {"min", FnKind::Min, Op::Min},
    {"max", FnKind::Max, Op::Max},
    {"mul", FnKind::Mul, Op::Mul},
    {"mand", FnKind::Mand, Op::And},
    {"mor", FnKind::Mor, Op::Or},
};

const Builtin* find_builtin(std::string_view lower) {
    for (const Builtin& b : kBuiltins)
        if (lower == b.name) return &b;
    return nullptr;
}

// Words with a role in the grammar, which therefore cannot be defined as names. Of these, true,
// false and if can start an operand, so can_imply lets those three through and refuses the rest.
constexpr const char* kKeywords[] = {"var", "if",  "else", "true", "false", "and",
                                     "or",  "not", "nand", "nor",  "xor",   "xnor"};

struct Reserved {
    const char* word;
    const char* why;
};
// Words that are refused with a reason. parse_name sends them to unexpected(), which appends
// `why`, so the user reads "loops are not supported" and not just that a symbol is undefined.
constexpr Reserved kReserved[] = {
    {"while", "loops are not supported"},
    {"for", "loops are not supported"},
    {"repeat", "loops are not supported"},
    {"until", "loops are not supported"},
    {"break", "loops are not supported"},
    {"continue", "loops are not supported"},
    {"switch", "switch statements are not supported"},
    {"case", "switch statements are not supported"},
    {"default", "switch statements are not supported"},
    {"return", "return statements are not supported"},
    {"null", "null is not supported"},
    {"swap", "swap is not supported"},
    {"in", "string operators are not supported"},
    {"like", "string operators are not supported"},
    {"ilike", "string operators are not supported"},
    {"shl", "shift operators are not supported"},
    {"shr", "shift operators are not supported"},
};

bool is_keyword(std::string_view lower) {
    for (const char* k : kKeywords)
        if (lower == k) return true;
    return false;
}

const Reserved* find_reserved(std::string_view lower) {
    for (const Reserved& r : kReserved)
        if (lower == r.word) return &r;
    return nullptr;
}

// ---- compile-time values -----------------------------------------------------------------

enum class Ty : std::uint8_t { Scalar, Vector };
// Both None and Constant refuse assignment; they are kept apart so that fail_not_assignable can
// say which of the two it was.
enum class Ref : std::uint8_t { None, Constant, Variable };

// What the parser knows about a value whose code is already emitted. With is_const set, k holds
// the value and slot means nothing; a scalar constant fills all three entries of k. Otherwise slot
// is the first of one or three adjacent slots, except while lazy is set: then nothing has been
// read yet and need() must run before slot is used.
struct Val {
    Ty ty = Ty::Scalar;
    bool is_const = false;
    std::array<double, 3> k{0.0, 0.0, 0.0};
    std::uint32_t slot = 0;  // first slot when not constant
    Ref ref = Ref::None;     // assignability
    bool var_slot = false;   // the value lives in a variable's slot(s) and may change later
    bool lazy = false;       // run-time element v[i] of a vector variable, not yet read
    std::uint32_t base = 0;  // lazy: the vector's first slot
    std::uint32_t index = 0; // lazy: the slot of the index
    std::uint32_t first = 0; // first and last token
    std::uint32_t last = 0;
    std::uint32_t depth = 1;    // expression tree depth
    // arith and store use this to rewrite that instruction in place, and -1 rules such a rewrite
    // out. Code that inserts an instruction before it must raise the index by one.
    std::int64_t producer = -1; // index of the one instruction that wrote this temporary
};

// A variable defined with 'var'. Its slot has no Link, so no cell of the caller is read or written
// for it.
struct Local {
    std::string name;
    Ty ty;
    std::uint32_t slot;
};

// Ties one double of the caller to one frame slot; a vector takes three links. The flags are set
// as code is generated, so run() can leave out cells that turned out to be neither read nor
// written.
struct Link {
    double* cell;
    std::uint32_t slot;
    bool used = false;
    bool written = false;
};

// Thrown to leave the recursion from any depth. The guards' destructors run on the way out, and
// compile_program turns it into the returned error.
struct Failure {
    ParserError error;
};

// One object compiles one text: run() moves code and frame out, so it cannot be called a second
// time. The text and the list of tables are not copied and must outlive the object.
class Compiler {
public:
    Compiler(std::string_view text, const std::vector<const SymbolTable*>& tables, const Limits& limits)
        : text_(text), tables_(tables), limits_(limits) {}

    Program run();

private:
    // ---- tokens ----
    const Tok& cur() const { return toks_[pos_]; }
    // Looking past the end yields the last token, so callers can test several tokens ahead without
    // checking the length.
    const Tok& peek(std::size_t ahead = 1) const { return toks_[std::min(pos_ + ahead, toks_.size() - 1)]; }
    // Returns the index of the token just passed. On the last token the position stays put, so
    // cur() remains valid however often this is called.
    std::uint32_t advance() { return static_cast<std::uint32_t>(pos_ < toks_.size() - 1 ? pos_++ : pos_); }
    bool at(T kind) const { return cur().kind == kind; }
    bool at_word(std::string_view w) const { return cur().kind == T::Name && cur().lower == w; }
    std::string text_of(std::uint32_t tok) const {
        return std::string(text_.substr(toks_[tok].start, toks_[tok].length));
    }

    // ---- errors ----
    [[noreturn]] void fail_at(std::uint32_t tok, ErrorMode mode, std::string diagnostic) const;
    [[noreturn]] void fail_span(std::uint32_t first, std::uint32_t last, ErrorMode mode,
                                std::string diagnostic) const;
    [[noreturn]] void unexpected() const;
    [[noreturn]] void fail_depth(std::uint32_t tok) const;
    [[noreturn]] void fail_logic_vector(std::uint32_t op_tok) const;
    [[noreturn]] void fail_not_assignable(const Val& lhs) const;
    [[noreturn]] void fail_vector_to_scalar(std::uint32_t target, std::uint32_t value) const;
    std::string span_text(std::uint32_t first, std::uint32_t last) const {
        const Tok& b = toks_[std::max(first, last)];
        return std::string(text_.substr(toks_[first].start, b.start + b.length - toks_[first].start));
    }
    std::string quote(std::uint32_t tok) const {
        std::string q(1, '\'');
        q.append(text_.substr(toks_[tok].start, toks_[tok].length));
        q.push_back('\'');
        return q;
    }

    // ---- nesting ----
    struct DepthGuard {
        // Counts recursion: brackets, prefix operators, '^', '?' and assignments hold a guard
        // while their operand is parsed. This bounds the native stack, whereas check_node_depth
        // bounds the height of the expression.
        Compiler& c;
        DepthGuard(Compiler& comp, std::uint32_t tok) : c(comp) {
            if (++c.depth_ > c.limits_.max_stack_depth) c.fail_depth(tok);
        }
        ~DepthGuard() { --c.depth_; }
    };
    // Keeps open_ in step with the brackets being parsed, so that unexpected() can name the
    // innermost one.
    struct BracketGuard {
        Compiler& c;
        BracketGuard(Compiler& comp, std::uint32_t tok) : c(comp) { c.open_.push_back(tok); }
        ~BracketGuard() { c.open_.pop_back(); }
    };
    void check_node_depth(Val& v, std::uint32_t op_tok) const;
    void expect_close(T closer, std::uint32_t open_tok);

    // ---- grammar ----
    Val parse_statements(bool& any, std::uint32_t& last_first);
    Val parse_statement();
    Val parse_definition();
    Val parse_expression() { return parse_assignment(); }
    Val parse_assignment();
    Val parse_ternary();
    Val parse_or();
    Val parse_and();
    Val parse_cmp();
    Val parse_add();
    // One left-associative precedence level: `next` parses the operands, `match` recognises the
    // level's operators. Logic levels also refuse vectors and short-circuit the symbolic forms.
    using LogicMatcher = bool (*)(const Tok&, Op&, bool& short_circuits);
    using BinaryMatcher = bool (*)(const Tok&, Op&);
    Val parse_logic_level(bool is_and, Val (Compiler::*next)(), LogicMatcher match);
    Val parse_binary_level(Val (Compiler::*next)(), BinaryMatcher match);
    Val parse_mul();
    Val parse_unary();
    Val parse_power();
    Val parse_postfix();
    Val parse_primary();
    Val parse_group(T closer);
    Val parse_name();
    Val parse_call(const Builtin& fn, std::uint32_t name_tok);
    Val parse_if(std::uint32_t if_tok);
    bool can_imply(const Tok& prev, const Tok& next) const;

    // ---- code generation ----
    std::uint32_t temp(std::uint32_t n = 1);
    std::uint32_t const_slot(double v);
    std::uint32_t src(Val& v);
    std::uint32_t lane_src(Val& v, int lane);
    void need(Val& v);
    std::int64_t emit(Op op, std::uint32_t d, std::uint32_t a = 0, std::uint32_t b = 0, std::uint32_t c = 0);
    void patch_jump(std::int64_t at);
    void insert_at(std::size_t pos, const Instr& in);
    void erase_range(std::size_t from, std::size_t to);
    bool writes_slot(const Instr& in, std::uint32_t slot, std::uint32_t n) const;
    void protect(Val& v, std::size_t mark);
    void mark_used(std::uint32_t slot, std::uint32_t n);
    void mark_written(std::uint32_t slot, std::uint32_t n);
    void note_var_write() { last_var_write_ = code_.size(); }
    Val arith(Op op, Val a, Val b);
    Val unary_op(Op op, Val a);
    Val binary(Op op, Val l, Val r, std::size_t mark, std::uint32_t op_tok);
    Val power(Val base, Val expo, std::size_t mark, std::uint32_t op_tok);
    Val short_circuit(bool is_and, Val l, std::uint32_t op_tok, const std::function<Val()>& parse_right,
                      bool right_type_at_op);
    Val conditional(Val c, const std::function<Val()>& parse_then, const std::function<Val()>& parse_else,
                    std::uint32_t tok);
    Val scalar_const(double v, std::uint32_t tok) const;
    void require_scalar(const Val& v, std::uint32_t tok, const std::string& what) const;
    Val lane(Val& v, int i);
    Val store(Val& target, Val value, std::uint32_t op_tok);

    // ---- symbols ----
    const Local* find_local(std::string_view lower) const;
    const SymbolTable::Entry* find_symbol(std::string_view lower) const;
    std::uint32_t cell_slots(const SymbolTable::Entry& e);

    std::string_view text_;
    const std::vector<const SymbolTable*>& tables_;
    Limits limits_;
    std::vector<Tok> toks_;
    // Thrown when the parser reaches the Error token, so a grammar error earlier in the text is
    // reported first.
    ParserError lex_error_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    std::vector<std::uint32_t> open_; // open brackets, innermost last
    // Visible locals by name; names cannot be redefined while visible, so one map suffices, and
    // each bracket group remembers the names it added to drop them at its end.
    std::unordered_map<std::string, Local> locals_;
    std::vector<std::vector<std::string>> scopes_;

    std::vector<Instr> code_;
    // Start image of the slots: constants hold their value here, the others 0.0. Slots are added
    // and not given back, so a slot number stays valid for the whole compilation.
    std::vector<double> frame_;
    std::unordered_map<std::uint64_t, std::uint32_t> constants_;
    // First slot by cell address, so two scalar names registered for one cell share a slot and see
    // each other's writes.
    std::unordered_map<const double*, std::uint32_t> cells_;
    std::vector<Link> links_;
    // Holds indexes and not pointers, since links_ may reallocate. Slots of locals, temporaries
    // and constants are absent, and the mark_ methods pass over them.
    std::unordered_map<std::uint32_t, std::size_t> slot_link_;
    // Code size right after the latest write to a variable, that is, one past the writing
    // instruction. A value above a mark tells protect() to look for a clash. erase_range leaves it
    // as it is; a value that is too high costs a needless scan and nothing more.
    std::size_t last_var_write_ = 0;
};

// ---- errors ------------------------------------------------------------------------------

OSTREL_EXPR_NOINLINE void Compiler::fail_at(std::uint32_t tok, ErrorMode mode, std::string diagnostic) const {
    fail_span(tok, tok, mode, std::move(diagnostic));
}

OSTREL_EXPR_NOINLINE void Compiler::fail_span(std::uint32_t first, std::uint32_t last, ErrorMode mode,
                                              std::string diagnostic) const {
    // The reported text runs from the start of the first token to the end of the last, with the
    // spaces between. A last token before the first is replaced by the first, so the length cannot
    // turn negative.
    Failure f;
    const Tok& a = toks_[first];
    const Tok& b = toks_[std::max(first, last)];
    f.error.token.position = a.start;
    f.error.token.value = std::string(text_.substr(a.start, b.start + b.length - a.start));
    f.error.mode = mode;
    f.error.diagnostic = std::move(diagnostic);
    throw f;
}

OSTREL_EXPR_NOINLINE void Compiler::unexpected() const {
    const Tok& t = cur();
    const auto here = static_cast<std::uint32_t>(pos_);
    // At the end of the text an open bracket is blamed before the end itself. A closer is checked
    // for a partner, then for the right kind; if both fit, an operand is absent, as in '(1+)'.
    switch (t.kind) {
    case T::Error:
        throw Failure{lex_error_};
    case T::End:
        if (!open_.empty())
            fail_at(open_.back(), ErrorMode::Syntax,
                    "ERR002 - Unbalanced brackets: " + quote(open_.back()) + " is never closed");
        fail_at(here, ErrorMode::Syntax, "ERR012 - Unexpected end of the expression");
    case T::RParen:
    case T::RBracket:
    case T::RBrace: {
        if (open_.empty())
            fail_at(here, ErrorMode::Syntax,
                    "ERR002 - Unbalanced brackets: " + quote(here) + " has no opening partner");
        // For '(1]' the opener wants ')' but ']' is found, so the message names both and gives the
        // opener's position.
        const T open_kind = toks_[open_.back()].kind;
        const T want = open_kind == T::LParen     ? T::RParen
                       : open_kind == T::LBracket ? T::RBracket
                                                  : T::RBrace;
        if (t.kind != want)
            fail_at(here, ErrorMode::Syntax,
                    "ERR002 - Mismatched brackets: " + quote(here) + " does not close " +
                        quote(open_.back()) + " at position " + std::to_string(toks_[open_.back()].start));
        fail_at(here, ErrorMode::Syntax,
                "ERR007 - Unexpected token " + quote(here) + ": an operand is missing");
    }
    case T::Spaceship:
        fail_at(here, ErrorMode::Unsupported, "ERR004 - Unsupported feature: '<=>' (swap is not supported)");
    case T::Name:
        if (const Reserved* r = find_reserved(t.lower))
            fail_at(here, ErrorMode::Unsupported,
                    "ERR004 - Unsupported feature: " + quote(here) + " (" + r->why + ")");
        fail_at(here, ErrorMode::Syntax, "ERR007 - Unexpected token " + quote(here));
    default:
        fail_at(here, ErrorMode::Syntax, "ERR007 - Unexpected token " + quote(here));
    }
}

OSTREL_EXPR_NOINLINE void Compiler::fail_depth(std::uint32_t tok) const {
    fail_at(tok, ErrorMode::Limit,
            "ERR005 - Nesting too deep at " + quote(tok) + ": more than " +
                std::to_string(limits_.max_stack_depth) + " open brackets or operators");
}

OSTREL_EXPR_NOINLINE void Compiler::fail_logic_vector(std::uint32_t op_tok) const {
    fail_at(op_tok, ErrorMode::Type,
            "ERR008 - Vector operand of " + quote(op_tok) + ": comparisons and logic take scalars only");
}

OSTREL_EXPR_NOINLINE void Compiler::fail_not_assignable(const Val& lhs) const {
    fail_at(lhs.first, ErrorMode::Type,
            lhs.ref == Ref::Constant
                ? "ERR009 - Cannot assign to the constant " + quote(lhs.first)
                : "ERR009 - Cannot assign to the expression starting at " + quote(lhs.first) +
                      ": only variables and their elements are assignable");
}

OSTREL_EXPR_NOINLINE void Compiler::fail_vector_to_scalar(std::uint32_t target, std::uint32_t value) const {
    fail_at(value, ErrorMode::Type,
            "ERR008 - Vector assigned to the scalar " + quote(target) + ": " + quote(value) + " is a vector");
}

OSTREL_EXPR_NOINLINE void Compiler::check_node_depth(Val& v, std::uint32_t op_tok) const {
    // Each combining step sets depth to that of its deepest operand plus one, so 'a+b+c' has depth
    // 3 although a loop parses it and no recursion builds up.
    if (v.depth > limits_.max_node_depth)
        fail_at(op_tok, ErrorMode::Limit,
                "ERR005 - Expression too deep at " + quote(op_tok) + ": more than " +
                    std::to_string(limits_.max_node_depth) + " levels");
}

void Compiler::expect_close(T closer, std::uint32_t /*open_tok*/) {
    if (!at(closer)) unexpected();
    advance();
}

OSTREL_EXPR_NOINLINE void Compiler::require_scalar(const Val& v, std::uint32_t tok,
                                                   const std::string& what) const {
    if (v.ty == Ty::Vector)
        fail_at(tok, ErrorMode::Type,
                "ERR008 - Vector used where a scalar is required: " + quote(tok) + " (" + what + ")");
}

// ---- code generation ---------------------------------------------------------------------

std::uint32_t Compiler::temp(std::uint32_t n) {
    // The n slots are adjacent; the three-wide instructions and every slot + i depend on that.
    const auto s = static_cast<std::uint32_t>(frame_.size());
    frame_.resize(frame_.size() + n, 0.0);
    return s;
}

std::uint32_t Compiler::const_slot(double v) {
    // The bit pattern is the key because values would not do: 0.0 and -0.0 compare equal but
    // differ in 1/x, and a NaN is unequal to itself and would not be found again. Equal constants
    // share one slot, so no instruction may write to it.
    const auto bits = std::bit_cast<std::uint64_t>(v);
    auto it = constants_.find(bits);
    if (it != constants_.end()) return it->second;
    const std::uint32_t s = temp();
    frame_[s] = v;
    constants_.emplace(bits, s);
    return s;
}

void Compiler::mark_used(std::uint32_t slot, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
        auto it = slot_link_.find(slot + i);
        if (it != slot_link_.end()) links_[it->second].used = true;
    }
}

void Compiler::mark_written(std::uint32_t slot, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
        auto it = slot_link_.find(slot + i);
        // A written cell counts as used too, so run() also loads it. The write may sit in a branch
        // that is skipped, or change one element of three, and what goes back to the cell must
        // then be its old value.
        if (it != slot_link_.end()) links_[it->second].used = links_[it->second].written = true;
    }
}

std::int64_t Compiler::emit(Op op, std::uint32_t d, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    code_.push_back(Instr{op, d, a, b, c});
    return static_cast<std::int64_t>(code_.size()) - 1;
}

void Compiler::patch_jump(std::int64_t at) {
    // A jump holds the distance to its target. With the jump at 4 and 9 instructions so far, d
    // becomes 5 and the jump lands on the next instruction emitted. As distances are relative, a
    // finished block can shift as a whole.
    code_[static_cast<std::size_t>(at)].d =
        static_cast<std::uint32_t>(static_cast<std::int64_t>(code_.size()) - at);
}

void Compiler::insert_at(std::size_t pos, const Instr& in) {
    // Jump distances are not rewritten, so pos must lie between two finished blocks and not where
    // a patched jump crosses it. A jump that ends exactly at pos now lands on the inserted
    // instruction, as the protecting copies need. Producers at or behind pos are for the caller to
    // correct.
    code_.insert(code_.begin() + static_cast<std::ptrdiff_t>(pos), in);
    if (last_var_write_ >= pos) ++last_var_write_;
}

void Compiler::erase_range(std::size_t from, std::size_t to) {
    // The range must consist of whole blocks, so that no remaining jump leads into the middle of
    // it.
    code_.erase(code_.begin() + static_cast<std::ptrdiff_t>(from),
                code_.begin() + static_cast<std::ptrdiff_t>(to));
}

bool Compiler::writes_slot(const Instr& in, std::uint32_t slot, std::uint32_t n) const {
    // Two ranges overlap when each starts before the other ends. Slots 6 to 8 meet a three-wide
    // write at 8, since 8 < 9 and 6 < 11.
    auto overlaps = [&](std::uint32_t s, std::uint32_t m) { return s < slot + n && slot < s + m; };
    switch (in.op) {
    case Op::Jump:
    case Op::JumpIfZero:
    case Op::JumpIfNonZero:
        return false;
    case Op::Mov3:
    case Op::Bcast3:
        return overlaps(in.d, 3);
    case Op::StoreIndex:
        // Which element is hit is known at run time, so all three count as written, and so does
        // the slot that receives the instruction's value.
        return overlaps(in.a, 3) || overlaps(in.d, 1);
    default:
        return overlaps(in.d, 1);
    }
}

// A variable read as a left operand must keep the value it had before the right operand ran:
// when the right operand's code writes that variable, copy it first.
void Compiler::protect(Val& v, std::size_t mark) {
    // Example with x = 2: in 'x + (x := 5)' the write lies at mark or later, so 'Mov t, x' is
    // inserted at mark and the left operand becomes t. The sum is 2 + 5 = 7; without the copy both
    // operands would read 5.
    if (v.is_const || !v.var_slot || last_var_write_ <= mark) return;
    const std::uint32_t n = v.ty == Ty::Vector ? 3 : 1;
    bool clobbered = false;
    for (std::size_t i = mark; i < code_.size() && !clobbered; ++i)
        clobbered = writes_slot(code_[i], v.slot, n);
    if (!clobbered) return;
    const std::uint32_t t = temp(n);
    insert_at(mark, Instr{n == 3 ? Op::Mov3 : Op::Mov, t, v.slot, 0, 0});
    v.slot = t;
    v.var_slot = false;
    v.ref = Ref::None;
    v.producer = -1;
}

void Compiler::need(Val& v) {
    // Fixes the value at this point of the program: a pending v[i] is read into a temporary now,
    // and the cells behind a variable are marked as used. It has to be called before code is
    // generated that might change the variable. A second call has no further effect.
    if (v.lazy) {
        const std::uint32_t t = temp();
        mark_used(v.base, 3);
        v.producer = emit(Op::Index, t, v.base, v.index);
        v.slot = t;
        v.lazy = false;
        v.var_slot = false;
        // The temporary is a copy, so an assignment to it would not reach the vector. That is why
        // parse_assignment reads through a copy of its target and keeps the lazy one for the
        // store.
        v.ref = Ref::None;
        return;
    }
    if (!v.is_const && v.var_slot) mark_used(v.slot, v.ty == Ty::Vector ? 3 : 1);
}

std::uint32_t Compiler::src(Val& v) {
    // Yields a slot for any value. A constant goes into the frame's start image, so once need()
    // has run this emits no instruction; arith and conditional rely on that while they hold
    // positions in code_.
    need(v);
    if (!v.is_const) return v.slot;
    if (v.ty == Ty::Scalar) return const_slot(v.k[0]);
    // A vector constant is placed once. After this v is an ordinary value in s, so asking again
    // returns the same slot.
    const std::uint32_t s = temp(3);
    for (int i = 0; i < 3; ++i)
        frame_[s + i] = v.k[i];
    v.is_const = false; // now lives in s
    v.slot = s;
    return s;
}

std::uint32_t Compiler::lane_src(Val& v, int i) {
    need(v);
    // A scalar gives the same slot for each lane, which is how '2 * v' spreads the 2 over the
    // elements.
    if (v.ty == Ty::Scalar) return src(v);
    if (v.is_const) return const_slot(v.k[i]);
    return v.slot + static_cast<std::uint32_t>(i);
}

Val Compiler::scalar_const(double v, std::uint32_t tok) const {
    Val r;
    r.is_const = true;
    r.k = {v, v, v};
    r.first = r.last = tok;
    return r;
}

Val Compiler::lane(Val& v, int i) {
    // var_slot is passed on, so the element still counts as something that may change later; ref
    // is not, so it cannot be assigned to.
    need(v);
    Val r;
    r.first = v.first;
    r.last = v.last;
    r.depth = v.depth;
    if (v.is_const) {
        r.is_const = true;
        r.k = {v.k[i], v.k[i], v.k[i]};
    } else {
        r.slot = v.slot + static_cast<std::uint32_t>(i);
        r.var_slot = v.var_slot;
    }
    return r;
}

// Element-wise operation without checks; folds when both operands are constant.
OSTREL_EXPR_NOINLINE Val Compiler::arith(Op op, Val a, Val b) {
    // The operands must already be protected: from here on they are read where they lie, by
    // instructions at the end of the code.
    Val r;
    r.ty = (a.ty == Ty::Vector || b.ty == Ty::Vector) ? Ty::Vector : Ty::Scalar;
    r.first = a.first;
    r.last = b.last;
    r.depth = std::max(a.depth, b.depth) + 1;
    need(a);
    need(b);
    if (a.is_const && b.is_const) {
        r.is_const = true;
        for (int i = 0; i < 3; ++i)
            r.k[i] = fold(op, a.k[a.ty == Ty::Vector ? i : 0], b.k[b.ty == Ty::Vector ? i : 0]);
        return r;
    }
    if (r.ty == Ty::Scalar) {
        const std::size_t n = code_.size();
        // Fused forms, when the operands are temporaries written by the last instructions.
        if (op == Op::Add || op == Op::Sub) {
            // A value is fresh when instruction `at` wrote its temporary. The temporary is
            // consumed here, so that instruction may be rewritten to deliver the combined result.
            auto fresh = [&](const Val& v, std::size_t at) {
                return !v.is_const && v.producer == static_cast<std::int64_t>(at) && code_[at].d == v.slot;
            };
            // For 'x^2 + y^2' the pair 'Sqr t0, x' and 'Sqr t1, y' becomes the single 'SumSq t0,
            // x, y'.
            if (op == Op::Add && n >= 2 && fresh(a, n - 2) && fresh(b, n - 1) && code_[n - 2].op == Op::Sqr &&
                code_[n - 1].op == Op::Sqr) {
                const std::uint32_t x = code_[n - 2].a, y = code_[n - 1].a;
                code_.pop_back();
                code_[n - 2] = Instr{Op::SumSq, a.slot, x, y, 0};
                r.slot = a.slot;
                r.producer = static_cast<std::int64_t>(n - 2);
                return r;
            }
            // 'a*b + c' and 'a*b - c' absorb the product. src(b) adds no instruction because
            // need(b) has run, so n - 1 still names the product when it is replaced.
            if (n >= 1 && fresh(a, n - 1) && code_[n - 1].op == Op::Mul) {
                const std::uint32_t c = src(b);
                Instr& in = code_[n - 1];
                in = Instr{op == Op::Add ? Op::MulAdd : Op::MulSub, in.d, in.a, in.b, c};
                r.slot = in.d;
                r.producer = static_cast<std::int64_t>(n - 1);
                return r;
            }
            // With the product on the right, 'c + a*b' is again a MulAdd, but 'c - a*b' needs
            // SubMul because the order of a subtraction matters.
            if (n >= 1 && fresh(b, n - 1) && code_[n - 1].op == Op::Mul) {
                const std::uint32_t c = src(a);
                Instr& in = code_[n - 1];
                in = Instr{op == Op::Add ? Op::MulAdd : Op::SubMul, in.d, in.a, in.b, c};
                r.slot = in.d;
                r.producer = static_cast<std::int64_t>(n - 1);
                return r;
            }
        }
        const std::uint32_t x = src(a), y = src(b);
        r.slot = temp();
        r.producer = emit(op, r.slot, x, y);
        return r;
    }
    // The lanes go to a fresh triple and not into an operand. In 'v := v * v[0]' element 0 is
    // still needed for lanes 1 and 2 after lane 0 has been computed.
    r.slot = temp(3);
    for (int i = 0; i < 3; ++i) {
        const std::uint32_t x = lane_src(a, i), y = lane_src(b, i);
        emit(op, r.slot + static_cast<std::uint32_t>(i), x, y);
    }
    return r;
}

OSTREL_EXPR_NOINLINE Val Compiler::unary_op(Op op, Val a) {
    // Works lane by lane on vectors, so sin(v) becomes three Sin instructions. A caller that takes
    // scalars only has to check that first, as parse_unary does for 'not'.
    Val r;
    r.ty = a.ty;
    r.first = a.first;
    r.last = a.last;
    r.depth = a.depth + 1;
    need(a);
    if (a.is_const) {
        r.is_const = true;
        for (int i = 0; i < 3; ++i)
            r.k[i] = fold(op, a.k[i]);
        return r;
    }
    if (a.ty == Ty::Scalar) {
        r.slot = temp();
        r.producer = emit(op, r.slot, a.slot);
        return r;
    }
    r.slot = temp(3);
    for (std::uint32_t i = 0; i < 3; ++i)
        emit(op, r.slot + i, a.slot + i);
    return r;
}

OSTREL_EXPR_NOINLINE Val Compiler::binary(Op op, Val l, Val r, std::size_t mark, std::uint32_t op_tok) {
    // Everything but the five arithmetic operators counts as logical and refuses vectors; those
    // five work element by element.
    const bool logical = !(op == Op::Add || op == Op::Sub || op == Op::Mul || op == Op::Div || op == Op::Mod);
    if (logical && (l.ty == Ty::Vector || r.ty == Ty::Vector)) fail_logic_vector(op_tok);
    need(r);
    const std::size_t before = code_.size();
    protect(l, mark);
    // The copy inserted by protect() pushes the right operand's code one place on. Without this
    // correction arith would look at the wrong instruction when it tries to fuse.
    if (code_.size() != before && r.producer >= static_cast<std::int64_t>(mark)) ++r.producer;
    Val v = arith(op, l, r);
    check_node_depth(v, op_tok);
    return v;
}

OSTREL_EXPR_NOINLINE Val Compiler::power(Val base, Val expo, std::size_t mark, std::uint32_t op_tok) {
    // mark is the code size before the exponent was parsed, so protect() looks at the exponent's
    // writes to the base and at nothing earlier.
    need(expo);
    const std::size_t before = code_.size();
    protect(base, mark);
    if (code_.size() != before && expo.producer >= static_cast<std::int64_t>(mark)) ++expo.producer;
    if (expo.is_const && expo.ty == Ty::Scalar) {
        const double n = expo.k[0];
        // Whole exponents up to 64 in size avoid Op::Pow: x^2 becomes a Sqr, which arith may fuse
        // further, x^-1 a Recip and x^3 a PowI. x^0.5 and x^65 fall through. A NaN fails the first
        // test and an infinity the second, so the cast below stays in range.
        if (n == std::trunc(n) && std::fabs(n) <= 64.0) {
            const auto ni = static_cast<std::int32_t>(n);
            Val r;
            r.ty = base.ty;
            r.first = base.first;
            r.last = expo.last;
            r.depth = std::max(base.depth, expo.depth) + 1;
            check_node_depth(r, op_tok);
            need(base);
            // powi(x, 2) is x*x and powi(x, -1) is 1/x, the same as Sqr and Recip, so folding
            // gives what the chosen instruction would have given.
            if (base.is_const) {
                r.is_const = true;
                for (int i = 0; i < 3; ++i)
                    r.k[i] = powi(base.k[i], ni);
                return r;
            }
            const std::uint32_t lanes = base.ty == Ty::Vector ? 3 : 1;
            // PowI carries the exponent itself, not a slot, in its second source operand; a
            // negative one travels as its wrapped unsigned value.
            r.slot = temp(lanes);
            for (std::uint32_t i = 0; i < lanes; ++i) {
                std::int64_t at;
                if (ni == 2)
                    at = emit(Op::Sqr, r.slot + i, base.slot + i);
                else if (ni == -1)
                    at = emit(Op::Recip, r.slot + i, base.slot + i);
                else
                    at = emit(Op::PowI, r.slot + i, base.slot + i, static_cast<std::uint32_t>(ni));
                // A vector is written by three instructions, so it has no single producer and
                // keeps -1.
                if (lanes == 1) r.producer = at;
            }
            return r;
        }
    }
    Val v = arith(Op::Pow, base, expo);
    check_node_depth(v, op_tok);
    return v;
}

// `&`, `|`, mand and mor: the right operand runs only when the left one does not decide.
OSTREL_EXPR_NOINLINE Val Compiler::short_circuit(bool is_and, Val l, std::uint32_t op_tok,
                                                 const std::function<Val()>& parse_right,
                                                 bool right_type_at_op) {
    need(l);
    Val r;
    r.first = l.first;
    // The left side decides when it is false for 'and' or true for 'or', which is what the
    // inequality says. So '0 & f' is 0 and '1 | f' is 1 without any code.
    if (l.is_const && truth(l.k[0]) != is_and) {
        // Decided by the left operand: the right one is compiled for its errors, then dropped.
        const std::size_t mark = code_.size();
        Val right = parse_right();
        need(right);
        require_scalar(right, right_type_at_op ? op_tok : right.first, "logical operand");
        // Assignments in the dropped operand vanish with its code, just as a skipped operand's
        // would not happen at run time.
        erase_range(mark, code_.size());
        r = scalar_const(is_and ? 0.0 : 1.0, l.first);
        r.last = right.last;
        r.depth = std::max(l.depth, right.depth) + 1;
        check_node_depth(r, op_tok);
        return r;
    }
    // The constant leaves the question open, as in '1 & x', so the answer is the truth of the
    // right operand and no jump is needed.
    if (l.is_const) {
        Val right = parse_right();
        need(right);
        require_scalar(right, right_type_at_op ? op_tok : right.first, "logical operand");
        Val v = unary_op(Op::Truth, right);
        v.first = l.first;
        v.depth = std::max(l.depth, right.depth) + 1;
        check_node_depth(v, op_tok);
        return v;
    }
    // t serves both paths. For '&' with a left value of 0 it becomes 0 and the jump skips the
    // rest; with a left value of 3 it becomes 1, and the right operand's truth then overwrites it.
    // As two instructions write t, the result has no producer and must not be fused or redirected.
    const std::uint32_t t = temp();
    emit(Op::Truth, t, l.slot);
    const std::int64_t jump = emit(is_and ? Op::JumpIfZero : Op::JumpIfNonZero, 0, t);
    Val right = parse_right();
    need(right);
    require_scalar(right, right_type_at_op ? op_tok : right.first, "logical operand");
    emit(Op::Truth, t, src(right));
    patch_jump(jump);
    r.slot = t;
    r.last = right.last;
    r.depth = std::max(l.depth, right.depth) + 1;
    check_node_depth(r, op_tok);
    return r;
}

// `c ? a : b`, `if(c, a, b)` and the statement `if`: only the taken branch runs.
OSTREL_EXPR_NOINLINE Val Compiler::conditional(Val c, const std::function<Val()>& parse_then,
                                               const std::function<Val()>& parse_else, std::uint32_t tok) {
    need(c);
    require_scalar(c, c.first, "condition");
    Val result;
    result.first = tok;
    if (c.is_const) {
        // Both branches are compiled, so errors in either are found, but the code of one is
        // dropped. The type still depends on both: 'true ? 1 : v' is a vector, as it would be with
        // a run-time condition.
        const std::size_t m0 = code_.size();
        Val a = parse_then();
        need(a);
        const std::size_t m1 = code_.size();
        Val b = parse_else();
        need(b);
        const bool take_then = truth(c.k[0]);
        const bool vec = a.ty == Ty::Vector || b.ty == Ty::Vector;
        const std::uint32_t depth = std::max({c.depth, a.depth, b.depth}) + 1;
        const std::uint32_t last = std::max(a.last, b.last);
        if (take_then)
            erase_range(m1, code_.size());
        else
            erase_range(m0, m1);
        Val r = take_then ? a : b;
        // Erasing the then-block moves the else-block's code, which makes its producer index
        // stale. Clearing ref keeps '(true ? x : y) := 1' an error, as it is when the condition is
        // not constant.
        r.producer = -1;
        r.ref = Ref::None;
        if (vec && r.ty == Ty::Scalar) {
            if (r.is_const) {
                // A scalar constant already has its value in all three entries of k, so changing
                // the type completes the broadcast.
                r.ty = Ty::Vector;
            } else {
                const std::uint32_t s = temp(3);
                emit(Op::Bcast3, s, r.slot);
                r.slot = s;
                r.ty = Ty::Vector;
                r.var_slot = false;
            }
        }
        r.first = tok;
        r.last = last;
        r.depth = depth;
        check_node_depth(r, tok);
        return r;
    }
    // Three slots are taken even if the result is a scalar: the types are known after both
    // branches are parsed, but the moves into res have to stand in the code before that. They are
    // emitted as placeholders and completed by set_move.
    const std::uint32_t res = temp(3);
    const std::int64_t skip_then = emit(Op::JumpIfZero, 0, c.slot);
    Val a = parse_then();
    need(a);
    const std::int64_t move_then = emit(Op::Mov, res);
    const std::int64_t skip_else = emit(Op::Jump, 0);
    // Patched after the Jump that ends the then-block, so a false condition lands on the first
    // instruction of the else-block. The Jump in turn is patched behind the second move.
    patch_jump(skip_then);
    Val b = parse_else();
    need(b);
    const std::int64_t move_else = emit(Op::Mov, res);
    patch_jump(skip_else);
    const bool vec = a.ty == Ty::Vector || b.ty == Ty::Vector;
    // Chooses the final move once both types are known: for 'c ? v : 1' the first becomes Mov3 and
    // the second Bcast3. The reference `in` stays valid because src() emits nothing for a value
    // that need() has seen.
    auto set_move = [&](std::int64_t at, Val& v) {
        Instr& in = code_[static_cast<std::size_t>(at)];
        const std::uint32_t s = src(v);
        in.a = s;
        in.op = !vec ? Op::Mov : (v.ty == Ty::Vector ? Op::Mov3 : Op::Bcast3);
    };
    set_move(move_then, a);
    set_move(move_else, b);
    result.ty = vec ? Ty::Vector : Ty::Scalar;
    result.slot = res;
    result.last = std::max(a.last, b.last);
    result.depth = std::max({c.depth, a.depth, b.depth}) + 1;
    check_node_depth(result, tok);
    return result;
}

// Assigns `value` to `target`; the target's assignability was checked by the caller.
OSTREL_EXPR_NOINLINE Val Compiler::store(Val& target, Val value, std::uint32_t op_tok) {
    need(value);
    Val r;
    r.first = target.first;
    r.last = value.last;
    r.depth = std::max(target.depth, value.depth) + 1;
    check_node_depth(r, op_tok);
    // The target is v[i] with an index known at run time, so all three cells are marked as
    // written. r.slot becomes the value of the assignment as a whole.
    if (target.lazy) {
        require_scalar(value, value.first, "assigned to a vector element");
        const std::uint32_t v = src(value);
        r.slot = temp();
        emit(Op::StoreIndex, r.slot, target.base, target.index, v);
        mark_written(target.base, 3);
        note_var_write();
        return r;
    }
    if (target.ty == Ty::Scalar) {
        if (value.ty == Ty::Vector) fail_vector_to_scalar(target.first, value.first);
        const std::size_t n = code_.size();
        // If the last instruction produced the value, it is redirected: 'x := a / b' becomes one
        // Div into x and not a Div and a Mov. StoreIndex is excluded because its d is a second
        // output beside the element it changes. With no code yet, a producer of -1 would equal n -
        // 1, hence the test for n > 0, which must come before code_[n - 1] is read.
        if (!value.is_const && value.producer == static_cast<std::int64_t>(n) - 1 && n > 0 &&
            code_[n - 1].d == value.slot && code_[n - 1].op != Op::StoreIndex) {
            code_[n - 1].d = target.slot; // write the result straight into the variable
        } else {
            emit(Op::Mov, target.slot, src(value));
        }
        mark_written(target.slot, 1);
    } else {
        if (value.ty == Ty::Vector)
            emit(Op::Mov3, target.slot, src(value));
        else
            emit(Op::Bcast3, target.slot, src(value));
        mark_written(target.slot, 3);
    }
    note_var_write();
    // The value of an assignment is the variable itself, so 'a := b := 3' copies b into a. ref
    // stays None, which refuses '(x := 1) := 2'.
    r.ty = target.ty;
    r.slot = target.slot;
    r.var_slot = true;
    return r;
}

// ---- symbols -----------------------------------------------------------------------------

const Local* Compiler::find_local(std::string_view lower) const {
    auto it = locals_.find(std::string(lower));
    return it == locals_.end() ? nullptr : &it->second;
}

const SymbolTable::Entry* Compiler::find_symbol(std::string_view lower) const {
    // The tables are searched in the order given, and the first match hides the same name in later
    // ones.
    for (const SymbolTable* t : tables_)
        if (const SymbolTable::Entry* e = t->find(lower)) return e;
    return nullptr;
}

std::uint32_t Compiler::cell_slots(const SymbolTable::Entry& e) {
    // Slots are allotted at the first mention of a cell, so a symbol used many times in a formula
    // is copied in once.
    auto it = cells_.find(e.cells);
    if (it != cells_.end()) return it->second;
    const std::uint32_t n = e.kind == SymbolTable::Kind::Vector ? 3 : 1;
    const std::uint32_t s = temp(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        slot_link_.emplace(s + i, links_.size());
        links_.push_back(Link{e.cells + i, s + i});
    }
    cells_.emplace(e.cells, s);
    return s;
}

// ---- grammar -----------------------------------------------------------------------------

Program Compiler::run() {
    LexResult lexed = lex(text_);
    toks_ = std::move(lexed.tokens);
    lex_error_ = std::move(lexed.error);

    bool any = false;
    std::uint32_t last_first = 0;
    Val v = parse_statements(any, last_first);
    // parse_statements also stops at a closing bracket, so the ')' of '1)' arrives here and is
    // reported as having no partner.
    if (!at(T::End)) unexpected();
    // Text made of nothing but semicolons parses without error yet holds no statement.
    if (!any) fail_at(static_cast<std::uint32_t>(pos_), ErrorMode::Syntax, "ERR016 - Empty expression");
    need(v);
    if (v.ty == Ty::Vector)
        fail_at(last_first, ErrorMode::Type,
                "ERR015 - The expression's value is a vector, a scalar is required: the last statement "
                "starts at " +
                    quote(last_first));

    Program p;
    // src() may still add a constant to the frame, so this has to come before frame_ is moved out.
    p.result = src(v);
    emit(Op::Halt, 0);
    p.code = std::move(code_);
    p.frame = std::move(frame_);
    for (const Link& l : links_) {
        if (l.used || l.written) p.loads.push_back(CellLink{l.cell, l.slot});
        if (l.written) p.stores.push_back(CellLink{l.cell, l.slot});
    }
    return p;
}

Val Compiler::parse_statements(bool& any, std::uint32_t& last_first) {
    // One scope for each bracket group and one for the whole text. Its names leave locals_ at the
    // end, so a later group can define them again. Their slots remain, because the group's value
    // may lie in one, as in '(var a := x; a)'.
    scopes_.emplace_back();
    Val last;
    any = false;
    while (true) {
        if (at(T::Semicolon)) {
            advance();
            continue;
        }
        if (at(T::End) || at(T::RParen) || at(T::RBracket) || at(T::RBrace)) break;
        // Overwritten for each statement, so the caller ends up with the first token of the last
        // one and can point a message at it.
        last_first = static_cast<std::uint32_t>(pos_);
        last = parse_statement();
        need(last);
        any = true;
        if (at(T::Semicolon)) {
            advance();
            continue;
        }
        // A statement without ';' after it ends the list; the caller judges whether the next token
        // is the closer it expects.
        break;
    }
    for (const std::string& name : scopes_.back())
        locals_.erase(name);
    scopes_.pop_back();
    return last;
}

Val Compiler::parse_statement() {
    if (at_word("var")) return parse_definition();
    return parse_expression();
}

OSTREL_EXPR_NOINLINE Val Compiler::parse_definition() {
    const std::uint32_t var_tok = advance();
    if (!at(T::Name)) unexpected();
    const std::uint32_t name_tok = advance();
    const std::string name = toks_[name_tok].lower;
    // Names of built-in functions and known symbols are refused as well, so the lookup order in
    // parse_name cannot let a local hide one of them.
    if (is_reserved_name(name) || find_local(name) || find_symbol(name))
        fail_at(name_tok, ErrorMode::Symbol, "ERR006 - Name already defined: " + quote(name_tok));

    Ty ty = Ty::Scalar;
    if (at(T::LBracket)) {
        const std::uint32_t open = advance();
        BracketGuard bracket(*this, open);
        DepthGuard depth(*this, open);
        Val size = parse_expression();
        need(size);
        // The size may be an expression as long as it folds to 3: '[1+2]' is accepted, a variable
        // is not.
        if (size.ty != Ty::Scalar || !size.is_const || size.k[0] != 3.0)
            fail_span(size.first, size.last, ErrorMode::Type,
                      "ERR014 - Vector size '" + span_text(size.first, size.last) +
                          "' is not supported: vectors have exactly 3 elements");
        expect_close(T::RBracket, open);
        ty = Ty::Vector;
    }

    Val local;
    local.ty = ty;
    local.first = var_tok;
    local.ref = Ref::Variable;
    local.var_slot = true;
    // The slots exist before the initialiser is compiled, but the name enters locals_ at the end
    // of the method, so in 'var x := x + 1' the right-hand x is undefined.
    local.slot = temp(ty == Ty::Vector ? 3 : 1);

    if (at(T::Assign)) {
        const std::uint32_t assign_tok = advance();
        // Straight after ':=' a brace opens an element list, although elsewhere it opens a group
        // of statements. '{1, 2}' writes two elements and the loop below sets the third to 0.0;
        // '{}' gives three zeros.
        if (ty == Ty::Vector && at(T::LBrace)) {
            const std::uint32_t open = advance();
            BracketGuard bracket(*this, open);
            DepthGuard depth(*this, open);
            int count = 0;
            if (!at(T::RBrace)) {
                while (true) {
                    Val e = parse_expression();
                    need(e);
                    // Tested once the fourth entry has been parsed, so that the message can point
                    // at it.
                    if (count == 3)
                        fail_at(e.first, ErrorMode::Type,
                                "ERR014 - Too many initialisers for the 3-vector " + quote(name_tok) +
                                    " at " + quote(e.first));
                    require_scalar(e, e.first, "vector initialiser entry");
                    emit(Op::Mov, local.slot + static_cast<std::uint32_t>(count), src(e));
                    local.depth = std::max(local.depth, e.depth + 1);
                    ++count;
                    if (at(T::Comma)) {
                        advance();
                        continue;
                    }
                    break;
                }
            }
            expect_close(T::RBrace, open);
            for (int i = count; i < 3; ++i)
                emit(Op::Mov, local.slot + static_cast<std::uint32_t>(i), const_slot(0.0));
        } else {
            Val e = parse_expression();
            need(e);
            if (ty == Ty::Scalar && e.ty == Ty::Vector)
                fail_at(e.first, ErrorMode::Type,
                        "ERR008 - Vector initialiser " + quote(e.first) + " for the scalar " +
                            quote(name_tok) + ": define it as 'var " + text_of(name_tok) + "[3]'");
            Val target = local;
            // store() spreads a scalar over a vector target, so 'var v[3] := 2' sets all three
            // elements to 2.
            store(target, e, assign_tok);
            local.depth = std::max(local.depth, e.depth + 1);
        }
    } else if (ty == Ty::Vector) {
        // The zero is set by an instruction and not left to the frame's start value, so the
        // variable begins at zero whatever an earlier run left in the slot.
        emit(Op::Bcast3, local.slot, const_slot(0.0));
    } else {
        emit(Op::Mov, local.slot, const_slot(0.0));
    }
    // Records the write for the paths above that emit moves without going through store().
    note_var_write();
    scopes_.back().push_back(name);
    locals_.emplace(name, Local{name, ty, local.slot});
    local.last = static_cast<std::uint32_t>(pos_ > 0 ? pos_ - 1 : 0);
    return local;
}

Val Compiler::parse_assignment() {
    Val lhs = parse_ternary();
    Op op;
    switch (cur().kind) {
    case T::Assign:
        op = Op::Mov;
        break;
    case T::AddAssign:
        op = Op::Add;
        break;
    case T::SubAssign:
        op = Op::Sub;
        break;
    case T::MulAssign:
        op = Op::Mul;
        break;
    case T::DivAssign:
        op = Op::Div;
        break;
    case T::ModAssign:
        op = Op::Mod;
        break;
    default:
        return lhs;
    }
    // The left side was parsed like any other value and is judged now that an assignment operator
    // follows. Constants and computed values fail here.
    if (lhs.ref != Ref::Variable) fail_not_assignable(lhs);
    const std::uint32_t op_tok = advance();
    DepthGuard depth(*this, op_tok);
    // The right side is again an assignment, so a chain of ':=' groups from the right.
    if (op == Op::Mov) {
        Val rhs = parse_assignment();
        return store(lhs, rhs, op_tok);
    }
    // 'v[i] += 2' needs the element twice: need() reads it through the copy, while lhs stays lazy
    // and still knows base and index for the store.
    Val read = lhs;
    need(read);
    const std::size_t mark = code_.size();
    Val rhs = parse_assignment();
    Val value = binary(op, read, rhs, mark, op_tok);
    // store() would refuse this too, but would point at the start of the combined value, which is
    // the target; here the message names the right operand.
    if (!lhs.lazy && lhs.ty == Ty::Scalar && value.ty == Ty::Vector)
        fail_vector_to_scalar(lhs.first, rhs.first);
    return store(lhs, value, op_tok);
}

Val Compiler::parse_ternary() {
    Val c = parse_or();
    if (!at(T::Question)) return c;
    const std::uint32_t q = advance();
    DepthGuard depth(*this, q);
    need(c);
    require_scalar(c, c.first, "condition");
    const std::uint32_t first = c.first;
    // The lambdas emit code when they are called, so conditional() has to call them between its
    // jumps. The else part is parsed by parse_ternary: 'a ? b : c ? d : e' groups from the right,
    // and 'c ? x : y := 1' is an error because a conditional cannot be assigned to.
    Val r = conditional(
        c, [&] { return parse_assignment(); },
        [&] {
            if (!at(T::Colon)) unexpected();
            advance();
            return parse_ternary();
        },
        q);
    r.first = first;
    return r;
}

namespace {
// '|' sets sc, which makes parse_logic_level skip the right side once the left decides; the words
// run both sides. So 'x or (y := 1)' assigns in any case, 'x | (y := 1)' when x is zero.
bool or_op(const Tok& t, Op& op, bool& sc) {
    sc = false;
    if (t.kind == T::Bar) {
        sc = true;
        op = Op::Or;
        return true;
    }
    if (t.kind != T::Name) return false;
    if (t.lower == "or")
        op = Op::Or;
    else if (t.lower == "nor")
        op = Op::Nor;
    else if (t.lower == "xor")
        op = Op::Xor;
    else if (t.lower == "xnor")
        op = Op::Xnor;
    else
        return false;
    return true;
}
// As with or_op, the symbol short-circuits and the words do not: '&' skips its right side when the
// left is zero.
bool and_op(const Tok& t, Op& op, bool& sc) {
    sc = false;
    if (t.kind == T::Amp) {
        sc = true;
        op = Op::And;
        return true;
    }
    if (t.kind != T::Name) return false;
    if (t.lower == "and")
        op = Op::And;
    else if (t.lower == "nand")
        op = Op::Nand;
    else
        return false;
    return true;
}
bool cmp_op(const Tok& t, Op& op) {
    switch (t.kind) {
    case T::Eq:
    case T::EqEq:
        op = Op::Eq;
        return true;
    case T::Ne:
    case T::LtGt:
        op = Op::Ne;
        return true;
    case T::Lt:
        op = Op::Lt;
        return true;
    case T::Le:
        op = Op::Le;
        return true;
    case T::Gt:
        op = Op::Gt;
        return true;
    case T::Ge:
        op = Op::Ge;
        return true;
    default:
        return false;
    }
}
bool add_op(const Tok& t, Op& op) {
    if (t.kind != T::Plus && t.kind != T::Minus) return false;
    op = t.kind == T::Plus ? Op::Add : Op::Sub;
    return true;
}
} // namespace

Val Compiler::parse_logic_level(bool is_and, Val (Compiler::*next)(), LogicMatcher match) {
    Val l = (this->*next)();
    Op op;
    bool sc;
    while (match(cur(), op, sc)) {
        const std::uint32_t op_tok = advance();
        // The left operand is read and its type checked before the right one is parsed, so its
        // error is reported ahead of any on the right.
        need(l);
        if (l.ty == Ty::Vector) fail_logic_vector(op_tok);
        const std::uint32_t first = l.first;
        if (sc) {
            l = short_circuit(
                is_and, l, op_tok, [&] { return (this->*next)(); }, true);
        } else {
            const std::size_t mark = code_.size();
            Val r = (this->*next)();
            l = binary(op, l, r, mark, op_tok);
        }
        l.first = first;
    }
    return l;
}

Val Compiler::parse_binary_level(Val (Compiler::*next)(), BinaryMatcher match) {
    Val l = (this->*next)();
    Op op;
    while (match(cur(), op)) {
        const std::uint32_t op_tok = advance();
        // mark is taken after need(l), so a pending element read belongs to the left operand's
        // code and a copy inserted by protect() goes behind it.
        need(l);
        const std::size_t mark = code_.size();
        Val r = (this->*next)();
        l = binary(op, l, r, mark, op_tok);
    }
    return l;
}

Val Compiler::parse_or() {
    // Precedence comes from this chain of calls, in which each level parses its operands with the
    // next tighter one: 'a | b & c' is 'a | (b & c)'.
    return parse_logic_level(false, &Compiler::parse_and, or_op);
}

Val Compiler::parse_and() {
    return parse_logic_level(true, &Compiler::parse_cmp, and_op);
}

Val Compiler::parse_cmp() {
    // Comparisons share one level and group from the left: '3 > 2 > 1' compares the 1 from '3 > 2'
    // with 1 and gives 0.
    return parse_binary_level(&Compiler::parse_add, cmp_op);
}

Val Compiler::parse_add() {
    return parse_binary_level(&Compiler::parse_mul, add_op);
}

bool Compiler::can_imply(const Tok& prev, const Tok& next) const {
    // Decides whether two neighbouring tokens multiply. '2x', '2(x)', ')2' and ')(' do; '2 3' and
    // 'x y' do not. A '[' after a name or ')' is left to parse_postfix as an index, but after a
    // number or '}' it is a factor, so '2[3]' is 6.
    enum { Num, Word, Paren, Bracket, Brace, Other } nk = Other;
    switch (next.kind) {
    case T::Number:
        nk = Num;
        break;
    case T::Name:
        if (next.lower == "true" || next.lower == "false" || next.lower == "if" ||
            (!is_keyword(next.lower) && !find_reserved(next.lower)))
            nk = Word;
        break;
    case T::LParen:
        nk = Paren;
        break;
    case T::LBracket:
        nk = Bracket;
        break;
    case T::LBrace:
        nk = Brace;
        break;
    default:
        break;
    }
    if (nk == Other) return false;
    switch (prev.kind) {
    case T::Number:
        return nk != Num;
    case T::Name:
        return nk == Paren || nk == Brace;
    case T::RParen:
    case T::RBracket:
        return nk != Bracket;
    case T::RBrace:
        return true;
    default:
        return false;
    }
}

Val Compiler::parse_mul() {
    Val l = parse_unary();
    while (true) {
        Op op = Op::Mul;
        std::uint32_t op_tok;
        bool implied = false;
        if (at(T::Star) || at(T::Slash) || at(T::Percent)) {
            op = at(T::Star) ? Op::Mul : at(T::Slash) ? Op::Div : Op::Mod;
            op_tok = advance();
        } else if (can_imply(toks_[l.last], cur())) {
            // No token is consumed for an implied product, so messages about it point at the first
            // token of the right operand.
            op_tok = static_cast<std::uint32_t>(pos_);
            implied = true;
        } else {
            return l;
        }
        need(l);
        const std::size_t mark = code_.size();
        // can_imply accepts no sign and no 'not', so parse_power is enough for an implied factor.
        // '2x^2' is 2*(x^2), while '1/2x' is (1/2)*x, because written and implied products share
        // one level.
        Val r = implied ? parse_power() : parse_unary();
        const std::uint32_t first = l.first;
        l = binary(op, l, r, mark, op_tok);
        l.first = first;
    }
}

Val Compiler::parse_unary() {
    Op op;
    if (at(T::Minus))
        op = Op::Neg;
    else if (at(T::Plus))
        op = Op::Mov;
    else if (at_word("not"))
        op = Op::Not;
    else
        return parse_power();
    const std::uint32_t op_tok = advance();
    DepthGuard depth(*this, op_tok);
    // The operand is parsed through parse_unary down to parse_power, so the sign applies last:
    // '-x^2' with x = 3 is -9.
    Val a = parse_unary();
    need(a);
    Val r;
    // Op::Mov stands for a plus sign, which emits nothing. The value passes through but loses ref,
    // so '+x := 1' is refused.
    if (op == Op::Mov) {
        r = a;
        r.ref = Ref::None;
        r.depth = a.depth + 1;
    } else {
        if (op == Op::Not) require_scalar(a, a.first, "operand of 'not'");
        r = unary_op(op, a);
    }
    r.first = op_tok;
    check_node_depth(r, op_tok);
    return r;
}

Val Compiler::parse_power() {
    Val base = parse_postfix();
    if (!at(T::Caret)) return base;
    const std::uint32_t op_tok = advance();
    DepthGuard depth(*this, op_tok);
    need(base);
    const std::size_t mark = code_.size();
    // The exponent may carry a sign, as in '2^-1', and may be a power itself, which makes '^'
    // group from the right: '2^3^2' is 2^9 = 512.
    Val expo = parse_unary();
    const std::uint32_t first = base.first;
    Val r = power(base, expo, mark, op_tok);
    r.first = first;
    return r;
}

Val Compiler::parse_postfix() {
    Val v = parse_primary();
    while (at(T::LBracket)) {
        const T prev = toks_[v.last].kind;
        // A '[' is an index after a name, ')' or ']'. After a number or '}' the loop stops, and
        // parse_mul then treats the bracket as a factor.
        if (!(prev == T::Name || prev == T::RParen || prev == T::RBracket)) break;
        const std::uint32_t open = advance();
        if (at(T::RBracket))
            fail_span(open, open + 1, ErrorMode::Unsupported,
                      "ERR004 - Unsupported feature: the vector size operator '[]' is not supported");
        if (at(T::Star) && peek().kind == T::RBracket)
            fail_span(open, open + 2, ErrorMode::Unsupported,
                      "ERR004 - Unsupported feature: '[*]' is not supported");
        if (v.ty != Ty::Vector)
            fail_at(v.first, ErrorMode::Type,
                    "ERR008 - Index of a scalar: " + quote(v.first) + " is not a vector");
        BracketGuard bracket(*this, open);
        DepthGuard depth(*this, open);
        Val i = parse_expression();
        need(i);
        if (i.ty != Ty::Scalar)
            fail_at(i.first, ErrorMode::Type, "ERR008 - Vector used as an index: " + quote(i.first));
        expect_close(T::RBracket, open);
        const auto close = static_cast<std::uint32_t>(pos_ - 1);
        Val r;
        r.first = v.first;
        r.last = close;
        r.depth = std::max(v.depth, i.depth) + 1;
        check_node_depth(r, open);
        if (i.is_const) {
            const double x = i.k[0];
            // Compared as doubles before the cast, so 1.5, -1 and NaN are all refused at compile
            // time.
            if (!(x == 0.0 || x == 1.0 || x == 2.0))
                fail_span(i.first, i.last, ErrorMode::Type,
                          "ERR010 - Index '" + span_text(i.first, i.last) +
                              "' out of range: a 3-vector takes 0, 1 or 2");
            const int lane_index = static_cast<int>(x);
            if (v.is_const) {
                r.is_const = true;
                r.k = {v.k[lane_index], v.k[lane_index], v.k[lane_index]};
            } else {
                // A constant index costs no instruction: v[2] is simply slot + 2, and it stays
                // assignable when v is a variable.
                if (v.lazy) need(v);
                r.slot = v.slot + static_cast<std::uint32_t>(lane_index);
                r.var_slot = v.var_slot;
                r.ref = v.ref == Ref::Variable ? Ref::Variable : Ref::None;
                r.producer = -1;
            }
        } else if (v.ref == Ref::Variable && !v.is_const) {
            // The read is put off because this may turn out to be the target of an assignment; in
            // other uses need() performs it.
            r.lazy = true;
            r.base = v.slot;
            r.index = src(i);
            r.ref = Ref::Variable;
        } else {
            // v is a computed or constant vector, so nothing can be assigned to its element and
            // the read is emitted at once.
            const std::uint32_t base = src(v);
            const std::uint32_t idx = src(i);
            r.slot = temp();
            r.producer = emit(Op::Index, r.slot, base, idx);
        }
        v = r;
    }
    return v;
}

Val Compiler::parse_primary() {
    const Tok& t = cur();
    const auto here = static_cast<std::uint32_t>(pos_);
    switch (t.kind) {
    case T::Number: {
        advance();
        return scalar_const(t.number, here);
    }
    case T::Name:
        return parse_name();
    case T::LParen:
        return parse_group(T::RParen);
    case T::LBracket:
        if (peek().kind == T::Star && peek(2).kind == T::RBracket)
            fail_span(here, here + 2, ErrorMode::Unsupported,
                      "ERR004 - Unsupported feature: '[*]' is not supported");
        return parse_group(T::RBracket);
    case T::LBrace:
        return parse_group(T::RBrace);
    default:
        unexpected();
    }
}

Val Compiler::parse_group(T closer) {
    // All three bracket kinds hold statements separated by ';' and yield the value of the last:
    // '(a; b)' is b. ref passes through, so '(x) := 1' assigns to x.
    const std::uint32_t open = advance();
    BracketGuard bracket(*this, open);
    DepthGuard depth(*this, open);
    bool any = false;
    std::uint32_t last_first = 0;
    const std::size_t mark = code_.size();
    Val v = parse_statements(any, last_first);
    // A comma inside braces means an element list was written where a statement group belongs, and
    // that case gets its own message.
    if (closer == T::RBrace && at(T::Comma))
        fail_at(open, ErrorMode::Unsupported,
                "ERR004 - Unsupported feature: initialiser list " + quote(open) +
                    " outside a vector definition ('var v[3] := {...}')");
    if (!at(closer)) unexpected();
    if (!any)
        fail_at(static_cast<std::uint32_t>(pos_), ErrorMode::Syntax,
                "ERR007 - Empty bracket group before " + quote(static_cast<std::uint32_t>(pos_)));
    const std::uint32_t close = advance();
    if (code_.size() != mark && v.is_const) {
        // Statements with effects before a constant: keep the code, the value stays a constant.
    }
    // first and last now take in the brackets. parse_mul and parse_postfix look at the token in
    // last to tell a factor from an index, so it has to be the closer.
    v.first = open;
    v.last = close;
    v.depth += 1;
    check_node_depth(v, open);
    return v;
}

OSTREL_EXPR_NOINLINE Val Compiler::parse_name() {
    const auto here = static_cast<std::uint32_t>(pos_);
    // Refers into toks_, which does not change after lexing, so the reference outlasts advance().
    const std::string& name = cur().lower;
    if (name == "true" || name == "false") {
        advance();
        return scalar_const(name == "true" ? 1.0 : 0.0, here);
    }
    if (name == "if") {
        advance();
        return parse_if(here);
    }
    if (is_keyword(name) || find_reserved(name)) unexpected();
    if (const Local* l = find_local(name)) {
        advance();
        Val v;
        v.ty = l->ty;
        v.slot = l->slot;
        v.ref = Ref::Variable;
        v.var_slot = true;
        v.first = v.last = here;
        return v;
    }
    if (const SymbolTable::Entry* e = find_symbol(name)) {
        advance();
        if (e->kind == SymbolTable::Kind::Constant) {
            // The value is taken into the program now, which lets it fold with its neighbours:
            // '2*pi*f' needs a single multiplication at run time. A later change in the table does
            // not reach compiled code.
            Val v = scalar_const(e->value, here);
            v.ref = Ref::Constant;
            return v;
        }
        Val v;
        v.ty = e->kind == SymbolTable::Kind::Vector ? Ty::Vector : Ty::Scalar;
        v.slot = cell_slots(*e);
        v.ref = Ref::Variable;
        v.var_slot = true;
        v.first = v.last = here;
        return v;
    }
    if (const Builtin* fn = find_builtin(name)) {
        advance();
        if (!at(T::LParen))
            fail_at(here, ErrorMode::Syntax,
                    "ERR007 - The function " + quote(here) + " must be followed by '('");
        return parse_call(*fn, here);
    }
    if (peek().kind == T::LParen)
        fail_at(here, ErrorMode::Symbol,
                "ERR013 - Undefined function: " + quote(here) +
                    " (user-defined functions are not supported)");
    fail_at(here, ErrorMode::Symbol, "ERR001 - Undefined symbol: " + quote(here));
}

OSTREL_EXPR_NOINLINE Val Compiler::parse_call(const Builtin& fn, std::uint32_t name_tok) {
    const std::uint32_t open = advance();
    BracketGuard bracket(*this, open);
    DepthGuard depth(*this, open);
    const std::string fname = quote(name_tok);
    auto arity_error = [&](const char* expected, std::size_t got) {
        fail_at(name_tok, ErrorMode::Syntax,
                "ERR003 - Wrong number of arguments for " + fname + ": expected " + expected + ", got " +
                    std::to_string(got));
    };
    auto close_args = [&]() -> bool { // true at ')', false at ',', error otherwise
        if (at(T::RParen)) {
            advance();
            return true;
        }
        if (at(T::Comma)) {
            advance();
            return false;
        }
        unexpected();
    };

    // mand and mor run a later argument only while the result is still open, so they cannot use
    // the path below, which emits the code of all arguments first.
    if (fn.kind == FnKind::Mand || fn.kind == FnKind::Mor) {
        const bool is_and = fn.kind == FnKind::Mand;
        if (at(T::RParen)) arity_error("at least 1", 0);
        Val acc = parse_expression();
        need(acc);
        require_scalar(acc, acc.first, "argument of " + fname);
        std::size_t count = 1;
        bool done = close_args();
        // A single argument leaves nothing to combine, but it still has to become 0 or 1: mand(5)
        // is 1.
        if (done) {
            acc = unary_op(Op::Truth, acc);
        }
        while (!done) {
            ++count;
            // The argument's code must fall between the jump and its target, so it is parsed
            // inside the lambda, which also consumes the ',' or ')' and sets done for the loop.
            // mand(a, b, c) works out as (a & b) & c.
            acc = short_circuit(
                is_and, acc, name_tok,
                [&] {
                    Val a = parse_expression();
                    need(a);
                    done = close_args();
                    return a;
                },
                false);
        }
        acc.first = name_tok;
        acc.last = static_cast<std::uint32_t>(pos_ - 1);
        check_node_depth(acc, name_tok);
        return acc;
    }

    std::vector<Val> args;
    std::vector<std::size_t> marks;
    if (at(T::RParen)) {
        advance();
    } else {
        while (true) {
            Val a = parse_expression();
            need(a);
            args.push_back(a);
            // The code size after argument i, which is where a copy protecting it has to be
            // inserted.
            marks.push_back(code_.size());
            if (close_args()) break;
        }
    }
    const auto close = static_cast<std::uint32_t>(pos_ - 1);
    const std::size_t n = args.size();
    // The count is checked after all arguments are parsed, so an error inside an argument is
    // reported before a wrong count.
    switch (fn.kind) {
    case FnKind::Unary:
        if (n != 1) arity_error("1", n);
        break;
    case FnKind::Binary:
    case FnKind::Pow:
        if (n != 2) arity_error("2", n);
        break;
    case FnKind::Ternary:
        if (n != 3) arity_error("3", n);
        break;
    default:
        if (n == 0) arity_error("at least 1", n);
        break;
    }
    // With a single vector these functions work over its elements: sum(v) is v[0] + v[1] + v[2].
    // With two or more arguments, each has to be a scalar.
    const bool reduction = n == 1 && args[0].ty == Ty::Vector &&
                           (fn.kind == FnKind::Sum || fn.kind == FnKind::Avg || fn.kind == FnKind::Min ||
                            fn.kind == FnKind::Max || fn.kind == FnKind::Mul);
    if (fn.kind != FnKind::Unary && !reduction)
        for (const Val& a : args)
            require_scalar(a, a.first, "argument of " + fname);

    // Earlier arguments keep their values when later ones assign to them.
    for (std::size_t i = n; i-- > 0;) {
        // Goes from last to first because an insertion shifts what lies behind it, so the marks of
        // earlier arguments stay right. Example with x = 2: in 'max(x, x := 1)' the first argument
        // is copied ahead of the write, and the result is 2, not 1.
        Val& a = args[i];
        if (a.is_const || !a.var_slot || last_var_write_ <= marks[i]) continue;
        const std::uint32_t lanes = a.ty == Ty::Vector ? 3 : 1;
        bool clobbered = false;
        for (std::size_t j = marks[i]; j < code_.size() && !clobbered; ++j)
            clobbered = writes_slot(code_[j], a.slot, lanes);
        if (!clobbered) continue;
        const std::uint32_t t = temp(lanes);
        insert_at(marks[i], Instr{lanes == 3 ? Op::Mov3 : Op::Mov, t, a.slot, 0, 0});
        a.slot = t;
        a.var_slot = false;
    }
    // Inserted copies may have moved the instructions that the producers name, so they are
    // cleared. As a result a product passed as an argument is not fused with the addition in sum.
    for (Val& a : args)
        a.producer = -1;

    std::uint32_t depth_max = 0;
    for (const Val& a : args)
        depth_max = std::max(depth_max, a.depth);
    Val r;
    switch (fn.kind) {
    case FnKind::Unary:
        r = unary_op(fn.op, args[0]);
        break;
    case FnKind::Binary:
        r = arith(fn.op, args[0], args[1]);
        break;
    case FnKind::Pow:
        // The arguments were protected above, so passing the current end as mark gives power() an
        // empty range and no further copy is made.
        r = power(args[0], args[1], code_.size(), name_tok);
        break;
    case FnKind::Ternary: {
        if (args[0].is_const && args[1].is_const && args[2].is_const) {
            r = scalar_const(fold(fn.op, args[0].k[0], args[1].k[0], args[2].k[0]), name_tok);
        } else {
            const std::uint32_t a = src(args[0]), b = src(args[1]), c = src(args[2]);
            r.slot = temp();
            r.producer = emit(fn.op, r.slot, a, b, c);
        }
        break;
    }
    default: {
        std::vector<Val> items;
        if (reduction)
            for (int i = 0; i < 3; ++i)
                items.push_back(lane(args[0], i));
        else
            items = args;
        r = items[0];
        if (items.size() == 1 && !r.is_const) {
            // A single argument still yields a fresh value, never the variable itself.
            const std::uint32_t from = src(r);
            r.slot = temp();
            r.producer = emit(Op::Mov, r.slot, from);
            r.var_slot = false;
        }
        // Joins from the left: avg(1, 2, 6) is ((1 + 2) + 6) / 3 = 3.
        for (std::size_t i = 1; i < items.size(); ++i)
            r = arith(fn.op, r, items[i]);
        if (fn.kind == FnKind::Avg)
            r = arith(Op::Div, r, scalar_const(static_cast<double>(items.size()), name_tok));
        break;
    }
    }
    r.first = name_tok;
    r.last = close;
    r.ref = Ref::None;
    // Replaces the depth that the joining loop built up, so a long argument list counts as one
    // level above its deepest argument.
    r.depth = depth_max + 1;
    check_node_depth(r, name_tok);
    return r;
}

OSTREL_EXPR_NOINLINE Val Compiler::parse_if(std::uint32_t if_tok) {
    if (!at(T::LParen)) unexpected();
    const std::uint32_t open = advance();
    DepthGuard depth(*this, open);
    Val c;
    {
        // In the statement form this guard ends at ')', since the branches lie outside the
        // brackets and an error there must not be blamed on this '('.
        BracketGuard bracket(*this, open);
        c = parse_expression();
        need(c);
        // The comma after the condition is what tells the two forms apart.
        if (at(T::Comma)) {
            // Function form: if(c, a, b).
            advance();
            require_scalar(c, c.first, "condition");
            auto arity = [&](std::size_t got) {
                fail_at(if_tok, ErrorMode::Syntax,
                        "ERR003 - Wrong number of arguments for " + quote(if_tok) + ": expected 3, got " +
                            std::to_string(got));
            };
            Val r = conditional(
                c,
                [&] {
                    Val a = parse_expression();
                    // Each lambda consumes the separator behind its argument. A ')' after the
                    // second argument means that 2 were given, and a ',' after the third is
                    // reported as 4.
                    if (at(T::RParen)) arity(2);
                    if (!at(T::Comma)) unexpected();
                    advance();
                    return a;
                },
                [&] {
                    Val b = parse_expression();
                    if (at(T::Comma)) arity(4);
                    if (!at(T::RParen)) unexpected();
                    advance();
                    return b;
                },
                if_tok);
            r.last = static_cast<std::uint32_t>(pos_ - 1);
            return r;
        }
        if (!at(T::RParen)) unexpected();
        advance();
    }
    // Statement form: if (c) a [;] [else b].
    Val r = conditional(
        c, [&] { return parse_expression(); },
        [&]() -> Val {
            // The ';' is consumed only when 'else' follows. Otherwise it ends the whole statement
            // and is left for parse_statements.
            if (at(T::Semicolon) && peek().kind == T::Name && peek().lower == "else") advance();
            if (!at_word("else")) {
                // Without an else, a false condition yields NaN: 'if (x > 1) 5' is 5 for x = 2 and
                // NaN for x = 0.
                Val nan = scalar_const(kNaN, if_tok);
                return nan;
            }
            const std::uint32_t else_tok = advance();
            if (at_word("if")) {
                // Each link of an 'else if' chain recurses into parse_if and uses stack, so it
                // counts towards the nesting limit.
                DepthGuard nested(*this, else_tok);
                const std::uint32_t inner = advance();
                return parse_if(inner);
            }
            return parse_expression();
        },
        if_tok);
    return r;
}

} // namespace

bool is_reserved_name(std::string_view lower_name) {
    // Expects the name in lower case, since the three lookups compare exactly.
    return is_keyword(lower_name) || find_reserved(lower_name) || find_builtin(lower_name);
}

bool compile_program(std::string_view text, const std::vector<const SymbolTable*>& tables,
                     const Limits& limits, Program& program, ParserError& error) {
    try {
        // program is assigned after run() has succeeded, so a failed compilation leaves its old
        // content in place, and error is not touched on success. Other exceptions, such as
        // std::bad_alloc, pass through to the caller.
        Compiler c(text, tables, limits);
        program = c.run();
        return true;
    } catch (Failure& f) {
        error = std::move(f.error);
        return false;
    }
}

} // namespace ostrel::expr::detail
