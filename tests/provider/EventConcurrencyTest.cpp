// The event threads of two data sources running their cycles at the same time, while another
// thread uses and replaces one data source's session under its connection lock (as the
// collector does when a query fails and it logs out): each query must run inside the lock,
// and two threads writing event rows on the agent link at once must never interleave their
// lines. Under ThreadSanitizer a query outside the lock shows as a race on the session.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agentlink/PtrList.h"
#include "provider/CacheManager.h"
#include "provider/DataSourceNode.h"
#include "tests/provider/EventTestSupport.h"
#include "tests/provider/ProviderTestSupport.h"
#include "tests/support/EventScript.h"
#include "vi/client/FakeTransport.h"
#include "vi/qdnWebServices.h"

namespace {

using qdntest::AgentMessage;
using qdntest::FakeEvent;

const int CYCLES = 8;
const int EVENTS_PER_CYCLE = 3;

char nameA[] = "display-A";
char nameB[] = "display-B";

// Keys base, base+1, base+2, oldest first, one second apart.
std::vector<FakeEvent> page(int base) {
    std::vector<FakeEvent> events;
    for (int key = base; key < base + EVENTS_PER_CYCLE; key++) {
        const std::string second = std::to_string(10 + key % 50);
        events.push_back({key, "2010-03-01T08:00:" + second + "Z", "GeneralUserEvent", "u", "m" + std::to_string(key),
                          "", ""});
    }
    return events;
}

}  // namespace

TEST(EventConcurrency, TwoEventThreadsAndASessionUserShareTheLinkAndTheLocks) {
    qdntest::ScopedEnvironment environment;
    environment.set("QDN_INSTANCE_NAME", "inst");
    qdntest::TraceRecorder trace(TRC1_ERROR);
    qdntest::FakeAgent agent;
    qdntest::openAgentLink(agent);

    DerivedTypeMap derivedTypes;
    registerDerivedTypes(derivedTypes);
    FakeSoapScript script;
    script.install();
    qdntest::scriptCollectorCalls(script);
    script.always("QueryPerfProviderSummary",
                  FakeAnswer::returning("QueryPerfProviderSummary",
                                        "<returnval><entity type=\"HostSystem\">h</entity><currentSupported>true"
                                        "</currentSupported><summarySupported>true</summarySupported></returnval>"));
    script.always("RetrieveProperties", qdntest::latestEventAnswer(page(1).front()));
    script.always("CurrentTime", qdntest::currentTimeAnswer("2010-03-01T08:00:11Z"));
    script.always("ReadNextEvents", qdntest::nextEventsAnswer({}));

    DataSourceNode a, b;
    a.host = "dsA";
    b.host = "dsB";
    a.displayName = nameA;
    b.displayName = nameB;
    qdntest::setSession(a, derivedTypes);
    qdntest::setSession(b, derivedTypes);
    auto* names = new PtrList();
    names->add(const_cast<char*>(a.host));
    names->add(const_cast<char*>(b.host));
    CacheManager cache(names, 180);

    qdntest::CycleGate gate;
    std::atomic<bool> stopping{false};
    std::atomic<int> sessionsReplaced{0};
    {
        qdntest::EventThread threadA(gate, &cache, &a);
        qdntest::EventThread threadB(gate, &cache, &b);
        ASSERT_TRUE(gate.waitForPause(1, 2));
        ASSERT_TRUE(gate.runCycle(1, 2));  // both started with key 1; nothing new yet

        // Uses data source A's session all along and now and then ends it and makes a new one.
        std::thread sessionUser([&] {
            for (int i = 0; !stopping.load(); i++) {
                ConnectionLock lock(&cache, a.host);
                if (i % 7 == 6) {
                    qdnWebServices::logoutFromDataSource(&a);
                    qdntest::setSession(a, derivedTypes);
                    sessionsReplaced++;
                } else if (a.port != nullptr) {
                    try {
                        delete a.port->QueryPerfProviderSummary(a.propCollector, a.propCollector);
                    } catch (...) {
                    }
                }
            }
        });

        for (int cycle = 2; cycle <= CYCLES; cycle++) {
            // The session user keeps pace, so that its replacements fall among the cycles.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (sessionsReplaced.load() < cycle - 1 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            // The answer begins with the event sent last, as a server's does. Both threads read
            // it page after page up to the cap: the script has no end of a reading for two.
            std::vector<FakeEvent> answer = page(cycle * 10);
            answer.insert(answer.begin(), cycle == 2 ? page(1).front() : page((cycle - 1) * 10).back());
            script.always("ReadNextEvents", qdntest::nextEventsAnswer(answer));
            ASSERT_TRUE(gate.runCycle(cycle, 2)) << "cycle " << cycle;
        }
        stopping = true;
        sessionUser.join();
    }
    EXPECT_GT(sessionsReplaced.load(), 0);

    // Every line whole, every event of each data source once and in key order.
    std::map<std::string, std::vector<int>> keys;
    for (const AgentMessage& m : qdntest::readEvents(agent)) {
        ASSERT_EQ(m.rows.size(), 1u) << m.raw;
        ASSERT_EQ(m.rows[0].size(), 5u) << m.raw;
        EXPECT_EQ(m.group, "Events");
        keys[m.rows[0][0]].push_back(std::stoi(m.rows[0][1]));
    }
    std::vector<int> expected;
    for (int cycle = 2; cycle <= CYCLES; cycle++)
        for (int k = 0; k < EVENTS_PER_CYCLE; k++) expected.push_back(cycle * 10 + k);
    EXPECT_EQ(keys[nameA], expected);
    EXPECT_EQ(keys[nameB], expected);

    qdnWebServices::logoutFromDataSource(&a);
    qdnWebServices::logoutFromDataSource(&b);
    script.uninstall();
    cp_CloseConnection();
}
