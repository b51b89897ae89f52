#include "resources/common.hpp"
#include "resources/resources.hpp"

namespace bouncer {

namespace json = boost::json;
using namespace resources_detail;

json::object build_service(const SojuBouncer& bouncer) {
    json::array ports;
    for (std::size_t i = 0; i < bouncer.spec.listeners.size(); ++i) {
        auto port = listener_port(bouncer.spec.listeners[i]);
        ports.emplace_back(json::object{
            {"name", listener_port_name(i)},
            {"port", port},
            {"targetPort", port},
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
