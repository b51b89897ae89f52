/*
 * Turns YAML text into Boost.JSON values and reads numbers and nested members from such values.
 * yaml_documents has yaml-cpp parse the text, then convert walks each node tree recursively and
 * passes unquoted scalars to plain_scalar, which picks the JSON type from the spelling. A yaml-cpp
 * exception from either stage becomes the error string.
 */
#include "testing/kube/src/yaml_json.hpp"

#include <charconv>
#include <regex>

#include <yaml-cpp/yaml.h>

namespace testing_support::kube::detail {

namespace json = boost::json;

namespace {

// The floating pattern also matches whole numbers, so integers must be tried first: "12" stays an
// int64, while "1e3" becomes the double 1000.
json::value plain_scalar(const std::string& s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    static const std::regex integer("[-+]?[0-9]+");
    static const std::regex floating(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
    if (std::regex_match(s, integer)) {
        std::int64_t n = 0;
        // from_chars accepts a leading minus but no plus. A value beyond int64, such as
        // 9223372036854775808, fails here and falls through to the double below.
        const char* begin = s.data() + (s.front() == '+' ? 1 : 0);
        auto [p, ec] = std::from_chars(begin, s.data() + s.size(), n);
        if (ec == std::errc{} && p == s.data() + s.size()) return n;
    }
    if (std::regex_match(s, floating)) return std::stod(s);
    return json::string(s);
}

json::value convert(const YAML::Node& node) {
    switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
        return nullptr;
    case YAML::NodeType::Scalar:
        // A plain scalar is tagged "?"; a quoted one "!", which never resolves.
        if (node.Tag() == "?") return plain_scalar(node.Scalar());
        return json::string(node.Scalar());
    case YAML::NodeType::Sequence: {
        json::array a;
        for (const auto& item : node) a.push_back(convert(item));
        return a;
    }
    case YAML::NodeType::Map: {
        json::object o;
        // Keys become strings, so 80 and "80" share one member and the later value wins.
        for (const auto& kv : node) o[kv.first.as<std::string>()] = convert(kv.second);
        return o;
    }
    }
    return nullptr;
}

}  // namespace

std::expected<std::vector<json::value>, std::string> yaml_documents(std::string_view text) {
    try {
        std::vector<json::value> out;
        for (const auto& doc : YAML::LoadAll(std::string(text)))
            if (doc.IsDefined() && !doc.IsNull()) out.push_back(convert(doc));
        return out;
    } catch (const YAML::Exception& e) {
        return std::unexpected("line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
    }
}

bool is_number(const boost::json::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

// Needs is_number(v) to hold: whatever is neither double nor int64 is read as uint64.
double number(const boost::json::value& v) {
    if (v.is_double()) return v.get_double();
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    return static_cast<double>(v.get_uint64());
}

// The result points into v, so it must not outlive it. A JSON null found at the path gives a
// non-null pointer.
const boost::json::value* json_at(const boost::json::value& v, std::initializer_list<std::string_view> path) {
    const boost::json::value* cur = &v;
    for (auto step : path) {
        const auto* o = cur->if_object();
        if (!o) return nullptr;
        cur = o->if_contains(step);
        if (!cur) return nullptr;
    }
    return cur;
}

}  // namespace testing_support::kube::detail
