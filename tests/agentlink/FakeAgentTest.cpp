// The fake agent's own checks, which the agent-link tests rely on: its reader must reject
// what is not exactly a message form and decode what is; and its program must drive a real
// provider link from the command line as a demo script would.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "agentlink/rqli.h"
#include "tools/fakeagent/AgentMessage.h"
#include "zrl/zrl.h"

// Declared here so posix_spawn below can pass the test's own environment on to the child.
extern char** environ;

using qdntest::AgentMessage;
using qdntest::parseAgentMessage;

namespace {

// Every line is parsed and its kind compared; on a mismatch, the parser's error text is printed.
// The rejected forms are a doubled space, a trailing space, a non-numeric rc, a raw '<' or '&' in
// an attribute, an unknown entity, a raw carriage return, an event without <in><al>, missing
// closing tags and a space before '>'.
TEST(FakeAgentReader, AcceptsExactlyTheMessageForms) {
    struct Case {
        const char* line;
        AgentMessage::Kind kind;
    } cases[] = {
        {"<rqliRegister ver=\"3\"><attrGroupList></attrGroupList></rqliRegister>", AgentMessage::Registration},
        {"<dataResponse id=\"7\"><attrGroup name=\"Server\"></attrGroup></dataResponse>", AgentMessage::DataAnswer},
        {"<dataResponse id=\"7\"><attrGroup name=\"S\"><in><al><a v=\"\"/></al></in></attrGroup></dataResponse>",
         AgentMessage::DataAnswer},
        {"<dataResponse id=\"7\"><attrGroup name=\"S\"><error rc=\"-3\"/></attrGroup></dataResponse>",
         AgentMessage::DataError},
        {"<pureEvent><attrGroup name=\"E\"><in><al></al></in></attrGroup></pureEvent>", AgentMessage::Event},
        {"<pureEvent subnode=\"s\"><attrGroup name=\"E\"><error rc=\"1\"/></attrGroup></pureEvent>",
         AgentMessage::EventError},
        {"<taskResponse id=\"T\" rc=\"0\"/>", AgentMessage::TaskResult},
        // Not quite.
        {"<taskResponse id=\"T\"  rc=\"0\"/>", AgentMessage::Malformed},
        {"<taskResponse id=\"T\" rc=\"0\"/> ", AgentMessage::Malformed},
        {"<taskResponse id=\"T\" rc=\"x\"/>", AgentMessage::Malformed},
        {"<taskResponse id=\"a<b\" rc=\"0\"/>", AgentMessage::Malformed},
        {"<taskResponse id=\"a&b\" rc=\"0\"/>", AgentMessage::Malformed},
        {"<taskResponse id=\"a&bogus;\" rc=\"0\"/>", AgentMessage::Malformed},
        {"<taskResponse id=\"a\rb\" rc=\"0\"/>", AgentMessage::Malformed},
        {"<pureEvent><attrGroup name=\"E\"></attrGroup></pureEvent>", AgentMessage::Malformed},
        {"<dataResponse id=\"7\"><attrGroup name=\"S\"><in><al></al></in>", AgentMessage::Malformed},
        {"<pureEvent ><attrGroup name=\"E\"><in><al></al></in></attrGroup></pureEvent>", AgentMessage::Malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parseAgentMessage(c.line).kind, c.kind) << parseAgentMessage(c.line).error;
    }
}

TEST(FakeAgentReader, DecodesReferencesInEveryAttribute) {
    // Standard XML references must be decoded in the subnode, the group name and the values: &#10;
    // is a newline, &lt;/&gt; are angle brackets, and &#x41; is 'A'.
    AgentMessage m = parseAgentMessage(
        "<pureEvent subnode=\"a&#10;b\"><attrGroup name=\"&lt;G&gt;\"><in><al><a v=\"&amp;&quot;&apos;&#13;&#x41;\"/>"
        "</al></in></attrGroup></pureEvent>");
    ASSERT_EQ(m.kind, AgentMessage::Event) << m.error;
    EXPECT_EQ(*m.subnode, "a\nb");
    EXPECT_EQ(m.group, "<G>");
    // The first value of the first row.
    EXPECT_EQ(m.rows.at(0).at(0), "&\"'\rA");
}

// While the file does not exist yet, this yields an empty string, which atoi below turns into 0.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

#ifdef QDN_FAKEAGENT_PATH
TEST(FakeAgentProgram, DrivesALinkFromTheCommandLine) {
    // The program runs as a child in a fresh temporary directory. Port 0 lets the system choose a
    // free port, and the program reports it through the port file.
    char directory[] = "/tmp/fakeagentXXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    std::string portFile = std::string(directory) + "/port";
    std::string output = std::string(directory) + "/out";
    const char* argv[] = {QDN_FAKEAGENT_PATH, "--listen", "127.0.0.1:0", "--print-port-file", portFile.c_str(),
                          "--timeout", "10", "--wait-registration", "--request", "Server@inst-esx1",
                          "--task", "QDNVISHUTDOWN", "--await-task", "--shutdown", "--expect-eof", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output (descriptor 1) goes to the output file, created or truncated
    // with mode 0600.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // A failed assertion must not leave the program running.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            // WNOHANG returning 0 means the child is still running; only then is it sent SIGTERM
            // and waited for.
            if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper{pid};

    int port = 0;
    // At most 500 polls 10 ms apart, about five seconds, before the test gives up on the port.
    for (int i = 0; i < 500 && port == 0; ++i) {  // the program writes the file once it listens
        port = atoi(readFile(portFile).c_str());
        if (port == 0) OSV1_MilliSleep(10);
    }
    ASSERT_NE(port, 0);
    cp_setPort(port);
    // From here on, the test acts as the provider side through the rqli calls, connecting to the
    // port the program chose.
    ASSERT_EQ(cp_OpenConnection(), CP_OK);
    const char* const server = "Server";
    ASSERT_EQ(cp_RegisterAttrGroup(server, 1, server), CP_OK);
    ASSERT_EQ(cp_RegistrationComplete(), CP_OK);
    // Requests are answered until shutdown: a data request gets one row, a task gets rc 0, and
    // other kinds are only freed.
    for (bool done = false; !done;) {
        CPRequest* r = nullptr;
        cp_WaitForRequest(&r);
        if (r->type == DATA_REQUEST) {
            // The second value is the request's subnode, so the printed table shows "inst-esx1",
            // taken from the --request argument.
            const char* row[] = {"esx1.example", r->subnode, "a|b"};
            cp_SetAttributeValues(row, 3, r->id);
            cp_SendData(r->id);
        } else if (r->type == TASK_REQUEST) {
            cp_SendTaskRC(0, r->id);
        } else if (r->type == SHUTDOWN_REQUEST) {
            done = true;
        }
        cp_FreeRequest(r);
    }
    cp_CloseConnection();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The child has already been reaped, so clearing pid stops the reaper's destructor from acting
    // on it.
    reaper.pid = 0;
    std::string printed = readFile(output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << printed;
    EXPECT_NE(printed.find("Server (version 1)"), std::string::npos) << printed;
    EXPECT_NE(printed.find("| esx1.example | inst-esx1 | a|b |"), std::string::npos) << printed;
    EXPECT_NE(printed.find("task result id=T2 rc=0"), std::string::npos) << printed;
    remove(portFile.c_str());
    remove(output.c_str());
    rmdir(directory);
}
#endif

}  // namespace
