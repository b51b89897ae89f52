#include "platform/url/url.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

namespace url = platform::url;
using Kind = url::ParseError::Kind;

struct Expect {
    std::string input;
    std::string href;
};

void expect_hrefs(const std::vector<Expect>& table, const std::string& base = {}) {
    for (const auto& [input, href] : table) {
        const auto u = base.empty() ? url::parse(input) : url::parse(input, std::string_view(base));
        ASSERT_TRUE(u.has_value()) << input << ": " << u.error().message();
        EXPECT_EQ(u->href(), href) << input;
    }
}

TEST(url, serialises_to_the_standard_form) {
    expect_hrefs({
        {"HTTPS://Auth.Example.COM:443/./a/../token", "https://auth.example.com/token"},
        {"http://example.com", "http://example.com/"},
        {" \t\nhttp://ex\tample.com/p\na \x01", "http://example.com/pa"},
        {"http://B\xc3\x9c"
         "CHER.de/",
         "http://xn--bcher-kva.de/"},
        {"http://xn--BCHER-kva.DE/", "http://xn--bcher-kva.de/"},
        {"http://fa\xc3\x9f.de/", "http://xn--fa-hia.de/"},  // non-transitional: the sharp s stays
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://0300.0250.0.1/", "http://192.168.0.1/"},
        {"http://4294967295/", "http://255.255.255.255/"},
        {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},
        {"http://[::ffff:1.2.3.4]:8080/", "http://[::ffff:102:304]:8080/"},
        {"http://h:0080/", "http://h/"},
        {"file://C|/a/../..", "file:///C:/"},
        {"file://LOCALHOST/x", "file:///x"},
        {"foo:/.//x", "foo:/.//x"},
        {"http://h/a b?c d'#e`f", "http://h/a%20b?c%20d%27#e%60f"},
        {"foo://h/?c d'", "foo://h/?c%20d'"},
        {"sc:x y\x7f", "sc:x y%7F"},
    });
}

TEST(url, getters_split_the_serialisation) {
    const auto u = url::parse("https://us%20er:pa:ss@[::1]:8443/p/q?x=1#frag");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->protocol(), "https:");
    EXPECT_EQ(u->scheme(), "https");
    EXPECT_EQ(u->username(), "us%20er");
    EXPECT_EQ(u->password(), "pa%3Ass");
    EXPECT_EQ(u->host(), "[::1]:8443");
    EXPECT_EQ(u->hostname(), "[::1]");
    EXPECT_EQ(u->port(), "8443");
    EXPECT_EQ(u->port_number(), 8443);
    EXPECT_EQ(u->pathname(), "/p/q");
    EXPECT_EQ(u->search(), "?x=1");
    EXPECT_EQ(u->hash(), "#frag");
    EXPECT_EQ(u->origin(), "https://[::1]:8443");

    const auto opaque = url::parse("data:text/plain,x?#");
    ASSERT_TRUE(opaque);
    EXPECT_FALSE(opaque->has_host());
    EXPECT_TRUE(opaque->has_opaque_path());
    EXPECT_EQ(opaque->host(), "");
    EXPECT_EQ(opaque->pathname(), "text/plain,x");
    EXPECT_EQ(opaque->search(), "");  // an empty query reads as ""
    EXPECT_EQ(opaque->hash(), "");
    EXPECT_EQ(opaque->href(), "data:text/plain,x?#");
    EXPECT_EQ(opaque->origin(), "null");

    EXPECT_EQ(url::parse("blob:https://a.com:8/x")->origin(), "https://a.com:8");
    EXPECT_EQ(url::parse("blob:ftp://a/")->origin(), "null");
}

TEST(url, failures_name_their_reason) {
    const std::vector<std::pair<std::string, Kind>> table = {
        {"", Kind::missing_scheme},
        {"/token", Kind::missing_scheme},
        {"//host/x", Kind::missing_scheme},
        {"http://", Kind::missing_host},
        {"http://user@/", Kind::missing_host},
        {"foo://:80/", Kind::missing_host},
        {"http://h:65536/", Kind::invalid_port},
        {"http://h:8a/", Kind::invalid_port},
        {"http://ex ample.com/", Kind::invalid_domain_char},
        {"http://a%2Fb/", Kind::invalid_domain_char},
        {"http://xn--a/", Kind::invalid_domain},
        {"http://\xc2\xad/", Kind::invalid_domain},  // maps to nothing
        {"http://\xff/", Kind::invalid_domain},      // ill-formed UTF-8 becomes U+FFFD, which is disallowed
        {"foo://ex ample/", Kind::invalid_host_char},
        {"http://1.2.3.4.5/", Kind::invalid_ipv4},
        {"http://foo.09/", Kind::invalid_ipv4},
        {"http://[::1/", Kind::invalid_ipv6},
        {"http://[1::2::3]/", Kind::invalid_ipv6},
        {"http://[::1.2.3]/", Kind::invalid_ipv6},
        // An ACE label must decode to something beyond ASCII (node 20 still takes this one).
        {"http://xn--a-.com/", Kind::invalid_domain},
    };
    for (const auto& [input, kind] : table) {
        const auto u = url::parse(input);
        ASSERT_FALSE(u.has_value()) << input << " parsed as " << u->href();
        EXPECT_EQ(u.error().kind(), kind) << input << ": " << u.error().message();
    }
    EXPECT_EQ(url::parse("/x").error().message(), "relative URL without a base");
    EXPECT_EQ(url::parse("http://h:99999/").error().message(), "invalid port number");
    EXPECT_EQ(url::parse("http://a b/").error().message(), "invalid domain character");
    EXPECT_EQ(url::parse("http://[::g]/").error().message(), "invalid IPv6 address");
}

TEST(url, resolves_references_against_a_base) {
    expect_hrefs({{"../d?q", "http://a/b/d?q"},
                  {"//other/x", "http://other/x"},
                  {"#f", "http://a/b/c/d;p?q#f"},
                  {"", "http://a/b/c/d;p?q"},
                  {"?", "http://a/b/c/d;p?"},
                  {"\\x", "http://a/x"},
                  {"https:rel", "https://rel/"},
                  {"http:rel", "http://a/b/c/rel"}},
                 "http://a/b/c/d;p?q");
    expect_hrefs({{"#x", "data:text/plain,abc#x"}}, "data:text/plain,abc");
    expect_hrefs({{"x", "file:///C:/x"}, {"/x", "file:///C:/x"}, {"..", "file:///C:/"}, {"D|", "file:///D:"}},
                 "file:///C:/dir");
    // Base errors come back as they are.
    EXPECT_EQ(url::parse("x", std::string_view("not a url")).error().kind(), Kind::missing_scheme);
}

// Node 20's parser gives other results for these; the Standard's are the ones below.
TEST(url, follows_the_standard_where_node_departs_from_it) {
    expect_hrefs({{"foo://h/..", "foo://h/"}, {"foo:/..", "foo:/"}, {"file:///C:a/../..", "file:///"}});
    EXPECT_EQ(url::parse("x?y#z", std::string_view("data:text/plain,abc")).error().kind(), Kind::missing_scheme);
    // Bidi rule: a label of a right-to-left domain name may not start with a digit.
    EXPECT_EQ(url::parse("http://1\xd7\x90.com/").error().kind(), Kind::invalid_domain);
    EXPECT_EQ(url::parse("http://\xd7\x90"
                         "1.com/")
                  ->hostname(),
              "xn--1-zhc.com");
}

TEST(url, encodes_ill_formed_utf8_as_replacement_characters) {
    // A lone continuation byte, a truncated sequence, a surrogate and an overlong form.
    const auto u = url::parse(
        "http://h/\x80"
        "a\xe2\x98?\xed\xa0\x80#\xc0\xaf");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->pathname(), "/%EF%BF%BDa%EF%BF%BD");
    EXPECT_EQ(u->search(), "?%EF%BF%BD%EF%BF%BD%EF%BF%BD");
    EXPECT_EQ(u->hash(), "#%EF%BF%BD%EF%BF%BD");
}

TEST(url, credential_setters_encode_and_keep_the_other_components) {
    auto u = url::parse("https://old@auth.example.com:8443/p?q#f");
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->set_username("client id"));
    EXPECT_TRUE(u->set_password("s3cr@t:/#"));
    EXPECT_EQ(u->href(), "https://client%20id:s3cr%40t%3A%2F%23@auth.example.com:8443/p?q#f");
    EXPECT_EQ(u->username(), "client%20id");
    EXPECT_EQ(u->password(), "s3cr%40t%3A%2F%23");
    EXPECT_EQ(u->hostname(), "auth.example.com");
    EXPECT_EQ(u->port(), "8443");
    EXPECT_EQ(u->pathname(), "/p");
    EXPECT_EQ(u->search(), "?q");
    EXPECT_EQ(u->hash(), "#f");

    // An empty password drops the colon; both empty drop the '@'.
    EXPECT_TRUE(u->set_password(""));
    EXPECT_EQ(u->href(), "https://client%20id@auth.example.com:8443/p?q#f");
    EXPECT_TRUE(u->set_username(""));
    EXPECT_EQ(u->href(), "https://auth.example.com:8443/p?q#f");
    EXPECT_EQ(u->host(), "auth.example.com:8443");
}

TEST(url, credential_setters_refuse_urls_that_cannot_carry_them) {
    for (const char* input : {"file:///etc/passwd", "file://host/x", "mailto:a@b", "sc:/x", "sc://"}) {
        auto u = url::parse(input);
        ASSERT_TRUE(u) << input;
        const std::string before(u->href());
        EXPECT_TRUE(u->cannot_have_credentials()) << input;
        EXPECT_FALSE(u->set_username("id")) << input;
        EXPECT_FALSE(u->set_password("secret")) << input;
        EXPECT_EQ(u->href(), before);
    }
}

// Random byte soup from URL-ish fragments (ill-formed UTF-8 included): whatever parses must
// serialise to a text that parses back to itself, also after the setters, with the same
// components. This guards the component offsets kept beside the serialisation.
TEST(url, reparsing_a_serialisation_gives_it_back) {
    const std::vector<std::string> fragments = {
        "http:", "file:",    "foo:", "//",       "/", "\\", "@",    ":",         "[",    "]", "::",
        ".",     "..",       "%2e",  "%",        "?", "#",  "C:",   "|",         "xn--", "a", "1",
        "0x",    "\xc3\xa4", "\xff", "\xe2\x98", " ", "\t", "\x01", "localhost", "8080",
    };
    const auto http_base = url::parse("http://u:p@h:1/a/b?q#f");
    const auto file_base = url::parse("file:///C:/x/y");
    const auto opaque_base = url::parse("sc:op");
    const url::Url* bases[] = {nullptr, &*http_base, &*file_base, &*opaque_base};
    std::mt19937 rng(7);
    int parsed = 0;
    for (int i = 0; i < 50000; ++i) {
        std::string s;
        for (unsigned j = rng() % 12; j > 0; --j) {
            if (rng() % 5 == 0)
                s.push_back(static_cast<char>(rng() % 256));
            else
                s += fragments[rng() % fragments.size()];
        }
        const url::Url* base = bases[rng() % 4];
        auto u = base != nullptr ? url::parse(s, *base) : url::parse(s);
        if (!u) continue;
        ++parsed;
        const auto again = url::parse(u->href());
        ASSERT_TRUE(again) << u->href();
        ASSERT_EQ(again->href(), u->href());
        u->set_username(s);
        u->set_password(s);
        const auto after = url::parse(u->href());
        ASSERT_TRUE(after) << u->href();
        ASSERT_EQ(after->href(), u->href());
        for (auto getter : {&url::Url::username, &url::Url::password, &url::Url::host, &url::Url::pathname,
                            &url::Url::search, &url::Url::hash}) {
            ASSERT_EQ((*after.*getter)(), (*u.*getter)()) << u->href();
        }
    }
    EXPECT_GT(parsed, 10000);  // the soup must reach the parser's successful paths
}

TEST(url, query_values_use_the_component_set) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"", ""},
        {"https://bot.example.org", "https%3A%2F%2Fbot.example.org"},
        {"a b&c=d+e?f#g", "a%20b%26c%3Dd%2Be%3Ff%23g"},
        {"AZaz09-._~!'()*", "AZaz09-._~!'()*"},
        {"$,;@[]^|`{}\"<>%\\", "%24%2C%3B%40%5B%5D%5E%7C%60%7B%7D%22%3C%3E%25%5C"},
        {"\xc3\xa4\x01\x7f", "%C3%A4%01%7F"},
        {"\xff", "%EF%BF%BD"},
    };
    for (const auto& [value, encoded] : table) EXPECT_EQ(url::encode_query_value(value), encoded) << value;
}

}  // namespace
