// The de-duplication step alone: identities hashed from commit fields and
// checked against the window, as two relays deliver each event once each, at
// 2,000 events a second of simulated time through the default 300 s window.
// Prints ns per identity hash and per check, and the table's bytes.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "channel/dedupe_window.hpp"
#include "channel/event_identity.hpp"

int main(int argc, char** argv) {
  using namespace driftwire;
  using namespace std::chrono_literals;
  using Steady = std::chrono::steady_clock;
  const int rate = 2'000;
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 900;  // three windows
  const std::size_t events = static_cast<std::size_t>(rate) * seconds;

  // Realistic identity fields: a did:plc, a TID rev, an operation index.
  std::mt19937_64 rng(25);
  const char* alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::vector<std::string> dids(5'000);
  for (auto& d : dids) {
    d = "did:plc:";
    for (int i = 0; i < 24; ++i) d += alphabet[rng() % 32];
  }
  std::vector<std::uint64_t> ids(events);
  std::string rev(13, 'a');
  auto t0 = Steady::now();
  for (std::size_t i = 0; i < events; ++i) {
    for (int k = 0; k < 13; ++k) rev[k] = alphabet[(i >> (5 * (k % 12))) % 32];
    ids[i] = commit_identity(dids[i % dids.size()], rev, i % 3);
  }
  const double hash_ns =
      std::chrono::duration<double, std::nano>(Steady::now() - t0).count() / events;

  DedupeWindow window(300s);
  auto now = DedupeWindow::Clock::time_point{} + 1'800'000'000s;
  const auto step = std::chrono::microseconds(1'000'000 / rate);
  std::size_t duplicates = 0;
  std::size_t peak_bytes = 0, peak_size = 0;
  double worst_per_entry = 0;
  t0 = Steady::now();
  for (std::size_t i = 0; i < events; ++i) {
    now += step;
    duplicates += window.seen_or_insert(ids[i], now);       // the first relay's copy
    duplicates += window.seen_or_insert(ids[i], now + 2s);  // the second, a little later
    if (i % 1024 == 0 && window.size() > 10'000) {
      peak_bytes = std::max(peak_bytes, window.memory_bytes());
      peak_size = std::max(peak_size, window.size());
      worst_per_entry =
          std::max(worst_per_entry, static_cast<double>(window.memory_bytes()) / window.size());
    }
  }
  const double check_ns =
      std::chrono::duration<double, std::nano>(Steady::now() - t0).count() / (2.0 * events);
  // The check that begins a new bucket makes the pass that forgets aged
  // identities, once every 37.5 s: its pause, over the full table.
  const std::size_t before = window.size();
  t0 = Steady::now();
  window.seen_or_insert(~ids.back(), now + 37'500ms);
  const double pass_ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();

  std::printf("events %zu at %d/s simulated, window 300 s, two copies each\n", events, rate);
  std::printf("identity hash (commit): %.1f ns\n", hash_ns);
  std::printf("window check: %.1f ns (mean of first copies and duplicates)\n", check_ns);
  std::printf("forgetting pass: %.2f ms over %zu identities (%zu left)\n", pass_ms, before,
              window.size());
  std::printf("duplicates found: %zu of %zu\n", duplicates, events);
  std::printf("remembered: peak %zu identities, table peak %.1f MiB\n", peak_size,
              peak_bytes / 1048576.0);
  std::printf("bytes per remembered identity: now %.1f, worst %.1f\n",
              static_cast<double>(window.memory_bytes()) / window.size(), worst_per_entry);
  return duplicates == events ? 0 : 1;
}
