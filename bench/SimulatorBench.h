// What the benchmarks that run against the VI simulator share: a transport that counts
// every SOAP call, a logged-in data source on a started simulator, the list of its hosts
// as the discovery reads it, and the measure of one piece of work in calls and wall time.
// One thread drives it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "provider/DataSourceNode.h"
#include "tests/support/ViSimulator.h"
#include "vi/client/AxisConfig.h"
#include "vi/client/SoapTransport.h"
#include "vi/client/ViTypes.h"
#include "vi/qdnWebServices.h"

namespace simbench {

inline std::atomic<long> soapCalls{0};

class CountingTransport : public SoapTransport {
public:
    explicit CountingTransport(std::unique_ptr<SoapTransport> inner) : inner_(std::move(inner)) {}
    SoapHttpResponse post(const SoapHttpRequest& request) override {
        soapCalls++;
        return inner_->post(request);
    }

private:
    std::unique_ptr<SoapTransport> inner_;
};

// Sets up the SOAP runtime with every call counted; false, with the reason printed, when
// the simulator is not built.
inline bool setUp() {
    if (!qdntest::ViSimulator::available()) {
        fprintf(stderr, "VI simulator not built: %s\n", qdntest::ViSimulator::binaryPath().c_str());
        return false;
    }
    qdnWebServices::initialize_Axis();
    axisclientlog::setPath("");
    setSoapTransportFactory([] { return std::make_unique<CountingTransport>(makeCurlTransport()); });
    return true;
}

struct Host {
    ManagedObjectReference ref;
    std::string name;
};

// A data source logged in to a started simulator, with its hosts; logged out on the way out.
class Session {
public:
    explicit Session(const qdntest::ViSimulator& sim)
        : address_(sim.hostPort()), user_(sim.options().user), password_(sim.options().password) {
        node.host = address_.c_str();
        node.userId = user_.c_str();
        node.password = password_.c_str();
        node.sampleInterval = 5;  // the configuration's default, in minutes
        if (!qdnWebServices::connectToDataSource(&node)) return;
        node.inventorySpec = qdnWebServices::buildAllPropertySpec(node.serviceContent);
        std::unique_ptr<ObjectContent_Array> found(qdnWebServices::collectHostProperties(&node, node.inventorySpec));
        for (ObjectContent* content : found ? *found : ObjectContent_Array()) {
            auto* ref = viCast<ManagedObjectReference>(qdnWebServices::getPropertyByName(content, "summary.host"));
            auto* name = viCast<xsd__string>(qdnWebServices::getPropertyByName(content, "summary.config.name"));
            if (ref == nullptr) continue;
            hosts.push_back(Host{*ref, name != nullptr && name->value != nullptr ? name->value : "?"});
        }
        loggedIn_ = true;
    }
    ~Session() {
        qdnWebServices::logoutFromDataSource(&node);
        delete node.inventorySpec;
        node.inventorySpec = nullptr;
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool loggedIn() const { return loggedIn_; }

    DataSourceNode node;
    std::vector<Host> hosts;

private:
    std::string address_, user_, password_;
    bool loggedIn_ = false;
};

// Starts the simulator and logs in to it; null, with the reason on standard error, when
// either fails.
inline std::unique_ptr<Session> openSession(qdntest::ViSimulator& sim) {
    if (!sim.start()) {
        fprintf(stderr, "simulator: %s\n", sim.error().c_str());
        return nullptr;
    }
    auto session = std::make_unique<Session>(sim);
    if (!session->loggedIn()) {
        fprintf(stderr, "login failed\n");
        return nullptr;
    }
    return session;
}

struct Figures {
    long calls = 0;
    double seconds = 0;

    Figures& operator+=(const Figures& other) {
        calls += other.calls;
        seconds += other.seconds;
        return *this;
    }
};

inline Figures measure(const std::function<void()>& work) {
    const long before = soapCalls.load();
    const auto start = std::chrono::steady_clock::now();
    work();
    Figures f;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.calls = soapCalls.load() - before;
    return f;
}

}  // namespace simbench
