// Helpers shared by the event thread tests: a replaceable sleep that holds each event thread
// at its minute's pause until the test lets one cycle run, an event thread started and ended
// by the test, and the agent link opened and registered towards a fake agent.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agentlink/rqli.h"
#include "provider/DataSourceNode.h"
#include "provider/qdnEvent.h"
#include "provider/qdnviclient.h"
#include "tools/fakeagent/FakeAgent.h"
#include "zrl/zrl.h"

namespace qdntest {

// Every sleep of a thread is its pause number 1, 2, ... A thread waits in pause n until the
// test has opened n; the test waits until the threads have reached a pause. Cycle n is the
// work between pause n and pause n + 1.
class CycleGate {
public:
    CycleGate() {
        zrl::setSleepHook([this](unsigned long milliseconds) { pause(milliseconds); });
    }
    ~CycleGate() {
        openAll();
        zrl::setSleepHook(nullptr);
    }
    CycleGate(const CycleGate&) = delete;
    CycleGate& operator=(const CycleGate&) = delete;

    // Waits (bounded, in real time: the threads work meanwhile) until `threads` threads have
    // reached pause n.
    bool waitForPause(int n, int threads = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            int reached = 0;
            for (auto& entry : reached_) reached += entry.second >= n;
            return reached >= threads;
        });
    }
    // Lets the threads through pause n (and every one before it).
    void open(int n) {
        std::lock_guard<std::mutex> lock(mutex_);
        opened_ = n;
        changed_.notify_all();
    }
    // Runs cycle n of every thread: opens pause n and waits until they all reach pause n + 1.
    bool runCycle(int n, int threads = 1) {
        open(n);
        return waitForPause(n + 1, threads);
    }
    void openAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        opened_ = 1 << 30;
        changed_.notify_all();
    }
    std::vector<unsigned long> pauses() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pauses_;
    }

private:
    void pause(unsigned long milliseconds) {
        std::unique_lock<std::mutex> lock(mutex_);
        pauses_.push_back(milliseconds);
        const int n = ++reached_[std::this_thread::get_id()];
        changed_.notify_all();
        changed_.wait(lock, [&] { return opened_ >= n; });
    }

    std::mutex mutex_;  // guards everything below; nothing is taken inside it
    std::condition_variable changed_;
    std::map<std::thread::id, int> reached_;
    int opened_ = 0;
    std::vector<unsigned long> pauses_;
};

// One event thread of a data source, held by the gate, started at construction. stop() (or
// the destructor) ends it the way shutdown does and joins it.
class EventThread {
public:
    EventThread(CycleGate& gate, CacheManager* cache, DataSourceNode* node) : gate_(gate), args_{cache, nullptr, node} {
        providerShuttingDown = false;
        started_ = pthread_create(&thread_, nullptr, qdnEvent::eventCollectorThread, &args_) == 0;
    }
    ~EventThread() { stop(); }
    EventThread(const EventThread&) = delete;
    EventThread& operator=(const EventThread&) = delete;

    bool started() const { return started_; }
    // Sets the shutdown flag and lets the thread run its last cycle, which finds no display
    // name and so does nothing; the thread then ends. The name comes back afterwards.
    void stop() {
        if (!started_) return;
        char* name = args_.node->displayName.exchange(nullptr);
        providerShuttingDown = true;
        gate_.openAll();
        pthread_join(thread_, nullptr);
        started_ = false;
        args_.node->displayName = name;
    }

private:
    CycleGate& gate_;
    CollectorArgs args_;
    pthread_t thread_{};
    bool started_ = false;
};

// Opens the agent link to the fake agent and registers the provider's groups.
inline void openAgentLink(FakeAgent& agent) {
    ASSERT_TRUE(agent.listening()) << agent.lastError();
    cp_setPort(agent.port());
    ASSERT_EQ(cp_OpenConnection(), 0);
    ASSERT_TRUE(agent.accept()) << agent.lastError();
    qdnviclient::register_attribute_groups();
    ASSERT_EQ(cp_RegistrationComplete(), 0);
    AgentMessage registration;
    ASSERT_TRUE(agent.readRegistration(registration)) << agent.lastError();
}

// The event messages that arrive within the wait (the sends of a finished cycle are already
// written, so a short wait sees them all).
inline std::vector<AgentMessage> readEvents(FakeAgent& agent, int waitMs = 200) {
    std::vector<AgentMessage> events;
    AgentMessage message;
    while (agent.readMessage(message, waitMs)) {
        EXPECT_EQ(message.kind, AgentMessage::Event) << message.raw << " " << message.error;
        events.push_back(message);
    }
    return events;
}

}  // namespace qdntest
