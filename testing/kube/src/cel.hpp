#pragma once

// The part of the Common Expression Language that validation rules of our CRDs use:
// `self` and field selection on it, string/int/double/bool/null literals and lists,
// `size()`, `matches()`, `startsWith()`, `endsWith()`, `contains()`, comparisons, `in`,
// `&&`, `||`, `!`, `? :`, the `has()` macro and the `all()`, `exists()` and
// `exists_one()` macros over lists and maps. Anything else (arithmetic, `oldSelf`,
// other functions) is refused when the rule is compiled, so that a rule this server
// cannot evaluate stops it from starting instead of passing silently.
//
// `matches()` takes RE2 syntax on a real server; here std::regex (ECMAScript) runs it,
// which agrees on the anchored character-class patterns the CRDs use.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json.hpp>

namespace testing_support::kube::detail::cel {

struct Node;

class Program {
public:
    static std::expected<Program, std::string> compile(std::string_view text);
    // The rule's value with `self` bound; an evaluation error (no such key, a type
    // mismatch) is an error, as it is on a real server.
    std::expected<boost::json::value, std::string> evaluate(const boost::json::value& self) const;
    const std::string& text() const { return text_; }

private:
    std::string text_;
    std::shared_ptr<const Node> root_;
};

}  // namespace testing_support::kube::detail::cel
