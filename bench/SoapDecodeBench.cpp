// Decoding cost of a large RetrieveProperties answer (a few thousand virtual machines with
// the properties the virtual-machine read asks for) through the stub, beside a bare XML
// parse of the same bytes; the ratio of the two is printed at the end.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pugixml.hpp>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "vi/client/ViApiStub.h"

namespace {

// The number of returnval entries in the answer; the decode benchmark checks the decoded array
// against it and the ratio line prints it.
const int virtualMachines = 3000;

std::string virtualMachine(int i) {
    const std::string n = std::to_string(i);
    return "<returnval><obj type=\"VirtualMachine\">vm-" + n + "</obj>"
           "<propSet><name>runtime</name><val xsi:type=\"VirtualMachineRuntimeInfo\"><host type=\"HostSystem\">host-"
           + std::to_string(i % 40) + "</host><connectionState>connected</connectionState><powerState>poweredOn"
           "</powerState><bootTime>2026-12-16T11:04:53.228767597Z</bootTime><maxCpuUsage>4588</maxCpuUsage>"
           "<maxMemoryUsage>2048</maxMemoryUsage><numMksConnections>0</numMksConnections></val></propSet>"
           "<propSet><name>summary.config</name><val xsi:type=\"VirtualMachineConfigSummary\"><name>vm-name-" + n +
           "</name><template>false</template><vmPathName>[LocalDS_0] vm" + n + "/vm.vmx</vmPathName>"
           "<memorySizeMB>2048</memorySizeMB><numCpu>2</numCpu><numEthernetCards>1</numEthernetCards>"
           "<numVirtualDisks>1</numVirtualDisks><uuid>5e09f370-4e2f-" + n + "</uuid><guestId>otherGuest</guestId>"
           "<guestFullName>Other (32-bit)</guestFullName></val></propSet>"
           "<propSet><name>guest</name><val xsi:type=\"GuestInfo\"><toolsStatus>toolsOk</toolsStatus><guestId>"
           "otherGuest</guestId><guestFamily>linuxGuest</guestFamily><hostName>guest-" + n + "</hostName>"
           "<ipAddress>10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "</ipAddress>"
           "<disk><diskPath>/</diskPath><capacity>10737418240</capacity><freeSpace>3221225472</freeSpace></disk>"
           "<guestState>running</guestState></val></propSet>"
           "<propSet><name>summary.quickStats</name><val xsi:type=\"VirtualMachineQuickStats\"><overallCpuUsage>12"
           "</overallCpuUsage><guestMemoryUsage>204</guestMemoryUsage><hostMemoryUsage>1024</hostMemoryUsage>"
           "<guestHeartbeatStatus>green</guestHeartbeatStatus></val></propSet>"
           "<propSet><name>config.memoryAllocation</name><val xsi:type=\"ResourceAllocationInfo\"><reservation>0"
           "</reservation><expandableReservation>false</expandableReservation><limit>-1</limit><shares><shares>20480"
           "</shares><level>normal</level></shares></val></propSet>"
           "<propSet><name>config.hardware</name><val xsi:type=\"VirtualHardware\"><numCPU>2</numCPU><memoryMB>2048"
           "</memoryMB><device xsi:type=\"VirtualLsiLogicController\"><key>1000</key><deviceInfo><label>SCSI 0"
           "</label><summary>LSI Logic</summary></deviceInfo><busNumber>0</busNumber><device>2000</device>"
           "<sharedBus>noSharing</sharedBus></device><device xsi:type=\"VirtualDisk\"><key>2000</key><deviceInfo>"
           "<label>Hard disk 1</label><summary>10,485,760 KB</summary></deviceInfo><controllerKey>1000"
           "</controllerKey><unitNumber>0</unitNumber><capacityInKB>10485760</capacityInKB><shares><shares>1000"
           "</shares><level>normal</level></shares></device><device xsi:type=\"VirtualE1000\"><key>4000</key>"
           "<deviceInfo><label>Network adapter 1</label><summary>VM Network</summary></deviceInfo><connectable>"
           "<startConnected>true</startConnected><allowGuestControl>true</allowGuestControl><connected>true"
           "</connected></connectable><addressType>generated</addressType><macAddress>00:50:56:00:00:" + n +
           "</macAddress></device></val></propSet>"
           "<propSet><name>resourcePool</name><val xsi:type=\"ManagedObjectReference\" type=\"ResourcePool\">"
           "resgroup-" + std::to_string(i % 7) + "</val></propSet></returnval>";
}

// The envelope is built once, on the first call, in a function-local static, so every benchmark,
// the transport and the reporter read the same bytes.
const std::string& answer() {
    static const std::string text = [] {
        // Each benchmark calls answer() before its timed loop, so building these bytes is never
        // part of a measured pass.
        std::string body =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope xmlns:soapenc=\"http://schemas.xmlsoap.org/"
            "soap/encoding/\" xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:xsd=\"http://"
            "www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>"
            "<RetrievePropertiesResponse xmlns=\"urn:vim2\">";
        for (int i = 0; i < virtualMachines; ++i) body += virtualMachine(i);
        return body + "</RetrievePropertiesResponse></soapenv:Body></soapenv:Envelope>";
    }();
    return text;
}

// Answers any request with status 200 and the same body, whatever was posted, so the stub always
// decodes this one RetrieveProperties reply.
class AnswerTransport : public SoapTransport {
public:
    SoapHttpResponse post(const SoapHttpRequest&) override {
        SoapHttpResponse response;
        response.status = 200;
        response.body = answer();
        return response;
    }
};

void BM_BareParse(benchmark::State& state) {
    const std::string& bytes = answer();
    for (auto _ : state) {
        std::string copy = bytes;  // the stub parses its own copy in place, so this one does too
        // A fresh document each pass, so building and freeing the tree is timed on every
        // iteration.
        pugi::xml_document document;
        benchmark::DoNotOptimize(
            document.load_buffer_inplace(copy.data(), copy.size(), pugi::parse_default | pugi::parse_ws_pcdata_single));
    }
    // Counting the answer's bytes per iteration makes the output show throughput in bytes per
    // second.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);

void BM_DecodeRetrieveProperties(benchmark::State& state) {
    // The map is static and filled only while empty, because the function runs more than once per
    // process and must not register the types twice.
    static DerivedTypeMap map;
    if (map.empty()) registerDerivedTypes(map);
    // The factory is installed only for the stub's construction and cleared right after, so no
    // later code picks up this canned transport.
    setSoapTransportFactory([] { return std::unique_ptr<SoapTransport>(new AnswerTransport); });
    // This address is never reached: the transport ignores the request it is given.
    ViApiStub stub("http://bench.example/sdk", APTHTTP1_1, &map);
    setSoapTransportFactory(nullptr);
    ManagedObjectReference collector("PropertyCollector", "propertyCollector");
    // Left empty, since the transport answers the same whatever is asked.
    PropertyFilterSpec_Array specs;
    for (auto _ : state) {
        std::unique_ptr<ObjectContent_Array> contents(stub.RetrieveProperties(&collector, &specs));
        // Marks the run as failed when the decode does not yield all 3000 objects, so a broken
        // decode cannot show up as a fast time.
        if (contents->size() != virtualMachines) state.SkipWithError("wrong number of objects");
        benchmark::DoNotOptimize(contents.get());
    }
    // The same byte count as the bare parse, so both lines report throughput over equal input.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(answer().size()));
}
BENCHMARK(BM_DecodeRetrieveProperties)->Unit(benchmark::kMillisecond);

// Prints the ratio of the decode to the bare parse once both have run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keeps the adjusted real time of each plain iteration run by name, leaving aggregate rows
    // such as means out, then prints as the console reporter does; with repetitions the last run
    // of a name wins.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    // Runs after every benchmark has finished; the ratio is printed only when both names were run
    // (a filter can leave one out) and the parse time is positive, so there is no division by
    // zero: decode 120 ms over parse 40 ms prints 3.00.
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto parse = times_.find("BM_BareParse");
        auto decode = times_.find("BM_DecodeRetrieveProperties");
        if (parse != times_.end() && decode != times_.end() && parse->second > 0)
            printf("answer of %zu bytes, %d virtual machines: decode / bare parse = %.2f\n", answer().size(),
                   virtualMachines, decode->second / parse->second);
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    // Freed memory stays with the process, so that neither side pays the kernel again for
    // pages it used in the previous iteration; what is measured is the reading itself.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    // Allocations below 32 MiB (32 << 20) come from the heap rather than their own mapping, and
    // the heap gives memory back only once 1 GiB (1 << 30) lies free at its top.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    // Exits with 1 when a flag is left that the library did not recognise.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    // Passing the reporter here is what replaces the default console output, so Finalize can print
    // the ratio after the table.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
