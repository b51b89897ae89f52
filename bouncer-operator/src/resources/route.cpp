/*
 * Builds the OpenShift Route that exposes a bouncer, in two steps: build_route decides the host,
 * target port and TLS handling as a typed OcpRoute, and route_body turns that into the JSON to
 * send. The Route points at the Service by the bouncer's name and at a port by its listener_ports
 * name.
 */
#include "bouncer-operator/src/resources/common.hpp"
#include "bouncer-operator/src/resources/resources.hpp"

namespace bouncer {

namespace json = boost::json;
using namespace resources_detail;

OcpRoute build_route(const SojuBouncer& bouncer) {
    const auto& spec = bouncer.spec;
    OcpRoute route;
    route.metadata = owned_meta(bouncer, name_of(bouncer));
    // An explicit route host wins over the bouncer's own hostname.
    route.spec.host = spec.route ? spec.route->host : spec.hostname;
    route.spec.to = RouteTargetReference{.kind = "Service", .name = name_of(bouncer), .weight = 100};
    // The Route passes TLS through, so it goes to the first port that speaks TLS; a
    // bouncer without one gets its first port.
    auto ports = listener_ports(spec);
    // The first match sticks, because later ones find the port already set. With 6667 plain and
    // 6697 tls, the Route targets listener-1.
    for (const auto& p : ports)
        if (p.tls && !route.spec.port) route.spec.port = RoutePort{p.name};
    if (!route.spec.port && !ports.empty()) route.spec.port = RoutePort{ports.front().name};
    // soju terminates TLS itself.
    route.spec.tls = TlsConfig{.termination = "passthrough", .insecure_edge_termination_policy = "None"};
    route.spec.wildcard_policy = "None";
    return route;
}

// Optional fields that are unset are left out of the body rather than sent as null.
json::object route_body(const OcpRoute& route) {
    const auto& s = route.spec;
    json::object to{{"kind", s.to.kind}, {"name", s.to.name}};
    if (s.to.weight) to["weight"] = *s.to.weight;
    json::object spec{{"host", s.host}, {"to", std::move(to)}};
    if (s.port) spec["port"] = json::object{{"targetPort", s.port->target_port}};
    if (s.tls) {
        json::object tls{{"termination", s.tls->termination}};
        if (s.tls->insecure_edge_termination_policy)
            tls["insecureEdgeTerminationPolicy"] = *s.tls->insecure_edge_termination_policy;
        spec["tls"] = std::move(tls);
    }
    if (s.wildcard_policy) spec["wildcardPolicy"] = *s.wildcard_policy;
    return json::object{
        {"apiVersion", "route.openshift.io/v1"},
        {"kind", "Route"},
        {"metadata", to_json(route.metadata)},
        {"spec", std::move(spec)},
    };
}

}  // namespace bouncer
