// Micro-benchmarks of the hot paths that live in one function each: the status document the
// page polls every 1500 ms, the device listing parse of every refresh, and the percent-encoding
// of every relay URL.
#include <benchmark/benchmark.h>

#include "adb/device_listing.hpp"
#include "control/control_state.hpp"
#include "relay/relay_endpoint.hpp"

namespace varnwick {
namespace {

// The lines alternate between two texts with multi-byte characters, so the document is built from
// more than plain ASCII.
control::ControlState stateWithLog(std::size_t lines) {
  control::ControlState state;
  state.devices().replace({{"R58M123ABC", "SM-G991B", true}, {"emulator-5554", "Pixel_7", false}});
  state.setStatusText(control::Role::share, "共享模式运行中");
  for (std::size_t i = 0; i < lines; ++i)
    state.appendLog(i % 2 ? "Varnwick 隧道已连接" : "R58M123ABC: 设备隧道已建立");
  return state;
}

void statusDocument(benchmark::State& run) {
  // Built before the timed loop, so filling the log is not measured.
  const auto state = stateWithLog(static_cast<std::size_t>(run.range(0)));
  for (auto _ : run) benchmark::DoNotOptimize(control::buildStatusDocument(state));
}
// The two ends of the range: no log lines, and as many as maxLines.
BENCHMARK(statusDocument)->Arg(0)->Arg(control::ActivityLog::maxLines);

// Each device gets its own serial, USB path and transport id: the first is R58M1000ABC on usb:1-0
// with id 1. An empty line closes the list.
std::string listingOf(int devices) {
  std::string text = "List of devices attached\n";
  for (int i = 0; i < devices; ++i) {
    text += "R58M" + std::to_string(1000 + i) + "ABC      device usb:1-" + std::to_string(i) +
            " product:o1sxeea model:SM_G991B device:o1s transport_id:" + std::to_string(i + 1) + "\n";
  }
  return text + "\n";
}

void deviceListing(benchmark::State& run) {
  const std::string text = listingOf(static_cast<int>(run.range(0)));
  for (auto _ : run) benchmark::DoNotOptimize(adb::parseDeviceListing(text));
  // Adds a bytes-per-second figure, which makes the runs with 1 and 16 devices comparable.
  run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations() * text.size()));
}
BENCHMARK(deviceListing)->Arg(1)->Arg(16);

void queryValue(benchmark::State& run, const std::string& value) {
  for (auto _ : run) benchmark::DoNotOptimize(relay::encodeQueryValue(value));
  run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations() * value.size()));
}
BENCHMARK_CAPTURE(queryValue, token, std::string("k3Jd9-xQ_2mZ8pL0vR7tYwE4nB6cA1sH"));
BENCHMARK_CAPTURE(queryValue, serial_with_colon, std::string("192.168.1.20:5555"));
BENCHMARK_CAPTURE(queryValue, non_ascii, std::string("测试设备 令牌/with spaces&more=1"));

}  // namespace
}  // namespace varnwick

BENCHMARK_MAIN();
