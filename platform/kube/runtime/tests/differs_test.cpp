/*
 * Checks which changes to an object count as a reason for a new pass, by changing one member of a
 * common base object at a time and comparing the two with differs_beyond_status(). Each row of the
 * table names the member by its path, the value to set and the expected answer. No server or
 * controller is involved.
 */
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <string>
#include <vector>

#include "platform/kube/runtime/controller.hpp"

using platform::kube::runtime::differs_beyond_status;
namespace json = boost::json;

TEST(ControllerTrigger, a_status_write_alone_starts_no_pass_but_any_other_change_does) {
    const json::object base = json::parse(R"({
        "metadata": {"name": "a", "namespace": "n", "resourceVersion": "1", "generation": 1,
                     "managedFields": [{"manager": "x"}]},
        "spec": {"hostname": "irc.example"},
        "status": {"conditions": []}})")
                                  .as_object();

    struct Case {
        const char* what;
        std::vector<std::string> path;
        json::value value;
        bool starts_pass;
    };
    const Case cases[] = {
        {"status and the bookkeeping of its write",
         {"status"},
         json::parse(R"({"conditions":[{"type":"Ready"}]})"),
         false},
        {"a new resourceVersion", {"metadata", "resourceVersion"}, "2", false},
        {"new managedFields", {"metadata", "managedFields"}, json::array{}, false},
        {"a spec change", {"spec", "hostname"}, "irc2.example", true},
        {"a new generation", {"metadata", "generation"}, 2, true},
        {"the finalizer added", {"metadata", "finalizers"}, json::array{"f"}, true},
        {"deletion requested", {"metadata", "deletionTimestamp"}, "2027-01-01T00:00:00Z", true},
        {"a label", {"metadata", "labels"}, json::object{{"k", "v"}}, true},
    };
    for (const auto& c : cases) {
        json::object changed = base;
        json::object* at = &changed;
        // Walks to the parent of the last key: {"metadata", "labels"} stops at metadata, and
        // {"status"} stays at the root. Parents must exist in `base`, since as_object() throws on
        // the null that [] inserts for a missing key. The last key may be new, which is how labels
        // and finalizers get added.
        for (std::size_t i = 0; i + 1 < c.path.size(); ++i) at = &(*at)[c.path[i]].as_object();
        (*at)[c.path.back()] = c.value;
        EXPECT_EQ(differs_beyond_status(base, changed), c.starts_pass) << c.what;
    }
}
