// Loading a model package of about 1 GiB of weights against a plain
// sequential read of the same file: wall time and peak resident memory.
// Each measurement runs in a child process of its own so that peak memory
// (VmHWM) belongs to that measurement alone.
//
//   package_load_bench [MiB of weights (default 1024)] [rounds (default 3)]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tazu.h"

namespace {

double nowSec() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Peak resident set of this process in KiB.
long peakRssKiB() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
    }
    std::fclose(f);
    return kib;
}

void die(const char* what, TazuStatus s, TazuContext* ctx) {
    char msg[512] = {0};
    if (ctx) tazu_context_last_error_message(ctx, msg, sizeof msg, nullptr);
    std::fprintf(stderr, "%s: %s %s\n", what, tazu_status_string(s), msg);
    std::exit(1);
}

// A chain of `layers` square f32 products, x[1, d] @ W0 @ W1 ..., whose
// weights add up to about `mib` MiB.
void writePackage(const std::string& path, size_t mib) {
    TazuContext* ctx = nullptr;
    TazuStatus s = tazu_context_create_cpu(1, &ctx);
    if (s != TAZU_OK) die("context", s, nullptr);
    const size_t d = 4096;
    const size_t layers = std::max<size_t>(1, mib * 1024 * 1024 / (d * d * 4));
    TazuBuilder* b = nullptr;
    if ((s = tazu_builder_create(ctx, &b)) != TAZU_OK) die("builder", s, ctx);
    size_t in_shape[2] = {1, d};
    TazuValueId x;
    if ((s = tazu_builder_input(b, TAZU_DTYPE_F32, 2, in_shape, &x)) != TAZU_OK) die("input", s, ctx);
    tazu_builder_name(b, x, "x");
    std::vector<float> w(d * d);
    for (size_t l = 0; l < layers; ++l) {
        for (size_t i = 0; i < w.size(); ++i) w[i] = float((i * 2654435761u + l) % 1000) * 1e-6f;
        size_t shape[2] = {d, d};
        TazuTensor* t = nullptr;
        if ((s = tazu_tensor_create(ctx, TAZU_DTYPE_F32, 2, shape, w.data(), w.size(), &t)) != TAZU_OK)
            die("tensor", s, ctx);
        TazuValueId wv, y;
        if ((s = tazu_builder_param(b, t, &wv)) != TAZU_OK) die("param", s, ctx);
        TazuOpSpec spec;
        std::memset(&spec, 0, sizeof spec);
        TazuValueId ins[2] = {x, wv};
        spec.op = TAZU_OP_MATMUL;
        spec.inputs = ins;
        spec.inputs_len = 2;
        spec.attr.matmul.alpha = 1.0f;
        spec.attr.matmul.beta = 0.0f;
        if ((s = tazu_builder_op(b, &spec, &y)) != TAZU_OK) die("matmul", s, ctx);
        x = y;
        tazu_tensor_destroy(t);
    }
    if ((s = tazu_builder_mark_output(b, x, "y")) != TAZU_OK) die("output", s, ctx);
    if ((s = tazu_builder_export_path(b, path.c_str())) != TAZU_OK) die("export", s, ctx);
    tazu_builder_destroy(b);
    tazu_context_destroy(ctx);
}

// Child: one measurement, printed as "<seconds> <peak KiB>".
int childLoad(const char* path) {
    TazuContext* ctx = nullptr;
    TazuStatus s = tazu_context_create_cpu(1, &ctx);
    if (s != TAZU_OK) die("context", s, nullptr);
    const double t0 = nowSec();
    TazuLoadedModel* m = nullptr;
    if ((s = tazu_loaded_model_load_path(ctx, path, nullptr, &m)) != TAZU_OK) die("load", s, ctx);
    const double t = nowSec() - t0;
    std::printf("%.6f %ld\n", t, peakRssKiB());
    tazu_loaded_model_destroy(m);
    tazu_context_destroy(ctx);
    return 0;
}

int childRead(const char* path) {
    const double t0 = nowSec();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    // The peer keeps the whole file in memory, as a loader that reads before it parses would.
    off_t len = lseek(fd, 0, SEEK_END);
    std::vector<char> buf(static_cast<size_t>(len));
    size_t got = 0;
    while (got < buf.size()) {
        ssize_t r = pread(fd, buf.data() + got, std::min<size_t>(buf.size() - got, 8 << 20), off_t(got));
        if (r <= 0) return 1;
        got += size_t(r);
    }
    close(fd);
    const double t = nowSec() - t0;
    volatile char sink = buf[buf.size() / 2];
    (void)sink;
    std::printf("%.6f %ld\n", t, peakRssKiB());
    return 0;
}

struct Sample { double sec; long kib; };

Sample runChild(const char* self, const char* mode, const std::string& path) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        execl(self, self, mode, path.c_str(), (char*)nullptr);
        _exit(127);
    }
    close(fds[1]);
    char out[128] = {0};
    ssize_t n = read(fds[0], out, sizeof out - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    Sample smp{-1, -1};
    if (n > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) std::sscanf(out, "%lf %ld", &smp.sec, &smp.kib);
    return smp;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--load") == 0) return childLoad(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--read") == 0) return childRead(argv[2]);
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    char tmpl[] = "/tmp/tazu_load_benchXXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string path = std::string(tmpl) + "/model.tazu";
    writePackage(path, mib);
    int fd = open(path.c_str(), O_RDONLY);
    const double file_mib = double(lseek(fd, 0, SEEK_END)) / (1024.0 * 1024.0);
    close(fd);
    std::printf("package %.1f MiB (page cache warm after the first round)\n", file_mib);
    std::printf("%-6s %12s %12s %14s %14s %8s %8s\n", "round", "load s", "read s", "load peak MiB", "read peak MiB",
                "time x", "mem x");
    double best_load = 1e30, best_read = 1e30;
    long peak_load = 0, peak_read = 0;
    for (int r = 0; r < rounds; ++r) {
        Sample rd = runChild(argv[0], "--read", path);
        Sample ld = runChild(argv[0], "--load", path);
        if (ld.sec < 0 || rd.sec < 0) {
            std::fprintf(stderr, "a measurement failed\n");
            return 1;
        }
        std::printf("%-6d %12.3f %12.3f %14.1f %14.1f %8.2f %8.2f\n", r, ld.sec, rd.sec, ld.kib / 1024.0,
                    rd.kib / 1024.0, ld.sec / rd.sec, double(ld.kib) / double(rd.kib));
        best_load = std::min(best_load, ld.sec);
        best_read = std::min(best_read, rd.sec);
        peak_load = std::max(peak_load, ld.kib);
        peak_read = std::max(peak_read, rd.kib);
    }
    std::printf("best: load %.3f s (%.2f GB/s), plain read %.3f s (%.2f GB/s), ratio %.2f; peak memory %.1f vs %.1f MiB "
                "(ratio %.2f)\n",
                best_load, file_mib / 1024.0 / best_load, best_read, file_mib / 1024.0 / best_read,
                best_load / best_read, peak_load / 1024.0, peak_read / 1024.0, double(peak_load) / double(peak_read));
    unlink(path.c_str());
    rmdir(tmpl);
    return 0;
}
