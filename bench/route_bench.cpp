// Route list generation from large inputs, and the routing message builder.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

#include "hostnet/route/route_message.h"
#include "hostnet/route/route_plan.h"

namespace {

// count lines: a mix of host routes, prefixes and netmask-form lines. narrow: /24 to /32 only,
// as in long lists of individual networks; otherwise /8 to /30 as well.
std::string makeLines(int count, uint32_t seed, bool narrow) {
  // mt19937 gives the same sequence for the same seed, so repeated runs, and the include and
  // exclude benchmarks of one size, work on identical text.
  std::mt19937 rng(seed);
  std::string lines;
  lines.reserve(static_cast<size_t>(count) * 20);
  char text[64];
  for (int i = 0; i < count; ++i) {
    uint32_t a = static_cast<uint32_t>(rng());
    // A second draw picks the form: 0 to 3 a host route, 4 to 6 a prefix, 7 a netmask line, so
    // roughly 4, 3 and 1 in every 8 lines.
    uint32_t kind = static_cast<uint32_t>(rng() % 8);
    if (kind < 4) {
      snprintf(text, sizeof(text), "%u.%u.%u.%u/32\n", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    } else if (kind < 7) {
      snprintf(text, sizeof(text), "%u.%u.%u.0/%u\n", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
               narrow ? 24 : 8 + static_cast<unsigned>(rng() % 23));
    } else if (narrow) {
      // Masking with 252 clears the two lowest bits to match the netmask: a last byte of 7 becomes
      // 4.
      snprintf(text, sizeof(text), "%u.%u.%u.%u 255.255.255.252\n", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 252);
    } else {
      snprintf(text, sizeof(text), "%u.%u.0.0 255.255.0.0\n", a >> 24, (a >> 16) & 255);
    }
    lines += text;
  }
  return lines;
}

void generate(benchmark::State& state, int mode, bool narrow) {
  const int count = static_cast<int>(state.range(0));
  // Built before the timed loop, so text generation does not count towards the result.
  const std::string lines = makeLines(count, 42, narrow);
  size_t produced = 0;
  for (auto _ : state) {
    // A new plan for each pass keeps one pass's routes out of the next; its construction and setup
    // are timed too.
    RoutePlan route;
    route.setMode(mode);
    if (mode == 1) {
      route.includeLines = lines;
    } else {
      route.excludeLines = lines;
    }
    route.setEndpoints("8.8.4.4", {"10.1.1.1", "1.1.1.1"});
    std::vector<std::string> list = route.generateRoutes(10000);
    produced = list.size();
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["routes"] = static_cast<double>(produced);
  // The rate counts input lines; the number of routes produced is reported separately in the
  // "routes" counter.
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_GenerateInclude(benchmark::State& state) { generate(state, 1, false); }
void BM_GenerateExclude(benchmark::State& state) { generate(state, 2, false); }
void BM_GenerateIncludeNarrow(benchmark::State& state) { generate(state, 1, true); }
void BM_GenerateExcludeNarrow(benchmark::State& state) { generate(state, 2, true); }

BENCHMARK(BM_GenerateInclude)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateExclude)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateIncludeNarrow)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateExcludeNarrow)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_RouteMessage(benchmark::State& state) {
  RouteRequestState request;
  const std::vector<uint8_t> link = {13, 18, 9, 0, 0, 5, 0, 0, 'u', 't', 'u', 'n', '3'};
  // The gateway is selected once, outside the loop, so the timing covers parsing the destination,
  // filling the request and building the message.
  selectRouteGateway(request, "utun3", {{"utun3", link}});
  uint8_t message[kRouteMessageMax];
  for (auto _ : state) {
    RouteDestination destination;
    parseRouteDestination(false, "10.8.0.0/16", destination);
    setRouteRequest(request, false, destination);
    benchmark::DoNotOptimize(buildRouteMessage(request, message, sizeof(message)));
  }
}
BENCHMARK(BM_RouteMessage);

}  // namespace

BENCHMARK_MAIN();
