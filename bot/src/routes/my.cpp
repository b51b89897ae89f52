/*
 * Renders the signed-in user's page from the claims that the sign-in callback left in the session,
 * and sends visitors without them to login.
 */
#include "bot/src/routes/my.hpp"

#include "bot/src/routes/auth.hpp"

namespace bot::routes {

namespace web = platform::web;

namespace {

std::string escape_html(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        // Each input character is translated once, so the ampersands of the entities written here
        // are not escaped again.
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

}  // namespace

boost::asio::awaitable<web::Response> my_page(const AppState&, web::Session& session) {
    std::string key(user_key);
    auto user = co_await session.get<common::UserClaims>(std::move(key));
    // The outer test catches a failed read, the inner one an absent user; both lead to login.
    if (!user || !*user) co_return web::temporary_redirect(login_path);
    const common::UserClaims& claims = **user;
    std::string body = "<!doctype html><html><head><meta charset=\"utf-8\"><title>My bots</title></head><body>";
    // Claim text comes from outside the page, so it is escaped. The subject stands in when there
    // is no email.
    body += "<p>Signed in as " + escape_html(claims.email.value_or(claims.sub)) + "</p>";
    if (claims.plan) body += "<p>Plan: " + escape_html(*claims.plan) + "</p>";
    body += "<form method=\"post\" action=\"";
    body += logout_path;
    body += "\"><button type=\"submit\">Sign out</button></form></body></html>";
    co_return web::html_page(std::move(body));
}

}  // namespace bot::routes
