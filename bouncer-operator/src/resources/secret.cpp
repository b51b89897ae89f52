#include "bouncer-operator/src/resources/common.hpp"
#include "bouncer-operator/src/resources/resources.hpp"
#include "platform/util/base64.hpp"

namespace bouncer {

namespace json = boost::json;
using namespace resources_detail;

json::object build_db_secret(const SojuBouncer& bouncer, std::string_view tenant_uri, std::string_view password) {
    // `data` rather than `stringData`: the API server keeps only `data`, so what is
    // applied is what is read back.
    return json::object{
        {"apiVersion", "v1"},
        {"kind", "Secret"},
        {"metadata", to_json(owned_meta(bouncer, db_secret_name(name_of(bouncer))))},
        {"type", "Opaque"},
        {"data",
         json::object{
             {DB_SECRET_PASSWORD_KEY, platform::util::base64_encode(password)},
             {DB_SECRET_URI_KEY, platform::util::base64_encode(tenant_uri)},
         }},
    };
}

}  // namespace bouncer
