// The VM_CPU and VM_Partition queries over the fake VI transport, and the arithmetic of a
// virtual CPU's figures: exact rows, a virtual CPU whose samples are incomplete, machines
// that get one row of zeros, partition sizes that do not fit their column, and the bound on
// the virtual CPU count a server reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/vi/groups/VmQueryFixture.h"
#include "vi/groups/VirtualCpuGroups.h"
#include "vi/groups/VirtualMachineWalk.h"

using namespace vmtest;

// The expectations fit these rules. guest = used - system, and it is 0 when system exceeds used.
// guestPercent = guest * 100 / (used + ready + wait), truncated. readyPercent = ready * 100 /
// (sampleCount * refreshRate * 1000), rounded to nearest. In the first case guest is 800, and
// 80000 / 2000 gives 40. A ready count of 2999 gives 299900 / 300000 ≈ 0.9997, which rounds to 1.
// A count of 1499 gives about 0.4997, which rounds to 0. A -1 counter is shown as 0 and makes
// every derived figure 0.
TEST(CpuFigures, DerivedShares) {
    struct Case {
        const char* what;
        int32_t ready, used, system, wait;
        // In the large case, 2e9 * 100 and the sum 6e9 both exceed int32, and 2e11 / 20000 gives
        // 10000000. In the long period, 2000000 * 3000 * 1000 is 6e12, so 100000 over it gives 0.
        int sampleCount, refreshRate;
        vmCpu::CpuFigures expected;
    } cases[] = {
        {"guest share", 250, 1000, 200, 750, 15, 20, {250, 1000, 200, 750, 800, 40, 0}},
        {"system above used", 250, 100, 150, 750, 15, 20, {250, 100, 150, 750, 0, 0, 0}},
        {"ready share rounds up", 2999, 3000, 0, 0, 15, 20, {2999, 3000, 0, 0, 3000, 50, 1}},
        {"ready share rounds down", 1499, 3000, 0, 0, 15, 20, {1499, 3000, 0, 0, 3000, 66, 0}},
        {"a missing sample", 250, 1000, 200, -1, 15, 20, {250, 1000, 200, 0, 0, 0, 0}},
        {"nothing at all", 0, 0, 0, 0, 15, 20, {0, 0, 0, 0, 0, 0, 0}},
        // Products and sums beyond 32 bits.
        {"large counters", 2000000000, 2000000000, 0, 2000000000, 1, 20,
         {2000000000, 2000000000, 0, 2000000000, 2000000000, 33, 10000000}},
        {"long period", 1000, 1000, 0, 0, 2000000, 3000, {1000, 1000, 0, 0, 1000, 50, 0}},
    };
    for (const Case& c : cases) {
        const vmCpu::CpuFigures f = vmCpu::cpuFigures(c.ready, c.used, c.system, c.wait, c.sampleCount, c.refreshRate);
        const vmCpu::CpuFigures& e = c.expected;
        EXPECT_EQ((std::vector<int32_t>{f.ready, f.used, f.system, f.wait, f.guest, f.guestPercent, f.readyPercent}),
                  (std::vector<int32_t>{e.ready, e.used, e.system, e.wait, e.guest, e.guestPercent, e.readyPercent}))
            << c.what;
    }
}

// The two RetrieveProperties replies answer in the order the query asks: first the machine list,
// then the properties of those machines.
TEST_F(VmQueries, CpuRows) {
    script.on("RetrieveProperties", machineList({"vm-1", "vm-2", "vm-3", "vm-4"}));
    // Powered off, then powered on without series, then without a CPU count: one row of
    // zeros each, and none shows web01's guest.
    script.on("RetrieveProperties",
              machines({vmObject("vm-1", configSummary("web01", 2, 256) + runtime("runtime", "poweredOn") +
                                             guest(element("guestFamily", "solarisGuest") +
                                                   element("hostName", "web01.lan"))),
                        vmObject("vm-2", configSummary("db01", 4, 256) + runtime("runtime", "poweredOff")),
                        vmObject("vm-3", configSummary("app01", 1, 256) + runtime("runtime", "poweredOn")),
                        vmObject("vm-4", property("summary.config", "VirtualMachineConfigSummary",
                                                  element("name", "tiny")) +
                                             runtime("runtime", "poweredOn"))}));
    // Virtual CPU 1 has no wait sample: its derived figures stay 0.
    counters(std::vector<MachineSeries>{
        {"vm-1",
         {{CPU_READY, "0", 1500}, {CPU_USED, "0", 1000}, {CPU_SYSTEM, "0", 200}, {CPU_WAIT, "0", 750},
          {CPU_READY, "1", 30}, {CPU_USED, "1", 500}, {CPU_SYSTEM, "1", 100}, {CPU_WAIT, "", 5}}},
        {"vm-3", {}},
        {"vm-4", {{CPU_READY, "0", 1}}}});
    // The columns are: name, host, CPU index, wait, used, ready, system, guestPercent,
    // readyPercent, a name:index label, guest, the guest host name, and a last figure. For web01
    // CPU 0, guestPercent is 80000 / (1000 + 1500 + 750), which gives 24. The wait sample with an
    // empty instance is tied to no CPU. Machines without guest data get Unknown and -1 in the last
    // two columns.
    EXPECT_EQ(
        rowsOf(qdnWebServices::query_vm_cpu_metrics_byHost(&node, &host, HOST_NAME), 13, cleanUp_VMCpuMetrics),
        (Rows{{"web01", HOST_NAME, "0", "750", "1000", "1500", "200", "24", "3", "web01:0", "800", "web01.lan", "2"},
              {"web01", HOST_NAME, "1", "0", "500", "30", "100", "0", "0", "web01:1", "0", "web01.lan", "2"},
              {"db01", HOST_NAME, "0", "0", "0", "0", "0", "0", "0", "db01:0", "0", "Unknown", "-1"},
              {"app01", HOST_NAME, "0", "0", "0", "0", "0", "0", "0", "app01:0", "0", "Unknown", "-1"},
              {"tiny", HOST_NAME, "0", "0", "0", "0", "0", "0", "0", "tiny:0", "0", "Unknown", "-1"}}));
    // One sampling rule and one samples call for the three powered-on machines.
    EXPECT_EQ(script.count("QueryPerfProviderSummary"), 1);
    // QueryPerf is called once for all three machines, not once for each machine.
    EXPECT_EQ(script.count("QueryPerf"), 1);
    const std::string perf = script.last("QueryPerf").body;
    for (const char* id : {">vm-1</entity>", ">vm-3</entity>", ">vm-4</entity>"})
        EXPECT_NE(perf.find(id), std::string::npos) << id << perf;
    // The powered-off vm-2 is left out of the samples request.
    EXPECT_EQ(perf.find(">vm-2</entity>"), std::string::npos) << perf;
}

// A server that reports 100000 virtual CPUs yields rows only up to MAX_VIRTUAL_CPUS, for indexes 0
// through 4095, and traces one line saying so.
TEST_F(VmQueries, VirtualCpuCountIsBounded) {
    script.on("RetrieveProperties", machineList({"vm-1"}));
    script.on("RetrieveProperties", machine("vm-1", configSummary("wide", 100000, 256) + runtime("runtime", "poweredOn")));
    counters({{CPU_READY, "0", 1}});
    // Captures trace output at TRC1_ERROR so the bound's message can be counted.
    vitest::TraceCapture trace(TRC1_ERROR);
    const Rows rows =
        rowsOf(qdnWebServices::query_vm_cpu_metrics_byHost(&node, &host, HOST_NAME), 13, cleanUp_VMCpuMetrics);
    // ASSERT stops the test before rows.back() is called on an empty or short result.
    ASSERT_EQ(rows.size(), static_cast<size_t>(vmWalk::MAX_VIRTUAL_CPUS));
    EXPECT_EQ(rows.back()[9], "wide:4095");
    // The message must appear exactly once, not once for each dropped CPU.
    EXPECT_EQ(trace.count("vm wide reports 100000 virtual CPUs; only the first 4096 are read"), 1) << trace.all();
}

TEST_F(VmQueries, PartitionRows) {
    // Builds one GuestDiskInfo element. An empty path leaves out diskPath, and the row then shows
    // Unknown.
    auto disk = [](const std::string& path, int64_t capacity, int64_t freeSpace) {
        std::string inner;
        if (!path.empty()) inner += element("diskPath", path);
        inner += element("capacity", std::to_string(capacity)) + element("freeSpace", std::to_string(freeSpace));
        return element("GuestDiskInfo", inner);
    };
    script.on("RetrieveProperties", machineList({"vm-1", "vm-2"}));
    // vm-2 has no "guest.disk": no rows.
    script.on("RetrieveProperties",
              machines({vmObject("vm-1", configSummary("web01", 1, 256) +
                                             guest(element("guestFamily", "linuxGuest") +
                                                   element("hostName", "web01.lan")) +
                                             property("guest.disk", "ArrayOfGuestDiskInfo",
                                                      disk("/", 10 * GiB, 3 * GiB) + disk("/empty", 0, 0) +
                                                          disk("/odd", 1 * GiB, 2 * GiB) +
                                                          disk("", 512 * MiB, 256 * MiB) +
                                                          // 2^41 MB: beyond the column; the shares of the whole figures.
                                                          disk("/huge", int64_t{1} << 61, int64_t{1} << 60))),
                        vmObject("vm-2", configSummary("db01", 1, 256))}));
    // The path "/" is 10240 MB with 3072 MB free, so 7168 MB are used, which is 70 and 30 percent.
    // "/empty" gives zeros with no division by zero. For "/odd", free space is above capacity, so
    // the row shows 0 used and 0 percent rather than negatives. For "/huge", 2^61 bytes is 2^41
    // MB, so capacity, free and used all clamp to 2147483647.
    EXPECT_EQ(rowsOf(qdnWebServices::query_vm_partition_metrics_byHost(&node, &host, HOST_NAME), 10,
                     cleanUp_VMPartitionMetrics),
              (Rows{{"web01", HOST_NAME, "/", "10240", "3072", "7168", "70", "30", "web01.lan", "1"},
                    {"web01", HOST_NAME, "/empty", "0", "0", "0", "0", "0", "web01.lan", "1"},
                    {"web01", HOST_NAME, "/odd", "1024", "2048", "0", "0", "0", "web01.lan", "1"},
                    {"web01", HOST_NAME, "Unknown", "512", "256", "256", "50", "50", "web01.lan", "1"},
                    {"web01", HOST_NAME, "/huge", "2147483647", "2147483647", "2147483647", "50", "50", "web01.lan", "1"}}));
    // The second request is the property retrieval. It must ask for summary.config, guest and
    // guest.disk together, in that order.
    const std::string request = script.requests()[1].body;
    EXPECT_NE(request.find("<pathSet>summary.config</pathSet><pathSet>guest</pathSet><pathSet>guest.disk</pathSet>"),
              std::string::npos)
        << request;
}
