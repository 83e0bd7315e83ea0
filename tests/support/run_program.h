// Runs a program as a user does, in a folder of its own, with standard
// input from a string, and keeps what it printed and how it exited.
#ifndef QUORVEL_TESTS_SUPPORT_RUN_PROGRAM_H
#define QUORVEL_TESTS_SUPPORT_RUN_PROGRAM_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quorvel_test {

struct Outcome {
    std::string out;
    std::string err;
    int status = -1;
};

inline std::string contentsOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `program` run in `dir` with these arguments and standard input; -1 for a
// status when it did not exit by itself.
inline Outcome runIn(const std::string& program, const std::string& dir, const std::vector<std::string>& args,
                     const std::string& input) {
    const std::string in = dir + "/stdin", out = dir + "/stdout", err = dir + "/stderr";
    std::ofstream(in, std::ios::binary) << input;
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        dup2(open(in.c_str(), O_RDONLY), 0);
        dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return Outcome{contentsOf(out), contentsOf(err), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A fresh folder under /tmp, removed with everything in it at the end.
class TemporaryFolder {
public:
    TemporaryFolder() {
        char pattern[] = "/tmp/quorvel-test-XXXXXX";
        if (mkdtemp(pattern)) path = pattern;
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder() {
        if (!path.empty()) static_cast<void>(std::system(("rm -rf '" + path + "'").c_str()));
    }
    std::string path;
};

}  // namespace quorvel_test

#endif
