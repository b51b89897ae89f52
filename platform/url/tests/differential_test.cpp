// Differential test: our parser against Node's URL class, which implements the same Standard.
// Every getter, the failure/success outcome and the credential setters are compared over a
// table of tricky inputs and over a few thousand generated compositions of tricky fragments.

#include "platform/url/url.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>
#include <cctype>

#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
namespace url = platform::url;

struct Case {
    std::string input;
    std::optional<std::string> base;
    std::optional<std::string> username;
    std::optional<std::string> password;
};

const std::vector<std::string> bases = {
    "http://example.org/foo/bar?q#f",
    "https://u:p@example.com:8443/a/b/c",
    "file:///C:/dir/file",
    "file://host/share/x",
    "foo://h/p/q",
    "foo:/a//b",
    "web+demo:/.//not-a-host/",
    "data:text/plain,abc",
    "sc:opaque?q#frag",
};

std::vector<Case> table_cases() {
    std::vector<std::string> absolute = {
        // schemes, case and whitespace
        "HTTP://EXAMPLE.COM/",
        "  \t http://example.com/ \n",
        "ht\ttp://ex\nample.com/p\ra",
        "http://example.com",
        "https://example.com:443/",
        "https://example.com:0443/",
        "http://example.com:80/",
        "ws://h:80/",
        "wss://h:443/",
        "ftp://h:21/",
        "ftp://h:22/",
        "http://h:65535/",
        "http://h:65536/",
        "http://h:8a/",
        "http://h:/x",
        "http://h:",
        "http://h:00000000000000000080/",
        "foo://h:80/",
        "foo://h:/",
        "foo://:80/",
        "http:example.com/",
        "http:/example.com/",
        "http:\\\\example.com\\a\\b",
        "http:///example.com/",
        "https:////\\example.com//",
        "mailto:someone@example.com",
        "javascript:alert(1)",
        "data:text/html,<b>x</b> y",
        "urn:isbn:0451450523",
        "a+b-c.d://h/",
        "1http://h/",
        "sc::",
        "sc:",
        "sc:/",
        "sc://",
        "sc:///",
        "sc:////",
        "sc://h",
        "sc://h/",
        "sc://h?q",
        "sc://h#f",
        "sc:/.//x",
        "sc:a b  c",
        "sc:a\x01b\x7f",
        "sc: x",
        // credentials
        "http://user:pass@host/",
        "http://user@host/",
        "http://:pass@host/",
        "http://:@host/",
        "http://@host/",
        "http://a@b@c/",
        "http://a:b:c@d/",
        "http://us er:pa ss@host/",
        "http://u%20:p%zz@host/",
        "http://\xc3\xa4:\xc3\xb6@host/",
        "http://user@/",
        "http://user:pass@",
        "foo://user@/",
        "foo://u:p@h:1/",
        "http://u:p@h:80/",
        "http://[::1]@h/",
        "http://a;b=c@h/",
        "http://a/b@c/",
        "file://u:p@h/x",
        "http://u:p@h@i/j",
        // domains and IDNA
        "http://B\xc3\x9c"
        "CHER.de/",
        "http://b\xc3\xbc"
        "cher.de/",
        "http://xn--bcher-kva.de/",
        "http://XN--BCHER-KVA.DE/",
        "http://fa\xc3\x9f.de/",
        "http://\xe2\x98\x83.net/",
        "http://\xe2\x80\x8d.com/",
        "http://a\xe2\x80\x8c"
        "b.com/",
        "http://\xd9\x85\xd8\xab\xd8\xa7\xd9\x84.\xd8\xa5\xd8\xae\xd8\xaa\xd8\xa8\xd8\xa7\xd8\xb1/",
        "http://a.\xd9\x85\xd8\xab\xd8\xa7\xd9\x84"
        "1/",
        "http://xn--/",
        "http://xn--a/",
        "http://xn--zca.com/",
        "http://xn--ls8h.la/",
        "http://a..b/",
        "http://a./",
        "http://./",
        "http://../",
        "http://-a-.com/",
        "http://a--b.com/",
        "http://ab--c.com/",
        "http://\xef\xbc\xa1\xef\xbc\xa2.com/",
        "http://a\xe3\x80\x82"
        "b/",
        "http://\xc2\xad/",
        "http://%41%42.com/",
        "http://%zz.com/",
        "http://a%2Fb/",
        "http://a%2eb/",
        "http://%e2%98%83/",
        "http://%ef%bf%bd/",
        "http://ex ample.com/",
        "http://ex<ample.com/",
        "http://ex^ample/",
        "http://ex|ample/",
        "http://a#b/",
        "http://a%00b/",
        "http://\xef\xbc\x85\xef\xbc\x94\xef\xbc\x91.com/",
        "http://a\xcc\x81.com/",
        "http://\xcc\x81"
        "a.com/",
        "http://\xe2\x91\xa0.com/",
        "http://\xf0\x9f\x92\xa9.la/",
        "http://\xe1\x83\x80.com/",
        "http://xn--a.xn--nxa/",
        "foo://B\xc3\x9c"
        "CHER.de/",
        "foo://EX%41MPLE/",
        "foo://ex ample/",
        "foo://ex^ample/",
        "foo://a%zz/",
        "foo://\x01x/",
        "foo://h\x7f/",
        // IPv4
        "http://127.0.0.1/",
        "http://127.1/",
        "http://127.0.1/",
        "http://0x7f.1/",
        "http://0X7F.0x0.0.1/",
        "http://0177.0.0.1/",
        "http://0300.0250.0.1/",
        "http://4294967295/",
        "http://4294967296/",
        "http://0xffffffff/",
        "http://0x100000000/",
        "http://1.2.3.4./",
        "http://1.2.3.4../",
        "http://1.2.3.4.5/",
        "http://256.0.0.1/",
        "http://1.256/",
        "http://1.65536/",
        "http://1.2.65536/",
        "http://1.2.3.256/",
        "http://09/",
        "http://08.1/",
        "http://0x/",
        "http://0x.0x.0/",
        "http://foo.09/",
        "http://foo.0x4/",
        "http://foo.1/",
        "http://1.foo/",
        "http://0..0/",
        "http://00000000000000001/",
        "http://0x00000000000000001/",
        "http://999999999999999999999/",
        "http://%31%32%37.0.0.1/",
        "http://\xef\xbc\x91.2.3.4/",
        "http://1.2.3.08/",
        "http://1.2.3.0x/",
        "foo://1.2.3.4.5/",
        "foo://0x7f.1/",
        // IPv6
        "http://[::1]/",
        "http://[::]/",
        "http://[0:0:0:0:0:0:0:1]/",
        "http://[1:0:0:2::3:0]/",
        "http://[1:0:0:0:2:0:0:3]/",
        "http://[1:2:3:4:5:6:7:8]/",
        "http://[1:2:3:4:5:6:7::]/",
        "http://[::ffff:1.2.3.4]/",
        "http://[::1.2.3.4]/",
        "http://[1:2:3:4:5:6:1.2.3.4]/",
        "http://[1:2:3:4:5:6:7:1.2.3.4]/",
        "http://[::1.2.3]/",
        "http://[::1.2.3.4.5]/",
        "http://[::01.2.3.4]/",
        "http://[::256.2.3.4]/",
        "http://[ABCD::EF01]/",
        "http://[0001:0002::]/",
        "http://[1::2::3]/",
        "http://[:1]/",
        "http://[1:]/",
        "http://[1:2:3:4:5:6:7:8:9]/",
        "http://[12345::]/",
        "http://[::1/",
        "http://[::1]x/",
        "http://[::1]:8080/",
        "http://[::1]:80/",
        "http://[g::]/",
        "http://[::%31]/",
        "foo://[::1]/",
        "foo://[::1/",
        "http://[::1]]/",
        "http://[[::1]/",
        "http://a[::1]/",
        "file://[::1]/x",
        // paths and dot segments
        "http://h/a/b/../c",
        "http://h/a/./b",
        "http://h/a/b/..",
        "http://h/a/b/.",
        "http://h/..",
        "http://h/../../x",
        "http://h/%2e/x",
        "http://h/%2E%2e/x",
        "http://h/.%2e/x",
        "http://h/%2e./x",
        "http://h/a/%2e%2E",
        "http://h/..%2e/x",
        "http://h/.../x",
        "http://h/a\\b\\..\\c",
        "http://h/a b",
        "http://h/a\"b<c>d`e{f}g|h^i",
        "http://h/\xc3\xa4/%zz",
        "http://h/a?b/../c",
        "http://h//a//b",
        "http://h/a/b/c/../../..",
        "foo://h/a/../b",
        "foo://h/a\\b",
        "foo:/a/../../b",
        "foo:/..//x",
        "foo:/.//x",
        "foo:/%2e%2e//x",
        "foo:/a/..//b",
        "foo://h//x",
        "foo:////x",
        "http://h/a;b=c,d",
        "http://h/\x01\x1f\x7f",
        "http://h/a#b/../c",
        // file URLs
        "file:///C:/a/b",
        "file:///C|/a/b",
        "file://C:/a",
        "file://c|/a",
        "file:C:/a",
        "file:/C:/a",
        "file:C|a",
        "file:///C:/../..",
        "file:///C:/..",
        "file:///C:",
        "file:///C",
        "file:///C:a/../..",
        "file://localhost/x",
        "file://LOCALHOST/x",
        "file://localhost",
        "file://host/share",
        "file://HOST%41/x",
        "file://h:80/x",
        "file:",
        "file:/",
        "file://",
        "file:///",
        "file:////x",
        "file:\\\\h\\x",
        "file:?q",
        "file:#f",
        "file://1.2.3.4/x",
        "file://0x7f.1/",
        "file://[::1]/x",
        "file://xn--bcher-kva/",
        "file://b\xc3\xbc"
        "cher/",
        "FILE:///x",
        "file:///a/%2e%2E/b",
        "file:///a/C:/..",
        "file://C:",
        "file://C|",
        "file:/C|/..",
        "file:..",
        "file:.",
        "file:///./C:",
        "file://u@h/",
        // queries and fragments
        "http://h/?a=b c&d=\"e\"<f>'g'",
        "foo://h/?a=b c'g'",
        "http://h/?\xc3\xa4",
        "http://h/?%zz#%zz",
        "http://h/?#",
        "http://h/?",
        "http://h/#",
        "http://h/?q#f#g",
        "http://h/#a b\"c<d>e`f{g}",
        "http://h/#\xc3\xa4\x01",
        "http://h/??",
        "http://h?q",
        "http://h#f",
        "sc:x?a b#c d",
        "sc:x#",
        "sc:x?",
        // failures
        "",
        "   ",
        "a",
        "//h/x",
        "/path",
        "?q",
        "#f",
        "http://",
        "http:",
        "http:/",
        "https://",
        "http://:80/",
        "http:// /",
        "http://@/",
        "http://%/",
        "http://a:b@/",
        "://h/",
        "1:x",
        "ws:",
        "ftp:",
        "http://h:99999/",
        "http://h:-1/",
        "http://[::]:/",
        "foo://[::1]:65536/",
    };
    std::vector<Case> cases;
    for (auto& a : absolute) cases.push_back({a, std::nullopt, std::nullopt, std::nullopt});

    const std::vector<std::string> relative = {
        "",        "x",        "./x",     "../x",        "../../../../x",
        "/x",      "//x",      "//x/y",   "\\x",         "\\\\x\\y",
        "?q",      "#f",       "?",       "#",           ".",
        "..",      "/.",       "/..",     "..\\..",      "x?y#z",
        ";x",      "//",       "///x",    "//u:p@h:1/x", "C:",
        "C|/x",    "/C:/x",    "//C:/x",  "file:x",      "file:/x",
        "http:x",  "http:/x",  "http:",   "https:x",     "foo:x",
        "foo:/x",  "%2e%2e/x", "a/%2E/b", " x ",         "x\ty",
        "/././/x", "h:x",
    };
    for (auto& b : bases) {
        for (auto& r : relative) cases.push_back({r, b, std::nullopt, std::nullopt});
    }

    // The credential setters, on URLs that can and cannot carry credentials.
    const std::vector<std::string> setter_targets = {
        "https://example.com/p?q#f",
        "https://u:p@example.com:8080/",
        "foo://h/",
        "foo:/x",
        "foo:x",
        "file:///x",
        "file://h/x",
        "sc://",
        "http://[::1]/",
        "http://1.2.3.4:81",
    };
    const std::vector<std::pair<std::string, std::string>> values = {
        {"client", "secret"}, {"", ""}, {"a b@c:d/e?f#g", "p:w@/%"}, {"\xc3\xa4", ""}, {"", "only"}, {"x%41", "[]^|"},
    };
    for (auto& t : setter_targets) {
        for (auto& [u, p] : values) cases.push_back({t, std::nullopt, u, p});
    }
    return cases;
}

// Random compositions of tricky fragments: mt19937's sequence is fixed by the C++ standard,
// and only its raw output is used, so the cases are the same everywhere.
std::vector<Case> generated_cases(std::size_t count) {
    const char* seed = std::getenv("URL_DIFF_SEED");
    std::mt19937 rng(seed != nullptr ? static_cast<std::uint32_t>(std::stoul(seed)) : 20270101U);
    auto pick = [&rng](const std::vector<std::string>& v) -> const std::string& { return v[rng() % v.size()]; };
    const std::vector<std::string> schemes = {
        "http:", "HTTPS:", "ws:", "wss:", "ftp:", "file:", "foo:", "sc:", "blob:", "data:", "", "", "mailto:", "Http:"};
    const std::vector<std::string> slashes = {"//", "//", "//", "/", "", "\\\\", "///", "/\\", "\\/", "////"};
    const std::vector<std::string> creds = {"",       "",    "",     "",    "u:p@",          "u@",
                                            ":p@",    "@",   "a@b@", "u:@", "us er:p%41ss@", "\xc3\xa4:\xe2\x98\x83@",
                                            "a:b:c@", "u/v@"};
    const std::vector<std::string> hosts = {
        "example.com",
        "EXAMPLE.com",
        "xn--nxasmq6b",
        "b\xc3\xbc"
        "cher.de",
        "B\xc3\x9c"
        "CHER.DE",
        "0x7f.1",
        "127.0.0.1",
        "0300.0250.0.1",
        "1.2.3",
        "4294967295",
        "4294967296",
        "[::1]",
        "[1:2::3:4]",
        "[::ffff:1.2.3.4]",
        "[1:0:0:2::3:0]",
        "%41b",
        "a%zz",
        "fa\xc3\x9f.de",
        "\xe2\x98\x83",
        "a..b",
        "",
        "ex ample",
        "1.2.3.4.",
        "09",
        "0x",
        "foo.09",
        "foo.0x4",
        "localhost",
        "C:",
        "c|",
        "xn--bcher-kva.de",
        "a.b.c.d.e",
        "\xef\xbc\xa1.com",
        "\xd8\xa7.\xd8\xa8",
        "a\xe2\x80\x8d"
        "b",
        "1.1.1.1.1",
        "[::1",
        "x_y",
        "h!$&'()*+,;=",
        // IDNA mappings and validity rules: final sigma, joiners in and out of context, bidi
        // labels, a mapping to a forbidden code point, fullwidth forms, combining marks.
        "\xcf\x82.gr",
        "\xe0\xa4\x95\xe0\xa5\x8d\xe2\x80\x8d",
        "\xd7\x90\xd7\x91",
        "\xd7\x90"
        "1.com",
        "1\xd7\x90.com",
        "\xe2\x84\x80",
        "\xef\xbc\x8f",
        "\xef\xbd\x81\xef\xbd\x82",
        "\xcc\x80"
        "a",
        "\xe4\xb8\xad\xe6\x96\x87",
        "\xf0\x9f\x98\x80",
        "xn--ls8h",
        "XN--FA-HIA",
        "xn--0",
        "a\xe3\x80\x82"
        "b",
        "\xe2\x92\x88",
    };
    const std::vector<std::string> ports = {"",       "",       "",  ":80", ":443",   ":0",
                                            ":65535", ":65536", ":", ":8a", ":00080", ":21"};
    const std::vector<std::string> paths = {
        "",      "/",    "/a/b/../c", "/./x",   "/%2e%2E/y", "/.%2e/",    "\\a\\b",   "/C:/x",
        "/c|/y", "/a b", "/\xc3\xa4", "/{}`^|", "/..",       "//x",       "/a/./b/.", "/%2e",
        "a/b",   "..",   "/a\"<>",    "/x/%zz", "/C|",       "/../C:/..", "/a;b,c",
    };
    const std::vector<std::string> queries = {"", "", "?a=b c", "?'\"<>", "?%zz", "?\xc3\xa4", "?", "?a#b", "?x=\x01"};
    const std::vector<std::string> fragments = {"", "", "#x y", "#`", "#\xc3\xa4", "#", "#a#b", "#<\"'>"};
    const std::vector<std::string> noise = {"\t", "\n", " ", "\r"};

    std::vector<Case> cases;
    cases.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string s = pick(schemes) + pick(slashes) + pick(creds) + pick(hosts) + pick(ports) + pick(paths) +
                        pick(queries) + pick(fragments);
        if (rng() % 8 == 0) {
            // Noise goes between code points only, so every case stays well-formed UTF-8.
            std::size_t at = rng() % (s.size() + 1);
            while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
            s.insert(at, pick(noise));
        }
        if (rng() % 10 == 0) s = " " + s + " ";
        Case c{s, std::nullopt, std::nullopt, std::nullopt};
        if (rng() % 4 == 0) c.base = pick(bases);
        if (rng() % 10 == 0) {
            c.username = "id:" + std::to_string(i);
            c.password = "s@cr:t";
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

bool have_node() { return std::system("command -v node >/dev/null 2>&1") == 0; }

// Runs the oracle script over the cases; nullopt when node fails.
std::optional<json::array> run_node(const std::vector<Case>& cases) {
    json::array in;
    for (const auto& c : cases) {
        json::object o;
        o["input"] = c.input;
        if (c.base) o["base"] = *c.base;
        if (c.username) o["username"] = *c.username;
        if (c.password) o["password"] = *c.password;
        in.push_back(std::move(o));
    }
    const auto dir = std::filesystem::temp_directory_path();
    const std::string stem = "url_oracle_" + std::to_string(::getpid()) + "_" + std::to_string(cases.size());
    const auto in_path = dir / (stem + ".in.json");
    const auto out_path = dir / (stem + ".out.json");
    {
        std::ofstream f(in_path, std::ios::binary);
        f << json::serialize(in);
    }
    const std::string cmd =
        "node '" + std::string(URL_ORACLE_SCRIPT) + "' '" + in_path.string() + "' > '" + out_path.string() + "'";
    const int rc = std::system(cmd.c_str());
    std::stringstream text;
    text << std::ifstream(out_path, std::ios::binary).rdbuf();
    std::filesystem::remove(in_path);
    std::filesystem::remove(out_path);
    if (rc != 0) return std::nullopt;
    boost::system::error_code ec;
    auto v = json::parse(text.str(), ec);
    if (ec || !v.is_array()) return std::nullopt;
    return std::move(v.as_array());
}

std::string describe(const Case& c) {
    std::string d = json::serialize(json::value(c.input));
    if (c.base) d += " against " + json::serialize(json::value(*c.base));
    if (c.username)
        d += " set " + json::serialize(json::value(*c.username)) + "/" + json::serialize(json::value(*c.password));
    return d;
}

// Node 20's parser departs from the Standard in a few places; there our result is the
// Standard's (pinned by the unit tests) and the case is not counted as a difference.
//
// A: a reference that does not start with '#' against a base with an opaque path must fail
//    ("x?y" against "data:text/plain,abc"); node resolves some of them.
bool node_resolves_against_opaque_base(const Case& c, const std::expected<url::Url, url::ParseError>& ours) {
    if (ours || ours.error().kind() != url::ParseError::Kind::missing_scheme || !c.base) return false;
    const auto base = url::parse(*c.base);
    return base && base->has_opaque_path();
}

// B: ".." as the only segment of a non-special path leaves the path [""], serialised "/"
//    ("foo://h/.." is "foo://h/", as "foo://h/a/.." is); node leaves the path empty.
bool node_drops_slash_after_double_dot(const url::Url& ours, const json::object& node) {
    return !ours.is_special() && ours.pathname() == "/" && node.at("pathname").as_string().empty();
}

// C: a file path is kept from shortening only when it is a lone drive letter of exactly two
//    code points; node also keeps a first segment such as "C:a" ("file:///C:a/.." is "file:///").
bool node_keeps_drive_letter_prefix(const url::Url& ours, const json::object& node) {
    const std::string_view theirs = node.at("pathname").as_string();
    return ours.scheme() == "file" && theirs.size() > 3 && theirs[0] == '/' &&
           std::isalpha(static_cast<unsigned char>(theirs[1])) && theirs[2] == ':' && theirs[3] != '/';
}

// D: in a domain name with right-to-left labels every label must pass the bidi rule
//    (CheckBidi): "1\u05D0.com" fails, its first label starting with a digit, as does an
//    LTR label holding a Hebrew letter; node accepts such names.
bool node_skips_bidi_rule(const Case& c, const std::expected<url::Url, url::ParseError>& ours) {
    if (ours || ours.error().kind() != url::ParseError::Kind::invalid_domain) return false;
    // Hebrew, Arabic, Syriac, Thaana and NKo letters all have a lead byte of 0xD6 to 0xDF.
    for (char ch : c.input) {
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0xD6 && b <= 0xDF) return true;
    }
    return false;
}

// Compares one case; returns a description of the first difference, or nothing.
// Cases excused by A to D are counted in `excused`.
std::optional<std::string> compare(const Case& c, const json::object& node, std::size_t& excused) {
    const auto ours = c.base ? url::parse(c.input, std::string_view(*c.base)) : url::parse(c.input);
    const bool node_ok = node.at("ok").as_bool();
    if (!ours && !node_ok) return std::nullopt;
    if ((!ours && node_ok && (node_resolves_against_opaque_base(c, ours) || node_skips_bidi_rule(c, ours))) ||
        (ours && node_ok && node_keeps_drive_letter_prefix(*ours, node))) {
        ++excused;
        return std::nullopt;
    }
    // For B, compare with the slash removed, so that everything else is still checked.
    std::string adjust;
    if (ours && node_ok && node_drops_slash_after_double_dot(*ours, node)) {
        adjust.assign(ours->href());
        adjust.erase(static_cast<std::size_t>(ours->pathname().data() - ours->href().data()), 1);
        ++excused;
    }
    if (!ours)
        return "node parses it as " + std::string(node.at("href").as_string()) + ", we fail with " +
               std::string(ours.error().message());
    if (!node_ok) return "node fails, we give " + std::string(ours->href());
    const std::pair<const char*, std::string> getters[] = {
        {"href", adjust.empty() ? std::string(ours->href()) : adjust},
        {"origin", ours->origin()},
        {"protocol", std::string(ours->protocol())},
        {"username", std::string(ours->username())},
        {"password", std::string(ours->password())},
        {"host", std::string(ours->host())},
        {"hostname", std::string(ours->hostname())},
        {"port", std::string(ours->port())},
        {"pathname", adjust.empty() ? std::string(ours->pathname()) : std::string()},
        {"search", std::string(ours->search())},
        {"hash", std::string(ours->hash())},
    };
    for (const auto& [name, value] : getters) {
        const std::string theirs(node.at(name).as_string());
        if (theirs != value) return std::string(name) + ": node " + theirs + ", ours " + value;
    }
    if (c.username || c.password) {
        url::Url u = *ours;
        if (c.username) u.set_username(*c.username);
        if (c.password) u.set_password(*c.password);
        std::string after(u.href());
        if (!adjust.empty()) after.erase(static_cast<std::size_t>(u.pathname().data() - u.href().data()), 1);
        const std::string theirs(node.at("after").as_string());
        if (theirs != after) return "after setters: node " + theirs + ", ours " + std::string(u.href());
    }
    return std::nullopt;
}

void check_against_node(const std::vector<Case>& cases) {
    if (!have_node()) {
        if (in_ci()) FAIL() << "node is needed as the URL oracle and is not on PATH";
        GTEST_SKIP() << "node not on PATH";
    }
    const auto results = run_node(cases);
    ASSERT_TRUE(results.has_value()) << "the node oracle failed";
    ASSERT_EQ(results->size(), cases.size());
    std::vector<std::string> mismatches;
    std::size_t parsed = 0;
    std::size_t excused = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        parsed += results->at(i).as_object().at("ok").as_bool() ? 1 : 0;
        if (auto diff = compare(cases[i], results->at(i).as_object(), excused))
            mismatches.push_back(describe(cases[i]) + ": " + *diff);
    }
    ::testing::Test::RecordProperty("cases", static_cast<int>(cases.size()));
    ::testing::Test::RecordProperty("parsed_by_node", static_cast<int>(parsed));
    ::testing::Test::RecordProperty("excused_node_departures", static_cast<int>(excused));
    std::string report;
    for (std::size_t i = 0; i < mismatches.size() && i < 40; ++i) report += "\n  " + mismatches[i];
    EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " of " << cases.size() << " cases differ:" << report;
}

TEST(url_differential, table_of_tricky_inputs_matches_node) { check_against_node(table_cases()); }

// URL_DIFF_CASES and URL_DIFF_SEED give other and more cases for a deeper run by hand.
TEST(url_differential, generated_compositions_match_node) {
    const char* n = std::getenv("URL_DIFF_CASES");
    check_against_node(generated_cases(n != nullptr ? std::stoul(n) : 4000));
}

}  // namespace
