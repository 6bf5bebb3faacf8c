// Launcher for the VI simulator (tools/visim), the real SOAP peer of the tests.
//
// start() spawns the binary on 127.0.0.1 with a free port and waits, bounded,
// for the one line it prints once listening; stop() and the destructor end it by
// its pid (SIGTERM, SIGKILL after a bounded wait). The child also exits when the
// launcher's end of its standard input closes, so a crashed test leaves no
// server behind. restart() brings it back on the same port and, with TLS, with
// the same certificate, so a client keeps its address and trust file.
//
// The waits here are real, short and bounded: they wait for another process,
// so the replaceable sleep of zrl (which tests may stub out) is not used.
// One thread drives an instance.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qdntest {

class ViSimulator {
public:
    struct Options {
        std::string model = "vc";  // "vc" (VirtualCenter) or "esx" (single ESX host)
        int datacenters = 1;       // the sizes below apply to "vc" only, except vms and datastores
        int clusters = 1;          // per datacenter
        int clusterHosts = 3;      // per cluster
        int standaloneHosts = 1;   // per datacenter
        int vms = 2;               // per standalone host and per cluster root pool; on the esx host
        int pools = 0;             // child resource pools per cluster; they hold no VMs (see "-spread-vms")
        int datastores = 1;
        std::string user = "qdnuser";
        std::string password = "qdnpass";
        bool tls = false;
        std::string certPath;  // with tls: where the PEM certificate goes; empty: a private temp dir
        // The provider speaks the first VI API revision, so answers carry its namespace
        // unless a test asks for the library's own ("urn:vim25").
        std::string answerNamespace = "urn:vim2";
        // Flags of the simulator's extensions (tools/visim/*.go beside main.go), e.g. "-pool-tree".
        std::vector<std::string> extraArgs;
        int startTimeoutMs = 20000;
        int stopTimeoutMs = 5000;
    };

    ViSimulator();
    explicit ViSimulator(Options options);
    ~ViSimulator();
    ViSimulator(const ViSimulator&) = delete;
    ViSimulator& operator=(const ViSimulator&) = delete;

    // Path of the simulator binary: the build's QDN_VISIM_PATH, else the environment's.
    static std::string binaryPath();
    // True when the binary exists and is executable; tests skip otherwise.
    static bool available();

    // Starts on a free port. False with error() set when it could not.
    bool start();
    // Ends the process by its pid; harmless when not running.
    void stop();
    // Stops and starts again on the same port (and certificate). False with error()
    // set when the port could not be taken again.
    bool restart();

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& error() const { return error_; }
    const Options& options() const { return options_; }

    const std::string& url() const { return url_; }  // e.g. "http://127.0.0.1:40123/sdk"
    std::string host() const { return "127.0.0.1"; }
    int port() const { return port_; }
    std::string hostPort() const;                                 // "127.0.0.1:40123"
    const std::string& certPath() const { return certPath_; }    // empty without tls

private:
    bool launch(const std::string& listen, bool reuseCert);
    bool fail(std::string message);
    void closeFds();
    void removeTempDir();

    Options options_;
    pid_t pid_ = -1;
    int stdinFd_ = -1;   // write end of the child's standard input; closing it ends the child
    int stdoutFd_ = -1;  // read end of the child's standard output
    int port_ = 0;
    std::string url_;
    std::string certPath_;
    std::string keyPath_;
    std::string tempDir_;  // made by us for the certificate, removed by us
    std::string error_;
};

}  // namespace qdntest
