// Starting, waiting for and reaping the provider executable in the end-to-end tests.
#include "tests/support/ProviderProcess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace qdntest {

// A provider still running is killed outright and then reaped with a blocking wait, so no zombie
// is left.
ProviderProcess::~ProviderProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool ProviderProcess::start(const std::vector<std::string>& environment, const std::vector<std::string>& arguments,
                            const std::string& directory) {
    std::vector<char*> envp;
    // The pointers point into the caller's strings, which only need to live until posix_spawn
    // returns.
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    // argv[0] is the executable's own path, and the given arguments follow it.
    std::vector<char*> argv = {const_cast<char*>(QDN_PROVIDER_PATH)};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The change of directory takes place in the child before exec, so the test's own working
    // directory is unchanged.
    if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    const bool started = posix_spawn(&pid_, QDN_PROVIDER_PATH, &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // pid_ is reset on failure so that the destructor and waitForExit do nothing.
    if (!started) pid_ = -1;
    return started;
}

int ProviderProcess::waitForExit(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
        int status = 0;
        // WNOHANG polls every 10 ms; once reaped, pid_ is cleared, so a second call returns -1 at
        // once.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // A process ended by SIGKILL (signal 9) gives 1009.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // On timeout pid_ is kept, leaving the process to the destructor.
    return -1;
}

void addDataSource(std::vector<std::string>& environment, int n, const std::string& host, const std::string& user,
                   const std::string& password) {
    // n = 1 gives names such as QDN_DATASOURCE_HOST_1.
    const std::string i = std::to_string(n);
    environment.push_back("QDN_DATASOURCE_HOST_" + i + "=" + host);
    environment.push_back("QDN_USE_SSL_" + i + "=No");
    environment.push_back("QDN_DATASOURCE_ADMINID_" + i + "=" + user);
    environment.push_back("QDN_DATASOURCE_ADMINID_PWD_" + i + "=" + password);
}

std::string readTextFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    // When the file cannot be opened nothing is inserted and the result is empty.
    text << in.rdbuf();
    return text.str();
}

}  // namespace qdntest
