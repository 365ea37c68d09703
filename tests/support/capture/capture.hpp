#pragma once
// Captures what this process writes to a standard stream (stdout or stderr) between construction and
// Finish(), by pointing the descriptor at a temporary file.

#include <unistd.h>

#include <cstdio>
#include <string>

namespace testcapture {

class Capture {
  public:
    explicit Capture(int fd) : fd_(fd), file_(std::tmpfile()) {
        std::fflush(nullptr);
        saved_ = ::dup(fd_);
        if (file_) ::dup2(::fileno(file_), fd_);
    }
    ~Capture() { Finish(); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::string Finish() {
        if (saved_ < 0) return text_;
        std::fflush(nullptr);
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
        if (file_) {
            std::rewind(file_);
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text_.append(buf, n);
            std::fclose(file_);
            file_ = nullptr;
        }
        return text_;
    }

  private:
    int fd_;
    int saved_ = -1;
    std::FILE* file_;
    std::string text_;
};

// Removes ANSI colour sequences.
inline std::string StripColours(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\033' && i + 1 < s.size() && s[i + 1] == '[') {
            i += 2;
            while (i < s.size() && s[i] != 'm') ++i;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace testcapture
