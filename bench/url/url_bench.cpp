// Parsing and serialising a mixed list of URLs (urls.txt: realistic web, OAuth and API URLs
// plus tricky ones: IDNA, IPv4/IPv6 forms, dot segments, file, opaque paths, encodings),
// against Node's URL class on the same list in the same run. Prints both figures in ns per
// URL and their ratio; node's figure comes from node_timing.js.

#include "platform/url/url.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> load_urls() {
    std::vector<std::string> urls;
    std::ifstream f(BENCH_URL_LIST);
    for (std::string line; std::getline(f, line);) {
        if (!line.empty()) urls.push_back(line);
    }
    return urls;
}

const std::vector<std::string>& urls() {
    static const std::vector<std::string> list = load_urls();
    return list;
}

void parse_and_serialise(benchmark::State& state) {
    const auto& list = urls();
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const auto& s : list) {
            auto u = platform::url::parse(s);
            if (!u) state.SkipWithError("a bench URL failed to parse");
            bytes += u->href().size();
            benchmark::DoNotOptimize(u->href().data());
        }
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * list.size()));
}
BENCHMARK(parse_and_serialise)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(false);

// Keeps the fastest repetition, in ns per URL.
class Capture : public benchmark::ConsoleReporter {
public:
    double best_ns = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            const double ns = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations) /
                              static_cast<double>(urls().size());
            if (best_ns == 0 || ns < best_ns) best_ns = ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Node's ns per URL, or a negative value when node cannot be run.
double node_ns_per_url() {
    const std::string cmd = "node '" BENCH_URL_NODE_SCRIPT "' '" BENCH_URL_LIST "' 2>/dev/null";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    if (::pclose(pipe) != 0) return -1;
    boost::system::error_code ec;
    const auto v = boost::json::parse(out, ec);
    if (ec || !v.is_object() || !v.as_object().contains("ns_per_url")) return -1;
    return v.as_object().at("ns_per_url").to_number<double>();
}

}  // namespace

int main(int argc, char** argv) {
    if (urls().empty()) {
        std::cerr << "no URLs in " << BENCH_URL_LIST << "\n";
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    Capture reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double node = node_ns_per_url();
    std::printf("\nURLs in the list:        %zu\n", urls().size());
    std::printf("platform::url (best):    %.1f ns/URL\n", reporter.best_ns);
    if (node < 0) {
        std::printf("node URL:                not measured (node not runnable)\n");
        return 0;
    }
    std::printf("node URL (best):         %.1f ns/URL\n", node);
    std::printf("ratio node / ours:       %.2fx %s\n", node / reporter.best_ns,
                reporter.best_ns < node ? "(ours faster)" : "(ours slower)");
    return 0;
}
