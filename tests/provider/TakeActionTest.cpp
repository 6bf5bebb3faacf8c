// Take action through the real agent link, the parsing, the take-action thread and the power
// action, against the fake agent and the fake VI transport: how a command is split, which
// tasks are refused, that every task is answered exactly once with the right code, and the
// block each task leaves in its log file.
#include <regex>

#include "zrl/zrl.h"

#include "provider/TaskLog.h"
#include "tests/provider/ProviderTestSupport.h"
#include "tests/provider/TakeActionTestSupport.h"

namespace {

using namespace takeactiontest;

// Leading blanks are skipped, and the task word and the server each end at the next blank.
// Everything after the one blank that follows the server is the machine name, kept as it is:
// "PowerOn esx7  web " gives " web ". Quotes do not group words here, so "\"esx 7\"" is split at
// its blank into "\"esx" and "7\" x"; quotes are stripped in a separate step.
TEST(TakeActionParsing, SplitsTheCommandAtBlanks) {
    struct Case {
        const char* command;
        const char* task;
        const char* server;
        const char* vm;
    } cases[] = {
        {"PowerOn esx7 web", "PowerOn", "esx7", "web"},
        {"PowerOn esx7 my vm", "PowerOn", "esx7", "my vm"},
        {"   PowerOff    esx7 web", "PowerOff", "esx7", "web"},
        {"PowerOn esx7  web ", "PowerOn", "esx7", " web "},  // only the one blank after the server goes
        {"PowerOn esx7 ", "PowerOn", "esx7", ""},
        {"PowerOn esx7", "PowerOn", "esx7", ""},
        {"PowerOn    ", "PowerOn", "", ""},
        {"   ", "", "", ""},
        {"", "", "", ""},
        {"\"PowerOn\" \"esx 7\" x", "\"PowerOn\"", "\"esx", "7\" x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const TaskCommand parts = splitTaskCommand(c.command);
        EXPECT_EQ(parts.task, c.task);
        EXPECT_EQ(parts.server, c.server);
        EXPECT_EQ(parts.vmName, c.vm);
    }
    // A null command is accepted and gives three empty parts rather than failing.
    const TaskCommand none = splitTaskCommand(nullptr);
    EXPECT_TRUE(none.task.empty() && none.server.empty() && none.vmName.empty());
}

// At most one quote is removed at each end, and each end is handled on its own. So "\"web" and
// "web\"" both give "web", and "\"\"web\"\"" keeps its inner pair. A quote inside the text stays,
// and a lone "\"" becomes empty.
TEST(TakeActionParsing, StripsOneEnclosingQuoteAtEachEnd) {
    struct Case {
        const char* text;
        const char* stripped;
    } cases[] = {
        {"\"web\"", "web"}, {"\"web", "web"},        {"web\"", "web"},     {"\"\"web\"\"", "\"web\""},
        {"we\"b", "we\"b"}, {"\"", ""},              {"\"\"", ""},         {"", ""},
        {"web", "web"},     {"\"my vm\"", "my vm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // stripEnclosingChar takes a non-const char*, so it is given a writable copy rather than
        // the literal; its returned pointer is what is compared.
        std::string text = c.text;
        EXPECT_STREQ(stripEnclosingChar(text.data(), '"'), c.stripped);
    }
    // A null text gives back null.
    EXPECT_EQ(stripEnclosingChar(nullptr, '"'), nullptr);
}

// The task log path is the trace log setting cut at its first "qdnviclient", with the task word
// and ".log" put in its place. For example "/var/log/qdn/host_qdnviclient_1.log" with PowerOn
// gives "/var/log/qdn/host_PowerOn.log", and "/a/qdnviclient/b/qdnviclient.log" gives
// "/a/PowerOn.log". There is no path when the setting is unset, empty or lacks that word. There is
// also none when the task is not exactly PowerOn or PowerOff, so "poweron", a null task and a
// path-like word are all refused.
TEST(TaskLog, FileNameFollowsTheTraceLogSettingAndOnlyThePowerWords) {
    struct Case {
        const char* setting;  // null: unset
        const char* task;
        const char* path;     // null: no task log
    } cases[] = {
        {"/var/log/qdn/host_qdnviclient_1.log", "PowerOn", "/var/log/qdn/host_PowerOn.log"},
        {"/var/log/qdn/qdnviclient.log", "PowerOff", "/var/log/qdn/PowerOff.log"},
        {"qdnviclient", "PowerOn", "PowerOn.log"},
        {"/a/qdnviclient/b/qdnviclient.log", "PowerOn", "/a/PowerOn.log"},  // the first occurrence
        {"/var/log/qdn/trace.log", "PowerOn", nullptr},
        {"", "PowerOn", nullptr},
        {nullptr, "PowerOn", nullptr},
        {"/var/log/qdnviclient.log", "../../etc/passwd", nullptr},
        {"/var/log/qdnviclient.log", "poweron", nullptr},
        {"/var/log/qdnviclient.log", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting ? c.setting : "(unset)") + " " + (c.task ? c.task : "(null)"));
        // A fresh environment guard is made for each case, so each case sets or unsets
        // ZRL_TRC1_LOG on its own.
        qdntest::ScopedEnvironment env;
        if (c.setting)
            env.set("ZRL_TRC1_LOG", c.setting);
        else
            env.unset("ZRL_TRC1_LOG");
        // The path comes back as heap memory that the caller frees, or null when there is no task
        // log.
        char* path = qdnviclient::setTaskLogFileName(c.task);
        if (c.path)
            EXPECT_STREQ(path, c.path);
        else
            EXPECT_EQ(path, nullptr);
        // free of a null pointer does nothing, so the no-log cases need no separate branch.
        free(path);
    }
}

TEST(TaskLog, TimestampAndPrintableNames) {
    // The stamp is heap text freed by the caller, and it must match the shared TIME pattern.
    char* stamp = formatTimestamp();
    EXPECT_TRUE(std::regex_match(stamp, std::regex(TIME))) << stamp;
    free(stamp);
    // Each control character (newline, carriage return, tab, DEL, escape) becomes "?". Bytes above
    // 0x7f are kept, so UTF-8 names stay as they are, and a null name is written as "(null)".
    EXPECT_EQ(printableLogText("my vm"), "my vm");
    EXPECT_EQ(printableLogText("a\nb\rc\td\x7f" "e\x1b"), "a?b?c?d?e?");
    EXPECT_EQ(printableLogText("caf\xc3\xa9"), "caf\xc3\xa9");  // text beyond ASCII stays
    EXPECT_EQ(printableLogText(nullptr), "(null)");
}

class TakeAction : public ::testing::Test {
protected:
    // Each test starts with login answered, no machines, no task logs and an empty request record.
    // Call counts and log contents therefore begin from nothing.
    void SetUp() override {
        world.answerLogin();
        world.machines({});
        world.removeLogs();
        world.script.clearRequests();
    }
    // The world is shared by every test of the program: each gives it back as it found it.
    void TearDown() override { world.restore(); }

    // Sends the command and hands it to the parsing; the parsing's result and the answer.
    int send(const std::string& id, const std::string& command, AgentMessage& answer) {
        EXPECT_TRUE(world.agent.sendTaskRequest(id, command));
        // This is the parsing's own result, which is separate from the code the agent gets.
        // Refused commands show the difference: the parsing returns 3, 4 or 5 while the answer is
        // 2.
        const int rc = world.processNextTask();
        EXPECT_TRUE(world.agent.readMessage(answer)) << world.agent.lastError();
        EXPECT_EQ(answer.kind, AgentMessage::TaskResult) << answer.raw;
        EXPECT_EQ(answer.id, id);
        world.settle();
        return rc;
    }

    World& world = World::get();
    // Error and detail lines are recorded so that tests can count the exact message each path
    // writes.
    qdntest::TraceRecorder trace{TRC1_ERROR | TRC1_DETAIL};
};

// Every refusal is answered 2, while the parsing returns its reason: 5 for an empty or unknown
// task word, 4 for a missing server or machine name, 3 for an unknown server. Task words are
// matched exactly, so "poweron" is unknown. The quoted reset word is refused, and its trace shows
// the word without quotes. Server names are matched with case, so "ESX1" fails.
TEST_F(TakeAction, RefusedTasksAreAnsweredWithAGeneralErrorAndTouchNothing) {
    struct Case {
        const char* command;
        int result;
        const char* traced;
    } cases[] = {
        {"", 5, "take action error.  unknown action"},
        {"    ", 5, "take action error.  unknown action"},
        {"PowerOn", 4, "take action: PowerOn error.  server name or virtual machine name is missing"},
        {"PowerOn esx1", 4, "take action: PowerOn error.  server name or virtual machine name is missing"},
        {"PowerOn esx1 ", 4, "take action: PowerOn error.  server name or virtual machine name is missing"},
        {"Reboot esx1 web", 5, "take action error.  unknown action: Reboot"},
        {"poweron esx1 web", 5, "take action error.  unknown action: poweron"},
        {"../../x esx1 web", 5, "take action error.  unknown action: ../../x"},
        {"\"QDNVISHUTDOWN\" esx1 web", 5, "take action error.  unknown action: QDNVISHUTDOWN"},
        {"PowerOn esx9 web", 3, "cannot perform action: PowerOn, server: esx9 not found or name is invalid."},
        {"PowerOff ESX1 web", 3, "cannot perform action: PowerOff, server: ESX1 not found or name is invalid."},
    };
    // A machine named web exists, so none of these refusals can come from a missing machine.
    world.machines({machineXml("vm-1", "web", "poweredOn")});
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        trace.clear();
        AgentMessage answer;
        EXPECT_EQ(send("r" + std::to_string(++n), c.command, answer), c.result);
        EXPECT_EQ(answer.rc, 2);
        EXPECT_EQ(trace.count(c.traced), 1) << trace.all();
        // No refused command gets as far as starting the take-action thread.
        EXPECT_FALSE(trace.contains("spawning take action thread"));
    }
    // Nothing reached the fake transport, and no task log file was made for either word.
    EXPECT_TRUE(world.script.requests().empty());
    for (const char* word : {"PowerOn", "PowerOff"}) EXPECT_NE(access(world.logPath(word).c_str(), F_OK), 0);
}

// For each case the test checks the answer code, which power call was made, and the one block
// logged. The code is 0 when the call is made, 1 when the machine is already in the asked state,
// and 6 when no machine has the name. Names match without regard to case: with web, Web and WEB
// present, "web" powers on; with only Web and WEB it is answered 2 with no call. The log keeps the
// command's spelling ("WEB") and shows control characters as "?". "&quot;" is how the machine XML
// carries the quote in we"b.
TEST_F(TakeAction, PowerTasksAreAnsweredAndLogged) {
    const char* const on = "poweredOn";
    const char* const off = "poweredOff";
    struct Case {
        const char* command;
        std::vector<std::string> machines;
        int code;
        const char* operation;  // the power call made, null for none
        const char* task;
        const char* vm;      // as logged
        const char* server;  // as logged
        const char* line4;
    } cases[] = {
        {"PowerOn esx1 web", {machineXml("vm-1", "web", off)}, 0, "PowerOnVM_Task", "PowerOn", "web", "esx1", ""},
        {"PowerOn esx1 web", {machineXml("vm-1", "web", on)}, 1, nullptr, "PowerOn", "web", "esx1",
         "vm: web is already poweredOn - power on action not taken."},
        {"PowerOff esx1 web", {machineXml("vm-1", "web", on)}, 0, "PowerOffVM_Task", "PowerOff", "web", "esx1", ""},
        {"PowerOff esx1 web", {machineXml("vm-1", "web", off)}, 1, nullptr, "PowerOff", "web", "esx1",
         "vm: web is already poweredOff - power off action not taken."},
        {"PowerOff esx1 app", {machineXml("vm-1", "web", on)}, 6, nullptr, "PowerOff", "app", "esx1",
         "vm: app was not found on server esx1."},
        {"PowerOn esx1 web", {}, 6, nullptr, "PowerOn", "web", "esx1", "vm: web was not found on server esx1."},
        {"  PowerOff   \"esx1\" \"my vm\"", {machineXml("vm-2", "my vm", on)}, 0, "PowerOffVM_Task", "PowerOff",
         "my vm", "esx1", ""},
        {"PowerOn esx1 WEB", {machineXml("vm-1", "web", off)}, 0, "PowerOnVM_Task", "PowerOn", "WEB", "esx1", ""},
        {"PowerOn esx1 we\"b", {machineXml("vm-1", "we&quot;b", off)}, 0, "PowerOnVM_Task", "PowerOn", "we\"b", "esx1",
         ""},
        {"PowerOn esx1 a\nb", {machineXml("vm-1", "web", off)}, 6, nullptr, "PowerOn", "a?b", "esx1",
         "vm: a?b was not found on server esx1."},
        {"PowerOn esx1 web", {machineXml("vm-1", "web", off), machineXml("vm-2", "Web", off), machineXml("vm-3", "WEB", off)},
         0, "PowerOnVM_Task", "PowerOn", "web", "esx1", ""},
        {"PowerOn esx1 web", {machineXml("vm-2", "Web", off), machineXml("vm-3", "WEB", off)}, 2, nullptr, "PowerOn",
         "web", "esx1", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        world.removeLogs();
        world.machines(c.machines);
        world.script.clearRequests();
        AgentMessage answer;
        // Every command here is accepted by the parsing, whatever code its answer carries.
        EXPECT_EQ(send("p" + std::to_string(++n), c.command, answer), 0);
        EXPECT_EQ(answer.rc, c.code);
        for (const char* operation : {"PowerOnVM_Task", "PowerOffVM_Task"})
            EXPECT_EQ(world.script.count(operation), c.operation != nullptr && strcmp(c.operation, operation) == 0);
        // The block is written after the answer, so the test waits for it rather than reading the
        // file at once.
        const std::string log = world.waitForLog(c.task, 1);
        EXPECT_TRUE(std::regex_match(log, std::regex(blockPattern(c.task, c.vm, c.server, c.line4, c.code)))) << log;
    }
}

// Each failure here, whether login refused, machine read failing, or the power call faulting or
// breaking, is answered 2 and traced once. Each also leaves the session logged out. A block with
// code 2 is logged only when the task got past login; a refused login leaves no log file.
TEST_F(TakeAction, FailuresAreAnsweredWithAGeneralError) {
    struct Case {
        const char* name;
        bool loggedIn;  // the session before the task
        std::function<void(World&)> script;
        bool block;  // whether the task got as far as its log block
        const char* traced;
    } cases[] = {
        {"the data source cannot be reached", false,
         [](World& w) { w.script.always("Login", FakeAnswer::fault("InvalidLogin", "Cannot complete login")); }, false,
         "Caught an exception while processing take action: PowerOff, for VM:web on data source: vc.example"},
        {"the read of the machines fails", true,
         [](World& w) { w.script.always("RetrieveProperties", FakeAnswer::error(CLIENT_TRANSPORT_EXCEPTION)); }, true,
         "virtualMachines was NULL. Cannot perform action"},
        {"the power operation fails", true,
         [](World& w) { w.script.always("PowerOffVM_Task", FakeAnswer::fault("TaskInProgress", "busy")); }, true,
         "Caught an Axis exception while collecting subnode data for data source: vc.example, exception is: busy"},
        {"the connection breaks at the power operation", true,
         [](World& w) { w.script.always("PowerOffVM_Task", FakeAnswer::error(CLIENT_TRANSPORT_EXCEPTION, "reset")); },
         true, "Caught an Axis exception while collecting subnode data for data source: vc.example, exception is: reset"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.removeLogs();
        world.machines({machineXml("vm-1", "web", "poweredOn")});
        world.answerLogin();
        // By default the power call answers with a task, so only the case's own script, applied
        // after this, can make it fail.
        world.script.always("PowerOffVM_Task", FakeAnswer::returning("PowerOffVM_Task", "<returnval type=\"Task\">t</returnval>"));
        // The first case starts logged out, so its Login fault is reached; the others start logged
        // in.
        world.session(c.loggedIn);
        c.script(world);
        trace.clear();
        AgentMessage answer;
        EXPECT_EQ(send("f" + std::to_string(++n), "PowerOff esx1 web", answer), 0);
        EXPECT_EQ(answer.rc, 2);
        EXPECT_EQ(trace.count(c.traced), 1) << trace.all();
        // The next task logs in afresh.
        EXPECT_FALSE(world.loggedIn());
        if (c.block) {
            const std::string log = world.waitForLog("PowerOff", 1);
            EXPECT_TRUE(std::regex_match(log, std::regex(blockPattern("PowerOff", "web", "esx1", "", 2)))) << log;
        } else {
            EXPECT_NE(access(world.logPath("PowerOff").c_str(), F_OK), 0);
        }
    }
    // No answer is left over for any of them.
    AgentMessage extra;
    // A short 200 ms read finds nothing, so no failure produced a second answer.
    EXPECT_FALSE(world.agent.readMessage(extra, 200)) << extra.raw;
}

TEST_F(TakeAction, ASessionTheServerRefusedIsReplacedBeforeTheMachinesAreRead) {
    world.session(true);
    world.script.clearRequests();
    // The first read of the machines is refused as not authenticated. The test expects one new
    // Login, then a read that succeeds and one power call, ending with a live session.
    world.script.always("RetrieveProperties", FakeAnswer::fault("NotAuthenticated"));
    world.script.on("RetrieveProperties",
                    FakeAnswer::returning("RetrieveProperties", machineXml("vm-1", "web", "poweredOff")));
    AgentMessage answer;
    EXPECT_EQ(send("s1", "PowerOn esx1 web", answer), 0);
    EXPECT_EQ(answer.rc, 0);
    EXPECT_EQ(world.script.count("Login"), 1);
    EXPECT_EQ(world.script.count("PowerOnVM_Task"), 1);
    EXPECT_TRUE(world.loggedIn());
    // The test waits for the late block here so that it cannot land after the next test has
    // removed the logs.
    world.waitForLog("PowerOn", 1);  // written after the answer; the next test starts without logs
}

TEST_F(TakeAction, NoTaskLogWithoutAUsableTraceLogSetting) {
    qdntest::ScopedEnvironment env;
    // The trace setting holds no "qdnviclient", so the power call is still made but no task log is
    // written.
    env.set("ZRL_TRC1_LOG", world.dir + "/trace.log");
    world.machines({machineXml("vm-1", "web", "poweredOff")});
    AgentMessage answer;
    EXPECT_EQ(send("n1", "PowerOn esx1 web", answer), 0);
    EXPECT_EQ(answer.rc, 0);
    EXPECT_EQ(world.script.count("PowerOnVM_Task"), 1);
    EXPECT_NE(access(world.logPath("PowerOn").c_str(), F_OK), 0);
}

TEST_F(TakeAction, BlocksAreAppended) {
    world.machines({machineXml("vm-1", "web", "poweredOn")});
    AgentMessage answer;
    send("a1", "PowerOn esx1 web", answer);
    send("a2", "PowerOn esx1 app", answer);
    // The blocks are appended to one PowerOn file in order: code 1 (web already on), then code 6
    // (app missing).
    const std::string log = world.waitForLog("PowerOn", 2);
    EXPECT_TRUE(std::regex_match(
        log, std::regex(blockPattern("PowerOn", "web", "esx1", "vm: web is already poweredOn - power on action not taken.", 1) +
                        blockPattern("PowerOn", "app", "esx1", "vm: app was not found on server esx1.", 6))))
        << log;
}

// A read of the machines that times out holds the data source: the next task is answered
// 2 at once without a call, even once the probe is due, and the first task after an
// answered probe finds the server again on the probe's session.
TEST_F(TakeAction, TasksOnADataSourceHeldAfterATimeOutFailAtOnce) {
    world.session(true);
    world.script.always("RetrieveProperties", FakeAnswer::error(CLIENT_TRANSPORT_TIMEOUT, "timed out"));
    AgentMessage answer;
    EXPECT_EQ(send("h1", "PowerOn esx1 web", answer), 0);
    EXPECT_EQ(answer.rc, 2);
    // The timeout holds the data source; the trace gives a 300-second wait and a probe due 30
    // seconds later.
    EXPECT_EQ(trace.count("data source vc.example did not answer within 300 seconds; it is held, and probed in 30 "
                          "seconds"),
              1)
        << trace.all();

    // The machine now reads poweredOff, so a task that reached the server would be answered 0; an
    // answer of 2 shows that it did not.
    world.machines({machineXml("vm-1", "web", "poweredOff")});
    world.script.clearRequests();
    for (const char* id : {"h2", "h3"}) {
        EXPECT_EQ(send(id, "PowerOn esx1 web", answer), 0);
        EXPECT_EQ(answer.rc, 2);
        // The fake clock moves 30 seconds after each task, past the probe delay. Tasks still fail,
        // because only an answered probe lifts the hold.
        World::now() += 30;
    }
    // Neither h2 nor h3 sent any request.
    EXPECT_TRUE(world.script.requests().empty());
    // The first task found it before its second part, the others before their first.
    EXPECT_EQ(trace.count("take action: PowerOn for VM:web not run: data source vc.example is held after a call that "
                          "timed out"),
              3);

    // The probe runs under the connection lock, as the prober holds that lock for a whole probe.
    world.cache->acquireConnectionLock(HOST);
    EXPECT_TRUE(qdnWebServices::probeDataSource(world.node));
    world.cache->releaseConnectionLock(HOST);
    EXPECT_EQ(trace.count("data source vc.example answers again; it is no longer held"), 1);
    world.script.clearRequests();
    EXPECT_EQ(send("h4", "PowerOn esx1 web", answer), 0);
    EXPECT_EQ(answer.rc, 0);
    // No Login comes first: the task works on the session the probe left.
    EXPECT_EQ(world.script.operations(), (std::vector<std::string>{"RetrieveProperties", "PowerOnVM_Task"}));
    // The first task and the last one got as far as their log blocks; the held ones did not.
    const std::string log = world.waitForLog("PowerOn", 2);
    // Only h1 (code 2) and h4 (code 0) reached their blocks.
    EXPECT_TRUE(std::regex_match(log, std::regex(blockPattern("PowerOn", "web", "esx1", "", 2) +
                                                 blockPattern("PowerOn", "web", "esx1", "", 0))))
        << log;
}

// A task sent with the id of a task still running is not run: it waits for the running one
// and gets its code, so both answers carry the code of the one power operation, which
// writes the only log block.
TEST_F(TakeAction, ATaskWithTheIdOfARunningOneGetsItsCode) {
    world.session(true);
    world.machines({machineXml("vm-1", "web", "poweredOn")});
    world.script.always("PowerOffVM_Task", FakeAnswer::returning("PowerOffVM_Task", "<returnval type=\"Task\">t</returnval>"));
    world.script.clearRequests();
    // Holding the lock keeps the first d1 running, so both repeats arrive while it is still in
    // progress.
    world.cache->acquireConnectionLock(HOST);  // the first task waits for it
    ASSERT_TRUE(world.agent.sendTaskRequest("d1", "PowerOff esx1 web"));
    EXPECT_EQ(world.processNextTask(), 0);
    for (int repeat = 0; repeat < 2; repeat++) {
        ASSERT_TRUE(world.agent.sendTaskRequest("d1", "PowerOn esx1 web"));
        EXPECT_EQ(world.processNextTask(), 0);
    }
    EXPECT_EQ(trace.count("take action: PowerOn, task id d1 is still running; this task is not run and gets the "
                          "running one's answer."),
              2);
    world.cache->releaseConnectionLock(HOST);

    // All three answers carry d1 and the code 0 of the one PowerOff.
    for (int answers = 0; answers < 3; answers++) {
        AgentMessage answer;
        ASSERT_TRUE(world.agent.readMessage(answer)) << world.agent.lastError();
        EXPECT_EQ(answer.id, "d1");
        EXPECT_EQ(answer.rc, 0);
    }
    world.settle();
    EXPECT_EQ(world.script.count("PowerOffVM_Task"), 1);
    EXPECT_EQ(world.script.count("PowerOnVM_Task"), 0);
    const std::string log = world.waitForLog("PowerOff", 1);
    EXPECT_TRUE(std::regex_match(log, std::regex(blockPattern("PowerOff", "web", "esx1", "", 0)))) << log;
    // The repeats asked for PowerOn but wrote nothing, so no PowerOn log exists.
    EXPECT_NE(access(world.logPath("PowerOn").c_str(), F_OK), 0);

    // Once answered, the id is free again.
    AgentMessage answer;
    EXPECT_EQ(send("d1", "PowerOff esx1 web", answer), 0);
    // After its answers, d1 runs again as a new task and makes a second PowerOff call.
    EXPECT_EQ(world.script.count("PowerOffVM_Task"), 2);
    world.waitForLog("PowerOff", 2);
}

// A task log that the next block would take past the size bound is rotated first: the
// older blocks go whole to ".1", the new one begins the file.
TEST_F(TakeAction, TaskLogsRotateAtTheSizeBound) {
    world.machines({machineXml("vm-1", "web", "poweredOn")});
    // Any ".1" left from an earlier run is removed, so the comparison below sees only this
    // rotation.
    remove((world.logPath("PowerOn") + ".1").c_str());
    AgentMessage answer;
    send("z1", "PowerOn esx1 web", answer);
    send("z2", "PowerOn esx1 web", answer);
    const std::string twoBlocks = world.waitForLog("PowerOn", 2);
    // The bound is two blocks plus 10 bytes, and the third block is longer than 10 bytes. Writing
    // it would pass the bound, so the file is rotated first.
    zrl::setLogRotationSize(static_cast<long>(twoBlocks.size()) + 10);
    send("z3", "PowerOn esx1 app", answer);
    // The block is written after the answer: wait until it has taken the older ones' place.
    std::string log = twoBlocks;
    // The loop polls every 10 ms, up to 500 times (about 5 seconds). It stops once the file has
    // changed and holds a finished block.
    for (int tries = 0; tries < 500 && (log == twoBlocks || log.find(" - end of task\n") == std::string::npos); tries++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        log = qdntest::readTextFile(world.logPath("PowerOn"));
    }
    // The bound is set to 0 before any check, so a failing expectation cannot leave it set for
    // later tests.
    zrl::setLogRotationSize(0);
    EXPECT_EQ(qdntest::readTextFile(world.logPath("PowerOn") + ".1"), twoBlocks);
    EXPECT_TRUE(std::regex_match(
        log, std::regex(blockPattern("PowerOn", "app", "esx1", "vm: app was not found on server esx1.", 6))))
        << log;
    // The rotated file is removed so that later tests start without it.
    remove((world.logPath("PowerOn") + ".1").c_str());
}

}  // namespace
