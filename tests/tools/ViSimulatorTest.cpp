// Smoke test of the VI simulator and its launcher: both models come up over http
// and https, answer SOAP on /sdk with the configured namespace and credentials,
// come back on the same port after a restart, and are gone after stop().
#include "tests/support/ViSimulator.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

using qdntest::ViSimulator;

#define SKIP_WITHOUT_SIMULATOR()                                                          \
    do {                                                                                  \
        if (!ViSimulator::available())                                                    \
            GTEST_SKIP() << "VI simulator not built: " << ViSimulator::binaryPath();     \
    } while (0)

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
    return "<Login><_this type=\"SessionManager\">SessionManager</_this><userName>" + user +
           "</userName><password>" + password + "</password></Login>";
}

// One SOAP call over plain http on a fresh connection; the whole answer, or "" on failure.
std::string post(int port, const std::string& soap) {
    int fd = connectLoopback(port);
    if (fd < 0) return "";
    std::string request = "POST /sdk HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: text/xml; charset=utf-8\r\nSOAPAction: \"urn:vim2/2.0\"\r\n"
                          "Content-Length: " + std::to_string(soap.size()) +
                          "\r\nConnection: close\r\n\r\n" + soap;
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
        EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u) << sim.certPath();
        EXPECT_NE(pem.find("-----END CERTIFICATE-----"), std::string::npos);
    } else {
        EXPECT_TRUE(sim.certPath().empty());
        std::string answer = post(sim.port(), envelope("urn:vim2", kRetrieveServiceContent));
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
        EXPECT_NE(answer.find("<RetrieveServiceContentResponse xmlns=\"urn:vim2\">"), std::string::npos) << answer;
        EXPECT_NE(answer.find(std::string("<apiType>") + c.apiType + "</apiType>"), std::string::npos);
    }

    pid_t pid = sim.pid();
    int port = sim.port();
    sim.stop();
    EXPECT_FALSE(sim.running());
    expectGone(pid, port);
}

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

TEST(ViSimulator, ReportsAStartFailure) {
    SKIP_WITHOUT_SIMULATOR();
    ViSimulator::Options options;
    options.model = "no-such-model";
    ViSimulator sim(options);
    EXPECT_FALSE(sim.start());
    EXPECT_NE(sim.error().find("exited before printing"), std::string::npos) << sim.error();
    EXPECT_FALSE(sim.running());
}

}  // namespace
