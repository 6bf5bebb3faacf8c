// The shutdown's logouts while another thread holds a data source's connection lock, as a
// collector stuck on a hung server does: the wait for that lock is bounded, that data source
// is left without its logout, and the others are still logged out, last first. The wait runs
// through the replaceable sleep, so the ten seconds take no time here.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agentlink/PtrList.h"
#include "provider/CacheManager.h"
#include "provider/DataSourceNode.h"
#include "provider/qdnviclient.h"
#include "tests/provider/ProviderTestSupport.h"
#include "tests/vi/ViTestSupport.h"
#include "vi/client/FakeTransport.h"
#include "vi/qdnWebServices.h"

namespace {

const char* const HOSTS[] = {"vc1.example", "vc2.example", "vc3.example"};

// Milliseconds that the code under test asked to sleep, slept not at all.
class CountedSleep {
public:
    CountedSleep() {
        zrl::setSleepHook([this](unsigned long milliseconds) {
            std::lock_guard<std::mutex> guard(mutex_);
            slept_ += milliseconds;
        });
    }
    ~CountedSleep() { zrl::setSleepHook(nullptr); }
    unsigned long slept() {
        std::lock_guard<std::mutex> guard(mutex_);
        return slept_;
    }

private:
    std::mutex mutex_;  // guards slept_; nothing is taken inside it
    unsigned long slept_ = 0;
};

// Three logged-in data sources and their cache.
struct ThreeSources {
    ThreeSources() {
        script.on("RetrieveServiceContent", FakeAnswer::raw(200, vitest::fixture("RetrieveServiceContent.vc.response.xml")));
        script.on("Login", FakeAnswer::raw(200, vitest::fixture("Login.vc.response.xml")));
        script.on("Logout", FakeAnswer::returning("Logout", ""));
        script.on("RetrieveProperties",
                  FakeAnswer::returning("RetrieveProperties",
                                        "<returnval><obj type=\"PerformanceManager\">PerfMgr</obj><propSet><name>"
                                        "perfCounter</name><val xsi:type=\"ArrayOfPerfCounterInfo\"></val></propSet>"
                                        "</returnval>"));
        script.install();
        PtrList* names = new PtrList();
        for (int i = 0; i < 3; i++) {
            nodes[i].host = HOSTS[i];
            nodes[i].userId = "alice";
            nodes[i].password = "s3cret";
            sources.add(&nodes[i]);
            names->add(const_cast<char*>(HOSTS[i]));
        }
        cache = std::make_unique<CacheManager>(names, 60);
        for (DataSourceNode& node : nodes) EXPECT_TRUE(qdnWebServices::connectToDataSource(&node));
        script.clearRequests();
    }

    FakeSoapScript script;
    DataSourceNode nodes[3];
    PtrList sources;
    std::unique_ptr<CacheManager> cache;
};

// Holds a data source's connection lock from another thread until told to let it go.
class LockHolder {
public:
    LockHolder(CacheManager* cache, const char* host) : cache_(cache), host_(host) {
        pthread_mutex_init(&mutex_, nullptr);
        pthread_cond_init(&changed_, nullptr);
        pthread_create(&thread_, nullptr, run, this);
        pthread_mutex_lock(&mutex_);
        while (!holding_) pthread_cond_wait(&changed_, &mutex_);
        pthread_mutex_unlock(&mutex_);
    }
    ~LockHolder() {
        pthread_mutex_lock(&mutex_);
        letGo_ = true;
        pthread_cond_broadcast(&changed_);
        pthread_mutex_unlock(&mutex_);
        pthread_join(thread_, nullptr);
        pthread_cond_destroy(&changed_);
        pthread_mutex_destroy(&mutex_);
    }

private:
    static void* run(void* self) {
        auto* h = static_cast<LockHolder*>(self);
        h->cache_->acquireConnectionLock(h->host_);
        pthread_mutex_lock(&h->mutex_);
        h->holding_ = true;
        pthread_cond_broadcast(&h->changed_);
        while (!h->letGo_) pthread_cond_wait(&h->changed_, &h->mutex_);
        pthread_mutex_unlock(&h->mutex_);
        h->cache_->releaseConnectionLock(h->host_);
        return nullptr;
    }

    CacheManager* cache_;
    const char* host_;
    pthread_t thread_;
    pthread_mutex_t mutex_;    // guards holding_ and letGo_; nothing is taken inside it
    pthread_cond_t changed_;
    bool holding_ = false;
    bool letGo_ = false;
};

}  // namespace

TEST(Shutdown, AHeldConnectionLockCostsItsLogoutNotTheEnd) {
    ThreeSources s;
    CountedSleep sleep;
    {
        LockHolder stuck(s.cache.get(), HOSTS[1]);
        vitest::TraceCapture trace(TRC1_ERROR);
        qdnviclient::logoutDataSources(&s.sources, s.cache.get(), 10000);

        EXPECT_EQ(sleep.slept(), 10000u);  // the whole wait, and only for the held lock
        EXPECT_EQ(trace.count("the connection lock of data source vc2.example stayed held for 10000 ms; ending "
                              "without its logout"),
                  1)
            << trace.all();
        const std::string all = trace.all();
        const size_t third = all.find("logging out of datasource vc3.example");
        const size_t first = all.find("logging out of datasource vc1.example");
        EXPECT_NE(third, std::string::npos);
        EXPECT_NE(first, std::string::npos);
        EXPECT_LT(third, first);
        EXPECT_EQ(all.find("logging out of datasource vc2.example"), std::string::npos);
        EXPECT_EQ(s.script.count("Logout"), 2);
        EXPECT_EQ(s.nodes[0].port, nullptr);
        EXPECT_NE(s.nodes[1].port, nullptr);
        EXPECT_EQ(s.nodes[2].port, nullptr);
    }
    // The logouts keep the locks they took; a free lock was taken without any wait.
    s.cache->releaseConnectionLock(HOSTS[0]);
    s.cache->releaseConnectionLock(HOSTS[2]);
    qdnWebServices::logoutFromDataSource(&s.nodes[1]);
}

TEST(Shutdown, FreeLocksAreTakenAtOnce) {
    ThreeSources s;
    CountedSleep sleep;
    qdnviclient::logoutDataSources(&s.sources, s.cache.get(), 10000);
    EXPECT_EQ(sleep.slept(), 0u);
    EXPECT_EQ(s.script.count("Logout"), 3);
    for (const char* host : HOSTS) s.cache->releaseConnectionLock(host);
}

TEST(Shutdown, LockWaitTestSetting) {
    struct Case {
        const char* value;  // null: unset
        unsigned int milliseconds;
    } cases[] = {{nullptr, 10000}, {"2", 2000}, {"10", 10000}, {"0", 10000}, {"11", 10000}, {"x", 10000}};
    for (const Case& c : cases) {
        qdntest::ScopedEnvironment env;
        if (c.value)
            env.set("QDN_TEST_SHUTDOWN_LOCK_WAIT", c.value);
        else
            env.unset("QDN_TEST_SHUTDOWN_LOCK_WAIT");
        EXPECT_EQ(qdnviclient::shutdownLockWait(), c.milliseconds) << (c.value ? c.value : "unset");
    }
}
