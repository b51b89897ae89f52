/*
 * Runs apply_json_patch and apply_merge_patch on parsed JSON values, with no server involved, and
 * compares the results as values, so member order in an object does not matter. The JSON Patch
 * table covers both outcomes: a patched document, or an error whose malformed flag separates a
 * patch that is itself ill-formed from one that does not fit the document. The HTTP tests rely on
 * that split, where the first kind answers 400 and the second 422. Merge patches have no refusal
 * to test: the call yields the result directly.
 */
#include <gtest/gtest.h>

#include "testing/kube/src/json_patch.hpp"

namespace testing_support::kube::detail {
namespace {

// A row with an expected document must succeed. A row with nullptr must fail, and then malformed
// must match too; the flag is not looked at for rows that succeed.
struct PatchCase {
    const char* what;
    const char* doc;
    const char* patch;
    const char* expected;  // nullptr: refused
    bool malformed = false;
};

// In a pointer ~1 stands for a slash and ~0 for a tilde, so /a~1b names the member a/b. Operations
// run in order, each on the result of the one before: from [1,3], adding 2 at index 1 gives
// [1,2,3], and only then is index 3 the end, where 4 is appended.
TEST(JsonPatch, applies_rfc6902_operations_over_rfc6901_pointers) {
    const PatchCase cases[] = {
        {"escaped slash and tilde", R"({"a/b":1,"m~n":2})",
         R"([{"op":"replace","path":"/a~1b","value":10},{"op":"replace","path":"/m~0n","value":20}])",
         R"({"a/b":10,"m~n":20})"},
        {"append with -", R"({"l":[1]})", R"([{"op":"add","path":"/l/-","value":2}])", R"({"l":[1,2]})"},
        {"insert at an index and at the end", R"({"l":[1,3]})",
         R"([{"op":"add","path":"/l/1","value":2},{"op":"add","path":"/l/3","value":4}])", R"({"l":[1,2,3,4]})"},
        {"remove an item", R"({"l":["a","b","c"]})", R"([{"op":"remove","path":"/l/1"}])", R"({"l":["a","c"]})"},
        {"move and copy", R"({"a":{"x":1},"b":{}})",
         R"([{"op":"copy","from":"/a/x","path":"/b/y"},{"op":"move","from":"/a","path":"/c"}])",
         R"({"b":{"y":1},"c":{"x":1}})"},
        {"test compares numbers by value", R"({"n":1})", R"([{"op":"test","path":"/n","value":1.0}])", R"({"n":1})"},
        {"add to the root replaces the document", R"({"a":1})", R"([{"op":"add","path":"","value":{"b":2}}])",
         R"({"b":2})"},
        {"add replaces an existing member", R"({"a":1})", R"([{"op":"add","path":"/a","value":[]}])", R"({"a":[]})"},
        {"failed test", R"({"l":["x"]})",
         R"([{"op":"add","path":"/z","value":1},{"op":"test","path":"/l","value":["y"]}])", nullptr},
        {"null tests true for an absent member", R"({"m":{}})",
         R"([{"op":"test","path":"/m/f","value":null},{"op":"add","path":"/m/f","value":["x"]}])",
         R"({"m":{"f":["x"]}})"},
        {"null does not test true below an absent parent", R"({})", R"([{"op":"test","path":"/m/f","value":null}])",
         nullptr},
        {"test of a missing member", R"({})", R"([{"op":"test","path":"/a","value":1}])", nullptr},
        {"replace of a missing member", R"({})", R"([{"op":"replace","path":"/a","value":1}])", nullptr},
        {"remove of a missing member", R"({})", R"([{"op":"remove","path":"/a"}])", nullptr},
        {"index past the end", R"({"l":[]})", R"([{"op":"add","path":"/l/1","value":1}])", nullptr},
        {"index with a leading zero", R"({"l":[1,2]})", R"([{"op":"remove","path":"/l/01"}])", nullptr},
        {"add below a missing parent", R"({})", R"([{"op":"add","path":"/a/b","value":1}])", nullptr},
        {"move into its own child", R"({"a":{}})", R"([{"op":"move","from":"/a","path":"/a/b"}])", nullptr},
        {"not an array", R"({})", R"({"op":"add"})", nullptr, true},
        {"unknown op", R"({})", R"([{"op":"merge","path":"/a"}])", nullptr, true},
        {"pointer without a leading slash", R"({})", R"([{"op":"add","path":"a","value":1}])", nullptr, true},
        {"bad escape", R"({})", R"([{"op":"add","path":"/a~2","value":1}])", nullptr, true},
        {"add without a value", R"({})", R"([{"op":"add","path":"/a"}])", nullptr, true},
        {"move without from", R"({})", R"([{"op":"move","path":"/a"}])", nullptr, true},
    };
    for (const auto& c : cases) {
        auto r = apply_json_patch(json::parse(c.doc), json::parse(c.patch));
        // The ASSERT checks leave the test at the first wrong outcome, because *r and r.error()
        // may each be read only for their own kind of result. Later rows are then not run.
        if (c.expected) {
            ASSERT_TRUE(r) << c.what << ": " << r.error().message;
            EXPECT_EQ(*r, json::parse(c.expected)) << c.what;
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().malformed, c.malformed) << c.what << ": " << r.error().message;
        }
    }
}

// Null removes a member, arrays are replaced whole, and a target that is not an object counts as
// an empty one: [1,2] patched with {"a":"b","c":null} becomes {"a":"b"}. The row with e shows that
// a null already in the target stays, since nulls act only when they come from the patch.
TEST(MergePatch, follows_rfc7386) {
    struct Case {
        const char* target;
        const char* patch;
        const char* expected;
    } table[] = {
        {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
        {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
        {R"({"a":"b"})", R"({"a":null})", R"({})"},
        {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
        {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
        {R"({"e":null})", R"({"a":1})", R"({"e":null,"a":1})"},
        {R"([1,2])", R"({"a":"b","c":null})", R"({"a":"b"})"},
        {R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
    };
    for (const auto& c : table)
        EXPECT_EQ(apply_merge_patch(json::parse(c.target), json::parse(c.patch)), json::parse(c.expected)) << c.patch;
}

}  // namespace
}  // namespace testing_support::kube::detail
