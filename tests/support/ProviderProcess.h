// The qdnviclient executable as the end-to-end tests run it: started with exactly the
// environment a test gives (the agent passes all configuration that way), waited for with a
// bounded wait, and killed and reaped by its pid when a test leaves it running.
//
// The waits here are real, short and bounded: they wait for another process, so the
// replaceable sleep of zrl (which tests may stub out) is not used.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qdntest {

class ProviderProcess {
public:
    ProviderProcess() = default;
    ~ProviderProcess();
    ProviderProcess(const ProviderProcess&) = delete;
    ProviderProcess& operator=(const ProviderProcess&) = delete;

    // Spawns the provider with this environment and these arguments after its own name;
    // with a directory, it runs there (its client log goes there). False when it could not
    // be spawned.
    bool start(const std::vector<std::string>& environment, const std::vector<std::string>& arguments = {},
               const std::string& directory = "");

    // The exit status, 1000 + the signal for a process ended by a signal, or -1 when it did
    // not end within the time. The process is reaped once it has ended.
    int waitForExit(int timeoutMs = 10000);

private:
    pid_t pid_ = -1;
};

// The four variables of configured data source n (plain http).
void addDataSource(std::vector<std::string>& environment, int n, const std::string& host, const std::string& user,
                   const std::string& password);

// The whole text of a file (a trace log), empty when it cannot be read.
std::string readTextFile(const std::string& path);

}  // namespace qdntest
