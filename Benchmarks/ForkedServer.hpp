#pragma once

// A helper process forked before the benchmark starts any thread, spoken to
// one line at a time: the benchmark writes a command, the child answers with
// one line. Used to run the fake Wavelog server apart, so that only the
// agent's own CPU time is measured.

#include <cstdio>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace benchsupport {

class ForkedServer {
public:
    // `serve` runs in the child with its command and answer descriptors; its
    // result is the child's exit status. The pipes are closed on exec, so a
    // program the benchmark starts holds no end of them.
    explicit ForkedServer(int (*serve)(int commandFD, int answerFD)) {
        int toChild[2];
        int toParent[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(toParent, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipes for the server process");
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("could not fork the server process");
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(toParent[0]);
            ::_exit(serve(toChild[0], toParent[1]));
        }
        ::close(toChild[0]);
        ::close(toParent[1]);
        commands_ = ::fdopen(toChild[1], "w");
        answers_ = ::fdopen(toParent[0], "r");
    }
    ~ForkedServer() {
        std::fclose(commands_);
        std::fclose(answers_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    ForkedServer(const ForkedServer&) = delete;
    ForkedServer& operator=(const ForkedServer&) = delete;

    // The child's next line, without its line end.
    std::string answer() {
        char line[256];
        if (!std::fgets(line, sizeof line, answers_))
            throw std::runtime_error("the server process ended");
        std::string text(line);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    std::string ask(const std::string& command) {
        std::fprintf(commands_, "%s\n", command.c_str());
        std::fflush(commands_);
        return answer();
    }

private:
    pid_t pid_ = -1;
    FILE* commands_ = nullptr;
    FILE* answers_ = nullptr;
};

} // namespace benchsupport
