// Captures what the library writes to standard error during one scope.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <string>

namespace tazu::test {

class StderrCapture {
public:
    StderrCapture() {
        fflush(stderr);
        file_ = tmpfile();
        saved_ = dup(2);
        dup2(fileno(file_), 2);
    }
    ~StderrCapture() {
        restore();
        if (file_) fclose(file_);
    }
    // Stops capturing and returns the text.
    std::string text() {
        restore();
        std::string out;
        rewind(file_);
        char buf[512];
        for (size_t n; (n = fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    FILE* file_ = nullptr;
    int saved_ = -1;
};

}  // namespace tazu::test
