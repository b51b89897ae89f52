#pragma once

#include <optional>
#include <string_view>

#include <boost/json.hpp>

namespace testing_support::kube::detail {

// The OpenAPI documents kubectl reads: `/openapi/v3` (an index of one document per
// group-version) and each group-version's document, with the paths and the operations
// the server answers, each tagged with its kind (x-kubernetes-group-version-kind), the
// patch media types it takes and the query parameters it honours, so that kubectl sends
// `fieldValidation=Strict` and leaves schema validation to the server. Custom kinds carry
// their CRD schema; built-in kinds none (see README). Nothing for other paths.
std::optional<boost::json::value> openapi_document(std::string_view path);

}  // namespace testing_support::kube::detail
