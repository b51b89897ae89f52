/*
 * Builds the Service manifest for a bouncer's pods: one TCP port for each entry that
 * listener_ports derives from the spec, with the selector from selector_labels and the metadata
 * from owned_meta.
 */
#include "bouncer-operator/src/resources/common.hpp"
#include "bouncer-operator/src/resources/resources.hpp"

namespace bouncer {

namespace json = boost::json;
using namespace resources_detail;

json::object build_service(const SojuBouncer& bouncer) {
    json::array ports;
    for (const auto& p : listener_ports(bouncer.spec)) {
        // Both numbers are the listener's own port, so the Service does no port translation.
        ports.emplace_back(json::object{
            {"name", p.name},
            {"port", p.port},
            {"targetPort", p.port},
            {"protocol", "TCP"},
        });
    }
    return json::object{
        {"apiVersion", "v1"},
        {"kind", "Service"},
        {"metadata", to_json(owned_meta(bouncer, name_of(bouncer)))},
        {"spec",
         json::object{
             {"selector", to_json_map(selector_labels(bouncer))},
             {"ports", std::move(ports)},
         }},
    };
}

}  // namespace bouncer
