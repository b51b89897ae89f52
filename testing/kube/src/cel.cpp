/*
 * Compiles a subset of CEL into a syntax tree and evaluates that tree against a JSON value. Text
 * becomes a list of tokens, a recursive-descent parser turns the tokens into constant nodes, and
 * evaluation walks the nodes with a scope that starts with just self and gains a variable inside
 * each macro. Errors travel as strings in std::expected: syntax, unsupported features and bad
 * literal patterns show up when compiling, while missing keys and type mismatches show up when
 * evaluating. Evaluation leaves the tree unchanged, so one compiled program can be run on many
 * values.
 */
#include "testing/kube/src/cel.hpp"

#include <map>
#include <optional>
#include <regex>
#include <variant>
#include <vector>

#include "testing/kube/src/yaml_json.hpp"

namespace testing_support::kube::detail::cel {

namespace json = boost::json;

namespace {

enum class Tok { ident, integer, floating, string, punct, end };

// The integer and floating fields carry a value only for the token type of the same name. Number
// tokens also keep their spelling in text, which the parser's error messages quote.
struct Token {
    Tok type;
    std::string text;  // identifier, punctuation, or the decoded string
    std::int64_t integer = 0;
    double floating = 0;
};

// Reads the whole text before parsing starts, so an unsupported character or literal fails the
// rule even in a branch that would never be evaluated. "self.n >= 10" becomes self, ., n, >=, 10
// and the end token.
std::expected<std::vector<Token>, std::string> lex(std::string_view s) {
    std::vector<Token> out;
    std::size_t i = 0;
    auto is_ident_start = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; };
    auto is_ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    while (i < s.size()) {
        char c = s[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        // Has to be tested before identifiers, since r alone would be read as a name. In a raw
        // string the backslash is an ordinary character, so r'\d' and '\\d' both yield the pattern
        // \d.
        const bool raw = (c == 'r' || c == 'R') && i + 1 < s.size() && (s[i + 1] == '\'' || s[i + 1] == '"');
        if (raw || c == '\'' || c == '"') {
            if (raw) ++i;
            const char quote = s[i++];
            // The opening quote is already consumed here, so two more of the same make a triple
            // quote. A plain '' has only one more and falls through to the loop, which ends at
            // once with an empty string.
            if (i + 1 < s.size() && s[i] == quote && s[i + 1] == quote)
                return std::unexpected("triple-quoted strings are not supported");
            std::string text;
            while (true) {
                if (i >= s.size()) return std::unexpected("unterminated string literal");
                char d = s[i++];
                if (d == quote) break;
                if (d == '\\' && !raw) {
                    if (i >= s.size()) return std::unexpected("unterminated string literal");
                    char e = s[i++];
                    switch (e) {
                    case 'n':
                        text += '\n';
                        break;
                    case 't':
                        text += '\t';
                        break;
                    case 'r':
                        text += '\r';
                        break;
                    case '\\':
                    case '\'':
                    case '"':
                    case '`':
                    case '?':
                        text += e;
                        break;
                    default:
                        return std::unexpected(std::string("unsupported escape \\") + e);
                    }
                    continue;
                }
                text += d;
            }
            out.push_back({Tok::string, std::move(text)});
            continue;
        }
        if (std::isdigit(static_cast<unsigned char>(c))) {
            std::size_t j = i;
            while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
            bool is_float = false;
            // The dot belongs to the number only when a digit follows it; otherwise it stays
            // behind as punctuation for the parser.
            if (j + 1 < s.size() && s[j] == '.' && std::isdigit(static_cast<unsigned char>(s[j + 1]))) {
                is_float = true;
                ++j;
                while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
            }
            // Refuses suffixes, hexadecimal and exponents here, as "10u" or "1e5" would otherwise
            // split into a number and a name and give a confusing error later.
            if (j < s.size() && (s[j] == 'u' || s[j] == 'U' || s[j] == 'x' || s[j] == 'e' || s[j] == 'E'))
                return std::unexpected("unsupported number literal at " + std::to_string(i));
            std::string text(s.substr(i, j - i));
            Token t{is_float ? Tok::floating : Tok::integer, text};
            // The conversions throw on values that do not fit; the exception is turned into an
            // error string so that none leaves the lexer. The digits carry no sign, because a
            // minus is a token of its own that the parser turns into a negate node.
            try {
                if (is_float)
                    t.floating = std::stod(text);
                else
                    t.integer = std::stoll(text);
            } catch (const std::exception&) {
                return std::unexpected("number literal out of range: " + text);
            }
            out.push_back(std::move(t));
            i = j;
            continue;
        }
        if (is_ident_start(c)) {
            std::size_t j = i;
            while (j < s.size() && is_ident(s[j])) ++j;
            out.push_back({Tok::ident, std::string(s.substr(i, j - i))});
            i = j;
            continue;
        }
        // Two-character operators are tried before single ones, or "<=" would be read as "<"
        // followed by a stray "=". A lone "=", "&" or "|" is missing from the single set below and
        // ends in the unsupported character error.
        static constexpr std::string_view two[] = {"&&", "||", "==", "!=", "<=", ">="};
        bool matched = false;
        for (auto op : two)
            if (s.substr(i, 2) == op) {
                out.push_back({Tok::punct, std::string(op)});
                i += 2;
                matched = true;
                break;
            }
        if (matched) continue;
        if (std::string_view(".,()[]!<>?:-").find(c) != std::string_view::npos) {
            out.push_back({Tok::punct, std::string(1, c)});
            ++i;
            continue;
        }
        return std::unexpected(std::string("unsupported character '") + c + "' at " + std::to_string(i));
    }
    // The parser reads its current token without a bounds check and relies on this end marker,
    // which it never steps past.
    out.push_back({Tok::end, ""});
    return out;
}

}  // namespace

// One shape serves every kind of expression, and the kind decides which fields count. Nodes are
// built with designated initializers, so the fields must keep this order. In args the order
// carries meaning: condition, then, else for a ternary; range, body for a comprehension; operand,
// index for an index.
struct Node {
    enum class Kind {
        literal,
        ident,
        select,
        has,
        index,
        call,
        negate,
        logical_not,
        binary,
        ternary,
        list,
        comprehension
    };
    Kind kind;
    json::value literal{};
    std::string name{};                               // identifier, field, function, operator, macro
    std::vector<std::shared_ptr<const Node>> args{};  // operands; for calls the target first
    std::string variable{};                           // comprehension variable
    std::optional<std::regex> pattern{};              // a matches() whose pattern is a literal, compiled once
};

namespace {

using NodePtr = std::shared_ptr<const Node>;

NodePtr make(Node n) { return std::make_shared<const Node>(std::move(n)); }

// A name added here also needs its argument count in function() and a branch in call(), whose last
// line treats whatever name is left as contains.
constexpr std::string_view receiver_functions[] = {"size", "matches", "startsWith", "endsWith", "contains"};
// Evaluation handles all and exists by name and takes the remaining macro to be exists_one, so a
// new one needs its own branch there.
constexpr std::string_view macros[] = {"all", "exists", "exists_one"};

// One method per precedence level, from loosest to tightest: ternary, ||, &&, comparison, prefix
// operators, postfix access, primary. Each calls the next tighter level for its operands and
// leaves pos_ just after what it read, so "a || b && c" groups as a || (b && c). The first error
// is passed up unchanged and ends the parse.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

    std::expected<NodePtr, std::string> parse() {
        auto e = expr();
        if (!e) return e;
        // A complete expression may still leave tokens behind, as in "self.a self.b"; without this
        // check the rest would be silently ignored.
        if (peek().type != Tok::end) return std::unexpected("unexpected '" + peek().text + "'");
        return e;
    }

private:
    const Token& peek() const { return t_[pos_]; }
    // Compares the token type too, so that a string literal such as ',' is not mistaken for
    // punctuation.
    bool is(std::string_view p) const { return peek().type == Tok::punct && peek().text == p; }
    bool accept(std::string_view p) {
        if (!is(p)) return false;
        ++pos_;
        return true;
    }
    std::expected<void, std::string> expect(std::string_view p) {
        if (accept(p)) return {};
        return std::unexpected("expected '" + std::string(p) + "' before '" + peek().text + "'");
    }

    // Both branches recurse into expr(), which makes the operator right-associative: "a ? b : c ?
    // d : e" groups as a ? b : (c ? d : e).
    std::expected<NodePtr, std::string> expr() {
        auto c = logical_or();
        if (!c || !accept("?")) return c;
        auto a = expr();
        if (!a) return a;
        if (auto e = expect(":"); !e) return std::unexpected(e.error());
        auto b = expr();
        if (!b) return b;
        return make({.kind = Node::Kind::ternary, .args = {*c, *a, *b}});
    }

    std::expected<NodePtr, std::string> logical_or() {
        auto l = logical_and();
        // The loop builds a left-leaning tree: "a || b || c" becomes (a || b) || c. An error in l
        // also stops the loop, before accept() could consume anything more.
        while (l && accept("||")) {
            auto r = logical_and();
            if (!r) return r;
            l = make({.kind = Node::Kind::binary, .name = "||", .args = {*l, *r}});
        }
        return l;
    }

    std::expected<NodePtr, std::string> logical_and() {
        auto l = relation();
        while (l && accept("&&")) {
            auto r = relation();
            if (!r) return r;
            l = make({.kind = Node::Kind::binary, .name = "&&", .args = {*l, *r}});
        }
        return l;
    }

    // Reads at most one comparison. In "a < b < c" the second operator stays unread and the caller
    // reports it as unexpected; parentheses are needed to compare a comparison.
    std::expected<NodePtr, std::string> relation() {
        auto l = unary();
        if (!l) return l;
        for (std::string_view op : {"==", "!=", "<=", ">=", "<", ">"}) {
            if (accept(op)) {
                auto r = unary();
                if (!r) return r;
                return make({.kind = Node::Kind::binary, .name = std::string(op), .args = {*l, *r}});
            }
        }
        // The lexer has no keywords, so "in" arrives as an identifier and is recognised by its
        // position after an operand.
        if (peek().type == Tok::ident && peek().text == "in") {
            ++pos_;
            auto r = unary();
            if (!r) return r;
            return make({.kind = Node::Kind::binary, .name = "in", .args = {*l, *r}});
        }
        if (peek().type == Tok::punct && std::string_view("+*/%").find(peek().text) != std::string_view::npos)
            return std::unexpected("arithmetic is not supported");
        // A minus after a complete operand would be subtraction. Negation never gets here, because
        // unary() consumes a minus in front of an operand.
        if (is("-")) return std::unexpected("arithmetic is not supported");
        return l;
    }

    // Prefix operators recurse, so "!!a" works, and they bind tighter than comparison: "!a == b"
    // means (!a) == b. Postfix access binds tighter still, so "!self.on" negates the field.
    std::expected<NodePtr, std::string> unary() {
        if (accept("!")) {
            auto e = unary();
            if (!e) return e;
            return make({.kind = Node::Kind::logical_not, .args = {*e}});
        }
        if (accept("-")) {
            auto e = unary();
            if (!e) return e;
            return make({.kind = Node::Kind::negate, .args = {*e}});
        }
        return member();
    }

    // Expects the opening parenthesis to be consumed already and consumes the closing one. A
    // trailing comma fails, because expr() then meets the ")".
    std::expected<std::vector<NodePtr>, std::string> call_args() {
        std::vector<NodePtr> args;
        if (accept(")")) return args;
        while (true) {
            auto a = expr();
            if (!a) return std::unexpected(a.error());
            args.push_back(*a);
            if (accept(")")) return args;
            if (auto e = expect(","); !e) return std::unexpected(e.error());
        }
    }

    std::expected<NodePtr, std::string> member() {
        auto e = primary();
        // Each round wraps the expression so far in a new node, so "self.a[0].b" selects b from
        // the index of a selection. The loop ends at the first token that is neither "." nor "[".
        while (e) {
            if (accept(".")) {
                if (peek().type != Tok::ident) return std::unexpected("expected a field name after '.'");
                std::string name = t_[pos_++].text;
                if (!accept("(")) {
                    e = make({.kind = Node::Kind::select, .name = name, .args = {*e}});
                    continue;
                }
                // Macros must be split off before call_args(), because their first argument is a
                // name to bind and not an expression to evaluate. The body is kept as a subtree
                // and run once per element.
                if (std::find(std::begin(macros), std::end(macros), name) != std::end(macros)) {
                    if (peek().type != Tok::ident) return std::unexpected(name + "() needs a variable name");
                    std::string var = t_[pos_++].text;
                    if (auto x = expect(","); !x) return std::unexpected(x.error());
                    auto body = expr();
                    if (!body) return body;
                    if (auto x = expect(")"); !x) return std::unexpected(x.error());
                    e = make({.kind = Node::Kind::comprehension, .name = name, .args = {*e, *body}, .variable = var});
                    continue;
                }
                if (std::find(std::begin(receiver_functions), std::end(receiver_functions), name) ==
                    std::end(receiver_functions))
                    return std::unexpected("unsupported function " + name + "()");
                auto args = call_args();
                if (!args) return std::unexpected(args.error());
                auto call = function(name, *e, std::move(*args));
                if (!call) return call;
                e = *call;
            } else if (accept("[")) {
                auto index = expr();
                if (!index) return index;
                if (auto x = expect("]"); !x) return std::unexpected(x.error());
                e = make({.kind = Node::Kind::index, .args = {*e, *index}});
            } else {
                break;
            }
        }
        return e;
    }

    // Method and function forms meet here: the receiver becomes args[0] either way, so size(x) and
    // x.size() build the same node. The argument count excludes the receiver and is fixed here, so
    // that call() can index args without checking.
    std::expected<NodePtr, std::string> function(const std::string& name, NodePtr target, std::vector<NodePtr> args) {
        const std::size_t want = name == "size" ? 0 : 1;
        if (args.size() != want) return std::unexpected(name + "() takes " + std::to_string(want) + " argument(s)");
        Node n{.kind = Node::Kind::call, .name = name};
        n.args.push_back(std::move(target));
        for (auto& a : args) n.args.push_back(std::move(a));
        // A literal pattern is compiled now, so an invalid one fails the rule before it is
        // evaluated and a valid one is not rebuilt on each run. A computed pattern has to wait for
        // its value.
        if (name == "matches" && n.args[1]->kind == Node::Kind::literal) {
            if (!n.args[1]->literal.is_string()) return std::unexpected("matches() takes a string");
            try {
                n.pattern.emplace(std::string(n.args[1]->literal.get_string()), std::regex::ECMAScript);
            } catch (const std::regex_error& e) {
                return std::unexpected("invalid pattern in matches(): " + std::string(e.what()));
            }
        }
        return make(std::move(n));
    }

    std::expected<NodePtr, std::string> primary() {
        const Token tok = peek();
        switch (tok.type) {
        case Tok::integer:
            ++pos_;
            return make({.kind = Node::Kind::literal, .literal = tok.integer});
        case Tok::floating:
            ++pos_;
            return make({.kind = Node::Kind::literal, .literal = tok.floating});
        case Tok::string:
            ++pos_;
            return make({.kind = Node::Kind::literal, .literal = json::string(tok.text)});
        case Tok::end:
            return std::unexpected("unexpected end of expression");
        case Tok::punct:
            if (accept("(")) {
                auto e = expr();
                if (!e) return e;
                if (auto x = expect(")"); !x) return std::unexpected(x.error());
                return e;
            }
            if (accept("[")) {
                Node list{.kind = Node::Kind::list};
                if (!accept("]")) {
                    while (true) {
                        auto item = expr();
                        if (!item) return item;
                        list.args.push_back(*item);
                        if (accept("]")) break;
                        if (auto x = expect(","); !x) return std::unexpected(x.error());
                    }
                }
                return make(std::move(list));
            }
            return std::unexpected("unexpected '" + tok.text + "'");
        case Tok::ident:
            break;
        }
        ++pos_;
        // These words are settled before names and calls are considered, so they can never act as
        // variables or functions.
        if (tok.text == "true" || tok.text == "false")
            return make({.kind = Node::Kind::literal, .literal = tok.text == "true"});
        if (tok.text == "null") return make({.kind = Node::Kind::literal, .literal = nullptr});
        if (accept("(")) {
            if (tok.text == "has") {
                auto arg = expr();
                if (!arg) return arg;
                if (auto x = expect(")"); !x) return std::unexpected(x.error());
                // The argument is parsed as an ordinary expression and must end in a field
                // selection. The has node takes over that selection's operand and field name, so
                // the field itself is tested for and not read.
                if ((*arg)->kind != Node::Kind::select) return std::unexpected("has() takes a field selection");
                return make({.kind = Node::Kind::has, .name = (*arg)->name, .args = {(*arg)->args[0]}});
            }
            auto args = call_args();
            if (!args) return std::unexpected(args.error());
            // Only size and matches have a function form; the first argument takes the receiver's
            // place. The other functions need the dot form.
            if (tok.text == "size" && args->size() == 1) return function("size", (*args)[0], {});
            if (tok.text == "matches" && args->size() == 2) return function("matches", (*args)[0], {(*args)[1]});
            return std::unexpected("unsupported function " + tok.text + "()");
        }
        if (tok.text != "self" && !comprehension_variable(tok.text))
            return std::unexpected("undeclared reference to '" + tok.text + "'");
        return make({.kind = Node::Kind::ident, .name = tok.text});
    }

    // A name that some enclosing macro may bind. Parsing does not track scopes exactly:
    // any name that appears as a macro variable in the rule is accepted; evaluation
    // fails on one used outside its macro.
    bool comprehension_variable(const std::string& name) const {
        // Looks for four tokens in a row, such as all ( x , and so covers variables bound anywhere
        // in the rule, before or after this use.
        for (std::size_t i = 0; i + 3 < t_.size(); ++i)
            if (t_[i].type == Tok::ident &&
                std::find(std::begin(macros), std::end(macros), t_[i].text) != std::end(macros) &&
                t_[i + 1].text == "(" && t_[i + 2].type == Tok::ident && t_[i + 2].text == name &&
                t_[i + 3].text == ",")
                return true;
        return false;
    }

    std::vector<Token> t_;
    std::size_t pos_ = 0;
};

// Evaluation.

using Result = std::expected<json::value, std::string>;
using Scope = std::map<std::string, json::value>;

// Names used in error messages only; signed and unsigned integers share one name.
std::string type_name(const json::value& v) {
    switch (v.kind()) {
    case json::kind::null:
        return "null_type";
    case json::kind::bool_:
        return "bool";
    case json::kind::int64:
    case json::kind::uint64:
        return "int";
    case json::kind::double_:
        return "double";
    case json::kind::string:
        return "string";
    case json::kind::array:
        return "list";
    case json::kind::object:
        return "map";
    }
    return "unknown";
}

// Two numbers are compared by value before the kinds are, so an integer and a double can be equal:
// 1 == 1.0 holds. The recursion applies the same to elements of lists and maps. Other mixed kinds
// are unequal, not an error.
bool equal(const json::value& a, const json::value& b) {
    if (is_number(a) && is_number(b)) return number(a) == number(b);
    if (a.kind() != b.kind()) return false;
    if (a.is_array()) {
        const auto &x = a.get_array(), &y = b.get_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!equal(x[i], y[i])) return false;
        return true;
    }
    if (a.is_object()) {
        const auto &x = a.get_object(), &y = b.get_object();
        // With equal sizes and unique keys, finding every key of x in y is enough; the order of
        // the keys does not matter.
        if (x.size() != y.size()) return false;
        for (const auto& [k, v] : x) {
            const auto* w = y.if_contains(k);
            if (!w || !equal(v, *w)) return false;
        }
        return true;
    }
    return a == b;
}

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. "é" is the
// bytes C3 A9: C3 counts, A9 does not, so the size is 1.
std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

Result eval(const Node& n, const Scope& scope);

// There is no truthiness: a number, string or null where a condition belongs is an error, not
// false.
std::expected<bool, std::string> eval_bool(const Node& n, const Scope& scope) {
    auto v = eval(n, scope);
    if (!v) return std::unexpected(v.error());
    if (!v->is_bool()) return std::unexpected("no matching overload: expected bool, got " + type_name(*v));
    return v->get_bool();
}

Result call(const Node& n, const Scope& scope) {
    auto target = eval(*n.args[0], scope);
    if (!target) return target;
    if (n.name == "size") {
        if (target->is_string()) return static_cast<std::int64_t>(code_points(target->get_string()));
        if (target->is_array()) return static_cast<std::int64_t>(target->get_array().size());
        if (target->is_object()) return static_cast<std::int64_t>(target->get_object().size());
        return std::unexpected("no matching overload for size() on " + type_name(*target));
    }
    auto arg = eval(*n.args[1], scope);
    if (!arg) return arg;
    if (!target->is_string() || !arg->is_string())
        return std::unexpected("no matching overload for " + n.name + "() on " + type_name(*target));
    const std::string s(target->get_string());
    const std::string a(arg->get_string());
    if (n.name == "matches") {
        // A search, not a full match: the pattern 'b' matches "abc", and a rule that means the
        // whole string needs ^ and $.
        if (n.pattern) return std::regex_search(s, *n.pattern);
        try {
            return std::regex_search(s, std::regex(a, std::regex::ECMAScript));
        } catch (const std::regex_error& e) {
            return std::unexpected("invalid pattern in matches(): " + std::string(e.what()));
        }
    }
    if (n.name == "startsWith") return s.starts_with(a);
    if (n.name == "endsWith") return s.ends_with(a);
    return s.find(a) != std::string::npos;  // contains
}

Result compare(const std::string& op, const json::value& a, const json::value& b) {
    if (op == "==") return equal(a, b);
    if (op == "!=") return !equal(a, b);
    // Reduces every ordered type to a negative, zero or positive c, so the operators below need
    // one test each. Strings order by bytes, and false sorts before true. Mixed types, null, lists
    // and maps have no order and give an error.
    int c = 0;
    if (is_number(a) && is_number(b)) {
        const double x = number(a), y = number(b);
        c = x < y ? -1 : x > y ? 1 : 0;
    } else if (a.is_string() && b.is_string()) {
        c = std::string_view(a.get_string()).compare(std::string_view(b.get_string()));
    } else if (a.is_bool() && b.is_bool()) {
        c = static_cast<int>(a.get_bool()) - static_cast<int>(b.get_bool());
    } else {
        return std::unexpected("no matching overload for '" + op + "' on " + type_name(a) + " and " + type_name(b));
    }
    if (op == "<") return c < 0;
    if (op == "<=") return c <= 0;
    if (op == ">") return c > 0;
    return c >= 0;
}

// Evaluates operands first and returns the first error it meets, except where &&, ||, the ternary
// and the macros may settle a result without some of their parts.
Result eval(const Node& n, const Scope& scope) {
    using K = Node::Kind;
    switch (n.kind) {
    case K::literal:
        return n.literal;
    case K::ident: {
        auto it = scope.find(n.name);
        if (it == scope.end()) return std::unexpected("undeclared reference to '" + n.name + "'");
        return it->second;
    }
    case K::select:
    case K::has: {
        auto operand = eval(*n.args[0], scope);
        if (!operand) return operand;
        // Only the last field may be absent for has(): with no a in self, has(self.a) is false,
        // but has(self.a.b) fails with "no such key: a" while its operand is evaluated.
        if (!operand->is_object())
            return std::unexpected("no such key: " + n.name + " (selected on " + type_name(*operand) + ")");
        const auto* v = operand->get_object().if_contains(n.name);
        // A field present with the value null counts as there.
        if (n.kind == K::has) return v != nullptr;
        if (!v) return std::unexpected("no such key: " + n.name);
        return *v;
    }
    case K::index: {
        auto operand = eval(*n.args[0], scope);
        if (!operand) return operand;
        auto index = eval(*n.args[1], scope);
        if (!index) return index;
        // Lists take an integer and maps take a string key. A negative or too large position is an
        // error, as is a missing key, so rules should test with size(), in or has() first.
        if (operand->is_array() && index->is_int64()) {
            const auto& a = operand->get_array();
            const auto i = index->get_int64();
            if (i < 0 || static_cast<std::size_t>(i) >= a.size())
                return std::unexpected("index out of range: " + std::to_string(i));
            return a[static_cast<std::size_t>(i)];
        }
        if (operand->is_object() && index->is_string()) {
            const auto* v = operand->get_object().if_contains(index->get_string());
            if (!v) return std::unexpected("no such key: " + std::string(index->get_string()));
            return *v;
        }
        return std::unexpected("no matching overload for index on " + type_name(*operand));
    }
    case K::call:
        return call(n, scope);
    case K::negate: {
        auto v = eval(*n.args[0], scope);
        if (!v) return v;
        if (v->is_int64()) return -v->get_int64();
        if (v->is_double()) return -v->get_double();
        return std::unexpected("no matching overload for '-' on " + type_name(*v));
    }
    case K::logical_not: {
        auto v = eval_bool(*n.args[0], scope);
        if (!v) return std::unexpected(v.error());
        return !*v;
    }
    case K::binary: {
        if (n.name == "&&" || n.name == "||") {
            // As in CEL, a decided side wins over an error on the other.
            const bool decisive = n.name == "||";
            // True decides ||, false decides &&. "false && error" and "error && false" both give
            // false, while "error && true" gives the error. The right side is skipped once the
            // left decides; if both sides fail, the left error is reported.
            auto l = eval_bool(*n.args[0], scope);
            if (l && *l == decisive) return decisive;
            auto r = eval_bool(*n.args[1], scope);
            if (r && *r == decisive) return decisive;
            if (!l) return std::unexpected(l.error());
            if (!r) return std::unexpected(r.error());
            return !decisive;
        }
        auto l = eval(*n.args[0], scope);
        if (!l) return l;
        auto r = eval(*n.args[1], scope);
        if (!r) return r;
        // Membership looks at the values of a list but at the keys of a map.
        if (n.name == "in") {
            if (r->is_array()) {
                for (const auto& item : r->get_array())
                    if (equal(item, *l)) return true;
                return false;
            }
            if (r->is_object() && l->is_string()) return r->get_object().contains(l->get_string());
            return std::unexpected("no matching overload for 'in' on " + type_name(*r));
        }
        return compare(n.name, *l, *r);
    }
    case K::ternary: {
        auto c = eval_bool(*n.args[0], scope);
        if (!c) return std::unexpected(c.error());
        // Only the chosen branch is evaluated, so "has(self.a) ? self.a : 0" is safe from a
        // missing key.
        return eval(*n.args[*c ? 1 : 2], scope);
    }
    case K::list: {
        json::array a;
        for (const auto& item : n.args) {
            auto v = eval(*item, scope);
            if (!v) return v;
            a.push_back(std::move(*v));
        }
        return a;
    }
    case K::comprehension: {
        auto range = eval(*n.args[0], scope);
        if (!range) return range;
        std::vector<json::value> items;
        if (range->is_array())
            items.assign(range->get_array().begin(), range->get_array().end());
        else if (range->is_object())
            for (const auto& [k, v] : range->get_object()) items.emplace_back(json::string(k));
        else
            return std::unexpected("no matching overload for " + n.name + "() on " + type_name(*range));
        // A copy, so the variable shadows an outer one of the same name only within this macro and
        // is gone afterwards.
        Scope inner = scope;
        std::size_t hits = 0;
        std::optional<std::string> error;
        for (auto& item : items) {
            inner[n.variable] = std::move(item);
            auto p = eval_bool(*n.args[1], inner);
            if (!p) {
                // An error does not end the loop, because a later element may still decide:
                // exists() returns true and all() returns false despite it. If none decides, the
                // last error is reported.
                error = p.error();
                continue;
            }
            if (*p) ++hits;
            if (n.name == "all" && !*p) return false;
            if (n.name == "exists" && *p) return true;
        }
        if (error) return std::unexpected(*error);
        if (n.name == "all") return true;
        if (n.name == "exists") return false;
        // Only exists_one is left, and it needs every element counted: [1, 2, 3] with x > 2 has
        // one hit and gives true, with x > 1 two hits and false.
        return hits == 1;
    }
    }
    return std::unexpected("unsupported expression");
}

}  // namespace

// The text is kept beside the tree. A program is returned only if the whole text parsed, so its
// root is set by then.
std::expected<Program, std::string> Program::compile(std::string_view text) {
    auto tokens = lex(text);
    if (!tokens) return std::unexpected(tokens.error());
    auto root = Parser(std::move(*tokens)).parse();
    if (!root) return std::unexpected(root.error());
    Program p;
    p.text_ = std::string(text);
    p.root_ = std::move(*root);
    return p;
}

// Returns whatever value the expression yields; a caller that expects a boolean has to check the
// kind itself.
std::expected<json::value, std::string> Program::evaluate(const json::value& self) const {
    return eval(*root_, Scope{{"self", self}});
}

}  // namespace testing_support::kube::detail::cel
