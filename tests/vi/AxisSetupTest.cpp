// The process's SOAP set-up: the six secure-channel parameters from the environment and
// their defaults, the instance name, the derived-type map and the client log.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/vi/ViTestSupport.h"
#include "vi/client/AxisConfig.h"
#include "vi/qdnWebServices.h"

namespace {

// Every case unsets all eight variables before setting its own, so a value left by the shell or by
// an earlier case cannot reach the next one.
const char* const variables[] = {"AGENT_ETC_DIR", "QDN_KEYFILE_DB_PATH", "QDN_KEYFILE_STASH_PATH",
                                 "QDN_CLIENT_CERTIFICATE_LABEL", "QDN_SSLV2_SPEC", "QDN_SSLV3_SPEC",
                                 "QDN_TLS_SPEC", "QDN_INSTANCE_NAME"};

struct Setting {
    const char* name;
    const char* value;
};

// expected holds the six results in the same order as actual in the test below; directoryTraces is
// how many times the undefined-AGENT_ETC_DIR error trace should appear.
struct Case {
    const char* title;
    std::vector<Setting> environment;
    const char* expected[6];  // keyDbPath .. tlsSpec
    int directoryTraces;
};

// With AGENT_ETC_DIR unset, both key paths fall back to a fixed directory and one error trace is
// written. When it is set, the paths are that directory joined with a backslash, so
// "/opt/agent/etc" gives "/opt/agent/etc\qdn_keyfile.kdb". A variable given whole replaces only
// its own derived path.
const Case cases[] = {
    {"nothing set", {},
     {"C:\\Orvane\\Pelk\\xanoru6\\qdn_keyfile.kdb", "C:\\Orvane\\Pelk\\xanoru6\\qdn_keyfile.sth",
      "QDN_Client_Certificate", "NONE", "05", "DFLT"},
     1},
    {"agent directory set", {{"AGENT_ETC_DIR", "/opt/agent/etc"}},
     {"/opt/agent/etc\\qdn_keyfile.kdb", "/opt/agent/etc\\qdn_keyfile.sth", "QDN_Client_Certificate", "NONE", "05",
      "DFLT"},
     0},
    {"key database given whole", {{"AGENT_ETC_DIR", "/opt/agent/etc"}, {"QDN_KEYFILE_DB_PATH", "/etc/ssl/vc.pem"}},
     {"/etc/ssl/vc.pem", "/opt/agent/etc\\qdn_keyfile.sth", "QDN_Client_Certificate", "NONE", "05", "DFLT"},
     0},
    {"everything given",
     {{"AGENT_ETC_DIR", "/x"}, {"QDN_KEYFILE_DB_PATH", "a.pem"}, {"QDN_KEYFILE_STASH_PATH", "b.sth"},
      {"QDN_CLIENT_CERTIFICATE_LABEL", "mine"}, {"QDN_SSLV2_SPEC", "ON"}, {"QDN_SSLV3_SPEC", "ON"},
      {"QDN_TLS_SPEC", "TLSV12"}},
     {"a.pem", "b.sth", "mine", "ON", "ON", "TLSV12"},
     0},
};

TEST(AxisSetup, SecureParametersFromTheEnvironment) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        for (const char* name : variables) unsetenv(name);
        for (const Setting& setting : c.environment) setenv(setting.name, setting.value, 1);
        // The capture starts before the call, so only this case's error traces are counted.
        vitest::TraceCapture trace(TRC1_ERROR);
        qdnWebServices::generateSecureParameters();
        const char* actual[] = {qdnWebServices::keyDbPath, qdnWebServices::stashPath, qdnWebServices::certLabel,
                                qdnWebServices::sslv2Spec, qdnWebServices::sslv3Spec, qdnWebServices::tlsSpec};
        // Streaming i names which of the six parameters differs when a case fails.
        for (int i = 0; i < 6; ++i) EXPECT_STREQ(c.expected[i], actual[i]) << i;
        EXPECT_EQ(c.directoryTraces, trace.count("$AGENT_ETC_DIR is unexpectedly undefined. Using"));
    }
    // Leaves the environment clean for tests that run later in the process.
    for (const char* name : variables) unsetenv(name);
}

TEST(AxisSetup, InitializeSetsInstanceNameMapAndClientLog) {
    for (const char* name : variables) unsetenv(name);
    // Without QDN_INSTANCE_NAME, the instance name stays null and the client log falls back to
    // "./axisclient.log".
    EXPECT_EQ(0, qdnWebServices::initialize_Axis());
    EXPECT_EQ(nullptr, qdnWebServices::instanceName);
    EXPECT_EQ("./axisclient.log", axisclientlog::path());

    setenv("QDN_INSTANCE_NAME", "inst1", 1);
    EXPECT_EQ(0, qdnWebServices::initialize_Axis());
    EXPECT_STREQ("inst1", qdnWebServices::instanceName);
    EXPECT_EQ(1u, qdnWebServices::derivedTypeMap.count("VirtualE1000"));

    CreateFunction create = nullptr;
    DeserializeFunction deserialize = nullptr;
    DeleteFunction destroy = nullptr;
    // lookupDerivedType returns 1 for a name in the derived-type map and 0 for any other name.
    EXPECT_EQ(1, lookupDerivedType("VirtualE1000", &create, &deserialize, &destroy));
    EXPECT_EQ(0, lookupDerivedType("SomethingElse", &create, &deserialize, &destroy));
    unsetenv("QDN_INSTANCE_NAME");
    // Restores the client log path and environment, so other tests see the process as it was.
    axisclientlog::setPath("");
}

}  // namespace
