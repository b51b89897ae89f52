/*
 * Pins down how an object is broken into owned field paths, how those paths are encoded, and how
 * removal and merging treat lists. Inputs and expected results are JSON literals, and each test
 * builds its own objects. Lists behave in three ways here: keyed by item fields, as sets of
 * values, or as one atomic value.
 */
#include <gtest/gtest.h>

#include "testing/kube/src/field_set.hpp"

namespace testing_support::kube::detail {
namespace {

json::object parse(const char* text) { return json::parse(text).as_object(); }

TEST(FieldSet, encodes_owned_fields_in_the_fields_v1_form) {
    auto config = parse(R"({
        "metadata":{"labels":{"app":"web"},"finalizers":["a.io/x"],"annotations":{}},
        "spec":{"hosts":["a","b"],
                "template":{"spec":{"containers":[{"name":"c","ports":[{"containerPort":80}],
                                                   "env":[{"name":"A","value":"1"}]}]}}},
        "status":{"conditions":[{"type":"Ready","status":"True"}]}})");
    auto leaves = strict_leaves(config);
    ASSERT_TRUE(leaves);
    // The text is compared exactly, so member order counts: annotations come before labels
    // although the input has them the other way round. The port's key carries protocol TCP, which
    // the input leaves out, yet no f:protocol field is owned. The empty annotations map is still a
    // field of its own, and hosts is a single one without entries per item.
    EXPECT_EQ(json::serialize(encode_fields_v1(keys_of(*leaves))),
              R"({"f:metadata":{"f:annotations":{},"f:finalizers":{"v:\"a.io/x\"":{}},"f:labels":{"f:app":{}}},)"
              R"("f:spec":{"f:hosts":{},"f:template":{"f:spec":{"f:containers":{"k:{\"name\":\"c\"}":{".":{},)"
              R"("f:env":{"k:{\"name\":\"A\"}":{".":{},"f:name":{},"f:value":{}}},"f:name":{},)"
              R"("f:ports":{"k:{\"containerPort\":80,\"protocol\":\"TCP\"}":{".":{},"f:containerPort":{}}}}}}}},)"
              R"("f:status":{"f:conditions":{"k:{\"type\":\"Ready\"}":{".":{},"f:status":{},"f:type":{}}}}})");
}

// The three inputs are a repeated key, an item without its key field, and an object in a set of
// scalars. The strict form refuses each, while the lenient one yields a single leaf holding the
// whole array.
TEST(FieldSet, keyed_lists_that_cannot_be_keyed_are_refused_in_an_apply_and_atomic_when_stored) {
    for (const char* bad : {R"({"spec":{"containers":[{"name":"a"},{"name":"a"}]}})",
                            R"({"spec":{"containers":[{"image":"x"}]}})", R"({"metadata":{"finalizers":[{"x":1}]}})"}) {
        EXPECT_FALSE(strict_leaves(parse(bad))) << bad;
        auto stored = leaves(parse(bad));
        // Must stop the test on failure, since the next check dereferences begin().
        ASSERT_EQ(stored.size(), 1u) << bad;
        EXPECT_TRUE(stored.begin()->second.is_array()) << bad;
    }
}

TEST(FieldSet, removal_keeps_items_others_still_own_and_prunes_what_it_empties) {
    auto obj = parse(R"({"metadata":{"name":"n","labels":{"a":"1"}},
                         "spec":{"containers":[{"name":"c","image":"x","args":["-v"]}]}})");
    const Path label{"f:metadata", "f:labels", "f:a"};
    const Path item{"f:spec", "f:containers", R"(k:{"name":"c"})"};
    const Path args{"f:spec", "f:containers", R"(k:{"name":"c"})", "f:args"};
    const Path image{"f:spec", "f:containers", R"(k:{"name":"c"})", "f:image"};

    // Removing the only label also drops the emptied labels map; metadata stays because it still
    // holds name. The steps below go on working on the same obj, so their order matters.
    remove_path(obj, label, {});
    EXPECT_EQ(obj.at("metadata"), json::parse(R"({"name":"n"})"));

    // Another manager owns the image: the item stays, only the args go.
    remove_path(obj, args, {image});
    // The item's name survives with the image although only the image path is listed as owned.
    remove_path(obj, item, {image});
    EXPECT_EQ(obj.at("spec"), json::parse(R"({"containers":[{"name":"c","image":"x"}]})"));

    // With no other owner the item goes, and the emptied containers and spec go with it.
    remove_path(obj, item, {});
    EXPECT_FALSE(obj.contains("spec"));

    // A map one manager applied empty stays while another owns a field in it.
    auto shared = parse(R"({"spec":{"extra":{"k":"v"}}})");
    remove_path(shared, {"f:spec", "f:extra"}, {{"f:spec", "f:extra", "f:k"}});
    EXPECT_EQ(shared, parse(R"({"spec":{"extra":{"k":"v"}}})"));

    // A path the object no longer has is no error.
    remove_path(obj, image, {});
    EXPECT_EQ(obj, parse(R"({"metadata":{"name":"n"}})"));
}

// The stored order wins: a is updated where it stands and keeps its args, b is untouched, and c
// goes last although the merged config lists it first. The atomic hosts list is replaced whole,
// while finalizers gain f2 without repeating f1.
TEST(FieldSet, merge_updates_keyed_items_in_place_and_appends_new_ones) {
    auto target = parse(R"({"spec":{"containers":[{"name":"a","image":"1","args":["x"]},{"name":"b","image":"1"}],
                                    "hosts":["h1"]},"metadata":{"finalizers":["f1"]}})");
    merge_into(target, parse(R"({"spec":{"containers":[{"name":"c","image":"3"},{"name":"a","image":"2"}],
                                         "hosts":["h2"]},"metadata":{"finalizers":["f2","f1"]}})"));
    EXPECT_EQ(target, parse(R"({"spec":{"containers":[{"name":"a","image":"2","args":["x"]},{"name":"b","image":"1"},
                                                      {"name":"c","image":"3"}],"hosts":["h2"]},
                                "metadata":{"finalizers":["f1","f2"]}})"));
}

}  // namespace
}  // namespace testing_support::kube::detail
