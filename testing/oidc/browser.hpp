#pragma once
// The browser's part in a sign-in at the loopback provider, played with plain HTTP
// requests: a cookie jar per site, and the trip from the service's login through the
// provider's form back to the callback URL.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/http/client.hpp"
#include "platform/url/url.hpp"
#include "testing/support/run.hpp"

namespace testing_oidc {

// The cookies a browser keeps for one site.
class Jar {
public:
    void take(const platform::http::Response& res) {
        for (const auto& [name, value] : res.headers) {
            if (!boost::iequals(name, "set-cookie")) continue;
            std::string pair = value.substr(0, value.find(';'));
            auto eq = pair.find('=');
            std::string k = pair.substr(0, eq);
            std::string v = eq == std::string::npos ? "" : pair.substr(eq + 1);
            if (v.empty() || value.find("Max-Age=0") != std::string::npos)
                cookies_.erase(k);
            else
                cookies_[k] = v;
        }
    }
    std::string header() const {
        std::string out;
        for (const auto& [k, v] : cookies_) out += (out.empty() ? "" : "; ") + k + "=" + v;
        return out;
    }
    std::optional<std::string> get(const std::string& name) const {
        auto it = cookies_.find(name);
        if (it == cookies_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::map<std::string, std::string> cookies_;
};

class Browser {
public:
    Browser(boost::asio::io_context& io, platform::http::Client http) : io_(io), http_(std::move(http)) {}

    std::expected<platform::http::Response, std::string> send(Jar& jar, std::string method, std::string url,
                                                              std::string body = {}) {
        platform::http::Request req;
        req.method = std::move(method);
        req.url = std::move(url);
        if (auto cookies = jar.header(); !cookies.empty()) req.headers.emplace_back("Cookie", cookies);
        if (!body.empty()) {
            req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
            req.body = std::move(body);
        }
        auto res = testing_support::run(io_, http_.send(std::move(req)));
        if (!res) return std::unexpected(res.error().message);
        jar.take(*res);
        return std::move(*res);
    }

    static std::string location(const platform::http::Response& res) {
        return std::string(res.header("location").value_or(""));
    }
    // A Location resolved against the URL it came from.
    static std::string resolve(const std::string& location, const std::string& from) {
        auto url = platform::url::parse(location, from);
        return url ? std::string(url->href()) : location;
    }

    // From the service's login URL through the provider's form as `user`; gives the
    // callback URL the provider sends the browser back to (not followed).
    std::expected<std::string, std::string> through_provider(Jar& service, Jar& provider, const std::string& login_url,
                                                             const std::string& user) {
        auto login = send(service, "GET", login_url);
        if (!login) return std::unexpected(login.error());
        if (login->status != 307) return std::unexpected("login answered " + std::to_string(login->status));
        std::string url = location(*login);
        auto authorize = send(provider, "GET", url);
        if (!authorize) return std::unexpected(authorize.error());
        std::string interaction = resolve(location(*authorize), url);
        auto form = send(provider, "POST", interaction, "prompt=login&login=" + user + "&password=any");
        if (!form) return std::unexpected(form.error());
        std::string resume = resolve(location(*form), interaction);
        auto back = send(provider, "GET", resume);
        if (!back) return std::unexpected(back.error());
        return resolve(location(*back), resume);
    }

    // The same path and query at another origin: where the callback really is served.
    static std::string at(const std::string& origin, const std::string& url) {
        auto parsed = platform::url::parse(url);
        if (!parsed) return url;
        return origin + std::string(parsed->pathname()) + std::string(parsed->search());
    }

private:
    boost::asio::io_context& io_;
    platform::http::Client http_;
};

}  // namespace testing_oidc
