// The subnode key rule: the worked examples and the edges of its cut.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "provider/qdnviclient.h"

namespace {

std::string key(const char* name, const char* instance) {
    std::unique_ptr<char, decltype(&free)> k(qdnviclient::createSubnodeKey(name, instance), &free);
    return k.get();
}

TEST(SubnodeKeyTest, MakesTheKeyOfEveryExample) {
    struct Case {
        const char* instance;
        const char* name;
        const char* key;
    };
    const Case cases[] = {
        // Worked examples.
        {"prod", "esx7", "prod-esx7"},
        {"inst01", "esxhost12.lab.corp.local", "inst01-esxhost12.lab"},
        {"monitoringinstance01", "esx5", "monitoringinstance01-esx5"},
        {"abc", "verylonghostnamewithoutdots", "abc-verylonghostnamewitho"},
        {"abcdefghijklmnopqrstuvwxyz", "esx-host-number-1", "abcdefghi-esx-host-number"},
        {"hq", "esxserver-number-one.datacenter.lab", "hq-esxserver-number-one"},
        {"", "esx7", "-esx7"},
        // The only "." within the room is the first character: empty name part.
        {"inst", ".abcdefghijklmnopqrstu", "inst-"},
        // Exactly R (= 24 - 4 = 20) characters stays whole, dots and all; one more is cut.
        {"inst", "a.bcdefghijklmnopqrs", "inst-a.bcdefghijklmnopqrs"},
        {"inst", "a.bcdefghijklmnopqrst", "inst-a"},
        // A dot at position R itself does not count.
        {"inst", "abcdefghijklmnopqrst.x", "inst-abcdefghijklmnopqrst"},
        {"inst", "abc.efghijklmnopqrst.x", "inst-abc"},
        // Names of at most 15 characters are never cut; the instance gives way (to 9).
        {"abcdefghijklmnopqrstuvwxyz", "esx.host.number", "abcdefghi-esx.host.number"},
        {"abcdefghijklmnopqrstuvwx", "esx", "abcdefghijklmnopqrstu-esx"},
        {"abcdefghijklmnopqrstuvwxyz", "", "abcdefghijklmnopqrstuvwx-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.instance) + " + " + c.name);
        const std::string k = key(c.name, c.instance);
        EXPECT_EQ(k, c.key);
        EXPECT_LE(k.size(), 25u);
    }
}

TEST(SubnodeKeyTest, HostsThatAgreeUpToTheCutShareAKey) {
    EXPECT_EQ(key("esxserver-number-one.datacenter.lab", "hq"), key("esxserver-number-one.other.lab", "hq"));
    EXPECT_NE(key("esx7", "prod"), key("esx8", "prod"));
}

}  // namespace
