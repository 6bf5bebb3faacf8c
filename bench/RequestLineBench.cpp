// Reading one request line of the agent, from the socket through the parser, for lines of
// growing length made of the worst text for each step: one long line in small reads (the
// search for its end), a value full of "&" without ";" and one full of "&amp;" (the
// decoding of references). Google Benchmark fits each to a complexity; all must come out
// linear (O(N)), so that no line an agent sends can hold the main thread for long.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "agentlink/ClientSocket.h"
#include "agentlink/StringBuffer.h"
#include "agentlink/XMLParser.h"
#include "tools/fakeagent/FakeAgent.h"

using qdntest::FakeAgent;

namespace {

std::string repeated(const std::string& piece, size_t length) {
    std::string text;
    text.reserve(length + piece.size());
    while (text.size() < length) text += piece;
    return text;
}

std::string requestLine(const std::string& id) {
    return "<dataRequest id=\"" + id + "\"><attrGroup name=\"Server\"/></dataRequest>";
}

// Parses the line in place, as cp_WaitForRequest does; the copy is part of each pass.
void parseLine(benchmark::State& state, const std::string& piece) {
    const std::string line = requestLine(repeated(piece, static_cast<size_t>(state.range(0))));
    for (auto _ : state) {
        std::string text = line;
        XMLParser parser(nullptr);
        benchmark::DoNotOptimize(parser.parse(&text[0]));
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}

void BM_ParseValueOfAmpersands(benchmark::State& state) { parseLine(state, "&"); }
void BM_ParseValueOfAmpReferences(benchmark::State& state) { parseLine(state, "&amp;"); }

// One line received through the agent socket from a loopback peer that writes it at once.
void BM_ReceiveLongLine(benchmark::State& state) {
    FakeAgent agent;
    ClientSocket socket(agent.port(), "127.0.0.1");
    if (!socket.open() || !agent.accept()) {
        state.SkipWithError("no connection");
        return;
    }
    const std::string line = repeated("x", static_cast<size_t>(state.range(0))) + "\n";
    StringBuffer received(256);
    for (auto _ : state) {
        std::thread writer([&] { agent.sendRaw(line); });
        benchmark::DoNotOptimize(socket.receive(&received));
        writer.join();
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}

const int64_t smallest = 256 * 1024;
const int64_t largest = 4 * 1024 * 1024;

BENCHMARK(BM_ParseValueOfAmpersands)->RangeMultiplier(2)->Range(smallest, largest)->Complexity(benchmark::oN);
BENCHMARK(BM_ParseValueOfAmpReferences)->RangeMultiplier(2)->Range(smallest, largest)->Complexity(benchmark::oN);
BENCHMARK(BM_ReceiveLongLine)
    ->RangeMultiplier(2)
    ->Range(smallest, largest)
    ->Complexity(benchmark::oN)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
