// Rows per second through the agent link's answer path (cp_SetAttributeValues and
// cp_SendData) to a loopback reader, beside the same bytes written by a plain send loop, so
// that the cost the link adds over the socket itself is visible. Prints the ratio at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agentlink/rqli.h"
#include "tools/fakeagent/FakeAgent.h"

using qdntest::FakeAgent;

namespace {

// The name also serves as the group's registration handle, so the link finds the group "Server" by
// this very pointer.
const char* const serverGroup = "Server";
const int columns = 12;
// Requests sent at once. A new batch goes out only when every request of the previous one has been
// answered.
const int requestBatch = 64;

// Values run "value-100000", "value-107919", and so on. None holds a character that
// substituteEntries escapes, so answerLine's plain text matches the link's bytes.
std::vector<std::string> rowValues() {
    std::vector<std::string> values;
    for (int i = 0; i < columns; ++i) values.push_back("value-" + std::to_string(100000 + i * 7919));
    return values;
}

// The exact line that the link writes for an answer of the given rows.
std::string answerLine(const std::string& id, int rows) {
    std::string row = "<in><al>";
    for (const auto& v : rowValues()) row += "<a v=\"" + v + "\"/>";
    row += "</al></in>";
    std::string line = "<dataResponse id=\"" + id + "\"><attrGroup name=\"Server\">";
    for (int i = 0; i < rows; ++i) line += row;
    return line + "</attrGroup></dataResponse>\n";
}

// Reads and drops everything the peer writes, on a thread of its own.
class Drain {
public:
    // The thread reads until agent.readLine returns false. Each user closes its end inside the
    // Drain's block, before ~Drain joins the thread.
    explicit Drain(FakeAgent& agent) : thread_([&agent] {
        std::string line;
        while (agent.readLine(line, 60000)) {
        }
    }) {}
    ~Drain() { thread_.join(); }

private:
    std::thread thread_;
};

void BM_LinkAnswer(benchmark::State& state) {
    int rows = static_cast<int>(state.range(0));
    FakeAgent agent;
    cp_setPort(agent.port());
    // Both the link's connect and the fake agent's accept must succeed; otherwise the run is
    // marked skipped instead of timed.
    if (cp_OpenConnection() != CP_OK || !agent.accept()) {
        state.SkipWithError("no link");
        return;
    }
    // Registration is done and its message consumed before timing starts, so the drain thread sees
    // only answers.
    cp_RegisterAttrGroup(serverGroup, 1, serverGroup);
    cp_RegistrationComplete();
    qdntest::AgentMessage registration;
    agent.readRegistration(registration);
    std::vector<std::string> values = rowValues();
    std::vector<const char*> row;
    for (const auto& v : values) row.push_back(v.c_str());
    {
        Drain drain(agent);
        int sent = 0, served = 0;
        for (auto _ : state) {
            // True at the start (0 == 0) and after every 64th iteration. The ids run 100000,
            // 100001, and so on, because sent grows with each line.
            if (served == sent) {
                // Requests go out in batches, so the loop measures the answers, not round trips.
                std::string batch;
                for (int i = 0; i < requestBatch; ++i)
                    batch += FakeAgent::dataRequestLine(std::to_string(100000 + sent++), "Server") + "\n";
                agent.sendRaw(batch);
            }
            CPRequest* request = nullptr;
            cp_WaitForRequest(&request);
            ++served;
            // Each call adds one row to the group's response buffer. cp_SendData then closes the
            // answer, writes it and removes the pending id, all before the record holding the id
            // is freed.
            for (int i = 0; i < rows; ++i) cp_SetAttributeValues(row.data(), columns, request->id);
            cp_SendData(request->id);
            cp_FreeRequest(request);
        }
        cp_CloseConnection();
    }
    // Counted against real time. For example, 10 rows per answer over 5000 iterations in one
    // second gives 50000 rows/s.
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * rows,
                                                  benchmark::Counter::kIsRate);
    // The length comes from id "100000". The real ids stay six digits long while fewer than 900000
    // requests are sent, so each answer has this size.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(answerLine("100000", rows).size()));
}

void BM_PlainSend(benchmark::State& state) {
    int rows = static_cast<int>(state.range(0));
    FakeAgent agent;
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(agent.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !agent.accept()) {
        state.SkipWithError("no connection");
        close(sock);
        return;
    }
    // Every iteration sends this same line: the bytes of one link answer with this row count.
    std::string line = answerLine("100000", rows);
    {
        Drain drain(agent);
        for (auto _ : state) {
            size_t done = 0;
            while (done < line.size()) {
                // Partial sends are resumed from done. With MSG_NOSIGNAL a closed peer gives an
                // error return instead of SIGPIPE, and n <= 0 ends the iteration early.
                ssize_t n = send(sock, line.data() + done, line.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
        }
        close(sock);
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * rows,
                                                  benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}

// UseRealTime adds "/real_time" to each run's name, and main looks the runs up by that name.
BENCHMARK(BM_LinkAnswer)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();
BENCHMARK(BM_PlainSend)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

// Keeps the rows/s of each run so that main can print link against plain per row count.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keeps each run's rows/s under its full benchmark name, then lets the console reporter print
    // the runs as usual.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            auto counter = run.counters.find("rows/s");
            if (counter != run.counters.end()) rates[run.benchmark_name()] = counter->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A row count is skipped when either run is missing or the plain rate is not positive, which
    // also keeps the division from being by zero.
    for (const char* rows : {"1", "10", "100"}) {
        std::string suffix = std::string("/") + rows + "/real_time";
        auto link = reporter.rates.find("BM_LinkAnswer" + suffix);
        auto plain = reporter.rates.find("BM_PlainSend" + suffix);
        if (link == reporter.rates.end() || plain == reporter.rates.end() || plain->second <= 0) continue;
        printf("rows per answer %3s: link %.0f rows/s, plain send %.0f rows/s, link/plain %.2f\n", rows,
               link->second, plain->second, link->second / plain->second);
    }
    benchmark::Shutdown();
    return 0;
}
