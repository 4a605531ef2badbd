// Training speed and memory: the program's training against the
// straightforward reference, against the C library's exp, across text
// lengths, and the peak memory of loading a large training file. Prints a
// summary of ratios measured in this one run after the benchmark table.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "Ondrel/avx2.h"
#include "Ondrel/kernels.h"
#if defined(ONDREL_ASM)
#include "Ondrel/system_step.h"
#endif
#include "reference.h"
#include "scratch.h"
#include "epoch_line.h"
#include "sequence.h"

namespace {

const std::string EXAMPLE = "[SYS]я робот[USER]привет[AI]хорошо<EOS>";

// A framed dialogue text of vocabulary words with at least `tokens` tokens.
std::string dialogueText(size_t tokens) {
    const char* user[] = {"привет", "как дела?", "ты робот?", "как дела", "привет как дела?"};
    const char* ai[] = {"хорошо", "привет", "я робот", "хорошо как дела?", "я хорошо"};
    std::mt19937 gen(11);
    Tokenizer tok;
    std::string text = "[SYS]я робот";
    size_t count = 4;
    while (count < tokens) {
        std::string exchange = std::string("[USER]") + user[gen() % 5] + "[AI]" + ai[gen() % 5] + "\n";
        count += tok.textToTokens(exchange).size();
        text += exchange;
    }
    return text + "<EOS>";
}

std::vector<std::uint8_t> idsOf(const std::string& text) {
    Tokenizer tok;
    std::vector<int> ids = tok.textToTokens(text);
    return std::vector<std::uint8_t>(ids.begin(), ids.end());
}

// Epochs a call: enough that a short text's start and end messages weigh
// little. Both forms write the progress line of every epoch.
int epochsFor(size_t tokens) { return tokens < 100000 ? 20 : 1; }

// One call of the program's training per iteration.
void fastTraining(benchmark::State& state, const std::string& text) {
    Embedder emb(MAX_VOCAB, EMBED_DIM);
    NeuralNetwork nn = initialNetwork();
    std::vector<std::uint8_t> ids = idsOf(text);
    int epochs = epochsFor(ids.size());
    std::ostringstream out;
    for (auto _ : state) {
        trainOnTokens(nn, emb, ids, epochs, 0.1, out);
        out.str("");
    }
    state.counters["steps"] = static_cast<double>(epochs) * static_cast<double>(ids.size() - 1);
}

void referenceTraining(benchmark::State& state, const std::string& text) {
    Tokenizer tok;
    Embedder emb(MAX_VOCAB, EMBED_DIM);
    ReferenceNetwork nn = initialReferenceNetwork();
    size_t tokens = tok.textToTokens(text).size();
    int epochs = epochsFor(tokens);
    std::ostringstream out;
    for (auto _ : state) {
        // The same lines as the program writes, formatted the plain way.
        out << "Training logic: Next Token Prediction..." << std::endl;
        std::vector<double> losses = referenceTrainOnSequence(nn, tok, emb, text, epochs, 0.1);
        for (size_t e = 0; e < losses.size(); e++)
            out << "\rEpoch " << e + 1 << "/" << epochs << " | Loss: " << std::fixed << std::setprecision(6)
                << losses[e] << std::flush;
        out << "\nDone!" << std::endl;
        out.str("");
    }
    state.counters["steps"] = static_cast<double>(epochs) * static_cast<double>(tokens - 1);
}

// The 29 calls of exp that every step makes (16 hidden, 13 output neurons).
// The arguments of a step's 29 exp calls, and the calls, back to back.
struct Exp29 {
    double x[29];
    Exp29() {
        for (int i = 0; i < 29; i++) x[i] = -2.0 + 0.13 * i;
    }
    // Out of line and from the start of a cache line: inlined where each
    // caller happened to put it, the same 29 calls took 164 ns in one build
    // and 173 in the next, after a change to another function.
    __attribute__((noinline, aligned(64))) void call() {
        for (int i = 0; i < 29; i++) {
            benchmark::DoNotOptimize(x[i]);
            double y = std::exp(-x[i]);
            benchmark::DoNotOptimize(y);
        }
    }
};

void exp29(benchmark::State& state) {
    Exp29 calls;
    for (auto _ : state) calls.call();
    state.counters["steps"] = 1;
}

// The loss on the progress line, formatted as every epoch formats it.
void lossFormatting(benchmark::State& state) {
    char text[400];
    double loss = 16.082430;
    for (auto _ : state) {
        benchmark::DoNotOptimize(formatLoss(loss, text));
        loss += 0.000731;
    }
    state.counters["steps"] = 1;
}

const std::string TEXT_1K = dialogueText(1000);

// This machine's other work only ever slows a run down: each figure is the
// fastest of several repetitions.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
#define REPEATED ->Repetitions(5)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true)

BENCHMARK_CAPTURE(referenceTraining, example, EXAMPLE) REPEATED;
BENCHMARK_CAPTURE(fastTraining, example, EXAMPLE) REPEATED;
BENCHMARK_CAPTURE(referenceTraining, tokens_1k, TEXT_1K) REPEATED;
BENCHMARK_CAPTURE(fastTraining, tokens_1k, TEXT_1K) REPEATED;
BENCHMARK_CAPTURE(fastTraining, tokens_100k, dialogueText(100000))->Unit(benchmark::kMillisecond) REPEATED;
BENCHMARK_CAPTURE(fastTraining, tokens_1M, dialogueText(1000000))->Unit(benchmark::kMillisecond) REPEATED;
BENCHMARK(exp29) REPEATED;
BENCHMARK(lossFormatting) REPEATED;

// Remembers each benchmark's fastest time a step, in nanoseconds.
class Recorder : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> nsPerStep;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto steps = run.counters.find("steps");
            if (run.aggregate_name != "min" || steps == run.counters.end()) continue;
            double ns = run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            nsPerStep[run.run_name.function_name] = ns / steps->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Runs the program on a 200 MB file of dialogue text (no training) and
// returns its peak resident memory in MB.
double peakMemoryOfLoading(const char* program) {
    ScratchDir scratch;
    std::string path = scratch / "200MB.txt";
    {
        std::string block = dialogueText(200000);
        block = block.substr(std::string("[SYS]я робот").size());
        block.resize(block.size() - 5);
        std::ofstream file(path, std::ios::binary);
        for (size_t written = 0; written < 200000000; written += block.size()) file << block;
    }
    std::string session = "/trainFile\n" + path + "\n0\n0.1\n/exit\n";
    int toChild[2];
    if (pipe(toChild) != 0) return -1;
    std::fflush(stdout);  // or the child's copy of the buffer is written twice
    pid_t pid = fork();
    if (pid == 0) {
        dup2(toChild[0], 0);
        close(toChild[1]);
        FILE* devnull = std::freopen("/dev/null", "w", stdout);
        (void)devnull;
        execl(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(toChild[0]);
    ssize_t sent = write(toChild[1], session.data(), session.size());
    (void)sent;
    close(toChild[1]);
    int status = 0;
    struct rusage usage;
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss / 1024.0;
}

// Seconds that `program` takes for the session `input`, its output thrown
// away; -1 if it did not end well.
double wholeRun(const char* program, const std::string& input) {
    ScratchDir scratch;
    std::string path = scratch / "session.in";
    std::ofstream(path, std::ios::binary) << input;
    std::fflush(stdout);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        FILE* in = std::freopen(path.c_str(), "r", stdin);
        FILE* out = std::freopen("/dev/null", "w", stdout);
        (void)in;
        (void)out;
        execl(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// Seconds that `argv` takes, its standard input `input` (or none), its output
// thrown away; -1 if it did not end well. Its peak resident memory in MB to
// `peakMB`.
double timedRun(const std::vector<const char*>& argv, const char* input, double* peakMB = nullptr) {
    std::fflush(stdout);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        FILE* in = std::freopen(input ? input : "/dev/null", "r", stdin);
        FILE* out = std::freopen("/dev/null", "w", stdout);
        (void)in;
        (void)out;
        std::vector<const char*> args = argv;
        args.push_back(nullptr);
        execv(args[0], const_cast<char* const*>(args.data()));
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    wait4(pid, &status, 0, &usage);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (peakMB) *peakMB = usage.ru_maxrss / 1024.0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// The program's load of a dialogue file of `megabytes` (no training) against
// cat reading the same file from the page cache, the fastest of five rounds
// taken in turn; prints the ratio, both times and the load's peak memory.
void loadAgainstCat(const char* program, double megabytes) {
    ScratchDir scratch;
    const std::string path = scratch / "dialogue.txt", session = scratch / "session.in";
    const std::string head = "[SYS]" + currentSystemPrompt;
    const std::string block = dialogueText(100000).substr(head.size());
    {
        std::ofstream file(path, std::ios::binary);
        const auto bytes = static_cast<size_t>(megabytes * 1e6);
        for (size_t written = 0; written < bytes; written += block.size() - 5)
            file.write(block.data(), static_cast<std::streamsize>(std::min(block.size() - 5, bytes - written)));
    }
    std::ofstream(session, std::ios::binary) << "/trainFile\n" << path << "\n0\n0.1\n/exit\n";
    double load = 1e9, cat = 1e9, peak = 0;
    for (int i = 0; i < 5; i++) {
        cat = std::min(cat, timedRun({"/bin/cat", path.c_str()}, nullptr));
        load = std::min(load, timedRun({program}, session.c_str(), &peak));
    }
    std::printf("load / cat at %4.0f MB         %.1f (%.3f s / %.3f s), peak memory %.1f MB\n", megabytes, load / cat,
                load, cat, peak);
}

// What /proc/cpuinfo says of this processor: its model name and family.
std::string processor() {
    std::ifstream info("/proc/cpuinfo");
    std::string name = "an unknown processor", family, line;
    while (std::getline(info, line) && (family.empty() || name == "an unknown processor")) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string value = line.substr(colon + std::min<size_t>(2, line.size() - colon));
        if (line.rfind("model name", 0) == 0) name = value;
        if (line.rfind("cpu family", 0) == 0) family = value;
    }
    return family.empty() ? name : name + ", cpu family " + family;
}

// Nanoseconds of 29 calls of the C library's exp, as the exp29 benchmark
// makes them, the fastest of a few rounds.
double nsOf29Exp() {
    Exp29 calls;
    const int rounds = 20000;
    double best = 1e9;
    for (int t = 0; t < 5; t++) {
        auto start = std::chrono::steady_clock::now();
        for (int r = 0; r < rounds; r++) calls.call();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best / rounds * 1e9;
}

#if defined(ONDREL_ASM)
// Chains of dependent instructions, each taking the last one's result, timed
// to give the latency of one link on this processor. A chain is `n` links
// (a multiple of 16) in a loop of 16 at a time.
#define CHAIN(name, setup, link)                                                   \
    void name(long n) {                                                            \
        alignas(32) double room[4] = {};                                           \
        asm volatile(setup "\n\t1:\n\t.rept 16\n\t" link "\n\t.endr\n\t"          \
                           "sub $16, %[n]\n\tjnz 1b\n\tvzeroupper"                  \
                     : [n] "+r"(n)                                                 \
                     : [m] "r"(room), [one] "m"(ONE)                               \
                     : "xmm0", "xmm1", "cc", "memory");                            \
    }
alignas(32) const double ONE[4] = {1.0, 1.0, 1.0, 1.0};
#define START "vmovapd %[one], %%ymm0\n\tvmovapd %[one], %%ymm1"
CHAIN(addChain, START, "vaddpd %%ymm1, %%ymm0, %%ymm0")
CHAIN(mulChain, START, "vmulpd %%ymm1, %%ymm0, %%ymm0")
CHAIN(divChain, START "\n\tvaddpd %%ymm1, %%ymm0, %%ymm0", "vdivpd %%ymm0, %%ymm1, %%ymm0")  // 1 / x, as 1 / (1 + e)
CHAIN(storeToBroadcastChain, START, "vmovupd %%ymm0, (%[m])\n\tvbroadcastsd 8(%[m]), %%ymm0")

// Nanoseconds a link of `chain`, the fastest of five rounds of 2^20 links.
double nsPerLink(void (*chain)(long)) {
    const long links = 1L << 20;
    double best = 1e9;
    for (int t = 0; t < 5; t++) {
        auto start = std::chrono::steady_clock::now();
        chain(links);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best / links * 1e9;
}

void expChain(long n) {
    alignas(32) double x[8] = {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
    expEightChained(x, n);
    benchmark::DoNotOptimize(x[0]);
}

// The longest chain of dependent operations in one training step of the
// system's network, in assembly (Ondrel/system_step.cpp): from the last
// step's hidden error terms to this step's, each piece with the times it
// stands on the chain, timed on this processor. No step can be shorter:
// the exact order of every sum fixes its adds one after another.
double chainFloorNs(std::string& pieces) {
    const double add = nsPerLink(addChain), mul = nsPerLink(mulChain), div = nsPerLink(divChain),
                 exp = nsPerLink(expChain), storeToBroadcast = nsPerLink(storeToBroadcastChain);
    struct Piece {
        double ns;
        int count;
    };
    const Piece chain[] = {
        {mul, 2},               // the hidden error term times the rate, and times the input it saw: the update
        {add, 1},               // the weight it moves
        {mul, 1},               // the weight times this step's input
        {add, 16},              // the hidden sums' terms, the bias first
        {exp, 2},               // the logistic function, both layers: exp(-s),
        {add, 2},               //   1 + that,
        {div, 2},               //   1 / that
        // The output sums and the hidden error sums take their first term's
        // value from a register and the others from memory, so the second
        // term is the one the chain waits for: by the time its value has
        // gone from its store to a broadcast, the first term is in the sum.
        {storeToBroadcast, 1},  // the second hidden activation from its store to the output layer's broadcast
        {mul, 1},               //   its product in an output sum
        {add, 15},              // the output sums' terms from the second on
        {add, 1},               // the output error term: t - o,
        {mul, 2},               //   times o, times 1 - o
        {storeToBroadcast, 1},  // the second output error term from its store to its broadcast
        {mul, 1},               //   its product in a hidden error sum
        {add, 12},              // the hidden error sums' terms from the second on
        {mul, 2},               // the hidden error term: times o, times 1 - o
    };
    double floor = 0;
    for (const Piece& p : chain) floor += p.ns * p.count;
    char text[200];
    std::snprintf(text, sizeof text, "add %.2f, multiply %.2f, division %.2f, exp %.2f, store to broadcast %.2f ns",
                  add, mul, div, exp, storeToBroadcast);
    pieces = text;
    return floor;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    // Repetitions of different benchmarks taken in turn, so that the ratios
    // printed below compare figures measured over the same stretch of time.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);

    auto& ns = recorder.nsPerStep;
    std::printf("\nsteps a second               straightforward   program    ratio\n");
    for (const char* text : {"example", "tokens_1k"}) {
        double slow = ns[std::string("referenceTraining/") + text], fast = ns[std::string("fastTraining/") + text];
        std::printf("  %-26s %14.0f %10.0f %7.2fx\n", text, 1e9 / slow, 1e9 / fast, slow / fast);
    }
    double step1k = ns["fastTraining/tokens_1k"];
#if defined(__clang__)
    const char* compiler = "";  // its version names it
#else
    const char* compiler = "GCC ";
#endif
    std::printf("processor                    %s\n", processor().c_str());
    std::printf("built with                   %s%s; step: %s\n", compiler, __VERSION__, stepKernels().name);
    std::printf("one step / 29 exp calls      %.2f (%.1f ns / %.1f ns)\n", step1k / ns["exp29"], step1k,
                ns["exp29"]);
#if defined(ONDREL_ASM)
    if (&stepKernels() == AVX2_ASSEMBLY_KERNELS) {
        std::string pieces;
        const double floor = chainFloorNs(pieces);
        std::printf("the step's chain, its floor  %.1f ns (%s)\n", floor, pieces.c_str());
        std::printf("one step / its chain's floor %.2f (%.1f ns / %.1f ns)\n", step1k / floor, step1k, floor);
    }
#endif
    std::printf("ns a step at 1k / 100k / 1M  %.1f / %.1f / %.1f (1M / 1k = %.3f)\n", step1k,
                ns["fastTraining/tokens_100k"], ns["fastTraining/tokens_1M"], ns["fastTraining/tokens_1M"] / step1k);
    double epoch = ns["fastTraining/example"] * 7;  // the typed example trains 7 steps an epoch
    std::printf("loss formatting              %.1f ns, %.1f%% of an epoch of the typed example (%.0f ns)\n",
                ns["lossFormatting"], 100 * ns["lossFormatting"] / epoch, epoch);
#if defined(ONDREL_TUNED_PROGRAM) && defined(ONDREL_PORTABLE_PROGRAM)
    // The typed example for 200,000 epochs, each build's fastest of five
    // runs, taken in turn.
    const std::string session = "/train\n200000\n0.5\nпривет\nхорошо\n/exit\n";
    double tuned = 1e9, portable = 1e9;
    for (int i = 0; i < 5; i++) {
        tuned = std::min(tuned, wholeRun(ONDREL_TUNED_PROGRAM, session));
        portable = std::min(portable, wholeRun(ONDREL_PORTABLE_PROGRAM, session));
    }
    std::printf("whole run, tuned / portable  %.3f s / %.3f s (portable / tuned = %.3f)\n", tuned, portable,
                portable / tuned);
#endif
#ifdef ONDREL_PROGRAM
    {
        // The program as a whole process: the 1k-token text as a file,
        // trained for 3,000 epochs, less the same session with 0 epochs, per
        // step; against 29 exp calls timed between those runs. Each figure is
        // the fastest of five rounds taken in turn.
        ScratchDir scratch;
        const std::string path = scratch / "1k.txt";
        const std::string head = "[SYS]" + currentSystemPrompt, tail = "<EOS>";  // what loading adds
        std::ofstream(path, std::ios::binary) << TEXT_1K.substr(head.size(), TEXT_1K.size() - head.size() - tail.size());
        auto session = [&](int epochs) { return "/trainFile\n" + path + "\n" + std::to_string(epochs) + "\n0.1\n/exit\n"; };
        const double steps = 3000.0 * static_cast<double>(idsOf(TEXT_1K).size() - 1);
        double trained = 1e9, loaded = 1e9, exps = 1e9;
        for (int i = 0; i < 5; i++) {
            trained = std::min(trained, wholeRun(ONDREL_PROGRAM, session(3000)));
            loaded = std::min(loaded, wholeRun(ONDREL_PROGRAM, session(0)));
            exps = std::min(exps, nsOf29Exp());
        }
        const double perStep = (trained - loaded) / steps * 1e9;
        std::printf("whole process, step / 29 exp %.2f (%.1f ns / %.1f ns; 3,000 epochs of 1k tokens less 0)\n",
                    perStep / exps, perStep, exps);
    }
    if (std::getenv("ONDREL_BENCH_NO_MEMORY") == nullptr) {
        std::printf("peak memory loading 200 MB   %.1f MB\n", peakMemoryOfLoading(ONDREL_PROGRAM));
        // ONDREL_BENCH_LOADER names another build of the program to time.
        const char* loader = std::getenv("ONDREL_BENCH_LOADER");
        for (double megabytes : {50.0, 234.0, 1000.0}) loadAgainstCat(loader ? loader : ONDREL_PROGRAM, megabytes);
    }
#endif
    return 0;
}
