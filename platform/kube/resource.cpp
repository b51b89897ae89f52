#include "platform/kube/resource.hpp"

namespace platform::kube {

std::string ResourceKind::api_version() const {
    if (group.empty()) return version;
    std::string out = group;
    return out.append("/").append(version);
}

std::string encode_component(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        bool unreserved = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
                          u == '.' || u == '_' || u == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 0x0f];
        }
    }
    return out;
}

// (Built by appending: g++ 12 at -O3 warns falsely on `"literal" + std::string`.)
std::string group_version_path(const ResourceKind& kind) {
    std::string path;
    if (kind.group.empty()) {
        path.append("/api/").append(kind.version);
    } else {
        path.append("/apis/").append(kind.group).append("/").append(kind.version);
    }
    return path;
}

std::string collection_path(const ResourceKind& kind, std::string_view ns) {
    std::string path = group_version_path(kind);
    if (kind.namespaced && !ns.empty()) path.append("/namespaces/").append(encode_component(ns));
    return path.append("/").append(kind.plural);
}

std::string object_path(const ResourceKind& kind, std::string_view ns, std::string_view name,
                        std::string_view subresource) {
    std::string path = collection_path(kind, ns);
    path.append("/").append(encode_component(name));
    if (!subresource.empty()) path.append("/").append(subresource);
    return path;
}

}  // namespace platform::kube
