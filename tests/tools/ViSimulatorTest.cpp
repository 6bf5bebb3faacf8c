// Smoke test of the VI simulator and its launcher: both models come up over http
// and https, answer SOAP on /sdk with the configured namespace and credentials,
// come back on the same port after a restart, and are gone after stop(); the
// machines of a cluster are dealt over its pools and hosts on request only; events
// are kept as deep as a server keeps them and read forward from a filter's begin time.
#include "tests/support/ViSimulator.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "provider/DataSourceNode.h"
#include "vi/client/AxisConfig.h"
#include "vi/client/ViTypes.h"
#include "tests/support/EventPoster.h"
#include "vi/client/ViApiStub.h"
#include "vi/qdnWebServices.h"

namespace {

using qdntest::ViSimulator;

// The do/while(0) wrapper makes the macro a single statement; GTEST_SKIP returns from the test
// body, so nothing after it runs without the binary.
#define SKIP_WITHOUT_SIMULATOR()                                                          \
    do {                                                                                  \
        if (!ViSimulator::available())                                                    \
            GTEST_SKIP() << "VI simulator not built: " << ViSimulator::binaryPath();     \
    } while (0)

// The 10 s receive and send timeouts keep post() from blocking for ever on a silent server; a
// timed-out recv returns -1 and ends its read loop. Returns -1 when the socket cannot be made or
// the connect fails.
int connectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Inserts the namespace into the body's first tag by splitting at the first '>':
// "<Login><_this..." becomes "<Login xmlns=\"urn:vim2\"><_this...". The body must therefore
// contain a '>'.
std::string envelope(const std::string& ns, const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\""
           " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
           " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>" +
           body.substr(0, body.find('>')) + " xmlns=\"" + ns + "\"" + body.substr(body.find('>')) +
           "</soapenv:Body></soapenv:Envelope>";
}

const char kRetrieveServiceContent[] =
    "<RetrieveServiceContent><_this type=\"ServiceInstance\">ServiceInstance</_this></RetrieveServiceContent>";

// "SessionManager" is the VirtualCenter model's session manager; the ESX model's is "ha-sessionmgr".
std::string loginBody(const std::string& user, const std::string& password) {
    // Plain concatenation with no XML escaping, so user and password must not contain markup
    // characters.
    return "<Login><_this type=\"SessionManager\">SessionManager</_this><userName>" + user +
           "</userName><password>" + password + "</password></Login>";
}

// One SOAP call over plain http on a fresh connection; the whole answer, or "" on failure.
std::string post(int port, const std::string& soap) {
    // "Connection: close" makes the server end the connection after its answer, which is what ends
    // the read loop below at end of file.
    int fd = connectLoopback(port);
    if (fd < 0) return "";
    std::string request = "POST /sdk HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: text/xml; charset=utf-8\r\nSOAPAction: \"urn:vim2/2.0\"\r\n"
                          "Content-Length: " + std::to_string(soap.size()) +
                          "\r\nConnection: close\r\n\r\n" + soap;
    // send may take only part of the buffer, so it loops until every byte is out.
    size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            close(fd);
            return "";
        }
        sent += static_cast<size_t>(n);
    }
    std::string answer;
    char buf[4096];
    // Reads until end of file, an error or the receive timeout, or once the answer passes 1 MiB
    // (1u << 20 = 1,048,576 bytes).
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
        if (answer.size() > (1u << 20)) break;
    }
    close(fd);
    return answer;
}

// A completed connect is enough to show that something listens on the port; nothing is sent.
bool portOpen(int port) {
    int fd = connectLoopback(port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// kill with signal 0 only checks that the process exists; after stop() has reaped the child it
// returns -1.
void expectGone(pid_t pid, int port) {
    EXPECT_EQ(kill(pid, 0), -1) << "simulator pid " << pid << " still exists";
    EXPECT_FALSE(portOpen(port)) << "port " << port << " still accepts connections";
}

struct StartCase {
    const char* model;
    bool tls;
    const char* apiType;  // what RetrieveServiceContent reports for the model
};

class ViSimulatorStart : public ::testing::TestWithParam<StartCase> {};

// post() speaks plain http only, so the https cases check just that the port accepts a connection
// and that the certificate file is PEM, while the http cases check the SOAP answer and the model's
// apiType.
TEST_P(ViSimulatorStart, ServesAndStopsByPid) {
    SKIP_WITHOUT_SIMULATOR();
    const StartCase& c = GetParam();
    ViSimulator::Options options;
    options.model = c.model;
    options.tls = c.tls;
    ViSimulator sim(options);
    ASSERT_TRUE(sim.start()) << sim.error();

    EXPECT_EQ(sim.url(), std::string(c.tls ? "https" : "http") + "://" + sim.hostPort() + "/sdk");
    ASSERT_GT(sim.port(), 0);
    if (c.tls) {
        EXPECT_TRUE(portOpen(sim.port()));
        std::string pem = readFile(sim.certPath());
        // rfind(prefix, 0) == 0 is a starts-with test: it can only match at position 0.
        EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u) << sim.certPath();
        EXPECT_NE(pem.find("-----END CERTIFICATE-----"), std::string::npos);
    } else {
        EXPECT_TRUE(sim.certPath().empty());
        std::string answer = post(sim.port(), envelope("urn:vim2", kRetrieveServiceContent));
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
        EXPECT_NE(answer.find("<RetrieveServiceContentResponse xmlns=\"urn:vim2\">"), std::string::npos) << answer;
        EXPECT_NE(answer.find(std::string("<apiType>") + c.apiType + "</apiType>"), std::string::npos);
    }

    // Saved before stop(), which sets pid_ to -1.
    pid_t pid = sim.pid();
    int port = sim.port();
    sim.stop();
    EXPECT_FALSE(sim.running());
    expectGone(pid, port);
}

// The generator yields names such as "vc_http" and "esx_https", which use only the letters, digits
// and underscores that test names allow.
INSTANTIATE_TEST_SUITE_P(Models, ViSimulatorStart,
                         ::testing::Values(StartCase{"vc", false, "VirtualCenter"},
                                           StartCase{"esx", false, "HostAgent"},
                                           StartCase{"vc", true, "VirtualCenter"},
                                           StartCase{"esx", true, "HostAgent"}),
                         [](const ::testing::TestParamInfo<StartCase>& info) {
                             return std::string(info.param.model) + (info.param.tls ? "_https" : "_http");
                         });

// Login accepts exactly the configured pair, and the answer namespace follows the option.
TEST(ViSimulator, LoginAndNamespace) {
    SKIP_WITHOUT_SIMULATOR();
    struct Case {
        const char* answerNamespace;
        const char* user;
        const char* password;
        const char* status;
        const char* expect;
    };
    const Case cases[] = {
        {"urn:vim2", "alice", "s3cret", "HTTP/1.1 200", "<LoginResponse xmlns=\"urn:vim2\"><returnval>"},
        {"urn:vim2", "alice", "wrong", "HTTP/1.1 500", "<InvalidLoginFault xmlns=\"urn:vim2\" xsi:type=\"InvalidLogin\">"},
        {"urn:vim2", "bob", "s3cret", "HTTP/1.1 500", "<faultstring>Login failure</faultstring>"},
        {"urn:vim25", "alice", "s3cret", "HTTP/1.1 200", "<LoginResponse xmlns=\"urn:vim25\"><returnval>"},
        {"urn:vim25", "alice", "", "HTTP/1.1 500", "<InvalidLoginFault xmlns=\"urn:vim25\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.answerNamespace) + " " + c.user + "/" + c.password);
        ViSimulator::Options options;
        options.user = "alice";
        options.password = "s3cret";
        options.answerNamespace = c.answerNamespace;
        ViSimulator sim(options);
        ASSERT_TRUE(sim.start()) << sim.error();
        std::string answer = post(sim.port(), envelope("urn:vim2", loginBody(c.user, c.password)));
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
        EXPECT_NE(answer.find(c.expect), std::string::npos) << answer;
    }
}

// A restart keeps the port and, with TLS, the certificate a client already trusts.
TEST(ViSimulator, RestartKeepsPortAndCertificate) {
    SKIP_WITHOUT_SIMULATOR();
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        ViSimulator::Options options;
        options.model = "esx";
        options.tls = tls;
        ViSimulator sim(options);
        ASSERT_TRUE(sim.start()) << sim.error();
        int port = sim.port();
        pid_t first = sim.pid();
        std::string cert = tls ? readFile(sim.certPath()) : "";
        if (!tls) {
            // Leave a connection behind in TIME_WAIT, as a client that was talking to it would.
            EXPECT_NE(post(port, envelope("urn:vim2", kRetrieveServiceContent)), "");
        }

        ASSERT_TRUE(sim.restart()) << sim.error();
        EXPECT_EQ(sim.port(), port);
        // A new pid, with the old one gone, shows that a new process took over the port.
        EXPECT_NE(sim.pid(), first);
        EXPECT_EQ(kill(first, 0), -1);
        if (tls) {
            EXPECT_EQ(readFile(sim.certPath()), cert);
            EXPECT_TRUE(portOpen(port));
        } else {
            std::string answer = post(port, envelope("urn:vim2", kRetrieveServiceContent));
            EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
        }
    }
}

// The machines a pool or host lists, each checked to name that pool or host back.
std::vector<std::string> machinesOf(DataSourceNode& node, ManagedObjectReference* owner, const char* backPath) {
    // Reads the owner's "vm" list, then fetches each machine's name and backPath property in one
    // call. A missing reply is reported and skipped, a missing name is recorded as "?", and names
    // come back in the order the owner lists them.
    std::vector<std::string> names;
    std::unique_ptr<anyType> copy(qdnWebServices::getObjectSingleProperty(node.port, node.propCollector, owner, "vm",
                                                                          qdnWebServices::PROPERTY_MOREF_ARRAY));
    auto* vms = copy != nullptr ? viCast<ArrayOfManagedObjectReference>(copy.get()) : nullptr;
    // When the list is null the loop runs over an empty temporary, which lives for the whole loop.
    for (ManagedObjectReference* vm : vms != nullptr ? *vms : ArrayOfManagedObjectReference()) {
        const char* paths[] = {"name", backPath};
        std::unique_ptr<ObjectContent_Array> reply(
            qdnWebServices::getObjectProperties(node.port, node.propCollector, vm, paths, 2));
        ObjectContent* content = reply != nullptr && !reply->empty() ? (*reply)[0] : nullptr;
        if (content == nullptr) {
            ADD_FAILURE() << "no properties of " << vm->value;
            continue;
        }
        auto* back = viCast<ManagedObjectReference>(qdnWebServices::getPropertyByName(content, backPath));
        EXPECT_TRUE(back != nullptr && strcmp(back->value, owner->value) == 0)
            << vm->value << " listed by " << owner->value << " names " << (back != nullptr ? back->value : "none");
        auto* name = static_cast<const char*>(qdnWebServices::getPropertyByName(content, "name"));
        names.push_back(name != nullptr ? name : "?");
    }
    return names;
}

// -spread-vms deals a cluster's machines, in name order, over the pools of its tree (the
// root first) and over its hosts in turn; without it they all stay in the root pool.
TEST(ViSimulator, SpreadsClusterMachinesOnRequestOnly) {
    SKIP_WITHOUT_SIMULATOR();
    qdnWebServices::initialize_Axis();
    axisclientlog::setPath("");
    struct Case {
        bool spread;
        std::vector<size_t> perPool;  // root pool, then its children in order
        std::vector<size_t> perHost;  // empty: the library's random placement, not checked
    };
    // With 2 hosts, 4 child pools and 10 machines: spreading gives 10 / 5 = 2 machines per pool
    // (root plus 4 children) and 10 / 2 = 5 per host; without it the root pool holds all 10.
    const Case cases[] = {
        {false, {10, 0, 0, 0, 0}, {}},
        {true, {2, 2, 2, 2, 2}, {5, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spread ? "spread" : "default");
        ViSimulator::Options options;
        options.clusterHosts = 2;
        options.standaloneHosts = 0;
        options.vms = 10;
        options.pools = 4;
        if (c.spread) options.extraArgs = {"-spread-vms"};
        ViSimulator sim(options);
        ASSERT_TRUE(sim.start()) << sim.error();
        const std::string address = sim.hostPort();
        DataSourceNode node;
        // These point into address and options, both of which outlive every use of node in this
        // iteration.
        node.host = address.c_str();
        node.userId = options.user.c_str();
        node.password = options.password.c_str();
        ASSERT_TRUE(qdnWebServices::connectToDataSource(&node));
        std::unique_ptr<PropertyFilterSpec_Array> spec(qdnWebServices::buildAllPropertySpec(node.serviceContent));
        std::unique_ptr<ObjectContent_Array> hosts(qdnWebServices::collectHostProperties(&node, spec.get()));
        ASSERT_TRUE(hosts != nullptr);
        // standaloneHosts is 0, so the two hosts are the cluster's.
        ASSERT_EQ(hosts->size(), 2);

        std::map<std::string, std::string> hostOf;  // machine name -> host
        std::vector<size_t> perHost;
        std::unique_ptr<anyType> cluster;
        for (ObjectContent* content : *hosts) {
            auto* host = viCast<ManagedObjectReference>(qdnWebServices::getPropertyByName(content, "summary.host"));
            ASSERT_NE(host, nullptr);
            const std::vector<std::string> machines = machinesOf(node, host, "runtime.host");
            for (const std::string& m : machines) hostOf[m] = host->value;
            perHost.push_back(machines.size());
            // Both hosts share one parent cluster, so keeping the last one read is enough; reset
            // frees the previous copy.
            cluster.reset(qdnWebServices::getObjectSingleProperty(node.port, node.propCollector, host, "parent",
                                                                  qdnWebServices::PROPERTY_MOREF));
        }
        if (!c.perHost.empty()) {
            EXPECT_EQ(perHost, c.perHost);
        }
        ASSERT_NE(cluster, nullptr);

        // The cluster's resourcePool is the root pool, and the root's resourcePool is the list of
        // its children.
        std::unique_ptr<anyType> root(qdnWebServices::getObjectSingleProperty(
            node.port, node.propCollector, viCast<ManagedObjectReference>(cluster.get()), "resourcePool",
            qdnWebServices::PROPERTY_MOREF));
        std::unique_ptr<anyType> children(qdnWebServices::getObjectSingleProperty(
            node.port, node.propCollector, viCast<ManagedObjectReference>(root.get()), "resourcePool",
            qdnWebServices::PROPERTY_MOREF_ARRAY));
        std::vector<ManagedObjectReference*> pools = {viCast<ManagedObjectReference>(root.get())};
        if (auto* list = children != nullptr ? viCast<ArrayOfManagedObjectReference>(children.get()) : nullptr)
            for (ManagedObjectReference* child : *list) pools.push_back(child);
        std::vector<size_t> perPool;
        for (ManagedObjectReference* pool : pools) {
            const std::vector<std::string> machines = machinesOf(node, pool, "resourcePool");
            perPool.push_back(machines.size());
            // Each pool's share lies on every host.
            if (c.spread && machines.size() == 2) {
                EXPECT_NE(hostOf[machines[0]], hostOf[machines[1]]);
            }
        }
        EXPECT_EQ(perPool, c.perPool);
        qdnWebServices::logoutFromDataSource(&node);
    }
}

// One event as a collector handed it out.
struct ReadEvent {
    int key;
    time_t created;
    std::string message;
};

// Every event that a collector beginning at that time hands out reading forward, page by
// page, in the order handed out; pageSizes (when given) gets the size of each page.
std::vector<ReadEvent> readForward(const ViSimulator& sim, time_t begin, std::vector<size_t>* pageSizes = nullptr) {
    // A 30 s transport timeout bounds each page read.
    ViApiStub stub(sim.url().c_str(), APTHTTP1_1, &qdnWebServices::derivedTypeMap);
    stub.setTransportTimeout(30);
    stub.setMaintainSession(true);
    ManagedObjectReference root("ServiceInstance", "ServiceInstance");
    std::unique_ptr<ServiceContent> content(stub.RetrieveServiceContent(&root));
    // Only the session cookie kept by setMaintainSession matters; the returned session object is
    // deleted at once.
    delete stub.Login(content->sessionManager, sim.options().user.c_str(), sim.options().password.c_str(), nullptr);
    // A client reads properties right after its login; the server fits the session then.
    const char* latest = "latestEvent";
    delete qdnWebServices::getObjectProperties(&stub, content->propertyCollector, content->eventManager, &latest, 1);
    EventFilterSpec filter;
    filter.time = new EventFilterSpecByTime;
    struct tm beginTime;
    // gmtime_r here and timegm below both work in UTC, so created is comparable with begin in
    // whole seconds.
    gmtime_r(&begin, &beginTime);
    filter.time->beginTime = beginTime;
    std::unique_ptr<ManagedObjectReference> collector(stub.CreateCollectorForEvents(content->eventManager, &filter));
    stub.RewindCollector(collector.get());
    std::vector<ReadEvent> events;
    for (;;) {
        // Up to 1,000 events per request; reading stops at the first empty or missing page.
        std::unique_ptr<Event_Array> page(stub.ReadNextEvents(collector.get(), 1000));
        if (!page || page->empty()) break;
        if (pageSizes) pageSizes->push_back(page->size());
        for (const Event* event : *page) {
            struct tm created = event->createdTime;
            events.push_back(
                {event->key, timegm(&created), event->fullFormattedMessage ? event->fullFormattedMessage : ""});
        }
    }
    stub.DestroyCollector(collector.get());
    stub.Logout(content->sessionManager);
    return events;
}

// The library keeps its last 1,000 events; the simulator keeps 20,000 as a server does, and
// its collectors read them forward from the filter's begin time, oldest first.
TEST(ViSimulator, KeepsAServersDepthOfEventsAndReadsThemForward) {
    SKIP_WITHOUT_SIMULATOR();
    const int kept = 20000;
    ViSimulator sim;
    ASSERT_TRUE(sim.start()) << sim.error();
    std::vector<std::string> messages;
    // If only the posted messages were kept, the newest 20,000 would run from "deep 500" to "deep
    // 20499"; "deep 600" lies inside that window with margin, and "deep 0" lies outside it.
    for (int i = 0; i < kept + 500; i++) messages.push_back("deep " + std::to_string(i));
    qdntest::EventPoster poster(sim.url());
    ASSERT_NO_THROW(poster.post(sim.options().user, sim.options().password, messages));

    const std::vector<ReadEvent> all = readForward(sim, 0);
    ASSERT_EQ(all.size(), static_cast<size_t>(kept));
    // Consecutive keys show the events come oldest first with none skipped.
    for (size_t i = 1; i < all.size(); i++) ASSERT_EQ(all[i].key, all[i - 1].key + 1) << "oldest first, none left out";
    // The newest 20,000 are kept.
    const auto holds = [&](const std::string& message) {
        return std::any_of(all.begin(), all.end(), [&](const ReadEvent& e) { return e.message == message; });
    };
    EXPECT_TRUE(holds("deep " + std::to_string(kept + 499)));
    EXPECT_TRUE(holds("deep 600"));
    EXPECT_FALSE(holds("deep 0"));

    // From a begin time on: nothing older, everything since.
    const ReadEvent& middle = all[kept / 2];
    const std::vector<ReadEvent> since = readForward(sim, middle.created);
    ASSERT_FALSE(since.empty());
    // LE rather than EQ, because the begin time has whole-second resolution and earlier events
    // created in the same second also qualify.
    EXPECT_LE(since.front().key, middle.key);
    EXPECT_GE(since.back().key, all.back().key);
    for (const ReadEvent& e : since) EXPECT_GE(e.created, middle.created);
    // A begin time an hour from now matches nothing.
    EXPECT_TRUE(readForward(sim, time(nullptr) + 3600).empty());
}

// With -max-page a page holds at most that many events, however many are asked, and the
// reading still hands out every event once.
TEST(ViSimulator, AnswersShortPagesOnRequest) {
    SKIP_WITHOUT_SIMULATOR();
    ViSimulator::Options options;
    // Up to 1,000 events are asked for per page, so a first page of exactly 60 shows the cap is
    // applied.
    options.extraArgs = {"-max-page", "60"};
    ViSimulator sim(options);
    ASSERT_TRUE(sim.start()) << sim.error();
    std::vector<std::string> messages;
    for (int i = 0; i < 150; i++) messages.push_back("short " + std::to_string(i));
    qdntest::EventPoster poster(sim.url());
    ASSERT_NO_THROW(poster.post(sim.options().user, sim.options().password, messages));

    std::vector<size_t> pageSizes;
    const std::vector<ReadEvent> all = readForward(sim, 0, &pageSizes);
    // GE, not EQ, leaves room for events the simulator records besides the 150 posted.
    ASSERT_GE(all.size(), 150u);
    for (size_t i = 1; i < all.size(); i++) ASSERT_EQ(all[i].key, all[i - 1].key + 1);
    ASSERT_FALSE(pageSizes.empty());
    for (size_t size : pageSizes) EXPECT_LE(size, 60u);
    EXPECT_EQ(pageSizes.front(), 60u);
}

TEST(ViSimulator, ReportsAStartFailure) {
    SKIP_WITHOUT_SIMULATOR();
    ViSimulator::Options options;
    // An unknown model makes the simulator exit before printing its URL, so launch takes the
    // end-of-file path; stop() has already reset pid_, so running() is false.
    options.model = "no-such-model";
    ViSimulator sim(options);
    EXPECT_FALSE(sim.start());
    EXPECT_NE(sim.error().find("exited before printing"), std::string::npos) << sim.error();
    EXPECT_FALSE(sim.running());
}

}  // namespace
