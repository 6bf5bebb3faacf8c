// The rows of the six per-server record classes, column by column, and the size and
// percentage arithmetic that fills them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/vi/ViTestSupport.h"
#include "vi/groups/ServerCounterGroups.h"
#include "vi/groups/ServerGroups.h"

namespace {

using vitest::Row;
using vitest::takeRow;

// Every text is strdup'd so cleanUp_ServerMetrics can free it, and the edge values test the
// formats: uptime UINT32_MAX must print as 4294967295 rather than -1, the null vmVersion as
// "(null)", and the negative core count as -2.
ServerMetrics* serverRecord() {
    auto* r = new ServerMetrics();
    r->targetServer = strdup("esx01.example.com");
    r->uptime = UINT32_MAX;
    r->connection = strdup("connected");
    r->vmProduct = strdup("VMware ESX Server");
    r->vmBuildNumber = strdup("64607");
    r->vmVersion = nullptr;
    r->vMotion = strdup("Yes");
    r->status = strdup("green");
    r->numVMs = 3;
    r->numVMsOn = 1;
    r->numCpuCores = -2;
    r->numNics = 4;
    r->memorySizeMB = 8192;
    r->cpuUsage = 45;
    r->memUsage = 61;
    return r;
}

// The fields are set in a different order from the row, which begins with physicalMemoryMB 2048,
// then overallMemoryUsage, consoleReservedKB and memPercentUsed; 75 is 1536 of 2048, and 278528 is
// what scaledDown gives for 285212672 bytes in KB.
ServerMemMetrics* memoryRecord() {
    auto* r = new ServerMemMetrics();
    r->targetServer = strdup("esx01.example.com");
    r->memPercentUsed = 75;
    r->consoleReservedKB = 278528;
    r->overallMemoryUsage = 1536;
    r->physicalMemoryMB = 2048;
    r->active = 10;
    r->granted = 20;
    // A negative swap figure must come out signed, as -1.
    r->swapused = -1;
    return r;
}

// The figures agree with each other: 76800 of 102400 is 75 percent used and 25600 is 25 percent
// free. The type text goes to the last column, after the percentages.
ServerDSMetrics* datastoreRecord() {
    auto* r = new ServerDSMetrics();
    r->targetServer = strdup("esx01.example.com");
    r->name = strdup("datastore1");
    r->type = strdup("VMFS");
    r->freeSpace = 25600;
    r->usedSpace = 76800;
    r->maxFileSize = 268435456;
    r->capacity = 102400;
    r->percentUsed = 75;
    r->percentFree = 25;
    return r;
}

ServerDiskMetrics* diskRecord() {
    auto* r = new ServerDiskMetrics();
    r->targetServer = strdup("esx01.example.com");
    r->instance = strdup("vmhba0:0:0");
    r->read = 1;
    r->write = 2;
    r->numberRead = 3;
    // A negative count stays signed in the row, as -4.
    r->numberWrite = -4;
    return r;
}

ServerCPUMetrics* cpuRecord() {
    auto* r = new ServerCPUMetrics();
    r->targetServer = strdup("esx01.example.com");
    r->instance = strdup("1");
    r->usage = 78;
    return r;
}

ServerNetMetrics* netRecord() {
    auto* r = new ServerNetMetrics();
    r->targetServer = strdup("esx01.example.com");
    // A null instance must print as "(null)" in the second column.
    r->instance = nullptr;
    r->combinedRate = 200;
    r->transmitted = 120;
    r->received = 80;
    // The cast wraps -1 to 4294967295, which the row must show as unsigned.
    r->packetsRx = static_cast<uint32_t>(-1);
    r->packetsTx = 7;
    return r;
}

}  // namespace

// Each case builds a fresh record, compares as many columns as its expected row holds, and frees
// the record with that group's own cleanUp function, so a wrong column count or format is reported
// under the group's name.
TEST(ServerRows, EveryColumnInItsFormat) {
    struct Case {
        const char* group;
        std::function<MetricRecord*()> make;
        // Every cleanUp_ function takes the base MetricRecord pointer, so one field can hold the
        // function for all six groups.
        void (*cleanUp)(MetricRecord*);
        Row expected;
    } cases[] = {
        {"Server", serverRecord, cleanUp_ServerMetrics,
         {"esx01.example.com", "4294967295", "connected", "VMware ESX Server", "64607", "(null)", "Yes", "green", "3",
          "1", "-2", "4", "8192", "45", "61"}},
        {"Server_Memory", memoryRecord, cleanUp_ServerMemMetrics,
         {"esx01.example.com", "2048", "1536", "278528", "75", "10", "20", "-1"}},
        {"Server_DataStore", datastoreRecord, cleanUp_ServerDSMetrics,
         {"esx01.example.com", "datastore1", "25600", "76800", "268435456", "102400", "75", "25", "VMFS"}},
        {"Server_Disk", diskRecord, cleanUp_ServerDiskMetrics,
         {"esx01.example.com", "vmhba0:0:0", "1", "2", "3", "-4"}},
        {"Server_CPU", cpuRecord, cleanUp_ServerCPUMetrics, {"esx01.example.com", "1", "78"}},
        {"Server_Network", netRecord, cleanUp_ServerNetMetrics,
         {"esx01.example.com", "(null)", "200", "120", "80", "4294967295", "7"}},
    };
    for (const Case& c : cases) {
        MetricRecord* record = c.make();
        // The column count comes from the expected row: 15 for Server, 3 for Server_CPU.
        const int columns = static_cast<int>(c.expected.size());
        EXPECT_EQ(takeRow(record->toArray(), columns), c.expected) << c.group;
        // toArray leaves the record as it was: a second row is the same.
        EXPECT_EQ(takeRow(record->toArray(), columns), c.expected) << c.group;
        c.cleanUp(record);
    }
}

TEST(ServerRows, CleanUpFreesAWholeListAndIgnoresNull) {
    // Run under the sanitizer build, a text or record left behind shows as a leak.
    cleanUp_ServerMetrics(nullptr);
    // Passing null to a cleanUp function must return without touching memory.
    cleanUp_ServerNetMetrics(nullptr);
    MetricList list;
    list.append(datastoreRecord());
    // A default record between two full ones checks that cleanUp copes with null texts and still
    // reaches the third record.
    list.append(new ServerDSMetrics());  // null texts
    list.append(datastoreRecord());
    // cleanUp_ServerDSMetrics receives the whole released chain and must free all three records.
    cleanUp_ServerDSMetrics(list.release());
}

// A default record must print every null text as "(null)" and every number as 0, in the same
// column order as the filled rows.
TEST(ServerRows, NewRecordsHoldZerosAndNulls) {
    ServerMetrics server;
    EXPECT_EQ(takeRow(server.toArray(), 15),
              (Row{"(null)", "0", "(null)", "(null)", "(null)", "(null)", "(null)", "(null)", "0", "0", "0", "0", "0",
                   "0", "0"}));
    ServerNetMetrics net;
    EXPECT_EQ(takeRow(net.toArray(), 7), (Row{"(null)", "(null)", "0", "0", "0", "0", "0"}));
}

// scaledDown divides, truncates toward zero and clamps to the int32 range: (2^32 + 5) MiB / MiB is
// 4294967301, which is above 2147483647, and 62 TiB in KB is 66571993088, which is clamped too.
// percentOf truncates, so 2 of 3 gives 66, and it returns 0 for a zero divisor. For 30 of 40 TiB
// it computes 31457280 * 100 / 41943040, which is 75.
TEST(ServerRows, SizesAndPercentages) {
    // The units are int64_t, so products such as 62 * TiB are computed in 64 bits.
    const int64_t MiB = 1048576, GiB = 1024 * MiB, TiB = 1024 * GiB;
    struct Case {
        const char* what;
        int32_t result, expected;
    } cases[] = {
        {"8 GiB in MB", serverGroups::scaledDown(8 * GiB, MiB), 8192},
        {"truncated toward zero", serverGroups::scaledDown(MiB - 1, MiB), 0},
        {"negative truncated toward zero", serverGroups::scaledDown(-(MiB + 1), MiB), -1},
        {"console reservation in KB", serverGroups::scaledDown(285212672, 1024), 278528},
        {"a size beyond 32 bits saturates", serverGroups::scaledDown((int64_t{1} << 32) * MiB + 5 * MiB, MiB),
         2147483647},
        {"a 62 TiB file size in KB saturates", serverGroups::scaledDown(62 * TiB, 1024), 2147483647},
        {"a negative one saturates the other way", serverGroups::scaledDown(INT64_MIN, 1024), INT32_MIN},
        {"75 percent", serverGroups::percentOf(76800, 102400), 75},
        {"memory 1536 of 2048", serverGroups::percentOf(1536, 2048), 75},
        {"truncating", serverGroups::percentOf(2, 3), 66},
        {"zero divisor", serverGroups::percentOf(1536, 0), 0},
        // 40 TiB in MB times 100 is beyond 32 bits; the share stays right.
        {"a 40 TiB datastore, 30 TiB used",
         serverGroups::percentOf(serverGroups::scaledDown(30 * TiB, MiB), serverGroups::scaledDown(40 * TiB, MiB)), 75},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
}
