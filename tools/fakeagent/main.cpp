// fakeagent: plays the monitoring agent for a provider by hand or from a script. The options
// are steps, run in the order given, after which the program waits for the provider to go.
// It prints every line the provider sends, data answers as tables, and exits 0 when every
// line was one of the provider's message forms and every awaited answer came.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "tools/fakeagent/FakeAgent.h"

using qdntest::AgentMessage;
using qdntest::FakeAgent;

namespace {

// Printed to stdout for --help and to stderr after a usage error.
const char usageText[] =
    "usage: fakeagent [--listen 127.0.0.1:PORT | --port PORT] [--print-port-file FILE]\n"
    "                 [--timeout SECONDS] STEP...\n"
    "steps, run in order:\n"
    "  --wait-registration         accept the provider and read its registration (implied by\n"
    "                              the first step that needs the connection)\n"
    "  --start GROUP               start a request series for GROUP; later --request GROUP\n"
    "                              steps belong to it\n"
    "  --info NAME=VALUE           add a name/value pair to the preceding --start\n"
    "  --demand GROUP              --start GROUP with _REQ_TYPE=DEMAND\n"
    "  --stop GROUP                stop GROUP's series\n"
    "  --request GROUP[@SUBNODE]   send a data request and print its answer as a table\n"
    "  --subnode KEY               give the preceding --request a subnode\n"
    "  --task COMMAND              send a take-action task request\n"
    "  --await-task                wait for a task result and print it\n"
    "  --events N                  wait for N events and print them\n"
    "  --collect SECONDS           print whatever arrives during SECONDS\n"
    "  --raw TEXT                  send TEXT as it is (\\n and \\\\ are turned into bytes)\n"
    "  --shutdown                  send a shutdown request\n"
    "  --close                     close the connection\n"
    "  --expect-eof                wait until the provider closes the connection\n"
    "exit status: 0 all well, 1 a malformed line or a missing answer, 2 a usage or socket error\n";

// One command-line step: option and value come from the command line, subnode is set by a
// following --subnode, and info is set by --demand and following --info options.
struct Step {
    std::string option;
    std::string value;
    std::string subnode;
    std::vector<std::pair<std::string, std::string>> info;
};

// Runs the steps in order over one FakeAgent. counter_ numbers series, requests and tasks alike,
// so every id is unique within one run. malformed_ stays set once any malformed line has been
// printed.
class Driver {
public:
    Driver(FakeAgent& agent, int timeoutMs) : agent_(agent), timeoutMs_(timeoutMs) {}

    // The first failing step ends the run with status 1 and prints the agent's last error;
    // otherwise the status is 1 only if a malformed line was seen.
    int run(const std::vector<Step>& steps) {
        for (const Step& step : steps) {
            if (!runStep(step)) {
                std::cerr << "fakeagent: " << step.option << " " << step.value << ": " << agent_.lastError() << "\n";
                return 1;
            }
        }
        return malformed_ ? 1 : 0;
    }

private:
    // Connects lazily: the first step that needs the provider accepts it, reads its first line,
    // prints it, and fails unless that line is the registration. After --close, the next such step
    // waits for a new connection.
    bool connect() {
        if (agent_.connected()) return true;
        if (!agent_.accept(timeoutMs_)) return false;
        AgentMessage registration;
        if (!agent_.readMessage(registration, timeoutMs_)) return false;
        print(registration);
        return registration.kind == AgentMessage::Registration;
    }

    bool runStep(const Step& s) {
        const std::string& o = s.option;
        // Handled before connect(), so closing never waits for a provider.
        if (o == "--close") {
            agent_.closeConnection();
            return true;
        }
        if (!connect()) return false;
        if (o == "--wait-registration") return true;
        if (o == "--start" || o == "--demand") {
            // A new --start for the same group replaces its series id, so later requests refer to
            // the newest series: --start A gives S1, and a following --request A is sent as id 2
            // with requestStartedID S1.
            std::string series = "S" + std::to_string(++counter_);
            series_[s.value] = series;
            return agent_.sendStartRequest(series, s.value, s.info);
        }
        // For a group that was never started, operator[] yields an empty id, which stopRequestLine
        // still writes as requestStartedID="".
        if (o == "--stop") return agent_.sendStopRequest(series_[s.value], s.value);
        if (o == "--request") {
            std::string id = std::to_string(++counter_);
            std::string group = s.value, subnode = s.subnode;
            // GROUP@SUBNODE is split only when no --subnode was given; "DISK@sda" becomes group
            // DISK and subnode sda. With --subnode, the '@' stays part of the group name.
            size_t at = group.find('@');
            if (at != std::string::npos && subnode.empty()) {
                subnode = group.substr(at + 1);
                group.erase(at);
            }
            auto series = series_.find(group);
            std::string seriesId = series == series_.end() ? std::string() : series->second;
            if (!agent_.sendDataRequest(id, group, subnode, seriesId)) return false;
            // Every message that arrives meanwhile, events for example, is printed. The step ends
            // at the answer or error whose id matches.
            return awaitMessage([&](const AgentMessage& m) {
                return (m.kind == AgentMessage::DataAnswer || m.kind == AgentMessage::DataError) && m.id == id;
            });
        }
        // Sends only; the result is picked up by a later --await-task.
        if (o == "--task") return agent_.sendTaskRequest("T" + std::to_string(++counter_), s.value);
        if (o == "--await-task")
            return awaitMessage([](const AgentMessage& m) { return m.kind == AgentMessage::TaskResult; });
        if (o == "--events") {
            // A count that is not a number gives 0, and then nothing is awaited.
            for (int n = atoi(s.value.c_str()); n > 0; --n)
                if (!awaitMessage([](const AgentMessage& m) { return m.kind == AgentMessage::Event; })) return false;
            return true;
        }
        if (o == "--collect") {
            // Each read gets the whole window again, so collecting ends after a silence of that
            // length, or at the end of the connection, not after SECONDS in total. The step always
            // succeeds.
            int ms = atoi(s.value.c_str()) * 1000;
            AgentMessage m;
            while (agent_.readMessage(m, ms)) print(m);
            return true;
        }
        if (o == "--raw") return agent_.sendRaw(unescape(s.value));
        if (o == "--shutdown") return agent_.sendShutdown();
        // Succeeds only if the reads stopped because the provider closed the connection, not
        // because of a time-out.
        if (o == "--expect-eof") {
            std::string line;
            while (agent_.readLine(line, timeoutMs_)) print(qdntest::parseAgentMessage(line));
            return agent_.eof();
        }
        return false;
    }

    // Prints every message until one satisfies the predicate.
    template <typename Predicate>
    bool awaitMessage(Predicate done) {
        AgentMessage m;
        while (agent_.readMessage(m, timeoutMs_)) {
            print(m);
            if (done(m)) return true;
        }
        return false;
    }

    void print(const AgentMessage& m) {
        switch (m.kind) {
        case AgentMessage::Malformed:
            // This flag alone makes an otherwise successful run exit 1.
            malformed_ = true;
            std::cout << "MALFORMED (" << m.error << "): " << m.raw << "\n";
            break;
        case AgentMessage::Registration:
            std::cout << "registration, protocol version " << m.protocolVersion << ", " << m.groups.size()
                      << " groups:\n";
            for (const auto& g : m.groups) std::cout << "  " << g.first << " (version " << g.second << ")\n";
            break;
        case AgentMessage::DataAnswer:
            std::cout << "data answer id=" << m.id << " group=" << m.group << ", " << m.rows.size() << " rows\n";
            printTable(m.rows);
            break;
        case AgentMessage::DataError:
            std::cout << "data error id=" << m.id << " group=" << m.group << " rc=" << m.rc << "\n";
            break;
        case AgentMessage::Event:
            // The subnode is shown only when the event carried one.
            std::cout << "event group=" << m.group << (m.subnode ? " subnode=" + *m.subnode : std::string()) << "\n";
            printTable(m.rows);
            break;
        case AgentMessage::EventError:
            std::cout << "event error group=" << m.group << (m.subnode ? " subnode=" + *m.subnode : std::string())
                      << " rc=" << m.rc << "\n";
            break;
        case AgentMessage::TaskResult:
            std::cout << "task result id=" << m.id << " rc=" << m.rc << "\n";
            break;
        }
        std::cout.flush();
    }

    // Columns padded to their widest value; control characters are shown escaped so that a
    // value cannot break the table.
    static void printTable(const std::vector<std::vector<std::string>>& rows) {
        std::vector<std::vector<std::string>> shown;
        std::vector<size_t> width;
        for (const auto& row : rows) {
            shown.emplace_back();
            for (size_t i = 0; i < row.size(); ++i) {
                std::string cell = visible(row[i]);
                if (width.size() <= i) width.push_back(0);
                width[i] = std::max(width[i], cell.size());
                shown.back().push_back(std::move(cell));
            }
        }
        for (const auto& row : shown) {
            std::cout << " ";
            for (size_t i = 0; i < row.size(); ++i)
                std::cout << " | " << row[i] << std::string(width[i] - row[i].size(), ' ');
            std::cout << " |\n";
        }
    }

    // Line feed and carriage return become \n and \r, other control characters and DEL become
    // \xNN. Bytes from 0x80 up pass unchanged, and widths count bytes.
    static std::string visible(const std::string& text) {
        std::string out;
        for (unsigned char c : text) {
            if (c == '\n') out += "\\n";
            else if (c == '\r') out += "\\r";
            else if (c < 0x20 || c == 0x7F) {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else out += static_cast<char>(c);
        }
        return out;
    }

    static std::string unescape(const std::string& text) {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == '\\')) {
                out += text[i + 1] == 'n' ? '\n' : '\\';
                ++i;
            } else {
                out += text[i];
            }
        }
        return out;
    }

    FakeAgent& agent_;
    int timeoutMs_;
    int counter_ = 0;
    bool malformed_ = false;
    std::map<std::string, std::string> series_;  // group to its current series id
};

int usage(const char* problem) {
    if (problem) std::cerr << "fakeagent: " << problem << "\n";
    std::cerr << usageText;
    return 2;
}

// The whole text must be a number from 0 to 65535; empty text or anything after the digits is
// rejected. 0 means a free port.
bool parsePort(const std::string& text, int& port) {
    char* end = nullptr;
    long value = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 0 || value > 65535) return false;
    port = static_cast<int>(value);
    return true;
}

}  // namespace

// All options are parsed into steps before the socket is opened, so a usage error exits 2 without
// ever listening.
int main(int argc, char** argv) {
    int port = 0;
    int timeoutMs = 30000;
    std::string portFile;
    std::vector<Step> steps;
    static const char* const withValue[] = {"--start", "--demand", "--stop", "--request", "--task",
                                            "--events", "--collect", "--raw"};
    static const char* const withoutValue[] = {"--wait-registration", "--await-task", "--shutdown", "--close",
                                               "--expect-eof"};
    for (int i = 1; i < argc; ++i) {
        std::string o = argv[i];
        bool hasValue = i + 1 < argc;
        if (o == "--help" || o == "-h") {
            std::cout << usageText;
            return 0;
        }
        // These options change a setting or the preceding step instead of adding a step of their
        // own.
        if (o == "--listen" || o == "--port" || o == "--print-port-file" || o == "--timeout" || o == "--info" ||
            o == "--subnode") {
            if (!hasValue) return usage(("missing value after " + o).c_str());
            std::string v = argv[++i];
            if (o == "--listen") {
                size_t colon = v.rfind(':');
                std::string host = colon == std::string::npos ? v : v.substr(0, colon);
                if (host != "127.0.0.1" && host != "localhost") return usage("only 127.0.0.1 can be listened on");
                if (colon != std::string::npos && !parsePort(v.substr(colon + 1), port)) return usage("bad port");
            } else if (o == "--port") {
                if (!parsePort(v, port)) return usage("bad port");
            } else if (o == "--print-port-file") {
                portFile = v;
            } else if (o == "--timeout") {
                // Whole seconds only: "1.5" gives 1 second, and text that is not a number gives 0,
                // which is rejected.
                timeoutMs = atoi(v.c_str()) * 1000;
                if (timeoutMs <= 0) return usage("bad time-out");
            } else if (o == "--info") {
                // Splits at the first '=', so the value may itself contain '=': "a=b=c" gives name
                // a and value "b=c".
                size_t eq = v.find('=');
                if (steps.empty() || (steps.back().option != "--start" && steps.back().option != "--demand") ||
                    eq == std::string::npos)
                    return usage("--info NAME=VALUE must follow --start");
                steps.back().info.emplace_back(v.substr(0, eq), v.substr(eq + 1));
            } else {
                if (steps.empty() || steps.back().option != "--request") return usage("--subnode must follow --request");
                steps.back().subnode = v;
            }
            continue;
        }
        bool known = false;
        for (const char* name : withValue) {
            if (o == name) {
                if (!hasValue) return usage(("missing value after " + o).c_str());
                steps.push_back(Step{o, argv[++i], "", {}});
                // The demand pair comes before any --info pairs that follow.
                if (o == "--demand") steps.back().info.emplace_back("_REQ_TYPE", "DEMAND");
                known = true;
            }
        }
        for (const char* name : withoutValue) {
            if (o == name) {
                steps.push_back(Step{o, "", "", {}});
                known = true;
            }
        }
        if (!known) return usage(("unknown option " + o).c_str());
    }

    // Port 0 unless --listen or --port gave one, and then a free port is chosen.
    FakeAgent agent(port);
    if (!agent.listening()) {
        std::cerr << "fakeagent: " << agent.lastError() << "\n";
        return 2;
    }
    // Written to stderr so that stdout carries only what the provider sent.
    std::cerr << "fakeagent: listening on 127.0.0.1:" << agent.port() << "\n";
    if (!portFile.empty()) {
        // Written under another name and renamed, so that a script never reads half a number.
        std::string temporary = portFile + ".tmp";
        FILE* f = fopen(temporary.c_str(), "w");
        if (!f || fprintf(f, "%d\n", agent.port()) < 0 || fclose(f) != 0 || rename(temporary.c_str(), portFile.c_str()) != 0) {
            std::cerr << "fakeagent: cannot write the port file\n";
            return 2;
        }
    }
    Driver driver(agent, timeoutMs);
    // The driver's result (0 or 1) becomes the exit status.
    return driver.run(steps);
}
