// What the take-action tests share: one provider world for the whole test program, as the
// process has it (a data source "vc.example" on the fake VI transport whose server "esx1"
// discovery has reported under the instance "inst", the row-set cache, the data-source
// lookup, and the agent link open to the fake agent), a task request carried through the
// link and the parsing, and the reading of the task log files. The world is never torn
// down: take-action threads are detached, so, as in the process, what they use lives on.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agentlink/HashMap.h"
#include "agentlink/PtrList.h"
#include "agentlink/rqli.h"
#include "provider/CacheManager.h"
#include "provider/DataSourceNode.h"
#include "provider/qdnAction.h"
#include "provider/qdnviclient.h"
#include "tests/support/ProviderProcess.h"
#include "tests/vi/ViTestSupport.h"
#include "tools/fakeagent/FakeAgent.h"
#include "vi/client/AxisConfig.h"
#include "vi/client/AxisException.h"
#include "vi/client/FakeTransport.h"
#include "vi/qdnWebServices.h"

namespace takeactiontest {

using qdntest::AgentMessage;

const char* const HOST = "vc.example";
const char* const INSTANCE = "inst";

// A virtual machine as the data source's read returns it.
inline std::string machineXml(const std::string& id, const std::string& name, const char* powerState) {
    return "<returnval><obj type=\"VirtualMachine\">" + id + "</obj>" +
           "<propSet><name>runtime</name><val xsi:type=\"VirtualMachineRuntimeInfo\"><powerState>" + powerState +
           "</powerState></val></propSet><propSet><name>summary</name><val xsi:type=\"VirtualMachineSummary\">"
           "<vm type=\"VirtualMachine\">" + id + "</vm></val></propSet><propSet><name>summary.config</name>"
           "<val xsi:type=\"VirtualMachineConfigSummary\"><name>" + name + "</name></val></propSet></returnval>";
}

struct World {
    qdntest::FakeAgent agent;
    FakeSoapScript script;
    PtrList* dataSources = nullptr;
    HashMap* lookup = nullptr;
    CacheManager* cache = nullptr;
    DataSourceNode* node = nullptr;
    std::string dir;  // the trace log setting's folder: the task logs go there

    World() {
        qdnWebServices::initialize_Axis();
        axisclientlog::setPath("");
        qdnWebServices::setSessionClockForTesting(clock);
        script.install();
        standardAnswers();

        node = new DataSourceNode();
        node->host = HOST;
        node->userId = "u";
        node->password = "p";
        node->requests = new PtrList();
        dataSources = new PtrList();
        dataSources->add(node);
        lookup = qdnviclient::init_DataSource_Lookup(dataSources);
        PtrList* names = new PtrList();
        names->add(const_cast<char*>(HOST));
        cache = new CacheManager(names, 180);
        PtrList* known = new PtrList();
        known->add(new SubnodeInfo(qdnviclient::createSubnodeKey("esx1", INSTANCE), strdup("esx1"), strdup("connected")));
        cache->setKnownSubnodes(HOST, known);

        char pattern[] = "/tmp/qdntakeaction-XXXXXX";
        if (mkdtemp(pattern) != nullptr) dir = pattern;
        setenv("ZRL_TRC1_LOG", (dir + "/qdnviclient.trace").c_str(), 1);

        cp_setPort(agent.port());
        EXPECT_EQ(cp_OpenConnection(), 0);
        EXPECT_TRUE(agent.accept()) << agent.lastError();
        qdnviclient::register_attribute_groups();
        EXPECT_EQ(cp_RegistrationComplete(), 0);
        AgentMessage registration;
        EXPECT_TRUE(agent.readRegistration(registration)) << agent.lastError();
    }

    static World& get() {
        static World* world = new World();  // never deleted, see above
        return *world;
    }

    // The fake server as the world begins with it: it accepts the login, has no machines and
    // starts every power operation.
    void standardAnswers() {
        answerLogin();
        script.always("Logout", FakeAnswer::returning("Logout", ""));
        script.always("PowerOnVM_Task", FakeAnswer::returning("PowerOnVM_Task", "<returnval type=\"Task\">task-1</returnval>"));
        script.always("PowerOffVM_Task", FakeAnswer::returning("PowerOffVM_Task", "<returnval type=\"Task\">task-2</returnval>"));
        machines({});
    }

    // Gives the world back as it began, for the tests after this one: the standard answers,
    // no hold (a probe on those answers ends one), the data source logged out and no
    // request recorded. Waits for the take-action threads first.
    void restore() {
        settle();
        standardAnswers();
        if (qdnWebServices::isHeld(node)) session(true);
        session(false);
        script.clearRequests();
    }

    void answerLogin() {
        script.always("RetrieveServiceContent", FakeAnswer::raw(200, vitest::fixture("RetrieveServiceContent.vc.response.xml")));
        script.always("Login", FakeAnswer::raw(200, vitest::fixture("Login.vc.response.xml")));
    }

    // Every read of properties answers with these machines (the counter catalogue's read
    // finds none and the session goes without counters).
    void machines(const std::vector<std::string>& xml) {
        std::string answer;
        for (const std::string& m : xml) answer += m;
        script.always("RetrieveProperties", FakeAnswer::returning("RetrieveProperties", answer));
    }

    // Hands the next request that the fake agent sent to the parsing; its result.
    int processNextTask() {
        CPRequest* request = nullptr;
        cp_WaitForRequest(&request);
        EXPECT_EQ(request->type, TASK_REQUEST);
        const int rc = qdnviclient::process_take_action(request, INSTANCE, lookup, cache);
        cp_FreeRequest(request);
        return rc;
    }

    // Waits until no take-action thread holds the data source's connection lock.
    void settle() {
        cache->acquireConnectionLock(HOST);
        cache->releaseConnectionLock(HOST);
    }

    // The session clock: a refused login pauses logins, and a test that refused one ends the
    // pause by moving this clock on.
    static std::atomic<long>& now() {
        static std::atomic<long> seconds{1000};
        return seconds;
    }
    static long clock() { return now().load(); }

    // Logs the data source in or out as a take-action thread would, with its lock held; the
    // pause after a refused login is over, and a hold is ended by a probe as the prober would.
    void session(bool in) {
        now() += 3600;
        cache->acquireConnectionLock(HOST);
        if (in && qdnWebServices::isHeld(node)) {
            EXPECT_TRUE(qdnWebServices::probeDataSource(node));
        }
        if (in)
            EXPECT_TRUE(qdnWebServices::connectToDataSource(node));
        else
            qdnWebServices::logoutFromDataSource(node);
        cache->releaseConnectionLock(HOST);
    }

    bool loggedIn() {
        cache->acquireConnectionLock(HOST);
        const bool in = node->port != nullptr;
        cache->releaseConnectionLock(HOST);
        return in;
    }

    std::string logPath(const char* word) const { return dir + "/" + word + ".log"; }

    void removeLogs() {
        for (const char* word : {"PowerOn", "PowerOff"}) remove(logPath(word).c_str());
    }

    // The task log's text once it holds the given number of blocks; the bound only guards
    // against a hang: the blocks come from threads that have already answered.
    std::string waitForLog(const char* word, size_t blocks) {
        std::string text;
        for (int tries = 0; tries < 500; tries++) {
            text = qdntest::readTextFile(logPath(word));
            if (countOf(text, " - end of task\n") >= blocks) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return text;
    }

    static size_t countOf(const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
        return n;
    }
};

// The time stamp that "%c" writes in the C locale.
const std::string TIME = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}";

inline std::string regexQuoted(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// The pattern of one whole block; line4 is the explaining line, "" when there is none.
inline std::string blockPattern(const std::string& task, const std::string& vm, const std::string& server,
                                const std::string& line4, int code) {
    return std::string(61, '-') + " \n" + TIME + " - executing task: " + regexQuoted(task) + "\n" +
           regexQuoted(task + " VM: " + vm + " on host: " + server) + "\n" +
           (line4.empty() ? "" : regexQuoted(line4) + "\n") + "task return code = " + std::to_string(code) + "\n" +
           TIME + " - end of task\n";
}

}  // namespace takeactiontest
