/*
 * Checks which replication states let ops::DatabaseNodeServes count a database node as able to
 * serve. Each row pairs a status list with the expected answer, and the Galera rows start from one
 * healthy node with a single variable changed or removed, so a wrong answer points at that
 * variable.
 */
#include "app/delivery/web/ops/ops.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Status = std::vector<std::pair<std::string, std::string>>;

// A Synced node of a cluster as SHOW GLOBAL STATUS lists it, with one variable changed or left out.
Status galeraNode(const std::string& name = "", const std::optional<std::string>& value = std::nullopt) {
    Status status = {{"wsrep_cluster_status", "Primary"},
                     {"wsrep_local_state", "4"},
                     {"wsrep_local_state_comment", "Synced"},
                     {"wsrep_provider_name", "Galera"},
                     {"wsrep_ready", "ON"}};
    // Without a value the named variable is removed. The default empty name matches no entry, so
    // galeraNode() keeps all five variables.
    std::erase_if(status, [&](const auto& entry) { return entry.first == name && !value; });
    for (auto& entry : status) {
        if (entry.first == name && value) entry.second = *value;
    }
    return status;
}

TEST(DatabaseNodeServes, OnlyASyncedReadyNodeOfThePrimaryComponent) {
    const struct {
        const char* what;
        Status status;
        // A missing variable is not judged alike everywhere: without wsrep_ready the node is
        // refused, but without the local state or the cluster status it still serves, as the other
        // variables speak for it.
        bool serves;
    } cases[] = {
        {"no replication variables", {}, true},
        // A server built with replication that runs without it lists the variables, not ready.
        {"no provider loaded",
         {{"wsrep_cluster_status", "Disconnected"}, {"wsrep_provider_name", ""}, {"wsrep_ready", "OFF"}},
         true},
        {"synced in the primary component", galeraNode(), true},
        {"without quorum", galeraNode("wsrep_cluster_status", "non-Primary"), false},
        {"disconnected", galeraNode("wsrep_cluster_status", "Disconnected"), false},
        {"not ready", galeraNode("wsrep_ready", "OFF"), false},
        {"readiness unknown", galeraNode("wsrep_ready"), false},
        {"joining", galeraNode("wsrep_local_state", "1"), false},
        {"donor", galeraNode("wsrep_local_state", "2"), false},
        {"joined, catching up", galeraNode("wsrep_local_state", "3"), false},
        {"no local state variable", galeraNode("wsrep_local_state"), true},
        {"no component variable", galeraNode("wsrep_cluster_status"), true},
    };
    for (const auto& c : cases) EXPECT_EQ(ops::DatabaseNodeServes(c.status), c.serves) << c.what;
}

}  // namespace
