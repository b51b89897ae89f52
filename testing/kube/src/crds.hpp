#pragma once

// The custom resource definitions the server validates custom kinds with: the operator's
// deployed SojuBouncer CRD and small CRDs of our own for Certificate and Route. They are
// read once per process from the source tree, so that the schema the tests meet is the
// one that is deployed.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "testing/kube/src/kinds.hpp"
#include "testing/kube/src/schema.hpp"

namespace testing_support::kube::detail {

// A JSONPath of a printer column: `.a.b`, `[0]`, `[*]` and `[?(@.k=="v")]` steps.
class ColumnPath {
public:
    static std::expected<ColumnPath, std::string> parse(std::string_view text);
    // The values the path selects, as kubectl shows them joined by ",".
    std::vector<json::value> select(const json::value& object) const;

private:
    struct Step {
        enum class Type { field, index, all, filter } type;
        std::string name{};  // field, or the filter's member
        std::size_t index = 0;
        json::value equals{};  // the filter's value
    };
    std::vector<Step> steps_;
};

struct PrinterColumn {
    std::string name, type, format, description;
    int priority = 0;
    std::string json_path;
    ColumnPath path;
};

struct CustomKind {
    std::string group, version, kind, list_kind, plural, singular;
    std::vector<std::string> short_names, categories;
    bool status_subresource = false;
    std::vector<PrinterColumn> columns;
    Schema schema;
    std::string file;
};

std::expected<CustomKind, std::string> load_crd(const std::filesystem::path& file);

// Every kind with a schema file, loaded and checked against the served kinds on first
// use; an error names the file and what is wrong with it.
const std::expected<std::vector<CustomKind>, std::string>& custom_kinds();
const CustomKind* custom_kind(const KindInfo& kind);

}  // namespace testing_support::kube::detail
