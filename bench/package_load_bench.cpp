// Loading a model package of about 1 GiB of weights against a plain
// sequential read of the same file, both in this process: wall time, and the
// peak resident memory each adds (the peak is reset before each).
//
//   package_load_bench [MiB of weights (default 1024)] [rounds (default 3)] [load threads (default 1)]
#include <fcntl.h>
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

// The steady clock never steps back, so the difference of two readings is a true elapsed time even
// if the system clock is adjusted meanwhile.
double nowSec() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A field of /proc/self/status in KiB.
long statusKiB(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    // Stays -1 when no line starts with `field`, the same result as for a file that cannot be
    // opened.
    long kib = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f)) {
        // `field` carries its colon, so the number starts right after it; strtol skips the blanks
        // and stops at the unit.
        if (std::strncmp(line, field, n) == 0) kib = std::strtol(line + n, nullptr, 10);
    }
    std::fclose(f);
    return kib;
}

// Starts a new peak: the peak resident set becomes the current one.
void resetPeak() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return;
    // Writing 5 makes the kernel lower VmHWM to the present VmRSS. If the file cannot be opened
    // the older, higher peak stays in force.
    std::fputs("5", f);
    std::fclose(f);
}

// `ctx` is null when creating the context itself failed; the message then stays empty and only the
// status text is printed.
void die(const char* what, TazuStatus s, TazuContext* ctx) {
    char msg[512] = {0};
    if (ctx) tazu_context_last_error_message(ctx, msg, sizeof msg, nullptr);
    std::fprintf(stderr, "%s: %s %s\n", what, tazu_status_string(s), msg);
    std::exit(1);
}

// A chain of `layers` square f32 products, x[1, d] @ W0 @ W1 ..., whose
// weights add up to about `mib` MiB. Returns the weight bytes.
size_t writePackage(const std::string& path, size_t mib) {
    TazuContext* ctx = nullptr;
    TazuStatus s = tazu_context_create_cpu(1, &ctx);
    if (s != TAZU_OK) die("context", s, nullptr);
    const size_t d = 4096;
    // One layer is 4096 x 4096 x 4 bytes = 64 MiB, so 1024 gives 16 layers. The division rounds
    // down (100 gives one layer), and anything under 64 still gives one.
    const size_t layers = std::max<size_t>(1, mib * 1024 * 1024 / (d * d * 4));
    TazuBuilder* b = nullptr;
    if ((s = tazu_builder_create(ctx, &b)) != TAZU_OK) die("builder", s, ctx);
    size_t in_shape[2] = {1, d};
    TazuValueId x;
    if ((s = tazu_builder_input(b, TAZU_DTYPE_F32, 2, in_shape, &x)) != TAZU_OK) die("input", s, ctx);
    tazu_builder_name(b, x, "x");
    std::vector<float> w(d * d);
    for (size_t l = 0; l < layers; ++l) {
        // Values run from 0 to 0.000999; adding `l` shifts the pattern, so neighbouring layers
        // hold different weights. In layer 0, element 1 is 761e-6.
        for (size_t i = 0; i < w.size(); ++i) w[i] = float((i * 2654435761u + l) % 1000) * 1e-6f;
        size_t shape[2] = {d, d};
        TazuTensor* t = nullptr;
        if ((s = tazu_tensor_create(ctx, TAZU_DTYPE_F32, 2, shape, w.data(), w.size(), &t)) != TAZU_OK)
            die("tensor", s, ctx);
        TazuValueId wv, y;
        if ((s = tazu_builder_param(b, t, &wv)) != TAZU_OK) die("param", s, ctx);
        TazuOpSpec spec;
        // Clears the fields and attributes that are not set below.
        std::memset(&spec, 0, sizeof spec);
        TazuValueId ins[2] = {x, wv};
        spec.op = TAZU_OP_MATMUL;
        spec.inputs = ins;
        spec.inputs_len = 2;
        spec.attr.matmul.alpha = 1.0f;
        spec.attr.matmul.beta = 0.0f;
        if ((s = tazu_builder_op(b, &spec, &y)) != TAZU_OK) die("matmul", s, ctx);
        // A [1, d] row times a [d, d] matrix is again [1, d], so each product can feed the next
        // layer.
        x = y;
        tazu_tensor_destroy(t);
    }
    if ((s = tazu_builder_mark_output(b, x, "y")) != TAZU_OK) die("output", s, ctx);
    if ((s = tazu_builder_export_path(b, path.c_str())) != TAZU_OK) die("export", s, ctx);
    tazu_builder_destroy(b);
    tazu_context_destroy(ctx);
    return layers * d * d * 4;
}

struct Sample {
    double sec;
    long peak_kib;  // above the resident set before
};

Sample measureLoad(const char* path, size_t threads) {
    TazuContext* ctx = nullptr;
    TazuStatus s = tazu_context_create_cpu(threads, &ctx);
    if (s != TAZU_OK) die("context", s, nullptr);
    // The context exists before the reset and the baseline, so what creating it costs counts in
    // neither the time nor the peak.
    resetPeak();
    const long before = statusKiB("VmRSS:");
    const double t0 = nowSec();
    TazuLoadedModel* m = nullptr;
    if ((s = tazu_loaded_model_load_path_absolute(ctx, path, nullptr, &m)) != TAZU_OK) die("load", s, ctx);
    // Braced values are evaluated left to right, so the clock stops before /proc is parsed. The
    // model is still loaded here.
    const Sample out{nowSec() - t0, statusKiB("VmHWM:") - before};
    tazu_loaded_model_destroy(m);
    tazu_context_destroy(ctx);
    return out;
}

// The peer keeps the whole file in memory, as a loader that reads before it
// parses would.
Sample measureRead(const char* path) {
    resetPeak();
    const long before = statusKiB("VmRSS:");
    const double t0 = nowSec();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::exit(1);
    const off_t len = lseek(fd, 0, SEEK_END);
    // The vector zero-fills its memory, so the timed span includes touching every page once before
    // the file's bytes arrive.
    std::vector<char> buf(static_cast<size_t>(len));
    size_t got = 0;
    while (got < buf.size()) {
        // Asks for at most 8 MiB a call and may get less, so `got` moves on by what came; a 20 MiB
        // file needs three calls or more. An error or an early end of file stops the program.
        ssize_t r = pread(fd, buf.data() + got, std::min<size_t>(buf.size() - got, 8 << 20), off_t(got));
        if (r <= 0) std::exit(1);
        got += size_t(r);
    }
    close(fd);
    const Sample out{nowSec() - t0, statusKiB("VmHWM:") - before};
    // A volatile use of one byte, so the buffer's contents count as needed.
    volatile char sink = buf[buf.size() / 2];
    (void)sink;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const size_t threads = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1;
    // mkdtemp overwrites the X's in place, so this must be a writable array; it then holds the
    // directory name that rmdir needs.
    char tmpl[] = "/tmp/tazu_load_benchXXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string path = std::string(tmpl) + "/model.tazu";
    const size_t weight_bytes = writePackage(path, mib);
    int fd = open(path.c_str(), O_RDONLY);
    const double file_mib = double(lseek(fd, 0, SEEK_END)) / (1024.0 * 1024.0);
    close(fd);
    const double weight_mib = double(weight_bytes) / (1024.0 * 1024.0);
    std::printf("package %.1f MiB, weights %.1f MiB (page cache warm after the first round); load at %zu threads "
                "and read in one process, peaks above the resident set before each\n",
                file_mib, weight_mib, threads);
    std::printf("%-6s %12s %12s %14s %14s %8s %12s\n", "round", "load s", "read s", "load peak MiB", "read peak MiB",
                "time x", "peak/weights");
    double best_load = 1e30, best_read = 1e30;
    long peak_load = 0;
    for (int r = 0; r < rounds; ++r) {
        // The read goes first, so in each round the load follows a full pass over the same file.
        const Sample rd = measureRead(path.c_str());
        const Sample ld = measureLoad(path.c_str(), threads);
        std::printf("%-6d %12.3f %12.3f %14.1f %14.1f %8.2f %12.3f\n", r, ld.sec, rd.sec, ld.peak_kib / 1024.0,
                    rd.peak_kib / 1024.0, ld.sec / rd.sec, ld.peak_kib / 1024.0 / weight_mib);
        // Best times are taken separately and may come from different rounds: loads of 0.50 and
        // 0.40 s beside reads of 0.20 and 0.25 s give a final ratio of 2.00, though the rounds
        // show 2.50 and 1.60.
        best_load = std::min(best_load, ld.sec);
        best_read = std::min(best_read, rd.sec);
        peak_load = std::max(peak_load, ld.peak_kib);
    }
    // Both rates divide the whole file's size, while the peak is set against the weights alone.
    std::printf("best: load %.3f s (%.2f GB/s), plain read %.3f s (%.2f GB/s), ratio %.2f; load peak %.1f MiB for "
                "%.1f MiB of weights (ratio %.3f)\n",
                best_load, file_mib / 1024.0 / best_load, best_read, file_mib / 1024.0 / best_read,
                best_load / best_read, peak_load / 1024.0, weight_mib, peak_load / 1024.0 / weight_mib);
    // rmdir removes only an empty directory, so the file has to go first.
    unlink(path.c_str());
    rmdir(tmpl);
    return 0;
}
