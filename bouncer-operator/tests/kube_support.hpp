#pragma once

// The in-memory Kubernetes API server as the operator's tests use it.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "bouncer-operator/src/types.hpp"
#include "platform/kube/client.hpp"
#include "platform/util/base64.hpp"
#include "testing/kube/fake_api_server.hpp"

namespace bouncer::test {

class KubeTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = server_.start();
        ASSERT_TRUE(started) << started.error().message;
        auto config = server_.client_config();
        platform::kube::Config client_config;
        client_config.server = config.server;
        client_config.ca_pem = config.ca_pem;
        client_config.token = config.token;
        client_.emplace(io_.get_executor(), std::move(client_config));
    }

    const platform::kube::Client& client() const { return *client_; }

    // Stores `bouncer` as the cluster would and gives it back as read, with its uid and
    // generation.
    SojuBouncer seed(const SojuBouncer& bouncer) {
        auto stored = server_.put(platform::kube::kinds::soju_bouncer, bouncer.metadata.namespace_.value_or("default"),
                                  to_json(bouncer));
        if (!stored) throw std::runtime_error("seeding failed: " + stored.error().message);
        auto parsed = parse_bouncer(*stored);
        if (!parsed) throw std::runtime_error("seeded bouncer unreadable: " + parsed.error().text());
        return *parsed;
    }

    // A Secret with the given `data` values (as bytes; base64 is added here).
    // `data` absent: a Secret without a data map.
    void put_secret(std::string_view ns, std::string_view name,
                    std::optional<std::vector<std::pair<std::string, std::string>>> data) {
        boost::json::object secret{{"apiVersion", "v1"},
                                   {"kind", "Secret"},
                                   {"metadata", boost::json::object{{"name", name}, {"namespace", ns}}}};
        if (data) {
            boost::json::object values;
            for (const auto& [k, v] : *data) values[k] = platform::util::base64_encode(v);
            secret["data"] = std::move(values);
        }
        auto stored = server_.put(platform::kube::kinds::secret, ns, std::move(secret));
        if (!stored) throw std::runtime_error("seeding a secret failed: " + stored.error().message);
    }

    // Answers the next `method` request to `path` with `status` and `message`.
    void fail_next(std::string method, std::string path, int status, std::string message) {
        testing_support::kube::Fault fault;
        fault.method = std::move(method);
        fault.path = std::move(path);
        fault.status = status;
        fault.message = std::move(message);
        server_.inject_fault(std::move(fault));
    }

    // The requests that wrote something, as "METHOD path[/sub]".
    std::vector<std::string> writes() const {
        std::vector<std::string> out;
        for (const auto& r : server_.requests())
            if (r.method != "GET") out.push_back(r.method + " " + r.path);
        return out;
    }

    testing_support::kube::FakeApiServer server_;
    boost::asio::io_context io_;
    std::optional<platform::kube::Client> client_;
};

}  // namespace bouncer::test
