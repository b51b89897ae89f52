#pragma once

// Pieces every builder shares: names, labels, owner references.

#include <map>
#include <string>
#include <string_view>

#include "bouncer-operator/src/types.hpp"

namespace bouncer::resources_detail {

inline constexpr std::string_view APP_NAME = "soju";
inline constexpr std::string_view COMPONENT = "bouncer";

const std::string& name_of(const SojuBouncer& bouncer);

// The labels the pods are selected by.
std::map<std::string, std::string> selector_labels(const SojuBouncer& bouncer);
// Those and the descriptive ones, on every object.
std::map<std::string, std::string> object_labels(const SojuBouncer& bouncer);

// Metadata of an object named `name` in the bouncer's namespace, labelled and owned by
// the bouncer (controller, blocking its deletion) so that it goes with it.
ObjectMeta owned_meta(const SojuBouncer& bouncer, std::string name);

boost::json::object to_json_map(const std::map<std::string, std::string>& map);

}  // namespace bouncer::resources_detail
